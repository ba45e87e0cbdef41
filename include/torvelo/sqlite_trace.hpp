// The last statement of a SQLite driver, as SQLite itself traced it.
//
// The SQLite driver has SQLite call a C++ function at the start of every
// statement of its links (no interpreter lock is taken there, no Python
// object made); the text is kept in a record and becomes the driver's
// `_queryStr` only when that is read, through `flush`. The record lives on
// the driver as the attribute `_traceRecord`: a capsule whose pointer is the
// record and whose context is the function that hands out the text not yet
// taken (a new reference, or null with no error set when there is none).
// Only the module that makes the record knows its layout.
#pragma once

#include <torvelo/kit.hpp>

namespace kit::sqlite_trace {

constexpr const char *CAPSULE = "torvelo.sqlite_trace";

using Take = PyObject *(*) (void *record);

// Writes the text traced since the last flush, if any, into the driver's
// `_queryStr`. Returns -1 with an error set on failure.
inline int flush(PyObject *driver) {
    PyObject *held = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(driver, KIT_NAME("_traceRecord").ptr(), &held);
#else
    int found = _PyObject_LookupAttr(driver, KIT_NAME("_traceRecord").ptr(), &held);
#endif
    if (found <= 0)
        return found;
    int status = 0;
    if (PyCapsule_IsValid(held, CAPSULE)) {
        auto take = reinterpret_cast<Take>(PyCapsule_GetContext(held));
        void *record = PyCapsule_GetPointer(held, CAPSULE);
        if (PyObject *text = take ? take(record) : nullptr) {
            status = PyObject_SetAttr(driver, KIT_NAME("_queryStr").ptr(), text);
            Py_DECREF(text);
        } else if (PyErr_Occurred()) {
            status = -1;
        }
    }
    Py_DECREF(held);
    return status;
}

} // namespace kit::sqlite_trace
