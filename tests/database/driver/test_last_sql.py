"""The SQLite driver's last SQL: the text SQLite traced for the last statement
started on any of its links, exactly what the interface's own trace hook is
given."""
import gc
import sqlite3 as standard
import threading
import types

import pytest

from Torvelo.database.driver import fennory as module

STATEMENTS = [
    ("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b, c)", None),
    ("CREATE TABLE seen (what)", None),
    ("CREATE TRIGGER t_added AFTER INSERT ON t BEGIN INSERT INTO seen VALUES ('added'); END", None),
    ("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", [1.25, "it's \u00fc -- not a comment", None]),
    ("UPDATE t SET c = ? WHERE id = ?", [b"\x00\xff", 1]),
    ("SELECT * FROM t WHERE a > ? AND b LIKE ?", [-7, "%'%"]),
    ("SELECT ? AS big, ? AS small", [2 ** 62, 1e-300]),
    ("DELETE FROM t WHERE b = :b", {"b": "nobody"}),
]


def hook_texts(interface, path):
    """The last text the interface's own hook was given after each statement."""
    link = interface.connect(str(path), isolation_level=None)
    seen = []
    link.set_trace_callback(seen.append)
    texts = []
    for sql, bind in STATEMENTS:
        link.execute(sql, bind or ()).fetchall()
        texts.append(seen[-1])
    link.close()
    return texts


def test_each_statement_leaves_the_hooks_text(make_fennory, interface, tmp_path):
    driver = make_fennory()
    got = []
    for sql, bind in STATEMENTS:
        run = driver.query if sql.startswith("SELECT") else driver.execute
        run(sql, bind)
        got.append(driver.getLastSql())
    assert got == hook_texts(interface, tmp_path / "hooked.db")


def test_transaction_steps_and_statements_run_on_the_link_are_traced(make_fennory, interface):
    driver = make_fennory()
    driver.execute("CREATE TABLE t (n INTEGER)")
    driver.startTrans()
    driver.startTrans()
    assert driver.getLastSql() == "SAVEPOINT trans2"
    driver.commit()
    driver.commit()
    assert driver.getLastSql() == "COMMIT"
    driver.getConnection().execute("SELECT 42 AS n")
    assert driver.getLastSql() == "SELECT 42 AS n"


def test_a_failure_outside_a_transaction_names_the_statement_with_its_values(make_fennory, capsys):
    driver = make_fennory()
    driver.execute("CREATE TABLE t (n INTEGER UNIQUE)")
    driver.execute("INSERT INTO t VALUES (?)", [1])
    assert driver.execute("INSERT INTO t VALUES (?)", [1]) is None
    assert driver.getLastSql() == "INSERT INTO t VALUES (1)"
    assert "UNIQUE" in capsys.readouterr().err
    # a text set on the driver is not overwritten by what was traced before it
    driver._Fennory__trace_sql("set by hand")
    assert driver.getLastSql() == "set by hand"


def test_each_driver_keeps_its_own_last_sql(make_fennory):
    first, second = make_fennory(), make_fennory(database="other.db")
    first.query("SELECT 1 AS one")
    second.query("SELECT 2 AS two")
    assert (first.getLastSql(), second.getLastSql()) == ("SELECT 1 AS one", "SELECT 2 AS two")
    first.close()
    assert first.getLastSql() == "SELECT 1 AS one"


def test_a_link_outlives_its_driver(make_fennory):
    driver = make_fennory()
    link = driver.getConnection()
    driver.query("SELECT 1")
    del driver
    gc.collect()
    assert link.execute("SELECT 3 AS n").fetchall() == [{"n": 3}]
    link.close()


def test_a_trace_turned_off_on_the_link_records_nothing_more(make_fennory):
    driver = make_fennory()
    driver.query("SELECT 1 AS before")
    driver.getConnection().set_trace_callback(None)
    driver.query("SELECT 2 AS after")
    assert driver.getLastSql() == "SELECT 1 AS before"


def test_threads_sharing_a_driver_leave_one_whole_statement(make_fennory):
    driver = make_fennory(check_same_thread=False)
    driver.execute("CREATE TABLE t (who TEXT, n INTEGER)")
    texts = {"INSERT INTO t VALUES ('w%d', %d)" % (w, n) for w in range(4) for n in range(200)}

    def work(w):
        for n in range(200):
            driver.execute("INSERT INTO t VALUES (?, ?)", ["w%d" % w, n])

    threads = [threading.Thread(target=work, args=(w,)) for w in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert driver.getLastSql() in texts
    assert driver.value("SELECT COUNT(*) AS c FROM t", "c") == 800


def test_an_interface_of_unknown_make_is_traced_by_its_own_hook(make_fennory, monkeypatch):
    other = types.ModuleType("other_sqlite")
    other.__dict__.update({name: getattr(standard, name) for name in dir(standard)
                           if not name.startswith("__")})
    monkeypatch.setattr(module, "sqlite3", other)
    driver = make_fennory()
    driver.query("SELECT ? AS n", ["it's"])
    assert driver.getLastSql() == "SELECT 'it''s' AS n"
    assert not hasattr(driver, "_traceRecord")


def test_drivers_made_in_a_native_thread_and_in_a_forked_child_trace_their_own(make_fennory, data_dir,
                                                                               wait_for_sole_thread):
    """The handle a connect opens is caught per thread, and what the parent
    process learnt of the interface serves a forked child."""
    import _thread
    import os

    parent = make_fennory()
    parent.query("SELECT 'parent' AS who")
    done, seen = threading.Event(), []

    def work():
        try:
            driver = module.Fennory({"database": "native.db"})
            driver.query("SELECT ? AS who", ["native"])
            seen.append(driver.getLastSql())
            driver.close()
        finally:
            done.set()

    _thread.start_new_thread(work, ())
    assert done.wait(30)
    assert seen == ["SELECT 'native' AS who"]

    wait_for_sole_thread()  # the native thread may still be ending
    pid = os.fork()
    if pid == 0:  # the child reports through its exit status only
        code = 1
        try:
            driver = module.Fennory({"database": "child.db"})
            driver.query("SELECT ? AS who", ["child"])
            code = 0 if driver.getLastSql() == "SELECT 'child' AS who" else 2
            driver.close()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert parent.getLastSql() == "SELECT 'parent' AS who"
