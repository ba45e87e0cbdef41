"""Threads that are inside library operations when the program ends: the
process exits with the status the program set, nothing crashes, the exit is
not held by a call that does not end, and a transaction the program did not
commit stays uncommitted. Each run is a fresh interpreter."""
import sqlite3
import subprocess
import sys
import textwrap
import uuid

import pytest

# The start of every program: settings for a SQLite file and the test's
# MariaDB database, the library's classes, and `start(fn)` that runs fn on a
# new thread of the kind asked for (never joined).
PROLOGUE = """
import _thread, ctypes, fcntl, os, sys, threading, time
os.environ["DATA_PATH"] = {data!r}
from Torvelo.helper import Config, Str
from Torvelo.database.ketheran import DBManager
from Torvelo.database.driver.transaction.transaction import Transaction
from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.nembrook import MemoryDriver
Config.load({{"database": {{"default": "sqlite", "connections": {{
    "sqlite": {{"type": "sqlite", "database": "app.db", "trigger_sql": False, "timeout": 60}},
    "mysql": dict({mysql!r}, type="mysql", trigger_sql=False)}}}}}})
m = DBManager()
KIND = {kind!r}
started = threading.Event()
keep = []

def start(fn):
    if KIND == "threading":
        threading.Thread(target=fn, daemon=True).start()
    elif KIND == "_thread":
        _thread.start_new_thread(fn, ())
    else:  # a thread that C code starts, calling into the interpreter
        libc = ctypes.CDLL(None)
        libc.pthread_create.argtypes = [ctypes.POINTER(ctypes.c_ulong), ctypes.c_void_p,
                                        ctypes.c_void_p, ctypes.c_void_p]
        callback = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda _: fn())
        keep.append(callback)
        assert libc.pthread_create(ctypes.byref(ctypes.c_ulong()), None, callback, None) == 0

def loop(step):
    def run():
        step()
        started.set()
        while True:
            step()
    start(run)

def once(step):
    def run():
        started.set()
        step()
    start(run)

def end():
    assert started.wait(30)
    time.sleep(0.2)
    sys.exit(3)
"""

KINDS = ["threading", "_thread", "native"]

# What a thread does over and over until the program ends.
LOOPS = {
    "sqlite statements": """
        loop(lambda: m.query("SELECT 1 AS x"))
    """,
    "mysql statements": """
        d = m.connect("mysql")
        loop(lambda: d.query("SELECT 1 AS x"))
    """,
    "sqlite scopes": """
        m.execute("CREATE TABLE t (id INTEGER)")
        def scope():
            d = m.connect()
            with Transaction(d):
                d.execute("INSERT INTO t VALUES (1)")
        loop(scope)
    """,
    "mysql scopes": """
        d = m.connect("mysql")
        def scope():
            with Transaction(d):
                d.execute("INSERT INTO {table} VALUES (1)")
        loop(scope)
    """,
    "file cache": """
        cache = FileDriver({{"path": os.path.join({data!r}, "cache")}})
        loop(lambda: (cache.set("a", [1, 2]), cache.inc("n")))
    """,
    "memory cache": """
        cache = MemoryDriver()
        loop(lambda: (cache.set("a", [1, 2]), cache.inc("n"), cache.get("a")))
    """,
}

# One call that lasts: its thread is inside it when the program ends. Each
# has the code that makes the call end (none for a statement, which ends
# on its own after `{seconds}`).
LONG_CALLS = {
    "mysql SLEEP": ("""
        d = m.connect("mysql")
        once(lambda: d.query("SELECT SLEEP({seconds})"))
    """, ""),
    # The main thread's connection holds the write lock of the file.
    "sqlite lock wait": ("""
        m.execute("CREATE TABLE t (id INTEGER)")
        holder = m.connect()
        holder.startTrans()
        holder.execute("INSERT INTO t VALUES (2)")
        def write():
            d = m.connect()
            d.startTrans()
            d.execute("INSERT INTO t VALUES (1)")
        once(write)
    """, "holder.rollback()"),
    # The program holds the cache directory's lock itself.
    "file lock wait": ("""
        path = os.path.join({data!r}, "cache")
        cache = FileDriver({{"path": path}})
        cache.set("n", 1)
        holder = open(os.path.join(path, ".lock"), "a")
        fcntl.flock(holder, fcntl.LOCK_EX)
        once(lambda: cache.inc("n"))
    """, "fcntl.flock(holder, fcntl.LOCK_UN)"),
}

# The call ends while the interpreter finalises: an object that is
# collected then (with a module that only `sys.modules` holds) lets the
# call end and takes its time, letting go of the interpreter lock.
ENDS_AS_THE_INTERPRETER_FINALISES = """
import types
class Linger:
    def __del__(self):
        {release}
        time.sleep(2)
sys.modules["linger"] = types.ModuleType("linger")
sys.modules["linger"].linger = Linger()
"""


# A thread writes inside a transaction that the program never commits.
UNCOMMITTED = {
    "startTrans": """
        def write():
            d = m.connect({name!r})
            d.startTrans()
            d.execute("INSERT INTO {table} VALUES (1)")
            started.set()
            while True:
                d.execute("INSERT INTO {table} VALUES (1)")
        start(write)
    """,
    "scope": """
        def write():
            d = m.connect({name!r})
            with Transaction(d):
                d.execute("INSERT INTO {table} VALUES (1)")
                started.set()
                while True:
                    d.execute("INSERT INTO {table} VALUES (1)")
        start(write)
    """,
}


@pytest.fixture
def program(tmp_path, mysql_settings):
    """`program(body, kind, runs, before)`: runs `before`, the prologue and
    `body` (then `end()`) in `runs` fresh interpreters at once, each with a
    data directory of its own (`run0`, ...); gives (status, stderr) of each."""
    def run(body, kind="threading", runs=1, before="", **values):
        processes = []
        for i in range(runs):
            data = tmp_path / ("run%d" % i)
            data.mkdir(exist_ok=True)
            code = textwrap.dedent(before).format(data=str(data))
            code += PROLOGUE.format(data=str(data), mysql=mysql_settings, kind=kind)
            code += textwrap.dedent(body).format(data=str(data), **values) + "\nend()\n"
            processes.append(subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True))
        done = []
        for process in processes:
            try:
                out, err = process.communicate(timeout=120)  # a hang, not a slow exit
            except subprocess.TimeoutExpired:
                process.kill()
                out, err = process.communicate()
                err += "\n(hung)"
            done.append((process.returncode, err))
        return done

    return run


@pytest.fixture
def mysql_table(mysql_connection):
    """A fresh InnoDB table (id INT) in the test database, dropped after the test."""
    table = "exit_%s" % uuid.uuid4().hex[:12]
    cursor = mysql_connection.cursor()
    cursor.execute("CREATE TABLE %s (id INT) ENGINE=InnoDB" % table)
    mysql_connection.commit()
    yield table
    cursor.execute("DROP TABLE IF EXISTS %s" % table)
    mysql_connection.commit()


def assert_exited_with_3(done):
    for status, err in done:
        assert (status, err) == (3, ""), err[-3000:]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("work", list(LOOPS))
def test_a_thread_looping_on_short_calls(program, mysql_table, work, kind):
    assert_exited_with_3(program(LOOPS[work], kind, runs=4, table=mysql_table))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("work", list(LONG_CALLS))
@pytest.mark.parametrize("ends", ["never", "as the interpreter finalises"])
def test_a_thread_inside_a_call_that_outlasts_the_program(program, work, kind, ends):
    # Hang detection only: the exit waits a bounded time for the call.
    body, release = LONG_CALLS[work]
    seconds = 60
    if ends != "never":
        seconds = 1.5  # past the exit's wait, inside the object's
        body = textwrap.dedent(body) + ENDS_AS_THE_INTERPRETER_FINALISES.format(
            release=release or "pass")
    assert_exited_with_3(program(body, kind, runs=2, seconds=seconds))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("how", list(UNCOMMITTED))
@pytest.mark.parametrize("name", ["sqlite", "mysql"])
def test_a_transaction_the_program_did_not_commit_stays_so(program, mysql_table, mysql_connection,
                                                           tmp_path, name, how, kind):
    table = mysql_table if name == "mysql" else "t"
    body = UNCOMMITTED[how]
    if name == "sqlite":
        body = 'm.execute("CREATE TABLE t (id INTEGER)")\n' + textwrap.dedent(body)
    assert_exited_with_3(program(body, kind, name=name, table=table))
    if name == "mysql":
        cursor = mysql_connection.cursor()
        mysql_connection.commit()
        assert cursor.execute("SELECT id FROM %s" % table) == 0
    else:
        with sqlite3.connect(str(tmp_path / "run0" / "app.db")) as link:
            assert link.execute("SELECT COUNT(*) FROM t").fetchone() == (0,)


def test_the_exit_thread_uses_the_library_after_the_librarys_exit_function(program, tmp_path):
    # An `atexit` function registered before the library was imported runs
    # after the library's own: the thread that runs the exit is never
    # parked. A daemon thread loops on statements meanwhile.
    before = """
        import atexit, os
        def last():
            with open(os.path.join({data!r}, "last"), "w") as f:
                f.write(repr(m.query("SELECT 2 AS x")) + Str.snake("aB"))
        atexit.register(last)
    """
    done = program('loop(lambda: m.query("SELECT 1 AS x"))', before=before)
    assert_exited_with_3(done)
    assert (tmp_path / "run0" / "last").read_text() == "[{'x': 2}]a_b"


def test_a_call_made_from_inside_a_call_under_way_is_not_parked(program, tmp_path):
    # The scope's driver is Python code that is still working when the exit
    # begins, then calls the library again: the exit waits for the call
    # under way, and the inner call runs.
    body = """
        class Slow:
            def execute(self, sql, bind=None):
                started.set()
                time.sleep(0.5)
                with open(os.path.join({data!r}, "inner"), "w") as f:
                    f.write(Str.snake(sql))
        once(lambda: Transaction(Slow()).execute("aB"))
        assert started.wait(30)
        sys.exit(3)
    """
    assert_exited_with_3(program(body))
    assert (tmp_path / "run0" / "inner").read_text() == "a_b"


# Exit code that waits for library work of other threads: each program runs
# to its end as it does on the plain interfaces, with every row written. The
# worker's SQLite link writes each row on its own (no transaction), so a row
# counts once it is in the file; the worker starts late, so the rows are
# still queued when the program's end begins.
WORKER = """
import queue
m.execute("CREATE TABLE t (id INTEGER)")
work = queue.Queue()

def drain():
    d = m.connect()
    time.sleep(0.5)  # the program reaches its end with the rows still queued
    while True:
        item = work.get()
        if item is None:
            work.task_done()
            return
        d.execute("INSERT INTO t VALUES (?)", [item])
        work.task_done()

worker = threading.Thread(target=drain, daemon=True)
worker.start()
for i in range(100):
    work.put(i)
started.set()
"""

WAITING_EXITS = {
    # Registered before the library's first import: it runs after the
    # library's own exit function.
    "an exit function joins the worker": ("""
        import atexit
        def last_batch():
            for i in range(100, 200):
                work.put(i)
            work.put(None)
            worker.join()
        atexit.register(last_batch)
    """, "", 200),
    "an exit function joins the queue": ("""
        import atexit
        atexit.register(lambda: work.join())
    """, "", 100),
    # logging, imported first as most programs do, flushes its handlers
    # at the exit.
    "a logging handler flushes": ("""
        import logging
    """, """
        import logging
        class ToTheWorker(logging.Handler):
            def emit(self, record):
                work.put(int(record.getMessage()))
            def flush(self):
                work.join()
        log = logging.getLogger("rows")
        log.addHandler(ToTheWorker())
        log.setLevel(logging.INFO)
        for i in range(100, 150):
            log.info(str(i))
    """, 150),
    # A temporary directory made first registers weakref's exit function.
    "a finalizer flushes": ("""
        import tempfile
        scratch = tempfile.TemporaryDirectory()
    """, """
        import weakref
        class Batch:
            pass
        batch = Batch()
        def flush():
            for i in range(100, 200):
                work.put(i)
            work.join()
        weakref.finalize(batch, flush)
    """, 200),
    "an exit function writes through a thread of its own": ("""
        import atexit
        def last():
            def write():
                d = m.connect()
                for i in range(100, 200):
                    d.execute("INSERT INTO t VALUES (?)", [i])
            t = threading.Thread(target=write)
            t.start()
            t.join()
            work.join()
        atexit.register(last)
    """, "", 200),
    # The child of a fork made at the exit lives on and uses the library
    # from threads of its own.
    "an exit function forks": ("""
        import atexit, warnings
        def last():
            work.join()
            warnings.simplefilter("ignore", DeprecationWarning)  # 3.12's note on fork
            pid = os.fork()
            if pid == 0:
                def write():
                    d = m.connect()
                    for i in range(100, 200):
                        d.execute("INSERT INTO t VALUES (?)", [i])
                t = threading.Thread(target=write)
                t.start()
                t.join(60)
                os._exit(0)
            os.waitpid(pid, 0)
        atexit.register(last)
    """, "", 200),
}


@pytest.mark.parametrize("case", list(WAITING_EXITS))
def test_exit_code_that_waits_for_another_threads_work(program, tmp_path, case):
    before, body, rows = WAITING_EXITS[case]
    done = program(WORKER + textwrap.dedent(body), before=before)
    assert_exited_with_3(done)
    with sqlite3.connect(str(tmp_path / "run0" / "app.db")) as link:
        assert link.execute("SELECT COUNT(*) FROM t").fetchone() == (rows,)


# A daemon thread's `inc` (which holds the cache directory's lock) waits,
# inside a subclass's own reading of the entry, until `gate` is set.
INCREMENT_WAITING_IN_ITS_READING = """
path = os.path.join({data!r}, "cache")
gate = threading.Event()
class Waiting(FileDriver):
    def unserialize(self, data):
        started.set()
        gate.wait()
        return super().unserialize(data)
cache = Waiting({{"path": path}})
cache.set("n", 1)
threading.Thread(target=lambda: cache.inc("n"), daemon=True).start()
"""

# A daemon thread's call that the interpreter's finalisation lets end (an
# object freed then releases it) is stopped where it takes the interpreter
# lock back: the process ends with the program's status. `{release}` is what
# lets the call end.
CALLS_ENDED_BY_FINALISATION = {
    # The file object the digest reads is the call's own.
    "a digest of a pipe": ("""
        from Torvelo.helper import Hash
        pipe = os.path.join({data!r}, "pipe")
        os.mkfifo(pipe)
        once(lambda: Hash.md5File(pipe))
        writer = open(pipe, "wb")
    """, "writer.close()"),
    # A subclass's own reading of an entry, called by `inc`.
    "an increment through a replaced reading": (INCREMENT_WAITING_IN_ITS_READING, "gate.set()"),
}


@pytest.mark.parametrize("case", list(CALLS_ENDED_BY_FINALISATION))
def test_a_call_that_ends_while_the_interpreter_finalises(program, case):
    body, release = CALLS_ENDED_BY_FINALISATION[case]
    body = textwrap.dedent(body) + ENDS_AS_THE_INTERPRETER_FINALISES.format(release=release)
    assert_exited_with_3(program(body, runs=4))


# What the finalising thread does once the thread that holds a lock is
# stopped: it does not wait for that lock (the stopped thread never lets go
# of it), and the process ends with the program's status.
HELD_BY_A_STOPPED_THREAD = {
    "a MySQL driver's statement lock": """
        d = m.connect("mysql")
        once(lambda: d.query("SELECT SLEEP(1.5)"))
        class Last:
            def __del__(self):
                time.sleep(2)  # the statement ends; its thread is stopped
                try:
                    d.query("SELECT 1")
                except BaseException:
                    pass
                with open(os.path.join({data!r}, "done"), "w"):
                    pass
    """,
    "the file cache's lock": INCREMENT_WAITING_IN_ITS_READING + textwrap.dedent("""
        class Last:
            def __del__(self):
                gate.set()
                time.sleep(0.5)  # the reading ends; its thread is stopped
                try:
                    FileDriver({{"path": path}}).inc("n")
                except BaseException:
                    pass
                with open(os.path.join({data!r}, "done"), "w"):
                    pass
   """),
}


@pytest.mark.parametrize("case", list(HELD_BY_A_STOPPED_THREAD))
def test_the_finalising_thread_does_not_wait_for_a_stopped_threads_lock(program, tmp_path, case):
    body = textwrap.dedent(HELD_BY_A_STOPPED_THREAD[case]) + """
sys.modules["last"] = types.ModuleType("last")
sys.modules["last"].last = Last()
"""
    body = "import types\n" + body
    done = program(body)
    assert done[0][0] == 3, done[0][1][-3000:]
    assert (tmp_path / "run0" / "done").exists()
