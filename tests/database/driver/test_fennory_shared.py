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
