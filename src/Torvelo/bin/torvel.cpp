// Torvelo.bin.torvel: the program `Torvel`, one click command group `main`
// with a version option, a help option and the commands `envinfo` (the
// environment report) and `build` (echoes its development flag).
//
// The group and its commands are click's own `Group` and `Command` objects
// whose callbacks are the C++ functions below; their options are made by
// click's own option declarations, so usage lines, help screens, the version
// message and usage errors all come from the library. Loading the module
// writes the working directory into `Env.ROOT_PATH` and `Env.SOURCE_PATH`.
// The launcher of the installed program calls `main`.
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the module imported at load: `os`, `sys`, `click`, `__version__`,
// `Env`, `Log`, `_pressel`, `Build`.
kit::Namespace imported;

void main_callback() {}

void envinfo_callback() {
    imported[KIT_NAME("_pressel")].attr(KIT_NAME("showEnvInfo"))();
}

void build_callback(nb::handle dev) {
    nb::object flag = kit::owned(PyObject_Format(dev.ptr(), nb::str("").ptr()));
    imported[KIT_NAME("click")].attr(KIT_NAME("echo"))(kit::concat(nb::str("Dev is : "), flag));
}

// click's `help_option("-h", "--help")` applied to a group or command.
void add_help_option(nb::handle click, nb::handle command) {
    click.attr("help_option")("-h", "--help")(command);
}

} // namespace

NB_MODULE(torvel, m) {
    nb::module_ os = nb::module_::import_("os");
    nb::module_ sys = nb::module_::import_("sys");
    m.attr("os") = os;
    m.attr("sys") = sys;
    nb::module_ click = nb::module_::import_("click");
    m.attr("click") = click;

    // Run as the main program, the directory that holds the package root
    // goes first on the search path before the package is imported.
    const bool as_main = kit::equals(m.attr("__name__"), nb::str("__main__"));
    if (as_main) {
        nb::object path = os.attr("path");
        nb::object root = path.attr("realpath")(m.attr("__file__"));
        for (int i = 0; i < 3; ++i)
            root = path.attr("dirname")(root);
        sys.attr("path").attr("insert")(0, root);
    }

    nb::object version = nb::module_::import_("Torvelo").attr("__version__");
    m.attr("__version__") = version;
    nb::module_ helper = nb::module_::import_("Torvelo.helper");
    nb::object env = helper.attr("Env");
    m.attr("Env") = env;
    m.attr("Log") = helper.attr("Log");
    env.attr("ROOT_PATH") = os.attr("getcwd")();
    env.attr("SOURCE_PATH") = os.attr("getcwd")();
    m.attr("_pressel") = nb::module_::import_("Torvelo.bin._pressel");
    m.attr("Build") = nb::module_::import_("Torvelo.bin._build").attr("Build");
    imported.bind(m);

    nb::object group = click.attr("Group")(
        "name"_a = "main",
        "callback"_a = nb::cpp_function(main_callback, nb::name("main")));
    click.attr("version_option")(version, "-V", "--version", "prog_name"_a = "Torvel",
                                 "message"_a = "%(prog)s: v%(version)s")(group);
    add_help_option(click, group);
    m.attr("main") = group;

    nb::object envinfo = click.attr("Command")(
        "name"_a = "envinfo",
        "callback"_a = nb::cpp_function(envinfo_callback, nb::name("envinfo")),
        "help"_a = "查看环境信息");
    add_help_option(click, envinfo);
    group.attr("add_command")(envinfo);
    m.attr("envinfo") = envinfo;

    nb::object build = click.attr("Command")(
        "name"_a = "build",
        "callback"_a = nb::cpp_function(build_callback, nb::name("build"), "dev"_a.none()),
        "help"_a = "构建wheel包");
    add_help_option(click, build);
    click.attr("option")("-d/", "--dev", "dev", "flag_value"_a = true, "default"_a = false,
                         "help"_a = "开发模式")(build);
    group.attr("add_command")(build);
    m.attr("build") = build;

    if (as_main)
        group();
}
