"""A statement broken off by an error that is not an Exception (here
KeyboardInterrupt, raised by a timer at random moments of a MariaDB
statement): the MySQL link is closed before the error reaches the caller, so
no later statement reads the rest of the broken-off answer. Outside a
transaction the next statement opens the link anew; inside one, the
transaction counts as ended. A SQLite link is kept. The same holds for the
other exchanges on a MySQL link (pings, the question for the session's
sql_mode, the XA steps, which an interruption aimed after the request went
out breaks off), and for an XA scope across two servers interrupted at
random moments, which leaves no branch half finished."""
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


def interrupt_after_sending(link, name, command):
    """The link's operation `name` is replaced, once: the call sends
    `command` and is interrupted before the answer is read."""
    def sent_then_interrupted(*args, **kwargs):
        delattr(link, name)
        link._execute_command(command, "")
        raise KeyboardInterrupt

    setattr(link, name, sent_then_interrupted)


@pytest.mark.parametrize("made_by, inside", [
    ("ping", False),
    ("ping", True),
    ("the test before a statement", False),
    ("the test before a commit", True),
])
def test_a_ping_broken_off(make_wendrake, scratch_table, observer, made_by, inside, capsys):
    """A ping sent and interrupted before its answer: by `ping`, and by the
    tests the driver makes before a statement or a commit when the link's
    socket holds data nobody asked for (here an answer left unread)."""
    import select

    import pymysql
    from pymysql.constants import COMMAND

    d = make_wendrake()
    link = d.getConnection()
    if inside:
        d.startTrans()
        d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
    if made_by != "ping":
        link._execute_command(COMMAND.COM_PING, "")
        assert select.select([link._sock], [], [], 5)[0]
    interrupt_after_sending(link, "ping", COMMAND.COM_PING)
    with pytest.raises(KeyboardInterrupt):
        {"ping": d.ping, "the test before a statement": lambda: d.query("SELECT 1"),
         "the test before a commit": d.commit}[made_by]()
    assert not link.open
    if inside:
        with pytest.raises(pymysql.err.OperationalError, match=ENDED) as refused:
            d.query("SELECT 1")
        assert isinstance(refused.value.__cause__, KeyboardInterrupt)
        d.rollback()
    assert (d._transTimes, d._isTransactionBegin) == (0, False)
    assert answers_right(d, 7)
    assert names_in(observer, scratch_table) == []


def interrupt_statement(link, words):
    """The link's cursors send the first statement that begins with `words`
    and are interrupted before its answer is read."""
    from pymysql.constants import COMMAND
    from pymysql.cursors import DictCursor

    class Interrupted(DictCursor):
        def execute(self, query, args=None):
            if not query.startswith(words):
                return DictCursor.execute(self, query, args)
            link.cursorclass = DictCursor
            self.connection._execute_command(COMMAND.COM_QUERY, query)
            raise KeyboardInterrupt

    link.cursorclass = Interrupted


def test_the_sql_mode_question_broken_off(make_wendrake, scratch_table, observer, capsys):
    """Reading a statement whose "[…]" holds what reads otherwise as a name
    (here ":") asks a MariaDB session whether its sql_mode holds MSSQL; that
    question interrupted before its answer closes the link, and inside a
    transaction ends it."""
    import pymysql

    d = make_wendrake()
    link = d.getConnection()
    d.startTrans()
    d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
    interrupt_statement(link, "SELECT @@SESSION.sql_mode")
    with pytest.raises(KeyboardInterrupt):
        d.query("SELECT ? AS [a:b]", [1])
    assert not link.open
    with pytest.raises(pymysql.err.OperationalError, match=ENDED) as refused:
        d.query("SELECT 1")
    assert isinstance(refused.value.__cause__, KeyboardInterrupt)
    d.rollback()
    assert answers_right(d, 7)
    assert names_in(observer, scratch_table) == []


@pytest.mark.parametrize("statement, step, finish, committed", [
    ("XA START", "startTransXa", None, False),
    ("XA END", "prepareXa", "rollbackXa", False),
    ("XA PREPARE", "prepareXa", "rollbackXa", False),
    ("XA PREPARE", "prepareXa", "commitXa", True),
    ("XA COMMIT", "commitXa", "commitXa", True),
    ("XA ROLLBACK", "rollbackXa", "rollbackXa", False),
])
def test_xa_steps(make_wendrake, scratch_table, observer, statement, step, finish, committed,
                  capsys):
    """An XA statement sent, and interrupted before its answer: the link is
    closed and the driver's branch counts as ended, until the caller's
    `finish` (on a link opened again) has finished what the server kept."""
    import uuid

    import pymysql

    d = make_wendrake()
    link = d.getConnection()
    xid = "t%s" % uuid.uuid4().hex
    if step != "startTransXa":
        d.startTransXa(xid)
        d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
    if step in ("commitXa", "rollbackXa"):
        d.prepareXa(xid)
    interrupt_statement(link, statement)
    with pytest.raises(KeyboardInterrupt):
        getattr(d, step)(xid)
    assert not link.open
    if finish:
        with pytest.raises(pymysql.err.OperationalError, match=ENDED) as refused:
            d.query("SELECT 1")
        assert isinstance(refused.value.__cause__, KeyboardInterrupt)
        getattr(d, finish)(xid)
    assert d._transactionXId is None
    assert answers_right(d, 7)
    assert names_in(observer, scratch_table) == (["a"] if committed else [])
    assert xid.encode() not in [row["data"] for row in observer.rows("XA RECOVER")]


@pytest.fixture
def two_servers(mysql_settings, second_server, make_wendrake):
    """A driver (debug off) on each of the two servers, a plain connection
    beside each, and a table `(n INT PRIMARY KEY)` of one name on both;
    gives (drivers, plains, table, xids), `xids` the identifiers of the
    test's XA transactions, which the end rolls back where a server still
    holds them."""
    import uuid

    import pymysql

    servers = [mysql_settings, second_server]
    plains = [pymysql.connect(host=s["host"], port=s["port"], user=s["username"],
                              password=s["password"], database=s["database"], autocommit=True)
              for s in servers]
    table = "xa_%s" % uuid.uuid4().hex[:12]
    for plain in plains:
        plain.cursor().execute("CREATE TABLE %s (n INT PRIMARY KEY)" % table)
    drivers = [make_wendrake(debug=False, port=s["port"]) for s in servers]
    xids = set()
    yield drivers, plains, table, xids
    for d in drivers:
        d.close()
    for plain in plains:
        cursor = plain.cursor()
        for xid in held(plain, xids):
            cursor.execute("XA ROLLBACK %s", (xid,))
        cursor.execute("DROP TABLE %s" % table)
        plain.close()


def held(plain, xids):
    """Those of `xids` that the server holds prepared (XA RECOVER)."""
    cursor = plain.cursor()
    cursor.execute("XA RECOVER")
    return [row[3].decode() for row in cursor.fetchall() if row[3].decode() in xids]


def test_an_xa_scope_across_two_servers(two_servers, interrupt_soon, capsys):
    """Interrupted anywhere, a scope leaves each driver in step, holding no
    branch; the branches it names are rolled back by the caller (committed,
    for XaCommitError); afterwards no server holds a branch of the test, and
    each row is on both servers or on neither."""
    import pymysql

    from Torvelo.database.driver.transaction.halvstrom import (TransactionXa, XaCommitError,
                                                              XaRollbackError)

    drivers, plains, table, xids = two_servers
    insert = "INSERT INTO %s VALUES (?)" % table
    interrupted = committed = 0
    for n in range(150):
        scope = TransactionXa(drivers)
        xids.add(scope.xid)
        raised = []

        def run():
            try:
                with scope:
                    for d in drivers:
                        d.execute(insert, [n])
            except BaseException as e:
                raised.append(e)
                raise

        try:
            interrupted += interrupt_soon(run)
        except (XaCommitError, XaRollbackError):
            pass
        except pymysql.err.OperationalError as e:
            # The refused prepare of a branch that the interruption of a
            # statement in the block ended leaves the scope.
            assert ENDED in str(e) and isinstance(e.__cause__, KeyboardInterrupt)
        for error in raised:
            for d in getattr(error, "connects", ()):
                if isinstance(error, XaCommitError):
                    d.commitXa(error.xid)
                else:
                    d.rollbackXa(error.xid)
        for d in drivers:
            assert d._transactionXId is None, "round %d" % n
            assert answers_right(d, n), "round %d" % n
        assert [held(plain, xids) for plain in plains] == [[], []], "round %d" % n
        found = []
        for plain in plains:
            cursor = plain.cursor()
            found.append(cursor.execute("SELECT n FROM %s WHERE n = %%s" % table, (n,)))
        assert found in ([0, 0], [1, 1]), "round %d" % n
        committed += found[0]
    assert interrupted and committed


def test_an_xa_scope_names_the_branches_an_interruption_leaves(two_servers, capsys):
    """Interrupted in the prepare pass (here at the second driver's XA
    PREPARE), the scope goes up at once: the drivers close their links and
    let go of the branches whose prepare went out, which the interruption
    names for the caller to roll back."""
    from Torvelo.database.driver.transaction.halvstrom import TransactionXa

    drivers, plains, table, xids = two_servers
    one, two = drivers
    scope = TransactionXa(drivers)
    xids.add(scope.xid)
    with pytest.raises(KeyboardInterrupt) as caught:
        with scope:
            for d in drivers:
                d.execute("INSERT INTO %s VALUES (1)" % table)
            interrupt_statement(two._linkID, "XA PREPARE")
    error = caught.value
    assert error.xid == scope.xid and error.connects == (one, two)
    if hasattr(error, "add_note"):
        assert error.__notes__ == [
            "XA transaction '%s' is not rolled back everywhere; still held on "
            "connects[0] (127.0.0.1:%d), connects[1] (127.0.0.1:%d)"
            % (scope.xid, one._linkID.port, two._linkID.port)]
    assert not one._linkID.open and not two._linkID.open
    assert one._transactionXId is None and two._transactionXId is None
    assert held(plains[0], xids) == [scope.xid]
    for d in error.connects:
        d.rollbackXa(error.xid)
    assert [held(plain, xids) for plain in plains] == [[], []]
    for d in drivers:
        assert answers_right(d, 7)
        assert d.query("SELECT n FROM %s" % table) == []
