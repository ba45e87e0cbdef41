import uuid

import pytest

pymysql = pytest.importorskip("pymysql")

from Torvelo.database.driver.transaction.brisvald import Brisvald  # noqa: E402


def names(observer, table):
    return [r["name"] for r in observer.rows("SELECT name FROM %s ORDER BY id" % table)]


def prepared(observer):
    return [r["data"].decode() if isinstance(r["data"], bytes) else r["data"]
            for r in observer.rows("XA RECOVER")]


@pytest.fixture
def xid(wendrake, observer):
    """Makes identifiers of the form the XA scope makes. At the end the
    driver's session is closed and whatever of them is still prepared is
    rolled back, so that no test leaves locks on the server. (List it after
    the scratch table, so that this runs before the table is dropped.)"""
    made = []

    def make(ident="new"):
        made.append("`transXa%s`" % uuid.uuid4().hex if ident == "new" else ident)
        return made[-1]

    yield make
    wendrake.close()
    for ident in made:
        if str(ident) in prepared(observer):
            observer.run("XA ROLLBACK %s", (str(ident),))


# ---------------------------------------------------------------------------
# The class
# ---------------------------------------------------------------------------

class TestClass:
    def test_shape(self):
        from Torvelo.database.driver.transaction import brisvald
        from Torvelo.database.driver.transaction.ostrevan import TransactionInterface

        assert Brisvald.__bases__ == (TransactionInterface,) and not Brisvald.__abstractmethods__
        assert brisvald.__doc__.endswith("MySQL事务实现")

    @pytest.mark.parametrize("operation, role", [
        ("supportSavepoint", "是否支持事务嵌套"), ("parseSavepoint", "生成定义保存点的SQL"),
        ("parseSavepointRollBack", "生成回滚到保存点的SQL"), ("startTrans", "启动事务"),
        ("commit", "提交事务"), ("rollback", "回滚事务"), ("startTransXa", "启动XA事务"),
        ("prepareXa", "预编译XA事务"), ("commitXa", "提交XA事务"), ("rollbackXa", "回滚XA事务"),
    ])
    def test_documentation(self, operation, role):
        # nanobind puts the declared signature first, then a blank line.
        lines = getattr(Brisvald, operation).__doc__.splitlines()
        assert lines[0].startswith(operation + "(self") and lines[2] == role

    @pytest.mark.parametrize("operation, name, text", [
        ("parseSavepoint", "trans2", "SAVEPOINT trans2"),
        ("parseSavepoint", None, "SAVEPOINT None"),
        ("parseSavepointRollBack", "trans2", "ROLLBACK TO SAVEPOINT trans2"),
        ("parseSavepointRollBack", None, "ROLLBACK TO SAVEPOINT None"),
    ])
    def test_savepoint_texts(self, wendrake, operation, name, text):
        assert getattr(wendrake, operation)(name) == text
        assert getattr(wendrake, operation)(name=name) == text

    @pytest.mark.parametrize("operation", ["parseSavepoint", "parseSavepointRollBack"])
    @pytest.mark.parametrize("name", [2, b"trans2", type("S", (str,), {})("trans2")])
    def test_savepoint_name_must_be_text(self, wendrake, operation, name):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            getattr(wendrake, operation)(name)

    @pytest.mark.parametrize("operation", ["startTransXa", "prepareXa", "commitXa", "rollbackXa"])
    def test_xa_identifier_must_be_text(self, make_wendrake, operation):
        d = make_wendrake()
        with pytest.raises(TypeError, match="Argument 'xid' has incorrect type"):
            getattr(d, operation)(5)
        assert d._linkID is None

    def test_supports_savepoints(self, wendrake):
        assert wendrake.supportSavepoint() is True


# ---------------------------------------------------------------------------
# Nested transactions
# ---------------------------------------------------------------------------

class TestNesting:
    @pytest.mark.parametrize("steps, kept", [
        ("S a C", "a"),
        ("S a R", ""),
        ("S a S b R C", "a"),
        ("S a S b C C", "ab"),
        ("S a S b S c R C C", "ab"),
        ("S a S b S c C R C", "a"),
        ("S S a R b C", "b"),
        ("S a S b R S c C C", "ac"),
        ("S a S b R R", ""),
    ])
    def test_levels(self, wendrake, scratch_table, observer, steps, kept):
        """S starts a level, C commits it, R rolls it back, a letter inserts
        a row of that name; what the other session sees at the end."""
        for step in steps.split():
            if step == "S":
                wendrake.startTrans()
            elif step == "C":
                wendrake.commit()
            elif step == "R":
                wendrake.rollback()
            else:
                wendrake.execute("INSERT INTO %s (name) VALUES (?)" % scratch_table, [step])
                assert step not in names(observer, scratch_table)
        assert "".join(names(observer, scratch_table)) == kept
        assert (wendrake._transTimes, wendrake._isTransactionBegin) == (0, False)

    def test_depth_and_flag(self, wendrake):
        seen = []
        for op in ("startTrans", "startTrans", "startTrans", "commit", "rollback", "commit"):
            getattr(wendrake, op)()
            seen.append((wendrake._transTimes, wendrake._isTransactionBegin))
        assert seen == [(1, True), (2, True), (3, True), (2, True), (1, True), (0, False)]

    @pytest.mark.parametrize("op", ["commit", "rollback"])
    def test_nothing_open(self, wendrake, scratch_table, observer, op):
        getattr(wendrake, op)()
        assert wendrake._transTimes == 0
        wendrake.startTrans()
        wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        assert names(observer, scratch_table) == []
        wendrake.commit()
        assert names(observer, scratch_table) == ["a"]

    def test_metadata_reads_inside_a_transaction(self, wendrake, scratch_table, observer):
        wendrake.startTrans()
        wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        assert list(wendrake.getFields(scratch_table, force=True)) == ["id", "name"]
        assert scratch_table in wendrake.getTables()
        wendrake.commit()
        assert names(observer, scratch_table) == ["a"]

    def test_begin_that_fails_raises_with_the_depth_restored(self, wendrake, scratch_table,
                                                            observer, xid):
        ident = xid()
        wendrake.startTransXa(ident)  # BEGIN is refused while an XA branch is active
        try:
            with pytest.raises(pymysql.err.OperationalError):
                wendrake.startTrans()
            assert (wendrake._transTimes, wendrake._isTransactionBegin) == (0, False)
        finally:
            wendrake.prepareXa(ident)
            wendrake.rollbackXa(ident)
        wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        assert names(observer, scratch_table) == ["a"]


class TestLostConnection:
    """A session killed from elsewhere while a transaction is open."""

    @pytest.fixture(params=[1, 3], ids=["depth1", "depth3"])
    def killed(self, request, wendrake, scratch_table, observer):
        for _ in range(request.param):
            wendrake.startTrans()
            wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        observer.kill(wendrake)
        return wendrake

    def test_the_next_statement_raises_and_nothing_is_committed(self, killed, scratch_table,
                                                                  observer):
        with pytest.raises(pymysql.err.MySQLError):
            killed.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        with pytest.raises(pymysql.err.MySQLError):
            killed.query("SELECT 1")
        assert killed._isTransactionBegin is True
        assert names(observer, scratch_table) == []

    def test_commit_raises_at_every_depth_and_keeps_the_level(self, killed, scratch_table,
                                                               observer):
        depth = killed._transTimes
        for _ in range(2):
            with pytest.raises(pymysql.err.MySQLError):
                killed.commit()
            assert (killed._transTimes, killed._isTransactionBegin) == (depth, True)
        assert names(observer, scratch_table) == []

    def test_rollback_ends_it_and_the_link_is_reopened(self, killed, scratch_table, observer):
        while killed._transTimes:
            killed.rollback()
        assert (killed._transTimes, killed._isTransactionBegin) == (0, False)
        killed.execute("INSERT INTO %s (name) VALUES ('c')" % scratch_table)
        assert names(observer, scratch_table) == ["c"]


# ---------------------------------------------------------------------------
# XA transactions
# ---------------------------------------------------------------------------

class TestXa:
    @pytest.mark.parametrize("ending, kept", [("commitXa", ["a"]), ("rollbackXa", [])])
    def test_round(self, wendrake, scratch_table, observer, xid, ending, kept):
        ident = xid()
        wendrake.query("SELECT 1")  # a read first must not stand in the way
        wendrake.startTransXa(ident)
        assert wendrake._transactionXId == ident
        wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        wendrake.prepareXa(xid=ident)
        assert wendrake._transactionXId == ident
        assert names(observer, scratch_table) == [] and prepared(observer).count(ident) == 1
        getattr(wendrake, ending)(xid=ident)
        assert wendrake._transactionXId is None
        assert names(observer, scratch_table) == kept and ident not in prepared(observer)
        wendrake.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        assert names(observer, scratch_table) == kept + ["b"]

    @pytest.mark.parametrize("mark", ["it's", "back\\slash", 'd"q'])
    def test_identifier_is_one_literal(self, wendrake, observer, xid, mark):
        ident = xid(mark + uuid.uuid4().hex[:8])
        wendrake.startTransXa(ident)
        wendrake.prepareXa(ident)
        try:
            assert ident in prepared(observer)
        finally:
            wendrake.rollbackXa(ident)
        assert ident not in prepared(observer)

    @pytest.mark.parametrize("own", ["", "NO_BACKSLASH_ESCAPES"])
    @pytest.mark.parametrize("mark", ["\\' , '", "' , '", "back\\slash"])
    def test_identifier_under_a_stale_mode_flag(self, make_wendrake, mode_setters, observer,
                                                own, mark):
        # A routine that set the other mode left the reply's flag claiming it.
        d = make_wendrake(debug=False, sql_mode=own)
        ident = mark + uuid.uuid4().hex[:8]
        mode_setters.run(d, "CALL")
        d.startTransXa(ident)
        try:
            d.prepareXa(ident)
            assert ident in prepared(observer)
        finally:
            if ident in prepared(observer):
                d.rollbackXa(ident)
        assert ident not in prepared(observer)

    def test_none_identifier(self, wendrake, observer, xid):
        xid(None)
        wendrake.startTransXa(None)
        assert wendrake._transactionXId is None
        wendrake.prepareXa(None)
        try:
            assert "None" in prepared(observer)
        finally:
            wendrake.rollbackXa(None)

    def test_failed_end_sends_no_prepare(self, wendrake, observer, xid):
        ident = xid()
        wendrake.startTransXa(ident)
        with pytest.raises(pymysql.err.MySQLError):
            wendrake.prepareXa(xid())
        assert wendrake._transactionXId == ident and ident not in prepared(observer)
        wendrake.prepareXa(ident)
        wendrake.rollbackXa(ident)
        assert wendrake._transactionXId is None

    def test_failed_start_records_nothing(self, wendrake, xid):
        ident = xid()
        wendrake.startTransXa(ident)
        try:
            with pytest.raises(pymysql.err.MySQLError):
                wendrake.startTransXa(xid())
            assert wendrake._transactionXId == ident
        finally:
            wendrake.prepareXa(ident)
            wendrake.rollbackXa(ident)

    def test_failed_commit_keeps_the_identifier(self, wendrake, xid):
        ident = xid()
        with pytest.raises(pymysql.err.MySQLError):
            wendrake.commitXa(ident)
        assert wendrake._transactionXId is None
        wendrake.startTransXa(ident)
        with pytest.raises(pymysql.err.MySQLError):
            wendrake.commitXa(xid())
        assert wendrake._transactionXId == ident
        wendrake.prepareXa(ident)
        wendrake.rollbackXa(ident)


class TestPreparedBranchWithoutItsSession:
    """A prepared branch stays on the server when its session ends: the
    driver finishes it on a new session of the same link. An active branch
    ends with its session, so there the driver never reconnects."""

    @pytest.fixture
    def prepared_then_killed(self, wendrake, scratch_table, observer, xid):
        ident = xid()
        wendrake.startTransXa(ident)
        wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        wendrake.prepareXa(ident)
        wendrake.killed_session = wendrake._linkID.thread_id()
        observer.kill(wendrake)
        assert ident in prepared(observer)
        return ident

    def state(self, driver):
        return driver._transactionXId, getattr(driver, "_transactionXaPrepared", None)

    @pytest.mark.parametrize("ending, kept", [("commitXa", ["a"]), ("rollbackXa", [])])
    def test_finished_on_a_new_session(self, wendrake, scratch_table, observer,
                                       prepared_then_killed, ending, kept):
        ident = prepared_then_killed
        link = wendrake._linkID
        getattr(wendrake, ending)(xid=ident)
        assert names(observer, scratch_table) == kept and ident not in prepared(observer)
        assert self.state(wendrake) == (None, None)
        # The same link, opened again: the driver's links stay one.
        assert wendrake._linkID is link and wendrake._linkWrite is link
        assert list(wendrake._links.values()) == [link]
        assert link.thread_id() != wendrake.killed_session
        wendrake.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        assert names(observer, scratch_table) == kept + ["b"]

    def test_a_server_out_of_reach_keeps_the_branch_to_finish_later(
            self, wendrake, scratch_table, observer, prepared_then_killed):
        import socket

        ident = prepared_then_killed
        link = wendrake._linkID
        with socket.socket() as spare:
            spare.bind(("127.0.0.1", 0))
            port, link.port = link.port, spare.getsockname()[1]
            with pytest.raises(pymysql.err.OperationalError):
                wendrake.commitXa(ident)
        assert self.state(wendrake) == (ident, ident)
        assert ident in prepared(observer)
        link.port = port
        wendrake.commitXa(ident)
        assert names(observer, scratch_table) == ["a"] and self.state(wendrake) == (None, None)

    @pytest.mark.parametrize("ending", ["commitXa", "prepareXa"])
    def test_an_active_branch_is_not_moved_to_a_new_session(self, wendrake, scratch_table,
                                                             observer, xid, ending):
        ident = xid()
        wendrake.startTransXa(ident)
        wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        observer.kill(wendrake)
        with pytest.raises(pymysql.err.MySQLError):
            getattr(wendrake, ending)(ident)
        with pytest.raises(pymysql.err.MySQLError):
            wendrake.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        assert wendrake._linkID.open is False and wendrake._transactionXId == ident
        assert names(observer, scratch_table) == [] and ident not in prepared(observer)
        # Rolling back ends it without reaching the server; the driver is
        # free again.
        wendrake.rollbackXa(ident)
        assert self.state(wendrake) == (None, None)
        wendrake.execute("INSERT INTO %s (name) VALUES ('c')" % scratch_table)
        assert names(observer, scratch_table) == ["c"]

    def test_an_active_branch_lost_with_its_session_is_rolled_back(self, wendrake, scratch_table,
                                                                    observer, xid):
        ident = xid()
        wendrake.startTransXa(ident)
        wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        observer.kill(wendrake)
        wendrake.rollbackXa(ident)  # the server dropped it with the session
        assert self.state(wendrake) == (None, None)
        assert wendrake.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table) == 1
        assert names(observer, scratch_table) == ["b"] and ident not in prepared(observer)

    def test_a_new_branch_is_not_taken_for_the_prepared_one(self, wendrake, scratch_table,
                                                            observer, xid):
        # A branch prepared and finished, then a new one started: losing the
        # session now ends the new one, and the driver does not reconnect.
        first, second = xid(), xid()
        wendrake.startTransXa(first)
        wendrake.prepareXa(first)
        wendrake.commitXa(first)
        wendrake.startTransXa(second)
        wendrake.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        observer.kill(wendrake)
        with pytest.raises(pymysql.err.MySQLError):
            wendrake.commitXa(second)
        assert wendrake._linkID.open is False and wendrake._transactionXId == second
