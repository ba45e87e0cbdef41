"""The XA scope: identifier, order of calls, cleanup after failures (with
drivers that record what they are asked), and XA across two real MariaDB
servers."""
import re
import uuid

import pytest

from Torvelo.database.driver.transaction.halvstrom import (TransactionXa, XaCommitError,
                                                          XaRollbackError)


class Boom(Exception):
    pass


class XaRecorder:
    """Offers the four XA operations and records them as (driver, operation, xid, how passed)."""

    def __init__(self, name, log, fail=()):
        self.name, self.log, self.fail = name, log, set(fail)

    def _call(self, op, args, kwargs):
        how = "pos" if args else "kw"
        xid = args[0] if args else kwargs["xid"]
        self.log.append((self.name, op, how))
        self.xid = xid
        if op in self.fail:
            raise Boom("%s %s" % (self.name, op))

    def startTransXa(self, *args, **kwargs):
        self._call("start", args, kwargs)

    def prepareXa(self, *args, **kwargs):
        self._call("prepare", args, kwargs)

    def commitXa(self, *args, **kwargs):
        self._call("commit", args, kwargs)

    def rollbackXa(self, *args, **kwargs):
        self._call("rollback", args, kwargs)


def recorders(log, *fails):
    return [XaRecorder(name, log, fail) for name, fail in zip("abc", fails)]


class TestIdentifier:
    def test_shape(self):
        xid = TransactionXa([]).xid
        assert len(xid) == 41
        assert re.fullmatch(r"`transXa[0-9a-f]{32}`", xid)
        assert xid[8 + 12] == "4"

    def test_one_per_object_and_stable(self):
        seen = []

        class Seeing(XaRecorder):
            def _call(self, op, args, kwargs):
                seen.append(args[0] if args else kwargs["xid"])

        scope = TransactionXa([Seeing("a", [])])
        first = scope.xid
        for _ in range(2):
            with scope:
                pass
        assert scope.xid == first != TransactionXa([]).xid
        assert seen == [first] * 6


class TestOrder:
    def test_normal_end_commits_everywhere(self):
        log = []
        drivers = recorders(log, (), ())
        with TransactionXa(drivers) as scope:
            assert isinstance(scope, TransactionXa)
            log.append("block")
        assert log == [("a", "start", "pos"), ("b", "start", "pos"), "block",
                       ("a", "prepare", "kw"), ("b", "prepare", "kw"),
                       ("a", "commit", "kw"), ("b", "commit", "kw")]
        assert {d.xid for d in drivers} == {scope.xid}

    def test_failed_block_is_prepared_then_rolled_back_and_goes_on(self):
        log = []
        with pytest.raises(Boom, match="block"):
            with TransactionXa(recorders(log, (), ())):
                raise Boom("block")
        assert [entry[:2] for entry in log] == [
            ("a", "start"), ("b", "start"), ("a", "prepare"), ("b", "prepare"),
            ("a", "rollback"), ("b", "rollback")]

    def test_empty_list_calls_nothing_and_lets_the_error_go_on(self):
        scope = TransactionXa([])
        with pytest.raises(Boom):
            with scope:
                raise Boom()
        assert scope.__exit__(None, None, None) is None

    @pytest.mark.parametrize("make", [iter, lambda ds: (d for d in ds), tuple, list])
    def test_snapshot_of_any_iterable(self, make):
        log = []
        given = recorders(log, (), ())
        scope = TransactionXa(make(given))
        if isinstance(given, list):
            given.append(XaRecorder("late", log))
        with scope:
            pass
        assert [entry[:2] for entry in log] == [
            ("a", "start"), ("b", "start"), ("a", "prepare"), ("b", "prepare"),
            ("a", "commit"), ("b", "commit")]

    def test_not_iterable(self):
        with pytest.raises(TypeError):
            TransactionXa(5)

    def test_driver_without_xa_operations(self):
        log = []
        with pytest.raises(AttributeError):
            with TransactionXa([XaRecorder("a", log), object()]):
                pass
        # the branch already started is ended and rolled back
        assert [entry[:2] for entry in log] == [("a", "start"), ("a", "prepare"), ("a", "rollback")]


# (what fails per driver, whether the block raises) -> calls after the block, error raised
FAILURES = [
    pytest.param([(), ("start",), ()], False,
                 [("a", "start"), ("b", "start"), ("a", "prepare"), ("a", "rollback")],
                 "b start", id="start fails: started ones rolled back, later ones untouched"),
    pytest.param([("prepare",), (), ()], False,
                 [("a", "start"), ("b", "start"), ("c", "start"),
                  ("a", "prepare"), ("b", "prepare"), ("c", "prepare"),
                  ("a", "rollback"), ("b", "rollback"), ("c", "rollback")],
                 "a prepare", id="prepare fails: everything rolled back"),
    pytest.param([(), (), ("prepare",)], True,
                 [("a", "start"), ("b", "start"), ("c", "start"),
                  ("a", "prepare"), ("b", "prepare"), ("c", "prepare"),
                  ("a", "rollback"), ("b", "rollback"), ("c", "rollback")],
                 "c prepare", id="failed block and failed prepare"),
]


@pytest.mark.parametrize("fails, block_raises, calls, raised", FAILURES)
def test_failures_are_cleaned_up(fails, block_raises, calls, raised):
    log = []
    with pytest.raises(Boom) as caught:
        with TransactionXa(recorders(log, *fails)):
            if block_raises:
                raise Boom("block")
    assert str(caught.value) == raised
    if block_raises:
        assert str(caught.value.__context__) == "block"
    assert [entry[:2] for entry in log] == calls


class TestRollbackFails:
    """A branch whose rollback fails may still be held by its server: the
    others still roll back, and `XaRollbackError` names the identifier and
    the drivers left; the error that started the rollback is printed."""

    @pytest.mark.parametrize("fails, block_raises, printed", [
        ([(), ("rollback",), ()], True, []),
        ([("prepare",), ("rollback",), ()], False, ["a prepare"]),
        ([("rollback",), (), ("prepare", "rollback")], False, ["c prepare", "c rollback"]),
    ], ids=["block raised", "prepare failed", "prepare and rollback failed"])
    def test_named(self, capsys, fails, block_raises, printed):
        log = []
        drivers = recorders(log, *fails)
        scope = TransactionXa(drivers)
        with pytest.raises(XaRollbackError) as caught:
            with scope:
                if block_raises:
                    raise Boom("block")
        assert [entry[:2] for entry in log][-3:] == [("a", "rollback"), ("b", "rollback"),
                                                    ("c", "rollback")]
        error = caught.value
        left = [i for i, fail in enumerate(fails) if "rollback" in fail]
        assert str(error) == ("XA transaction '%s' is not rolled back everywhere; still held on %s"
                              % (scope.xid, ", ".join("connects[%d]" % i for i in left)))
        assert error.xid == scope.xid and error.connects == tuple(drivers[i] for i in left)
        assert not isinstance(error, XaCommitError)
        assert str(error.__cause__) == "%s rollback" % "abc"[left[0]]
        if block_raises:
            assert str(error.__context__) == "block"
        err = capsys.readouterr().err
        assert sorted(line for line in err.splitlines() if "Boom: " in line) == sorted(
            "%s.Boom: %s" % (Boom.__module__, text) for text in printed)


def test_later_failures_are_printed_the_first_raised(capsys):
    log = []
    with pytest.raises(XaRollbackError) as caught:
        with TransactionXa(recorders(log, ("rollback",), ("rollback",))):
            raise Boom("block")
    assert str(caught.value.__cause__) == "a rollback"
    err = capsys.readouterr().err
    assert "Traceback (most recent call last):" in err and "Boom: b rollback" in err
    assert "a rollback" not in err


class FailsOnce(XaRecorder):
    """Each operation it is told to fail fails the first time only."""

    def _call(self, op, args, kwargs):
        try:
            super()._call(op, args, kwargs)
        finally:
            self.fail.discard(op)


class TestCommitRetry:
    """A branch whose commit fails is committed once more (the driver may
    need a new session for it); the others commit whatever happens."""

    def test_a_commit_that_fails_once_is_retried(self, capsys):
        log = []
        drivers = [FailsOnce("a", log, ["commit"]), XaRecorder("b", log)]
        with TransactionXa(drivers):
            pass
        assert [entry[:2] for entry in log] == [
            ("a", "start"), ("b", "start"), ("a", "prepare"), ("b", "prepare"),
            ("a", "commit"), ("a", "commit"), ("b", "commit")]
        assert capsys.readouterr().err == ""

    def test_branches_left_prepared_are_named(self, capsys):
        log = []
        drivers = recorders(log, ("commit",), (), ("commit",))
        scope = TransactionXa(drivers)
        with pytest.raises(XaCommitError) as caught:
            with scope:
                pass
        assert [entry[:2] for entry in log][-5:] == [
            ("a", "commit"), ("a", "commit"), ("b", "commit"), ("c", "commit"), ("c", "commit")]
        error = caught.value
        assert isinstance(error, Exception)
        assert str(error) == ("XA transaction '%s' is not committed everywhere; still prepared on "
                              "connects[0], connects[2]" % scope.xid)
        assert error.xid == scope.xid and error.connects == (drivers[0], drivers[2])
        # Caused by the last failure of the first branch, whose context is
        # its first failure; the other branch's failure is printed.
        assert str(error.__cause__) == "a commit" and str(error.__cause__.__context__) == "a commit"
        assert error.__cause__ is not error.__cause__.__context__
        err = capsys.readouterr().err
        assert "Boom: c commit" in err and "a commit" not in err

    def test_rollbacks_are_not_retried(self):
        log = []
        with pytest.raises(XaRollbackError) as caught:
            with TransactionXa(recorders(log, ("rollback",), ())):
                raise Boom("block")
        assert str(caught.value.__cause__) == "a rollback"
        assert [entry[:2] for entry in log][-2:] == [("a", "rollback"), ("b", "rollback")]


def test_keyboard_interrupt_is_not_held_back():
    class Interrupted(XaRecorder):
        def prepareXa(self, *args, **kwargs):
            raise KeyboardInterrupt

    log = []
    with pytest.raises(KeyboardInterrupt):
        with TransactionXa([Interrupted("a", log), XaRecorder("b", log)]):
            pass
    assert [entry[:2] for entry in log] == [("a", "start"), ("b", "start")]


# --- XA across two real MariaDB servers ------------------------------------

def plain(settings):
    import pymysql

    return pymysql.connect(host=settings["host"], port=settings["port"], user=settings["username"],
                           password=settings["password"], database=settings["database"], autocommit=True)


class TestTwoServers:
    @pytest.fixture
    def servers(self, db_config, registry, mysql_settings, second_server):
        """Two drivers, one per server, each with its own empty scratch table."""
        import uuid

        from Torvelo.database.ketheran import DBManager

        db_config("one", one=dict(mysql_settings, type="mysql"), two=dict(second_server, type="mysql"))
        m = DBManager()
        table = "xa_%s" % uuid.uuid4().hex[:12]
        plains = [plain(mysql_settings), plain(second_server)]
        for conn in plains:
            conn.cursor().execute("CREATE TABLE %s (id INT PRIMARY KEY)" % table)
        self.table, self.plains, self.xids = table, plains, {"`other`"}
        yield m.connect("one"), m.connect("two")
        m.close("one")
        m.close("two")
        for conn in plains:
            cursor = conn.cursor()
            for xid in self.pending(conn):
                cursor.execute("XA ROLLBACK %s", (xid,))
            cursor.execute("DROP TABLE %s" % table)
            conn.close()

    def scope(self, drivers):
        scope = TransactionXa(drivers)
        self.xids.add(scope.xid)
        return scope

    def rows(self):
        found = []
        for conn in self.plains:
            cursor = conn.cursor()
            cursor.execute("SELECT id FROM %s ORDER BY id" % self.table)
            found.append([r[0] for r in cursor.fetchall()])
        return found

    def pending(self, conn):
        """This test's XA transactions that the server holds prepared."""
        cursor = conn.cursor()
        cursor.execute("XA RECOVER")
        return [row[3].decode() for row in cursor.fetchall() if row[3].decode() in self.xids]

    def prepared(self):
        return [self.pending(conn) for conn in self.plains]

    def insert(self, driver, value):
        return driver.execute("INSERT INTO %s VALUES (%d)" % (self.table, value))

    def test_commit(self, servers):
        one, two = servers
        with self.scope([one, two]) as scope:
            assert self.insert(one, 1) == 1 and self.insert(two, 2) == 1
            assert one._transactionXId == two._transactionXId == scope.xid
            assert self.rows() == [[], []]
        assert self.rows() == [[1], [2]]
        assert one._transactionXId is None and two._transactionXId is None
        assert self.prepared() == [[], []]
        # back to committing statement by statement
        self.insert(one, 3)
        assert self.rows() == [[1, 3], [2]]

    def test_rollback(self, servers):
        one, two = servers
        with pytest.raises(Boom):
            with self.scope([one, two]):
                self.insert(one, 1)
                self.insert(two, 2)
                raise Boom()
        assert self.rows() == [[], []] and self.prepared() == [[], []]
        assert one._transactionXId is None and two._transactionXId is None

    def test_failing_statement_in_the_middle(self, servers):
        one, two = servers
        with pytest.raises(Exception) as caught:
            with self.scope([one, two]):
                self.insert(one, 1)
                self.insert(two, 2)
                self.insert(two, 2)
        assert "Duplicate" in str(caught.value)
        assert self.rows() == [[], []] and self.prepared() == [[], []]

    def test_start_failing_on_the_second_server(self, servers):
        one, two = servers
        two.startTransXa("`other`")
        with pytest.raises(Exception, match="XAER_RMFAIL"):
            with self.scope([one, two]):
                pytest.fail("the block must not run")
        assert one._transactionXId is None and self.prepared() == [[], []]
        self.insert(one, 1)
        assert self.rows() == [[1], []]
        two.prepareXa("`other`")
        two.rollbackXa("`other`")

    def test_server_lost_before_prepare(self, servers, capsys):
        one, two = servers
        with pytest.raises(Exception):
            with self.scope([one, two]):
                self.insert(one, 1)
                self.insert(two, 2)
                thread_id = two.query("SELECT CONNECTION_ID() AS id")[0]["id"]
                self.plains[1].cursor().execute("KILL %d" % thread_id)
        assert self.rows() == [[], []] and self.prepared() == [[], []]
        assert one._transactionXId is None
        two.close()
        self.insert(two, 5)
        assert self.rows() == [[], [5]]

    def kill(self, driver, server):
        """Ends the driver's session from the plain connection to `server`."""
        thread_id = driver._linkID.thread_id()
        cursor = self.plains[server].cursor()
        cursor.execute("KILL %d" % thread_id)
        while cursor.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = %s",
                             (thread_id,)):
            pass

    def lose_session_after_prepare(self, driver, server, monkeypatch, refused=0):
        """Once the driver's branch is prepared, its session is killed; then
        the logins of its link are refused (a user that does not exist) for
        the first `refused` commits of the branch, or for good when `refused`
        is None. Gives the identifiers that commits were tried with."""
        tried = []

        def prepare(xid):
            type(driver).prepareXa(driver, xid=xid)
            self.kill(driver, server)
            if refused != 0:
                user = driver._linkID.user
                monkeypatch.setattr(driver._linkID, "user", "nobody_%s" % uuid.uuid4().hex[:8])
                monkeypatch.setattr(driver, "commitXa", commit(user), raising=False)

        def commit(user):
            def attempt(xid):
                tried.append(xid)
                try:
                    type(driver).commitXa(driver, xid=xid)
                finally:
                    if refused is not None and len(tried) >= refused:
                        driver._linkID.user = user
            return attempt

        monkeypatch.setattr(driver, "prepareXa", prepare, raising=False)
        return tried

    @pytest.mark.parametrize("refused", [0, 1], ids=["session lost", "first login refused too"])
    def test_branch_lost_after_prepare_is_committed(self, servers, monkeypatch, refused):
        one, two = servers
        tried = self.lose_session_after_prepare(two, 1, monkeypatch, refused)
        with self.scope([one, two]) as scope:
            self.insert(one, 1)
            self.insert(two, 2)
        assert self.rows() == [[1], [2]] and self.prepared() == [[], []]
        if refused:
            assert tried == [scope.xid] * 2  # the retry
        assert one._transactionXId is None and two._transactionXId is None
        self.insert(two, 3)
        assert self.rows() == [[1], [2, 3]]

    def test_branch_still_prepared_after_the_retry_is_named(self, servers, monkeypatch,
                                                             second_server):
        one, two = servers
        tried = self.lose_session_after_prepare(two, 1, monkeypatch, refused=None)
        scope = self.scope([one, two])
        with pytest.raises(XaCommitError) as caught:
            with scope:
                self.insert(one, 1)
                self.insert(two, 2)
        error = caught.value
        port = two._linkID.port
        assert str(error) == ("XA transaction '%s' is not committed everywhere; still prepared on "
                              "connects[1] (127.0.0.1:%d)" % (scope.xid, port))
        assert error.xid == scope.xid and error.connects == (two,) and len(tried) == 2
        assert "Access denied" in str(error.__cause__)
        assert self.rows() == [[1], []] and self.prepared() == [[], [scope.xid]]
        # The driver has let go of the branch; the server keeps it.
        assert two._transactionXId is None
        # Once the server lets it in, the branch is finished where it is named.
        two._linkID.user = second_server["username"]
        error.connects[0].commitXa(error.xid)
        assert self.rows() == [[1], [2]] and self.prepared() == [[], []]
        assert two._transactionXId is None

    # --- a link cut around XA PREPARE or XA COMMIT --------------------------

    def wait_gone(self, server, thread_id):
        """Until the server has let the session go."""
        cursor = self.plains[server].cursor()
        while cursor.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = %s",
                             (thread_id,)):
            pass

    def cut(self, driver, server, statement, arrived, refuse=False):
        """Cuts the driver's link at its first statement that begins with
        `statement`: once the server has carried it out and answered
        (`arrived`; the answer is thrown away, as a broken network would), or
        before it is sent. The server then lets the session go; with
        `refuse` the link's later logins are refused (a user that does not
        exist)."""
        import socket

        from pymysql.constants import COMMAND

        link = driver.getConnection()
        original, thread_id = link.query, link.thread_id()

        def query(sql, unbuffered=False):
            if not sql.startswith(statement):
                return original(sql, unbuffered)
            del link.query
            if arrived:
                link._execute_command(COMMAND.COM_QUERY, sql)
                link._read_packet()
            link._sock.shutdown(socket.SHUT_RDWR)
            self.wait_gone(server, thread_id)
            if refuse:
                link.user = "nobody_%s" % uuid.uuid4().hex[:8]
            if arrived:
                return link._read_query_result(unbuffered=unbuffered)
            return original(sql, unbuffered)

        link.query = query

    @pytest.mark.parametrize("arrived", [True, False],
                             ids=["prepared, answer lost", "cut before the prepare"])
    def test_link_cut_at_prepare_rolls_the_branch_back(self, servers, lost_connection, arrived):
        import pymysql

        one, two = servers
        scope = self.scope([one, two])
        self.cut(two, 1, "XA PREPARE", arrived)
        with pytest.raises(pymysql.err.MySQLError) as caught:
            with scope:
                self.insert(one, 1)
                self.insert(two, 2)
        # The prepare's own error; the branch was rolled back on a new link.
        assert lost_connection(caught.value)
        assert self.rows() == [[], []] and self.prepared() == [[], []]
        assert one._transactionXId is None and two._transactionXId is None
        self.insert(two, 3)
        assert self.rows() == [[], [3]]

    def test_a_branch_that_cannot_be_rolled_back_is_named(self, servers, second_server):
        one, two = servers
        scope = self.scope([one, two])
        self.cut(two, 1, "XA PREPARE", True, refuse=True)
        with pytest.raises(XaRollbackError) as caught:
            with scope:
                self.insert(one, 1)
                self.insert(two, 2)
        error = caught.value
        assert str(error) == ("XA transaction '%s' is not rolled back everywhere; still held on "
                              "connects[1] (127.0.0.1:%d)" % (scope.xid, two._linkID.port))
        assert error.xid == scope.xid and error.connects == (two,)
        assert "Access denied" in str(error.__cause__)
        # The driver has let go of the branch; the server keeps it.
        assert self.prepared() == [[], [scope.xid]] and two._transactionXId is None
        # Once the server lets it in, the branch is finished where it is named.
        two._linkID.user = second_server["username"]
        error.connects[0].rollbackXa(error.xid)
        assert self.rows() == [[], []] and self.prepared() == [[], []]
        assert two._transactionXId is None

    @pytest.mark.parametrize("arrived", [True, False],
                             ids=["rolled back, answer lost", "cut before the rollback"])
    def test_link_cut_at_rollback_leaves_the_branch_to_the_caller(self, servers, arrived):
        one, two = servers
        scope = self.scope([one, two])
        self.cut(two, 1, "XA ROLLBACK", arrived)
        with pytest.raises(XaRollbackError) as caught:
            with scope:
                self.insert(one, 1)
                self.insert(two, 2)
                raise Boom()
        error = caught.value
        assert error.connects == (two,) and isinstance(error.__context__, Boom)
        # The driver has let go of the branch and works on a new link.
        assert one._transactionXId is None and two._transactionXId is None
        self.insert(two, 3)
        assert self.rows() == [[], [3]]
        assert self.prepared() == [[], [] if arrived else [scope.xid]]
        # The caller's rollback finishes the branch, or finds it finished.
        error.connects[0].rollbackXa(error.xid)
        assert self.prepared() == [[], []] and self.rows() == [[], [3]]
        self.insert(two, 4)
        assert self.rows() == [[], [3, 4]]

    @pytest.mark.parametrize("arrived", [True, False],
                             ids=["committed, answer lost", "cut before the commit"])
    def test_link_cut_at_commit(self, servers, arrived):
        one, two = servers
        scope = self.scope([one, two])
        self.cut(two, 1, "XA COMMIT", arrived)
        with scope:
            self.insert(one, 1)
            self.insert(two, 2)
        assert self.rows() == [[1], [2]] and self.prepared() == [[], []]
        assert one._transactionXId is None and two._transactionXId is None
        self.insert(two, 3)
        assert self.rows() == [[1], [2, 3]]
