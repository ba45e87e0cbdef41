import builtins
import datetime
import decimal
import json

import pytest

from Torvelo.helper import _human
from Torvelo.helper._human import Human
from Torvelo.helper._json import Json
from Torvelo.helper._vosk import Str

KB, MB, GB = 1024, 1048576, 1073741824


class Text(str):
    pass


@pytest.mark.parametrize("val, unit, precision, expected", [
    (0, None, 2, "0 Bytes"),
    (500, None, 2, "500 Bytes"),
    (1023, None, 2, "1023 Bytes"),
    (1024, None, 2, "1.00 KB"),
    (1536, None, 2, "1.50 KB"),
    (1536, None, 3, "1.500 KB"),
    (1536, None, 0, "1 KB"),
    (2047, None, 2, "2.00 KB"),
    (2047, None, 0, "1 KB"),
    (MB - 1, None, 2, "1024.00 KB"),
    (MB, None, 2, "1.00 MB"),
    (GB - 1, None, 2, "1024.00 MB"),
    (5 * GB, None, 2, "5.00 GB"),
    (2048 * GB, None, 2, "2048.00 GB"),
    (1536, "mb", 2, "0.00 MB"),
    (1536, "b", 2, "1536.00 Bytes"),
    (500, "B", 0, "500 Bytes"),
    (3 * GB, "Kb", 1, "3145728.0 KB"),
    (1536, Text("kb"), 2, "1.50 KB"),
    (1536, "TB", 2, "1.50 KB"),
    (1536, "", 2, "1.50 KB"),
    (1536, True, 2, "1.50 KB"),
    (1536, False, 2, "1.50 KB"),
    (1536, 1024, 2, "1.50 KB"),
    (-2048, None, 2, "-2048 Bytes"),
    (-2048, "KB", 2, "-2.00 KB"),
    (-2048, "KB", 0, "-2 KB"),
    (3.7, None, 2, "3 Bytes"),
    (1536.0, None, 2, "1.50 KB"),
    (decimal.Decimal("1536"), None, 2, "1.50 KB"),
    (decimal.Decimal("1023.9"), None, 2, "1023 Bytes"),
    (1536, None, 1.9, "1.5 KB"),
    (1536, None, "1", "1.5 KB"),
    (1536, None, True, "1.5 KB"),
    (500, None, -1, "500 Bytes"),
    (1536, None, -1, "1 KB"),
    (1535, "KB", 0, "1 KB"),
    (1535, "KB", 2, "1.50 KB"),
])
def test_disk_usage(val, unit, precision, expected):
    result = Human.diskUsage(val, unit=unit, precision=precision)
    assert result == expected and type(result) is str


def test_disk_usage_defaults_and_positional_arguments():
    assert Human.diskUsage(1536) == "1.50 KB"
    assert Human.diskUsage(1536, "KB", 1) == "1.5 KB"
    assert Human.diskUsage(val=MB) == "1.00 MB"


@pytest.mark.parametrize("val, unit, precision, error", [
    (None, None, 2, TypeError),
    ("1536", None, 2, TypeError),
    (None, "KB", 2, TypeError),
    ("1536", "KB", 2, TypeError),
    (1536, ["KB"], 2, TypeError),
    (1536, {"KB": 1}, 2, TypeError),
    (1536, None, "two", ValueError),
    (1536, None, None, TypeError),
    pytest.param(1536, None, 10 ** 5000, ValueError, id="precision-too-long-to-write"),
])
def test_disk_usage_errors(val, unit, precision, error):
    with pytest.raises(error):
        Human.diskUsage(val, unit, precision)


def test_disk_usage_checks_unit_before_precision_and_value():
    with pytest.raises(TypeError, match="unhashable"):
        Human.diskUsage(None, ["KB"], "two")
    with pytest.raises(ValueError):
        Human.diskUsage(None, None, "two")


@pytest.mark.parametrize("value", ["", "价格", None])
def test_pformat_passes_text_and_none(value):
    assert Human.pformat(value) is value


@pytest.mark.parametrize("value, expected", [
    (5, "5"),
    (1.5, "1.5"),
    (True, "True"),
    (frozenset(), "frozenset()"),
    (Text("sub"), "sub"),
    (datetime.date(2024, 1, 2), "2024-01-02"),
])
def test_pformat_gives_other_values_as_their_text_form(value, expected):
    result = Human.pformat(value)
    assert result == expected and type(result) is str


def test_pformat_text_form_is_exactly_text():
    class Odd:
        def __str__(self):
            return Text("odd")

    assert type(Human.pformat(Odd())) is str


class Mapping(dict):
    pass


@pytest.mark.parametrize("value, expected", [
    ([], "[]"),
    ({}, "{}"),
    ((1, 2), "[\n    1,\n    2\n]"),
    ({3}, "[\n    3\n]"),
    ({"名": "值", "n": [1, None]},
     '{\n    "名": "值",\n    "n": [\n        1,\n        null\n    ]\n}'),
    (Mapping(a=True), '{\n    "a": true\n}'),
])
def test_pformat_containers_as_indented_json(value, expected):
    assert Human.pformat(value) == expected


def test_pformat_hands_containers_to_json_encode():
    value = {"at": datetime.datetime(2024, 1, 2, 3, 4, 5), "n": decimal.Decimal("1.5")}
    assert Human.pformat(value) == json.dumps(Json.encode(value), ensure_ascii=False, indent=4)


def test_pformat_errors_of_the_encoder_reach_the_caller(monkeypatch):
    class Broken:
        @staticmethod
        def encode(value):
            return object()

    monkeypatch.setattr(_human, "Json", Broken)
    with pytest.raises(TypeError, match="not JSON serializable"):
        Human.pformat([1])


@pytest.mark.parametrize("values, options, printed", [
    ((), {}, "\n"),
    ((None,), {}, "None\n"),
    (("a", "b"), {"sep": "-"}, "a-b\n"),
    (("n =", 5), {}, "n = 5\n"),
    (("x",), {"end": ""}, "x"),
    (("x", "y"), {"sep": None, "end": None}, "x y\n"),
    (([1], {"k": "值"}), {}, '[\n    1\n] {\n    "k": "值"\n}\n'),
])
def test_pprint(capsys, values, options, printed):
    assert Human.pprint(*values, **options) is None
    assert capsys.readouterr().out == printed


def test_pprint_formats_through_the_class_it_was_called_on(capsys):
    class Shouting(Human):
        @classmethod
        def pformat(cls, obj):
            return str(obj).upper()

    Shouting.pprint("a", [1])
    assert capsys.readouterr().out == "A [1]\n"


def test_pprint_formats_everything_before_printing(capsys):
    class Picky(Human):
        @classmethod
        def pformat(cls, obj):
            if obj == "bad":
                raise ValueError(obj)
            return obj

    with pytest.raises(ValueError):
        Picky.pprint("good", "bad")
    assert capsys.readouterr().out == ""


def test_pprint_refuses_a_non_text_separator(capsys):
    with pytest.raises(TypeError):
        Human.pprint("a", "b", sep=1)


def test_module_and_class_shape():
    assert _human.Json is Json and _human.Str is Str and _human.json is json
    assert type(Human) is type and Human.__bases__ == (object,)
    assert Human.__module__ == "Torvelo.helper._human"
    assert {n for n in vars(Human) if not n.startswith("__")} == {"diskUsage", "pprint", "pformat"}


@pytest.mark.parametrize("name, signature", [
    ("diskUsage", "diskUsage(val, unit=None, precision: int = 2) -> str"),
    ("pprint", "pprint(*values, sep=' ', end='\\n')"),
    ("pformat", "pformat(obj) -> str"),
])
def test_declared_signature_shows_in_help(name, signature):
    assert getattr(Human, name).__doc__ == signature


def test_pprint_prints_with_the_builtins_modules_print(capsys, monkeypatch):
    # Code run with builtins of its own (none at all here) still prints.
    eval("Human.pprint('a', 'b', sep='-')", {"__builtins__": {}, "Human": Human})
    assert capsys.readouterr().out == "a-b\n"
    printed = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kw: printed.append((args, kw)))
    Human.pprint("a")
    assert printed == [(("a",), {"sep": " ", "end": "\n"})]
    monkeypatch.delattr(builtins, "print")
    with pytest.raises(NameError, match="^name 'print' is not defined$"):
        Human.pprint("a")
