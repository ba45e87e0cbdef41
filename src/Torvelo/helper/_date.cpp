// Torvelo.helper._date: `Date`, the toolkit's namespace for dates and times:
// reading date-like values (none, Unix seconds, text, dates and date-times),
// formatting, relative time, calendar arithmetic and recurrence sequences.
//
// The calendar work is python-dateutil's, reached through the names this
// module binds at load (`parse`, `rrule`, `relativedelta`); text that
// python-dateutil cannot read goes to dateparser, which is imported only
// then. Every operation is a class method that reaches its siblings and the
// constants through the class it was called on, so a subclass that overrides
// `strptime` changes what the others parse with.
#include <torvelo/kit.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------------------
// Module namespace
// ---------------------------------------------------------------------------

// What the module imported at load (`datetime`, `time`, `re`, `parse`,
// `rrule`, `relativedelta`), read back per call.
kit::Namespace names;

nb::object datetime_class() { return names[KIT_NAME("datetime")].attr("datetime"); }
nb::object date_class() { return names[KIT_NAME("datetime")].attr("date"); }

// `fmt % value`, as the interpreter formats it.
nb::object percent(const char *fmt, nb::handle value) {
    PyObject *text = PyUnicode_Format(nb::str(fmt).ptr(), value.ptr());
    if (!text)
        throw nb::python_error();
    return nb::steal(text);
}

// ---------------------------------------------------------------------------
// Reading date-like values
// ---------------------------------------------------------------------------

constexpr const char *ZERO_DATE = "^0000-00-00(\\s+00:00:00)?$";
constexpr const char *CLOCK_TIME = "^(\\d|[01]\\d|2[0-3]):(\\d|[0-5]\\d)(:(\\d|[0-5]\\d))?$";

bool matches(const char *pattern, nb::handle text) {
    return !names[KIT_NAME("re")].attr("match")(pattern, text).is_none();
}

// Unix seconds, to the whole second in local time, read back as a date-time.
nb::object read_seconds(nb::handle seconds) {
    nb::object time = names[KIT_NAME("time")];
    nb::object text = time.attr("strftime")("%Y-%m-%d %H:%M:%S", time.attr("localtime")(seconds));
    return names[KIT_NAME("parse")](text);
}

// Text: the zero date is nothing; python-dateutil first, whose refusal is
// silent; dateparser, imported at this moment, when python-dateutil gives
// nothing.
nb::object read_text(nb::handle text) {
    if (matches(ZERO_DATE, text))
        return nb::none();
    nb::object parsed = kit::catching([&] { return names[KIT_NAME("parse")](text); },
                                      [](nb::python_error &) { return nb::object(nb::none()); });
    if (!parsed.is_none())
        return parsed;
    return kit::import_module("dateparser").attr("parse")(text);
}

// A date-like value as a date-time; dates and date-times as they are; none
// for a value of any other kind. Errors go to the caller.
nb::object read_value(nb::handle dt) {
    PyObject *o = dt.ptr();
    if (PyLong_Check(o) || PyFloat_Check(o))
        return read_seconds(dt);
    if (PyUnicode_Check(o))
        return read_text(dt);
    if (kit::is_instance(dt, date_class()))
        return nb::borrow(dt);
    return nb::none();
}

// `read_value` with its errors (those derived from Exception) caught: with
// `report` the stack trace goes to standard error; either way none.
nb::object read_guarded(nb::handle dt, bool report) {
    if (dt.is_none())
        return nb::none();
    return kit::catching([&] { return read_value(dt); },
                         [report](nb::python_error &e) {
                             if (report)
                                 kit::print_exc(e);
                             return nb::object(nb::none());
                         });
}

nb::object strptime(nb::handle, nb::handle dt) { return read_guarded(dt, true); }

nb::object strpdate(nb::handle, nb::handle dt) {
    nb::object value = read_guarded(dt, false);
    if (value.is_none())
        return value;
    auto field = [&](const char *fmt) { return nb::int_(value.attr("strftime")(fmt)); };
    return date_class()(field("%Y"), field("%m"), field("%d"));
}

// ---------------------------------------------------------------------------
// Timestamps
// ---------------------------------------------------------------------------

nb::object now_seconds() { return names[KIT_NAME("time")].attr("time")(); }

// The fallback of `strtotime`: the current time when `dflt` is true itself,
// otherwise `dflt` as given.
nb::object fallback(nb::handle dflt) {
    if (dflt.ptr() == Py_True)
        return now_seconds();
    return nb::borrow(dflt);
}

// A date-time's Unix timestamp (naive means local time), a date's that of
// its local midnight; any other value itself when true, else the fallback.
nb::object timestamp_of(nb::handle value, nb::handle dflt) {
    if (kit::is_instance(value, datetime_class()))
        return value.attr("timestamp")();
    if (kit::is_instance(value, date_class())) {
        nb::object midnight = names[KIT_NAME("datetime")].attr("time")();
        return datetime_class().attr("combine")(value, midnight).attr("timestamp")();
    }
    if (kit::truth(value))
        return nb::borrow(value);
    return fallback(dflt);
}

nb::object strtotime(nb::handle cls, nb::handle dt, nb::handle dflt) {
    nb::object value = nb::borrow(dt);
    if (PyUnicode_Check(dt.ptr()))
        value = kit::catching([&] { return cls.attr("strptime")(dt); },
                              [](nb::python_error &) { return nb::object(nb::none()); });
    return timestamp_of(value, dflt);
}

// ---------------------------------------------------------------------------
// Formatting and relative time
// ---------------------------------------------------------------------------

nb::object format_with(nb::handle value, nb::handle fmt) {
    if (value.is_none())
        return nb::none();
    return value.attr("strftime")(fmt);
}

nb::object strftime(nb::handle cls, nb::handle dt, nb::handle fmt) {
    return format_with(cls.attr("strptime")(dt), fmt);
}

nb::object strfdate(nb::handle cls, nb::handle dt, nb::handle fmt) {
    return format_with(cls.attr("strpdate")(dt), fmt);
}

nb::object count_text(const char *fmt, long long count) {
    char buffer[64];
    int size = std::snprintf(buffer, sizeof buffer, fmt, count);
    return nb::str(buffer, (size_t) size);
}

// A number as the interpreter's `float()` reads it.
double as_double(nb::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return value;
}

// Relative time for an age in whole seconds; none for a moment ahead, and
// an invalid object past a year (the caller formats the date then). An age
// that is no number at all (NaN) passes every test of the table as false,
// as the interpreter's comparisons give it, so it lands past a year too.
nb::object age_text(double seconds) {
    struct Step { double below, unit; const char *fmt; };
    static constexpr Step steps[] = {
        {3600, 60, "%lld分钟前"},
        {86400, 3600, "%lld小时前"},
        {2592000, 86400, "%lld天前"},
        {31536000, 2592000, "%lld月前"},
    };
    if (seconds < 0)
        return nb::none();
    if (seconds <= 10)
        return nb::str("刚刚");
    if (seconds <= 60)
        return count_text("%lld秒前", (long long) seconds);
    for (const Step &step : steps)
        if (seconds < step.below)  // so the count below fits any integer type
            return count_text(step.fmt, (long long) (seconds / step.unit));
    return nb::object();
}

// The age counts whole seconds: the fraction of the current second is
// dropped, so a moment read from text "ten seconds ago" stays within the
// bound of ten seconds however late in that second the call comes. The age
// is the interpreter's `time.time() - stamp`, so a stamp that is no number
// (an overriding `strptime` may give anything) raises its TypeError.
nb::object friend_(nb::handle cls, nb::handle dt) {
    nb::object moment = cls.attr("strptime")(dt);
    if (moment.is_none())
        return nb::borrow(dt);
    nb::object stamp = timestamp_of(moment, nb::int_(0));
    nb::object age = kit::owned(PyNumber_Subtract(now_seconds().ptr(), stamp.ptr()));
    nb::object text = age_text(std::floor(as_double(age)));
    if (text.is_valid())
        return text;
    return cls.attr("strftime")(dt, "%Y-%m-%d %H:%M");
}

bool is_time(nb::handle, nb::handle dt) {
    kit::arg_str(dt, "dt");
    return matches(CLOCK_TIME, dt);
}

// ---------------------------------------------------------------------------
// Today and now
// ---------------------------------------------------------------------------

// A clock time for `today`: a `datetime.time`, or text that `isTime` accepts.
nb::object clock_time(nb::handle cls, nb::handle value) {
    nb::object time_class = names[KIT_NAME("datetime")].attr("time");
    if (kit::is_instance(value, time_class))
        return nb::borrow(value);
    if (!PyUnicode_Check(value.ptr()) || !kit::truth(cls.attr("isTime")(value)))
        kit::raise(PyExc_ValueError,
                   "today() takes a datetime.time or a clock time such as '09:30', got %R",
                   value.ptr());
    nb::list fields;
    for (nb::handle part : value.attr("split")(":"))
        fields.append(nb::int_(part));
    return time_class(*nb::tuple(fields));
}

// Today's local date; with `_time`, today's local date at that clock time.
nb::object today(nb::handle cls, nb::handle time) {
    nb::object day = date_class().attr("today")();
    if (time.is_none())
        return day;
    return datetime_class().attr("combine")(day, clock_time(cls, time));
}

nb::object now(nb::handle) { return datetime_class().attr("now")(); }

// ---------------------------------------------------------------------------
// Operations with many keyword parameters
// ---------------------------------------------------------------------------

enum class Default { Required, None, Zero, One, False };

struct Param {
    const char *name;
    Default value;
};

nb::object default_object(Default value) {
    switch (value) {
        case Default::Zero: return nb::int_(0);
        case Default::One: return nb::int_(1);
        case Default::False: return nb::bool_(false);
        default: return nb::none();
    }
}

template <Default D> auto param_arg(const char *name) {
    if constexpr (D == Default::Required)
        return nb::arg(name).none();
    else
        return nb::arg(name).none() = default_object(D);
}

template <std::size_t, typename T> using Same = T;
template <std::size_t N> using Values = std::array<nb::handle, N>;

const char *default_text(Default value) {
    switch (value) {
        case Default::Zero: return "=0";
        case Default::One: return "=1";
        case Default::False: return "=False";
        case Default::None: return "=None";
        default: return "";
    }
}

// The declared signature "def name(<Table's parameters with defaults>)".
template <std::size_t N> std::string signature(const char *name, const Param (&table)[N]) {
    std::string sig = std::string("def ") + name + "(";
    for (std::size_t i = 0; i < N; ++i)
        sig.append(i ? ", " : "").append(table[i].name).append(default_text(table[i].value));
    return sig + ")";
}

// Adds the class method `name(cls, <Table's parameters>)`; `body` gets the
// class and the values in the table's order.
template <const auto &Table, typename Body, std::size_t... I>
void add_op(kit::Class &c, const char *name, Body body, std::index_sequence<I...>) {
    const std::string sig = signature(name, Table);  // nanobind keeps a copy
    c.classmethod(
        name,
        [body](nb::handle cls, Same<I, nb::handle>... values) {
            return body(cls, Values<sizeof...(I)>{{values...}});
        },
        "cls"_a, param_arg<Table[I].value>(Table[I].name)..., nb::sig(sig.c_str()));
}

template <const auto &Table, typename Body>
void add_op(kit::Class &c, const char *name, Body body) {
    add_op<Table>(c, name, body, std::make_index_sequence<std::size(Table)>());
}

// The values from `first` on, keyed by their parameter names.
template <std::size_t N>
nb::dict keywords(const Param (&table)[N], const Values<N> &values, std::size_t first = 0) {
    nb::dict kw;
    for (std::size_t i = first; i < N; ++i)
        kw[table[i].name] = values[i];
    return kw;
}

constexpr Param RELATIVEDELTA[] = {
    {"dt", Default::Required},  {"years", Default::Zero},     {"months", Default::Zero},
    {"days", Default::Zero},    {"leapdays", Default::Zero},  {"weeks", Default::Zero},
    {"hours", Default::Zero},   {"minutes", Default::Zero},   {"seconds", Default::Zero},
    {"microseconds", Default::Zero}, {"year", Default::None}, {"month", Default::None},
    {"day", Default::None},     {"weekday", Default::None},   {"yearday", Default::None},
    {"nlyearday", Default::None}, {"hour", Default::None},    {"minute", Default::None},
    {"second", Default::None},  {"microsecond", Default::None},
};

constexpr Param RANGE[] = {
    {"freq", Default::None},      {"dtstart", Default::None},   {"until", Default::None},
    {"interval", Default::One},   {"wkst", Default::None},      {"count", Default::None},
    {"bysetpos", Default::None},  {"bymonth", Default::None},   {"bymonthday", Default::None},
    {"byyearday", Default::None}, {"byeaster", Default::None},  {"byweekno", Default::None},
    {"byweekday", Default::None}, {"byhour", Default::None},    {"byminute", Default::None},
    {"bysecond", Default::None},  {"cache", Default::False},
};

constexpr Param RANGE_DAYS[] = {
    {"dtstart", Default::None}, {"until", Default::None}, {"interval", Default::One},
    {"wkst", Default::None},    {"count", Default::None}, {"cache", Default::False},
};

// ---------------------------------------------------------------------------
// Calendar arithmetic
// ---------------------------------------------------------------------------

nb::object relativedelta(nb::handle cls, const Values<std::size(RELATIVEDELTA)> &values) {
    nb::object dt = nb::borrow(values[0]);
    if (!kit::is_instance(dt, date_class()))
        dt = cls.attr("strptime")(dt);
    nb::dict kw = keywords(RELATIVEDELTA, values, 1);
    return dt + names[KIT_NAME("relativedelta")](**kw);
}

bool is_unit(nb::handle cls, nb::handle freq, const char *unit) {
    return freq.equal(cls.attr(unit));
}

// The truncation format of a unit; KeyError for a unit without one.
nb::object unit_format(nb::handle cls, nb::handle freq) {
    return cls.attr("_Date__fmts")[freq];
}

struct Pair {
    nb::object first, second;
};

Pair read_pair(nb::handle cls, nb::handle dt1, nb::handle dt2) {
    nb::object read = cls.attr("strptime");
    nb::object first = read(dt1);
    return {first, read(dt2)};
}

nb::object earlier(const Pair &values) {
    return values.second < values.first ? values.second : values.first;
}

// Weeks run from the Sunday on or before the earlier value, at its time of
// day; each value's figure is the number of whole weeks since then.
Pair week_figures(nb::handle cls, const Pair &values, nb::handle early) {
    nb::int_ weekday(early.attr("strftime")("%w"));
    nb::object base = cls.attr("relativedelta")(early, "days"_a = -weekday);
    auto figure = [&](nb::handle value) { return (value - base).attr("days").floor_div(nb::int_(7)); };
    return {figure(values.first), figure(values.second)};
}

nb::object year_of(nb::handle cls, nb::handle value) {
    return nb::int_(cls.attr("strftime")(value, "%Y"));
}

// Months from January of the earlier value's year up to `value`, as a
// monthly rule with an inclusive end counts them.
nb::object months_of(nb::handle cls, nb::handle freq, nb::handle start, nb::handle value) {
    nb::object until = cls.attr("strptime")(value);
    nb::object rule = names[KIT_NAME("rrule")].attr("rrule")(freq, "dtstart"_a = start, "until"_a = until);
    return rule.attr("count")();
}

// The two values cut down to the unit, the second minus the first, in seconds.
nb::object truncated_seconds(nb::handle cls, nb::handle freq, const Pair &values) {
    nb::object fmt = unit_format(cls, freq);
    nb::object read = cls.attr("strptime"), format = cls.attr("strftime");
    nb::object first = read(format(values.first, fmt));
    nb::object second = read(format(values.second, fmt));
    return (read(second) - read(first)).attr("total_seconds")();
}

nb::object diff(nb::handle cls, nb::handle dt1, nb::handle dt2, nb::handle freq) {
    Pair values = read_pair(cls, dt1, dt2);
    nb::object early = earlier(values);
    if (is_unit(cls, freq, "YEAR"))
        return year_of(cls, values.second) - year_of(cls, values.first);
    if (is_unit(cls, freq, "MONTH")) {
        nb::object start = cls.attr("strptime")(percent("%s-01-01 00:00:00", early.attr("year")));
        return months_of(cls, freq, start, values.second) - months_of(cls, freq, start, values.first);
    }
    if (is_unit(cls, freq, "WEEK")) {
        Pair figures = week_figures(cls, values, early);
        return figures.second - figures.first;
    }
    nb::object seconds = truncated_seconds(cls, freq, values);
    static constexpr std::pair<const char *, double> whole_units[] = {
        {"DAY", 86400}, {"HOUR", 3600}, {"MINUTE", 60}};
    for (const auto &[unit, size] : whole_units)
        if (is_unit(cls, freq, unit))
            return kit::owned(PyLong_FromDouble(std::trunc(as_double(seconds) / size)));
    return seconds;
}

bool is_equal(nb::handle cls, nb::handle dt1, nb::handle dt2, nb::handle freq) {
    Pair values = read_pair(cls, dt1, dt2);
    if (is_unit(cls, freq, "WEEK")) {
        Pair figures = week_figures(cls, values, earlier(values));
        return figures.first.equal(figures.second);
    }
    nb::object fmt = unit_format(cls, freq);
    nb::object format = cls.attr("strftime");
    return format(values.first, fmt).equal(format(values.second, fmt));
}

// ---------------------------------------------------------------------------
// Recurrence sequences
// ---------------------------------------------------------------------------

nb::object range(nb::handle cls, const Values<std::size(RANGE)> &values) {
    nb::dict kw = keywords(RANGE, values);
    if (values[0].is_none())
        kw["freq"] = cls.attr("DAILY");
    nb::object read = cls.attr("strptime");
    kw["dtstart"] = read(values[1]);
    kw["until"] = read(values[2]);
    nb::object rule = names[KIT_NAME("rrule")].attr("rrule")(**kw);
    return kit::owned(PySequence_List(rule.ptr()));
}

// `range` of a daily rule; `byweekday` limits it when given.
nb::object daily(nb::handle cls, const Values<std::size(RANGE_DAYS)> &values,
                 nb::handle byweekday = nb::handle()) {
    nb::dict kw = keywords(RANGE_DAYS, values);
    kw["freq"] = cls.attr("DAILY");
    if (byweekday.is_valid())
        kw["byweekday"] = byweekday;
    return cls.attr("range")(**kw);
}

// ---------------------------------------------------------------------------
// The class
// ---------------------------------------------------------------------------

constexpr const char *FREQUENCIES[] = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY",
                                       "HOURLY", "MINUTELY", "SECONDLY"};
constexpr const char *UNITS[] = {"YEAR", "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND"};
constexpr const char *WEEKDAY_NAMES[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
constexpr const char *UNIT_WORDS[] = {"year", "month", "week", "day", "hour", "minute", "second"};

// Truncation formats by unit index; weeks have none.
constexpr const char *UNIT_FORMATS[] = {"%Y", "%Y-%m", nullptr, "%Y-%m-%d",
                                        "%Y-%m-%d %H", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S"};

void add_constants(kit::Class &c, nb::handle rrule) {
    for (const char *name : FREQUENCIES)
        c.attr(name, rrule.attr(name));
    nb::list weekdays, weekend;
    for (std::size_t i = 0; i < std::size(WEEKDAY_NAMES); ++i) {
        nb::object day = rrule.attr(WEEKDAY_NAMES[i]);
        c.attr(WEEKDAY_NAMES[i], day);
        (i < 5 ? weekdays : weekend).append(day);
    }
    c.attr("WEEKDAYS", nb::tuple(weekdays)).attr("WEEKEND", nb::tuple(weekend));
    nb::dict fmts, words;
    for (std::size_t i = 0; i < std::size(UNITS); ++i) {
        nb::object code = rrule.attr(FREQUENCIES[i]);
        c.attr(UNITS[i], code);
        if (UNIT_FORMATS[i])
            fmts[code] = UNIT_FORMATS[i];
        words[code] = UNIT_WORDS[i];
    }
    c.attr("_Date__fmts", fmts).attr("freqs", words);
}

void add_operations(kit::Class &c, nb::handle second) {
    c.classmethod("strtotime", strtotime, "cls"_a, "dt"_a.none(), "default"_a.none() = 0,
                  nb::sig("def strtotime(dt, default=0) -> int | float"))
        .classmethod("strptime", strptime, "cls"_a, "dt"_a.none(),
                     nb::sig("def strptime(dt) -> datetime.datetime | None"))
        .classmethod("strpdate", strpdate, "cls"_a, "dt"_a.none(),
                     nb::sig("def strpdate(dt) -> datetime.date | None"))
        .classmethod("strftime", strftime, "cls"_a, "dt"_a.none(),
                     "fmt"_a.none() = "%Y-%m-%d %H:%M:%S",
                     nb::sig("def strftime(dt, fmt='%Y-%m-%d %H:%M:%S') -> str | None"))
        .classmethod("strfdate", strfdate, "cls"_a, "dt"_a.none(), "fmt"_a.none() = "%Y-%m-%d",
                     nb::sig("def strfdate(dt, fmt='%Y-%m-%d') -> str | None"))
        .classmethod("friend", friend_, "cls"_a, "dt"_a.none(), nb::sig("def friend(dt)"))
        .classmethod("isTime", is_time, "cls"_a, "dt"_a.none(),
                     nb::sig("def isTime(dt: str) -> bool"))
        .classmethod("today", today, "cls"_a, "_time"_a.none() = nb::none(),
                     nb::sig("def today(_time=None) -> datetime.date | datetime.datetime"))
        .classmethod("now", now, "cls"_a, nb::sig("def now() -> datetime.datetime"));
    add_op<RELATIVEDELTA>(c, "relativedelta", relativedelta);
    c.classmethod("diff", diff, "cls"_a, "dt1"_a.none(), "dt2"_a.none(), "freq"_a.none() = second,
                  nb::sig("def diff(dt1, dt2, freq=6) -> int | float"))
        .classmethod("isEqual", is_equal, "cls"_a, "dt1"_a.none(), "dt2"_a.none(),
                     "freq"_a.none() = second, nb::sig("def isEqual(dt1, dt2, freq=6) -> bool"));
    add_op<RANGE>(c, "range", range);
    add_op<RANGE_DAYS>(c, "rangeDays", [](nb::handle cls, const Values<6> &values) {
        return daily(cls, values);
    });
    add_op<RANGE_DAYS>(c, "rangeWeekdays", [](nb::handle cls, const Values<6> &values) {
        return daily(cls, values, cls.attr("WEEKDAYS"));
    });
}

} // namespace

NB_MODULE(_date, m) {
    names.bind(m);
    for (const char *name : {"datetime", "time", "re", "traceback"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("parse") = nb::module_::import_("dateutil.parser").attr("parse");
    nb::object rrule = nb::module_::import_("dateutil.rrule");
    m.attr("rrule") = rrule;
    m.attr("relativedelta") = nb::module_::import_("dateutil.relativedelta").attr("relativedelta");

    kit::Class c(m, "Date");
    add_constants(c, rrule);
    add_operations(c, rrule.attr("SECONDLY"));
    c.finish();
}
