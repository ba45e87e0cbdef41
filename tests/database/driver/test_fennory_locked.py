"""The SQLite driver on a database that another process holds locked: a
child process with an open write transaction."""
import contextlib
import sqlite3 as standard
import subprocess
import sys

import pytest

# Takes the lock in the mode given, writes a row inside it, says "locked",
# and rolls back when a line arrives on its input.
HOLDER = r"""
import sqlite3, sys
link = sqlite3.connect(sys.argv[1], isolation_level=None)
link.execute("BEGIN " + sys.argv[2])
link.execute("INSERT INTO t (name) VALUES ('held')")
print("locked", flush=True)
sys.stdin.readline()
link.execute("ROLLBACK")
link.close()
print("released", flush=True)
"""


@contextlib.contextmanager
def held(path, mode):
    """The database at `path` locked by a child process for the block."""
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), mode],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "locked"
        yield
    finally:
        child.stdin.write("\n")
        child.stdin.close()
        released = child.stdout.read()
        assert child.wait(timeout=60) == 0
    assert released.strip() == "released"


@pytest.fixture
def table(make_fennory, data_dir, interface, capsys):
    """A driver with a short busy timeout over a file holding table `t` and
    one row; the lines it printed so far are dropped."""
    driver = make_fennory(database="locked.db", timeout=0.05, debug=False)
    driver.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
    driver.execute("INSERT INTO t (name) VALUES ('seed')")
    capsys.readouterr()
    return driver


def names(data_dir):
    with contextlib.closing(standard.connect(str(data_dir / "locked.db"))) as link:
        return [row[0] for row in link.execute("SELECT name FROM t ORDER BY id")]


# (lock the child holds, how the driver runs the statement, the statement):
# an IMMEDIATE lock refuses other writers, an EXCLUSIVE one readers too.
STATEMENTS = [
    pytest.param("IMMEDIATE", "execute", "INSERT INTO t (name) VALUES ('driver')", id="write"),
    pytest.param("IMMEDIATE", "execute", "UPDATE t SET name = 'changed'", id="update"),
    pytest.param("EXCLUSIVE", "query", "SELECT name FROM t", id="read"),
]


class TestLockedByAnotherProcess:
    @pytest.mark.parametrize("lock, how, sql", STATEMENTS)
    def test_outside_a_transaction_the_error_is_recorded(self, table, data_dir, lock, how,
                                                         sql):
        before = table.getLastError()
        with held(data_dir / "locked.db", lock):
            assert getattr(table, how)(sql) is None
            error = table.getLastError()
            assert error is not before
            assert type(error).__name__ == "OperationalError" and "locked" in str(error)
        # Released: the driver works, and nothing of the refused statement
        # or of the holder's transaction was written.
        assert names(data_dir) == ["seed"]
        assert table.execute("INSERT INTO t (name) VALUES ('after')") == 1
        assert table.query("SELECT name FROM t ORDER BY id") == [{"name": "seed"},
                                                                   {"name": "after"}]

    @pytest.mark.parametrize("lock, how, sql", STATEMENTS)
    def test_inside_a_transaction_it_raises(self, table, data_dir, lock, how, sql):
        before = table.getLastError()
        with held(data_dir / "locked.db", lock):
            table.startTrans()
            with pytest.raises(Exception, match="locked") as caught:
                getattr(table, how)(sql)
            assert type(caught.value).__name__ == "OperationalError"
            assert table.getLastError() is before
            table.rollback()
        assert (table._transTimes, table._isTransactionBegin) == (0, False)
        assert names(data_dir) == ["seed"]
        assert table.execute("INSERT INTO t (name) VALUES ('after')") == 1
        assert names(data_dir) == ["seed", "after"]

    def test_a_transaction_cut_by_the_lock_leaves_no_part_behind(self, table, data_dir):
        # Two writes that meet the lock at the first: the caller rolls back
        # and nothing of them stays; once released, the same two commit whole.
        with held(data_dir / "locked.db", "IMMEDIATE"):
            table.startTrans()
            with pytest.raises(Exception, match="locked"):
                table.execute("INSERT INTO t (name) VALUES ('first')")
                table.execute("INSERT INTO t (name) VALUES ('second')")
            table.rollback()
        assert names(data_dir) == ["seed"]
        table.startTrans()
        table.execute("INSERT INTO t (name) VALUES ('first')")
        table.execute("INSERT INTO t (name) VALUES ('second')")
        table.commit()
        assert names(data_dir) == ["seed", "first", "second"]
