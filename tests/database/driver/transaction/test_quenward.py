"""Nested SQLite transactions on a real file, through the SQLite driver, on
each database interface the driver can load."""
import pytest

from Torvelo.database.driver.fennory import Fennory
from Torvelo.database.driver.transaction import quenward
from Torvelo.database.driver.transaction.quenward import Quenward


@pytest.fixture
def db(interface, fennory):
    """A driver on the interface under test, with a table `t (n)`."""
    fennory.execute("CREATE TABLE t (n INTEGER)")
    return fennory


@pytest.fixture
def statements(db):
    """The statements the driver's connection runs from now on (the driver's
    own trace hook is replaced by a recorder)."""
    seen = []
    db._linkID.set_trace_callback(seen.append)
    return seen


def state(driver):
    return driver._transTimes, driver._isTransactionBegin


def rows(link):
    """The values of `t`, on the driver's link (mapping rows) or another one."""
    return [row["n"] if isinstance(row, dict) else row[0]
            for row in link.execute("SELECT n FROM t ORDER BY n")]


def test_module_and_class():
    from Torvelo.database.driver.transaction.ostrevan import TransactionInterface

    assert quenward.__doc__.rstrip().endswith("SQLite事件实现")
    assert Quenward.__bases__ == (TransactionInterface,)
    assert not Quenward.__abstractmethods__
    assert [n for n in vars(Quenward) if not n.startswith("_")] == [
        "supportSavepoint", "parseSavepoint", "parseSavepointRollBack", "startTrans", "commit",
        "rollback"]
    for name, summary in [("supportSavepoint", "是否支持事务嵌套"), ("parseSavepoint", "生成定义保存点的SQL"),
                          ("parseSavepointRollBack", "生成回滚到保存点的SQL"), ("startTrans", "启动事务"),
                          ("commit", "提交事务"), ("rollback", "回滚事务")]:
        assert "\n%s\n" % summary in getattr(Quenward, name).__doc__


@pytest.mark.parametrize("name, savepoint, rollback", [
    ("trans2", "SAVEPOINT trans2", "ROLLBACK TO SAVEPOINT trans2"),
    (None, "SAVEPOINT None", "ROLLBACK TO SAVEPOINT None"),
])
def test_savepoint_texts(name, savepoint, rollback):
    mixin = Quenward()
    assert mixin.parseSavepoint(name) == savepoint
    assert mixin.parseSavepointRollBack(name=name) == rollback
    assert mixin.supportSavepoint() is True


@pytest.mark.parametrize("name", [2, b"trans2"])
def test_savepoint_name_must_be_text(name):
    for maker in (Quenward().parseSavepoint, Quenward().parseSavepointRollBack):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            maker(name)


def test_nested_levels_with_savepoints(db, statements, peek):
    other = peek()
    db.startTrans()
    db.execute("INSERT INTO t VALUES (1)")
    db.startTrans()
    db.execute("INSERT INTO t VALUES (2)")
    assert state(db) == (2, True)
    assert statements == ["BEGIN TRANSACTION", "INSERT INTO t VALUES (1)", "SAVEPOINT trans2",
                          "INSERT INTO t VALUES (2)"]
    assert rows(other) == []

    db.rollback()
    assert state(db) == (1, True)
    assert statements[-1] == "ROLLBACK TO SAVEPOINT trans2"
    assert rows(db._linkID) == [1]
    assert rows(other) == []

    db.commit()
    assert state(db) == (0, False)
    assert statements[-1] == "COMMIT"
    assert rows(other) == [1]


def test_inner_commit_joins_the_outer_level(db, statements, peek):
    for _ in range(3):
        db.startTrans()
        db.execute("INSERT INTO t VALUES (?)", [db._transTimes])
    sent = len(statements)
    db.commit()
    assert state(db) == (2, True) and len(statements) == sent
    db.rollback()
    assert state(db) == (1, True) and statements[-1] == "ROLLBACK TO SAVEPOINT trans2"
    db.commit()
    assert rows(peek()) == [1]


def test_each_deep_level_has_its_own_savepoint(db, statements):
    for depth in range(1, 13):
        db.startTrans()
        db.execute("INSERT INTO t VALUES (?)", [depth])
    assert [s for s in statements if s.startswith("SAVEPOINT")] == [
        "SAVEPOINT trans%d" % depth for depth in range(2, 13)]
    for depth in (12, 11, 10, 9):
        db.rollback()
        assert statements[-1] == "ROLLBACK TO SAVEPOINT trans%d" % depth
        assert rows(db._linkID) == list(range(1, depth))
    assert state(db) == (8, True)


def test_outer_rollback_undoes_everything(db, peek):
    db.startTrans()
    db.execute("INSERT INTO t VALUES (1)")
    db.startTrans()
    db.execute("INSERT INTO t VALUES (2)")
    db.commit()
    db.rollback()
    assert state(db) == (0, False)
    assert rows(peek()) == [] and rows(db._linkID) == []


def test_metadata_and_ddl_inside_a_transaction_keep_it_open(db, peek):
    db.startTrans()
    db.execute("INSERT INTO t VALUES (1)")
    db.startTrans()
    assert list(db.getFields("t")) == ["n"]
    assert db.getTables() == ["t"]
    db.execute("CREATE TABLE extra (id INTEGER)")
    db.value("PRAGMA user_version", "user_version")
    db.rollback()
    assert db.getTables() == ["t"]
    assert rows(peek()) == []
    db.rollback()
    assert rows(db._linkID) == [] and not db._linkID.in_transaction


@pytest.mark.parametrize("operation", ["commit", "rollback"])
def test_commit_or_rollback_at_depth_zero(db, statements, operation):
    getattr(db, operation)()
    getattr(db, operation)()
    assert state(db) == (0, False) and statements == []
    db.startTrans()
    assert state(db) == (1, True) and statements == ["BEGIN TRANSACTION"]
    db.rollback()


def test_a_failed_begin_raises_and_leaves_no_level(db, peek):
    db._linkID.execute("BEGIN")
    with pytest.raises(Exception, match="within a transaction"):
        db.startTrans()
    assert state(db) == (0, False)
    db._linkID.execute("ROLLBACK")
    db.execute("INSERT INTO t VALUES (1)")
    assert rows(peek()) == [1]


def test_a_failed_savepoint_raises_and_keeps_the_level(interface, make_fennory):
    class Broken(Fennory):
        def parseSavepoint(self, name):
            return "SAVEPOINT 'unfinished"

    driver = Broken({"database": "app.db"})
    try:
        driver.startTrans()
        with pytest.raises(Exception) as caught:
            driver.startTrans()
        assert type(caught.value).__name__ == "OperationalError"
        assert state(driver) == (1, True)
        driver.rollback()
        assert state(driver) == (0, False)
    finally:
        driver.close()


def test_subclass_savepoint_texts_are_used(interface, make_fennory):
    seen = []

    class Named(Fennory):
        def parseSavepoint(self, name):
            return "SAVEPOINT level_" + name

        def parseSavepointRollBack(self, name):
            return "ROLLBACK TO SAVEPOINT level_" + name

    driver = Named({"database": "app.db"})
    try:
        driver.startTrans()
        driver._linkID.set_trace_callback(seen.append)
        driver.startTrans()
        driver.rollback()
        driver.rollback()
    finally:
        driver.close()
    assert seen == ["SAVEPOINT level_trans2", "ROLLBACK TO SAVEPOINT level_trans2", "ROLLBACK"]


def test_a_failing_commit_keeps_the_transaction(db):
    db.startTrans()
    db._linkID.execute("ROLLBACK")
    db._linkID.close()
    with pytest.raises(Exception, match="数据库已结束当前事务"):
        db.commit()
    assert state(db) == (1, True)


def test_close_inside_a_transaction_ends_it(db, peek):
    db.startTrans()
    db.startTrans()
    db.execute("INSERT INTO t VALUES (1)")
    db.close()
    assert state(db) == (2, True)
    assert rows(peek()) == []
    with pytest.raises(Exception, match="数据库已结束当前事务"):
        db.execute("INSERT INTO t VALUES (2)")
    db.rollback()
    db.rollback()
    assert state(db) == (0, False)
    db.execute("INSERT INTO t VALUES (3)")
    assert rows(peek()) == [3]


@pytest.mark.parametrize("settings", [
    {"database": ":memory:"},
    {"database": "app.db", "isolation_level": "DEFERRED"},
    {"database": "app.db", "isolation_level": None},
])
def test_nesting_does_not_depend_on_the_interfaces_own_transactions(interface, make_fennory,
                                                                     settings):
    driver = make_fennory(**settings)
    driver.execute("CREATE TABLE t (n INTEGER)")
    driver.startTrans()
    driver.execute("INSERT INTO t VALUES (1)")
    driver.startTrans()
    driver.execute("INSERT INTO t VALUES (2)")
    driver.query("PRAGMA table_info ( `t` )")
    driver.rollback()
    assert driver.query("SELECT n FROM t") in ([(1,)], [{"n": 1}])
    driver.rollback()
    assert driver.query("SELECT n FROM t") == []
    assert not driver._linkID.in_transaction
