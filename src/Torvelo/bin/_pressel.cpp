// Torvelo.bin._pressel: `showEnvInfo`, the environment report of the program
// `Torvel`: a banner with the version text, the application's name, version
// and project name, and the directories that `Env` reports.
//
// `Env` and `__version__` are bound in the module at load and read back from
// it at each call; every value is read just before its own line is printed.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `Env`, `__version__`.
kit::Namespace imported;

// Set while the runtime directories are read, so that `Env` can tell the
// report's reads from an application's.
constexpr const char *FLAG = "TORVEL_CLI_TEST";

nb::object env() { return imported[KIT_NAME("Env")]; }

// One value line: the label and the value, through `print`'s own separator.
void value_line(const char *label, const char *attribute) {
    nb::object value = nb::getattr(env(), attribute);
    kit::print_result(nb::str(label), value);
}

// Calls `Env.remove(FLAG)` while the error `pending` is on its way to the
// caller. When the removal fails too, its error goes up instead, with the
// first one as its context, as a `finally` block would leave them.
[[noreturn]] void remove_flag_and_rethrow(nb::python_error pending) {
    try {
        env().attr(KIT_NAME("remove"))(FLAG);
    } catch (...) {
        nb::python_error later = kit::to_python_error();
        if (!later.value().is(pending.value())) {
            nb::object context = nb::borrow(pending.value());
            PyException_SetContext(later.value().ptr(), context.release().ptr());
        }
        throw later;
    }
    throw pending;
}

void show_env_info() {
    nb::object banner = kit::owned(PyUnicode_Format(
        nb::str("<< Torvel开发脚手架v%s>>").ptr(), imported[KIT_NAME("__version__")].ptr()));
    kit::print_result(banner);
    kit::print_result(nb::str("应用信息："));
    value_line("APP_NAME = ", "APP_NAME");
    value_line("APP_VERSION = ", "VERSION");
    value_line("PROJECT_NAME = ", "PROJECT_NAME");
    kit::print_result(nb::str("路径信息："));
    value_line("ROOT_PATH = ", "ROOT_PATH");
    value_line("SOURCE_PATH = ", "SOURCE_PATH");
    value_line("HOME_PATH = ", "HOME_PATH");
    value_line("CONFIG_PATH = ", "CONFIG_PATH");

    env().attr(KIT_NAME("set"))(FLAG, true);
    try {
        value_line("RUNTIME_PATH = ", "RUNTIME_PATH");
        value_line("STORAGE_PATH = ", "STORAGE_PATH");
        value_line("CACHE_PATH = ", "CACHE_PATH");
        value_line("LOG_PATH = ", "LOG_PATH");
        value_line("TMP_PATH = ", "TMP_PATH");
    } catch (...) {
        remove_flag_and_rethrow(kit::to_python_error());
    }
    env().attr(KIT_NAME("remove"))(FLAG);
    // The report is the program's output: a stream that cannot take it
    // fails here, inside the command, where click ends a closed pipe
    // quietly, rather than in the interpreter's last flush.
    nb::object out = kit::optional_attr(kit::import_module("sys"), KIT_NAME("stdout"));
    if (out.is_valid() && !out.is_none())
        kit::call_method(out, KIT_NAME("flush"));
}

} // namespace

NB_MODULE(_pressel, m) {
    m.doc() = "The environment report of the program Torvel.";
    m.attr("Env") = nb::module_::import_("Torvelo.helper").attr("Env");
    m.attr("__version__") = nb::module_::import_("Torvelo").attr("__version__");
    imported.bind(m);

    m.def("showEnvInfo", show_env_info, nb::sig("def showEnvInfo() -> None"),
          "查看环境信息\n:return:");
}
