"""One MySQL driver used by several threads: a close, at the end of the thread
that made the driver or from any other thread, waits for a statement in
progress on it, and that statement returns its rows."""
import threading
import time
import uuid

import pytest

pymysql = pytest.importorskip("pymysql")

from Torvelo.database.ketheran import DBManager  # noqa: E402

ENDED = "数据库已结束当前事务"

# A statement that waits while the observer holds the user lock, then sends
# rows enough that the client reads them in many pieces: a close between two
# of them would cut the answer short.
LONG = "SELECT seq, GET_LOCK(?, 30) AS got FROM seq_1_to_10000"
ROWS = [{"seq": n, "got": 1} for n in range(1, 10001)]


@pytest.fixture
def held_lock(observer):
    """(name, release): a user lock the observer holds, and what lets go of it."""
    name = "tv_lock_%s" % uuid.uuid4().hex[:10]
    assert observer.rows("SELECT GET_LOCK(%s, 0) AS got", (name,)) == [{"got": 1}]

    def release():
        observer.rows("SELECT RELEASE_LOCK(%s)", (name,))

    yield name, release
    release()


def session_of(driver):
    return driver.query("SELECT CONNECTION_ID() AS id")[0]["id"]


def wait_until_waiting(observer, session):
    """Returns once the session's statement waits for the user lock."""
    deadline = time.monotonic() + 10
    while not observer.rows("SELECT ID FROM information_schema.PROCESSLIST "
                            "WHERE ID = %s AND INFO LIKE 'SELECT seq, GET_LOCK%%'", (session,)):
        assert time.monotonic() < deadline, "the statement never reached the server"
        time.sleep(0.002)


def caught(fn):
    try:
        return fn()
    except Exception as e:  # handed back to the test
        return e


def still_waiting(thread):
    """Whether `thread`, closing a driver, is still at it a moment later."""
    thread.join(0.3)
    return thread.is_alive()


@pytest.mark.parametrize("maker_kept", ["registered", "replaced"])
def test_the_makers_end_waits_for_a_statement_of_the_thread_it_handed_the_driver_to(
        db_config, registry, mysql_conf, observer, held_lock, maker_kept):
    lock, release = held_lock
    db_config("mysql", mysql=dict(mysql_conf, trigger_sql=False))
    m = DBManager()
    seen, handed_on = {}, threading.Event()

    def work(driver):
        seen["rows"] = caught(lambda: driver.query(LONG, [lock]))

    def maker():
        driver = seen["driver"] = m.connect()
        seen["session"] = session_of(driver)
        if maker_kept == "replaced":
            m.connect(force=True)
        worker = seen["worker"] = threading.Thread(target=work, args=(driver,))
        worker.start()
        wait_until_waiting(observer, seen["session"])
        handed_on.set()

    made = threading.Thread(target=maker)
    made.start()
    assert handed_on.wait(30)
    try:
        assert still_waiting(made), "the driver was closed under the statement"
    finally:
        release()
        made.join()
        seen["worker"].join()
    driver = seen["driver"]
    try:
        assert seen["rows"] == ROWS
        assert driver._linkID is None and driver._links == {}
        assert session_of(driver) != seen["session"]
    finally:
        driver.close()


@pytest.mark.parametrize("inside", [False, True], ids=["outside a transaction",
                                                       "inside a transaction"])
def test_a_close_from_another_thread_waits_for_the_statement(
        make_wendrake, observer, held_lock, scratch_table, inside):
    lock, release = held_lock
    d = make_wendrake(trigger_sql=False)
    session = session_of(d)
    insert = "INSERT INTO %s (name) VALUES ('inside')" % scratch_table
    seen, closed = {}, threading.Event()

    def work():
        if inside:
            d.startTrans()
            d.execute(insert)
        seen["rows"] = caught(lambda: d.query(LONG, [lock]))
        assert closed.wait(30)
        seen["next"] = caught(lambda: session_of(d))
        if inside:
            seen["commit"] = caught(d.commit)
            d.rollback()
            seen["after rollback"] = session_of(d)

    worker = threading.Thread(target=work)
    worker.start()
    wait_until_waiting(observer, session)
    closer = threading.Thread(target=d.close)
    closer.start()
    try:
        assert still_waiting(closer), "the driver was closed under the statement"
    finally:
        release()
        closer.join()
        closed.set()
        worker.join()
    assert seen["rows"] == ROWS
    if inside:
        for step in ("next", "commit"):
            assert isinstance(seen[step], pymysql.err.OperationalError), step
            assert ENDED in str(seen[step]), step
        assert seen["after rollback"] != session
        assert (d._transTimes, d._isTransactionBegin) == (0, False)
        assert observer.rows("SELECT name FROM %s" % scratch_table) == []
    else:
        assert seen["next"] != session
