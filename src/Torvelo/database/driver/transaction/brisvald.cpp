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

// ---------------------------------------------------------------------------
// XA
//
// A branch is active from XA START to XA PREPARE and ends with its session;
// once prepared, the server keeps it after the session is gone, until some
// session commits or rolls it back. So the finishing step of a prepared
// branch whose link was lost opens the same link again (same server, same
// object in the driver's bookkeeping) and finishes the branch there. An
// active branch is never moved to a new session: its work died with the old
// one, and statements there would run outside it.
//
// The driver notes the identifier that XA PREPARE succeeded for in
// `_transactionXaPrepared`. It counts only while it equals the identifier of
// the driver's open XA transaction (`_transactionXId`), so a note left behind
// by `close` (which clears the identifier) or by a new XA START means
// nothing.
// ---------------------------------------------------------------------------

nb::handle PREPARED() { return KIT_NAME("_transactionXaPrepared"); }

// Whether the driver's open XA branch has been prepared.
bool branch_prepared(nb::handle self) {
    nb::object open = nb::getattr(self, kit::trans::XID());
    if (open.is_none())
        return false;
    nb::object noted = nb::getattr(self, PREPARED(), nb::none());
    return !noted.is_none() && kit::equals(noted, open);
}

enum class XaStep { START, PREPARE, FINISH };

// One XA step: the statements "<keywords> '<xid>'" on one cursor, the
// identifier written as a string literal by the connection's own escaping
// (which follows the server's SQL mode); none is written as the text None.
// Once they have run, the driver's XA state follows the step: START records
// the identifier, PREPARE notes the branch as prepared, FINISH clears both.
template <size_t N>
void xa(nb::handle self, nb::handle xid, const char *const (&keywords)[N], XaStep step) {
    kit::arg_str(xid, "xid");
    nb::object lnk = kit::trans::required(self, kit::trans::master_link(self));
    if (step == XaStep::FINISH && kit::trans::link_lost(lnk) && branch_prepared(self))
        lnk.attr("connect")();
    nb::object literal = lnk.attr("escape")(nb::str(xid));
    nb::object statements[N];
    for (size_t i = 0; i < N; ++i)
        statements[i] = kit::concat(nb::str(keywords[i]), nb::str(literal));
    run_on_cursor(lnk, statements);
    switch (step) {
        case XaStep::START:
            nb::setattr(self, kit::trans::XID(), xid);
            nb::setattr(self, PREPARED(), nb::none());
            break;
        case XaStep::PREPARE:
            nb::setattr(self, PREPARED(), xid);
            break;
        case XaStep::FINISH:
            nb::setattr(self, kit::trans::XID(), nb::none());
            nb::setattr(self, PREPARED(), nb::none());
            break;
    }
}

void start_trans_xa(nb::handle self, nb::handle xid) {
    kit::arg_str(xid, "xid");
    kit::trans::refuse_xa_if_ended(self);
    xa(self, xid, {"XA START "}, XaStep::START);
}

void prepare_xa(nb::handle self, nb::handle xid) {
    kit::arg_str(xid, "xid");
    kit::trans::refuse_xa_if_ended(self);
    xa(self, xid, {"XA END ", "XA PREPARE "}, XaStep::PREPARE);
}

void commit_xa(nb::handle self, nb::handle xid) {
    kit::arg_str(xid, "xid");
    kit::trans::refuse_xa_if_ended(self);
    xa(self, xid, {"XA COMMIT "}, XaStep::FINISH);
}

void rollback_xa(nb::handle self, nb::handle xid) {
    kit::arg_str(xid, "xid");
    if (kit::trans::leave_ended_xa(self)) {
        nb::setattr(self, PREPARED(), nb::none());
        return;
    }
    xa(self, xid, {"XA ROLLBACK "}, XaStep::FINISH);
}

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
