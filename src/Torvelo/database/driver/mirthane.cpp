// Torvelo.database.driver.mirthane: `DriverInterface`, the smallest surface
// of a database driver (test a connection, read a setting, give the query
// class, start a query on a table). It stands alone: the SQL drivers derive
// from the metadata and transaction contracts, not from it.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object ping(nb::handle, nb::handle, nb::handle) { return nb::none(); }

} // namespace

NB_MODULE(mirthane, m) {
    m.doc() = "Torvelo.database.driver.mirthane\n\n数据库驱动接口";
    nb::module_ abc = nb::module_::import_("abc");
    m.attr("ABCMeta") = abc.attr("ABCMeta");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("BaseQuery") = nb::module_::import_("Torvelo.database.query.ferlund").attr("BaseQuery");

    kit::Class(m, "DriverInterface", nb::tuple(), kit::abc_meta())
        .method("ping", ping, "connect"_a.none(), "reconnect"_a.none() = true,
                nb::sig("def ping(self, connect, reconnect=True)"),
                "测试数据库连接是否可用\n:param connect: 数据库连接\n:param reconnect: 是否重连\n"
                ":return: None")
        .abstract("getConfig", "self, key=None, default=None",
                  "获取数据库配置\n:param key: 配置名\n:param default: 默认值\n:return: mixed")
        .abstract("getQueryClass", "self", "获取查询类\n:return: class")
        .abstract("table", "self, table", "指定数据表\n:param table: 表名\n:return: BaseQuery")
        .finish();
}
