// Threads inside a library operation when the interpreter exits.
//
// CPython 3.10-3.13 end a thread with `pthread_exit` when it asks for the
// interpreter lock once finalisation has begun. glibc does that by a forced
// unwind: the destructors of the C++ frames on the way run without the lock
// (an `nb::object` drops its reference then), and nanobind's dispatch of a
// bound function is `noexcept`, so the unwind ends the process
// (std::terminate). A daemon thread that is in a statement as the program
// ends took the whole process down with it.
//
// So the exit is fenced off in three steps:
//
// 1. The gate. An `atexit` function (registered when the first module of the
//    library loads: `threading` has joined the non-daemon threads by then)
//    closes it. From then on an operation that a thread begins from outside
//    the library parks that thread for good without the interpreter lock, as
//    CPython 3.14 does with every thread at finalisation: the call never
//    returns, and a transaction the thread had open is never committed (the
//    process end drops a MySQL session, which rolls it back; SQLite rolls
//    back the journal when the file is opened next). The thread that runs
//    the exit is never parked (the `atexit` functions that run after this one
//    may use the library), nor is a call made from inside another operation
//    of the same thread: the outermost one counts.
//
// 2. The wait. Closing the gate waits, without the interpreter lock, for the
//    operations under way to end, at most `EXIT_WAIT_MS`: a statement or a
//    cache operation takes far less even over a slow link, so a thread that
//    loops on short calls is always parked at the gate, never caught in a
//    call. A call that outlasts the wait (a `SELECT SLEEP(60)`, a lock wait)
//    does not hold the exit longer.
//
// 3. The backstop. A call still under way when finalisation begins meets
//    `pthread_exit` when it asks for the lock again. Where the library lets
//    go of the lock itself (`ReleasedLock`: the statement lock, the cache's
//    file locks) it looks first and parks instead. Inside Python code that
//    the library calls through `kit::call_method` (a statement in sqlite3, a
//    socket read of PyMySQL) the forced unwind is caught where that call
//    leaves the library's C++ code, and the thread parks there
//    (`vectorcall_method`): glibc does not let such a handler end without
//    rethrowing, and a rethrow would reach nanobind's `noexcept` dispatch;
//    and the cleanups of the frames above (references dropped, a cursor
//    freed) must not run without the interpreter lock. A call into Python
//    made another way is caught at the guarded boundary of the operation,
//    after those cleanups: the last line of defence. Only a call that ends
//    within the moments of finalisation gets to any of this; a thread parked
//    inside a call keeps what it held (a statement lock, a file lock) until
//    the process ends.
//
// Per operation this costs a thread-local counter and, for the outermost
// call, a flag test and a counter change (under the interpreter lock).
//
// The state is one per process, shared by every module of the library
// through a capsule in the interpreter's dict; the depth of the calls is
// kept per module and thread, and each module lists how to read its own, so
// that a call from one module into another is seen as nested.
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

// How long the exit waits for the operations under way: see above.
constexpr int EXIT_WAIT_MS = 1000;

struct State {
    // Set by the `atexit` function; read without the interpreter lock too.
    std::atomic<bool> closed{false};
    // The thread that runs the exit (never parked).
    std::atomic<unsigned long> exit_thread{0};
    // Outermost operations under way, per module; changed only under the
    // interpreter lock.
    long in_flight = 0;
    // Work under way on threads that take the interpreter lock themselves
    // (a thread's end closing its database drivers).
    std::atomic<long> unlocked{0};
    // How to read each module's call depth on the calling thread.
    static constexpr int MAX_MODULES = 256;
    int (*depths[MAX_MODULES])() = {};
    int modules = 0;
};

constexpr const char *CAPSULE = "torvelo.interpreter_exit.v1";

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

// Lets go of the interpreter lock and parks.
[[noreturn]] inline void park_unlocked() noexcept {
    PyEval_SaveThread();
    park();
}

// Runs `f()`; a thread that finalisation ends inside it parks right here.
// Costs nothing unless the thread is ended.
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
// ...): a thread that finalisation ends inside the call parks where the
// call leaves the library's C++ code, so that none of the cleanups of the
// C++ frames above it run without the interpreter lock (a cursor or a
// result whose last reference they hold would be freed then).
inline PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    return parking_if_ended([&] { return PyObject_VectorcallMethod(name, args, nargsf, kwnames); });
}

inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    return parking_if_ended([&] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
}

// Whether the calling thread is inside an operation of a module other than
// this one.
inline bool nested_elsewhere() {
    for (int i = 0; i < state->modules; ++i)
        if (state->depths[i] != &this_depth && state->depths[i]() > 0)
            return true;
    return false;
}

// Whether the calling thread is inside any operation, or runs the exit.
inline bool exempt() {
    return per_thread.depth > 0 || nested_elsewhere() ||
           state->exit_thread.load() == PyThread_get_thread_ident();
}

// The `atexit` function: closes the gate and waits for the operations under
// way (a bounded time, without the interpreter lock).
inline void close() {
    state->exit_thread = PyThread_get_thread_ident();
    state->closed = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_WAIT_MS);
    auto busy = [] {
        // The exit thread's own operations (this runs inside none) do not count.
        long own = 0;
        for (int i = 0; i < state->modules; ++i)
            own += state->depths[i]() > 0;
        return state->in_flight - own > 0 || state->unlocked.load() > 0;
    };
    while (busy() && std::chrono::steady_clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
}

// In a child made by `fork` only the forking thread goes on: its own
// operations are the only ones under way.
inline void forked_child() {
    long own = 0;
    for (int i = 0; i < state->modules; ++i)
        own += state->depths[i]() > 0;
    state->in_flight = own;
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
        state = found;
        pthread_atfork(nullptr, nullptr, forked_child);
        nb::module_::import_("atexit").attr("register")(
            nb::cpp_function(close, nb::name("close_the_library_at_exit")));
    }
    if (found->modules < State::MAX_MODULES)
        found->depths[found->modules++] = &this_depth;
    state = found;
}

// Admits the calling thread to an outermost operation of this module, or
// parks it when the exit has closed the gate (slow path, kept out of line).
// `depth` is the thread's `per_thread.depth`, already counting the call.
[[gnu::noinline]] inline void admit(int &depth) {
    if (nested_elsewhere() || state->exit_thread.load() == PyThread_get_thread_ident())
        return;
    --depth;
    park_unlocked();
}

// One operation under way on the calling thread (taken with the interpreter
// lock held); parks the thread instead once the gate is closed, unless it is
// nested or the exit's own. Takes the thread's block as the caller looked it
// up.
class InFlight {
public:
    explicit InFlight(PerThread &thread = per_thread) : depth_(&thread.depth) {
        if ((*depth_)++ == 0) {
            if (state->closed.load(std::memory_order_relaxed))
                admit(*depth_);
            ++state->in_flight;
        }
    }
    ~InFlight() {
        if (--*depth_ == 0)
            --state->in_flight;
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    int *depth_;
};

// Runs `f` with the interpreter lock on a thread that does not hold it (a
// thread's end, say), as one operation under way: the exit waits for it.
// Once the gate is closed nothing is run and false comes back. A thread that
// meets finalisation on the way parks.
template <typename F> bool with_lock_taken(F &&f) noexcept {
    if (!state)
        return false;
    ++state->unlocked;
    if (state->closed.load()) {
        --state->unlocked;
        return false;
    }
    ++per_thread.depth; // what it calls is nested: never parked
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
// as the clearing of a thread's state) as one operation under way, unless the
// gate is closed: then gives false.
template <typename F> bool as_operation(F &&f) {
    if (!state || (state->closed.load() && !exempt()))
        return false;
    InFlight call;
    f();
    return true;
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
        PyEval_RestoreThread(state_);
    }
    // Whether the thread will take the lock back at the end of the scope;
    // once false it stays so: what the scope took that others may need
    // (a lock) is let go of before the thread parks.
    bool returning() noexcept {
        if (returning_ && exit_gate::finalizing() && exit_gate::state &&
            exit_gate::state->exit_thread.load() != PyThread_get_thread_ident())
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
