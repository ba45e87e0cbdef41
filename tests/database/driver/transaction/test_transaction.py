"""The transaction scope: the calls it makes on its driver, and nesting with
savepoints on real SQLite and MariaDB drivers."""
import contextlib
import sqlite3 as standard
import subprocess
import sys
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

    @pytest.mark.parametrize("fail, context", [
        (["commit"], None),
        (["commit", "rollback"], "rollback"),
    ], ids=["rollback works", "rollback fails too"])
    def test_failing_commit_rolls_the_level_back(self, fail, context):
        d = Recorder(fail=fail)
        with pytest.raises(Boom) as caught:
            with Transaction(d):
                pass
        assert d.calls == [("startTrans",), ("commit",), ("rollback",)]
        # The commit's error leaves the block; the rollback's own failure is
        # its __context__.
        assert str(caught.value) == "commit"
        chained = caught.value.__context__
        assert (chained if chained is None else str(chained)) == context


class Chained(Recorder):
    """A driver whose commit fails with an error that has a context of its
    own; its rollback raises `rollback_error`."""

    def __init__(self, rollback_error):
        super().__init__()
        self.rollback_error = rollback_error

    def commit(self):
        try:
            raise OSError("socket")
        except OSError:
            self.commit_error = Boom("commit")
            raise self.commit_error

    def rollback(self):
        raise self.rollback_error


class TestRollbackAfterAFailedCommit:
    def test_the_commit_errors_own_context_is_kept_behind_the_rollback_failure(self):
        d = Chained(Boom("rollback"))
        with pytest.raises(Boom, match="commit") as caught:
            with Transaction(d):
                pass
        assert caught.value.__context__ is d.rollback_error
        assert str(d.rollback_error.__context__) == "socket"

    def test_the_same_error_from_both_makes_no_cycle(self):
        d = Chained(None)
        d.rollback = lambda: (_ for _ in ()).throw(d.commit_error)
        with pytest.raises(Boom, match="commit") as caught:
            with Transaction(d):
                pass
        assert caught.value.__context__ is not caught.value

    def test_an_interrupted_rollback_goes_up(self):
        d = Chained(KeyboardInterrupt())
        with pytest.raises(KeyboardInterrupt):
            with Transaction(d):
                pass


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


# --- A commit that fails at the end of the scope (SQLite) -------------------

# Holds a read lock on the database (rollback journal) until a line arrives
# on its input: a writer's COMMIT then waits for it and gives up after its
# busy timeout.
READER = r"""
import sqlite3, sys
link = sqlite3.connect(sys.argv[1], isolation_level=None)
link.execute("BEGIN")
link.execute("SELECT * FROM t").fetchall()
print("reading", flush=True)
sys.stdin.readline()
link.execute("COMMIT")
link.close()
"""

# Writes one row in a process of its own; fails when the database is locked.
WRITER = r"""
import sqlite3, sys
link = sqlite3.connect(sys.argv[1], timeout=0.5, isolation_level=None)
link.execute("INSERT INTO t (name) VALUES ('other')")
link.close()
"""


@contextlib.contextmanager
def reading(path):
    """Another process holds a read lock on `path` for the block."""
    child = subprocess.Popen([sys.executable, "-c", READER, str(path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "reading"
        yield
    finally:
        child.communicate("\n", timeout=60)
    assert child.returncode == 0


def write_elsewhere(path):
    return subprocess.run([sys.executable, "-c", WRITER, str(path)], capture_output=True,
                          text=True, timeout=60)


class TestFailedCommit:
    """When the commit at the end of the scope fails, the scope rolls the
    level back and the commit's error leaves the block: the driver is at the
    depth it had before, and nothing of the level stays open."""

    @pytest.fixture
    def db(self, make_fennory, data_dir, interface, capsys):
        """A driver with a short busy timeout over a file in rollback-journal
        mode, with foreign keys on: `t (id, name)`, and `child` whose parent
        key is checked at commit."""
        d = make_fennory(database="scope.db", timeout=0.1, journal_mode="DELETE", debug=False)
        d.execute("PRAGMA foreign_keys = ON")
        d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
        d.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES t (id) "
                  "DEFERRABLE INITIALLY DEFERRED)")
        d.path = data_dir / "scope.db"
        capsys.readouterr()
        return d

    @staticmethod
    def names(d):
        with contextlib.closing(standard.connect(str(d.path))) as link:
            return [row[0] for row in link.execute("SELECT name FROM t ORDER BY id")]

    def works_afterwards(self, d, kept=()):
        assert (d._transTimes, d._isTransactionBegin) == (0, False)
        assert d.execute("INSERT INTO t (name) VALUES ('after')") == 1
        assert self.names(d) == list(kept) + ["after"]
        # No lock of the driver is left in another process's way.
        written = write_elsewhere(d.path)
        assert written.returncode == 0, written.stderr
        assert self.names(d) == list(kept) + ["after", "other"]

    @pytest.mark.parametrize("depth", [1, 2], ids=["scope", "orphan-in-a-nested-scope"])
    def test_deferred_foreign_key(self, db, depth):
        scopes = [Transaction(db) for _ in range(depth)]
        with pytest.raises(Exception, match="FOREIGN KEY constraint failed") as caught:
            with scopes[0] as outer:
                outer.execute("INSERT INTO t (name) VALUES ('lost')")
                if depth == 2:
                    with scopes[1] as inner:
                        inner.execute("INSERT INTO child (parent) VALUES (99)")
                    assert db._transTimes == 1
                else:
                    outer.execute("INSERT INTO child (parent) VALUES (99)")
        assert type(caught.value).__name__ == "IntegrityError"
        self.works_afterwards(db)

    def test_database_locked_by_a_reader(self, db):
        with reading(db.path):
            with pytest.raises(Exception, match="database is locked") as caught:
                with Transaction(db) as scope:
                    scope.execute("INSERT INTO t (name) VALUES ('lost')")
            assert type(caught.value).__name__ == "OperationalError"
            assert (db._transTimes, db._isTransactionBegin) == (0, False)
        self.works_afterwards(db)

    def test_nested_scope_returns_to_the_enclosing_level(self, db):
        # Above depth 1 the commit runs nothing on the connection; what can
        # fail there is taking the link. The level is rolled back to its
        # savepoint and the enclosing transaction goes on.
        def refused(master=False):
            del db.getConnection
            raise ConnectionError("no link")

        with Transaction(db) as outer:
            outer.execute("INSERT INTO t (name) VALUES ('outer')")
            with pytest.raises(ConnectionError, match="no link"):
                with Transaction(db) as inner:
                    inner.execute("INSERT INTO t (name) VALUES ('inner')")
                    db.getConnection = refused
            assert (db._transTimes, db._isTransactionBegin) == (1, True)
            assert self.names(db) == []
            outer.execute("INSERT INTO t (name) VALUES ('later')")
        assert self.names(db) == ["outer", "later"]
        self.works_afterwards(db, ["outer", "later"])
