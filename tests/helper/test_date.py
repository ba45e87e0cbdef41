"""Date: reading date-like values, formatting, relative time, arithmetic and ranges."""
import datetime as dtm
import os
import subprocess
import sys
import time
import types

import pytest
import dateutil.parser
import dateutil.relativedelta
import dateutil.rrule

import Torvelo.helper._date as date_module
from Torvelo.helper import Date

D = dtm.datetime


# Every test runs in two fixed zones, one with daylight saving time, so that
# no expectation depends on the machine's zone.
@pytest.fixture(autouse=True, params=["TST-08", "EST+05EDT,M3.2.0,M11.1.0"])
def local_zone(request):
    saved = os.environ.get("TZ")
    os.environ["TZ"] = request.param
    time.tzset()
    yield request.param
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.fixture
def dateparser_stub(monkeypatch):
    """A stand-in `dateparser` that records what it is asked and answers `result`."""
    stub = types.ModuleType("dateparser")
    stub.calls = []
    stub.result = None

    def parse(text):
        stub.calls.append(text)
        if isinstance(stub.result, BaseException):
            raise stub.result
        return stub.result

    stub.parse = parse
    monkeypatch.setitem(sys.modules, "dateparser", stub)
    return stub


@pytest.fixture
def parse_spy(monkeypatch):
    """Records the texts handed to the free-form parser."""
    calls = []

    def parse(text):
        calls.append(text)
        return dateutil.parser.parse(text)

    monkeypatch.setattr(date_module, "parse", parse)
    return calls


NOW_DT = D(2024, 3, 10, 12, 0, 0)


@pytest.fixture
def fixed_now(monkeypatch):
    """The current time frozen at 2024-03-10 12:00:00 local time."""
    now = NOW_DT.timestamp()
    monkeypatch.setattr(time, "time", lambda: now)
    return now


# ---------------------------------------------------------------------------
# Module and class
# ---------------------------------------------------------------------------

def test_module_namespace_binds_the_dependencies_in_order():
    names = [n for n in vars(date_module) if n in
             ("datetime", "time", "re", "traceback", "parse", "rrule", "relativedelta", "Date")]
    assert names == ["datetime", "time", "re", "traceback", "parse", "rrule", "relativedelta", "Date"]
    assert date_module.parse is dateutil.parser.parse
    assert date_module.rrule is dateutil.rrule
    assert date_module.relativedelta is dateutil.relativedelta.relativedelta


def test_class_attributes_in_order():
    r = dateutil.rrule
    assert type(Date) is type and Date.__module__ == "Torvelo.helper._date"
    attrs = [n for n in vars(Date) if not n.startswith("__")]
    assert attrs == [
        "YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY",
        "MO", "TU", "WE", "TH", "FR", "SA", "SU", "WEEKDAYS", "WEEKEND",
        "YEAR", "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND", "_Date__fmts", "freqs",
        "strtotime", "strptime", "strpdate", "strftime", "strfdate", "friend", "isTime",
        "today", "now", "relativedelta", "diff", "isEqual", "range", "rangeDays", "rangeWeekdays"]
    for name in ("YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY",
                 "MO", "TU", "WE", "TH", "FR", "SA", "SU"):
        assert getattr(Date, name) is getattr(r, name)
    assert (Date.YEAR, Date.MONTH, Date.WEEK, Date.DAY, Date.HOUR, Date.MINUTE, Date.SECOND) == \
        (0, 1, 2, 3, 4, 5, 6)
    assert Date.WEEKDAYS == (r.MO, r.TU, r.WE, r.TH, r.FR) and Date.WEEKEND == (r.SA, r.SU)
    assert list(Date._Date__fmts.items()) == [
        (0, "%Y"), (1, "%Y-%m"), (3, "%Y-%m-%d"), (4, "%Y-%m-%d %H"),
        (5, "%Y-%m-%d %H:%M"), (6, "%Y-%m-%d %H:%M:%S")]
    assert list(Date.freqs.items()) == [
        (0, "year"), (1, "month"), (2, "week"), (3, "day"), (4, "hour"), (5, "minute"), (6, "second")]
    assert not hasattr(Date, "__fmts")


def test_dateparser_is_not_loaded_with_the_module():
    code = ("import sys, Torvelo.helper._date as d; d.Date.strptime('2022-03-23 10:00'); "
            "print('dateparser' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


RANGE_PARAMETERS = ("dtstart=None, until=None, interval=1, wkst=None, count=None, bysetpos=None, "
                    "bymonth=None, bymonthday=None, byyearday=None, byeaster=None, byweekno=None, "
                    "byweekday=None, byhour=None, byminute=None, bysecond=None, cache=False")


@pytest.mark.parametrize("name, signature", [
    ("strtotime", "strtotime(dt, default=0) -> int | float"),
    ("strptime", "strptime(dt) -> datetime.datetime | None"),
    ("strpdate", "strpdate(dt) -> datetime.date | None"),
    ("strftime", "strftime(dt, fmt='%Y-%m-%d %H:%M:%S') -> str | None"),
    ("strfdate", "strfdate(dt, fmt='%Y-%m-%d') -> str | None"),
    ("friend", "friend(dt)"),
    ("isTime", "isTime(dt: str) -> bool"),
    ("today", "today(_time=None) -> datetime.date | datetime.datetime"),
    ("now", "now() -> datetime.datetime"),
    ("relativedelta", "relativedelta(dt, years=0, months=0, days=0, leapdays=0, weeks=0, hours=0, "
                      "minutes=0, seconds=0, microseconds=0, year=None, month=None, day=None, "
                      "weekday=None, yearday=None, nlyearday=None, hour=None, minute=None, "
                      "second=None, microsecond=None)"),
    ("diff", "diff(dt1, dt2, freq=6) -> int | float"),
    ("isEqual", "isEqual(dt1, dt2, freq=6) -> bool"),
    ("range", "range(freq=None, " + RANGE_PARAMETERS + ")"),
    ("rangeDays", "rangeDays(dtstart=None, until=None, interval=1, wkst=None, count=None, cache=False)"),
    ("rangeWeekdays",
     "rangeWeekdays(dtstart=None, until=None, interval=1, wkst=None, count=None, cache=False)"),
])
def test_declared_signature_shows_in_help(name, signature):
    assert getattr(Date, name).__doc__ == signature


def test_arity_and_keywords():
    assert Date.strftime(dt="2022-03-23", fmt="%Y") == "2022"
    for call in (lambda: Date.strptime(), lambda: Date.strptime("x", 1),
                 lambda: Date.range(nope=1), lambda: Date.relativedelta()):
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------------------
# strptime and strpdate
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    ("2022-03-23", D(2022, 3, 23)),
    ("2022-03-23 17:02:00", D(2022, 3, 23, 17, 2)),
    ("0000-00-00 00:00:00x", None),
    (0, "epoch"),
    (1, 1),
    (1.9, 1),
    (True, 1),
    (-0.5, -1),
    (b"2022-03-23", None),
    (["2022-03-23"], None),
    ({}, None),
    (None, None),
])
def test_strptime(value, expected, dateparser_stub, capsys):
    if expected == "epoch":
        expected = D.fromtimestamp(0)
    elif isinstance(expected, int):
        expected = D.fromtimestamp(expected)
    assert Date.strptime(value) == expected
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("value", [dtm.date(2022, 3, 23), D(2022, 3, 23, 1, 2, 3, 4)])
def test_strptime_returns_dates_and_date_times_themselves(value):
    assert Date.strptime(value) is value


@pytest.mark.parametrize("text", [
    "0000-00-00", "0000-00-00 00:00:00", "0000-00-00   00:00:00", "0000-00-00\t00:00:00",
    "0000-00-00\n", "0000-00-00 00:00:00\n"])
def test_zero_date_reaches_no_parser(text, parse_spy, dateparser_stub):
    assert Date.strptime(text) is None and Date.strpdate(text) is None
    assert parse_spy == [] and dateparser_stub.calls == []


def test_near_zero_date_goes_to_both_parsers(parse_spy, dateparser_stub):
    dateparser_stub.result = D(2000, 1, 1)
    assert Date.strptime("0000-00-00 00:00") == D(2000, 1, 1)
    assert parse_spy == ["0000-00-00 00:00"] and dateparser_stub.calls == ["0000-00-00 00:00"]


class TestSecondParser:
    def test_used_only_when_the_first_gives_up(self, dateparser_stub, capsys):
        assert Date.strptime("2022-03-23") == D(2022, 3, 23)
        assert dateparser_stub.calls == []
        found = object()
        dateparser_stub.result = found
        assert Date.strptime("vorgestern") is found
        assert dateparser_stub.calls == ["vorgestern"]
        assert capsys.readouterr() == ("", "")

    def test_imported_at_the_moment_it_is_needed(self, dateparser_stub, monkeypatch):
        replacement = types.ModuleType("dateparser")
        replacement.parse = lambda text: D(1999, 1, 1)
        assert Date.strptime("nonsense") is None
        monkeypatch.setitem(sys.modules, "dateparser", replacement)
        assert Date.strptime("nonsense") == D(1999, 1, 1)

    def test_empty_result_is_none_without_a_trace(self, dateparser_stub, capsys):
        assert Date.strptime("nonsense") is None and Date.strpdate("nonsense") is None
        assert capsys.readouterr() == ("", "")

    def test_first_parser_answering_none_counts_as_no_result(self, dateparser_stub, monkeypatch):
        monkeypatch.setattr(date_module, "parse", lambda text: None)
        dateparser_stub.result = D(2001, 2, 3)
        assert Date.strptime("2022-03-23") == D(2001, 2, 3)

    @pytest.mark.parametrize("fault, shown", [
        (None, "ModuleNotFoundError"),
        (ValueError("broken inside"), "ValueError: broken inside"),
    ])
    def test_its_failure_is_traced_by_strptime_and_silent_in_strpdate(
            self, fault, shown, dateparser_stub, monkeypatch, capsys):
        if fault is None:
            monkeypatch.setitem(sys.modules, "dateparser", None)
        else:
            dateparser_stub.result = fault
        assert Date.strptime("nonsense") is None
        err = capsys.readouterr().err
        assert shown in err
        assert Date.strpdate("nonsense") is None
        assert capsys.readouterr() == ("", "")

    def test_real_module_reads_relative_words(self, monkeypatch):
        pytest.importorskip("dateparser")
        zoneinfo = pytest.importorskip("zoneinfo")
        try:
            zoneinfo.ZoneInfo("UTC")
        except zoneinfo.ZoneInfoNotFoundError:
            pytest.skip("no time zone database")
        # dateparser asks the zone database for the local zone by name.
        monkeypatch.setenv("TZ", "UTC")
        time.tzset()
        got = Date.strptime("3 days ago")
        assert abs(got - (D.now() - dtm.timedelta(days=3))) < dtm.timedelta(minutes=5)


def test_number_outside_local_time_is_traced(capsys):
    assert Date.strptime(10 ** 20) is None
    trace = capsys.readouterr().err.splitlines()
    assert trace[0] == "Traceback (most recent call last):"
    assert trace[1].startswith("  File ") and trace[-1].startswith("OverflowError: ")
    assert Date.strpdate(10 ** 20) is None
    assert capsys.readouterr().err == ""


def test_reading_works_under_other_builtins(dateparser_stub, capsys):
    scope = {"__builtins__": {}, "Date": Date}
    assert eval("Date.strptime(10 ** 20)", scope) is None
    assert capsys.readouterr().err.startswith("Traceback (most recent call last):")
    dateparser_stub.result = D(2001, 2, 3)
    assert eval("Date.strptime('no free-form date')", scope) == D(2001, 2, 3)


@pytest.mark.parametrize("where", ["first", "second"])
def test_interrupts_pass_through(where, dateparser_stub, monkeypatch):
    if where == "first":
        def parse(text):
            raise KeyboardInterrupt
        monkeypatch.setattr(date_module, "parse", parse)
    else:
        dateparser_stub.result = KeyboardInterrupt()
    for op in (Date.strptime, Date.strpdate, Date.strtotime):
        with pytest.raises(KeyboardInterrupt):
            op("nonsense")


@pytest.mark.parametrize("value, expected", [
    ("2022-03-23 17:02:00", dtm.date(2022, 3, 23)),
    (D(2022, 3, 23, 23, 59), dtm.date(2022, 3, 23)),
    (dtm.date(2022, 3, 23), dtm.date(2022, 3, 23)),
    (None, None),
    (b"x", None),
    ("nonsense", None),
])
def test_strpdate(value, expected, dateparser_stub):
    got = Date.strpdate(value)
    assert got == expected
    if got is not None:
        assert type(got) is dtm.date and got is not value


def test_strpdate_lets_a_failed_conversion_through(dateparser_stub):
    dateparser_stub.result = "not a date"
    with pytest.raises(AttributeError):
        Date.strpdate("nonsense")


# ---------------------------------------------------------------------------
# strtotime
# ---------------------------------------------------------------------------

MIDNIGHT = "midnight 2022-03-23"


@pytest.mark.parametrize("value, kwargs, expected", [
    (None, {}, 0),
    (0, {}, 0),
    (0.0, {}, 0),
    (0, {"default": 1}, 1),
    (0, {"default": "x"}, "x"),
    (5, {}, 5),
    (1.5, {}, 1.5),
    ([1], {}, [1]),
    ([], {}, 0),
    ("nonsense", {}, 0),
    ("nonsense", {"default": None}, None),
    ("0000-00-00", {"default": 7}, 7),
    ("2022-03-23", {}, MIDNIGHT),
    (dtm.date(2022, 3, 23), {}, MIDNIGHT),
    (D(2022, 3, 23), {}, MIDNIGHT),
    (D(2022, 3, 23, 0, 0, 0, 500000), {}, "half"),
    ("2022-03-23T00:00:00+00:00", {}, 1647993600.0),
])
def test_strtotime(value, kwargs, expected, dateparser_stub):
    if expected == MIDNIGHT:
        expected = D(2022, 3, 23).timestamp()
    elif expected == "half":
        expected = D(2022, 3, 23).timestamp() + 0.5
    got = Date.strtotime(value, **kwargs)
    assert got == expected and type(got) is type(expected)


def test_strtotime_default_true_is_now(fixed_now):
    assert Date.strtotime(0, True) == fixed_now
    assert Date.strtotime(None, default=True) == fixed_now
    assert Date.strtotime(3, True) == 3


def test_strtotime_parses_through_the_class():
    class Fixed(Date):
        @classmethod
        def strptime(cls, dt):
            if dt == "boom":
                raise ValueError("boom")
            return D(2022, 3, 23)

    assert Fixed.strtotime("anything") == D(2022, 3, 23).timestamp()
    assert Fixed.strtotime("boom", 9) == 9


# ---------------------------------------------------------------------------
# strftime and strfdate
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("op, value, fmt, expected", [
    ("strftime", "2022-03-23", None, "2022-03-23 00:00:00"),
    ("strftime", dtm.date(2022, 3, 23), None, "2022-03-23 00:00:00"),
    ("strftime", "2022-03-23 17:02:09", "%Y/%m %H", "2022/03 17"),
    ("strftime", None, None, None),
    ("strfdate", "2022-03-23 17:02:00", None, "2022-03-23"),
    ("strfdate", D(2022, 3, 23, 17, 2), "%H:%M", "00:00"),
    ("strfdate", None, None, None),
    ("strfdate", "nonsense", None, None),
])
def test_formatting(op, value, fmt, expected, dateparser_stub):
    args = (value,) if fmt is None else (value, fmt)
    assert getattr(Date, op)(*args) == expected


@pytest.mark.parametrize("op", ["strftime", "strfdate"])
def test_formatting_with_a_bad_format_raises(op):
    with pytest.raises(TypeError):
        getattr(Date, op)("2022-03-23", 5)


def test_formatting_reads_through_the_class():
    class Shifted(Date):
        @classmethod
        def strptime(cls, dt):
            return D(2000, 1, 2, 3, 4, 5)

        @classmethod
        def strpdate(cls, dt):
            return dtm.date(2001, 2, 3)

    assert Shifted.strftime("x") == "2000-01-02 03:04:05"
    assert Shifted.strfdate("x") == "2001-02-03"


# ---------------------------------------------------------------------------
# friend
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("age, expected", [
    (0, "刚刚"), (10, "刚刚"), (11, "11秒前"), (60, "60秒前"), (61, "1分钟前"),
    (3599, "59分钟前"), (3600, "1小时前"), (86399, "23小时前"), (86400, "1天前"),
    (2591999, "29天前"), (2592000, "1月前"), (31535999, "12月前"), (-60, None), (-1, None),
])
@pytest.mark.parametrize("as_text", [False, True])
def test_friend_by_age(age, expected, as_text, fixed_now):
    moment = D.fromtimestamp(fixed_now - age)
    if as_text:
        moment = moment.strftime("%Y-%m-%d %H:%M:%S")
    assert Date.friend(moment) == expected


@pytest.mark.parametrize("age", [31536000, 40000000])
def test_friend_past_a_year_formats_the_date(age, fixed_now):
    moment = D.fromtimestamp(fixed_now - age)
    assert Date.friend(moment) == moment.strftime("%Y-%m-%d %H:%M")


def test_friend_counts_whole_seconds(fixed_now, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: fixed_now + 0.9)
    assert Date.friend(NOW_DT - dtm.timedelta(seconds=10)) == "刚刚"
    assert Date.friend(NOW_DT - dtm.timedelta(seconds=60)) == "60秒前"
    assert Date.friend(NOW_DT + dtm.timedelta(seconds=1.5)) is None


def test_friend_of_a_date_counts_from_its_midnight(fixed_now):
    hours = int(fixed_now - D(2024, 3, 10).timestamp()) // 3600
    assert Date.friend(dtm.date(2024, 3, 10)) == "%d小时前" % hours
    assert Date.friend(dtm.date(2024, 3, 9)) == "1天前"


@pytest.mark.parametrize("stamp, expected", [
    ("not a stamp", TypeError),      # the interpreter's `now - stamp`
    (10 ** 400, OverflowError),      # no float holds it
    (float("inf"), None),            # an age of minus infinity: ahead
    (-float("inf"), "formatted"),    # an age of infinity: past a year
    (float("nan"), "formatted"),     # no comparison holds
    (-1e300, "formatted"),           # an age far beyond every integer type
    (5, "formatted"),
])
def test_friend_of_what_an_overriding_strptime_gives(stamp, expected, fixed_now):
    class Odd(Date):
        @classmethod
        def strptime(cls, dt):
            return stamp

        @classmethod
        def strftime(cls, dt, fmt="%Y-%m-%d %H:%M:%S"):
            return "formatted"

    if isinstance(expected, type):
        with pytest.raises(expected):
            Odd.friend("x")
    else:
        assert Odd.friend("x") == expected


@pytest.mark.parametrize("value", [None, "0000-00-00", "nonsense", b"bytes", [1]])
def test_friend_returns_what_it_cannot_read(value, dateparser_stub):
    assert Date.friend(value) is value


# ---------------------------------------------------------------------------
# isTime, today, now
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("9:5", True), ("09:05", True), ("23:59", True), ("0:00:00", True), ("12:30:5", True),
    ("12:30\n", True), ("24:00", False), ("12:60", False), ("12:30:60", False),
    (" 12:30", False), ("12:30 ", False), ("12", False), ("", False),
    ("2022-03-23 12:30", False), ("12:30\n\n", False),
])
def test_is_time(text, expected):
    assert Date.isTime(text) is expected


@pytest.mark.parametrize("value, error", [
    (1230, "Argument 'dt' has incorrect type (expected str, got int)"),
    (None, None),
])
def test_is_time_wants_text(value, error):
    with pytest.raises(TypeError) as err:
        Date.isTime(value)
    if error:
        assert str(err.value) == error


def test_today_and_now():
    today = Date.today()
    assert type(today) is dtm.date and today == dtm.date.today()
    now = Date.now()
    assert type(now) is D and now.tzinfo is None and abs(now - D.now()) < dtm.timedelta(seconds=5)


@pytest.mark.parametrize("clock, expected", [
    ("9:05", dtm.time(9, 5)), ("23:59:58", dtm.time(23, 59, 58)), (dtm.time(8, 0), dtm.time(8, 0))])
def test_today_at_a_clock_time(clock, expected):
    assert Date.today(clock) == D.combine(dtm.date.today(), expected)


def test_today_reads_the_pieces_a_clock_time_splits_into(run_python):
    # A subclass may accept text whose own `split` gives anything at all.
    done = run_python("""
        import datetime
        from Torvelo.helper import Date

        class Lenient(Date):
            @classmethod
            def isTime(cls, dt):
                return True

        class Parts(str):
            def split(self, sep=None):
                return self.parts()

        for parts in (lambda: iter(["9", "30"]), lambda: ("7", "0", "1"), lambda: 5, lambda: ["x"]):
            clock = Parts("whatever")
            clock.parts = parts
            try:
                print(Lenient.today(clock).time())
            except Exception as error:
                print(type(error).__name__)
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["09:30:00", "07:00:01", "TypeError", "ValueError"]


@pytest.mark.parametrize("clock", ["25:00", "tomorrow", 930])
def test_today_refuses_what_is_not_a_clock_time(clock):
    with pytest.raises(ValueError):
        Date.today(clock)


# ---------------------------------------------------------------------------
# relativedelta
# ---------------------------------------------------------------------------

R = dateutil.rrule


@pytest.mark.parametrize("value, kwargs, expected", [
    ("2024-01-31", {"months": 1}, D(2024, 2, 29)),
    ("2024-03-10 08:30:00", {}, D(2024, 3, 10, 8, 30)),
    (dtm.date(2024, 1, 31), {"months": 1}, dtm.date(2024, 2, 29)),
    ("2024-03-10", {"weekday": R.FR}, D(2024, 3, 15)),
    ("2024-03-10", {"weekday": R.MO(-1)}, D(2024, 3, 4)),
    ("2024-03-10 08:30:00", {"year": 2000, "hour": 1, "days": 1}, D(2000, 3, 11, 1, 30)),
    ("2024-03-10", {"weeks": -1, "hours": 36}, D(2024, 3, 4, 12)),
    (D(2024, 3, 10), {"microsecond": 5, "seconds": 1}, D(2024, 3, 10, 0, 0, 1, 5)),
])
def test_relativedelta(value, kwargs, expected):
    got = Date.relativedelta(value, **kwargs)
    assert got == expected and type(got) is type(expected)


def test_relativedelta_takes_deltas_by_position():
    assert Date.relativedelta("2024-01-01", 1, 2, 3) == D(2025, 3, 4)


def test_relativedelta_of_unreadable_value_raises(dateparser_stub):
    for value in (None, "nonsense"):
        with pytest.raises(TypeError):
            Date.relativedelta(value, days=1)


# ---------------------------------------------------------------------------
# diff and isEqual
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("dt1, dt2, freq, expected", [
    ("2023-12-31 23:59:59", "2024-01-01 00:00:00", R.YEARLY, 1),
    ("2023-12-31 23:59:59", "2024-01-01 00:00:00", R.MONTHLY, 1),
    ("2023-12-31 23:59:59", "2024-01-01 00:00:00", R.DAILY, 1),
    ("2023-12-31 23:59:59", "2024-01-01 00:00:00", R.HOURLY, 1),
    ("2023-12-31 23:59:59", "2024-01-01 00:00:00", R.MINUTELY, 1),
    ("2023-12-31 23:59:59", "2024-01-01 00:00:00", None, 1.0),
    ("2023-12-15", "2024-02-01", R.MONTHLY, 2),
    ("2024-02-01", "2023-12-15", R.MONTHLY, -2),
    ("2021-11-30", "2024-02-01", R.MONTHLY, 27),
    ("2024-05-01", "2021-01-01", R.YEARLY, -3),
    ("2024-03-01 23:00:00", "2024-03-02 01:00:00", R.DAILY, 1),
    ("2024-03-01 23:00:00", "2024-03-02 01:00:00", R.HOURLY, 2),
    ("2024-03-01 23:00:00", "2024-03-02 01:00:00", R.MINUTELY, 120),
    ("2024-03-01 23:00:00", "2024-03-02 01:00:00", R.SECONDLY, 7200.0),
    ("2024-03-02 01:00:00", "2024-03-01 23:00:00", R.HOURLY, -2),
    ("2024-03-05 00:00:00", "2024-03-01 12:00:00", R.DAILY, -4),
    ("2024-03-01 10:59:59", "2024-03-01 11:00:00", R.HOURLY, 1),
    ("2024-03-01 10:00:00.100", "2024-03-01 10:00:00.900", None, 0.0),
    ("2024-03-09 12:00:00", "2024-03-10 12:00:00", R.WEEKLY, 1),
    ("2024-03-10 12:00:00", "2024-03-16 18:00:00", R.WEEKLY, 0),
    ("2024-03-10 12:00:00", "2024-03-17 09:00:00", R.WEEKLY, 0),
    ("2024-03-17 12:00:00", "2024-03-10 12:00:00", R.WEEKLY, -1),
    ("2024-03-01", "2024-03-31", R.WEEKLY, 5),
    (dtm.date(2024, 3, 1), dtm.date(2024, 3, 3), R.DAILY, 2),
])
def test_diff(dt1, dt2, freq, expected):
    got = Date.diff(dt1, dt2) if freq is None else Date.diff(dt1, dt2, freq)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("dt1, dt2, freq, expected", [
    ("2024-03-01 10:00:00", "2024-03-01 23:59:59", R.DAILY, True),
    ("2024-03-01 10:00:00", "2024-03-01 23:59:59", R.HOURLY, False),
    ("2024-03-01 10:30:00", "2024-03-01 10:30:59", R.MINUTELY, True),
    ("2024-03-01 10:30:00", "2024-03-01 10:30:00.5", None, True),
    ("2024-03-01 10:30:00", "2024-03-01 10:30:01", None, False),
    ("2024-01-01", "2024-12-31", R.YEARLY, True),
    ("2024-01-31", "2024-02-01", R.MONTHLY, False),
    ("2024-03-09 12:00:00", "2024-03-10 12:00:00", R.WEEKLY, False),
    ("2024-03-10 12:00:00", "2024-03-16 18:00:00", R.WEEKLY, True),
    ("2024-03-10 12:00:00", "2024-03-17 09:00:00", R.WEEKLY, True),
    ("nonsense", "2024-03-01", R.DAILY, False),
    ("nonsense", "gibberish", R.DAILY, True),
])
def test_is_equal(dt1, dt2, freq, expected, dateparser_stub):
    got = Date.isEqual(dt1, dt2) if freq is None else Date.isEqual(dt1, dt2, freq)
    assert got is expected


@pytest.mark.parametrize("seconds, error", [("x", TypeError), (float("inf"), OverflowError),
                                            (float("nan"), ValueError)])
def test_diff_in_whole_units_of_what_is_no_number(seconds, error):
    class Span:
        def total_seconds(self):
            return seconds

    class Moment:
        def __sub__(self, other):
            return Span()

        def __lt__(self, other):
            return False

    class Odd(Date):
        @classmethod
        def strptime(cls, dt):
            return Moment()

        @classmethod
        def strftime(cls, dt, fmt="%Y-%m-%d %H:%M:%S"):
            return "text"

    with pytest.raises(error):
        Odd.diff("a", "b", Odd.DAY)


@pytest.mark.parametrize("op", ["diff", "isEqual"])
def test_unit_without_a_format_raises_key_error(op):
    with pytest.raises(KeyError) as err:
        getattr(Date, op)("2024-01-01", "2024-01-02", 7)
    assert err.value.args == (7,)


@pytest.mark.parametrize("freq", range(7))
def test_diff_of_a_date_and_a_date_time_raises(freq):
    with pytest.raises(TypeError):
        Date.diff(dtm.date(2024, 1, 1), D(2024, 1, 2), freq)


@pytest.mark.parametrize("op, freq", [("diff", R.DAILY), ("diff", R.YEARLY), ("isEqual", R.WEEKLY)])
def test_unreadable_value_fails_the_comparison(op, freq, dateparser_stub):
    with pytest.raises(TypeError):
        getattr(Date, op)("nonsense", "2024-01-01", freq)


def test_arithmetic_goes_through_the_class():
    calls = []

    class Traced(Date):
        @classmethod
        def strptime(cls, dt):
            calls.append(dt)
            return super().strptime(dt)

        @classmethod
        def relativedelta(cls, dt, **kwargs):
            calls.append(("relativedelta", kwargs))
            return super().relativedelta(dt, **kwargs)

    assert Traced.diff("2024-03-13", "2024-03-20", Traced.WEEK) == 1
    assert ("relativedelta", {"days": -3}) in calls and "2024-03-13" in calls
    calls.clear()
    assert Traced.relativedelta("2024-03-13", days=1) == D(2024, 3, 14)
    assert calls[-1] == "2024-03-13"


# ---------------------------------------------------------------------------
# Ranges
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"dtstart": "2024-01-01", "count": 3}, [D(2024, 1, 1), D(2024, 1, 2), D(2024, 1, 3)]),
    ((R.YEARLY, "2024-01-01"), {"count": 2}, [D(2024, 1, 1), D(2025, 1, 1)]),
    ((R.MONTHLY, "2024-01-31", "2024-05-31"), {}, [D(2024, 1, 31), D(2024, 3, 31), D(2024, 5, 31)]),
    ((R.HOURLY, D(2024, 1, 1, 22)), {"count": 3, "interval": 2},
     [D(2024, 1, 1, 22), D(2024, 1, 2, 0), D(2024, 1, 2, 2)]),
    ((R.DAILY, "2024-03-01", "2024-03-31"), {"byweekday": R.SU},
     [D(2024, 3, 3), D(2024, 3, 10), D(2024, 3, 17), D(2024, 3, 24), D(2024, 3, 31)]),
    ((None, "2024-01-01", "2023-01-01"), {}, []),
])
def test_range(args, kwargs, expected):
    assert Date.range(*args, **kwargs) == expected


def test_range_with_an_unreadable_start_begins_now(dateparser_stub):
    first, = Date.range(dtstart="nonsense", count=1)
    assert abs(first - D.now()) < dtm.timedelta(seconds=5)


def test_range_lets_the_rule_refuse_its_arguments():
    with pytest.raises(ValueError):
        Date.range(dtstart="2024-01-01", count=2, bysetpos=0)


@pytest.mark.parametrize("op, args, kwargs, expected", [
    ("rangeDays", ("2024-03-01", "2024-03-03"), {},
     [D(2024, 3, 1), D(2024, 3, 2), D(2024, 3, 3)]),
    ("rangeDays", (), {"dtstart": "2024-03-01", "interval": 10, "count": 2},
     [D(2024, 3, 1), D(2024, 3, 11)]),
    ("rangeWeekdays", ("2024-03-08",), {"count": 3},
     [D(2024, 3, 8), D(2024, 3, 11), D(2024, 3, 12)]),
    ("rangeWeekdays", ("2024-03-09", "2024-03-10"), {}, []),
])
def test_daily_ranges(op, args, kwargs, expected):
    assert getattr(Date, op)(*args, **kwargs) == expected


def test_daily_ranges_call_range_through_the_class():
    calls = []

    class Traced(Date):
        @classmethod
        def range(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return []

    Traced.rangeDays("a", "b", 2, R.MO, 5, True)
    Traced.rangeWeekdays(count=4)
    common = {"dtstart": "a", "until": "b", "interval": 2, "wkst": R.MO, "count": 5, "cache": True}
    assert calls[0] == ((), dict(freq=R.DAILY, **common))
    assert calls[1] == ((), {"freq": R.DAILY, "dtstart": None, "until": None, "interval": 1,
                             "wkst": None, "count": 4, "cache": False,
                             "byweekday": Date.WEEKDAYS})
