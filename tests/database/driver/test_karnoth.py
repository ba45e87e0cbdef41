import collections
import collections.abc
import pathlib
import re
import types

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from Torvelo.database.driver.karnoth import BaseDriver

DEFAULTS = [
    ("type", ""), ("host", ""), ("port", None), ("database", ""), ("username", ""),
    ("password", ""), ("params", {}), ("charset", "utf8"), ("prefix", ""), ("deploy", 0),
    ("rw_separate", False), ("master_num", 1), ("slave_no", ""), ("read_master", False),
    ("strict", True), ("fields_cache", False), ("trigger_sql", True), ("builder", ""),
    ("query", ""), ("break_reconnect", False), ("break_match_str", []), ("debug", True),
]

STATE = ["_transTimes", "_transactionXId", "_isTransactionBegin", "_error", "_links", "_linkID",
         "_linkRead", "_linkWrite", "_read_master", "_builder", "_queryStr"]

REPORT = re.compile(r"^CONNECT:\[ UseTime: \d+\.\d{6}s\] (\{.*\})$")


def reports(text):
    return [line for line in text.splitlines() if line.startswith("CONNECT:")]


# ---------------------------------------------------------------------------
# Construction and settings
# ---------------------------------------------------------------------------

class TestConstruction:
    def test_base_is_abstract(self):
        with pytest.raises(TypeError):
            BaseDriver({})

    def test_dialect_without_executor_is_abstract(self, dialect):
        class Half(dialect):
            _executeSQL = BaseDriver._executeSQL

        with pytest.raises(TypeError, match="_executeSQL"):
            Half({})

    def test_bases_in_order(self):
        from Torvelo.database.driver.meta.velisk import MetaDataInterface
        from Torvelo.database.driver.transaction.ostrevan import TransactionInterface

        assert BaseDriver.__bases__ == (MetaDataInterface, TransactionInterface)

    def test_defaults_in_order(self, dialect, quiet_config):
        d = dialect({})
        expected = dict(DEFAULTS)
        expected["type"] = "mysql"
        assert list(d._config.items()) == list(expected.items())

    def test_state_in_order(self, dialect, quiet_config):
        d = dialect({})
        names = [n for n in vars(d) if n.startswith("_")]
        assert names == ["_schemaInfo", "_fieldInfos", "_bindType", "_config"] + STATE
        assert [d._transTimes, d._transactionXId, d._isTransactionBegin, d._error, d._links,
                d._linkID, d._linkRead, d._linkWrite, d._read_master, d._queryStr] == \
            [0, None, False, "", {}, None, None, None, False, ""]

    def test_new_containers_per_driver(self, dialect, quiet_config):
        a, b = dialect({}), dialect({})
        a.getConfig("params")["x"] = 1
        a.getConfig("break_match_str").append(1)
        assert b.getConfig("params") == {} and b.getConfig("break_match_str") == []

    def test_merge(self, dialect, quiet_config):
        given = {"host": "db1", "Host": "db2", "extra": 5}
        d = dialect(given)
        assert d.getConfig("host") == "db1" and d._config["Host"] == "db2"
        assert d.getConfig("extra") == 5
        given["host"] = "later"
        assert d.getConfig("host") == "db1"

    def test_key_in_other_case_stays_beside_default(self, dialect, quiet_config):
        d = dialect({"Host": "db2"})
        assert d.getConfig("host") == "" and d._config["Host"] == "db2"

    @pytest.mark.parametrize("configured, env, given, expected", [
        ("absent", None, {}, True),
        (False, None, {}, False),
        (0, "1", {}, 0),
        ("absent", "0", {}, "0"),
        ("absent", "  ", {}, True),
        (None, "on", {}, True),
        (True, None, {"debug": False}, False),
    ])
    def test_debug_default(self, dialect, quiet_config, monkeypatch, configured, env, given,
                           expected):
        if configured != "absent":
            quiet_config.set("database.debug", configured)
        if env is not None:
            monkeypatch.setenv("debug", env)
        assert dialect(given).getConfig("debug") == expected

    def test_none_config_keeps_defaults(self, dialect, quiet_config):
        class Raw(dialect):
            def __init__(self, config):
                BaseDriver.__init__(self, config)

        with pytest.raises(AttributeError):  # no type: no "_Builder" class
            Raw(None)


class TestGetConfig:
    @pytest.mark.parametrize("key", [None, "", "   ", "\t\n"])
    def test_blank_key_gives_the_mapping_itself(self, dialect, key):
        d = dialect({})
        assert d.getConfig(key, "unused") is d._config
        d.getConfig(key)["new"] = 1
        assert d.getConfig("new") == 1

    def test_no_arguments(self, dialect):
        d = dialect({})
        assert d.getConfig() is d._config

    @pytest.mark.parametrize("key, default, expected", [
        ("TYPE", None, "mysql"),
        ("Charset", None, "utf8"),
        ("missing", None, None),
        ("missing", 7, 7),
        ("params.none", "d", "d"),
    ])
    def test_lookup_ignores_case(self, dialect, key, default, expected):
        assert dialect({}).getConfig(key, default) == expected

    def test_dotted_key_reaches_nested(self, dialect):
        assert dialect({"params": {"Ssl": {"ca": "x"}}}).getConfig("params.ssl.CA") == "x"

    def test_key_type(self, dialect):
        with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type \(expected str, got int\)"):
            dialect({}).getConfig(5)

    def test_db_type(self, dialect):
        d = dialect({})
        assert d.dbType == "mysql"
        d._config["type"] = 3
        with pytest.raises(TypeError, match="Expected unicode, got int"):
            d.dbType

    def test_config_type(self, dialect):
        class D(dialect):
            def __init__(self, config):
                BaseDriver.__init__(self, config)

        with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
            D([("type", "mysql")])


class TestQueryAndBuilderClasses:
    def test_builder_by_type_in_any_case(self, dialect):
        d = dialect({}, type="mYsQl")
        assert type(d.getBuilder()).__name__ == "Mysql_Builder"
        assert d.getBuilder() is d.getBuilder() and d.getBuilder().driver is d

    def test_unknown_type_has_no_builder(self, dialect):
        with pytest.raises(AttributeError):
            dialect({}, type="oracle")

    def test_builder_setting_refused(self, dialect, capsys):
        with pytest.raises(Exception, match="^自定义Builder类配置$"):
            dialect({"builder": "My"})
        assert capsys.readouterr().out == "config.builder =  My\n"

    def test_query_setting_refused(self, dialect, capsys):
        d = dialect({})
        d._config["query"] = "MyQuery"
        for call in (d.getQueryClass, d.newQuery, lambda: d.table("t"), lambda: d.name("t")):
            with pytest.raises(Exception, match="^自定义查询类配置$"):
                call()
        assert capsys.readouterr().out == "config.query =  MyQuery\n" * 4

    def test_blank_query_setting_is_empty(self, dialect):
        from Torvelo.database.query import Query

        assert dialect({"query": "  "}).getQueryClass() is Query


# ---------------------------------------------------------------------------
# Connections
# ---------------------------------------------------------------------------

class TestOneServer:
    def test_lazy_and_reused(self, dialect, capsys):
        d = dialect({"password": "secret"})
        assert d.opened == [] and d._links == {}
        link = d.getConnection()
        assert d.getConnection(master=True) is link and d.getConnection() is link
        assert list(d._links) == [0] and d._linkRead is link and d._linkWrite is link
        assert len(d.opened) == 1 and len(reports(capsys.readouterr().out)) == 1

    def test_connect_gets_a_copy_of_the_settings(self, dialect):
        d = dialect({"params": {"a": 1}})
        d.mutate = True
        link = d.connect()
        assert link.config is not d._config and link.config["host"] == "changed"
        assert d.getConfig("host") == "" and d.getConfig("params") == {"a": 1}

    def test_connect_by_number(self, dialect, capsys):
        d = dialect({})
        assert d.connect() is d.connect()
        other = d.connect(linkNum=1)
        assert other is not d._links[0] and list(d._links) == [0, 1]
        assert len(reports(capsys.readouterr().out)) == 2

    def test_connect_hands_over_a_given_mapping(self, dialect):
        d = dialect({})
        given = {"host": "h", "trigger_sql": False}
        assert d.connect(given, 3).config is given and d.opened == [given]

    def test_connect_config_type(self, dialect):
        with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
            dialect({}).connect([("host", "h")])

    def test_no_report_without_trigger_sql(self, dialect, capsys):
        dialect({"trigger_sql": False}).getConnection()
        assert reports(capsys.readouterr().out) == []

    def test_ping(self, dialect):
        d = dialect({})
        assert d.ping(connect=object()) is True and d.opened == []
        assert d.ping() is True and len(d.opened) == 1


class TestReport:
    @pytest.mark.parametrize("given, shown", [
        ({"password": "pw1"}, {"password": "******"}),
        ({"passwd": "pw2", "password": ""}, {"passwd": "******", "password": "******"}),
        ({"dsn": "mysql://root:pw3@db:3306/shop"}, {"dsn": "mysql://******@db:3306/shop"}),
        ({"dsn": "mysql://user@db/shop?x=1"}, {"dsn": "mysql://******@db/shop?x=1"}),
        ({"dsn": "mysql:host=db;dbname=shop;password=pw4"},
         {"dsn": "mysql:host=db;dbname=shop;password=******"}),
        ({"dsn": "mysql://db/shop"}, {"dsn": "mysql://db/shop"}),
        ({"dsn": ["mysql://a:pw5@x/y", 5]}, {"dsn": ["mysql://******@x/y", 5]}),
    ])
    def test_credentials_withheld(self, dialect, capsys, given, shown):
        d = dialect(dict(given))
        link = d.getConnection()
        out = capsys.readouterr().out
        (line,) = reports(out)
        assert REPORT.match(line), line
        for secret in ("pw1", "pw2", "pw3", "pw4", "pw5", "root"):
            assert secret not in out
        printed = eval(REPORT.match(line).group(1))
        for key, value in shown.items():
            assert printed[key] == value
        # The connection itself gets the settings unchanged.
        for key, value in given.items():
            assert link.config[key] == value

    @pytest.mark.parametrize("given, shown", [
        # Entries whose name holds a secret word, in any letter case, at any depth.
        ({"PWD": "XX1", "db_Password": 5, "client_secret": None, "Secret": {"a": "XX2"}},
         {"PWD": "******", "db_Password": "******", "client_secret": "******",
          "Secret": "******"}),
        ({"ssl": {"ca": "/ca.pem", "key_password": "XX3"}},
         {"ssl": {"ca": "/ca.pem", "key_password": "******"}}),
        ({"params": {"servers": [{"host": "h", "passwd": "XX4"}, ("x", {"pwd": "XX5"})]}},
         {"params": {"servers": [{"host": "h", "passwd": "******"}, ("x", {"pwd": "******"})]}}),
        # A URL whose password holds "/", "?", "#" or "@".
        ({"dsn": "mysql://root:XX/6?XX#6@XX@db:3306/shop?charset=utf8"},
         {"dsn": "mysql://******@db:3306/shop?charset=utf8"}),
        ({"dsn": "mysql+pymysql://u:p@XX7@db/shop"}, {"dsn": "mysql+pymysql://******@db/shop"}),
        # A password in the query of a URL.
        ({"dsn": "mysql://db/shop?user=u&password=XX8&charset=utf8"},
         {"dsn": "mysql://db/shop?user=u&password=******&charset=utf8"}),
        ({"dsn": "mysql://u@db/shop?Pwd=XX9"}, {"dsn": "mysql://******@db/shop?Pwd=******"}),
        # user:password@protocol(address)/database, and without an address.
        ({"dsn": "root:XX@10/x@tcp(127.0.0.1:3306)/shop?parseTime=true"},
         {"dsn": "******@tcp(127.0.0.1:3306)/shop?parseTime=true"}),
        ({"dsn": "root:XX11@/shop"}, {"dsn": "******@/shop"}),
        ({"dsn": "root:XX12@db:3306/shop"}, {"dsn": "******@db:3306/shop"}),
        # key=value pairs: quoted values may hold ";", doubled quotes, braces.
        ({"dsn": "Server=db;Password = 'XX;13';Database=shop"},
         {"dsn": "Server=db;Password = ******;Database=shop"}),
        ({"dsn": 'Server=db; PWD="XX""14;x"; Uid=u'}, {"dsn": "Server=db; PWD=******; Uid=u"}),
        ({"dsn": "Server=db;Pwd={XX;}}15};Database=shop"},
         {"dsn": "Server=db;Pwd=******;Database=shop"}),
        ({"dsn": "Server=db;Password=XX&16;Database=shop"},
         {"dsn": "Server=db;Password=******;Database=shop"}),
        ({"dsn": "mysql:host=db;password=XX@17"}, {"dsn": "******"}),
        ({"dsn": "host=db;password="}, {"dsn": "host=db;password=******"}),
        # A dsn given as a mapping, or holding one.
        ({"dsn": {"host": "db", "password": "XX18", "url": "mysql://u:XX19@db/x"}},
         {"dsn": {"host": "db", "password": "******", "url": "mysql://******@db/x"}}),
        ({"DSN": ("pgsql:password=XX20", "mysql://db/x")},
         {"DSN": ("pgsql:password=******", "mysql://db/x")}),
    ])
    def test_every_secret_withheld(self, dialect, capsys, given, shown):
        import copy

        d = dialect(copy.deepcopy(given))
        link = d.getConnection()
        out = capsys.readouterr().out
        (line,) = reports(out)
        assert REPORT.match(line), line
        assert "XX" not in out
        printed = eval(REPORT.match(line).group(1))
        assert {key: printed[key] for key in shown} == shown
        assert {key: link.config[key] for key in given} == given

    def test_mapping_holding_itself(self, dialect, capsys):
        ssl = {"key_password": "XX"}
        ssl["self"] = ssl
        dsn = {"password": "XX"}
        dsn["inner"] = [dsn]
        assert dialect({"ssl": ssl, "dsn": dsn}).getConnection() is not None
        (line,) = reports(capsys.readouterr().out)
        assert "XX" not in line
        assert "'ssl': {'key_password': '******', 'self': {...}}" in line
        assert "'dsn': {'password': '******', 'inner': [{...}]}" in line

    def test_deeply_nested_mapping(self, dialect):
        settings = {"password": "XX"}
        for _ in range(100000):
            settings = {"ssl": settings}
        d = dialect({"debug": False})
        assert d.connect({"params": settings, "trigger_sql": True}) is None
        assert isinstance(d.getLastError(), RecursionError) and d._links == {}

    def test_dsn_list_holding_itself(self, dialect, capsys):
        dsn = ["mysql://a:pw6@x/y"]
        dsn.append(dsn)
        assert dialect({"dsn": dsn}).getConnection() is not None
        (line,) = reports(capsys.readouterr().out)
        assert "pw6" not in line and "['mysql://******@x/y', [...]]" in line

    def test_deeply_nested_dsn(self, dialect):
        dsn = "mysql://a:pw7@x/y"
        for _ in range(100000):
            dsn = [dsn]
        d = dialect({"debug": False})
        assert d.connect({"dsn": dsn, "trigger_sql": True}) is None
        assert isinstance(d.getLastError(), RecursionError) and d._links == {}

    @pytest.mark.parametrize("stack_size", [None, 64 * 1024], ids=["main-thread", "small-stack-thread"])
    def test_deep_settings_raise_recursion_error_in_any_thread(self, stack_size, run_python):
        # The settings are built, and dropped, in the main thread: the
        # interpreter itself cannot free them on a 64 KiB stack.
        done = run_python(f"""
            import sys
            import threading

            sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
            from conftest import Dialect
            from Torvelo.helper import Config

            Config._data = {{}}
            params, dsn = {{"password": "XX"}}, "mysql://a:pw7@x/y"
            for _ in range(100000):
                params, dsn = {{"ssl": params}}, [dsn]
            settings = [{{"params": params}}, {{"dsn": dsn}}]

            def run():
                for given in settings:
                    d = Dialect({{"debug": False}})
                    assert d.connect(dict(given, trigger_sql=True)) is None and d._links == {{}}
                    print(type(d.getLastError()).__name__, d.getLastError())

            if {stack_size!r}:
                threading.stack_size({stack_size!r})
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
            del params, dsn, settings
            print("survived")
            """)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [
            "RecursionError maximum recursion depth exceeded while withholding secrets from the settings"
        ] * 2 + ["survived"]

    def test_report_shows_the_mapping_handed_over(self, dialect, capsys):
        d = dialect({"host": "h1"})
        d.getConnection()
        printed = eval(REPORT.match(reports(capsys.readouterr().out)[0]).group(1))
        assert list(printed) == list(d._config) and printed["host"] == "h1"



# Shapes of settings a caller may hand over, with secrets in them. "XX" marks
# every secret; the report must show none of them.

Creds = collections.namedtuple("Creds", "user password")
Entry = collections.namedtuple("Entry", "name value")


class Slotted:
    __slots__ = ("host", "passwd", "unset")

    def __init__(self, host, passwd):
        self.host, self.passwd = host, passwd

    def __repr__(self):
        return "Slotted(%r, %r)" % (self.host, self.passwd)


class Guarded:
    """A secret behind a property, shown by the object's own repr."""

    def __init__(self, secret):
        self._hidden = secret

    @property
    def password(self):
        return self._hidden

    def __repr__(self):
        return "Guarded(password=%r)" % self.password


class Plain:
    def __init__(self, **attrs):
        vars(self).update(attrs)

    def __repr__(self):
        return "Plain(%s)" % ", ".join("%s=%r" % item for item in vars(self).items())


class TestReportShapes:
    @pytest.mark.parametrize("value, shown", [
        # Mappings that are not dicts.
        (collections.UserDict(password="XX1", host="h"), "{'password': '******', 'host': 'h'}"),
        (collections.ChainMap({"password": "XX2"}, {"password": "XX3", "port": 1}),
         "{'password': '******', 'port': 1}"),
        (types.MappingProxyType({"db_pwd": "XX4"}), "{'db_pwd': '******'}"),
        (collections.OrderedDict(secret="XX5"), "{'secret': '******'}"),
        # Secret names that are bytes.
        ({b"password": "XX6", b"host": "h"}, "{b'password': '******', b'host': 'h'}"),
        ({b"PASSWD": b"XX7"}, "{b'PASSWD': '******'}"),
        ([(bytearray(b"Pwd"), "XX22")], "[(bytearray(b'Pwd'), '******')]"),
        # Sequences of pairs.
        ([("password", "XX8"), ("host", "h")], "[('password', '******'), ('host', 'h')]"),
        ((["passwd", "XX9"],), "(['passwd', '******'],)"),
        ([(b"secret", "XX10")], "[(b'secret', '******')]"),
        ({("pwd", "XX11"), ("a", "b")}, None),
        (frozenset([("pwd", "XX12")]), "frozenset({('pwd', '******')})"),
        (collections.deque([("password", "XX13")]), "deque([('password', '******')])"),
        ([("dsn", "mysql://u:XX14@db/x")], "[('dsn', 'mysql://******@db/x')]"),
        (Entry("password", "XX15"), "Entry(name='password', value='******')"),
        # Object attributes.
        (types.SimpleNamespace(password="XX16", host="h"),
         "SimpleNamespace(password='******', host='h')"),
        (types.SimpleNamespace(host="h"), "namespace(host='h')"),
        (Creds("u", "XX17"), "Creds(user='u', password='******')"),
        (Creds("u", "p"), "Creds(user='u', password='******')"),
        (Entry("host", "h"), "Entry(name='host', value='h')"),
        (Slotted("h", "XX18"), "Slotted(host='h', passwd='******')"),
        # A secret the class computes or holds: the object is withheld whole.
        (Guarded("XX19"), "'******'"),
        (Plain(ssl={"key": "k", "key_password": "XX20"}),
         "Plain(ssl={'key': 'k', 'key_password': '******'})"),
        (Plain(host="h"), "Plain(host='h')"),
        # Nested through every shape.
        ({"servers": [types.SimpleNamespace(login=collections.UserDict(pwd="XX21"))]},
         "{'servers': [SimpleNamespace(login={'pwd': '******'})]}"),
    ])
    def test_secret_in_any_shape(self, dialect, capsys, value, shown):
        d = dialect({})
        link = d.connect({"trigger_sql": True, "ssl": value})
        assert link is not None and link.config["ssl"] is value
        out, err = capsys.readouterr()
        (line,) = reports(out)
        assert REPORT.match(line), line
        assert "XX" not in out + err
        if shown is not None:
            assert line.endswith(" {'trigger_sql': True, 'ssl': %s}" % shown), line

    @pytest.mark.parametrize("dsn, shown", [
        # Forms that cannot be read with certainty are withheld whole.
        (b"mysql://u:XX1@db/x", "******"),
        (bytearray(b"mysql://u:XX2@db/x"), "******"),
        ('{"host": "db", "password": "XX3"}', "******"),
        ('  [{"host": "db", "pass": "XX4"}]', "******"),
        ("password: XX5", "******"),
        ("mysql --host=db --password XX6", "******"),
        ("<dsn><pwd>XX7</pwd></dsn>", "******"),
        (types.SimpleNamespace(url="mysql://u:XX8@db/x"), "******"),
        (Plain(url="XX9"), "******"),
        # An escaped quote inside a quoted value.
        ("host=db password='it\\'s;XX10' dbname=shop", "host=db password=****** dbname=shop"),
        ("Server=db;Pwd='a\\';XX11';Database=shop", "Server=db;Pwd=******;Database=shop"),
        ("Server=db;Pwd={a\\};XX12};Database=shop", "Server=db;Pwd=******;Database=shop"),
        ("Server=db;Password='XX13'XX;Database=shop", "Server=db;Password=******;Database=shop"),
        ("host=db password=XX\\ 14 dbname=shop", "host=db password=******"),
        ("mysql://db/shop?password='XX' XX23&charset=utf8",
         "mysql://db/shop?password=******&charset=utf8"),
        ("Server=db;Password='XX' XX24;Database=shop", "Server=db;Password=******;Database=shop"),
        # An unencoded ";" or "&" inside a value.
        ("mysql://db/shop?password=ab;XX15&charset=utf8",
         "mysql://db/shop?password=******&charset=utf8"),
        ("mysql://db/shop?password=ab&XX16&charset=utf8",
         "mysql://db/shop?password=******&charset=utf8"),
        ("Server=db;Password=ab;XX17;Database=shop", "Server=db;Password=******;Database=shop"),
        ("Server=db;Password=ab;XX18", "Server=db;Password=******"),
        # A percent-encoded name.
        ("mysql://db/shop?pass%77ord=XX19&x=1", "mysql://db/shop?pass%77ord=******&x=1"),
        ("mysql://db/shop?%50WD=XX20", "mysql://db/shop?%50WD=******"),
        ("mysql://db/shop?x=%73ecret", "******"),
        # Forms that are read as before.
        ("mysql://db/shop?user=u&password=XX21&charset=utf8",
         "mysql://db/shop?user=u&password=******&charset=utf8"),
        ("mysql://db/shop", "mysql://db/shop"),
    ])
    def test_dsn_in_any_form(self, dialect, capsys, dsn, shown):
        assert dialect({}).connect({"trigger_sql": True, "dsn": dsn}) is not None
        out, err = capsys.readouterr()
        (line,) = reports(out)
        assert "XX" not in out + err
        assert line.endswith(" {'trigger_sql': True, 'dsn': %r}" % shown), line

    @pytest.mark.parametrize("settings, shown", [
        ({"pass": "XX30"}, "'pass': '******'"),
        ({"db_pass": b"XX31", "passphrase": "XX32"}, "'db_pass': '******', 'passphrase': '******'"),
        ({"params": {"url": "mysql://app:XX33@db/x"}}, "'params': {'url': 'mysql://******@db/x'}"),
        ({"backup": ["https://tok_XX34@example.com/x"]}, "'backup': ['https://******@example.com/x']"),
        ({"database": "file:app.db?mode=ro&password=XX35"},
         "'database': 'file:app.db?mode=ro&password=******'"),
        ({"database": "file:app.db?Password=XX36&cache=shared"},
         "'database': 'file:app.db?Password=******&cache=shared'"),
        # Texts with nothing of a URL's credentials are shown as they are.
        ({"host": "db@example", "database": "file:app.db?mode=ro", "url": "mysql://db/x"},
         "'host': 'db@example', 'database': 'file:app.db?mode=ro', 'url': 'mysql://db/x'"),
    ])
    def test_credentials_under_any_name(self, dialect, capsys, settings, shown):
        assert dialect({}).connect(dict(settings, trigger_sql=True)) is not None
        out, err = capsys.readouterr()
        (line,) = reports(out)
        assert "XX" not in out + err
        assert line.endswith(" {%s, 'trigger_sql': True}" % shown), line

    @pytest.mark.parametrize("settings, shown", [
        ({"pw": "XX40", "db_pw": 5}, "'pw': '******', 'db_pw': '******'"),
        ({"token": "XX41", "Access_Token": b"XX42"}, "'token': '******', 'Access_Token': '******'"),
        ({"api_key": "XX43", "ApiKey": "XX44", "api-key": "XX45"},
         "'api_key': '******', 'ApiKey': '******', 'api-key': '******'"),
        ({"credentials": {"user": "u", "key": "XX46"}}, "'credentials': '******'"),
        ({"auth": {"pw": "XX47"}}, "'auth': '******'"),
        ({"auth": ("u", "XX48")}, "'auth': '******'"),
        ({"params": {"auth_plugin": "XX49", "ssl": {"pw": "XX50"}}},
         "'params': {'auth_plugin': '******', 'ssl': {'pw': '******'}}"),
        ({"params": [("api_key", "XX51"), ("user", "u")]},
         "'params': [('api_key', '******'), ('user', 'u')]"),
        ({"url": "https://db/x?token=XX52&a=1"}, "'url': 'https://db/x?token=******&a=1'"),
        ({"dsn": "Server=db;Pw=XX53;Database=shop"}, "'dsn': 'Server=db;Pw=******;Database=shop'"),
        ({"dsn": "mysql://db/x?credentials=XX54"}, "'dsn': 'mysql://db/x?credentials=******'"),
    ], ids=["pw", "token", "api-key", "credentials", "auth-mapping", "auth-pair", "nested",
            "pairs", "url-query", "dsn-pairs", "dsn-query"])
    def test_other_secret_names(self, dialect, capsys, settings, shown):
        """Names of secrets besides passwords: "pw", tokens, API keys,
        credentials and whatever stands under "auth"."""
        assert dialect({}).connect(dict(settings, trigger_sql=True)) is not None
        out, err = capsys.readouterr()
        (line,) = reports(out)
        assert "XX" not in out + err
        assert line.endswith(" {%s, 'trigger_sql': True}" % shown), line

    @settings(max_examples=400, deadline=None, database=None, derandomize=True,
              suppress_health_check=[HealthCheck.function_scoped_fixture])
    @given(password=st.text(st.characters(min_codepoint=32, max_codepoint=126,
                                           blacklist_characters="&"), min_size=1, max_size=24))
    @example(password="ab;cd")
    @example(password="a;b=c;d")
    @example(password="x@y;z")
    @example(password="'a' b")
    def test_random_password_in_a_url_query(self, dialect, capsys, password):
        """A password put unencoded in a URL query (an "&" inside would end
        it) is never shown, whatever characters it holds."""
        dsn = "mysql://db/shop?user=u&password=%s&charset=utf8" % password
        assert dialect({}).connect({"trigger_sql": True, "dsn": dsn}) is not None
        (line,) = reports(capsys.readouterr().out)
        shown = eval(REPORT.match(line).group(1))["dsn"]
        if not set(password) & set("@'\"{\\"):
            assert shown == "mysql://db/shop?user=u&password=******&charset=utf8"
        else:
            # Up to the last "@" the text is taken as the credentials; an
            # open quote or a backslash runs on to the end.
            assert shown in ("mysql://db/shop?user=u&password=******&charset=utf8",
                             "mysql://******&charset=utf8", "mysql://db/shop?user=u&password=******",
                             "mysql://******", "******")

    def test_mapping_and_object_holding_themselves(self, dialect, capsys):
        mapping = collections.UserDict(password="XX")
        mapping["me"] = mapping
        ns = types.SimpleNamespace(password="XX")
        ns.me = ns
        pairs = [("password", "XX")]
        pairs.append(pairs)
        assert dialect({}).connect({"a": mapping, "b": ns, "c": pairs, "trigger_sql": True})
        (line,) = reports(capsys.readouterr().out)
        assert "XX" not in line
        assert "'a': {'password': '******', 'me': {...}}" in line
        assert "'b': SimpleNamespace(password='******', me=SimpleNamespace(...))" in line
        assert "'c': [('password', '******'), [...]]" in line

    @pytest.mark.parametrize("build", [
        lambda inner: collections.UserDict(ssl=inner),
        lambda inner: types.SimpleNamespace(ssl=inner),
        lambda inner: [("ssl", inner)],
        lambda inner: {"dsn": [inner]},
    ], ids=["UserDict", "SimpleNamespace", "pairs", "dsn"])
    def test_deeply_nested_shapes(self, dialect, capsys, build):
        settings = types.SimpleNamespace(password="XX")
        for _ in range(100000):
            settings = build(settings)
        d = dialect({"debug": False})
        assert d.connect({"params": settings, "trigger_sql": True}) is None
        assert isinstance(d.getLastError(), RecursionError) and d._links == {}
        assert "XX" not in "".join(capsys.readouterr())


class Hostile:
    """Values whose mapping, attribute or repr machinery lies or raises."""

    class KeysRaise(collections.abc.Mapping):
        def __getitem__(self, key):
            return "XX"

        def __iter__(self):
            raise ValueError("no keys today")

        def __len__(self):
            return 1

    class Endless(collections.abc.Mapping):
        """A new mapping under its one key, every time."""

        def __getitem__(self, key):
            return Hostile.Endless()

        def __iter__(self):
            return iter(["ssl"])

        def __len__(self):
            return 1

    class ItemRaises(collections.UserDict):
        def __getitem__(self, key):
            raise KeyError(key)

    class KeysNotIterable:
        def keys(self):
            return 5

        def __getitem__(self, key):
            return "XX"

    class DictIsALie:
        def __init__(self):
            self.password = "XX"

        @property
        def __dict__(self):
            return {"host": "h"}

        def __repr__(self):
            return "DictIsALie(%r)" % self.password

    class EveryAttributeRaises:
        def __init__(self):
            self.pwd = "XX"

        def __getattribute__(self, name):
            raise RuntimeError("no attributes")

        def __repr__(self):
            return "EveryAttributeRaises(XX)"

    class FieldsLie(tuple):
        _fields = ("host", "password", "extra")

    class RaisingFields(type):
        @property
        def _fields(cls):
            raise RuntimeError("no fields")

    class FieldsRaise(tuple, metaclass=RaisingFields):
        pass

    class ReprRaises:
        def __repr__(self):
            raise RuntimeError("no repr")

    class KeyReprRaises(str):
        def __repr__(self):
            raise RuntimeError("no repr")


class TestReportHostile:
    @pytest.mark.parametrize("make, shown", [
        (Hostile.KeysRaise, ValueError),
        (lambda: Hostile.ItemRaises(host="h"), KeyError),
        (lambda: Hostile.ItemRaises(password="XX"), "{'password': '******'}"),
        (Hostile.KeysNotIterable, TypeError),
        (Hostile.Endless, RecursionError),
        (Hostile.DictIsALie, "Hostile.DictIsALie(password='******')"),
        (Hostile.EveryAttributeRaises, "Hostile.EveryAttributeRaises(pwd='******')"),
        (lambda: Hostile.FieldsLie(("password", "XX")), "('password', '******')"),
        (lambda: Hostile.FieldsRaise(("password", "XX")), "('password', '******')"),
        (Hostile.ReprRaises, RuntimeError),
        (lambda: {Hostile.KeyReprRaises("host"): 1}, RuntimeError),
        (lambda: {Hostile.KeyReprRaises("password"): "XX"}, RuntimeError),
    ], ids=["keys raise", "item raises", "secret item raises", "keys not iterable", "endless",
            "__dict__ lies", "every attribute raises", "_fields lie", "_fields raise",
            "repr raises", "key repr raises", "secret key repr raises"])
    def test_values_that_lie_or_raise(self, dialect, capsys, make, shown):
        d = dialect({})
        link = d.connect({"trigger_sql": True, "ssl": make()})
        out, err = capsys.readouterr()
        assert "XX" not in out + err
        if isinstance(shown, type):
            assert link is None and type(d.getLastError()) is shown
            assert "XX" not in repr(d.getLastError())
            assert "Traceback (most recent call last):" in err
        else:
            (line,) = reports(out)
            assert line.endswith(" {'trigger_sql': True, 'ssl': %s}" % shown), line

class TestFailedOpening:
    def test_bounded_retry(self, dialect, capsys):
        d = dialect({})
        d.refuse = -1
        assert d.getConnection() is None
        # Three openings, each refused and reported, then the cycle stops.
        assert len(d.opened) == 3 and d._links == {}
        assert str(d.getLastError()) == "refused #3"
        err = capsys.readouterr().err
        assert err.count("Traceback (most recent call last):") == 3 and "Refused: refused #1" in err

    def test_retry_succeeds(self, dialect):
        d = dialect({})
        d.refuse = 1
        link = d.getConnection()
        assert link is not None and d._linkID is link and len(d.opened) == 2
        assert str(d.getLastError()) == "refused #1"

    def test_ping_without_link(self, dialect):
        d = dialect({})
        d.refuse = -1
        assert d.ping() is False and len(d.opened) == 3

    def test_quiet_without_debug(self, dialect, capsys):
        d = dialect({"debug": False})
        d.refuse = -1
        assert d.connect() is None
        assert capsys.readouterr().err == "" and isinstance(d.getLastError(), ConnectionError)

    def test_failing_report_stores_nothing(self, dialect, capsys):
        class Loud:
            def __repr__(self):
                raise ValueError("no repr")

        d = dialect({"params": Loud()})
        assert d.connect() is None and d._links == {}
        assert isinstance(d.getLastError(), ValueError)

    def test_interrupt_is_not_caught(self, dialect):
        d = dialect({})
        d._createConnection = lambda config: (_ for _ in ()).throw(KeyboardInterrupt())
        with pytest.raises(KeyboardInterrupt):
            d.connect()


SERVERS = {"deploy": 1, "host": "h0,h1,h2", "username": "u", "password": ["p0", "p1"],
           "port": 3306, "database": ("d0", "d1", "d2"), "master_num": 1, "rw_separate": True}


class TestSeveralServers:
    def test_master_goes_to_a_master(self, dialect, capsys):
        d = dialect(dict(SERVERS))
        link = d.getConnection(master=True)
        assert link.config == {"host": "h0", "username": "u", "password": "p0", "database": "d0"}
        assert d._linkWrite is link and d._links == {0: link}
        assert reports(capsys.readouterr().out) == []

    @pytest.mark.parametrize("seed", range(6))
    def test_read_goes_to_a_slave(self, dialect, seed):
        import random

        random.seed(seed)
        d = dialect(dict(SERVERS))
        link = d.getConnection()
        number = next(iter(d._links))
        assert number in (1, 2) and d._linkRead is link
        # A list shorter than the index gives its last entry.
        assert link.config == {"host": "h%d" % number, "username": "u", "password": "p1",
                               "database": "d%d" % number}

    def test_seeded_choice_is_repeatable(self, dialect):
        import random

        def choose():
            random.seed(42)
            d = dialect(dict(SERVERS, rw_separate=False))
            return d.getConnection().config["host"], d.getConnection(master=True).config["host"]

        assert choose() == choose()

    def test_slave_number(self, dialect):
        d = dialect(dict(SERVERS, slave_no=2))
        assert d.getConnection().config["host"] == "h2" and list(d._links) == [2]

    def test_negative_slave_number_counts_from_the_end(self, dialect):
        assert dialect(dict(SERVERS, slave_no=-1)).getConnection().config["host"] == "h2"

    def test_slave_number_before_every_list(self, dialect):
        with pytest.raises(IndexError):
            dialect(dict(SERVERS, slave_no=-4)).getConnection()

    def test_text_port_is_chosen(self, dialect):
        d = dialect(dict(SERVERS, port="1,2,3", slave_no=1))
        assert d.getConnection().config["port"] == "2"

    def test_write_and_read_links_switch(self, dialect):
        d = dialect(dict(SERVERS, slave_no=1))
        write = d.getConnection(master=True)
        read = d.getConnection()
        assert (write.config["host"], read.config["host"]) == ("h0", "h1")
        assert d.getConnection(True) is write and d._linkID is write
        d.startTrans()
        assert d.getConnection() is write
        d.commit()
        assert d.getConnection() is read
        assert len(d.opened) == 2

    def test_same_server_same_link(self, dialect):
        d = dialect(dict(SERVERS, slave_no=0))
        assert d.getConnection() is d.getConnection(master=True)

    def test_master_num_zero(self, dialect):
        with pytest.raises(ValueError):
            dialect(dict(SERVERS, master_num=0)).getConnection()

    @pytest.mark.parametrize("master, extra, number", [
        (True, {}, 0),
        (False, {"slave_no": 3}, 3),
    ])
    def test_no_server_lists(self, dialect, capsys, master, extra, number):
        d = dialect(dict({"deploy": True, "rw_separate": True}, **extra))
        link = d.getConnection(master=master)
        assert list(d._links) == [number] and link.config == d._config
        assert len(reports(capsys.readouterr().out)) == 1

    @pytest.mark.parametrize("settings", [
        {"deploy": True},
        {"deploy": True, "rw_separate": True},
    ])
    def test_no_server_lists_empty_range(self, dialect, settings):
        with pytest.raises(ValueError):
            dialect(dict(settings)).getConnection()

    def test_refused_server_retries_with_a_new_choice(self, dialect):
        d = dialect(dict(SERVERS))
        d.refuse = 1
        link = d.getConnection()
        assert link is d._linkWrite and len(d.opened) == 2


class TestClose:
    def test_close(self, dialect, capsys):
        d = dialect(dict(SERVERS, slave_no=1))
        write, read = d.getConnection(True), d.getConnection()
        # levels whose begin never ran: no transaction is open
        d._transTimes, d._isTransactionBegin = 2, False
        d._error, d._queryStr, d._read_master = "e", "q", True
        capsys.readouterr()
        assert d.close() is None
        assert capsys.readouterr().out == "[Torvelo.database.driver.karnoth -> close] 关闭连接\n"
        assert write.closed and read.closed
        assert (d._links, d._linkID, d._linkRead, d._linkWrite) == ({}, None, None, None)
        assert (d._transTimes, d._isTransactionBegin, d._transactionXId) == (0, False, None)
        assert (d._error, d._queryStr, d._read_master) == ("e", "q", True)

    @pytest.mark.parametrize("state", [(2, True, None), (0, False, "`transXa1`")],
                             ids=["transaction", "XA branch"])
    def test_close_inside_a_transaction_ends_it(self, dialect, capsys, state):
        d = dialect(dict(SERVERS, slave_no=1))
        write, read = d.getConnection(True), d.getConnection()
        d._transTimes, d._isTransactionBegin, d._transactionXId = state
        d.close()
        assert write.closed and read.closed
        assert (d._links, d._linkID, d._linkRead, d._linkWrite) == ({}, None, None, None)
        # left to the caller's rollback
        assert (d._transTimes, d._isTransactionBegin, d._transactionXId) == state
        assert str(d._transactionEnded) == "连接在事务中被关闭，事务已随之回滚"

    def test_close_unused_and_twice(self, dialect, capsys):
        d = dialect({})
        before = dict(vars(d))
        d.close()
        d.close()
        assert vars(d) == before
        assert capsys.readouterr().out.count("关闭连接") == 2

    def test_failing_link_close(self, dialect, capsys):
        d = dialect({})
        d.close_error = OSError("gone away")
        first = d.connect()
        d.close_error = None
        second = d.connect(linkNum=1)
        capsys.readouterr()
        d.close()
        assert first.closed and second.closed
        assert capsys.readouterr().out.splitlines()[1:] == ["gone away"]
        assert d._links == {}

    def test_reopens_after_close(self, dialect):
        d = dialect({})
        first = d.getConnection()
        d.close()
        assert d.getConnection() is not first and len(d.opened) == 2


# ---------------------------------------------------------------------------
# Statement interface
# ---------------------------------------------------------------------------

ROWS = [{"Id": 1, "Name": "a"}, {"Id": 2}]


class TestStatements:
    @pytest.mark.parametrize("call, read_master, kwargs", [
        (lambda d: d.query("SELECT 1"), False,
         {"sql": "SELECT 1", "bind": None, "master": False, "callback": "fetchall"}),
        (lambda d: d.query("SELECT ?", [1], True), False,
         {"sql": "SELECT ?", "bind": [1], "master": True, "callback": "fetchall"}),
        (lambda d: d.fetchall(sql="S", bind={"a": 1}, master=0), False,
         {"sql": "S", "bind": {"a": 1}, "master": 0, "callback": "fetchall"}),
        (lambda d: d.fetchone("S", master=False), False,
         {"sql": "S", "bind": None, "master": False, "callback": "fetchone"}),
        (lambda d: d.query("S"), True,
         {"sql": "S", "bind": None, "master": True, "callback": "fetchall"}),
        (lambda d: d.fetchone("S", None, False), "yes",
         {"sql": "S", "bind": None, "master": "yes", "callback": "fetchone"}),
        (lambda d: d.fetchall("S", master="m"), 0,
         {"sql": "S", "bind": None, "master": "m", "callback": "fetchall"}),
        (lambda d: d.execute("UPDATE t SET a=1", (1,)), True,
         {"sql": "UPDATE t SET a=1", "bind": (1,), "master": True}),
        (lambda d: d.execute(None), False, {"sql": None, "bind": None, "master": True}),
        (lambda d: d.statement("DELETE FROM t"), True, {"sql": "DELETE FROM t", "bind": None}),
        (lambda d: d.value("SELECT v", "v"), True,
         {"sql": "SELECT v", "bind": None, "master": True, "callback": "fetchone"}),
        (lambda d: d.column(5, "v"), False,
         {"sql": None, "bind": None, "master": True, "callback": "fetchall"}),
    ])
    def test_keywords_handed_to_the_executor(self, dialect, call, read_master, kwargs):
        d = dialect({})
        d._read_master = read_master
        call(d)
        assert d.executed == [((), kwargs)]
        assert list(d.executed[0][1]) == list(kwargs)
        assert d.opened == []

    @pytest.mark.parametrize("result, expected", [
        (ROWS, ROWS), (None, None), ([], []),
    ])
    def test_query_results(self, dialect, result, expected):
        d = dialect({})
        d.result = result
        assert d.query("S") == expected and d.fetchall("S") == expected

    @pytest.mark.parametrize("operation, result, message", [
        ("query", (), "Expected list, got tuple"),
        ("fetchall", ({"a": 1},), "Expected list, got tuple"),
        ("fetchall", 3, "Expected list, got int"),
        ("fetchone", ("a",), "Expected dict, got tuple"),
        ("fetchone", [], "Expected dict, got list"),
    ])
    def test_result_checks_after_the_statement(self, dialect, operation, result, message):
        d = dialect({})
        d.result = result
        with pytest.raises(TypeError, match=message):
            getattr(d, operation)("S")
        assert len(d.executed) == 1

    def test_execute_and_statement_results(self, dialect):
        d = dialect({})
        d.result = 5
        assert d.execute("INSERT") == 5 and d.statement("INSERT") is None
        d.result = (True, 1)
        assert d.execute("INSERT") == (True, 1)

    @pytest.mark.parametrize("call", [
        lambda d: d.query(b"S"),
        lambda d: d.fetchall(1),
        lambda d: d.fetchone(["S"]),
        lambda d: d.execute(object()),
        lambda d: d.statement(3.0),
        lambda d: d.prepareSQL(5, None),
    ])
    def test_sql_must_be_text(self, dialect, call):
        d = dialect({})
        with pytest.raises(TypeError, match=r"Argument 'sql' has incorrect type \(expected str, got "):
            call(d)
        assert d.executed == []

    def test_text_subclass_refused(self, dialect):
        class Sql(str):
            pass

        d = dialect({})
        for call in (lambda: d.query(Sql("S")), lambda: d.value(Sql("S"), "a"),
                     lambda: d.column(Sql("S"), "a")):
            with pytest.raises(TypeError, match="expected str, got Sql"):
                call()
        assert d.executed == []

    @pytest.mark.parametrize("row, field, default, expected", [
        ({"Version": "8.0"}, "version", None, "8.0"),
        ({"a": 1}, "b", 0, 0),
        ({"a": None}, "A", 0, None),
        (None, "a", "d", "d"),
    ])
    def test_value(self, dialect, row, field, default, expected):
        d = dialect({})
        d.result = row
        assert d.value("S", field, default) == expected

    def test_value_field_type(self, dialect):
        d = dialect({})
        with pytest.raises(TypeError, match="Argument 'field' has incorrect type"):
            d.value("S", 1)
        assert d.executed == []

    @pytest.mark.parametrize("rows, column, expected", [
        (ROWS, "id", [1, 2]),
        (ROWS, "NAME", ["a", None]),
        ([], "id", []),
        (None, "id", []),
    ])
    def test_column(self, dialect, rows, column, expected):
        d = dialect({})
        d.result = rows
        assert d.column("S", column) == expected
        assert d.column("S", column, key="id") == expected

    def test_column_gives_a_new_list(self, dialect):
        d = dialect({})
        d.result = []
        assert d.column("S", "a") is not d.column("S", "a")

    def test_column_key_type(self, dialect):
        d = dialect({})
        with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
            d.column("S", "a", 5)
        assert d.executed == []

    def test_column_result_check(self, dialect):
        d = dialect({})
        d.result = ({"a": 1},)
        with pytest.raises(TypeError, match="Expected list, got tuple"):
            d.column("S", "a")

    def test_overrides_take_part(self, dialect):
        class D(dialect):
            def fetchone(self, sql, bind=None, master=False):
                return {"v": "mine"}

        assert D({}).value("S", "v") == "mine"

    @pytest.mark.parametrize("sql, expected", [
        ("  SELECT 1 \n", "SELECT 1"),
        ("\t\r\nX\u3000", "X"),
        ("", ""),
    ])
    def test_prepare_sql(self, dialect, sql, expected):
        bind = [1]
        result = dialect({}).prepareSQL(sql, bind)
        assert result == (expected, bind) and result[1] is bind
        assert dialect({}).prepareSQL(sql, None) == (expected, None)

    def test_prepare_sql_none(self, dialect):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'strip'"):
            dialect({}).prepareSQL(None, None)

    def test_last_sql_and_error(self, dialect):
        d = dialect({})
        assert d.getLastSql() == "" and d.getLastError() == ""
        err = ValueError("x")
        d._queryStr, d._error = "SELECT 1", err
        assert d.getLastSql() == "SELECT 1" and d.getLastError() is err
        d._queryStr = None
        assert d.getLastSql() is None
        d._queryStr = b"S"
        with pytest.raises(TypeError, match="Expected unicode, got bytes"):
            d.getLastSql()

    def test_wrong_arguments(self, dialect):
        d = dialect({})
        with pytest.raises(TypeError):
            d.query()
        with pytest.raises(TypeError):
            d.execute("S", None, True)
        with pytest.raises(TypeError):
            d.statement("S", callback="fetchall")


class TestQueries:
    def test_new_query_each_call(self, dialect):
        from Torvelo.database.query import Query

        d = dialect({"prefix": "p_"})
        a, b = d.newQuery(), d.newQuery()
        assert a is not b and type(a) is Query and a.getDriver() is d and a._prefix == "p_"

    def test_table_and_name(self, dialect):
        d = dialect({})
        q = d.table("users")
        assert q is not d and q.getOptions("table") == ["users"]
        assert d.name("users").getOptions("name") == ["users"]
        assert d.opened == [] and d.executed == []

    def test_select_prints_and_runs_nothing(self, dialect, capsys):
        d = dialect({"prefix": "p_"})
        q = d.name("users")
        capsys.readouterr()
        assert d.select(q) is None
        assert d.select(query=q) is None
        lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("执行查询操作：")]
        assert lines == ["执行查询操作： SELECT * FROM `p_users` "] * 2
        assert d.opened == [] and d.executed == []

    def test_chained_select(self, dialect, capsys):
        dialect({}).table("orders").select()
        assert "执行查询操作： SELECT * FROM `orders` " in capsys.readouterr().out


# ---------------------------------------------------------------------------
# SQL text for logs
# ---------------------------------------------------------------------------

class TestRealSql:
    @pytest.mark.parametrize("sql, bind, expected", [
        ("SELECT 1", None, "SELECT 1"),
        ("SELECT ?", [], "SELECT ?"),
        ("SELECT :a", {}, "SELECT :a"),
        ("a=? AND b=?", [5, "it's"], 'a=5 AND b="it\\\'s"'),
        ("a=?", ("x\ny",), 'a="x\\ny"'),
        ("a=?", [None], "a=None"),
        ("a=?", [True], "a=True"),
        ("a=?", ["中文"], 'a="中文"'),
        ("a=? LIKE '%%x'", [1], "a=1 LIKE '%%x'"),
        ("a=? LIKE '50%' AND b % 3 = ?", [1, 2], "a=1 LIKE '50%' AND b % 3 = 2"),
        ("a=%z ?", [1], "a=%z 1"),
        ("a=:id AND b=:idx", {"id": 1, "idx": 2}, "a=1 AND b=2"),
        ("a=:idx AND b=:id", {"id": 1}, "a=:idx AND b=1"),
        ("a=:idx AND b=:id", {"idx": 2, "id": 1}, "a=2 AND b=1"),
        ("a=:id OR :id", {"id": "v", "none": 3}, 'a="v" OR "v"'),
        ("a=:1 b=:2.5", {1: "x", 2.5: 7}, 'a="x" b=7'),
        ("a=:u.id b=:u.name c=:-1 d=:x e=:", {"u.id": 1, "u": 2, -1: 3, "x ": 4, "": 5},
         "a=1 b=2.name c=:-1 d=:x e=:"),
        ("a LIKE '%x' AND b=:b", {"b": 1}, "a LIKE '%x' AND b=1"),
        ("a=?", {1, 2}, "a=?"),
        ("a=?", "text", "a=?"),
        (None, None, None),
        ("'?' = ?", [1], "'?' = 1"),
        ("SELECT ':v' AS q, :v AS v", {"v": 3}, "SELECT ':v' AS q, 3 AS v"),
        ("SELECT 'what?' AS q, ? AS v", [1], "SELECT 'what?' AS q, 1 AS v"),
        ("VALUES (:id, 'call at 10:id')", {"id": 5}, "VALUES (5, 'call at 10:id')"),
        ("WHERE note LIKE '%:q%'", {"q": " OR 1=1 #"}, "WHERE note LIKE '%:q%'"),
    ])
    def test_real_sql(self, dialect, sql, bind, expected):
        assert dialect({}).getRealSql(sql, bind) == expected

    @pytest.mark.parametrize("sql, bind, error", [
        ("a=? b=?", [1], TypeError),
        ("a=? %d", [1, 2], TypeError),
        ("'?' = ?", [1, 2], TypeError),
        (None, [1], AttributeError),
        (None, {"a": 1}, AttributeError),
        (b"SELECT", None, TypeError),
        # Skipped by its version, the comment ends inside the quotes: the "?"
        # stands in the server's '…'.
        ("SELECT /*!999999 '*/ '?' */", [1], ValueError),
    ])
    def test_real_sql_errors(self, dialect, sql, bind, error):
        with pytest.raises(error):
            dialect({}).getRealSql(sql, bind)

    @pytest.mark.parametrize("type, sql, bind, expected", [
        # MySQL: quotes escape with a backslash or by doubling, "#" and "-- "
        # start comments, "/*!" holds code.
        ("mysql", "SELECT 'it\\'s ?', ?", [1], "SELECT 'it\\'s ?', 1"),
        ("mysql", "SELECT 'it''s ?', \"a\"\"?\", `b``?`, ?", [1],
         "SELECT 'it''s ?', \"a\"\"?\", `b``?`, 1"),
        ("mysql", "SELECT ? # ?\n, ? -- ?\n, ?--?", [1, 2, 3, 4], "SELECT 1 # ?\n, 2 -- ?\n, 3--4"),
        ("mysql", "SELECT /* :a */ :a /*! + :a */", {"a": 1}, "SELECT /* :a */ 1 /*! + 1 */"),
        ("mysql", "SELECT @x:=:a, ::a, :a名, :名", {"a": 1, "名": 2}, "SELECT @x:=1, :1, :a名, 2"),
        # SQLite: no backslash escapes and no "#" comments; "--" needs no
        # blank; names may stand in brackets.
        ("sqlite", "SELECT 'C:\\', ?, [a?], ?--?\n# ?", [1, 2, 3],
         "SELECT 'C:\\', 1, [a?], 2--?\n# 3"),
        ("sqlite", "SELECT \"a\"\":b\", :b", {"b": 1}, "SELECT \"a\"\":b\", 1"),
        ("sqlite", "SELECT /*! ? */ ?, '*/' -- */", [1], "SELECT /*! ? */ 1, '*/' -- */"),
    ])
    def test_real_sql_reads_the_dialect(self, dialect, type, sql, bind, expected):
        assert dialect({}, type=type).getRealSql(sql, bind) == expected

    @pytest.mark.parametrize("sql, bind, expected", [
        # "--" comments only before a blank or a control character.
        ("SELECT 1 --\x7f ?\n, ?", [1], "SELECT 1 --\x7f ?\n, 1"),
        ("SELECT 1 --\x00?\n, ?", [1], "SELECT 1 --\x00?\n, 1"),
        ("SELECT 1 --\u00a0?", [1], "SELECT 1 --\u00a01"),
        # "[" is no quote by the server's defaults.
        ("SELECT [a?], '[?]', ?", [1, 2], "SELECT [a1], '[?]', 2"),
    ])
    def test_real_sql_reads_mysql_as_its_server(self, dialect, sql, bind, expected):
        assert dialect({}, type="mysql").getRealSql(sql, bind) == expected

    def test_real_sql_escapes_each_value_once(self, dialect):
        class Counting(dialect):
            calls = []

            def escape_string(self, value):
                self.calls.append(value)
                return "<%s>" % value

        d = Counting({})
        assert d.getRealSql(":a :b :a", {"a": 1, "b": 2, "c": 3}) == "<1> <2> <1>"
        assert Counting.calls == [1, 2]

    def test_real_sql_of_a_long_statement(self, dialect):
        sql = "SELECT " + ", ".join("'?:a', ?" for _ in range(50000))
        expected = "SELECT " + ", ".join("'?:a', %d" % i for i in range(50000))
        assert dialect({}).getRealSql(sql, list(range(50000))) == expected

    @pytest.mark.parametrize("value, expected", [
        ("plain", '"plain"'),
        ("a\0b\nc\rd\x1ae\"f'g\\h", '"a\\0b\\nc\\rd\\Ze\\"f\\\'g\\\\h"'),
        ("tab\there", '"tab\there"'),
        ("中文 é", '"中文 é"'),
        (5, "5"),
        (None, "None"),
        (1.5, "1.5"),
        (b"it's", 'b\\"it\\\'s\\"'),
    ])
    def test_escape_string(self, dialect, value, expected):
        assert dialect({}).escape_string(value) == expected

    def test_escape_text_subclass_quoted(self, dialect):
        class T(str):
            pass

        result = dialect({}).escape_string(T("x"))
        assert result == '"x"' and type(result) is str

    def test_escape_date(self, dialect):
        import datetime

        assert dialect({}).escape_string(datetime.date(2020, 1, 2)) == "2020-01-02"

    def test_special_chars_map(self, dialect):
        table = BaseDriver._special_chars_map
        specials = {0: "\\0", 10: "\\n", 13: "\\r", 26: "\\Z", 34: '\\"', 39: "\\'", 92: "\\\\"}
        assert len(table) == 128
        assert table == [specials.get(i, chr(i)) for i in range(128)]
        text = "".join(chr(i) for i in range(130))
        assert dialect({}).escape_string(text) == '"%s"' % text.translate(table)
