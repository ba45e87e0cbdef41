"""The library's own printed text (progress lines, the connection report,
stack traces of handled failures) on streams that cannot take it: a closed
pipe, an encoding that cannot hold the text, a full device. Such text is
dropped; the operations, their results and errors, the last error, the
transaction state and the program's exit status stay what they are with a
working stream. Output that is the operation's result (Human.pprint, the
command line) still fails as print does."""
import builtins
import errno
import io
import json
import os
import subprocess
import sys
import uuid

import pytest

# Runs in a fresh interpreter with the stream under test; writes what it saw
# to the file named by its first argument and prints nothing itself.
PROGRAM = r'''
import json, sys
out_path, mysql, table, sqlite_path, cache_dir = sys.argv[1:6]
seen = {}
from Torvelo.helper import Config
from Torvelo.database.ketheran import DBManager
from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.nembrook import MemoryDriver

Config.load({"database": {"default": "my", "connections": {
    "my": dict(json.loads(mysql), type="mysql", trigger_sql=True),
    "lite": {"type": "sqlite", "database": sqlite_path, "trigger_sql": True},
}}})
db = DBManager()

def error(driver):
    e = driver.getLastError()
    return None if e is None else [type(e).__name__, str(e.args[0])]

for name, auto in (("my", "INT PRIMARY KEY AUTO_INCREMENT"), ("lite", "INTEGER PRIMARY KEY")):
    d = db.connect(name)
    seen[name] = s = []
    s.append(d.execute("DROP TABLE IF EXISTS %s" % table))
    s.append(d.execute("CREATE TABLE %s (id %s, name VARCHAR(20))" % (table, auto)))
    for i in range(150):      # more text than a stream buffer holds
        s.append(d.execute("INSERT INTO %s (name) VALUES (?)" % table, ["名字%d" % i]))
    s.append(d.query("SELECT name FROM %s WHERE id = :id" % table, {"id": 3}))
    s.append(d.query("SELECT * FROM no_such_table_here"))
    s.append(error(d))
    d.startTrans()
    d.execute("UPDATE %s SET name = ? WHERE id = ?" % table, ["甲", 1])
    try:
        d.execute("INSERT INTO no_such_table_here VALUES (1)")
    except Exception as e:
        s.append(["raised", type(e).__name__])
    s.append([d._transTimes, bool(d._isTransactionBegin)])
    d.rollback()
    with db.transaction(name):
        d.execute("UPDATE %s SET name = ? WHERE id = ?" % table, ["乙", 2])
    s.append(d.query("SELECT id, name FROM %s WHERE id <= 2 ORDER BY id" % table))
    s.append(d.value("SELECT COUNT(*) AS n FROM %s" % table, "n"))
    s.append([d._transTimes, bool(d._isTransactionBegin), error(d)])
    d.execute("DROP TABLE %s" % table)
    db.close(name)

files = FileDriver({"path": cache_dir})
memory = MemoryDriver({})
seen["cache"] = [files.set("k", "值"), files.get("k"), memory.set("k", "值"), memory.get("k"),
                 files.inc("n"), memory.inc("n")]
with open(out_path, "w") as f:
    json.dump(seen, f, ensure_ascii=False, default=repr)
'''


def closed_pipe():
    read, write = os.pipe()
    os.close(read)
    return write


SHAPES = {
    # name: (standard output, standard error, environment)
    "closed pipe": (closed_pipe, None, {}),
    "closed pipe, unbuffered": (closed_pipe, None, {"PYTHONUNBUFFERED": "1"}),
    "ascii output": (None, None, {"PYTHONIOENCODING": "ascii"}),
    "full device": (lambda: os.open("/dev/full", os.O_WRONLY), None, {}),
    "full device, stderr too": (lambda: os.open("/dev/full", os.O_WRONLY),
                                lambda: os.open("/dev/full", os.O_WRONLY), {}),
}


def run(tmp_path, mysql_settings, table, tag, stdout=None, stderr=None, env=()):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("PYTHONUNBUFFERED", "PYTHONIOENCODING")}
    environment.update(env)
    out = tmp_path / ("seen-%s.json" % tag)
    sqlite = tmp_path / ("lite-%s.db" % tag)
    cache = tmp_path / ("cache-%s" % tag)
    settings = {k: mysql_settings[k] for k in ("host", "port", "username", "password", "database")}
    fds = [f() if f else None for f in (stdout, stderr)]
    try:
        done = subprocess.run(
            [sys.executable, "-c", PROGRAM, str(out), json.dumps(settings), table, str(sqlite),
             str(cache)],
            stdout=fds[0] if fds[0] is not None else subprocess.PIPE,
            stderr=fds[1] if fds[1] is not None else subprocess.PIPE,
            env=environment, timeout=300)
    finally:
        for fd in fds:
            if fd is not None:
                os.close(fd)
    seen = json.loads(out.read_text()) if out.exists() else None
    return done, seen


@pytest.fixture(scope="module")
def reference(tmp_path_factory, mysql_settings):
    """What the program sees, and prints on standard error, with working streams."""
    tmp_path = tmp_path_factory.mktemp("reference")
    table = "out_%s" % uuid.uuid4().hex[:10]
    done, seen = run(tmp_path, mysql_settings, table, "reference")
    assert done.returncode == 0, done.stderr.decode()
    assert b"[Torvelo.database.driver.wendrake -> ping]" in done.stdout
    assert b"CONNECT:[ UseTime:" in done.stdout
    return table, done, seen


@pytest.mark.parametrize("shape", list(SHAPES))
def test_text_that_cannot_be_written_is_dropped(tmp_path, mysql_settings, reference, shape):
    table, expected, expected_seen = reference
    stdout, stderr, env = SHAPES[shape]
    done, seen = run(tmp_path, mysql_settings, table, "shape", stdout, stderr, env)
    assert done.returncode == 0, done.stderr
    assert seen == expected_seen
    if done.stderr is not None:
        # The stack traces of the failed statements, and nothing about the
        # output: no error of a write, none of the interpreter's last flush.
        assert done.stderr == expected.stderr


class TestFailingStream:
    """A stream whose write raises, in this process: failures of the write are
    dropped, anything else (a fault of a replaced stream, an interrupt) goes
    to the caller as it did."""

    class Stream(io.TextIOBase):
        def __init__(self, error):
            self.error = error

        def write(self, text):
            raise self.error

    @pytest.fixture
    def lite(self, tmp_path):
        from Torvelo.database.driver.fennory import Fennory

        driver = Fennory({"database": str(tmp_path / "t.db"), "trigger_sql": True})
        yield driver
        driver.close()

    @pytest.mark.parametrize("error", [
        BrokenPipeError(errno.EPIPE, "Broken pipe"),
        OSError(errno.ENOSPC, "No space left on device"),
        UnicodeEncodeError("ascii", "名", 0, 1, "ordinal not in range(128)"),
        ValueError("I/O operation on closed file."),
    ], ids=lambda e: type(e).__name__ + ("" if e.args[0] != errno.ENOSPC else "-ENOSPC"))
    def test_failed_write_is_dropped(self, make_wendrake_over_stream, lite, monkeypatch, error):
        driver = make_wendrake_over_stream
        monkeypatch.setattr(sys, "stdout", self.Stream(error))
        monkeypatch.setattr(sys, "stderr", self.Stream(error))
        assert driver.query("SELECT 1 AS one") == [{"one": 1}]
        assert driver.query("SELECT * FROM no_such_table_here") is None
        assert type(driver.getLastError()).__name__ == "ProgrammingError"
        assert lite.query("SELECT 2 AS two") == [{"two": 2}]
        lite.startTrans()
        assert lite.execute("CREATE TABLE t (a)") is not None
        lite.commit()
        assert lite._transTimes == 0

    @pytest.mark.parametrize("error", [
        RuntimeError("a fault of the stream"), ValueError("invalid mode"),
        KeyboardInterrupt(), TypeError("write() argument"),
    ], ids=lambda e: type(e).__name__)
    def test_other_errors_go_to_the_caller(self, make_wendrake_over_stream, monkeypatch, error):
        driver = make_wendrake_over_stream
        monkeypatch.setattr(sys, "stdout", self.Stream(error))
        with pytest.raises(type(error)):
            driver.query("SELECT 1 AS one")

    def test_a_line_is_dropped_whole(self, tmp_path, monkeypatch):
        # The report's values follow its head in the same line: a value the
        # encoding cannot hold drops the line, not only its end.
        from Torvelo.database.driver.fennory import Fennory

        raw = io.BytesIO()
        monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(raw, encoding="ascii", write_through=True))
        driver = Fennory({"database": str(tmp_path / "数据.db"), "trigger_sql": True})
        try:
            assert driver.query("SELECT 1 AS one") == [{"one": 1}]
        finally:
            driver.close()
        print("end")
        assert raw.getvalue().decode("ascii").splitlines()[-1] == "end"
        assert b"CONNECT" not in raw.getvalue()

    def test_replaced_print_failing_to_write(self, make_wendrake_over_stream, monkeypatch):
        def failing(*args, **kwargs):
            raise BrokenPipeError(errno.EPIPE, "Broken pipe")

        monkeypatch.setattr(builtins, "print", failing)
        assert make_wendrake_over_stream.query("SELECT 1 AS one") == [{"one": 1}]

    def test_pprint_is_the_callers_output_and_fails_as_print_does(self, monkeypatch):
        from Torvelo.helper import Human

        monkeypatch.setattr(sys, "stdout", self.Stream(BrokenPipeError(errno.EPIPE, "Broken pipe")))
        with pytest.raises(BrokenPipeError):
            Human.pprint({"a": 1})


@pytest.fixture
def make_wendrake_over_stream(mysql_settings):
    from Torvelo.database.driver.wendrake import Wendrake

    driver = Wendrake(dict(mysql_settings, trigger_sql=True))
    yield driver
    driver.close()
