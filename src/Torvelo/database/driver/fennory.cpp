// Torvelo.database.driver.fennory: `Fennory`, the SQL driver for SQLite
// database files.
//
// `Fennory(BaseDriver, Trellane, Quenward)`: the driver base with the SQLite
// metadata and transaction mixins. This module opens one connection per link
// (`_createConnection`) and runs statements on it (`_executeSQL`); the base
// chooses, keeps and closes the links.
//
// The database interface is chosen once, at load: pysqlcipher3's `dbapi2`
// (SQLite with SQLCipher encryption) when it can be imported, else the
// standard `sqlite3` with a warning line. Both are opened with their own
// implicit transactions turned off: the driver alone begins, commits and
// rolls back (writes outside a transaction are committed by the executor,
// nested levels are kept by the transaction mixin's savepoints). Left on,
// pysqlcipher3, built on old code of the standard module, would commit the
// open transaction before every statement that is not a plain write
// (SAVEPOINT, PRAGMA, CREATE ...), silently ending the caller's transaction.
#include <torvelo/kit.hpp>
#include <torvelo/sql.hpp>
#include <torvelo/statement_lock.hpp>
#include <torvelo/transaction.hpp>

#include <tuple>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `os`, `traceback`, `BaseDriver`,
// `sqlite3` (the database interface), `Env`, `Utils`, `Str`, `Log`,
// `Trellane`, `Quenward`; and the class `Fennory` once it is made.
kit::Namespace imported;

// The operations a driver runs on every statement, as this module and the
// driver base made them (kept for the life of the process). While an object
// still has them (`kit::runs_own`), the executor does their work directly
// instead of calling them through the object.
struct Own {
    PyObject *callback = nullptr;        // Fennory.__callback
    PyObject *trace = nullptr;           // Fennory.__trace_sql
    PyObject *prepare = nullptr;         // BaseDriver.prepareSQL
} own;

nb::handle QUERY_STR() { return KIT_NAME("_queryStr"); }
nb::handle ERROR() { return KIT_NAME("_error"); }

// `Utils.empty(value)`: answered here for the plain containers and texts,
// asked of `Utils` for anything else.
bool utils_empty(nb::handle value) {
    PyObject *v = value.ptr();
    if (v == Py_None)
        return true;
    if (PyUnicode_CheckExact(v))
        return PyUnicode_GET_LENGTH(v) == 0;
    if (PyList_CheckExact(v))
        return PyList_GET_SIZE(v) == 0;
    if (PyTuple_CheckExact(v))
        return PyTuple_GET_SIZE(v) == 0;
    if (PyDict_CheckExact(v))
        return PyDict_GET_SIZE(v) == 0;
    return kit::truth(nb::getattr(imported[KIT_NAME("Utils")], KIT_NAME("empty"))(value));
}

bool str_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("empty"))(value));
}

// `text` as the inside of an SQL string literal in single quotes.
nb::str literal(const char *prefix, nb::handle value) {
    nb::str text(value);
    nb::object inside = text.attr("replace")("'", "''");
    return nb::borrow<nb::str>(kit::owned(PyUnicode_FromFormat("%s'%U'", prefix, inside.ptr())));
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

void init(nb::handle self, nb::handle config) {
    kit::arg_dict(config, "config");
    if (config.is_none())
        kit::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    kit::check(PyDict_SetItem(config.ptr(), KIT_NAME("type").ptr(), KIT_NAME("sqlite").ptr()));
    kit::builtin("super")(imported[KIT_NAME("Fennory")], self).attr("__init__")(config);
}

// ---------------------------------------------------------------------------
// Opening a connection
// ---------------------------------------------------------------------------

// The interface's own `connect` keywords that settings may carry.
constexpr const char *CONNECT_KEYWORDS[] = {"database",          "timeout", "detect_types",
                                            "isolation_level",   "check_same_thread",
                                            "factory",           "cached_statements", "uri"};

bool is_connect_keyword(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    for (const char *name : CONNECT_KEYWORDS)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0)
            return true;
    return false;
}

// Whether `interface` encrypts: SQLCipher answers its version pragma, plain
// SQLite ignores it. Asked of a throw-away in-memory connection, so that
// nothing is created on disk when the answer is no.
bool supports_encryption(nb::handle interface) {
    nb::object probe = interface.attr("connect")(":memory:");
    nb::object rows = kit::catching(
        [&] { return probe.attr("execute")("PRAGMA cipher_version").attr("fetchall")(); },
        [&](nb::python_error &e) -> nb::object {
            probe.attr("close")();
            throw std::move(e);
        });
    probe.attr("close")();
    return !utils_empty(rows);
}

// The database path: a relative name lies under the data directory.
nb::object resolve_path(nb::handle database) {
    nb::object os = imported[KIT_NAME("os")];
    nb::object ospath = os.attr("path");
    if (kit::truth(ospath.attr("isabs")(database)))
        return nb::borrow(database);
    nb::object sep = os.attr("sep");
    nb::object env = imported[KIT_NAME("Env")];
    nb::object fallback = sep.attr("join")(nb::make_tuple(env.attr("RUNTIME_PATH"), "data"));
    nb::object directory = env.attr("get")("DATA_PATH", "default"_a = fallback);
    return sep.attr("join")(nb::make_tuple(directory, database));
}

// Creates the missing directory of a database file that does not exist yet.
void make_directory(nb::handle path) {
    nb::object os = imported[KIT_NAME("os")];
    nb::object ospath = os.attr("path");
    if (kit::truth(ospath.attr("exists")(path)))
        return;
    nb::object parent = ospath.attr("dirname")(path);
    if (kit::truth(parent) && !kit::truth(ospath.attr("exists")(parent)))
        os.attr("makedirs")(parent, "exist_ok"_a = true);
}

// Turns the interface's implicit transactions off (see the top of the file).
// Right after `connect` no transaction is open, so nothing is committed.
void explicit_transactions(nb::handle link) {
    nb::setattr(link, KIT_NAME("isolation_level"), nb::none());
}

// The trace hook a new link gets: the driver's `__trace_sql`. While the
// driver has this module's own, a built-in function of C++ that records the
// text stands in for the bound method (the interface calls it for every
// statement); it holds the driver by a weak reference, so the link does not
// keep its driver alive.
PyObject *record_trace(PyObject *driver_ref, PyObject *sql) {
    PyObject *driver = PyWeakref_GetObject(driver_ref);
    if (!driver)
        return nullptr;
    if (driver != Py_None && PyObject_SetAttr(driver, QUERY_STR().ptr(), sql) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef record_trace_def = {"trace_sql", record_trace, METH_O, "记录最后执行的SQL"};

nb::object trace_hook(nb::handle self) {
    nb::handle name = KIT_NAME("_Fennory__trace_sql");
    if (kit::runs_own(self, name, own.trace)) {
        if (PyObject *ref = PyWeakref_NewRef(self.ptr(), nullptr)) {
            nb::object held = nb::steal(ref);
            return kit::owned(PyCFunction_New(&record_trace_def, held.ptr()));
        }
        PyErr_Clear();  // a driver that takes no weak reference keeps the bound method
    }
    return nb::getattr(self, name);
}

nb::object create_connection(nb::handle self, nb::handle config) {
    nb::dict keywords;
    for (nb::handle entry : config.attr("items")()) {
        nb::object key = entry[0];
        if (is_connect_keyword(key))
            keywords[key] = entry[1];
    }
    if (!keywords.contains("isolation_level"))
        keywords["isolation_level"] = "";

    nb::object interface = imported[KIT_NAME("sqlite3")];
    nb::object connect = interface.attr("connect");
    nb::object database = config["database"];
    if (kit::equals(database, nb::str(":memory:"))) {
        nb::object link = kit::owned(PyObject_Call(connect.ptr(), nb::tuple().ptr(), keywords.ptr()));
        explicit_transactions(link);
        return link;
    }

    nb::object path = resolve_path(keywords["database"]);
    keywords["database"] = path;

    // A configured password means the data must be encrypted: never store it
    // in clear text under a key statement that the interface ignores.
    nb::object password = config.attr("get")("password");
    const bool keyed = !str_empty(password);
    if (keyed && !supports_encryption(interface)) {
        nb::object error = interface.attr("NotSupportedError");
        PyErr_SetString(error.ptr(), "数据库配置了密码，但当前SQLite接口不支持加密，"
                                     "拒绝以明文打开：pip install pysqlcipher3");
        throw nb::python_error();
    }
    make_directory(path);

    nb::object arguments = keywords.attr("copy")();
    nb::object link = kit::owned(PyObject_Call(connect.ptr(), nb::tuple().ptr(), arguments.ptr()));
    return kit::catching(
        [&] {
            explicit_transactions(link);
            if (keyed)
                link.attr("execute")(literal("PRAGMA key = ", password));
            nb::object mode = config.attr("get")("journal_mode");
            if (!utils_empty(mode))
                link.attr("execute")(literal("PRAGMA journal_mode = ", mode));
            nb::object cls = imported[KIT_NAME("Fennory")];
            nb::setattr(link, KIT_NAME("row_factory"), nb::getattr(cls, KIT_NAME("dict_factory")));
            link.attr("set_trace_callback")(trace_hook(self));
            return link;
        },
        [&](nb::python_error &e) -> nb::object {
            // A link that could not be set up is never handed out.
            kit::catching([&] { link.attr("close")(); return 0; }, [](nb::python_error &) { return 0; });
            throw std::move(e);
        });
}

nb::object trace_sql(nb::handle self, nb::handle sql) {
    nb::setattr(self, QUERY_STR(), sql);
    return nb::none();
}

// One row as a mapping from column name to value, in column order.
nb::object dict_factory(nb::handle cursor, nb::handle row) {
    nb::object description = nb::getattr(cursor, KIT_NAME("description"));
    nb::dict result;
    PyObject *d = description.ptr(), *r = row.ptr();
    if (PyTuple_CheckExact(d) && PyTuple_CheckExact(r) &&
        PyTuple_GET_SIZE(d) <= PyTuple_GET_SIZE(r)) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(d); i < n; ++i) {
            PyObject *entry = PyTuple_GET_ITEM(d, i);
            PyObject *name = PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) > 0
                                 ? Py_NewRef(PyTuple_GET_ITEM(entry, 0))
                                 : PySequence_GetItem(entry, 0);
            if (!name)
                throw nb::python_error();
            int status = PyDict_SetItem(result.ptr(), name, PyTuple_GET_ITEM(r, i));
            Py_DECREF(name);
            kit::check(status);
        }
        return result;
    }
    Py_ssize_t i = 0;
    for (nb::handle entry : description) {
        nb::object name = kit::owned(PySequence_GetItem(entry.ptr(), 0));
        nb::object value = kit::owned(PySequence_GetItem(r, i++));
        kit::check(PyDict_SetItem(result.ptr(), name.ptr(), value.ptr()));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Statement execution
// ---------------------------------------------------------------------------

// The cursor attribute `fn`, called when it is callable.
nb::object cursor_value(nb::handle cursor, nb::handle fn, nb::handle args, nb::handle kwargs) {
    nb::object value = kit::owned(PyObject_GetAttr(cursor.ptr(), fn.ptr()));
    if (!PyCallable_Check(value.ptr()))
        return value;
    return kit::owned(PyObject_Call(value.ptr(), args.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr));
}

nb::object callback(nb::handle, nb::handle cursor, nb::handle fn, nb::args args, nb::kwargs kwargs) {
    return cursor_value(cursor, fn, args, kwargs);
}

nb::object value_for(nb::handle self, nb::handle cursor, nb::handle name) {
    if (kit::class_entry((PyObject *) Py_TYPE(self.ptr()), KIT_NAME("_Fennory__callback")) == own.callback)
        return cursor_value(cursor, name, nb::tuple(), nb::handle());
    return self.attr("_Fennory__callback")(cursor, name);
}

// `self.prepareSQL(sql, bind)` as a (statement, values) pair; the base's own
// operation (the statement trimmed, the values as given) is done here.
std::pair<nb::object, nb::object> prepare(nb::handle self, nb::handle sql, nb::handle bind) {
    if (kit::runs_own(self, KIT_NAME("prepareSQL"), own.prepare)) {
        if (sql.is_none())
            kit::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "strip");
        return {kit::strip(sql), nb::borrow(bind)};
    }
    nb::object prepared = self.attr("prepareSQL")(sql, bind);
    nb::tuple pair = nb::borrow<nb::tuple>(kit::owned(PySequence_Tuple(prepared.ptr())));
    if (pair.size() != 2)
        kit::raise(PyExc_ValueError, "%s values to unpack (expected 2, got %zd)",
                   pair.size() > 2 ? "too many" : "not enough", (Py_ssize_t) pair.size());
    return {pair[0], pair[1]};
}


nb::object execute_sql(nb::handle self, nb::handle sql_arg, nb::handle bind_arg, nb::handle master_arg,
                       nb::handle callback_arg) {
    kit::arg_str(sql_arg, "sql");
    kit::trans::refuse_if_ended(self);
    const bool write = kit::is_write_statement(sql_arg);
    nb::object master = write ? nb::borrow(Py_True) : nb::borrow(master_arg);
    nb::object sql = nb::borrow(sql_arg), bind = nb::borrow(bind_arg);
    nb::object result = nb::none();
    kit::StatementLock lock(self);

    try {
        std::tie(sql, bind) = prepare(self, sql, bind);
        kit::result_str(sql);

        nb::object link = kit::trans::connection(self, master);
        if (link.is_none())
            kit::raise_unopened(self);
        nb::object cursor = kit::call_method(link, KIT_NAME("cursor"));
        if (utils_empty(bind))
            kit::call_method(cursor, KIT_NAME("execute"), sql);
        else
            kit::call_method(cursor, KIT_NAME("execute"), sql, bind);

        if (write && !kit::trans::is_open(self))
            kit::call_method(nb::getattr(self, kit::trans::LINK()), KIT_NAME("commit"));

        nb::object names = nb::borrow(callback_arg);
        if (utils_empty(names))
            names = nb::borrow(KIT_NAME("rowcount"));
        PyObject *n = names.ptr();
        if (PyUnicode_Check(n)) {
            result = value_for(self, cursor, names);
        } else if (PyList_Check(n) || PyTuple_Check(n)) {
            nb::list values;
            result = values;
            for (nb::handle name : names)
                values.append(value_for(self, cursor, name));
        } else if (PyDict_Check(n)) {
            nb::dict values;
            result = values;
            for (nb::handle entry : names.attr("items")())
                values[entry[0]] = value_for(self, cursor, entry[1]);
        }
        kit::call_method(cursor, KIT_NAME("close"));
        return result;
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        if (!e.matches(PyExc_Exception))
            throw std::move(e);
        if (kit::trans::is_open(self)) {
            kit::trans::statement_failed(self, e.value());
            throw std::move(e);
        }

        if (write) {
            nb::object link = nb::getattr(self, kit::trans::LINK());
            if (!link.is_none())
                kit::catching([&] { link.attr("rollback")(); return 0; },
                              [](nb::python_error &) { return 0; });
        }
        nb::setattr(self, ERROR(), e.value());
        nb::object last = kit::catching(
            [&] { return nb::object(self.attr("getRealSql")(sql, bind)); },
            [&](nb::python_error &) -> nb::object {
                return PyUnicode_Check(sql.ptr()) ? nb::object(kit::strip(sql)) : sql;
            });
        nb::setattr(self, QUERY_STR(), last);
        if (kit::truth(self.attr("getConfig")("debug", true)))
            kit::print_exc(e);
        else
            nb::getattr(imported[KIT_NAME("Log")], KIT_NAME("error"))(e.value());
        return result;
    }
}

// pysqlcipher3's `dbapi2` as `from pysqlcipher3 import dbapi2` gives it; a
// missing package is reported and the standard module stands in.
nb::object load_interface() {
    nb::object fromlist = nb::make_tuple("dbapi2");
    PyObject *package = PyImport_ImportModuleLevel("pysqlcipher3", nullptr, nullptr, fromlist.ptr(), 0);
    if (!package) {
        nb::python_error e;
        if (!e.matches(PyExc_ModuleNotFoundError))
            throw std::move(e);
        nb::object message = nb::str(e.value());
        kit::print(nb::str("Warn:{}，需要启用SQLite3加密支持：pip install pysqlcipher3").format(message));
        return nb::module_::import_("sqlite3");
    }
    nb::object owned = nb::steal(package);
    PyObject *dbapi2 = PyObject_GetAttrString(package, "dbapi2");
    if (!dbapi2) {
        PyErr_Clear();
        kit::raise(PyExc_ImportError, "cannot import name 'dbapi2' from 'pysqlcipher3'");
    }
    return nb::steal(dbapi2);
}

} // namespace

NB_MODULE(fennory, m) {
    m.doc() = "Torvelo.database.driver.fennory\n\nSQLite数据库驱动";
    m.attr("os") = nb::module_::import_("os");
    m.attr("traceback") = nb::module_::import_("traceback");
    nb::object base = nb::module_::import_("Torvelo.database.driver.karnoth").attr("BaseDriver");
    m.attr("BaseDriver") = base;
    m.attr("sqlite3") = load_interface();
    nb::module_ helpers = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Env", "Utils", "Str", "Log"})
        m.attr(name) = helpers.attr(name);
    nb::object trellane = kit::import_relative(m, ".meta.trellane").attr("Trellane");
    nb::object quenward = kit::import_relative(m, ".transaction.quenward").attr("Quenward");
    m.attr("Trellane") = trellane;
    m.attr("Quenward") = quenward;
    imported.bind(m);

    const auto none = nb::none();
    nb::object cls =
        kit::Class(m, "Fennory", nb::make_tuple(base, trellane, quenward), kit::abc_meta())
            .method("__init__", init, "config"_a.none(), nb::sig("def __init__(self, config: dict)"),
                    "SQLite驱动\n:param config: 连接配置")
            .method("_createConnection", create_connection, "config"_a.none(),
                    nb::sig("def _createConnection(self, config)"),
                    "创建新的连接\n"
                    ":param config: 连接配置\n"
                    ":return: 数据库连接")
            .method("_Fennory__trace_sql", trace_sql, "sql"_a.none(),
                    nb::sig("def _Fennory__trace_sql(self, sql)"),
                    "记录最后执行的SQL\n"
                    ":param sql: 执行的SQL\n"
                    ":return:")
            .staticmethod("dict_factory", dict_factory, "cursor"_a.none(), "row"_a.none(),
                          nb::sig("def dict_factory(cursor, row) -> dict"),
                          "字典的形式返回行记录\n"
                          ":param cursor: 游标\n"
                          ":param row: 行记录\n"
                          ":return: dict")
            .method("_executeSQL", execute_sql, "sql"_a.none(), "bind"_a.none() = none,
                    "master"_a.none() = none, "callback"_a.none() = none,
                    nb::sig("def _executeSQL(self, sql: str, bind=None, master: bool = None, "
                            "callback=None)"),
                    "执行数据库操作查询\n"
                    ":param sql: SQL语句\n"
                    ":param bind: 绑定参数\n"
                    ":param master: 是否主库\n"
                    ":param callback: 结果回调：游标属性名，或属性名的列表、字典\n"
                    ":return:")
            .method("_Fennory__callback", callback, "cursor"_a.none(), "fn"_a.none(), "args"_a,
                    "kwargs"_a, nb::sig("def _Fennory__callback(self, cursor, fn, *args, **kwargs)"),
                    "回调包装\n"
                    ":param cursor: 游标\n"
                    ":param fn: 游标属性名\n"
                    ":param args: 调用参数\n"
                    ":param kwargs: 调用关键字参数\n"
                    ":return:")
            .finish();
    // Kept for the life of the process, like the classes that hold them.
    nb::object mine = nb::getattr(cls, "__dict__");
    own.callback = nb::object(mine["_Fennory__callback"]).release().ptr();
    own.trace = nb::object(mine["_Fennory__trace_sql"]).release().ptr();
    nb::object theirs = nb::getattr(base, "__dict__");
    own.prepare = nb::object(theirs["prepareSQL"]).release().ptr();
}
