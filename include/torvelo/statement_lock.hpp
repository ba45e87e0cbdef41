// One lock per driver that serializes what its threads do on its links.
//
// A SQLite connection made with `check_same_thread` false may be used by
// several threads. The interface lets go of the interpreter lock while
// SQLite works, and SQLite holds the connection's own mutex meanwhile; a
// trace hook written in Python (a replaced `__trace_sql`, or the hook of an
// interface whose SQLite cannot be traced directly), called from inside
// SQLite, then waits for the interpreter lock that another thread holds
// while it waits for the connection's mutex: the process hangs. And the
// driver's steps (a statement, then its commit) must not interleave. A
// PyMySQL link has no lock of its own: a driver handed to another thread
// would be closed (by its maker's end, or `close` from anywhere) while that
// thread reads a statement's answer from it. So a driver lets only one
// thread at a time at its links, SQLite's and MySQL's alike: the executor
// and the transaction steps hold this lock for the whole of their work on a
// link, and the close takes it too.
//
// The lock is re-entrant for its holder (an override called from inside a
// statement may run another statement) and is waited for without the
// interpreter lock. It lives on the driver as the attribute `_statementLock`
// (a capsule), made when first needed. Uncontended, taking it costs one
// look-up in the driver's dict (its class is not asked: a look-up there
// would take a place in the interpreter's type cache, which the driver's
// other look-ups need) and an atomic operation (no clock is read). A thread
// that gets it only once the interpreter is finalising lets go of it and
// parks (see `ReleasedLock`); the finalising thread does not wait for a lock
// that another thread holds then: that thread is stopped with it.
#pragma once

#include <torvelo/kit.hpp>

#include <mutex>
#include <pythread.h>

namespace kit {

namespace nb = nanobind;

class StatementLock {
public:
    // Takes the driver's lock; released when this goes out of scope.
    explicit StatementLock(nb::handle driver) : StatementLock(Attributes(driver)) {}

    explicit StatementLock(const Attributes &driver) : state_(find(driver)) {
        const unsigned long me = PyThread_get_thread_ident();
        if (state_->depth > 0 && state_->owner == me) {
            ++state_->depth;
            return;
        }
        if (!state_->lock.try_lock()) {
            if (exit_gate::stopped_elsewhere())
                exit_gate::raise_held_by_stopped_thread("the database driver");
            ReleasedLock unlocked;
            state_->lock.lock();
            if (!unlocked.returning())
                state_->lock.unlock(); // the thread parks: see interpreter_exit.hpp
        }
        state_->owner = me;
        state_->depth = 1;
    }

    ~StatementLock() {
        if (--state_->depth == 0) {
            state_->owner = 0;
            state_->lock.unlock();
        }
    }

    StatementLock(const StatementLock &) = delete;
    StatementLock &operator=(const StatementLock &) = delete;

private:
    struct State {
        std::mutex lock;
        unsigned long owner = 0;
        long depth = 0;
    };

    static constexpr const char *CAPSULE = "torvelo.statement_lock";

    static void release(PyObject *capsule) {
        auto *state = static_cast<State *>(PyCapsule_GetPointer(capsule, CAPSULE));
        if (!state) {
            PyErr_Clear();
            return;
        }
        delete state;
    }

    // The driver's lock, made on first use. The capsule is held by the
    // driver; `keep_` holds it too while this scope lasts, so that a driver
    // dropped meanwhile cannot free a lock still held.
    State *find(const Attributes &driver) {
        nb::handle name = KIT_NAME("_statementLock");
        nb::object held = driver.find_kept(name);
        if (!held.is_valid() || !PyCapsule_IsValid(held.ptr(), CAPSULE)) {
            auto *state = new State;
            PyObject *capsule = PyCapsule_New(state, CAPSULE, release);
            if (!capsule) {
                delete state;
                throw nb::python_error();
            }
            held = nb::steal(capsule);
            nb::setattr(driver.object(), name, held);
        }
        keep_ = held;
        return static_cast<State *>(PyCapsule_GetPointer(held.ptr(), CAPSULE));
    }

    nb::object keep_;
    State *state_;
};

} // namespace kit
