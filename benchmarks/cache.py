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
"""
import argparse
import itertools
import shutil
import tempfile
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per timing (best is kept)")
    parser.add_argument("--dir", default=None, help="where the file caches go (a scratch directory)")
    args = parser.parse_args()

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
