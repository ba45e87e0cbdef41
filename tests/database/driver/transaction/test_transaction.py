"""The transaction scope: the calls it makes on its driver, and nesting with
savepoints on real SQLite and MariaDB drivers."""
import threading
import uuid

import pytest

from Torvelo.database.driver.transaction.transaction import Transaction
from Torvelo.database.ketheran import DBManager


class Boom(Exception):
    pass


class Recorder:
    """The five operations a scope needs, recorded; `answer` is what query/execute give."""

    def __init__(self, answer=None, fail=()):
        self.calls, self.answer, self.fail = [], answer, set(fail)

    def _record(self, name, *args):
        self.calls.append((name,) + args)
        if name in self.fail:
            raise Boom(name)

    def startTrans(self):
        self._record("startTrans")

    def commit(self):
        self._record("commit")

    def rollback(self):
        self._record("rollback")

    def query(self, *args):
        self._record("query", *args)
        return self.answer

    def execute(self, *args):
        self._record("execute", *args)
        return self.answer


class TestCalls:
    def test_normal_block_commits_once(self):
        d = Recorder()
        with Transaction(d) as scope:
            assert scope.connect is d and isinstance(scope, Transaction)
        assert d.calls == [("startTrans",), ("commit",)]

    def test_failed_block_rolls_back_once_and_goes_on(self):
        d = Recorder()
        with pytest.raises(Boom, match="block"):
            with Transaction(connect=d):
                raise Boom("block")
        assert d.calls == [("startTrans",), ("rollback",)]

    def test_error_caught_in_the_block_commits(self):
        d = Recorder()
        with Transaction(d):
            try:
                raise Boom()
            except Boom:
                pass
        assert d.calls[-1] == ("commit",)

    @pytest.mark.parametrize("exc_type, ending", [(None, "commit"), (False, "rollback"), (Boom, "rollback")])
    def test_only_none_commits(self, exc_type, ending):
        d = Recorder()
        assert Transaction(d).__exit__(exc_type, None, None) is None
        assert d.calls == [(ending,)]

    @pytest.mark.parametrize("call, expected", [
        (lambda s: s.query("q"), ("query", "q", None, False)),
        (lambda s: s.query("q", [1], True), ("query", "q", [1], True)),
        (lambda s: s.query(None), ("query", None, None, False)),
        (lambda s: s.execute("e"), ("execute", "e", None)),
        (lambda s: s.execute("e", {"a": 1}), ("execute", "e", {"a": 1})),
    ])
    def test_statements_are_passed_on(self, call, expected):
        d = Recorder(answer=[])
        call(Transaction(d))
        assert d.calls == [expected]

    @pytest.mark.parametrize("answer, error", [
        ([{"a": 1}], None), (None, None), ((1,), "Expected list, got tuple"), ({}, "Expected list, got dict"),
    ])
    def test_query_result_is_checked(self, answer, error):
        scope = Transaction(Recorder(answer=answer))
        if error is None:
            assert scope.query("q") is answer
        else:
            with pytest.raises(TypeError) as caught:
                scope.query("q")
            assert str(caught.value) == error

    @pytest.mark.parametrize("answer", [3, None, "x", (1, 2)])
    def test_execute_result_is_not_checked(self, answer):
        assert Transaction(Recorder(answer=answer)).execute("e") is answer

    @pytest.mark.parametrize("op", ["query", "execute"])
    def test_sql_must_be_text(self, op):
        d = Recorder()
        with pytest.raises(TypeError, match="Argument 'sql' has incorrect type \\(expected str, got int\\)"):
            getattr(Transaction(d), op)(5)
        assert d.calls == []

    def test_failing_start_keeps_the_block_from_running(self):
        ran = []
        with pytest.raises(AttributeError):
            with Transaction(object()):
                ran.append(1)
        assert ran == []

    def test_failing_commit_takes_the_place_of_the_block_error(self):
        with pytest.raises(Boom, match="rollback") as caught:
            with Transaction(Recorder(fail=["rollback"])):
                raise Boom("block")
        assert str(caught.value.__context__) == "block"


@pytest.fixture(params=["sqlite", "mysql"])
def m(request, db_config, registry, sqlite_conf):
    """A manager whose default connection is SQLite or MariaDB, with an empty table `t`."""
    table = "t_%s" % uuid.uuid4().hex[:12]
    if request.param == "sqlite":
        db_config("sqlite", sqlite=sqlite_conf)
    else:
        db_config("mysql", mysql=request.getfixturevalue("mysql_conf"))
    m = DBManager()
    m.execute("CREATE TABLE %s (id INTEGER PRIMARY KEY)" % table)
    m.table_name = table
    yield m
    m.close()
    m.execute("DROP TABLE %s" % table)


def ids(m):
    return [row["id"] for row in m.query("SELECT id FROM %s ORDER BY id" % m.table_name)]


def insert(scope, m, value):
    return scope.execute("INSERT INTO %s (id) VALUES (%d)" % (m.table_name, value))


class TestNesting:
    def test_inner_failure_returns_to_the_savepoint(self, m):
        d = m.connect()
        with Transaction(d) as outer:
            insert(outer, m, 1)
            with pytest.raises(Boom):
                with Transaction(d) as inner:
                    assert d._transTimes == 2
                    insert(inner, m, 2)
                    raise Boom()
            assert d._transTimes == 1
            insert(outer, m, 3)
        assert d._transTimes == 0
        assert ids(m) == [1, 3]

    def test_inner_commit_is_undone_by_the_outer_rollback(self, m):
        d = m.connect()
        with pytest.raises(Boom):
            with Transaction(d) as outer:
                with outer:
                    insert(outer, m, 1)
                assert d._transTimes == 1
                insert(outer, m, 2)
                raise Boom()
        assert d._transTimes == 0 and ids(m) == []

    def test_nothing_is_committed_before_the_end(self, m):
        with m.transaction() as scope:
            insert(scope, m, 1)
            assert threading_query(m) == []
        assert threading_query(m) == [1]

    def test_statement_error_reaches_the_caller_and_rolls_back(self, m):
        with pytest.raises(Exception) as caught:
            with m.transaction() as scope:
                insert(scope, m, 1)
                scope.execute("INSERT INTO nowhere_%s VALUES (1)" % uuid.uuid4().hex[:8])
        assert not isinstance(caught.value, TypeError)
        assert m.connect()._transTimes == 0 and ids(m) == []

    def test_manager_operations_nest_with_scopes(self, m):
        m.startTrans()
        with m.transaction() as scope:
            insert(scope, m, 1)
        assert m.connect()._transTimes == 1
        m.rollback()
        assert ids(m) == []


def threading_query(m):
    """What another thread (so another driver and connection) sees in the table."""
    box = []
    t = threading.Thread(target=lambda: (box.append(ids(m)), m.close()))
    t.start()
    t.join()
    return box[0]
