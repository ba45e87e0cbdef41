"""A first look at the Torvelo core library."""

import datetime

import Torvelo
from Torvelo.database.builder import Sqlite_Builder
from Torvelo.database.query import Query
from Torvelo.database.query.raw import Raw
from Torvelo.helper import Arr, Config, Date, Env, Hash, Human, Log, Str


class PreviewDriver:
    """Just enough of a driver to render queries: the database drivers come later."""

    def __init__(self, config):
        self.config = config
        self.builder = Sqlite_Builder(driver=self)

    def getConfig(self, key=None, default=None):
        return Arr.getIgnoreCase(self.config, key, default) if key else self.config

    def select(self, query):
        print("执行查询操作：", self.builder.select(query=query))

    def getQueryClass(self):
        return Query


def main():
    print("Torvelo", Torvelo.__version__, "in", Env.ROOT_PATH)

    Config.load({"database": {"default": "sqlite",
                              "connections": {"sqlite": {"type": "sqlite", "database": ":memory:",
                                                         "prefix": "app_"}}}})
    settings = Config.get("database.connections.sqlite")
    print("connection:", Config.get("database.default"), settings)

    print("Str.snake('userId') =", Str.snake("userId"), "| Str.camel('user_id') =", Str.camel("user_id"))
    print("Arr.getIgnoreCase(settings, 'PREFIX') =", Arr.getIgnoreCase(settings, "PREFIX"))
    print("Date.strftime:", Date.strftime(datetime.datetime(2026, 12, 17, 8, 30)))
    print("Hash.md5('torvelo') =", Hash.md5("torvelo"))
    print("Human.diskUsage(1536) =", Human.diskUsage(1536))
    Log.info("the logger writes to standard error")

    expr = Raw("price * :rate", {"rate": 1.2})
    print("raw expression:", expr, "with", expr.getBind())

    query = Query(driver=PreviewDriver(settings))
    query.table("orders o").name("user u").field("id, total").order("id", "desc").select()


if __name__ == "__main__":
    main()
