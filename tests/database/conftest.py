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
