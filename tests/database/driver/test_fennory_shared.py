"""One SQLite driver shared by several threads (`check_same_thread` off)."""
import contextlib
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

SCRIPT = textwrap.dedent("""
    import contextlib, io, sys, threading
    from Torvelo.database.driver.fennory import Fennory

    driver = Fennory({"database": sys.argv[1], "check_same_thread": False, "timeout": 30})
    with contextlib.redirect_stdout(io.StringIO()):
        driver.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, who INTEGER, n INTEGER)")

    def work(who):
        for n in range(200):
            driver.execute("INSERT INTO t (who, n) VALUES (?, ?)", [who, n])
            assert driver.fetchone("SELECT n FROM t WHERE who = ? AND n = ?", [who, n]) == {"n": n}
            driver.query("SELECT COUNT(*) AS c FROM t")

    with contextlib.redirect_stdout(io.StringIO()):
        threads = [threading.Thread(target=work, args=(who,)) for who in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(driver.value("SELECT COUNT(*) AS c FROM t", "c"), file=sys.stderr)
""")


@pytest.mark.parametrize("interface", ["pysqlcipher3", "sqlite3"])
def test_threads_sharing_a_driver_never_hang(tmp_path, interface):
    if interface == "pysqlcipher3":
        pytest.importorskip("pysqlcipher3")
    script = SCRIPT
    if interface == "sqlite3":
        # The driver module takes the standard interface when pysqlcipher3 is missing.
        script = "import sys; sys.modules['pysqlcipher3'] = None\n" + script
    try:
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "shared.db")],
                              capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail("threads sharing one driver hung")
    assert done.returncode == 0, done.stderr
    assert done.stderr.strip().splitlines()[-1] == "800"


# A thread makes a SQLite driver through the manager, hands it to a worker
# and ends while the worker is inside a statement on it: the close at the
# maker's end waits for that statement. The maker may also have replaced the
# driver it handed over (`connect(force=True)`): that one is closed too.
HANDED_OVER = textwrap.dedent("""
    import os, sys, threading
    os.environ["DATA_PATH"] = sys.argv[1]
    from Torvelo.helper import Config
    from Torvelo.database.ketheran import DBManager

    Config.load({"database": {"default": "db", "connections": {"db": {
        "type": "sqlite", "database": "app.db", "check_same_thread": False,
        "trigger_sql": False}}}})
    m = DBManager()
    SLOW = ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300000) "
            "SELECT COUNT(*) AS k FROM c")
    replace = sys.argv[2] == "replaced"

    for _ in range(10):
        inside, counts = threading.Event(), []

        def work(driver):
            for _ in range(4):
                inside.set()
                counts.append(driver.query(SLOW)[0]["k"])

        def maker():
            driver = m.connect()
            if replace:
                m.connect(force=True)
            worker = threading.Thread(target=work, args=(driver,))
            worker.start()
            inside.wait()
            return worker

        box = []
        t = threading.Thread(target=lambda: box.append(maker()))
        t.start()
        t.join()
        box[0].join()
        assert counts == [300000] * 4, counts
    print("done", file=sys.stderr)
""")


@pytest.mark.parametrize("maker_kept", ["registered", "replaced"])
@pytest.mark.parametrize("interface", ["pysqlcipher3", "sqlite3"])
def test_the_makers_end_waits_for_a_statement_of_the_thread_it_handed_the_driver_to(
        tmp_path, interface, maker_kept):
    if interface == "pysqlcipher3":
        pytest.importorskip("pysqlcipher3")
    script = HANDED_OVER
    if interface == "sqlite3":
        script = "import sys; sys.modules['pysqlcipher3'] = None\n" + script
    try:
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path), maker_kept],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the close at the maker's end hung")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stderr.strip().splitlines()[-1] == "done"


# ---------------------------------------------------------------------------
# One transaction at a time
# ---------------------------------------------------------------------------

OTHER_THREAD = "连接上已有另一线程（ident \\d+）开启的事务，当前线程不能在其中开启事务"


@pytest.fixture
def shared(interface, make_fennory, capsys):
    """A SQLite driver threads may share, with a table `t (who, n)`."""
    driver = make_fennory(check_same_thread=False, timeout=30, trigger_sql=False)
    driver.execute("CREATE TABLE t (who INTEGER, n INTEGER)")
    capsys.readouterr()
    return driver


def on_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # handed back to the test
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box


@pytest.mark.parametrize("a_ends_by", ["commit", "rollback"])
def test_another_threads_scope_is_refused_while_one_is_open(shared, peek, a_ends_by):
    from Torvelo.database.driver.transaction.transaction import Transaction

    def b_scope():
        with Transaction(shared):
            shared.execute("INSERT INTO t VALUES (2, 1)")

    with pytest.raises(ZeroDivisionError) if a_ends_by == "rollback" else contextlib.nullcontext():
        with Transaction(shared):
            shared.execute("INSERT INTO t VALUES (1, 1)")
            with Transaction(shared):  # nesting in the owning thread is as before
                shared.execute("INSERT INTO t VALUES (1, 2)")
            b = on_thread(b_scope)
            assert "value" not in b
            assert isinstance(b["error"], shared._linkID.OperationalError)
            assert re.fullmatch(OTHER_THREAD, str(b["error"]))
            assert shared._transTimes == 1
            if a_ends_by == "rollback":
                1 / 0
    kept = [(1, 1), (1, 2)] if a_ends_by == "commit" else []
    assert sorted(peek().execute("SELECT who, n FROM t").fetchall()) == kept
    # once A's transaction is over, B begins its own
    assert "error" not in on_thread(b_scope)
    assert sorted(peek().execute("SELECT who, n FROM t").fetchall()) == kept + [(2, 1)]


def test_the_owner_noted_is_the_thread_that_began(shared):
    from Torvelo.database.driver.transaction.transaction import Transaction

    with Transaction(shared):  # this thread began last
        assert shared._transactionThread == threading.get_ident()
    inside, leave = threading.Event(), threading.Event()

    def b_scope():
        with Transaction(shared):
            inside.set()
            assert leave.wait(30)

    b = threading.Thread(target=b_scope)
    b.start()
    try:
        assert inside.wait(30)
        assert shared._transactionThread == b.ident
        with pytest.raises(shared._linkID.OperationalError, match=OTHER_THREAD):
            shared.startTrans()
    finally:
        leave.set()
        b.join()
    assert shared._transactionThread is None and shared._transTimes == 0


def test_threads_taking_turns_keep_every_row(shared, peek):
    from Torvelo.database.driver.transaction.transaction import Transaction

    refused = []

    def work(who):
        for n in range(40):
            while True:
                try:
                    with Transaction(shared):
                        shared.execute("INSERT INTO t VALUES (?, ?)", [who, n])
                        shared.execute("INSERT INTO t VALUES (?, ?)", [who, -n])
                    break
                except shared._linkID.OperationalError as e:
                    assert re.fullmatch(OTHER_THREAD, str(e)), e
                    refused.append(who)
                    time.sleep(0.0005)

    threads = [threading.Thread(target=work, args=(who,)) for who in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert peek().execute("SELECT COUNT(*) FROM t").fetchone()[0] == 8 * 40 * 2
    assert refused  # the threads did meet


def test_a_statement_waiting_behind_a_close_finds_the_transaction_ended(shared, peek, capsys):
    """Inside a transaction, thread A runs a long statement; meanwhile B sends
    an insert and C closes the driver, both waiting for A. Whichever of them
    goes first, B's row is never committed: before the close it lands in the
    transaction the close ends, after it B gets the ended error."""
    slow = ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200000) "
            "SELECT COUNT(*) AS k FROM c")
    outcomes = set()
    for n in range(24):
        shared.startTrans()
        shared.execute("INSERT INTO t VALUES (0, ?)", [n])
        refused = shared._linkID.OperationalError
        inside = threading.Event()

        def a():
            inside.set()
            shared.query(slow)

        def b():
            try:
                shared.execute("INSERT INTO t VALUES (2, ?)", [n])
                outcomes.add("before the close")
            except refused as e:
                outcomes.add("after the close" if "数据库已结束当前事务" in str(e) else repr(e))

        threads = [threading.Thread(target=a)]
        threads[0].start()
        assert inside.wait(30)
        time.sleep(0.02)
        threads += [threading.Thread(target=shared.close), threading.Thread(target=b)]
        for t in threads[1:]:
            t.start()
            time.sleep(0.002 * (n % 3))
        for t in threads:
            t.join()
        shared.rollback()
        assert peek().execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0, n
    capsys.readouterr()
    assert outcomes and outcomes <= {"before the close", "after the close"}, outcomes
