import uuid
from decimal import Decimal

import pytest

pymysql = pytest.importorskip("pymysql")

from Torvelo.database.driver.meta.plonder import Plonder  # noqa: E402

SYSTEM = {"sys", "information_schema", "mysql", "performance_schema"}
USAGE_KEYS = ["data_usage", "index_usage", "free_usage"]
ODD = 'q"b\\s'  # a table name with a double quote and a backslash


def quote(name):
    return "`%s`" % name.replace("`", "``")


@pytest.fixture(scope="module")
def shop(mysql_settings):
    """A scratch database: the table items, the view items_view, a table
    whose name holds a backtick and one whose name holds a double quote and
    a backslash; plus a second database whose name holds a hyphen and a
    backtick, with the table t1."""
    conn = pymysql.connect(host=mysql_settings["host"], port=mysql_settings["port"],
                           user=mysql_settings["username"], password=mysql_settings["password"],
                           autocommit=True, charset="utf8mb4")
    name = "tv_%s" % uuid.uuid4().hex[:10]
    other = "tv-%s`x" % uuid.uuid4().hex[:8]
    statements = [
        "CREATE DATABASE %s" % quote(name),
        "CREATE TABLE %s.items (id INT AUTO_INCREMENT PRIMARY KEY COMMENT 'key', "
        "name VARCHAR(40) NOT NULL DEFAULT 'n' COMMENT '名称', price DECIMAL(10,2) DEFAULT '1.50', "
        "qty INT DEFAULT '3', born DATETIME DEFAULT CURRENT_TIMESTAMP, flag TINYINT(1) DEFAULT '1', "
        "note TEXT)" % quote(name),
        "INSERT INTO %s.items (name) VALUES ('a'), ('b')" % quote(name),
        "CREATE VIEW %s.items_view AS SELECT id, name FROM %s.items" % (quote(name), quote(name)),
        "CREATE TABLE %s.%s (a INT)" % (quote(name), quote("we`ird")),
        "CREATE TABLE %s.%s (b INT)" % (quote(name), quote(ODD)),
        "CREATE DATABASE %s" % quote(other),
        "CREATE TABLE %s.t1 (c INT)" % quote(other),
    ]
    with conn.cursor() as cursor:
        for sql in statements:
            cursor.execute(sql)
    yield name, other
    with conn.cursor() as cursor:
        cursor.execute("DROP DATABASE %s" % quote(name))
        cursor.execute("DROP DATABASE %s" % quote(other))
    conn.close()


@pytest.fixture
def db(shop, make_wendrake, capsys):
    """A driver whose configured database is the scratch database."""
    driver = make_wendrake(database=shop[0], debug=False)
    driver.getConnection()
    capsys.readouterr()
    return driver


TABLES = ["items", "items_view", ODD, "we`ird"]


# ---------------------------------------------------------------------------
# The class
# ---------------------------------------------------------------------------

class TestClass:
    def test_shape(self):
        from Torvelo.database.driver.meta import plonder
        from Torvelo.database.driver.meta.velisk import MetaDataInterface

        assert Plonder.__bases__ == (MetaDataInterface,) and not Plonder.__abstractmethods__
        assert plonder.__doc__.endswith("MySQL数据库元信息")
        for name in ("sys", "MetaDataInterface", "Str", "Arr", "Utils", "Human"):
            assert hasattr(plonder, name), name

    @pytest.mark.parametrize("operation, role, params", [
        ("getVersion", "查看数据库版本", []),
        ("getDatabases", "获取所有数据库信息", [":param exclude: 是否过滤系统数据库"]),
        ("getTables", "获取数据库所有表名", [
            ":param dbName: 指定数据库名称，None获取当前配置中的数据库，True获取所有数据库表，str指定数据库",
            ":param prefix: 是否添加数据库前缀，None自动，True添加，False不添加",
            ":param exclude: 是否过滤系统数据表,默认值：True"]),
        ("getFields", "获取数据表原生字段信息，读取后缓存记录",
         [":param tableName: 表名", ":param force: 是否强制读取"]),
        ("getDbUsage", "获取数据库使用容量大小", [
            ":param dbName: 数据库名称，str|list|tuple查询指定数据库，bool查询所有数据库，None=获取配置文件的database",
            ":param unit: 显示单位，可选值：KB，MB，GB，True（自动）,False不转换"]),
        ("getTablesUsage", "查看表容量大小，多表时只能查询同一数据库", [
            ":param tableName: 指定查询的表名",
            ":param dbName: 指定数据库名称，None获取当前配置中的数据库，str指定数据库名称",
            ":param unit: 显示单位，可选值：KB，MB，GB，True（自动）,False不转换",
            ":param exclude: 是否过滤系统数据表,默认值：True"]),
    ])
    def test_documentation(self, operation, role, params):
        lines = getattr(Plonder, operation).__doc__.splitlines()
        assert lines[0].startswith(operation + "(self") and lines[2] == role
        assert lines[3:3 + len(params)] == params


# ---------------------------------------------------------------------------
# Catalogue
# ---------------------------------------------------------------------------

class TestCatalogue:
    def test_version(self, db, observer):
        assert db.getVersion() == observer.rows("SELECT VERSION() AS v")[0]["v"]
        assert db.getLastSql() == "SELECT VERSION() as version"

    def test_databases(self, db, shop):
        kept = db.getDatabases()
        assert set(shop) <= set(kept) and not SYSTEM & set(kept)
        everything = db.getDatabases(exclude=False)
        assert {"information_schema", "mysql"} <= set(everything)
        assert [n for n in everything if n not in SYSTEM] == kept

    @pytest.mark.parametrize("kwargs, prefixed", [
        ({}, False),
        ({"prefix": True}, True),
        ({"dbName": "{db}"}, False),
        ({"dbName": "{db}", "prefix": True}, True),
        ({"dbName": ["{db}"]}, True),
        ({"dbName": ("{db}",), "prefix": False}, False),
        ({"dbName": 1}, False),
        ({"dbName": "  "}, False),
    ])
    def test_tables_of_one_database(self, db, shop, kwargs, prefixed):
        def fill(value):
            if isinstance(value, (list, tuple)):
                return type(value)(fill(v) for v in value)
            return value.format(db=shop[0]) if isinstance(value, str) else value

        got = db.getTables(**{k: fill(v) for k, v in kwargs.items()})
        assert got == [shop[0] + "." + t if prefixed else t for t in TABLES]

    def test_tables_of_every_database(self, db, shop):
        everywhere = db.getTables(dbName=True)
        assert "%s.items" % shop[0] in everywhere and "%s.t1" % shop[1] in everywhere
        assert not any(name.split(".")[0] in SYSTEM for name in everywhere)
        with_system = db.getTables(dbName=True, exclude=False)
        assert any(name.startswith("mysql.") for name in with_system)
        assert "items" in db.getTables(dbName=True, prefix=False)

    def test_database_names_are_quoted(self, db, shop):
        assert db.getTables(dbName=shop[1]) == ["t1"]
        assert db.getLastSql() == "SHOW TABLES FROM %s" % quote(shop[1])

    def test_no_databases(self, db):
        db.query("SELECT 1")
        before = db.getLastSql()
        assert db.getTables(dbName=[]) == []
        assert db.getLastSql() == before

    @pytest.mark.parametrize("report", [
        lambda db, shop: db.getTables(dbName="no_such_database_here"),
        lambda db, shop: db.getTables(dbName=[shop[0], "no_such_database_here"]),
        lambda db, shop: db.getTablesUsage(dbName="no_such_database_here"),
    ], ids=["one", "among-others", "usage"])
    def test_unknown_database(self, db, shop, report):
        """The server's error, as the statement met it."""
        with pytest.raises(pymysql.err.OperationalError) as raised:
            report(db, shop)
        assert raised.value.args[0] == 1049 and "no_such_database_here" in raised.value.args[1]
        assert raised.value is db.getLastError()


class TestFields:
    EXPECTED = {
        "id": ("int(11)", True, None, True, True, "key"),
        "name": ("varchar(40)", True, "n", False, False, "名称"),
        "price": ("decimal(10,2)", False, Decimal("1.50"), False, False, ""),
        "qty": ("int(11)", False, 3, False, False, ""),
        "born": ("datetime", False, "current_timestamp()", False, False, ""),
        "flag": ("tinyint(1)", False, 1, False, False, ""),
        "note": ("text", False, None, False, False, ""),
    }

    def test_columns(self, db):
        fields = db.getFields("items")
        assert list(fields) == list(self.EXPECTED)
        for column, (type_, notnull, default, primary, autoinc, comment) in self.EXPECTED.items():
            info = fields[column]
            assert list(info) == ["name", "type", "notnull", "default", "primary", "autoinc",
                                  "comment"]
            assert info == {"name": column, "type": type_, "notnull": notnull, "default": default,
                            "primary": primary, "autoinc": autoinc, "comment": comment}
            assert type(info["default"]) is type(default)

    @pytest.mark.parametrize("given", ["items", "`items`", "{db}.items", "`{db}`.`items`",
                                       "{db}.`items`", "ITEMS"])
    def test_cache_key(self, db, shop, given):
        key = "%s.`items`" % quote(shop[0])
        fields = db.getFields("items")
        assert list(db._fieldInfos) == [key]
        assert db.getLastSql() == "SHOW FULL COLUMNS FROM " + key
        db.query("SELECT 1")
        assert db.getFields(given.format(db=shop[0])) is fields
        assert db.getLastSql() == "SELECT 1"

    def test_force_reads_again(self, db, shop):
        first = db.getFields("items")
        again = db.getFields("items", force=True)
        assert again == first and again is not first
        assert db._fieldInfos["%s.`items`" % quote(shop[0])] is again

    def test_result_can_be_changed_by_the_caller(self, db):
        db.getFields("items")["extra"] = 1
        assert "extra" in db.getFields("items")

    @pytest.mark.parametrize("given, column", [("`we``ird`", "a"), ("{db}.`we``ird`", "a"),
                                              ("`%s`" % ODD, "b")])
    def test_quoted_names(self, db, shop, given, column):
        assert list(db.getFields(given.format(db=shop[0]))) == [column]

    def test_no_database_configured(self, make_wendrake, shop):
        d = make_wendrake(database="", debug=False)
        assert list(d.getFields("%s.items" % shop[0])) == list(self.EXPECTED)
        assert d.getFields("items") == {} and list(d._fieldInfos) == ["%s.`items`" % quote(shop[0])]
        assert d.getLastSql() == "SHOW FULL COLUMNS FROM `items`"

    @pytest.mark.parametrize("given", [
        "we`ird", "`items", "`items`x", "items`", "a.`b", "`a`.b`",
        "items` WHERE 1; DROP DATABASE test; -- ",
    ])
    def test_malformed_quoting_is_refused(self, db, given):
        db.query("SELECT 1")
        with pytest.raises(ValueError, match="表名格式错误"):
            db.getFields(given)
        assert db.getLastSql() == "SELECT 1" and db._fieldInfos == {}

    def test_unknown_table(self, db):
        assert db.getFields("no_such_table") == {} and db._fieldInfos == {}

    @pytest.mark.parametrize("given, error", [
        (5, "Argument 'tableName' has incorrect type"),
        (None, "'NoneType' object is not iterable"),
        (type("S", (str,), {})("items"), "Argument 'tableName' has incorrect type"),
    ])
    def test_table_name_type(self, db, given, error):
        with pytest.raises(TypeError, match=error):
            db.getFields(given)

    def test_schema_through_the_contract(self, db):
        assert db.getPk("items") == "id" and db.getAutoInc("items") == "id"
        assert db.getTableInfo("items", "type.price") == "float"
        assert db.getFieldsDefaultVal("items", "QTY") == 3


# ---------------------------------------------------------------------------
# Usage statistics
# ---------------------------------------------------------------------------

def is_size_text(value, unit=None):
    number, _, name = value.partition(" ")
    float(number)
    return name == unit if unit else name in ("Bytes", "KB", "MB", "GB")


class TestDbUsage:
    def test_configured_database(self, db, shop):
        record = db.getDbUsage()
        assert list(record) == ["database", "tables", "records"] + USAGE_KEYS
        assert record["database"] == shop[0] and record["tables"] == 4
        assert record["records"] == 2 and type(record["records"]) is int
        assert all(is_size_text(record[k]) for k in USAGE_KEYS)
        assert db.getLastSql().endswith("WHERE TABLE_SCHEMA IN ('%s') GROUP BY TABLE_SCHEMA"
                                        % shop[0])

    @pytest.mark.parametrize("unit, check", [
        (False, lambda v: isinstance(v, (int, Decimal))),
        ("mb", lambda v: is_size_text(v, "MB")),
        ("KB", lambda v: is_size_text(v, "KB")),
        (True, is_size_text),
        (None, is_size_text),
    ])
    def test_units(self, db, unit, check):
        record = db.getDbUsage(unit=unit)
        assert all(check(record[k]) for k in USAGE_KEYS)

    @pytest.mark.parametrize("name_of", [lambda s: [s[0]], lambda s: (s[0], "no_such_db"),
                                         lambda s: {s[0]}])
    def test_listed_databases(self, db, shop, name_of):
        records = db.getDbUsage(name_of(shop))
        assert [r["database"] for r in records] == [shop[0]]

    def test_named_database(self, db, shop):
        assert db.getDbUsage(shop[1])["database"] == shop[1]

    def test_every_database(self, db, shop):
        names = [r["database"] for r in db.getDbUsage(True)]
        assert set(shop) <= set(names) and not SYSTEM & set(names)
        assert "mysql" in [r["database"] for r in db.getDbUsage(False)]

    @pytest.mark.parametrize("given", [[], ["no_such_db"]])
    def test_nothing_to_report(self, db, given):
        assert db.getDbUsage(given) is None

    def test_no_database_configured(self, make_wendrake):
        d = make_wendrake(database="")
        assert d.getDbUsage() is None and d._linkID is None


class TestTablesUsage:
    @pytest.mark.parametrize("given, tables", [
        ("items", "items"),
        (" items ", "items"),
        ("items,items_view", ["items", "items_view"]),
        ("ITEMS,items", ["items"]),
        (["items"], ["items"]),
        (("items", "we`ird"), ["items", "we`ird"]),
        (ODD, ODD),
    ])
    def test_named_tables(self, db, shop, given, tables):
        got = db.getTablesUsage(given)
        if isinstance(tables, str):
            assert got["table"] == tables and got["database"] == shop[0]
            assert list(got) == ["database", "table", "records"] + USAGE_KEYS
        else:
            assert sorted(r["table"] for r in got) == tables

    def test_named_twice_is_asked_once(self, db, shop):
        db.getTablesUsage("ITEMS,items")
        assert db.getLastSql().endswith("WHERE TABLE_SCHEMA='%s'  AND TABLE_NAME IN ('items')"
                                        % shop[0])

    def test_every_table_of_the_database(self, db, shop):
        records = db.getTablesUsage(unit=False)
        assert sorted(r["table"] for r in records) == sorted(TABLES)
        assert db.getLastSql().endswith("WHERE TABLE_SCHEMA='%s'" % shop[0])
        view = [r for r in records if r["table"] == "items_view"][0]
        assert [view[k] for k in ["records"] + USAGE_KEYS] == [None] * 4

    def test_a_view_counts_as_empty(self, db):
        view = db.getTablesUsage("items_view")
        assert view["records"] == 0 and [view[k] for k in USAGE_KEYS] == ["0 Bytes"] * 3

    def test_database_named_in_the_entry(self, db, shop):
        record = db.getTablesUsage("%s.t1" % shop[1], dbName=shop[0])
        assert (record["database"], record["table"]) == (shop[1], "t1")

    def test_database_given(self, make_wendrake, shop):
        d = make_wendrake(database="")
        assert [r["table"] for r in d.getTablesUsage(dbName=shop[1])] == ["t1"]
        assert d.getTablesUsage("t1", dbName=shop[1])["table"] == "t1"

    def test_empty_name_reports_the_first_table(self, db, shop):
        record = db.getTablesUsage("")
        assert record["database"] == shop[0] and record["table"] in TABLES

    def test_entry_with_two_dots(self, db):
        with pytest.raises(ValueError, match="too many values to unpack"):
            db.getTablesUsage("a.b.c")

    def test_unknown_table(self, db):
        assert db.getTablesUsage("no_such_table") is None
