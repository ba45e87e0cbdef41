// Torvelo.helper.cache_driver.nembrook: `MemoryDriver`, the cache driver that
// keeps its entries in the memory of the running process.
//
// All instances share one store, `_MemoryDriver__DATAS`, made when the module
// is loaded: full key (the MD5 digest of the prefix, "." and the key) to an
// entry tuple (write time as the clock gave it, TTL, value). The value is the
// caller's object itself, neither copied nor serialised. An entry whose TTL
// is not 0 is stale once the current time minus the TTL passes its write
// time; the read that meets a stale entry removes it.
#include <torvelo/cache.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module bound at load: `CacheInterface`, `Hash`, `Log`, `time`.
kit::Namespace imported;

// The one store of the process (also the class attribute), never released.
PyObject *store = nullptr;

enum Op { GET_CACHE_KEY, GET_RAW, SET, INC, OP_COUNT };
constexpr const char *const OP_NAMES[OP_COUNT] = {"getCacheKey", "getRaw", "set", "inc"};
cache::OwnOps<OP_COUNT> own;
cache::ExpireTime expire_time;

nb::object now() { return nb::getattr(imported[KIT_NAME("time")], KIT_NAME("time"))(); }

// ---------------------------------------------------------------------------
// Keys and entries
// ---------------------------------------------------------------------------

nb::object get_cache_key(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    nb::object prefix = cache::option_get(cache::options(self), KIT_NAME("prefix"), KIT_NAME(""));
    nb::str text = kit::concat(kit::concat(cache::text_form(prefix), KIT_NAME(".")),
                               cache::text_form(key));
    return kit::result_str(kit::call_method(imported[KIT_NAME("Hash")], KIT_NAME("md5"), text));
}

nb::object full_key(nb::handle self, nb::handle key) {
    return own.call(self, GET_CACHE_KEY, get_cache_key, key);
}

// `now - ttl > written`: the interpreter's arithmetic, done on doubles when
// the values are the usual floats (the clock's) and exactly representable
// integers.
bool is_stale(nb::handle written, nb::handle ttl, nb::handle current) {
    if (PyFloat_CheckExact(current.ptr()) && PyLong_CheckExact(ttl.ptr()) &&
        (PyFloat_CheckExact(written.ptr()) || PyLong_CheckExact(written.ptr()))) {
        int overflow = 0;
        long long t = PyLong_AsLongLongAndOverflow(ttl.ptr(), &overflow);
        double w = 0;
        constexpr long long exact = 1LL << 53;
        if (PyFloat_CheckExact(written.ptr())) {
            w = PyFloat_AS_DOUBLE(written.ptr());
        } else if (!overflow) {
            long long whole = PyLong_AsLongLongAndOverflow(written.ptr(), &overflow);
            if (whole <= -exact || whole >= exact)
                overflow = 1;
            w = (double) whole;
        }
        if (!overflow && !PyErr_Occurred() && t > -exact && t < exact)
            return PyFloat_AS_DOUBLE(current.ptr()) - (double) t > w;
        PyErr_Clear();
    }
    nb::object age = kit::owned(PyNumber_Subtract(current.ptr(), ttl.ptr()));
    return kit::truth(kit::owned(PyObject_RichCompare(age.ptr(), written.ptr(), Py_GT)));
}

// `ttl != 0`: whether the entry can become stale at all.
bool expires(nb::handle ttl) {
    if (PyLong_CheckExact(ttl.ptr())) {
        int overflow = 0;
        long long t = PyLong_AsLongLongAndOverflow(ttl.ptr(), &overflow);
        if (t == -1 && PyErr_Occurred())
            throw nb::python_error();
        return overflow || t != 0;
    }
    nb::int_ zero(0);
    return kit::truth(kit::owned(PyObject_RichCompare(ttl.ptr(), zero.ptr(), Py_NE)));
}

struct Live {
    nb::object value;
    nb::object ttl;
};

// The live entry under `key`: false when there is none; a stale entry is
// removed (unless another write has replaced it meanwhile).
bool read_live(nb::handle self, nb::handle key, Live &out) {
    nb::object full = full_key(self, key);
    PyObject *found = PyDict_GetItemWithError(store, full.ptr());
    if (!found) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return false;
    }
    nb::object entry = nb::borrow(found);
    if (!PyTuple_CheckExact(found) || PyTuple_GET_SIZE(found) != 3)
        kit::raise(PyExc_TypeError, "malformed memory cache entry under %R", full.ptr());
    nb::handle written = PyTuple_GET_ITEM(found, 0), ttl = PyTuple_GET_ITEM(found, 1);
    if (expires(ttl) && is_stale(written, ttl, now())) {
        PyObject *current = PyDict_GetItemWithError(store, full.ptr());
        if (current == entry.ptr() && PyDict_DelItem(store, full.ptr()) < 0)
            throw nb::python_error();
        if (PyErr_Occurred())
            throw nb::python_error();
        return false;
    }
    out.value = nb::borrow(PyTuple_GET_ITEM(found, 2));
    out.ttl = nb::borrow(ttl);
    return true;
}

// The record a raw read gives, taken from an overriding `getRaw` too.
bool raw_record(nb::handle self, nb::handle key, Live &out) {
    if (own.is_own(self, GET_RAW))
        return read_live(self, key, out);
    nb::object record = own.member(self, GET_RAW)(key);
    if (record.is_none())
        return false;
    out.value = record[KIT_NAME("content")];
    out.ttl = record[KIT_NAME("expire")];
    return true;
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

void init(nb::handle self, nb::handle config) {
    if (!PyDict_Check(config.ptr()))
        return;
    nb::object options = cache::options(self);
    if (PyDict_Check(options.ptr()))
        kit::check(PyDict_Update(options.ptr(), config.ptr()));
    else
        nb::getattr(options, KIT_NAME("update"))(config);
}

nb::object get_raw(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    Live live;
    if (!read_live(self, key, live))
        return nb::none();
    nb::dict record;
    record[KIT_NAME("content")] = live.value;
    record[KIT_NAME("expire")] = live.ttl;
    return record;
}

nb::object get(nb::handle self, nb::handle key, nb::handle fallback) {
    kit::arg_str(key, "key");
    Live live;
    if (!raw_record(self, key, live))
        return nb::borrow(fallback);
    return live.value;
}

nb::object set(nb::handle self, nb::handle key, nb::handle value, nb::handle expire) {
    nb::object given = nb::borrow(expire);
    if (given.is_none())
        given = cache::option_item(cache::options(self), KIT_NAME("expire"));
    nb::object ttl = expire_time(self, given);
    nb::object full = full_key(self, key);
    nb::object written = now(); // the TTL runs from this very moment
    nb::object entry = nb::make_tuple(written, ttl, value);
    kit::check(PyDict_SetItem(store, full.ptr(), entry.ptr()));
    return nb::borrow(Py_True);
}

nb::object inc(nb::handle self, nb::handle key, nb::handle step) {
    kit::arg_str(key, "key");
    Live live;
    nb::object value, ttl = nb::none();
    if (raw_record(self, key, live)) {
        value = kit::owned(PyNumber_Add(live.value.ptr(), step.ptr()));
        ttl = live.ttl;
    } else {
        value = nb::borrow(step);
    }
    return kit::truth(own.call(self, SET, set, key, value, ttl)) ? value : nb::borrow(Py_False);
}

nb::object dec(nb::handle self, nb::handle key, nb::handle step) {
    kit::arg_str(key, "key");
    nb::object negated = kit::owned(PyNumber_Negative(step.ptr()));
    return own.call(self, INC, inc, key, negated);
}

nb::object delete_(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    return kit::catching(
        [&] {
            nb::object full = full_key(self, key);
            kit::check(PyDict_DelItem(store, full.ptr()));
            return nb::borrow(Py_True);
        },
        [](nb::python_error &) { return nb::borrow(Py_False); });
}

nb::object clear(nb::handle) {
    PyDict_Clear(store);
    return nb::borrow(Py_True);
}

nb::object has(nb::handle self, nb::handle key) {
    kit::arg_str(key, "key");
    Live live;
    return nb::bool_(raw_record(self, key, live));
}

nb::object clear_tag(nb::handle, nb::handle keys) {
    for (nb::handle key : keys) {
        if (PyDict_DelItem(store, key.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                throw nb::python_error();
            PyErr_Clear();
        }
    }
    return nb::none();
}

} // namespace

NB_MODULE(nembrook, m) {
    m.doc() = "内存缓存驱动";
    imported.bind(m);
    nb::object base = kit::import_relative(m, ".lumbrisk").attr("CacheInterface");
    m.attr("CacheInterface") = base;
    nb::object helper = nb::module_::import_("Torvelo.helper");
    m.attr("Hash") = helper.attr("Hash");
    m.attr("Log") = helper.attr("Log");
    m.attr("time") = nb::module_::import_("time");

    nb::dict options;
    options["expire"] = 0;
    options["prefix"] = "";
    options["data_compress"] = false;
    options["tag_prefix"] = "tag:";
    options["multi"] = false;
    store = kit::owned(PyDict_New()).release().ptr();

    kit::Class cls(m, "MemoryDriver", nb::make_tuple(base), kit::abc_meta());
    cls.attr("options", options)
        .attr("_MemoryDriver__DATAS", store)
        .method("__init__", init, "config"_a.none() = nb::none(),
                nb::sig("def __init__(self, config=None)"),
                "构造器\n"
                ":param config: 缓存设置（expire、prefix、tag_prefix 等）")
        .method("getCacheKey", get_cache_key, "key"_a.none(),
                nb::sig("def getCacheKey(self, key: str) -> str"), cache::doc::GET_CACHE_KEY);
    cache::storage_operations(
        cls, {get_raw, get, set, inc, dec, delete_, clear, "def clear(self)", has})
        .method("clearTag", clear_tag, "keys"_a.none(),
                nb::sig("def clearTag(self, keys)"), cache::doc::CLEAR_TAG);
    own.remember(cls.finish(), OP_NAMES);
}
