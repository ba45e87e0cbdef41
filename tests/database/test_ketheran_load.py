"""Many threads through one manager: 16 threads x 500 statements on SQLite and
on MariaDB. Every row written is there, no two threads ever share a driver,
and nothing is left behind (registry entries, drivers, open files)."""
import gc
import os
import threading
import uuid
import weakref

import pytest

import Torvelo.database.ketheran as ketheran
from Torvelo.database.ketheran import DBManager
from Torvelo.helper import Config

THREADS = 16
STATEMENTS = 500


def open_files():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(params=["sqlite", "mysql"])
def table(request, db_config, registry, sqlite_conf):
    name = "load_%s" % uuid.uuid4().hex[:12]
    if request.param == "sqlite":
        db_config("sqlite", sqlite=sqlite_conf)
    else:
        db_config("mysql", mysql=request.getfixturevalue("mysql_conf"))
    m = DBManager()
    m.execute("CREATE TABLE %s (thread INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (thread, n))" % name)
    m.close()
    yield name
    m.execute("DROP TABLE %s" % name)
    m.close()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc to count open files")
def test_sixteen_threads_through_one_manager(table, capsys):
    m = DBManager()
    files_before = open_files()
    all_connected = threading.Barrier(THREADS)
    drivers, idents, errors = {}, {}, []

    def work(i):
        try:
            d = m.connect()
            drivers[i], idents[i] = d, threading.get_ident()
            all_connected.wait()
            for n in range(STATEMENTS - 1):
                if m.execute("INSERT INTO %s (thread, n) VALUES (?, ?)" % table, [i, n]) != 1:
                    errors.append((i, n, m.getLastError()))
                if n % 50 == 0 and m.connect() is not d:
                    errors.append((i, n, "driver changed"))
            count = m.query("SELECT COUNT(*) AS c FROM %s WHERE thread = ?" % table, [i])
            if count != [{"c": STATEMENTS - 1}]:
                errors.append((i, "count", count))
            all_connected.wait()
            m.close()
        except BaseException as e:  # reported by the test
            errors.append((i, e))
            all_connected.abort()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    capsys.readouterr()

    assert errors == []
    assert len({id(d) for d in drivers.values()}) == THREADS
    rows = m.query("SELECT thread, n FROM %s" % table)
    assert sorted((r["thread"], r["n"]) for r in rows) == [
        (i, n) for i in range(THREADS) for n in range(STATEMENTS - 1)]

    # the workers' entries and the records of who made them are gone
    name = Config.get("database.default")
    worker_keys = {"%s_%d" % (name, ident) for ident in idents.values()}
    assert worker_keys & set(DBManager._DBManager__CONNECTORS) == set()
    assert worker_keys & set(ketheran._owners) == set()
    assert all(d._linkID is None and d._links == {} for d in drivers.values())

    gone = [weakref.ref(d) for d in drivers.values()]
    drivers.clear()
    gc.collect()
    assert [ref for ref in gone if ref() is not None] == []
    m.close()
    assert open_files() <= files_before
