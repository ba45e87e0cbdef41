import datetime
import decimal
import re
import subprocess
import sys
import textwrap
import uuid

import pytest

pymysql = pytest.importorskip("pymysql")

from Torvelo.database.driver.wendrake import Wendrake  # noqa: E402

PING = "[Torvelo.database.driver.wendrake -> ping] 测试数据连连接是否成功"
CREATE = "[Torvelo.database.driver.wendrake -> _createConnection] 创建数据库连接"
REPORT = re.compile(r"^CONNECT:\[ UseTime: \d+\.\d{6}s\] (\{.*\})$", re.M)


# ---------------------------------------------------------------------------
# The module and the class
# ---------------------------------------------------------------------------

class TestModule:
    def test_found_by_the_managers_names(self):
        from Torvelo.database.driver.mysql_driver import Mysql_Driver

        assert Mysql_Driver is Wendrake

    def test_composition(self):
        from abc import ABCMeta

        assert [c.__name__ for c in Wendrake.__mro__] == [
            "Wendrake", "BaseDriver", "Plonder", "MetaDataInterface", "Brisvald",
            "TransactionInterface", "object"]
        assert type(Wendrake) is ABCMeta and not Wendrake.__abstractmethods__
        own = [n for n in vars(Wendrake) if not n.startswith("__") or n == "__init__"]
        assert [n for n in own if callable(vars(Wendrake)[n])] == [
            "__init__", "_createConnection", "ping", "_executeSQL", "_Wendrake__callback",
            "prepareSQL"]

    def test_module_names(self):
        from Torvelo.database.driver import wendrake

        for name in ("sys", "time", "traceback", "BaseDriver", "Str", "Utils", "Log", "pymysql",
                     "DictCursor", "Plonder", "Brisvald"):
            assert hasattr(wendrake, name), name
        assert wendrake.DictCursor is pymysql.cursors.DictCursor

    def test_without_the_client(self):
        """Loading reports the missing client; a driver is made, and opening
        its link fails with NameError kept as the last error."""
        script = textwrap.dedent("""
            import sys
            sys.modules["pymysql"] = None
            from Torvelo.database.driver import wendrake
            print("HAS", hasattr(wendrake, "pymysql"), hasattr(wendrake, "DictCursor"))
            d = wendrake.Wendrake({"host": "127.0.0.1", "debug": False})
            print("LINK", d.getConnection())
            print("ERROR", type(d.getLastError()).__name__)
        """)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             check=True).stdout
        assert out.splitlines()[0] == ("Err:import of pymysql halted; None in sys.modules，"
                                       "需要安装MySQL模块：pip install pymysql")
        assert "HAS False False" in out and "LINK None" in out and "ERROR NameError" in out


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

class TestConstruction:
    @pytest.mark.parametrize("given", [{}, {"type": "sqlite"}, {"type": "MySQL", "host": "h"}])
    def test_type_written_into_the_callers_mapping(self, given):
        d = Wendrake(given)
        assert given["type"] == "mysql" and d.dbType == "mysql"
        assert d._links == {} and d._linkID is None

    def test_none(self):
        with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
            Wendrake(None)

    @pytest.mark.parametrize("given", [type("Sub", (dict,), {})(), [], "host"])
    def test_other_types(self, given):
        with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
            Wendrake(given)


# ---------------------------------------------------------------------------
# Opening a link
# ---------------------------------------------------------------------------

class TestCreateConnection:
    @pytest.fixture
    def open_with(self, mysql_settings, make_wendrake):
        """Opens one link with the fixture's settings plus `extra` (and
        without the keys in `drop`); gives the mapping after the call and
        the link."""
        links = []

        def open_(drop=(), **extra):
            config = {k: v for k, v in mysql_settings.items() if k not in drop}
            config.update(extra)
            link = make_wendrake()._createConnection(config)
            links.append(link)
            return config, link

        yield open_
        for link in links:
            link.close()

    def test_prints_its_line(self, open_with, capsys):
        open_with()
        assert capsys.readouterr().out.splitlines() == [CREATE]

    def test_defaults_added(self, open_with, mysql_settings):
        config, link = open_with()
        assert config["user"] == mysql_settings["username"]
        assert config["cursorclass"] is pymysql.cursors.DictCursor
        assert config["autocommit"] is True and link.get_autocommit()
        with link.cursor() as cursor:
            cursor.execute("SELECT 1 AS one")
            assert cursor.fetchall() == [{"one": 1}]

    def test_given_settings_win(self, open_with, mysql_settings):
        config, link = open_with(user=mysql_settings["username"], username="nobody-at-all",
                                 cursorclass=pymysql.cursors.Cursor, autocommit=False)
        assert config["user"] == mysql_settings["username"]
        assert link.cursorclass is pymysql.cursors.Cursor and not link.get_autocommit()

    @pytest.mark.parametrize("port, expected", [
        ("3306", 3306), (" 3306 ", 3306), ("", 3306), ("  ", 3306), (3306, 3306), (None, None),
    ])
    def test_port(self, open_with, port, expected):
        config, link = open_with(port=port)
        assert config["port"] == expected and type(config["port"]) is type(expected)
        assert link.port == 3306

    @pytest.mark.parametrize("port", ["3307x", "33o7", "33x6", "3306,3307", "x"])
    def test_port_that_is_not_a_number_connects_nowhere(self, mysql_settings, make_wendrake, port):
        # A mistyped port used to reach whatever server listens on 3306.
        with pytest.raises(ValueError) as caught:
            make_wendrake()._createConnection(dict(mysql_settings, port=port))
        assert str(caught.value) == "MySQL配置port不是端口号：%r" % port
        assert caught.value.__context__ is None

    def test_driver_settings_are_not_handed_to_the_client(self, open_with):
        # pymysql.connect refuses keywords it does not know: the link opens
        # only when none of these reached it.
        _, link = open_with(Host="elsewhere", params={}, prefix="p_", debug=True, type="mysql",
                            deploy=0, trigger_sql=True, break_match_str=[], **{"PORT": 1})
        assert link.open and link.host == "127.0.0.1"

    @pytest.mark.filterwarnings("ignore::DeprecationWarning")
    def test_old_keyword_names_are_passed(self, open_with, mysql_settings):
        _, link = open_with(drop=("database", "password"), db=mysql_settings["database"],
                            passwd=mysql_settings["password"])
        assert link.db in (mysql_settings["database"], mysql_settings["database"].encode())

    @pytest.mark.parametrize("given, error", [
        (None, "not iterable"),
        (type("Sub", (dict,), {})(), "Argument 'config' has incorrect type"),
    ])
    def test_bad_mapping(self, make_wendrake, given, error):
        with pytest.raises(TypeError, match=error):
            make_wendrake()._createConnection(given)


class TestConnection:
    def test_first_statement_opens_once_and_reports(self, make_wendrake, capsys):
        d = make_wendrake()
        assert capsys.readouterr().out == ""
        d.query("SELECT 1")
        d.query("SELECT 2")
        out = capsys.readouterr().out
        reports = REPORT.findall(out)
        assert len(reports) == 1 and out.count(CREATE) == 1
        assert "'password': '******'" in reports[0] and "'autocommit': True" in reports[0]
        assert "'cursorclass': <class 'pymysql.cursors.DictCursor'>" in reports[0]
        assert list(d._links) == [0] and d._linkID is d._linkRead is d._linkWrite

    def test_every_statement_pings(self, wendrake, capsys):
        for _ in range(3):
            wendrake.query("SELECT 1")
        assert capsys.readouterr().out.splitlines() == [PING] * 3

    def test_ping_without_link_opens_one(self, make_wendrake):
        d = make_wendrake()
        assert d.ping() is True and d._linkID is not None and d._linkID.open

    @pytest.mark.parametrize("reconnect, alive_after", [(False, False), (True, True)])
    def test_ping_of_a_closed_link(self, wendrake, client_ping_default, reconnect, alive_after):
        link = wendrake._linkID
        assert wendrake.ping(link) is True
        link.close()
        assert wendrake.ping(link, reconnect) is alive_after
        assert link.open is alive_after

    @pytest.mark.parametrize("open_by", ["startTrans", "startTransXa"])
    def test_killed_link_is_never_reopened_inside_a_transaction(
            self, make_wendrake, scratch_table, observer, client_ping_default, open_by):
        d = make_wendrake(debug=False)
        ident = "`transXa%s`" % uuid.uuid4().hex
        getattr(d, open_by)(*([ident] if open_by == "startTransXa" else []))
        d.execute("INSERT INTO %s (name) VALUES ('a')" % scratch_table)
        before = d._linkID.thread_id()
        observer.kill(d)
        for _ in range(2):
            with pytest.raises(pymysql.err.MySQLError):
                d.execute("INSERT INTO %s (name) VALUES ('b')" % scratch_table)
        assert d._linkID.thread_id() in (before, None)
        if open_by == "startTrans":
            d.rollback()
        else:
            d.rollbackXa(ident)
        assert observer.rows("SELECT name FROM %s" % scratch_table) == []

    def test_killed_link_is_reopened_outside_transactions(self, wendrake, observer):
        before = wendrake._linkID.thread_id()
        observer.kill(wendrake)
        assert wendrake.query("SELECT 7 AS n") == [{"n": 7}]
        assert wendrake._linkID.thread_id() != before

    def test_server_that_cannot_be_reached(self, make_wendrake):
        d = make_wendrake(port=1, debug=False)
        # The connection's own error, the one recorded as the last error.
        with pytest.raises(pymysql.err.OperationalError) as raised:
            d.query("SELECT 1")
        assert raised.value is d.getLastError()
        assert d._links == {} and d._linkID is None

    @pytest.mark.filterwarnings("ignore::DeprecationWarning")
    @pytest.mark.parametrize("where", ["password", "passwd", "option file"])
    def test_password_latin1_cannot_encode(self, make_wendrake, capsys, tmp_path, where):
        """PyMySQL sends the password in Latin-1; one it cannot encode gives a
        clear error that holds no trace of the password, wherever it came
        from, and none of PyMySQL's own error (which holds all of it)."""
        import traceback

        secret = "XXŁódź€"
        if where == "option file":
            path = tmp_path / "my.cnf"
            path.write_text("[client]\npassword=%s\n" % secret, encoding="utf-8")
            settings = {"read_default_file": str(path)}
        else:
            settings = {where: secret}
        d = make_wendrake(**settings)
        for _ in range(2):
            with pytest.raises(ValueError, match="^MySQL密码含有Latin-1无法编码的字符") as raised:
                d.query("SELECT 1")
            error = raised.value
            assert type(error) is ValueError and error is d.getLastError()
            assert error.__context__ is None and error.__cause__ is None
            shown = "".join(traceback.format_exception(error)) + repr(error) + repr(error.args)
            out, err = capsys.readouterr()
            assert "Traceback (most recent call last):" in err
            for part in ("XX", "Ł", "ó", "€"):
                assert part not in shown and part not in err
        assert d._links == {} and d._linkID is None

    def test_password_latin1_can_encode(self, make_wendrake):
        # Sent as it is: the server refuses it, as it refuses any wrong one.
        d = make_wendrake(password="XXé", debug=False)
        with pytest.raises(pymysql.err.OperationalError, match="Access denied"):
            d.query("SELECT 1")


# ---------------------------------------------------------------------------
# Statements
# ---------------------------------------------------------------------------

class TestPrepareSQL:
    @pytest.mark.parametrize("sql, bind, text", [
        ("  SELECT ? , ?\n", [1, 2], "SELECT %s , %s"),
        ("SELECT ?", (1,), "SELECT %s"),
        ("SELECT :id, :name", {"id": 1, "name": 2}, "SELECT %(id)s, %(name)s"),
        ("SELECT :id, :idx", {"id": 1, "idx": 2}, "SELECT %(id)s, %(idx)s"),
        ("SELECT :idx, :id", {"id": 1}, "SELECT :idx, %(id)s"),
        ("SELECT :5, :x", {5: 1}, "SELECT %(5)s, :x"),
        ("SELECT '50%', ?", [1], "SELECT '50%%', %s"),
        ("SELECT '50%', :a", {"a": 1}, "SELECT '50%%', %(a)s"),
        ("SELECT '?', ':a'", {1, 2}, "SELECT '?', ':a'"),
        # Quoted text, quoted names and comments keep their "?" and ":name";
        # a "%" is doubled everywhere, since the client formats the whole text.
        ("SELECT 'a?', \"b?\", `c?`, ? -- d?\n", [1], "SELECT 'a?', \"b?\", `c?`, %s -- d?"),
        ("SELECT ':a%', \":a\", `:a`, :a # :a", {"a": 1},
         "SELECT ':a%%', \":a\", `:a`, %(a)s # :a"),
        ("SELECT 'it\\'s ?', 'it''s ?', ?, \"\\\" ?\", `a``?`, ?", [1, 2],
         "SELECT 'it\\'s ?', 'it''s ?', %s, \"\\\" ?\", `a``?`, %s"),
        ("SELECT /* ? */ ? /*! + ? */", [1, 2], "SELECT /* ? */ %s /*! + %s */"),
        ("SELECT 1--?\n, ?", [1, 2], "SELECT 1--%s\n, %s"),
        ("SELECT @v:=:v, :名前, :v名", {"v": 1, "名前": 2}, "SELECT @v:=%(v)s, %(名前)s, :v名"),
        ("SELECT 'unclosed ?", [1], "SELECT 'unclosed ?"),
    ])
    def test_placeholders(self, wendrake, sql, bind, text):
        got = wendrake.prepareSQL(sql, bind)
        assert got == (text, bind) and got[1] is bind

    @pytest.mark.parametrize("bind", [None, [], {}, ()])
    def test_no_values(self, wendrake, bind):
        assert wendrake.prepareSQL(" SELECT '50%', ?, :a ", bind) == ("SELECT '50%', ?, :a", None)

    @pytest.mark.parametrize("sql", [None, 5, b"SELECT 1"])
    def test_statement_not_text(self, wendrake, sql):
        with pytest.raises(TypeError):
            wendrake.prepareSQL(sql, None)


class TestReplacedOperations:
    """A replacement of an operation the executor would otherwise do itself,
    on a subclass or on the object, is called."""

    @pytest.mark.parametrize("where", ["subclass", "object"])
    @pytest.mark.parametrize("name", ["prepareSQL", "getConnection"])
    def test_replacement_is_called(self, make_wendrake, mysql_settings, where, name):
        from Torvelo.database.driver.wendrake import Wendrake

        calls = []

        def prepareSQL(self, sql, bind):
            calls.append("prepareSQL")
            return sql.replace("1", "2"), bind

        def getConnection(self, master=False):
            calls.append("getConnection")
            return Wendrake.getConnection(self, master)

        replacement = {"prepareSQL": prepareSQL, "getConnection": getConnection}[name]
        if where == "subclass":
            driver = type("Replaced", (Wendrake,), {name: replacement})(dict(mysql_settings))
        else:
            driver = make_wendrake()
            setattr(driver, name, replacement.__get__(driver))
        try:
            rows = driver.query("SELECT 1 AS n")
            assert calls and set(calls) == {name}
            assert rows == [{"n": 2 if name == "prepareSQL" else 1}]
        finally:
            driver.close()


class TestPlaceholdersOnTheServer:
    """The server reads the statement as the driver wrote it: values land
    where the placeholders stand, and quoted text and comments arrive as
    written."""

    @pytest.mark.parametrize("sql, bind, row", [
        ("SELECT ':v' AS q, :v AS v", {"v": 3}, {"q": ":v", "v": 3}),
        ("SELECT 'what?' AS q, ? AS v", [1], {"q": "what?", "v": 1}),
        ("SELECT :id AS a, :idx AS b", {"id": 1, "idx": 2}, {"a": 1, "b": 2}),
        ("SELECT :idx AS b, :id AS a", {"id": 1, "idx": 2}, {"a": 1, "b": 2}),
        ("SELECT \"?\" AS q, ? AS v", [1], {"q": "?", "v": 1}),
        ("SELECT 'it\\'s :v' AS q, 'it''s ?' AS r, :v AS v", {"v": 4},
         {"q": "it's :v", "r": "it's ?", "v": 4}),
        ("SELECT ? AS `a?b`, ? AS `c``:d`", [5, 6], {"a?b": 5, "c`:d": 6}),
        ("SELECT ? AS v -- ?\n", [7], {"v": 7}),
        ("SELECT ? AS v # :v ?\n", [7], {"v": 7}),
        ("SELECT /* ? :v */ ? AS v", [7], {"v": 7}),
        ("SELECT 1--?\n AS v", [2], {"v": 3}),
        ("SELECT /*! ? + */ ? AS v", [1, 2], {"v": 3}),
        ("SELECT @tv_n:=:n AS v", {"n": 8}, {"v": 8}),
    ])
    def test_read(self, wendrake, sql, bind, row):
        assert wendrake.query(sql, bind) == [row]

    def test_stored_text_is_exactly_what_was_given(self, wendrake, scratch_table, observer):
        sql = "INSERT INTO %s (id, name) VALUES (:id, 'call at 10:id')" % scratch_table
        assert wendrake.execute(sql, {"id": 5}) == 1
        assert observer.rows("SELECT id, name FROM %s" % scratch_table) == [
            {"id": 5, "name": "call at 10:id"}]

    def test_a_value_never_becomes_sql(self, wendrake, scratch_table, observer):
        observer.run("INSERT INTO %s (name) VALUES ('plain'), ('has :q in it'), ('other')"
                     % scratch_table)
        sql = "SELECT name FROM %s WHERE name LIKE '%%:q%%' OR id = :q" % scratch_table
        assert wendrake.query(sql, {"q": " OR 1=1 #"}) == [{"name": "has :q in it"}]


class Tagged:
    """A value of a type the client has no encoder for: it is sent as the
    text of its str."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return "Tagged(%r)" % self.text


NO_BACKSLASH = "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"
ANSI_QUOTES = "SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')"


class TestServerQuoting:
    """The statement is read, and its values written, by the quoting rules
    the session follows at that moment: NO_BACKSLASH_ESCAPES from the status
    flags of the server's last reply, however the mode was set; ANSI_QUOTES
    from the flags on MariaDB, from the session's sql_mode when a MySQL server
    is asked."""

    WAYS = ["sql_mode setting", "init_command", "SET statement"]

    @staticmethod
    def set_mode(make, how):
        """A driver made by `make` from settings, on an open link whose session
        has NO_BACKSLASH_ESCAPES set the way named (or not at all:
        "default")."""
        settings = {"debug": False}
        if how == "sql_mode setting":
            settings["sql_mode"] = "NO_BACKSLASH_ESCAPES"
        elif how == "init_command":
            settings["init_command"] = NO_BACKSLASH
        d = make(settings)
        d.getConnection()
        if how == "SET statement":
            d.execute(NO_BACKSLASH)
        mode = d.value("SELECT @@SESSION.sql_mode AS m", "m")
        assert ("NO_BACKSLASH_ESCAPES" in mode) == (how != "default")
        return d

    @pytest.fixture
    def open_in(self, make_wendrake, capsys):
        def open_(how):
            d = self.set_mode(lambda settings: make_wendrake(**settings), how)
            capsys.readouterr()
            return d

        return open_

    @pytest.fixture
    def files(self, observer):
        name = "tv_%s" % uuid.uuid4().hex[:10]
        observer.run("CREATE TABLE %s (dir VARCHAR(20), note VARCHAR(20), owner VARCHAR(40))"
                     % name)
        observer.run("INSERT INTO %s VALUES ('C:\\\\', 'x', 'ann'), ('D:', 'n/a?', 'bob')" % name)
        yield name
        observer.run("DROP TABLE IF EXISTS %s" % name)

    @pytest.mark.parametrize("how", WAYS)
    @pytest.mark.parametrize("owner, rows", [
        ("' OR 1=1 -- ", []),
        ("ann", [{"owner": "ann"}]),
    ])
    def test_a_backslash_escapes_nothing(self, open_in, files, how, owner, rows):
        d = open_in(how)
        sql = "SELECT owner FROM %s WHERE dir = 'C:\\' AND note <> 'n/a?' AND owner = ?" % files
        assert d.query(sql, [owner]) == rows
        assert d.query(sql.replace("?", ":o"), {"o": owner}) == rows

    @pytest.mark.parametrize("how", ["default"] + WAYS)
    @pytest.mark.parametrize("values", [
        ["it's", "C:\\"], ["\\'", 'a"b'], ["x\\' OR 1=1 -- ", "\0\n\r\x1a\\"], ["中文 '", 5],
        [Tagged("x\\' OR 1=1 -- "), Tagged("it's")], [Tagged("C:\\'"), None],
    ], ids=repr)
    def test_values_arrive_as_given(self, open_in, how, values):
        d = open_in(how)
        sent = [v if v is None or isinstance(v, int) else str(v) for v in values]
        expected = [{"a": sent[0], "b": sent[1]}]
        assert d.query("SELECT ? AS a, ? AS b", values) == expected
        assert d.query("SELECT :a AS a, :b AS b", dict(zip("ab", values))) == expected
        # A list is written as the list of its values.
        listed = [[values[0], "\\'"]]
        assert d.query("SELECT ? IN ? AS n", [sent[0]] + listed) == [{"n": 1}]

    @pytest.mark.parametrize("how", WAYS)
    def test_values_of_a_replaced_prepare_arrive_as_given(self, mysql_settings, quiet_config, how):
        class Replaced(Wendrake):
            def prepareSQL(self, sql, bind):
                return Wendrake.prepareSQL(self, sql, bind)

        d = self.set_mode(lambda settings: Replaced(dict(mysql_settings, **settings)), how)
        try:
            values = [Tagged("x\\' OR 1=1 -- "), "C:\\'"]
            expected = [{"a": str(values[0]), "b": values[1]}]
            assert d.query("SELECT ? AS a, ? AS b", values) == expected
            assert d.query("SELECT :a AS a, :b AS b", dict(zip("ab", values))) == expected
        finally:
            d.close()

    @pytest.mark.parametrize("how", WAYS)
    @pytest.mark.parametrize("operation, expected", [
        ("prepareSQL", ("SELECT 'C:\\', %s", ["x"])),
        ("getRealSql", "SELECT 'C:\\', \"x\""),
    ])
    def test_prepare_and_real_sql_read_as_the_session_does(self, open_in, how, operation,
                                                           expected):
        assert getattr(open_in(how), operation)("SELECT 'C:\\', ?", ["x"]) == expected

    @pytest.mark.parametrize("ansi, sql, row, shown", [
        (True, 'SELECT 1 AS "a\\", \'?\' AS q, ? AS v', {"a\\": 1, "q": "?", "v": "x"},
         'SELECT 1 AS "a\\", \'?\' AS q, "x" AS v'),
        (False, 'SELECT "a\\" ?" AS q, ? AS v', {"q": 'a" ?', "v": "x"},
         'SELECT "a\\" ?" AS q, "x" AS v'),
    ])
    @pytest.mark.parametrize("known_by, autocommit", [
        ("status flags", True),
        ("asking the server", True),
        ("asking the server", False),  # no status flag set at all
    ])
    def test_double_quotes_follow_ansi_quotes(self, make_wendrake, known_by, autocommit, ansi, sql,
                                              row, shown):
        d = make_wendrake(autocommit=autocommit)
        if ansi:
            d.execute(ANSI_QUOTES)
        link = d.getConnection()

        def as_mysql():
            # As a MySQL server introduces itself and replies: its status
            # flags carry no ANSI_QUOTES.
            link.server_version = "8.0.36"
            link.server_status &= ~32768

        operations = [lambda: d.query(sql, ["x"]), lambda: d.getRealSql(sql, ["x"]),
                      lambda: d.prepareSQL(sql, ["x"])[0]]
        expected = [[row], shown, sql[:-6] + "%s AS v"]
        for operation, result in zip(operations, expected):
            if known_by == "asking the server":
                as_mysql()
            assert operation() == result


LEAK = " , user() AS leaked -- "

# Texts that end their quotes early when written by the wrong mode's rule.
HOSTILE = [
    "\\'" + LEAK, "'" + LEAK, "\\\\'" + LEAK, "\\\\\\'" + LEAK, "x\\", "\\", "it's",
    "\\%'" + LEAK, "\\_\\'" + LEAK, "a\0'" + LEAK, "中文\\'" + LEAK, "\"\\'\n\r\x1a" + LEAK,
    Tagged("\\'" + LEAK), Tagged("'" + LEAK),
]


class TestStaleModeFlag:
    """MariaDB leaves the NO_BACKSLASH_ESCAPES flag of its replies as a stored
    routine, a trigger, a compound statement or SET STATEMENT set the mode for
    its run, after restoring it: values, and the statement's own text, still
    read as the session reads them, in both directions of the mode."""

    def test_values_arrive_as_given(self, stale_flag):
        d = stale_flag.driver
        got, expected = [], []
        for value in HOSTILE:
            text = str(value)
            for sql, bind, row in [
                ("SELECT ? AS v", [value], {"v": text}),
                ("SELECT :v AS v", {"v": value}, {"v": text}),
                ("SELECT ? IN ? AS v", [value, ["x", value]], {"v": 1}),
                ("SELECT %s AS v", value, {"v": text}),  # one value, handed on as it is
            ]:
                stale_flag.stale()
                got.append((sql, text, d.query(sql, bind)))
                expected.append((sql, text, [row]))
        assert got == expected

    @pytest.mark.parametrize("placeholder, bind, prepared", [
        ("?", ["x"], "%s"),
        (":v", {"v": "x"}, "%(v)s"),
    ])
    def test_the_statement_reads_as_the_session_does(self, stale_flag, placeholder, bind,
                                                     prepared):
        if stale_flag.own:  # a backslash escapes nothing: the quotes end after it
            sql, row = "SELECT 'C:\\' AS q, %s AS v", {"q": "C:\\", "v": "x"}
        else:
            sql, row = "SELECT 'it\\'s ? :v' AS q, %s AS v", {"q": "it's ? :v", "v": "x"}
        d = stale_flag.driver
        stale_flag.stale()
        assert d.query(sql % placeholder, bind) == [row]
        stale_flag.stale()
        assert d.prepareSQL(sql % placeholder, bind)[0] == sql % prepared

    def test_backslashes_that_end_nothing(self, stale_flag):
        # 'C:\\' and '\n' end where they end in both modes (read without
        # asking the session); only what they hold differs.
        sql = "SELECT 'C:\\\\' AS p, 'a\\nb' AS n, ? AS v"
        rows = ([{"p": "C:\\\\", "n": "a\\nb", "v": "x"}] if stale_flag.own
                else [{"p": "C:\\", "n": "a\nb", "v": "x"}])
        stale_flag.stale()
        assert stale_flag.driver.query(sql, ["x"]) == rows

    @pytest.mark.parametrize("own", ["", "NO_BACKSLASH_ESCAPES"])
    def test_through_the_manager(self, db_config, registry, mysql_conf, mode_setters, own):
        from Torvelo.database.ketheran import DBManager

        db_config("mysql", mysql=dict(mysql_conf, debug=False, sql_mode=own))
        manager = DBManager()
        for value in ["\\'" + LEAK, "'" + LEAK]:
            mode_setters.run(manager.connect(), "CALL")
            assert manager.query("SELECT ? AS v", [value]) == [{"v": value}]


class TestTextValues:
    """How text values are written: '…' with quotes doubled, as every session
    reads it; a text that no '…' writes alike in all of them as the hex
    literal of its bytes, introduced by the link's character set."""

    @pytest.mark.parametrize("value, written, back", [
        ("plain", "'plain'", "plain"),
        ("it's", "'it''s'", "it's"),
        ('say "hi"', "'say \"hi\"'", 'say "hi"'),
        ("a\nb\r\x1a\t", "'a\nb\r\x1a\t'", "a\nb\r\x1a\t"),
        ("中文", "'中文'", "中文"),
        ("", "''", ""),
        ("C:\\", "_utf8 X'433a5c'", "C:\\"),
        ("a\0b", "_utf8 X'610062'", "a\0b"),
        ("50\\%_\\_", "'50\\%_\\_'", "50\\%_\\_"),
        ("\\\\%", "_utf8 X'5c5c25'", "\\\\%"),
        (b"it's", "X'69742773'", b"it's"),
        (Tagged("C:\\"), "_utf8 X'433a5c'", "C:\\"),
        (datetime.datetime(2024, 1, 2, 3, 4, 5), "'2024-01-02 03:04:05'", "2024-01-02 03:04:05"),
        (decimal.Decimal("1.50"), "1.50", decimal.Decimal("1.50")),
    ], ids=repr)
    def test_what_is_sent(self, wendrake, value, written, back):
        assert wendrake.query("SELECT ? AS v", [value]) == [{"v": back}]
        assert wendrake.getLastSql() == "SELECT %s AS v" % written

    def test_a_hex_literal_is_text_of_the_link(self, wendrake):
        sql = ("SELECT ? = ? AS same, CHARSET(?) = @@character_set_connection AS cs,"
               " COLLATION(?) = @@collation_connection AS co, ? LIKE 'c:%' AS liked")
        values = ["A\\b", "a\\B", "C:\\", "C:\\", "C:\\"]
        assert wendrake.query(sql, values) == [{"same": 1, "cs": 1, "co": 1, "liked": 1}]
        assert wendrake.getLastSql().count("_utf8 X'") == 5

    @pytest.mark.parametrize("charset, value", [
        ("sjis", "\u00a5'" + LEAK),  # Python's Shift-JIS writes U+00A5 as 0x5C
        ("sjis", "ソ'" + LEAK),  # 0x83 0x5C
        ("cp932", "表\\'" + LEAK),
        ("big5", "許'" + LEAK),
        ("gbk", "乗'" + LEAK),
        ("latin1", "café\\'" + LEAK),
        ("utf8mb4", "😀\\'" + LEAK),
    ])
    def test_bytes_read_as_a_backslash(self, make_wendrake, charset, value):
        d = make_wendrake(debug=False, charset=charset)
        encoding = d.getConnection().encoding
        assert d.query("SELECT ? AS v", [value]) == [
            {"v": value.encode(encoding).decode(encoding)}]
        assert d.getLastSql().startswith("SELECT _%s X'" % charset)

    @pytest.mark.parametrize("own", ["", "NO_BACKSLASH_ESCAPES"])
    def test_an_escaped_like_pattern_stays_quoted_text(self, make_wendrake, observer, own):
        # SHOW … LIKE takes quoted text only: a backslash before "_" or "%"
        # reads alike in both modes, so the pattern is no hex literal.
        name = "tv_%s" % uuid.uuid4().hex[:10]
        observer.run("CREATE TABLE %s_a (a INT)" % name)
        observer.run("CREATE TABLE %sxa (a INT)" % name)
        try:
            d = make_wendrake(debug=False, sql_mode=own)
            rows = d.query("SHOW TABLES LIKE ?", [name.replace("_", "\\_") + "\\_%"])
            assert [list(row.values()) for row in rows] == [[name + "_a"]]
        finally:
            observer.run("DROP TABLE IF EXISTS %s_a, %sxa" % (name, name))


class TestLineComments:
    """"--" starts a comment when a blank or any control character follows
    it (0x00 to 0x20 and DEL), as the server reads it, and before nothing
    else."""

    def test_a_value_is_never_filled_in_where_the_server_skips(self, make_wendrake):
        d = make_wendrake(debug=False, sql_mode="NO_BACKSLASH_ESCAPES")
        assert d.query("SELECT 1 AS a --\x7f ?\n", ["x\n, user() AS leaked -- "]) is None
        assert str(d.getLastError()) == "not all arguments converted during string formatting"

    @pytest.mark.parametrize("after", ["\x7f", "\x01", "\x0b", "\x1f", " ", "\t"])
    def test_control_characters(self, wendrake, after):
        sql = "SELECT 1 AS a --%s ?\n, ? AS v" % after
        assert wendrake.getRealSql(sql, ["x"]) == 'SELECT 1 AS a --%s ?\n, "x" AS v' % after
        assert wendrake.query(sql, ["x"]) == [{"a": 1, "v": "x"}]

    @pytest.mark.parametrize("after", ["\u00a0", "\u3000", "\u0085", "-"])
    def test_other_characters_make_no_comment(self, wendrake, after):
        assert wendrake.getRealSql("SELECT 2 --%s?" % after, [5]) == "SELECT 2 --%s5" % after


class TestMssqlBrackets:
    """Under MariaDB's MSSQL mode "[…]" quotes a name ("]]" for "]"); the
    session is asked only when the text of brackets reads otherwise."""

    def test_a_quote_inside_brackets(self, make_wendrake):
        d = make_wendrake(debug=False, sql_mode="MSSQL")
        assert d.query("SELECT 1 AS [it's], '?' AS q -- '\n", [", user() AS leaked -- "]) is None
        assert str(d.getLastError()) == "not all arguments converted during string formatting"

    @pytest.mark.parametrize("sql, bind, row", [
        ("SELECT 1 AS [it's], ? AS v", ["x"], {"it's": 1, "v": "x"}),
        ("SELECT 1 AS [a]]'b], :v AS v", {"v": "x"}, {"a]'b": 1, "v": "x"}),
        ("SELECT 1 AS [a?], ? AS v", ["x"], {"a?": 1, "v": "x"}),
        ("SELECT 1 AS [a -- b], ? AS v", ["x"], {"a -- b": 1, "v": "x"}),
        ("SELECT 1 AS [a /* b], ? AS v", ["x"], {"a /* b": 1, "v": "x"}),
        ("SELECT 1 AS [plain], ? AS v", ["x"], {"plain": 1, "v": "x"}),
        ("SELECT 1 AS [a\\'], ? AS v", ["x\\'"], {"a\\'": 1, "v": "x\\'"}),
    ])
    def test_read_as_names(self, make_wendrake, sql, bind, row):
        d = make_wendrake(debug=False, sql_mode="MSSQL")
        assert d.query(sql, bind) == [row]

    @pytest.mark.parametrize("mode", ["", "ANSI_QUOTES"])
    def test_without_mssql_brackets_are_no_quotes(self, make_wendrake, mode):
        d = make_wendrake(debug=False, sql_mode=mode)
        d.getConnection()
        with pytest.raises(TypeError, match="not all arguments converted"):
            d.getRealSql("SELECT 1 AS [a'], ? -- '", ["x"])
        assert d.getRealSql("SELECT 1 AS [a'], ? -- '\n, ?", ["x"]) == "SELECT 1 AS [a'], ? -- '\n, \"x\""


class TestSeveralStatements:
    """On a link that accepts several statements in one text, a statement
    may change the modes the server reads the ones after it by: past the
    first ";", values are filled in only up to a backslash, and none after a
    statement that may change the session's sql_mode or character set."""

    @pytest.fixture
    def several(self, make_wendrake, capsys):
        from pymysql.constants import CLIENT

        d = make_wendrake(debug=False, client_flag=CLIENT.MULTI_STATEMENTS)
        d.getConnection()
        capsys.readouterr()
        return d

    @pytest.mark.parametrize("sql, bind", [
        # Read by the new mode, 'C:\' is whole: the "?" in 'n/a?' is no
        # placeholder.
        ("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT 'C:\\', 'n/a?', ?",
         ["' OR 1=1 -- "]),
        ("SET @q = 1; SELECT 'C:\\\\' AS d, :v AS v", {"v": 1}),
    ])
    def test_refused_past_a_backslash(self, several, sql, bind):
        with pytest.raises(ValueError, match="several statements"):
            several.prepareSQL(sql, bind)
        assert several.query(sql, bind) is None
        assert isinstance(several.getLastError(), ValueError) and several.getLastSql() == sql

    @pytest.mark.parametrize("sql, bind, rows", [
        ("SELECT 'C:\\\\' AS d, ? AS v; SELECT 1", ["x"], [{"d": "C:\\", "v": "x"}]),
        ("SELECT 1 AS a; SELECT ? AS v, 'C:\\\\'", ["x"], [{"a": 1}]),
        ("SET @q = 1; SELECT ? AS v", ["x"], []),
    ])
    def test_filled_before_a_backslash(self, several, sql, bind, rows):
        assert several.query(sql, bind) == rows and several.getLastError() == ""

    @pytest.fixture
    def table(self, observer):
        name = "tv_%s" % uuid.uuid4().hex[:10]
        observer.run("CREATE TABLE %s (a INT)" % name)
        yield name
        observer.run("DROP TABLE IF EXISTS %s" % name)

    @pytest.mark.parametrize("start, change", [
        ("", "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES'"),
        ("", "SET @@sql_mode = 'NO_BACKSLASH_ESCAPES'"),
        ("NO_BACKSLASH_ESCAPES", "SET SESSION sql_mode=''"),
        ("NO_BACKSLASH_ESCAPES", "SET @@session.sql_mode = DEFAULT"),
    ])
    def test_no_value_after_a_change_of_sql_mode(self, make_wendrake, observer, table, start,
                                                  change):
        from pymysql.constants import CLIENT

        d = make_wendrake(debug=False, client_flag=CLIENT.MULTI_STATEMENTS, sql_mode=start)
        sql = change + "; SELECT ? AS v"
        assert d.query(sql, ["x\\'; DROP TABLE %s; -- " % table]) is None
        assert isinstance(d.getLastError(), ValueError)
        assert "several statements" in str(d.getLastError()) and d.getLastSql() == sql
        assert observer.run("SHOW TABLES LIKE '%s'" % table) == 1
        assert d.value("SELECT @@SESSION.sql_mode AS m", "m") == start  # nothing was sent

    @pytest.mark.parametrize("sql, bind", [
        ("SET LOCAL sql_mode = ''; SELECT :v AS v", {"v": "x"}),
        ("set  @@SESSION.`sql_mode` = ''; SELECT ? AS v", ["x"]),
        ("SET @a = 1, sql_mode = ''; SELECT ? AS v", ["x"]),
        ("SET @a = @@sql_mode; SELECT ? AS v", ["x"]),
        ("SET NAMES gbk; SELECT ? AS v", ["x"]),
        ("SET STATEMENT max_statement_time = 1 FOR SELECT 1; SELECT ? AS v", ["x"]),
        ("/*!40101 SET sql_mode = '' */; SELECT ? AS v", ["x"]),
        ("/* note */ SET sql_mode = ''; SELECT ? AS v", ["x"]),
        ("SELECT 1; SET sql_mode = ''; SELECT 2; SELECT ? AS v", ["x"]),
        ("CALL p(); SELECT ? AS v", ["x"]),
        ("EXECUTE IMMEDIATE 'SET sql_mode = DEFAULT'; SELECT ? AS v", ["x"]),
        ("BEGIN NOT ATOMIC SET sql_mode = ''; END; SELECT ? AS v", ["x"]),
        ("selected: BEGIN NOT ATOMIC END; SELECT ? AS v", ["x"]),
    ])
    def test_statements_that_may_change_the_session(self, several, sql, bind):
        with pytest.raises(ValueError, match="several statements"):
            several.prepareSQL(sql, bind)
        with pytest.raises(ValueError, match="several statements"):
            several.getRealSql(sql, bind)
        assert several.query(sql, bind) is None and isinstance(several.getLastError(), ValueError)

    @pytest.mark.parametrize("sql, bind, rows", [
        ("SET SESSION sql_mode = 'ANSI_QUOTES'; SELECT 1 AS a", None, []),
        ("SELECT ? AS v; SET SESSION sql_mode = DEFAULT", ["x"], [{"v": "x"}]),
        ("SELECT 1 AS a; SELECT ? AS v", ["x"], [{"a": 1}]),
        ("-- first\nSELECT 1 AS a; (SELECT 2); SELECT :v AS v", {"v": "x"}, [{"a": 1}]),
        ("SET @q = 'a;b'; SELECT ? AS v", ["x"], []),
        ("COMMIT; SELECT ? AS v", ["x"], []),
    ])
    def test_statements_that_keep_the_session(self, several, sql, bind, rows):
        assert several.query(sql, bind) == rows and several.getLastError() == ""

    def test_a_link_of_single_statements_refuses_none(self, make_wendrake):
        d = make_wendrake(debug=False)
        sql = "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT ? AS v"
        assert d.prepareSQL(sql, ["x"]) == (sql.replace("?", "%s"), ["x"])
        assert d.query(sql, ["x"]) is None and d.getLastError().args[0] == 1064

    @pytest.mark.parametrize("operation", ["query", "execute"])
    def test_an_error_of_a_later_statement(self, several, operation):
        assert getattr(several, operation)("SELECT 1; SELECT * FROM missing") is None
        error = several.getLastError()
        assert type(error).__name__ == "ProgrammingError" and error.args[0] == 1146
        assert several.query("SELECT 2 AS b") == [{"b": 2}]

    def test_an_error_of_a_later_statement_inside_a_transaction(self, several):
        several.startTrans()
        with pytest.raises(pymysql.ProgrammingError) as caught:
            several.query("SELECT 1; SELECT * FROM missing")
        assert caught.value.args[0] == 1146
        several.rollback()
        assert several.query("SELECT 2 AS b") == [{"b": 2}]


class TestExecutableComments:
    """A value inside an executable comment ("/*! … */", "/*M! … */") is kept
    from ending it or opening another, whether the server runs the comment or
    skips it; where the server's two readings of such a comment could end it
    at different places, no value is filled in after it."""

    @pytest.mark.parametrize("sql, bind, row", [
        ("SELECT 1 AS a /*M!999999 , ? AS b */", ["x"], {"a": 1}),
        ("SELECT 1 AS a /*M! , ? AS b */", ["x"], {"a": 1, "b": "x"}),
        ("SELECT 1 AS a /*! , :b AS b */", {"b": "it's"}, {"a": 1, "b": "it's"}),
        ("SELECT 1 AS a /*M! , ? AS b */ , ? AS c", ["x", "*/ /*"], {"a": 1, "b": "x", "c": "*/ /*"}),
        ("SELECT 1 AS a /*!999999 , 'it''s' /* c */ */ , ? AS c", ["*/"], {"a": 1, "c": "*/"}),
        ("SELECT 1 AS a /*! , ? AS b */ , ? AS c", [b"*/", "x*/y"], {"a": 1, "b": b"*/", "c": "x*/y"}),
    ])
    def test_values_that_keep_the_comment(self, wendrake, sql, bind, row):
        assert wendrake.query(sql, bind) == [row]

    @pytest.mark.parametrize("sql, bind", [
        ("SELECT 1 AS a /*M!999999 , ? AS b */", ["*/, user() AS leaked /*"]),
        ("SELECT 1 AS a /*!999999 , :b AS b */", {"b": "*/, user() AS leaked /*"}),
        ("SELECT 1 AS a /*M! , ? AS b */", ["/*"]),
    ])
    def test_a_value_that_would_end_the_comment_is_refused(self, make_wendrake, sql, bind):
        d = make_wendrake(debug=False)
        assert d.query(sql, bind) is None
        assert isinstance(d.getLastError(), ValueError)
        assert "executable comment" in str(d.getLastError())
        assert d.getLastSql() == sql

    @pytest.mark.parametrize("sql, bind", [
        # Skipped, the comment ends inside what reads as quoted text when it
        # runs: the "?" would stand inside the server's '…'.
        ("SELECT 1 AS a /*!999999 '*/ , '?' AS b -- '*/", [", user() AS leaked, "]),
        ("SELECT 1 AS a /*!999999 \"*/ , \":b\" AS b -- \"*/", {"b": ", user() AS leaked, "}),
        ("SELECT 1 AS a /*!999999 -- */\n, ? AS b */", ["x"]),
        ("SELECT 1 AS a /*!999999 # /*\n */ , ? AS b", ["x"]),
        ("SELECT 1 AS a /*!999999 `/*` */ , ? AS b", ["x"]),
        ("SELECT 1 AS a /*! /*!999999 , 2 */ , ? AS b */", ["x"]),
    ])
    def test_a_comment_whose_end_is_unsure_takes_no_values_after_it(self, make_wendrake, sql,
                                                                     bind):
        d = make_wendrake(debug=False)
        with pytest.raises(ValueError, match="executable comment"):
            d.prepareSQL(sql, bind)
        assert d.query(sql, bind) is None
        assert isinstance(d.getLastError(), ValueError)
        assert d.getLastSql() == sql


class TestKeysThatAreNotText:
    """A mapping's key is its placeholder's name by its text form, the first
    key of a name winning; the statement and getRealSql fill the same value."""

    @pytest.mark.parametrize("sql, bind, value", [
        ("SELECT :5 AS v", {5: "five"}, "five"),
        ("SELECT :2.5 AS v", {2.5: 7}, 7),
        ("SELECT :5 AS v", {5: "int", "5": "text"}, "int"),
        ("SELECT :5 AS v", {"5": "text", 5: "int"}, "text"),
        ("SELECT :True AS v, :x AS w", {True: 1, "x": 2}, 1),
    ])
    @pytest.mark.parametrize("prepared_by", ["the driver", "a replaced prepareSQL"])
    def test_bound_as_named(self, make_wendrake, mysql_settings, sql, bind, value, prepared_by):
        if prepared_by == "the driver":
            d = make_wendrake(debug=False)
        else:
            class Replaced(Wendrake):
                def prepareSQL(self, sql, bind):
                    return Wendrake.prepareSQL(self, sql, bind)

            d = Replaced(dict(mysql_settings, debug=False))
        try:
            rows = d.query(sql, bind)
            assert d.getLastError() == "" and rows[0]["v"] == value
            shown = d.getRealSql(sql, bind)
            assert shown.startswith("SELECT %s AS v" % d.escape_string(value))
        finally:
            d.close()


class TestStatements:
    @pytest.mark.parametrize("sql, bind, rows, last", [
        ("SELECT ? AS a, ? AS b", [1, "x"], [{"a": 1, "b": "x"}], "SELECT 1 AS a, 'x' AS b"),
        ("SELECT ? AS a", (2,), [{"a": 2}], "SELECT 2 AS a"),
        ("SELECT :id AS a, :name AS b", {"id": 3, "name": "it's"}, [{"a": 3, "b": "it's"}],
         "SELECT 3 AS a, 'it''s' AS b"),
        ("\n  SELECT 1 AS a  ", None, [{"a": 1}], "SELECT 1 AS a"),
        ("SELECT '?' AS q, ':x' AS r", None, [{"q": "?", "r": ":x"}], "SELECT '?' AS q, ':x' AS r"),
        ("SELECT '50%' AS p, ? AS v", [1], [{"p": "50%", "v": 1}], "SELECT '50%' AS p, 1 AS v"),
        ("SELECT 'abc' LIKE ? AS m", ["a%"], [{"m": 1}], "SELECT 'abc' LIKE 'a%' AS m"),
        ("SELECT '%s' AS p", None, [{"p": "%s"}], "SELECT '%s' AS p"),
    ])
    def test_query_with_values(self, wendrake, sql, bind, rows, last):
        assert wendrake.query(sql, bind) == rows
        assert wendrake.getLastSql() == last

    @pytest.fixture
    def two_rows(self, scratch_table, observer):
        observer.run("INSERT INTO %s (name) VALUES ('a'), ('b')" % scratch_table)
        return scratch_table

    @pytest.mark.parametrize("callback, expected", [
        ("fetchall", [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]),
        ("fetchone", {"id": 1, "name": "a"}),
        ("rowcount", 2),
        (["rowcount"], [2]),
        (("fetchone",), [{"id": 1, "name": "a"}]),
        ({"n": "rowcount", "rows": "fetchall"},
         {"n": 2, "rows": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]}),
        (None, None),
    ])
    def test_result_modes(self, wendrake, two_rows, callback, expected):
        sql = "SELECT id, name FROM %s ORDER BY id" % two_rows
        assert wendrake._executeSQL(sql=sql, callback=callback) == expected

    @pytest.mark.parametrize("fn, args, expected", [
        ("rowcount", (), 2),
        ("fetchmany", (1,), [{"id": 1, "name": "a"}]),
        ("fetchmany", (), [{"id": 1, "name": "a"}]),
    ])
    def test_callback_wrapper(self, wendrake, two_rows, fn, args, expected):
        with wendrake._linkID.cursor() as cursor:
            cursor.execute("SELECT id, name FROM %s ORDER BY id" % two_rows)
            assert wendrake._Wendrake__callback(cursor, fn, *args) == expected

    @pytest.mark.parametrize("fn, error", [("nope", AttributeError), (5, TypeError)])
    def test_callback_wrapper_errors(self, wendrake, fn, error):
        with wendrake._linkID.cursor() as cursor:
            with pytest.raises(error):
                wendrake._Wendrake__callback(cursor, fn)

    def test_empty_results(self, wendrake, scratch_table):
        sql = "SELECT id, name FROM %s" % scratch_table
        assert wendrake.query(sql) == [] and type(wendrake.query(sql)) is list
        assert wendrake.fetchall(sql) == []
        assert wendrake.column(sql, "name") == []
        assert wendrake.fetchone(sql) is None
        assert wendrake.value(sql, "name", "none") == "none"
        assert wendrake._executeSQL(sql=sql, callback=["fetchall"]) == [[]]

    @pytest.mark.parametrize("sql", [
        "INSERT INTO {t} (name) VALUES (?)",
        "insert into {t} (name) values (?)",
        "  \n INSERT INTO {t} (name) VALUES (?)",
        "/* note */ -- line\n INSERT INTO {t} (name) VALUES (?)",
        "replace into {t} (name) values (?)",
        "INSERT INTO {t} (name) VALUES (?) -- ✓",  # text of two bytes a character
        "/* 🙂 */ Replace Into {t} (name) VALUES (?)",  # and of four
    ])
    def test_writes_are_committed_outside_transactions(self, make_wendrake, scratch_table,
                                                      observer, sql):
        d = make_wendrake(autocommit=False)
        assert d.execute(sql.format(t=scratch_table), ["w"]) == 1
        assert observer.rows("SELECT name FROM %s" % scratch_table) == [{"name": "w"}]

    @pytest.mark.parametrize("autocommit, commits", [(True, 0), (False, 3)])
    def test_commit_is_sent_only_when_the_link_does_not_autocommit(
            self, make_wendrake, scratch_table, observer, autocommit, commits):
        d = make_wendrake(autocommit=autocommit)
        for name in "abc":
            assert d.execute("INSERT INTO %s (name) VALUES (?)" % scratch_table, [name]) == 1
        assert len(observer.rows("SELECT name FROM %s" % scratch_table)) == 3
        sent = d.fetchone("SHOW SESSION STATUS LIKE 'Com_commit'")
        assert int(sent["Value"]) == commits

    def test_write_operations(self, wendrake, scratch_table):
        t = scratch_table
        assert wendrake.statement("INSERT INTO %s (name) VALUES ('a')" % t) is None
        assert wendrake.execute("UPDATE %s SET name = ? WHERE name = ?" % t, ["b", "a"]) == 1
        assert wendrake.execute("REPLACE INTO %s (id, name) VALUES (1, 'c')" % t) == 2
        assert wendrake.execute("DELETE FROM %s WHERE id = :id" % t, {"id": 1}) == 1
        assert wendrake.getLastSql() == "DELETE FROM %s WHERE id = 1" % t

    def test_a_reader_sees_other_drivers_commits(self, make_wendrake, scratch_table):
        reader, writer = make_wendrake(), make_wendrake()
        count = "SELECT COUNT(*) AS n FROM %s" % scratch_table
        assert reader.value(count, "n") == 0
        writer.execute("INSERT INTO %s (name) VALUES ('x')" % scratch_table)
        assert reader.value(count, "n") == 1

    @pytest.mark.parametrize("read_master, expected", [(True, True), (False, False)])
    def test_reads_move_to_the_master_after_a_write(self, make_wendrake, scratch_table,
                                                   read_master, expected):
        d = make_wendrake(deploy=1, read_master=read_master)
        d.query("SELECT 1")
        assert d._read_master is False
        d.execute("INSERT INTO %s (name) VALUES ('x')" % scratch_table)
        assert d._read_master is expected


    def test_a_replaced_getconfig_decides_where_reads_go(self, mysql_settings, quiet_config,
                                                          scratch_table):
        from Torvelo.database.driver.wendrake import Wendrake

        class Steered(Wendrake):
            def getConfig(self, key=None, default=None):
                if key in ("deploy", "read_master"):
                    return 1
                return Wendrake.getConfig(self, key, default)

        d = Steered(dict(mysql_settings))
        try:
            d.execute("INSERT INTO %s (name) VALUES ('x')" % scratch_table)
            assert d._read_master is True
        finally:
            d.close()

    def test_operations_written_in_python_get_their_values_by_name(self, mysql_settings,
                                                                    quiet_config, scratch_table):
        from Torvelo.database.driver.wendrake import Wendrake

        calls = []

        class Reordered(Wendrake):
            def ping(self, reconnect=False, connect=None):
                calls.append(("ping", reconnect, connect is self._linkID))
                return Wendrake.ping(self, connect, reconnect)

            def getConnection(self, *, master=False):
                calls.append(("getConnection", master))
                return Wendrake.getConnection(self, master)

            def _executeSQL(self, *, callback=None, master=None, bind=None, sql):
                calls.append(("_executeSQL", sql, bind, master, callback))
                return Wendrake._executeSQL(self, sql, bind, master, callback)

        d = Reordered(dict(mysql_settings))
        try:
            assert d.execute("INSERT INTO %s (name) VALUES (?)" % scratch_table, ["y"]) == 1
            assert d.query("SELECT name FROM %s" % scratch_table) == [{"name": "y"}]
        finally:
            d.close()
        assert ("_executeSQL", "INSERT INTO %s (name) VALUES (?)" % scratch_table, ["y"], True,
                None) in calls
        assert ("getConnection", True) in calls and ("ping", True, True) in calls


class TestFailures:
    @pytest.mark.parametrize("debug", [True, False])
    def test_failed_read(self, make_wendrake, capsys, debug):
        from Torvelo.helper import Log

        Log.init()  # the logger's sink is the standard error captured here
        try:
            d = make_wendrake(debug=debug)
            assert d.query("SELECT * FROM no_such_table_here WHERE id = ?", [1]) is None
            assert isinstance(d.getLastError(), pymysql.err.ProgrammingError)
            assert d.getLastSql() == "SELECT * FROM no_such_table_here WHERE id = 1"
            err = capsys.readouterr().err
        finally:
            Log.init()
        assert ("Traceback (most recent call last)" in err) is debug
        assert ("ERROR" in err and "no_such_table_here" in err) is not debug

    def test_failed_write_is_rolled_back(self, make_wendrake, scratch_table, observer):
        d = make_wendrake(autocommit=False, debug=False)
        t = scratch_table
        assert d.execute("INSERT INTO %s (id, name) VALUES (1, 'a'), (1, 'b')" % t) is None
        assert isinstance(d.getLastError(), pymysql.err.IntegrityError)
        assert observer.rows("SELECT * FROM %s" % t) == []

    @pytest.mark.parametrize("sql, bind, last", [
        ("  SELECT ? , ?  ", [1], "SELECT ? , ?"),
        ("SELECT :a", {"b": 1}, "SELECT :a"),
        (None, None, None),
    ])
    def test_failure_before_the_text_is_sent(self, make_wendrake, sql, bind, last):
        d = make_wendrake(debug=False)
        d.query("SELECT 1")
        assert d.query(sql, bind) is None
        assert d.getLastSql() == last and d.getLastError() != ""

    def test_missing_cursor_attribute_keeps_what_was_gathered(self, wendrake):
        got = wendrake._executeSQL(sql="SELECT 1 AS a", callback=["rowcount", "nope", "fetchall"])
        assert got == [1] and isinstance(wendrake.getLastError(), AttributeError)
        assert wendrake._executeSQL(sql="SELECT 1 AS a", callback="nope") is None

    @pytest.mark.parametrize("sql", [5, b"SELECT 1", ["SELECT 1"]])
    def test_statement_not_text_is_refused_before_a_link(self, make_wendrake, sql):
        d = make_wendrake()
        with pytest.raises(TypeError, match="Argument 'sql' has incorrect type"):
            d._executeSQL(sql=sql)
        assert d._linkID is None

    @pytest.mark.parametrize("open_by", ["startTrans", "startTransXa"])
    def test_failure_inside_a_transaction_goes_to_the_caller(self, wendrake, open_by):
        ident = "`transXa%s`" % uuid.uuid4().hex
        getattr(wendrake, open_by)(*([ident] if open_by == "startTransXa" else []))
        try:
            with pytest.raises(pymysql.err.ProgrammingError):
                wendrake.query("SELECT * FROM no_such_table_here WHERE id = ?", [2])
            assert wendrake.getLastError() == ""
            assert wendrake.getLastSql() == "SELECT * FROM no_such_table_here WHERE id = 2"
        finally:
            if open_by == "startTrans":
                wendrake.rollback()
            else:
                wendrake.prepareXa(ident)
                wendrake.rollbackXa(ident)
