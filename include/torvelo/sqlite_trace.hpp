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

namespace nb = nanobind;

constexpr const char *CAPSULE = "torvelo.sqlite_trace";

using Take = PyObject *(*) (void *record);

// The driver's record capsule, or a null object while it has none.
inline nb::object held_record(nb::handle driver) {
    nb::object held = optional_attr(driver, KIT_NAME("_traceRecord"));
    if (held.is_valid() && PyCapsule_IsValid(held.ptr(), CAPSULE))
        return held;
    return nb::object();
}

// Writes the text traced since the last flush, if any, into the driver's
// `_queryStr`.
inline void flush(nb::handle driver) {
    nb::object held = held_record(driver);
    if (!held.is_valid())
        return;
    auto take = reinterpret_cast<Take>(PyCapsule_GetContext(held.ptr()));
    void *record = PyCapsule_GetPointer(held.ptr(), CAPSULE);
    if (PyObject *text = take ? take(record) : nullptr)
        nb::setattr(driver, KIT_NAME("_queryStr"), nb::steal(text));
    else if (PyErr_Occurred())
        throw nb::python_error();
}

} // namespace kit::sqlite_trace
