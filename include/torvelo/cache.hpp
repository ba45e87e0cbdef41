// Pieces shared by the cache modules (lumbrisk, gostrel, nembrook, sivmark,
// yorrel): reading the driver's options, telling whether an operation of the
// driver is still the module's own, so that it can be run directly, the
// documentation texts several cache classes give their operations, and the
// operations the storage drivers declare alike.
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

    // Operation `op` on `args`: the module's own `fn` while the class keeps
    // it, else the instance's replacement.
    template <typename F, typename... A>
    nb::object call(nb::handle self, int op, F fn, const A &...args) const {
        if (is_own(self, op))
            return fn(self, args...);
        return member(self, op)(args...);
    }

private:
    PyObject *names_[N] = {};
    PyObject *own_[N] = {};
};

// The TTL of an expiry as the driver's `getExpireTime` gives it. While the
// driver's class keeps the contract's operation, a plain integer is its own
// TTL (the contract gives `int(expire)`), so no call is made for it.
class ExpireTime {
public:
    nb::object operator()(nb::handle self, nb::handle expire) const {
        if (PyLong_CheckExact(expire.ptr()) && contract_.held_by((PyObject *) Py_TYPE(self.ptr())))
            return nb::borrow(expire);
        return nb::getattr(self, KIT_NAME("getExpireTime"))(expire);
    }

private:
    kit::OwnOperation contract_{"Torvelo.helper.cache_driver.lumbrisk", "CacheInterface",
                                "getExpireTime"};
};

// Runs steps that read an entry and write it back as one: through the
// driver's `_locked` when it has one (the file driver does: it holds the
// lock of its cache directory meanwhile), calling `steps` (a function made
// once for the process) with `args`; else `direct(args...)` at once.
template <typename F, typename... A>
nb::object exclusive(nb::handle driver, nb::handle steps, F direct, const A &...args) {
    nb::object locked = kit::optional_attr(driver, KIT_NAME("_locked"));
    if (!locked.is_valid())
        return direct(args...);
    return locked(steps, args...);
}

// The documentation texts of operations that more than one cache class
// declares with the same words.
namespace doc {
inline constexpr const char GET[] = "获取缓存\n"
                                    ":param key: 缓存变量名\n"
                                    ":param default: 默认值\n"
                                    ":return: mixed";
inline constexpr const char INC[] = "自增\n"
                                    ":param key: 缓存变量名\n"
                                    ":param step: 步长\n"
                                    ":return: false|int|float";
inline constexpr const char GET_MULTIPLE[] = "获取多个缓存\n"
                                             ":param keys: 缓存变量名的序列\n"
                                             ":param default: 默认值\n"
                                             ":return: dict";
inline constexpr const char DELETE_MULTIPLE[] = "删除多个缓存\n"
                                                ":param keys: 缓存变量名的序列\n"
                                                ":return: bool";
inline constexpr const char DELETE[] = "删除缓存\n"
                                       ":param key: 缓存变量名\n"
                                       ":return: bool";
inline constexpr const char CLEAR[] = "清空缓存\n"
                                      ":return: bool";
inline constexpr const char HAS[] = "缓存是否存在？\n"
                                    ":param key: 缓存变量名\n"
                                    ":return: bool";
inline constexpr const char CLEAR_TAG[] = "删除缓存标签\n"
                                          ":param keys: 缓存标识列表\n"
                                          ":return: None";
inline constexpr const char GET_CACHE_KEY[] = "获取实际的缓存标识\n"
                                              ":param key: 缓存变量名\n"
                                              ":return: str";
} // namespace doc

// The operations a storage driver (FileDriver, MemoryDriver) declares just
// as the other does: its own functions, and the declared signature of its
// `clear`.
struct StorageOps {
    nb::object (*get_raw)(nb::handle self, nb::handle key);
    nb::object (*get)(nb::handle self, nb::handle key, nb::handle fallback);
    nb::object (*set)(nb::handle self, nb::handle key, nb::handle value, nb::handle expire);
    nb::object (*inc)(nb::handle self, nb::handle key, nb::handle step);
    nb::object (*dec)(nb::handle self, nb::handle key, nb::handle step);
    nb::object (*delete_)(nb::handle self, nb::handle key);
    nb::object (*clear)(nb::handle self);
    const char *clear_sig;
    nb::object (*has)(nb::handle self, nb::handle key);
};

// Adds `getRaw`, `get`, `set`, `inc`, `dec`, `delete`, `clear` and `has`,
// in that order.
inline kit::Class &storage_operations(kit::Class &cls, const StorageOps &ops) {
    using namespace nb::literals;
    auto key = "key"_a.none();
    return cls
        .method("getRaw", ops.get_raw, key,
                nb::sig("def getRaw(self, key: str)"),
                "获取缓存数据\n"
                ":param key: 缓存变量名\n"
                ":return: dict|None")
        .method("get", ops.get, key, "default"_a.none() = nb::none(),
                nb::sig("def get(self, key: str, default=None)"), doc::GET)
        .method("set", ops.set, key, "value"_a.none(), "expire"_a.none() = nb::none(),
                nb::sig("def set(self, key, value, expire=None) -> bool"),
                "设置缓存\n"
                ":param key: 缓存变量名\n"
                ":param value: 存储数据\n"
                ":param expire: 有效时间（秒），None 为默认有效期，0 为永久\n"
                ":return: bool")
        .method("inc", ops.inc, key, "step"_a.none() = 1,
                nb::sig("def inc(self, key: str, step=1)"),
                "自增缓存（针对数值缓存）\n"
                ":param key: 缓存变量名\n"
                ":param step: 步长\n"
                ":return: false|int|float")
        .method("dec", ops.dec, key, "step"_a.none() = 1,
                nb::sig("def dec(self, key: str, step=1)"),
                "自减缓存（针对数值缓存）\n"
                ":param key: 缓存变量名\n"
                ":param step: 步长\n"
                ":return: false|int|float")
        .method("delete", ops.delete_, key,
                nb::sig("def delete(self, key: str) -> bool"), doc::DELETE)
        .method("clear", ops.clear, nb::sig(ops.clear_sig), doc::CLEAR)
        .method("has", ops.has, key,
                nb::sig("def has(self, key: str) -> bool"), doc::HAS);
}

} // namespace cache
