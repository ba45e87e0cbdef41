"""Transactions that the server ends by itself: SQLite's INSERT OR ROLLBACK,
a MariaDB deadlock victim, a killed session. Until the caller has rolled back
to depth 0 the driver refuses every statement and every commit, nothing
written after the end is ever committed, and afterwards the driver works as
new."""
import threading
import time

import pytest

from Torvelo.database.driver.transaction.transaction import Transaction

ENDED = "数据库已结束当前事务"


def state(driver):
    return driver._transTimes, driver._isTransactionBegin


def values(link):
    return [row[0] for row in link.execute("SELECT n FROM t ORDER BY n")]


# ---------------------------------------------------------------------------
# SQLite
# ---------------------------------------------------------------------------

@pytest.fixture
def db(interface, fennory):
    """A driver on the interface under test, with a table `t (n PRIMARY KEY)` holding 1."""
    fennory.execute("CREATE TABLE t (n INTEGER PRIMARY KEY)")
    fennory.execute("INSERT INTO t VALUES (1)")
    return fennory


def end_by_duplicate(db):
    """A statement that makes SQLite roll the whole transaction back."""
    with pytest.raises(db._linkID.IntegrityError) as raised:
        db.execute("INSERT OR ROLLBACK INTO t VALUES (1)")
    return raised.value


class TestSqlite:
    @pytest.mark.parametrize("depth", [1, 3])
    def test_refused_until_rolled_back_then_as_new(self, db, peek, depth):
        for n in range(depth):
            db.startTrans()
            db.execute("INSERT INTO t VALUES (?)", [10 + n])
        original = end_by_duplicate(db)

        # Statements and commits raise, naming the failure, at every depth.
        with pytest.raises(db._linkID.OperationalError, match=ENDED) as refused:
            db.execute("INSERT INTO t VALUES (99)")
        assert refused.value.__cause__ is original
        with pytest.raises(db._linkID.OperationalError, match=ENDED):
            db.query("SELECT n FROM t")
        with pytest.raises(db._linkID.OperationalError, match=ENDED):
            db.startTrans()
        for _ in range(2):
            with pytest.raises(db._linkID.OperationalError, match=ENDED):
                db.commit()
            assert state(db) == (depth, True)
        assert values(peek()) == [1]

        # Every level rolls back without an error.
        for level in range(depth, 0, -1):
            db.rollback()
            assert db._transTimes == level - 1
        assert state(db) == (0, False)

        # A write is committed at once; a new transaction nests as usual.
        assert db.execute("INSERT INTO t VALUES (2)") == 1
        db.startTrans()
        db.startTrans()
        db.execute("INSERT INTO t VALUES (3)")
        db.rollback()
        db.execute("INSERT INTO t VALUES (4)")
        db.commit()
        db.commit()
        assert values(peek()) == [1, 2, 4]

    def test_nested_scopes_raise_and_commit_nothing(self, db, peek):
        with pytest.raises(db._linkID.OperationalError, match=ENDED):
            with Transaction(db):
                db.execute("INSERT INTO t VALUES (10)")
                with pytest.raises(db._linkID.IntegrityError):
                    with Transaction(db):
                        db.execute("INSERT OR ROLLBACK INTO t VALUES (1)")
                # The inner scope left its level; the outer one goes on.
                assert db._transTimes == 1
        # The outer scope's commit failed; it rolled its level back.
        assert state(db) == (0, False)
        assert values(peek()) == [1]
        # No transaction is left open on the file: another connection writes.
        other = peek()
        other.execute("INSERT INTO t VALUES (5)")
        other.commit()
        assert values(peek()) == [1, 5]

    def test_a_transaction_gone_unseen_is_found_before_savepoint_and_commit(self, db, peek):
        db.startTrans()
        db.execute("INSERT INTO t VALUES (10)")
        db._linkID.execute("ROLLBACK")  # ended behind the driver's back
        with pytest.raises(db._linkID.OperationalError, match=ENDED):
            db.startTrans()
        assert state(db) == (1, True)
        with pytest.raises(db._linkID.OperationalError, match=ENDED):
            db.commit()
        db.rollback()
        assert state(db) == (0, False)
        assert db.execute("INSERT INTO t VALUES (11)") == 1
        assert values(peek()) == [1, 11]

    def test_an_ordinary_failure_keeps_the_transaction(self, db, peek):
        db.startTrans()
        db.execute("INSERT INTO t VALUES (10)")
        with pytest.raises(db._linkID.IntegrityError):
            db.execute("INSERT INTO t VALUES (1)")  # only the statement fails
        db.execute("INSERT INTO t VALUES (11)")
        db.commit()
        assert values(peek()) == [1, 10, 11]

    def test_close_keeps_the_state_for_the_rollback(self, db, peek):
        db.startTrans()
        original = end_by_duplicate(db)
        db.close()
        assert state(db) == (1, True)
        with pytest.raises(Exception, match=ENDED) as refused:
            db.execute("INSERT INTO t VALUES (8)")
        assert refused.value.__cause__ is original
        db.rollback()
        assert state(db) == (0, False)
        assert db.execute("INSERT INTO t VALUES (7)") == 1
        assert values(peek()) == [1, 7]

    def test_through_the_manager(self, interface, db_config, sqlite_conf, registry, capsys):
        from Torvelo.database.ketheran import DBManager

        db_config(main=dict(sqlite_conf), default="main")
        manager = DBManager()
        manager.execute("CREATE TABLE t (n INTEGER PRIMARY KEY)")
        manager.execute("INSERT INTO t VALUES (1)")
        manager.startTrans()
        with pytest.raises(Exception):
            manager.execute("INSERT OR ROLLBACK INTO t VALUES (1)")
        with pytest.raises(Exception, match=ENDED):
            manager.execute("INSERT INTO t VALUES (2)")
        with pytest.raises(Exception, match=ENDED):
            manager.commit()
        manager.rollback()
        assert manager.execute("INSERT INTO t VALUES (3)") == 1
        assert [r["n"] for r in manager.query("SELECT n FROM t ORDER BY n")] == [1, 3]


# ---------------------------------------------------------------------------
# MariaDB
# ---------------------------------------------------------------------------

@pytest.fixture
def hot_rows(scratch_table, observer):
    observer.run("INSERT INTO %s (id, name) VALUES (1, 'a'), (2, 'b')" % scratch_table)
    return scratch_table


def names(observer, table):
    return [r["name"] for r in observer.rows("SELECT name FROM %s ORDER BY id" % table)]


def make_victim(victim, other, table, depth):
    """Opens `depth` levels on `victim` (each inserting a row) and one on
    `other`, then makes them deadlock so that the server chooses `victim`
    (it did less work). Gives the deadlock error; `other` is left waiting to
    be committed."""
    import pymysql

    other.startTrans()
    for n in range(20):
        other.execute("INSERT INTO %s (name) VALUES ('other%d')" % (table, n))
    other.execute("UPDATE %s SET name = 'o1' WHERE id = 1" % table)
    for n in range(depth):
        victim.startTrans()
        victim.execute("INSERT INTO %s (name) VALUES ('v%d')" % (table, n))
    victim.execute("UPDATE %s SET name = 'v2' WHERE id = 2" % table)

    waiting = threading.Thread(
        target=other.execute, args=("UPDATE %s SET name = 'o2' WHERE id = 2" % table,))
    waiting.start()
    time.sleep(0.5)
    with pytest.raises(pymysql.err.OperationalError) as raised:
        victim.execute("UPDATE %s SET name = 'v1' WHERE id = 1" % table)
    waiting.join(30)
    assert raised.value.args[0] == 1213
    return raised.value


class TestMariaDB:
    @pytest.mark.parametrize("depth", [1, 2])
    def test_deadlock_victim(self, make_wendrake, hot_rows, observer, depth, capsys):
        import pymysql

        victim, other = make_wendrake(), make_wendrake()
        original = make_victim(victim, other, hot_rows, depth)
        other.commit()

        with pytest.raises(pymysql.err.OperationalError, match=ENDED) as refused:
            victim.execute("INSERT INTO %s (name) VALUES ('after')" % hot_rows)
        assert refused.value.__cause__ is original
        with pytest.raises(pymysql.err.OperationalError, match=ENDED):
            victim.commit()
        assert state(victim) == (depth, True)
        for _ in range(depth):
            victim.rollback()
        assert state(victim) == (0, False)
        kept = names(observer, hot_rows)
        assert "after" not in kept and not any(name.startswith("v") for name in kept)

        assert victim.execute("INSERT INTO %s (name) VALUES ('new')" % hot_rows) == 1
        with Transaction(victim):
            victim.execute("INSERT INTO %s (name) VALUES ('scoped')" % hot_rows)
        assert names(observer, hot_rows)[-2:] == ["new", "scoped"]

    def test_killed_session_names_the_first_failure(self, make_wendrake, scratch_table, observer,
                                                    capsys):
        import pymysql

        d = make_wendrake()
        d.startTrans()
        d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        observer.kill(d)
        with pytest.raises(pymysql.err.MySQLError) as first:
            d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        with pytest.raises(pymysql.err.OperationalError, match=ENDED) as later:
            d.query("SELECT 1")
        assert later.value.__cause__ is first.value
        d.rollback()
        assert d.execute("INSERT INTO %s (name) VALUES ('c')" % scratch_table) == 1
        assert names(observer, scratch_table) == ["c"]

    def test_write_whose_session_dies_keeps_its_own_error(self, make_wendrake, scratch_table,
                                                          observer, capsys):
        import pymysql

        d = make_wendrake(debug=False)
        d.getConnection()
        session = d.value("SELECT CONNECTION_ID() AS id", "id")
        killer = threading.Timer(0.5, observer.run, args=("KILL %d" % session,))
        killer.start()
        try:
            result = d.execute("INSERT INTO %s (name) SELECT SLEEP(5)" % scratch_table)
        finally:
            killer.join()
        assert result is None
        error = d.getLastError()
        assert isinstance(error, pymysql.err.OperationalError) and error.args[0] != 0
        # The driver opens a new session for the next statement.
        assert d.execute("INSERT INTO %s (name) VALUES ('x')" % scratch_table) == 1


# Statements that make MariaDB commit the open transaction, each run on its
# own scratch objects: "{t}" is the scratch table, "{new}" a second table.
IMPLICIT_COMMITS = [
    pytest.param("CREATE TABLE {new}_made (id INT)", id="create-table"),
    pytest.param("ALTER TABLE {t} ADD COLUMN extra INT", id="alter-table"),
    pytest.param("CREATE INDEX ix_name ON {t} (name)", id="create-index"),
    pytest.param("DROP TABLE IF EXISTS {new}", id="drop-table"),
    pytest.param("TRUNCATE TABLE {new}", id="truncate"),
    pytest.param("LOCK TABLES {t} WRITE", id="lock-tables"),
    # Answered with rows, not with an OK reply.
    pytest.param("ANALYZE TABLE {t}", id="analyze-table"),
]

IMPLICIT = "语句隐式提交了事务"


class TestImplicitCommit:
    """A statement that commits implicitly ends the transaction on the server;
    the driver sees it in the reply's status flags and refuses to go on as if
    the transaction were open."""

    @pytest.fixture
    def new_table(self, observer):
        import uuid

        name = "tv_%s" % uuid.uuid4().hex[:10]
        observer.run("CREATE TABLE %s (id INT)" % name)
        yield name
        observer.run("DROP TABLE IF EXISTS %s, %s_made" % (name, name))

    @pytest.mark.parametrize("statement", IMPLICIT_COMMITS)
    @pytest.mark.parametrize("depth", [1, 2])
    def test_refused_after_the_statement(self, scratch_table, new_table, observer, make_wendrake,
                                         statement, depth, capsys):
        # (The driver comes last, so that it is closed, its locks with it,
        # before the tables are dropped.)
        import pymysql

        d = make_wendrake()
        insert = "INSERT INTO %s (name) VALUES (?)" % scratch_table
        for n in range(depth):
            d.startTrans()
            d.execute(insert, ["before%d" % n])
        sql = statement.format(t=scratch_table, new=new_table)
        d.statement(sql)  # the statement itself succeeds

        with pytest.raises(pymysql.err.OperationalError, match=ENDED) as refused:
            d.execute(insert, ["after"])
        assert IMPLICIT in str(refused.value) and sql in str(refused.value)
        with pytest.raises(pymysql.err.OperationalError, match=IMPLICIT):
            d.query("SELECT 1")
        with pytest.raises(pymysql.err.OperationalError, match=IMPLICIT):
            d.commit()
        assert state(d) == (depth, True)
        for _ in range(depth):
            d.rollback()
        assert state(d) == (0, False)
        d.statement("UNLOCK TABLES")
        # The server committed what came before the statement; nothing after it.
        assert names(observer, scratch_table) == ["before%d" % n for n in range(depth)]

        assert d.execute(insert, ["new"]) == 1
        with Transaction(d):
            d.execute(insert, ["scoped"])
        assert names(observer, scratch_table)[-2:] == ["new", "scoped"]

    @pytest.mark.parametrize("last", [True, False], ids=["statement-last", "write-after"])
    def test_a_scope_raises_and_keeps_nothing_after_the_statement(
            self, scratch_table, new_table, observer, make_wendrake, last, capsys):
        import pymysql

        d = make_wendrake()
        with pytest.raises(pymysql.err.OperationalError, match=IMPLICIT):
            with Transaction(d):
                d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
                d.statement("DROP TABLE %s" % new_table)
                if not last:
                    d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        assert state(d) == (0, False)
        assert names(observer, scratch_table) == ["a"]

    @pytest.mark.parametrize("statement", [
        "CREATE TEMPORARY TABLE tv_tmp (id INT)",
        "SELECT name FROM {t}",
        "SHOW TABLES",
        "SET @tv_x = 1",
        "SAVEPOINT tv_mine",
    ])
    def test_ordinary_statements_keep_the_transaction(self, scratch_table, observer, make_wendrake,
                                                      statement, capsys):
        d = make_wendrake()
        d.startTrans()
        d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        d.statement(statement.format(t=scratch_table))
        d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        d.rollback()
        assert names(observer, scratch_table) == []
