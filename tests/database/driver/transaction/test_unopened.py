"""Links that cannot be opened: MariaDB on a closed port, with a wrong
password or an unknown database; SQLite files whose path names something
under a file, a directory, or a database locked while the journal mode is
set. Every operation that needs the link raises the error of the failed
opening itself (the driver's last error), on the driver and through the
manager, and leaves no transaction level behind."""
import pytest

from Torvelo.database.driver.transaction.transaction import Transaction
from Torvelo.database.ketheran import DBManager


def lock(path):
    """A connection that holds `path` locked (a table t made first). It uses
    the driver's own interface: locks of one process are seen only by
    connections of the same SQLite library."""
    from Torvelo.database.driver.fennory import sqlite3

    locker = sqlite3.connect(str(path), isolation_level=None)
    locker.execute("CREATE TABLE t (n INTEGER)")
    locker.execute("BEGIN EXCLUSIVE")
    return locker


def mysql_link(settings, **changes):
    return dict(settings, type="mysql", **changes)


# name -> (settings made from the MariaDB settings and a scratch directory,
#          what the opening's error says)
UNOPENED = {
    "mysql-closed-port": (lambda my, tmp: mysql_link(my, port=1), "2003"),
    "mysql-wrong-password": (lambda my, tmp: mysql_link(my, password="not-the-password"), "1045"),
    "mysql-unknown-database": (lambda my, tmp: mysql_link(my, database="torvelo_no_such_db"), "1049"),
    "sqlite-under-a-file": (lambda my, tmp: {"type": "sqlite", "database": str(tmp / "file" / "app.db")},
                            "unable to open database file"),
    "sqlite-a-directory": (lambda my, tmp: {"type": "sqlite", "database": str(tmp / "folder")},
                           "unable to open database file"),
    "sqlite-locked-at-open": (lambda my, tmp: {"type": "sqlite", "database": str(tmp / "locked.db"),
                                               "journal_mode": "WAL", "timeout": 0.05},
                              "database is locked"),
}


@pytest.fixture(params=sorted(UNOPENED))
def unopened(request, mysql_settings, tmp_path):
    """Settings of a link that cannot be opened, and what its error says."""
    make, says = UNOPENED[request.param]
    if request.param.startswith("mysql"):
        pytest.importorskip("pymysql")
    (tmp_path / "file").write_text("")
    (tmp_path / "folder").mkdir()
    locker = lock(tmp_path / "locked.db")
    yield dict(make(mysql_settings, tmp_path), debug=False), says
    locker.close()


def make_driver(settings):
    if settings["type"] == "mysql":
        from Torvelo.database.driver.wendrake import Wendrake
        return Wendrake(dict(settings))
    from Torvelo.database.driver.fennory import Fennory
    return Fennory(dict(settings))


def enter(scope):
    with scope:
        pytest.fail("the block ran without a link")


DRIVER_OPERATIONS = {
    "startTrans": lambda d: d.startTrans(),
    "Transaction": lambda d: enter(Transaction(d)),
    "getVersion": lambda d: d.getVersion(),
}


@pytest.mark.parametrize("operation", sorted(DRIVER_OPERATIONS))
def test_driver_operations_raise_the_opening_error(unopened, quiet_config, operation, capsys):
    settings, says = unopened
    driver = make_driver(settings)
    try:
        with pytest.raises(Exception) as raised:
            DRIVER_OPERATIONS[operation](driver)
        assert raised.value is driver.getLastError()
        assert type(raised.value).__name__ == "OperationalError"
        assert says in str(raised.value)
        assert (driver._transTimes, driver._isTransactionBegin, driver._links) == (0, False, {})
    finally:
        driver.close()


MANAGER_OPERATIONS = {
    "transaction": lambda db: enter(db.transaction()),
    "startTrans": lambda db: db.startTrans(),
}


@pytest.mark.parametrize("operation", sorted(MANAGER_OPERATIONS))
def test_manager_operations_raise_the_opening_error(unopened, db_config, registry, operation, capsys):
    settings, says = unopened
    db_config("broken", broken=settings)
    db = DBManager()
    with pytest.raises(Exception) as raised:
        MANAGER_OPERATIONS[operation](db)
    driver = db.connect()
    assert raised.value is driver.getLastError()
    assert says in str(raised.value)
    assert (driver._transTimes, driver._isTransactionBegin) == (0, False)


# Metadata reports, each of them read from the database's catalogue.
REPORTS = {
    "getTables": lambda d: d.getTables(),
    "getFields": lambda d: d.getFields("t"),
    "getFields-forced": lambda d: d.getFields("t", force=True),
    "getDatabases": lambda d: d.getDatabases(),
    "getDbUsage": lambda d: d.getDbUsage(),
    "getDbUsage-named": lambda d: d.getDbUsage("main"),
    "getTablesUsage": lambda d: d.getTablesUsage(),
    "getTablesUsage-named": lambda d: d.getTablesUsage("t"),
    "getTableFieldsInfo": lambda d: d.getTableFieldsInfo("t"),
    "getSchemaInfo": lambda d: d.getSchemaInfo("t"),
    "getTableInfo": lambda d: d.getTableInfo("t"),
    "getPk": lambda d: d.getPk("t"),
    "getAutoInc": lambda d: d.getAutoInc("t"),
    "getFieldsDefaultVal": lambda d: d.getFieldsDefaultVal("t"),
}


def fails_as_a_statement_does(target, driver, report, says):
    """`report` on `target` (the driver, or the manager that hands it out)
    fails as a statement on the driver does: none with the opening error as
    the last error (SQLite), or that error raised (MySQL); never an empty
    report, and nothing is cached."""
    try:
        answer = REPORTS[report](target)
    except Exception as error:
        raised = error
    else:
        raised = None
        assert answer is None, answer
    assert says in str(driver.getLastError())
    try:
        statement = driver.query("SELECT 1")
    except Exception as error:
        assert raised is not None and type(raised) is type(error) and says in str(raised)
    else:
        assert statement is None and raised is None, raised
    assert driver._fieldInfos == {} and driver._schemaInfo == {}


@pytest.mark.parametrize("report", sorted(REPORTS))
def test_metadata_reports_fail_as_statements_do(unopened, quiet_config, report, capsys):
    settings, says = unopened
    driver = make_driver(settings)
    try:
        fails_as_a_statement_does(driver, driver, report, says)
    finally:
        driver.close()


@pytest.mark.parametrize("report", ["getTables", "getFields", "getSchemaInfo", "getPk"])
def test_manager_metadata_fails_as_statements_do(unopened, db_config, registry, report, capsys):
    settings, says = unopened
    db_config("broken", broken=settings)
    db = DBManager()
    fails_as_a_statement_does(db, db.connect(), report, says)


def test_xa_start_raises_the_opening_error(make_wendrake, capsys):
    from Torvelo.database.driver.transaction.halvstrom import TransactionXa

    driver = make_wendrake(port=1, debug=False)
    with pytest.raises(Exception) as raised:
        enter(TransactionXa([driver]))
    assert raised.value is driver.getLastError()
    assert "2003" in str(raised.value)
    assert driver._transactionXId is None


def test_a_driver_begins_once_the_lock_is_gone(tmp_path, quiet_config, capsys):
    locker = lock(tmp_path / "app.db")
    driver = make_driver({"type": "sqlite", "database": str(tmp_path / "app.db"),
                          "journal_mode": "WAL", "timeout": 0.05, "debug": False})
    try:
        with pytest.raises(Exception, match="database is locked"):
            driver.startTrans()
        locker.execute("ROLLBACK")
        with Transaction(driver):
            driver.execute("INSERT INTO t VALUES (1)")
        assert locker.execute("SELECT n FROM t").fetchall() == [(1,)]
    finally:
        driver.close()
        locker.close()
