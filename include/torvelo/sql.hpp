// What the SQL drivers share about statement text.
#pragma once

#include <nanobind/nanobind.h>

namespace kit {

namespace nb = nanobind;

// For a statement whose link could not be opened: the error the failed
// opening recorded as the driver's last error is raised again, so the caller
// learns why (a ConnectionError when none was recorded).
[[noreturn]] inline void raise_unopened(nb::handle driver) {
    nb::object error = nb::getattr(driver, "_error", nb::none());
    if (PyExceptionInstance_Check(error.ptr()))
        PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
    else
        PyErr_SetString(PyExc_ConnectionError, "数据库连接失败");
    throw nb::python_error();
}

// Whether a statement is a write: after leading white space and SQL
// comments ("-- …" and "# …" to the end of the line, "/* … */"), its text
// begins, in any letter case, with INSERT, UPDATE, DELETE or REPLACE.
// Anything that is not a str is no write.
inline bool is_write_statement(nb::handle sql) {
    PyObject *s = sql.ptr();
    if (!PyUnicode_Check(s))
        return false;
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? PyUnicode_READ(kind, data, i) : 0; };

    Py_ssize_t i = 0;
    for (;;) {
        while (i < n && Py_UNICODE_ISSPACE(at(i)))
            ++i;
        if ((at(i) == '-' && at(i + 1) == '-') || at(i) == '#') {
            while (i < n && at(i) != '\n')
                ++i;
        } else if (at(i) == '/' && at(i + 1) == '*') {
            i += 2;
            while (i < n && !(at(i) == '*' && at(i + 1) == '/'))
                ++i;
            i = i < n ? i + 2 : n;
        } else {
            break;
        }
    }

    static const char *const words[] = {"insert", "update", "delete", "replace"};
    for (const char *word : words) {
        Py_ssize_t j = 0;
        while (word[j] && i + j < n) {
            Py_UCS4 c = at(i + j);
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            if (c != (Py_UCS4) word[j])
                break;
            ++j;
        }
        if (!word[j])
            return true;
    }
    return false;
}

} // namespace kit
