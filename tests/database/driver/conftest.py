"""A test dialect on the driver base.

`Dialect` composes `BaseDriver` with a metadata mixin and a transaction
mixin written here, as the real drivers compose it with theirs. Its
`_createConnection` and `_executeSQL` talk to no server: they record what
the base hands them and answer what the test asks for."""
import contextlib
import sqlite3 as standard

import pytest

from Torvelo.database.driver.karnoth import BaseDriver
from Torvelo.database.driver.meta.velisk import MetaDataInterface
from Torvelo.database.driver.transaction.ostrevan import TransactionInterface


class Link:
    """A connection of the test dialect: keeps the settings it was opened with."""

    def __init__(self, config, close_error=None):
        self.config = config
        self.close_error = close_error
        self.closed = False

    def close(self):
        self.closed = True
        if self.close_error is not None:
            raise self.close_error


class Refused(ConnectionError):
    pass


class TableMeta(MetaDataInterface):
    """Metadata over the mapping `tables`: table name -> {column: FieldInfo}."""

    def getVersion(self):
        return "test 1.0"

    def getDatabases(self, exclude=True):
        return ["test"]

    def getDbUsage(self, dbName=None, unit=True):
        return None

    def getTables(self, dbName=None, prefix=None, exclude=True):
        return list(self.tables)

    def getTablesUsage(self, tableName=None, dbName=None, unit=True, exclude=True):
        return None

    def getFields(self, tableName, force=False):
        self.field_reads.append((tableName, force))
        return self.tables.get(tableName, {})


class DepthTrans(TransactionInterface):
    """Keeps the depth only; enough for the base's choice of link."""

    def supportSavepoint(self):
        return True

    def startTrans(self):
        self.getConnection(master=True)
        self._transTimes += 1

    def commit(self):
        self.getConnection(master=True)
        self._transTimes = max(0, self._transTimes - 1)

    def rollback(self):
        self.getConnection(master=True)
        self._transTimes = max(0, self._transTimes - 1)


class Dialect(BaseDriver, TableMeta, DepthTrans):
    """`opened` lists the mappings `_createConnection` received (the objects
    themselves), `executed` the (args, kwargs) of every `_executeSQL` call.
    `refuse` makes that many openings fail (-1: every one); `result` is what
    `_executeSQL` returns; `mutate` makes `_createConnection` change its
    mapping."""

    def __init__(self, config, type="mysql"):
        config["type"] = type
        super().__init__(config)
        self.opened = []
        self.executed = []
        self.refuse = 0
        self.result = None
        self.mutate = False
        self.close_error = None
        self.tables = {}
        self.field_reads = []

    def _createConnection(self, config):
        self.opened.append(config)
        if self.refuse:
            self.refuse -= 1 if self.refuse > 0 else 0
            raise Refused("refused #%d" % len(self.opened))
        if self.mutate:
            config["host"] = "changed"
            config["params"]["touched"] = True
        return Link(config, self.close_error)

    def _executeSQL(self, *args, **kwargs):
        self.executed.append((args, kwargs))
        return self.result


@contextlib.contextmanager
def closed_at_end(factory):
    """`factory`, each thing it makes kept and closed when the block ends."""
    made = []

    def make(*args, **kwargs):
        thing = factory(*args, **kwargs)
        made.append(thing)
        return thing

    yield make
    for thing in made:
        thing.close()


@pytest.fixture
def quiet_config(monkeypatch):
    """An empty application configuration and no "debug" environment setting."""
    from Torvelo.helper import Config

    monkeypatch.setattr(Config, "_data", {})
    monkeypatch.delenv("debug", raising=False)
    return Config


@pytest.fixture
def dialect(quiet_config):
    """The test dialect class, under an empty configuration (debug on)."""
    return Dialect


def interfaces():
    """The database interfaces a SQLite driver can be loaded with: pysqlcipher3
    where it is installed, and the standard module."""
    found = [pytest.param(standard, id="sqlite3")]
    try:
        from pysqlcipher3 import dbapi2
    except ImportError:
        found.append(pytest.param(None, id="pysqlcipher3",
                                  marks=pytest.mark.skip(reason="pysqlcipher3 is not installed")))
    else:
        found.insert(0, pytest.param(dbapi2, id="pysqlcipher3"))
    return found


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """The data directory of the SQLite files, in a scratch folder."""
    path = tmp_path / "data"
    monkeypatch.setenv("DATA_PATH", str(path))
    return path


@pytest.fixture(params=interfaces())
def interface(request, monkeypatch):
    """Each database interface in turn, as the one the driver module loaded."""
    from Torvelo.database.driver import fennory

    monkeypatch.setattr(fennory, "sqlite3", request.param)
    return request.param


@pytest.fixture
def make_fennory(data_dir, quiet_config):
    """Drivers over files in the data directory, under an empty configuration
    (debug on); each is closed at the end."""
    from Torvelo.database.driver.fennory import Fennory

    def make(**settings):
        settings.setdefault("database", "app.db")
        return Fennory(settings)

    with closed_at_end(make) as made:
        yield made


@pytest.fixture
def fennory(make_fennory, capsys):
    """A driver over app.db, its connection already open; the progress lines
    it printed so far are dropped."""
    driver = make_fennory()
    driver.getConnection()
    capsys.readouterr()
    return driver


@pytest.fixture
def peek(data_dir):
    """A second, independent connection to a file of the data directory: what
    other readers of the database see."""
    def open_(name="app.db"):
        return standard.connect(str(data_dir / name))

    with closed_at_end(open_) as opened:
        yield opened


# ---------------------------------------------------------------------------
# MySQL: drivers on the test server, and a plain client beside them
# ---------------------------------------------------------------------------

def scratch_name(prefix="tv"):
    import uuid

    return "%s_%s" % (prefix, uuid.uuid4().hex[:10])


def quote(name):
    return "`%s`" % name.replace("`", "``")


class Observer:
    """A plain PyMySQL connection in autocommit mode: what other sessions of
    the server see."""

    def __init__(self, settings):
        import pymysql
        from pymysql.cursors import DictCursor

        self.link = pymysql.connect(host=settings["host"], port=settings["port"],
                                    user=settings["username"], password=settings["password"],
                                    database=settings["database"], charset="utf8mb4",
                                    autocommit=True, cursorclass=DictCursor)
        # A test that leaves a lock behind makes the clean-up fail, not hang.
        self.run("SET SESSION lock_wait_timeout = 20")

    def rows(self, sql, args=None):
        with self.link.cursor() as cursor:
            cursor.execute(sql, args)
            return list(cursor.fetchall())

    def run(self, sql, args=None):
        with self.link.cursor() as cursor:
            return cursor.execute(sql, args)

    def kill(self, driver):
        """Ends the driver's session from here, and waits until the server has
        let it go."""
        thread = driver._linkID.thread_id()
        self.run("KILL %d" % thread)
        while self.rows("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = %s", (thread,)):
            pass

    def close(self):
        self.link.close()


@pytest.fixture
def observer(mysql_settings):
    pytest.importorskip("pymysql")
    seen = Observer(mysql_settings)
    yield seen
    seen.close()


@pytest.fixture
def make_wendrake(mysql_settings, quiet_config):
    """MySQL drivers on the test server, with the given settings over the
    fixture's; each is closed at the end."""
    pytest.importorskip("pymysql")
    from Torvelo.database.driver.wendrake import Wendrake

    def make(**settings):
        config = dict(mysql_settings)
        config.update(settings)
        return Wendrake(config)

    with closed_at_end(make) as made:
        yield made


@pytest.fixture
def wendrake(make_wendrake, capsys):
    """A driver on the test database, its link already open; the lines it
    printed so far are dropped."""
    driver = make_wendrake()
    driver.getConnection()
    capsys.readouterr()
    return driver


@pytest.fixture
def scratch_table(observer):
    """A table `(id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40))` of its
    own in the test database; dropped at the end."""
    name = scratch_name()
    observer.run("CREATE TABLE %s (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40))" % name)
    yield name
    observer.run("DROP TABLE IF EXISTS %s" % name)


@pytest.fixture(scope="module")
def second_server(mysql_settings):
    """Settings of the second MariaDB server (started by .ci/run on port 3307)."""
    import os

    pymysql = pytest.importorskip("pymysql")
    settings = dict(mysql_settings, port=int(os.environ.get("TORVELO_TEST_MYSQL2_PORT", "3307")))
    try:
        pymysql.connect(host=settings["host"], port=settings["port"], user=settings["username"],
                        password=settings["password"], database=settings["database"],
                        connect_timeout=2).close()
    except pymysql.err.OperationalError:
        pytest.skip("no second MariaDB server on port %d" % settings["port"])
    return settings


@pytest.fixture(params=[False, True], ids=["ping-default-false", "ping-default-reconnect"])
def client_ping_default(request, monkeypatch):
    """PyMySQL's own default of `Connection.ping(reconnect=...)`: false today,
    true in PyMySQL 1.0.x (Debian 12 ships 1.0.2). The driver must never
    depend on it."""
    pymysql = pytest.importorskip("pymysql")
    monkeypatch.setattr(pymysql.connections.Connection.ping, "__defaults__", (request.param,))
    return request.param


@pytest.fixture
def lost_connection():
    """Whether an error, or the error it was raised from, is the server's word
    for a session that is gone: lost during a query (2013), gone away (2006),
    killed (1927)."""
    pymysql = pytest.importorskip("pymysql")

    def lost(error):
        return any(isinstance(e, pymysql.err.OperationalError) and e.args
                   and e.args[0] in (2006, 2013, 1927) for e in (error, error.__cause__))
    return lost


# ---------------------------------------------------------------------------
# MySQL: a session whose status flag for NO_BACKSLASH_ESCAPES is stale
# ---------------------------------------------------------------------------

class ModeSetters:
    """Statements that set the session's sql_mode for their own run only: a
    stored procedure, a trigger, a compound statement, SET STATEMENT and a
    stored function (read by a SELECT). MariaDB restores the mode after each,
    but leaves the NO_BACKSLASH_ESCAPES flag of its replies as the statement
    set it (the stored function's in the next OK reply)."""

    FORMS = ["CALL", "trigger", "compound statement", "SET STATEMENT", "stored function"]
    # The session's own mode -> the mode the statement sets for its run.
    OTHER = {"": "NO_BACKSLASH_ESCAPES", "NO_BACKSLASH_ESCAPES": ""}
    NO_BACKSLASH_ESCAPES = 512  # the flag in the reply's server status

    def __init__(self, observer):
        self.observer = observer
        self.prefix = scratch_name("tq")
        self.made = []
        for mode in self.OTHER.values():
            name = self.name(mode)
            self.make("PROCEDURE", name, "CREATE PROCEDURE %s() SET SESSION sql_mode = '%s'"
                      % (name, mode))
            self.make("FUNCTION", name + "_f", "CREATE FUNCTION %s_f() RETURNS INT BEGIN "
                      "SET SESSION sql_mode = '%s'; RETURN 1; END" % (name, mode))
            self.make("TABLE", name + "_t", "CREATE TABLE %s_t (a INT)" % name)
            observer.run("CREATE TRIGGER %s_tr BEFORE INSERT ON %s_t FOR EACH ROW "
                         "SET SESSION sql_mode = '%s'" % (name, name, mode))

    def name(self, mode):
        return "%s_%s" % (self.prefix, "nbe" if mode else "plain")

    def make(self, kind, name, sql):
        self.observer.run(sql)
        self.made.append((kind, name))

    def drop(self):
        for kind, name in reversed(self.made):
            self.observer.run("DROP %s IF EXISTS %s" % (kind, name))

    def run(self, driver, form):
        """Runs `form` on the driver's link, setting for its run the mode the
        session does not have; checks that the flag then claims that mode."""
        own = driver.value("SELECT @@SESSION.sql_mode AS m", "m")
        mode = self.OTHER[own]
        name = self.name(mode)
        if form == "CALL":
            driver.execute("CALL %s()" % name)
        elif form == "trigger":
            driver.execute("INSERT INTO %s_t VALUES (1)" % name)
        elif form == "compound statement":
            driver.execute("BEGIN NOT ATOMIC SET SESSION sql_mode = '%s'; END" % mode)
        elif form == "SET STATEMENT":
            driver.execute("SET STATEMENT sql_mode = '%s' FOR DO 1" % mode)
        else:
            assert driver.query("SELECT %s_f() AS f" % name) == [{"f": 1}]
            driver.execute("DO 1")
        flag = driver._linkID.server_status & self.NO_BACKSLASH_ESCAPES
        assert bool(flag) == bool(mode), "the server's flag is not stale after %s" % form


@pytest.fixture(scope="module")
def mode_setters(mysql_settings):
    """The mode-setting statements, their routines and triggers made in the test
    database for the module's tests."""
    pytest.importorskip("pymysql")
    observer = Observer(mysql_settings)
    setters = ModeSetters(observer)
    yield setters
    setters.drop()
    observer.close()


@pytest.fixture(params=[
    pytest.param((form, own), id="%s, session %s" % (form, own or "default"))
    for form in ModeSetters.FORMS for own in ModeSetters.OTHER
])
def stale_flag(request, mode_setters, make_wendrake, capsys):
    """`driver`, whose session has the sql_mode `own` ('' or
    NO_BACKSLASH_ESCAPES), and `stale()`, which runs one of the mode-setting
    statements on it, leaving the reply's flag claiming the other mode."""
    import types

    form, own = request.param
    driver = make_wendrake(debug=False, sql_mode=own)

    def stale():
        mode_setters.run(driver, form)
        capsys.readouterr()

    return types.SimpleNamespace(driver=driver, own=own, stale=stale)
