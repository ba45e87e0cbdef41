"""SQLite metadata through the SQLite driver on a real file: catalogue, column
cache, usage reports and the schema cache."""
import pytest

from Torvelo.database.driver.meta import trellane
from Torvelo.database.driver.meta.trellane import Trellane
from Torvelo.helper import Human


@pytest.fixture
def db(interface, fennory):
    return fennory


def page_bytes(db, schema="main"):
    return (db.value("PRAGMA %s.page_size" % schema, "page_size")
            * db.value("PRAGMA %s.page_count" % schema, "page_count"))


def test_module_and_class():
    from Torvelo.database.driver.meta.velisk import MetaDataInterface

    assert trellane.__doc__.rstrip().endswith("Sqlite数据库元信息")
    assert Trellane.__bases__ == (MetaDataInterface,)
    assert not Trellane.__abstractmethods__
    assert [n for n in vars(Trellane) if not n.startswith("_")] == [
        "getVersion", "getDatabases", "getDbUsage", "getTables", "getTablesUsage", "getFields"]
    assert Trellane.getFields.__doc__.endswith(
        "\n获取数据表原生字段信息，读取后缓存记录\n:param tableName: 表名\n:param force: 是否强制读取\n:return: dict")
    assert "\n查看表容量大小，多表时只能查询同一数据库\n" in Trellane.getTablesUsage.__doc__


# ---------------------------------------------------------------------------
# Catalogue
# ---------------------------------------------------------------------------

def test_version_and_databases(db, interface):
    assert db.getVersion() == interface.sqlite_version
    databases = db.getDatabases()
    assert databases[0]["name"] == "main" and set(databases[0]) == {"seq", "name", "file"}


def test_tables(db):
    assert db.getTables() == []
    db.execute("CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT)")
    db.execute("INSERT INTO seq DEFAULT VALUES")
    for name in ("sqlite", "sequence", "zeta"):
        db.execute("CREATE TABLE %s (id INTEGER)" % name)
    db.execute("CREATE VIEW v AS SELECT 1")
    db.execute("CREATE TEMP TABLE tmp (id INTEGER)")
    assert db.getTables() == ["seq", "sequence", "sqlite", "tmp", "zeta"]


def test_fields(db):
    db.execute("CREATE TABLE Users (a INTEGER NOT NULL, b TEXT DEFAULT 'x', c DECIMAL(5,2) DEFAULT 1.50,"
               " d INTEGER DEFAULT 7, e, PRIMARY KEY (b, a))")
    fields = db.getFields("Users")
    assert list(fields) == ["a", "b", "c", "d", "e"]
    assert fields["a"] == {"name": "a", "type": "INTEGER", "notnull": True, "default": None,
                           "primary": False, "autoinc": False, "comment": ""}
    assert fields["b"]["primary"] is True and fields["b"]["autoinc"] is True
    assert fields["b"]["default"] == "'x'"
    assert str(fields["c"]["default"]) == "1.50"
    assert fields["d"]["default"] == 7
    assert fields["e"]["type"] == "" and fields["e"]["notnull"] is False


def test_fields_are_cached_by_the_name_as_written(db):
    db.execute("CREATE TABLE Users (id INTEGER)")
    first = db.getFields("Users")
    db.query("SELECT 1 AS marker")
    assert db.getFields("users") is first and db.getFields("USERS") is first
    assert db.getLastSql() == "SELECT 1 AS marker"
    assert list(db._fieldInfos) == ["Users"]

    db.execute("ALTER TABLE Users ADD COLUMN extra TEXT")
    assert list(db.getFields("Users")) == ["id"]
    fresh = db.getFields("Users", force=True)
    assert fresh is not first and list(fresh) == ["id", "extra"]
    assert db.getFields("Users") is fresh


def test_fields_of_missing_or_dropped_tables(db):
    assert db.getFields("absent") == {} and "absent" not in db._fieldInfos
    db.execute("CREATE TABLE absent (id INTEGER)")
    assert list(db.getFields("absent")) == ["id"]

    cached = db.getFields("absent")
    db.execute("DROP TABLE absent")
    assert db.getFields("absent", True) == {}
    assert db.getFields("absent") is cached


def test_fields_of_odd_names(db):
    db.execute("CREATE TABLE `we``ird` (id INTEGER)")
    assert list(db.getFields("we`ird")) == ["id"]
    assert db.getFields(None) == {}
    with pytest.raises(TypeError, match="Argument 'tableName' has incorrect type"):
        db.getFields(5)


def test_catalogue_when_the_database_cannot_be_opened(interface, make_fennory, data_dir, capsys):
    (data_dir / "folder.db").mkdir(parents=True)
    driver = make_fennory(database="folder.db")
    # No report of an empty database: none, as a statement gives, and the
    # last error says why.
    assert driver.getTables() is None
    assert driver.getFields("t") is None and driver._fieldInfos == {}
    assert driver.getDatabases() is None
    assert "unable to open database file" in str(driver.getLastError())
    # The version is no list that can be empty: the opening's error is raised.
    with pytest.raises(interface.OperationalError, match="unable to open database file") as raised:
        driver.getVersion()
    assert raised.value is driver.getLastError()


@pytest.mark.parametrize("call", [
    lambda db: db.getTables(),
    lambda db: db.getFields("t"),
    lambda db: db.getVersion(),
    lambda db: db.getDbUsage(),
    lambda db: db.getTablesUsage("t"),
])
def test_an_in_memory_database_has_no_mapping_rows_to_report_from(interface, make_fennory, call):
    driver = make_fennory(database=":memory:")
    driver.execute("CREATE TABLE t (id INTEGER)")
    with pytest.raises(TypeError):
        call(driver)


# ---------------------------------------------------------------------------
# Usage reports
# ---------------------------------------------------------------------------

@pytest.fixture
def shop(db):
    db.execute("CREATE TABLE users (id INTEGER PRIMARY KEY)")
    db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO users (id) VALUES (1), (2), (3)")
    db.execute("INSERT INTO orders (id) VALUES (1), (2), (3), (4), (5)")
    return db


def test_db_usage(shop):
    size = page_bytes(shop)
    assert shop.getDbUsage() == [{
        "database": "main", "tables": 2, "records": 8, "data_usage": Human.diskUsage(size, unit=True),
        "index_usage": "0 Bytes", "free_usage": "0 Bytes"}]
    assert shop.getDbUsage(unit=False)[0]["data_usage"] == Human.diskUsage(size, unit=False)
    kb = shop.getDbUsage(unit="kb")[0]
    assert kb["data_usage"] == "%.2f KB" % (size / 1024) and kb["index_usage"] == "0.00 KB"


def test_db_usage_of_chosen_databases(shop, data_dir):
    shop.execute("ATTACH DATABASE ? AS aux", [str(data_dir / "aux.db")])
    shop.execute("CREATE TABLE aux.extra (id INTEGER)")
    shop.getTables()  # the table list reads the temporary schema, which then joins the list
    names = [row["name"] for row in shop.getDatabases()]
    assert names[0] == "main" and "aux" in names
    assert [r["database"] for r in shop.getDbUsage(True)] == names
    assert [r["database"] for r in shop.getDbUsage(False)] == names

    report = shop.getDbUsage(["aux", "ghost"])
    assert [r["database"] for r in report] == ["aux", "ghost"]
    assert report[0]["data_usage"] == Human.diskUsage(page_bytes(shop, "aux"), unit=True)
    assert report[1]["data_usage"] == "0 Bytes"
    assert [r["database"] for r in shop.getDbUsage("aux")] == ["aux"]


@pytest.mark.parametrize("db_name", [[], (), set(), 5, {"main": 1}])
def test_db_usage_without_databases(shop, db_name):
    shop.query("SELECT 1 AS marker")
    assert shop.getDbUsage(db_name) is None
    assert shop.getLastSql() == "SELECT 1 AS marker"


def test_tables_usage(shop):
    assert shop.getTablesUsage("users") == {
        "database": "main", "table": "users", "records": 3, "data_usage": "492 Bytes",
        "index_usage": "0 Bytes", "free_usage": "0 Bytes"}
    assert [r["table"] for r in shop.getTablesUsage("users,orders")] == ["users", "orders"]
    assert [r["table"] for r in shop.getTablesUsage("users, Users")] == ["Users"]
    assert [r["table"] for r in shop.getTablesUsage()] == ["orders", "users"]
    assert shop.getTablesUsage(("orders",), unit=False) == [{
        "database": "main", "table": "orders", "records": 5, "data_usage": 820,
        "index_usage": 0, "free_usage": 0}]


@pytest.mark.parametrize("unit, records, data_usage", [
    (False, 10, 1640),
    (True, 10, "1.60 KB"),
    (0, 10, "1.60 KB"),
    (None, 10, "1.60 KB"),
    ("b", 10, "1640.00 Bytes"),
])
def test_tables_usage_units(db, unit, records, data_usage):
    db.execute("CREATE TABLE ten (id INTEGER)")
    db.execute("INSERT INTO ten VALUES " + ",".join("(%d)" % i for i in range(10)))
    report = db.getTablesUsage("ten", unit=unit)
    assert report["records"] == records and report["data_usage"] == data_usage


def test_tables_usage_with_a_database(shop, data_dir):
    shop.execute("ATTACH DATABASE ? AS aux", [str(data_dir / "aux.db")])
    shop.execute("CREATE TABLE aux.users (id INTEGER)")
    report = shop.getTablesUsage(["users", "main.orders"], dbName=" aux ", unit=False)
    assert [(r["database"], r["table"], r["records"]) for r in report] == [
        ("aux", "users", 0), ("main", "orders", 5)]


def test_tables_usage_of_what_is_not_there(db, capsys):
    assert db.getTablesUsage() is None
    assert db.getTablesUsage("") == {"database": "main", "table": "", "records": 0,
                                     "data_usage": "0 Bytes", "index_usage": "0 Bytes",
                                     "free_usage": "0 Bytes"}
    assert db.getTablesUsage("ghost")["records"] == 0
    assert "no such table: main.ghost" in str(db.getLastError())
    with pytest.raises(ValueError, match="too many values to unpack"):
        db.getTablesUsage("a.b.c")


def test_usage_inside_a_transaction_raises(shop):
    shop.startTrans()
    try:
        with pytest.raises(Exception, match="no such table"):
            shop.getTablesUsage("ghost")
        assert shop.getTablesUsage("users", unit=False)["records"] == 3
    finally:
        shop.rollback()


# ---------------------------------------------------------------------------
# The schema cache of the metadata contract, on the real driver
# ---------------------------------------------------------------------------

def test_schema_information(db):
    db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, title VARCHAR(20) NOT NULL DEFAULT 'x',"
               " price DECIMAL(10,2), made DATETIME, day date)")
    info = db.getSchemaInfo("items")
    assert info["fields"] == ["id", "title", "price", "made", "day"]
    assert info["type"] == {"id": "int", "title": "str", "price": "float", "made": "str",
                            "day": "date"}
    assert info["pk"] == "id" and info["autoinc"] == "id"
    assert db.getPk("ITEMS") == "id" and db.getAutoInc("items") == "id"
    assert db.getTableInfo("items", "type.price") == "float"
    assert db.getTableFieldsInfo("items")["_pk"] == "id"
    assert db.getFieldsDefaultVal("items", "TITLE") == "'x'"

    db.execute("ALTER TABLE items ADD COLUMN note TEXT")
    assert db.getSchemaInfo("Items") is info
    fresh = db.getSchemaInfo("items", force=True)
    assert fresh is not info and fresh["fields"][-1] == "note"


def test_schema_key_carries_the_configured_database(make_fennory, interface):
    driver = make_fennory(database="shop.db")
    driver.execute("CREATE TABLE users (id INTEGER PRIMARY KEY)")
    driver.getSchemaInfo("users")
    assert list(driver._schemaInfo) == ["shop.db.users"]
