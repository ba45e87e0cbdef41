import re
import subprocess
import sys

import pytest

from Torvelo.database.builder import Mysql_Builder, Sqlite_Builder
from Torvelo.database.builder.caddrel import Caddrel
from Torvelo.database.query.raw import Raw

PROGRESS_SELECT = "[Torvelo.database.builder.caddrel -> select] 生成查询SQL"
PROGRESS_TABLE = "[Torvelo.database.builder.caddrel -> parseTable] table分析"


@pytest.fixture
def builder(driver):
    return driver.builder


@pytest.fixture
def query(make_query):
    return make_query("t_")


@pytest.fixture
def critical_records():
    """The level and message of each record logged while the test runs."""
    from loguru import logger
    messages = []
    sink = logger.add(lambda m: messages.append((m.record["level"].name, m.record["message"])),
                      level="TRACE")
    yield messages
    logger.remove(sink)


def test_class_attributes():
    assert Caddrel.exp == {
        "NOTLIKE": "NOT LIKE", "NOTIN": "NOT IN", "NOTBETWEEN": "NOT BETWEEN",
        "NOTEXISTS": "NOT EXISTS", "NOTNULL": "NOT NULL", "NOTBETWEEN TIME": "NOT BETWEEN TIME"}
    assert list(Caddrel.parser.items()) == [
        ("parseCompare", ("=", "<>", ">", ">=", "<", "<=")),
        ("parseLike", ("LIKE", "NOT LIKE")),
        ("parseBetween", ("NOT BETWEEN", "BETWEEN")),
        ("parseIn", ("NOT IN", "IN")),
        ("parseExp", "EXP"),
        ("parseNull", ("NOT NULL", "NULL")),
        ("parseBetweenTime", ("BETWEEN TIME", "NOT BETWEEN TIME")),
        ("parseTime", ("< TIME", "> TIME", "<= TIME", ">= TIME")),
        ("parseExists", ("NOT EXISTS", "EXISTS")),
        ("parseColumn", "COLUMN"),
    ]
    assert Caddrel.selectSql == ("SELECT{DISTINCT}{EXTRA} {FIELD} FROM {TABLE}{FORCE}{JOIN}"
                                 "{WHERE}{GROUP}{HAVING}{UNION}{ORDER}{LIMIT} {LOCK}{COMMENT}")
    assert Caddrel.insertSql == "{INSERT}{EXTRA} INTO {TABLE} ({FIELD}) VALUES ({DATA}) {COMMENT}"
    assert Caddrel.insertAllSql == "{INSERT}{EXTRA} INTO {TABLE} ({FIELD}) VALUES {DATA} {COMMENT}"
    assert Caddrel.updateSql == ("UPDATE{EXTRA} {TABLE} SET {SET}{JOIN}{WHERE}{ORDER}{LIMIT} "
                                 "{LOCK}{COMMENT}")
    assert Caddrel.deleteSql == ("DELETE{EXTRA} FROM {TABLE}{USING}{JOIN}{WHERE}{ORDER}{LIMIT} "
                                 "{LOCK}{COMMENT}")
    names = [n for n in vars(Caddrel) if not n.startswith("__")]
    assert names == ["exp", "parser", "selectSql", "insertSql", "insertAllSql", "updateSql",
                     "deleteSql", "parseTable", "parseField", "parseKey", "select"]


@pytest.mark.parametrize("name, signature", [
    ("__init__", "__init__(self, driver)"),
    ("parseTable", "parseTable(self, query, tables=[])"),
    ("parseField", "parseField(self, query, fields) -> str"),
    ("parseKey", "parseKey(self, query, key, strict: bool = False) -> str"),
    ("select", "select(self, query) -> str"),
])
def test_declared_signature_shows_in_help(name, signature):
    assert vars(Caddrel)[name].__doc__ == signature


def test_builder_classes_of_the_package_entry(driver):
    for cls in (Mysql_Builder, Sqlite_Builder):
        assert cls.__bases__ == (Caddrel,) and cls.__module__ == "Torvelo.database.builder"
        assert cls(driver=driver).driver is driver
    assert type(Caddrel) is type and vars(Caddrel(driver)) == {"driver": driver}


def test_builder_package_entry_loads_caddrel_lazily():
    code = ("import sys, Torvelo.database.builder as pkg\n"
            "assert 'Torvelo.database.builder.caddrel' not in sys.modules\n"
            "assert pkg.Sqlite_Builder is pkg.Sqlite_Builder\n"
            "assert 'Torvelo.database.builder.caddrel' in sys.modules\n"
            "try:\n    pkg.Pgsql_Builder\nexcept AttributeError:\n    pass\n"
            "else:\n    raise SystemExit('no error')\n")
    subprocess.run([sys.executable, "-c", code], check=True)


class TestParseKey:
    @pytest.mark.parametrize("key, expected", [
        ("id", "`id`"),
        ("  id  ", "`id`"),
        ("db.t.id", "`db`.`t`.`id`"),
        (".a.", "``.`a`.``"),
        ("", "``"),
        ("*", "*"),
        (" * ", "*"),
        ("t.*", "t.*"),
        ("COUNT(id)", "COUNT(id)"),
        ("a,b", "a,b"),
        ("'a'", "'a'"),
        ('"a"', '"a"'),
        ("`a`", "`a`"),
        ("id AS x", "id AS x"),
        ("a\u00a0b", "a\u00a0b"),
        ("a\x1cb", "a\x1cb"),
        (5, "5"),
        (-3, "-3"),
        (True, "True"),
        (None, "`None`"),
        (1.5, "`1`.`5`"),
    ])
    def test_parse_key(self, builder, key, expected):
        for strict in (False, True):
            assert builder.parseKey(None, key, strict) == expected
        assert builder.parseKey(query=None, key=key) == expected

    def test_white_space_is_what_the_interpreter_counts(self, builder):
        pattern = re.compile(r"[,\'\"\*\(\)`\s]")
        for code in range(0x3100):
            key = "a" + chr(code) + "b"
            stripped = key.strip()
            expected = (stripped if pattern.search(stripped) or stripped == "*"
                        else "`" + "`.`".join(stripped.split(".")) + "`")
            assert builder.parseKey(None, key) == expected, hex(code)


class TestParseField:
    @pytest.mark.parametrize("fields, expected", [
        ("*", "*"),
        ("  * ", "*"),
        (None, "*"),
        ([], "*"),
        ("", "*"),
        (["id", "u.name"], "`id`,`u`.`name`"),
        (["COUNT(*) AS n", 3], "COUNT(*) AS n,3"),
        ("id, name", "id, name"),
        ("id", "`id`"),
        (("a",), "`a`"),
    ])
    def test_parse_field(self, builder, fields, expected):
        assert builder.parseField(None, fields) == expected

    def test_fields_are_rendered_through_the_objects_parse_key(self, driver):
        class Mine(Caddrel):
            def parseKey(self, query, key, strict=False):
                return "<%s>" % key

        assert Mine(driver).parseField(query=None, fields=["a", "b"]) == "<a>,<b>"


class TestParseTable:
    def test_names_get_the_prefix_and_are_appended_to_the_given_list(self, builder, query, capsys):
        query.table("users").name(["role", "users"])
        stored = query.getOptions("table")
        assert builder.parseTable(query, stored) == "`users`,`t_role`,`t_users`"
        assert stored == ["users", "t_role", "t_users"]
        assert capsys.readouterr().out.splitlines() == [PROGRESS_TABLE, "_tables =  ['users']"]

    def test_prefix_is_taken_in_its_text_form(self, builder, make_query):
        q = make_query(None).name("user")
        q._prefix = 7
        assert builder.parseTable(q) == "`7user`"

    def test_aliases_in_any_letter_case(self, builder, query):
        query.table("Users u").name("role r")
        query.alias({"ORDERS": "o"})
        assert builder.parseTable(query, ["users", "orders"]) == "`users` `u`,`orders` `o`,`t_role` `r`"
        assert builder.parseTable(query) == "`t_role` `r`"

    def test_entries_differing_in_letter_case_render_once(self, builder, query):
        assert builder.parseTable(query, ["a", "A", "b", "a"]) == "`a`,`b`"

    def test_raw_entries_are_logged_and_left_out(self, builder, query, critical_records):
        query.table([Raw("y"), "users"]).table("(SELECT 2) z")
        assert builder.parseTable(query, query.getOptions("table")) == "`users`"
        assert critical_records == [("CRITICAL", "table分析，TODO：Raw表达式")] * 2

    def test_only_raw_entries_render_an_empty_table_part(self, builder, query, critical_records):
        query.table("(SELECT 1) x")
        assert builder.select(query=query) == "SELECT * FROM  "
        assert len(critical_records) == 1

    def test_without_tables_each_call_starts_from_a_new_list(self, builder, make_query):
        first = make_query("t_").name("a")
        second = make_query("t_").name("b")
        assert builder.parseTable(first) == "`t_a`"
        assert builder.parseTable(second) == "`t_b`"

    def test_entries_are_rendered_through_the_objects_parse_key(self, driver, query):
        class Mine(Caddrel):
            def parseKey(self, query, key, strict=False):
                return "<%s>" % key

        query.table("a x")
        assert Mine(driver).parseTable(query=query, tables=["a", "b"]) == "<a> <x>,<b>"


class TestSelect:
    def test_one_table(self, builder, make_query):
        assert builder.select(query=make_query().table("users")) == "SELECT * FROM `users` "

    def test_no_table(self, builder, make_query):
        assert builder.select(query=make_query()) == "SELECT * FROM  "

    def test_full_transcript(self, builder, query, capsys):
        query.table("users u").name("role").field(["id", "u.name"])
        assert builder.select(query=query) == "SELECT `id`,`u`.`name` FROM `users` `u`,`t_role` "
        assert capsys.readouterr().out.splitlines() == [
            PROGRESS_SELECT, PROGRESS_TABLE, "_tables =  ['users']"]

    def test_select_grows_the_stored_table_list(self, builder, query):
        query.table("users").name("user")
        first = builder.select(query=query)
        assert builder.select(query=query) == first == "SELECT * FROM `users`,`t_user` "
        assert query.getOptions("table") == ["users", "t_user", "t_user"]
        assert query.getTable() == "t_user"

    def test_name_only_query_keeps_no_table_list(self, builder, query):
        query.name("user")
        assert builder.select(query=query) == "SELECT * FROM `t_user` "
        assert query.getOptions("table") is None

    def test_other_options_render_empty(self, builder, query):
        query.table("t").distinct().order("id", "desc").limit(1, 2).group("a").lock(True).comment("c")
        assert builder.select(query=query) == "SELECT * FROM `t` "

    def test_segments_are_filled_in_one_pass(self, driver, query):
        class Mine(Caddrel):
            selectSql = "{FIELD}|{TABLE}|{ {x} {LOCK}}"

        query.table("{FIELD}")
        assert Mine(driver).select(query=query) == "*|`{FIELD}`|{ {x} }"

    def test_object_template_is_used(self, builder, query):
        builder.selectSql = "SELECT {FIELD} FROM {TABLE}{COMMENT}"
        assert builder.select(query=query.table("t")) == "SELECT * FROM `t`"

    def test_unknown_placeholder_is_an_error(self, builder, query):
        builder.selectSql = "SELECT {FIELD} FROM {TABLES}"
        with pytest.raises(KeyError, match="TABLES"):
            builder.select(query=query)

    @pytest.mark.parametrize("where", ["table", "field", "template"])
    def test_text_that_has_no_utf8_form_fills_as_text(self, builder, query, where):
        # A lone surrogate, as `os.fsdecode` makes of a file name in no encoding.
        odd = "t\udc80x"
        if where == "template":
            builder.selectSql = "/* " + odd + " */ SELECT {FIELD} FROM {TABLE}"
            expected = "/* " + odd + " */ SELECT * FROM `users`"
            query.table("users")
        elif where == "table":
            query.table(odd)
            expected = "SELECT * FROM `" + odd + "` "
        else:
            query.table("users").field(odd + ".id")
            expected = "SELECT `" + odd + "`.`id` FROM `users` "
        assert builder.select(query=query) == expected

    def test_query_errors_go_to_the_caller(self, builder):
        class Broken:
            def getOptions(self, name=None, default=None):
                raise LookupError("no options")

        with pytest.raises(LookupError, match="no options"):
            builder.select(query=Broken())

    def test_missing_prefix_is_an_error(self, builder, query):
        query.name("a")
        del query._prefix
        with pytest.raises(AttributeError):
            builder.select(query=query)

