"""Speed of the MySQL driver against PyMySQL's own cursor, side by side.

Times, on a scratch table of the test server, a one-row lookup by primary key
and a 100-row read through `Wendrake.query` ("?" placeholders, rows as
mappings) against the same statement and values run directly on a PyMySQL
connection with a `DictCursor` (one cursor per statement, as the driver
uses). A third column shows the same driver reached through the manager,
`DBManager().query` (the configured default connection and the registry
look-up of the calling thread's driver, on every call); a fourth PyMySQL
with a `ping()` before each statement: what a round trip to the server per
statement would cost.

The sides alternate, round after round, and each timing is the best
round; the ratio is the driver's time divided by PyMySQL's (1.00 means the
same speed), the manager's ratio its time divided by the driver's. The driver's diagnostic line per statement goes to os.devnull
while timing.

The server is the one the tests use: 127.0.0.1:3306, user root, no password,
database test, or the TORVELO_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and
_DATABASE environment variables.

    python benchmarks/mysql.py [--rounds N]
"""
import argparse
import contextlib
import os
import sys
import time
import uuid

import pymysql
from pymysql.cursors import DictCursor

from Torvelo.database.driver.wendrake import Wendrake
from Torvelo.database.ketheran import DBManager
from Torvelo.helper import Config


def settings():
    env = os.environ.get
    return {
        "host": env("TORVELO_TEST_MYSQL_HOST", "127.0.0.1"),
        "port": int(env("TORVELO_TEST_MYSQL_PORT", "3306")),
        "username": env("TORVELO_TEST_MYSQL_USER", "root"),
        "password": env("TORVELO_TEST_MYSQL_PASSWORD", ""),
        "database": env("TORVELO_TEST_MYSQL_DATABASE", "test"),
    }


def per_call(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="rounds per case (default 15)")
    args = parser.parse_args()

    s = settings()
    raw = pymysql.connect(host=s["host"], port=s["port"], user=s["username"],
                          password=s["password"], database=s["database"], charset="utf8",
                          autocommit=True, cursorclass=DictCursor)
    table = "tv_bench_%s" % uuid.uuid4().hex[:8]
    with raw.cursor() as cursor:
        cursor.execute("CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(10,2),"
                       " created DATETIME)" % table)
        cursor.executemany("INSERT INTO %s VALUES (%%s, %%s, %%s, NOW())" % table,
                           [(i, "name %d" % i, i * 1.25) for i in range(1, 201)])

    devnull = open(os.devnull, "w")
    try:
        with contextlib.redirect_stdout(devnull):
            driver = Wendrake(dict(s))
        Config.load({"database": {"default": "bench",
                                  "connections": {"bench": dict(s, type="mysql")}}})
        manager = DBManager()

        def pymysql_read(sql, values):
            with raw.cursor() as cursor:
                cursor.execute(sql, values)
                return cursor.fetchall()

        def pymysql_ping_read(sql, values):
            raw.ping()
            return pymysql_read(sql, values)

        cases = [
            ("one-row lookup", "SELECT * FROM %s WHERE id = %%s" % table,
             "SELECT * FROM %s WHERE id = ?" % table, 42, 2000),
            ("100-row read", "SELECT * FROM %s WHERE id <= %%s" % table,
             "SELECT * FROM %s WHERE id <= ?" % table, 100, 200),
        ]
        header = "%-16s %14s %14s %14s %14s %10s %10s" % (
            "case", "PyMySQL us", "Wendrake us", "DBManager us", "+ping us", "ratio", "manager")
        print(header)
        print("-" * len(header))
        for name, plain_sql, driver_sql, value, calls in cases:
            sides = {
                "pymysql": lambda: pymysql_read(plain_sql, (value,)),
                "wendrake": lambda: driver.query(driver_sql, [value]),
                "manager": lambda: manager.query(driver_sql, [value]),
                "ping": lambda: pymysql_ping_read(plain_sql, (value,)),
            }
            with contextlib.redirect_stdout(devnull):
                assert sides["wendrake"]() == list(sides["pymysql"]()) == sides["manager"]()
                assert manager.connect() is not driver
                best = {k: float("inf") for k in sides}
                for _ in range(args.rounds):
                    for key, fn in sides.items():
                        best[key] = min(best[key], per_call(fn, calls))
            print("%-16s %14.1f %14.1f %14.1f %14.1f %9.2fx %9.2fx" % (
                name, best["pymysql"] * 1e6, best["wendrake"] * 1e6, best["manager"] * 1e6,
                best["ping"] * 1e6, best["wendrake"] / best["pymysql"],
                best["manager"] / best["wendrake"]), flush=True)
        print("(manager: DBManager().query time / Wendrake.query time; aim: at most 1.10)")
        with contextlib.redirect_stdout(devnull):
            driver.close()
            manager.close()
    finally:
        devnull.close()
        with raw.cursor() as cursor:
            cursor.execute("DROP TABLE IF EXISTS %s" % table)
        raw.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
