// Torvelo.helper.cache_driver.lumbrisk: `CacheInterface`, the contract of the
// cache drivers and the logic they share.
//
// A driver implements `get`, `set`, `inc`, `delete`, `clear` and `clearTag`
// (and `has`); everything else lives here and reaches the storage only
// through the driver's own operations, looked up on the driver instance at
// each call: counting down, pull and push, the batch operations, expiry
// conversion, keys and tag keys, tag sets and serialisation.
//
// Tag sets are kept in one process-wide registry, keyed by the driver class
// and the tag names joined with "-": a tag set made through one driver class
// never writes into the storage of another.
#include <torvelo/cache.hpp>

#include <cmath>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module bound at load: `time`, `datetime`, `Date`, `Arr`, `Hash`,
// `Log`, `pickle`, `TagSet`.
kit::Namespace imported;

nb::object member(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

// The text form of the option `name` (empty text when it is absent).
nb::str option_text(nb::handle self, nb::handle name) {
    return cache::text_form(cache::option_get(cache::options(self), name, KIT_NAME("")));
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

nb::object has(nb::handle, nb::handle key) {
    kit::arg_str(key, "key");
    return nb::none();
}

nb::object dec(nb::handle self, nb::handle key, nb::handle step) {
    kit::arg_str(key, "key");
    nb::object inc = member(self, KIT_NAME("inc"));
    nb::object negated = kit::owned(PyNumber_Negative(step.ptr()));
    return inc(key, negated);
}

// One tag set per driver class and joined tag names; the first request makes
// it, bound to the driver instance that asked.
nb::object tag(nb::handle self, nb::handle name) {
    PyObject *n = name.ptr();
    nb::object tags;
    if (PyList_Check(n) || PyTuple_Check(n) || PySet_Check(n)) {
        tags = nb::borrow(name); // the caller's own collection, not a copy
    } else {
        nb::list one;
        one.append(name);
        tags = std::move(one);
    }
    nb::object joined = kit::owned(PyUnicode_Join(KIT_NAME("-").ptr(), tags.ptr()));
    nb::object key = nb::make_tuple(nb::handle((PyObject *) Py_TYPE(self.ptr())), joined);
    nb::object registry = member(self, KIT_NAME("_CacheInterface__tag"));
    if (kit::check(PySequence_Contains(registry.ptr(), key.ptr())) == 0) {
        nb::object made = imported[KIT_NAME("TagSet")]("tag"_a = tags, "driver"_a = self);
        if (PyDict_CheckExact(registry.ptr())) {
            // Two first requests that meet keep the one stored first.
            PyObject *kept = PyDict_SetDefault(registry.ptr(), key.ptr(), made.ptr());
            if (!kept)
                throw nb::python_error();
            return nb::borrow(kept);
        }
        registry[key] = made;
    }
    return registry[key];
}

// `pull` and `push` read an entry and write it back: their steps run as
// one, through the driver's lock when it has one (cache::exclusive).
nb::handle pull_steps, push_steps; // made at load, kept for the process

nb::object pull_unlocked(nb::handle self, nb::handle key, nb::handle fallback) {
    if (!kit::truth(member(self, KIT_NAME("has"))(key)))
        return nb::borrow(fallback);
    nb::object value = member(self, KIT_NAME("get"))(key, fallback);
    member(self, KIT_NAME("delete"))(key);
    return value;
}

nb::object push_unlocked(nb::handle self, nb::handle key, nb::handle value) {
    nb::object collection = member(self, KIT_NAME("get"))(key, nb::list());
    PyObject *c = collection.ptr();
    if (!PyList_Check(c) && !PySet_Check(c))
        kit::raise(PyExc_TypeError, "only list/set cache can be push");
    nb::getattr(imported[KIT_NAME("Arr")], KIT_NAME("set"))(collection, value);
    member(self, KIT_NAME("set"))(key, collection);
    return nb::none();
}

nb::object pull(nb::handle self, nb::handle key, nb::handle fallback) {
    return cache::exclusive(self, pull_steps, pull_unlocked, self, key, fallback);
}

nb::object push(nb::handle self, nb::handle key, nb::handle value) {
    return cache::exclusive(self, push_steps, push_unlocked, self, key, value);
}

nb::object get_multiple(nb::handle self, nb::handle keys, nb::handle fallback) {
    nb::dict result;
    for (nb::handle key : keys)
        result[key] = member(self, KIT_NAME("get"))(key, fallback);
    return result;
}

nb::object set_multiple(nb::handle self, nb::handle values, nb::handle ttl) {
    kit::arg_dict(values, "values");
    nb::object items = nb::getattr(values, KIT_NAME("items"))();
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        if (member(self, KIT_NAME("set"))(key, value, ttl).ptr() == Py_False)
            return nb::borrow(Py_False);
    }
    return nb::borrow(Py_True);
}

nb::object delete_multiple(nb::handle self, nb::handle keys) {
    for (nb::handle key : keys)
        member(self, KIT_NAME("delete"))(key);
    return nb::borrow(Py_True);
}

// `seconds` as whole seconds, never fewer than were given: a fraction past a
// whole number of seconds rounds up to the next one, so an entry is never
// gone before its time. A negative expiry (one that has passed) keeps its
// whole seconds, truncated toward zero; but one less than a second ago
// counts as -1, since 0 would mean that it never expires.
nb::object whole_seconds(nb::handle seconds) {
    if (PyFloat_CheckExact(seconds.ptr())) {
        // The same on a double (PyLong_FromDouble truncates toward zero and
        // refuses infinities and NaN as the integer conversion does).
        double d = PyFloat_AS_DOUBLE(seconds.ptr());
        if (d < 0 && d > -1)
            return nb::int_(-1);
        return kit::owned(PyLong_FromDouble(d > 0 ? std::ceil(d) : d));
    }
    nb::object whole = kit::owned(PyNumber_Long(seconds.ptr()));
    if (PyLong_Check(seconds.ptr()))
        return whole;
    // Whether `seconds` is above (below) its whole part; a number that cannot
    // be ordered leaves its integer form as it is.
    auto compare = [&](nb::handle than, int op) {
        int result = PyObject_RichCompareBool(seconds.ptr(), than.ptr(), op);
        if (result < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError))
                throw nb::python_error();
            PyErr_Clear();
            return 0;
        }
        return result;
    };
    if (compare(whole, Py_GT)) {
        nb::int_ one(1);
        return kit::owned(PyNumber_Add(whole.ptr(), one.ptr()));
    }
    if (kit::truth(whole) || !compare(whole, Py_LT))
        return whole;
    return nb::int_(-1);
}

// Seconds from now to a moment given as text, a date-time or a date; any
// other value is taken as a number of seconds. Text that cannot be read as
// a date and time is refused: it would count as the start of 1970 and
// remove the entry.
nb::object get_expire_time(nb::handle, nb::handle expire) {
    PyObject *e = expire.ptr();
    if (PyLong_CheckExact(e))
        return nb::borrow(expire);
    // A datetime.datetime is a datetime.date too.
    if (PyUnicode_Check(e) ||
        kit::is_instance(expire, imported[KIT_NAME("datetime")].attr("date"))) {
        nb::object moment = nb::getattr(imported[KIT_NAME("Date")], KIT_NAME("strtotime"))(expire);
        // What was read gives a timestamp (a float); unread text gives the
        // integer 0.
        if (PyUnicode_Check(e) && PyLong_CheckExact(moment.ptr()) && !kit::truth(moment))
            kit::raise(PyExc_ValueError, "expiry %R cannot be read as a date and time", e);
        nb::object now = nb::getattr(imported[KIT_NAME("time")], KIT_NAME("time"))();
        return whole_seconds(kit::owned(PyNumber_Subtract(moment.ptr(), now.ptr())));
    }
    return whole_seconds(expire);
}

nb::object get_cache_key(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    nb::str prefix = option_text(self, KIT_NAME("prefix"));
    return kit::result_str(nb::object(kit::concat(prefix, cache::text_form(key))));
}

nb::object get_tag_key(nb::handle self, nb::handle tag) {
    nb::str prefix = option_text(self, KIT_NAME("tag_prefix"));
    nb::object digest = nb::getattr(imported[KIT_NAME("Hash")], KIT_NAME("md5"))(tag);
    return kit::concat(prefix, digest);
}

nb::object get_tag_items(nb::handle self, nb::handle tag) {
    nb::object tag_key = member(self, KIT_NAME("getTagKey"))(tag);
    return kit::result_list(member(self, KIT_NAME("get"))(tag_key, nb::list()));
}

nb::object serialize(nb::handle, nb::handle data) {
    return nb::getattr(imported[KIT_NAME("pickle")], KIT_NAME("dumps"))(data);
}

nb::object unserialize(nb::handle, nb::handle data) {
    return nb::getattr(imported[KIT_NAME("pickle")], KIT_NAME("loads"))(data);
}

} // namespace

NB_MODULE(lumbrisk, m) {
    imported.bind(m);
    m.attr("time") = nb::module_::import_("time");
    nb::object abc = nb::module_::import_("abc");
    m.attr("ABCMeta") = abc.attr("ABCMeta");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("datetime") = nb::module_::import_("datetime");
    nb::object helper = nb::module_::import_("Torvelo.helper");
    for (const char *name : {"Date", "Arr", "Hash", "Log"})
        m.attr(name) = helper.attr(name);
    // The fast pickle module first, the standard one when it cannot be had.
    m.attr("pickle") = kit::catching([] { return nb::object(nb::module_::import_("_pickle")); },
                                     [](nb::python_error &) {
                                         return nb::object(nb::module_::import_("pickle"));
                                     });
    m.attr("TagSet") = kit::import_relative(m, ".sivmark").attr("TagSet");

    pull_steps = nb::cpp_function(kit::guarded(pull_unlocked), nb::name("pull"), "self"_a.none(),
                                  "key"_a.none(), "default"_a.none())
                     .release();
    push_steps = nb::cpp_function(kit::guarded(push_unlocked), nb::name("push"), "self"_a.none(),
                                  "key"_a.none(), "value"_a.none())
                     .release();

    auto self_key = "key"_a.none();
    kit::Class(m, "CacheInterface", nb::tuple(), kit::abc_meta())
        .doc("缓存读取次数\n:type: int")
        .attr("readTimes", nb::int_(0))
        .attr("writeTimes", nb::int_(0))
        .attr("options", nb::dict())
        .attr("_CacheInterface__tag", nb::dict())
        .abstract("get", "self, key: str, default=None", cache::doc::GET)
        .abstract("set", "self, key, value, expire=None",
                  "设置缓存\n"
                  ":param key: 缓存变量名\n"
                  ":param value: 存储数据\n"
                  ":param expire: 有效时间（秒），None 为默认有效期\n"
                  ":return: bool",
                  "bool")
        .abstract("inc", "self, key: str, step=1", cache::doc::INC, "Union[bool, int, float]")
        .method("dec", dec, self_key, "step"_a.none() = 1,
                nb::sig("def dec(self, key: str, step=1) -> Union[bool, int, float]"),
                "自减\n"
                ":param key: 缓存变量名\n"
                ":param step: 步长\n"
                ":return: false|int|float")
        .abstract("delete", "self, key: str", cache::doc::DELETE, "bool")
        .abstract("clear", "self", cache::doc::CLEAR, "bool")
        .method("has", has, self_key,
                nb::sig("def has(self, key: str) -> bool"), cache::doc::HAS)
        .method("tag", tag, "name"_a.none(),
                nb::sig("def tag(self, name) -> TagSet"),
                "缓存标题\n"
                ":param name: 标签名（一个，或标签名的列表、元组、集合）\n"
                ":return: TagSet")
        .method("pull", pull, self_key, "default"_a.none() = nb::none(),
                nb::sig("def pull(self, key, default=None)"),
                "读取缓存并删除\n"
                ":param key: 缓存变量名\n"
                ":param default: 默认值\n"
                ":return: mixed")
        .method("push", push, self_key, "value"_a.none(),
                nb::sig("def push(self, key, value)"),
                "追加（数组）缓存\n"
                ":param key: 缓存变量名\n"
                ":param value: 存储数据\n"
                ":return: None")
        .method("getMultiple", get_multiple, "keys"_a.none(), "default"_a.none() = nb::none(),
                nb::sig("def getMultiple(self, keys, default=None)"), cache::doc::GET_MULTIPLE)
        .method("setMultiple", set_multiple, "values"_a.none(), "ttl"_a.none() = nb::none(),
                nb::sig("def setMultiple(self, values: dict, ttl=None)"),
                "写入缓存\n"
                ":param values: 缓存数据（缓存变量名 => 存储数据）\n"
                ":param ttl: 有效时间（秒），None 为默认有效期\n"
                ":return: bool")
        .method("deleteMultiple", delete_multiple, "keys"_a.none(),
                nb::sig("def deleteMultiple(self, keys)"), cache::doc::DELETE_MULTIPLE)
        .method("getExpireTime", get_expire_time, "expire"_a.none(),
                nb::sig("def getExpireTime(self, expire) -> int"),
                "获取有效期\n"
                ":param expire: 有效期（秒数，或日期时间）\n"
                ":return: int")
        .method("getCacheKey", get_cache_key, self_key,
                nb::sig("def getCacheKey(self, key: str) -> str"), cache::doc::GET_CACHE_KEY)
        .method("getTagKey", get_tag_key, "tag"_a.none(),
                nb::sig("def getTagKey(self, tag) -> str"),
                "获取实际标签名\n"
                ":param tag: 标签名\n"
                ":return: str")
        .abstract("clearTag", "self, keys", cache::doc::CLEAR_TAG)
        .method("getTagItems", get_tag_items, "tag"_a.none(),
                nb::sig("def getTagItems(self, tag) -> list"),
                "获取标签包含的缓存标识\n"
                ":param tag: 标签名\n"
                ":return: list")
        .method("serialize", serialize, "data"_a.none(),
                nb::sig("def serialize(self, data)"),
                "序列化数据\n"
                ":param data: 数据\n"
                ":return: bytes")
        .method("unserialize", unserialize, "data"_a.none(),
                nb::sig("def unserialize(self, data)"),
                "反序列化数据\n"
                ":param data: 序列化的数据\n"
                ":return: mixed")
        .finish();
}
