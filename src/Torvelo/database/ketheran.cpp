// Torvelo.database.ketheran: `DBManager`, the object through which
// applications reach the database layer.
//
// A manager keeps no connection of its own. All managers share one registry,
// `DBManager.__CONNECTORS`, that holds one driver per connection name and
// calling thread under the key "<name>_<thread identifier>". A missing
// driver is made by the factory from the connection's settings
// ("database.connections.<name>"): their "type" names the driver module
// "Torvelo.database.driver.<type>_driver" and its class "<Type>_Driver".
// Member names that the class does not define are forwarded to the calling
// thread's default driver when they are called.
//
// The module remembers beside the registry which thread made each entry, by
// a serial number that each thread gets for itself. When a thread ends, the
// drivers it made are closed (a transaction left open is rolled back by the
// close; one another thread has open on such a driver counts there as
// ended) and their entries dropped, whoever started the thread; so are the
// drivers it replaced with `connect(name, force=True)` that are still
// alive. The main thread's are left to the end of the process. The interpreter hands the
// identifier of an ended thread to new threads: should an entry outlive its
// thread all the same, the new thread never inherits it, it is closed and
// replaced. No lock is taken: a thread only ever reads and writes the
// entries under its own identifier.
//
// A child process made by `fork` lets go of the parent's drivers without
// closing them (their links are the parent's) and makes its own, with one
// exception: a driver of the forking thread whose transaction was open at
// the fork stays that thread's driver, in its ended state, until the child
// rolls it back (see `forget_the_parents_drivers`).
#include <torvelo/base_operations.hpp>
#include <torvelo/kit.hpp>
#include <torvelo/transaction.hpp>

#include <pythread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load, and the class it made (`DBManager`).
kit::Namespace imported;

nb::handle REGISTRY() { return KIT_NAME("_DBManager__CONNECTORS"); }

// The module attribute that records, per registry key, which driver was
// stored there by which thread: key -> (driver, the thread's serial number).
constexpr const char *OWNERS = "_owners";

// ---------------------------------------------------------------------------
// Mapping access that works on the registry whatever mapping it is (a plain
// dict, fast, in practice)
// ---------------------------------------------------------------------------

// The value under `key`, or a null object.
nb::object lookup(nb::handle map, nb::handle key) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(v);
    }
    if (!kit::check(PySequence_Contains(map.ptr(), key.ptr())))
        return nb::object();
    return kit::owned(PyObject_GetItem(map.ptr(), key.ptr()));
}

void store(nb::handle map, nb::handle key, nb::handle value) {
    kit::check(PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()));
}

void discard(nb::handle map, nb::handle key) {
    if (kit::check(PySequence_Contains(map.ptr(), key.ptr())))
        kit::check(PyObject_DelItem(map.ptr(), key.ptr()));
}

// The registry, read through the class `DBManager` as this module binds the
// name.
nb::object registry() {
    return nb::getattr(imported[KIT_NAME("DBManager")], REGISTRY());
}

nb::object owners() { return imported[KIT_NAME(OWNERS)]; }

// ---------------------------------------------------------------------------
// The quick answer
// ---------------------------------------------------------------------------
//
// Finding the calling thread's default driver reads, on every call, this
// module's names `Config`, `Str` and `DBManager`, the configured default
// name, the thread's own records and the registry, so that it follows every
// change of any of them. Where the interpreter keeps on every dict a version
// that changes with every change of the dict, and on every class one that
// changes with every change of the class or of its bases (CPython before
// 3.12), a thread also remembers the driver it found last with the versions
// of everything it was found by: while not one of them has changed, that
// driver is the answer, and nothing is looked up. An answer is remembered
// only when every operation read on the way was the library's own and every
// table a plain dict. Nothing remembered is held: each thing is looked at
// only after what holds it has been found unchanged.
#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x030C0000
#define TORVELO_QUICK 1
#endif

// What one look-up of the default driver was made from.
struct Seen {
#ifdef TORVELO_QUICK
    bool usable = false; // every part below was read natively
    PyObject *module = nullptr, *config = nullptr, *data = nullptr, *section = nullptr,
             *str = nullptr, *manager = nullptr, *meta = nullptr, *registry = nullptr,
             *state = nullptr, *driver = nullptr;
    uint64_t module_version = 0, data_version = 0, section_version = 0, registry_version = 0,
             state_version = 0;
    unsigned int config_tag = 0, str_tag = 0, manager_tag = 0, meta_tag = 0;
#endif
};

#ifdef TORVELO_QUICK
// This module and its dict (the module is held for good by `imported`).
PyObject *module_object = nullptr;
PyObject *module_dict = nullptr;

thread_local Seen quick; // the calling thread's last answer

uint64_t version(PyObject *dict) { return ((PyDictObject *) dict)->ma_version_tag; }

// The class's version, or false when it has none now.
bool tag_of(PyObject *cls, unsigned int *tag) {
    PyTypeObject *type = (PyTypeObject *) cls;
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0)
        return false;
    *tag = type->tp_version_tag;
    return true;
}

bool same_tag(PyObject *cls, unsigned int tag) {
    unsigned int now;
    return tag_of(cls, &now) && now == tag;
}

// The driver the calling thread found last, when nothing it was found by has
// changed since; else null.
PyObject *quick_answer() {
    const Seen &q = quick;
    if (!q.usable || Py_TYPE(module_object) != &PyModule_Type || version(q.module) != q.module_version ||
        !same_tag(q.config, q.config_tag) || version(q.data) != q.data_version ||
        (q.section && version(q.section) != q.section_version) || !same_tag(q.str, q.str_tag) ||
        !same_tag(q.manager, q.manager_tag) || (PyObject *) Py_TYPE(q.manager) != q.meta ||
        !same_tag(q.meta, q.meta_tag) || version(q.registry) != q.registry_version ||
        q.state != PyThreadState_GetDict() || version(q.state) != q.state_version)
        return nullptr;
    return q.driver;
}

// Remembers `driver`, found under `key` in the registry, as the answer made
// from `seen`.
void remember_answer(Seen &seen, nb::handle key, nb::handle driver) {
    seen.state = PyThreadState_GetDict();
    if (!seen.usable || !seen.state || !PyDict_CheckExact(seen.registry))
        return;
    seen.registry_version = version(seen.registry);
    seen.state_version = version(seen.state);
    PyObject *held = PyDict_GetItemWithError(seen.registry, key.ptr());
    if (held != driver.ptr()) {
        PyErr_Clear();
        return;
    }
    seen.driver = held;
    quick = seen;
}

// Forgets the calling thread's answer.
void forget_answer() { quick = Seen(); }
#endif

// The registry, read through the class `DBManager` as this module binds the
// name; `seen` notes the class and its versions as they were when read. An
// answer is remembered only when the registry is the class's own entry,
// found without any code of a metaclass.
nb::object registry(Seen &seen) {
    nb::object manager = imported[KIT_NAME("DBManager")];
    nb::object table = nb::getattr(manager, REGISTRY());
#ifdef TORVELO_QUICK
    PyTypeObject *meta = Py_TYPE(manager.ptr());
    seen.manager = manager.ptr();
    seen.meta = (PyObject *) meta;
    seen.registry = table.ptr();
    seen.usable = seen.usable && PyType_Check(manager.ptr()) &&
                  meta->tp_getattro == PyType_Type.tp_getattro &&
                  !kit::class_entry(seen.meta, REGISTRY()) &&
                  kit::class_entry(manager, REGISTRY()) == table.ptr() &&
                  tag_of(seen.manager, &seen.manager_tag) && tag_of(seen.meta, &seen.meta_tag);
#endif
    return table;
}

// ---------------------------------------------------------------------------
// Threads and processes
// ---------------------------------------------------------------------------

// What the module knows of the calling thread, kept in the thread's native
// storage: every thread has it, whoever started it (`threading`, `_thread`
// or native code); it begins empty in every new thread, also one given an
// ended thread's identifier, and lasts as long as the thread: also across
// the interpreter states that native code makes and drops around each of
// its calls into Python. Touched only with the interpreter lock held, but
// for the end of the thread below.
struct ThisThread {
    // The thread's serial number, given on first use from a count that only
    // grows: no later thread ever gets an earlier thread's number.
    unsigned long long serial = 0;
    // Whether drivers it registered may still be open: closed at its end.
    bool leaves_drivers = false;
    // The main thread's drivers are left to the end of the process.
    bool main = false;
    // Weak references to the drivers it replaced with `connect(name,
    // force=True)` (strong references to the weak references), in the
    // process `replaced_in`: closed at its end too, since nothing else
    // closes them before the garbage collector runs.
    std::vector<PyObject *> replaced;
    pid_t replaced_in = 0;

    ~ThisThread();
};
thread_local ThisThread this_thread;
unsigned long long serials_given = 0;

unsigned long long this_serial() {
    if (!this_thread.serial)
        this_thread.serial = ++serials_given;
    return this_thread.serial;
}

// The calling thread's error indicator, set aside while the module closes
// drivers at the end of the thread and put back after.
class SavedError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedError() : error_(PyErr_GetRaisedException()) {}
    ~SavedError() { PyErr_SetRaisedException(error_); }
#else
    SavedError() { PyErr_Fetch(&type_, &error_, &trace_); }
    ~SavedError() { PyErr_Restore(type_, error_, trace_); }
#endif
    SavedError(const SavedError &) = delete;
    SavedError &operator=(const SavedError &) = delete;

private:
    PyObject *type_ = nullptr, *error_ = nullptr, *trace_ = nullptr;
};

// Whether an owners' record, (driver, serial number), names the thread
// numbered `serial`.
bool made_by(nb::handle record, unsigned long long serial) {
    if (!PyTuple_CheckExact(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 2)
        return false;
    PyObject *number = PyTuple_GET_ITEM(record.ptr(), 1);
    if (!PyLong_CheckExact(number))
        return false;
    const unsigned long long maker = PyLong_AsUnsignedLongLong(number);
    if (maker == (unsigned long long) -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return maker == serial;
}

// Reports the error being handled as one nobody is left to catch
// (`sys.unraisablehook`), as the interpreter does for an error in a
// finalizer, naming `where` (none for the module's own work).
TORVELO_CATCHES_FORCED_UNWIND void unraisable(PyObject *where) noexcept {
    try {
        kit::to_python_error().restore();
    } catch (kit::exit_gate::ForcedUnwind &) {
        kit::exit_gate::park(); // finalisation ended the thread meanwhile
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "closing the database drivers of an ended thread failed");
    }
    PyErr_WriteUnraisable(where);
}

// Notes that the calling thread replaced `driver` (its own) by a new one.
// The main thread's drivers are left to the end of the process.
void note_replaced(nb::handle driver) {
    if (this_thread.main)
        return;
    std::vector<PyObject *> &replaced = this_thread.replaced;
    if (this_thread.replaced_in != getpid()) {
        replaced.clear(); // a parent process's, deliberately never released
        this_thread.replaced_in = getpid();
    }
    // Those collected meanwhile are forgotten.
    replaced.erase(std::remove_if(replaced.begin(), replaced.end(),
                                  [](PyObject *ref) {
                                      if (PyWeakref_GetObject(ref) != Py_None)
                                          return false;
                                      Py_DECREF(ref);
                                      return true;
                                  }),
                   replaced.end());
    PyObject *ref = PyWeakref_NewRef(driver.ptr(), nullptr);
    if (!ref) {
        PyErr_Clear(); // a class without weak references: left as before
        return;
    }
    replaced.push_back(ref);
}

// Closes the drivers the calling thread replaced that are still alive: the
// thread has ended. An error is reported as unraisable.
void close_replaced() noexcept {
    std::vector<PyObject *> replaced;
    replaced.swap(this_thread.replaced);
    if (this_thread.replaced_in != getpid())
        return; // a parent process's, deliberately never released
    for (PyObject *ref : replaced) {
        nb::object driver = nb::borrow(PyWeakref_GetObject(ref));
        Py_DECREF(ref);
        if (driver.is_none())
            continue;
        try {
            driver.attr("close")();
        } catch (...) {
            unraisable(driver.ptr());
        }
    }
}

// Closes the drivers that the thread numbered `serial` made, and drops
// their entries: the thread has ended. Each driver is closed as `close`
// closes it, so a transaction left open is rolled back; its entry is
// dropped first, so that whoever sees the link closed also sees the entry
// gone. An error is reported as unraisable and the other drivers are closed
// all the same. A driver that the registry no longer holds under its key
// (replaced since) is left alone.
void close_drivers_of(unsigned long long serial) noexcept {
    SavedError saved;
    try {
        nb::object table = owners();
        nb::object connectors = registry();
        std::vector<std::pair<nb::object, nb::object>> made; // (key, driver)
        nb::object items = kit::owned(PyMapping_Items(table.ptr()));
        for (nb::handle item : items) {
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
                continue;
            nb::handle record = PyTuple_GET_ITEM(item.ptr(), 1);
            if (made_by(record, serial))
                made.emplace_back(nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)),
                                  nb::borrow(PyTuple_GET_ITEM(record.ptr(), 0)));
        }
        for (auto &[key, driver] : made) {
            try {
                discard(table, key);
                nb::object held = lookup(connectors, key);
                if (!held.is_valid() || !held.is(driver))
                    continue;
                discard(connectors, key);
                driver.attr("close")();
            } catch (...) {
                unraisable(driver.ptr());
            }
        }
    } catch (...) {
        unraisable(nullptr);
    }
    close_replaced();
}

// The end of a thread that registered drivers, when the interpreter did not
// see it end (below): a thread that `threading` did not start, or whose
// drivers were registered after its state was cleared. The thread takes the
// interpreter lock once more to close them, as one operation under way
// (the exit waits for closes under way), unless the interpreter's
// finalisation has begun (see interpreter_exit.hpp): from then on an ended
// thread leaves its drivers to the process's end.
ThisThread::~ThisThread() {
    if (!leaves_drivers || !Py_IsInitialized())
        return;
    const unsigned long long mine = serial;
    kit::exit_gate::with_lock_taken([&] {
        leaves_drivers = false;
        close_drivers_of(mine);
    });
}

// A thread started by `threading` ends right after the interpreter clears
// its state, before `join` returns: so its drivers are closed then, when the
// watch that its state holds is let go of. (The interpreter also clears the
// state of a native thread at the end of each of its calls, and that thread
// goes on: its drivers wait for the end of the thread itself.)
struct Watch {
    unsigned long long serial;
    unsigned long ident;
    pid_t pid;
    bool armed = true;
};

constexpr const char *WATCH = "Torvelo.database.ketheran.watch";

void state_cleared(PyObject *capsule) {
    SavedError saved;
    std::unique_ptr<Watch> watch((Watch *) PyCapsule_GetPointer(capsule, WATCH));
    if (!watch) {
        PyErr_Clear();
        return;
    }
    // Only in the thread itself: not for the states that a child process
    // made by `fork` or the interpreter's shutdown clears for other threads.
    if (!watch->armed || watch->pid != getpid() || watch->ident != PyThread_get_thread_ident() ||
        watch->serial != this_thread.serial || !this_thread.leaves_drivers)
        return;
    const unsigned long long serial = watch->serial;
    kit::exit_gate::as_operation([&] {
        this_thread.leaves_drivers = false;
        close_drivers_of(serial);
    });
}

// Whether the calling thread is `threading`'s main thread, and whether
// `threading` started it: it has a thread object there that stands for no
// other kind of thread. Asked once per interpreter state; nothing is made
// in `threading` for a thread it did not start. A `threading` that cannot
// tell counts as neither.
std::pair<bool, bool> known_to_threading(unsigned long ident) {
    return kit::catching(
        [&]() -> std::pair<bool, bool> {
            nb::object threading = imported[KIT_NAME("threading")];
            nb::object number = kit::owned(PyLong_FromUnsignedLong(ident));
            nb::object main = kit::optional_attr(threading.attr("main_thread")(), KIT_NAME("ident"));
            if (main.is_valid() && kit::equals(main, number))
                return {true, false};
            nb::object active = kit::optional_attr(threading, KIT_NAME("_active"));
            nb::object dummy = kit::optional_attr(threading, KIT_NAME("_DummyThread"));
            if (!active.is_valid() || !dummy.is_valid() || !PyDict_Check(active.ptr()))
                return {false, false};
            PyObject *thread = PyDict_GetItemWithError(active.ptr(), number.ptr());
            if (!thread && PyErr_Occurred())
                throw nb::python_error();
            return {false, thread && !kit::is_instance(thread, dummy)};
        },
        [](nb::python_error &) { return std::pair<bool, bool>(false, false); });
}

// What this module keeps per interpreter state of a thread: the tuple
// (identifier, serial number, names, watch), made anew when missing.
// `names` maps each connection name the thread used to the list
// [registry key, the driver this thread last found or stored under it (or
// none)]: while the registry still holds that very driver, it is the
// thread's own and is handed out without asking who made it. `watch` is the
// capsule of a `Watch` for a thread started by `threading`, else none.
struct ThreadView {
    nb::object serial; // the thread's serial number as an int
    nb::object names;
};

constexpr Py_ssize_t VIEW_SIZE = 4;

void disarm(PyObject *view) {
    PyObject *capsule = PyTuple_GET_ITEM(view, 3);
    if (PyCapsule_IsValid(capsule, WATCH))
        ((Watch *) PyCapsule_GetPointer(capsule, WATCH))->armed = false;
}

ThreadView this_view(unsigned long ident) {
    nb::handle place = KIT_NAME("Torvelo.database.ketheran"); // in the thread's state
    PyObject *state = PyThreadState_GetDict();
    if (!state)
        kit::raise(PyExc_RuntimeError, "no thread state to keep the database drivers of this thread");
    const unsigned long long serial = this_serial();
    PyObject *seen = PyDict_GetItemWithError(state, place.ptr());
    if (!seen && PyErr_Occurred())
        throw nb::python_error();
    if (seen && PyTuple_CheckExact(seen) && PyTuple_GET_SIZE(seen) == VIEW_SIZE &&
        PyLong_CheckExact(PyTuple_GET_ITEM(seen, 0)) && PyLong_CheckExact(PyTuple_GET_ITEM(seen, 1)) &&
        PyDict_CheckExact(PyTuple_GET_ITEM(seen, 2))) {
        if (PyLong_AsUnsignedLong(PyTuple_GET_ITEM(seen, 0)) == ident &&
            PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(seen, 1)) == serial)
            return {nb::borrow(PyTuple_GET_ITEM(seen, 1)), nb::borrow(PyTuple_GET_ITEM(seen, 2))};
        PyErr_Clear(); // another thread's view (or no number at all): made anew
        disarm(seen);
    }
    auto [main, by_threading] = known_to_threading(ident);
    this_thread.main = main;
    nb::object watch = nb::none();
    if (by_threading) {
        auto made = std::make_unique<Watch>(Watch{serial, ident, getpid()});
        watch = kit::owned(PyCapsule_New(made.get(), WATCH, state_cleared));
        made.release();
    }
    nb::object view = nb::make_tuple(kit::owned(PyLong_FromUnsignedLong(ident)),
                                     kit::owned(PyLong_FromUnsignedLongLong(serial)), nb::dict(), watch);
    kit::check(PyDict_SetItem(state, place.ptr(), view.ptr()));
    return {nb::borrow(PyTuple_GET_ITEM(view.ptr(), 1)), nb::borrow(PyTuple_GET_ITEM(view.ptr(), 2))};
}

// Notes in a thread's [key, driver] list which driver is its own now.
void remember(nb::handle slot, nb::handle driver) {
    kit::check(PyList_SetItem(slot.ptr(), 1, driver.inc_ref().ptr()));
}

// Records that the calling thread made (or took over) the driver under
// `key`: its end closes the driver.
void record_maker(nb::handle key, nb::handle driver, nb::handle serial) {
    store(owners(), key, nb::make_tuple(driver, serial));
    if (!this_thread.main)
        this_thread.leaves_drivers = true;
}

// Whether the driver under `key` was stored by another thread, one that has
// ended since (two live threads never share an identifier). An entry put in
// the registry by other means is taken over by the calling thread.
bool made_elsewhere(nb::handle key, nb::handle driver, nb::handle serial) {
    nb::object table = owners();
    nb::object record = lookup(table, key);
    if (record.is_valid() && PyTuple_CheckExact(record.ptr()) && PyTuple_GET_SIZE(record.ptr()) == 2 &&
        PyTuple_GET_ITEM(record.ptr(), 0) == driver.ptr()) {
        PyObject *maker = PyTuple_GET_ITEM(record.ptr(), 1);
        if (maker == serial.ptr())
            return false;
        int same = PyObject_RichCompareBool(maker, serial.ptr(), Py_EQ);
        if (same < 0)
            throw nb::python_error();
        return !same;
    }
    record_maker(key, driver, serial);
    return false;
}

// The entries of the forking thread whose driver had a transaction open at
// the fork: (key, driver, owners' record). The driver base's own fork hook,
// registered when its module was loaded and so run before this module's,
// has let go of the driver's links and marked the transaction as ended.
std::vector<std::tuple<nb::object, nb::object, nb::object>> inside_a_transaction() {
    std::vector<std::tuple<nb::object, nb::object, nb::object>> kept;
    if (!this_thread.serial)
        return kept;
    nb::object connectors = registry();
    nb::object items = kit::owned(PyMapping_Items(owners().ptr()));
    for (nb::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
            continue;
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), record = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!made_by(record, this_thread.serial))
            continue;
        nb::object driver = lookup(connectors, key);
        if (!driver.is_valid() || !driver.is(PyTuple_GET_ITEM(record.ptr(), 0)))
            continue;
        // Only a driver that the base's hook ended: one of another kind is
        // let go of, whatever it holds.
        const bool inside = kit::catching(
            [&] { return kit::trans::ended(driver).is_valid() && kit::trans::is_open(driver); },
            [](nb::python_error &) { return false; });
        if (inside)
            kept.emplace_back(nb::borrow(key), driver, nb::borrow(record));
    }
    return kept;
}

// Run in a child process made by `fork` before anything else runs there.
// The registry holds the parent's drivers, whose links (sockets, open files,
// a transaction in progress) still belong to the parent: the child must
// never use them, nor close them, nor let their finalizers run (a closing
// SQLite link rolls back, a closing socket may say goodbye to the server).
// So the child lets go of every entry, keeping one reference to each driver
// for the rest of its life, and starts with an empty registry; the forking
// thread's view (which names the drivers it last used) is kept the same way
// and made anew. The forking thread has no drivers left to close at its
// end, and no other thread is closing any.
// But for one kind of entry: the forking thread may be inside a transaction
// scope, which goes on in the child. A new driver there would run the
// scope's statements outside its transaction, each committed at once; so
// the driver of the forking thread whose transaction was open stays that
// thread's entry, in the ended state the fork left it in: its statements
// raise until the child rolls it back, and then it works on links of its
// own. The entries of other threads are let go of all the same: the scopes
// they were inside do not go on in the child.
void forget_the_parents_drivers() {
#ifdef TORVELO_QUICK
    forget_answer();
#endif
    this_thread.leaves_drivers = false;
    if (PyObject *state = PyThreadState_GetDict()) {
        nb::handle place = KIT_NAME("Torvelo.database.ketheran");
        if (PyObject *view = PyDict_GetItemWithError(state, place.ptr())) {
            Py_INCREF(view); // deliberately never released
            kit::check(PyDict_DelItem(state, place.ptr()));
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
    }
    auto kept = kit::catching([] { return inside_a_transaction(); },
                              [](nb::python_error &e) {
                                  kit::print_exc(e);
                                  return std::vector<std::tuple<nb::object, nb::object, nb::object>>();
                              });
    nb::object tables[] = {registry(), owners()};
    for (nb::handle table : tables) {
        if (PyDict_CheckExact(table.ptr())) {
            PyObject *key, *value;
            Py_ssize_t at = 0;
            while (PyDict_Next(table.ptr(), &at, &key, &value))
                Py_INCREF(value); // deliberately never released
            PyDict_Clear(table.ptr());
        } else {
            nb::object values = kit::owned(PySequence_List(table.attr("values")().ptr()));
            for (nb::handle value : values)
                value.inc_ref(); // deliberately never released
            table.attr("clear")();
        }
    }
    for (auto &[key, driver, record] : kept) {
        store(tables[0], key, driver);
        store(tables[1], key, record);
    }
}

// Closes a driver the registry lets go of; a failure is printed.
void close_quietly(nb::handle driver) {
    kit::catching(
        [&] {
            driver.attr("close")();
            return 0;
        },
        [](nb::python_error &e) {
            kit::print_exc(e);
            return 0;
        });
}

// ---------------------------------------------------------------------------
// Name resolution
// ---------------------------------------------------------------------------

// While `Str` has the library's own `default` and `empty`, the manager's
// `Str.default(name, fallback)` for a name that is text or none is answered
// here; otherwise it is asked of `Str`.
kit::OwnOperation own_default{"Torvelo.helper._vosk", "Str", "default"};
kit::OwnOperation own_empty{"Torvelo.helper._vosk", "Str", "empty"};

bool blank(nb::handle text) {
    PyObject *s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i)))
            return false;
    return true;
}

nb::object str_default(nb::handle value, nb::handle fallback, [[maybe_unused]] Seen &seen) {
    nb::object str = imported[KIT_NAME("Str")];
    if ((value.is_none() || PyUnicode_CheckExact(value.ptr())) && own_default.held_by(str) &&
        own_empty.held_by(str)) {
#ifdef TORVELO_QUICK
        seen.str = str.ptr();
        seen.usable = seen.usable && tag_of(str.ptr(), &seen.str_tag);
#endif
        return nb::borrow(value.is_none() || blank(value) ? fallback : value);
    }
#ifdef TORVELO_QUICK
    seen.usable = false;
#endif
    return nb::getattr(str, KIT_NAME("default"))(value, fallback);
}

kit::OwnOperation own_config_get{"Torvelo.helper", "Config", "get"};

// The configured default connection name, `Config.get("database.default",
// "mysql")`, read on every call so that it follows every change of the
// configuration, in place ones included. While `Config` has the library's
// own `get` and its data are plain dicts, the name is read here by the same
// rule (the whole key first, then the dotted path) without a call into
// Python; anything else is asked of `Config.get`.
nb::object default_name([[maybe_unused]] Seen &seen) {
#ifdef TORVELO_QUICK
    // versions are taken before what they guard is read
    seen.module = module_dict;
    seen.module_version = version(module_dict);
    seen.usable = Py_TYPE(module_object) == &PyModule_Type;
#endif
    nb::object config = imported[KIT_NAME("Config")];
    nb::handle key = KIT_NAME("database.default"), fallback = KIT_NAME("mysql");
    if (own_config_get.held_by(config)) {
        PyObject *data = kit::class_entry(config, KIT_NAME("_data"));
        if (data && PyDict_CheckExact(data)) {
#ifdef TORVELO_QUICK
            seen.config = config.ptr();
            seen.data = data;
            seen.usable = seen.usable && tag_of(config.ptr(), &seen.config_tag);
            seen.data_version = version(data);
#endif
            nb::object root = nb::borrow(data);
            if (PyObject *whole = PyDict_GetItemWithError(data, key.ptr()))
                return nb::borrow(whole);
            if (PyErr_Occurred())
                throw nb::python_error();
            PyObject *found = PyDict_GetItemWithError(data, KIT_NAME("database").ptr());
            if (!found && PyErr_Occurred())
                throw nb::python_error();
            if (!found || !PyDict_Check(found))
                return nb::borrow(fallback);
            if (PyDict_CheckExact(found)) {
                nb::object section = nb::borrow(found);
#ifdef TORVELO_QUICK
                seen.section = found;
                seen.section_version = version(found);
#endif
                PyObject *name = PyDict_GetItemWithError(found, KIT_NAME("default").ptr());
                if (!name && PyErr_Occurred())
                    throw nb::python_error();
                return nb::borrow(name ? name : fallback.ptr());
            }
            // a mapping of a dict subclass answers for itself, below
        }
    }
#ifdef TORVELO_QUICK
    seen.usable = false;
#endif
    return nb::getattr(config, KIT_NAME("get"))(key, fallback);
}

struct Resolved {
    nb::object name;   // the resolved connection name (text or none)
    nb::object key;    // "<name>_<thread identifier>"
    nb::object slot;   // the thread's [key, driver] list for the name
    nb::object serial; // the calling thread's serial number
};

Resolved resolve(nb::handle name, Seen &seen) {
    nb::object fallback = default_name(seen);
    nb::object resolved = kit::result_str(str_default(name, fallback, seen));
    unsigned long ident = PyThread_get_thread_ident();
    ThreadView view = this_view(ident);
    PyObject *slot = PyDict_GetItemWithError(view.names.ptr(), resolved.ptr());
    if (slot && PyList_CheckExact(slot) && PyList_GET_SIZE(slot) == 2)
        return {std::move(resolved), nb::borrow(PyList_GET_ITEM(slot, 0)), nb::borrow(slot),
                std::move(view.serial)};
    if (!slot && PyErr_Occurred())
        throw nb::python_error();
    nb::object key = kit::owned(PyUnicode_FromFormat("%S_%lu", resolved.ptr(), ident));
    nb::object made = kit::owned(PyList_New(2));
    PyList_SET_ITEM(made.ptr(), 0, key.inc_ref().ptr());
    PyList_SET_ITEM(made.ptr(), 1, nb::none().release().ptr());
    kit::check(PyDict_SetItem(view.names.ptr(), resolved.ptr(), made.ptr()));
    return {std::move(resolved), std::move(key), std::move(made), std::move(view.serial)};
}

// ---------------------------------------------------------------------------
// Registry operations
// ---------------------------------------------------------------------------

nb::object connect(nb::handle self, nb::handle name, nb::handle force) {
    kit::arg_str(name, "name");
    bool renew = kit::truth(force);
#ifdef TORVELO_QUICK
    // the default driver, asked for as the forwarding operations ask
    const bool plain = name.is_none() && !renew;
    if (plain)
        if (PyObject *known = quick_answer())
            return nb::borrow(known);
#endif
    Seen seen;
    Resolved r = resolve(name, seen);
    nb::object connectors = registry(seen);
    nb::object previous = lookup(connectors, r.key);
    if (previous.is_valid() && !renew && PyList_GET_ITEM(r.slot.ptr(), 1) == previous.ptr()) {
#ifdef TORVELO_QUICK
        if (plain)
            remember_answer(seen, r.key, previous);
#endif
        return previous;
    }
    bool stale = previous.is_valid() && made_elsewhere(r.key, previous, r.serial);
    if (previous.is_valid() && !renew && !stale) {
        remember(r.slot, previous);
        return previous;
    }

    nb::object driver =
        nb::getattr(self, KIT_NAME("_DBManager__createConnection"))("name"_a = r.name);
    store(connectors, r.key, driver);
    record_maker(r.key, driver, r.serial);
    remember(r.slot, driver);
    // A driver replaced on request stays open for whoever holds it, until
    // the thread ends; one left behind by an ended thread has no holder left
    // and is closed.
    if (stale)
        close_quietly(previous);
    else if (previous.is_valid())
        note_replaced(previous);
    return driver;
}

// Whether `driver`, a SQL driver, is inside a transaction that has ended.
bool in_ended_transaction(nb::handle driver) {
    if (!kit::is_instance(driver, imported[KIT_NAME("BaseDriver")]))
        return false;
    nb::object ended = kit::optional_attr(driver, KIT_NAME("_transactionEnded"));
    return ended.is_valid() && !ended.is_none();
}

nb::object close_(nb::handle, nb::handle name) {
    kit::arg_str(name, "name");
    Seen seen;
    Resolved r = resolve(name, seen);
    nb::object connectors = registry(seen);
    nb::object driver = lookup(connectors, r.key);
    if (!driver.is_valid())
        return nb::none();
    close_quietly(driver);
    // A driver whose transaction the close ended stays the thread's until
    // that is rolled back: the thread's statements must meet the ended
    // transaction, not a new driver that commits them one by one.
    if (in_ended_transaction(driver))
        return nb::none();
    discard(connectors, r.key);
    discard(owners(), r.key);
    remember(r.slot, nb::none());
    return nb::none();
}

nb::object create_connection(nb::handle, nb::handle name) {
    kit::arg_str(name, "name");
    nb::object settings_key = kit::owned(PyUnicode_FromFormat("database.connections.%S", name.ptr()));
    nb::object settings =
        nb::getattr(imported[KIT_NAME("Config")], KIT_NAME("get"))(settings_key, nb::dict());
    nb::object type = settings.attr("get")("type", "mysql");
    type = nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("default"))(type, "mysql");
    // The text form, lower-cased by `str.lower` itself: always exactly a str.
    nb::object text = kit::owned(PyObject_Str(type.ptr()));
    nb::object lowered = nb::handle((PyObject *) &PyUnicode_Type).attr("lower")(text);

    nb::object module_name =
        kit::owned(PyUnicode_FromFormat("Torvelo.database.driver.%U_driver", lowered.ptr()));
    nb::object module =
        nb::getattr(imported[KIT_NAME("importlib")], KIT_NAME("import_module"))(module_name);

    // The type with its first letter made upper case.
    nb::object head = nb::handle((PyObject *) &PyUnicode_Type)
                          .attr("upper")(kit::owned(PyUnicode_Substring(lowered.ptr(), 0, 1)));
    nb::object tail = kit::owned(PyUnicode_Substring(lowered.ptr(), 1, PY_SSIZE_T_MAX));
    nb::object class_name =
        kit::owned(PyUnicode_FromFormat("%U%U_Driver", head.ptr(), tail.ptr()));
    return nb::getattr(module, class_name)("config"_a = settings);
}

// ---------------------------------------------------------------------------
// Forwarding
// ---------------------------------------------------------------------------

// The `connect` this module made (a strong reference kept for the life of
// the process): while a manager's class still has it and the object has no
// `connect` of its own, `connect()` is run directly.
PyObject *own_connect = nullptr;

// `self.connect()`: the calling thread's default driver.
nb::object default_driver(nb::handle self) {
    if (own_connect && kit::class_entry((PyObject *) Py_TYPE(self.ptr()), KIT_NAME("connect")) == own_connect) {
        PyObject *attributes = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!attributes)
            PyErr_Clear();  // an object without attributes of its own
        nb::object held = nb::steal(attributes);
        PyObject *shadow = attributes && PyDict_Check(attributes)
                               ? PyDict_GetItemWithError(attributes, KIT_NAME("connect").ptr())
                               : nullptr;
        if (!shadow && PyErr_Occurred())
            throw nb::python_error();
        if (!shadow)
            return connect(self, nb::none(), Py_False);
    }
    return kit::owned(PyObject_CallMethodNoArgs(self.ptr(), KIT_NAME("connect").ptr()));
}

// Calls `driver.<name>(args...)`, the calling thread's default driver's,
// with the arguments as given.
template <typename... Args>
nb::object forward(nb::handle self, nb::handle name, Args... args) {
    return kit::call_method(default_driver(self), name, args...);
}

// A member that the class does not define: a callable that, each time it is
// called, finds the calling thread's default driver and calls its member
// with the arguments as given. A built-in function bound to the pair
// (manager, name): made for every look-up, so it costs no more than a bound
// method.
PyObject *forward_member(PyObject *bound, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    try {
        // A `connect` that itself ends up here must not recurse forever.
        kit::RecursionGuard guard(" while forwarding to the database driver");
        nb::object member =
            nb::getattr(default_driver(PyTuple_GET_ITEM(bound, 0)), PyTuple_GET_ITEM(bound, 1));
        return kit::exit_gate::vectorcall(member.ptr(), args, (size_t) nargs, kwnames);
    } catch (...) {
        kit::to_python_error().restore();
        return nullptr;
    }
}

PyMethodDef forward_member_def = {"wrapper", (PyCFunction) (void (*)()) forward_member,
                                  METH_FASTCALL | METH_KEYWORDS, nullptr};

nb::object get_attr(nb::handle self, nb::handle attr) {
    nb::object bound = nb::make_tuple(self, attr);
    return kit::owned(PyCFunction_New(&forward_member_def, bound.ptr()));
}

nb::object table(nb::handle self, nb::handle table) {
    return forward(self, KIT_NAME("table"), table);
}

nb::object name(nb::handle self, nb::handle name) {
    return forward(self, KIT_NAME("name"), name);
}

nb::object raw(nb::handle, nb::handle value, nb::handle bind) {
    kit::arg_str(value, "value");
    return imported[KIT_NAME("Raw")]("value"_a = value, "bind"_a = bind);
}

nb::object query(nb::handle self, nb::handle sql, nb::handle bind, nb::handle master) {
    kit::arg_str(sql, "sql");
    return kit::result_list(forward(self, KIT_NAME("query"), sql, bind, master));
}

nb::object execute(nb::handle self, nb::handle sql, nb::handle bind) {
    kit::arg_str(sql, "sql");
    nb::object driver = default_driver(self);
    // The base's own `execute` hands the statement to the driver's executor
    // as a write; done here while the driver has it.
    if (kit::base::execute.runs_on(driver)) {
        static PyObject *kwnames = kit::keywords({"sql", "bind", "master"});
        return kit::call_in_order(driver, KIT_NAME("_executeSQL"), {sql, bind, Py_True}, kwnames);
    }
    return kit::call_method(driver, KIT_NAME("execute"), sql, bind);
}

nb::object statement(nb::handle self, nb::handle sql, nb::handle bind) {
    kit::arg_str(sql, "sql");
    forward(self, KIT_NAME("statement"), sql, bind);
    return nb::none();
}

nb::object get_last_sql(nb::handle self) {
    return kit::result_str(forward(self, KIT_NAME("getLastSql")));
}

nb::object get_real_sql(nb::handle self, nb::handle sql, nb::handle bind) {
    return kit::result_str(forward(self, KIT_NAME("getRealSql"), sql, bind));
}

} // namespace

NB_MODULE(ketheran, m) {
    m.doc() = "数据库管理包";
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("importlib") = nb::module_::import_("importlib");
    m.attr("traceback") = nb::module_::import_("traceback");
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    m.attr("Config") = helper.attr("Config");
    m.attr("Str") = helper.attr("Str");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("BaseDriver") =
        nb::module_::import_("Torvelo.database.driver.karnoth").attr("BaseDriver");
    m.attr("BaseQuery") = nb::module_::import_("Torvelo.database.query.ferlund").attr("BaseQuery");
    m.attr("Raw") = nb::module_::import_("Torvelo.database.query.raw").attr("Raw");
    nb::object pollistan =
        nb::module_::import_("Torvelo.database.driver.meta.pollistan").attr("Pollistan");
    nb::object dresmond =
        nb::module_::import_("Torvelo.database.driver.transaction.dresmond").attr("Dresmond");
    m.attr("Pollistan") = pollistan;
    m.attr("Dresmond") = dresmond;
    m.attr(OWNERS) = nb::dict();
    imported.bind(m);
#ifdef TORVELO_QUICK
    module_object = m.ptr();
    module_dict = PyModule_GetDict(m.ptr());
#endif

    nb::tuple types = nb::make_tuple("mysql", "sqlite", "redis", "mongo");
    const auto none = nb::none();
    kit::Class(m, "DBManager", nb::make_tuple(pollistan, dresmond), kit::abc_meta())
        .attr("DRIVER_TYPES", types)
        .attr("DRIVER_TYPE_MYSQL", types[0])
        .attr("DRIVER_TYPE_SQLITE", types[1])
        .attr("DRIVER_TYPE_REDIS", types[2])
        .attr("DRIVER_TYPE_MONGO", types[3])
        .attr("_DBManager__CONNECTORS", nb::dict())
        .method("connect", static_cast<nb::object (*)(nb::handle, nb::handle, nb::handle)>(connect), // not the socket call
                nb::sig("def connect(self, name: str = None, force: bool = False) -> BaseDriver"),
                "创建/切换数据库连接查询\n"
                ":param name: 连接配置名，为空时使用配置 database.default\n"
                ":param force: 是否强制重新连接\n:return: BaseDriver",
                "name"_a.none() = none, "force"_a.none() = false)
        .method("close", close_, nb::sig("def close(self, name: str = None) -> None"),
                "关闭连接\n:param name: 连接配置名，为空时使用配置 database.default\n:return: None",
                "name"_a.none() = none)
        .method("_DBManager__createConnection", create_connection,
                nb::sig("def _DBManager__createConnection(self, name: str)"),
                "创建数据库连接器\n:param name: 连接配置名\n:return: BaseDriver",
                "name"_a.none())
        .method("table", table, nb::sig("def table(self, table) -> BaseQuery"),
                "指定表名开始查询\n:param table: 表名\n:return: BaseQuery", "table"_a.none())
        .method("name", name, nb::sig("def name(self, name) -> BaseQuery"),
                "指定表名开始查询(不带前缀)\n:param name: 不带前缀的表名\n:return: BaseQuery",
                "name"_a.none())
        .method("Raw", raw, nb::sig("def Raw(self, value: str, bind=None) -> Raw"),
                "返回Raw对象\n:param value: SQL表达式\n:param bind: 参数绑定\n:return: Raw",
                "value"_a.none(), "bind"_a.none() = none)
        .method("query", query,
                nb::sig("def query(self, sql: str, bind=None, master: bool = False) -> list"),
                "query方法用于执行SQL查询操作，返回查询结果数据集（数组）。\n"
                ":param sql: SQL语句\n:param bind: 参数绑定\n:param master: 是否从主服务器读取\n"
                ":return: list",
                "sql"_a.none(), "bind"_a.none() = none, "master"_a.none() = false)
        .method("execute", execute,
                nb::sig("def execute(self, sql: str, bind=None) -> (bool, int)"),
                "execute用于更新和写入数据的sql操作，如果数据非法或者查询错误则返回false，"
                "否则返回影响的记录数。\n"
                ":param sql: SQL语句\n:param bind: 参数绑定\n:return: bool|int",
                "sql"_a.none(), "bind"_a.none() = none)
        .method("statement", statement, nb::sig("def statement(self, sql: str, bind=None) -> None"),
                "statement方法用来运行不会有任何返回值的数据库语句。\n"
                ":param sql: SQL语句\n:param bind: 参数绑定\n:return: None",
                "sql"_a.none(), "bind"_a.none() = none)
        .method("getLastSql", get_last_sql, nb::sig("def getLastSql(self) -> str"),
                "获取最近一次查询的sql语句\n:return: str")
        .method("getRealSql", get_real_sql, nb::sig("def getRealSql(self, sql, bind=None) -> str"),
                "根据参数绑定组装最终的SQL语句 便于调试\n"
                ":param sql: 带参数绑定的SQL语句\n:param bind: 参数绑定\n:return: str",
                "sql"_a.none(), "bind"_a.none() = none)
        .method("__getattr__", get_attr, nb::sig("def __getattr__(self, attr)"),
                "未定义的成员转给当前线程的默认数据库连接器\n:param attr: 成员名\n:return: wrapper",
                "attr"_a.none())
        .finish();
    own_connect = kit::class_entry(m.attr("DBManager"), KIT_NAME("connect"));
    Py_XINCREF(own_connect);

    nb::module_ os = nb::module_::import_("os");
    if (nb::hasattr(os, "register_at_fork"))
        os.attr("register_at_fork")(
            "after_in_child"_a = nb::cpp_function(forget_the_parents_drivers,
                                                  nb::name("forget_the_parents_drivers")));
}
