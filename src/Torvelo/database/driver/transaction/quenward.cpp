// Torvelo.database.driver.transaction.quenward: `Quenward`, the transaction
// mixin of the SQLite driver.
//
// It nests transactions on the driver's current SQLite connection: depth 1
// is "BEGIN TRANSACTION" and the connection's own commit and rollback, each
// deeper level is a savepoint "trans<depth>" set and rolled back to with SQL
// text. The depth and the begun flag live on the driver (the nesting model
// and the savepoint operations are the ones every SQL driver shares,
// include/torvelo/transaction.hpp); the
// connection runs without the interface's own implicit transactions (the
// driver opens it that way), so the savepoint statements never end the
// enclosing transaction. Each step holds the driver's statement lock, as the
// executor does, so a driver shared by threads never has two of them inside
// the interface at once.
#include <torvelo/kit.hpp>
#include <torvelo/statement_lock.hpp>
#include <torvelo/transaction.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

void run(nb::handle link, nb::handle sql) { kit::call_method(link, KIT_NAME("execute"), sql); }

// `self.<operation>(name=name)`: the savepoint statement of a level.
nb::object savepoint_sql(nb::handle self, nb::handle operation, nb::handle name) {
    static PyObject *kwnames = kit::keywords({"name"});
    return kit::call_method_kw(self, operation, {name}, kwnames);
}

nb::object start_trans(nb::handle self) {
    kit::StatementLock lock(self);
    kit::trans::start(
        self, [](nb::handle link) { run(link, KIT_NAME("BEGIN TRANSACTION")); },
        [self](nb::handle link, nb::handle name) {
            run(link, savepoint_sql(self, KIT_NAME("parseSavepoint"), name));
        });
    return nb::none();
}

nb::object commit(nb::handle self) {
    kit::StatementLock lock(self);
    kit::trans::commit(self, [](nb::handle link) { kit::call_method(link, KIT_NAME("commit")); });
    return nb::none();
}

nb::object rollback(nb::handle self) {
    kit::StatementLock lock(self);
    kit::trans::rollback(
        self, [](nb::handle link) { kit::call_method(link, KIT_NAME("rollback")); },
        [self](nb::handle link, nb::handle name) {
            run(link, savepoint_sql(self, KIT_NAME("parseSavepointRollBack"), name));
        });
    return nb::none();
}

} // namespace

NB_MODULE(quenward, m) {
    m.doc() = "Torvelo.database.driver.transaction.quenward\n\nSQLite事件实现";
    m.attr("traceback") = nb::module_::import_("traceback");
    nb::object base =
        nb::module_::import_("Torvelo.database.driver.transaction.ostrevan").attr("TransactionInterface");
    m.attr("TransactionInterface") = base;

    kit::Class cls(m, "Quenward", nb::make_tuple(base), kit::abc_meta());
    kit::trans::savepoint_operations(cls)
        .method("startTrans", start_trans, nb::sig("def startTrans(self)"),
                "启动事务\n:return:")
        .method("commit", commit, nb::sig("def commit(self)"), "提交事务\n:return:")
        .method("rollback", rollback, nb::sig("def rollback(self)"), "回滚事务\n:return:");
    cls.finish();
}
