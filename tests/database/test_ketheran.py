"""The database manager: the registry per connection name and thread, name
resolution, the driver factory, forwarding, and the manager operations on a
real SQLite driver."""
import _thread
import abc
import ctypes
import shutil
import subprocess
import sys
import threading
import time
import uuid

import pytest

import Torvelo.database.ketheran as ketheran
from Torvelo.database.driver.transaction.transaction import Transaction
from Torvelo.database.ketheran import DBManager
from Torvelo.database.query.ferlund import BaseQuery
from Torvelo.database.query.raw import Raw


def on_thread(fn, *args):
    """Runs fn on a new thread and gives its result (or raises its error)."""
    box = {}

    def run():
        try:
            box["value"] = fn(*args)
        except BaseException as e:  # handed back to the test
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def on_raw_thread(fn):
    """Runs fn on a thread started by `_thread` and gives its result (or raises its error)."""
    box, done = {}, _thread.allocate_lock()
    done.acquire()

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # handed back to the test
            box["error"] = e
        finally:
            done.release()

    _thread.start_new_thread(run, ())
    done.acquire()
    if "error" in box:
        raise box["error"]
    return box["value"]


NATIVE = r"""
#include <pthread.h>

typedef void (*call)(void);

static void *run(void *calls) {
    for (call *next = calls; *next; ++next)
        (*next)();
    return 0;
}

/* Makes the calls of the null-ended list one after another on a new thread,
   and waits for it to end. */
int on_native_thread(call *calls) {
    pthread_t thread;
    if (pthread_create(&thread, 0, run, calls))
        return -1;
    return pthread_join(thread, 0);
}
"""


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    """`native(fn, ...)`: calls each fn in turn on one new thread that native
    code starts, each call entering the interpreter on its own (as callbacks
    from a C library do); gives their results (or raises the first error)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("needs a C compiler")
    folder = tmp_path_factory.mktemp("native")
    (folder / "native.c").write_text(NATIVE)
    subprocess.run([compiler, "-shared", "-fPIC", "-pthread", "-o", str(folder / "native.so"),
                    str(folder / "native.c")], check=True)
    library = ctypes.CDLL(str(folder / "native.so"))
    Call = ctypes.CFUNCTYPE(None)

    def run(*fns):
        results = []

        def wrap(fn):
            def call():
                try:
                    results.append(fn())
                except BaseException as e:  # handed back to the test
                    results.append(e)
            return Call(call)

        calls = [wrap(fn) for fn in fns]
        assert library.on_native_thread((Call * (len(calls) + 1))(*calls, Call())) == 0
        for result in results:
            if isinstance(result, BaseException):
                raise result
        return results

    return run


def key(name):
    return "%s_%d" % (name, threading.get_ident())


@pytest.fixture
def sqlite_db(db_config, registry, sqlite_conf, probe):
    """The default connection "sqlite" is a SQLite file; "probe" is a recording driver."""
    return db_config("sqlite", sqlite=sqlite_conf, probe={"type": "probe"})


class TestClass:
    def test_shape(self):
        assert DBManager.__mro__[1:] == (ketheran.Pollistan, ketheran.Pollistan.__mro__[1],
                                         ketheran.Dresmond, object)
        assert type(DBManager) is abc.ABCMeta
        assert DBManager.DRIVER_TYPES == ("mysql", "sqlite", "redis", "mongo")
        assert (DBManager.DRIVER_TYPE_MYSQL, DBManager.DRIVER_TYPE_SQLITE, DBManager.DRIVER_TYPE_REDIS,
                DBManager.DRIVER_TYPE_MONGO) == DBManager.DRIVER_TYPES
        assert isinstance(DBManager._DBManager__CONNECTORS, dict)
        assert ketheran.__doc__ == "数据库管理包"
        assert DBManager.connect.__doc__.splitlines()[2] == "创建/切换数据库连接查询"

    def test_made_without_arguments_and_without_drivers(self, registry):
        before = dict(registry)
        m = DBManager()
        assert m._schemaInfo == {} and m._fieldInfos == {} and "datetime" in m._bindType
        assert registry == before
        with pytest.raises(TypeError):
            DBManager("sqlite")


class TestRegistry:
    def test_one_driver_per_name_and_thread(self, sqlite_db):
        m = DBManager()
        first = m.connect()
        assert m.connect() is first is m.connect("sqlite") is DBManager().connect()
        assert DBManager._DBManager__CONNECTORS[key("sqlite")] is first
        other = on_thread(m.connect)
        assert other is not first and type(other) is type(first)

    def test_names_are_separate(self, sqlite_db):
        m = DBManager()
        assert m.connect("sqlite") is not m.connect("probe")

    def test_subclass_shares_the_registry(self, sqlite_db):
        class Mine(DBManager):
            _DBManager__CONNECTORS = {}

        assert Mine().connect() is DBManager().connect()
        assert DBManager().connect("probe") is Mine().connect("probe")
        assert Mine._DBManager__CONNECTORS == {}

    def test_force_replaces_without_closing(self, sqlite_db):
        m = DBManager()
        old = m.connect()
        old.execute("CREATE TABLE t (id INTEGER)")
        new = m.connect(force=True)
        assert new is not old and m.connect() is new
        assert old.query("SELECT COUNT(*) AS n FROM t") == [{"n": 0}]
        m.close()
        assert new._linkID is None
        assert old.query("SELECT COUNT(*) AS n FROM t") == [{"n": 0}]
        old.close()

    def test_close(self, sqlite_db, capsys):
        m = DBManager()
        d = m.connect()
        d.query("SELECT 1")
        assert d._linkID is not None
        assert m.close() is None
        assert d._linkID is None and key("sqlite") not in DBManager._DBManager__CONNECTORS
        assert m.connect() is not d

    def test_close_of_nothing_prints_nothing(self, sqlite_db, capsys):
        assert DBManager().close("never") is None
        assert capsys.readouterr() == ("", "")

    def test_close_on_another_thread_finds_nothing(self, sqlite_db):
        m = DBManager()
        d = m.connect("probe")
        assert on_thread(m.close, "probe") is None
        assert m.connect("probe") is d and d.calls == []

    def test_failing_close_is_printed_and_dropped(self, sqlite_db, capsys):
        sqlite_db.set("database.connections.probe.answers", {"close": ValueError("no close")})
        m = DBManager()
        m.connect("probe")
        assert m.close("probe") is None
        assert key("probe") not in DBManager._DBManager__CONNECTORS
        err = capsys.readouterr().err
        assert "Traceback (most recent call last):" in err and "ValueError: no close" in err

    def test_interrupted_close_stays_registered(self, sqlite_db):
        sqlite_db.set("database.connections.probe.answers", {"close": KeyboardInterrupt()})
        m = DBManager()
        d = m.connect("probe")
        with pytest.raises(KeyboardInterrupt):
            m.close("probe")
        assert DBManager._DBManager__CONNECTORS[key("probe")] is d
        DBManager._DBManager__CONNECTORS.pop(key("probe"))


class TestNames:
    @pytest.mark.parametrize("name, default, expected", [
        (None, "sqlite", "sqlite"),
        ("", "sqlite", "sqlite"),
        ("   ", "sqlite", "sqlite"),
        ("probe", "sqlite", "probe"),
        (" probe ", "sqlite", " probe "),
        (None, "", ""),
        (None, None, None),
    ])
    def test_resolution(self, db_config, registry, probe, name, default, expected):
        settings = {"type": "probe"}
        db_config(default, **{"sqlite": settings, "probe": settings, " probe ": settings, "": settings,
                              "None": settings})
        d = DBManager().connect(name)
        assert registry[key(expected)] is d and type(d) is probe

    @pytest.mark.parametrize("change", [
        "set", "load", "changed in place", "whole key", "data replaced", "section of a dict subclass",
        "get replaced", "no mapping", "Config of the module replaced", "Str.default replaced",
        "registry replaced", "entry dropped", "entry replaced", "closed",
    ])
    def test_default_driver_follows_every_change(self, db_config, registry, probe, monkeypatch, change):
        from Torvelo.helper import Config, Str

        connections = {name: {"type": "probe"} for name in ("first", "second", "mysql")}
        db_config("first", **connections)
        m = DBManager()
        first = m.connect()
        assert m.connect() is first is registry[key("first")]

        class Section(dict):
            def __getitem__(self, name):
                return "second" if name == "default" else dict.__getitem__(self, name)

        read = Config.get
        expected = "second"
        if change == "set":
            Config.set("database.default", "second")
        elif change == "load":
            Config.load({"database": {"default": "second", "connections": connections}})
        elif change == "changed in place":
            Config.get("database")["default"] = "second"
        elif change == "whole key":
            Config.all()["database.default"] = "second"
        elif change == "data replaced":
            data = {"database": {"default": "second", "connections": connections}}
            monkeypatch.setattr(Config, "_data", data)
        elif change == "section of a dict subclass":
            Config.all()["database"] = Section(default="first", connections=connections)
        elif change == "get replaced":
            monkeypatch.setattr(Config, "get", classmethod(
                lambda cls, k, default=None: "second" if k == "database.default" else read(k, default)))
        elif change == "no mapping":
            Config.all()["database"] = ["default", "first"]
            expected = "mysql"
        elif change == "Config of the module replaced":
            monkeypatch.setattr(ketheran, "Config", type("Other", (), {"get": staticmethod(
                lambda k, default=None: "second" if k == "database.default" else read(k, default))}))
        elif change == "Str.default replaced":
            monkeypatch.setattr(Str, "default", staticmethod(
                lambda value, default: "second" if value is None else value))
        elif change == "registry replaced":
            monkeypatch.setattr(DBManager, "_DBManager__CONNECTORS", {})
            expected = "first"
        elif change == "entry dropped":
            del registry[key("first")]
            expected = "first"
        elif change == "entry replaced":
            registry[key("first")] = probe(config={"type": "probe"})
            expected = "first"
        else:
            m.close()
            expected = "first"
        d = m.connect()
        assert d is DBManager._DBManager__CONNECTORS[key(expected)] and d is not first
        assert m.connect() is d

    def test_absent_default_is_mysql(self, registry, db_config, monkeypatch):
        from Torvelo.helper import Config

        Config.load({})
        d = DBManager().connect()
        assert registry[key("mysql")] is d and d.dbType == "mysql" and d._linkID is None

    @pytest.mark.parametrize("name, default, message", [
        (5, "sqlite", "Argument 'name' has incorrect type (expected str, got int)"),
        (b"x", "sqlite", "Argument 'name' has incorrect type (expected str, got bytes)"),
        (None, 5, "Expected unicode, got int"),
        ("", 5, "Expected unicode, got int"),
    ])
    def test_wrong_types(self, db_config, registry, name, default, message):
        db_config(default)
        before = dict(registry)
        for op in (DBManager().connect, DBManager().close):
            with pytest.raises(TypeError) as caught:
                op(name)
            assert str(caught.value) == message
        assert registry == before


class TestFactory:
    @pytest.mark.parametrize("given, expected", [
        ("SQLite", "sqlite"), ("sqlite", "sqlite"), (None, "mysql"), ("  ", "mysql"), ("MySQL", "mysql"),
    ])
    def test_type_chooses_the_driver(self, db_config, registry, given, expected):
        settings = {"type": given, "database": "x.db"}
        db_config("conn", conn=settings)
        d = DBManager().connect()
        assert d.dbType == expected
        assert settings["type"] == expected
        assert type(d).__name__ == {"sqlite": "Fennory", "mysql": "Wendrake"}[expected]
        assert d._linkID is None

    def test_type_text_of_any_kind(self, db_config, registry):
        class Odd(str):
            def lower(self):
                return 5

            def __str__(self):
                return self

        db_config("odd", odd={"type": Odd("SQLite")}, num={"type": 5})
        assert type(DBManager().connect()).__name__ == "Fennory"
        with pytest.raises(ModuleNotFoundError, match="Torvelo.database.driver.5_driver"):
            DBManager().connect("num")

    def test_settings_mapping_is_handed_over(self, db_config, registry, probe):
        settings = {"type": "probe", "extra": 1}
        db_config("probe", probe=settings)
        assert DBManager().connect().config is settings

    @pytest.mark.parametrize("settings, error, message", [
        ({"type": "redis"}, ModuleNotFoundError, "Torvelo.database.driver.redis_driver"),
        ({"type": "mongo"}, ModuleNotFoundError, "Torvelo.database.driver.mongo_driver"),
        ({"type": "nocls"}, AttributeError, "Nocls_Driver"),
        ({"type": "sqlite", "builder": "x.Y"}, Exception, "自定义Builder类配置"),
        (None, AttributeError, "get"),
        ([("type", "sqlite")], AttributeError, "get"),
    ])
    def test_errors_leave_the_registry_unchanged(self, db_config, registry, monkeypatch, sqlite_conf,
                                                 settings, error, message):
        import types

        monkeypatch.setitem(sys.modules, "Torvelo.database.driver.nocls_driver",
                            types.ModuleType("Torvelo.database.driver.nocls_driver"))
        db_config("sqlite", sqlite=sqlite_conf, bad=settings)
        m = DBManager()
        earlier = m.connect()
        before = dict(registry)
        for kwargs in ({}, {"force": True}):
            with pytest.raises(error, match=message):
                m.connect("bad", **kwargs)
        assert registry == before and m.connect() is earlier

    def test_force_with_a_failing_factory_keeps_the_driver(self, db_config, registry, sqlite_conf):
        db_config("sqlite", sqlite=sqlite_conf)
        m = DBManager()
        d = m.connect()
        from Torvelo.helper import Config

        Config.set("database.connections.sqlite.type", "redis")
        with pytest.raises(ModuleNotFoundError):
            m.connect(force=True)
        assert m.connect() is d

    def test_settings_not_a_dict(self, db_config, registry):
        class Settings(dict):
            pass

        db_config("odd", odd=Settings(type="sqlite"))
        with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
            DBManager().connect()
        assert key("odd") not in registry

    def test_factory_is_found_on_the_object(self, db_config, registry, probe):
        made = []

        class Mine(DBManager):
            def _DBManager__createConnection(self, name):
                made.append(name)
                return probe({})

        db_config("probe", probe={"type": "probe"})
        d = Mine().connect()
        assert made == ["probe"] and registry[key("probe")] is d

    def test_factory_checks_its_name(self):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            DBManager()._DBManager__createConnection(3)


class TestForwarding:
    def test_undefined_name_gives_a_callable(self, sqlite_db):
        m = DBManager()
        before = dict(DBManager._DBManager__CONNECTORS)
        fn = m.getLastError
        assert callable(fn) and fn.__name__ == "wrapper"
        assert DBManager._DBManager__CONNECTORS == before
        m.query("SELECT * FROM missing")
        assert "missing" in str(fn())
        assert m.connect().getLastError() is fn()

    def test_unknown_name_fails_when_called(self, sqlite_db):
        fn = DBManager().noSuchMember
        with pytest.raises(AttributeError, match="noSuchMember"):
            fn()

    def test_arguments_are_passed_on(self, db_config, registry, probe):
        db_config("probe", probe={"type": "probe"})
        m = DBManager()
        kwargs = {"b": 2}
        m.anything(1, "x", **kwargs)
        assert m.connect().calls == [("anything", (1, "x"), {"b": 2})]

    def test_resolved_on_the_calling_thread(self, db_config, registry, probe):
        db_config("probe", probe={"type": "probe"})
        m = DBManager()
        whoami = m.whoami
        mine, my_thread = whoami()
        theirs, their_thread = on_thread(whoami)
        assert mine is m.connect() and theirs is not mine and their_thread != my_thread

    def test_a_missing_connect_does_not_recurse_forever(self, db_config, registry):
        class Broken(DBManager):
            @property
            def connect(self):
                raise AttributeError("connect")

        with pytest.raises(RecursionError):
            Broken().query("SELECT 1")
        with pytest.raises(RecursionError):
            Broken().getLastError()


class TestEndedThreads:
    def test_new_thread_with_an_ended_threads_identifier(self, db_config, registry, sqlite_conf):
        db_config("sqlite", sqlite=sqlite_conf)
        m = DBManager()
        m.execute("CREATE TABLE t (id INTEGER)")

        def leave_a_transaction_open():
            d = m.connect()
            d.startTrans()
            d.execute("INSERT INTO t VALUES (1)")
            return d, threading.get_ident()

        left, ident = on_thread(leave_a_transaction_open)
        for _ in range(200):
            reused = on_thread(lambda: (threading.get_ident(), m.connect(), m.query("SELECT id FROM t")))
            if reused[0] == ident:
                break
        else:
            pytest.skip("the interpreter never handed the identifier out again")
        _, d, rows = reused
        assert d is not left and rows == []
        assert left._linkID is None and left._transactionEnded is not None
        assert m.query("SELECT id FROM t") == []

    @pytest.mark.parametrize("started_by", ["_thread", "native code"])
    def test_raw_thread_with_an_ended_raw_threads_identifier(self, db_config, registry, sqlite_conf,
                                                             native, started_by):
        # Threads that `threading` did not start are not in its bookkeeping
        # until asked for, and then stay there as stand-ins for good: a later
        # thread with the same identifier must still get a driver of its own,
        # not the open transaction left behind.
        db_config("sqlite", sqlite=sqlite_conf)
        m = DBManager()
        m.execute("CREATE TABLE t (id INTEGER)")
        start = on_raw_thread if started_by == "_thread" else lambda fn: native(fn)[0]

        def leave_a_transaction_open():
            threading.current_thread()  # the stand-in that stays behind
            m.startTrans()
            assert m.execute("INSERT INTO t VALUES (1)") == 1
            return m.connect(), _thread.get_ident()

        left, ident = start(leave_a_transaction_open)

        def write_if_same_identifier():
            if _thread.get_ident() != ident:
                return None
            threading.current_thread()
            return m.connect(), m.execute("INSERT INTO t VALUES (2)")

        for _ in range(200):
            time.sleep(0.002)  # let the thread finish ending
            reused = start(write_if_same_identifier)
            if reused is not None:
                break
        else:
            pytest.skip("the identifier was never handed out again")
        d, written = reused
        assert d is not left and written == 1
        assert left._linkID is None and left._transactionEnded is not None
        assert m.query("SELECT id FROM t") == [{"id": 2}]

    def test_native_thread_keeps_its_drivers_between_its_calls(self, db_config, registry, sqlite_conf,
                                                                native):
        # Between two calls into the interpreter a native thread has no
        # interpreter state, yet it is one live thread: its transaction goes on.
        db_config("sqlite", sqlite=sqlite_conf)
        m = DBManager()
        m.execute("CREATE TABLE t (id INTEGER)")

        def begin():
            m.startTrans()
            return m.connect(), m.execute("INSERT INTO t VALUES (1)")

        def finish():
            return m.connect(), m.execute("INSERT INTO t VALUES (2)"), m.commit()

        (first, one), (second, two, _) = native(begin, finish)
        assert second is first and one == two == 1
        assert m.query("SELECT id FROM t ORDER BY id") == [{"id": 1}, {"id": 2}]

    def test_entry_put_in_by_hand_is_taken_over(self, db_config, registry, probe):
        db_config("probe", probe={"type": "probe"})
        planted = probe({})
        registry[key("probe")] = planted
        assert DBManager().connect() is planted and planted.calls == []


def eventually(condition, seconds=10):
    """Whether condition() comes true within the given time: a thread that
    `threading` did not start finishes ending on its own time."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def sessions_gone(mysql_connection, sessions):
    """Whether the server has let go of every session of `sessions` (by
    connection id); it does so on its own time after the client closed."""
    mysql_connection.commit()
    with mysql_connection.cursor() as cursor:
        return cursor.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE ID IN (%s)"
                              % ",".join(map(str, sessions))) == 0


def start(started_by, native):
    """How a test runs fn on a new thread of the given kind, giving its result."""
    return {"threading": on_thread, "_thread": on_raw_thread,
            "native code": lambda fn: native(fn)[0]}[started_by]


THREAD_KINDS = ["threading", "_thread", "native code"]


# Twenty threads that each run a statement, then end a moment after the
# main thread has let the interpreter shut down.
SHUTDOWN = """
import _thread, os, threading, time
os.environ["DATA_PATH"] = %r
from Torvelo.helper import Config
from Torvelo.database.ketheran import DBManager
Config.load({"database": {"default": "db", "connections": {
    "db": {"type": "sqlite", "database": "app.db", "trigger_sql": False}}}})
m = DBManager()
m.query("SELECT 1")

def ended(pause):
    started = threading.Barrier(21)

    def work():
        try:
            m.query("SELECT 1")
        finally:
            started.wait()
        time.sleep(pause)

    for _ in range(20):
        if %r:
            _thread.start_new_thread(work, ())
        else:
            threading.Thread(target=work, daemon=True).start()
    started.wait()
"""


class TestThreadEnd:
    """A thread that ends closes the drivers it made, whoever started it;
    their open transactions are rolled back by the close."""

    @pytest.mark.parametrize("started_by", THREAD_KINDS)
    def test_its_transaction_and_lock_end_with_it(self, db_config, registry, sqlite_conf, native,
                                                  started_by):
        # The other writer waits for the lock while the thread finishes ending.
        db_config("sqlite", sqlite=sqlite_conf, writer=dict(sqlite_conf, timeout=10))
        m = DBManager()
        m.execute("CREATE TABLE t (id INTEGER)")

        def leave_a_transaction_open():
            m.startTrans()
            assert m.execute("INSERT INTO t VALUES (1)") == 1
            return m.connect(), _thread.get_ident()

        left, ident = start(started_by, native)(leave_a_transaction_open)
        assert m.connect("writer").execute("INSERT INTO t VALUES (2)") == 1
        assert m.query("SELECT id FROM t") == [{"id": 2}]
        assert "sqlite_%d" % ident not in registry and "sqlite_%d" % ident not in ketheran._owners
        assert eventually(lambda: left._linkID is None and left._links == {})

    def test_a_native_thread_closes_them_at_its_end_not_between_calls(self, db_config, registry,
                                                                      sqlite_conf, native):
        db_config("sqlite", sqlite=sqlite_conf)
        m = DBManager()
        m.execute("CREATE TABLE t (id INTEGER)")

        def begin():
            m.startTrans()
            return m.connect(), m.execute("INSERT INTO t VALUES (1)")

        def still_open():
            return m.connect(), m.connect()._transTimes

        (first, _), (second, depth) = native(begin, still_open)
        assert second is first and depth == 1
        assert first._linkID is None and m.query("SELECT id FROM t") == []

    def test_twenty_threads_leave_no_mysql_session(self, db_config, registry, mysql_conf,
                                                    mysql_connection):
        db_config("mysql", mysql=mysql_conf)
        m = DBManager()
        together = threading.Barrier(20)
        drivers, sessions = [], []

        def work():
            sessions.append(m.query("SELECT CONNECTION_ID() AS id")[0]["id"])
            drivers.append(m.connect())
            together.wait()

        threads = [threading.Thread(target=work) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(set(sessions)) == 20
        assert all(d._linkID is None for d in drivers)
        assert not set(map(id, drivers)) & set(map(id, registry.values()))
        assert eventually(lambda: sessions_gone(mysql_connection, sessions))

    @pytest.mark.parametrize("error", [RuntimeError("boom"), KeyboardInterrupt()], ids=repr)
    @pytest.mark.parametrize("started_by", THREAD_KINDS)
    def test_a_failing_close_is_reported_as_unraisable(self, db_config, registry, probe, native,
                                                       monkeypatch, started_by, error):
        answers = {"close": error}
        db_config("probe", probe={"type": "probe", "answers": answers})
        seen, reported = [], threading.Event()

        def hook(unraisable):
            seen.append(unraisable.exc_value)
            reported.set()

        monkeypatch.setattr(sys, "unraisablehook", hook)
        m = DBManager()
        try:
            left, ident = start(started_by, native)(lambda: (m.connect(), _thread.get_ident()))
            assert reported.wait(10)
        finally:
            answers.clear()  # a driver left behind closes quietly
        assert seen == [error] and [call[0] for call in left.calls] == ["close"]
        assert "probe_%d" % ident not in registry

    @pytest.mark.parametrize("started_by", ["threading, as daemons", "_thread"])
    def test_threads_that_end_as_the_interpreter_shuts_down(self, run_python, tmp_path, started_by):
        # The interpreter stops a thread that asks for its lock once it has
        # begun shutting down: a thread must not be closing drivers then.
        script = SHUTDOWN % (str(tmp_path), started_by == "_thread")
        for pause in [0, 0.0005, 0.001] * 3:
            done = run_python(script + "ended(%r)\n" % pause)
            assert done.returncode == 0, (pause, done.returncode, done.stderr[-2000:])

    @pytest.fixture
    def row_table(self, mysql_connection):
        """A table of its own on the test server holding one row (id 1); dropped after."""
        name = "tv_%s" % uuid.uuid4().hex[:10]
        mysql_connection.autocommit(True)
        cursor = mysql_connection.cursor()
        # A lock left behind makes the clean-up fail, not hang.
        cursor.execute("SET SESSION lock_wait_timeout = 20")
        cursor.execute("CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(20))" % name)
        cursor.execute("INSERT INTO %s VALUES (1, 'row')" % name)
        yield name
        cursor.execute("DROP TABLE IF EXISTS %s" % name)

    def test_a_row_locked_by_a_replaced_drivers_transaction_is_free_after_the_end(
            self, db_config, registry, mysql_conf, mysql_connection, row_table):
        db_config("mysql", mysql=dict(mysql_conf, trigger_sql=False))
        m = DBManager()

        def lock_then_replace():
            first = m.connect()
            first.startTrans()
            first.execute("UPDATE %s SET name = 'locked' WHERE id = 1" % row_table)
            m.connect(force=True).query("SELECT 1")
            return first

        replaced = on_thread(lock_then_replace)  # held here: the collector cannot close it
        try:
            cursor = mysql_connection.cursor()
            cursor.execute("SET SESSION innodb_lock_wait_timeout = 2")
            assert cursor.execute("UPDATE %s SET name = 'free' WHERE id = 1" % row_table) == 1
            assert replaced._linkID is None and replaced._transactionEnded is not None
        finally:
            replaced.close()

    @pytest.mark.parametrize("started_by", THREAD_KINDS)
    def test_forced_connects_leave_no_mysql_session(self, db_config, registry, mysql_conf,
                                                    mysql_connection, native, started_by):
        db_config("mysql", mysql=dict(mysql_conf, trigger_sql=False))
        m = DBManager()
        drivers = []

        def connect_again_and_again():
            sessions = []
            for _ in range(10):
                drivers.append(m.connect(force=True))  # held here: none is collected
                sessions.append(m.query("SELECT CONNECTION_ID() AS id")[0]["id"])
            return sessions

        sessions = start(started_by, native)(connect_again_and_again)
        assert len(set(sessions)) == 10
        assert eventually(lambda: all(d._linkID is None for d in drivers))
        assert eventually(lambda: sessions_gone(mysql_connection, sessions))

    def test_a_replaced_driver_handed_on_is_closed_after_its_statement(self, db_config, registry,
                                                                        sqlite_conf):
        # The thread it was handed to has a scope open on it: that ends.
        db_config("sqlite", sqlite=dict(sqlite_conf, check_same_thread=False, trigger_sql=False))
        m = DBManager()
        m.execute("CREATE TABLE t (id INTEGER)")
        handed, leave = [], threading.Event()

        def maker():
            handed.append(m.connect())
            m.connect(force=True)
            leave.wait(30)

        t = threading.Thread(target=maker)
        t.start()
        while not handed:
            time.sleep(0.001)
        driver = handed[0]
        with pytest.raises(Exception, match="数据库已结束当前事务"):
            with Transaction(driver):
                driver.execute("INSERT INTO t VALUES (1)")
                leave.set()
                t.join()
        assert m.query("SELECT id FROM t") == []
        assert driver.execute("INSERT INTO t VALUES (2)") == 1
        assert m.query("SELECT id FROM t") == [{"id": 2}]

    def test_a_driver_closed_before_the_end_is_not_closed_again(self, db_config, registry, probe):
        db_config("probe", probe={"type": "probe"})
        m = DBManager()

        def connect_and_close():
            d = m.connect()
            m.close()
            return d

        assert [call[0] for call in on_thread(connect_and_close).calls] == ["close"]


class TestOperations:
    @pytest.fixture
    def m(self, sqlite_db):
        m = DBManager()
        m.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
        return m

    def test_statements(self, m):
        assert m.execute("INSERT INTO t (name) VALUES (?)", ["a"]) == 1
        assert m.execute("INSERT INTO t (name) VALUES (:n)", {"n": "b"}) == 1
        assert m.query("SELECT name FROM t ORDER BY id") == [{"name": "a"}, {"name": "b"}]
        assert m.query("SELECT name FROM t WHERE id = ?", [9]) == []
        assert m.statement("UPDATE t SET name = 'c' WHERE id = 1") is None
        assert m.query("SELECT name FROM t WHERE id = ?", [1], True) == [{"name": "c"}]
        assert m.getLastSql() == "SELECT name FROM t WHERE id = 1"
        assert m.getRealSql("SELECT ? AS x", [5]) == "SELECT 5 AS x"
        assert m.getRealSql("SELECT :v", {"v": "it's"}) == m.connect().getRealSql("SELECT :v", {"v": "it's"})
        assert m.query("SELECT * FROM nowhere") is None

    def test_chained_select_opens_no_connection(self, sqlite_db, capsys):
        m = DBManager()
        q = m.table("user u")
        assert isinstance(q, BaseQuery) and m.connect()._linkID is None
        assert isinstance(m.name("user"), BaseQuery)
        q.field("id").select()
        assert "执行查询操作： SELECT `id` FROM `user` `u` \n" in capsys.readouterr().out

    def test_raw_needs_no_configuration(self, registry):
        from Torvelo.helper import Config

        saved = Config.all()
        Config.load({})
        try:
            before = dict(registry)
            r = DBManager().Raw("NOW()", [1])
            assert isinstance(r, Raw) and str(r) == "NOW()" and r.getBind() == [1]
            assert registry == before
        finally:
            Config.load(saved)

    @pytest.mark.parametrize("call, expected", [
        (lambda m: m.query("q"), ("query", ("q", None, False), {})),
        (lambda m: m.query("q", [1], 1), ("query", ("q", [1], 1), {})),
        (lambda m: m.query(sql="q", master="yes"), ("query", ("q", None, "yes"), {})),
        (lambda m: m.execute("e"), ("execute", ("e", None), {})),
        (lambda m: m.statement("s", {"a": 1}), ("statement", ("s", {"a": 1}), {})),
        (lambda m: m.getLastSql(), ("getLastSql", (), {})),
        (lambda m: m.getRealSql(5), ("getRealSql", (5, None), {})),
        (lambda m: m.table(["a", "b"]), ("table", (["a", "b"],), {})),
        (lambda m: m.name("n"), ("name", ("n",), {})),
        (lambda m: m.startTrans(), ("startTrans", (), {})),
        (lambda m: m.commit(), ("commit", (), {})),
        (lambda m: m.rollback(), ("rollback", (), {})),
    ])
    def test_arguments_reach_the_driver(self, db_config, registry, probe, call, expected):
        db_config("probe", probe={"type": "probe"})
        m = DBManager()
        call(m)
        assert m.connect().calls == [expected]

    def test_operations_use_the_objects_own_connect(self, db_config, registry, probe):
        db_config("sqlite")
        given = probe({})

        class Mine(DBManager):
            def connect(self, name=None, force=False):
                return given

        Mine().query("q")
        m = DBManager()
        m.connect = lambda: given
        m.getLastSql()
        assert [call[0] for call in given.calls] == ["query", "getLastSql"]
        assert key("sqlite") not in registry

    @pytest.mark.parametrize("where", ["class execute", "object execute", "object executor"])
    def test_a_sqlite_drivers_replaced_operations_are_called(self, sqlite_db, where):
        driver = DBManager().connect()
        driver.execute("CREATE TABLE t (a)")
        calls = []
        if where == "class execute":
            base = type(driver)
            driver.__class__ = type("Mine", (base,), {
                "execute": lambda self, sql, bind=None: calls.append(sql) or base.execute(self, sql, bind)})
        elif where == "object execute":
            real = driver.execute
            driver.execute = lambda sql, bind=None: calls.append(sql) or real(sql, bind)
        else:
            real = driver._executeSQL
            driver._executeSQL = lambda sql, bind=None, master=None, callback=None: (
                calls.append(sql) or real(sql, bind, master, callback))
        assert DBManager().execute("INSERT INTO t VALUES (?)", [1]) == 1
        assert calls == ["INSERT INTO t VALUES (?)"]
        assert DBManager().query("SELECT a FROM t") == [{"a": 1}]

    @pytest.mark.parametrize("op, answer, message", [
        ("query", ("row",), "Expected list, got tuple"),
        ("getLastSql", 5, "Expected unicode, got int"),
        ("getRealSql", b"x", "Expected unicode, got bytes"),
    ])
    def test_results_are_checked(self, db_config, registry, probe, op, answer, message):
        db_config("probe", probe={"type": "probe", "answers": {op: answer}})
        m = DBManager()
        with pytest.raises(TypeError) as caught:
            m.getLastSql() if op == "getLastSql" else getattr(m, op)("x")
        assert str(caught.value) == message

    @pytest.mark.parametrize("op, answer", [
        ("query", None), ("getLastSql", None), ("execute", "anything"), ("statement", 7),
    ])
    def test_results_that_pass(self, db_config, registry, probe, op, answer):
        db_config("probe", probe={"type": "probe", "answers": {op: answer}})
        m = DBManager()
        result = m.getLastSql() if op == "getLastSql" else getattr(m, op)("x")
        assert result == (None if op == "statement" else answer)

    @pytest.mark.parametrize("call, name", [
        (lambda m: m.query(5), "sql"),
        (lambda m: m.execute(b"x"), "sql"),
        (lambda m: m.statement(1.5), "sql"),
        (lambda m: m.Raw(5), "value"),
    ])
    def test_wrong_argument_types_make_no_driver(self, sqlite_db, call, name):
        before = dict(DBManager._DBManager__CONNECTORS)
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
            call(DBManager())
        assert DBManager._DBManager__CONNECTORS == before
