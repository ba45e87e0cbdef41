// Torvelo.database.driver.transaction.dresmond: `Dresmond`, the transaction
// side of the database manager.
//
// It relies on one operation of the class that derives from it, `connect`
// (the calling thread's driver for a connection name), and hands out
// transaction scopes over that driver or forwards the nesting operations to
// the default connection's driver.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

#define MODULE "Torvelo.database.driver.transaction.dresmond"

// What the module imported at load: `sys`, `Transaction`, `Utils`.
kit::Namespace imported;

nb::object connect(nb::handle self) { return self.attr("connect")(); }

// `Utils.empty(name)`: while `Utils` has the library's own, its answer for a
// name (none or exactly text) is given here.
kit::OwnOperation own_empty{"Torvelo.helper", "Utils", "empty"};

bool empty(nb::handle name) {
    nb::object utils = imported[KIT_NAME("Utils")];
    if (own_empty.held_by(utils) && (name.is_none() || PyUnicode_CheckExact(name.ptr())))
        return name.is_none() || PyUnicode_GET_LENGTH(name.ptr()) == 0;
    return kit::truth(nb::getattr(utils, KIT_NAME("empty"))(name));
}

// The line "_connect type is <the class's text form>" of the class last
// seen, with what its text form was made of (strong references): the
// interpreter writes a class as "<class 'module.qualified name'>", so while
// the class, its module and its qualified name are the same objects, so is
// the line.
struct TypeLine {
    PyObject *cls = nullptr, *module = nullptr, *qualname = nullptr, *line = nullptr;
} last;

nb::object type_line(nb::handle cls) {
    auto make = [&] { return kit::owned(PyUnicode_FromFormat("_connect type is %S", cls.ptr())); };
    PyTypeObject *type = (PyTypeObject *) cls.ptr();
    if (Py_TYPE(cls.ptr())->tp_repr != PyType_Type.tp_repr || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return make();
    PyObject *qualname = ((PyHeapTypeObject *) type)->ht_qualname;
    PyObject *module = PyDict_GetItemWithError(type->tp_dict, KIT_NAME("__module__").ptr());
    if (!module && PyErr_Occurred())
        throw nb::python_error();
    if (cls.ptr() == last.cls && module == last.module && qualname == last.qualname)
        return nb::borrow(last.line);
    nb::object line = make();
    TypeLine was = last;
    Py_XINCREF(module);
    Py_XINCREF(qualname);
    last = {cls.inc_ref().ptr(), module, qualname, line.inc_ref().ptr()};
    Py_XDECREF(was.cls);
    Py_XDECREF(was.module);
    Py_XDECREF(was.qualname);
    Py_XDECREF(was.line);
    return line;
}

nb::object transaction(nb::handle self, nb::handle name, nb::handle force) {
    kit::arg_str(name, "name");
    kit::print_line(KIT_DIAG_LINE(MODULE, "transaction", "OOOOO执行数据库事务 with闭包方法"));
    // connect(force=force) or connect(name=name, force=force)
    static nb::handle force_only = nb::make_tuple(KIT_NAME("force")).release();
    static nb::handle name_and_force = nb::make_tuple(KIT_NAME("name"), KIT_NAME("force")).release();
    nb::object chosen;
    if (empty(name)) {
        PyObject *argv[] = {self.ptr(), force.ptr()};
        chosen = kit::owned(PyObject_VectorcallMethod(KIT_NAME("connect").ptr(), argv, 1, force_only.ptr()));
    } else {
        PyObject *argv[] = {self.ptr(), name.ptr(), force.ptr()};
        chosen = kit::owned(
            PyObject_VectorcallMethod(KIT_NAME("connect").ptr(), argv, 1, name_and_force.ptr()));
    }
    kit::print_line(type_line(nb::borrow((PyObject *) Py_TYPE(chosen.ptr()))));
    // Transaction(connect=chosen)
    static nb::handle connect_only = nb::make_tuple(KIT_NAME("connect")).release();
    PyObject *argv[] = {chosen.ptr()};
    return kit::owned(
        kit::exit_gate::vectorcall(imported[KIT_NAME("Transaction")].ptr(), argv, 0, connect_only.ptr()));
}

nb::object start_trans(nb::handle self) { return connect(self).attr("startTrans")(); }
nb::object commit(nb::handle self) { return connect(self).attr("commit")(); }
nb::object rollback(nb::handle self) { return connect(self).attr("rollback")(); }

} // namespace

NB_MODULE(dresmond, m) {
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("Transaction") =
        nb::module_::import_("Torvelo.database.driver.transaction.transaction").attr("Transaction");
    m.attr("Utils") = nb::module_::import_("Torvelo.helper").attr("Utils");
    imported.bind(m);

    kit::Class(m, "Dresmond")
        .method("transaction", transaction,
                nb::sig("def transaction(self, name: str = None, force: bool = False)"),
                "执行数据库事务 with闭包方法\n"
                ":param name: 连接配置名，为空时使用默认连接\n"
                ":param force: 是否强制重新连接\n:return: Transaction",
                "name"_a.none() = nb::none(), "force"_a.none() = false)
        .method("startTrans", start_trans, nb::sig("def startTrans(self)"),
                "启动事务\n:return: None")
        .method("commit", commit, nb::sig("def commit(self)"), "提交事务\n:return: None")
        .method("rollback", rollback, nb::sig("def rollback(self)"), "事务回滚\n:return: None")
        .finish();
}
