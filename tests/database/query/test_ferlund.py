import re
import subprocess
import sys

import pytest

from Torvelo.database.query import Query
from Torvelo.database.query.ferlund import BaseQuery
from Torvelo.database.query.raw import Raw

ABSENT = object()


def type_error(name, expected, got):
    """The exact message of a refused argument, as a pattern."""
    return "^%s$" % re.escape(
        "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got))


@pytest.fixture
def query(make_query):
    return make_query()


def raws(items):
    """The values of the `Raw` items, the other items unchanged."""
    return [("Raw", i.getValue()) if isinstance(i, Raw) else i for i in items]


class TestConstruction:
    def test_state(self, driver):
        q = BaseQuery(driver)
        assert vars(q) == {"driver": driver, "_options": {}, "_pk": None,
                           "_autoinc": None, "_prefix": ""}

    def test_prefix_is_read_once_by_position(self, make_driver):
        d = make_driver({"prefix": "t_"})
        q = BaseQuery(driver=d)
        assert q._prefix == "t_" and d.calls == [(("prefix", ""), {})]
        d.config["prefix"] = "x_"
        assert q._prefix == "t_"
        assert q.newQuery()._prefix == "x_"

    @pytest.mark.parametrize("config, prefix", [({}, ""), ({"prefix": 5}, 5)])
    def test_prefix_is_kept_unconverted(self, make_driver, config, prefix):
        assert BaseQuery(make_driver(config))._prefix == prefix

    def test_driver_without_get_config_makes_no_query(self):
        with pytest.raises(AttributeError):
            BaseQuery(driver=object())

    def test_is_a_plain_class_and_query_derives_from_it(self):
        assert type(BaseQuery) is type and BaseQuery.__bases__ == (object,)
        assert BaseQuery.__module__ == "Torvelo.database.query.ferlund"
        assert Query.__bases__ == (BaseQuery,) and Query.__module__ == "Torvelo.database.query"


SIGNATURES = [
    "__init__(self, driver)",
    "getOptions(self, name: str = None, default=None)",
    "select(self, data=None)",
    "find(self, data=None)",
    "value(self, field: str, default=None)",
    "column(self, field, key: str = None) -> list",
    "save(self, data=[], forceInsert: bool = False)",
    "upsert(self, data=None)",
    "insert(self, data=None, getLastInsID: bool = False)",
    "insertAll(self, dataSet, limit: int = 0) -> int",
    "insertGetId(self, data=None) -> int",
    "update(self, data: dict = {}) -> int",
    "delete(self, data=None)",
    "getDriver(self)",
    "newQuery(self)",
    "table(self, table)",
    "name(self, name)",
    "alias(self, alias=None)",
    "getTable(self, name=None) -> str",
    "field(self, field)",
    "withoutField(self, field)",
    "strict(self, strict: bool = True)",
    "pk(self, pk)",
    "data(self, data)",
    "using(self, using)",
    "group(self, group)",
    "having(self, having: str)",
    "limit(self, offset: int, length: int = None)",
    "page(self, page: int, size: int = None)",
    "union(self, union, all: bool = False)",
    "unionAll(self, union)",
    "distinct(self, distinct: bool = True)",
    "order(self, field, order=None)",
    "orderRand(self)",
    "orderRaw(self, field: str, bind={})",
    "lock(self, lock: bool = False)",
    "force(self, force=True)",
    "comment(self, comment: str)",
    "inc(self, field: str, step=1)",
    "dec(self, field: str, step=1)",
    "replace(self, replace: bool = True)",
    "partition(self, partition)",
    "duplicate(self, duplicate)",
    "procedure(self, procedure: bool = True)",
    "extra(self, extra)",
    "exp(self, field: str, value: str)",
    "getPk(self)",
    "autoinc(self, autoinc: str)",
    "getAutoInc(self)",
    "getLastSql(self) -> str",
]


def test_every_operation_has_its_declared_signature_in_order():
    assert [n for n in vars(BaseQuery) if not n.startswith("__") or n == "__init__"] == \
        [s.split("(")[0] for s in SIGNATURES]


@pytest.mark.parametrize("signature", SIGNATURES, ids=lambda s: s.split("(")[0])
def test_declared_signature_shows_in_help(signature):
    assert vars(BaseQuery)[signature.split("(")[0]].__doc__ == signature


class TestGetOptions:
    @pytest.mark.parametrize("args", [(), (None,), ("",), ("   ",)])
    def test_empty_name_gives_the_live_mapping(self, query, args):
        options = query.getOptions(*args)
        assert options is query._options
        options["x"] = 1
        assert query.getOptions("X") == 1

    def test_keys_ignore_case_and_give_the_stored_object(self, query):
        query.table("users")
        stored = query.getOptions("table")
        assert query.getOptions("TABLE") is stored
        stored.append("more")
        assert query.getTable() == "more"

    def test_missing_key_gives_the_default_and_stores_nothing(self, query):
        fallback = []
        assert query.getOptions("nope") is None
        assert query.getOptions("nope", fallback) is fallback
        assert query.getOptions() == {}

    def test_name_must_be_text(self, query):
        with pytest.raises(TypeError, match=type_error("name", "str", "int")):
            query.getOptions(5)


class TestSelectAndNewQuery:
    def test_chained_select_transcript(self, make_query, capsys):
        q = make_query("t_").table("users u").name("role").field("id, name")
        assert q.select() is None
        assert capsys.readouterr().out.splitlines() == [
            "[Torvelo.database.query.ferlund -> select] 查找记录",
            "[Torvelo.database.builder.caddrel -> select] 生成查询SQL",
            "[Torvelo.database.builder.caddrel -> parseTable] table分析",
            "_tables =  ['users']",
            "执行查询操作： SELECT `id`,`name` FROM `users` `u`,`t_role` ",
        ]

    def test_select_drops_the_driver_result_and_passes_itself(self, make_driver):
        seen = []

        class Driver(make_driver):
            def select(self, query):
                seen.append(query)
                return [{"id": 1}]

        q = BaseQuery(Driver())
        assert q.select({"ignored": 1}) is None and seen == [q]

    def test_progress_line_comes_before_a_driver_error(self, make_driver, capsys):
        class Driver(make_driver):
            def select(self, query):
                raise RuntimeError("boom")

        with pytest.raises(RuntimeError, match="boom"):
            BaseQuery(Driver()).select()
        assert capsys.readouterr().out == "[Torvelo.database.query.ferlund -> select] 查找记录\n"

    def test_new_query_is_a_fresh_query_of_the_driver(self, query):
        query.table("users")
        other = query.newQuery()
        assert type(other) is Query and other is not query
        assert other.driver is query.driver and other.getOptions() == {}
        assert query.getOptions("table") == ["users"]

    def test_new_query_uses_the_class_the_driver_names(self, make_driver):
        class Mine(BaseQuery):
            pass

        q = BaseQuery(make_driver(query_class=Mine))
        assert type(q.newQuery()) is Mine and q.getDriver() is q.driver

    def test_new_query_errors_go_to_the_caller(self, make_driver):
        class Driver(make_driver):
            def getQueryClass(self):
                print("config.query =", "x")
                raise Exception("自定义查询类配置")

        with pytest.raises(Exception, match="自定义查询类配置"):
            BaseQuery(Driver()).newQuery()


class TestDataOperations:
    @pytest.mark.parametrize("call", [
        lambda q: q.find(), lambda q: q.find({"id": 1}), lambda q: q.value("id"),
        lambda q: q.value("id", 0), lambda q: q.column("id", "key"), lambda q: q.save(),
        lambda q: q.save([{"a": 1}], True), lambda q: q.upsert({"a": 1}),
        lambda q: q.insert({"a": 1}, getLastInsID=True), lambda q: q.insertAll([{}], limit=5),
        lambda q: q.insertGetId({"a": 1}), lambda q: q.update(), lambda q: q.update(None),
        lambda q: q.update({"a": 1}), lambda q: q.delete(True),
    ])
    def test_give_none_and_change_nothing(self, query, call):
        assert call(query) is None
        assert query.getOptions() == {}

    @pytest.mark.parametrize("call, name, expected, got", [
        (lambda q: q.value(5), "field", "str", "int"),
        (lambda q: q.column("id", key=1.5), "key", "str", "float"),
        (lambda q: q.update([1]), "data", "dict", "list"),
    ])
    def test_declared_arguments_are_checked(self, query, call, name, expected, got):
        with pytest.raises(TypeError, match=type_error(name, expected, got)):
            call(query)

    @pytest.mark.parametrize("call", [
        lambda q: q.value(), lambda q: q.column(), lambda q: q.insertAll(),
        lambda q: q.find(1, 2), lambda q: q.delete(what=1),
    ])
    def test_argument_errors(self, query, call):
        with pytest.raises(TypeError):
            call(query)

    def test_insert_get_id_calls_the_objects_insert(self, make_query):
        class Mine(BaseQuery):
            def insert(self, data=None, getLastInsID=False):
                self.got = (data, getLastInsID)
                return 7 if getLastInsID is True else None

        q = make_query(cls=Mine)
        assert q.insertGetId({"a": 1}) == 7 and q.got == ({"a": 1}, True)


class TestTableAndName:
    @pytest.mark.parametrize("arg, tables, aliases", [
        ("users", ["users"], None),
        ("  users u ", ["users"], {"users": "u"}),
        ("users  u", ["users"], {"users": "u"}),
        ("users\tu", ["users\tu"], None),
        ("a, b ,,c", ["a", "b", "c"], None),
        ("", [], None),
        ("   ", [], None),
        (["x y", " z ", ""], ["x", "z"], {"x": "y"}),
        (("a", "A"), ["A"], None),
        ({"users": " u "}, ["users"], {"users": "u"}),
        ({" ": "e"}, [""], {"": "e"}),
        (None, [], None),
        (5, [], None),
    ])
    def test_table(self, query, arg, tables, aliases):
        assert query.table(arg) is query
        assert query.getOptions("table") == tables
        assert query.getOptions("alias") == aliases

    def test_sub_query_text_is_one_raw_entry_each_time(self, query):
        text = " (SELECT id, name FROM t) x "
        query.table(text).table(text)
        assert raws(query.getOptions("table")) == [("Raw", text.strip())] * 2
        assert query.getOptions("alias") is None

    def test_non_text_items_of_a_list_are_kept(self, query):
        raw = Raw("(SELECT 1)")
        query.table(["users", raw, 3])
        assert query.getOptions("table") == ["users", raw, 3]
        query.table(Raw("x"))
        assert query.getOptions("table") == ["users", raw, 3]

    def test_new_letter_case_replaces_an_entry_in_place(self, query):
        query.table("a").table("b").table("A")
        assert query.getOptions("table") == ["A", "b"] and query.getTable() == "b"

    def test_calls_extend_the_one_stored_list(self, query):
        query.table("a")
        seen = query.getOptions("table")
        query.table("b")
        assert seen == ["a", "b"] and query.getOptions("table") is seen

    @pytest.mark.parametrize("arg, names, aliases", [
        ("user u", ["user"], {"t_user": "u"}),
        ("a(x), b", ["a(x)", "b"], None),
        ({" user ": "u"}, ["user"], {"t_user": "u"}),
        (["a b", "c"], ["a", "c"], {"t_a": "b"}),
    ])
    def test_name_keys_aliases_by_the_prefixed_name(self, make_query, arg, names, aliases):
        q = make_query("t_")
        assert q.name(arg) is q
        assert q.getOptions("name") == names and q.getOptions("alias") == aliases
        assert q.getOptions("table") is None

    @pytest.mark.parametrize("method", ["table", "name"])
    def test_three_words_raise_and_keep_what_was_done(self, query, method):
        getattr(query, method)("a")
        with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
            getattr(query, method)(["b x", "users AS u", "c"])
        assert query.getOptions(method) == ["a", "b"]

    def test_error_on_a_new_option_stores_nothing(self, query):
        with pytest.raises(ValueError):
            query.table("users AS u")
        assert query.getOptions("table") is None

    @pytest.mark.parametrize("arg", [{"users": 5}, {5: "u"}])
    def test_mapping_entries_must_be_text(self, query, arg):
        with pytest.raises(AttributeError, match="strip"):
            query.table(arg)

    def test_table_and_name_call_the_objects_alias(self, make_query):
        class Mine(BaseQuery):
            def alias(self, alias=None):
                self.seen = getattr(self, "seen", []) + [alias]
                return self

        q = make_query("p_", cls=Mine)
        q.table("a x").name({"b": "y"})
        assert q.seen == [{"a": "x"}, {"p_b": "y"}] and q.getOptions("alias") is None


class TestAliasAndGetTable:
    def test_alias_of_the_current_table(self, query):
        query.table("users").alias("x")
        assert query.getOptions("alias") == {"users": "x"}
        query.alias()
        assert query.getOptions("alias") == {"users": None}

    def test_alias_mapping_is_stored_then_merged(self, query):
        given = {"a": "x"}
        query.alias(given)
        assert query.getOptions("alias") is given
        query.alias({"a": "y", "A": "z", "b": "w"})
        assert given == {"a": "y", "A": "z", "b": "w"}

    def test_alias_uses_the_objects_get_table(self, make_query):
        class Mine(BaseQuery):
            def getTable(self, name=None):
                return "mine"

        assert make_query(cls=Mine).alias("m").getOptions("alias") == {"mine": "m"}

    @pytest.mark.parametrize("setup, name, expected", [
        (lambda q: q, "orders", "t_orders"),
        (lambda q: q.table("users"), "orders", "t_orders"),
        (lambda q: q, 5, "t_5"),
        (lambda q: q.table("users"), None, "users"),
        (lambda q: q.table("users").name("role"), "  ", "users"),
        (lambda q: q.name("user"), None, "t_user"),
        (lambda q: q, None, ""),
    ])
    def test_get_table(self, make_query, setup, name, expected):
        assert setup(make_query("t_")).getTable(name) == expected

    def test_get_table_of_a_sub_query_is_a_result_type_error(self, query):
        query.table("(SELECT 1) x")
        with pytest.raises(TypeError, match=r"^Expected unicode, got Raw$"):
            query.getTable()
        with pytest.raises(TypeError, match=r"^Expected unicode, got Raw$"):
            query.alias("y")

    def test_get_table_reads_through_the_objects_get_options(self, make_query):
        class Mine(BaseQuery):
            def getOptions(self, name=None, default=None):
                return ["from-override"] if name == "table" else default

        assert make_query(cls=Mine).getTable() == "from-override"


class TestFieldsDataGroupingLimits:
    @pytest.mark.parametrize("call, key, expected", [
        (lambda q: q.strict(), "strict", True),
        (lambda q: q.strict(False), "strict", False),
        (lambda q: q.strict("yes"), "strict", "yes"),
        (lambda q: q.using(None), "using", None),
        (lambda q: q.using(["a", "b"]), "using", ["a", "b"]),
        (lambda q: q.group("a , b"), "group", ["a", "b"]),
        (lambda q: q.group("a,,b"), "group", ["a", "", "b"]),
        (lambda q: q.group(""), "group", [""]),
        (lambda q: q.group([" a ", "b"]), "group", [" a ", "b"]),
        (lambda q: q.group(("a", "b")), "group", ["a", "b"]),
        (lambda q: q.group([]), "group", ABSENT),
        (lambda q: q.group(None), "group", ABSENT),
        (lambda q: q.group({"a": 1}), "group", ABSENT),
        (lambda q: q.having("count(*) > 1"), "having", "count(*) > 1"),
        (lambda q: q.having(None), "having", None),
        (lambda q: q.limit(10), "limit", 10),
        (lambda q: q.limit(10, 20), "limit", (10, 20)),
        (lambda q: q.limit("5", None), "limit", "5"),
        (lambda q: q.page(2, 10), "page", ABSENT),
        (lambda q: q.distinct(), "distinct", True),
        (lambda q: q.distinct(0), "distinct", 0),
        (lambda q: q.data(None), "data", ABSENT),
        (lambda q: q.data({}), "data", ABSENT),
        (lambda q: q.data({"a": 1}), "data", {"a": 1}),
        (lambda q: q.withoutField("a"), "field", ABSENT),
    ])
    def test_options(self, query, call, key, expected):
        assert call(query) is query
        if expected is ABSENT:
            assert query.getOptions() == {}
        else:
            assert query.getOptions() == {key: expected}

    def test_group_text_is_split_into_a_new_list(self, query):
        query.group(["a"])
        query.group("b")
        assert query.getOptions("group") == ["b"]

    def test_data_keeps_the_callers_mapping(self, query):
        data = {"a": 1}
        query.data(data).inc("n").exp("t", "NOW()")
        assert query.getOptions("data") is data
        assert data["n"] == ("INC", 1) and data["t"].getValue() == "NOW()"

    @pytest.mark.parametrize("arg, pk", [
        ("id", "id"), (("a", "b"), ["a", "b"]), (["a"], ["a"]), (None, "None"), (5, "5"),
    ])
    def test_pk(self, query, arg, pk):
        assert query.pk(arg) is query and query.getPk() == pk
        assert query.getOptions() == {}

    def test_pk_copies_a_list(self, query):
        keys = ["a"]
        query.pk(keys)
        assert query.getPk() == keys and query.getPk() is not keys

    def test_union_collects_sub_queries_and_keeps_the_last_type(self, query):
        sub = object()
        query.union("SELECT a, b FROM x").unionAll(["SELECT 2", sub])
        assert query.getOptions("union") == {
            "type": "UNION ALL", "sublist": ["SELECT a, b FROM x", "SELECT 2", sub]}
        query.union("SELECT 3", all=0)
        assert query.getOptions("UNION.TYPE") == "UNION"
        assert len(query.getOptions("union.sublist")) == 4

    def test_union_all_calls_the_objects_union(self, make_query):
        class Mine(BaseQuery):
            def union(self, union, all=False):
                self.got = (union, all)
                return "from-override"

        q = make_query(cls=Mine)
        assert q.unionAll("x") == "from-override" and q.got == ("x", True)

    def test_having_must_be_text(self, query):
        with pytest.raises(TypeError, match=type_error("having", "str", "int")):
            query.having(1)
        assert query.getOptions() == {}


class TestField:
    @pytest.mark.parametrize("calls, expected", [
        ([None], None),
        ([""], None),
        ([[]], None),
        ([False], []),
        (["id, name", "age"], ["id", "name", "age"]),
        (["id,,  ", [" x ", "", 3]], ["id", "x", 3]),
        (["id", "ID"], ["ID"]),
        ([{"name": "n", "id": None}], ["name AS n", "id"]),
        ([("a", "b"), {"a"}], ["a", "b"]),
        (["a", False], []),
        (["a", True], []),
    ])
    def test_field(self, query, calls, expected):
        for arg in calls:
            assert query.field(arg) is query
        assert query.getOptions("field") == expected

    @pytest.mark.parametrize("arg", [0, 1.5, Raw("x")])
    def test_other_kinds_are_refused(self, query, arg):
        with pytest.raises(TypeError, match="Argument 'field' has incorrect type"):
            query.field(arg)
        assert query.getOptions() == {}


class TestOrder:
    @pytest.mark.parametrize("args, expected", [
        (("id",), [("id", "ASC")]),
        (("id", "desc"), [("id", "DESC")]),
        (("id", "DeSc"), [("id", "DESC")]),
        (("id", "asc"), [("id", "ASC")]),
        (("id", "sideways"), [("id", "ASC")]),
        (("id", "  "), [("id", "ASC")]),
        (("id", " desc "), [("id", "ASC")]),
        (("id", 5), [("id", "ASC")]),
        ((" a, b ", "desc"), [(" a, b ", "DESC")]),
        (({"a": "desc", "b": "up"},), [("a", "DESC"), ("b", "UP")]),
        ((["a", ("b", "desc", "x"), ["c", 1]], "desc"), [("a", "ASC"), ("b", "DESC"), ("c", "1")]),
        ((5,), []),
    ])
    def test_order(self, query, args, expected):
        assert query.order(*args) is query
        assert query.getOptions("order") == expected

    @pytest.mark.parametrize("field", [None, "", [], {}])
    def test_empty_field_changes_nothing(self, query, field):
        query.order(field)
        assert query.getOptions() == {}

    def test_items_accumulate_in_call_order(self, query):
        query.order("a").orderRand().order({"b": "desc"}).orderRand()
        assert query.getOptions("order") == [("a", "ASC"), "[rand]", ("b", "DESC"), "[rand]"]

    def test_order_raw_adds_a_raw_and_shares_the_default_bind(self, query):
        query.orderRaw("FIELD(id, 3, 1)").orderRaw("x").orderRaw("y", {"a": 1})
        first, second, third = query.getOptions("order")
        assert raws([first]) == [("Raw", "FIELD(id, 3, 1)")]
        assert first.getBind() == {} and first.getBind() is second.getBind()
        assert third.getBind() == {"a": 1}

    def test_order_raw_calls_the_objects_order(self, make_query):
        class Mine(BaseQuery):
            def order(self, field, order=None):
                return ("override", field.getValue(), order)

        assert make_query(cls=Mine).orderRaw("x") == ("override", "x", None)

    def test_short_pair_raises_and_keeps_earlier_items_of_a_stored_list(self, query):
        with pytest.raises(IndexError):
            query.order(["a", ("b",)])
        assert query.getOptions("order") is None
        query.order("z")
        with pytest.raises(IndexError):
            query.order(["a", ("b",)])
        assert query.getOptions("order") == [("z", "ASC"), ("a", "ASC")]


class TestSwitchesAndExpressions:
    @pytest.mark.parametrize("call, expected", [
        (lambda q: q.lock(), {"lock": False}),
        (lambda q: q.lock(True), {"lock": True, "master": True}),
        (lambda q: q.lock(1), {"lock": 1}),
        (lambda q: q.lock(True).lock(False), {"lock": False, "master": True}),
        (lambda q: q.force(), {"force": True}),
        (lambda q: q.force("idx_name"), {"force": "idx_name"}),
        (lambda q: q.comment(None), {"comment": None}),
        (lambda q: q.comment("c"), {"comment": "c"}),
        (lambda q: q.replace(), {"replace": True}),
        (lambda q: q.partition({"p": 1}), {"partition": {"p": 1}}),
        (lambda q: q.duplicate(None), {"duplicate": None}),
        (lambda q: q.procedure(), {"procedure": True}),
        (lambda q: q.extra("IGNORE"), {"extra": "IGNORE"}),
        (lambda q: q.inc("n"), {"data": {"n": ("INC", 1)}}),
        (lambda q: q.inc("n", 2.5), {"data": {"n": ("INC", 2.5)}}),
        (lambda q: q.inc("n").dec("N"), {"data": {"n": ("DEC", 1), "N": ("DEC", 1)}}),
        (lambda q: q.inc("n").dec("n"), {"data": {"n": ("DEC", 1)}}),
        (lambda q: q.dec("a.b", 3), {"data": {"a": {"b": ("DEC", 3)}}}),
    ])
    def test_options(self, query, call, expected):
        assert call(query) is query
        assert query.getOptions() == expected

    def test_exp_keys_the_field_literally(self, query):
        query.inc("a.b").exp("a.b", "b + 1").exp("A.B", "x")
        data = query.getOptions("data")
        assert set(data) == {"a", "a.b", "A.B"} and data["a"] == {"b": ("INC", 1)}
        assert data["a.b"].getValue() == "b + 1" and data["a.b"].getBind() is None

    def test_exp_on_data_that_takes_no_text_key_raises(self, query):
        query.data([1])
        with pytest.raises(TypeError):
            query.exp("a", "1")
        assert query.getOptions("data") == [1]

    @pytest.mark.parametrize("call, name", [
        (lambda q: q.orderRaw(1), "field"), (lambda q: q.comment(1), "comment"),
        (lambda q: q.inc(1), "field"), (lambda q: q.dec(b"x"), "field"),
        (lambda q: q.exp(1, "x"), "field"), (lambda q: q.exp("x", 1), "value"),
        (lambda q: q.autoinc(1), "autoinc"),
    ])
    def test_text_arguments_are_checked_before_anything_changes(self, query, call, name):
        with pytest.raises(TypeError, match=r"^Argument '%s' has incorrect type" % name):
            call(query)
        assert query.getOptions() == {} and query.getAutoInc() is None

    def test_key_accessors(self, query):
        assert query.getPk() is None and query.getAutoInc() is None
        assert query.autoinc("id") is query and query.getAutoInc() == "id"
        assert query.getLastSql() is None and query.getOptions() == {}


def _run(code):
    subprocess.run([sys.executable, "-c", code], check=True)


def test_package_entry_loads_the_query_class_lazily():
    _run("import sys, Torvelo.database.query.raw\n"
         "assert 'Torvelo.database.query.ferlund' not in sys.modules\n"
         "from Torvelo.database.query import Query\n"
         "from Torvelo.database.query.ferlund import BaseQuery\n"
         "import Torvelo.database.query as pkg\n"
         "assert Query.__bases__ == (BaseQuery,) and pkg.Query is Query\n"
         "assert Query.__qualname__ == 'Query' and Query.__doc__\n")


def test_package_entry_has_no_other_names():
    import Torvelo.database.query as pkg
    with pytest.raises(AttributeError):
        pkg.Missing
