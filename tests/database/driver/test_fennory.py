"""The SQLite driver: opening files, running statements, results and failures."""
import os
import pathlib
import sqlite3 as standard
import subprocess
import sys
import textwrap

import pytest

from Torvelo.database.driver import fennory as module
from Torvelo.database.driver.fennory import Fennory
from Torvelo.helper import Env, Log


def recording_factory(interface, seen):
    """A connection class of `interface` that records the keywords `connect` got."""
    class Recording(interface.Connection):
        def __init__(self, *args, **kwargs):
            seen.append(kwargs)
            super().__init__(*args, **kwargs)
    return Recording


# ---------------------------------------------------------------------------
# The class and its construction
# ---------------------------------------------------------------------------

def test_class_composition():
    from Torvelo.database.driver.karnoth import BaseDriver
    from Torvelo.database.driver.meta.trellane import Trellane
    from Torvelo.database.driver.transaction.quenward import Quenward
    from Torvelo.database.driver.sqlite_driver import Sqlite_Driver

    assert Sqlite_Driver is Fennory
    assert Fennory.__bases__ == (BaseDriver, Trellane, Quenward)
    assert [c.__name__ for c in Fennory.__mro__[:7]] == [
        "Fennory", "BaseDriver", "Trellane", "MetaDataInterface", "Quenward",
        "TransactionInterface", "object"]
    assert module.__doc__.rstrip().endswith("SQLite数据库驱动")
    assert "_Fennory__trace_sql" in vars(Fennory) and "_Fennory__callback" in vars(Fennory)
    for name, summary in [("_createConnection", "创建新的连接"), ("_Fennory__trace_sql", "记录最后执行的SQL"),
                          ("dict_factory", "字典的形式返回行记录"), ("_executeSQL", "执行数据库操作查询"),
                          ("_Fennory__callback", "回调包装")]:
        assert "\n%s\n:param " % summary in getattr(Fennory, name).__doc__
    assert "def _executeSQL(self, sql: str, bind=None, master: bool = None, callback=None)" in \
        Fennory._executeSQL.__nb_signature__[0][0]


@pytest.mark.parametrize("given", [{"type": "mysql", "database": "x.db"}, {}])
def test_construction_writes_the_type_into_the_callers_mapping(data_dir, given):
    driver = Fennory(given)
    assert given["type"] == "sqlite"
    assert driver.getConfig("type") == "sqlite" and driver.dbType == "sqlite"
    assert driver._links == {} and driver._linkID is None


@pytest.mark.parametrize("config, message", [
    (None, "'NoneType' object is not subscriptable"),
    ([("database", "x")], "Argument 'config' has incorrect type"),
])
def test_construction_refuses_what_is_no_mapping(config, message):
    with pytest.raises(TypeError, match=message):
        Fennory(config)


# ---------------------------------------------------------------------------
# Opening a connection
# ---------------------------------------------------------------------------

def test_relative_name_lies_in_the_data_directory(make_fennory, data_dir):
    driver = make_fennory(database="shop.db")
    assert not data_dir.exists()
    driver.execute("CREATE TABLE t (id INTEGER)")
    assert (data_dir / "shop.db").is_file()


def test_without_data_path_the_runtime_data_directory_is_used(tmp_path, monkeypatch):
    monkeypatch.delenv("DATA_PATH", raising=False)
    monkeypatch.setattr(Env, "RUNTIME_PATH", str(tmp_path / "runtime"))
    driver = Fennory({"database": "app.db"})
    try:
        driver.execute("CREATE TABLE t (id INTEGER)")
    finally:
        driver.close()
    assert (tmp_path / "runtime" / "data" / "app.db").is_file()


@pytest.mark.parametrize("name", ["nested/deeper/app.db", "ABSOLUTE"])
def test_missing_directories_are_made(make_fennory, data_dir, tmp_path, name):
    path = tmp_path / "elsewhere" / "x" / "app.db" if name == "ABSOLUTE" else data_dir / name
    driver = make_fennory(database=str(path) if name == "ABSOLUTE" else name)
    assert driver.execute("CREATE TABLE t (id INTEGER)") == -1
    assert path.is_file()


def test_a_database_that_cannot_be_opened_is_recorded_not_raised(make_fennory, data_dir, capsys):
    (data_dir / "folder.db").mkdir(parents=True)
    driver = make_fennory(database="folder.db")
    assert driver.query("SELECT 1") is None
    # The opening's own error, not what a statement on no link would raise.
    error = driver.getLastError()
    assert type(error).__name__ == "OperationalError"
    assert "unable to open database file" in str(error)
    assert driver._links == {}
    assert "unable to open database file" in capsys.readouterr().err


def test_connect_receives_only_its_own_keywords(make_fennory, interface):
    seen = []
    driver = make_fennory(factory=recording_factory(interface, seen), timeout=2.5,
                          host="h", port=1, username="u", charset="utf8mb4", Timeout=9,
                          cached_statements=8, detect_types=0, check_same_thread=True)
    driver.getConnection()
    assert len(seen) == 1
    got = dict(seen[0])
    assert got.pop("database").endswith(os.sep + "app.db")
    assert got == {"timeout": 2.5, "isolation_level": "", "cached_statements": 8,
                   "detect_types": 0, "check_same_thread": True, "factory": got["factory"]}


@pytest.mark.parametrize("level", [None, "IMMEDIATE"])
def test_a_given_isolation_level_reaches_connect(make_fennory, interface, level):
    seen = []
    make_fennory(factory=recording_factory(interface, seen), isolation_level=level).getConnection()
    assert seen[0]["isolation_level"] == level


def test_journal_mode_statement(make_fennory, data_dir):
    driver = make_fennory(journal_mode="wal")
    driver.execute("CREATE TABLE t (id INTEGER)")
    assert driver.value("PRAGMA journal_mode", "journal_mode") == "wal"
    assert driver.getLastSql() == "PRAGMA journal_mode"


def test_journal_mode_with_a_quote_stays_one_literal(make_fennory):
    driver = make_fennory(journal_mode="wal'; PRAGMA user_version = 7; --")
    assert driver.value("PRAGMA user_version", "user_version") == 0
    assert driver.getLastError() == ""
    assert driver.value("PRAGMA journal_mode", "journal_mode") == "delete"


def test_rows_are_mappings_in_column_order(fennory):
    row = fennory.fetchone("SELECT 1 AS a, 2 AS b, 3 AS a, NULL AS c")
    assert row == {"a": 3, "b": 2, "c": None}
    assert list(row) == ["a", "b", "c"]
    assert fennory.query("SELECT 1 AS x WHERE 0") == []


def test_dict_factory_on_any_sequences():
    class Cursor:
        description = [["id"], ["name"]]
    assert Fennory.dict_factory(Cursor(), [1, "a"]) == {"id": 1, "name": "a"}
    with pytest.raises(IndexError):
        Fennory.dict_factory(Cursor(), (1,))


def test_memory_database(make_fennory, data_dir):
    driver = make_fennory(database=":memory:", password="secret", journal_mode="wal")
    driver.execute("CREATE TABLE t (id INTEGER, name TEXT)")
    assert driver.execute("INSERT INTO t VALUES (?, ?)", [1, "a"]) == 1
    assert driver.query("SELECT * FROM t") == [(1, "a")]
    with pytest.raises(TypeError, match="Expected dict, got tuple"):
        driver.fetchone("SELECT * FROM t")
    assert driver.getLastSql() == ""
    assert not data_dir.exists()


# ---------------------------------------------------------------------------
# Encryption
# ---------------------------------------------------------------------------

@pytest.fixture
def cipher():
    return pytest.importorskip("pysqlcipher3.dbapi2")


@pytest.mark.parametrize("password", ["secret", "it's \"quoted\"", 12345])
def test_an_encrypted_database_needs_its_key(make_fennory, data_dir, cipher, password, capsys):
    driver = make_fennory(password=password)
    driver.execute("CREATE TABLE t (name TEXT)")
    driver.execute("INSERT INTO t VALUES ('hidden')")
    driver.close()

    raw = (data_dir / "app.db").read_bytes()
    assert b"hidden" not in raw and not raw.startswith(b"SQLite format 3")
    with pytest.raises(standard.DatabaseError):
        standard.connect(str(data_dir / "app.db")).execute("SELECT * FROM t").fetchall()

    link = cipher.connect(str(data_dir / "app.db"))
    link.execute("PRAGMA key = '%s'" % str(password).replace("'", "''"))
    assert link.execute("SELECT name FROM t").fetchall() == [("hidden",)]
    link.close()

    assert make_fennory(password=password).value("SELECT name FROM t", "name") == "hidden"
    wrong = make_fennory(password="wrong")
    assert wrong.query("SELECT name FROM t") is None
    assert "encrypted" in str(wrong.getLastError()) or "not a database" in str(wrong.getLastError())


@pytest.mark.parametrize("password", ["", "   ", None])
def test_a_blank_password_sends_no_key(make_fennory, data_dir, password):
    driver = make_fennory(password=password)
    driver.execute("CREATE TABLE t (id INTEGER)")
    assert (data_dir / "app.db").read_bytes().startswith(b"SQLite format 3")


def test_a_password_without_encryption_support_refuses_to_open(make_fennory, data_dir,
                                                              monkeypatch, capsys):
    monkeypatch.setattr(module, "sqlite3", standard)
    driver = make_fennory(database="sub/app.db", password="secret")
    assert driver.execute("CREATE TABLE t (id INTEGER)") is None
    assert isinstance(driver.getLastError(), standard.NotSupportedError)
    assert "NotSupportedError" in capsys.readouterr().err
    assert not data_dir.exists()


MISSING_CIPHER = textwrap.dedent("""
    import importlib.abc, sys

    class Hide(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name.split(".")[0] == "pysqlcipher3":
                raise ModuleNotFoundError("No module named %r" % name, name=name)

    sys.meta_path.insert(0, Hide())
    import sqlite3
    from Torvelo.database.driver import fennory
    import Torvelo.database.driver.sqlite_driver
    assert fennory.sqlite3 is sqlite3
    driver = fennory.Fennory({"database": "plain.db"})
    driver.execute("CREATE TABLE t (id INTEGER)")
    driver.execute("INSERT INTO t VALUES (?)", [7])
    print("rows", driver.query("SELECT * FROM t"))
    locked = fennory.Fennory({"database": "locked.db", "password": "secret", "debug": False})
    print("locked", locked.query("SELECT 1"), type(locked.getLastError()).__name__)
""")


def test_without_pysqlcipher3_the_standard_module_is_used(tmp_path):
    env = dict(os.environ, DATA_PATH=str(tmp_path), LOG_LEVEL="CRITICAL")
    done = subprocess.run([sys.executable, "-c", MISSING_CIPHER], capture_output=True, text=True,
                          env=env, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    warning = "Warn:No module named 'pysqlcipher3'，需要启用SQLite3加密支持：pip install pysqlcipher3"
    assert lines.count(warning) == 1 and lines[0] == warning
    assert "rows [{'id': 7}]" in lines
    assert "locked None NotSupportedError" in lines
    assert not (tmp_path / "locked.db").exists()


# ---------------------------------------------------------------------------
# Statements
# ---------------------------------------------------------------------------

@pytest.fixture
def users(fennory):
    fennory.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)")
    return fennory


@pytest.mark.parametrize("sql, bind", [
    ("INSERT INTO users (name, age) VALUES (?, ?)", ["ann", 30]),
    ("INSERT INTO users (name, age) VALUES (?, ?)", ("ann", 30)),
    ("INSERT INTO users (name, age) VALUES (:name, :age)", {"name": "ann", "age": 30}),
])
def test_binds(users, peek, sql, bind):
    assert users.execute(sql, bind) == 1
    assert users.getLastSql() == "INSERT INTO users (name, age) VALUES ('ann', 30)"
    assert peek().execute("SELECT name, age FROM users").fetchall() == [("ann", 30)]
    assert users.query("SELECT * FROM users WHERE name = ?", ["ann"]) == [
        {"id": 1, "name": "ann", "age": 30}]
    assert users.getLastSql() == "SELECT * FROM users WHERE name = 'ann'"


@pytest.mark.parametrize("sql", [
    "insert into users (name) values ('a')",
    "  \n\tINSERT INTO users (name) VALUES ('a')",
    "-- the first user\nINSERT INTO users (name) VALUES ('a')",
    "/* bulk */ REPLACE INTO users (id, name) VALUES (1, 'a')",
])
def test_writes_are_committed_at_once(users, peek, sql):
    users.statement(sql)
    assert peek().execute("SELECT name FROM users").fetchall() == [("a",)]


def test_results(users):
    users.execute("INSERT INTO users (name, age) VALUES ('a', 1), ('b', 2)")
    assert users.execute("UPDATE users SET age = age + 1") == 2
    assert users.statement("DELETE FROM users WHERE name = 'b'") is None
    assert users.fetchone("SELECT name FROM users") == {"name": "a"}
    assert users.fetchone("SELECT name FROM users WHERE 0") is None
    assert users.value("SELECT COUNT(*) AS n FROM users", "N") == 1
    assert users.column("SELECT name FROM users", "name") == ["a"]
    assert users.getLastError() == ""


@pytest.mark.parametrize("callback, expected", [
    (None, -1),
    ("", -1),
    ("rowcount", -1),
    ("fetchall", [{"n": 1}]),
    (["fetchone", "rowcount"], [{"n": 1}, -1]),
    (("rowcount",), [-1]),
    ({"first": "fetchone", "rest": "fetchall"}, {"first": {"n": 1}, "rest": []}),
    (5, None),
])
def test_callback_selects_the_result(fennory, callback, expected):
    assert fennory._executeSQL(sql="SELECT 1 AS n", callback=callback) == expected


def test_callback_of_a_subclass_is_used(make_fennory):
    class Counting(Fennory):
        def _Fennory__callback(self, cursor, fn, *args, **kwargs):
            return ("via subclass", fn)

    driver = Counting({"database": "app.db"})
    try:
        assert driver._executeSQL(sql="SELECT 1", callback="fetchall") == ("via subclass", "fetchall")
    finally:
        driver.close()


class TestReplacedOperations:
    """The executor does the base's work itself only while the driver has the
    base's own operations: a replacement, on a subclass or on the object, is
    called."""

    @staticmethod
    def replacements(calls):
        def prepareSQL(self, sql, bind):
            calls.append("prepareSQL")
            return sql.replace("1", "2"), bind

        def getConnection(self, master=False):
            calls.append("getConnection")
            return Fennory.getConnection(self, master)

        def getConfig(self, key=None, default=None):
            calls.append("getConfig")
            return Fennory.getConfig(self, key, default)

        def ping(self, connect=None, reconnect=False):
            calls.append("ping")
            return True

        def trace(self, sql):
            calls.append("trace")
            self._queryStr = "traced: " + sql

        return {"prepareSQL": prepareSQL, "getConnection": getConnection,
                "getConfig": getConfig, "ping": ping, "_Fennory__trace_sql": trace}

    @pytest.mark.parametrize("where", ["subclass", "object"])
    @pytest.mark.parametrize("name", ["prepareSQL", "getConnection", "getConfig", "ping",
                                      "_Fennory__trace_sql"])
    def test_replacement_is_called(self, make_fennory, data_dir, where, name):
        calls = []
        replacement = self.replacements(calls)[name]
        if where == "subclass":
            cls = type("Replaced", (Fennory,), {name: replacement})
            driver = cls({"database": "app.db"})
        else:
            driver = make_fennory()
            setattr(driver, name, replacement.__get__(driver))
        try:
            rows = driver.query("SELECT 1 AS n")
            assert ("trace" if name == "_Fennory__trace_sql" else name) in calls
            if name == "prepareSQL":
                assert rows == [{"n": 2}]
            elif name == "_Fennory__trace_sql":
                assert driver.getLastSql() == "traced: SELECT 1 AS n"
            else:
                assert rows == [{"n": 1}]
        finally:
            driver.close()


def test_a_failing_name_keeps_what_was_gathered(fennory, capsys):
    assert fennory._executeSQL(sql="SELECT 1 AS n", callback=["fetchall", "nothing"]) == [[{"n": 1}]]
    assert isinstance(fennory.getLastError(), AttributeError)


def test_sql_must_be_text(fennory):
    with pytest.raises(TypeError, match="Argument 'sql' has incorrect type"):
        fennory._executeSQL(sql=b"SELECT 1")


# ---------------------------------------------------------------------------
# Failures
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("sql, bind, last", [
    ("  SELECT nope FROM users WHERE id = ?  ", [5], "SELECT nope FROM users WHERE id = 5"),
    ("INSERT INTO users (nope) VALUES (:v)", {"v": "it's"}, "INSERT INTO users (nope) VALUES (\"it\\'s\")"),
    ("SELECT nope FROM users WHERE name LIKE 'a%' AND id = ?", [1],
     "SELECT nope FROM users WHERE name LIKE 'a%' AND id = 1"),
    ("SELECT nope FROM users WHERE name IN ('?', 'C:\\', ?) AND id = ?", ["x", 2],
     "SELECT nope FROM users WHERE name IN ('?', 'C:\\', \"x\") AND id = 2"),
    ("SELECT nope FROM users WHERE id = ? AND age = ?  ", [1], "SELECT nope FROM users WHERE id = ? AND age = ?"),
])
def test_a_failure_outside_a_transaction_is_recorded(users, capsys, sql, bind, last):
    capsys.readouterr()
    assert users.query(sql, bind) is None
    assert type(users.getLastError()).__name__ == "OperationalError"
    assert users.getLastSql() == last
    assert "OperationalError: " in capsys.readouterr().err


def test_a_failing_write_is_rolled_back(users, peek, capsys):
    users.execute("INSERT INTO users (id, name) VALUES (1, 'a')")
    assert users.execute("INSERT INTO users (id, name) VALUES (2, 'b'), (1, 'dup')") is None
    assert "UNIQUE" in str(users.getLastError())
    assert peek().execute("SELECT id FROM users").fetchall() == [(1,)]
    assert not users._linkID.in_transaction


def test_with_debug_off_the_failure_is_logged(make_fennory, capsys):
    Log.init()
    try:
        driver = make_fennory(debug=False)
        capsys.readouterr()
        assert driver.query("SELECT nope") is None
        err = capsys.readouterr().err
        assert "Traceback" not in err
        assert err.count("no such column: nope") == 1 and "ERROR" in err
    finally:
        Log.init()


def test_sql_none_is_a_handled_failure(fennory, capsys):
    assert fennory.query(None) is None
    assert isinstance(fennory.getLastError(), AttributeError)
    assert fennory.getLastSql() is None


@pytest.mark.parametrize("bind", [[], {}])
def test_empty_bind_runs_without_values(fennory, capsys, bind):
    assert fennory.query("SELECT 1 AS n", bind) == [{"n": 1}]
    assert fennory.query("SELECT ? AS n", bind) is None
    assert "binding" in str(fennory.getLastError())


def test_inside_a_transaction_the_error_goes_to_the_caller(users, capsys):
    users.query("SELECT nope")
    users.startTrans()
    before, last = users.getLastError(), users.getLastSql()
    assert last == "BEGIN TRANSACTION"
    capsys.readouterr()
    with pytest.raises(Exception, match="no such column: missing") as caught:
        users.execute("UPDATE users SET missing = ?", [1])
    assert type(caught.value).__name__ == "OperationalError"
    assert users.getLastError() is before
    assert users.getLastSql() == last
    assert capsys.readouterr().err == ""
    users.rollback()


# ---------------------------------------------------------------------------
# Values written where SQLite binds them
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("sql, bind, shown, row", [
    ("SELECT ?1 AS v, ?1 AS w", ["z"], 'SELECT "z" AS v, "z" AS w', {"v": "z", "w": "z"}),
    ("SELECT ?2 AS v, ? AS w, ?1 AS u", ["a", "b", "c"], 'SELECT "b" AS v, "c" AS w, "a" AS u',
     {"v": "b", "w": "c", "u": "a"}),
    ("SELECT ? AS v, ?1 AS w", ("a",), 'SELECT "a" AS v, "a" AS w', {"v": "a", "w": "a"}),
    ("SELECT ?3 AS v", ["a", "b", "c"], 'SELECT "c" AS v', {"v": "c"}),
    ("SELECT ?002 AS v, ?1 AS w", [1, 2], "SELECT 2 AS v, 1 AS w", {"v": 2, "w": 1}),
    ("SELECT :a AS v, ?1 AS w, :b AS u, :a AS t", {"a": 1, "b": 2}, "SELECT 1 AS v, 1 AS w, 2 AS u, 1 AS t",
     {"v": 1, "w": 1, "u": 2, "t": 1}),
    ("SELECT :5 AS v", {"5": "five"}, 'SELECT "five" AS v', {"v": "five"}),
    ("SELECT @x AS v, $y AS w, :x AS u", {"x": 1, "y": 2}, "SELECT 1 AS v, 2 AS w, 1 AS u",
     {"v": 1, "w": 2, "u": 1}),
    ("SELECT '?1' AS q, [?2] AS \"?3\", ?1 AS v -- ?4", [7], "SELECT '?1' AS q, [?2] AS \"?3\", 7 AS v -- ?4",
     None),
])
def test_numbered_variables(fennory, sql, bind, shown, row):
    assert fennory.getRealSql(sql, bind) == shown
    if row is not None:
        assert fennory.query(sql, bind) == [row]


@pytest.mark.parametrize("sql, bind", [
    ("SELECT :5 AS v", {5: "five"}),          # the key 5 is no name ":5" binds by
    ("SELECT ?5 AS v", {"5": "five"}),        # numbers 1 to 4 have no name
    ("SELECT ? AS v, :a AS w", {"a": 1}),     # nor has a bare "?"
    ("SELECT :a AS v, :b AS w", {"a": 1}),    # no value for ":b"
    ("SELECT ?0 AS v", ["x"]),                # out of range
    ("SELECT ?1000000000000 AS v", ["x"]),
])
def test_values_sqlite_would_not_bind_are_not_shown(fennory, capsys, sql, bind):
    assert fennory.getRealSql(sql, bind) == sql
    assert fennory.query(sql, bind) is None
    assert fennory.getLastSql() == sql


@pytest.mark.parametrize("sql, bind", [
    ("SELECT ?2 AS v", ["a"]),
    ("SELECT ?1, ?1", ["a", "b"]),
])
def test_a_count_of_values_sqlite_would_refuse(fennory, capsys, sql, bind):
    with pytest.raises(TypeError):
        fennory.getRealSql(sql, bind)
    assert fennory.query(sql, bind) is None
    assert fennory.getLastSql() == sql
