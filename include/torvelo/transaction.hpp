// The nesting model of transactions, shared by the dialects' transaction
// mixins so that it is written once.
//
// A driver keeps its transaction state in three attributes that the driver
// base creates: the depth `_transTimes` (never below 0), the flag
// `_isTransactionBegin` (the begin of depth 1 has run on the connection) and
// the XA identifier `_transactionXId` (none when no XA transaction is open).
// Depth 1 is the transaction itself; depth n >= 2 is kept by the savepoint
// "trans<n>". Savepoints are never released: a commit above depth 1 runs
// nothing, its work becomes part of the enclosing level.
//
// A mixin supplies only what its connection does:
//
//     kit::trans::start(self,
//         [](nb::handle link) { link.attr("begin")(); },
//         [&](nb::handle link, nb::handle name) { ...SAVEPOINT name... });
//     kit::trans::commit(self, [](nb::handle link) { link.attr("commit")(); });
//     kit::trans::rollback(self,
//         [](nb::handle link) { link.attr("rollback")(); },
//         [&](nb::handle link, nb::handle name) { ...ROLLBACK TO SAVEPOINT name... });
//
// and its statement executor asks `kit::trans::is_open(self)` whether a
// write is left uncommitted and a failure goes to the caller.
//
// The server may end a transaction by itself: a deadlock victim, SQLite's
// "INSERT OR ROLLBACK", a full disk, a killed session. The driver must then
// never go on as if the transaction were open (its links autocommit, so later
// writes would be committed one by one and survive the caller's rollback).
// So the model asks the link whether its transaction is still open right
// after a statement fails inside a transaction (`statement_failed`), after a
// commit or savepoint whose link was lost (`step_failed`) and before it sets
// a savepoint or commits; when it is gone, the driver's transaction is
// marked as ended, with the error that ended it, in `_transactionEnded`
// (made when first needed). A statement that succeeded may have ended it
// too (MySQL commits implicitly before DDL, LOCK TABLES and the like; BEGIN,
// COMMIT or ROLLBACK sent as SQL end it on both dialects, and on MySQL so
// may a statement that runs others, CALL, EXECUTE or a compound statement):
// the drivers read that from the status of the statement's reply, or from
// the link, from the statement's words, and from a savepoint set before a
// statement that runs others, and the mark is then a text that says so. A
// rollback to a level's savepoint that fails (SQL released the savepoint)
// undoes the whole transaction and ends it with that error. An
// exchange with a MySQL server broken off by KeyboardInterrupt or another
// error not derived from Exception closes the link, and ends the
// transaction with that error (`exchange_broken_off`). Until the caller has
// rolled back to depth 0, every statement raises at once (`refuse_if_ended`),
// `commit` raises and leaves the level to be rolled back, and `rollback`
// succeeds at every depth without reaching the server; at depth 1 it ends
// the state and the driver works as new. Closing the driver inside a
// transaction ends it the same way (the driver base's `close`).
//
// A mixin whose
// dialect writes savepoints as "SAVEPOINT <name>" and "ROLLBACK TO SAVEPOINT
// <name>" declares its savepoint operations with `savepoint_operations`.
#pragma once

#include <torvelo/base_operations.hpp>
#include <torvelo/kit.hpp>
#include <torvelo/sql.hpp>

#include <cerrno>
#include <climits>
#include <pythread.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace kit {
namespace trans {

namespace nb = nanobind;

inline nb::handle DEPTH() { return KIT_NAME("_transTimes"); }
inline nb::handle BEGUN() { return KIT_NAME("_isTransactionBegin"); }
inline nb::handle XID() { return KIT_NAME("_transactionXId"); }
inline nb::handle LINK() { return KIT_NAME("_linkID"); }
inline nb::handle ENDED() { return KIT_NAME("_transactionEnded"); }
inline nb::handle OWNER() { return KIT_NAME("_transactionThread"); }

// Whether the driver counts as inside a transaction: an XA identifier is
// set, or the depth is at least 1 and the begin has run.
inline bool is_open(const Attributes &self) {
    if (!self.get(XID()).is_none())
        return true;
    nb::object depth = self.get(DEPTH());
    if (PyLong_CheckExact(depth.ptr())) {
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(depth.ptr(), &overflow);
        if (overflow < 0 || (overflow == 0 && value < 1))
            return false;
    } else {
        nb::object one = nb::int_(1);
        if (!truth(owned(PyObject_RichCompare(depth.ptr(), one.ptr(), Py_GE))))
            return false;
    }
    return truth(self.get(BEGUN()));
}

inline bool is_open(nb::handle self) { return is_open(Attributes(self)); }

// `self.getConnection(master=master)`. While the driver has the base's own
// operations and one server, that is its current link once it is open (the
// base's ping counts an open link as alive), taken here without the call.
inline nb::object connection(const Attributes &self, nb::handle master) {
    if (base::get_connection.runs_on(self) && base::get_config.runs_on(self) &&
        base::ping.runs_on(self) && base::reads_settings_directly()) {
        nb::object config = self.get(KIT_NAME("_config"));
        if (PyDict_CheckExact(config.ptr())) {
            PyObject *deploy = PyDict_GetItemWithError(config.ptr(), KIT_NAME("deploy").ptr());
            if (!deploy && PyErr_Occurred())
                throw nb::python_error();
            if (deploy && !truth(deploy)) {
                nb::object link = self.get(LINK());
                if (!link.is_none())
                    return link;
            }
        }
    }
    static PyObject *kwnames = keywords({"master"});
    return call_in_order(self.object(), KIT_NAME("getConnection"), {master}, kwnames);
}

inline nb::object connection(nb::handle self, nb::handle master) {
    return connection(Attributes(self), master);
}

// The driver's master link, made current (opened on first use): every
// transaction step runs there, also with several servers. None when it
// cannot be opened.
inline nb::object master_link(nb::handle self) {
    connection(self, nb::handle(Py_True));
    return nb::getattr(self, LINK());
}

// `link`, for a step that must act on it: a link that could not be opened
// raises the error of the failed opening.
inline nb::object required(nb::handle self, nb::object link) {
    if (link.is_none())
        raise_unopened(self);
    return link;
}

// The value of `value` when it is exactly an int that fits a long (the
// depth always is, unless a caller put something else there): the depth's
// sums and comparisons are then worked out here, with the interpreter's
// results.
inline bool exact_long(nb::handle value, long &out) {
    if (!PyLong_CheckExact(value.ptr()))
        return false;
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0;
}

// "trans<depth>". The names of the first levels are made once and kept.
inline nb::str savepoint_name(nb::handle depth) {
    long n;
    if (exact_long(depth, n) && n >= 0 && n < 64) {
        static PyObject *made[64] = {};  // held for good
        if (!made[n]) {
            char text[16] = "trans";
            int at = 5;
            if (n >= 10)
                text[at++] = (char) ('0' + n / 10);
            text[at++] = (char) ('0' + n % 10);
            made[n] = owned(PyUnicode_FromStringAndSize(text, at)).release().ptr();
        }
        return nb::borrow<nb::str>(made[n]);
    }
    return nb::borrow<nb::str>(owned(PyUnicode_FromFormat("trans%S", depth.ptr())));
}

inline nb::object depth_plus(nb::handle depth, long step) {
    long n;
    if (exact_long(depth, n) && n > LONG_MIN + 1 && n < LONG_MAX - 1)
        return owned(PyLong_FromLong(n + step));
    nb::object by = nb::int_(step);
    return owned(PyNumber_Add(depth.ptr(), by.ptr()));
}

// The depth lowered by one, but not below 0.
inline nb::object depth_lowered(nb::handle depth) {
    long n;
    if (exact_long(depth, n) && n > LONG_MIN)
        return owned(PyLong_FromLong(n - 1 < 0 ? 0 : n - 1));
    nb::object lower = depth_plus(depth, -1);
    nb::object zero = nb::int_(0);
    if (truth(owned(PyObject_RichCompare(lower.ptr(), zero.ptr(), Py_LT))))
        return zero;
    return lower;
}

inline bool depth_is(nb::handle depth, long value) {
    long n;
    if (exact_long(depth, n))
        return n == value;
    nb::object by = nb::int_(value);
    return equals(depth, by);
}

// ---------------------------------------------------------------------------
// A transaction the server ended
// ---------------------------------------------------------------------------

// Whether the link has been closed under us (PyMySQL drops its socket when
// the connection breaks): the server then has discarded the session's
// transaction, savepoints included.
inline bool link_lost(nb::handle link) {
    if (link.is_none())
        return false;
    return catching([&] { return !truth(nb::getattr(link, KIT_NAME("open"), Py_True)); },
                    [](nb::python_error &) { return false; });
}

// What a PyMySQL link's socket looks like, seen without a round trip:
// - idle: open with nothing pending, what a healthy idle connection looks
//   like;
// - broken: closed (by the client, or by the server: EOF), or holding data
//   nobody asked for (an error packet the server sent before closing);
// - unknown: anything this cannot tell (a link of another kind included).
enum class Socket { idle, broken, unknown };

inline Socket socket_state(nb::handle link) {
#ifdef _WIN32
    (void) link;
    return Socket::unknown;
#else
    return catching(
        [&] {
            nb::object sock = optional_attr(link, KIT_NAME("_sock"));
            if (!sock.is_valid())
                return Socket::unknown;
            if (sock.is_none())
                return Socket::broken;
            long fd = PyLong_AsLong(sock.attr("fileno")().ptr());
            if (fd == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return Socket::unknown;
            }
            if (fd < 0)
                return Socket::broken;
            char byte;
            ssize_t got = ::recv((int) fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Socket::idle;
            return got < 0 && errno == EINTR ? Socket::unknown : Socket::broken;
        },
        [](nb::python_error &) { return Socket::unknown; });
#endif
}

// Closes a link whose socket is broken, so that it reads as lost.
inline void close_broken(nb::handle link) {
    if (!link_lost(link) && socket_state(link) == Socket::broken)
        catching([&] { link.attr("close")(); }, [](nb::python_error &) {});
}

// Whether the link's session is gone: the link was lost, or it does not
// answer a ping (which never reconnects here). A link found dead is closed,
// so that it reads as lost from then on; so is one whose ping an
// interruption broke off (`close_broken_off`), which then goes on.
inline bool session_gone(nb::handle link) {
    close_broken(link);
    if (link_lost(link))
        return true;
    bool answered = catching(
        [&] {
            exchange_on(link, [&] { call_method(link, KIT_NAME("ping"), nb::handle(Py_False)); });
            return true;
        },
        [](nb::python_error &) { return false; });
    if (answered)
        return false;
    catching([&] { link.attr("close")(); }, [](nb::python_error &) {});
    return true;
}

// Undoes on the link; a link that has broken has nothing left to undo (the
// server rolled the whole transaction back when the session ended), so that
// counts as done.
template <typename Undo> void undo(nb::handle link, Undo &&body) {
    if (link_lost(link))
        return;
    try {
        body();
    } catch (...) {
        nb::python_error e = to_python_error();
        if (e.matches(PyExc_Exception) && link_lost(link))
            return;
        throw std::move(e);
    }
}

// Whether the link's own transaction is still open, as the link knows it
// without a round trip: SQLite's connections say so (`in_transaction`);
// PyMySQL keeps the status flags of the server's last OK reply
// (`server_status`, bit SERVER_STATUS_IN_TRANS), and a closed link has none.
// An error reply carries no status, so after a failed statement
// (`refresh`), or when the link's socket looks broken, PyMySQL's link is
// pinged once, without reconnecting, for a fresh one; when that fails, its
// error is put in `why` (when given); an interruption of that ping closes
// the link (`close_broken_off`) and goes on. A link of another kind is taken
// to be open.
inline bool link_in_transaction(nb::handle link, bool refresh, nb::object *why = nullptr) {
    if (link.is_none())
        return false;
    if (PyObject_HasAttr((PyObject *) Py_TYPE(link.ptr()), KIT_NAME("in_transaction").ptr()))
        // A closed connection refuses to answer: it has no transaction.
        return catching([&] { return truth(nb::getattr(link, KIT_NAME("in_transaction"))); },
                        [](nb::python_error &) { return false; });
    nb::object status = optional_attr(link, KIT_NAME("server_status"));
    if (!status.is_valid())
        return true;
    if (link_lost(link))
        return false;
    if (refresh || socket_state(link) == Socket::broken) {
        bool answered = catching(
            [&] {
                exchange_on(link, [&] { call_method(link, KIT_NAME("ping"), nb::handle(Py_False)); });
                return true;
            },
            [&](nb::python_error &e) {
                if (why)
                    *why = nb::borrow(e.value());
                return false;
            });
        if (!answered)
            return false;
        status = nb::getattr(link, KIT_NAME("server_status"));
    }
    if (!PyLong_Check(status.ptr()))
        return true;
    const long flags = PyLong_AsLong(status.ptr());
    if (flags == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return (flags & 1) != 0;
}

// The error with which the server ended the driver's transaction (a text
// when a statement of the driver's own ended it, true when it ended without
// anything the driver saw), or a null object while it is open.
inline nb::object ended(const Attributes &self) {
    nb::object error = self.find(ENDED());
    if (error.is_valid() && error.is_none())
        return nb::object();
    return error;
}

inline nb::object ended(nb::handle self) { return ended(Attributes(self)); }

inline void mark_ended(nb::handle self, nb::handle error) { nb::setattr(self, ENDED(), error); }

inline void clear_ended(nb::handle self) {
    if (optional_attr(self, ENDED()).is_valid())
        nb::setattr(self, ENDED(), nb::none());
}

// The class OperationalError of the link's interface, as the link offers
// it, or a null object.
inline nb::object operational_error(nb::handle link) {
    nb::object offered = catching([&] { return optional_attr(link, KIT_NAME("OperationalError")); },
                                  [](nb::python_error &) { return nb::object(); });
    if (offered.is_valid() && PyType_Check(offered.ptr()) &&
        PyType_IsSubtype((PyTypeObject *) offered.ptr(), (PyTypeObject *) PyExc_Exception))
        return offered;
    return nb::object();
}

// Marks the driver's transaction as ended by a statement of its own that
// succeeded: `how` says what the statement did ("语句隐式提交了事务：" for one
// the server commits before, "语句结束了事务：" for one that ends the
// transaction by its words), followed by the statement as sent, shortened.
inline void ended_by_statement(nb::handle self, const char *how, nb::handle sent) {
    nb::str text = nb::borrow<nb::str>(PyUnicode_Check(sent.ptr()) ? sent : nb::str(sent));
    constexpr Py_ssize_t SHOWN = 100;
    if (PyUnicode_GET_LENGTH(text.ptr()) > SHOWN)
        text = concat(owned(PyUnicode_Substring(text.ptr(), 0, SHOWN)), nb::str("…"));
    mark_ended(self, concat(nb::str(how), text));
}

// For an exchange with the server that an error not derived from Exception
// (KeyboardInterrupt, SystemExit, …) broke off: the link is out of step and
// is closed without a word to the server (`close_broken_off`, which keeps
// SQLite's links). When it is the driver's current link and a transaction
// (or an XA branch) is open there, the driver's transaction then counts as
// ended by `error`; outside one the next statement opens the link anew.
inline void exchange_broken_off(nb::handle self, nb::handle link, const nb::python_error &error) {
    if (!close_broken_off(link, error))
        return;
    nb::object current = optional_attr(self, LINK());
    if (current.is_valid() && current.is(link) && is_open(self) && !ended(self).is_valid())
        mark_ended(self, error.value());
}

// Runs `body`, an exchange with the server on the driver's link `link`; an
// error not derived from Exception escaping from it goes through
// `exchange_broken_off` on its way to the caller.
template <typename Body>
inline auto exchange(nb::handle self, nb::handle link, Body &&body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        nb::python_error e = to_python_error();
        exchange_broken_off(self, link, e);
        throw std::move(e);
    }
}

// Raises the error of a driver whose transaction the server ended: the
// interface's OperationalError (as the link's class offers it; without a
// link, the class of the original failure), naming the original failure and
// raised from it, or saying what ended it.
[[noreturn]] inline void raise_ended(nb::handle self, nb::handle original) {
    nb::object cls = nb::borrow(PyExc_RuntimeError);
    nb::object link = optional_attr(self, LINK());
    if (link.is_valid() && !link.is_none()) {
        if (nb::object offered = operational_error(link); offered.is_valid())
            cls = offered;
    } else if (PyExceptionInstance_Check(original.ptr()) &&
               PyType_IsSubtype(Py_TYPE(original.ptr()), (PyTypeObject *) PyExc_Exception)) {
        cls = nb::borrow((PyObject *) Py_TYPE(original.ptr()));
    }
    const bool named = PyExceptionInstance_Check(original.ptr());
    nb::object message =
        named ? nb::object(nb::str("数据库已结束当前事务（{}: {}），请先回滚事务")
                               .format(nb::str(Py_TYPE(original.ptr())->tp_name), original))
        : PyUnicode_Check(original.ptr())
            ? nb::object(nb::str("数据库已结束当前事务（{}），请先回滚事务").format(original))
            : nb::object(nb::str("数据库已结束当前事务，请先回滚事务"));
    nb::object error = call(cls, message);
    if (named) {
        PyException_SetCause(error.ptr(), nb::borrow(original).release().ptr());
        PyException_SetContext(error.ptr(), nb::borrow(original).release().ptr());
    }
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw nb::python_error();
}

// For a statement executor, before it reaches the server.
inline void refuse_if_ended(const Attributes &self) {
    nb::object error = ended(self);
    if (error.is_valid())
        raise_ended(self.object(), error);
}

inline void refuse_if_ended(nb::handle self) { refuse_if_ended(Attributes(self)); }

inline bool depth_at_least_one(nb::handle depth) {
    long n;
    if (exact_long(depth, n))
        return n >= 1;
    nb::object one = nb::int_(1);
    return truth(owned(PyObject_RichCompare(depth.ptr(), one.ptr(), Py_GE)));
}

// For a statement executor whose statement failed inside a transaction:
// when the failure ended the transaction on the server, the driver's
// transaction is marked as ended by `error`. An XA branch ends only with its
// session (the XA operations then finish the driver's state).
inline void statement_failed(nb::handle self, nb::handle error) {
    if (ended(self).is_valid())
        return;
    nb::object link = nb::getattr(self, LINK());
    if (!nb::getattr(self, XID()).is_none()) {
        if (session_gone(link))
            mark_ended(self, error);
        return;
    }
    if (!depth_at_least_one(nb::getattr(self, DEPTH())) || !truth(nb::getattr(self, BEGUN())))
        return;
    if (!link_in_transaction(link, true))
        mark_ended(self, error);
}

// For a transaction step whose call on the link failed: when the link was
// lost with it, the server has ended the transaction, and `error` is what
// the caller is told from then on.
inline void step_failed(nb::handle self, nb::handle link, nb::handle error) {
    if (!ended(self).is_valid() && link_lost(link))
        mark_ended(self, error);
}

// Before a step that relies on the open transaction (a savepoint, a commit,
// a rollback to a savepoint): whether the server has ended it; if so, the
// driver's transaction is marked as ended. A ping this makes that an
// interruption breaks off ends it too (`exchange_broken_off`).
inline bool found_ended(nb::handle self, nb::handle link) {
    if (ended(self).is_valid())
        return true;
    nb::object why;
    if (exchange(self, link, [&] { return link_in_transaction(link, false, &why); }))
        return false;
    mark_ended(self, why.is_valid() ? nb::handle(why) : nb::handle(Py_True));
    return true;
}

// ---------------------------------------------------------------------------
// XA branches
// ---------------------------------------------------------------------------
//
// Beside the identifier of its open XA transaction (`_transactionXId`) a
// MySQL driver keeps notes of its branch, each counting only while it equals
// that identifier, or, while the driver holds none, for the branch whose
// identifier a step names (the MySQL transaction mixin says what each note
// means): `_transactionXaPrepared` (XA PREPARE was sent: the server may keep
// the branch beyond its session) and `_transactionXaCommitSent` (XA COMMIT
// was sent and its answer lost); and, whatever the identifier,
// `_transactionXaSession`, the server's id of the session the branch was
// started in. Both the mixin and the XA scope read them.

inline nb::handle XA_PREPARED() { return KIT_NAME("_transactionXaPrepared"); }
inline nb::handle XA_COMMIT_SENT() { return KIT_NAME("_transactionXaCommitSent"); }
inline nb::handle XA_SESSION() { return KIT_NAME("_transactionXaSession"); }

// Whether the note `name` is set for the driver's open XA transaction, or,
// while it holds none, for the branch `xid`.
inline bool xa_noted(nb::handle self, nb::handle name, nb::handle xid) {
    nb::object open = nb::getattr(self, XID(), nb::none());
    nb::handle branch = open.is_none() ? xid : nb::handle(open);
    if (branch.is_none())
        return false;
    nb::object note = nb::getattr(self, name, nb::none());
    return !note.is_none() && equals(note, branch);
}

// Whether the server may keep the branch beyond its session.
inline bool xa_kept(nb::handle self, nb::handle xid) { return xa_noted(self, XA_PREPARED(), xid); }

// The driver holds no XA transaction any more.
inline void xa_forget(nb::handle self) {
    nb::setattr(self, XID(), nb::none());
    nb::setattr(self, XA_PREPARED(), nb::none());
    nb::setattr(self, XA_COMMIT_SENT(), nb::none());
    nb::setattr(self, XA_SESSION(), nb::none());
    clear_ended(self);
}

// The driver holds the branch `xid` no more, as `close` leaves it, and
// nothing ended with it is kept; its server keeps the branch, and the notes
// stay for the step that finishes it there. A driver that holds another
// identifier, or none, is left as it is.
inline void xa_let_go(nb::handle driver, nb::handle xid) {
    nb::object held = optional_attr(driver, XID());
    if (!held.is_valid() || held.is_none() || !equals(held, xid))
        return;
    nb::setattr(driver, XID(), nb::none());
    clear_ended(driver);
}

// For a driver that an interruption (`error`, not derived from Exception)
// leaves holding the branch `xid`, when nothing more is to be sent: its link
// is closed without a word to the server, which ends the session there: the
// server rolls back a branch that was still active and keeps one whose
// prepare was sent. Gives whether it may keep it: the driver then lets go of
// it (`xa_let_go`), for the caller to finish with `rollbackXa` or
// `commitXa`; a branch gone with the session the driver forgets. A driver
// that holds another identifier, or none, is left as it is, and so is one
// whose link cannot be closed so while its branch is active.
inline bool xa_abandon(nb::handle driver, nb::handle xid, const nb::python_error &error) {
    nb::object held = optional_attr(driver, XID());
    if (!held.is_valid() || held.is_none() || !equals(held, xid))
        return false;
    nb::object link = optional_attr(driver, LINK());
    const bool closed = link.is_valid() && (link_lost(link) || close_broken_off(link, error));
    if (xa_kept(driver, xid)) {
        xa_let_go(driver, xid);
        return true;
    }
    if (closed)
        xa_forget(driver);
    return false;
}

// ---------------------------------------------------------------------------
// The thread a transaction belongs to
// ---------------------------------------------------------------------------
//
// A driver holds one transaction at a time. A driver shared by threads (a
// SQLite driver made with `check_same_thread` false) would otherwise let a
// second thread's begin nest silently as a savepoint inside the first
// thread's transaction, whose rollback then discards the second thread's
// work although its own scope ended normally. So the begin of depth 1 notes
// the calling thread in `_transactionThread` (made when first needed), the
// end of depth 1 (commit, rollback, a close outside a transaction) clears
// it, and a begin from another thread while it is set is refused at once.
// Only the transaction steps read it.

// The identifier of the thread that began the driver's open transaction,
// or 0.
inline unsigned long owner(const Attributes &self) {
    nb::object noted = self.find(OWNER());
    if (!noted.is_valid() || !PyLong_CheckExact(noted.ptr()))
        return 0;
    const unsigned long ident = PyLong_AsUnsignedLong(noted.ptr());
    if (ident == (unsigned long) -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return ident;
}

inline unsigned long owner(nb::handle self) { return owner(Attributes(self)); }

// The calling thread's identifier as an int, to be noted as the owner. The
// last one made is kept: a thread that begins again gets the same.
inline nb::object thread_ident_int() {
    static PyObject *last = nullptr;  // changed only under the interpreter lock
    const unsigned long ident = PyThread_get_thread_ident();
    if (last && PyLong_AsUnsignedLong(last) == ident)
        return nb::borrow(last);
    nb::object made = owned(PyLong_FromUnsignedLong(ident));
    PyObject *was = last;
    last = made.inc_ref().ptr();
    Py_XDECREF(was);
    return made;
}

inline void clear_owner(nb::handle self) {
    nb::object noted = Attributes(self).find(OWNER());
    if (noted.is_valid() && !noted.is_none())
        nb::setattr(self, OWNER(), nb::none());
}

// Raises, for a begin from the calling thread, when another thread's
// transaction is open on the driver: of the link's interface's
// OperationalError where the driver has a link, else RuntimeError.
inline void refuse_other_thread(const Attributes &attributes) {
    const unsigned long holder = owner(attributes);
    if (holder == 0 || holder == PyThread_get_thread_ident())
        return;
    nb::handle self = attributes.object();
    nb::object depth = nb::getattr(self, DEPTH());
    nb::object zero = nb::int_(0);
    if (!truth(owned(PyObject_RichCompare(depth.ptr(), zero.ptr(), Py_GT))))
        return;
    nb::object cls = nb::borrow(PyExc_RuntimeError);
    nb::object link = optional_attr(self, LINK());
    if (link.is_valid() && !link.is_none())
        if (nb::object offered = operational_error(link); offered.is_valid())
            cls = offered;
    nb::object message =
        nb::str("连接上已有另一线程（ident {}）开启的事务，当前线程不能在其中开启事务").format(holder);
    PyErr_SetObject(cls.ptr(), message.ptr());
    throw nb::python_error();
}

// Lowers the depth by one (not below 0); the transaction's thread is
// forgotten at 0. Gives the new depth.
inline nb::object lower(nb::handle self, nb::handle depth) {
    nb::object lowered = depth_lowered(depth);
    nb::setattr(self, DEPTH(), lowered);
    if (depth_is(lowered, 0))
        clear_owner(self);
    return lowered;
}

// startTrans: takes the master link, raises the depth; depth 1 begins the
// transaction on the link and sets the flag, a deeper level sets its
// savepoint when `supportSavepoint()` answers true. When the begin or the
// savepoint fails, the depth goes back to what it was and the error goes to
// the caller: the level was never entered, so the caller must not go on as
// if it were (writes would otherwise be committed one by one behind its
// back).
//
// While the server has ended the transaction nothing is started: the error
// goes to the caller and the depth stays.
template <typename Begin, typename Savepoint>
void start(nb::handle self, Begin &&begin, Savepoint &&savepoint) {
    {
        const Attributes attributes(self);  // both checks read the driver's dict
        refuse_other_thread(attributes);
        refuse_if_ended(attributes);
    }
    nb::object link = required(self, master_link(self));
    nb::object before = nb::getattr(self, DEPTH());
    if (depth_at_least_one(before) && truth(nb::getattr(self, BEGUN())) && found_ended(self, link))
        raise_ended(self, ended(self));
    nb::object depth = depth_plus(before, 1);
    nb::setattr(self, DEPTH(), depth);
    const bool first = depth_is(depth, 1);
    if (first)
        nb::setattr(self, OWNER(), thread_ident_int());
    try {
        if (first) {
            begin(nb::handle(link));
            nb::setattr(self, BEGUN(), nb::handle(Py_True));
        } else {
            nb::object one = nb::int_(1);
            if (truth(owned(PyObject_RichCompare(depth.ptr(), one.ptr(), Py_GT))) &&
                truth(call_method(self, KIT_NAME("supportSavepoint"))))
                savepoint(nb::handle(link), nb::handle(savepoint_name(depth)));
        }
    } catch (...) {
        nb::python_error e = to_python_error();
        nb::setattr(self, DEPTH(), before);
        if (first)
            clear_owner(self);
        if (e.matches(PyExc_Exception) && depth_at_least_one(before))
            step_failed(self, link, e.value());
        exchange_broken_off(self, link, e);
        throw std::move(e);
    }
}

// commit: takes the master link; at depth 1 with the flag set commits the
// link and clears the flag; then lowers the depth (not below 0). A failing
// commit goes to the caller with depth and flag unchanged; so does a commit,
// at any depth, of a transaction the server has ended (it never reports
// success: the level is left to be rolled back).
template <typename Commit> void commit(nb::handle self, Commit &&commit_link) {
    refuse_if_ended(self);
    nb::object link = master_link(self);
    nb::object depth = nb::getattr(self, DEPTH());
    const bool begun = truth(nb::getattr(self, BEGUN()));
    if (begun && depth_at_least_one(depth) && found_ended(self, required(self, link)))
        raise_ended(self, ended(self));
    if (depth_is(depth, 1) && begun) {
        try {
            commit_link(nb::handle(link));
        } catch (...) {
            nb::python_error e = to_python_error();
            if (e.matches(PyExc_Exception))
                step_failed(self, link, e.value());
            exchange_broken_off(self, link, e);
            throw std::move(e);
        }
        nb::setattr(self, BEGUN(), nb::handle(Py_False));
    }
    lower(self, depth);
}

// rollback: takes the master link; with the flag set, at depth 1 rolls the
// link back and clears the flag, deeper rolls back to the level's savepoint
// (the enclosing transaction stays open); then lowers the depth (not below
// 0). A failure goes to the caller with depth and flag unchanged.
//
// Of a transaction the server has ended there is nothing left to undo: the
// level is left without reaching the server, and leaving depth 1 ends the
// state. A level whose savepoint is gone cannot be undone apart from the
// rest: its rollback undoes the whole transaction, which ends with the
// error of the failed rollback to the savepoint, and leaves the level.
template <typename Rollback, typename RollbackTo>
void rollback(nb::handle self, Rollback &&rollback_link, RollbackTo &&rollback_to) {
    if (ended(self).is_valid()) {
        nb::object depth = nb::getattr(self, DEPTH());
        if (depth_is(lower(self, depth), 0)) {
            nb::setattr(self, BEGUN(), nb::handle(Py_False));
            // An ended XA branch is left by its own rollback.
            if (nb::getattr(self, XID()).is_none())
                clear_ended(self);
        }
        return;
    }
    nb::object link = master_link(self);
    nb::object depth = nb::getattr(self, DEPTH());
    if (truth(nb::getattr(self, BEGUN())))
        required(self, link);
    if (truth(nb::getattr(self, BEGUN())) && !depth_is(depth, 1) && depth_at_least_one(depth) &&
        found_ended(self, link)) {
        rollback(self, rollback_link, rollback_to);
        return;
    }
    if (truth(nb::getattr(self, BEGUN()))) {
        try {
            if (depth_is(depth, 1))
                rollback_link(nb::handle(link));
            else
                rollback_to(nb::handle(link), nb::handle(savepoint_name(depth)));
        } catch (...) {
            nb::python_error e = to_python_error();
            exchange_broken_off(self, link, e);
            if (depth_is(depth, 1) || !e.matches(PyExc_Exception) || ended(self).is_valid())
                throw std::move(e);
            // The level's savepoint is gone (SQL released it, or rolled back
            // to one set before it): its work cannot be undone apart from
            // the rest. The whole transaction is undone now and counts as
            // ended with that error, so that no enclosing level commits
            // what is left of it; this level and the ones around it are
            // then left as those of any ended transaction.
            mark_ended(self, e.value());
            catching([&] { rollback_link(nb::handle(link)); }, [](nb::python_error &) {});
            rollback(self, rollback_link, rollback_to);
            return;
        }
        if (depth_is(depth, 1))
            nb::setattr(self, BEGUN(), nb::handle(Py_False));
    }
    lower(self, depth);
}

// The savepoint operations of a dialect that supports savepoints and writes
// them in the standard form: `supportSavepoint` (true), `parseSavepoint`
// ("SAVEPOINT <name>") and `parseSavepointRollBack` ("ROLLBACK TO SAVEPOINT
// <name>"), the name text.
inline nb::str savepoint_sql(nb::handle words, nb::handle name) {
    arg_str(name, "name");
    if (PyUnicode_CheckExact(name.ptr()))
        return concat(words, name);
    return nb::borrow<nb::str>(owned(PyUnicode_FromFormat("%U%S", words.ptr(), name.ptr())));
}

inline Class &savepoint_operations(Class &cls) {
    return cls
        .method("supportSavepoint", [](nb::handle) { return true; },
                nb::sig("def supportSavepoint(self) -> bool"),
                "是否支持事务嵌套\n:return: bool")
        .method("parseSavepoint",
                [](nb::handle, nb::handle name) { return savepoint_sql(KIT_NAME("SAVEPOINT "), name); },
                nb::arg("name").none(), nb::sig("def parseSavepoint(self, name: str) -> str"),
                "生成定义保存点的SQL\n:param name: 保存点名称\n:return: str")
        .method("parseSavepointRollBack",
                [](nb::handle, nb::handle name) {
                    return savepoint_sql(KIT_NAME("ROLLBACK TO SAVEPOINT "), name);
                },
                nb::arg("name").none(),
                nb::sig("def parseSavepointRollBack(self, name: str) -> str"),
                "生成回滚到保存点的SQL\n:param name: 保存点名称\n:return: str");
}

} // namespace trans
} // namespace kit
