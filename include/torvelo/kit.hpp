// The class kit: builds plain Python classes whose methods are C++ functions.
//
// A class is made by calling its metaclass (`type` or `abc.ABCMeta`) with a
// name, a tuple of bases and a namespace that already holds every method, so
// the result is an ordinary Python class: it composes with mixins through
// multiple inheritance, keeps its state in instance attributes and is
// recognised by `ABCMeta` as abstract where it should be.
//
//     kit::Class cls(m, "Raw");
//     cls.attr("_Raw__value", nb::str(""))
//        .method("getValue", [](nb::handle self) { ... })
//        .finish();
//
// Besides the class builder the kit holds what every module shares: the
// argument and result checks with their fixed messages, printing through the
// interpreter's `print`, diagnostic lines, stack traces on `sys.stderr`,
// catching "errors derived from Exception" without swallowing
// KeyboardInterrupt or SystemExit, names of the `builtins` module, run-time
// imports, and the recursion guard that every operation of a kit class runs
// under (a C++ recursion over caller data takes one more per level).
#pragma once

#include <cstring>
#include <initializer_list>

#include <nanobind/nanobind.h>
#include <nanobind/eval.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <torvelo/interpreter_exit.hpp>

namespace kit {

namespace nb = nanobind;
using namespace nb::literals;

// ---------------------------------------------------------------------------
// Interned names
// ---------------------------------------------------------------------------

// An interned text made once and deliberately never released, so that it can
// live in a function-local static without a destructor running after the
// interpreter has finalised.
inline nb::handle intern(const char *text) {
    PyObject *o = PyUnicode_InternFromString(text);
    if (!o)
        throw nb::python_error();
    return o;
}

// KIT_NAME("x") gives a handle to the interned text "x", made on first use.
#define KIT_NAME(text)                                                         \
    ([]() -> ::nanobind::handle {                                              \
        static ::nanobind::handle kit_name_ = ::kit::intern(text);             \
        return kit_name_;                                                      \
    }())

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Raises `type` with a formatted message as a C++ exception that nanobind
// turns back into the same Python error at the module boundary.
template <typename... Args>
[[noreturn]] inline void raise(PyObject *type, const char *format, Args... args) {
    PyErr_Format(type, format, args...);
    throw nb::python_error();
}

// "exactly text (or mapping) or none" for a declared parameter.
inline void check_arg(nb::handle value, PyTypeObject *expected, const char *name) {
    if (value.is_none() || Py_TYPE(value.ptr()) == expected)
        return;
    raise(PyExc_TypeError,
          "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
          name, expected->tp_name, Py_TYPE(value.ptr())->tp_name);
}

inline void arg_str(nb::handle value, const char *name) {
    check_arg(value, &PyUnicode_Type, name);
}

inline void arg_dict(nb::handle value, const char *name) {
    check_arg(value, &PyDict_Type, name);
}

// The same rule for a declared result; `word` is the name the message uses
// ("unicode", "dict" or "list").
template <typename T>
inline T check_result(T value, PyTypeObject *expected, const char *word) {
    nb::handle h = value;
    if (h.is_none() || Py_TYPE(h.ptr()) == expected)
        return value;
    raise(PyExc_TypeError, "Expected %.16s, got %.200s", word,
          Py_TYPE(h.ptr())->tp_name);
}

template <typename T> inline T result_str(T value) {
    return check_result(std::move(value), &PyUnicode_Type, "unicode");
}
template <typename T> inline T result_dict(T value) {
    return check_result(std::move(value), &PyDict_Type, "dict");
}
template <typename T> inline T result_list(T value) {
    return check_result(std::move(value), &PyList_Type, "list");
}

// ---------------------------------------------------------------------------
// Bridges to the C API: a C API result that signals an error becomes the
// pending Python error thrown as nb::python_error.
// ---------------------------------------------------------------------------

// A new reference from the C API, or the error it set.
inline nb::object owned(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// An int status from the C API (-1 means an error is set).
inline int check(int status) {
    if (status < 0)
        throw nb::python_error();
    return status;
}

// The interpreter's truth test, as `if value:` applies it.
inline bool truth(nb::handle value) { return check(PyObject_IsTrue(value.ptr())) != 0; }

// The interpreter's `a == b` followed by its truth test (no identity
// shortcut: a NaN is not equal to itself).
inline bool equals(nb::handle a, nb::handle b) {
    return truth(owned(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// `isinstance(value, type)`.
inline bool is_instance(nb::handle value, nb::handle type) {
    return check(PyObject_IsInstance(value.ptr(), type.ptr())) != 0;
}

// `a + b` of two texts.
inline nb::str concat(nb::handle a, nb::handle b) {
    return nb::borrow<nb::str>(owned(PyUnicode_Concat(a.ptr(), b.ptr())));
}

// The class-dict entry that `cls` finds for `name` along its method
// resolution order (borrowed; null when there is none). A module that keeps
// the entries it made can tell by identity whether a subclass, or an
// assignment to the class, has replaced one of its operations, and run the
// C++ directly while it has not.
inline PyObject *class_entry(nb::handle cls, nb::handle name) {
    if (!PyType_Check(cls.ptr()))
        return nullptr;
    return _PyType_Lookup((PyTypeObject *) cls.ptr(), name.ptr());
}

// `getattr(obj, name)` that gives a null object, not an AttributeError, when
// the attribute is missing (and asks for no exception object on the way, so
// a miss is as cheap as a hit).
inline nb::object optional_attr(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0)
#else
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0)
#endif
        throw nb::python_error();
    return nb::steal(value);
}

// `obj.<name>(*args)` by an interned name, without making a bound method.
template <typename... Args> inline nb::object call_method(nb::handle obj, nb::handle name, Args... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return owned(exit_gate::vectorcall_method(
        name.ptr(), argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `f(*args)`.
template <typename... Args> inline nb::object call(nb::handle f, Args... args) {
    PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
    return owned(exit_gate::vectorcall(f.ptr(), argv + 1,
                                       sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A tuple of keyword names for calls with keywords, made once and never
// released: `static PyObject *kw = keywords({"master"});`.
inline PyObject *keywords(std::initializer_list<const char *> words) {
    PyObject *t = PyTuple_New((Py_ssize_t) words.size());
    if (!t)
        throw nb::python_error();
    Py_ssize_t i = 0;
    for (const char *w : words) {
        PyObject *s = PyUnicode_InternFromString(w);
        if (!s)
            throw nb::python_error();
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

// `obj.<name>(*positional, **dict(zip(kwnames, keyword values)))`: `values`
// holds the positional values followed by the keyword values (at most seven
// in all); without `kwnames` all are positional.
inline nb::object call_method_kw(nb::handle obj, nb::handle name,
                                 std::initializer_list<nb::handle> values,
                                 PyObject *kwnames = nullptr) {
    PyObject *argv[8];
    argv[0] = obj.ptr();
    size_t n = 1;
    for (nb::handle v : values)
        argv[n++] = v.ptr();
    const size_t positional = n - (kwnames ? (size_t) PyTuple_GET_SIZE(kwnames) : 0);
    return owned(exit_gate::vectorcall_method(name.ptr(), argv,
                                              positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Whether `self.<name>` is still `entry`, an operation a module made and
// kept: the class finds it along its method resolution order and the object
// holds no attribute of that name of its own. A module then runs its C++
// directly instead of calling through the object; a subclass or an instance
// that replaced the operation is called as usual.
inline bool runs_own(nb::handle self, nb::handle name, PyObject *entry) {
    if (!entry || class_entry(nb::handle((PyObject *) Py_TYPE(self.ptr())), name) != entry)
        return false;
    PyObject *attributes = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!attributes) {
        PyErr_Clear();  // an object without attributes of its own
        return true;
    }
    int held = PyDict_Check(attributes) ? PyDict_Contains(attributes, name.ptr()) : 1;
    Py_DECREF(attributes);
    if (held < 0) {
        PyErr_Clear();
        return false;
    }
    return held == 0;
}

// The attributes of one object, read for the length of one operation. A
// name that the object's class does not make a data descriptor is looked up
// in the object's own dict first, as the generic look-up does, without its
// layers; a name in neither the dict nor the class is missing; anything else
// (a class attribute, a class with its own attribute access, an object
// without a dict) takes the generic look-up.
// The dict is read live: what the operation sets on the object meanwhile is
// seen.
class Attributes {
public:
    explicit Attributes(nb::handle obj) : obj_(obj) {
        if (Py_TYPE(obj.ptr())->tp_getattro != PyObject_GenericGetAttr)
            return;
        PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
        if (!dict) {
            PyErr_Clear();
            return;
        }
        dict_ = nb::steal(dict);
        if (!PyDict_Check(dict))
            dict_ = nb::object();
    }

    nb::handle object() const { return obj_; }

    // `getattr(obj, name)`.
    nb::object get(nb::handle name) const {
        if (PyObject *value = own(name))
            return nb::borrow(value);
        return nb::getattr(obj_, name);
    }

    // `getattr(obj, name)`, or a null object when there is none.
    nb::object find(nb::handle name) const {
        PyObject *entry = nullptr;
        if (PyObject *value = own(name, &entry))
            return nb::borrow(value);
        if (dict_.is_valid() && !entry)
            return nb::object();  // in neither the dict nor the class
        return optional_attr(obj_, name);
    }

    // `obj.<name>` for an attribute the library keeps on objects of its own
    // under a private name that no class defines: read from the object's
    // dict without asking its class (a null object when the dict has none).
    // An object without a dict is asked as `find` asks it.
    nb::object find_kept(nb::handle name) const {
        if (!dict_.is_valid())
            return optional_attr(obj_, name);
        PyObject *value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
        if (!value) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return nb::object();
        }
        return nb::borrow(value);
    }

    // Whether `obj.<name>` is still `entry`: see `runs_own`.
    bool runs_own(nb::handle name, PyObject *entry) const {
        if (!entry || class_entry(nb::handle((PyObject *) Py_TYPE(obj_.ptr())), name) != entry)
            return false;
        if (!dict_.is_valid())
            return kit::runs_own(obj_, name, entry);
        int held = PyDict_Contains(dict_.ptr(), name.ptr());
        if (held < 0) {
            PyErr_Clear();
            return false;
        }
        return held == 0;
    }

private:
    // The value in the object's dict where the generic look-up would take it
    // from there; else null, with no error set. `entry` is given the class's
    // entry for the name (null when the class has none).
    PyObject *own(nb::handle name, PyObject **entry_out = nullptr) const {
        if (!dict_.is_valid())
            return nullptr;
        PyObject *entry = class_entry(nb::handle((PyObject *) Py_TYPE(obj_.ptr())), name);
        if (entry_out)
            *entry_out = entry;
        if (entry && Py_TYPE(entry)->tp_descr_set)
            return nullptr;
        PyObject *value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
        if (!value && PyErr_Occurred())
            throw nb::python_error();
        return value;
    }

    nb::handle obj_;
    nb::object dict_;
};

// ---------------------------------------------------------------------------
// The library's own operations
// ---------------------------------------------------------------------------
//
// A module may do another module's operation itself (a fast path) only
// while the class still has the operation the library made, never because
// the class held it when the module was loaded: a replacement made at any
// time, before the first import too, is always called. So the module that
// makes a class publishes its operations in its attribute
// `__own_operations__` ("Class.name" -> the entry of the class dict):
// `Class::finish` does it for every class the kit makes, and the Python
// layer writes such a table for its own classes.

constexpr const char *OWN_OPERATIONS = "__own_operations__";

// One published operation, found when first needed (and looked for again
// while its module is not loaded); the entry is held for good.
//
//     kit::OwnOperation str_empty{"Torvelo.helper._vosk", "Str", "empty"};
//     if (str_empty.held_by(str)) ...  // `Str.empty` is the library's own
class OwnOperation {
public:
    constexpr OwnOperation(const char *module, const char *cls, const char *name)
        : module_(module), class_(cls), name_(name) {}

    // The entry, or null while it is not known.
    PyObject *entry() const {
        if (!entry_)
            entry_ = find();
        return entry_;
    }

    nb::handle name() const {
        if (!interned_)
            interned_ = intern(name_).ptr();
        return interned_;
    }

    // Whether `cls` finds this operation along its method resolution order.
    bool held_by(nb::handle cls) const {
        PyObject *own = entry();
        return own && class_entry(cls, name()) == own;
    }

    // Whether `obj.<name>` is this operation (see `runs_own`).
    bool runs_on(nb::handle obj) const { return runs_own(obj, name(), entry()); }
    bool runs_on(const Attributes &obj) const { return obj.runs_own(name(), entry()); }

private:
    PyObject *find() const {
        PyObject *module = PyImport_GetModule(nb::str(module_).ptr());
        if (!module) {
            PyErr_Clear();  // not loaded (yet)
            return nullptr;
        }
        nb::object held = nb::steal(module);
        nb::object table = optional_attr(held, nb::str(OWN_OPERATIONS));
        if (!table.is_valid() || !PyDict_Check(table.ptr()))
            return nullptr;
        nb::str key((std::string(class_) + "." + name_).c_str());
        PyObject *found = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!found && PyErr_Occurred())
            throw nb::python_error();
        Py_XINCREF(found);
        return found;
    }

    const char *module_, *class_, *name_;
    mutable PyObject *entry_ = nullptr;
    mutable PyObject *interned_ = nullptr;
};

// `obj.<name>(...)` with `values` as `call_method_kw` passes them. While the
// operation is one of this package's built-in methods (theirs take the
// values in the order the calls here give them), it is called directly by
// position; one written in Python gets the keywords. Inlined where it is
// called, so that the values, known there, are put in place directly.
[[gnu::always_inline]] inline nb::object call_in_order(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> values,
                                PyObject *kwnames) {
    // The built-in method type, known by name on first sight (the modules
    // share one nanobind domain), then by identity.
    static PyTypeObject *builtin = nullptr;
    PyObject *entry = class_entry(nb::handle((PyObject *) Py_TYPE(obj.ptr())), name);
    if (entry && !builtin && std::strcmp(Py_TYPE(entry)->tp_name, "nanobind.nb_method") == 0)
        builtin = Py_TYPE(entry);
    if (entry && Py_TYPE(entry) == builtin && runs_own(obj, name, entry)) {
        PyObject *argv[8];
        argv[0] = obj.ptr();
        size_t n = 1;
        for (nb::handle v : values)
            argv[n++] = v.ptr();
        return owned(exit_gate::vectorcall(entry, argv, n, nullptr));
    }
    return call_method_kw(obj, name, values, kwnames);
}

// Turns whatever a C++ body threw into a Python error object, so that a
// handler can treat errors of our own code and of called Python code alike.
inline nb::python_error to_python_error() {
    try {
        throw;
    } catch (nb::python_error &e) {
        return std::move(e);
    } catch (nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
        return nb::python_error();
    } catch (std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "value of an unexpected type");
        return nb::python_error();
    }
}

// Runs `body`; an error derived from Exception goes to `handler` (which gets
// the nb::python_error and gives the result), anything else propagates.
template <typename Body, typename Handler>
inline auto catching(Body &&body, Handler &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        nb::python_error e = to_python_error();
        if (!e.matches(PyExc_Exception))
            throw std::move(e);
        return handler(e);
    }
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

// `text.strip()` done natively: the same white space as the interpreter's
// `str.strip` and `\s`, and always exactly a str (also for a subtype).
inline nb::str strip(nb::handle text) {
    PyObject *s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin)))
        ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1)))
        --end;
    PyObject *result = PyUnicode_Substring(s, begin, end);
    if (!result)
        throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// `import <name>` as a statement in a module of this package runs it: by the
// import machinery itself, not through the `__import__` of whatever
// builtins the calling frame runs with (code run by `exec` with builtins of
// its own may have none). Gives the module named, a submodule included.
inline nb::object import_module(const char *name) {
    nb::object top = owned(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
    nb::str key(name);
    PyObject *module = PyImport_GetModule(key.ptr());
    if (!module) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError, "No module named '%.200s'", name);
        throw nb::python_error();
    }
    return nb::steal(module);
}

// The `builtins` module, whatever builtins the calling frame runs with.
inline nb::handle builtins_module() {
    static nb::handle module = import_module("builtins").release(); // held for good
    return module;
}

// A name of the `builtins` module, looked up at each call (so a replaced
// `builtins.print` is the one used). A name the module no longer holds
// raises the interpreter's NameError.
inline nb::object builtin(nb::handle name) {
    PyObject *value = PyObject_GetAttr(builtins_module().ptr(), name.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_NameError, "name '%.200U' is not defined", name.ptr());
    }
    return nb::steal(value);
}

inline nb::object builtin(const char *name) { return builtin(nb::str(name)); }

// Whether the error on its way is the stream failing to take the text: an
// OSError (a closed pipe, a full device, ...), a text its encoding cannot
// hold, or a write to a closed file. Anything else (an error of the text's
// own `str`, of a replaced `print` or stream, KeyboardInterrupt, SystemExit)
// is not.
inline bool write_failed(const nb::python_error &e) {
    if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeEncodeError))
        return true;
    if (!e.matches(PyExc_ValueError))
        return false;
    PyObject *text = PyObject_Str(e.value().ptr());
    if (!text) {
        PyErr_Clear();
        return false;
    }
    static nb::handle closed = intern("closed file");
    int found = PyUnicode_Contains(text, closed.ptr());
    Py_DECREF(text);
    if (found < 0)
        PyErr_Clear();
    return found > 0;
}

// The standard streams the library has written its own text to.
struct WrittenStreams {
    bool registered = false;
    bool out = false, err = false;
};

inline WrittenStreams &written_streams() {
    static WrittenStreams streams;
    return streams;
}

// At exit, text still buffered for the standard stream `name` that the
// stream cannot take (the reader of the pipe has gone, the device is full)
// is dropped, by pointing the stream's file at the null device before the
// interpreter's own last flush, which then has nothing to complain of. A
// healthy stream is only flushed.
inline void drop_unwritable(nb::handle name) {
    nb::object stream = optional_attr(import_module("sys"), name);
    if (!stream.is_valid() || stream.is_none())
        return;
    try {
        stream.attr("flush")();
        return;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        if (!write_failed(e))
            return; // the interpreter's own flush reports it
    }
    // A stream with no file of its own is left to that last flush.
    try {
        nb::object os = import_module("os");
        nb::object fd = stream.attr("fileno")();
        nb::object null = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
        os.attr("dup2")(null, fd);
        os.attr("close")(null);
        stream.attr("flush")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    }
}

inline void drop_unwritable_at_exit() {
    if (written_streams().out)
        drop_unwritable(KIT_NAME("stdout"));
    if (written_streams().err)
        drop_unwritable(KIT_NAME("stderr"));
}

// Notes that the library has written to standard output (`err` false) or
// standard error (`err` true); the first time, `drop_unwritable_at_exit` is
// registered to run at exit.
inline void wrote_std(bool err) {
    WrittenStreams &streams = written_streams();
    (err ? streams.err : streams.out) = true;
    if (streams.registered)
        return;
    streams.registered = true;
    // Late in shutdown the import may fail: the text is still written, only
    // without the hook.
    try {
        nb::module_::import_("atexit").attr("register")(
            nb::cpp_function(drop_unwritable_at_exit, nb::name("_drop_unwritable_output")));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    }
}

// Runs `write`, a write of the library's own text (a diagnostic line, a
// report, a stack trace); when the stream fails to take it, the text is
// dropped and nothing else changes. Any other error goes on.
template <typename Write> inline void dropping_failed_write(Write &&write) {
    try {
        write();
    } catch (nb::python_error &e) {
        if (!write_failed(e))
            throw;
    }
}

// The interpreter's `print`, looked up at each call so that it writes to the
// current `sys.stdout`, for output that is the operation's result (a report
// the caller asked to have printed, the program's own output): a failed
// write raises, as `print` does.
template <typename... Args> inline void print_result(Args &&...args) {
    builtin(KIT_NAME("print"))(std::forward<Args>(args)...);
}

// Whether `print` is the interpreter's own `builtins.print`.
inline bool own_print(nb::handle print) {
    PyObject *p = print.ptr();
    return PyCFunction_Check(p) && PyCFunction_GET_SELF(p) == builtins_module().ptr() &&
           std::strcmp(((PyCFunctionObject *) p)->m_ml->ml_name, "print") == 0;
}

// `text` followed by a line end. The lines of short texts are kept (a few,
// with their texts): the same diagnostic lines come again and again.
inline nb::object line_of(nb::handle text) {
    struct Kept {
        PyObject *text = nullptr, *line = nullptr;
    };
    static Kept kept[8];  // changed only under the interpreter lock
    constexpr Py_ssize_t SHORT = 256;
    if (PyUnicode_GET_LENGTH(text.ptr()) > SHORT)
        return owned(PyUnicode_Concat(text.ptr(), KIT_NAME("\n").ptr()));
    Kept &slot = kept[((std::uintptr_t) text.ptr() >> 4) & 7];
    if (slot.text == text.ptr())
        return nb::borrow(slot.line);
    nb::object line = owned(PyUnicode_Concat(text.ptr(), KIT_NAME("\n").ptr()));
    Kept was = slot;
    slot = {text.inc_ref().ptr(), line.inc_ref().ptr()};
    Py_XDECREF(was.text);
    Py_XDECREF(was.line);
    return line;
}

// `print(text)` for one exact str, dropped as `print` drops it. While
// `builtins.print` is the interpreter's own, the text and the line end go to
// the current `sys.stdout` in one `write` (print writes them in two: what
// reaches the stream is the same); a replaced `print` is called as it is.
inline void print_line(nb::handle text) {
    nb::object print = builtin(KIT_NAME("print"));
    wrote_std(false);
    if (!own_print(print) || !PyUnicode_CheckExact(text.ptr())) {
        dropping_failed_write([&] { print(text); });
        return;
    }
    static nb::handle sys = import_module("sys").release(); // held for good
    nb::object held = optional_attr(sys, KIT_NAME("stdout"));
    if (!held.is_valid())
        raise(PyExc_RuntimeError, "lost sys.stdout");
    if (held.is_none())
        return;
    nb::object line = line_of(text);
    dropping_failed_write([&] { call_method(held, KIT_NAME("write"), line); });
}

// The library's own text through the interpreter's `print` (positional
// values only), looked up at each call so that it writes to the current
// `sys.stdout`. With the interpreter's own `print` the values' texts, joined
// by blanks, go out in one write, so that a stream that cannot take the
// line drops all of it, never its end alone; a replaced `print` is called
// with the values as they are. Text the stream cannot take is dropped (see
// `dropping_failed_write`).
template <typename... Args> inline void print(Args &&...args) {
    nb::object print = builtin(KIT_NAME("print"));
    if (!own_print(print)) {
        wrote_std(false);
        dropping_failed_write([&] { print(std::forward<Args>(args)...); });
        return;
    }
    nb::list texts;
    (texts.append(nb::str(nb::cast(std::forward<Args>(args)))), ...);
    print_line(owned(PyUnicode_Join(KIT_NAME(" ").ptr(), texts.ptr())));
}

// The text "[module -> function] text" of a diagnostic line, made once per
// place of use and kept (all three parts are string literals):
// `kit::print(KIT_DIAG_LINE("Torvelo.x", "run", "started"))`.
#define KIT_DIAG_LINE(module, function, text) KIT_NAME("[" module " -> " function "] " text)

// "[module -> function] text" on standard output.
inline void diag(const char *module, const char *function, const char *text) {
    std::string line;
    line.reserve(64);
    line.append("[").append(module).append(" -> ").append(function).append("] ").append(text);
    print_line(nb::str(line.c_str(), line.size()));
}

// The caught error's stack trace on the current `sys.stderr`, as
// `traceback.print_exc` prints it; a trace the stream cannot take is dropped
// (see `dropping_failed_write`). An error raised by C code called directly
// from C++ has no traceback yet; it gets one entry for the Python frame that
// called the operation (or, called from no Python frame at all, the header
// line alone), so the trace still starts with "Traceback (most recent call
// last):".
inline void print_exc(const nb::python_error &e) {
    wrote_std(true);
    nb::object tb = import_module("traceback");
    nb::object trace = e.traceback();
    if (!trace.is_valid() || trace.is_none()) {
        trace = nb::none();
        if (PyFrameObject *frame = PyEval_GetFrame()) {
            nb::handle f((PyObject *) frame);
            trace = import_module("types").attr("TracebackType")(
                nb::none(), f, f.attr("f_lasti"), f.attr("f_lineno"));
        } else {
            nb::object stderr_ = import_module("sys").attr("stderr");
            dropping_failed_write([&] {
                builtin("print")("Traceback (most recent call last):", "file"_a = stderr_);
            });
        }
    }
    dropping_failed_write([&] { tb.attr("print_exception")(e.type(), e.value(), trace); });
}

// ---------------------------------------------------------------------------
// Recursion over caller data
// ---------------------------------------------------------------------------

// True when the running thread has used its stack so far that one more
// level of C++ recursion might not fit (Linux; elsewhere only the
// interpreter's depth limit applies). A thread made with a small
// `threading.stack_size` reaches this long before the depth limit.
inline bool stack_nearly_full(PerThread &thread = this_thread_block()) {
#if defined(__linux__)
    // This thread's stack (see `PerThread`), found when first asked.
    if (!thread.stack_known) {
        thread.stack_known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
                // Kept free: a quarter of the stack, between 8 and 256 KiB.
                size_t reserve = size / 4;
                reserve = reserve < 8192 ? 8192 : reserve > 262144 ? 262144 : reserve;
                thread.stack_bottom = (std::uintptr_t) addr;
                thread.stack_low = thread.stack_bottom + reserve;
            }
            pthread_attr_destroy(&attr);
        }
    }
    // Code running on a stack of its own (a coroutine library's, say) lies
    // outside the thread's and is not judged.
    char here;
    const std::uintptr_t at = (std::uintptr_t) &here;
    return at < thread.stack_low && at >= thread.stack_bottom;
#else
    (void) thread;
    return false;
#endif
}

// One level of a C++ recursion over caller data (a nested mapping, say):
// counts against the interpreter's recursion limit like a Python call, so a
// cycle or very deep nesting raises RecursionError ("maximum recursion depth
// exceeded" followed by `where`) instead of overflowing the stack.
class RecursionGuard {
public:
    // `thread`: the calling thread's block, when the caller has looked it up.
    explicit RecursionGuard(const char *where, PerThread &thread = this_thread_block()) {
        if (Py_EnterRecursiveCall(where))
            throw nb::python_error();
        if (stack_nearly_full(thread)) {
            Py_LeaveRecursiveCall();
            raise(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ---------------------------------------------------------------------------
// Imports
// ---------------------------------------------------------------------------

// A module's own namespace, where it binds at load what it imports (so the
// names can be seen, and replaced, there); operations read them back per
// call: `g_names[KIT_NAME("Arr")]`. Bound once in NB_MODULE; the reference
// to the module is deliberately never released.
class Namespace {
public:
    void bind(nb::module_ module) { module_ = module.inc_ref().ptr(); }
    // Read from the module's dict directly when it holds the name: for a
    // plain module and a name that is no dunder that is exactly what the
    // attribute look-up finds, only cheaper. Anything else takes the look-up.
    nb::object operator[](nb::handle name) const {
        if (Py_TYPE(module_) == &PyModule_Type) {
            PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(module_), name.ptr());
            if (found && !is_dunder(name))
                return nb::borrow(found);
            if (!found && PyErr_Occurred())
                throw nb::python_error();
        }
        return nb::getattr(module_, name);
    }

private:
    static bool is_dunder(nb::handle name) {
        if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) < 2)
            return false;
        return PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_';
    }

    PyObject *module_ = nullptr;
};


// A relative import as the module's own source would write it: `name` is
// ".sibling" or ".sub.module" (or "..x"), resolved against the package that
// holds `module`; gives the imported module.
inline nb::object import_relative(nb::handle module, const char *name) {
    nb::object package = nb::str(module.attr("__name__")).attr("rpartition")(".")[0];
    return nb::module_::import_("importlib").attr("import_module")(name, package);
}

// ---------------------------------------------------------------------------
// Guarded operations
// ---------------------------------------------------------------------------

namespace detail {

template <typename T> struct signature_of {}; // no `type`: not a plain callable
template <typename R, typename... A> struct signature_of<R(A...)> { using type = R(A...); };
template <typename R, typename... A> struct signature_of<R (*)(A...)> { using type = R(A...); };
template <typename C, typename R, typename... A> struct signature_of<R (C::*)(A...)> {
    using type = R(A...);
};
template <typename C, typename R, typename... A> struct signature_of<R (C::*)(A...) const> {
    using type = R(A...);
};

template <typename F, typename = void> struct callable_signature : signature_of<F> {};
template <typename F>
struct callable_signature<F, std::void_t<decltype(&F::operator())>>
    : signature_of<decltype(&F::operator())> {};

template <typename T, typename = void> struct has_type : std::false_type {};
template <typename T> struct has_type<T, std::void_t<typename T::type>> : std::true_type {};

template <typename F, typename Sig> struct guarded_call;
template <typename F, typename R, typename... A> struct guarded_call<F, R(A...)> {
    static auto make(F f) {
        return [f = std::move(f)](A... args) -> R {
            PerThread &thread = this_thread_block(); // looked up once for both
            exit_gate::InFlight call(thread); // counted for the exit's wait
            RecursionGuard guard(" while calling a Python object", thread);
            // A thread that finalisation ends inside the call stays here
            // (see interpreter_exit.hpp).
            return exit_gate::parking_if_ended([&]() -> R { return f(std::forward<A>(args)...); });
        };
    }
};

} // namespace detail

// `f` with the same parameters and result, each call counted as one level
// of recursion, as a call of a Python function is: an operation that
// reaches itself again through Python code (an override that calls back
// into it, say) raises RecursionError rather than overflowing the stack,
// also in a thread with a small stack. Each call is also counted for the
// wait of the interpreter's exit, and a thread that finalisation stops inside
// it parks at its boundary (see interpreter_exit.hpp). A callable
// whose parameters cannot be read off (a generic lambda) is left as it is.
template <typename F> auto guarded(F &&f) {
    exit_gate::attach();
    using D = std::decay_t<F>;
    using Sig = detail::callable_signature<D>;
    if constexpr (detail::has_type<Sig>::value)
        return detail::guarded_call<D, typename Sig::type>::make(D(std::forward<F>(f)));
    else
        return D(std::forward<F>(f));
}

// ---------------------------------------------------------------------------
// Class builder
// ---------------------------------------------------------------------------

class Class {
public:
    // `meta` is `type` unless given (pass `kit::abc_meta()` for a contract).
    Class(nb::module_ module, const char *name, nb::tuple bases = nb::tuple(),
          nb::object meta = nb::borrow((PyObject *) &PyType_Type))
        : module_(module), name_(name), bases_(std::move(bases)), meta_(std::move(meta)) {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = nb::str(name);
    }

    // The class's documentation text (its `__doc__`, what help() shows).
    Class &doc(const char *text) {
        ns_["__doc__"] = nb::str(text);
        return *this;
    }

    // A class attribute (or any namespace entry), kept in call order.
    Class &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }

    // Operations take nanobind's function extras after `f`: argument
    // annotations ("x"_a = default), a documentation text (a plain
    // `const char *`) and the declared signature that help() shows,
    // `nb::sig("def name(self, x: str = 'a') -> str")`: `self` is written
    // out for an instance method; a class or static method leaves `cls`
    // out, as help() shows a class method bound to its class
    // (`nb::sig("def snake(val: str, delimiter: str = '_') -> str")`).
    //
    //
    // Every operation runs guarded (see `guarded`).
    //
    // An instance method: `f` takes `self` first.
    template <typename F, typename... Extra>
    Class &method(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = nb::cpp_function(guarded(std::forward<F>(f)), nb::name(name), nb::is_method(),
                                     extra...);
        operations_.append(name);
        return *this;
    }

    // A class method: `f` takes the class the call came through first.
    template <typename F, typename... Extra>
    Class &classmethod(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(guarded(std::forward<F>(f)), nb::name(name), extra...);
        ns_[name] = owned(PyClassMethod_New(fn.ptr()));
        operations_.append(name);
        return *this;
    }

    template <typename F, typename... Extra>
    Class &staticmethod(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(guarded(std::forward<F>(f)), nb::name(name), extra...);
        ns_[name] = owned(PyStaticMethod_New(fn.ptr()));
        operations_.append(name);
        return *this;
    }

    // A read-only property from a getter that takes `self`, with an
    // optional documentation text.
    template <typename G>
    Class &property(const char *name, G &&getter, const char *doc = nullptr) {
        nb::object get = nb::cpp_function(std::forward<G>(getter), nb::name(name), nb::is_method());
        ns_[name] = builtins("property")(get, nb::none(), nb::none(),
                                         doc ? nb::object(nb::str(doc)) : nb::none());
        return *this;
    }

    // A read-write property; the setter takes `self` and the value.
    template <typename G, typename S>
    Class &property(const char *name, G &&getter, S &&setter) {
        nb::object get = nb::cpp_function(std::forward<G>(getter), nb::name(name), nb::is_method());
        nb::object set = nb::cpp_function(std::forward<S>(setter), nb::name(name), nb::is_method());
        ns_[name] = builtins("property")(get, set);
        return *this;
    }

    // An abstract operation with an empty body. `params` is the parameter
    // list as Python writes it, e.g. "self, key=None" (annotations too:
    // "self, key: str = None"); `doc` its documentation text.
    // `returns`, when given, is the declared result annotation ("str"); the
    // `typing` names Any, Dict, List, Optional and Union can be used in it
    // ("Union[bool, int, float]").
    Class &abstract(const char *name, const char *params, const char *doc = nullptr,
                    const char *returns = nullptr) {
        std::string src = std::string("def ") + name + "(" + params + ")" +
                          (returns ? std::string(" -> ") + returns : std::string()) +
                          ":\n    pass\n";
        nb::dict scope;
        if (returns)
            nb::exec("from typing import Any, Dict, List, Optional, Union\n", scope);
        nb::exec(nb::str(src.c_str()), scope);
        nb::object fn = scope[name];
        fn.attr("__module__") = ns_["__module__"];
        fn.attr("__qualname__") = nb::str((name_ + "." + name).c_str());
        if (doc)
            fn.attr("__doc__") = nb::str(doc);
        ns_[name] = nb::module_::import_("abc").attr("abstractmethod")(fn);
        return *this;
    }

    // Creates the class by calling the metaclass, binds it in the module,
    // publishes its operations (see `OwnOperation`) and returns it.
    nb::object finish() {
        nb::object cls = meta_(nb::str(name_.c_str()), bases_, ns_);
        module_.attr(name_.c_str()) = cls;
        nb::object table = optional_attr(module_, nb::str(OWN_OPERATIONS));
        if (!table.is_valid()) {
            table = nb::dict();
            module_.attr(OWN_OPERATIONS) = table;
        }
        nb::object made = nb::getattr(cls, "__dict__");
        for (nb::handle name : operations_)
            table[concat(nb::str((name_ + ".").c_str()), name)] = made[name];
        return cls;
    }

private:
    static nb::object builtins(const char *name) { return builtin(name); }

    nb::module_ module_;
    std::string name_;
    nb::tuple bases_;
    nb::object meta_;
    nb::dict ns_;
    nb::list operations_;  // the names of the operations made
};

inline nb::object abc_meta() { return nb::module_::import_("abc").attr("ABCMeta"); }

} // namespace kit
