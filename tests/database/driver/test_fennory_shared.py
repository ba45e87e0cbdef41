"""One SQLite driver shared by several threads (`check_same_thread` off)."""
import subprocess
import sys
import textwrap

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
