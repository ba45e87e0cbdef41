// Torvelo.database.driver.transaction.brisvald: `Brisvald`, the transaction
// mixin of the MySQL driver.
//
// Nested transactions on one PyMySQL link: depth 1 is the connection's own
// transaction (BEGIN ... COMMIT/ROLLBACK), every deeper level is kept by a
// savepoint named "trans<depth>". The state lives on the driver
// (`_transTimes`, `_isTransactionBegin`, `_transactionXId`), where the
// statement executor reads it; the mixin reaches the connection only through
// the driver's `getConnection(master=True)` and its current link `_linkID`.
// The nesting model itself, and the savepoint operations, are the ones all
// dialects share (torvelo/transaction.hpp): a begin or savepoint that fails
// restores the depth and raises. PyMySQL links have no savepoint calls, so
// savepoints are SQL run on a cursor of the link. The XA operations run one XA statement (two for the
// prepare step) on a cursor of the link.
#include <torvelo/kit.hpp>
#include <torvelo/transaction.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Runs the statements, in order, on one cursor of `link`; the cursor is
// released whether they succeed or one fails, and a failure goes on.
template <size_t N>
void run_on_cursor(nb::handle link, const nb::object (&statements)[N]) {
    nb::object cursor = link.attr("cursor")();
    try {
        for (const nb::object &sql : statements)
            cursor.attr("execute")(sql);
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        // Releasing the cursor must not hide the statement's error.
        kit::catching([&] { cursor.attr("close")(); }, [](nb::python_error &) {});
        throw std::move(e);
    }
    cursor.attr("close")();
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

void set_savepoint(nb::handle self, nb::handle link, nb::handle name) {
    nb::object sql = nb::getattr(self, KIT_NAME("parseSavepoint"))(name);
    const nb::object statements[] = {sql};
    run_on_cursor(link, statements);
}

void rollback_savepoint(nb::handle self, nb::handle link, nb::handle name) {
    nb::object sql = nb::getattr(self, KIT_NAME("parseSavepointRollBack"))(name);
    const nb::object statements[] = {sql};
    run_on_cursor(link, statements);
}

void start_trans(nb::handle self) {
    kit::trans::start(
        self, [](nb::handle link) { link.attr("begin")(); },
        [&](nb::handle link, nb::handle name) { set_savepoint(self, link, name); });
}

void commit(nb::handle self) {
    kit::trans::commit(self, [](nb::handle link) { link.attr("commit")(); });
}

void rollback(nb::handle self) {
    kit::trans::rollback(
        self, [](nb::handle link) { kit::trans::undo(link, [&] { link.attr("rollback")(); }); },
        [&](nb::handle link, nb::handle name) {
            kit::trans::undo(link, [&] { rollback_savepoint(self, link, name); });
        });
}

// What an XA step leaves in the driver's `_transactionXId`.
enum class Xid { OPENED, KEPT, CLOSED };

// One XA step: the statements "<keywords> '<xid>'" on one cursor, the
// identifier written as a string literal by the connection's own escaping
// (which follows the server's SQL mode); none is written as the text None.
// Once they have run, the driver records the identifier as `after` says.
template <size_t N>
void xa(nb::handle self, nb::handle xid, const char *const (&keywords)[N], Xid after) {
    kit::arg_str(xid, "xid");
    nb::object lnk = kit::trans::master_link(self);
    nb::object literal = lnk.attr("escape")(nb::str(xid));
    nb::object statements[N];
    for (size_t i = 0; i < N; ++i)
        statements[i] = kit::concat(nb::str(keywords[i]), nb::str(literal));
    run_on_cursor(lnk, statements);
    if (after != Xid::KEPT)
        nb::setattr(self, kit::trans::XID(), after == Xid::OPENED ? xid : nb::none());
}

void start_trans_xa(nb::handle self, nb::handle xid) { xa(self, xid, {"XA START "}, Xid::OPENED); }

void prepare_xa(nb::handle self, nb::handle xid) {
    xa(self, xid, {"XA END ", "XA PREPARE "}, Xid::KEPT);
}

void commit_xa(nb::handle self, nb::handle xid) { xa(self, xid, {"XA COMMIT "}, Xid::CLOSED); }

void rollback_xa(nb::handle self, nb::handle xid) { xa(self, xid, {"XA ROLLBACK "}, Xid::CLOSED); }

} // namespace

NB_MODULE(brisvald, m) {
    m.doc() = "MySQL事务实现";
    m.attr("traceback") = nb::module_::import_("traceback");
    nb::object contract =
        nb::module_::import_("Torvelo.database.driver.transaction.ostrevan").attr("TransactionInterface");
    m.attr("TransactionInterface") = contract;

    kit::Class cls(m, "Brisvald", nb::make_tuple(contract), kit::abc_meta());
    kit::trans::savepoint_operations(cls)
        .method("startTrans", start_trans, nb::sig("def startTrans(self) -> None"), "启动事务")
        .method("commit", commit, nb::sig("def commit(self) -> None"), "提交事务")
        .method("rollback", rollback, nb::sig("def rollback(self) -> None"), "回滚事务");

    // The XA steps, each on the identifier text `xid`.
    struct XaStep {
        const char *name;
        void (*run)(nb::handle self, nb::handle xid);
        const char *sig;
        const char *doc;
    };
    static const XaStep steps[] = {
        {"startTransXa", start_trans_xa, "def startTransXa(self, xid: str) -> None",
         "启动XA事务\n:param xid: XA事务标识"},
        {"prepareXa", prepare_xa, "def prepareXa(self, xid: str) -> None",
         "预编译XA事务\n:param xid: XA事务标识"},
        {"commitXa", commit_xa, "def commitXa(self, xid: str) -> None",
         "提交XA事务\n:param xid: XA事务标识"},
        {"rollbackXa", rollback_xa, "def rollbackXa(self, xid: str) -> None",
         "回滚XA事务\n:param xid: XA事务标识"},
    };
    for (const XaStep &step : steps)
        cls.method(step.name, step.run, nb::arg("xid").none(), nb::sig(step.sig), step.doc);
    cls.finish();
}
