// Some operations of the driver base, `BaseDriver`, are done by its callers
// themselves, without the call, while a driver still has the base's own
// (see `kit::OwnOperation::runs_on`). These are those operations.
#pragma once

#include <torvelo/kit.hpp>

namespace kit::base {

constexpr const char *MODULE = "Torvelo.database.driver.karnoth";

inline OwnOperation get_connection{MODULE, "BaseDriver", "getConnection"};
inline OwnOperation get_config{MODULE, "BaseDriver", "getConfig"};
inline OwnOperation ping{MODULE, "BaseDriver", "ping"};
inline OwnOperation execute{MODULE, "BaseDriver", "execute"};
inline OwnOperation prepare_sql{MODULE, "BaseDriver", "prepareSQL"};

inline OwnOperation str_empty{"Torvelo.helper._vosk", "Str", "empty"};
inline OwnOperation arr_get_ignore_case{"Torvelo.helper._tervik", "Arr", "getIgnoreCase"};

// Whether the base's own `getConfig` finds a setting whose key is text that
// is not blank, stored under that very key, in the settings mapping without
// asking anyone: while `Str.empty` and `Arr.getIgnoreCase`, as the driver
// base's module binds them, are the library's own.
inline bool reads_settings_directly() {
    static PyObject *names = nullptr;  // the base module's dict, held for good
    if (!names) {
        PyObject *module = PyImport_GetModule(KIT_NAME(MODULE).ptr());
        if (!module) {
            PyErr_Clear();
            return false;
        }
        names = PyModule_GetDict(module);  // the module itself is kept
        if (!names) {
            PyErr_Clear();
            Py_DECREF(module);
            return false;
        }
    }
    PyObject *str = PyDict_GetItemWithError(names, KIT_NAME("Str").ptr());
    PyObject *arr = str ? PyDict_GetItemWithError(names, KIT_NAME("Arr").ptr()) : nullptr;
    if (!arr) {
        PyErr_Clear();
        return false;
    }
    return str_empty.held_by(str) && arr_get_ignore_case.held_by(arr);
}

} // namespace kit::base
