import pytest


class FakeDriver:
    """What a query needs of its driver: `getConfig`, `select` and `getQueryClass`.

    `select` asks a real builder for the SELECT text and prints it as the
    drivers do; `getConfig` records how it was called."""

    def __init__(self, config=None, builder=None, query_class=None):
        from Torvelo.database.builder.caddrel import Caddrel

        self.config = {"prefix": ""} if config is None else config
        self.builder = (builder or Caddrel)(driver=self)
        self.query_class = query_class
        self.calls = []

    def getConfig(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        key, default = (list(args) + [None, None])[:2]
        return self.config.get(key, default)

    def select(self, query):
        print("执行查询操作：", self.builder.select(query=query))

    def getQueryClass(self):
        if self.query_class is not None:
            return self.query_class
        from Torvelo.database.query import Query
        return Query


@pytest.fixture
def make_driver():
    return FakeDriver


@pytest.fixture
def driver():
    return FakeDriver()


@pytest.fixture
def make_query(make_driver):
    """A query of the package's `Query` class over a fake driver with the given prefix."""
    from Torvelo.database.query import Query

    def make(prefix="", cls=Query):
        return cls(driver=make_driver({"prefix": prefix}))
    return make


@pytest.fixture
def db_config(tmp_path, monkeypatch):
    """Loads a database configuration for one test and restores the old one after it.

    `db_config(default, name=settings, ...)`: the connection names and their
    settings; SQLite file names are relative to a fresh data directory."""
    from Torvelo.helper import Config

    saved = Config.all()
    monkeypatch.setenv("DATA_PATH", str(tmp_path))

    def load(default="sqlite", **connections):
        Config.load({"database": {"default": default, "connections": connections}})
        return Config

    yield load
    Config.load(saved)


@pytest.fixture
def registry():
    """The manager's registry; drivers a test leaves in it are closed and dropped after it."""
    import Torvelo.database.ketheran as ketheran

    connectors = ketheran.DBManager._DBManager__CONNECTORS
    before = dict(connectors)
    yield connectors
    for key in list(connectors):
        if before.get(key) is not connectors[key]:
            driver = connectors.pop(key)
            ketheran._owners.pop(key, None)
            try:
                driver.close()
            except Exception:
                pass


@pytest.fixture
def sqlite_conf():
    """Settings of a SQLite file connection (a file in the test's data directory)."""
    return {"type": "sqlite", "database": "app.db", "journal_mode": "WAL", "timeout": 30}


@pytest.fixture
def mysql_conf(mysql_settings):
    """Settings of a MariaDB connection to the test server."""
    return dict(mysql_settings, type="mysql")


class ProbeDriver:
    """A driver class written for the tests, found by the manager under the type "probe".

    Every operation records (name, positional arguments, keyword arguments)
    in `calls` and answers from the settings' "answers" mapping (an
    exception there is raised), none otherwise. `dbType` answers the same
    way; `whoami` gives the driver and the calling thread's identifier."""

    def __init__(self, config):
        config["type"] = "probe"
        self.config = config
        self.calls = []

    def _answer(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        answer = self.config.get("answers", {}).get(name)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args, **kwargs: self._answer(name, args, kwargs)

    @property
    def dbType(self):
        return self._answer("dbType", (), {})

    def whoami(self):
        import threading
        return self, threading.get_ident()


@pytest.fixture
def probe(monkeypatch):
    """Makes the driver type "probe" (module probe_driver, class Probe_Driver) known."""
    import sys
    import types

    module = types.ModuleType("Torvelo.database.driver.probe_driver")
    module.Probe_Driver = ProbeDriver
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return ProbeDriver
