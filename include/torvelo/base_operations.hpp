// Some operations of the driver base, `BaseDriver`, are done by its callers
// themselves, without the call, while a driver still has the base's own
// (see `kit::Attributes::runs_own`). This finds those operations.
#pragma once

#include <torvelo/kit.hpp>

namespace kit {

namespace nb = nanobind;

// The driver base's own `getConnection`, `getConfig`, `ping` and `execute`,
// taken from the loaded base class when first needed (kept for the life of
// the process); all null while the base is not loaded.
struct BaseOperations {
    PyObject *get_connection = nullptr, *get_config = nullptr, *ping = nullptr, *execute = nullptr;
};

inline const BaseOperations &base_operations() {
    static BaseOperations found;
    static bool looked = false;
    if (!looked) {
        PyObject *module = PyImport_GetModule(KIT_NAME("Torvelo.database.driver.karnoth").ptr());
        if (!module) {
            PyErr_Clear();
            return found;
        }
        nb::object held = nb::steal(module);
        nb::object dict = nb::getattr(nb::getattr(held, KIT_NAME("BaseDriver")), KIT_NAME("__dict__"));
        found.get_connection = nb::object(dict[KIT_NAME("getConnection")]).release().ptr();
        found.get_config = nb::object(dict[KIT_NAME("getConfig")]).release().ptr();
        found.ping = nb::object(dict[KIT_NAME("ping")]).release().ptr();
        found.execute = nb::object(dict[KIT_NAME("execute")]).release().ptr();
        looked = true;
    }
    return found;
}

} // namespace kit
