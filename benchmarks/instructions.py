"""Instructions per operation of two builds, side by side.

Wall-clock timings on a shared machine drift by more than the differences
between two builds of the library; instruction counts do not. Each
operation runs in a fresh interpreter under valgrind's callgrind, once
`LOW` times and once `HIGH` times; the difference divided by `HIGH - LOW`
is what one operation costs, start-up and warm-up cancelled out. Both
interpreters run the same operations on the same files and server, and the
ratio (this build / the other) is printed per operation.

    python benchmarks/instructions.py --against /path/to/other/python [--only TEXT] [--seeds N]

Where the interpreter puts its objects shifts with anything that changes
what runs before an operation (another build of a module, the environment,
the hash seed), and with it how often the interpreter's cache of type
look-ups and its dicts collide: an operation that is mostly Python code (a
MySQL statement through PyMySQL) moves by a percent or two between such
layouts, whatever the library does. `--seeds N` measures each side under
the hash seeds 0 to N-1 and gives the mean, with the lowest and highest of
the per-seed ratios; the default is the seed 0 alone.

Needs valgrind; the MySQL operations need the test server (127.0.0.1:3306,
root, no password, database test, or the TORVELO_TEST_MYSQL_* variables).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap

LOW, HIGH = 200, 1200

# A manager on the connection @CONNECTION@ (a settings expression) with a
# one-row table @TABLE@, progress lines to os.devnull; `d` is its driver.
SETUP_MANAGER = """
import os, sys
from Torvelo.helper import Config
from Torvelo.database.ketheran import DBManager
env = os.environ.get
Config.load({"database": {"default": "c", "connections": {"c": @CONNECTION@}}})
db = DBManager()
sys.stdout = open(os.devnull, "w")
db.execute("CREATE TABLE IF NOT EXISTS @TABLE@ (id INTEGER PRIMARY KEY, who VARCHAR(20))")
if not db.query("SELECT id FROM @TABLE@ WHERE id = 1"):
    db.execute("INSERT INTO @TABLE@ (id, who) VALUES (1, 'ann')")
d = db.connect()
"""

SETUP_SQLITE = SETUP_MANAGER.replace("@TABLE@", "t").replace(
    "@CONNECTION@", '{"type": "sqlite", "database": os.path.join(WORKDIR, "bench.db")}')

SETUP_MYSQL = SETUP_MANAGER.replace("@TABLE@", "tv_bench_instr").replace("@CONNECTION@", """{
    "type": "mysql", "host": env("TORVELO_TEST_MYSQL_HOST", "127.0.0.1"),
    "port": int(env("TORVELO_TEST_MYSQL_PORT", "3306")), "username": env("TORVELO_TEST_MYSQL_USER", "root"),
    "password": env("TORVELO_TEST_MYSQL_PASSWORD", ""), "database": env("TORVELO_TEST_MYSQL_DATABASE", "test")}""")

SETUP_CACHE = """
import os
from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.nembrook import MemoryDriver
f = FileDriver({"path": os.path.join(WORKDIR, "cache")})
m = MemoryDriver({})
f.set("k", "v", 3600)
m.set("k", "v", 3600)
"""

# name: (setup, one operation)
OPERATIONS = {
    "sqlite Fennory.query lookup": (SETUP_SQLITE, 'd.query("SELECT * FROM t WHERE id = ?", [1])'),
    "sqlite DBManager.query lookup": (SETUP_SQLITE, 'db.query("SELECT * FROM t WHERE id = ?", [1])'),
    "sqlite DBManager.execute in a transaction": (
        SETUP_SQLITE + "db.startTrans()\n", 'db.execute("UPDATE t SET who = ? WHERE id = 1", ["bob"])'),
    "sqlite nested scope round trip": (
        SETUP_SQLITE,
        "with db.transaction():\n    with db.transaction():\n        db.execute(\"UPDATE t SET who = 'x' WHERE id = 1\")"),
    "mysql Wendrake.query lookup": (SETUP_MYSQL, 'd.query("SELECT * FROM tv_bench_instr WHERE id = ?", [1])'),
    "mysql Wendrake.execute update": (SETUP_MYSQL, 'd.execute("UPDATE tv_bench_instr SET who = ? WHERE id = 1", ["bob"])'),
    "mysql scope round trip": (
        SETUP_MYSQL,
        "with db.transaction():\n    db.execute(\"UPDATE tv_bench_instr SET who = 'x' WHERE id = 1\")"),
    "mysql prepareSQL :name": (SETUP_MYSQL, 'd.prepareSQL("SELECT * FROM tv_bench_instr WHERE id = :id AND who = :who", {"id": 1, "who": "a\'b"})'),
    "file cache get": (SETUP_CACHE, 'f.get("k")'),
    "file cache set": (SETUP_CACHE, 'f.set("k", "v", 3600)'),
    "file cache inc": (SETUP_CACHE, 'f.inc("n")'),
    "memory cache get": (SETUP_CACHE, 'm.get("k")'),
    "memory cache set": (SETUP_CACHE, 'm.set("k", "v", 3600)'),
}


def script(setup, operation, count, workdir):
    return "WORKDIR = %r\n%s\nfor _ in range(%d):\n%s\n" % (
        workdir, textwrap.dedent(setup), count, textwrap.indent(operation, "    "))


def instructions(python, code, seed=0):
    with tempfile.TemporaryDirectory() as out:
        target = os.path.join(out, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + target, python, "-c", code],
                       check=True, capture_output=True, env=dict(os.environ, PYTHONHASHSEED=str(seed)))
        with open(target) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    raise RuntimeError("no total in callgrind's output")


def per_operation(python, setup, operation, seed=0):
    with tempfile.TemporaryDirectory() as workdir:
        low = instructions(python, script(setup, operation, LOW, workdir), seed)
        high = instructions(python, script(setup, operation, HIGH, workdir), seed)
    return (high - low) / (HIGH - LOW)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--against", required=True, metavar="PYTHON", help="the other build's interpreter")
    parser.add_argument("--only", default="", metavar="TEXT", help="only operations whose name holds TEXT")
    parser.add_argument("--seeds", type=int, default=1, metavar="N",
                        help="the mean over the hash seeds 0 to N-1 (see above)")
    args = parser.parse_args()
    seeds = range(max(args.seeds, 1))
    several = len(seeds) > 1
    print("%-44s %12s %12s %7s" % ("operation", "this build", "other", "ratio")
          + ("  per seed" if several else ""))
    for name, (setup, operation) in OPERATIONS.items():
        if args.only not in name:
            continue
        mine = [per_operation(sys.executable, setup, operation, seed) for seed in seeds]
        other = [per_operation(args.against, setup, operation, seed) for seed in seeds]
        line = "%-44s %12.0f %12.0f %7.3f" % (name, sum(mine) / len(mine), sum(other) / len(other),
                                             sum(mine) / sum(other))
        if several:
            ratios = [a / b for a, b in zip(mine, other)]
            line += "  %.3f-%.3f" % (min(ratios), max(ratios))
        print(line, flush=True)


if __name__ == "__main__":
    main()
