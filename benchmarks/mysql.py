"""Speed of the MySQL driver against PyMySQL itself, side by side.

On a scratch table of the test server:
- an insert outside a transaction: `Wendrake.execute` against a PyMySQL
  connection in autocommit mode running the same statement;
- a one-row lookup by primary key: `Wendrake.query` against PyMySQL's
  `DictCursor` (one cursor per statement, as the driver uses);
- `DBManager().query` against `Wendrake.query`;
- each also against peewee's `execute_sql` and SQLAlchemy Core's `text()`
  doing the same work, where they are installed (`pip install ".[bench]"`).

Every round times every side in turn; a ratio is taken within each round and
its median and spread (lowest-highest) over the rounds are printed. The
driver's progress line per statement goes to os.devnull while timing.

The server is the one the tests use: 127.0.0.1:3306, user root, no password,
database test, or the TORVELO_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and
_DATABASE environment variables.

    python benchmarks/mysql.py [--rounds N]
"""
import argparse
import contextlib
import os
import sys
import uuid

import pymysql
from pymysql.cursors import DictCursor

from sidebyside import compare


def settings():
    env = os.environ.get
    return {
        "host": env("TORVELO_TEST_MYSQL_HOST", "127.0.0.1"),
        "port": int(env("TORVELO_TEST_MYSQL_PORT", "3306")),
        "username": env("TORVELO_TEST_MYSQL_USER", "root"),
        "password": env("TORVELO_TEST_MYSQL_PASSWORD", ""),
        "database": env("TORVELO_TEST_MYSQL_DATABASE", "test"),
    }


def peewee_side(s, table):
    try:
        import peewee
    except ImportError:
        return None
    db = peewee.MySQLDatabase(s["database"], host=s["host"], port=s["port"], user=s["username"],
                              password=s["password"], autocommit=True)
    db.connect()
    return {"insert": lambda: db.execute_sql("INSERT INTO %s (name) VALUES (%%s)" % table, ("p",)),
            "lookup": lambda: db.execute_sql("SELECT * FROM %s WHERE id = %%s" % table,
                                             (42,)).fetchall()}


def sqlalchemy_side(s, table):
    try:
        import sqlalchemy
    except ImportError:
        return None
    url = "mysql+pymysql://%s:%s@%s:%d/%s" % (s["username"], s["password"], s["host"], s["port"],
                                             s["database"])
    engine = sqlalchemy.create_engine(url, isolation_level="AUTOCOMMIT")
    conn = engine.connect()
    insert = sqlalchemy.text("INSERT INTO %s (name) VALUES (:name)" % table)
    lookup = sqlalchemy.text("SELECT * FROM %s WHERE id = :id" % table)
    return {"insert": lambda: conn.execute(insert, {"name": "s"}),
            "lookup": lambda: conn.execute(lookup, {"id": 42}).mappings().all()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    args = parser.parse_args()

    from Torvelo.database.driver.wendrake import Wendrake
    from Torvelo.database.ketheran import DBManager
    from Torvelo.helper import Config

    s = settings()
    raw = pymysql.connect(host=s["host"], port=s["port"], user=s["username"],
                          password=s["password"], database=s["database"], charset="utf8",
                          autocommit=True, cursorclass=DictCursor)
    table = "tv_bench_%s" % uuid.uuid4().hex[:8]
    with raw.cursor() as cursor:
        cursor.execute("CREATE TABLE %s (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40),"
                       " price DECIMAL(10,2), created DATETIME)" % table)
        cursor.executemany("INSERT INTO %s (name, price, created) VALUES (%%s, %%s, NOW())" % table,
                           [("name %d" % i, i * 1.25) for i in range(1, 201)])

    devnull = open(os.devnull, "w")
    try:
        with contextlib.redirect_stdout(devnull):
            driver = Wendrake(dict(s))
            Config.load({"database": {"default": "bench",
                                      "connections": {"bench": dict(s, type="mysql")}}})
            db = DBManager()

        def raw_insert():
            with raw.cursor() as cursor:
                cursor.execute("INSERT INTO %s (name) VALUES (%%s)" % table, ("r",))
                return cursor.rowcount

        def raw_lookup():
            with raw.cursor() as cursor:
                cursor.execute("SELECT * FROM %s WHERE id = %%s" % table, (42,))
                return cursor.fetchall()

        insert = "INSERT INTO %s (name) VALUES (?)" % table
        lookup = "SELECT * FROM %s WHERE id = ?" % table
        others = [(name, make(s, table)) for name, make in [("peewee execute_sql", peewee_side),
                                                           ("SQLAlchemy text()", sqlalchemy_side)]]
        missing = [name for name, side in others if side is None]
        others = [(name, side) for name, side in others if side is not None]

        with contextlib.redirect_stdout(devnull):
            assert driver.query(lookup, [42]) == list(raw_lookup()) == db.query(lookup, [42])
            assert db.connect() is not driver

        print("MariaDB/MySQL at %s:%d; %d rounds; median ratio (lowest-highest)\n"
              % (s["host"], s["port"], args.rounds))
        works = [
            ("insert outside a transaction",
             {"Wendrake.execute": lambda: driver.execute(insert, ["w"]), "PyMySQL": raw_insert},
             [("Wendrake.execute", "PyMySQL")], "insert"),
            ("one-row lookup",
             {"Wendrake.query": lambda: driver.query(lookup, [42]), "PyMySQL DictCursor": raw_lookup,
              "DBManager().query": lambda: db.query(lookup, [42])},
             [("Wendrake.query", "PyMySQL DictCursor"),
              ("DBManager().query", "Wendrake.query")], "lookup"),
        ]
        compare(works, others, args.rounds, devnull, seconds=0.1)
        for name in missing:
            print("%s skipped: not installed" % name)
        with contextlib.redirect_stdout(devnull):
            driver.close()
            db.close()
    finally:
        devnull.close()
        with raw.cursor() as cursor:
            cursor.execute("DROP TABLE IF EXISTS %s" % table)
        raw.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
