// Torvelo.helper._log: `Log`, the process-wide loguru logger with one sink on
// standard error. Loading the module configures the sink from the
// environment setting "LOG_LEVEL".
#include <torvelo/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct Level {
    int number;
    const char *name;   // the level's name, also the class attribute
    const char *method; // the logger's operation for it
};

constexpr Level LEVELS[] = {
    {5, "TRACE", "trace"},     {10, "DEBUG", "debug"}, {20, "INFO", "info"},
    {25, "SUCCESS", "success"}, {30, "WARNING", "warning"}, {40, "ERROR", "error"},
    {50, "CRITICAL", "critical"},
};

constexpr const char *DEFAULT_FORMAT =
    "<fg #FFF0F5>[PID:{process}]</fg #FFF0F5> | "
    "<green>{time:YYYY-MM-DD HH:mm:ss.SSS}</green> | "
    "<level>{level: <8}</level> | "
    "<cyan>{function}</cyan>:<cyan>{file}</cyan>:<cyan>{line}</cyan> - <level>{message}</level>";

nb::dict level_names() {
    nb::dict levels;
    for (const Level &level : LEVELS)
        levels[nb::int_(level.number)] = nb::str(level.name);
    return levels;
}

// Replaces every sink by one on standard error at the level numbered
// `verbose`, or at DEFAULT_LEVEL when `verbose` numbers no level; none at all
// when that is none. Gives the logger.
nb::object reset(nb::handle module, nb::handle verbose) {
    nb::object logger = module.attr("logger");
    logger.attr("remove")();
    nb::object levels = module.attr("LOG_LEVELS");
    int known = PySequence_Contains(levels.ptr(), verbose.ptr());
    if (known < 0)
        throw nb::python_error();
    nb::object level = known ? nb::object(levels[verbose]) : module.attr("DEFAULT_LEVEL");
    if (!level.is_none())
        logger.attr("add")(module.attr("sys").attr("stderr"), "level"_a = level,
                           "format"_a = module.attr("DEFAULT_FORMAT"), "colorize"_a = true);
    return logger;
}

// Reads "LOG_LEVEL" (default "INFO") through `Env`; a level name in any
// letter case becomes DEFAULT_LEVEL in upper case, anything else turns
// logging off. Then resets the sinks.
void init(nb::handle module, nb::handle cls) {
    nb::object env = kit::import_module("Torvelo.helper").attr("Env");
    nb::object value = env.attr("get")("LOG_LEVEL", "INFO", "_type"_a = "None");
    module.attr("DEFAULT_LEVEL") = value;
    nb::object found = module.attr("Arr").attr("search")(module.attr("LOG_LEVELS"), value,
                                                         "ignoreCase"_a = true);
    module.attr("DEFAULT_LEVEL") = kit::truth(found) ? value.attr("upper")() : nb::none();
    cls.attr("reset")();
}

} // namespace

NB_MODULE(_log, m) {
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("Arr") = kit::import_relative(m, "._tervik").attr("Arr");
    nb::object logger = nb::module_::import_("loguru").attr("logger");
    m.attr("logger") = logger;
    m.attr("LOG_LEVELS") = level_names();
    m.attr("DEFAULT_FORMAT") = DEFAULT_FORMAT;
    m.attr("DEFAULT_LEVEL") = "INFO";

    kit::Class cls(m, "Log");
    for (const Level &level : LEVELS)
        cls.attr(level.name, nb::int_(level.number));
    for (const Level &level : LEVELS)
        cls.attr(level.method, logger.attr(level.method));
    nb::module_ module = m;
    cls.classmethod(
           "reset",
           [module](nb::handle, nb::handle verbose, nb::kwargs) { return reset(module, verbose); },
           "cls"_a, "verbose"_a.none() = -1, "kwargs"_a,
           nb::sig("def reset(verbose: int = -1, **kwargs)"))
        .classmethod("init", [module](nb::handle cls) { init(module, cls); }, "cls"_a,
                     nb::sig("def init()"));
    cls.finish().attr("init")();
}
