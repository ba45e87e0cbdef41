// Torvelo.helper._human: `Human`, values as text for people: byte counts as
// sizes with a unit, containers as indented JSON, and printing them.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct Unit {
    const char *name;
    long long bytes;
    const char *label;
};

// Largest first: the automatic choice takes the first size a value reaches,
// and "B" when it reaches none of the others.
constexpr Unit UNITS[] = {
    {"GB", 1073741824LL, "GB"},
    {"MB", 1048576LL, "MB"},
    {"KB", 1024LL, "KB"},
    {"B", 1LL, "Bytes"},
};
constexpr const Unit &BYTES = UNITS[3];

// The unit a caller named (a text in any letter case), or null for the
// automatic choice. An unhashable `unit` fails as a table lookup fails.
const Unit *named_unit(nb::handle unit) {
    nb::object key = nb::borrow(unit);
    if (PyUnicode_Check(unit.ptr()))
        key = unit.attr(KIT_NAME("upper"))();
    if (PyUnicode_Check(key.ptr())) {
        for (const Unit &u : UNITS)
            if (PyUnicode_CompareWithASCIIString(key.ptr(), u.name) == 0)
                return &u;
        return nullptr;
    }
    if (PyObject_Hash(key.ptr()) == -1)
        throw nb::python_error();
    return nullptr;
}

bool compare(nb::handle a, nb::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

// The largest unit whose size `val` reaches; "B" below one kilobyte, zero
// and negative values included.
const Unit &automatic_unit(nb::handle val) {
    for (const Unit &u : UNITS)
        if (&u != &BYTES && compare(val, nb::int_(u.bytes), Py_GE))
            return u;
    return BYTES;
}

// "%d %s", or "%.<precision>f %s" for a positive precision.
nb::object size_format(nb::handle precision) {
    if (!compare(precision, nb::int_(0), Py_GT))
        return nb::str("%d %s");
    // "%." + str(precision) + "f %s": a precision too long to write as
    // text raises the interpreter's ValueError here.
    return kit::owned(PyUnicode_FromFormat("%%.%Sf %%s", precision.ptr()));
}

nb::object disk_usage(nb::handle val, nb::handle unit_arg, nb::handle precision_arg) {
    const Unit *unit = named_unit(unit_arg);
    nb::object precision = kit::owned(PyNumber_Long(precision_arg.ptr()));
    if (!unit) {
        unit = &automatic_unit(val);
        if (unit == &BYTES)
            precision = nb::int_(0);
    }
    nb::object quotient = kit::owned(PyNumber_TrueDivide(val.ptr(), nb::int_(unit->bytes).ptr()));
    nb::object text = kit::owned(PyUnicode_Format(size_format(precision).ptr(),
                                                  nb::make_tuple(quotient, unit->label).ptr()));
    return kit::result_str(std::move(text));
}

// Mappings, lists, tuples and sets (subclasses included, frozen sets not).
bool is_container(nb::handle obj) {
    PyObject *o = obj.ptr();
    return PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PySet_Check(o);
}

// `str(obj)` as exactly text, also when `__str__` gives a subclass of text.
nb::object text_form(nb::handle obj) {
    nb::object text = kit::owned(PyObject_Str(obj.ptr()));
    return kit::owned(PyUnicode_FromObject(text.ptr()));
}

// A container as indented JSON (non-ASCII kept as it is); text and none
// unchanged; any other value as its text form.
nb::object pformat(nb::handle module, nb::handle obj) {
    if (is_container(obj)) {
        nb::object plain = module.attr("Json").attr("encode")(obj);
        return kit::result_str(module.attr("json").attr("dumps")(plain, "ensure_ascii"_a = false,
                                                                 "indent"_a = 4));
    }
    if (obj.is_none() || PyUnicode_CheckExact(obj.ptr()))
        return nb::borrow(obj);
    return kit::result_str(text_form(obj));
}

// Formats every value through the class's own `pformat` before printing
// any, then prints them in one call.
void pprint(nb::handle cls, nb::args values, nb::handle sep, nb::handle end) {
    nb::object format = cls.attr(KIT_NAME("pformat"));
    nb::list texts;
    for (nb::handle value : values)
        texts.append(format(value));
    kit::print_result(*nb::tuple(texts), "sep"_a = sep, "end"_a = end);
}

} // namespace

NB_MODULE(_human, m) {
    m.attr("json") = nb::module_::import_("json");
    m.attr("Json") = kit::import_relative(m, "._json").attr("Json");
    m.attr("Str") = kit::import_relative(m, "._vosk").attr("Str");

    nb::module_ module = m;
    kit::Class(m, "Human")
        .classmethod(
            "diskUsage",
            [](nb::handle, nb::handle val, nb::handle unit, nb::handle precision) {
                return disk_usage(val, unit, precision);
            },
            "cls"_a, "val"_a.none(), "unit"_a.none() = nb::none(), "precision"_a.none() = 2,
            nb::sig("def diskUsage(val, unit=None, precision: int = 2) -> str"))
        .classmethod("pprint", pprint, "cls"_a, "values"_a, "sep"_a.none() = " ",
                     "end"_a.none() = "\n", nb::sig("def pprint(*values, sep=' ', end='\\n')"))
        .classmethod(
            "pformat", [module](nb::handle, nb::handle obj) { return pformat(module, obj); },
            "cls"_a, "obj"_a.none(), nb::sig("def pformat(obj) -> str"))
        .finish();
}
