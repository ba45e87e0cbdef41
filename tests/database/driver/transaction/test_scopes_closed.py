"""A driver closed while a transaction scope is open on it: by `db.close()`,
by the driver's own `close()`, or by the manager when the thread that made
the driver ends while another thread has the scope open. The close ends the
transaction as a killed session does: nothing written in the scope is
committed, before or after the close; the scope raises the ended error; its
rollback succeeds, and the driver works afterwards."""
import sqlite3
import threading

import pytest

from Torvelo.database.driver.transaction.transaction import Transaction
from Torvelo.database.ketheran import DBManager

ENDED = "数据库已结束当前事务（.*连接在事务中被关闭"


class Place:
    """A manager on a connection of one kind, with a table `(id, name)` of
    its own, and what another session sees of that table."""

    def __init__(self, manager, table, names):
        self.manager, self.table, self.names = manager, table, names

    def insert(self, name):
        return "INSERT INTO %s (name) VALUES ('%s')" % (self.table, name)


@pytest.fixture(params=["sqlite", "mysql"])
def place(request, db_config, registry, sqlite_conf, tmp_path, capsys):
    if request.param == "sqlite":
        # A driver that threads hand to each other must allow it.
        db_config("sqlite", sqlite=dict(sqlite_conf, check_same_thread=False, trigger_sql=False))
        manager = DBManager()
        manager.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
        seen = sqlite3.connect(str(tmp_path / "app.db"))
        request.addfinalizer(seen.close)
        names = lambda: [row[0] for row in seen.execute("SELECT name FROM t ORDER BY id")]
        return Place(manager, "t", names)
    observer = request.getfixturevalue("observer")
    table = request.getfixturevalue("scratch_table")
    db_config("mysql", mysql=dict(request.getfixturevalue("mysql_conf"), trigger_sql=False))
    names = lambda: [row["name"] for row in observer.rows("SELECT name FROM %s ORDER BY id" % table)]
    return Place(DBManager(), table, names)


def made_here(place, scope_kind):
    """The scope and its driver, made by the calling thread."""
    m = place.manager
    scope = m.transaction() if scope_kind == "db.transaction()" else Transaction(m.connect())
    return scope, scope.connect


class MadeElsewhere:
    """A thread that makes the scope (and its driver) through the manager,
    hands them over and ends when told to: its end closes the driver."""

    def __init__(self, place, scope_kind):
        made, self.leave = [], threading.Event()

        def run():
            made.append(made_here(place, scope_kind))
            self.leave.wait(30)

        self.thread = threading.Thread(target=run)
        self.thread.start()
        while not made and self.thread.is_alive():
            self.thread.join(0.001)
        self.scope, self.driver = made[0]

    def end(self):
        self.leave.set()
        self.thread.join(30)
        assert not self.thread.is_alive()


@pytest.mark.parametrize("scope_kind", ["db.transaction()", "Transaction(d)"])
@pytest.mark.parametrize("closed_by", ["db.close()", "driver.close()", "the maker's end"])
def test_a_close_inside_the_scope_ends_its_transaction(place, scope_kind, closed_by):
    m = place.manager
    if closed_by == "the maker's end":
        maker = MadeElsewhere(place, scope_kind)
        scope, driver, close = maker.scope, maker.driver, maker.end
        write = scope.execute
    else:
        scope, driver = made_here(place, scope_kind)
        close = m.close if closed_by == "db.close()" else driver.close
        write = m.execute  # this thread's driver, as an application writes
    try:
        with pytest.raises(Exception, match=ENDED) as raised:
            with scope:
                assert write(place.insert("before")) == 1
                close()
                # an application that goes on past a failed statement
                with pytest.raises(Exception, match=ENDED):
                    write(place.insert("after"))
        assert type(raised.value).__name__ == "OperationalError"
        assert place.names() == []
        # the scope's rollback ended the state: the driver works as new
        assert (driver._transTimes, driver._isTransactionBegin) == (0, False)
        assert driver.execute(place.insert("again")) == 1
        assert place.names() == ["again"]
        if closed_by != "the maker's end":
            assert m.connect() is driver and m.execute(place.insert("more")) == 1
            assert place.names() == ["again", "more"]
    finally:
        if closed_by == "the maker's end":
            maker.end()
            driver.close()


@pytest.mark.parametrize("closed_by", ["db.close()", "driver.close()"])
def test_a_nested_scope_and_its_outer_one_both_end(place, closed_by):
    m = place.manager
    driver = m.connect()
    with pytest.raises(Exception, match=ENDED):
        with m.transaction():
            m.execute(place.insert("outer"))
            with pytest.raises(Exception, match=ENDED):
                with m.transaction():
                    m.execute(place.insert("inner"))
                    m.close() if closed_by == "db.close()" else driver.close()
            assert driver._transTimes == 1
    assert place.names() == []
    assert (driver._transTimes, driver._isTransactionBegin) == (0, False)


def test_a_close_outside_a_transaction_reopens_quietly(place):
    driver = place.manager.connect()
    assert driver.execute(place.insert("one")) == 1
    driver.close()
    assert driver.execute(place.insert("two")) == 1
    with Transaction(driver):
        driver.execute(place.insert("three"))
    assert place.names() == ["one", "two", "three"]


def test_the_ended_error_is_raised_from_the_close(place):
    driver = place.manager.connect()
    driver.startTrans()
    driver.execute(place.insert("one"))
    link = driver._linkID
    driver.close()
    for step in [lambda: driver.query("SELECT 1"), driver.commit, driver.startTrans]:
        with pytest.raises(link.OperationalError, match=ENDED) as raised:
            step()
        assert isinstance(raised.value.__cause__, link.OperationalError)
    assert driver._transTimes == 1
    driver.rollback()
    assert driver.query("SELECT COUNT(*) AS n FROM %s" % place.table) == [{"n": 0}]
