import random
import re
import string

import pytest

import Torvelo.helper._vosk as vosk
from Torvelo.helper import Str

CHINESE_POOL = (
    "们以我到他会作时要动国产的一是工就年阶义发成部民可出能方进在了不和有大这主中人上为来分生对于学下级地个用同行面说种过命度革而多子后自社加小机也经力线本电高量长党得实家定深法表着水理化争现所二起"
    "政三好十战无农使性前等反体合斗路图把结第里正新开论之物从当两些还天资事队批点育重其思与间内去因件日利相由压员气业代全组数果期导平各基或月毛然如应形想制心样干都向变关问比展那它最及外没看治提五解"
    "系林者米群头意只明四道马认次文通但条较克又公孔领军流入接席位情运器并飞原油放立题质指建区验活众很教决特此常石强极土少已根共直团统式转别造切九你取西持总料连任志观调七么山程百报更见必真保热委手改"
    "管处己将修支识病象几先老光专什六型具示复安带每东增则完风回南广劳轮科北打积车计给节做务被整联步类集号列温装即毫知轴研单色坚据速防史拉世设达尔场织历花受求传口断况采精金界品判参层止边清至万确究书"
)


def outcome(fn, *args):
    """What a call gives: its value, or the type of the error it raises."""
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - the error type is the result here
        return ("error", type(e))


def arg_error(name, got):
    return r"^Argument '%s' has incorrect type \(expected str, got %s\)$" % (name, got)


class TextSubtype(str):
    pass


class Loud:
    """A value whose text form cannot be made."""

    def __str__(self):
        raise RuntimeError("no text form")


# The operations as the interpreter writes them; the native shortcuts must
# give the same results.
def interp_snake(val, delimiter="_"):
    if delimiter not in val:
        val = re.sub("([a-z])([A-Z])", "\\1%s\\2" % delimiter, val)
    return val.lower()


def interp_camel(val, delimiter="_"):
    val = val.replace("-", delimiter)
    return re.sub("(%s[a-z])" % delimiter, lambda m: m.group(1)[1].upper(), val)


TRICKY_TEXTS = ["", "a", "fooBarBaz", "userID", "XMLParser", "aBcD", "foo_bar", "foo__bar", "_foo",
                "foo_", "foo-bar-baz", "foo_Bar", "foo_1", "straßeName", "éA", "ÀbC", "fooİx",
                "ǆemal_ǆ", "ﬁ_fooBar", "foo::bar::baz", "a.b.c", "a\u3000B", "日本_語bC"]
TRICKY_DELIMITERS = ["_", "-", "::", ".", "", "a?", "_ß", "é", "İ", "\\", "\\n", "\\g<0>", "(", "$", " ", "__",
                     "0", "1", "2", "23", "12", "9x", "1_", "\u0663"]


class TestClass:
    def test_constants_and_operations_in_order(self):
        names = [n for n in vars(Str) if not n.startswith("__")]
        assert names == ["CHAR_TYPE_DIGITS", "CHAR_TYPE_ALPHA", "CHAR_TYPE_ALPHA_NUM",
                         "CHAR_TYPE_ALPHA_DASH", "CHAR_TYPE_ALPHA_CHS", "random", "empty", "default",
                         "snake", "camel", "studly", "lower", "upper", "length", "index", "isContains",
                         "startswith", "endswith", "isEqual", "isEqualIgnoreCase"]
        assert [Str.CHAR_TYPE_DIGITS, Str.CHAR_TYPE_ALPHA, Str.CHAR_TYPE_ALPHA_NUM,
                Str.CHAR_TYPE_ALPHA_DASH, Str.CHAR_TYPE_ALPHA_CHS] == [0, 1, 2, 3, 4]
        for name in names[5:]:
            assert isinstance(vars(Str)[name], classmethod), name

    @pytest.mark.parametrize("name, signature", [
        ("random", "random(length: int = 32, charType=None, expand='') -> str"),
        ("empty", "empty(val) -> bool"),
        ("default", "default(val, default)"),
        ("snake", "snake(val: str, delimiter: str = '_') -> str"),
        ("camel", "camel(val: str, delimiter: str = '_') -> str"),
        ("studly", "studly(val: str, delimiter: str = '_') -> str"),
        ("lower", "lower(val: str) -> str"),
        ("upper", "upper(val: str) -> str"),
        ("length", "length(val) -> int"),
        ("index", "index(longtxt, subtxt, ignoreCase=True) -> int"),
        ("isContains", "isContains(longtxt, subtxt, ignoreCase=True) -> bool"),
        ("startswith", "startswith(txt: str, prefix: str, ignoreCase: bool = True) -> bool"),
        ("endswith", "endswith(txt: str, suffix: str, ignoreCase: bool = True) -> bool"),
        ("isEqual", "isEqual(str1, str2, ignoreCase=False) -> bool"),
        ("isEqualIgnoreCase", "isEqualIgnoreCase(str1, str2) -> bool"),
    ])
    def test_declared_signature_shows_in_help(self, name, signature):
        assert getattr(Str, name).__doc__ == signature

    def test_plain_class_and_module_namespace(self):
        assert type(Str) is type and Str.__bases__ == (object,)
        assert Str.__module__ == "Torvelo.helper._vosk"
        assert vosk.random is random and vosk.re is re and vosk.string is string
        assert vosk.Str is Str

    def test_works_through_an_instance(self):
        assert Str().empty(None) is True
        assert Str().snake("fooBar") == "foo_bar"


class TestEmpty:
    @pytest.mark.parametrize("val", [None, "", " ", "\t\n\r\x0b\x0c", "\u3000", " \u3000\u2003 ",
                                     "\x1c\x1d\x1e\x1f\x85\xa0", TextSubtype("  ")])
    def test_empty(self, val):
        assert Str.empty(val) is True

    @pytest.mark.parametrize("val", [0, 0.0, False, True, [], {}, (), set(), "0", " x ", "\u200b",
                                     b"", TextSubtype("a"), object()])
    def test_not_empty(self, val):
        assert Str.empty(val) is False

    def test_text_form_is_the_interpreters(self):
        class Blank:
            def __str__(self):
                return " \u3000 "

        class Renamed(str):
            def __str__(self):
                return ""

        assert Str.empty(Blank()) is True
        assert Str.empty(Renamed("x")) is True

    def test_error_of_the_text_form_goes_to_the_caller(self):
        with pytest.raises(RuntimeError, match="no text form"):
            Str.empty(Loud())
        class LoudRepr:
            def __repr__(self):
                raise RuntimeError("no repr")

        with pytest.raises(RuntimeError, match="no repr"):
            Str.empty([LoudRepr()])


class TestDefault:
    @pytest.mark.parametrize("val, fallback, expected", [
        (0, 5, 0), ("  ", "x", "x"), (None, None, None), ("", "d", "d"), (False, 1, False),
        (" a ", "d", " a "), ("\u3000", 7, 7),
    ])
    def test_default(self, val, fallback, expected):
        assert Str.default(val, fallback) == expected

    def test_returns_the_objects_themselves(self):
        val, fallback = [], ["fallback"]
        assert Str.default(val, fallback) is val
        assert Str.default(None, fallback) is fallback

    def test_asks_empty_of_the_class_it_was_called_through(self):
        class Strict(Str):
            @classmethod
            def empty(cls, val):
                return val == 0

        assert Strict.default(0, "d") == "d"
        assert Strict.default(None, "d") is None


class TestRandom:
    @staticmethod
    def expected(seed, length, pool):
        rng = random.Random(seed)
        return "".join(rng.choice(pool) for _ in range(length))

    @pytest.mark.parametrize("char_type, expand, pool", [
        (None, "", string.ascii_letters + string.digits + "_-"),
        (0, "", string.digits),
        (0, "xy", "xy" + string.digits),
        (1, "xy", "xy" + string.ascii_letters),
        (2, "xy", string.ascii_letters + string.digits + "xy"),
        (3, "xy", string.ascii_letters + string.digits + "_-xy"),
        (4, "", CHINESE_POOL),
        (4, 12, CHINESE_POOL + "12"),
        (2, None, string.ascii_letters + string.digits + "None"),
        (9, "ab", "ab"),
        (9, ["x", "yz"], ["x", "yz"]),
        (2.0, "", string.ascii_letters + string.digits),
        (True, "", string.ascii_letters),
    ])
    def test_draws_from_the_pool_in_its_order(self, char_type, expand, pool):
        random.seed(12345)
        got = Str.random(40, char_type, expand)
        assert got == self.expected(12345, 40, pool)

    def test_defaults(self):
        got = Str.random()
        assert len(got) == 32 and set(got) <= set(string.ascii_letters + string.digits + "_-")

    def test_chinese_pool(self):
        assert len(CHINESE_POOL) == 384 == len(set(CHINESE_POOL))
        got = Str.random(2000, Str.CHAR_TYPE_ALPHA_CHS)
        assert set(got) <= set(CHINESE_POOL) and len(set(got)) > 300

    def test_draws_exactly_length_times(self, monkeypatch):
        calls = []
        monkeypatch.setattr(random, "choice", lambda pool: calls.append(pool) or pool[0])
        assert Str.random(5, Str.CHAR_TYPE_DIGITS) == "00000"
        assert len(calls) == 5
        assert Str.random(0) == "" and Str.random(-3) == "" and len(calls) == 5

    def test_no_pool_without_expand(self):
        assert Str.random(0, 99) == ""
        with pytest.raises(IndexError) as drawn:  # the interpreter's own error for an empty pool
            random.choice("")
        with pytest.raises(IndexError, match="^%s$" % re.escape(str(drawn.value))):
            Str.random(4, 99)
        assert set(Str.random(50, 99, "ab")) == {"a", "b"}

    @pytest.mark.parametrize("char_type", [Str.CHAR_TYPE_DIGITS, Str.CHAR_TYPE_ALPHA])
    def test_none_expand_fails_in_the_addition(self, char_type):
        with pytest.raises(TypeError, match="unsupported operand"):
            Str.random(4, char_type, None)

    @pytest.mark.parametrize("length", [2.5, "3", None])
    def test_length_must_be_an_integer(self, length):
        with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
            Str.random(length)

    def test_constants_come_from_the_calling_class_except_digits(self):
        class Shifted(Str):
            CHAR_TYPE_DIGITS = 10
            CHAR_TYPE_ALPHA = 10
            CHAR_TYPE_ALPHA_DASH = 2

        assert set(Shifted.random(30, 0)) <= set(string.digits)  # Str's own digits constant
        assert set(Shifted.random(30, 10)) <= set(string.ascii_letters)
        random.seed(7)
        assert Shifted.random(200) == self.expected(7, 200, string.ascii_letters + string.digits)


class TestSnake:
    @pytest.mark.parametrize("val, delimiter, expected", [
        ("fooBarBaz", "_", "foo_bar_baz"),
        ("userID", "_", "user_id"),
        ("XMLParser", "_", "xmlparser"),
        ("fooBar_baz", "_", "foobar_baz"),
        ("fooBar", "-", "foo-bar"),
        ("fooBar", "X", "fooxbar"),
        ("aBcD", "_", "a_bc_d"),
        ("straßeName", "_", "straße_name"),
        ("éA", "_", "éa"),
        ("ÀbCİ", "_", "àb_ci̇"),
        ("fooBar", "", "foobar"),
        ("fooBar", "\\n", "foo\nbar"),
        ("fooBar", "\\g<1>", "foo" + "o" + "bar"),
        # A leading digit joins the template's group reference: "\\123" is an
        # octal escape ("S"), which then replaces the first letter's group.
        ("fooBar", "23", "fosbar"),
        ("fooBar", "\u0663", "foo\u0663bar"),  # not an ASCII digit: no reference
        ("", "_", ""),
    ])
    def test_snake(self, val, delimiter, expected):
        assert Str.snake(val, delimiter) == expected

    def test_default_delimiter(self):
        assert Str.snake("fooBar") == "foo_bar" == Str.snake(val="fooBar")

    @pytest.mark.parametrize("val", TRICKY_TEXTS)
    @pytest.mark.parametrize("delimiter", TRICKY_DELIMITERS)
    def test_agrees_with_the_interpreter(self, val, delimiter):
        assert outcome(Str.snake, val, delimiter) == outcome(interp_snake, val, delimiter)

    def test_errors(self):
        with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
            Str.snake(None)
        with pytest.raises(TypeError, match="requires string as left operand"):
            Str.snake("fooBar", None)
        with pytest.raises(TypeError, match=arg_error("val", "int")):
            Str.snake(5)
        with pytest.raises(TypeError, match=arg_error("delimiter", "bytes")):
            Str.snake("fooBar", b"_")
        with pytest.raises(TypeError, match=arg_error("val", "TextSubtype")):
            Str.snake(TextSubtype("fooBar"))
        with pytest.raises(re.error, match="^invalid group reference 10 at position 1$"):
            Str.snake("fooBar", "0")


class TestCamel:
    @pytest.mark.parametrize("val, delimiter, expected", [
        ("foo_bar", "_", "fooBar"),
        ("foo-bar-baz", "_", "fooBarBaz"),
        ("foo_Bar", "_", "foo_Bar"),
        ("foo_1", "_", "foo_1"),
        ("foo__bar", "_", "foo_Bar"),
        ("_foo", "_", "Foo"),
        ("foo_", "_", "foo_"),
        ("foo::bar", "::", "foo:ar"),
        ("foo-bar", "::", "foo:ar"),
        ("a.b", ".", "aB"),
        ("axb", ".", "Xb"),
        ("x_ßa", "_ß", "xSS"),
        ("été_b", "_", "étéB"),
        ("foo_é", "_", "foo_é"),
        ("", "_", ""),
    ])
    def test_camel(self, val, delimiter, expected):
        assert Str.camel(val, delimiter) == expected

    @pytest.mark.parametrize("val", TRICKY_TEXTS)
    @pytest.mark.parametrize("delimiter", TRICKY_DELIMITERS)
    def test_agrees_with_the_interpreter(self, val, delimiter):
        assert outcome(Str.camel, val, delimiter) == outcome(interp_camel, val, delimiter)

    def test_errors(self):
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'replace'$"):
            Str.camel(None)
        with pytest.raises(TypeError, match="must be str, not None"):
            Str.camel("foo_bar", None)
        with pytest.raises(re.error):
            Str.camel("foo_bar", "(")
        with pytest.raises(TypeError, match=arg_error("delimiter", "int")):
            Str.camel("foo_bar", 1)


class TestStudly:
    @pytest.mark.parametrize("val, expected", [
        ("foo_bar", "Foobar"), ("fooBar", "Foobar"), ("FOO_BAR", "Foo_bar"), ("", ""),
        ("ßtraße_x", "Sstraßex"), ("ǆemal", "ǅemal"), ("_foo", "Foo"),
    ])
    def test_studly(self, val, expected):
        assert Str.studly(val) == expected

    def test_uses_str_camel_with_keywords(self, monkeypatch):
        seen = []

        def camel(cls, *, val, delimiter):
            seen.append((cls, val, delimiter))
            return "xY"

        monkeypatch.setattr(Str, "camel", classmethod(camel))

        class Sub(Str):
            pass

        assert Sub.studly("a_b", "-") == "Xy"
        assert seen == [(Str, "a_b", "-")]

    def test_ignores_a_subclass_camel(self):
        class Sub(Str):
            @classmethod
            def camel(cls, val, delimiter="_"):
                return "overridden"

        assert Sub.studly("foo_bar") == "Foobar"

    def test_result_is_checked(self, monkeypatch):
        class Odd:
            def capitalize(self):
                return 5

        monkeypatch.setattr(Str, "camel", classmethod(lambda cls, val, delimiter: Odd()))
        with pytest.raises(TypeError, match="^Expected unicode, got int$"):
            Str.studly("x")

    def test_errors(self):
        with pytest.raises(AttributeError, match="'replace'"):
            Str.studly(None)
        with pytest.raises(TypeError, match=arg_error("val", "list")):
            Str.studly(["x"])


class TestCase:
    @pytest.mark.parametrize("val, lower, upper", [
        (None, None, None), ("", "", ""), ("MiXeD 1", "mixed 1", "MIXED 1"), ("ß", "ß", "SS"),
        ("İ", "i̇", "İ"), ("ǅ", "ǆ", "Ǆ"), ("\u3000Ab", "\u3000ab", "\u3000AB"),
    ])
    def test_lower_and_upper(self, val, lower, upper):
        assert Str.lower(val) == lower and Str.upper(val) == upper

    @pytest.mark.parametrize("op", ["lower", "upper"])
    def test_declared_text(self, op):
        with pytest.raises(TypeError, match=arg_error("val", "int")):
            getattr(Str, op)(5)


class TestLength:
    @pytest.mark.parametrize("val, expected", [
        (None, 0), (12, 0), ([1, 2], 2), ("中文", 2), ("", 0), (TextSubtype("abc"), 3),
        ({"a": 1}, 1), (object(), 0), (b"abc", 3),
    ])
    def test_length(self, val, expected):
        assert Str.length(val) == expected

    def test_a_failing_len_gives_zero(self):
        class Broken:
            def __len__(self):
                raise ValueError("broken")

        assert Str.length(Broken()) == 0


class TestSearch:
    @pytest.mark.parametrize("longtxt, subtxt, ignore_case, expected", [
        (None, "on", True, 1),
        ("Hello", "L", True, 2),
        ("Hello", "l", False, 2),
        ("abc", "", True, 0),
        (12345, 34, True, 2),
        ("STRASSE", "ß", True, None),
        ("Hello", "L", [1], 2),
    ])
    def test_index_and_contains(self, longtxt, subtxt, ignore_case, expected):
        assert Str.isContains(longtxt, subtxt, ignore_case) is (expected is not None)
        if expected is None:
            with pytest.raises(ValueError, match="^substring not found$"):
                Str.index(longtxt, subtxt, ignore_case)
        else:
            assert Str.index(longtxt, subtxt, ignore_case) == expected

    @pytest.mark.parametrize("falsy", [False, 0, "", None, []])
    def test_falsy_flag_is_case_sensitive(self, falsy):
        with pytest.raises(ValueError):
            Str.index("Hello", "L", falsy)
        assert Str.isContains("Hello", "L", falsy) is False

    def test_error_of_the_text_form_goes_to_the_caller(self):
        with pytest.raises(RuntimeError):
            Str.isContains(Loud(), "x")


class TestStartsWith:
    @pytest.mark.parametrize("txt, prefix, ignore_case, expected", [
        ("  INSERT INTO t", "insert", True, False),
        ("insert into t", "INSERT", True, True),
        ("abc", "a.c", True, True),
        ("abc", "a.c", False, False),
        ("abc", " ", True, False),
        ("", "a", True, False),
        (None, "a", True, False),
        ("abc", None, True, False),
        ("ab", "abc", True, False),
        ("Abc", "a", False, False),
        ("abc", "ab", False, True),
        ("\u212aelvin", "k", True, True),
        ("\u017ftop", "ST", True, True),
        ("Äpfel", "ä", True, True),
        ("Äpfel", "äp", False, False),
        ("x-y", "X-", True, True),
        ("aab", "a+b", True, True),
        ("a+b", "a\\+", True, True),
        ("ab", "a\\+", True, False),
    ])
    def test_startswith(self, txt, prefix, ignore_case, expected):
        assert Str.startswith(txt, prefix, ignore_case) is expected

    @pytest.mark.parametrize("txt", ["insert", "INSERT x", "İnsert", "\u212a", "delete", "Ins\u212a", "", "ins"])
    @pytest.mark.parametrize("prefix", ["ins", "INSERT", "k", "i", "[a-z]+", "s\u017f"])
    def test_agrees_with_re(self, txt, prefix):
        expected = not Str.empty(txt) and re.match(prefix, txt, re.IGNORECASE) is not None
        assert Str.startswith(txt, prefix) is expected

    def test_errors(self):
        with pytest.raises(re.error):
            Str.startswith("abc", "(")
        with pytest.raises(TypeError, match=arg_error("txt", "bytes")):
            Str.startswith(b"abc", "a")
        with pytest.raises(TypeError, match=arg_error("prefix", "int")):
            Str.startswith("abc", 1)

    def test_asks_empty_of_the_calling_class(self):
        class NothingEmpty(Str):
            @classmethod
            def empty(cls, val):
                return False

        assert NothingEmpty.startswith("  x", "  ", False) is True
        assert NothingEmpty.endswith("x  ", " ") is True


class TestEndsWith:
    @pytest.mark.parametrize("txt, suffix, ignore_case, expected", [
        ("File.TXT", ".txt", True, True),
        ("File.TXT", ".txt", False, False),
        ("abc", "b.", True, False),
        ("abc", "bc", False, True),
        ("abc", " ", True, False),
        (None, "c", True, False),
        ("STRASSE", "ß", True, False),
        ("straSSE", "sse", 1, True),
    ])
    def test_endswith(self, txt, suffix, ignore_case, expected):
        assert Str.endswith(txt, suffix, ignore_case) is expected

    def test_declared_text(self):
        with pytest.raises(TypeError, match=arg_error("suffix", "list")):
            Str.endswith("abc", ["c"])


class TestIsEqual:
    same = [1]

    @pytest.mark.parametrize("str1, str2, ignore_case, expected", [
        (None, None, False, True),
        (None, "", False, False),
        ("", None, True, False),
        ("A", "a", False, False),
        ("A", "a", True, True),
        ("ǅ", "ǆ", True, True),
        (TextSubtype("Ab"), "ab", True, True),
        ([1], [1], False, False),
        (same, same, False, True),
        (10 ** 30, int("1" + "0" * 30), False, False),
        ("A", "a", "yes", True),
    ])
    def test_is_equal(self, str1, str2, ignore_case, expected):
        assert Str.isEqual(str1, str2, ignore_case) is expected

    def test_any_object_equals_itself(self):
        o = object()
        assert Str.isEqual(o, o) is True and Str.isEqualIgnoreCase(o, o) is True

    def test_ignore_case_twin(self):
        assert Str.isEqualIgnoreCase("A", "a") is True
        assert Str.isEqualIgnoreCase(None, "a") is False

    def test_twin_calls_is_equal_of_the_calling_class_by_position(self):
        class Recording(Str):
            seen = []

            @classmethod
            def isEqual(cls, *args):
                cls.seen.append(args)
                return "answer"

        assert Recording.isEqualIgnoreCase("a", "B") == "answer"
        assert Recording.seen == [("a", "B", True)]


class TestCallerExpectations:
    """What the metadata, driver, manager and cache modules rely on."""

    def test_empty_for_none_and_blank_text_only(self):
        assert [Str.empty(v) for v in (None, "", " \t\n", "\u3000")] == [True] * 4
        assert [Str.empty(v) for v in (0, False, [], {}, "0")] == [False] * 5

    def test_empty_changes_nothing(self):
        val = {"a": [1]}
        Str.empty(val)
        assert val == {"a": [1]}

    def test_empty_lets_the_text_form_error_through(self):
        with pytest.raises(RuntimeError, match="no text form"):
            Str.empty(Loud())

    def test_empty_decides_whether_a_cache_prefix_adds_a_level(self):
        assert Str.empty("") and not Str.empty("tenant")

    def test_default_needs_both_arguments(self):
        with pytest.raises(TypeError):
            Str.default("x")

    def test_default_gives_val_unchanged_or_the_default(self):
        name = " main "
        assert Str.default(name, "mysql") is name
        assert Str.default("  ", "mysql") == "mysql"
        assert Str.default(None, None) is None

    def test_default_of_connection_name_and_driver_type(self):
        assert Str.default(None, "sqlite") == "sqlite"
        assert Str.default("", "mysql") == "mysql"
        assert Str.default("SQLite", "mysql") == "SQLite"

    def test_default_of_cache_path(self):
        from Torvelo.helper import Env
        assert Str.default(None, Env.CACHE_PATH) is Env.CACHE_PATH
        assert Str.default("/srv/cache", Env.CACHE_PATH) == "/srv/cache"

    def test_default_raises_nothing_of_its_own(self):
        assert Str.default(Str, 1) is Str

    def test_startswith_enforces_text_arguments(self):
        with pytest.raises(TypeError, match=arg_error("txt", "TextSubtype")):
            Str.startswith(TextSubtype("INSERT"), "INSERT")

    def test_startswith_false_for_empty_arguments(self):
        assert not Str.startswith(None, "INSERT") and not Str.startswith("INSERT", "  ")

    @pytest.mark.parametrize("sql, writes", [
        ("INSERT INTO t VALUES (1)", ["INSERT"]),
        ("update t set a = 1", ["UPDATE"]),
        ("Delete FROM t", ["DELETE"]),
        ("replace into t values (1)", ["REPLACE"]),
        ("SELECT 1", []),
        (" INSERT INTO t", []),
        ("\nUPDATE t", []),
        ("", []),
        (None, []),
    ])
    def test_startswith_recognises_write_statements(self, sql, writes):
        words = "INSERT UPDATE DELETE REPLACE".split()
        assert [w for w in words if Str.startswith(sql, w)] == writes

    def test_startswith_literal_without_ignore_case(self):
        assert Str.startswith("INSERT", "INS", False) and not Str.startswith("insert", "INS", False)


class TestAgainstTheInterpreterExhaustively:
    def test_blank_is_what_strip_removes(self):
        chars = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
        assert [c for c in chars if Str.empty(c)] == [c for c in chars if c.strip() == ""]

    def test_ascii_prefixes_ignoring_case(self):
        printable = [chr(c) for c in range(33, 127)]
        for p in printable:
            try:
                pattern = re.compile(p + "x", re.IGNORECASE)
            except re.error:
                continue
            for t in printable:
                expected = pattern.match(t + "X") is not None
                assert Str.startswith(t + "X", p + "x") is expected, (t, p)
