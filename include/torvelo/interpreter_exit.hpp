// Threads inside a library operation when the interpreter exits.
//
// CPython 3.10-3.13 end a thread with `pthread_exit` when it takes the
// interpreter lock back once finalisation has begun, that is after every
// `atexit` function, logging's shutdown and the finalizers run at exit.
// glibc does that by a forced unwind: the destructors of the C++ frames on
// the way would run without the interpreter lock (an `nb::object` drops its
// reference then, and may free the object), and nanobind's dispatch of a
// bound function is `noexcept`, so the unwind would end the process
// (std::terminate).
//
// So a library call in another thread is stopped exactly where CPython
// stops it, and as CPython 3.14 stops every thread at finalisation: it parks
// for good, without the interpreter lock, right where it met the stop, before
// any C++ destructor runs. Until then (every exit function, logging's
// shutdown, finalizers, a child forked meanwhile) calls run as they do
// anywhere else. The places where a library frame can meet the stop:
//
// - Taking the lock back after a region that let go of it (`ReleasedLock`:
//   the statement lock, the file cache's locks and file work). The thread
//   looks first and parks instead; a stop that comes between the look and
//   taking the lock is caught there too.
// - Every call from C++ into the interpreter: calls, attribute and item
//   access, conversions and comparisons that may run Python code (a
//   statement in sqlite3, a socket read of PyMySQL, a subclass's override).
//   The linker sends each module's references to those C API functions, and
//   to nanobind's own calls, through the wrappers in python_calls.hpp
//   (see CMakeLists.txt), and each parks a thread that the stop reaches
//   inside the call right there.
// - The guarded boundary of each operation, the last line of defence.
//
// A thread parked inside a call keeps what it held (a statement lock, a
// file lock) until the process ends, and a transaction it had open is never
// committed (the process end drops a MySQL session, which rolls it back;
// SQLite rolls back the journal when the file is opened next). The
// finalising thread never waits for such a lock (`stopped_elsewhere`): it
// gets an error instead of hanging the exit.
//
// The library's own `atexit` function waits, without the interpreter lock,
// at most `EXIT_WAIT_MS` for the calls already under way when it runs, so
// that a call begun just before the end gets to finish; calls begun after it
// are not waited for.
//
// The state is one per process, shared by every module of the library
// through a capsule in the interpreter's dict; the depth of the calls is
// kept per module and thread, and each module lists how to read its own, so
// that the exit's own calls and a forked child's are told apart.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__GLIBCXX__) && defined(__linux__)
#include <cxxabi.h>
#define TORVELO_FORCED_UNWIND 1
#endif

// On a function that catches the forced unwind: glibc's has no exception
// object, and the undefined-behaviour sanitizer would report binding the
// handler's reference to it.
#if defined(__GNUC__)
#define TORVELO_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))
#else
#define TORVELO_CATCHES_FORCED_UNWIND
#endif

#include <pthread.h>
#include <pythread.h>
#include <unistd.h>

namespace kit {

namespace nb = nanobind;

// What the kit keeps per thread, for each module: one thread-local block, so
// that a guarded call finds all of it with one look-up (in a shared object
// loaded at run time each look-up of a thread-local is a call into the
// dynamic linker).
struct PerThread {
    // The calling thread's depth of operations of this module (see the
    // gate below).
    int depth = 0;
    // This thread's stack, for `stack_nearly_full`: its lowest address and
    // the lowest one its C++ may reach, found when first asked (an unknown
    // extent stays 0 and 0).
    bool stack_known = false;
    std::uintptr_t stack_bottom = 0, stack_low = 0;
};

inline thread_local PerThread per_thread;

// The calling thread's `per_thread`, for a caller that uses it several
// times: the compiler would otherwise look its address up again at each use,
// calls in between or not.
inline PerThread &this_thread_block() {
    PerThread *block = &per_thread;
#if defined(__GNUC__)
    asm("" : "+r"(block));
#endif
    return *block;
}

namespace exit_gate {

// How long the exit waits for the calls under way: see above.
constexpr int EXIT_WAIT_MS = 1000;

struct State {
    // The thread that runs the exit (the main thread until the exit
    // function names it); read without the interpreter lock too.
    std::atomic<unsigned long> exit_thread{0};
    // Outermost operations under way, by when they began: in slot 0 before
    // the exit function ran, in slot 1 after. Changed only under the
    // interpreter lock.
    long in_flight[2] = {0, 0};
    int slot = 0;
    // Work under way on threads that take the interpreter lock themselves
    // (a thread's end closing its database drivers).
    std::atomic<long> unlocked{0};
    // How to read each module's call depth on the calling thread.
    static constexpr int MAX_MODULES = 256;
    int (*depths[MAX_MODULES])() = {};
    int modules = 0;
};

constexpr const char *CAPSULE = "torvelo.interpreter_exit.v2";

// This module's view: the shared state and the calling thread's depth of
// operations of this module (`per_thread.depth`).
inline State *state = nullptr;
inline int this_depth() { return per_thread.depth; }

// Whether finalisation has begun (readable without the interpreter lock).
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Whether the calling thread runs the exit.
inline bool runs_the_exit() {
    return state && state->exit_thread.load() == PyThread_get_thread_ident();
}

// Whether the calling thread will be stopped when it takes the interpreter
// lock back: finalisation has begun and another thread runs it.
inline bool stopped_on_return() { return finalizing() && !runs_the_exit(); }

// Whether a lock that another thread of this process holds will never be let
// go of: finalisation has begun, so that thread is stopped (or will be when
// it next takes the interpreter lock) with whatever it holds. Asked by the
// finalising thread before it waits for such a lock.
inline bool stopped_elsewhere() { return finalizing(); }

// What the finalising thread gets instead of waiting for `what` (see
// `stopped_elsewhere`).
[[noreturn]] inline void raise_held_by_stopped_thread(const char *what) {
    PyErr_Format(PyExc_RuntimeError,
                 "the interpreter is finalising, and %s is held by a thread it stopped", what);
    throw nb::python_error();
}

// What a thread that finalisation ends throws through the C++ frames: a
// `catch (...)` must let it pass (rethrow), or the process aborts; none of
// the cleanups on its way may call the interpreter.
#ifdef TORVELO_FORCED_UNWIND
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {}; // never thrown
#endif

// Stops the calling thread for good; it must not hold the interpreter lock.
// The process's end takes it down.
[[noreturn]] inline void park() noexcept {
    for (;;)
        ::pause();
}

// Runs `f()`; a thread that finalisation ends inside it parks right here,
// inside the handler: glibc does not let such a handler end without
// rethrowing, and a rethrow would run the cleanups above. Costs nothing
// unless the thread is ended.
template <typename F> TORVELO_CATCHES_FORCED_UNWIND decltype(auto) parking_if_ended(F &&f) {
#ifdef TORVELO_FORCED_UNWIND
    try {
        return f();
    } catch (abi::__forced_unwind &) {
        park();
    }
#else
    return f();
#endif
}

// `PyObject_VectorcallMethod` and `PyObject_Vectorcall`, for the library's
// calls into Python code (`kit::call_method`: a driver's link, cursor,
// ...), parking a thread that finalisation ends inside the call.
inline PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    return parking_if_ended([&] { return PyObject_VectorcallMethod(name, args, nargsf, kwnames); });
}

inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    return parking_if_ended([&] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
}

// How many of the calling thread's own operations are under way, over
// every module of the library.
inline long own_operations() {
    long own = 0;
    for (int i = 0; i < state->modules; ++i)
        own += state->depths[i]() > 0;
    return own;
}

// The `atexit` function: names the thread that runs the exit and waits for
// the calls that were under way (a bounded time, without the interpreter
// lock). Calls begun from here on are not waited for.
inline void close() {
    state->exit_thread = PyThread_get_thread_ident();
    const int before = state->slot;
    state->slot = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_WAIT_MS);
    auto busy = [&] {
        // The exit thread's own operations (this runs inside none) do not count.
        return state->in_flight[before] - own_operations() > 0 || state->unlocked.load() > 0;
    };
    while (busy() && std::chrono::steady_clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
}

// In a child made by `fork` only the forking thread goes on: it becomes the
// child's main thread, and its own operations are the only ones under way.
inline void forked_child() {
    state->exit_thread = PyThread_get_thread_ident();
    state->in_flight[0] = state->in_flight[1] = 0;
    state->in_flight[state->slot] = own_operations();
    state->unlocked = 0;
}

// Finds (or makes) the shared state and lists this module's depth in it;
// called under the interpreter lock when a module builds its operations.
inline void attach() {
    if (state)
        return;
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict)
        throw nb::python_error();
    PyObject *held = PyDict_GetItemString(dict, CAPSULE);
    State *found;
    if (held && PyCapsule_IsValid(held, CAPSULE)) {
        found = static_cast<State *>(PyCapsule_GetPointer(held, CAPSULE));
    } else {
        // Made once and kept for the life of the process.
        found = new State;
        nb::object capsule = nb::steal(PyCapsule_New(found, CAPSULE, nullptr));
        if (!capsule.is_valid() || PyDict_SetItemString(dict, CAPSULE, capsule.ptr()) != 0) {
            delete found;
            throw nb::python_error();
        }
        nb::object main = nb::module_::import_("threading").attr("main_thread")().attr("ident");
        found->exit_thread = nb::cast<unsigned long>(main);
        state = found;
        pthread_atfork(nullptr, nullptr, forked_child);
        nb::module_::import_("atexit").attr("register")(
            nb::cpp_function(close, nb::name("close_the_library_at_exit")));
    }
    if (found->modules < State::MAX_MODULES)
        found->depths[found->modules++] = &this_depth;
    state = found;
}

// One operation under way on the calling thread (taken with the interpreter
// lock held), counted for the exit's wait while it is the thread's
// outermost. Takes the thread's block as the caller looked it up.
class InFlight {
public:
    explicit InFlight(PerThread &thread = per_thread) : depth_(&thread.depth) {
        if ((*depth_)++ == 0)
            ++*(slot_ = &state->in_flight[state->slot]);
    }
    ~InFlight() {
        if (--*depth_ == 0)
            --*slot_;
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    int *depth_;
    long *slot_ = nullptr;
};

// Runs `f` with the interpreter lock on a thread that does not hold it (a
// thread's end, say), as one operation under way: the exit waits for it.
// Once finalisation has begun nothing is run and false comes back (the
// thread would be stopped taking the lock); a thread that meets the stop
// on the way parks.
template <typename F> bool with_lock_taken(F &&f) noexcept {
    if (!state)
        return false;
    ++state->unlocked;
    if (finalizing()) {
        --state->unlocked;
        return false;
    }
    ++per_thread.depth; // what it calls is nested
    parking_if_ended([&] {
        PyGILState_STATE held = PyGILState_Ensure();
        f();
        PyGILState_Release(held);
    });
    --per_thread.depth;
    --state->unlocked;
    return true;
}

// Runs `f` (under the interpreter lock, from a hook of the interpreter such
// as the clearing of a thread's state) as one operation under way.
template <typename F> void as_operation(F &&f) {
    if (!state)
        return;
    InFlight call;
    f();
}

} // namespace exit_gate

// Lets go of the interpreter lock for this scope, as `nb::gil_scoped_release`
// does; a thread that comes back after finalisation has begun (when taking
// the lock would end it by a forced unwind) parks at the end of the scope
// instead, unless it runs the exit.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() {
        if (!returning())
            exit_gate::park();
        // Finalisation may begin between the look and taking the lock.
        exit_gate::parking_if_ended([&] { PyEval_RestoreThread(state_); });
    }
    // Whether the thread will take the lock back at the end of the scope;
    // once false it stays so: what the scope took that others may need
    // (a lock) is let go of before the thread parks.
    bool returning() noexcept {
        if (returning_ && exit_gate::stopped_on_return())
            returning_ = false;
        return returning_;
    }
    ReleasedLock(const ReleasedLock &) = delete;
    ReleasedLock &operator=(const ReleasedLock &) = delete;

private:
    PyThreadState *state_;
    bool returning_ = true;
};

} // namespace kit

#include <torvelo/python_calls.hpp>
