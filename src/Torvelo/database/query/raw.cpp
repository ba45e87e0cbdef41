// Torvelo.database.query.raw: `Raw`, a piece of SQL that goes into a
// statement unchanged, with the bind values that travel with it.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle VALUE() { return KIT_NAME("_Raw__value"); }
nb::handle BIND() { return KIT_NAME("_Raw__bind"); }

void init(nb::handle self, nb::handle value, nb::handle bind) {
    kit::arg_str(value, "value");
    nb::setattr(self, VALUE(), value);
    nb::setattr(self, BIND(), bind);
}

nb::object get_value(nb::handle self) {
    return kit::result_str(nb::getattr(self, VALUE()));
}

// A mapping for ":name" placeholders, a list or tuple (a named tuple, say)
// for "?" placeholders, or none; anything else is refused.
nb::object get_bind(nb::handle self) {
    nb::object bind = nb::getattr(self, BIND());
    if (bind.is_none() || PyDict_CheckExact(bind.ptr()) || PyList_Check(bind.ptr()) ||
        PyTuple_Check(bind.ptr()))
        return bind;
    return kit::result_dict(std::move(bind));
}

nb::object to_str(nb::handle self) {
    return nb::str(nb::getattr(self, VALUE()));
}

} // namespace

NB_MODULE(raw, m) {
    kit::Class(m, "Raw")
        .attr("_Raw__value", nb::str(""))
        .attr("_Raw__bind", nb::none())
        .method("__init__", init, "value"_a.none(), "bind"_a.none() = nb::none(),
                nb::sig("def __init__(self, value: str, bind=None)"))
        .method("getValue", get_value, nb::sig("def getValue(self) -> str"))
        .method("getBind", get_bind, nb::sig("def getBind(self) -> dict"))
        .method("__str__", to_str, nb::sig("def __str__(self)"))
        .finish();
}
