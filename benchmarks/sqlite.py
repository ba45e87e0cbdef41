"""Speed of `Fennory.query` against direct calls on the database interface.

Times, side by side in one run on one SQLite file, a one-row lookup by
primary key and a 100-row read:
- `Fennory.query` (statement interface, executor, C++ row mapping);
- `DBManager().query`: the same driver reached through the manager (the
  configured default connection and the registry look-up of the calling
  thread's driver, on every call);
- the same statement on the interface the driver loaded (pysqlcipher3 or the
  standard module), `cursor.execute(...).fetchall()` with a plain-Python dict
  row factory: the direct call;
- the standard `sqlite3` module the same way;
- peewee's `execute_sql(...).fetchall()` (rows as tuples) and SQLAlchemy
  Core's `text()` with `.mappings().all()`, where they are installed.

Each timing is the best of several rounds, every round timing all sides in
turn; a ratio is Fennory's time divided by
the other side's, so a ratio below 1 means Fennory is faster.

Then the start-up: a fresh interpreter that imports the database manager
and runs one statement on a SQLite file, against the interpreter's own
start (`python -c pass`), beside the two libraries the helper classes load
when they are imported (loguru for `Log`, dateutil's parser for `Date`) and
the helper package alone; each the best of several runs.

    python benchmarks/sqlite.py [--repeat N]
"""
import argparse
import os
import sqlite3 as standard
import subprocess
import sys
import tempfile
import time
import timeit

ROWS = 1000
ONE = ("SELECT * FROM users WHERE id = ?", [421])
HUNDRED = ("SELECT * FROM users WHERE id > ? ORDER BY id LIMIT 100", [300])


def dict_factory(cursor, row):
    return {column[0]: row[i] for i, column in enumerate(cursor.description)}


def fill(path):
    link = standard.connect(path)
    link.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, email TEXT,"
                 " age INTEGER, score REAL, created TEXT)")
    link.executemany("INSERT INTO users VALUES (?, ?, ?, ?, ?, ?)",
                     [(i, "user %d" % i, "user%d@example.com" % i, 20 + i % 50, i * 1.5,
                       "2026-12-%02d 08:00:00" % (1 + i % 28)) for i in range(1, ROWS + 1)])
    link.commit()
    link.close()


def direct(interface, path):
    link = interface.connect(path, isolation_level=None)
    link.row_factory = dict_factory

    def run(sql, bind):
        cursor = link.cursor()
        rows = cursor.execute(sql, bind).fetchall()
        cursor.close()
        return rows
    return run, link.close


def peewee_side(path):
    try:
        import peewee
    except ImportError:
        return None
    db = peewee.SqliteDatabase(path)
    db.connect()
    return (lambda sql, bind: db.execute_sql(sql, bind).fetchall()), db.close


def sqlalchemy_side(path):
    try:
        import sqlalchemy
    except ImportError:
        return None
    engine = sqlalchemy.create_engine("sqlite:///" + path)
    conn = engine.connect()
    texts = {}

    def run(sql, bind):
        named = texts.get(sql)
        if named is None:
            named = texts[sql] = sqlalchemy.text(sql.replace("?", ":p0", 1).replace("?", ":p1", 1))
        return conn.execute(named, {"p%d" % i: v for i, v in enumerate(bind)}).mappings().all()

    def close():
        conn.close()
        engine.dispose()
    return run, close


def timings(sides, statements, repeat):
    """Best time per call of every side on every statement. The rounds go
    over all sides in turn, so that a slow spell of the machine hits them
    alike."""
    timers = {}
    for label, (run, _) in sides:
        for sql, bind in statements:
            timer = timeit.Timer(lambda run=run, sql=sql, bind=bind: run(sql, bind))
            timers[label, sql] = (timer, timer.autorange()[0])
    best = {key: float("inf") for key in timers}
    for _ in range(repeat):
        for key, (timer, number) in timers.items():
            best[key] = min(best[key], timer.timeit(number) / number)
    return {label: [best[label, sql] for sql, _ in statements] for label, _ in sides}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="torvelo-bench-")
    os.environ["DATA_PATH"] = folder
    path = os.path.join(folder, "bench.db")
    fill(path)

    from Torvelo.database.driver import fennory
    driver = fennory.Fennory({"database": "bench.db", "trigger_sql": False})

    from Torvelo.database.ketheran import DBManager
    from Torvelo.helper import Config

    Config.load({"database": {"default": "bench", "connections": {
        "bench": {"type": "sqlite", "database": "bench.db", "trigger_sql": False}}}})
    manager = DBManager()

    sides = [("Fennory.query", (driver.query, driver.close)),
             ("DBManager().query", (manager.query, manager.close))]
    interface = fennory.sqlite3
    sides.append(("direct (%s)" % interface.__name__, direct(interface, path)))
    if interface is not standard:
        sides.append(("direct (sqlite3)", direct(standard, path)))
    missing = []
    for label, make in [("peewee execute_sql", peewee_side),
                        ("SQLAlchemy text()", sqlalchemy_side)]:
        side = make(path)
        if side is None:
            missing.append(label)
        else:
            sides.append((label, side))

    for name, (sql, bind) in [("one row", ONE), ("100 rows", HUNDRED)]:
        expected = len(driver.query(sql, bind))
        for label, (run, _) in sides[1:]:
            assert len(run(sql, bind)) == expected, label
    assert manager.connect() is not driver and len(manager.query(*ONE)) == 1

    print("SQLite file, %d rows; %s; best of %d runs" % (ROWS, interface.__name__, args.repeat))
    header = "%-32s %14s %14s" % ("", "one row (us)", "100 rows (us)")
    print(header)
    print("-" * len(header))
    times = timings(sides, [ONE, HUNDRED], args.repeat)
    for label, _ in sides:
        print("%-32s %14.2f %14.2f" % (label, times[label][0] * 1e6, times[label][1] * 1e6))
    print()
    print("Fennory.query time / other side's time (below 1: Fennory is faster)")
    ours = times["Fennory.query"]
    for label, (_, _) in sides[2:]:
        print("%-32s %14.2f %14.2f" % ("vs " + label, ours[0] / times[label][0],
                                        ours[1] / times[label][1]))
    for label in missing:
        print("%s skipped: not installed" % label)
    print()
    managed = times["DBManager().query"]
    print("DBManager().query time / Fennory.query time (aim: at most 1.10)")
    print("%-32s %14.2f %14.2f" % ("", managed[0] / ours[0], managed[1] / ours[1]))

    for _, (_, close) in sides:
        close()

    print()
    startup(folder, args.repeat)
    return 0


STARTUP = """
from Torvelo.database.ketheran import DBManager
from Torvelo.helper import Config
Config.load({"database": {"default": "app", "connections": {
    "app": {"type": "sqlite", "database": "bench.db", "trigger_sql": False}}}})
assert DBManager().query("SELECT 1 AS one") == [{"one": 1}]
"""


def startup(folder, repeat):
    """Wall time of fresh interpreters: bare, with the helpers imported, and
    with the manager imported and one statement run on the SQLite file."""
    env = dict(os.environ, DATA_PATH=folder)

    def best(code):
        times = []
        for _ in range(max(repeat, 5)):
            started = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], env=env, check=True, stdout=subprocess.DEVNULL)
            times.append(time.perf_counter() - started)
        return min(times)

    bare = best("pass")
    libraries = best("import loguru, dateutil.parser")
    helpers = best("import Torvelo.helper")
    ready = best(STARTUP)
    print("Start-up of a fresh interpreter (best of %d runs)" % max(repeat, 5))
    print("%-46s %8.1f ms" % ("python -c pass", bare * 1e3))
    print("%-46s %8.1f ms  (+%.1f ms)" % ("import loguru, dateutil.parser (used at load)",
                                          libraries * 1e3, (libraries - bare) * 1e3))
    print("%-46s %8.1f ms  (+%.1f ms)" % ("import Torvelo.helper", helpers * 1e3, (helpers - bare) * 1e3))
    print("%-46s %8.1f ms  (+%.1f ms; aim: +50 ms at most)" % (
        "DBManager and one SQLite statement", ready * 1e3, (ready - bare) * 1e3))
    print("of which beyond the helpers: %.1f ms" % ((ready - helpers) * 1e3))
    if any("editable" in name.lower() for name in sys.modules):
        print("(an editable install: its import hook adds to every start; measure a plain install)")


if __name__ == "__main__":
    sys.exit(main())
