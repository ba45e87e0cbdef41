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
// savepoints are SQL run on a cursor of the link. The XA operations run one
// XA statement (two for the prepare step) on a cursor of the link. Each step
// holds the driver's statement lock, as the executor does, so that no close
// from another thread comes between a step and its answer. A step takes the
// lock of its own driver only: an XA scope over several drivers takes them
// one at a time.
#include <torvelo/kit.hpp>
#include <torvelo/statement_lock.hpp>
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
    kit::StatementLock lock(self);
    kit::trans::start(
        self, [](nb::handle link) { link.attr("begin")(); },
        [&](nb::handle link, nb::handle name) { set_savepoint(self, link, name); });
}

void commit(nb::handle self) {
    kit::StatementLock lock(self);
    kit::trans::commit(self, [](nb::handle link) { link.attr("commit")(); });
}

void rollback(nb::handle self) {
    kit::StatementLock lock(self);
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
// session commits or rolls it back. So the finishing step of a branch the
// server may have kept opens the same link again (same server, same object
// in the driver's bookkeeping) and finishes the branch there. An active
// branch is never moved to a new session: its work died with the old one,
// and statements there would run outside it.
//
// Beside the identifier of its open XA transaction (`_transactionXId`) the
// driver keeps notes, each counting only while it equals that identifier (so
// a note left behind by a new XA START means nothing); while the driver holds
// no identifier (after `close`, or once an XA scope's error has named the
// branch and the driver let go of it), a note counts for the branch whose
// identifier the caller's step names, which the server may still keep:
// - `_transactionXaPrepared`: XA PREPARE was sent. From then on the server may
//   keep the branch beyond its session: prepared, or the answer was lost. A
//   prepare the server refused clears it.
// - `_transactionXaCommitSent`: XA COMMIT was sent and its answer lost. The
//   next commit asks the server first (XA RECOVER): a branch it no longer
//   lists has been committed.
// - `_transactionXaSession`: the server's id of the session XA START ran in.
//   A branch stays bound to that session for as long as the server keeps the
//   session (also while it runs a statement whose answer the link lost), and
//   no other session can finish it meanwhile: a finishing step on another
//   session first waits, a few seconds at most, until the server has let
//   that one go.
// And, as for any transaction the server ended (torvelo/transaction.hpp),
// `_transactionEnded`: the error with which an active branch ended with its
// session. Statements then raise it; preparing raises it again, committing
// raises the ended error, and rolling back clears the state without reaching
// the server. The notes are read through torvelo/transaction.hpp, where the
// XA scope reads them too.
//
// A step broken off by an error not derived from Exception (KeyboardInterrupt,
// SystemExit) anywhere between its first exchange and its last (XA RECOVER and
// the pings of a failure's check included) closes the link without a word to
// the server (`exchange_broken_off`): the session ends. An active branch then
// ends with it, the interruption being the error it ended with (preparing
// raises the interface's OperationalError naming it); a branch whose prepare
// or commit was sent is left to its notes, as when the answer is lost, for
// `commitXa` or `rollbackXa` to finish on the link opened again.
// ---------------------------------------------------------------------------

nb::handle PREPARED() { return kit::trans::XA_PREPARED(); }
nb::handle COMMIT_SENT() { return kit::trans::XA_COMMIT_SENT(); }

constexpr long XAER_NOTA = 1397;  // the server holds no branch of that identifier

bool noted(nb::handle self, nb::handle name, nb::handle xid) { return kit::trans::xa_noted(self, name, xid); }

// Whether the server may keep the branch beyond its session.
bool branch_kept(nb::handle self, nb::handle xid) { return kit::trans::xa_kept(self, xid); }

// The error with which the driver's open branch ended while it was active,
// or a null object.
nb::object branch_lost(nb::handle self) {
    if (nb::getattr(self, kit::trans::XID()).is_none() || branch_kept(self, nb::none()))
        return nb::object();
    return kit::trans::ended(self);
}

// The driver holds no XA transaction any more.
void forget(nb::handle self) { kit::trans::xa_forget(self); }

// How long, in seconds, a step waits at most for the server to let the
// branch's old session go, and how long between two looks.
constexpr double OLD_SESSION_WAIT = 5.0;
constexpr double OLD_SESSION_LOOK = 0.005;

// Until the server has let the session `thread` go, for at most
// OLD_SESSION_WAIT. While it is there the branch stays bound to it: the
// server may still be running the statement whose answer the link lost
// (closed by the client in the middle of an XA PREPARE, XA COMMIT or XA
// ROLLBACK), and meanwhile another session's XA COMMIT or XA ROLLBACK finds
// no such branch, while a prepare still running there would leave a branch
// behind that was taken for gone.
void wait_until_gone(nb::handle link, nb::handle thread) {
    nb::object sql = kit::owned(PyUnicode_FromFormat(
        "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = %S", thread.ptr()));
    nb::object time = nb::module_::import_("time");
    const double until = nb::cast<double>(time.attr("monotonic")()) + OLD_SESSION_WAIT;
    for (;;) {
        nb::object cursor = link.attr("cursor")();
        nb::object found;
        try {
            found = cursor.attr("execute")(sql);
        } catch (...) {
            nb::python_error e = kit::to_python_error();
            kit::catching([&] { cursor.attr("close")(); }, [](nb::python_error &) {});
            throw std::move(e);
        }
        cursor.attr("close")();
        if (!kit::truth(found) || nb::cast<double>(time.attr("monotonic")()) >= until)
            return;
        time.attr("sleep")(OLD_SESSION_LOOK);
    }
}

// The server's id of the link's session (PyMySQL's `server_thread_id`,
// kept after the link is closed), or a null object.
nb::object session_id(nb::handle link) {
    return kit::catching(
        [&]() -> nb::object {
            nb::object ids = kit::optional_attr(link, KIT_NAME("server_thread_id"));
            if (!ids.is_valid() || !PyTuple_Check(ids.ptr()) || PyTuple_GET_SIZE(ids.ptr()) == 0 ||
                !PyLong_CheckExact(PyTuple_GET_ITEM(ids.ptr(), 0)))
                return nb::object();
            return nb::borrow(PyTuple_GET_ITEM(ids.ptr(), 0));
        },
        [](nb::python_error &) { return nb::object(); });
}

// Opens the link again (after its session was lost) when the server may have
// kept the branch beyond that session; on a session other than the one the
// branch was started in, waits until the server has let that one go.
void reopen_for_kept_branch(nb::handle self, nb::handle link, nb::handle xid) {
    if (!branch_kept(self, xid))
        return;
    kit::trans::close_broken(link);
    if (kit::trans::link_lost(link))
        link.attr("connect")();
    nb::object started_in = nb::getattr(self, kit::trans::XA_SESSION(), nb::none());
    nb::object now = session_id(link);
    if (PyLong_CheckExact(started_in.ptr()) && now.is_valid() && !kit::equals(started_in, now))
        wait_until_gone(link, started_in);
}

// Whether `error` is the server's XAER_NOTA.
bool no_such_branch(const nb::python_error &error) {
    nb::object args = kit::optional_attr(error.value(), KIT_NAME("args"));
    if (!args.is_valid() || !PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0)
        return false;
    PyObject *code = PyTuple_GET_ITEM(args.ptr(), 0);
    return PyLong_CheckExact(code) && PyLong_AsLong(code) == XAER_NOTA;
}

// The identifier of an XA transaction as SQL: a literal every session
// reads alike, whatever its sql_mode (kit::mysql_text_literal): '…', or the
// bare hex literal of its bytes, which is all an XA statement takes besides;
// none is written as the text None.
nb::str xid_literal(nb::handle link, nb::handle xid) {
    nb::str text(xid);
    return kit::mysql_text_literal(link, text.ptr(), false);
}

// Runs "<keywords> <xid>" on a cursor of the link.
void xa_statement(nb::handle link, const char *keywords, nb::handle xid) {
    nb::object literal = xid_literal(link, xid);
    const nb::object statements[] = {kit::concat(nb::str(keywords), nb::str(literal))};
    run_on_cursor(link, statements);
}

// Whether the server lists `xid` among its prepared XA transactions, those
// of live sessions included (XA RECOVER).
bool listed(nb::handle link, nb::handle xid) {
    nb::object cursor = link.attr("cursor")();
    nb::object rows;
    try {
        cursor.attr("execute")("XA RECOVER");
        rows = cursor.attr("fetchall")();
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        kit::catching([&] { cursor.attr("close")(); }, [](nb::python_error &) {});
        throw std::move(e);
    }
    cursor.attr("close")();
    // The identifier as the server keeps it: bytes in the link's encoding.
    nb::str text(xid);
    nb::object raw = kit::catching(
        [&]() -> nb::object {
            nb::object encoding = nb::getattr(link, KIT_NAME("encoding"), nb::str("utf-8"));
            return text.attr("encode")(encoding);
        },
        [](nb::python_error &) { return nb::object(nb::none()); });
    for (nb::handle row : rows) {
        nb::object data = PyDict_Check(row.ptr()) ? nb::object(row.attr("get")("data"))
                                                  : nb::object(row[3]);
        if (kit::equals(data, text) || (!raw.is_none() && kit::equals(data, raw)))
            return true;
    }
    return false;
}

// After an XA step failed with `e`: when the server answered, the step did
// nothing, and `note` (set before it was sent, when `noted`) is cleared;
// when the session is gone with a branch that was still active (not
// `noted`), the branch has ended with that error.
void step_failed(nb::handle self, nb::handle link, const nb::python_error &e, nb::handle note,
                 bool noted) {
    if (!e.matches(PyExc_Exception))
        return;
    if (!kit::trans::session_gone(link)) {
        if (noted)
            nb::setattr(self, note, nb::none());
    } else if (!noted && !nb::getattr(self, kit::trans::XID()).is_none()) {
        kit::trans::mark_ended(self, e.value());
    }
}

void start_trans_xa(nb::handle self, nb::handle xid) {
    kit::arg_str(xid, "xid");
    kit::StatementLock lock(self);
    kit::trans::refuse_if_ended(self);
    nb::object link = kit::trans::required(self, kit::trans::master_link(self));
    kit::trans::exchange(self, link, [&] { xa_statement(link, "XA START ", xid); });
    nb::setattr(self, kit::trans::XID(), xid);
    nb::setattr(self, PREPARED(), nb::none());
    nb::setattr(self, COMMIT_SENT(), nb::none());
    nb::object session = session_id(link);
    nb::setattr(self, kit::trans::XA_SESSION(), session.is_valid() ? nb::handle(session) : nb::none());
}

// XA END and XA PREPARE on one cursor. A branch that ended with its session
// raises the error it ended with again; one that an interruption ended
// raises the interface's OperationalError naming it.
void prepare_xa(nb::handle self, nb::handle xid) {
    kit::arg_str(xid, "xid");
    kit::StatementLock lock(self);
    if (nb::object lost = branch_lost(self); lost.is_valid()) {
        if (!PyExceptionInstance_Check(lost.ptr()) ||
            !PyType_IsSubtype(Py_TYPE(lost.ptr()), (PyTypeObject *) PyExc_Exception))
            kit::trans::raise_ended(self, lost);
        PyErr_SetObject((PyObject *) Py_TYPE(lost.ptr()), lost.ptr());
        throw nb::python_error();
    }
    nb::object link = kit::trans::required(self, kit::trans::master_link(self));
    kit::trans::exchange(self, link, [&] {
        nb::object cursor = link.attr("cursor")();
        nb::object literal = xid_literal(link, xid);
        bool sent = false;
        try {
            cursor.attr("execute")(kit::concat(nb::str("XA END "), nb::str(literal)));
            nb::setattr(self, PREPARED(), xid);
            sent = true;
            cursor.attr("execute")(kit::concat(nb::str("XA PREPARE "), nb::str(literal)));
        } catch (...) {
            nb::python_error e = kit::to_python_error();
            kit::catching([&] { cursor.attr("close")(); }, [](nb::python_error &) {});
            step_failed(self, link, e, PREPARED(), sent);
            throw std::move(e);
        }
        cursor.attr("close")();
    });
}

void commit_xa(nb::handle self, nb::handle xid) {
    kit::arg_str(xid, "xid");
    kit::StatementLock lock(self);
    if (nb::object lost = branch_lost(self); lost.is_valid())
        kit::trans::raise_ended(self, lost);
    nb::object link = kit::trans::required(self, kit::trans::master_link(self));
    const bool kept = branch_kept(self, xid);
    kit::trans::exchange(self, link, [&] {
        reopen_for_kept_branch(self, link, xid);
        // A commit sent before, whose answer was lost, has been carried out
        // once the server no longer lists the branch.
        if (kept && noted(self, COMMIT_SENT(), xid) && !listed(link, xid))
            return;
        if (kept)
            nb::setattr(self, COMMIT_SENT(), xid);
        try {
            xa_statement(link, "XA COMMIT ", xid);
        } catch (...) {
            nb::python_error e = kit::to_python_error();
            step_failed(self, link, e, COMMIT_SENT(), kept);
            throw std::move(e);
        }
    });
    forget(self);
}

// A branch that ended with its session, or that the server no longer holds
// when it may have kept it, counts as rolled back.
void rollback_xa(nb::handle self, nb::handle xid) {
    kit::arg_str(xid, "xid");
    kit::StatementLock lock(self);
    if (branch_lost(self).is_valid()) {
        forget(self);
        return;
    }
    nb::object link = kit::trans::required(self, kit::trans::master_link(self));
    const bool kept = branch_kept(self, xid);
    kit::trans::exchange(self, link, [&] {
        reopen_for_kept_branch(self, link, xid);
        try {
            xa_statement(link, "XA ROLLBACK ", xid);
        } catch (...) {
            nb::python_error e = kit::to_python_error();
            if (!e.matches(PyExc_Exception))
                throw std::move(e);
            const bool open = !nb::getattr(self, kit::trans::XID()).is_none();
            const bool gone = kept ? no_such_branch(e) && !listed(link, xid)
                                   : open && kit::trans::session_gone(link);
            if (!gone)
                throw std::move(e);
        }
    });
    forget(self);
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
