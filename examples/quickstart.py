"""A first look at the Torvelo core library."""

import datetime
import tempfile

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


def sqlite_file():
    """The SQLite driver on a real file: a nested transaction, then the metadata."""
    from Torvelo.database.driver.fennory import Fennory

    before = Env.get("DATA_PATH")
    with tempfile.TemporaryDirectory() as folder:
        Env.set("DATA_PATH", folder)  # relative database names lie in the data directory
        db = Fennory({"database": "quickstart.db", "trigger_sql": False})
        db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " item VARCHAR(40) NOT NULL, qty INTEGER DEFAULT 1)")

        db.startTrans()                                    # BEGIN TRANSACTION
        db.execute("INSERT INTO orders (item, qty) VALUES (?, ?)", ["tea", 2])
        db.startTrans()                                    # SAVEPOINT trans2
        db.execute("INSERT INTO orders (item, qty) VALUES (:item, :qty)", {"item": "cake", "qty": 5})
        db.rollback()                                      # back to trans2: no cake
        db.startTrans()                                    # SAVEPOINT trans2 again
        db.execute("INSERT INTO orders (item) VALUES (?)", ["coffee"])
        db.commit()                                        # joins the outer level
        print("in the transaction, depth", db._transTimes, ":",
              db.query("SELECT item, qty FROM orders ORDER BY id"))
        db.commit()                                        # COMMIT
        print("committed:", db.query("SELECT item, qty FROM orders ORDER BY id"))
        print("last SQL:", db.getLastSql())

        for name, field in db.getFields("orders").items():
            print("column %-5s %-12s default=%r primary=%s" % (name, field["type"], field["default"],
                                                              field["primary"]))
        print("primary key:", db.getPk("orders"), "| SQLite", db.getVersion())
        print("table size:", db.getTablesUsage("orders"))
        print("database size:", db.getDbUsage())
        db.close()
    if before is None:
        Env.remove("DATA_PATH")
    else:
        Env.set("DATA_PATH", before)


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

    sqlite_file()


if __name__ == "__main__":
    main()
