import datetime
from decimal import Decimal

import pytest

from Torvelo.database.driver.meta.velisk import MetaDataInterface

DIALECT_OPS = ["getVersion", "getDatabases", "getDbUsage", "getTables", "getTablesUsage",
               "getFields"]


def field(name, type, default=None, primary=False, autoinc=False):
    return {"name": name, "type": type, "notnull": primary, "default": default,
            "primary": primary, "autoinc": autoinc, "comment": ""}


USERS = {
    "id": field("id", "int(11) unsigned", primary=True, autoinc=True),
    "name": field("name", "varchar(20)", "abc"),
    "score": field("score", "decimal(10,2)", Decimal("1.50")),
    "created": field("created", "datetime", "CURRENT_TIMESTAMP"),
}


@pytest.fixture
def meta(dialect):
    """A driver of the test dialect with the tables `users` and `archive.users`."""
    def make(database="", tables=None):
        d = dialect({"database": database})
        d.tables = {"users": USERS, "archive.users": USERS} if tables is None else tables
        return d
    return make


def contract_subclass(ops):
    body = {name: (lambda self, *a, **k: "impl") for name in ops}
    return type("Partial", (MetaDataInterface,), body)


class TestContract:
    def test_contract_is_abstract(self):
        with pytest.raises(TypeError):
            MetaDataInterface()

    @pytest.mark.parametrize("missing", DIALECT_OPS)
    def test_every_dialect_operation_is_needed(self, missing):
        with pytest.raises(TypeError, match=missing):
            contract_subclass([op for op in DIALECT_OPS if op != missing])()

    def test_all_six_make_a_concrete_class(self):
        obj = contract_subclass(DIALECT_OPS)()
        assert obj._schemaInfo == {} and obj._fieldInfos == {} and len(obj._bindType) == 14

    def test_abstract_bodies_do_nothing(self):
        obj = contract_subclass(DIALECT_OPS)()
        assert MetaDataInterface.getVersion(obj) is None
        assert MetaDataInterface.getFields(obj, "t", force=True) is None

    def test_bind_types(self):
        obj = contract_subclass(DIALECT_OPS)()
        assert list(obj._bindType.items()) == [
            ("string", str), ("str", str), ("integer", int), ("int", int), ("bigint", int),
            ("boolean", bool), ("bool", bool), ("float", Decimal), ("double", Decimal),
            ("decimal", Decimal), ("real", Decimal), ("datetime", datetime.datetime),
            ("date", datetime.date), ("timestamp", str)]

    def test_objects_do_not_share_caches(self, meta):
        a, b = meta(), meta()
        a._schemaInfo["x"] = 1
        a._fieldInfos["x"] = 1
        a._bindType["int"] = float
        assert b._schemaInfo == {} and b._fieldInfos == {} and b.getFieldBindType("int") is int
        assert a.getFieldBindType("int") is float

    def test_module_doc(self):
        import Torvelo.database.driver.meta.velisk as velisk

        assert velisk.__doc__.endswith("数据库元数据接口类")
        assert MetaDataInterface.getTableFieldsInfo.__doc__.splitlines()[2:4] == [
            "获取数据表的字段信息", "将原生的getFields转换为统一的表字段信息"]


# ---------------------------------------------------------------------------
# Column type normalisation
# ---------------------------------------------------------------------------

class TestTypes:
    @pytest.mark.parametrize("declared, expected", [
        ("INTEGER", "int"), ("int(11) unsigned", "int"), ("tinyint(1)", "int"),
        ("bit(1)", "int"), ("point", "int"), ("bigserial", "int"),
        ("decimal(10,2)", "float"), ("REAL", "float"), ("NUMERIC", "float"),
        ("double precision", "float"), ("BOOLEAN", "bool"), ("varchar(255)", "str"),
        ("TEXT", "str"), ("timestamp", "timestamp"), ("datetime(6)", "datetime"),
        ("DATETIME", "str"), ("date", "date"), ("time", "str"), ("year", "str"), ("", "str"),
        ("multi\nline int", "int"),
    ])
    def test_field_type(self, meta, declared, expected):
        assert meta().getFieldType(declared) == expected

    def test_field_type_none(self, meta):
        with pytest.raises(TypeError):
            meta().getFieldType(None)

    @pytest.mark.parametrize("declared, default, expected", [
        ("int(11)", "0", 0),
        ("int(11)", " 42 ", 42),
        ("int(11)", "abc", "abc"),
        ("int(11)", "-1", "-1"),
        ("int(11)", "", ""),
        ("tinyint(1)", "1", 1),
        ("boolean", "0", True),
        ("boolean", "", False),
        ("decimal(10,2)", "1.50", Decimal("1.50")),
        ("decimal(10,2)", "abc", "abc"),
        ("datetime", "2020/01/02 03:04:05", datetime.datetime(2020, 1, 2, 3, 4, 5)),
        ("timestamp", "2020/01/02", datetime.datetime(2020, 1, 2)),
        ("datetime", "CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"),
        ("date", "2020-01-02", "2020-01-02"),
        ("date", "2020/01/02", datetime.date(2020, 1, 2)),
        ("varchar(10)", "abc", "abc"),
        ("varchar(10)", "'quoted'", "'quoted'"),
        ("int", "now()", "now()"),
        ("int", "<x", "<x"),
        ("int", None, None),
    ])
    def test_to_field_type(self, meta, declared, default, expected):
        result = meta().toFieldType(declared, default)
        assert result == expected and type(result) is type(expected)

    def test_decimal_keeps_its_places(self, meta):
        assert str(meta().toFieldType("decimal(10,3)", "1.500")) == "1.500"

    @pytest.mark.parametrize("declared, default, name", [
        ("int", 5, "val"),
        (5, "1", "fieldType"),
        ("int", type("S", (str,), {})("1"), "val"),
    ])
    def test_to_field_type_arguments(self, meta, declared, default, name):
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
            meta().toFieldType(declared, default)

    def test_to_field_type_asks_the_object(self, meta):
        d = meta()
        d.getFieldType = lambda t: "bool"
        assert d.toFieldType("int", "0") is True
        d.getFieldType = lambda t: 5
        with pytest.raises(TypeError, match="Expected unicode, got int"):
            d.toFieldType("int", "0")

    def test_to_field_type_lets_other_errors_through(self, meta, monkeypatch):
        import Torvelo.database.driver.meta.velisk as velisk

        class Boom:
            @staticmethod
            def strptime(val):
                raise KeyboardInterrupt

        monkeypatch.setattr(velisk, "Date", Boom)
        with pytest.raises(KeyboardInterrupt):
            meta().toFieldType("datetime", "2020/01/02")

    @pytest.mark.parametrize("name, expected", [
        ("INT", int), ("Float", Decimal), ("timestamp", str), ("datetime", datetime.datetime),
        ("DATE", datetime.date), ("varchar", str), (None, str), ("bool", bool),
    ])
    def test_bind_type(self, meta, name, expected):
        assert meta().getFieldBindType(name) is expected

    def test_bind_type_argument(self, meta):
        with pytest.raises(TypeError, match="Argument 'fieldType' has incorrect type"):
            meta().getFieldBindType(1)


# ---------------------------------------------------------------------------
# Schema information
# ---------------------------------------------------------------------------

class TestTableFieldsInfo:
    @pytest.mark.parametrize("columns, pk, autoinc", [
        ({"id": field("id", "int", primary=True)}, "id", None),
        ({"a": field("a", "int", primary=True), "x": field("x", "text"),
          "b": field("b", "int", primary=True)}, ["a", "b"], None),
        ({"a": field("a", "int")}, None, None),
        ({"a": field("a", "int", primary=1, autoinc="PRI")}, None, None),
        ({"a": field("a", "int", autoinc=True), "b": field("b", "int", autoinc=True)}, None, "b"),
        ({}, None, None),
    ])
    def test_keys(self, meta, columns, pk, autoinc):
        info = meta(tables={"t": columns}).getTableFieldsInfo("t")
        assert list(info)[-2:] == ["_pk", "_autoinc"]
        assert info["_pk"] == pk and info["_autoinc"] == autoinc

    def test_types_in_column_order(self, meta):
        info = meta().getTableFieldsInfo("users")
        assert list(info.items()) == [("id", "int"), ("name", "str"), ("score", "float"),
                                      ("created", "datetime"), ("_pk", "id"),
                                      ("_autoinc", "id")]

    def test_column_named_pk_is_replaced(self, meta):
        columns = {"_pk": field("_pk", "text"), "id": field("id", "int", primary=True)}
        info = meta(tables={"t": columns}).getTableFieldsInfo("t")
        assert info["_pk"] == "id" and list(info) == ["_pk", "id", "_autoinc"]

    def test_missing_keys_read_as_none(self, meta):
        info = meta(tables={"t": {"a": {"type": "int"}}}).getTableFieldsInfo("t")
        assert info == {"a": "int", "_pk": None, "_autoinc": None}
        with pytest.raises(TypeError):  # no type: getFieldType(None)
            meta(tables={"t": {"a": {}}}).getTableFieldsInfo("t")

    def test_asks_get_fields_with_keywords(self, meta):
        d = meta()
        d.getTableFieldsInfo("users", force=1)
        assert d.field_reads == [("users", 1)]

    def test_fields_none(self, meta):
        # The database could not be reached: no report, and nothing cached.
        d = meta()
        d.getFields = lambda tableName, force=False: None
        assert d.getTableFieldsInfo("t") is None
        assert d.getSchemaInfo("t") is None and d.getTableInfo("t", "pk") is None
        assert d.getPk("t") is None and d.getAutoInc("t") is None
        assert d.getFieldsDefaultVal("t") is None and d.getFieldsDefaultVal("t", "a") is None
        assert d._schemaInfo == {}


class TestSchemaInfo:
    @pytest.mark.parametrize("database, table, key", [
        ("shop", "users", "shop.users"),
        ("shop", "archive.users", "archive.users"),
        (["shop", "x"], "users", "shop.users"),
        (("shop",), "users", "shop.users"),
        ("", "users", "users"),
        ("   ", "users", "users"),
        (None, "users", "users"),
        ("Shop", "Users", "Shop.Users"),
        (7, "users", "7.users"),
    ])
    def test_cache_key(self, meta, database, table, key):
        d = meta(database=database, tables={"users": USERS, "Users": USERS,
                                           "archive.users": USERS})
        record = d.getSchemaInfo(table)
        assert list(d._schemaInfo) == [key] and d._schemaInfo[key] is record
        assert d.field_reads == [(table, False)]

    def test_record(self, meta):
        record = meta("shop").getSchemaInfo("users")
        assert list(record) == ["fields", "type", "bind", "pk", "autoinc"]
        assert record["fields"] == ["id", "name", "score", "created"]
        assert record["type"] == {"id": "int", "name": "str", "score": "float",
                                  "created": "datetime"}
        assert record["bind"] == {"id": int, "name": str, "score": Decimal,
                                  "created": datetime.datetime}
        assert (record["pk"], record["autoinc"]) == ("id", "id")

    def test_case_insensitive_and_cached(self, meta):
        d = meta("shop")
        first = d.getSchemaInfo("users")
        assert d.getSchemaInfo("USERS") is first and d.getSchemaInfo("Users") is first
        assert d.getTableInfo("users") is first and d.field_reads == [("users", False)]

    def test_force_replaces(self, meta):
        d = meta("shop")
        first = d.getSchemaInfo("users")
        second = d.getSchemaInfo("users", force=True)
        assert second is not first and d._schemaInfo == {"shop.users": second}
        assert d.field_reads == [("users", False), ("users", True)]

    def test_unknown_table_is_cached_empty(self, meta):
        d = meta()
        assert d.getSchemaInfo("none") == {"fields": [], "type": {}, "bind": {}, "pk": None,
                                            "autoinc": None}
        d.getSchemaInfo("none")
        assert len(d.field_reads) == 1

    def test_type_is_a_copy(self, meta):
        d = meta()
        info = {"a": "int", "_pk": ["a"], "_autoinc": None}
        d.getTableFieldsInfo = lambda tableName, force=False: info
        record = d.getSchemaInfo("t")
        assert info == {"a": "int", "_pk": ["a"], "_autoinc": None}
        assert record["pk"] == ["a"] and record["pk"] is not info["_pk"]

    @pytest.mark.parametrize("table, error, message", [
        (None, TypeError, "'NoneType' object is not iterable"),
        (5, TypeError, "Argument 'tableName' has incorrect type"),
    ])
    def test_bad_table(self, meta, table, error, message):
        with pytest.raises(error, match=message):
            meta().getSchemaInfo(table)

    @pytest.mark.parametrize("database", [[], ()])
    def test_empty_database_list(self, meta, database):
        with pytest.raises(IndexError):
            meta(database=database).getSchemaInfo("users")

    def test_result_check(self, meta):
        d = meta()
        d._schemaInfo["users"] = ["not a mapping"]
        with pytest.raises(TypeError, match="Expected dict, got list"):
            d.getSchemaInfo("users")


class TestTableInfo:
    @pytest.mark.parametrize("fetch, expected", [
        ("pk", "id"), ("PK", "id"), ("type.id", "int"), ("bind.name", str),
        ("fields", ["id", "name", "score", "created"]), ("nope", None),
    ])
    def test_fetch(self, meta, fetch, expected):
        assert meta("shop").getTableInfo("users", fetch) == expected

    @pytest.mark.parametrize("fetch", [None, "", "  "])
    def test_whole_record(self, meta, fetch):
        d = meta()
        assert d.getTableInfo("users", fetch=fetch) is d.getSchemaInfo("users")

    @pytest.mark.parametrize("columns, pk, autoinc", [
        ({"id": field("id", "int", primary=True)}, "id", None),
        ({"a": field("a", "int", primary=True, autoinc=True),
          "b": field("b", "int", primary=True, autoinc=True)}, ["a", "b"], "b"),
        ({"a": field("a", "int")}, None, None),
    ])
    def test_pk_and_autoinc(self, meta, columns, pk, autoinc):
        d = meta(tables={"t": columns})
        assert d.getPk("t") == pk and d.getAutoInc("t") == autoinc

    def test_autoinc_result_check(self, meta):
        d = meta(tables={"t": {5: field(5, "int", autoinc=True)}})
        with pytest.raises(TypeError, match="Expected unicode, got int"):
            d.getAutoInc("t")

    def test_fetch_type(self, meta):
        with pytest.raises(TypeError, match="Argument 'fetch' has incorrect type"):
            meta().getTableInfo("users", 1)


class TestDefaults:
    @pytest.mark.parametrize("wanted, expected, printed", [
        ("ID", None, ""),
        ("Name", "abc", ""),
        (["id", "nope", "NAME"], {"id": None, "NAME": "abc"}, "AAAA\n"),
        (("score",), {"score": Decimal("1.50")}, "AAAA\n"),
        ({"name"}, {"name": "abc"}, "AAAA\n"),
        (None, {"id": None, "name": "abc", "score": Decimal("1.50"),
                "created": "CURRENT_TIMESTAMP"}, ""),
        (5, {"id": None, "name": "abc", "score": Decimal("1.50"),
             "created": "CURRENT_TIMESTAMP"}, ""),
        (frozenset(["id"]), {"id": None, "name": "abc", "score": Decimal("1.50"),
                             "created": "CURRENT_TIMESTAMP"}, ""),
    ])
    def test_defaults(self, meta, capsys, wanted, expected, printed):
        assert meta().getFieldsDefaultVal("users", wanted) == expected
        assert capsys.readouterr().out == printed

    def test_reads_the_column_cache_not_the_schema(self, meta):
        d = meta()
        d.getFieldsDefaultVal("users")
        assert d.field_reads == [("users", False)] and d._schemaInfo == {}

    def test_missing_default(self, meta):
        with pytest.raises(KeyError):
            meta(tables={"t": {"a": {"type": "int"}}}).getFieldsDefaultVal("t")
