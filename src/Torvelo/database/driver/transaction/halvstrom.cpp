// Torvelo.database.driver.transaction.halvstrom: `TransactionXa`, a scope
// for a with-block that runs one XA transaction (a two-phase commit) across
// several MySQL drivers under one identifier.
//
// Entering starts the transaction on every driver; leaving ends and prepares
// it on every driver, then commits it everywhere, or rolls it back
// everywhere when the block failed. A failure never leaves a branch behind
// when it can be helped:
// - a start that fails rolls back the branches already started, then the
//   error goes on;
// - when the block failed or a prepare failed, every driver is rolled back
//   (a branch whose prepare was answered by a lost link is rolled back by
//   its driver on the link opened again), and the error goes on. A branch
//   whose rollback fails may still be held by its server: the scope then
//   raises `XaRollbackError`, which names the identifier and those drivers
//   (`xid`, `connects`) and is caused by the first of those failures;
// - a commit that fails does not keep the others from committing. It is
//   tried once more: a prepared branch outlives its session, and the driver
//   finishes it on a new one. A branch that still fails is left prepared on
//   its server, and the scope then raises `XaCommitError`, which names the
//   identifier and the drivers whose branches wait there (`xid`,
//   `connects`) and is caused by the first of those failures.
// Once an error has named a branch, its driver lets go of it: the driver
// holds no XA transaction any more (its statements run, and commit, on
// their own again, on a link opened anew when the old one died), while the
// branch waits on its server for the caller to finish it with `commitXa` or
// `rollbackXa` on that driver.
// Of several failures the first is raised and the later ones are printed as
// stack traces on standard error. Only errors derived from Exception are
// handled this way; anything else (KeyboardInterrupt, SystemExit: an
// interruption) that a driver's step lets through goes up at once, with
// nothing more sent to the servers (a step it broke off has closed its
// link). On its way every driver that still holds the branch abandons it:
// its link is closed without a word, so that a branch still active is gone
// with its session, and a branch its server may keep (its prepare was sent)
// is let go of and named on the interruption by `xid` and `connects`, as the
// errors above name theirs, for the caller to roll back. Only the commit
// pass, where every branch is prepared and the outcome decided, holds an
// interruption back: it counts as that commit's failure (tried once more),
// the other branches still commit, and it goes on when the pass is done
// (unless `XaCommitError` is raised, and it is printed). A block left by an
// interruption is rolled back as a block left by any other error.
#include <torvelo/kit.hpp>
#include <torvelo/transaction.hpp>

#include <optional>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `uuid`; and the module's own names
// (`XaCommitError`).
kit::Namespace imported;

nb::handle CONNECTS() { return KIT_NAME("connects"); }
nb::handle XID() { return KIT_NAME("xid"); }

// The failures of one pass (or of several passes): the first one is kept to
// be raised at the end, the later ones are printed as they come.
class Failures {
public:
    void add(nb::python_error &e) {
        if (first_)
            kit::print_exc(e);
        else
            first_.emplace(std::move(e));
    }

    bool any() const { return first_.has_value(); }

    // Prints the first failure too, when another error is raised instead.
    void print_first() {
        if (first_) {
            kit::print_exc(*first_);
            first_.reset();
        }
    }

    void raise() {
        if (first_)
            throw std::move(*first_);
    }

    // The first failure, taken out (there must be one).
    nb::python_error take() {
        nb::python_error e = std::move(*first_);
        first_.reset();
        return e;
    }

private:
    std::optional<nb::python_error> first_;
};

// Calls `driver.<operation>(xid=xid)`; a failure goes to `failures`.
void call_kept(nb::handle driver, nb::handle operation, nb::handle xid, Failures &failures) {
    kit::catching(
        [&] {
            nb::getattr(driver, operation)("xid"_a = xid);
            return 0;
        },
        [&](nb::python_error &e) {
            failures.add(e);
            return 0;
        });
}

// Calls `driver.<operation>(xid=xid)`; a failure goes to `failures`, and so
// does an interruption (an error not derived from Exception).
void call_through(nb::handle driver, nb::handle operation, nb::handle xid, Failures &failures) {
    try {
        nb::getattr(driver, operation)("xid"_a = xid);
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        failures.add(e);
    }
}

// The drivers as a tuple: every pass runs over what the scope was given,
// also when that was an iterator that can be read only once.
nb::object snapshot(nb::handle connects) { return kit::owned(PySequence_Tuple(connects.ptr())); }

void init(nb::handle self, nb::handle connects) {
    nb::setattr(self, CONNECTS(), snapshot(connects));
    nb::object hex = nb::getattr(imported[KIT_NAME("uuid")].attr("uuid4")(), KIT_NAME("hex"));
    nb::str xid(kit::owned(PyUnicode_FromFormat("`transXa%S`", hex.ptr())));
    nb::setattr(self, XID(), xid);
}

// "XA transaction '<xid>' is not <what> everywhere; still <state> on
// <names>".
nb::object unfinished_message(nb::handle xid, const char *what, const char *state, nb::handle names) {
    nb::str listed = nb::borrow<nb::str>(kit::owned(PyUnicode_Join(nb::str(", ").ptr(), names.ptr())));
    return kit::owned(PyUnicode_FromFormat("XA transaction '%S' is not %s everywhere; still %s on %U",
                                           xid.ptr(), what, state, listed.ptr()));
}

nb::str name_branch(nb::handle driver, Py_ssize_t index);

// For an interruption (`e`: an error not derived from Exception) that a
// step of the scope let through outside the commit pass, on its way to the
// caller at once: nothing more is sent to the servers. Each driver that
// still holds the branch abandons it (`kit::trans::xa_abandon`: its link is
// closed, and a branch still active is gone with its session); the branches
// a server may keep are named on the interruption as the scope's errors
// name theirs, by `xid` and `connects` (and, where errors take notes, the
// note "XA transaction '<xid>' is not rolled back everywhere; still held on
// <names>"), for the caller to finish with `rollbackXa`.
void interrupted(nb::handle drivers, nb::handle xid, nb::python_error &e) {
    nb::list names, held;
    Py_ssize_t index = 0;
    for (nb::handle driver : drivers) {
        const bool kept = kit::catching([&] { return kit::trans::xa_abandon(driver, xid, e); },
                                        [](nb::python_error &failed) {
                                            kit::print_exc(failed);
                                            return false;
                                        });
        if (kept) {
            names.append(name_branch(driver, index));
            held.append(driver);
        }
        ++index;
    }
    if (PyList_GET_SIZE(held.ptr()) == 0)
        return;
    nb::handle error = e.value();
    kit::catching(
        [&] {
            nb::setattr(error, KIT_NAME("xid"), xid);
            nb::setattr(error, KIT_NAME("connects"), nb::tuple(held));
            if (nb::object add_note = kit::optional_attr(error, KIT_NAME("add_note")); add_note.is_valid())
                add_note(unfinished_message(xid, "rolled back", "held", names));
        },
        [](nb::python_error &failed) { kit::print_exc(failed); });
}

// Rolls back branches that were started: ended and prepared first, since the
// server rolls back only a branch that is no longer active.
void roll_back_started(nb::handle started, nb::handle xid, Failures &failures) {
    for (nb::handle driver : started) {
        call_kept(driver, KIT_NAME("prepareXa"), xid, failures);
        call_kept(driver, KIT_NAME("rollbackXa"), xid, failures);
    }
}

nb::object enter(nb::handle self) {
    nb::object xid = nb::getattr(self, XID());
    nb::list started;
    nb::object drivers = snapshot(nb::getattr(self, CONNECTS()));
    Failures failures;
    try {
        for (nb::handle driver : drivers) {
            kit::catching(
                [&] {
                    nb::getattr(driver, KIT_NAME("startTransXa"))(xid);
                    return 0;
                },
                [&](nb::python_error &e) -> int {
                    // The start error goes on; failures of the cleanup are printed.
                    failures.add(e);
                    roll_back_started(started, xid, failures);
                    failures.raise();
                    return 0;
                });
            started.append(driver);
        }
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        if (!e.matches(PyExc_Exception)) {
            failures.print_first();
            interrupted(drivers, xid, e);
        }
        throw std::move(e);
    }
    return nb::borrow(self);
}

// Commits one branch, and once more when that fails (or is interrupted).
// Gives the error of the last attempt (its context the first attempt's
// error), or nothing; an interruption of a first attempt that the second
// made good goes to `interruptions`.
std::optional<nb::python_error> commit_branch(nb::handle driver, nb::handle xid,
                                              Failures &interruptions) {
    Failures first;
    call_through(driver, KIT_NAME("commitXa"), xid, first);
    if (!first.any())
        return std::nullopt;
    Failures again;
    call_through(driver, KIT_NAME("commitXa"), xid, again);
    if (!again.any()) {
        nb::python_error earlier = first.take();
        if (!earlier.matches(PyExc_Exception))
            interruptions.add(earlier);
        return std::nullopt;
    }
    nb::python_error earlier = first.take(), last = again.take();
    PyObject *error = last.value().ptr();
    nb::object context = nb::steal(PyException_GetContext(error));
    if (!context.is_valid() && error != earlier.value().ptr())
        PyException_SetContext(error, earlier.value().inc_ref().ptr());
    return std::optional<nb::python_error>(std::move(last));
}

// "connects[<index>]", with the server of the driver's link when it tells
// one ("connects[1] (127.0.0.1:3307)").
nb::str name_branch(nb::handle driver, Py_ssize_t index) {
    nb::str name = nb::borrow<nb::str>(kit::owned(PyUnicode_FromFormat("connects[%zd]", index)));
    nb::object server = kit::catching(
        [&]() -> nb::object {
            nb::object link = nb::getattr(driver, KIT_NAME("_linkID"), nb::none());
            nb::object host = nb::getattr(link, KIT_NAME("host"), nb::none());
            nb::object port = nb::getattr(link, KIT_NAME("port"), nb::none());
            if (!PyUnicode_Check(host.ptr()) || !PyLong_Check(port.ptr()))
                return nb::none();
            return kit::owned(PyUnicode_FromFormat(" (%U:%S)", host.ptr(), port.ptr()));
        },
        [](nb::python_error &) { return nb::object(nb::none()); });
    return server.is_none() ? name : kit::concat(name, server);
}

// The driver holds the branch `xid` no more, as `close` leaves it, and
// nothing ended with it is kept; its server keeps the branch. A driver that
// holds another identifier, or none, is left as it is.
void let_go(nb::handle driver, nb::handle xid) { kit::trans::xa_let_go(driver, xid); }

// The branches a pass left unfinished: the drivers, their names, and the
// first failure (the later ones are printed as they come).
class Unfinished {
public:
    void add(nb::handle driver, Py_ssize_t index, std::optional<nb::python_error> failed) {
        if (cause_)
            kit::print_exc(*failed);
        else
            cause_.emplace(std::move(*failed));
        names_.append(name_branch(driver, index));
        drivers_.append(driver);
    }

    bool any() const { return cause_.has_value(); }

    // Raises the module's error `cls` with the message "XA transaction '<xid>'
    // is not <what> everywhere; still <state> on <names>", naming the
    // identifier and the drivers, caused by the first failure. The drivers
    // let go of their branches first.
    [[noreturn]] void raise(nb::handle cls, nb::handle xid, const char *what, const char *state) {
        for (nb::handle driver : drivers_)
            kit::catching([&] { let_go(driver, xid); }, [](nb::python_error &e) { kit::print_exc(e); });
        nb::object message = unfinished_message(xid, what, state, names_);
        nb::object error = kit::call(cls, message);
        nb::setattr(error, KIT_NAME("xid"), xid);
        nb::setattr(error, KIT_NAME("connects"), nb::tuple(drivers_));
        PyException_SetCause(error.ptr(), cause_->value().inc_ref().ptr());
        PyErr_SetObject(cls.ptr(), error.ptr());
        throw nb::python_error();
    }

private:
    std::optional<nb::python_error> cause_;
    nb::list names_, drivers_;
};

// The commit pass: every branch is committed (retried once, also when
// interrupted); when some are still prepared, `XaCommitError` is raised for
// them (an interruption that a retry made good is then printed), otherwise
// such an interruption goes on.
void commit_all(nb::handle drivers, nb::handle xid) {
    Unfinished unfinished;
    Failures interruptions;
    Py_ssize_t index = 0;
    for (nb::handle driver : drivers) {
        if (std::optional<nb::python_error> failed = commit_branch(driver, xid, interruptions))
            unfinished.add(driver, index, std::move(failed));
        ++index;
    }
    if (unfinished.any()) {
        interruptions.print_first();
        unfinished.raise(imported[KIT_NAME("XaCommitError")], xid, "committed", "prepared");
    }
    interruptions.raise();
}

// The rollback pass: every branch is rolled back; when some fail,
// `XaRollbackError` is raised for them (the failures before the pass are
// then printed).
void rollback_all(nb::handle drivers, nb::handle xid, Failures &before) {
    Unfinished unfinished;
    Py_ssize_t index = 0;
    for (nb::handle driver : drivers) {
        Failures failed;
        call_kept(driver, KIT_NAME("rollbackXa"), xid, failed);
        if (failed.any())
            unfinished.add(driver, index, failed.take());
        ++index;
    }
    if (!unfinished.any())
        return;
    before.print_first();
    unfinished.raise(imported[KIT_NAME("XaRollbackError")], xid, "rolled back", "held");
}

nb::object exit_(nb::handle self, nb::handle exc_type, nb::handle, nb::handle) {
    nb::object xid = nb::getattr(self, XID());
    Failures failures;
    try {
        for (nb::handle driver : snapshot(nb::getattr(self, CONNECTS())))
            call_kept(driver, KIT_NAME("prepareXa"), xid, failures);

        if (exc_type.is_none() && !failures.any()) {
            commit_all(snapshot(nb::getattr(self, CONNECTS())), xid);
            return nb::none();
        }
        rollback_all(snapshot(nb::getattr(self, CONNECTS())), xid, failures);
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        if (!e.matches(PyExc_Exception)) {
            failures.print_first();
            interrupted(snapshot(nb::getattr(self, CONNECTS())), xid, e);
        }
        throw std::move(e);
    }
    failures.raise();
    return nb::none();
}

} // namespace

NB_MODULE(halvstrom, m) {
    m.attr("uuid") = nb::module_::import_("uuid");
    imported.bind(m);
    m.attr("XaCommitError") = kit::owned(PyErr_NewExceptionWithDoc(
        "Torvelo.database.driver.transaction.halvstrom.XaCommitError",
        "XA事务未能在全部连接上提交：这些连接上的分支仍处于准备状态，"
        "可在其上再次 commitXa 或 rollbackXa\n"
        ":ivar xid: XA事务标识\n:ivar connects: 分支仍处于准备状态的连接器",
        PyExc_Exception, nullptr));
    m.attr("XaRollbackError") = kit::owned(PyErr_NewExceptionWithDoc(
        "Torvelo.database.driver.transaction.halvstrom.XaRollbackError",
        "XA事务未能在全部连接上回滚：这些连接的服务器可能仍持有该分支（准备状态），"
        "可在其上再次 rollbackXa\n"
        ":ivar xid: XA事务标识\n:ivar connects: 分支未能回滚的连接器",
        PyExc_Exception, nullptr));

    kit::Class(m, "TransactionXa")
        .method("__init__", init, nb::sig("def __init__(self, connects) -> None"),
                "XA事务作用域：多个MySQL连接共用一个XA事务标识\n"
                ":param connects: MySQL数据库连接器列表",
                "connects"_a.none())
        .method("__enter__", enter, nb::sig("def __enter__(self)"),
                "在每个连接上开始XA事务\n:return: TransactionXa")
        .method("__exit__", exit_,
                nb::sig("def __exit__(self, exc_type, exc_val, exc_tb) -> None"),
                "在每个连接上结束并准备XA事务，然后全部提交，出错时全部回滚\n"
                ":param exc_type: 异常类型\n:param exc_val: 异常\n:param exc_tb: 异常栈\n"
                ":return: None",
                "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none())
        .finish();
}
