// Torvelo.database.driver.fennory: `Fennory`, the SQL driver for SQLite
// database files.
//
// `Fennory(BaseDriver, Trellane, Quenward)`: the driver base with the SQLite
// metadata and transaction mixins. This module opens one connection per link
// (`_createConnection`) and runs statements on it (`_executeSQL`); the base
// chooses, keeps and closes the links.
//
// The database interface is chosen once, at load: pysqlcipher3's `dbapi2`
// (SQLite with SQLCipher encryption) when it can be imported, else the
// standard `sqlite3` with a warning line. Both are opened with their own
// implicit transactions turned off: the driver alone begins, commits and
// rolls back (writes outside a transaction are committed by the executor,
// nested levels are kept by the transaction mixin's savepoints). Left on,
// pysqlcipher3, built on old code of the standard module, would commit the
// open transaction before every statement that is not a plain write
// (SAVEPOINT, PRAGMA, CREATE ...), silently ending the caller's transaction.
#include <torvelo/kit.hpp>
#include <torvelo/sql.hpp>
#include <torvelo/sqlite_trace.hpp>
#include <torvelo/statement_lock.hpp>
#include <torvelo/transaction.hpp>

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `os`, `traceback`, `BaseDriver`,
// `sqlite3` (the database interface), `Env`, `Utils`, `Str`, `Log`,
// `Trellane`, `Quenward`; and the class `Fennory` once it is made.
kit::Namespace imported;

// The operations a driver runs on every statement, as this module made them
// (kept for the life of the process), and the driver base's `prepareSQL`
// (`kit::base`). While an object still has them (`kit::runs_own`), the
// executor does their work directly instead of calling them through the
// object.
struct Own {
    PyObject *callback = nullptr;        // Fennory.__callback
    PyObject *trace = nullptr;           // Fennory.__trace_sql
} own;

kit::OwnOperation own_utils_empty{"Torvelo.helper", "Utils", "empty"};

nb::handle QUERY_STR() { return KIT_NAME("_queryStr"); }
nb::handle ERROR() { return KIT_NAME("_error"); }

// `Utils.empty(value)`, with `Utils` read once for the length of an
// operation: answered here for the plain containers and texts while it has
// the library's own, asked of it for anything else.
class UtilsEmpty {
public:
    UtilsEmpty() : utils_(imported[KIT_NAME("Utils")]), own_(own_utils_empty.held_by(utils_)) {}

    bool operator()(nb::handle value) const {
        if (own_) {
            PyObject *v = value.ptr();
            if (v == Py_None)
                return true;
            if (PyUnicode_CheckExact(v))
                return PyUnicode_GET_LENGTH(v) == 0;
            if (PyList_CheckExact(v))
                return PyList_GET_SIZE(v) == 0;
            if (PyTuple_CheckExact(v))
                return PyTuple_GET_SIZE(v) == 0;
            if (PyDict_CheckExact(v))
                return PyDict_GET_SIZE(v) == 0;
        }
        return kit::truth(nb::getattr(utils_, KIT_NAME("empty"))(value));
    }

private:
    nb::object utils_;
    bool own_;
};

bool utils_empty(nb::handle value) { return UtilsEmpty()(value); }

bool str_empty(nb::handle value) {
    return kit::truth(nb::getattr(imported[KIT_NAME("Str")], KIT_NAME("empty"))(value));
}

// `text` as the inside of an SQL string literal in single quotes.
nb::str literal(const char *prefix, nb::handle value) {
    nb::str text(value);
    nb::object inside = text.attr("replace")("'", "''");
    return nb::borrow<nb::str>(kit::owned(PyUnicode_FromFormat("%s'%U'", prefix, inside.ptr())));
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

void init(nb::handle self, nb::handle config) {
    kit::arg_dict(config, "config");
    if (config.is_none())
        kit::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    kit::check(PyDict_SetItem(config.ptr(), KIT_NAME("type").ptr(), KIT_NAME("sqlite").ptr()));
    kit::builtin("super")(imported[KIT_NAME("Fennory")], self).attr("__init__")(config);
}

// ---------------------------------------------------------------------------
// Opening a connection
// ---------------------------------------------------------------------------

// The interface's own `connect` keywords that settings may carry.
constexpr const char *CONNECT_KEYWORDS[] = {"database",          "timeout", "detect_types",
                                            "isolation_level",   "check_same_thread",
                                            "factory",           "cached_statements", "uri"};

bool is_connect_keyword(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    for (const char *name : CONNECT_KEYWORDS)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0)
            return true;
    return false;
}

// Whether `interface` encrypts: SQLCipher answers its version pragma, plain
// SQLite ignores it. Asked of a throw-away in-memory connection, so that
// nothing is created on disk when the answer is no.
bool supports_encryption(nb::handle interface) {
    nb::object probe = interface.attr("connect")(":memory:");
    nb::object rows = kit::catching(
        [&] { return probe.attr("execute")("PRAGMA cipher_version").attr("fetchall")(); },
        [&](nb::python_error &e) -> nb::object {
            probe.attr("close")();
            throw std::move(e);
        });
    probe.attr("close")();
    return !utils_empty(rows);
}

// The database path: a relative name lies under the data directory.
nb::object resolve_path(nb::handle database) {
    nb::object os = imported[KIT_NAME("os")];
    nb::object ospath = os.attr("path");
    if (kit::truth(ospath.attr("isabs")(database)))
        return nb::borrow(database);
    nb::object sep = os.attr("sep");
    nb::object env = imported[KIT_NAME("Env")];
    nb::object fallback = sep.attr("join")(nb::make_tuple(env.attr("RUNTIME_PATH"), "data"));
    nb::object directory = env.attr("get")("DATA_PATH", "default"_a = fallback);
    return sep.attr("join")(nb::make_tuple(directory, database));
}

// Creates the missing directory of a database file that does not exist yet.
void make_directory(nb::handle path) {
    nb::object os = imported[KIT_NAME("os")];
    nb::object ospath = os.attr("path");
    if (kit::truth(ospath.attr("exists")(path)))
        return;
    nb::object parent = ospath.attr("dirname")(path);
    if (kit::truth(parent) && !kit::truth(ospath.attr("exists")(parent)))
        os.attr("makedirs")(parent, "exist_ok"_a = true);
}

// Turns the interface's implicit transactions off (see the top of the file).
// Right after `connect` no transaction is open, so nothing is committed.
void explicit_transactions(nb::handle link) {
    nb::setattr(link, KIT_NAME("isolation_level"), nb::none());
}

// ---------------------------------------------------------------------------
// The statement trace
// ---------------------------------------------------------------------------
//
// Every link records the text of each statement it starts as the driver's
// last SQL. The interface's own trace hook takes the interpreter lock back
// inside SQLite and makes a text object for every statement; while the
// driver has its own `__trace_sql`, the trace is set on SQLite directly
// instead: a C++ function copies SQLite's text into the driver's record,
// which becomes `_queryStr` when that is read (<torvelo/sqlite_trace.hpp>).
//
// The text must be the one the interface's hook would have been given, and
// interfaces differ: the legacy trace passes the statement with its values
// (a trigger's comment line for a trigger), the newer one the statement
// expanded by sqlite3_expanded_sql, or not expanded. So the first time an
// interface is used, each way is tried on a throw-away in-memory connection
// against the interface's own hook, and the one that gives the same texts is
// kept. When none does, or SQLite's functions cannot be reached, the
// interface's hook is used as before.

// The SQLite functions of the library an interface is built on, found in the
// interface's extension module and the libraries it loaded.
struct Sqlite {
    using Legacy = void (*)(void *, const char *);
    using Stepping = int (*)(unsigned, void *, void *, void *);
    void *(*trace)(void *, Legacy, void *) = nullptr;
    int (*trace_v2)(void *, unsigned, Stepping, void *) = nullptr;
    char *(*expanded_sql)(void *) = nullptr;
    void (*free)(void *) = nullptr;
    void *(*db_handle)(void *) = nullptr;
    int (*errcode)(void *) = nullptr;
    int (*auto_extension)(void (*)()) = nullptr;
};

constexpr unsigned TRACE_STMT = 0x01;  // SQLITE_TRACE_STMT
constexpr int NOMEM = 7;               // SQLITE_NOMEM

enum class Mode { hook, legacy, expanded, unexpanded };

// What is known of one interface, kept for the life of the process.
struct Tap {
    PyObject *interface;
    Sqlite api;
    Mode mode = Mode::hook;
};
std::vector<std::unique_ptr<Tap>> taps;

// The driver's record: the last text traced and whether it is still to be
// taken. Written from inside SQLite without the interpreter lock.
struct Record {
    std::mutex lock;
    std::string text;
    bool pending = false;
    bool lenient = false;  // undecodable bytes replaced rather than the text dropped
};

// What SQLite calls back with for one link: held by the link (see
// `hold_trace`) for as long as SQLite may call.
struct LinkTrace {
    PyObject *record;  // the driver's record capsule, one reference
    const Sqlite *api;
};

Record *record_in(const LinkTrace *link) {
    return static_cast<Record *>(PyCapsule_GetPointer(link->record, kit::sqlite_trace::CAPSULE));
}

void store(Record *record, const char *text, bool lenient) {
    if (!record || !text)
        return;
    try {
        std::lock_guard<std::mutex> hold(record->lock);
        record->text.assign(text);
        record->pending = true;
        record->lenient = lenient;
    } catch (...) {
        // Out of memory inside SQLite's call: the statement goes untraced.
    }
}

void trace_legacy(void *context, const char *text) {
    store(record_in(static_cast<LinkTrace *>(context)), text, true);
}

int trace_expanded(unsigned type, void *context, void *statement, void *text) {
    if (type != TRACE_STMT)
        return 0;
    auto *link = static_cast<LinkTrace *>(context);
    const Sqlite &api = *link->api;
    if (char *expanded = api.expanded_sql(statement)) {
        store(record_in(link), expanded, false);
        api.free(expanded);
    } else if (api.errcode(api.db_handle(statement)) != NOMEM) {
        store(record_in(link), static_cast<const char *>(text), false);
    }
    return 0;
}

int trace_unexpanded(unsigned type, void *context, void *, void *text) {
    if (type == TRACE_STMT)
        store(record_in(static_cast<LinkTrace *>(context)), static_cast<const char *>(text), true);
    return 0;
}

// The text traced since it was last taken (a new reference), or null with
// no error set.
PyObject *take(void *opaque) {
    auto *record = static_cast<Record *>(opaque);
    std::string text;
    bool lenient;
    {
        std::lock_guard<std::mutex> hold(record->lock);
        if (!record->pending)
            return nullptr;
        text.swap(record->text);
        record->pending = false;
        lenient = record->lenient;
    }
    PyObject *decoded = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(),
                                             lenient ? "replace" : nullptr);
    if (!decoded)
        PyErr_Clear();  // as the interface's hook, which is then not called
    return decoded;
}

void release_record(PyObject *capsule) {
    delete static_cast<Record *>(PyCapsule_GetPointer(capsule, kit::sqlite_trace::CAPSULE));
}

// A new record in its capsule.
nb::object new_record() {
    auto *record = new Record;
    PyObject *capsule = PyCapsule_New(record, kit::sqlite_trace::CAPSULE, release_record);
    if (!capsule) {
        delete record;
        throw nb::python_error();
    }
    nb::object held = nb::steal(capsule);
    kit::check(PyCapsule_SetContext(capsule, reinterpret_cast<void *>(&take)));
    return held;
}

// The driver's record capsule, made when first needed.
nb::object record_of(nb::handle self) {
    nb::object held = kit::sqlite_trace::held_record(self);
    if (!held.is_valid()) {
        held = new_record();
        nb::setattr(self, KIT_NAME("_traceRecord"), held);
    }
    return held;
}

// Forgets a text traced but not taken: `_queryStr` has just been set.
void discard(nb::handle self) {
    nb::object held = kit::sqlite_trace::held_record(self);
    if (!held.is_valid())
        return;
    auto *record = static_cast<Record *>(PyCapsule_GetPointer(held.ptr(), kit::sqlite_trace::CAPSULE));
    std::lock_guard<std::mutex> hold(record->lock);
    record->pending = false;
}

// The link keeps its LinkTrace alive through the interface: it is handed to
// `set_trace_callback` inside a built-in function that is never called
// (SQLite's trace is set right after, replacing the interface's), which the
// interface holds until the link goes or gets another trace.
constexpr const char *LINK_CAPSULE = "torvelo.sqlite_trace.link";

void release_link(PyObject *capsule) {
    auto *link = static_cast<LinkTrace *>(PyCapsule_GetPointer(capsule, LINK_CAPSULE));
    if (!link) {
        PyErr_Clear();
        return;
    }
    Py_XDECREF(link->record);
    delete link;
}

PyObject *ignore_trace(PyObject *, PyObject *) { Py_RETURN_NONE; }
PyMethodDef hold_trace_def = {"trace_sql", ignore_trace, METH_O, "记录最后执行的SQL"};

// Sets SQLite's trace of the open handle `db` of `link`, the way `mode`
// says, to write into `record`. `api` is kept for good (it is a tap's).
void install(const Sqlite &api, Mode mode, nb::handle link, void *db, nb::handle record) {
    auto *context = new LinkTrace{Py_NewRef(record.ptr()), &api};
    PyObject *capsule = PyCapsule_New(context, LINK_CAPSULE, release_link);
    if (!capsule) {
        Py_DECREF(context->record);
        delete context;
        throw nb::python_error();
    }
    nb::object held = nb::steal(capsule);
    nb::object holder = kit::owned(PyCFunction_New(&hold_trace_def, held.ptr()));
    kit::call_method(link, KIT_NAME("set_trace_callback"), holder);
    switch (mode) {
    case Mode::legacy:
        api.trace(db, trace_legacy, context);
        break;
    case Mode::expanded:
        api.trace_v2(db, TRACE_STMT, trace_expanded, context);
        break;
    case Mode::unexpanded:
        api.trace_v2(db, TRACE_STMT, trace_unexpanded, context);
        break;
    case Mode::hook:
        break;
    }
}

// The SQLite handle a connection opens is caught as it opens: SQLite calls
// every registered automatic extension with each new handle, and this one
// notes it while this thread has asked for it.
struct Opening {
    bool armed = false;
    int count = 0;
    void *db = nullptr;
};
thread_local Opening opening;

int on_open(void *db, char **, const void *) {
    if (opening.armed) {
        ++opening.count;
        opening.db = db;
    }
    return 0;  // SQLITE_OK
}

// Calls `connect`, giving the handle it opened when `watch` asks for it
// (null when not exactly one was seen).
nb::object open_link(bool watch, nb::handle connect, nb::handle args, nb::handle keywords, void *&db) {
    db = nullptr;
    Opening before = opening;
    opening = Opening{watch, 0, nullptr};
    PyObject *link = PyObject_Call(connect.ptr(), args.ptr(), keywords.is_valid() ? keywords.ptr() : nullptr);
    if (opening.count == 1)
        db = opening.db;
    opening = before;
    return kit::owned(link);
}

template <typename T> bool find_symbol(void *library, const char *name, T &slot) {
    slot = reinterpret_cast<T>(dlsym(library, name));
    return slot != nullptr;
}

// The extension module an interface is built on.
const char *EXTENSIONS[][2] = {{"pysqlcipher3.dbapi2", "pysqlcipher3._sqlite3"},
                               {"sqlite3", "_sqlite3"},
                               {"sqlite3.dbapi2", "_sqlite3"}};

bool find_sqlite(nb::handle interface, Sqlite &api) {
    nb::object name = kit::optional_attr(interface, KIT_NAME("__name__"));
    if (!name.is_valid() || !PyUnicode_Check(name.ptr()))
        return false;
    const char *extension = nullptr;
    for (auto &pair : EXTENSIONS)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), pair[0]) == 0)
            extension = pair[1];
    if (!extension)
        return false;
    PyObject *module = PyImport_ImportModule(extension);
    if (!module) {
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(module);
    nb::object file = kit::optional_attr(held, KIT_NAME("__file__"));
    if (!file.is_valid() || !PyUnicode_Check(file.ptr()))
        return false;
    const char *path = PyUnicode_AsUTF8(file.ptr());
    if (!path) {
        PyErr_Clear();
        return false;
    }
    void *library = dlopen(path, RTLD_NOLOAD | RTLD_LAZY);  // kept open: the module stays loaded
    if (!library)
        return false;
    find_symbol(library, "sqlite3_trace", api.trace);
    find_symbol(library, "sqlite3_trace_v2", api.trace_v2);
    find_symbol(library, "sqlite3_expanded_sql", api.expanded_sql);
    return find_symbol(library, "sqlite3_free", api.free) &&
           find_symbol(library, "sqlite3_db_handle", api.db_handle) &&
           find_symbol(library, "sqlite3_errcode", api.errcode) &&
           find_symbol(library, "sqlite3_auto_extension", api.auto_extension);
}

// Statements whose traced texts tell the ways apart: values of each kind,
// quoting, a trigger.
nb::list probe_statements() {
    nb::list statements;
    auto add = [&](const char *sql, nb::object values) { statements.append(nb::make_tuple(sql, values)); };
    add("CREATE TABLE probe (a, b, c)", nb::tuple());
    add("CREATE TRIGGER probe_added AFTER INSERT ON probe BEGIN SELECT 1; END", nb::tuple());
    add("INSERT INTO probe VALUES (?, ?, ?)", nb::make_tuple(1.25, nb::str("it's \u00fc"), nb::none()));
    add("SELECT a, b FROM probe WHERE b = ? AND a > ?", nb::make_tuple(nb::str("it's \u00fc"), -7));
    add("SELECT ?", nb::make_tuple(nb::bytes("\x00\x01", 2)));
    return statements;
}

// The last text traced after each probe statement on `link`; `last` gives it.
template <typename Last> std::vector<std::string> run_probe(nb::handle link, Last &&last) {
    std::vector<std::string> texts;
    for (nb::handle statement : probe_statements()) {
        nb::object cursor = kit::call_method(link, KIT_NAME("execute"), statement[0], statement[1]);
        kit::call_method(cursor, KIT_NAME("fetchall"));
        texts.push_back(last());
    }
    return texts;
}

nb::dict autocommit() {
    nb::dict keywords;
    keywords["isolation_level"] = nb::none();
    return keywords;
}

// Which way of tracing gives the texts the interface's own hook is given.
Mode calibrate(const Tap &tap, nb::handle interface) {
    nb::object connect = interface.attr("connect");
    nb::tuple memory = nb::make_tuple(":memory:");
    nb::object link = kit::owned(PyObject_Call(connect.ptr(), memory.ptr(), autocommit().ptr()));
    nb::list seen;
    kit::call_method(link, KIT_NAME("set_trace_callback"), seen.attr("append"));
    std::vector<std::string> expected = run_probe(link, [&] {
        return seen.size() ? std::string(nb::str(seen[seen.size() - 1]).c_str()) : std::string();
    });
    kit::call_method(link, KIT_NAME("close"));

    for (Mode mode : {Mode::legacy, Mode::expanded, Mode::unexpanded}) {
        const bool available = mode == Mode::legacy ? tap.api.trace != nullptr
                               : mode == Mode::expanded ? tap.api.trace_v2 && tap.api.expanded_sql
                                                        : tap.api.trace_v2 != nullptr;
        if (!available)
            continue;
        void *db = nullptr;
        nb::object probe = open_link(true, connect, memory, autocommit(), db);
        if (!db) {
            kit::call_method(probe, KIT_NAME("close"));
            return Mode::hook;
        }
        nb::object held = new_record();
        void *record = PyCapsule_GetPointer(held.ptr(), kit::sqlite_trace::CAPSULE);
        install(tap.api, mode, probe, db, held);
        std::string previous;
        std::vector<std::string> got = run_probe(probe, [&] {
            if (PyObject *text = take(record)) {
                previous = nb::str(nb::steal(text)).c_str();
            }
            return previous;
        });
        kit::call_method(probe, KIT_NAME("close"));
        if (got == expected)
            return mode;
    }
    return Mode::hook;
}

// What is known of `interface`, learnt on first use. Any failure while
// learning leaves the interface's own hook in use.
const Tap *tap_for(nb::handle interface) {
    for (const auto &tap : taps)
        if (tap->interface == interface.ptr())
            return tap.get();
    auto tap = std::make_unique<Tap>();
    tap->interface = Py_NewRef(interface.ptr());  // kept, like the tap
    if (find_sqlite(interface, tap->api) &&
        tap->api.auto_extension(reinterpret_cast<void (*)()>(&on_open)) == 0) {
        tap->mode = kit::catching([&] { return calibrate(*tap, interface); },
                                  [](nb::python_error &) { return Mode::hook; });
    }
    taps.push_back(std::move(tap));
    return taps.back().get();
}

// The trace hook a new link gets when SQLite's trace is not set directly:
// the driver's `__trace_sql`. While the driver has this module's own, a
// built-in function of C++ that records the text stands in for the bound
// method; it holds the driver by a weak reference, so the link does not keep
// its driver alive.
PyObject *record_trace(PyObject *driver_ref, PyObject *sql) {
    PyObject *driver = PyWeakref_GetObject(driver_ref);
    if (!driver)
        return nullptr;
    if (driver != Py_None && PyObject_SetAttr(driver, QUERY_STR().ptr(), sql) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef record_trace_def = {"trace_sql", record_trace, METH_O, "记录最后执行的SQL"};

// Gives `link` (whose SQLite handle is `db`, when known) the driver's trace.
void trace_link(nb::handle self, nb::handle link, const Tap *tap, void *db) {
    nb::handle name = KIT_NAME("_Fennory__trace_sql");
    if (kit::runs_own(self, name, own.trace)) {
        if (tap && tap->mode != Mode::hook && db) {
            install(tap->api, tap->mode, link, db, record_of(self));
            return;
        }
        if (PyObject *ref = PyWeakref_NewRef(self.ptr(), nullptr)) {
            nb::object held = nb::steal(ref);
            kit::call_method(link, KIT_NAME("set_trace_callback"),
                             kit::owned(PyCFunction_New(&record_trace_def, held.ptr())));
            return;
        }
        PyErr_Clear();  // a driver that takes no weak reference keeps the bound method
    }
    kit::call_method(link, KIT_NAME("set_trace_callback"), nb::getattr(self, name));
}

nb::object create_connection(nb::handle self, nb::handle config) {
    nb::dict keywords;
    for (nb::handle entry : config.attr("items")()) {
        nb::object key = entry[0];
        if (is_connect_keyword(key))
            keywords[key] = entry[1];
    }
    if (!keywords.contains("isolation_level"))
        keywords["isolation_level"] = "";

    nb::object interface = imported[KIT_NAME("sqlite3")];
    nb::object connect = interface.attr("connect");
    nb::object database = config["database"];
    if (kit::equals(database, nb::str(":memory:"))) {
        nb::object link = kit::owned(PyObject_Call(connect.ptr(), nb::tuple().ptr(), keywords.ptr()));
        explicit_transactions(link);
        return link;
    }

    nb::object path = resolve_path(keywords["database"]);
    keywords["database"] = path;

    // A configured password means the data must be encrypted: never store it
    // in clear text under a key statement that the interface ignores.
    nb::object password = config.attr("get")("password");
    const bool keyed = !str_empty(password);
    if (keyed && !supports_encryption(interface)) {
        nb::object error = interface.attr("NotSupportedError");
        PyErr_SetString(error.ptr(), "数据库配置了密码，但当前SQLite接口不支持加密，"
                                     "拒绝以明文打开：pip install pysqlcipher3");
        throw nb::python_error();
    }
    make_directory(path);

    nb::object arguments = keywords.attr("copy")();
    const Tap *tap = tap_for(interface);
    void *db = nullptr;
    nb::object link = open_link(tap->mode != Mode::hook, connect, nb::tuple(), arguments, db);
    return kit::catching(
        [&] {
            explicit_transactions(link);
            if (keyed)
                link.attr("execute")(literal("PRAGMA key = ", password));
            nb::object mode = config.attr("get")("journal_mode");
            if (!utils_empty(mode))
                link.attr("execute")(literal("PRAGMA journal_mode = ", mode));
            nb::object cls = imported[KIT_NAME("Fennory")];
            nb::setattr(link, KIT_NAME("row_factory"), nb::getattr(cls, KIT_NAME("dict_factory")));
            trace_link(self, link, tap, db);
            return link;
        },
        [&](nb::python_error &e) -> nb::object {
            // A link that could not be set up is never handed out.
            kit::catching([&] { link.attr("close")(); return 0; }, [](nb::python_error &) { return 0; });
            throw std::move(e);
        });
}

nb::object trace_sql(nb::handle self, nb::handle sql) {
    discard(self);
    nb::setattr(self, QUERY_STR(), sql);
    return nb::none();
}

// One row as a mapping from column name to value, in column order.
nb::object dict_factory(nb::handle cursor, nb::handle row) {
    nb::object description = nb::getattr(cursor, KIT_NAME("description"));
    nb::dict result;
    PyObject *d = description.ptr(), *r = row.ptr();
    if (PyTuple_CheckExact(d) && PyTuple_CheckExact(r) &&
        PyTuple_GET_SIZE(d) <= PyTuple_GET_SIZE(r)) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(d); i < n; ++i) {
            PyObject *entry = PyTuple_GET_ITEM(d, i);
            PyObject *name = PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) > 0
                                 ? Py_NewRef(PyTuple_GET_ITEM(entry, 0))
                                 : PySequence_GetItem(entry, 0);
            if (!name)
                throw nb::python_error();
            int status = PyDict_SetItem(result.ptr(), name, PyTuple_GET_ITEM(r, i));
            Py_DECREF(name);
            kit::check(status);
        }
        return result;
    }
    Py_ssize_t i = 0;
    for (nb::handle entry : description) {
        nb::object name = kit::owned(PySequence_GetItem(entry.ptr(), 0));
        nb::object value = kit::owned(PySequence_GetItem(r, i++));
        kit::check(PyDict_SetItem(result.ptr(), name.ptr(), value.ptr()));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Statement execution
// ---------------------------------------------------------------------------

// The cursor attribute `fn`, called when it is callable.
nb::object cursor_value(nb::handle cursor, nb::handle fn, nb::handle args, nb::handle kwargs) {
    nb::object value = kit::owned(PyObject_GetAttr(cursor.ptr(), fn.ptr()));
    if (!PyCallable_Check(value.ptr()))
        return value;
    return kit::owned(PyObject_Call(value.ptr(), args.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr));
}

nb::object callback(nb::handle, nb::handle cursor, nb::handle fn, nb::args args, nb::kwargs kwargs) {
    return cursor_value(cursor, fn, args, kwargs);
}

// Whether `cursor.<name>` is a method of the cursor's class, bound when it
// is read (a callable, then): the cursor has no attributes of its own and
// its class reads attributes the standard way.
bool class_method(nb::handle cursor, nb::handle name) {
    PyTypeObject *type = Py_TYPE(cursor.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
        !PyUnicode_CheckExact(name.ptr()))
        return false;
    PyObject *entry = _PyType_Lookup(type, name.ptr());
    return entry && PyType_HasFeature(Py_TYPE(entry), Py_TPFLAGS_METHOD_DESCRIPTOR);
}

nb::object value_for(nb::handle self, nb::handle cursor, nb::handle name) {
    if (kit::class_entry((PyObject *) Py_TYPE(self.ptr()), KIT_NAME("_Fennory__callback")) == own.callback) {
        // `fetchall` and the like: called without making the bound method.
        if (class_method(cursor, name))
            return kit::call_method(cursor, name);
        return cursor_value(cursor, name, nb::tuple(), nb::handle());
    }
    return self.attr("_Fennory__callback")(cursor, name);
}

// `self.prepareSQL(sql, bind)` as a (statement, values) pair; the base's own
// operation (the statement trimmed, the values as given) is done here.
std::pair<nb::object, nb::object> prepare(const kit::Attributes &self, nb::handle sql, nb::handle bind) {
    if (kit::base::prepare_sql.runs_on(self)) {
        if (sql.is_none())
            kit::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "strip");
        return {kit::strip(sql), nb::borrow(bind)};
    }
    nb::object prepared = self.object().attr("prepareSQL")(sql, bind);
    nb::tuple pair = nb::borrow<nb::tuple>(kit::owned(PySequence_Tuple(prepared.ptr())));
    if (pair.size() != 2)
        kit::raise(PyExc_ValueError, "%s values to unpack (expected 2, got %zd)",
                   pair.size() > 2 ? "too many" : "not enough", (Py_ssize_t) pair.size());
    return {pair[0], pair[1]};
}

// After a COMMIT, END or ROLLBACK sent as SQL succeeded: inside a
// transaction it ended the transaction on the link (the interface's own
// `in_transaction` says so), and the statements after it would each commit
// by themselves. The driver's transaction is marked as ended by it.
void note_end(const kit::Attributes &self, nb::handle link, nb::handle sql) {
    if (!kit::trans::is_open(self) || kit::trans::ended(self).is_valid() ||
        kit::trans::link_in_transaction(link, false))
        return;
    kit::trans::ended_by_statement(self.object(), "语句结束了事务：", sql);
}

nb::object execute_sql(nb::handle self, nb::handle sql_arg, nb::handle bind_arg, nb::handle master_arg,
                       nb::handle callback_arg) {
    kit::arg_str(sql_arg, "sql");
    const kit::Attributes attributes(self);
    const bool write = kit::is_write_statement(sql_arg);
    nb::object master = write ? nb::borrow(Py_True) : nb::borrow(master_arg);
    nb::object sql = nb::borrow(sql_arg), bind = nb::borrow(bind_arg);
    nb::object result = nb::none();
    // The lock first: a close of another thread that went before this
    // statement has ended the transaction by the time it is looked at.
    kit::StatementLock lock(attributes);
    kit::trans::refuse_if_ended(attributes);

    try {
        std::tie(sql, bind) = prepare(attributes, sql, bind);
        kit::result_str(sql);

        nb::object link = kit::trans::connection(attributes, master);
        if (link.is_none())
            kit::raise_unopened(self);
        nb::object cursor = kit::call_method(link, KIT_NAME("cursor"));
        const UtilsEmpty utils_empty;
        if (utils_empty(bind))
            kit::call_method(cursor, KIT_NAME("execute"), sql);
        else
            kit::call_method(cursor, KIT_NAME("execute"), sql, bind);

        if (kit::statement_ends_transaction(sql.ptr(), 0, kit::Dialect::sqlite))
            note_end(attributes, link, sql);
        if (write && !kit::trans::is_open(attributes))
            kit::call_method(attributes.get(kit::trans::LINK()), KIT_NAME("commit"));

        nb::object names = nb::borrow(callback_arg);
        if (utils_empty(names))
            names = nb::borrow(KIT_NAME("rowcount"));
        PyObject *n = names.ptr();
        if (PyUnicode_Check(n)) {
            result = value_for(self, cursor, names);
        } else if (PyList_Check(n) || PyTuple_Check(n)) {
            nb::list values;
            result = values;
            for (nb::handle name : names)
                values.append(value_for(self, cursor, name));
        } else if (PyDict_Check(n)) {
            nb::dict values;
            result = values;
            for (nb::handle entry : names.attr("items")())
                values[entry[0]] = value_for(self, cursor, entry[1]);
        }
        kit::call_method(cursor, KIT_NAME("close"));
        return result;
    } catch (...) {
        nb::python_error e = kit::to_python_error();
        if (!e.matches(PyExc_Exception))
            throw std::move(e);
        if (kit::trans::is_open(self)) {
            kit::trans::statement_failed(self, e.value());
            throw std::move(e);
        }

        if (write) {
            nb::object link = nb::getattr(self, kit::trans::LINK());
            if (!link.is_none())
                kit::catching([&] { link.attr("rollback")(); return 0; },
                              [](nb::python_error &) { return 0; });
        }
        nb::setattr(self, ERROR(), e.value());
        nb::object last = kit::catching(
            [&] { return nb::object(self.attr("getRealSql")(sql, bind)); },
            [&](nb::python_error &) -> nb::object {
                return PyUnicode_Check(sql.ptr()) ? nb::object(kit::strip(sql)) : sql;
            });
        discard(self);
        nb::setattr(self, QUERY_STR(), last);
        if (kit::truth(self.attr("getConfig")("debug", true)))
            kit::print_exc(e);
        else
            nb::getattr(imported[KIT_NAME("Log")], KIT_NAME("error"))(e.value());
        return result;
    }
}

// pysqlcipher3's `dbapi2` as `from pysqlcipher3 import dbapi2` gives it; a
// missing package is reported and the standard module stands in.
nb::object load_interface() {
    nb::object fromlist = nb::make_tuple("dbapi2");
    PyObject *package = PyImport_ImportModuleLevel("pysqlcipher3", nullptr, nullptr, fromlist.ptr(), 0);
    if (!package) {
        nb::python_error e;
        if (!e.matches(PyExc_ModuleNotFoundError))
            throw std::move(e);
        nb::object message = nb::str(e.value());
        kit::print(nb::str("Warn:{}，需要启用SQLite3加密支持：pip install pysqlcipher3").format(message));
        return nb::module_::import_("sqlite3");
    }
    nb::object owned = nb::steal(package);
    PyObject *dbapi2 = PyObject_GetAttrString(package, "dbapi2");
    if (!dbapi2) {
        PyErr_Clear();
        kit::raise(PyExc_ImportError, "cannot import name 'dbapi2' from 'pysqlcipher3'");
    }
    return nb::steal(dbapi2);
}

} // namespace

NB_MODULE(fennory, m) {
    m.doc() = "Torvelo.database.driver.fennory\n\nSQLite数据库驱动";
    m.attr("os") = nb::module_::import_("os");
    m.attr("traceback") = nb::module_::import_("traceback");
    nb::object base = nb::module_::import_("Torvelo.database.driver.karnoth").attr("BaseDriver");
    m.attr("BaseDriver") = base;
    m.attr("sqlite3") = load_interface();
    nb::module_ helpers = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Env", "Utils", "Str", "Log"})
        m.attr(name) = helpers.attr(name);
    nb::object trellane = kit::import_relative(m, ".meta.trellane").attr("Trellane");
    nb::object quenward = kit::import_relative(m, ".transaction.quenward").attr("Quenward");
    m.attr("Trellane") = trellane;
    m.attr("Quenward") = quenward;
    imported.bind(m);

    const auto none = nb::none();
    nb::object cls =
        kit::Class(m, "Fennory", nb::make_tuple(base, trellane, quenward), kit::abc_meta())
            .method("__init__", init, "config"_a.none(), nb::sig("def __init__(self, config: dict)"),
                    "SQLite驱动\n:param config: 连接配置")
            .method("_createConnection", create_connection, "config"_a.none(),
                    nb::sig("def _createConnection(self, config)"),
                    "创建新的连接\n"
                    ":param config: 连接配置\n"
                    ":return: 数据库连接")
            .method("_Fennory__trace_sql", trace_sql, "sql"_a.none(),
                    nb::sig("def _Fennory__trace_sql(self, sql)"),
                    "记录最后执行的SQL\n"
                    ":param sql: 执行的SQL\n"
                    ":return:")
            .staticmethod("dict_factory", dict_factory, "cursor"_a.none(), "row"_a.none(),
                          nb::sig("def dict_factory(cursor, row) -> dict"),
                          "字典的形式返回行记录\n"
                          ":param cursor: 游标\n"
                          ":param row: 行记录\n"
                          ":return: dict")
            .method("_executeSQL", execute_sql, "sql"_a.none(), "bind"_a.none() = none,
                    "master"_a.none() = none, "callback"_a.none() = none,
                    nb::sig("def _executeSQL(self, sql: str, bind=None, master: bool = None, "
                            "callback=None)"),
                    "执行数据库操作查询\n"
                    ":param sql: SQL语句\n"
                    ":param bind: 绑定参数\n"
                    ":param master: 是否主库\n"
                    ":param callback: 结果回调：游标属性名，或属性名的列表、字典\n"
                    ":return:")
            .method("_Fennory__callback", callback, "cursor"_a.none(), "fn"_a.none(), "args"_a,
                    "kwargs"_a, nb::sig("def _Fennory__callback(self, cursor, fn, *args, **kwargs)"),
                    "回调包装\n"
                    ":param cursor: 游标\n"
                    ":param fn: 游标属性名\n"
                    ":param args: 调用参数\n"
                    ":param kwargs: 调用关键字参数\n"
                    ":return:")
            .finish();
    // Kept for the life of the process, like the classes that hold them.
    nb::object mine = nb::getattr(cls, "__dict__");
    own.callback = nb::object(mine["_Fennory__callback"]).release().ptr();
    own.trace = nb::object(mine["_Fennory__trace_sql"]).release().ptr();
}
