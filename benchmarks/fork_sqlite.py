"""How often a child forked while other threads of the parent run SQLite
statements hangs opening its first SQLite link: through the library against
the interfaces used plainly, side by side in one run.

SQLite is not safe to fork while another thread is inside it: a mutex that
thread held at the fork stays held in the child for good, and a child that
needs it waits forever. This script counts how often that happens, for each
configuration:
- the side: the library (`DBManager` on the SQLite interface it loaded), that
  same interface used plainly, and the standard `sqlite3` module used plainly
  (when the library loaded another one, pysqlcipher3);
- 1 busy parent thread, or many (16): each runs, on a link of its own opened
  once, rounds of an insert and a one-row read, in a loop, without a pause
  (their rate is printed: the more time the threads spend inside SQLite, the
  likelier a fork catches one of its mutexes held);
- the file's journal: a rollback journal (DELETE) or WAL.

The main thread forks FORKS children per configuration and side, at small
random intervals; the sides take turns, CHUNK forks at a time, each turn on
a new file with new busy threads. Each child opens its first link the
side's way, runs one statement and ends (`os._exit`); a child not done
within TIMEOUT seconds counts as hung and is killed. Every link waits at
most 1 s for a file lock (SQLite's busy timeout), so a child that only
waited for the busy threads' locks ends with "database is locked" and
counts as failed (the library logs that error and does not raise it, so its
children never count as failed), not hung. At most INFLIGHT children run
at a time.

Whether a child hangs is settled at the fork: the first thing each child
does is to read the state of SQLite's global memory mutex (a try-lock,
released at once when it succeeds, so the child goes on exactly as it
would have), and almost every hung child is one that found it held. The
report splits the children by it. With --quick a child that finds it held
ends at once and counts as hung (it would wait for good in its first
allocation), which saves the timeout and allows large samples.

The sides' hang rates are compared turn by turn: the mean of the per-turn
differences (library minus interface, in points) with its 95% interval,
which, unlike a test on the pooled counts, allows for the swings between
turns. The files lie on a memory file system (/dev/shm where there is
one), so that the threads spend their time in SQLite rather than waiting
for the disk; what the library prints and logs goes to os.devnull. The
machine's load makes the figures noisy (a configuration measured twice in
a row has given 9 and 38 hangs in 300): compare sides within one run, and
repeat it. With --load L, L processes that only spin keep the cores busy
for the whole run, as other work on a busy machine would: the threads are
then often preempted, inside SQLite too, and far more children hang; and
children still running take cores from the parent's threads, so a side
whose children do more work (the library's open their link through the
manager) sees more hangs at the forks that follow. --inflight 1 forks
the next child only when the last has ended, which takes that out.

    python benchmarks/fork_sqlite.py [--forks N] [--threads 1,16] [--timeout S]
                                     [--inflight K] [--chunk C] [--journal delete,wal]
                                     [--sides library,interface,sqlite3] [--quick] [--load L]
"""
import argparse
import ctypes
import importlib
import math
import mmap
import os
import random
import shutil
import signal
import sqlite3 as standard
import subprocess
import sys
import tempfile
import threading
import time

BUSY = 1.0  # SQLite's busy timeout, in seconds: a child that waits that long for a lock fails
SQLITE_MUTEX_STATIC_MEM = 3
HELD, FREE = 1, 2  # what a child found, in its slot of the shared page
QUICK_EXIT = 5  # the exit status of a child that found the mutex held, with --quick


class MemoryMutex:
    """SQLite's global memory mutex of one interface, read without waiting."""

    def __init__(self, interface):
        package = interface.__name__.rpartition(".")[0]
        for name in ("%s._sqlite3" % package if package else "_sqlite3", "_sqlite3"):
            try:
                library = ctypes.CDLL(importlib.import_module(name).__file__)
            except (ImportError, OSError, AttributeError):
                continue
            library.sqlite3_libversion.restype = ctypes.c_char_p
            if library.sqlite3_libversion().decode() == interface.sqlite_version:
                break
        else:
            raise RuntimeError("the SQLite library of %s is not found" % interface.__name__)
        interface.connect(":memory:").close()  # SQLite is initialised
        library.sqlite3_mutex_alloc.restype = ctypes.c_void_p
        library.sqlite3_mutex_try.argtypes = [ctypes.c_void_p]
        library.sqlite3_mutex_leave.argtypes = [ctypes.c_void_p]
        self.library = library
        self.mutex = library.sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM)

    def held(self):
        if self.library.sqlite3_mutex_try(self.mutex) != 0:
            return True
        self.library.sqlite3_mutex_leave(self.mutex)
        return False


def make_file(path, journal):
    link = standard.connect(path)
    link.execute("PRAGMA journal_mode = %s" % journal)
    link.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, who TEXT)")
    link.execute("INSERT INTO t (who) VALUES ('first')")
    link.commit()
    link.close()


class Plain:
    """An interface used directly: one link per thread, autocommit."""

    def __init__(self, interface, path):
        self.interface, self.path = interface, path

    def open(self):
        link = self.interface.connect(self.path, timeout=BUSY, isolation_level=None,
                                      check_same_thread=False)
        return lambda sql, bind=(): link.execute(sql, bind).fetchall()

    def child(self):
        self.interface.connect(self.path, timeout=BUSY).execute("SELECT who FROM t WHERE id = 1").fetchall()


class Library:
    """The library's manager: each thread reaches its own driver."""

    def __init__(self, path):
        from Torvelo.helper import Config
        from Torvelo.database.ketheran import DBManager

        Config.load({"database": {"default": "bench", "connections": {
            "bench": {"type": "sqlite", "database": path, "timeout": BUSY, "debug": False}}}})
        self.db = DBManager()

    def open(self):
        db = self.db

        def run(sql, bind=()):
            if sql.startswith("SELECT"):
                return db.query(sql, list(bind))
            return db.execute(sql, list(bind))

        return run

    def child(self):
        self.db.query("SELECT who FROM t WHERE id = 1")


def busy(side, stop, counts, index):
    run = side.open()
    n = 0
    while not stop.is_set():
        try:
            run("INSERT INTO t (who) VALUES (?)", ("thread %d" % index,))
            run("SELECT who FROM t WHERE id = ?", (1 + n % 50,))
        except Exception:
            pass  # "database is locked" among many writers: go on
        n += 1
    counts[index] = n


class Tally:
    """What the children of one side did, split by what they found at the fork."""

    def __init__(self):
        self.hung = {HELD: 0, FREE: 0}
        self.done = {HELD: 0, FREE: 0}
        self.failed = 0
        self.rounds = 0.0

    @property
    def forks(self):
        return sum(self.hung.values()) + sum(self.done.values()) + self.failed

    def add(self, other, weight=1.0):
        for mine, theirs in ((self.hung, other.hung), (self.done, other.done)):
            for key in mine:
                mine[key] += theirs[key]
        self.failed += other.failed
        self.rounds += other.rounds * weight


def measure(side, threads, forks, timeout, inflight, mutex, shared, quick):
    """A Tally of `forks` children forked beside `threads` busy threads."""
    stop = threading.Event()
    counts = [0] * threads
    workers = [threading.Thread(target=busy, args=(side, stop, counts, i), daemon=True)
               for i in range(threads)]
    for worker in workers:
        worker.start()
    time.sleep(0.2)
    began = time.monotonic()
    tally = Tally()
    running = {}  # pid -> (when started, its slot)

    def reap(block_until):
        while running:
            for pid, (started, slot) in list(running.items()):
                got, status = os.waitpid(pid, os.WNOHANG)
                found = shared[slot]
                if got:
                    del running[pid]
                    code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else None
                    if code == QUICK_EXIT:
                        tally.hung[HELD] += 1
                    elif code == 0 and found in tally.done:
                        tally.done[found] += 1
                    else:
                        tally.failed += 1
                elif time.monotonic() - started > timeout:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    del running[pid]
                    tally.hung[HELD if found == HELD else FREE] += 1
            if len(running) < block_until:
                return
            time.sleep(0.002)

    for slot in range(forks):
        reap(inflight)
        time.sleep(random.uniform(0, 0.004))
        shared[slot] = 0
        pid = os.fork()
        if pid == 0:
            held = mutex.held()
            shared[slot] = HELD if held else FREE
            if held and quick:
                os._exit(QUICK_EXIT)
            code = 0
            try:
                side.child()
            except BaseException:
                code = 3
            os._exit(code)
        running[pid] = (time.monotonic(), slot)
    reap(1)
    stop.set()
    for worker in workers:
        worker.join()
    tally.rounds = sum(counts) / (time.monotonic() - began)
    return tally


def paired(rates):
    """Mean and 95% half-width of per-turn differences, in points."""
    n = len(rates)
    if n < 2:
        return float("nan"), float("nan")
    mean = sum(rates) / n
    spread = math.sqrt(sum((r - mean) ** 2 for r in rates) / (n - 1))
    return 100 * mean, 100 * 1.96 * spread / math.sqrt(n)


def main():
    out = sys.stdout  # the report; what the library prints and logs goes to os.devnull
    sys.stdout = open(os.devnull, "w")
    os.dup2(sys.stdout.fileno(), 2)
    parser = argparse.ArgumentParser()
    parser.add_argument("--forks", type=int, default=300)
    parser.add_argument("--threads", default="1,16")
    parser.add_argument("--journal", default="delete,wal")
    parser.add_argument("--sides", default="library,interface,sqlite3")
    parser.add_argument("--timeout", type=float, default=4.0)
    parser.add_argument("--inflight", type=int, default=3)
    parser.add_argument("--chunk", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--quick", action="store_true",
                        help="a child that finds the memory mutex held ends at once, counted as hung")
    parser.add_argument("--load", type=int, default=0,
                        help="this many processes spin beside the run, keeping the cores busy")
    options = parser.parse_args()
    # Started before any thread of this process touches SQLite: the
    # spinners are plain interpreters of their own.
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(options.load)]
    try:
        return run(options, out)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


def run(options, out):
    random.seed(options.seed)

    import Torvelo.database.driver.fennory as fennory

    interface = fennory.sqlite3  # the interface the library loaded
    mutexes = {"library": MemoryMutex(interface), "interface": MemoryMutex(interface),
               "sqlite3": MemoryMutex(standard)}
    shared = mmap.mmap(-1, max(options.chunk, 1))
    sides = options.sides.split(",")
    if interface is standard and "sqlite3" in sides and "interface" in sides:
        sides.remove("sqlite3")  # the same thing twice

    def report(*args):
        print(*args, file=out, flush=True)

    report("the library's interface: %s (SQLite %s); the standard module: SQLite %s"
          % (interface.__name__, interface.sqlite_version, standard.sqlite_version))
    report("%d forks per configuration, at most %d children at a time, hung after %.1f s%s; cores %d, load %.1f%s"
          % (options.forks, options.inflight, options.timeout,
             " (or at once, with the memory mutex held)" if options.quick else "",
             os.cpu_count(), os.getloadavg()[0],
             ", %d spinning processes beside" % options.load if options.load else ""))
    report("hung: children that hung (of them, found SQLite's memory mutex held at the fork); "
           "failed: children that ended with an error")
    report("difference: the library's hang rate minus the interface's, mean of the turns "
           "with its 95% interval, in points")
    report()
    header = "%-8s %-8s" % ("journal", "threads") + "".join("%34s" % s for s in sides)
    compare = "library" in sides and "interface" in sides
    report(header + ("%22s" % "difference" if compare else ""))
    report("%-17s" % "" + "".join("%34s" % "hung (held)/forks failed rounds/s" for _ in sides))
    directory = tempfile.mkdtemp(prefix="fork_sqlite_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        for journal in options.journal.split(","):
            for threads in [int(t) for t in options.threads.split(",")]:
                totals = {name: Tally() for name in sides}
                differences = []
                # The sides take turns, a chunk of forks each, so that a
                # change of the machine's load hits them alike.
                left = options.forks
                turn = 0
                while left > 0:
                    chunk = min(options.chunk, left)
                    rates = {}
                    for name in sides[turn % len(sides):] + sides[:turn % len(sides)]:
                        path = os.path.join(directory, "%s_%s_%d_%d.db" % (name, journal, threads, turn))
                        make_file(path, journal)
                        side = (Library(path) if name == "library"
                                else Plain(interface if name == "interface" else standard, path))
                        tally = measure(side, threads, chunk, options.timeout, options.inflight,
                                        mutexes[name], shared, options.quick)
                        totals[name].add(tally, chunk / options.forks)
                        rates[name] = sum(tally.hung.values()) / max(tally.forks, 1)
                    if compare:
                        differences.append(rates["library"] - rates["interface"])
                    left -= chunk
                    turn += 1
                cells = ["%4d (%d)/%d %d %7d" % (sum(t.hung.values()), t.hung[HELD], t.forks, t.failed, t.rounds)
                         for t in (totals[name] for name in sides)]
                line = "%-8s %-8d" % (journal, threads) + "".join("%34s" % c for c in cells)
                if compare:
                    line += "%22s" % ("%+.1f ± %.1f" % paired(differences))
                report(line)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
