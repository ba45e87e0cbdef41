"""A process forked inside a transaction scope. The child's driver, which came
from the parent, sends nothing over the parent's links: the parent's open
transaction counts there as ended (statements and commits raise, the
rollback that leaves the scope reaches no server), and afterwards the same
driver works on a link of its own. The parent's transaction goes on as if
nothing had happened. On MariaDB and on a SQLite file (its rollback journal
in place, so that a rollback run by the child would show), for the
manager's scope and a `Transaction` over a driver made directly, left in the
child by `sys.exit` and by an error; each in a fresh interpreter, so that
the child ends through the interpreter's own shutdown."""
import json
import os
import uuid

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

ENDED = "数据库已结束当前事务"

# What the scripts below share: the errors that leave a scope, a link's
# identity, an insert and an attempt that gives "ran" or the error's text.
CHILD_HELPERS = """
class Leave(Exception):
    pass


class Undo(Exception):
    pass


def link_of(driver):
    if driver.dbType == "mysql":
        return driver.query("SELECT CONNECTION_ID() AS id")[0]["id"]
    return id(driver._linkID)


def insert(driver, n):
    driver.execute("INSERT INTO %s (id) VALUES (%d)" % (table, n))


def attempt(step):
    try:
        step()
        return "ran"
    except Exception as e:
        return str(e)
"""

SCRIPT = """
import json, os, sys
from Torvelo.helper import Config
from Torvelo.database.ketheran import DBManager
from Torvelo.database.driver.transaction.transaction import Transaction

Config.load({"database": {"default": "main", "connections": {"main": dict(ARGS["settings"])}}})
table, parent = ARGS["table"], os.getpid()
# helpers


def made_directly(settings):
    if settings["type"] == "mysql":
        from Torvelo.database.driver.wendrake import Wendrake
        return Wendrake(dict(settings))
    from Torvelo.database.driver.fennory import Fennory
    return Fennory(dict(settings))


def ids(driver):
    return [row["id"] for row in driver.query("SELECT id FROM %s ORDER BY id" % table)]


if ARGS["scope"] == "manager":
    scope = DBManager().transaction()
elif ARGS["scope"] == "Transaction":
    scope = Transaction(made_directly(ARGS["settings"]))
else:
    from Torvelo.database.driver.transaction.halvstrom import TransactionXa
    scope = TransactionXa([made_directly(ARGS["settings"])])
driver = scope.connect if ARGS["scope"] != "TransactionXa" else scope.connects[0]


def level():
    return [driver._transTimes, driver._transactionXId is not None]

child = {}
try:
    with scope:
        insert(driver, 1)
        parents_link = link_of(driver)
        pid = os.fork()
        if pid == 0:
            child["statement"] = attempt(lambda: insert(driver, 7))
            child["commit"] = attempt(driver.commit)
            child["level"] = level()
            if ARGS["ending"] == "sys.exit":
                sys.exit(0)
            raise Leave("the child leaves the block")
        status = os.waitpid(pid, 0)[1]
        journal = os.path.exists(str(ARGS["settings"]["database"]) + "-journal")
        insert(driver, 2)
        same_link = link_of(driver) == parents_link
        raise Undo
except Undo:
    pass
finally:
    if os.getpid() != parent:
        child.update(level_after=level(), ids=ids(driver),
                     own_link=link_of(driver) != parents_link)
        with open(ARGS["report"], "w") as f:
            json.dump(child, f)
print(json.dumps(dict(status=status, journal=journal, same_link=same_link, ids=ids(driver),
                      level=level())))
"""


@pytest.fixture(params=["sqlite", "mysql"])
def settings(request, tmp_path, mysql_settings):
    """Settings of the connection, with an empty table of its own in `table`."""
    if request.param == "sqlite":
        import sqlite3

        database = str(tmp_path / "app.db")
        made = {"type": "sqlite", "database": database, "timeout": 5}
        table = "t"
        with sqlite3.connect(database) as link:
            link.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
        yield made, table
        return
    pymysql = pytest.importorskip("pymysql")
    # A link that two processes talk over fails in time instead of hanging.
    made = dict(mysql_settings, type="mysql", read_timeout=20)
    table = "fork_%s" % uuid.uuid4().hex[:12]
    link = pymysql.connect(host=made["host"], port=made["port"], user=made["username"],
                           password=made["password"], database=made["database"], autocommit=True)
    link.cursor().execute("CREATE TABLE %s (id INTEGER PRIMARY KEY)" % table)
    yield made, table
    link.cursor().execute("DROP TABLE %s" % table)
    link.close()


@pytest.mark.parametrize("ending", ["sys.exit", "raise"])
@pytest.mark.parametrize("scope", ["manager", "Transaction", "TransactionXa"])
def test_a_child_leaving_the_scope_leaves_the_parents_transaction_alone(settings, run_python, tmp_path,
                                                                         scope, ending):
    made, table = settings
    if scope == "TransactionXa" and made["type"] != "mysql":
        pytest.skip("XA is MySQL's")
    inside = [0, True] if scope == "TransactionXa" else [1, False]
    report = tmp_path / "child.json"
    arguments = dict(settings=made, table=table, report=str(report), scope=scope, ending=ending)
    done = run_python("ARGS = %r\n" % arguments + SCRIPT.replace("# helpers", CHILD_HELPERS))
    assert done.returncode == 0, done.stderr
    parent = json.loads(done.stdout.strip().splitlines()[-1])
    child = json.loads(report.read_text())

    # The child: refused, left the level without the server, then on its own
    # link, which sees nothing of the parent's open transaction.
    assert ENDED in child["statement"] and ENDED in child["commit"], child
    assert child["level"] == inside and child["level_after"] == [0, False]
    assert child["own_link"] is True and child["ids"] == []

    # The parent: its transaction was still open on the same link after the
    # child ended (the journal of the SQLite file still there), so its own
    # rollback undid both of its writes.
    # (The XA scope prepares every branch before it rolls back; the refused
    # prepare is the error that leaves it, whatever left the block.)
    exit_code = 0 if ending == "sys.exit" and scope != "TransactionXa" else 1
    assert parent["status"] == exit_code << 8
    assert parent["same_link"] is True
    if made["type"] == "sqlite":
        assert parent["journal"] is True
    assert parent["ids"] == [] and parent["level"] == [0, False]


HELD_AT_FORK = """
import os, signal, threading
from Torvelo.database.driver.fennory import Fennory

driver = Fennory({"database": DATABASE, "check_same_thread": False, "debug": False})
driver.execute("CREATE TABLE t (n INTEGER)")
inside, release = threading.Event(), threading.Event()


def held():
    inside.set()
    release.wait()
    return 1


driver._linkID.create_function("held", 0, held)
worker = threading.Thread(target=driver.query, args=("SELECT held() AS n",))
worker.start()
inside.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a child stuck on the lock ends here
    os._exit(0 if driver.execute("INSERT INTO t VALUES (1)") == 1 else 1)
status = os.waitpid(pid, 0)[1]
release.set()
worker.join()
print(status, driver.query("SELECT n FROM t"))
"""


def test_a_driver_busy_in_another_thread_at_the_fork_works_in_the_child(run_python, tmp_path):
    # The thread that held the driver's statement lock does not exist in the
    # child, which still gets the driver going on a link of its own.
    done = run_python("DATABASE = %r\n" % str(tmp_path / "app.db") + HELD_AT_FORK)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "0 [{'n': 1}]"


def test_outside_a_transaction_the_child_works_on_a_link_of_its_own(settings, quiet_config, capsys):
    from Torvelo.database.driver.fennory import Fennory
    from Torvelo.database.driver.wendrake import Wendrake

    made, table = settings
    driver = (Wendrake if made["type"] == "mysql" else Fennory)(dict(made, debug=False))
    try:
        driver.execute("INSERT INTO %s (id) VALUES (1)" % table)
        parents = driver._linkID
        session = driver.query("SELECT CONNECTION_ID() AS id")[0]["id"] if made["type"] == "mysql" else None
        reading, writing = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                seen = dict(dropped=driver._linkID is None)
                seen.update(ids=[row["id"] for row in driver.query("SELECT id FROM %s" % table)],
                            fresh=driver._linkID is not parents)
                if session is not None:
                    seen["session"] = driver.query("SELECT CONNECTION_ID() AS id")[0]["id"] != session
                os.write(writing, json.dumps(seen).encode())
            finally:
                os._exit(0)
        os.close(writing)
        with os.fdopen(reading) as pipe:
            seen = json.loads(pipe.read())
        os.waitpid(pid, 0)
        assert seen.pop("ids") == [1] and set(seen.values()) == {True}, seen
        # The parent's link is as it was.
        assert driver._linkID is parents
        assert driver.execute("INSERT INTO %s (id) VALUES (2)" % table) == 1
        if session is not None:
            assert driver.query("SELECT CONNECTION_ID() AS id")[0]["id"] == session
    finally:
        driver.close()


# The manager in a child forked inside `with db.transaction():`. The thread
# that forked goes on inside the scope in the child, so the manager hands it
# the scope's driver in its ended state: its statements, a nested scope and
# the commit that ends the block raise, nothing it writes is committed, and
# once the scope has rolled back the same connection name gives a link of
# the child's own. The scope runs on the main thread or on another thread
# (which is the child's main thread after the fork); a fork made by a thread
# outside the scope gives that thread's own driver, as in the parent.
MANAGER = """
import json, os, sys, threading
from Torvelo.helper import Config
from Torvelo.database.ketheran import DBManager

Config.load({"database": {"default": "main", "connections": {"main": dict(ARGS["settings"])}}})
table, parent = ARGS["table"], os.getpid()
# helpers
db = DBManager()


def nested():
    with db.transaction():
        insert(db, 3)


def in_the_child(scopes_driver):
    child.update(statement=attempt(lambda: insert(db, 2)), nested=attempt(nested),
                 query=attempt(lambda: db.query("SELECT 1 AS n")),
                 same_driver=db.connect() is scopes_driver)
    if ARGS["ending"] == "sys.exit":
        sys.exit(0)
    if ARGS["ending"] == "raise":
        raise Leave("the child leaves the block")
    return {}


child, answer = {}, {}


def fork(scopes_driver=None, parents_link=None):
    pid = os.fork()
    if pid == 0:
        if scopes_driver is not None:
            # forked by a thread outside the scope: that thread's own driver
            child.update(own_driver=db.connect() is not scopes_driver, level_after=db.connect()._transTimes,
                         own_link=link_of(db.connect()) != parents_link,
                         after=[r["id"] for r in db.query("SELECT id FROM %s" % table)])
            with open(ARGS["report"], "w") as f:
                json.dump(child, f)
            os._exit(7)
        return
    answer["status"] = os.waitpid(pid, 0)[1]


def scope():
    try:
        with db.transaction():
            insert(db, 1)
            scopes_driver, parents_link = db.connect(), link_of(db.connect())
            if ARGS["forker"] == "a thread outside the scope":
                forker = threading.Thread(target=fork, args=(scopes_driver, parents_link))
                forker.start()
                forker.join()
            else:
                fork()
            if os.getpid() != parent:
                child.update(in_the_child(scopes_driver))
                return
            answer["same_link"] = link_of(db.connect()) == parents_link
            raise Undo
    except Undo:
        pass
    finally:
        if os.getpid() != parent:
            child.update(level_after=db.connect()._transTimes, own_link=link_of(db.connect()) != parents_link,
                         after=[r["id"] for r in db.query("SELECT id FROM %s" % table)])
            with open(ARGS["report"], "w") as f:
                json.dump(child, f)


if ARGS["forker"] == "a thread inside the scope":
    def run():
        try:
            scope()
        except BaseException:
            pass
        if os.getpid() != parent:
            os._exit(7)
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
else:
    scope()
if os.getpid() != parent:
    os._exit(7)
answer["ids"] = [r["id"] for r in db.query("SELECT id FROM %s ORDER BY id" % table)]
print(json.dumps(answer))
"""


# A child forked by a thread outside the scope is not inside it: it only
# ever reaches the end of its own block.
@pytest.mark.parametrize("forker, ending", [
    (forker, ending)
    for forker in ["the main thread", "a thread inside the scope"]
    for ending in ["sys.exit", "raise", "the end of the block"]
] + [("a thread outside the scope", "the end of the block")])
def test_the_managers_statements_in_a_child_stay_inside_the_inherited_scope(settings, run_python, tmp_path,
                                                                            forker, ending):
    made, table = settings
    report = tmp_path / "child.json"
    arguments = dict(settings=made, table=table, report=str(report), forker=forker, ending=ending)
    done = run_python("ARGS = %r\n" % arguments + MANAGER.replace("# helpers", CHILD_HELPERS))
    assert done.returncode == 0, done.stderr
    parent = json.loads(done.stdout.strip().splitlines()[-1])
    child = json.loads(report.read_text())

    if forker == "a thread outside the scope":
        assert child["own_driver"] is True and parent["status"] == 7 << 8, child
    else:
        # refused, on the scope's driver, however the child leaves the block
        for step in ("statement", "nested", "query"):
            assert ENDED in child[step], child
        assert child["same_driver"] is True, child
        # leaving the block: sys.exit, the raise, or the refused commit;
        # the main thread's child ends by the interpreter's own shutdown
        main = forker == "the main thread"
        expected = 0 if ending == "sys.exit" else 1
        assert parent["status"] == (expected if main else 7) << 8, done.stderr
    # afterwards: rolled back, on a link of the child's own that sees nothing
    # of the parent's open transaction
    assert child["level_after"] == 0 and child["own_link"] is True and child["after"] == [], child
    # nothing the child wrote was committed; the parent's transaction went on
    # on its link and its rollback undid its own write
    assert parent["same_link"] is True
    assert parent["ids"] == []
