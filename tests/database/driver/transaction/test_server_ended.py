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
STATEMENT_ENDED = "语句结束了事务"


class Boom(Exception):
    pass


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

    @pytest.mark.parametrize("sql, committed", [
        ("COMMIT", True),
        ("commit transaction", True),
        ("cOMMIT", True),
        ("END", True),
        ("eND", True),
        ("-- done\n/* here */ END TRANSACTION", True),
        ("COMMIT -- ✓", True),  # text of two bytes a character
        ("END -- 🙂", True),  # and of four
        ("ROLLBACK", False),
        ("ROLLBACK TRANSACTION", False),
        ("rOLLBACK", False),
    ])
    @pytest.mark.parametrize("depth", [1, 2])
    def test_transaction_control_sent_as_sql(self, db, peek, sql, committed, depth):
        for n in range(depth):
            db.startTrans()
            db.execute("INSERT INTO t VALUES (?)", [10 + n])
        db.statement(sql)

        with pytest.raises(db._linkID.OperationalError, match=STATEMENT_ENDED) as refused:
            db.execute("INSERT INTO t VALUES (99)")
        assert sql.strip() in str(refused.value)
        with pytest.raises(db._linkID.OperationalError, match=STATEMENT_ENDED):
            db.commit()
        for _ in range(depth):
            db.rollback()
        assert state(db) == (0, False)
        # What the statement committed stays; nothing after it was written.
        assert values(peek()) == [1] + ([10 + n for n in range(depth)] if committed else [])

        assert db.execute("INSERT INTO t VALUES (20)") == 1
        with Transaction(db):
            db.execute("INSERT INTO t VALUES (30)")
        assert values(peek())[-2:] == [20, 30]

    @pytest.mark.parametrize("sql", ["ROLLBACK TO mine", "ROLLBACK TRANSACTION TO SAVEPOINT mine",
                                     "rOLLBACK tO mine", "RELEASE mine", "SELECT 'COMMIT'",
                                     "/* COMMIT */ SELECT 1", "SELECT 'COMMIT ✓'"])
    def test_statements_that_keep_the_transaction(self, db, peek, sql):
        db.startTrans()
        db.execute("INSERT INTO t VALUES (10)")
        db.statement("SAVEPOINT mine")
        db.statement(sql)
        db.execute("INSERT INTO t VALUES (11)")
        db.rollback()
        assert values(peek()) == [1]

    def test_a_scope_whose_block_fails_keeps_nothing_after_the_statement(self, db, peek):
        with pytest.raises(db._linkID.OperationalError, match=STATEMENT_ENDED):
            with Transaction(db):
                db.execute("INSERT INTO t VALUES (10)")
                db.statement("COMMIT")
                db.execute("INSERT INTO t VALUES (11)")
        assert state(db) == (0, False)
        assert values(peek()) == [1, 10]

    @pytest.mark.parametrize("sql", ["RELEASE trans2", "RELEASE SAVEPOINT trans2"])
    @pytest.mark.parametrize("caught", [True, False], ids=["inner-error-caught", "inner-error-raised"])
    def test_a_level_whose_savepoint_sql_released(self, db, peek, sql, caught):
        """The inner level cannot go back to its savepoint: the whole
        transaction is undone, and the outer scope raises instead of
        committing what is left."""
        with pytest.raises(db._linkID.OperationalError if caught else Boom) as raised:
            with Transaction(db):
                db.execute("INSERT INTO t VALUES (10)")
                try:
                    with Transaction(db):
                        db.execute("INSERT INTO t VALUES (11)")
                        db.statement(sql)
                        raise Boom("inner")
                except Boom:
                    if not caught:
                        raise
        if caught:
            assert ENDED in str(raised.value) and "no such savepoint" in str(raised.value)
        assert state(db) == (0, False)
        assert not db._linkID.in_transaction
        assert values(peek()) == [1]
        # Nothing holds the file: another connection writes, and so does the driver.
        other = peek()
        other.execute("INSERT INTO t VALUES (5)")
        other.commit()
        assert db.execute("INSERT INTO t VALUES (6)") == 1
        assert values(peek()) == [1, 5, 6]

    def test_the_steps_after_a_rollback_to_a_savepoint_gone(self, db, peek):
        db.startTrans()
        db.execute("INSERT INTO t VALUES (10)")
        db.startTrans()
        db.statement("RELEASE trans2")
        db.rollback()  # the level is left; the transaction ends
        assert state(db) == (1, True)
        with pytest.raises(db._linkID.OperationalError, match=ENDED):
            db.execute("INSERT INTO t VALUES (11)")
        with pytest.raises(db._linkID.OperationalError, match=ENDED):
            db.commit()
        db.rollback()
        assert state(db) == (0, False)
        assert values(peek()) == [1]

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
    @pytest.mark.parametrize("autocommit", [True, False], ids=["autocommit", "autocommit-off"])
    def test_refused_after_the_statement(self, scratch_table, new_table, observer, make_wendrake,
                                         statement, depth, autocommit, capsys):
        # (The driver comes last, so that it is closed, its locks with it,
        # before the tables are dropped.)
        import pymysql

        d = make_wendrake(autocommit=autocommit)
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

    @pytest.mark.parametrize("sql", [
        "LOCK TABLES {t} WRITE",
        "lock table {t} read",
        "/*!LOCK TABLES {t} WRITE */",
        "EXECUTE IMMEDIATE 'LOCK TABLES {t} WRITE'",
        "SET STATEMENT max_statement_time = 100 FOR LOCK TABLES {t} WRITE",
    ])
    @pytest.mark.parametrize("fails", [False, True], ids=["clean-exit", "block-fails"])
    def test_lock_tables_with_autocommit_off(self, scratch_table, observer, make_wendrake, sql,
                                             fails, capsys):
        """With autocommit off the server is inside a new transaction right
        after LOCK TABLES, so the reply's flag still says so: the scope
        raises all the same."""
        import pymysql

        d = make_wendrake(autocommit=False)
        with pytest.raises(pymysql.err.OperationalError, match=ENDED):
            with Transaction(d):
                d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
                d.statement(sql.format(t=scratch_table))
                d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
                if fails:
                    raise Boom("block")
        assert state(d) == (0, False)
        d.statement("UNLOCK TABLES")
        assert names(observer, scratch_table) == ["a"]
        assert d.execute("INSERT INTO %s (name) VALUES ('new')" % scratch_table) == 1
        assert names(observer, scratch_table) == ["a", "new"]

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


# Transaction control sent as SQL, with whether what came before it is
# committed. Each ends the transaction; most open the next one at once, so
# the reply's status still says "in a transaction".
CONTROL_STATEMENTS = [
    ("COMMIT", True),
    ("COMMIT AND CHAIN", True),
    ("commit work and no chain", True),
    ("ROLLBACK", False),
    ("ROLLBACK AND CHAIN", False),
    ("ROLLBACK WORK", False),
    ("BEGIN", True),
    ("BEGIN WORK", True),
    ("START TRANSACTION", True),
    ("start transaction read write", True),
    ("/*!COMMIT AND CHAIN*/", True),
    ("/*M!100100 ROLLBACK AND CHAIN */", False),
    ("-- note\n# more\n/* here */ Begin", True),
]


class TestTransactionControl:
    """BEGIN, START TRANSACTION, COMMIT and ROLLBACK sent as SQL end the
    transaction: the driver knows them by their words and refuses to go on as
    if it were open."""

    @pytest.mark.parametrize("sql, committed", CONTROL_STATEMENTS)
    @pytest.mark.parametrize("depth", [1, 2])
    def test_refused_after_the_statement(self, scratch_table, observer, make_wendrake, sql,
                                         committed, depth, capsys):
        import pymysql

        d = make_wendrake()
        insert = "INSERT INTO %s (name) VALUES (?)" % scratch_table
        before = ["before%d" % n for n in range(depth)]
        for name in before:
            d.startTrans()
            d.execute(insert, [name])
        d.statement(sql)

        with pytest.raises(pymysql.err.OperationalError, match=STATEMENT_ENDED) as refused:
            d.execute(insert, ["after"])
        assert sql.strip() in str(refused.value)
        with pytest.raises(pymysql.err.OperationalError, match=STATEMENT_ENDED):
            d.commit()
        for _ in range(depth):
            d.rollback()
        assert state(d) == (0, False)
        assert names(observer, scratch_table) == (before if committed else [])

        # The link is inside no transaction: a write is committed at once.
        assert d.execute(insert, ["new"]) == 1
        assert names(observer, scratch_table)[-1] == "new"
        with Transaction(d):
            d.execute(insert, ["scoped"])
        assert names(observer, scratch_table)[-2:] == ["new", "scoped"]

    @pytest.mark.parametrize("sql, kept", [
        ("COMMIT AND CHAIN", ["a"]),
        ("ROLLBACK AND CHAIN", []),
        ("BEGIN", ["a"]),
        ("START TRANSACTION", ["a"]),
    ])
    @pytest.mark.parametrize("fails", [False, True], ids=["clean-exit", "block-fails"])
    def test_a_scope_never_reports_a_commit(self, scratch_table, observer, make_wendrake, sql,
                                            kept, fails, capsys):
        import pymysql

        d = make_wendrake()
        with pytest.raises(pymysql.err.OperationalError, match=STATEMENT_ENDED):
            with Transaction(d):
                d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
                d.statement(sql)
                if fails:
                    d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        assert state(d) == (0, False)
        assert names(observer, scratch_table) == kept

    @pytest.mark.parametrize("sql, ended", [
        ("INSERT INTO {t} (name) VALUES ('chained'); COMMIT AND CHAIN; "
         "INSERT INTO {t} (name) VALUES ('after')", True),
        ("DO 1;\n/*!BEGIN*/", True),
        ("SELECT 1; rollback work and chain; SELECT 2", True),
        ("DO 1; EXECUTE IMMEDIATE 'ROLLBACK AND CHAIN'", True),
        ("DO 1; EXECUTE IMMEDIATE 'DO 2'", False),
        ("SELECT 'x; COMMIT'; DO 1", False),
        ("DO 1 /* ; COMMIT */; DO 2 -- ; BEGIN", False),
        ("DO 1; ROLLBACK TO SAVEPOINT mine", False),
        ("SELECT \"a\\\"; COMMIT\"; DO 1", False),
    ])
    def test_each_of_several_statements(self, scratch_table, observer, make_wendrake, sql, ended,
                                        capsys):
        import pymysql
        from pymysql.constants import CLIENT

        d = make_wendrake(client_flag=CLIENT.MULTI_STATEMENTS)
        d.startTrans()
        d.execute("INSERT INTO %s (name) VALUES ('before')" % scratch_table)
        d.statement("SAVEPOINT mine")
        d.statement(sql.format(t=scratch_table))
        if ended:
            with pytest.raises(pymysql.err.OperationalError, match=STATEMENT_ENDED):
                d.query("SELECT 1")
            d.rollback()
            # What the server committed stays; what followed in the same text
            # is rolled back with the transaction it opened.
            assert "after" not in names(observer, scratch_table)
            assert d.execute("INSERT INTO %s (name) VALUES ('new')" % scratch_table) == 1
            assert names(observer, scratch_table)[-1] == "new"
        else:
            d.rollback()
            assert names(observer, scratch_table) == []

    @pytest.mark.parametrize("sql", [
        "ROLLBACK TO SAVEPOINT mine",
        "rollback work to mine",
        "BEGIN NOT ATOMIC DO 1; END",
        "SELECT 'COMMIT'",
        "SELECT 1 AS `begin`",
        "/* ROLLBACK */ DO 1",
        "DO 1 -- COMMIT",
    ])
    def test_statements_that_keep_the_transaction(self, scratch_table, observer, make_wendrake,
                                                  sql, capsys):
        d = make_wendrake()
        d.startTrans()
        d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        d.statement("SAVEPOINT mine")
        d.statement(sql)
        d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        d.rollback()
        assert names(observer, scratch_table) == []


@pytest.fixture
def make_procedure(observer):
    """Makes procedures with the given bodies in the test database; each is
    dropped at the end. Gives the procedure's name."""
    import uuid

    made = []

    def make(body):
        name = "tv_p_%s" % uuid.uuid4().hex[:10]
        observer.run("CREATE PROCEDURE %s() %s" % (name, body))
        made.append(name)
        return name

    yield make
    for name in made:
        observer.run("DROP PROCEDURE IF EXISTS %s" % name)


# Statements that run others, "{end}" standing for what the others are; the
# procedure "{proc}" has the body "BEGIN {end}; END". Neither their words nor
# the reply's flags tell that the transaction ended (a chained transaction
# keeps the flag set).
RUN_OTHERS = {
    "execute-immediate": ["EXECUTE IMMEDIATE '{end}'"],
    "prepared": ["PREPARE tv_s FROM '{end}'", "EXECUTE tv_s"],
    "call": ["CALL {proc}()"],
    "call-in-executable-comment": ["/*!CALL {proc}() */"],
    "begin-not-atomic": ["BEGIN NOT ATOMIC {end}; END"],
    "if": ["IF 1 THEN {end}; END IF"],
    "while": ["SET @tv_w = 0", "WHILE @tv_w = 0 DO SET @tv_w = 1; {end}; END WHILE"],
    "set-statement": ["SET STATEMENT max_statement_time = 100 FOR {end}"],
}

# What the others do, and whether what came before is committed.
ENDS = [("ROLLBACK AND CHAIN", False), ("COMMIT AND CHAIN", True),
        ("ROLLBACK; START TRANSACTION", False), ("COMMIT; START TRANSACTION", True)]


def run_others_cases():
    # A single statement only, where the form runs one text.
    return [pytest.param(statements, end, committed, id="%s-%s" % (form, end))
            for form, statements in RUN_OTHERS.items() for end, committed in ENDS
            if ";" not in end or form not in ("execute-immediate", "prepared", "set-statement")]


class TestStatementsThatRunOthers:
    """CALL, EXECUTE and compound statements may end the transaction without
    showing it: the driver sets a savepoint of its own before them and finds
    the transaction ended when it is gone afterwards."""

    @pytest.mark.parametrize("statements, end, committed", run_others_cases())
    @pytest.mark.parametrize("depth", [1, 2])
    def test_a_scope_never_reports_a_commit(self, scratch_table, observer, make_procedure,
                                            make_wendrake, statements, end, committed, depth,
                                            capsys):
        import contextlib

        import pymysql

        proc = make_procedure("BEGIN %s; END" % end)
        d = make_wendrake()
        with pytest.raises(pymysql.err.OperationalError, match=STATEMENT_ENDED) as refused:
            with contextlib.ExitStack() as scopes:
                scopes.enter_context(Transaction(d))
                d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
                if depth == 2:
                    scopes.enter_context(Transaction(d))
                for sql in statements:
                    d.statement(sql.format(end=end, proc=proc))
                d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        assert statements[-1].format(end=end, proc=proc) in str(refused.value)
        assert state(d) == (0, False)
        assert names(observer, scratch_table) == (["a"] if committed else [])

        # The link is inside no transaction: a write is committed at once.
        assert d.execute("INSERT INTO %s (name) VALUES ('new')" % scratch_table) == 1
        assert names(observer, scratch_table)[-1] == "new"

    def test_one_that_fails_after_ending_it(self, scratch_table, observer, make_procedure,
                                            make_wendrake, capsys):
        import pymysql

        proc = make_procedure("BEGIN COMMIT AND CHAIN; "
                              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'late'; END")
        d = make_wendrake()
        with pytest.raises(pymysql.err.OperationalError, match=STATEMENT_ENDED):
            with Transaction(d):
                d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
                with pytest.raises(pymysql.err.OperationalError, match="late"):
                    d.statement("CALL %s()" % proc)
                d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        assert state(d) == (0, False)
        assert names(observer, scratch_table) == ["a"]

    @pytest.mark.parametrize("statements, error", [
        (["CALL {proc}()"], None),
        (["EXECUTE IMMEDIATE 'INSERT INTO {t} (name) VALUES (''p'')'"], None),
        (["PREPARE tv_s FROM 'INSERT INTO {t} (name) VALUES (?)'", "SET @tv_n = 'p'",
          "EXECUTE tv_s USING @tv_n"], None),
        (["BEGIN NOT ATOMIC INSERT INTO {t} (name) VALUES ('p'); END"], None),
        (["IF 0 THEN ROLLBACK; END IF"], None),
        (["SET STATEMENT max_statement_time = 100 FOR INSERT INTO {t} (name) VALUES ('p')"], None),
        (["CALL {failing}()"], "no"),
        (["EXECUTE IMMEDIATE 'INSERT INTO tv_missing VALUES (1)'"], "tv_missing"),
    ])
    def test_ones_that_keep_it(self, scratch_table, observer, make_procedure, make_wendrake,
                               statements, error, capsys):
        import pymysql

        proc = make_procedure("INSERT INTO %s (name) VALUES ('p')" % scratch_table)
        failing = make_procedure("SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'")
        d = make_wendrake()
        d.startTrans()
        d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        d.statement("SAVEPOINT mine")
        for sql in statements:
            sql = sql.format(t=scratch_table, proc=proc, failing=failing)
            if error:
                with pytest.raises(pymysql.err.MySQLError, match=error):
                    d.statement(sql)
            else:
                d.statement(sql)
        d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        # The caller's own savepoint is still there, the driver's is not.
        d.statement("ROLLBACK TO SAVEPOINT mine")
        with pytest.raises(pymysql.err.OperationalError, match="does not exist"):
            d.statement("RELEASE SAVEPOINT trans_unseen_end")
        d.commit()
        assert names(observer, scratch_table) == ["a"]

    def test_results_come_back_as_ever(self, make_procedure, wendrake, capsys):
        proc = make_procedure("SELECT 1 AS n UNION ALL SELECT 2")
        with Transaction(wendrake):
            assert wendrake.query("CALL %s()" % proc) == [{"n": 1}, {"n": 2}]
            assert wendrake.query("EXECUTE IMMEDIATE 'SELECT 3 AS n'") == [{"n": 3}]
            assert wendrake.fetchone("EXECUTE IMMEDIATE 'SELECT 4 AS n'") == {"n": 4}

    def test_plain_statements_send_nothing_more(self, scratch_table, make_procedure, wendrake,
                                                capsys):
        def counts():
            rows = wendrake.query("SHOW SESSION STATUS WHERE Variable_name IN "
                                  "('Com_savepoint', 'Com_release_savepoint')")
            return {row["Variable_name"]: int(row["Value"]) for row in rows}

        proc = make_procedure("DO 1")
        wendrake.startTrans()
        before = counts()
        for sql in ["INSERT INTO {t} (name) VALUES ('a')", "UPDATE {t} SET name = 'b'",
                    "SELECT * FROM {t}", "DELETE FROM {t}", "SET @tv_x = 'CALL'", "DO 1",
                    "REPLACE INTO {t} (id, name) VALUES (1, 'c')", "SHOW TABLES",
                    "SELECT 'EXECUTE' AS `if`", "DESCRIBE {t}"]:
            wendrake.statement(sql.format(t=scratch_table))
        assert counts() == before
        wendrake.statement("CALL %s()" % proc)
        assert counts() == {name: count + 1 for name, count in before.items()}
        wendrake.rollback()
        # Outside a transaction nothing is watched.
        wendrake.statement("CALL %s()" % proc)
        assert counts() == {name: count + 1 for name, count in before.items()}


class TestSavepointGone:
    @pytest.mark.parametrize("caught", [True, False], ids=["inner-error-caught", "inner-error-raised"])
    def test_a_level_whose_savepoint_sql_released(self, scratch_table, observer, make_wendrake,
                                                  caught, capsys):
        import pymysql

        d = make_wendrake()
        with pytest.raises(pymysql.err.OperationalError if caught else Boom) as raised:
            with Transaction(d):
                d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
                try:
                    with Transaction(d):
                        d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
                        d.statement("RELEASE SAVEPOINT trans2")
                        raise Boom("inner")
                except Boom:
                    if not caught:
                        raise
        if caught:
            assert ENDED in str(raised.value) and "trans2 does not exist" in str(raised.value)
        assert state(d) == (0, False)
        assert names(observer, scratch_table) == []
        assert d.execute("INSERT INTO %s (name) VALUES ('c')" % scratch_table) == 1
        assert names(observer, scratch_table) == ["c"]
