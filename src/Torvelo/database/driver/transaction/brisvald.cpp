// Torvelo.database.driver.transaction.brisvald: `Brisvald`, the transaction
// mixin of the MySQL driver.
//
// Nested transactions on one PyMySQL link: depth 1 is the connection's own
// transaction (BEGIN ... COMMIT/ROLLBACK), every deeper level is kept by a
// savepoint named "trans<depth>". The state lives on the driver
// (`_transTimes`, `_isTransactionBegin`, `_transactionXId`), where the
// statement executor reads it; the mixin reaches the connection only through
// the driver's `getConnection(master=True)` and its current link `_linkID`.
// PyMySQL links have no savepoint calls, so savepoints are SQL run on a
// cursor of the link. The XA operations run one XA statement (two for the
// prepare step) on a cursor of the link.
#include <torvelo/kit.hpp>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle DEPTH() { return KIT_NAME("_transTimes"); }
nb::handle BEGUN() { return KIT_NAME("_isTransactionBegin"); }
nb::handle XID() { return KIT_NAME("_transactionXId"); }
nb::handle LINK() { return KIT_NAME("_linkID"); }

void use_master(nb::handle self) {
    nb::getattr(self, KIT_NAME("getConnection"))("master"_a = true);
}

nb::object link(nb::handle self) { return nb::getattr(self, LINK()); }

nb::object depth(nb::handle self) { return nb::getattr(self, DEPTH()); }

bool depth_is(nb::handle value, long n) { return kit::equals(value, nb::int_(n)); }

// `depth + delta`, for the lowering: never below 0.
nb::object shifted(nb::handle value, long delta) {
    nb::object moved = kit::owned(PyNumber_Add(value.ptr(), nb::int_(delta).ptr()));
    if (delta < 0 && kit::truth(kit::owned(PyObject_RichCompare(moved.ptr(), nb::int_(0).ptr(), Py_LT))))
        return nb::int_(0);
    return moved;
}

// "trans%d" % depth.
nb::str savepoint_name(nb::handle value) {
    return nb::str(kit::owned(PyUnicode_Format(nb::str("trans%d").ptr(),
                                               nb::make_tuple(value).ptr())));
}

// `template % (value,)` on the text form of `value` (none reads None).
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

void set_savepoint(nb::handle self, nb::handle name) {
    nb::object sql = nb::getattr(self, KIT_NAME("parseSavepoint"))(name);
    const nb::object statements[] = {sql};
    run_on_cursor(link(self), statements);
}

void rollback_savepoint(nb::handle self, nb::handle name) {
    nb::object sql = nb::getattr(self, KIT_NAME("parseSavepointRollBack"))(name);
    const nb::object statements[] = {sql};
    run_on_cursor(link(self), statements);
}

// Depth 0 -> 1 begins the connection's transaction. When that cannot be
// done (no link, BEGIN refused) the depth is put back and the error goes to
// the caller: a caller who believed the transaction open would otherwise
// have every later write committed one by one. A deeper level sets its
// savepoint; a failure there is printed and swallowed, the depth stays
// raised (a later rollback to that level then fails loudly).
void start_trans(nb::handle self) {
    bool opening = false;
    kit::catching(
        [&] {
            opening = depth_is(depth(self), 0);
            use_master(self);
            nb::object before = depth(self);
            nb::object d = shifted(before, 1);
            nb::setattr(self, DEPTH(), d);
            if (depth_is(d, 1)) {
                try {
                    link(self).attr("begin")();
                } catch (...) {
                    nb::python_error e = kit::to_python_error();
                    opening = true;
                    nb::setattr(self, DEPTH(), before);
                    throw std::move(e);
                }
                nb::setattr(self, BEGUN(), nb::bool_(true));
            } else if (kit::truth(kit::owned(PyObject_RichCompare(d.ptr(), nb::int_(1).ptr(), Py_GT))) &&
                       kit::truth(nb::getattr(self, KIT_NAME("supportSavepoint"))())) {
                set_savepoint(self, savepoint_name(d));
            }
        },
        [&](nb::python_error &e) {
            if (opening)
                throw std::move(e);
            kit::print_exc(e);
        });
}

void commit(nb::handle self) {
    use_master(self);
    nb::object d = depth(self);
    if (depth_is(d, 1) && kit::truth(nb::getattr(self, BEGUN()))) {
        link(self).attr("commit")();
        nb::setattr(self, BEGUN(), nb::bool_(false));
    }
    nb::setattr(self, DEPTH(), shifted(d, -1));
}

void rollback(nb::handle self) {
    use_master(self);
    nb::object d = depth(self);
    if (kit::truth(nb::getattr(self, BEGUN()))) {
        nb::object lnk = link(self);
        if (depth_is(d, 1)) {
            undo(lnk, [&] { lnk.attr("rollback")(); });
            nb::setattr(self, BEGUN(), nb::bool_(false));
        } else {
            undo(lnk, [&] { rollback_savepoint(self, savepoint_name(d)); });
        }
    }
    nb::setattr(self, DEPTH(), shifted(d, -1));
}

// One XA step: the statements "<keywords> '<xid>'" on one cursor, the
// identifier written as a string literal by the connection's own escaping
// (which follows the server's SQL mode); none is written as the text None.
template <size_t N>
void xa(nb::handle self, nb::handle xid, const char *const (&keywords)[N]) {
    kit::arg_str(xid, "xid");
    use_master(self);
    nb::object lnk = link(self);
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
