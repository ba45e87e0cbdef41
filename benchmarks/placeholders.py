"""Placeholder rewriting against plain text replacement, side by side in one run.

`Wendrake.prepareSQL` and `BaseDriver.getRealSql` find "?" and ":name" only
outside quoted text and comments, in one pass over the statement. Each is
timed against plain text replacement of the same placeholders
(`str.replace`, which also rewrites quoted text, so it gives wrong
statements: it is here as the floor of any rewriting), on a short lookup,
a short lookup with named values, a 1000-row INSERT with 3000 values and a
statement of 260000 characters with one value. Each timing is the best of
N runs; a ratio is the driver's time divided by the replacement's (1.00
means the same speed).

    python benchmarks/placeholders.py [--repeat N]
"""
import argparse
import contextlib
import io
import timeit

from Torvelo.database.driver.wendrake import Wendrake


def replace_list(sql, bind):
    return sql.strip().replace("%", "%%").replace("?", "%s"), bind


def replace_named(sql, bind):
    text = sql.strip().replace("%", "%%")
    for key in bind:
        text = text.replace(":" + str(key), "%(" + str(key) + ")s")
    return text, bind


def fill_list(sql, bind):
    return sql.replace("?", "%s") % tuple('"%s"' % v if isinstance(v, str) else str(v) for v in bind)


def fill_named(sql, bind):
    for key, value in bind.items():
        sql = sql.replace(":" + str(key), '"%s"' % value if isinstance(value, str) else str(value))
    return sql


CASES = [
    ("short ?", "SELECT id, name FROM users WHERE id = ? AND name LIKE ?", [1, "a%"], 20000),
    ("short :name", "SELECT id, name FROM users WHERE id = :id AND name LIKE :name",
     {"id": 1, "name": "a%"}, 20000),
    ("1000 rows ?", "INSERT INTO t (a, b, c, d) VALUES "
     + ", ".join(["(?, ?, 'x', ?)"] * 1000), [1] * 3000, 200),
    ("260k chars ?", "SELECT " + "x" * 260000 + " WHERE a = ?", [1], 200),
]


def best(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    with contextlib.redirect_stdout(io.StringIO()):
        driver = Wendrake({"host": "127.0.0.1"})
    print("%-14s %-11s %12s %12s %8s" % ("case", "operation", "driver us", "replace us", "ratio"))
    for label, sql, bind, number in CASES:
        named = isinstance(bind, dict)
        sides = [
            ("prepareSQL", lambda: driver.prepareSQL(sql, bind),
             lambda: (replace_named if named else replace_list)(sql, bind)),
            ("getRealSql", lambda: driver.getRealSql(sql, bind),
             lambda: (fill_named if named else fill_list)(sql, bind)),
        ]
        for operation, ours, plain in sides:
            a, b = best(ours, number, args.repeat), best(plain, number, args.repeat)
            print("%-14s %-11s %12.2f %12.2f %7.2fx" % (label, operation, a * 1e6, b * 1e6, a / b))


if __name__ == "__main__":
    main()
