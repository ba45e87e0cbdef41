// Torvelo.database.driver.transaction.ostrevan: `TransactionInterface`, the
// transaction contract of every SQL driver.
//
// Four abstract operations; the dialect mixins implement them on their
// connection with the nesting model of include/torvelo/transaction.hpp and
// keep the state (`_transTimes`, `_isTransactionBegin`, `_transactionXId`)
// on the driver, which the driver base creates.
#include <torvelo/kit.hpp>

namespace nb = nanobind;

NB_MODULE(ostrevan, m) {
    m.doc() = "Torvelo.database.driver.transaction.ostrevan\n\n事务处理接口";
    nb::module_ abc = nb::module_::import_("abc");
    m.attr("ABCMeta") = abc.attr("ABCMeta");
    m.attr("abstractmethod") = abc.attr("abstractmethod");

    kit::Class(m, "TransactionInterface", nb::tuple(), kit::abc_meta())
        .abstract("supportSavepoint", "self", "是否支持事务嵌套\n:return: bool", "bool")
        .abstract("startTrans", "self", "启动事务\n:return: None")
        .abstract("commit", "self", "提交事务\n:return: None")
        .abstract("rollback", "self", "回滚事务\n:return: None")
        .finish();
}
