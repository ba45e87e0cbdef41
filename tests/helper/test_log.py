import os
import re
import subprocess
import sys

import loguru
import pytest

import Torvelo.helper
from Torvelo.helper import _log
from Torvelo.helper._log import Log

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LEVELS = ["TRACE", "DEBUG", "INFO", "SUCCESS", "WARNING", "ERROR", "CRITICAL"]


@pytest.fixture(autouse=True)
def restore_logger():
    """Each test ends with the logger configured from the environment again.

    Autouse, so it is set up before capsys and monkeypatch and torn down after
    them: the sink is re-added on the stream and environment of the session."""
    yield
    Log.init()


def emitted(capsys):
    """The level names of the records that reach standard error when one record
    is logged at every level."""
    capsys.readouterr()
    for name in LEVELS:
        getattr(Log, name.lower())("record at " + name)
    err = ANSI.sub("", capsys.readouterr().err)
    return [line.split(" | ")[2].strip() for line in err.splitlines()]


def above(name):
    return LEVELS[LEVELS.index(name):]


def test_module_values():
    assert _log.LOG_LEVELS == {5: "TRACE", 10: "DEBUG", 20: "INFO", 25: "SUCCESS",
                               30: "WARNING", 40: "ERROR", 50: "CRITICAL"}
    assert list(_log.LOG_LEVELS) == [5, 10, 20, 25, 30, 40, 50]
    assert _log.DEFAULT_FORMAT == (
        "<fg #FFF0F5>[PID:{process}]</fg #FFF0F5> | "
        "<green>{time:YYYY-MM-DD HH:mm:ss.SSS}</green> | "
        "<level>{level: <8}</level> | "
        "<cyan>{function}</cyan>:<cyan>{file}</cyan>:<cyan>{line}</cyan> - <level>{message}</level>")


def test_class_shape():
    assert type(Log) is type and Log.__bases__ == (object,)
    assert Log.__module__ == "Torvelo.helper._log"
    assert [n for n in vars(Log) if not n.startswith("__")] == [
        *LEVELS, *(n.lower() for n in LEVELS), "reset", "init"]
    for number, name in _log.LOG_LEVELS.items():
        assert getattr(Log, name) == number
        assert getattr(Log, name.lower()) == getattr(loguru.logger, name.lower())


@pytest.mark.parametrize("name, signature", [
    ("reset", "reset(verbose: int = -1, **kwargs)"),
    ("init", "init()"),
])
def test_declared_signature_shows_in_help(name, signature):
    assert getattr(Log, name).__doc__ == signature


def test_init_works_under_other_builtins(capsys, monkeypatch):
    monkeypatch.setenv("LOG_LEVEL", "error")
    eval("Log.init()", {"__builtins__": {}, "Log": Log})
    assert emitted(capsys) == above("ERROR")


def test_reset_returns_the_logger_of_the_level_operations():
    logger = Log.reset()
    assert logger is loguru.logger is _log.logger
    assert Log.error.__self__ is logger


@pytest.mark.parametrize("verbose, default, expected", [
    (40, None, above("ERROR")),
    (5, "CRITICAL", LEVELS),
    (25, "INFO", above("SUCCESS")),
    (3, "WARNING", above("WARNING")),
    (0, "DEBUG", above("DEBUG")),
    (-1, None, []),
    (3, None, []),
])
def test_reset_level(capsys, monkeypatch, verbose, default, expected):
    monkeypatch.setattr(_log, "DEFAULT_LEVEL", default)
    Log.reset(verbose)
    assert emitted(capsys) == expected


def test_reset_without_arguments_uses_default_level(capsys, monkeypatch):
    monkeypatch.setattr(_log, "DEFAULT_LEVEL", "SUCCESS")
    Log.reset()
    assert emitted(capsys) == above("SUCCESS")


def test_reset_ignores_unrelated_keywords(capsys, monkeypatch):
    monkeypatch.setattr(_log, "DEFAULT_LEVEL", "INFO")
    Log.reset(verbose=30, colour=False, sink=None)
    assert emitted(capsys) == above("WARNING")
    Log.reset(foo=1)
    assert emitted(capsys) == above("INFO")


def test_reset_removes_sinks_added_elsewhere(capsys):
    seen = []
    loguru.logger.add(seen.append, level="TRACE")
    Log.reset(50)
    Log.error("dropped")
    assert seen == []
    Log.reset()
    Log.warning("once")
    assert ANSI.sub("", capsys.readouterr().err).count("once") == 1


def test_record_line_format(capsys):
    Log.reset(20)
    Log.info("价格 {}", 5); line = sys._getframe().f_lineno  # noqa: E702
    raw = capsys.readouterr().err
    assert "\x1b[" in raw, "colour markup is turned into terminal colours"
    match = re.fullmatch(
        r"\[PID:(\d+)\] \| \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| INFO     \| "
        r"test_record_line_format:test_log\.py:(\d+) - 价格 5\n", ANSI.sub("", raw))
    assert match, raw
    assert int(match.group(1)) == os.getpid() and int(match.group(2)) == line


def test_error_of_a_caught_exception_object(capsys):
    Log.reset()
    try:
        raise ValueError("bad {value}")
    except ValueError as error:
        Log.error(error)
    assert ANSI.sub("", capsys.readouterr().err).endswith(" - bad {value}\n")


@pytest.mark.parametrize("setting, default, expected", [
    (None, "INFO", above("INFO")),
    ("debug", "DEBUG", above("DEBUG")),
    ("Warning", "WARNING", above("WARNING")),
    ("CRITICAL", "CRITICAL", ["CRITICAL"]),
    ("verbose", None, []),
    ("", None, []),
])
def test_init_reads_log_level(capsys, monkeypatch, setting, default, expected):
    if setting is None:
        monkeypatch.delenv("LOG_LEVEL", raising=False)
    else:
        monkeypatch.setenv("LOG_LEVEL", setting)
    assert Log.init() is None
    assert _log.DEFAULT_LEVEL == default
    assert emitted(capsys) == expected


def test_init_takes_env_from_the_package_on_each_call(capsys, monkeypatch):
    calls = []

    class Env:
        @staticmethod
        def get(*args, **kwargs):
            calls.append((args, kwargs))
            return "error"

    monkeypatch.setattr(Torvelo.helper, "Env", Env)
    Log.init()
    assert calls == [(("LOG_LEVEL", "INFO"), {"_type": "None"})]
    assert _log.DEFAULT_LEVEL == "ERROR"
    assert emitted(capsys) == above("ERROR")


def test_init_lets_env_errors_through(monkeypatch):
    class Env:
        @staticmethod
        def get(*args, **kwargs):
            raise RuntimeError("no environment")

    monkeypatch.setattr(Torvelo.helper, "Env", Env)
    with pytest.raises(RuntimeError, match="no environment"):
        Log.init()


LOAD_SCRIPT = """
from Torvelo.helper import Log, _log
print(_log.DEFAULT_LEVEL)
for name in ("trace", "debug", "info", "error"):
    getattr(Log, name)("loaded " + name)
"""


@pytest.mark.parametrize("setting, default, records", [
    (None, "INFO", ["info", "error"]),
    ("debug", "DEBUG", ["debug", "info", "error"]),
    ("nothing", "None", []),
])
def test_loading_the_module_configures_the_logger(setting, default, records):
    env = {k: v for k, v in os.environ.items() if k != "LOG_LEVEL"}
    if setting is not None:
        env["LOG_LEVEL"] = setting
    done = subprocess.run([sys.executable, "-c", LOAD_SCRIPT], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == default + "\n"
    lines = ANSI.sub("", done.stderr).splitlines()
    assert [line.rsplit(" - loaded ", 1)[1] for line in lines] == records
