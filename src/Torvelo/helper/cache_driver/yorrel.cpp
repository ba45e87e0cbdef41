// Torvelo.helper.cache_driver.yorrel: `RedisDriver`, a cache driver that
// keeps nothing yet. It can be constructed with its settings and answers every
// cache operation with none after checking the declared argument types; no
// server is contacted.
#include <torvelo/cache.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Keeps the caller's own config object on the instance, None included, with no type check and no
// merging into class-level options as `MemoryDriver` does. A later change to a dict passed here
// therefore shows through `self.config`.
void init(nb::handle self, nb::handle config) {
    nb::setattr(self, KIT_NAME("config"), config);
}

// An operation that only checks its text `key`.
nb::object keyed(nb::handle key) {
    // `get`, `inc`, `delete` and `has` all come through here, so they share one argument check.
    // `set` bypasses it, in line with its signature, which declares no type for `key`.
    kit::arg_str(key, "key");
    return nb::none();
}

} // namespace

NB_MODULE(yorrel, m) {
    // The base has to be fetched before the class is built, since it goes into the bases tuple
    // below. If the import or the attribute lookup fails, the exception ends the module's load
    // before any class exists.
    nb::object base = kit::import_relative(m, ".lumbrisk").attr("CacheInterface");
    m.attr("CacheInterface") = base;

    // One annotation serves every method that takes a key. `.none()` lets None past nanobind's own
    // argument check, so for the methods using `keyed` it is `arg_str` that judges it.
    auto key = "key"_a.none();
    // Each lambda's first handle is `self` and has no annotation; the annotations start at the
    // second parameter. `get` thus takes three handles but lists two, `key` and `default`. Adding
    // a parameter means adding its annotation in the same position.
    kit::Class(m, "RedisDriver", nb::make_tuple(base), kit::abc_meta())
        .method("__init__", init, "config"_a.none() = nb::none(),
                nb::sig("def __init__(self, config=None)"),
                "构造器\n"
                ":param config: 连接设置")
        .method("get", [](nb::handle, nb::handle k, nb::handle) { return keyed(k); }, key,
                "default"_a.none() = nb::none(),
                nb::sig("def get(self, key: str, default=None)"), cache::doc::GET)
        .method("set", [](nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
                key, "value"_a.none(), "ttl"_a.none() = nb::none(),
                nb::sig("def set(self, key, value, ttl=None)"),
                "设置缓存\n"
                ":param key: 缓存变量名\n"
                ":param value: 存储数据\n"
                ":param ttl: 有效时间（秒）\n"
                ":return: bool")
        .method("inc", [](nb::handle, nb::handle k, nb::handle) { return keyed(k); }, key,
                "step"_a.none() = 1,
                nb::sig("def inc(self, key: str, step: int = 1) -> Union[bool, int, float]"),
                cache::doc::INC)
        .method("delete", [](nb::handle, nb::handle k) { return keyed(k); }, key,
                nb::sig("def delete(self, key: str)"), cache::doc::DELETE)
        .method("clear", [](nb::handle) { return nb::none(); },
                nb::sig("def clear(self)"), cache::doc::CLEAR)
        .method("getMultiple", [](nb::handle, nb::handle, nb::handle) { return nb::none(); },
                "keys"_a.none(), "default"_a.none() = nb::none(),
                nb::sig("def getMultiple(self, keys, default=None)"), cache::doc::GET_MULTIPLE)
        .method("setMultiple",
                [](nb::handle, nb::handle values, nb::handle) {
                    // Only the container is checked; its keys and values are not visited.
                    kit::arg_dict(values, "values");
                    return nb::none();
                },
                "values"_a.none(), "ttl"_a.none() = nb::none(),
                nb::sig("def setMultiple(self, values: dict, ttl=None)"),
                "设置多个缓存\n"
                ":param values: 缓存数据（缓存变量名 => 存储数据）\n"
                ":param ttl: 有效时间（秒）\n"
                ":return: bool")
        .method("deleteMultiple", [](nb::handle, nb::handle) { return nb::none(); },
                "keys"_a.none(),
                nb::sig("def deleteMultiple(self, keys)"), cache::doc::DELETE_MULTIPLE)
        .method("has", [](nb::handle, nb::handle k) { return keyed(k); }, key,
                nb::sig("def has(self, key: str) -> bool"), cache::doc::HAS)
        .method("clearTag", [](nb::handle, nb::handle) { return nb::none(); }, "keys"_a.none(),
                nb::sig("def clearTag(self, keys)"), cache::doc::CLEAR_TAG)
        .finish();
}
