// Torvelo.helper.cache_driver.yorrel: `RedisDriver`, a cache driver that
// keeps nothing yet. It can be constructed with its settings and answers every
// cache operation with none after checking the declared argument types; no
// server is contacted.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

void init(nb::handle self, nb::handle config) {
    nb::setattr(self, KIT_NAME("config"), config);
}

// An operation that only checks its text `key`.
nb::object keyed(nb::handle key) {
    kit::arg_str(key, "key");
    return nb::none();
}

} // namespace

NB_MODULE(yorrel, m) {
    nb::object base = kit::import_relative(m, ".lumbrisk").attr("CacheInterface");
    m.attr("CacheInterface") = base;

    auto key = "key"_a.none();
    kit::Class(m, "RedisDriver", nb::make_tuple(base), kit::abc_meta())
        .method("__init__", init, "config"_a.none() = nb::none(),
                nb::sig("def __init__(self, config=None)"),
                "构造器\n"
                ":param config: 连接设置")
        .method("get", [](nb::handle, nb::handle k, nb::handle) { return keyed(k); }, key,
                "default"_a.none() = nb::none(),
                nb::sig("def get(self, key: str, default=None)"),
                "获取缓存\n"
                ":param key: 缓存变量名\n"
                ":param default: 默认值\n"
                ":return: mixed")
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
                "自增\n"
                ":param key: 缓存变量名\n"
                ":param step: 步长\n"
                ":return: false|int|float")
        .method("delete", [](nb::handle, nb::handle k) { return keyed(k); }, key,
                nb::sig("def delete(self, key: str)"),
                "删除缓存\n"
                ":param key: 缓存变量名\n"
                ":return: bool")
        .method("clear", [](nb::handle) { return nb::none(); },
                nb::sig("def clear(self)"),
                "清空缓存\n"
                ":return: bool")
        .method("getMultiple", [](nb::handle, nb::handle, nb::handle) { return nb::none(); },
                "keys"_a.none(), "default"_a.none() = nb::none(),
                nb::sig("def getMultiple(self, keys, default=None)"),
                "获取多个缓存\n"
                ":param keys: 缓存变量名的序列\n"
                ":param default: 默认值\n"
                ":return: dict")
        .method("setMultiple",
                [](nb::handle, nb::handle values, nb::handle) {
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
                nb::sig("def deleteMultiple(self, keys)"),
                "删除多个缓存\n"
                ":param keys: 缓存变量名的序列\n"
                ":return: bool")
        .method("has", [](nb::handle, nb::handle k) { return keyed(k); }, key,
                nb::sig("def has(self, key: str) -> bool"),
                "缓存是否存在？\n"
                ":param key: 缓存变量名\n"
                ":return: bool")
        .method("clearTag", [](nb::handle, nb::handle) { return nb::none(); }, "keys"_a.none(),
                nb::sig("def clearTag(self, keys)"),
                "删除缓存标签\n"
                ":param keys: 缓存标识列表\n"
                ":return: None")
        .finish();
}
