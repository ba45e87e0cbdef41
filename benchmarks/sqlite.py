"""Speed of the SQLite driver against the raw database interface, side by side.

On SQLite files on a memory file system (/dev/shm where there is one), so
that the driver's own work shows rather than the disk's:
- a one-row lookup by primary key: `Fennory.query` against the loaded
  interface (pysqlcipher3, else the standard module) with a plain-Python dict
  row factory; `DBManager().query` against `Fennory.query`;
- 1,000 single-row inserts inside one `with db.transaction():` of a
  `DBManager` against the interface doing BEGIN, 1,000 inserts, COMMIT;
- a nested scope round trip, two nested `db.transaction()` around one insert,
  against BEGIN, SAVEPOINT, insert, RELEASE, COMMIT on the interface;
- each also against peewee's `execute_sql` and SQLAlchemy Core's `text()`
  doing the same work, where they are installed (`pip install ".[bench]"`).

Every round times every side in turn; a ratio is taken within each round and
its median and spread (lowest-highest) over the rounds are printed. The
progress lines the manager prints go to os.devnull while timing.

Then the start-up: a fresh interpreter that imports the database manager
and runs one statement on a SQLite file, against the interpreter's own
start (`python -c pass`).

    python benchmarks/sqlite.py [--rounds N] [--no-startup]
"""
import argparse
import contextlib
import os
import sqlite3 as standard
import subprocess
import sys
import tempfile
import time

from sidebyside import compare

ROWS = 1000
ONE = ("SELECT * FROM users WHERE id = ?", [421])
INSERT = "INSERT INTO %s (who, n) VALUES (?, ?)"


def dict_factory(cursor, row):
    return {column[0]: row[i] for i, column in enumerate(cursor.description)}


def fill(path):
    link = standard.connect(path)
    link.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, email TEXT,"
                 " age INTEGER, score REAL, created TEXT)")
    link.executemany("INSERT INTO users VALUES (?, ?, ?, ?, ?, ?)",
                     [(i, "user %d" % i, "user%d@example.com" % i, 20 + i % 50, i * 1.5,
                       "2026-12-%02d 08:00:00" % (1 + i % 28)) for i in range(1, ROWS + 1)])
    for side in ("ours", "raw", "peewee", "sqlalchemy"):
        link.execute("CREATE TABLE log_%s (id INTEGER PRIMARY KEY, who TEXT, n INTEGER)" % side)
    link.commit()
    link.close()


class Raw:
    """The loaded interface used directly, in autocommit mode."""

    def __init__(self, interface, path):
        self.link = interface.connect(path, isolation_level=None)
        self.link.row_factory = dict_factory

    def lookup(self):
        cursor = self.link.cursor()
        rows = cursor.execute(*ONE).fetchall()
        cursor.close()
        return rows

    def inserts(self):
        link = self.link
        link.execute("BEGIN")
        for n in range(1000):
            link.execute(INSERT % "log_raw", ("raw", n))
        link.execute("COMMIT")

    def nested(self):
        link = self.link
        link.execute("BEGIN")
        link.execute("SAVEPOINT s1")
        link.execute(INSERT % "log_raw", ("raw", 0))
        link.execute("RELEASE s1")
        link.execute("COMMIT")


def peewee_side(path):
    try:
        import peewee
    except ImportError:
        return None
    db = peewee.SqliteDatabase(path)
    db.connect()
    sql = INSERT % "log_peewee"

    def inserts():
        with db.atomic():
            for n in range(1000):
                db.execute_sql(sql, ("peewee", n))

    def nested():
        with db.atomic():
            with db.atomic():
                db.execute_sql(sql, ("peewee", 0))

    return {"lookup": lambda: db.execute_sql(*ONE).fetchall(), "inserts": inserts,
            "nested": nested}


def sqlalchemy_side(path):
    try:
        import sqlalchemy
    except ImportError:
        return None
    engine = sqlalchemy.create_engine("sqlite:///" + path)
    reader, conn = engine.connect(), engine.connect()
    lookup_text = sqlalchemy.text("SELECT * FROM users WHERE id = :id")
    insert_text = sqlalchemy.text("INSERT INTO log_sqlalchemy (who, n) VALUES (:who, :n)")

    def inserts():
        with conn.begin():
            for n in range(1000):
                conn.execute(insert_text, {"who": "sqlalchemy", "n": n})

    def nested():
        with conn.begin():
            with conn.begin_nested():
                conn.execute(insert_text, {"who": "sqlalchemy", "n": 0})

    return {"lookup": lambda: reader.execute(lookup_text, {"id": ONE[1][0]}).mappings().all(),
            "inserts": inserts, "nested": nested}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--no-startup", action="store_true")
    args = parser.parse_args()

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    folder = tempfile.mkdtemp(prefix="torvelo-bench-", dir=base)
    os.environ["DATA_PATH"] = folder
    path = os.path.join(folder, "bench.db")
    fill(path)

    from Torvelo.database.driver import fennory
    from Torvelo.database.ketheran import DBManager
    from Torvelo.helper import Config

    driver = fennory.Fennory({"database": "bench.db", "trigger_sql": False})
    Config.load({"database": {"default": "bench", "connections": {
        "bench": {"type": "sqlite", "database": "bench.db", "trigger_sql": False}}}})
    db = DBManager()
    raw = Raw(fennory.sqlite3, path)
    others = [(name, make(path)) for name, make in [("peewee execute_sql", peewee_side),
                                                   ("SQLAlchemy text()", sqlalchemy_side)]]
    missing = [name for name, side in others if side is None]
    others = [(name, side) for name, side in others if side is not None]

    def ours_inserts():
        with db.transaction():
            for n in range(1000):
                db.execute(INSERT % "log_ours", ["ours", n])

    def ours_nested():
        with db.transaction():
            with db.transaction():
                db.execute(INSERT % "log_ours", ["ours", 0])

    devnull = open(os.devnull, "w")
    with contextlib.redirect_stdout(devnull):
        assert driver.query(*ONE) == raw.lookup() == db.query(*ONE)
        assert db.connect() is not driver

    interface = fennory.sqlite3.__name__
    print("SQLite %s on %s; %d rounds; median ratio (lowest-highest)\n"
          % (interface, "a memory file system" if base else "disk", args.rounds))
    works = [
        ("one-row lookup", {"Fennory.query": lambda: driver.query(*ONE),
                            "DBManager().query": lambda: db.query(*ONE),
                            "raw": raw.lookup},
         [("Fennory.query", "raw"), ("DBManager().query", "Fennory.query")], "lookup"),
        ("1,000 inserts in one transaction", {"db.transaction()": ours_inserts, "raw": raw.inserts},
         [("db.transaction()", "raw")], "inserts"),
        ("nested scope round trip", {"db.transaction() x2": ours_nested, "raw": raw.nested},
         [("db.transaction() x2", "raw")], "nested"),
    ]
    compare(works, others, args.rounds, devnull)
    for name in missing:
        print("%s skipped: not installed" % name)

    with contextlib.redirect_stdout(devnull):
        driver.close()
        db.close()
    devnull.close()
    if not args.no_startup:
        startup(folder, 5)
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
