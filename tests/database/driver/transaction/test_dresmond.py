"""The manager's transaction operations: scopes over the calling thread's
driver of a connection, and the nesting operations on the default driver."""
import threading

import pytest

from Torvelo.database.driver.transaction.dresmond import Dresmond
from Torvelo.database.driver.transaction.transaction import Transaction
from Torvelo.database.ketheran import DBManager

LINE = "[Torvelo.database.driver.transaction.dresmond -> transaction] OOOOO执行数据库事务 with闭包方法\n"


def key(name):
    return "%s_%d" % (name, threading.get_ident())


@pytest.fixture
def conf(db_config, registry, sqlite_conf, probe):
    return db_config("sqlite", sqlite=sqlite_conf, probe={"type": "probe"}, redis={"type": "redis"})


def test_class():
    assert Dresmond.__bases__ == (object,) and type(Dresmond) is type
    assert [n for n in vars(Dresmond) if not n.startswith("_")] == [
        "transaction", "startTrans", "commit", "rollback"]


class TestTransaction:
    @pytest.mark.parametrize("args", [(), (None,), ("",), ("sqlite",)])
    def test_default_connection(self, conf, capsys, args):
        m = DBManager()
        scope = m.transaction(*args)
        assert isinstance(scope, Transaction) and scope.connect is m.connect()
        assert capsys.readouterr().out.endswith(
            LINE + "_connect type is <class 'Torvelo.database.driver.fennory.Fennory'>\n")

    def test_named_connection_and_new_scopes(self, conf, capsys):
        m = DBManager()
        first, second = m.transaction("probe"), m.transaction("probe")
        assert first is not second and first.connect is second.connect is m.connect("probe")
        out = capsys.readouterr().out
        assert out.count(LINE) == 2
        assert out == (LINE + "_connect type is %s\n" % type(first.connect)) * 2

    def test_second_line_follows_the_drivers_class(self, conf, probe, capsys, monkeypatch):
        import sys

        class Mine(probe):
            pass

        monkeypatch.setattr(sys.modules["Torvelo.database.driver.probe_driver"], "Probe_Driver", Mine)
        m = DBManager()
        expected = []
        for name in ("probe", None, "probe", "probe"):
            if len(expected) == 3:
                Mine.__qualname__, Mine.__module__ = "Renamed", "elsewhere"
            m.transaction(name)
            expected.append("_connect type is %s" % type(m.connect(name)))
        assert expected[-1] == "_connect type is <class 'elsewhere.Renamed'>"
        assert capsys.readouterr().out.splitlines()[1::2] == expected

    def test_lines_go_through_a_replaced_print(self, conf, monkeypatch, capsys):
        import builtins

        printed = []
        monkeypatch.setattr(builtins, "print", lambda *args, **kw: printed.append((args, kw)))
        DBManager().transaction()
        assert printed == [((LINE[:-1],), {}),
                           (("_connect type is <class 'Torvelo.database.driver.fennory.Fennory'>",), {})]
        assert capsys.readouterr().out == ""

    def test_lines_reach_any_stream_with_a_write(self, conf, monkeypatch):
        import io
        import sys

        class Stream(io.StringIO):
            pass

        stream = Stream()
        monkeypatch.setattr(sys, "stdout", stream)
        DBManager().transaction()
        assert stream.getvalue() == LINE + "_connect type is <class 'Torvelo.database.driver.fennory.Fennory'>\n"

    def test_no_stdout(self, conf, monkeypatch):
        import sys

        monkeypatch.setattr(sys, "stdout", None)
        assert isinstance(DBManager().transaction(), Transaction)
        monkeypatch.delattr(sys, "stdout")
        with pytest.raises(RuntimeError, match="^lost sys.stdout$"):
            DBManager().transaction()

    def test_emptiness_of_the_name_is_asked_of_utils(self, conf, monkeypatch):
        from Torvelo.helper import Utils

        asked = []
        monkeypatch.setattr(Utils, "empty",
                            staticmethod(lambda value: asked.append(value) or value == "probe"))
        m = DBManager()
        assert m.transaction("probe").connect is m.connect() is not m.connect("probe")
        assert asked == ["probe"]

    @pytest.mark.parametrize("name", [None, "probe"])
    def test_force_replaces_the_driver(self, conf, name):
        m = DBManager()
        earlier = m.transaction(name)
        scope = m.transaction(name, True)
        assert scope.connect is not earlier.connect and scope.connect is m.connect(name)

    def test_two_scopes_on_one_driver_nest(self, conf):
        m = DBManager()
        with m.transaction():
            with m.transaction():
                assert m.connect()._transTimes == 2
            assert m.connect()._transTimes == 1
        assert m.connect()._transTimes == 0

    def test_name_must_be_text(self, conf, capsys):
        m = DBManager()
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str, got"):
            m.transaction(m.connect())
        assert capsys.readouterr().out == ""

    def test_failing_connect_after_the_first_line(self, conf, capsys):
        with pytest.raises(ModuleNotFoundError):
            DBManager().transaction("redis")
        assert capsys.readouterr().out == LINE

    def test_connect_is_called_with_keywords(self):
        calls = []

        class Host(Dresmond):
            def connect(self, **kwargs):
                calls.append(kwargs)
                return "driver"

        Host().transaction()
        Host().transaction("x", 1)
        assert calls == [{"force": False}, {"name": "x", "force": 1}]


class TestNestingOperations:
    def test_start_commit_on_the_default_driver(self, conf):
        m = DBManager()
        assert m.startTrans() is None
        d = m.connect()
        assert d._transTimes == 1 and d._isTransactionBegin
        assert m.commit() is None
        assert d._transTimes == 0 and not d._isTransactionBegin

    def test_rollback_undoes_the_writes(self, conf):
        m = DBManager()
        m.execute("CREATE TABLE t (id INTEGER)")
        m.startTrans()
        m.execute("INSERT INTO t VALUES (1)")
        assert m.rollback() is None
        assert m.query("SELECT * FROM t") == []

    def test_results_are_handed_back(self, db_config, registry, probe):
        db_config("probe", probe={"type": "probe", "answers": {"startTrans": 1, "commit": 2, "rollback": 3}})
        m = DBManager()
        assert (m.startTrans(), m.commit(), m.rollback()) == (1, 2, 3)

    def test_host_without_connect(self):
        for op in ("transaction", "startTrans", "commit", "rollback"):
            with pytest.raises(AttributeError):
                getattr(Dresmond(), op)()
