// Pieces shared by the cache driver modules (lumbrisk, gostrel, nembrook):
// reading the driver's options and telling whether an operation of the
// driver is still the module's own, so that it can be run directly.
#pragma once

#include <torvelo/kit.hpp>

namespace cache {

namespace nb = nanobind;

// `options.get(name, fallback)`; a plain mapping is read directly.
inline nb::object option_get(nb::handle options, nb::handle name, nb::handle fallback) {
    if (PyDict_CheckExact(options.ptr())) {
        PyObject *found = PyDict_GetItemWithError(options.ptr(), name.ptr());
        if (found)
            return nb::borrow(found);
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(fallback);
    }
    return nb::getattr(options, KIT_NAME("get"))(name, fallback);
}

// `options[name]`.
inline nb::object option_item(nb::handle options, nb::handle name) {
    return kit::owned(PyObject_GetItem(options.ptr(), name.ptr()));
}

// The driver's options mapping, found through the instance.
inline nb::object options(nb::handle self) { return nb::getattr(self, KIT_NAME("options")); }

// `str(value)`, without a call for what is text already.
inline nb::str text_form(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return nb::borrow<nb::str>(value);
    return nb::borrow<nb::str>(kit::owned(PyObject_Str(value.ptr())));
}

// A module's own operations, remembered once its class exists. An operation
// that a subclass (or an assignment to the class) has not replaced is run as
// C++ directly; a replaced one is called through the instance.
template <int N> class OwnOps {
public:
    void remember(nb::handle cls, const char *const (&names)[N]) {
        for (int i = 0; i < N; ++i) {
            names_[i] = kit::intern(names[i]).ptr();
            PyObject *fn = kit::class_entry(cls, names_[i]);
            Py_XINCREF(fn); // kept for the life of the process
            own_[i] = fn;
        }
    }

    bool is_own(nb::handle self, int op) const {
        return kit::class_entry((PyObject *) Py_TYPE(self.ptr()), names_[op]) == own_[op];
    }

    nb::object member(nb::handle self, int op) const { return nb::getattr(self, names_[op]); }

private:
    PyObject *names_[N] = {};
    PyObject *own_[N] = {};
};

// The TTL of an expiry as the driver's `getExpireTime` gives it. While the
// driver keeps the contract's operation, a plain integer is its own TTL (the
// contract gives `int(expire)`), so no call is made for it.
class ExpireTime {
public:
    void remember(nb::handle contract) {
        contract_ = kit::class_entry(contract, KIT_NAME("getExpireTime"));
        Py_XINCREF(contract_); // kept for the life of the process
    }

    nb::object operator()(nb::handle self, nb::handle expire) const {
        if (PyLong_CheckExact(expire.ptr()) &&
            kit::class_entry((PyObject *) Py_TYPE(self.ptr()), KIT_NAME("getExpireTime")) == contract_)
            return nb::borrow(expire);
        return nb::getattr(self, KIT_NAME("getExpireTime"))(expire);
    }

private:
    PyObject *contract_ = nullptr;
};

} // namespace cache
