// Torvelo.database.driver.transaction.brisvald: `Brisvald`, the transaction
// mixin of the MySQL driver.
//
// Nested transactions on one PyMySQL link: depth 1 is the connection's own
// transaction (BEGIN ... COMMIT/ROLLBACK), every deeper level is kept by a
// savepoint named "trans<depth>". The state lives on the driver
// (`_transTimes`, `_isTransactionBegin`, `_transactionXId`), where the
// statement executor reads it; the mixin reaches the connection only through
// the driver's `getConnection(master=True)` and its current link `_linkID`.
// The nesting model itself is the one all dialects share
// (torvelo/transaction.hpp): a begin or savepoint that fails restores the
// depth and raises. PyMySQL links have no savepoint calls, so savepoints are SQL run on a
// cursor of the link. The XA operations run one XA statement (two for the
// prepare step) on a cursor of the link.
#include <torvelo/kit.hpp>
#include <torvelo/transaction.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle XID() { return KIT_NAME("_transactionXId"); }

// `prefix` followed by the text form of `value` (none reads None).
nb::str with_name(const char *prefix, nb::handle value) {
    return kit::concat(nb::str(prefix), nb::str(value));
}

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

// Whether the link has been closed under us (PyMySQL drops its socket when
// the connection breaks). The server then has discarded the session's
// transaction, savepoints included.
bool link_lost(nb::handle link) {
    if (link.is_none())
        return false;
    return kit::catching([&] { return !kit::truth(nb::getattr(link, KIT_NAME("open"), Py_True)); },
                         [](nb::python_error &) { return false; });
}

// Undoes on the link; a link that has broken has nothing left to undo, since
// the server rolled the whole transaction back when the session ended, so
// that counts as done (otherwise the driver could never leave the
// transaction without being closed).
template <typename Undo>
void undo(nb::handle lnk, Undo &&body) {
    if (link_lost(lnk))
        return;
    try {
        body();
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        if (e.matches(PyExc_Exception) && link_lost(lnk))
            return;
        throw std::move(e);
    }
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

bool support_savepoint(nb::handle) { return true; }

nb::str parse_savepoint(nb::handle, nb::handle name) {
    kit::arg_str(name, "name");
    return with_name("SAVEPOINT ", name);
}

nb::str parse_savepoint_rollback(nb::handle, nb::handle name) {
    kit::arg_str(name, "name");
    return with_name("ROLLBACK TO SAVEPOINT ", name);
}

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
        self, [](nb::handle link) { undo(link, [&] { link.attr("rollback")(); }); },
        [&](nb::handle link, nb::handle name) {
            undo(link, [&] { rollback_savepoint(self, link, name); });
        });
}

// One XA step: the statements "<keywords> '<xid>'" on one cursor, the
// identifier written as a string literal by the connection's own escaping
// (which follows the server's SQL mode); none is written as the text None.
template <size_t N>
void xa(nb::handle self, nb::handle xid, const char *const (&keywords)[N]) {
    kit::arg_str(xid, "xid");
    nb::object lnk = kit::trans::master_link(self);
    nb::object literal = lnk.attr("escape")(nb::str(xid));
    nb::object statements[N];
    for (size_t i = 0; i < N; ++i)
        statements[i] = kit::concat(nb::str(keywords[i]), nb::str(literal));
    run_on_cursor(lnk, statements);
}

void start_trans_xa(nb::handle self, nb::handle xid) {
    static const char *const keywords[] = {"XA START "};
    xa(self, xid, keywords);
    nb::setattr(self, XID(), xid);
}

void prepare_xa(nb::handle self, nb::handle xid) {
    static const char *const keywords[] = {"XA END ", "XA PREPARE "};
    xa(self, xid, keywords);
}

void commit_xa(nb::handle self, nb::handle xid) {
    static const char *const keywords[] = {"XA COMMIT "};
    xa(self, xid, keywords);
    nb::setattr(self, XID(), nb::none());
}

void rollback_xa(nb::handle self, nb::handle xid) {
    static const char *const keywords[] = {"XA ROLLBACK "};
    xa(self, xid, keywords);
    nb::setattr(self, XID(), nb::none());
}

} // namespace

NB_MODULE(brisvald, m) {
    m.doc() = "MySQL事务实现";
    m.attr("traceback") = nb::module_::import_("traceback");
    nb::object contract =
        nb::module_::import_("Torvelo.database.driver.transaction.ostrevan").attr("TransactionInterface");
    m.attr("TransactionInterface") = contract;

    auto text = [](const char *name) { return nb::arg(name).none(); };
    kit::Class(m, "Brisvald", nb::make_tuple(contract), kit::abc_meta())
        .method("supportSavepoint", support_savepoint,
                nb::sig("def supportSavepoint(self) -> bool"),
                "是否支持事务嵌套\n:return: bool")
        .method("parseSavepoint", parse_savepoint, text("name"),
                nb::sig("def parseSavepoint(self, name: str) -> str"),
                "生成定义保存点的SQL\n:param name: 保存点名称\n:return: str")
        .method("parseSavepointRollBack", parse_savepoint_rollback, text("name"),
                nb::sig("def parseSavepointRollBack(self, name: str) -> str"),
                "生成回滚到保存点的SQL\n:param name: 保存点名称\n:return: str")
        .method("startTrans", start_trans, nb::sig("def startTrans(self) -> None"), "启动事务")
        .method("commit", commit, nb::sig("def commit(self) -> None"), "提交事务")
        .method("rollback", rollback, nb::sig("def rollback(self) -> None"), "回滚事务")
        .method("startTransXa", start_trans_xa, text("xid"),
                nb::sig("def startTransXa(self, xid: str) -> None"),
                "启动XA事务\n:param xid: XA事务标识")
        .method("prepareXa", prepare_xa, text("xid"),
                nb::sig("def prepareXa(self, xid: str) -> None"),
                "预编译XA事务\n:param xid: XA事务标识")
        .method("commitXa", commit_xa, text("xid"),
                nb::sig("def commitXa(self, xid: str) -> None"),
                "提交XA事务\n:param xid: XA事务标识")
        .method("rollbackXa", rollback_xa, text("xid"),
                nb::sig("def rollbackXa(self, xid: str) -> None"),
                "回滚XA事务\n:param xid: XA事务标识")
        .finish();
}
