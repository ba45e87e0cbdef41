// Torvelo.database.driver.transaction.transaction: `Transaction`, a scope for
// a with-block over one SQL driver.
//
// Entering starts a transaction on the driver (or one more nesting level,
// a savepoint, of a transaction already open there); leaving commits when
// the block ended normally and rolls back when an error left it, and the
// error goes on. The scope keeps no state of its own: the depth lives in the
// driver, so one scope may be entered again inside its own block.
//
// A commit that fails at the end does not leave the level open: the scope
// rolls it back, so the driver is at the depth it had before the scope, and
// then the commit's error leaves the block (a transaction left open would
// keep every later write uncommitted and hold the database's locks).
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle CONNECT() { return KIT_NAME("connect"); }

nb::object driver(nb::handle self) { return nb::getattr(self, CONNECT()); }

void init(nb::handle self, nb::handle connect) { nb::setattr(self, CONNECT(), connect); }

nb::object enter(nb::handle self) {
    kit::call_method(driver(self), KIT_NAME("startTrans"));
    return nb::borrow(self);
}

nb::object query(nb::handle self, nb::handle sql, nb::handle bind, nb::handle master) {
    kit::arg_str(sql, "sql");
    return kit::result_list(driver(self).attr("query")(sql, bind, master));
}

nb::object execute(nb::handle self, nb::handle sql, nb::handle bind) {
    kit::arg_str(sql, "sql");
    return driver(self).attr("execute")(sql, bind);
}

// Makes `later` (the failure of the rollback) the `__context__` of `error`
// (the commit's), the error that leaves the block. What `error` had as its
// own context is kept at the end of `later`'s chain. No cycle is made: should
// `error` already be in `later`'s chain, the chain is cut there, as the
// interpreter cuts it when it chains an error raised while handling another.
void chain_context(nb::handle error, nb::handle later) {
    PyObject *err = error.ptr(), *rb = later.ptr();
    if (err == rb)
        return;
    nb::object former = nb::steal(PyException_GetContext(err));
    // The last link of `later`'s chain; the walk stops at a cycle of its own
    // (Floyd's tortoise and hare).
    PyObject *last = rb, *slow = rb;
    bool odd = false;
    for (;;) {
        nb::object next = nb::steal(PyException_GetContext(last));
        if (!next.is_valid())
            break;
        if (next.ptr() == err) {
            PyException_SetContext(last, nullptr);
            break;
        }
        if (next.is(former))
            former = nb::object();  // already in the chain
        last = next.ptr();  // kept alive by the link that holds it
        if (odd)
            slow = nb::steal(PyException_GetContext(slow)).ptr();
        odd = !odd;
        if (last == slow) {
            last = nullptr;
            break;
        }
    }
    if (last && former.is_valid() && !former.is(later))
        PyException_SetContext(last, former.release().ptr());
    PyException_SetContext(err, nb::borrow(later).release().ptr());
}

nb::object exit_(nb::handle self, nb::handle exc_type, nb::handle, nb::handle) {
    nb::object connect = driver(self);
    if (!exc_type.is_none()) {
        kit::call_method(connect, KIT_NAME("rollback"));
        return nb::none();
    }
    try {
        kit::call_method(connect, KIT_NAME("commit"));
    } catch (...) {
        // Whatever stopped the commit (an interruption included), the level
        // is ended by rolling it back.
        nb::python_error failed = kit::to_python_error();
        kit::catching([&] { kit::call_method(connect, KIT_NAME("rollback")); },
                      [&](nb::python_error &e) { chain_context(failed.value(), e.value()); });
        throw std::move(failed);
    }
    return nb::none();
}

} // namespace

NB_MODULE(transaction, m) {
    m.attr("BaseDriver") =
        nb::module_::import_("Torvelo.database.driver.karnoth").attr("BaseDriver");

    const auto none = nb::none();
    kit::Class(m, "Transaction")
        .method("__init__", init, nb::sig("def __init__(self, connect: BaseDriver) -> None"),
                "数据库事务作用域\n:param connect: 数据库连接器",
                "connect"_a.none())
        .method("__enter__", enter, nb::sig("def __enter__(self)"),
                "开始事务（已在事务中时设置保存点）\n:return: Transaction")
        .method("query", query,
                nb::sig("def query(self, sql: str, bind=None, master: bool = False) -> list"),
                "在事务中执行SQL查询操作，返回查询结果数据集\n"
                ":param sql: SQL语句\n:param bind: 参数绑定\n:param master: 是否从主服务器读取\n"
                ":return: list",
                "sql"_a.none(), "bind"_a.none() = none, "master"_a.none() = false)
        .method("execute", execute,
                nb::sig("def execute(self, sql: str, bind=None) -> (bool, int)"),
                "在事务中执行更新和写入数据的SQL操作，返回影响的记录数\n"
                ":param sql: SQL语句\n:param bind: 参数绑定\n:return: bool|int",
                "sql"_a.none(), "bind"_a.none() = none)
        .method("__exit__", exit_,
                nb::sig("def __exit__(self, exc_type, exc_val, exc_tb) -> None"),
                "正常结束时提交事务，出错时回滚事务；提交失败时回滚本层后抛出提交的错误\n"
                ":param exc_type: 异常类型\n:param exc_val: 异常\n:param exc_tb: 异常栈\n"
                ":return: None",
                "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none())
        .finish();
}
