// Torvelo.helper._tervik: `Arr`, the container toolkit.
//
// Class-level operations over mappings, lists, tuples and sets: lookup, set,
// remove and update by key, by value and by dotted path, with or without
// regard to letter case; merging, flattening, deduplicating, cutting and
// searching.
//
// Two conventions hold for every lookup:
// - dotted keys: a text key holding "." addresses nested mappings, one
//   segment per level; on a mapping the key as a whole is always tried first;
// - ignore-case: texts match when their lower-case forms (`str.lower`) are
//   equal; under ignore-case a key stored exactly in lower case wins, then
//   the first matching key in the mapping's order.
//
// The built-in types are handled through the C API; subtypes of them go
// through their own methods, so an override on a subtype is honoured. An
// operation that uses another one looks it up on the class it was called
// through, so a subclass that overrides `get` changes `getIgnoreCase` too.
#include <torvelo/kit.hpp>

#include <cstring>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using nb::handle;
using nb::object;

// ---------------------------------------------------------------------------
// Small wrappers over the C API
// ---------------------------------------------------------------------------

object boolean(bool b) { return nb::borrow(b ? Py_True : Py_False); }

// The interpreter's `a == b` (no identity shortcut).
bool eq(handle a, handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    return kit::equals(a, b);
}

// Equality as a set or a dict finds it: by hash, then identity, then `==`.
bool hashed_eq(handle a, handle b) {
    if (a.is(b))
        return true;
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    Py_hash_t ha = PyObject_Hash(a.ptr());
    if (ha == -1)
        throw nb::python_error();
    Py_hash_t hb = PyObject_Hash(b.ptr());
    if (hb == -1)
        throw nb::python_error();
    return ha == hb && kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
}

// ---------------------------------------------------------------------------
// Kinds of value (subtypes included; a frozen set is not a set)
// ---------------------------------------------------------------------------

bool is_map(handle o) { return PyDict_Check(o.ptr()); }
bool is_list(handle o) { return PyList_Check(o.ptr()); }
bool is_set(handle o) { return PySet_Check(o.ptr()); }
bool is_text(handle o) { return PyUnicode_Check(o.ptr()); }
bool is_sequence(handle o) { return is_list(o) || PyTuple_Check(o.ptr()) || is_set(o); }
bool is_container(handle o) { return is_map(o) || is_sequence(o); }
bool is_writable(handle o) { return is_map(o) || is_list(o) || is_set(o); }

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

bool is_ascii_str(handle o) {
    return PyUnicode_CheckExact(o.ptr()) && PyUnicode_IS_ASCII(o.ptr());
}

// The lower-case form, as the text's own `lower` gives it; plain ASCII text
// is lowered here without a call.
object lower(handle text) {
    if (!is_ascii_str(text))
        return kit::owned(PyObject_CallMethodNoArgs(text.ptr(), KIT_NAME("lower").ptr()));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const Py_UCS1 *src = PyUnicode_1BYTE_DATA(text.ptr());
    Py_ssize_t first = 0;
    while (first < n && !(src[first] >= 'A' && src[first] <= 'Z'))
        ++first;
    if (first == n)
        return nb::borrow(text);
    object out = kit::owned(PyUnicode_New(n, 127));
    Py_UCS1 *dst = PyUnicode_1BYTE_DATA(out.ptr());
    std::memcpy(dst, src, (size_t) first);
    for (Py_ssize_t i = first; i < n; ++i)
        dst[i] = (src[i] >= 'A' && src[i] <= 'Z') ? (Py_UCS1) (src[i] + 32) : src[i];
    return out;
}

// Whether the lower-case form of `text` equals `probe` (itself a lower-case
// form), without making the lower-case text when both are plain ASCII.
bool lower_equals(handle text, handle probe) {
    if (is_ascii_str(text) && PyUnicode_CheckExact(probe.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        if (!PyUnicode_IS_ASCII(probe.ptr()) || PyUnicode_GET_LENGTH(probe.ptr()) != n)
            return false;
        const Py_UCS1 *a = PyUnicode_1BYTE_DATA(text.ptr());
        const Py_UCS1 *b = PyUnicode_1BYTE_DATA(probe.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS1 c = (a[i] >= 'A' && a[i] <= 'Z') ? (Py_UCS1) (a[i] + 32) : a[i];
            if (c != b[i])
                return false;
        }
        return true;
    }
    return eq(lower(text), probe);
}

// What a value is compared by: its lower-case form when it is text and
// letter case is ignored, otherwise itself.
object form(handle value, bool ic) {
    return ic && is_text(value) ? lower(value) : nb::borrow(value);
}

// `form(value, ic) == probe`.
bool form_equals(handle value, handle probe, bool ic) {
    return ic && is_text(value) ? lower_equals(value, probe) : eq(value, probe);
}

// A text key holding "." (a dotted key).
bool is_dotted(handle key) {
    if (!is_text(key))
        return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    Py_ssize_t at = PyUnicode_FindChar(key.ptr(), '.', 0, n, 1);
    if (at == -2)
        throw nb::python_error();
    return at >= 0;
}

// Split dotted keys, by key: the same few keys come back again and again,
// and their segments are then ready, interned and with their hashes made.
// Bounded; held for the life of the process.
PyObject *split_keys;
constexpr Py_ssize_t split_keys_limit = 4096;

// The segments of a dotted key, as `key.split(".")` gives them, in a tuple.
object segments(handle key) {
    bool memo = PyUnicode_CheckExact(key.ptr());
    if (memo) {
        PyObject *known = PyDict_GetItemWithError(split_keys, key.ptr());
        if (known)
            return nb::borrow(known);
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    object parts = kit::owned(PyUnicode_Split(key.ptr(), KIT_NAME(".").ptr(), -1));
    object segs = kit::owned(PyList_AsTuple(parts.ptr()));
    if (memo) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(segs.ptr()); ++i) {
            PyObject **slot = &PyTuple_GET_ITEM(segs.ptr(), i);
            PyUnicode_InternInPlace(slot);
        }
        if (PyDict_GET_SIZE(split_keys) >= split_keys_limit)
            PyDict_Clear(split_keys);
        kit::check(PyDict_SetItem(split_keys, key.ptr(), segs.ptr()));
    }
    return segs;
}

object text_form(handle o) { return kit::owned(PyObject_Str(o.ptr())); }


// ---------------------------------------------------------------------------
// Iteration. Items are held while the callback runs; a callback returning
// true stops the walk.
// ---------------------------------------------------------------------------

template <typename F> void each(handle items, F &&fn) {
    if (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr())) {
        bool list = PyList_CheckExact(items.ptr());
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
            object item = nb::borrow(list ? PyList_GET_ITEM(items.ptr(), i)
                                          : PyTuple_GET_ITEM(items.ptr(), i));
            if (fn(item))
                return;
        }
        return;
    }
    object it = kit::owned(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        if (fn(nb::steal(raw)))
            return;
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

[[noreturn]] void dict_resized() {
    kit::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
}

// The entries of a mapping, in its order: a plain dict natively, anything
// else through its `items` (or `keys`) method.
template <typename F> void each_entry(handle map, F &&fn) {
    if (PyDict_CheckExact(map.ptr())) {
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(map.ptr());
        PyObject *k, *v;
        while (PyDict_Next(map.ptr(), &pos, &k, &v)) {
            object key = nb::borrow(k), value = nb::borrow(v);
            if (fn(key, value))
                return;
            if (PyDict_GET_SIZE(map.ptr()) != size)
                dict_resized();
        }
        return;
    }
    each(kit::owned(PyObject_CallMethodNoArgs(map.ptr(), KIT_NAME("items").ptr())), [&](handle pair) {
        object key = kit::owned(PySequence_GetItem(pair.ptr(), 0));
        object value = kit::owned(PySequence_GetItem(pair.ptr(), 1));
        return fn(key, value);
    });
}

template <typename F> void each_key(handle map, F &&fn) {
    if (PyDict_CheckExact(map.ptr())) {
        each_entry(map, [&](handle key, handle) { return fn(key); });
        return;
    }
    each(kit::owned(PyObject_CallMethodNoArgs(map.ptr(), KIT_NAME("keys").ptr())), fn);
}

object key_list(handle map) {
    if (PyDict_CheckExact(map.ptr()))
        return kit::owned(PyDict_Keys(map.ptr()));
    return kit::owned(PySequence_List(kit::owned(PyObject_CallMethodNoArgs(map.ptr(), KIT_NAME("keys").ptr())).ptr()));
}

// ---------------------------------------------------------------------------
// Container access: natively for the built-in types, by the interpreter's
// protocols (so through any override) for everything else.
// ---------------------------------------------------------------------------

bool node_has(handle node, handle key) {
    if (PyDict_CheckExact(node.ptr()))
        return kit::check(PyDict_Contains(node.ptr(), key.ptr()));
    return kit::check(PySequence_Contains(node.ptr(), key.ptr()));
}

object node_item(handle node, handle key) {
    return kit::owned(PyObject_GetItem(node.ptr(), key.ptr()));
}

// The value under `key`, or null when the mapping does not hold it.
object map_find(handle map, handle key) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(v);
    }
    return node_has(map, key) ? node_item(map, key) : object();
}

void map_store(handle map, handle key, handle value) {
    kit::check(PyDict_CheckExact(map.ptr()) ? PyDict_SetItem(map.ptr(), key.ptr(), value.ptr())
                                            : PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()));
}

void node_erase(handle node, handle key) {
    kit::check(PyDict_CheckExact(node.ptr()) ? PyDict_DelItem(node.ptr(), key.ptr())
                                             : PyObject_DelItem(node.ptr(), key.ptr()));
}

void map_update(handle map, handle other) {
    if (PyDict_CheckExact(map.ptr()))
        kit::check(PyDict_Update(map.ptr(), other.ptr()));
    else
        kit::owned(PyObject_CallMethodOneArg(map.ptr(), KIT_NAME("update").ptr(), other.ptr()));
}

// Appends to a list or adds to a set.
void collection_add(handle coll, handle item) {
    if (PyList_CheckExact(coll.ptr()))
        kit::check(PyList_Append(coll.ptr(), item.ptr()));
    else if (PySet_CheckExact(coll.ptr()))
        kit::check(PySet_Add(coll.ptr(), item.ptr()));
    else
        kit::owned(PyObject_CallMethodOneArg(coll.ptr(),
                                           is_list(coll) ? KIT_NAME("append").ptr() : KIT_NAME("add").ptr(),
                                           item.ptr()));
}

void list_replace(handle list, Py_ssize_t i, handle item) {
    if (PyList_CheckExact(list.ptr())) {
        kit::check(PyList_SetItem(list.ptr(), i, item.inc_ref().ptr()));
        return;
    }
    kit::check(PyObject_SetItem(list.ptr(), kit::owned(PyLong_FromSsize_t(i)).ptr(), item.ptr()));
}

void list_erase(handle list, Py_ssize_t i) {
    if (PyList_CheckExact(list.ptr())) {
        kit::check(PyList_SetSlice(list.ptr(), i, i + 1, nullptr));
        return;
    }
    kit::check(PyObject_DelItem(list.ptr(), kit::owned(PyLong_FromSsize_t(i)).ptr()));
}

void set_discard(handle set, handle item) {
    if (PySet_CheckExact(set.ptr()))
        kit::check(PySet_Discard(set.ptr(), item.ptr()));
    else
        kit::owned(PyObject_CallMethodOneArg(set.ptr(), KIT_NAME("remove").ptr(), item.ptr()));
}

object list_at(handle list, Py_ssize_t i) {
    if (PyList_CheckExact(list.ptr()))
        return nb::borrow(PyList_GET_ITEM(list.ptr(), i));
    return kit::owned(PySequence_GetItem(list.ptr(), i));
}

Py_ssize_t length(handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

// The set of the forms of a collection's elements; membership in it is how
// `has`, `set` and `update` test for an element already present.
object form_set(handle items, bool ic) {
    if (!ic)
        return PySet_CheckExact(items.ptr()) ? nb::borrow(items) : kit::owned(PySet_New(items.ptr()));
    object forms = kit::owned(PySet_New(nullptr));
    each(items, [&](handle item) {
        kit::check(PySet_Add(forms.ptr(), form(item, true).ptr()));
        return false;
    });
    return forms;
}

bool set_contains(handle set, handle value) {
    return kit::check(PySet_Contains(set.ptr(), value.ptr()));
}

// ---------------------------------------------------------------------------
// Ignore-case key matching
// ---------------------------------------------------------------------------

// The first text key of `map`, in its order, whose lower-case form is `probe`.
object first_matching_key(handle map, handle probe) {
    object found;
    each_key(map, [&](handle key) {
        if (is_text(key) && lower_equals(key, probe))
            found = nb::borrow(key);
        return bool(found);
    });
    return found;
}

// The value under a key matching `key`: under ignore-case the first text key
// matching it, otherwise `key` itself. Null when there is none.
object child(handle map, handle key, bool ic) {
    if (!ic)
        return map_find(map, key);
    object match = first_matching_key(map, key);
    return match ? node_item(map, match) : object();
}

// Whether a key of `map`, text keys lower-cased, is `probe` (as membership in
// the set of those forms finds it).
bool holds_key_form(handle map, handle probe) {
    if (PyObject_Hash(probe.ptr()) == -1)
        throw nb::python_error();
    bool found = false;
    each_key(map, [&](handle key) {
        found = is_text(key) && is_ascii_str(key) && PyUnicode_CheckExact(probe.ptr())
                    ? lower_equals(key, probe)
                    : hashed_eq(form(key, true), probe);
        return found;
    });
    return found;
}

// The value at the end of a dotted path through nested mappings; null when a
// level lacks the segment or is not a mapping. `path` is already lower-cased
// under ignore-case. Errors of the walk count as "not found".
object walk(handle map, handle path, bool ic) {
    return kit::catching(
        [&]() -> object {
            object node = nb::borrow(map);
            object segs = segments(path);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(segs.ptr()); ++i) {
                if (!is_map(node))
                    return object();
                node = child(node, PyTuple_GET_ITEM(segs.ptr(), i), ic);
                if (!node)
                    return object();
            }
            return node;
        },
        [](nb::python_error &) { return object(); });
}

// ---------------------------------------------------------------------------
// Operations looked up on the class a call came through. When the class
// still holds Arr's own operation, it is called directly; an override is
// called through the interpreter with the arguments as documented.
// ---------------------------------------------------------------------------


enum Op { HAS, SET, GET, REMOVE, UPDATE, MERGE, DOT, UNIQUE, SET_IGNORE_CASE, OP_COUNT };

handle op_name(Op op) {
    switch (op) {
        case HAS: return KIT_NAME("has");
        case SET: return KIT_NAME("set");
        case GET: return KIT_NAME("get");
        case REMOVE: return KIT_NAME("remove");
        case UPDATE: return KIT_NAME("update");
        case MERGE: return KIT_NAME("merge");
        case DOT: return KIT_NAME("dot");
        case UNIQUE: return KIT_NAME("unique");
        default: return KIT_NAME("setIgnoreCase");
    }
}

// Arr's own class-method objects, held (deliberately never released) so
// that an override is told apart by identity.
PyObject *own_ops[OP_COUNT];

bool is_own(handle cls, Op op) { return kit::class_entry(cls, op_name(op)) == own_ops[op]; }

object sibling(handle cls, Op op) { return nb::getattr(cls, op_name(op)); }

object op_has(handle cls, handle arr, handle key, handle ignoreCase);
object op_set(handle cls, handle arr, handle key, handle val, handle ignoreCase);
object op_get(handle cls, handle arr, handle key, handle dflt, handle ignoreCase);
object op_remove(handle cls, handle arr, handle key, handle ignoreCase);
object op_update(handle cls, handle arr, handle key, handle val, handle ignoreCase);
object op_merge(handle cls, handle arr1, handle arr2, handle ignoreCase);
object op_dot(handle cls, handle arr, handle prepend);
object op_unique(handle cls, handle arr, handle ignoreCase);
object op_set_ignore_case(handle cls, handle arr, handle key, handle val);

// `cls.has(arr, key, ignoreCase)`.
object call_has(handle cls, handle arr, handle key, handle ignoreCase) {
    if (is_own(cls, HAS))
        return op_has(cls, arr, key, ignoreCase);
    return sibling(cls, HAS)(arr, key, ignoreCase);
}

// `cls.has(arr=arr, key=key, ignoreCase=ignoreCase)`.
object call_has_kw(handle cls, handle arr, handle key, handle ignoreCase) {
    if (is_own(cls, HAS))
        return op_has(cls, arr, key, ignoreCase);
    return sibling(cls, HAS)("arr"_a = arr, "key"_a = key, "ignoreCase"_a = ignoreCase);
}

// `cls.set(arr, key, val, ignoreCase)`.
object call_set(handle cls, handle arr, handle key, handle val, handle ignoreCase) {
    if (is_own(cls, SET))
        return op_set(cls, arr, key, val, ignoreCase);
    return sibling(cls, SET)(arr, key, val, ignoreCase);
}

// `cls.set(arr, key, val, ignoreCase=ignoreCase)`.
object call_set_kw_case(handle cls, handle arr, handle key, handle val, handle ignoreCase) {
    if (is_own(cls, SET))
        return op_set(cls, arr, key, val, ignoreCase);
    return sibling(cls, SET)(arr, key, val, "ignoreCase"_a = ignoreCase);
}

// `cls.get(arr, key, ignoreCase=ignoreCase)`.
object call_get(handle cls, handle arr, handle key, handle ignoreCase) {
    if (is_own(cls, GET))
        return op_get(cls, arr, key, nb::none(), ignoreCase);
    return sibling(cls, GET)(arr, key, "ignoreCase"_a = ignoreCase);
}

// `cls.update(arr, key, ignoreCase=ignoreCase)`.
object call_update(handle cls, handle arr, handle key, handle ignoreCase) {
    if (is_own(cls, UPDATE))
        return op_update(cls, arr, key, nb::none(), ignoreCase);
    return sibling(cls, UPDATE)(arr, key, "ignoreCase"_a = ignoreCase);
}

// `cls.dot(arr)`.
object call_dot(handle cls, handle arr) {
    if (is_own(cls, DOT))
        return op_dot(cls, arr, KIT_NAME(""));
    return sibling(cls, DOT)(arr);
}

// `cls.dot(arr=arr, prepend=prepend)`.
object call_dot_kw(handle cls, handle arr, handle prepend) {
    if (is_own(cls, DOT))
        return op_dot(cls, arr, prepend);
    return sibling(cls, DOT)("arr"_a = arr, "prepend"_a = prepend);
}

// `cls.setIgnoreCase(arr, key)`.
object call_set_ignore_case(handle cls, handle arr, handle key) {
    if (is_own(cls, SET_IGNORE_CASE))
        return op_set_ignore_case(cls, arr, key, nb::none());
    return sibling(cls, SET_IGNORE_CASE)(arr, key);
}

// The ignore-case forms: `cls.<op>(<keywords>, ignoreCase=True)`, where
// `own` runs Arr's own operation when the class has not replaced it.
template <typename Own, typename... Kw>
object forward_ignore_case(handle cls, Op op, Own &&own, Kw &&...kw) {
    if (is_own(cls, op))
        return own();
    return sibling(cls, op)(std::forward<Kw>(kw)..., "ignoreCase"_a = true);
}

// ---------------------------------------------------------------------------
// Paths: has, isIn, inIgnoreCase, set, get, remove, update
// ---------------------------------------------------------------------------

object op_has(handle, handle arr, handle key, handle ignoreCase) {
    if (!is_container(arr))
        return boolean(false);
    bool ic = kit::truth(ignoreCase);
    object probe = form(key, ic);
    if (!is_map(arr))
        return boolean(set_contains(form_set(arr, ic), probe));
    if (ic ? holds_key_form(arr, probe) : node_has(arr, probe))
        return boolean(true);
    return boolean(is_dotted(probe) && walk(arr, probe, ic));
}

object op_is_in(handle cls, handle key, handle arr, handle ignoreCase) {
    return call_has_kw(cls, arr, key, ignoreCase);
}

object op_in_ignore_case(handle cls, handle key, handle arr) {
    return call_has_kw(cls, arr, key, Py_True);
}

// A list gains `item` unless an element matches it; then the first matching
// element is replaced by it, in its place.
void set_in_list(handle cls, handle list, handle item, handle ignoreCase, bool ic) {
    if (!kit::truth(call_has(cls, list, item, ignoreCase))) {
        collection_add(list, item);
        return;
    }
    object probe = form(item, ic);
    for (Py_ssize_t i = 0; i < length(list); ++i) {
        if (form_equals(list_at(list, i), probe, ic)) {
            list_replace(list, i, item);
            return;
        }
    }
}

void set_in_set(handle set, handle item, bool ic) {
    if (!set_contains(form_set(set, ic), form(item, ic)))
        collection_add(set, item);
}

// A text key without ".": stored as given; under ignore-case every key
// matching it in another letter case takes the value as well.
void set_whole_key(handle map, handle key, handle val, bool ic) {
    object changes = kit::owned(PyDict_New());
    map_store(changes, key, val);
    if (ic) {
        object probe = lower(key);
        each_key(map, [&](handle k) {
            if (is_text(k) && lower_equals(k, probe))
                map_store(changes, k, val);
            return false;
        });
    }
    map_update(map, changes);
}

// The mapping to descend into at `seg` while writing: under ignore-case the
// first matching key holding a mapping, otherwise the value under `seg`;
// null when that is not a mapping.
object child_map(handle map, handle seg, bool ic) {
    object found;
    if (!ic) {
        found = map_find(map, seg);
    } else {
        object probe = lower(seg);
        each_entry(map, [&](handle k, handle v) {
            if (is_text(k) && is_map(v) && lower_equals(k, probe))
                found = nb::borrow(v);
            return bool(found);
        });
    }
    return found && is_map(found) ? found : object();
}

// Writes `val` at a dotted path, making (or replacing by) empty mappings on
// the way; the last segment is written exactly as given.
void set_path(handle map, handle key, handle val, bool ic) {
    object segs = segments(key);
    Py_ssize_t last = PyTuple_GET_SIZE(segs.ptr()) - 1;
    object node = nb::borrow(map);
    for (Py_ssize_t i = 0; i < last; ++i) {
        handle seg = PyTuple_GET_ITEM(segs.ptr(), i);
        object next = child_map(node, seg, ic);
        if (!next) {
            next = kit::owned(PyDict_New());
            map_store(node, seg, next);
        }
        node = std::move(next);
    }
    map_store(node, PyTuple_GET_ITEM(segs.ptr(), last), val);
}

void set_in_map(handle map, handle key, handle val, bool ic) {
    if (node_has(map, key))
        map_store(map, key, val);
    else if (is_dotted(key))
        set_path(map, key, val, ic);
    else if (is_text(key))
        set_whole_key(map, key, val, ic);
}

object op_set(handle cls, handle arr, handle key, handle val, handle ignoreCase) {
    if (!is_writable(arr))
        return nb::borrow(arr);
    bool ic = kit::truth(ignoreCase);
    if (is_map(arr)) {
        set_in_map(arr, key, val, ic);
        return nb::none();
    }
    handle item = val.is_none() ? key : val;
    if (is_list(arr))
        set_in_list(cls, arr, item, ignoreCase, ic);
    else
        set_in_set(arr, item, ic);
    return nb::none();
}

// The elements of a list, tuple or set matching `probe`, in a new list (a new
// set for a set); null when none matches.
object matching_elements(handle arr, handle probe, bool ic) {
    bool set = is_set(arr);
    object found = kit::owned(set ? PySet_New(nullptr) : PyList_New(0));
    each(arr, [&](handle item) {
        if (form_equals(item, probe, ic))
            kit::check(set ? PySet_Add(found.ptr(), item.ptr()) : PyList_Append(found.ptr(), item.ptr()));
        return false;
    });
    return length(found) ? found : object();
}

object get_from_map(handle map, handle probe, bool ic) {
    if (object value = map_find(map, probe))
        return value;
    if (!is_text(probe))
        return object();
    if (ic) {
        if (object match = first_matching_key(map, probe))
            return node_item(map, match);
    }
    return is_dotted(probe) ? walk(map, probe, ic) : object();
}

object op_get(handle, handle arr, handle key, handle dflt, handle ignoreCase) {
    if (!is_container(arr))
        return nb::borrow(dflt);
    bool ic = is_text(key) && kit::truth(ignoreCase);
    object probe = form(key, ic);
    object found = is_map(arr) ? get_from_map(arr, probe, ic) : matching_elements(arr, probe, ic);
    return found ? found : nb::borrow(dflt);
}

// Removes every text key matching `probe` (the keys as they were before);
// whether any was removed.
bool erase_matching_keys(handle map, handle probe) {
    bool removed = false;
    each(key_list(map), [&](handle key) {
        if (is_text(key) && lower_equals(key, probe)) {
            node_erase(map, key);
            removed = true;
        }
        return false;
    });
    return removed;
}

// Removes the entry at the end of a dotted path. Not guarded: a level that
// is not a mapping gets the same membership test, key listing, lookup or
// deletion, and raises what it raises.
void remove_path(handle map, handle path, bool ic) {
    object segs = segments(path);
    Py_ssize_t last = PyTuple_GET_SIZE(segs.ptr()) - 1;
    object node = nb::borrow(map);
    for (Py_ssize_t i = 0; i <= last; ++i) {
        handle seg = PyTuple_GET_ITEM(segs.ptr(), i);
        object key = ic ? first_matching_key(node, seg)
                        : (node_has(node, seg) ? nb::borrow(seg) : object());
        if (!key)
            return;
        if (i == last)
            node_erase(node, key);
        else
            node = node_item(node, key);
    }
}

void remove_from_map(handle map, handle probe, bool ic) {
    if (node_has(map, probe)) {
        node_erase(map, probe);
        return;
    }
    if (!is_text(probe) || (ic && erase_matching_keys(map, probe)) || !is_dotted(probe))
        return;
    remove_path(map, probe, ic);
}

void remove_from_list(handle list, handle probe, bool ic) {
    for (Py_ssize_t i = length(list) - 1; i >= 0; --i) {
        if (i < length(list) && form_equals(list_at(list, i), probe, ic))
            list_erase(list, i);
    }
}

void remove_from_set(handle set, handle probe, bool ic) {
    each(kit::owned(PySequence_List(set.ptr())), [&](handle item) {
        if (form_equals(item, probe, ic))
            set_discard(set, item);
        return false;
    });
}

object op_remove(handle, handle arr, handle key, handle ignoreCase) {
    if (!is_writable(arr))
        return nb::none();
    bool ic = is_text(key) && kit::truth(ignoreCase);
    object probe = form(key, ic);
    if (is_map(arr))
        remove_from_map(arr, probe, ic);
    else if (is_list(arr))
        remove_from_list(arr, probe, ic);
    else
        remove_from_set(arr, probe, ic);
    return nb::none();
}

// Adds the items of a list, set or tuple to a list or a set; under
// ignore-case only those whose form is not there yet.
void extend(handle coll, handle items, bool ic) {
    if (!is_sequence(items))
        return;
    object forms = ic ? form_set(coll, true) : object();
    each(kit::owned(PySequence_List(items.ptr())), [&](handle item) {
        if (ic) {
            object f = form(item, true);
            if (set_contains(forms, f))
                return false;
            kit::check(PySet_Add(forms.ptr(), f.ptr()));
        }
        collection_add(coll, item);
        return false;
    });
}

object op_update(handle cls, handle arr, handle key, handle val, handle ignoreCase) {
    if (!is_writable(arr))
        return nb::none();
    if (!is_map(arr)) {
        extend(arr, val.is_none() ? key : val, kit::truth(ignoreCase));
        return nb::none();
    }
    if (!is_map(val))
        return nb::none();
    object current = call_get(cls, arr, key, ignoreCase);
    if (is_map(current))
        map_update(current, val);
    else
        call_set(cls, arr, key, val, ignoreCase);
    return nb::none();
}

// ---------------------------------------------------------------------------
// merge, dot, unique, chunk, search
// ---------------------------------------------------------------------------

// The module itself, for its `copy` attribute; held for the life of the
// process.
PyObject *this_module;

object deep_copy(handle value) {
    object copy = nb::getattr(handle(this_module), KIT_NAME("copy"));
    return copy.attr("deepcopy")(value);
}

object type_of(handle o) { return nb::borrow((PyObject *) Py_TYPE(o.ptr())); }

// Two mappings: both flattened to dotted keys, the second over the first,
// then rebuilt into a new nesting with `set`.
object merge_maps(handle cls, handle arr1, handle arr2, handle ignoreCase) {
    object flat = call_dot(cls, arr1);
    map_update(flat, call_dot(cls, arr2));
    object merged = kit::owned(PyDict_New());
    each_entry(flat, [&](handle key, handle value) {
        call_set_kw_case(cls, merged, key, value, ignoreCase);
        return false;
    });
    return merged;
}

bool has_items(handle o) { return is_sequence(o) && length(o) > 0; }

// Anything else: the lists, sets or tuples among the two joined with
// `update` into a deep copy of the first, typed as the first that has items.
object merge_sequences(handle cls, handle arr1, handle arr2, handle ignoreCase) {
    object kind, work;
    if (has_items(arr1)) {
        kind = type_of(arr1);
        work = deep_copy(arr1);
    }
    if (has_items(arr2)) {
        if (!kind)
            kind = type_of(arr2);
        if (!work)
            work = kit::owned(PyList_New(0));
        else if (PyTuple_Check(work.ptr()))
            work = kit::owned(PySequence_List(work.ptr()));
        call_update(cls, work, arr2, ignoreCase);
    }
    if (!work)
        return nb::none();
    if (kit::check(PyObject_IsInstance(work.ptr(), kind.ptr())))
        return work;
    return kind(work);
}

object op_merge(handle cls, handle arr1, handle arr2, handle ignoreCase) {
    if (arr1.is_none() || arr2.is_none())
        return nb::none();
    if (is_map(arr1) && is_map(arr2))
        return merge_maps(cls, arr1, arr2, ignoreCase);
    return merge_sequences(cls, arr1, arr2, ignoreCase);
}

object op_dot(handle cls, handle arr, handle prepend) {
    kit::arg_dict(arr, "arr");
    kit::RecursionGuard guard(" while flattening a mapping");
    if (arr.is_none())
        nb::getattr(arr, KIT_NAME("items")); // the interpreter's attribute error
    object flat = kit::owned(PyDict_New());
    object head; // the text form of `prepend`, made when first needed
    each_entry(arr, [&](handle key, handle value) {
        if (!head)
            head = text_form(prepend);
        object path = kit::concat(head, text_form(key));
        if (is_map(value))
            map_update(flat, call_dot_kw(cls, value, kit::concat(path, KIT_NAME("."))));
        else
            map_store(flat, path, value);
        return false;
    });
    return flat;
}

object op_unique(handle, handle arr, handle ignoreCase) {
    bool map = is_map(arr);
    bool ic = map || kit::truth(ignoreCase);
    object candidates = map ? key_list(arr) : deep_copy(arr);
    object kept = kit::owned(PyList_New(0));
    object probes = ic ? kit::owned(PyList_New(0)) : kept;
    each(candidates, [&](handle item) {
        object probe = form(item, ic);
        if (!kit::check(PySequence_Contains(probes.ptr(), probe.ptr()))) {
            kit::check(PyList_Append(kept.ptr(), item.ptr()));
            if (ic)
                kit::check(PyList_Append(probes.ptr(), probe.ptr()));
        }
        return false;
    });
    if (!map)
        return type_of(arr)(kept);
    object picked = kit::owned(PyDict_New());
    each(kept, [&](handle key) {
        map_store(picked, key, node_item(arr, key));
        return false;
    });
    return type_of(arr)(picked);
}

object op_chunk(handle arr, handle size) {
    object pieces = kit::owned(PyList_New(0));
    if (arr.is_none() || length(arr) == 0)
        return pieces;
    object items = kit::owned(PySequence_List(deep_copy(arr).ptr()));
    object step_obj = kit::owned(PyNumber_Index(size.ptr()));
    Py_ssize_t step = PyNumber_AsSsize_t(step_obj.ptr(), nullptr);
    if (step == 0)
        kit::raise(PyExc_ValueError, "range() arg 3 must not be zero");
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t start = 0; step > 0 && start < n; start += (step < n - start ? step : n - start)) {
        Py_ssize_t stop = step < n - start ? start + step : n;
        kit::check(PyList_Append(pieces.ptr(), kit::owned(PyList_GetSlice(items.ptr(), start, stop)).ptr()));
    }
    return pieces;
}

object op_search(handle arr, handle val, handle ignoreCase) {
    bool ic = kit::truth(ignoreCase);
    object probe = form(val, ic);
    object found;
    bool fast = ic && PyUnicode_CheckExact(probe.ptr());
    auto test = [&](handle position, handle value) {
        if (fast && is_text(value) ? lower_equals(value, probe) : eq(probe, form(value, ic)))
            found = nb::borrow(position);
        return bool(found);
    };
    if (is_map(arr)) {
        each_entry(arr, test);
    } else if (is_list(arr) || PyTuple_Check(arr.ptr())) {
        Py_ssize_t index = 0;
        each(arr, [&](handle value) { return test(kit::owned(PyLong_FromSsize_t(index++)), value); });
    }
    return found ? found : nb::none();
}

// ---------------------------------------------------------------------------
// Forwarding forms
// ---------------------------------------------------------------------------

object op_merge_ignore_case(handle cls, handle arr1, handle arr2) {
    return forward_ignore_case(
        cls, MERGE, [&] { return op_merge(cls, arr1, arr2, Py_True); }, "arr1"_a = arr1, "arr2"_a = arr2);
}

object op_has_ignore_case(handle cls, handle arr, handle key) {
    return forward_ignore_case(
        cls, HAS, [&] { return op_has(cls, arr, key, Py_True); }, "arr"_a = arr, "key"_a = key);
}

object op_set_ignore_case(handle cls, handle arr, handle key, handle val) {
    forward_ignore_case(
        cls, SET, [&] { return op_set(cls, arr, key, val, Py_True); }, "arr"_a = arr, "key"_a = key,
        "val"_a = val);
    return nb::none();
}

object op_get_ignore_case(handle cls, handle arr, handle key, handle dflt) {
    return forward_ignore_case(
        cls, GET, [&] { return op_get(cls, arr, key, dflt, Py_True); }, "arr"_a = arr, "key"_a = key,
        "default"_a = dflt);
}

object op_remove_ignore_case(handle cls, handle arr, handle key) {
    forward_ignore_case(
        cls, REMOVE, [&] { return op_remove(cls, arr, key, Py_True); }, "arr"_a = arr, "key"_a = key);
    return nb::none();
}

object op_update_ignore_case(handle cls, handle arr, handle key, handle val) {
    forward_ignore_case(
        cls, UPDATE, [&] { return op_update(cls, arr, key, val, Py_True); }, "arr"_a = arr,
        "key"_a = key, "val"_a = val);
    return nb::none();
}

// `cls.set(arr, val, ignoreCase=ignoreCase)`: `val` lands in `set`'s `key`.
object op_append(handle cls, handle arr, handle val, handle ignoreCase) {
    if (is_own(cls, SET))
        op_set(cls, arr, val, nb::none(), ignoreCase);
    else
        sibling(cls, SET)(arr, val, "ignoreCase"_a = ignoreCase);
    return nb::none();
}

object op_append_ignore_case(handle cls, handle arr, handle val) {
    call_set_ignore_case(cls, arr, val);
    return nb::none();
}

object op_unique_ignore_case(handle cls, handle arr) {
    return forward_ignore_case(
        cls, UNIQUE, [&] { return op_unique(cls, arr, Py_True); }, "arr"_a = arr);
}

// Keeps Arr's own class methods, so that `is_own` recognises them.
void remember_own_ops(handle cls) {
    for (int op = 0; op < OP_COUNT; ++op) {
        PyObject *fn = kit::class_entry(cls, op_name((Op) op));
        Py_XINCREF(fn);
        own_ops[op] = fn;
    }
}

} // namespace

NB_MODULE(_tervik, m) {
    m.attr("copy") = nb::module_::import_("copy");
    this_module = m.inc_ref().ptr();
    split_keys = kit::owned(PyDict_New()).release().ptr();

    auto cls_ = "cls"_a;
    auto arr = "arr"_a.none();
    auto key = "key"_a.none();
    auto key_opt = "key"_a.none() = nb::none();
    auto val = "val"_a.none();
    auto val_opt = "val"_a.none() = nb::none();
    auto ic_false = "ignoreCase"_a.none() = false;

    nb::object cls =
        kit::Class(m, "Arr")
            .classmethod("has", op_has, cls_, arr, key, ic_false,
                         nb::sig("def has(arr, key, ignoreCase: bool = False) -> bool"))
            .classmethod("isIn", op_is_in, cls_, key, arr, ic_false,
                         nb::sig("def isIn(key, arr, ignoreCase: bool = False) -> bool"))
            .classmethod("inIgnoreCase", op_in_ignore_case, cls_, key, arr,
                         nb::sig("def inIgnoreCase(key, arr) -> bool"))
            .classmethod("set", op_set, cls_, arr, key_opt, val_opt, ic_false,
                         nb::sig("def set(arr, key=None, val=None, ignoreCase: bool = False)"))
            .classmethod("get", op_get, cls_, arr, key, "default"_a.none() = nb::none(), ic_false,
                         nb::sig("def get(arr, key, default=None, ignoreCase: bool = False)"))
            .classmethod("remove", op_remove, cls_, arr, key, ic_false,
                         nb::sig("def remove(arr, key, ignoreCase: bool = False)"))
            .classmethod("update", op_update, cls_, arr, key_opt, val_opt, ic_false,
                         nb::sig("def update(arr, key=None, val=None, ignoreCase: bool = False)"))
            .classmethod("merge", op_merge, cls_, "arr1"_a.none(), "arr2"_a.none(), ic_false,
                         nb::sig("def merge(arr1, arr2, ignoreCase: bool = False)"))
            .classmethod("mergeIgnoreCase", op_merge_ignore_case, cls_, "arr1"_a.none(), "arr2"_a.none(),
                         nb::sig("def mergeIgnoreCase(arr1, arr2)"))
            .classmethod("hasIgnoreCase", op_has_ignore_case, cls_, arr, key,
                         nb::sig("def hasIgnoreCase(arr, key) -> bool"))
            .classmethod("setIgnoreCase", op_set_ignore_case, cls_, arr, key_opt, val_opt,
                         nb::sig("def setIgnoreCase(arr, key=None, val=None)"))
            .classmethod("getIgnoreCase", op_get_ignore_case, cls_, arr, key,
                         "default"_a.none() = nb::none(),
                         nb::sig("def getIgnoreCase(arr, key, default=None)"))
            .classmethod("removeIgnoreCase", op_remove_ignore_case, cls_, arr, key,
                         nb::sig("def removeIgnoreCase(arr, key)"))
            .classmethod("updateIgnoreCase", op_update_ignore_case, cls_, arr, key_opt, val_opt,
                         nb::sig("def updateIgnoreCase(arr, key=None, val=None)"))
            .classmethod("append", op_append, cls_, arr, val, ic_false,
                         nb::sig("def append(arr, val, ignoreCase: bool = False)"))
            .classmethod("appendIgnoreCase", op_append_ignore_case, cls_, arr, val,
                         nb::sig("def appendIgnoreCase(arr, val)"))
            .classmethod("dot", op_dot, cls_, arr, "prepend"_a.none() = "",
                         nb::sig("def dot(arr: dict, prepend='') -> dict"))
            .classmethod("unique", op_unique, cls_, arr, ic_false,
                         nb::sig("def unique(arr, ignoreCase: bool = False)"))
            .classmethod("uniqueIgnoreCase", op_unique_ignore_case, cls_, arr,
                         nb::sig("def uniqueIgnoreCase(arr)"))
            .staticmethod("chunk", op_chunk, arr, "length"_a.none(),
                          nb::sig("def chunk(arr, length: int) -> list"))
            .staticmethod("search", op_search, arr, "val"_a.none(), "ignoreCase"_a.none() = true,
                          nb::sig("def search(arr, val, ignoreCase: bool = True)"))
            .finish();
    remember_own_ops(cls);
}
