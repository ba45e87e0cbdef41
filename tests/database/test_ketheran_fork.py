"""The manager across `fork`: a child process gets drivers of its own, lets
the inherited ones go without closing them (their links belong to the
parent), and the parent's connection goes on working, its open transaction
included. The forking thread's driver whose transaction was open stays its
driver in the child, refused, until the child rolls it back; then it works
on links of the child's own. On a SQLite file and on MariaDB."""
import multiprocessing
import os
import uuid
import weakref

import pytest

from Torvelo.database.ketheran import DBManager

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

CHILDREN = 2
QUERIES = 100
ENDED = "数据库已结束当前事务"


def session(m):
    """What the server calls the link's session (MariaDB), else none."""
    if m.connect().dbType == "mysql":
        return m.query("SELECT CONNECTION_ID() AS id")[0]["id"]
    return None


@pytest.fixture(params=["sqlite", "mysql"])
def m(request, db_config, registry, sqlite_conf):
    """A manager whose default connection is SQLite or MariaDB, with an empty
    table of its own (`m.table_name`)."""
    if request.param == "sqlite":
        db_config("sqlite", sqlite=sqlite_conf)
    else:
        # A link that two processes talk over fails in time instead of hanging.
        db_config("mysql", mysql=dict(request.getfixturevalue("mysql_conf"), read_timeout=20))
    m = DBManager()
    m.table_name = "fork_%s" % uuid.uuid4().hex[:12]
    m.execute("CREATE TABLE %s (id INTEGER PRIMARY KEY)" % m.table_name)
    yield m
    m.close()
    m.execute("DROP TABLE %s" % m.table_name)
    m.close()


def ids(m):
    return [row["id"] for row in m.query("SELECT id FROM %s ORDER BY id" % m.table_name)]


def test_children_get_links_of_their_own(m, capsys):
    # The parent's only reference to its driver is the registry's, so a child
    # that let go of it would run its finalizers.
    m.startTrans()
    assert m.execute("INSERT INTO %s (id) VALUES (1)" % m.table_name) == 1
    parent, parent_session = weakref.ref(m.connect()), session(m)

    def child(pipe):
        try:
            # The parent's transaction was open on this thread's driver: the
            # child's statements stay inside it, refused, until it rolls back.
            try:
                refused = m.query("SELECT 1 AS n")
            except Exception as e:
                refused = str(e)
            assert ENDED in refused and m.connect() is parent(), refused
            m.rollback()
            fresh = m.connect()._linkID is None
            mine = os.getpid()
            wrong = sum(m.query("SELECT %d AS n" % mine) != [{"n": mine}] for _ in range(QUERIES))
            pipe.send((fresh, session(m), ids(m), wrong))
        except BaseException as e:  # reported by the test
            pipe.send(repr(e))

    fork = multiprocessing.get_context("fork")
    runs = []
    for _ in range(CHILDREN):
        ours, theirs = fork.Pipe()
        process = fork.Process(target=child, args=(theirs,))
        process.start()
        runs.append((process, ours))
    answers = []
    for process, pipe in runs:
        answers.append(pipe.recv() if pipe.poll(60) else "no answer")
        process.join(30)
        if process.exitcode is None:
            process.kill()
            process.join()
    capsys.readouterr()

    for answer in answers:
        assert isinstance(answer, tuple), answer
        # a new driver, a session of its own, none of the parent's open
        # transaction seen, and every answer its own
        assert answer[0] is True and answer[2:] == ([], 0), answer
        assert answer[1] is None or answer[1] != parent_session, answer
    assert len({answer[1] for answer in answers}) == (1 if parent_session is None else CHILDREN)

    # the parent's driver, link and transaction are as they were
    assert m.connect() is parent() and m.connect()._transTimes == 1
    assert session(m) == parent_session
    assert m.execute("INSERT INTO %s (id) VALUES (2)" % m.table_name) == 1
    m.commit()
    assert ids(m) == [1, 2]


# A driver type that writes what happens to its objects to a file, in a
# fresh interpreter: a child made by fork exits through the interpreter's own
# shutdown (`sys.exit`) or at once (`os._exit`, as multiprocessing's
# children do).
TRACKED = """
import os, sys, types
from Torvelo.helper import Config
from Torvelo.database.ketheran import DBManager

LOG = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)

class Tracked_Driver:
    def __init__(self, config):
        config["type"] = "tracked"
        self.pid = os.getpid()

    def note(self, what):
        os.write(LOG, ("%s %d %d\\n" % (what, self.pid, os.getpid())).encode())

    def close(self):
        self.note("close")

    def __del__(self):
        self.note("del")

module = types.ModuleType("Torvelo.database.driver.tracked_driver")
module.Tracked_Driver = Tracked_Driver
sys.modules[module.__name__] = module
Config.load({"database": {"default": "tracked", "connections": {"tracked": {"type": "tracked"}}}})

m = DBManager()
made_here = m.connect().pid
pid = os.fork()
if pid == 0:
    assert m.connect().pid == os.getpid(), "the parent's driver handed out"
    m.close()
    m.connect()
    ENDING
assert os.waitpid(pid, 0)[1] == 0, "the child failed"
assert m.connect().pid == made_here
"""


@pytest.mark.parametrize("ending", ["sys.exit(0)", "os._exit(0)"])
def test_child_lets_the_inherited_driver_go_unclosed(run_python, tmp_path, ending):
    log = tmp_path / "log"
    log.write_text("")
    done = run_python("import sys; sys.argv[1:] = [%r]\n" % str(log) + TRACKED.replace("ENDING", ending))
    assert done.returncode == 0, done.stderr
    events = [line.split() for line in log.read_text().splitlines()]
    # Lines are "<what> <pid that made the driver> <pid that did it>": the
    # child did nothing to the driver that the parent made, and closed its
    # own one when asked.
    assert [e for e in events if e[1] != e[2]] == []
    assert [e[0] for e in events if e[0] == "close"] == ["close"]


# The same driver type, while another thread of the parent holds a driver of
# its own across the fork (made from the main thread or from a third one):
# the child lets that one go too, and it is closed in the parent when its
# thread ends there.
WITH_A_THREAD = TRACKED.split("m = DBManager()")[0] + """
import threading

os.write(LOG, ("parent %d %d\\n" % (os.getpid(), os.getpid())).encode())
m = DBManager()
m.connect()
holding, forked = threading.Event(), threading.Event()

def hold():
    m.connect()
    holding.set()
    forked.wait()

def fork():
    pid = os.fork()
    if pid == 0:
        m.connect()
        ENDING
    assert os.waitpid(pid, 0)[1] == 0, "the child failed"

holder = threading.Thread(target=hold)
holder.start()
holding.wait()
FORK
forked.set()
holder.join()
"""


@pytest.mark.parametrize("forker", ["main thread", "third thread"])
@pytest.mark.parametrize("ending", ["sys.exit(0)", "os._exit(0)"])
def test_child_leaves_a_threads_driver_to_the_parent(run_python, tmp_path, ending, forker):
    log = tmp_path / "log"
    log.write_text("")
    fork = "fork()" if forker == "main thread" else (
        "third = threading.Thread(target=fork)\nthird.start()\nthird.join()")
    code = WITH_A_THREAD.replace("ENDING", ending).replace("FORK", fork)
    done = run_python("import sys; sys.argv[1:] = [%r]\n" % str(log) + code)
    assert done.returncode == 0, done.stderr
    events = [line.split() for line in log.read_text().splitlines()]
    assert [e for e in events if e[1] != e[2]] == []
    # only the holder's driver is closed, in the parent, when its thread ends
    parent = events[0][1]
    assert [e for e in events if e[0] == "close"] == [["close", parent, parent]]
