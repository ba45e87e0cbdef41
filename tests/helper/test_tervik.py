"""Arr: container paths, ignore-case lookup, merging, flattening and search."""
import collections
import copy

import pytest

from Torvelo.helper import Arr
from Torvelo.helper import _tervik

KELVIN = "\u212a"  # KELVIN SIGN; its lower-case form is the ASCII "k"


class Dict(dict):
    pass


class Lower(str):
    """Text whose own `lower` is not the interpreter's."""

    def lower(self):
        return "custom"


def nested():
    return {"a": {"b": {"c": 1}}}


# ---------------------------------------------------------------------------
# The module and the class
# ---------------------------------------------------------------------------

OPERATIONS = ["has", "isIn", "inIgnoreCase", "set", "get", "remove", "update", "merge",
              "mergeIgnoreCase", "hasIgnoreCase", "setIgnoreCase", "getIgnoreCase",
              "removeIgnoreCase", "updateIgnoreCase", "append", "appendIgnoreCase", "dot",
              "unique", "uniqueIgnoreCase", "chunk", "search"]


def test_class_shape():
    assert type(Arr) is type and Arr.__bases__ == (object,)
    assert Arr.__module__ == "Torvelo.helper._tervik" and Arr.__qualname__ == "Arr"
    assert [name for name in vars(Arr) if not name.startswith("__")] == OPERATIONS
    assert _tervik.copy is copy


@pytest.mark.parametrize("name", OPERATIONS)
def test_binding(name):
    kind = staticmethod if name in ("chunk", "search") else classmethod
    assert isinstance(vars(Arr)[name], kind)


SIGNATURES = {
    "has": "has(arr, key, ignoreCase: bool = False) -> bool",
    "isIn": "isIn(key, arr, ignoreCase: bool = False) -> bool",
    "inIgnoreCase": "inIgnoreCase(key, arr) -> bool",
    "set": "set(arr, key=None, val=None, ignoreCase: bool = False)",
    "get": "get(arr, key, default=None, ignoreCase: bool = False)",
    "remove": "remove(arr, key, ignoreCase: bool = False)",
    "update": "update(arr, key=None, val=None, ignoreCase: bool = False)",
    "merge": "merge(arr1, arr2, ignoreCase: bool = False)",
    "mergeIgnoreCase": "mergeIgnoreCase(arr1, arr2)",
    "hasIgnoreCase": "hasIgnoreCase(arr, key) -> bool",
    "setIgnoreCase": "setIgnoreCase(arr, key=None, val=None)",
    "getIgnoreCase": "getIgnoreCase(arr, key, default=None)",
    "removeIgnoreCase": "removeIgnoreCase(arr, key)",
    "updateIgnoreCase": "updateIgnoreCase(arr, key=None, val=None)",
    "append": "append(arr, val, ignoreCase: bool = False)",
    "appendIgnoreCase": "appendIgnoreCase(arr, val)",
    "dot": "dot(arr: dict, prepend='') -> dict",
    "unique": "unique(arr, ignoreCase: bool = False)",
    "uniqueIgnoreCase": "uniqueIgnoreCase(arr)",
    "chunk": "chunk(arr, length: int) -> list",
    "search": "search(arr, val, ignoreCase: bool = True)",
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_declared_signature_shows_in_help(name):
    assert getattr(Arr, name).__doc__ == SIGNATURES[name]


def test_arguments_by_name_and_arity():
    assert Arr.get(arr={"a": 1}, key="A", default=0, ignoreCase=True) == 1
    assert Arr.isIn(arr=["x"], key="x") is True
    with pytest.raises(TypeError):
        Arr.inIgnoreCase("a")
    with pytest.raises(TypeError):
        Arr.get({}, "a", nope=1)


# ---------------------------------------------------------------------------
# has, isIn, inIgnoreCase
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, key, ignore_case, expected", [
    (None, "a", False, False),
    ("abc", "a", False, False),
    (frozenset("a"), "a", False, False),
    (5, "a", True, False),
    ({"Name": 1}, "name", False, False),
    ({"Name": 1}, "name", True, True),
    ({"Name": 1}, "NAME", True, True),
    (nested(), "a.b.c", False, True),
    (nested(), "a.b", False, True),
    (nested(), "a.b.x", False, False),
    (nested(), "a.b.c.d", False, False),
    (nested(), "A.B.C", False, False),
    (nested(), "A.B.C", True, True),
    ({"a.b": 1}, "a.b", False, True),
    ({"A.B": 1}, "a.b", True, True),
    ({"a": {"b": None}}, "a.b", False, True),
    ({"a": ["b"]}, "a.b", False, False),
    ({"a": "bc"}, "a.b", False, False),
    ({"a": None}, "a.b", True, False),
    ({"a": 1}, "a.", False, False),
    ({"a": {"": 1}}, "a.", False, True),
    ({1: "x"}, 1, False, True),
    ({1: "x"}, 1.0, True, True),
    ({"a": 1}, 1, True, False),
    (["A", "b"], "a", False, False),
    (["A", "b"], "a", True, True),
    (("A", 1), 1.0, True, True),
    ({"A", "b"}, "B", True, True),
    ({"A"}, "a", False, False),
    ({KELVIN: 1}, "K", True, True),
    ([KELVIN], "k", True, True),
    (Dict(a=1), "a", False, True),
    ({"x": Dict(b=1)}, "x.b", False, True),
    ({Lower("Q"): 1}, "custom", True, True),
])
def test_has(arr, key, ignore_case, expected):
    before = copy.deepcopy(arr)
    assert Arr.has(arr, key, ignore_case) is expected
    assert arr == before


@pytest.mark.parametrize("arr, key", [
    ([["a"]], "a"),        # a list cannot go into a set
    ({"a": 1}, ["a"]),     # nor can a list key
])
@pytest.mark.parametrize("ignore_case", [False, True])
def test_has_unhashable_raises(arr, key, ignore_case):
    with pytest.raises(TypeError, match="unhashable"):
        Arr.has(arr, key, ignore_case)


def test_has_path_errors_count_as_missing():
    class Angry(str):
        def lower(self):
            raise RuntimeError("boom")

    assert Arr.has({"a": {Angry("b"): 1}}, "a.b", True) is False


def test_is_in_takes_the_key_first():
    assert Arr.isIn("a", ["a"]) is True
    assert Arr.isIn("A", ["a"]) is False
    assert Arr.isIn("A", ["a"], True) is True
    assert Arr.inIgnoreCase("A", ["a"]) is True
    assert Arr.inIgnoreCase("x.Y", {"X": {"y": 0}}) is True


# ---------------------------------------------------------------------------
# get
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, key, ignore_case, expected", [
    (None, "a", False, "d"),
    ("abc", "a", True, "d"),
    (frozenset("a"), "a", False, "d"),
    ({"a": {"b": 1}}, "a.b", False, 1),
    ({"a": {"b": 1}}, "a.c", False, "d"),
    ({"a": {"b": 1}}, "a.b.c", False, "d"),
    ({"a": {"b": None}}, "a.b", False, None),
    ({"a": ["x"]}, "a.0", False, "d"),
    ({"a.b": 1, "a": {"b": 2}}, "a.b", False, 1),
    ({"db.Users": 1}, "db.Users", True, 1),
    ({"db.Users": 1}, "DB.USERS", True, 1),
    ({"Union": {"Type": "ALL"}}, "union.type", True, "ALL"),
    ({"Union": {"Type": "ALL"}}, "union.type", False, "d"),
    ({"name": 1, "Name": 2}, "NAME", True, 1),
    ({"Name": 2, "NAME": 3}, "name", True, 2),
    ({"Name": 2, "name": 3}, "NAME", True, 3),
    ({1: "one"}, 1, True, "one"),
    ({1: "one"}, 2, False, "d"),
    ({"1": "one"}, 1, False, "d"),
    ({KELVIN: 1}, "K", True, 1),
    ({"stra\u00dfe": 1}, "STRASSE", True, "d"),
    ({"\u03a3\u0391": 1}, "\u03c3\u03b1", True, 1),
    ({Lower("X"): 1}, Lower("y"), True, 1),
    (["A", "a", "b"], "A", True, ["A", "a"]),
    (["A", "a", "b"], "A", False, ["A"]),
    (["A", "a", "b"], "x", True, "d"),
    (("a", 1, 1.0, True), 1, False, [1, 1.0, True]),
    ({"A", "a", "b"}, "a", True, {"A", "a"}),
    ({"b"}, "a", True, "d"),
])
def test_get(arr, key, ignore_case, expected):
    before = copy.deepcopy(arr)
    assert Arr.get(arr, key, "d", ignore_case) == expected
    assert arr == before


def test_get_returns_the_stored_object():
    inner = {"x": [1]}
    arr = {"Outer": {"inner": inner}}
    assert Arr.get(arr, "Outer.inner") is inner
    assert Arr.get(arr, "outer.INNER", ignoreCase=True) is inner
    assert Arr.get(arr, "Outer.inner.x") is inner["x"]


def test_get_on_a_sequence_returns_a_new_list_of_the_elements_themselves():
    a, b = [1], [1]
    arr = (a, b)
    found = Arr.get(arr, [1])
    assert type(found) is list and found[0] is a and found[1] is b


def test_get_unhashable_key_on_a_mapping_raises():
    with pytest.raises(TypeError):
        Arr.get({"a": 1}, ["a"])


def test_get_does_not_make_entries_in_a_defaultdict():
    arr = collections.defaultdict(dict, a={"b": 1})
    assert Arr.get(arr, "x.y", "d") == "d"
    assert Arr.getIgnoreCase(arr, "A.B") == 1
    assert list(arr) == ["a"]


def test_get_follows_the_mapping_order_of_an_ordered_dict():
    arr = collections.OrderedDict([("Key", 1), ("KEY", 2)])
    arr.move_to_end("Key")
    assert Arr.getIgnoreCase(arr, "kEy") == 2


# ---------------------------------------------------------------------------
# set
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, args, expected", [
    ([], ("x",), ["x"]),
    (["x"], ("x",), ["x"]),
    (["old"], ("old", "new"), ["old", "new"]),
    (["a", "old"], ("a", "new"), ["a", "old", "new"]),
    (["A", "a"], ("a", None, True), ["a", "a"]),
    (["b", "A"], ("a", None, True), ["b", "a"]),
    (["A", "a"], ("a",), ["A", "a"]),
    ([1, 1.0], (True,), [True, 1.0]),
    ({"A"}, ("a", None, True), {"A"}),
    ({"A"}, ("a",), {"A", "a"}),
    ({1}, (2, 3), {1, 3}),
    ({}, ("a.b.c", 1), {"a": {"b": {"c": 1}}}),
    ({"a": 5}, ("a.b", 1), {"a": {"b": 1}}),
    ({"a": {"x": 0}}, ("a.b", 1), {"a": {"x": 0, "b": 1}}),
    ({"a.b": 1}, ("a.b", 2), {"a.b": 2}),
    ({}, ("a..b", 1), {"a": {"": {"b": 1}}}),
    ({}, (3, 1), {}),
    ({3: 0}, (3, 1), {3: 1}),
    ({}, ("k", None), {"k": None}),
    ({"NAME": 1}, ("Name", 2, True), {"NAME": 2, "Name": 2}),
    ({"NAME": 1, "x": 0}, ("Name", 2), {"NAME": 1, "x": 0, "Name": 2}),
    ({"A": {"x": 1}}, ("a.y", 2), {"A": {"x": 1}, "a": {"y": 2}}),
    ({"A": {"x": 1}}, ("a.y", 2, True), {"A": {"x": 1, "y": 2}}),
    ({"a": {"B": 1}}, ("a.b", 2, True), {"a": {"B": 1, "b": 2}}),
    ({"A": 1, "a": {"x": 0}}, ("a.y", 2, True), {"A": 1, "a": {"x": 0, "y": 2}}),
    ({"A": 1}, ("a.y", 2, True), {"A": 1, "a": {"y": 2}}),
    ({"a": {"b": 1}}, ("A.B", 2, True), {"a": {"b": 1, "B": 2}}),
])
def test_set(arr, args, expected):
    assert Arr.set(arr, *args) is None
    assert arr == expected


def test_set_keeps_mapping_key_order():
    arr = {"Name": 0, "x": 1, "NAME": 0}
    Arr.set(arr, "name", 5, True)
    assert list(arr.items()) == [("Name", 5), ("x", 1), ("NAME", 5), ("name", 5)]


def test_set_union_keys_under_ignore_case():
    arr = {}
    Arr.set(arr, "union.type", "ALL", True)
    Arr.set(arr, "UNION.TYPE", "X", True)
    assert arr == {"union": {"type": "ALL", "TYPE": "X"}}


@pytest.mark.parametrize("arr", [None, "text", 5, (1, 2), frozenset([1])])
def test_set_on_an_unhandled_kind_returns_it(arr):
    assert Arr.set(arr, "a", 1) is arr


def test_set_stores_the_value_itself():
    val = {"deep": []}
    arr = {}
    Arr.set(arr, "a.b", val)
    assert arr["a"]["b"] is val


def test_set_on_a_dict_subtype_goes_through_its_own_item_assignment():
    class Recording(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, ("seen", value))

    arr = Recording()
    Arr.set(arr, "a.b", 1)
    assert arr == {"a": ("seen", {"b": 1})}


# ---------------------------------------------------------------------------
# remove
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, key, ignore_case, expected", [
    (["a", "A", "b", "a"], "a", True, ["b"]),
    (["a", "A", "b", "a"], "a", False, ["A", "b"]),
    ({"a", "A", "b"}, "A", True, {"b"}),
    ({"a", "A"}, "A", False, {"a"}),
    ({"Name": 1, "NAME": 2, "x": 3}, "name", True, {"x": 3}),
    ({"name": 1, "NAME": 2}, "Name", True, {"NAME": 2}),
    ({"name": 1}, "Name", False, {"name": 1}),
    ({"a": {"b": 1, "c": 2}}, "a.b", False, {"a": {"c": 2}}),
    ({"a": {"b": 1}}, "a.x", False, {"a": {"b": 1}}),
    ({"A": {"B": 1, "b": 2}}, "a.b", True, {"A": {"b": 2}}),
    ({"a.b": 1, "a": {"b": 2}}, "a.b", False, {"a": {"b": 2}}),
    ({"A.B": 1, "a": {"b": 2}}, "a.b", True, {"a": {"b": 2}}),
    ({"a": "xyz"}, "a.b", False, {"a": "xyz"}),
    ({"a": ["x"]}, "a.b", False, {"a": ["x"]}),
    ({1: "x", "1": "y"}, 1, True, {"1": "y"}),
])
def test_remove(arr, key, ignore_case, expected):
    assert Arr.remove(arr, key, ignore_case) is None
    assert arr == expected


@pytest.mark.parametrize("arr", [None, "text", (1, 2), frozenset([1])])
def test_remove_on_an_unhandled_kind_changes_nothing(arr):
    before = copy.copy(arr)
    assert Arr.remove(arr, 1) is None
    assert arr == before


@pytest.mark.parametrize("arr, key, ignore_case, error", [
    ({"a": 5}, "a.b", False, TypeError),
    ({"a": None}, "a.b", False, TypeError),
    ({"a": ["b"]}, "a.b", False, TypeError),
    ({"a": "b"}, "a.b", False, TypeError),
    ({"a": 5}, "a.b", True, AttributeError),
    ({"a": ["b"]}, "a.b", True, AttributeError),
])
def test_remove_path_through_a_value_that_is_not_a_mapping_raises(arr, key, ignore_case, error):
    with pytest.raises(error):
        Arr.remove(arr, key, ignore_case)


# ---------------------------------------------------------------------------
# update
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, args, expected", [
    ({"a": {"x": 1}}, ("a", {"y": 2}), {"a": {"x": 1, "y": 2}}),
    ({"a": {"x": 1}}, ("a", {"X": 3}, True), {"a": {"x": 1, "X": 3}}),
    ({"A": {"x": 1}}, ("a", {"y": 2}, True), {"A": {"x": 1, "y": 2}}),
    ({"a": {"b": {"x": 1}}}, ("a.b", {"x": 2}), {"a": {"b": {"x": 2}}}),
    ({}, ("a.b", {"y": 2}), {"a": {"b": {"y": 2}}}),
    ({"a": 1}, ("a", {"y": 2}), {"a": {"y": 2}}),
    ({"a": 1}, ("a", 5), {"a": 1}),
    (["A"], (["a", "b", "B"], None, True), ["A", "b"]),
    (["A"], (["a", "b", "B"],), ["A", "a", "b", "B"]),
    (["A"], (None, ("x", "y")), ["A", "x", "y"]),
    (["A"], ("xy",), ["A"]),
    (["A"], ("x", "y"), ["A"]),
    ({1}, ([2, 3],), {1, 2, 3}),
    ({"A"}, (["a", "b", "B"], None, True), {"A", "b"}),
    ({"A"}, (["a"],), {"A", "a"}),
])
def test_update(arr, args, expected):
    assert Arr.update(arr, *args) is None
    assert arr == expected


def test_update_changes_the_held_mapping_in_place():
    inner = {"x": 1}
    arr = {"a": inner}
    Arr.update(arr, "a", {"y": 2})
    assert arr["a"] is inner and inner == {"x": 1, "y": 2}


def test_update_of_a_list_with_itself_doubles_it():
    arr = [1, 2]
    Arr.update(arr, arr)
    assert arr == [1, 2, 1, 2]


@pytest.mark.parametrize("arr", [None, "text", (1,), frozenset([1])])
def test_update_on_an_unhandled_kind_changes_nothing(arr):
    before = copy.copy(arr)
    assert Arr.update(arr, [1]) is None
    assert arr == before


def test_update_unhashable_under_ignore_case_raises():
    with pytest.raises(TypeError):
        Arr.update([], [[1]], ignoreCase=True)


# ---------------------------------------------------------------------------
# merge
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr1, arr2, ignore_case, expected", [
    (None, {"a": 1}, False, None),
    ({"a": 1}, None, False, None),
    ({"a": {"x": 1, "y": 2}}, {"a": {"y": 3}, "b": 4}, False, {"a": {"x": 1, "y": 3}, "b": 4}),
    ({"a": [1, 2]}, {"a": [3]}, False, {"a": [3]}),
    ({1: "x"}, {}, False, {"1": "x"}),
    ({"a": {}}, {"b": 1}, False, {"b": 1}),
    ({"a": {"x": 1}}, {"A": {"y": 2}}, False, {"a": {"x": 1}, "A": {"y": 2}}),
    ({"a": {"x": 1}}, {"A": {"y": 2}}, True, {"a": {"x": 1, "y": 2}}),
    ({"Name": 1}, {"NAME": 2}, True, {"Name": 2, "NAME": 2}),
    ([1, 2], [2, 3], False, [1, 2, 2, 3]),
    (["A", "b"], ["a", "B", "c"], True, ["A", "b", "c"]),
    ((1,), [2], False, (1, 2)),
    ([], (1,), False, (1,)),
    (set(), [1], False, [1]),
    ({1}, [1, 2], False, {1, 2}),
    ([], [], False, None),
    ({"a": 1}, [1], False, [1]),
    ([1], {"a": 1}, False, [1]),
    ("ab", [1], False, [1]),
])
def test_merge(arr1, arr2, ignore_case, expected):
    before = copy.deepcopy((arr1, arr2))
    result = Arr.merge(arr1, arr2, ignore_case)
    assert result == expected and type(result) is type(expected)
    assert (arr1, arr2) == before


def test_merge_keeps_leaves_and_copies_a_first_sequence():
    leaf = [1]
    assert Arr.merge({"a": leaf}, {"b": 2})["a"] is leaf
    first, item = [[1]], [2]
    merged = Arr.merge(first, [item])
    assert merged[0] == first[0] and merged[0] is not first[0] and merged[1] is item


def test_merge_ignore_case():
    assert Arr.mergeIgnoreCase(["A", "b"], ["a", "B", "c"]) == ["A", "b", "c"]


@pytest.mark.parametrize("arr1, arr2", [(Dict(a=1), {"b": 1}), ({"a": 1}, Dict(b=1))])
def test_merge_of_a_dict_subtype_raises_the_type_error_of_dot(arr1, arr2):
    with pytest.raises(TypeError, match=r"^Argument 'arr' has incorrect type \(expected dict, got Dict\)$"):
        Arr.merge(arr1, arr2)


# ---------------------------------------------------------------------------
# dot
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, prepend, expected", [
    ({"a": {"b": 1, "c": {"d": 2}}, "e": 3}, "", {"a.b": 1, "a.c.d": 2, "e": 3}),
    ({"a": 1}, "x", {"xa": 1}),
    ({"a": 1}, None, {"Nonea": 1}),
    ({1: {2: 3}}, 0, {"01.2": 3}),
    ({"a": {}}, "", {}),
    ({"a": {"b": 1}, "a.b": 2}, "", {"a.b": 2}),
    ({"a": [{"b": 1}]}, "", {"a": [{"b": 1}]}),
    ({}, "", {}),
    (None, "", AttributeError("'NoneType' object has no attribute 'items'")),
    ([("a", 1)], "", TypeError("Argument 'arr' has incorrect type (expected dict, got list)")),
    (Dict(a=1), "", TypeError("Argument 'arr' has incorrect type (expected dict, got Dict)")),
    ({"a": Dict(b=1)}, "", TypeError("Argument 'arr' has incorrect type (expected dict, got Dict)")),
])
def test_dot(arr, prepend, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as err:
            Arr.dot(arr, prepend)
        assert str(err.value) == str(expected)
    else:
        result = Arr.dot(arr, prepend)
        assert result == expected and list(result) == list(expected)


def test_dot_default_prefix_and_leaves_by_reference():
    leaf = [1]
    assert Arr.dot({"a": {"b": leaf}})["a.b"] is leaf


# ---------------------------------------------------------------------------
# unique
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, ignore_case, expected", [
    ([3, 1, 3, 2, 1], False, [3, 1, 2]),
    (("a", "A"), False, ("a", "A")),
    (["a", "A", "b"], True, ["a", "b"]),
    ({"Key": 1, "key": 2}, False, {"Key": 1}),
    ([1, 1.0, True], False, [1]),
    ([[1], [1], [2]], False, [[1], [2]]),
    (("b", "B", "a"), True, ("b", "a")),
    ("abca", False, "['a', 'b', 'c']"),
    ([], False, []),
])
def test_unique(arr, ignore_case, expected):
    result = Arr.unique(arr, ignore_case)
    assert result == expected and type(result) is type(expected)


def test_unique_keeps_deep_copies_and_mapping_values():
    item = [1]
    assert Arr.unique([item])[0] is not item
    value = [1]
    kept = Arr.unique(collections.OrderedDict(a=value, A=2))
    assert type(kept) is collections.OrderedDict and kept["a"] is value


@pytest.mark.parametrize("arr, error", [(None, "'NoneType' object is not iterable"), (5, "'int' object")])
def test_unique_of_something_not_iterable_raises(arr, error):
    with pytest.raises(TypeError, match=error):
        Arr.unique(arr)


def test_unique_ignore_case():
    assert Arr.uniqueIgnoreCase(["a", "A", "b"]) == ["a", "b"]


# ---------------------------------------------------------------------------
# chunk, search
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, length, expected", [
    ([1, 2, 3, 4, 5], 2, [[1, 2], [3, 4], [5]]),
    ([1, 2], 5, [[1, 2]]),
    ([1, 2], 2 ** 80, [[1, 2]]),
    ((1, 2, 3), True, [[1], [2], [3]]),
    (None, 2, []),
    ([], 0, []),
    ([1, 2], -1, []),
    ({"a": 1, "b": 2}, 1, [["a"], ["b"]]),
    ("abc", 2, [["a", "b"], ["c"]]),
])
def test_chunk(arr, length, expected):
    assert Arr.chunk(arr, length) == expected


def test_chunk_pieces_are_deep_copies():
    item = [1]
    assert Arr.chunk([item], 1)[0][0] is not item


@pytest.mark.parametrize("arr, length, error, message", [
    ([1], 0, ValueError, "range() arg 3 must not be zero"),
    ([1], 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ([1], "2", TypeError, "'str' object cannot be interpreted as an integer"),
    (5, 1, TypeError, "object of type 'int' has no len()"),
])
def test_chunk_errors(arr, length, error, message):
    with pytest.raises(error) as err:
        Arr.chunk(arr, length)
    assert str(err.value) == message


@pytest.mark.parametrize("args, expected", [
    ((["a", "B"], "b"), 1),
    ((["a", "B"], "b", False), None),
    (({"k": "Yes"}, "YES"), "k"),
    ((["a"], "a"), 0),
    ((("x", 2.0), 2), 1),
    (({"a"}, "a"), None),
    ((None, "a"), None),
    (("abc", "a"), None),
    (([float("nan")], float("nan")), None),
])
def test_search(args, expected):
    assert Arr.search(*args) == expected


class Yes:
    def __eq__(self, other):
        return True


class No:
    def __eq__(self, other):
        return False


@pytest.mark.parametrize("ignore_case", [False, True])
def test_search_asks_the_probe_first(ignore_case):
    assert Arr.search([Yes()], No(), ignore_case) is None
    assert Arr.search(["X"], Yes(), ignore_case) == 0
    assert Arr.search([No(), "x"], Yes(), ignore_case) == 0


# ---------------------------------------------------------------------------
# append and the forwarding forms
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arr, val, ignore_case, expected", [
    ([1], 2, False, [1, 2]),
    ([1, 2], 2, False, [1, 2]),
    (["A"], "a", False, ["A", "a"]),
    (["A"], "a", True, ["a"]),
    ({"a"}, "b", False, {"a", "b"}),
    ({}, "k", False, {"k": None}),
])
def test_append(arr, val, ignore_case, expected):
    assert Arr.append(arr, val, ignore_case) is None
    assert arr == expected


@pytest.mark.parametrize("call, expected", [
    (lambda: Arr.hasIgnoreCase({"A": 1}, "a"), True),
    (lambda: Arr.getIgnoreCase({"A": 1}, "a"), 1),
    (lambda: Arr.getIgnoreCase({"A": 1}, "b", 0), 0),
    (lambda: Arr.setIgnoreCase({"A": 1}, "a", 2), None),
    (lambda: Arr.removeIgnoreCase({"A": 1}, "a"), None),
    (lambda: Arr.updateIgnoreCase({"A": {}}, "a", {"x": 1}), None),
    (lambda: Arr.appendIgnoreCase(["A"], "a"), None),
])
def test_ignore_case_forms(call, expected):
    assert call() == expected


def recording(name, calls, result):
    def op(cls, *args, **kwargs):
        calls.append((name, args, kwargs))
        return result
    return classmethod(op)


# (operation, its arguments, the target it forwards to, the target's
# arguments by position and by keyword, whether the target's result is
# handed back)
FORWARDS = [
    ("mergeIgnoreCase", ([1], [2]), "merge", (), {"arr1": [1], "arr2": [2], "ignoreCase": True}, True),
    ("hasIgnoreCase", ({}, "k"), "has", (), {"arr": {}, "key": "k", "ignoreCase": True}, True),
    ("setIgnoreCase", ({}, "k", 1), "set", (), {"arr": {}, "key": "k", "val": 1, "ignoreCase": True}, False),
    ("setIgnoreCase", ({},), "set", (), {"arr": {}, "key": None, "val": None, "ignoreCase": True}, False),
    ("getIgnoreCase", ({}, "k"), "get", (), {"arr": {}, "key": "k", "default": None, "ignoreCase": True}, True),
    ("removeIgnoreCase", ({}, "k"), "remove", (), {"arr": {}, "key": "k", "ignoreCase": True}, False),
    ("updateIgnoreCase", ({}, "k", 1), "update", (), {"arr": {}, "key": "k", "val": 1, "ignoreCase": True}, False),
    ("uniqueIgnoreCase", ([1],), "unique", (), {"arr": [1], "ignoreCase": True}, True),
    ("appendIgnoreCase", ([], "v"), "setIgnoreCase", ([], "v"), {}, False),
    ("append", ([], "v"), "set", ([], "v"), {"ignoreCase": False}, False),
    ("append", ([], "v", 7), "set", ([], "v"), {"ignoreCase": 7}, False),
    ("isIn", ("k", []), "has", (), {"arr": [], "key": "k", "ignoreCase": False}, True),
    ("inIgnoreCase", ("k", []), "has", (), {"arr": [], "key": "k", "ignoreCase": True}, True),
]


@pytest.mark.parametrize("name, args, target, t_args, t_kwargs, hands_back", FORWARDS)
def test_forwarding_goes_through_the_class_called(name, args, target, t_args, t_kwargs, hands_back):
    calls = []
    sub = type("Sub", (Arr,), {target: recording(target, calls, "RESULT")})
    result = getattr(sub, name)(*args)
    assert calls == [(target, t_args, t_kwargs)]
    assert result == ("RESULT" if hands_back else None)


def spying(calls, *names):
    """A subclass of Arr whose `names` record their calls and then do Arr's work."""
    def make(name):
        def op(cls, *args, **kwargs):
            calls.append((name, args, kwargs))
            return getattr(super(sub, cls), name)(*args, **kwargs)
        return classmethod(op)
    sub = type("Spy", (Arr,), {name: make(name) for name in names})
    return sub


def test_set_on_a_list_asks_has_by_position():
    calls = []
    lst = ["a"]
    spying(calls, "has").set(lst, "A", None, True)
    assert calls == [("has", (lst, "A", True), {})] and lst == ["A"]


def test_update_on_a_mapping_asks_get_then_set():
    calls = []
    arr = {"a": 1}
    spying(calls, "get", "set").update(arr, "a", {"x": 1}, 0)
    assert calls == [("get", (arr, "a"), {"ignoreCase": 0}), ("set", (arr, "a", {"x": 1}, 0), {})]


def test_merge_of_mappings_uses_dot_and_set():
    calls = []
    spy = spying(calls, "dot", "set")
    assert spy.merge({"a": {"b": 1}}, {"c": 2}) == {"a": {"b": 1}, "c": 2}
    assert calls[0] == ("dot", ({"a": {"b": 1}},), {})
    assert calls[1] == ("dot", (), {"arr": {"b": 1}, "prepend": "a."})
    assert calls[2] == ("dot", ({"c": 2},), {})
    assert [c for c in calls if c[0] == "set"][0][2] == {"ignoreCase": False}


def test_merge_of_sequences_uses_update():
    calls = []
    spying(calls, "update").merge([1], (2,), True)
    assert calls == [("update", ([1, 2], (2,)), {"ignoreCase": True})]


def test_an_override_in_a_subclass_changes_the_ignore_case_form():
    class Loud(Arr):
        @classmethod
        def get(cls, arr, key, default=None, ignoreCase=False):
            return ("loud", super().get(arr, key, default, ignoreCase))

    assert Loud.getIgnoreCase({"A": 1}, "a") == ("loud", 1)
    assert Loud.update({"a": {}}, "a", {"x": 1}) is None


def test_replacing_an_operation_on_arr_itself_is_honoured(monkeypatch):
    monkeypatch.setattr(Arr, "has", classmethod(lambda cls, arr, key, ignoreCase=False: "patched"))
    assert Arr.isIn("a", ["a"]) == "patched"


# ---------------------------------------------------------------------------
# What the query, metadata, driver and cache code relies on
# ---------------------------------------------------------------------------

class TestWhatCallersRelyOn:
    def test_in_ignore_case_finds_a_whole_dotted_key_before_a_path(self):
        cache = {"Shop.Users": {"id": "int"}}
        assert Arr.inIgnoreCase("shop.users", cache) is True
        assert Arr.inIgnoreCase("SHOP.USERS", {"shop": {"users": 1}}) is True
        assert Arr.inIgnoreCase("shop.orders", cache) is False
        assert Arr.inIgnoreCase("x", None) is False
        assert cache == {"Shop.Users": {"id": "int"}}

    def test_get_ignore_case_prefers_the_lower_case_key_then_mapping_order(self):
        row = {"ID": 1, "Id": 2, "id": 3}
        assert Arr.getIgnoreCase(row, "iD") == 3
        del row["id"]
        assert Arr.getIgnoreCase(row, "iD") == 1

    def test_get_ignore_case_returns_the_cached_record_itself(self):
        record = {"fields": ["id"], "type": {"id": "int"}}
        cache = {"shop.Users": record}
        assert Arr.getIgnoreCase(cache, "SHOP.users") is record
        assert Arr.getIgnoreCase(record, "TYPE.ID") == "int"
        assert Arr.getIgnoreCase(record, "type.id.x") is None
        assert Arr.getIgnoreCase(None, "a", "d") == "d"
        assert Arr.getIgnoreCase({5: "five"}, 5) == "five"

    def test_get_ignore_case_reads_settings_by_keyword(self):
        config = {"prefix": "t_", "Database": {"Name": "shop"}}
        assert Arr.getIgnoreCase(config, key="PREFIX", default="") == "t_"
        assert Arr.getIgnoreCase(config, key="database.name", default="") == "shop"
        assert Arr.getIgnoreCase(config, key="charset", default="utf8") == "utf8"

    def test_set_ignore_case_on_a_list_appends_or_replaces_in_place(self):
        names = ["shop.Users"]
        assert Arr.setIgnoreCase(names, "shop.orders") is None
        assert Arr.setIgnoreCase(names, "SHOP.USERS") is None
        assert names == ["SHOP.USERS", "shop.orders"]

    def test_append_ignore_case_lists_each_name_once(self):
        tables = []
        for name in ["users", "Orders", "USERS", "orders"]:
            assert Arr.appendIgnoreCase(tables, name) is None
        assert tables == ["USERS", "orders"]

    @pytest.mark.parametrize("collection, value, expected", [
        ([1, 2], 3, [1, 2, 3]),
        ([1, 2], 2.0, [1, 2.0]),
        ({1, 2}, 3, {1, 2, 3}),
        ({1, 2}, 2.0, {1, 2}),
    ])
    def test_set_adds_to_a_pushed_collection_in_place(self, collection, value, expected):
        same = collection
        assert Arr.set(collection, value) is None
        assert collection is same and repr(collection) == repr(expected)

    @pytest.mark.parametrize("collection, value", [([1], [2]), ([[1]], 2), ({1}, {"a": 1})])
    def test_set_of_something_unhashable_raises_and_leaves_the_collection(self, collection, value):
        before = copy.deepcopy(collection)
        with pytest.raises(TypeError):
            Arr.set(collection, value)
        assert collection == before


# ---------------------------------------------------------------------------
# Hostile values: cycles, deep nesting, failing hashes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("stack_size", [None, 64 * 1024], ids=["main-thread", "small-stack-thread"])
@pytest.mark.parametrize("shape", ["holds-itself", "deeply-nested"])
def test_flattening_what_never_ends_raises_recursion_error(shape, stack_size, run_python):
    # The values are built, and dropped, in the main thread: the interpreter
    # itself cannot free a mapping nested 100,000 deep on a 64 KiB stack.
    done = run_python(f"""
        import threading
        from Torvelo.helper import Arr

        def value():
            top = {{}}
            if {shape!r} == "holds-itself":
                top["a"] = top
                return top
            node = top
            for _ in range(100000):
                node["a"] = {{}}
                node = node["a"]
            return top

        values = [value() for _ in range(4)]
        calls = [
            lambda: Arr.dot(values[0]),
            lambda: Arr.merge(values[1], {{"b": 1}}),
            lambda: Arr.merge({{"b": 1}}, values[2]),
            lambda: Arr.mergeIgnoreCase(values[3], {{"B": 1}}),
        ]

        def run():
            for call in calls:
                try:
                    call()
                    print("returned")
                except RecursionError as error:
                    print(type(error).__name__, error)
            print(Arr.dot({{"a": {{"b": {{"c": 1}}}}}}))  # still usable afterwards

        if {stack_size!r}:
            threading.stack_size({stack_size!r})
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        del calls, values
        print("survived")
        """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-2:] == ["{'a.b.c': 1}", "survived"]
    assert lines[:-2] == ["RecursionError maximum recursion depth exceeded while flattening a mapping"] * 4


class UnhashableKeys(dict):
    """A mapping whose key listing hands out a key that cannot be hashed."""

    def keys(self):
        return [["x"]]


class PythonHash:
    """A key whose hash runs Python code."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("call", [
    lambda key: Arr.hasIgnoreCase(UnhashableKeys(a=1), key),
    lambda key: Arr.inIgnoreCase(key, UnhashableKeys(a=1)),
    lambda key: Arr.has(UnhashableKeys(a=1), key, True),
    lambda key: Arr.isIn(key, UnhashableKeys(a=1), ignoreCase=True),
], ids=["hasIgnoreCase", "inIgnoreCase", "has", "isIn"])
def test_a_key_that_cannot_be_hashed_raises_the_interpreters_error(call):
    with pytest.raises(TypeError, match=r"^unhashable type: 'list'$"):
        call(PythonHash())
