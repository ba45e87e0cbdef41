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

constexpr const char *MODULE = "Torvelo.database.driver.transaction.dresmond";

// What the module imported at load: `sys`, `Transaction`, `Utils`.
kit::Namespace imported;

nb::object connect(nb::handle self) { return self.attr("connect")(); }

nb::object transaction(nb::handle self, nb::handle name, nb::handle force) {
    kit::arg_str(name, "name");
    kit::diag(MODULE, "transaction", "OOOOO执行数据库事务 with闭包方法");
    nb::object empty = nb::getattr(imported[KIT_NAME("Utils")], KIT_NAME("empty"))(name);
    nb::object chosen = kit::truth(empty) ? self.attr("connect")("force"_a = force)
                                          : self.attr("connect")("name"_a = name, "force"_a = force);
    nb::object cls = nb::borrow((PyObject *) Py_TYPE(chosen.ptr()));
    kit::print(kit::owned(PyUnicode_FromFormat("_connect type is %S", cls.ptr())));
    return imported[KIT_NAME("Transaction")]("connect"_a = chosen);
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
