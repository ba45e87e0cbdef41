// Torvelo.helper.cache_driver.sivmark: `TagSet`, a group of tag names bound
// to one cache driver.
//
// Writing through a tag set stores the entry with the driver and records its
// full key in the index of each tag name (an ordinary cache entry under the
// name's tag key); clearing the tag set deletes the recorded entries and then
// the indexes. All storage work goes through members of the driver, looked
// up on it at each call, so a driver subclass's overrides apply.
#include <torvelo/cache.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object names(nb::handle self) { return nb::getattr(self, KIT_NAME("_tag")); }
nb::object handler(nb::handle self) { return nb::getattr(self, KIT_NAME("_handler")); }

void init(nb::handle self, nb::handle tag, nb::handle driver) {
    nb::setattr(self, KIT_NAME("_tag"), tag);
    nb::setattr(self, KIT_NAME("_handler"), driver);
}

// Records the full key of the entry stored under `name` in the index of
// every tag name.
nb::object append(nb::handle self, nb::handle name) {
    nb::object driver = handler(self);
    nb::object full_key = nb::getattr(driver, KIT_NAME("getCacheKey"))("key"_a = name);
    for (nb::handle tag : names(self)) {
        nb::object tag_key = nb::getattr(driver, KIT_NAME("getTagKey"))(tag);
        nb::getattr(driver, KIT_NAME("push"))(tag_key, full_key);
    }
    return nb::none();
}

nb::object set(nb::handle self, nb::handle key, nb::handle value, nb::handle expire) {
    nb::getattr(handler(self), KIT_NAME("set"))(key, value, expire);
    nb::getattr(self, KIT_NAME("append"))(key);
    return nb::borrow(Py_True);
}

nb::object set_multiple(nb::handle self, nb::handle values, nb::handle ttl) {
    kit::arg_dict(values, "values");
    nb::object items = nb::getattr(values, KIT_NAME("items"))();
    nb::object set_ = nb::getattr(self, KIT_NAME("set"));
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        if (set_(key, value, ttl).ptr() == Py_False)
            return nb::borrow(Py_False);
    }
    return nb::borrow(Py_True);
}

// Deletes the entries recorded under each tag name, then the name's index.
nb::object clear_unlocked(nb::handle self, nb::handle driver) {
    for (nb::handle tag : names(self)) {
        nb::object items = nb::getattr(driver, KIT_NAME("getTagItems"))(tag);
        nb::getattr(driver, KIT_NAME("clearTag"))(items);
        nb::object tag_key = nb::getattr(driver, KIT_NAME("getTagKey"))(tag);
        nb::getattr(driver, KIT_NAME("delete"))(tag_key);
    }
    return nb::borrow(Py_True);
}

nb::handle clear_steps; // made at load, kept for the process

// An index read, emptied and deleted by one clearing must not take in a key
// recorded meanwhile (which would then survive the next clearing): the
// steps hold the driver's lock when it has one.
nb::object clear(nb::handle self) {
    nb::object driver = handler(self);
    return cache::exclusive(driver, clear_steps, clear_unlocked, self, driver);
}

} // namespace

NB_MODULE(sivmark, m) {
    clear_steps = nb::cpp_function(kit::guarded(clear_unlocked), nb::name("clear"),
                                   "self"_a.none(), "driver"_a.none())
                      .release();
    kit::Class(m, "TagSet")
        .attr("_tag", nb::none())
        .attr("_handler", nb::none())
        .method("__init__", init, "tag"_a.none(), "driver"_a.none(),
                nb::sig("def __init__(self, tag, driver)"),
                "构造器\n"
                ":param tag: 缓存标签（标签名的列表、元组或集合）\n"
                ":param driver: 缓存驱动")
        .method("set", set, "key"_a.none(), "value"_a.none(), "expire"_a.none() = nb::none(),
                nb::sig("def set(self, key, value, expire=None) -> bool"),
                "写入缓存\n"
                ":param key: 缓存变量名\n"
                ":param value: 存储数据\n"
                ":param expire: 有效时间（秒），None 为驱动的默认有效期\n"
                ":return: bool")
        .method("setMultiple", set_multiple, "values"_a.none(), "ttl"_a.none() = nb::none(),
                nb::sig("def setMultiple(self, values: dict, ttl=None) -> bool"),
                "写入缓存\n"
                ":param values: 缓存数据（缓存变量名 => 存储数据）\n"
                ":param ttl: 有效时间（秒），None 为驱动的默认有效期\n"
                ":return: bool")
        .method("append", append, "name"_a.none(),
                nb::sig("def append(self, name)"),
                "追加缓存标识到标签\n"
                ":param name: 缓存变量名\n"
                ":return: None")
        .method("clear", clear,
                nb::sig("def clear(self) -> bool"), cache::doc::CLEAR)
        .finish();
}
