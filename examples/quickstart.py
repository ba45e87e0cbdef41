"""A first look at the Torvelo core library: the database manager on a SQLite
file, a nested transaction, the table's metadata, both caches and a few
helpers. Needs no server; everything it writes goes to a temporary folder."""

import datetime
import os
import tempfile

import Torvelo
from Torvelo.database.ketheran import DBManager
from Torvelo.helper import Arr, Config, Date, Env, Hash, Human, Log, Str
from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.nembrook import MemoryDriver


def database(db):
    """Statements, a nested transaction and the metadata, all through the manager."""
    db.execute("CREATE TABLE app_orders (id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " item VARCHAR(40) NOT NULL, qty INTEGER DEFAULT 1)")
    db.execute("INSERT INTO app_orders (item, qty) VALUES (?, ?)", ["tea", 2])
    db.execute("INSERT INTO app_orders (item, qty) VALUES (:item, :qty)", {"item": "cake", "qty": 5})
    print("rows:", db.query("SELECT item, qty FROM app_orders ORDER BY id"))

    with db.transaction() as outer:                       # BEGIN TRANSACTION
        outer.execute("INSERT INTO app_orders (item) VALUES (?)", ["coffee"])
        try:
            with db.transaction() as inner:               # SAVEPOINT trans2
                inner.execute("DELETE FROM app_orders")
                print("inside the inner level:", inner.query("SELECT COUNT(*) AS n FROM app_orders"))
                raise RuntimeError("changed my mind")     # ROLLBACK TO SAVEPOINT trans2
        except RuntimeError as error:
            print("inner level rolled back:", error)
    print("committed:", db.query("SELECT item, qty FROM app_orders ORDER BY id"))   # COMMIT
    print("last SQL:", db.getLastSql())
    print("with its values:", db.getRealSql("SELECT * FROM app_orders WHERE qty > ?", [1]))

    for name, field in db.getFields("app_orders").items():
        print("column %-5s %-12s default=%r primary=%s" % (name, field["type"], field["default"],
                                                          field["primary"]))
    print("primary key:", db.getPk("app_orders"), "| types:", db.getTableInfo("app_orders", "type"))
    print("table size:", db.getTablesUsage("app_orders"))
    print("SQLite", db.getVersion(), "| driver type:", db.dbType)

    # A chained select is rendered, not run: "user" gets the connection's prefix.
    db.table("orders o").name("user u").field("id, total").order("id", "desc").select()


def caches(rows, folder):
    """The file cache (shared by processes, kept on disk) and the memory cache."""
    files = FileDriver({"path": os.path.join(folder, "cache")})
    files.set("orders", rows, 60)                         # expires in a minute
    print("file cache:", files.get("orders"), "| missing:", files.get("nope", "default"))
    files.tag("shop").set("best", rows[0])
    print("tagged:", files.get("best"))
    files.tag("shop").clear()
    print("after clearing the tag:", files.has("best"))

    memory = MemoryDriver()
    memory.set("hits", 1)
    memory.inc("hits", 2)
    print("memory cache: hits =", memory.get("hits"), "| pulled:", memory.pull("hits"),
          "| left:", memory.get("hits"))


def helpers(settings):
    print("Str.snake('userId') =", Str.snake("userId"), "| Str.camel('user_id') =", Str.camel("user_id"))
    print("Arr.getIgnoreCase(settings, 'PREFIX') =", Arr.getIgnoreCase(settings, "PREFIX"))
    print("Date.strftime:", Date.strftime(datetime.datetime(2026, 12, 17, 8, 30)))
    print("Hash.md5('torvelo') =", Hash.md5("torvelo"))
    print("Human.diskUsage(1536) =", Human.diskUsage(1536))
    Log.info("the logger writes to standard error")


def main():
    print("Torvelo", Torvelo.__version__, "in", Env.ROOT_PATH)
    with tempfile.TemporaryDirectory() as folder:
        # Relative SQLite database names lie in the data directory.
        Env.set("DATA_PATH", folder)
        Config.load({"database": {
            "default": "sqlite",
            "connections": {"sqlite": {"type": "sqlite", "database": "quickstart.db",
                                       "prefix": "app_", "trigger_sql": False}},
        }})
        db = DBManager()                                  # one driver per connection and thread
        database(db)
        caches(db.query("SELECT item, qty FROM app_orders ORDER BY id"), folder)
        helpers(Config.get("database.connections.sqlite"))
        db.close()                                        # closes this thread's SQLite link


if __name__ == "__main__":
    main()
