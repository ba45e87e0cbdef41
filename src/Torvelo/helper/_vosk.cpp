// Torvelo.helper._vosk: `Str`, a namespace of class-level operations on text:
// the emptiness test and fallback used for optional settings, the prefix
// test that recognises write statements, case-style conversion, random text,
// and case-aware search and comparison.
//
// Text semantics are the interpreter's: `str()` for text forms, `str.strip`
// white space, `str.lower`/`upper`/`capitalize` case mapping and `re` for
// patterns. The common cases (ASCII text, delimiters and prefixes without
// regular-expression syntax) are worked out here; everything else is handed
// to the interpreter, so both roads give the same results.
//
// Each operation is a class method. It looks its sibling operations up on
// the class the call came through, so an override in a subclass runs; while
// the sibling is still the one defined here it is run directly.
#include <torvelo/kit.hpp>

#include <cstring>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------------------
// Module state: references taken once at load and deliberately never
// released, so that no destructor runs after the interpreter has finalised.
// ---------------------------------------------------------------------------

struct State {
    PyObject *str_class;  // `Str` itself, for the operations that name it
    PyObject *random;     // the standard modules `random` and `re`
    PyObject *re;
    PyObject *empty_fn;   // our own class methods, as the class dict holds them
    PyObject *camel_fn;
    PyObject *is_equal_fn;
    PyObject *camel_replacement;  // `re.sub` callable of camel's pattern road
};
State state;

// ---------------------------------------------------------------------------
// Small bridges to the interpreter
// ---------------------------------------------------------------------------

nb::object text_form(nb::handle value) { return kit::owned(PyObject_Str(value.ptr())); }

// `cls.<name>` as the class the call came through sees it, or an invalid
// object while that is still our own class method `own`, which the caller
// may then run directly.
nb::object sibling(nb::handle cls, nb::handle name, PyObject *own) {
    if (kit::class_entry(cls, name) == own)
        return nb::object();
    return nb::getattr(cls, name);
}

// ---------------------------------------------------------------------------
// Reading and building text
// ---------------------------------------------------------------------------

// The characters of an exact text, whatever its storage width.
struct View {
    explicit View(nb::handle text)
        : kind(PyUnicode_KIND(text.ptr())), data(PyUnicode_DATA(text.ptr())),
          size(PyUnicode_GET_LENGTH(text.ptr())) {}

    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }

    bool has_at(Py_ssize_t pos, const View &part) const {
        if (pos + part.size > size)
            return false;
        for (Py_ssize_t i = 0; i < part.size; ++i)
            if ((*this)[pos + i] != part[i])
                return false;
        return true;
    }

    int kind;
    const void *data;
    Py_ssize_t size;
};

// A text put together from pieces of other texts.
class Builder {
public:
    void put(Py_UCS4 c) { chars_.push_back(c); }
    void put(const View &v, Py_ssize_t from, Py_ssize_t to) {
        for (Py_ssize_t i = from; i < to; ++i)
            chars_.push_back(v[i]);
    }
    void put(const View &v) { put(v, 0, v.size); }
    nb::object text() const {
        return kit::owned(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars_.data(), (Py_ssize_t) chars_.size()));
    }

private:
    std::vector<Py_UCS4> chars_;
};

bool is_ascii_lower(Py_UCS4 c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }

// True when the text is all white space by the interpreter's rule (what
// `str.strip` removes), the ideographic space U+3000 included.
bool blank(nb::handle text) {
    View v(text);
    for (Py_ssize_t i = 0; i < v.size; ++i)
        if (!Py_UNICODE_ISSPACE(v[i]))
            return false;
    return true;
}

// True when a character of the text has a meaning in a regular expression.
bool has_regex_syntax(const View &v) {
    for (Py_ssize_t i = 0; i < v.size; ++i)
        if (v[i] < 128 && (v[i] == 0 || std::strchr(".^$*+?{}[]\\|()", (int) v[i])))
            return true;
    return false;
}

bool has_backslash(const View &v) {
    for (Py_ssize_t i = 0; i < v.size; ++i)
        if (v[i] == '\\')
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Letter case
// ---------------------------------------------------------------------------

enum class Case { lower, upper, capitalize };

nb::handle case_method(Case c) {
    switch (c) {
        case Case::lower: return KIT_NAME("lower");
        case Case::upper: return KIT_NAME("upper");
        default: return KIT_NAME("capitalize");
    }
}

char ascii_case(Case c, char ch, Py_ssize_t pos) {
    bool up = c == Case::upper || (c == Case::capitalize && pos == 0);
    if (up)
        return ch >= 'a' && ch <= 'z' ? (char) (ch - 32) : ch;
    return ch >= 'A' && ch <= 'Z' ? (char) (ch + 32) : ch;
}

// `text.lower()`, `.upper()` or `.capitalize()`: done here for exact ASCII
// text (the same object when nothing changes), by the interpreter otherwise
// (full case mapping; an object of another type answers for itself).
nb::object change_case(nb::handle text, Case c) {
    PyObject *t = text.ptr();
    if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t))
        return kit::call_method(text, case_method(c));
    const char *src = (const char *) PyUnicode_1BYTE_DATA(t);
    Py_ssize_t n = PyUnicode_GET_LENGTH(t), i = 0;
    while (i < n && ascii_case(c, src[i], i) == src[i])
        ++i;
    if (i == n)
        return nb::borrow(text);
    nb::object out = kit::owned(PyUnicode_New(n, 127));
    char *dst = (char *) PyUnicode_1BYTE_DATA(out.ptr());
    std::memcpy(dst, src, (size_t) i);
    for (; i < n; ++i)
        dst[i] = ascii_case(c, src[i], i);
    return out;
}

nb::object lower_text(nb::handle text) { return change_case(text, Case::lower); }

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

nb::object re_sub(nb::handle pattern, nb::handle repl, nb::handle text) {
    return nb::handle(state.re).attr(KIT_NAME("sub"))(pattern, repl, text);
}

// Whether the replacement template "\1<delimiter>\2" means what it looks
// like: group 1, the delimiter as it is, group 2. A backslash in the
// delimiter starts an escape or a group reference, and a leading digit
// joins the "\1" before it ("\10" is group 10, "\123" an octal escape);
// such a template is left to `re`, which reads it (or refuses it) its way.
bool plain_template(const View &d) {
    return !has_backslash(d) && !(d.size > 0 && d[0] >= '0' && d[0] <= '9');
}

// `re.sub("([a-z])([A-Z])", "\1<delimiter>\2", text)`: the delimiter between
// every ASCII lower-case letter and the upper-case letter right after it.
nb::object split_case_pairs(nb::handle text, nb::handle delimiter) {
    View t(text), d(delimiter);
    if (!plain_template(d)) {
        nb::object templ = kit::owned(PyUnicode_FromFormat("\\1%U\\2", delimiter.ptr()));
        return re_sub(KIT_NAME("([a-z])([A-Z])"), templ, text);
    }
    Builder out;
    Py_ssize_t copied = 0;
    for (Py_ssize_t i = 0; i + 1 < t.size; ++i) {
        if (is_ascii_lower(t[i]) && is_ascii_upper(t[i + 1])) {
            out.put(t, copied, i + 1);
            out.put(d);
            copied = ++i;
        }
    }
    if (copied == 0)
        return nb::borrow(text);
    out.put(t, copied, t.size);
    return out.text();
}

// What camel's pattern "(<delimiter>[a-z])" turns a match into: the second
// character of the matched text, upper-cased.
nb::object camel_replacement(nb::handle match) {
    nb::object matched = match.attr(KIT_NAME("group"))(1);
    return change_case(kit::owned(PySequence_GetItem(matched.ptr(), 1)), Case::upper);
}

// `re.sub("(<delimiter>[a-z])", camel_replacement, text)`.
nb::object raise_after_delimiter(nb::handle text, nb::handle delimiter) {
    View t(text), d(delimiter);
    if (d.size == 0 || has_regex_syntax(d)) {
        nb::object pattern = kit::owned(PyUnicode_FromFormat("(%U[a-z])", delimiter.ptr()));
        return re_sub(pattern, state.camel_replacement, text);
    }
    // A longer delimiter's own second character stands in for every match.
    nb::object second;
    if (d.size > 1)
        second = change_case(kit::owned(PyUnicode_Substring(delimiter.ptr(), 1, 2)), Case::upper);
    Builder out;
    Py_ssize_t copied = 0;
    for (Py_ssize_t i = 0; i + d.size < t.size;) {
        Py_UCS4 letter = t[i + d.size];
        if (!is_ascii_lower(letter) || !t.has_at(i, d)) {
            ++i;
            continue;
        }
        out.put(t, copied, i);
        if (second.is_valid())
            out.put(View(second));
        else
            out.put(letter - ('a' - 'A'));
        i += d.size + 1;
        copied = i;
    }
    if (copied == 0)
        return nb::borrow(text);
    out.put(t, copied, t.size);
    return out.text();
}

// The literal prefix test `txt.startswith(prefix)` (direction -1) or suffix
// test `txt.endswith(suffix)` (direction 1).
bool affix_test(nb::handle text, nb::handle affix, int direction) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_CheckExact(affix.ptr()))
        return kit::truth(kit::call_method(text, direction < 0 ? KIT_NAME("startswith") : KIT_NAME("endswith"),
                                      affix));
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), affix.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// `re.match(prefix, txt, re.IGNORECASE) is not None`. A prefix without
// pattern syntax is compared here while the characters compared are ASCII,
// where ignoring case pairs only a-z with A-Z; the interpreter's `re` takes
// every other case (non-ASCII letters have case partners beyond ASCII).
bool match_ignoring_case(nb::handle txt, nb::handle prefix) {
    if (PyUnicode_CheckExact(txt.ptr()) && PyUnicode_CheckExact(prefix.ptr()) &&
        PyUnicode_IS_ASCII(prefix.ptr())) {
        View t(txt), p(prefix);
        if (!has_regex_syntax(p)) {
            if (t.size < p.size)
                return false;
            Py_ssize_t i = 0;
            for (; i < p.size && t[i] < 128; ++i)
                if (ascii_case(Case::lower, (char) t[i], 1) != ascii_case(Case::lower, (char) p[i], 1))
                    return false;
            if (i == p.size)
                return true;
        }
    }
    nb::handle re(state.re);
    nb::object found = re.attr(KIT_NAME("match"))(prefix, txt, re.attr(KIT_NAME("IGNORECASE")));
    return !found.is_none();
}

// ---------------------------------------------------------------------------
// Emptiness and equality
// ---------------------------------------------------------------------------

bool is_empty(nb::handle val) {
    PyObject *v = val.ptr();
    if (v == Py_None)
        return true;
    if (PyUnicode_CheckExact(v))
        return blank(val);
    if (PyLong_CheckExact(v) || PyBool_Check(v) || PyFloat_CheckExact(v))
        return false;  // a number's text form is never blank
    return blank(text_form(val));
}

// `cls.empty(val)`, run directly while it is our own.
bool empty_via(nb::handle cls, nb::handle val) {
    nb::object op = sibling(cls, KIT_NAME("empty"), state.empty_fn);
    return op.is_valid() ? kit::truth(op(val)) : is_empty(val);
}

bool is_equal(nb::handle str1, nb::handle str2, nb::handle ignore_case) {
    if (str1.is_none() || str2.is_none())
        return str1.is_none() && str2.is_none();
    if (!PyUnicode_Check(str1.ptr()) || !PyUnicode_Check(str2.ptr()))
        return str1.is(str2);
    if (kit::truth(ignore_case))
        return kit::equals(lower_text(text_form(str1)), lower_text(text_form(str2)));
    return kit::equals(str1, str2);
}

// Both texts of a search, in their text forms, lower-cased when asked.
std::pair<nb::object, nb::object> search_texts(nb::handle longtxt, nb::handle subtxt,
                                               nb::handle ignore_case) {
    nb::object haystack = text_form(longtxt), needle = text_form(subtxt);
    if (kit::truth(ignore_case))
        return {lower_text(haystack), lower_text(needle)};
    return {std::move(haystack), std::move(needle)};
}

// ---------------------------------------------------------------------------
// Random text
// ---------------------------------------------------------------------------

nb::handle DIGITS() { return KIT_NAME("0123456789"); }
nb::handle LETTERS() { return KIT_NAME("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"); }
nb::handle LETTERS_DIGITS() {
    return KIT_NAME("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}
nb::handle LETTERS_DIGITS_DASH() {
    return KIT_NAME("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
}
nb::handle CHINESE() {
    return KIT_NAME(
        "们以我到他会作时要动国产的一是工就年阶义发成部民可出能方进在了不和有大这主中人上为来分生对于学下级地个用同行面说种过命度革而多子后自社加小机也经力线本电高量长党得实家定深法表着水理化争现所二起"
        "政三好十战无农使性前等反体合斗路图把结第里正新开论之物从当两些还天资事队批点育重其思与间内去因件日利相由压员气业代全组数果期导平各基或月毛然如应形想制心样干都向变关问比展那它最及外没看治提五解"
        "系林者米群头意只明四道马认次文通但条较克又公孔领军流入接席位情运器并飞原油放立题质指建区验活众很教决特此常石强极土少已根共直团统式转别造切九你取西持总料连任志观调七么山程百报更见必真保热委手改"
        "管处己将修支识病象几先老光专什六型具示复安带每东增则完风回南广劳轮科北打积车计给节做务被整联步类集号列温装即毫知轴研单色坚据速防史拉世设达尔场织历花受求传口断况采精金界品判参层止边清至万确究书");
}

// `expand + chars` with the interpreter's addition (a none `expand` fails).
nb::object expand_before(nb::handle expand, nb::handle chars) {
    return kit::owned(PyNumber_Add(expand.ptr(), chars.ptr()));
}

// `chars` followed by the text form of `expand`.
nb::object expand_after(nb::handle chars, nb::handle expand) {
    return kit::owned(PyUnicode_Concat(chars.ptr(), text_form(expand).ptr()));
}

// The pool that `charType` selects; the digits constant is `Str`'s own, the
// others are read from the class the call came through.
nb::object char_pool(nb::handle cls, nb::handle char_type, nb::handle expand) {
    nb::object kind = char_type.is_none() ? nb::getattr(cls, KIT_NAME("CHAR_TYPE_ALPHA_DASH"))
                                          : nb::borrow(char_type);
    auto is = [&](nb::handle owner, nb::handle name) { return kit::equals(kind, nb::getattr(owner, name)); };
    if (is(state.str_class, KIT_NAME("CHAR_TYPE_DIGITS")))
        return expand_before(expand, DIGITS());
    if (is(cls, KIT_NAME("CHAR_TYPE_ALPHA")))
        return expand_before(expand, LETTERS());
    if (is(cls, KIT_NAME("CHAR_TYPE_ALPHA_NUM")))
        return expand_after(LETTERS_DIGITS(), expand);
    if (is(cls, KIT_NAME("CHAR_TYPE_ALPHA_DASH")))
        return expand_after(LETTERS_DIGITS_DASH(), expand);
    if (is(cls, KIT_NAME("CHAR_TYPE_ALPHA_CHS")))
        return expand_after(CHINESE(), expand);
    return nb::borrow(expand);
}

// ---------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------

nb::object random_text(nb::handle cls, nb::handle length, nb::handle char_type, nb::handle expand) {
    nb::object pool = char_pool(cls, char_type, expand);
    Py_ssize_t n = PyNumber_AsSsize_t(length.ptr(), nullptr);  // as `range(length)` reads it
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (n <= 0)
        return nb::str("");
    nb::object choice = nb::handle(state.random).attr(KIT_NAME("choice"));
    nb::object drawn = kit::owned(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(drawn.ptr(), i, choice(pool).release().ptr());
    return kit::result_str(kit::owned(PyUnicode_Join(KIT_NAME("").ptr(), drawn.ptr())));
}

bool empty(nb::handle, nb::handle val) { return is_empty(val); }

nb::object default_(nb::handle cls, nb::handle val, nb::handle fallback) {
    return nb::borrow(empty_via(cls, val) ? fallback : val);
}

nb::object snake(nb::handle, nb::handle val, nb::handle delimiter) {
    kit::arg_str(val, "val");
    kit::arg_str(delimiter, "delimiter");
    if (val.is_none())
        kit::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    int present = PySequence_Contains(val.ptr(), delimiter.ptr());  // a none delimiter fails here
    if (present < 0)
        throw nb::python_error();
    nb::object text = present ? nb::borrow(val) : split_case_pairs(val, delimiter);
    return kit::result_str(lower_text(text));
}

nb::object camel(nb::handle, nb::handle val, nb::handle delimiter) {
    kit::arg_str(val, "val");
    kit::arg_str(delimiter, "delimiter");
    if (val.is_none())
        kit::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "replace");
    nb::object text = delimiter.is_none()
                          ? kit::call_method(val, KIT_NAME("replace"), KIT_NAME("-"), delimiter)  // raises
                          : kit::owned(PyUnicode_Replace(val.ptr(), KIT_NAME("-").ptr(), delimiter.ptr(), -1));
    return kit::result_str(raise_after_delimiter(text, delimiter));
}

nb::object studly(nb::handle, nb::handle val, nb::handle delimiter) {
    kit::arg_str(val, "val");
    kit::arg_str(delimiter, "delimiter");
    nb::object op = sibling(state.str_class, KIT_NAME("camel"), state.camel_fn);
    nb::object camel_text = op.is_valid() ? op("val"_a = val, "delimiter"_a = delimiter)
                                          : camel(state.str_class, val, delimiter);
    return kit::result_str(change_case(camel_text, Case::capitalize));
}

nb::object lower(nb::handle, nb::handle val) {
    kit::arg_str(val, "val");
    return val.is_none() ? nb::none() : kit::result_str(change_case(val, Case::lower));
}

nb::object upper(nb::handle, nb::handle val) {
    kit::arg_str(val, "val");
    return val.is_none() ? nb::none() : kit::result_str(change_case(val, Case::upper));
}

Py_ssize_t length(nb::handle, nb::handle val) {
    if (val.is_none())
        return 0;
    if (PyUnicode_Check(val.ptr()))
        return PyUnicode_GET_LENGTH(val.ptr());
    return kit::catching([&] { return (Py_ssize_t) nb::len(val); },
                         [](nb::python_error &) { return (Py_ssize_t) 0; });
}

Py_ssize_t index_of(nb::handle, nb::handle longtxt, nb::handle subtxt, nb::handle ignore_case) {
    auto [haystack, needle] = search_texts(longtxt, subtxt, ignore_case);
    Py_ssize_t at = PyUnicode_Find(haystack.ptr(), needle.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2)
        throw nb::python_error();
    if (at == -1)
        kit::raise(PyExc_ValueError, "substring not found");
    return at;
}

bool is_contains(nb::handle, nb::handle longtxt, nb::handle subtxt, nb::handle ignore_case) {
    auto [haystack, needle] = search_texts(longtxt, subtxt, ignore_case);
    int found = PyUnicode_Contains(haystack.ptr(), needle.ptr());
    if (found < 0)
        throw nb::python_error();
    return found != 0;
}

bool startswith(nb::handle cls, nb::handle txt, nb::handle prefix, nb::handle ignore_case) {
    kit::arg_str(txt, "txt");
    kit::arg_str(prefix, "prefix");
    if (empty_via(cls, txt) || empty_via(cls, prefix))
        return false;
    return kit::truth(ignore_case) ? match_ignoring_case(txt, prefix) : affix_test(txt, prefix, -1);
}

bool endswith(nb::handle cls, nb::handle txt, nb::handle suffix, nb::handle ignore_case) {
    kit::arg_str(txt, "txt");
    kit::arg_str(suffix, "suffix");
    if (empty_via(cls, txt) || empty_via(cls, suffix))
        return false;
    if (kit::truth(ignore_case))
        return affix_test(lower_text(txt), lower_text(suffix), 1);
    return affix_test(txt, suffix, 1);
}

bool is_equal_op(nb::handle, nb::handle str1, nb::handle str2, nb::handle ignore_case) {
    return is_equal(str1, str2, ignore_case);
}

nb::object is_equal_ignore_case(nb::handle cls, nb::handle str1, nb::handle str2) {
    nb::object op = sibling(cls, KIT_NAME("isEqual"), state.is_equal_fn);
    if (op.is_valid())
        return op(str1, str2, true);
    return nb::bool_(is_equal(str1, str2, Py_True));
}

// One of the class's own class methods, kept for `sibling` to recognise.
PyObject *own_function(nb::handle cls, const char *name) {
    return cls.attr("__dict__")[name].inc_ref().ptr();
}

nb::handle leak(nb::object o) { return o.release(); }

} // namespace

NB_MODULE(_vosk, m) {
    state.random = leak(nb::module_::import_("random")).ptr();
    state.re = leak(nb::module_::import_("re")).ptr();
    m.attr("random") = nb::handle(state.random);
    m.attr("re") = nb::handle(state.re);
    m.attr("string") = nb::module_::import_("string");
    state.camel_replacement = leak(nb::cpp_function(camel_replacement, nb::name("camel_replacement"))).ptr();

    auto param = [](const char *name) { return nb::arg(name).none(); };
    nb::object cls =
        kit::Class(m, "Str")
            .attr("CHAR_TYPE_DIGITS", nb::int_(0))
            .attr("CHAR_TYPE_ALPHA", nb::int_(1))
            .attr("CHAR_TYPE_ALPHA_NUM", nb::int_(2))
            .attr("CHAR_TYPE_ALPHA_DASH", nb::int_(3))
            .attr("CHAR_TYPE_ALPHA_CHS", nb::int_(4))
            .classmethod("random", random_text, "cls"_a, param("length") = 32,
                         param("charType") = nb::none(), param("expand") = "",
                         nb::sig("def random(length: int = 32, charType=None, expand='') -> str"))
            .classmethod("empty", empty, "cls"_a, param("val"),
                         nb::sig("def empty(val) -> bool"))
            .classmethod("default", default_, "cls"_a, param("val"), param("default"),
                         nb::sig("def default(val, default)"))
            .classmethod("snake", snake, "cls"_a, param("val"), param("delimiter") = "_",
                         nb::sig("def snake(val: str, delimiter: str = '_') -> str"))
            .classmethod("camel", camel, "cls"_a, param("val"), param("delimiter") = "_",
                         nb::sig("def camel(val: str, delimiter: str = '_') -> str"))
            .classmethod("studly", studly, "cls"_a, param("val"), param("delimiter") = "_",
                         nb::sig("def studly(val: str, delimiter: str = '_') -> str"))
            .classmethod("lower", lower, "cls"_a, param("val"),
                         nb::sig("def lower(val: str) -> str"))
            .classmethod("upper", upper, "cls"_a, param("val"),
                         nb::sig("def upper(val: str) -> str"))
            .classmethod("length", length, "cls"_a, param("val"),
                         nb::sig("def length(val) -> int"))
            .classmethod("index", index_of, "cls"_a, param("longtxt"), param("subtxt"),
                         param("ignoreCase") = true,
                         nb::sig("def index(longtxt, subtxt, ignoreCase=True) -> int"))
            .classmethod("isContains", is_contains, "cls"_a, param("longtxt"), param("subtxt"),
                         param("ignoreCase") = true,
                         nb::sig("def isContains(longtxt, subtxt, ignoreCase=True) -> bool"))
            .classmethod("startswith", startswith, "cls"_a, param("txt"), param("prefix"),
                         param("ignoreCase") = true,
                         nb::sig("def startswith(txt: str, prefix: str, ignoreCase: bool = True) -> bool"))
            .classmethod("endswith", endswith, "cls"_a, param("txt"), param("suffix"),
                         param("ignoreCase") = true,
                         nb::sig("def endswith(txt: str, suffix: str, ignoreCase: bool = True) -> bool"))
            .classmethod("isEqual", is_equal_op, "cls"_a, param("str1"), param("str2"),
                         param("ignoreCase") = false,
                         nb::sig("def isEqual(str1, str2, ignoreCase=False) -> bool"))
            .classmethod("isEqualIgnoreCase", is_equal_ignore_case, "cls"_a, param("str1"), param("str2"),
                         nb::sig("def isEqualIgnoreCase(str1, str2) -> bool"))
            .finish();

    state.str_class = leak(cls).ptr();
    state.empty_fn = own_function(cls, "empty");
    state.camel_fn = own_function(cls, "camel");
    state.is_equal_fn = own_function(cls, "isEqual");
}
