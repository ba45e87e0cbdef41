import collections
import copy

import pytest

from Torvelo.database.query.raw import Raw


@pytest.mark.parametrize("value, text", [
    ("a + 1", "a + 1"),
    ("", ""),
    (None, "None"),
])
def test_value_and_text_form(value, text):
    raw = Raw(value)
    assert raw.getValue() == value
    assert str(raw) == text
    assert "%s" % raw == text


class Values(list):
    pass


Pair = collections.namedtuple("Pair", "a b")


@pytest.mark.parametrize("bind", [None, {"id": 1}, [1, 2], (1, 2), Values([1]), Pair(1, 2)])
def test_bind_is_handed_out_as_stored(bind):
    raw = Raw("id = ?", bind)
    assert raw.getBind() is bind


@pytest.mark.parametrize("bind", [5, "x", {1, 2}])
def test_bind_of_another_type_is_refused_by_get_bind(bind):
    raw = Raw("x", bind=bind)
    with pytest.raises(TypeError, match=r"^Expected dict, got %s$" % type(bind).__name__):
        raw.getBind()
    assert raw._Raw__bind is bind


class TextSubtype(str):
    pass


@pytest.mark.parametrize("value, got", [(5, "int"), (b"x", "bytes"), (TextSubtype("x"), "TextSubtype")])
def test_value_must_be_exactly_text(value, got):
    with pytest.raises(TypeError) as err:
        Raw(value)
    assert str(err.value) == "Argument 'value' has incorrect type (expected str, got %s)" % got


def test_class_attributes_and_private_state():
    assert Raw._Raw__value == "" and Raw._Raw__bind is None
    raw = Raw("x", {"a": 1})
    assert vars(raw) == {"_Raw__value": "x", "_Raw__bind": {"a": 1}}


def test_identity_semantics():
    a, b = Raw("x"), Raw("x")
    assert a != b and a == a
    assert len({a, b}) == 2


def test_deepcopy_keeps_value_and_copies_bind():
    bind = {"ids": [1, 2]}
    raw = Raw("id IN :ids", bind)
    clone = copy.deepcopy(raw)
    assert type(clone) is Raw and clone is not raw
    assert clone.getValue() == "id IN :ids"
    assert clone.getBind() == bind and clone.getBind() is not bind


def test_keyword_arguments_and_arity():
    assert Raw(value="x", bind=[1]).getBind() == [1]
    with pytest.raises(TypeError):
        Raw()
    with pytest.raises(TypeError):
        Raw("x", None, 1)


def test_is_a_plain_python_class():
    assert type(Raw) is type
    assert Raw.__module__ == "Torvelo.database.query.raw"

    class Sub(Raw):
        def getValue(self):
            return "sub:" + super().getValue()

    assert Sub("x").getValue() == "sub:x"


@pytest.mark.parametrize("name, signature", [
    ("__init__", "__init__(self, value: str, bind=None)"),
    ("getValue", "getValue(self) -> str"),
    ("getBind", "getBind(self) -> dict"),
    ("__str__", "__str__(self)"),
])
def test_declared_signature_shows_in_help(name, signature):
    assert vars(Raw)[name].__doc__ == signature
