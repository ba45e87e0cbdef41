// The library's calls into the interpreter, each a place where finalisation
// may stop the calling thread (see interpreter_exit.hpp).
//
// Any C API function that may run Python code (a call, an attribute or item
// looked up through a class of the caller's, a conversion, a comparison)
// may let go of the interpreter lock and take it back, and the thread is
// ended there once finalisation has begun. CMakeLists.txt links every module
// with `--wrap` for each function listed below (TORVELO_PYTHON_ENTRY_POINTS):
// the linker then sends the module's references to `f`, those of the
// nanobind core linked into it too, to `__wrap_f`, which calls the real one
// (`__real_f`) and parks a thread that the stop reaches inside it, before
// any destructor of the C++ frames above runs. nanobind's own call paths
// (`obj(...)`, `obj.attr("m")(...)`) are wrapped the same way: on CPython
// 3.10 they reach the callee without a call to any exported function.
//
// Each module is one translation unit that includes this header once: the
// wrappers are defined here, and the module's export map keeps them local.
// A function listed in CMakeLists.txt without a wrapper here fails the link;
// a wrapper whose function the interpreter lacks fails the import.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <type_traits>

// The wrapper `__wrap_<name>` of the C API function `name`, whose parameter
// list is `params` and whose arguments, passed on, are `args`.
#define TORVELO_ENTRY_POINT(result, name, params, args)                                  \
    extern "C" result __real_##name params;                                               \
    extern "C" [[gnu::used]] TORVELO_CATCHES_FORCED_UNWIND result __wrap_##name params {  \
        return ::kit::exit_gate::parking_if_ended([&] { return __real_##name args; });    \
    }

// Calls.
TORVELO_ENTRY_POINT(PyObject *, PyObject_Call, (PyObject * f, PyObject *a, PyObject *k), (f, a, k))
TORVELO_ENTRY_POINT(PyObject *, PyObject_CallObject, (PyObject * f, PyObject *a), (f, a))
TORVELO_ENTRY_POINT(PyObject *, PyObject_CallNoArgs, (PyObject * f), (f))
TORVELO_ENTRY_POINT(PyObject *, PyObject_VectorcallMethod,
                    (PyObject * name, PyObject *const *a, size_t n, PyObject *k), (name, a, n, k))
TORVELO_ENTRY_POINT(PyObject *, PyObject_VectorcallDict,
                    (PyObject * f, PyObject *const *a, size_t n, PyObject *k), (f, a, n, k))
TORVELO_ENTRY_POINT(PyObject *, PyVectorcall_Call, (PyObject * f, PyObject *a, PyObject *k), (f, a, k))
TORVELO_ENTRY_POINT(PyObject *, _PyObject_MakeTpCall,
                    (PyThreadState * t, PyObject *f, PyObject *const *a, Py_ssize_t n, PyObject *k),
                    (t, f, a, n, k))
TORVELO_ENTRY_POINT(PyObject *, PyEval_EvalCode, (PyObject * c, PyObject *g, PyObject *l), (c, g, l))
#if PY_VERSION_HEX >= 0x030B0000 // exported functions from 3.11 (inline before)
TORVELO_ENTRY_POINT(PyObject *, PyObject_Vectorcall,
                    (PyObject * f, PyObject *const *a, size_t n, PyObject *k), (f, a, n, k))
TORVELO_ENTRY_POINT(PyObject *, PyObject_CallOneArg, (PyObject * f, PyObject *a), (f, a))
#endif

// Attributes.
TORVELO_ENTRY_POINT(PyObject *, PyObject_GetAttr, (PyObject * o, PyObject *n), (o, n))
TORVELO_ENTRY_POINT(PyObject *, PyObject_GetAttrString, (PyObject * o, const char *n), (o, n))
TORVELO_ENTRY_POINT(int, PyObject_SetAttr, (PyObject * o, PyObject *n, PyObject *v), (o, n, v))
TORVELO_ENTRY_POINT(int, PyObject_SetAttrString, (PyObject * o, const char *n, PyObject *v), (o, n, v))
TORVELO_ENTRY_POINT(int, PyObject_HasAttr, (PyObject * o, PyObject *n), (o, n))
TORVELO_ENTRY_POINT(int, PyObject_HasAttrString, (PyObject * o, const char *n), (o, n))
#if PY_VERSION_HEX >= 0x030D0000
TORVELO_ENTRY_POINT(int, PyObject_GetOptionalAttr, (PyObject * o, PyObject *n, PyObject **r), (o, n, r))
#else
TORVELO_ENTRY_POINT(int, _PyObject_LookupAttr, (PyObject * o, PyObject *n, PyObject **r), (o, n, r))
#endif

// Items, sizes and iteration.
TORVELO_ENTRY_POINT(PyObject *, PyObject_GetItem, (PyObject * o, PyObject *k), (o, k))
TORVELO_ENTRY_POINT(int, PyObject_SetItem, (PyObject * o, PyObject *k, PyObject *v), (o, k, v))
TORVELO_ENTRY_POINT(int, PyObject_DelItem, (PyObject * o, PyObject *k), (o, k))
TORVELO_ENTRY_POINT(Py_ssize_t, PyObject_Size, (PyObject * o), (o))
TORVELO_ENTRY_POINT(Py_ssize_t, PySequence_Size, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PySequence_GetItem, (PyObject * o, Py_ssize_t i), (o, i))
TORVELO_ENTRY_POINT(PyObject *, PySequence_GetSlice, (PyObject * o, Py_ssize_t i, Py_ssize_t j), (o, i, j))
TORVELO_ENTRY_POINT(int, PySequence_Contains, (PyObject * o, PyObject *v), (o, v))
TORVELO_ENTRY_POINT(PyObject *, PySequence_List, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PySequence_Tuple, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PyMapping_Items, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PyMapping_Keys, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PyObject_GetIter, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PyIter_Next, (PyObject * o), (o))

// Conversions and comparisons.
TORVELO_ENTRY_POINT(PyObject *, PyObject_Str, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PyObject_Repr, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PyObject_Format, (PyObject * o, PyObject *f), (o, f))
TORVELO_ENTRY_POINT(PyObject *, PyObject_RichCompare, (PyObject * a, PyObject *b, int op), (a, b, op))
TORVELO_ENTRY_POINT(int, PyObject_RichCompareBool, (PyObject * a, PyObject *b, int op), (a, b, op))
TORVELO_ENTRY_POINT(int, PyObject_IsTrue, (PyObject * o), (o))
TORVELO_ENTRY_POINT(Py_hash_t, PyObject_Hash, (PyObject * o), (o))
TORVELO_ENTRY_POINT(int, PyObject_IsInstance, (PyObject * o, PyObject *c), (o, c))
TORVELO_ENTRY_POINT(PyObject *, PyOS_FSPath, (PyObject * o), (o))
TORVELO_ENTRY_POINT(int, PyUnicode_FSConverter, (PyObject * o, void *r), (o, r))
TORVELO_ENTRY_POINT(PyObject *, PyUnicode_Format, (PyObject * f, PyObject *a), (f, a))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_Add, (PyObject * a, PyObject *b), (a, b))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_Subtract, (PyObject * a, PyObject *b), (a, b))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_Multiply, (PyObject * a, PyObject *b), (a, b))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_TrueDivide, (PyObject * a, PyObject *b), (a, b))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_FloorDivide, (PyObject * a, PyObject *b), (a, b))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_Remainder, (PyObject * a, PyObject *b), (a, b))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_Or, (PyObject * a, PyObject *b), (a, b))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_Negative, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_Index, (PyObject * o), (o))
TORVELO_ENTRY_POINT(PyObject *, PyNumber_Long, (PyObject * o), (o))
TORVELO_ENTRY_POINT(Py_ssize_t, PyNumber_AsSsize_t, (PyObject * o, PyObject *e), (o, e))

#undef TORVELO_ENTRY_POINT

// nanobind's calls, by their mangled names (C++ symbols): the positional
// one and the one with keywords.
namespace kit::detail {
using NbInternals = nanobind::detail::nb_internals;
using NbVectorcall = PyObject *(*)(NbInternals *, PyObject *, PyObject *const *, size_t, uint64_t,
                                   uint32_t);
using NbVectorcallEx = PyObject *(*)(NbInternals *, PyObject *, nanobind::detail::call_arg *,
                                     size_t, uint32_t);
static_assert(std::is_same_v<decltype(&nanobind::detail::obj_vectorcall), NbVectorcall> &&
                  std::is_same_v<decltype(&nanobind::detail::obj_vectorcall_ex), NbVectorcallEx>,
              "nanobind's call entry points changed: update their wrappers and CMakeLists.txt");
} // namespace kit::detail

#define TORVELO_NB_VECTORCALL _ZN8nanobind6detail14obj_vectorcallEPNS0_12nb_internalsEP7_objectPKS4_mmj
#define TORVELO_NB_VECTORCALL_EX                                                         \
    _ZN8nanobind6detail17obj_vectorcall_exEPNS0_12nb_internalsEP7_objectPNS0_8call_argEmj
#define TORVELO_GLUE(a, b) TORVELO_GLUE_(a, b)
#define TORVELO_GLUE_(a, b) a##b

extern "C" PyObject *TORVELO_GLUE(__real_, TORVELO_NB_VECTORCALL)(
    nanobind::detail::nb_internals *, PyObject *, PyObject *const *, size_t, uint64_t, uint32_t);
extern "C" [[gnu::used]] TORVELO_CATCHES_FORCED_UNWIND PyObject *TORVELO_GLUE(__wrap_, TORVELO_NB_VECTORCALL)(
    nanobind::detail::nb_internals *p, PyObject *base, PyObject *const *args, size_t nargsf,
    uint64_t owned, uint32_t flags) {
    return ::kit::exit_gate::parking_if_ended([&] {
        return TORVELO_GLUE(__real_, TORVELO_NB_VECTORCALL)(p, base, args, nargsf, owned, flags);
    });
}

extern "C" PyObject *TORVELO_GLUE(__real_, TORVELO_NB_VECTORCALL_EX)(
    nanobind::detail::nb_internals *, PyObject *, nanobind::detail::call_arg *, size_t, uint32_t);
extern "C" [[gnu::used]] TORVELO_CATCHES_FORCED_UNWIND PyObject *TORVELO_GLUE(__wrap_, TORVELO_NB_VECTORCALL_EX)(
    nanobind::detail::nb_internals *p, PyObject *base, nanobind::detail::call_arg *args,
    size_t nargs, uint32_t flags) {
    return ::kit::exit_gate::parking_if_ended([&] {
        return TORVELO_GLUE(__real_, TORVELO_NB_VECTORCALL_EX)(p, base, args, nargs, flags);
    });
}

#undef TORVELO_GLUE_
#undef TORVELO_GLUE
#undef TORVELO_NB_VECTORCALL_EX
#undef TORVELO_NB_VECTORCALL
