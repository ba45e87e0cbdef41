"""Speed of the cache drivers against established Python caches, side by side.

`FileDriver` get and set against diskcache's `Cache` and cachelib's
`FileSystemCache`, each in a scratch directory of its own, and `inc`, which
holds the cache directory's lock, against diskcache's `incr` (atomic too)
and cachelib's `inc` (a plain read and write, not atomic); `MemoryDriver`
get and set against cachetools' `TTLCache`. Every run cycles through the same
keys and values; each timing is the best of several runs (the sides taking
turns), in microseconds per call. The ratios are the other side's time divided by Torvelo's, so a ratio
above 1 means Torvelo is faster. A column whose package is not installed is
left out.

    pip install ".[bench]"
    python benchmarks/cache.py [--repeat N] [--dir DIR]

With `--against PYTHON` it compares this build of Torvelo's drivers with
another one instead (say a virtual environment holding the main branch's
build): each round runs one worker process per interpreter, in turns, that
times every operation of both drivers; the ratios (the other build's time
divided by this one's, above 1 meaning this build is faster) are taken
within each round, and their median and spread are reported.

    python benchmarks/cache.py --against /path/to/other/venv/bin/python [--rounds N]
"""
import argparse
import datetime
import itertools
import json
import os
import pickle
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.nembrook import MemoryDriver

try:
    import diskcache
except ImportError:
    diskcache = None

try:
    from cachelib.file import FileSystemCache
except ImportError:
    FileSystemCache = None

try:
    import cachetools
except ImportError:
    cachetools = None

KEYS = ["user:%d:profile" % n for n in range(1000)]
VALUES = {
    "small": {"id": 7, "name": "Torvelo", "tags": ["a", "b", "c"], "score": 9.5},
    "10 KB": {"id": 7, "blob": "x" * 10240},
}


def side_by_side(calls, number, repeat):
    """Microseconds per call of each of `calls` (name to call), best of
    `repeat` runs of `number` calls; the runs of the different calls take
    turns, so that a slow spell of the machine does not fall on one side."""
    times = {name: float("inf") for name in calls}
    for _ in range(repeat):
        for name, call in calls.items():
            times[name] = min(times[name], timeit.timeit(call, number=number))
    return {name: spent / number * 1e6 for name, spent in times.items()}


def cycling(operation, *args):
    keys = itertools.cycle(KEYS)
    return lambda: operation(next(keys), *args)


def file_caches(root):
    caches = {"Torvelo": FileDriver({"path": root + "/torvelo"})}
    if diskcache is not None:
        caches["diskcache"] = diskcache.Cache(root + "/diskcache")
    if FileSystemCache is not None:
        caches["cachelib"] = FileSystemCache(root + "/cachelib", threshold=0, default_timeout=0)
    return caches


def memory_caches():
    caches = {"Torvelo": MemoryDriver()}
    if cachetools is not None:
        caches["cachetools"] = cachetools.TTLCache(maxsize=len(KEYS) * 2, ttl=3600)
    return caches


def setter(name, cache):
    if name == "cachetools":
        return cache.__setitem__
    return cache.set


def incrementer(name, cache):
    if name == "diskcache":
        return cache.incr
    return cache.inc


def rows(caches, label, values, number, repeat):
    """One row per operation and value: the time of each cache."""
    for size, value in values.items():
        sets = {name: cycling(setter(name, cache), value) for name, cache in caches.items()}
        yield "%s set (%s)" % (label, size), side_by_side(sets, number, repeat)
        gets = {name: cycling(cache.get) for name, cache in caches.items()}
        yield "%s get (%s)" % (label, size), side_by_side(gets, number, repeat)


def counting_rows(caches, label, number, repeat):
    """Counters, on keys of their own."""
    incs = {}
    for name, cache in caches.items():
        keys = itertools.cycle(["counter:%d" % n for n in range(100)])
        incs[name] = (lambda inc, keys: lambda: inc(next(keys)))(incrementer(name, cache), keys)
    yield "%s inc" % label, side_by_side(incs, number, repeat)


def report(title, others, lines):
    print(title)
    head = "%-24s %12s" % ("operation", "Torvelo")
    head += "".join("%12s" % name for name in others)
    head += "".join("%16s" % ("vs " + name) for name in others)
    print(head)
    for operation, timings in lines:
        line = "%-24s %9.2f us" % (operation, timings["Torvelo"])
        line += "".join("%9.2f us" % timings[name] for name in others)
        line += "".join("%15.2fx" % (timings[name] / timings["Torvelo"]) for name in others)
        print(line)
    print()


# Two builds side by side ----------------------------------------------------

def build_operations(root):
    """Every timed operation of this build's drivers: name to call. The file
    cache lives in `root`; each operation cycles through keys of its own."""
    file = FileDriver({"path": root})
    memory = MemoryDriver()
    value = VALUES["small"]
    ahead = datetime.datetime.now() + datetime.timedelta(hours=1)

    def keys(name, count=1000):
        return itertools.cycle(["%s:%d" % (name, n) for n in range(count)])

    for key in KEYS:
        file.set(key, value, 3600)
        memory.set(key, value, 3600)

    def each(operation, ring, *args):
        return lambda: operation(next(ring), *args)

    def set_then_delete(driver, ring):
        def run():
            key = next(ring)
            driver.set(key, value)
            driver.delete(key)
        return run

    return {
        "file get (hit)": each(file.get, itertools.cycle(KEYS)),
        "file get (miss)": each(file.get, keys("absent")),
        "file has (hit)": each(file.has, itertools.cycle(KEYS)),
        "file set (ttl 3600)": each(file.set, keys("set-int"), value, 3600),
        "file set (ttl 3600.5)": each(file.set, keys("set-float"), value, 3600.5),
        "file set (moment)": each(file.set, keys("set-moment"), value, ahead),
        "file inc": each(file.inc, keys("counter", 100)),
        "file delete (absent)": each(file.delete, keys("absent")),
        "file set + delete": set_then_delete(file, keys("set-delete")),
        "memory get (hit)": each(memory.get, itertools.cycle(KEYS)),
        "memory has (hit)": each(memory.has, itertools.cycle(KEYS)),
        "memory set (ttl 3600)": each(memory.set, keys("set-int"), value, 3600),
        "memory set (ttl 3600.5)": each(memory.set, keys("set-float"), value, 3600.5),
        "memory inc": each(memory.inc, keys("counter", 100)),
        "memory set + delete": set_then_delete(memory, keys("set-delete")),
    }


def delete_present(root, repeat, count=2000):
    """Microseconds per `delete` of an entry that is there: the files are
    put in place directly before each run."""
    file = FileDriver({"path": root})
    keys = ["present:%d" % n for n in range(count)]
    paths = [file.getCacheKey(key) for key in keys]
    data = b"\0\0\0\0" + pickle.dumps(VALUES["small"])
    best = float("inf")
    for _ in range(repeat):
        for path in paths:
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        ring = iter(keys)
        best = min(best, timeit.timeit(lambda: file.delete(next(ring)), number=count))
    return best / count * 1e6


def worker(repeat, only, where):
    """Times every operation of this build whose name holds `only` (best of
    `repeat` runs of about 20 ms each) and prints microseconds per call as
    JSON."""
    root = tempfile.mkdtemp(prefix="torvelo-cache-bench-", dir=where)
    try:
        timings = {}
        for name, call in build_operations(root + "/cache").items():
            if only not in name:
                continue
            number = 1
            while timeit.timeit(call, number=number) < 0.02:
                number *= 2
            timings[name] = min(timeit.timeit(call, number=number)
                                for _ in range(repeat)) / number * 1e6
        if only in "file delete (present)":
            timings["file delete (present)"] = delete_present(root + "/cache", repeat)
        print(json.dumps(timings))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def against(other, rounds, repeat, only, where):
    """This build against the one of the interpreter `other`, round by round."""
    sides = {"this": sys.executable, "other": other}
    times = {side: [] for side in sides}
    for number in range(rounds):
        order = list(sides) if number % 2 == 0 else list(sides)[::-1]
        for side in order:
            out = subprocess.run([sides[side], os.path.abspath(__file__), "--worker",
                                  "--repeat", str(repeat), "--only", only]
                                 + (["--dir", where] if where else []),
                                 check=True, capture_output=True, text=True).stdout
            times[side].append(json.loads(out.splitlines()[-1]))
    print("This build (%s) against %s, %d rounds" % (sys.executable, other, rounds))
    print("%-24s %12s %12s %10s %16s" % ("operation", "this", "other", "other/this", "spread"))
    for name in times["this"][0]:
        ours = [t[name] for t in times["this"]]
        theirs = [t[name] for t in times["other"]]
        ratios = [b / a for a, b in zip(ours, theirs)]
        print("%-24s %9.2f us %9.2f us %9.2fx %9.2f-%.2fx" % (
            name, statistics.median(ours), statistics.median(theirs),
            statistics.median(ratios), min(ratios), max(ratios)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per timing (best is kept)")
    parser.add_argument("--dir", default=None, help="where the file caches go (a scratch directory)")
    parser.add_argument("--against", metavar="PYTHON", default=None,
                        help="compare with the build that this interpreter imports")
    parser.add_argument("--rounds", type=int, default=10, help="rounds of --against")
    parser.add_argument("--only", default="", metavar="TEXT",
                        help="with --against, only the operations whose name holds TEXT")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.repeat, args.only, args.dir)
    if args.against:
        return against(args.against, args.rounds, args.repeat, args.only, args.dir)

    root = tempfile.mkdtemp(prefix="torvelo-cache-bench-", dir=args.dir)
    try:
        caches = file_caches(root)
        others = [name for name in caches if name != "Torvelo"]
        report("File caches (%s)" % root, others,
               list(rows(caches, "file", VALUES, 1000, args.repeat)) +
               list(counting_rows(caches, "file", 1000, args.repeat)))
        for cache in caches.values():
            if hasattr(cache, "close"):
                cache.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    caches = memory_caches()
    others = [name for name in caches if name != "Torvelo"]
    report("Memory caches", others, list(rows(caches, "memory", VALUES, 50000, args.repeat)))
    missing = [name for name, module in (("diskcache", diskcache), ("cachelib", FileSystemCache),
                                          ("cachetools", cachetools)) if module is None]
    if missing:
        print("not installed, left out:", ", ".join(missing))


if __name__ == "__main__":
    main()
