"""The manager's metadata operations: forwarded to the calling thread's
default driver with their arguments passed as declared, arguments and
results checked, and the type helpers run on the manager itself."""
import datetime
import decimal
import threading

import pytest

from Torvelo.database.driver.meta.pollistan import Pollistan
from Torvelo.database.driver.meta.velisk import MetaDataInterface
from Torvelo.database.ketheran import DBManager


def key(name):
    return "%s_%d" % (name, threading.get_ident())


def test_class():
    assert Pollistan.__bases__ == (MetaDataInterface,)
    assert not Pollistan.__abstractmethods__
    assert [n for n in vars(Pollistan) if not n.startswith("_")] == [
        "dbType", "getVersion", "getDatabases", "getDbUsage", "getTables", "getTablesUsage",
        "getFields", "getTableFieldsInfo", "getSchemaInfo", "getTableInfo", "getPk", "getAutoInc",
        "getFieldsDefaultVal"]


class TestOnSQLite:
    @pytest.fixture
    def m(self, db_config, registry, sqlite_conf):
        db_config("sqlite", sqlite=sqlite_conf)
        m = DBManager()
        m.execute("CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "name VARCHAR(20) NOT NULL DEFAULT 'x', price DECIMAL(8,2) DEFAULT 1.5)")
        m.execute("INSERT INTO item (name) VALUES ('a')")
        return m

    def test_db_type_opens_no_connection(self, db_config, registry, sqlite_conf):
        db_config("sqlite", sqlite=sqlite_conf)
        m = DBManager()
        assert key("sqlite") not in registry
        assert m.dbType == "sqlite"
        assert registry[key("sqlite")]._linkID is None

    def test_db_type_is_read_only(self, m):
        with pytest.raises(AttributeError):
            m.dbType = "mysql"
        with pytest.raises(AttributeError):
            del m.dbType

    @pytest.mark.parametrize("op, args", [
        ("getVersion", ()),
        ("getDatabases", ()),
        ("getDbUsage", ()),
        ("getTables", ()),
        ("getTablesUsage", ()),
        ("getTablesUsage", ("item",)),
        ("getFields", ("item",)),
        ("getTableFieldsInfo", ("item",)),
        ("getSchemaInfo", ("item",)),
        ("getTableInfo", ("item",)),
        ("getTableInfo", ("item", "fields")),
        ("getPk", ("item",)),
        ("getAutoInc", ("item",)),
        ("getFieldsDefaultVal", ("item",)),
        ("getFieldsDefaultVal", ("item", "price")),
    ])
    def test_same_answer_as_the_driver(self, m, op, args):
        assert getattr(m, op)(*args) == getattr(m.connect(), op)(*args)

    def test_answers(self, m):
        assert isinstance(m.getVersion(), str)
        assert "item" in m.getTables()
        assert list(m.getFields("item")) == ["id", "name", "price"]
        assert m.getPk("item") == "id" and m.getAutoInc("item") == "id"
        assert m.getTableInfo("item", "fields") == ["id", "name", "price"]
        assert m.getFieldsDefaultVal("item", "price") == decimal.Decimal("1.5")

    def test_caches_belong_to_the_driver(self, m):
        m.getSchemaInfo("item")
        assert m._schemaInfo == {} and m._fieldInfos == {}
        assert m.connect()._schemaInfo


class TestPassing:
    @pytest.fixture
    def m(self, db_config, registry, probe):
        db_config("probe", probe={"type": "probe"})
        return DBManager()

    @pytest.mark.parametrize("call, expected", [
        (lambda m: m.dbType, ("dbType", (), {})),
        (lambda m: m.getVersion(), ("getVersion", (), {})),
        (lambda m: m.getDatabases(), ("getDatabases", (True,), {})),
        (lambda m: m.getDatabases("no"), ("getDatabases", ("no",), {})),
        (lambda m: m.getDbUsage(), ("getDbUsage", (None, True), {})),
        (lambda m: m.getDbUsage("db", "MB"), ("getDbUsage", ("db", "MB"), {})),
        (lambda m: m.getTables("db", True), ("getTables", ("db", True), {})),
        (lambda m: m.getTables(), ("getTables", (None, None), {})),
        (lambda m: m.getTablesUsage("t"),
         ("getTablesUsage", (), {"tableName": "t", "dbName": None, "unit": True, "exclude": True})),
        (lambda m: m.getTablesUsage(dbName="d", unit=False, exclude=0),
         ("getTablesUsage", (), {"tableName": None, "dbName": "d", "unit": False, "exclude": 0})),
        (lambda m: m.getFields(None), ("getFields", (None, False), {})),
        (lambda m: m.getFields("t", 1), ("getFields", ("t", 1), {})),
        (lambda m: m.getTableFieldsInfo("t"), ("getTableFieldsInfo", ("t", False), {})),
        (lambda m: m.getSchemaInfo("t", True), ("getSchemaInfo", ("t", True), {})),
        (lambda m: m.getTableInfo("t"), ("getTableInfo", ("t", None), {})),
        (lambda m: m.getTableInfo("t", "pk"), ("getTableInfo", ("t", "pk"), {})),
        (lambda m: m.getPk("t"), ("getPk", ("t",), {})),
        (lambda m: m.getAutoInc("t"), ("getAutoInc", ("t",), {})),
        (lambda m: m.getFieldsDefaultVal("t", ["a"]), ("getFieldsDefaultVal", ("t", ["a"]), {})),
    ])
    def test_arguments_reach_the_driver(self, m, call, expected):
        call(m)
        assert m.connect().calls == [expected]

    @pytest.mark.parametrize("call, message", [
        (lambda m: m.getFields(5), "Argument 'tableName' has incorrect type (expected str, got int)"),
        (lambda m: m.getTableFieldsInfo(b"t"), "Argument 'tableName' has incorrect type (expected str, got bytes)"),
        (lambda m: m.getSchemaInfo(1.0), "Argument 'tableName' has incorrect type (expected str, got float)"),
        (lambda m: m.getTableInfo("t", 3), "Argument 'fetch' has incorrect type (expected str, got int)"),
        (lambda m: m.getTableInfo(5, 3), "Argument 'tableName' has incorrect type (expected str, got int)"),
        (lambda m: m.getPk(["t"]), "Argument 'tableName' has incorrect type (expected str, got list)"),
        (lambda m: m.getAutoInc(5), "Argument 'tableName' has incorrect type (expected str, got int)"),
        (lambda m: m.getFieldsDefaultVal(5), "Argument 'tableName' has incorrect type (expected str, got int)"),
    ])
    def test_wrong_arguments_make_no_driver(self, m, registry, call, message):
        with pytest.raises(TypeError) as caught:
            call(m)
        assert str(caught.value) == message
        assert key("probe") not in registry

    def test_unknown_keyword(self, m, registry):
        with pytest.raises(TypeError):
            m.getTables("db", exclude=True)
        with pytest.raises(TypeError):
            m.getFields()
        assert key("probe") not in registry


class DictChild(dict):
    pass


@pytest.mark.parametrize("op, args, answer, message", [
    ("getVersion", (), 8, "Expected unicode, got int"),
    ("getDatabases", (), ("a",), "Expected list, got tuple"),
    ("getFields", ("t",), DictChild(), "Expected dict, got DictChild"),
    ("getTableFieldsInfo", ("t",), [], "Expected dict, got list"),
    ("getSchemaInfo", ("t",), "s", "Expected dict, got str"),
    ("getAutoInc", ("t",), 1, "Expected unicode, got int"),
    ("dbType", None, 1, "Expected unicode, got int"),
])
def test_results_are_checked(db_config, registry, probe, op, args, answer, message):
    db_config("probe", probe={"type": "probe", "answers": {op: answer}})
    m = DBManager()
    with pytest.raises(TypeError) as caught:
        m.dbType if args is None else getattr(m, op)(*args)
    assert str(caught.value) == message


@pytest.mark.parametrize("op, args", [
    ("getVersion", ()), ("getDatabases", ()), ("getFields", ("t",)), ("getAutoInc", ("t",)),
    ("getDbUsage", ()), ("getTables", ()), ("getPk", ("t",)),
])
def test_none_results_pass(db_config, registry, probe, op, args):
    db_config("probe", probe={"type": "probe"})
    assert getattr(DBManager(), op)(*args) is None


def test_undeclared_results_pass_unchanged(db_config, registry, probe):
    answer = object()
    db_config("probe", probe={"type": "probe", "answers": {"getTables": answer, "getPk": answer}})
    assert DBManager().getTables() is answer and DBManager().getPk("t") is answer


def test_type_helpers_run_on_the_manager(db_config, registry):
    db_config("mysql")
    before = dict(registry)
    m = DBManager()
    assert m.getFieldType("bigint") == "int"
    assert m.getFieldBindType("DATETIME") is datetime.datetime
    assert m.toFieldType("int(11)", "42") == 42
    assert registry == before


def test_mysql_type(db_config, registry, mysql_conf):
    db_config("mysql", mysql=mysql_conf)
    assert DBManager().dbType == "mysql"
