"""The transaction scopes when the server ends the driver's session in the
middle of the block: the server's own error reaches the caller, nothing of
the transaction is committed, and the driver works again afterwards; all of
it whatever PyMySQL's own default for reconnecting in `ping` is."""
from contextlib import nullcontext

import pytest

pymysql = pytest.importorskip("pymysql")


def names(observer, table):
    return [r["name"] for r in observer.rows("SELECT name FROM %s ORDER BY id" % table)]


def prepared(observer):
    return [r["data"].decode() if isinstance(r["data"], bytes) else r["data"]
            for r in observer.rows("XA RECOVER")]


@pytest.fixture
def Transaction():
    return pytest.importorskip("Torvelo.database.driver.transaction.transaction").Transaction


@pytest.fixture
def TransactionXa():
    return pytest.importorskip("Torvelo.database.driver.transaction.halvstrom").TransactionXa


@pytest.fixture
def live(make_wendrake, client_ping_default, capsys):
    """Drivers on the test database with their links open."""
    def make():
        driver = make_wendrake()
        driver.getConnection()
        capsys.readouterr()
        return driver
    return make


@pytest.fixture
def xa_left(observer):
    """Identifiers of XA scopes; whatever of them the server still holds
    prepared at the end is rolled back, so no test leaves locks behind."""
    made = []
    yield made
    for ident in made:
        if ident in prepared(observer):
            observer.run("XA ROLLBACK %s", (ident,))


def insert(table, name):
    return "INSERT INTO %s (name) VALUES ('%s')" % (table, name)


def after_the_fault(live, observer, table, driver=None):
    """Nothing of the transaction is there, and a fresh driver works; so does
    the `driver` that met the fault, when given."""
    assert names(observer, table) == []
    fresh = live()
    assert fresh.query("SELECT 1 AS n") == [{"n": 1}]
    assert fresh.execute(insert(table, "after")) == 1
    assert names(observer, table) == ["after"]
    if driver is not None:
        assert (driver._transTimes, driver._isTransactionBegin) == (0, False)
        assert driver.query("SELECT 1 AS n") == [{"n": 1}]
        assert driver.execute(insert(table, "again")) == 1
        assert names(observer, table) == ["after", "again"]


# Where the session is killed: before the block's next statement, or just
# before the block ends normally (the commit then meets the dead session).
WHEN = ["before-a-statement", "before-the-end"]


class TestTransactionScope:
    @pytest.mark.parametrize("when", WHEN)
    @pytest.mark.parametrize("depth", [1, 2], ids=["scope", "nested-scope"])
    def test_killed(self, Transaction, live, observer, scratch_table, lost_connection, when,
                    depth):
        driver = live()
        scopes = [Transaction(driver) for _ in range(depth)]
        with pytest.raises(pymysql.err.MySQLError) as caught:
            with scopes[0] as outer:
                outer.execute(insert(scratch_table, "first"))
                if depth == 2:
                    with scopes[1] as inner:
                        inner.execute(insert(scratch_table, "second"))
                        observer.kill(driver)
                        if when == "before-a-statement":
                            inner.execute(insert(scratch_table, "third"))
                else:
                    observer.kill(driver)
                    if when == "before-a-statement":
                        outer.execute(insert(scratch_table, "third"))
        assert lost_connection(caught.value)
        # The scope ended its level whatever failed: the driver reconnects.
        after_the_fault(live, observer, scratch_table, driver)

    def test_the_error_of_the_statement_reaches_the_caller(self, Transaction, live, observer,
                                                           scratch_table):
        driver = live()
        with pytest.raises(pymysql.err.MySQLError) as caught:
            with Transaction(driver) as scope:
                scope.execute(insert(scratch_table, "first"))
                observer.kill(driver)
                try:
                    scope.query("SELECT name FROM %s" % scratch_table)
                except pymysql.err.MySQLError as error:
                    raised = error
                    raise
        # Rolling back on the dead session puts nothing in its place.
        assert caught.value is raised
        after_the_fault(live, observer, scratch_table, driver)


class TestXaScope:
    @pytest.mark.parametrize("when", WHEN)
    def test_killed(self, TransactionXa, live, observer, scratch_table, xa_left, lost_connection,
                    when):
        driver = live()
        scope = TransactionXa([driver])
        xa_left.append(scope.xid)
        with pytest.raises(pymysql.err.MySQLError) as caught:
            with scope:
                driver.execute(insert(scratch_table, "first"))
                observer.kill(driver)
                if when == "before-a-statement":
                    try:
                        driver.execute(insert(scratch_table, "third"))
                    except pymysql.err.MySQLError as error:
                        raised = error
                        raise
        # The scope raises the error the block met, the server's own.
        if when == "before-a-statement":
            assert caught.value is raised
        assert lost_connection(caught.value)
        assert scope.xid not in prepared(observer)
        # The branch died with its session; the driver holds nothing of it.
        assert driver._transactionXId is None
        after_the_fault(live, observer, scratch_table, driver)
        # A new XA transaction on the same driver, committed and rolled back.
        xa_left.append(TransactionXa([driver]).xid)
        with TransactionXa([driver]):
            driver.execute(insert(scratch_table, "xa"))
        with pytest.raises(ZeroDivisionError):
            with TransactionXa([driver]):
                driver.execute(insert(scratch_table, "undone"))
                1 / 0
        assert names(observer, scratch_table) == ["after", "again", "xa"]

    def test_a_killed_driver_among_others_stops_the_scope(self, TransactionXa, live, observer,
                                                          scratch_table, xa_left):
        # Two scopes, one inside the other, each over a driver of its own
        # (drivers of one server cannot share an XA identifier): the inner
        # driver's session is killed, its error leaves both blocks.
        first, second = live(), live()
        outer, inner = TransactionXa([first]), TransactionXa([second])
        xa_left.extend([outer.xid, inner.xid])
        with pytest.raises(pymysql.err.MySQLError):
            with outer:
                first.execute(insert(scratch_table, "first"))
                with inner:
                    second.execute(insert(scratch_table, "second"))
                    observer.kill(second)
        # The outer scope prepared and rolled back; the inner one met its
        # dead session.
        assert outer.xid not in prepared(observer) and inner.xid not in prepared(observer)
        assert first._transactionXId is None
        after_the_fault(live, observer, scratch_table)


def kill_before(observer, driver, statement):
    """Kills the driver's session from the observer just before the driver
    sends its first statement that begins with `statement`."""
    link = driver.getConnection()
    original = link.query

    def query(sql, unbuffered=False):
        if sql.startswith(statement):
            del link.query
            observer.kill(driver)
        return original(sql, unbuffered)

    link.query = query


@pytest.fixture(params=["driver", "manager"])
def xa_driver(request, live, db_config, registry, mysql_settings, capsys):
    """A driver for XA scopes: made by the test, or the thread's driver that
    the manager hands out (asked for anew at each use)."""
    if request.param == "driver":
        driver = live()
        return lambda: driver
    from Torvelo.database.ketheran import DBManager

    db_config("one", one=dict(mysql_settings, type="mysql"))
    manager = DBManager()
    manager.connect().getConnection()
    capsys.readouterr()
    return manager.connect


class TestXaRollbackLost:
    """The session is killed just before the scope's XA ROLLBACK: the scope
    names the branch it could not roll back, and the driver lets go of it;
    the branch waits on the server for the caller."""

    @pytest.mark.parametrize("finish", ["rollbackXa", "commitXa"])
    def test_the_driver_works_again_and_the_branch_waits(self, TransactionXa, xa_driver, observer,
                                                         scratch_table, xa_left, lost_connection,
                                                         finish):
        from Torvelo.database.driver.transaction.halvstrom import XaRollbackError

        scope = TransactionXa([xa_driver()])
        xa_left.append(scope.xid)
        kill_before(observer, xa_driver(), "XA ROLLBACK")
        with pytest.raises(XaRollbackError) as caught:
            with scope:
                xa_driver().execute(insert(scratch_table, "first"))
                1 / 0
        error = caught.value
        assert error.xid == scope.xid and error.connects == (xa_driver(),)
        assert lost_connection(error.__cause__), repr(error.__cause__)
        assert isinstance(error.__context__, ZeroDivisionError)
        assert xa_driver()._transactionXId is None
        # Statements run again, committed one by one.
        assert xa_driver().query("SELECT 1 AS n") == [{"n": 1}]
        assert xa_driver().execute(insert(scratch_table, "after")) == 1
        assert names(observer, scratch_table) == ["after"]
        # So do new XA scopes, committed and rolled back.
        for block_fails in (False, True):
            again = TransactionXa([xa_driver()])
            xa_left.append(again.xid)
            with pytest.raises(ZeroDivisionError) if block_fails else nullcontext():
                with again:
                    xa_driver().execute(insert(scratch_table, "xa"))
                    if block_fails:
                        1 / 0
            assert again.xid not in prepared(observer)
        assert names(observer, scratch_table) == ["after", "xa"]
        # The branch is still the server's, until the caller finishes it
        # where the error says.
        assert scope.xid in prepared(observer)
        getattr(error.connects[0], finish)(error.xid)
        assert scope.xid not in prepared(observer)
        expected = ["after", "xa"] + (["first"] if finish == "commitXa" else [])
        assert sorted(names(observer, scratch_table)) == sorted(expected)
        assert xa_driver()._transactionXId is None
        assert xa_driver().execute(insert(scratch_table, "last")) == 1


# How the transaction was opened, and what the caller does first after the
# session was killed.
FIRST_STEPS = [
    ("startTrans", "execute"),
    ("startTrans", "query"),
    ("startTrans", "commit"),
    ("startTrans", "startTrans"),
    ("startTransXa", "execute"),
    ("startTransXa", "prepareXa"),
    ("startTransXa", "commitXa"),
]


@pytest.mark.parametrize("opener, step", FIRST_STEPS)
def test_the_first_error_after_the_kill_is_the_servers(live, observer, scratch_table, xa_left,
                                                        lost_connection, opener, step):
    import uuid

    driver = live()
    ident = "`transXa%s`" % uuid.uuid4().hex
    xa_left.append(ident)
    getattr(driver, opener)(*([ident] if opener == "startTransXa" else []))
    driver.execute(insert(scratch_table, "first"))
    observer.kill(driver)
    act = {
        "execute": lambda: driver.execute(insert(scratch_table, "second")),
        "query": lambda: driver.query("SELECT 1 AS n"),
        "commit": driver.commit,
        "startTrans": driver.startTrans,
        "prepareXa": lambda: driver.prepareXa(ident),
        "commitXa": lambda: driver.commitXa(ident),
    }[step]
    with pytest.raises(pymysql.err.MySQLError) as first:
        act()
    assert lost_connection(first.value), repr(first.value)
    # Later steps name it too, until the caller has rolled back.
    with pytest.raises(pymysql.err.MySQLError) as later:
        driver.execute(insert(scratch_table, "third"))
    assert lost_connection(later.value), repr(later.value)
    if opener == "startTrans":
        while driver._transTimes:
            driver.rollback()
    else:
        driver.rollbackXa(ident)
    after_the_fault(live, observer, scratch_table, driver)


@pytest.mark.parametrize("opener, finish", [("startTrans", "commit"), ("startTransXa", "commitXa")])
def test_after_the_drivers_own_ping_found_the_session_dead(live, observer, scratch_table, xa_left,
                                                          lost_connection, opener, finish):
    # The ping closes the dead link; what it met is what the statement and
    # the commit after it carry as their cause.
    import uuid

    driver = live()
    ident = "`transXa%s`" % uuid.uuid4().hex
    xa_left.append(ident)
    xa = opener == "startTransXa"
    getattr(driver, opener)(*([ident] if xa else []))
    driver.execute(insert(scratch_table, "first"))
    observer.kill(driver)
    assert driver.ping() is False
    with pytest.raises(pymysql.err.MySQLError) as statement:
        driver.execute(insert(scratch_table, "second"))
    with pytest.raises(pymysql.err.MySQLError) as commit:
        getattr(driver, finish)(*([ident] if xa else []))
    for raised in (statement.value, commit.value):
        assert "数据库已结束当前事务" in str(raised), repr(raised)
        assert lost_connection(raised.__cause__), repr(raised.__cause__)
    if xa:
        driver.rollbackXa(ident)
    else:
        driver.rollback()
    after_the_fault(live, observer, scratch_table, driver)
