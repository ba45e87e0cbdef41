// Torvelo.database.driver.transaction.transaction: `Transaction`, a scope for
// a with-block over one SQL driver.
//
// Entering starts a transaction on the driver (or one more nesting level,
// a savepoint, of a transaction already open there); leaving commits when
// the block ended normally and rolls back when an error left it, and the
// error goes on. The scope keeps no state of its own: the depth lives in the
// driver, so one scope may be entered again inside its own block.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle CONNECT() { return KIT_NAME("connect"); }

nb::object driver(nb::handle self) { return nb::getattr(self, CONNECT()); }

void init(nb::handle self, nb::handle connect) { nb::setattr(self, CONNECT(), connect); }

nb::object enter(nb::handle self) {
    driver(self).attr("startTrans")();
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

nb::object exit_(nb::handle self, nb::handle exc_type, nb::handle, nb::handle) {
    driver(self).attr(exc_type.is_none() ? "commit" : "rollback")();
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
                "正常结束时提交事务，出错时回滚事务\n"
                ":param exc_type: 异常类型\n:param exc_val: 异常\n:param exc_tb: 异常栈\n"
                ":return: None",
                "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none())
        .finish();
}
