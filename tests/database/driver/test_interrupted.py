"""A statement broken off by an error that is not an Exception (here
KeyboardInterrupt, raised by a timer at random moments of a MariaDB
statement): the MySQL link is closed before the error reaches the caller, so
no later statement reads the rest of the broken-off answer. Outside a
transaction the next statement opens the link anew; inside one, the
transaction counts as ended. A SQLite link is kept."""
import random
import signal

import pytest

from Torvelo.database.driver.transaction.transaction import Transaction

ENDED = "数据库已结束当前事务"

# A result of a few kilobytes: the client's buffer takes all of it at once,
# and the time goes to reading it row by row, where an interruption leaves
# the rest unread.
ROWS = "SELECT seq FROM seq_1_to_400"


@pytest.fixture
def interrupt_soon():
    """`interrupt_soon(statement)`: runs `statement()` with a KeyboardInterrupt
    due after a random delay of up to a few milliseconds; gives whether it
    was interrupted. An interruption due after the statement is dropped."""
    armed = [False]

    def handler(signum, frame):
        if armed[0]:
            armed[0] = False
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)

    def run(statement):
        try:
            armed[0] = True
            signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0002, 0.005))
            try:
                statement()
            finally:
                armed[0] = False
                signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            return True
        return False

    yield run
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def answers_right(driver, n):
    return driver.query("SELECT ? AS x", [n]) == [{"x": n}]


def test_every_later_statement_gets_its_own_answer(make_wendrake, interrupt_soon, capsys):
    d = make_wendrake(debug=False)
    interrupted = 0
    for n in range(200):
        interrupted += interrupt_soon(lambda: d.query(ROWS))
        assert answers_right(d, n), "round %d" % n
    assert interrupted


def test_inside_a_transaction_it_ends_the_transaction(make_wendrake, scratch_table, observer,
                                                       interrupt_soon, capsys):
    import pymysql

    d = make_wendrake(debug=False)
    insert = "INSERT INTO %s (name) VALUES (?)" % scratch_table
    closed = 0
    for n in range(200):
        d.startTrans()
        d.execute(insert, ["r%d" % n])
        if interrupt_soon(lambda: d.query(ROWS)):
            if d._linkID.open:
                # Broken off before the statement went out: nothing to end.
                assert answers_right(d, n), "round %d" % n
            else:
                closed += 1
                with pytest.raises(pymysql.err.OperationalError, match=ENDED) as refused:
                    d.query("SELECT ? AS x", [n])
                assert isinstance(refused.value.__cause__, KeyboardInterrupt)
                with pytest.raises(pymysql.err.OperationalError, match=ENDED):
                    d.commit()
        d.rollback()
        assert (d._transTimes, d._isTransactionBegin) == (0, False)
        assert answers_right(d, n), "round %d" % n
        if closed >= 10:
            break
    assert closed
    assert names_in(observer, scratch_table) == []

    # The driver works as new, in a scope too.
    with Transaction(d):
        d.execute(insert, ["kept"])
    assert names_in(observer, scratch_table) == ["kept"]


def names_in(observer, table):
    return [r["name"] for r in observer.rows("SELECT name FROM %s ORDER BY id" % table)]


def test_sqlite_keeps_its_link(data_dir, quiet_config, peek, capsys):
    from Torvelo.database.driver.fennory import Fennory

    class Interrupted(Fennory):
        """Taking a statement's result is interrupted once."""
        armed = False

        def _Fennory__callback(self, cursor, fn, *args, **kwargs):
            if self.armed:
                self.armed = False
                raise KeyboardInterrupt
            return Fennory._Fennory__callback(self, cursor, fn, *args, **kwargs)

    d = Interrupted({"database": "app.db"})
    try:
        d.execute("CREATE TABLE t (n INTEGER)")
        link = d.getConnection()
        d.startTrans()
        d.execute("INSERT INTO t VALUES (1)")
        d.armed = True
        with pytest.raises(KeyboardInterrupt):
            d.query("SELECT n FROM t")
        assert d._linkID is link
        assert d.query("SELECT n FROM t") == [{"n": 1}]
        d.execute("INSERT INTO t VALUES (2)")
        d.commit()
        assert [r[0] for r in peek().execute("SELECT n FROM t ORDER BY n")] == [1, 2]
    finally:
        d.close()


@pytest.mark.parametrize("step, depth, sql", [
    ("begin", 0, "BEGIN"),
    ("commit", 1, "COMMIT"),
    ("rollback", 1, "ROLLBACK"),
])
def test_transaction_steps(make_wendrake, scratch_table, observer, step, depth, sql, capsys):
    """A step of the transaction sent, and interrupted before its answer."""
    import pymysql
    from pymysql.constants import COMMAND

    d = make_wendrake()
    for _ in range(depth):
        d.startTrans()
        d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
    link = d.getConnection()

    def sent_then_interrupted():
        link._execute_command(COMMAND.COM_QUERY, sql)
        raise KeyboardInterrupt

    setattr(link, step, sent_then_interrupted)
    with pytest.raises(KeyboardInterrupt):
        {"begin": d.startTrans, "commit": d.commit, "rollback": d.rollback}[step]()
    assert not link.open
    if depth:
        with pytest.raises(pymysql.err.OperationalError, match=ENDED):
            d.query("SELECT 1")
        d.rollback()
    assert (d._transTimes, d._isTransactionBegin) == (0, False)
    assert answers_right(d, 7)
    if step != "commit":  # a COMMIT that went out is the server's to carry out
        assert names_in(observer, scratch_table) == []
