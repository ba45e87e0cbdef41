"""Tag sets: the calls they make on their driver, and tags end to end on the
file and the memory driver."""
import pytest

from Torvelo.helper.cache_driver import sivmark
from Torvelo.helper.cache_driver.sivmark import TagSet


class Recorder:
    """A driver that records the calls a tag set makes, in the forms it makes them."""

    def __init__(self, set_result=True, items=None):
        self.calls = []
        self.set_result = set_result
        self.items = items or {}

    def set(self, *args, **kwargs):
        self.calls.append(("set", args, kwargs))
        return self.set_result

    def getCacheKey(self, *args, **kwargs):
        self.calls.append(("getCacheKey", args, kwargs))
        return "full:" + kwargs["key"]

    def getTagKey(self, *args, **kwargs):
        self.calls.append(("getTagKey", args, kwargs))
        return "tag:" + args[0]

    def push(self, *args, **kwargs):
        self.calls.append(("push", args, kwargs))

    def getTagItems(self, *args, **kwargs):
        self.calls.append(("getTagItems", args, kwargs))
        return self.items.get(args[0], [])

    def clearTag(self, *args, **kwargs):
        self.calls.append(("clearTag", args, kwargs))

    def delete(self, *args, **kwargs):
        self.calls.append(("delete", args, kwargs))
        return True


class TestClass:
    def test_plain_class(self):
        assert TagSet.__bases__ == (object,) and type(TagSet) is type
        assert TagSet.__doc__ is None
        assert (TagSet._tag, TagSet._handler) == (None, None)
        assert not [name for name in vars(sivmark) if name not in ("TagSet",) and not name.startswith("__")]

    @pytest.mark.parametrize("operation, text, declared", [
        ("__init__", "构造器", "(self, tag, driver)"),
        ("set", "写入缓存", "(self, key, value, expire=None) -> bool"),
        ("setMultiple", "写入缓存", "(self, values: dict, ttl=None) -> bool"),
        ("append", "追加缓存标识到标签", "(self, name)"),
        ("clear", "清空缓存", "(self) -> bool"),
    ])
    def test_documentation(self, docs, operation, text, declared):
        function = getattr(TagSet, operation)
        assert docs.summary(function) == text and declared in docs.signature(function)

    @pytest.mark.parametrize("args, kwargs", [((["a"], "d"), {}), ((), {"tag": ["a"], "driver": "d"})])
    def test_constructor_keeps_the_objects(self, args, kwargs):
        made = TagSet(*args, **kwargs)
        assert made._tag == ["a"] and made._handler == "d"
        names = ["x"]
        assert TagSet(names, None)._tag is names

    @pytest.mark.parametrize("args", [(), (["a"],)])
    def test_constructor_needs_both(self, args):
        with pytest.raises(TypeError):
            TagSet(*args)


class TestCalls:
    def test_set_stores_then_records_under_each_name(self):
        driver = Recorder(set_result=False)
        assert TagSet(["a", "b"], driver).set("k", "v", 30) is True
        assert driver.calls == [
            ("set", ("k", "v", 30), {}),
            ("getCacheKey", (), {"key": "k"}),
            ("getTagKey", ("a",), {}),
            ("push", ("tag:a", "full:k"), {}),
            ("getTagKey", ("b",), {}),
            ("push", ("tag:b", "full:k"), {}),
        ]

    def test_set_without_expiry_passes_none(self):
        driver = Recorder()
        TagSet([], driver).set("k", "v")
        assert driver.calls == [("set", ("k", "v", None), {}), ("getCacheKey", (), {"key": "k"})]

    def test_set_goes_through_the_tag_sets_own_append(self):
        appended = []

        class Logged(TagSet):
            def append(self, name):
                appended.append(name)

        Logged(["a"], Recorder()).set("k", 1)
        assert appended == ["k"]

    def test_text_names_are_its_characters(self):
        driver = Recorder()
        TagSet("ab", driver).append("k")
        assert [c[1][0] for c in driver.calls if c[0] == "getTagKey"] == ["a", "b"]

    def test_set_multiple(self):
        driver = Recorder()
        assert TagSet(["a"], driver).setMultiple({"k1": 1, "k2": 2}, 9) is True
        assert [c[1] for c in driver.calls if c[0] == "set"] == [("k1", 1, 9), ("k2", 2, 9)]

    def test_set_multiple_empty_calls_nothing(self):
        driver = Recorder()
        assert TagSet(["a"], driver).setMultiple({}) is True and driver.calls == []

    @pytest.mark.parametrize("results, expected, written", [
        ([True, False, True], False, ["k1", "k2"]),
        ([True, None, 0], True, ["k1", "k2", "k3"]),
    ])
    def test_set_multiple_stops_only_at_false(self, results, expected, written):
        seen = []

        class Picky(TagSet):
            def set(self, key, value, expire=None):
                seen.append(key)
                return results[len(seen) - 1]

        assert Picky(["a"], Recorder()).setMultiple({"k1": 1, "k2": 2, "k3": 3}) is expected
        assert seen == written

    @pytest.mark.parametrize("values, error, message", [
        ([("k", 1)], TypeError, r"^Argument 'values' has incorrect type \(expected dict, got list\)$"),
        (None, AttributeError, "^'NoneType' object has no attribute 'items'$"),
    ])
    def test_set_multiple_refuses(self, values, error, message):
        with pytest.raises(error, match=message):
            TagSet(["a"], Recorder()).setMultiple(values)

    def test_clear_per_name(self):
        driver = Recorder(items={"a": ["full:k"]})
        assert TagSet(["a", "b"], driver).clear() is True
        assert driver.calls == [
            ("getTagItems", ("a",), {}), ("clearTag", (["full:k"],), {}),
            ("getTagKey", ("a",), {}), ("delete", ("tag:a",), {}),
            ("getTagItems", ("b",), {}), ("clearTag", ([],), {}),
            ("getTagKey", ("b",), {}), ("delete", ("tag:b",), {}),
        ]

    def test_clear_of_no_names_calls_nothing(self):
        driver = Recorder()
        assert TagSet([], driver).clear() is True and driver.calls == []

    @pytest.mark.parametrize("operation", ["append", "clear", "set"])
    def test_names_none(self, operation):
        driver = Recorder()
        made = TagSet(None, driver)
        with pytest.raises(TypeError):
            getattr(made, operation)(*(("k", 1) if operation == "set" else ("k",) if operation == "append" else ()))
        if operation == "set":
            assert driver.calls[0][0] == "set"


@pytest.fixture(params=["file", "memory"])
def driver(request):
    return request.getfixturevalue(request.param + "_driver")


class TestEndToEnd:
    def test_set_records_under_every_name(self, driver):
        tags = driver.tag(["a", "b"])
        assert tags.set("k", 1) is True
        tags.set("k", 2)
        full = driver.getCacheKey("k")
        assert driver.getTagItems("a") == [full] and driver.getTagItems("b") == [full]
        assert driver.get("k") == 2

    def test_clear_one_name_of_two(self, driver):
        driver.tag(["a", "b"]).set("k", 1)
        driver.set("plain", 2)
        assert driver.tag("a").clear() is True
        assert driver.get("k") is None and driver.get("plain") == 2
        assert driver.getTagItems("a") == []
        assert driver.getTagItems("b") == [driver.getCacheKey("k")]
        assert driver.tag("b").clear() is True
        assert driver.getTagItems("b") == [] and driver.get("plain") == 2

    def test_tag_set_usable_after_clear(self, driver):
        tags = driver.tag("t")
        tags.setMultiple({"x": 1, "y": 2})
        tags.clear()
        tags.set("z", 3)
        assert driver.getTagItems("t") == [driver.getCacheKey("z")]
        assert driver.getMultiple(["x", "y", "z"]) == {"x": None, "y": None, "z": 3}

    def test_append_of_an_entry_stored_directly(self, driver):
        driver.set("k", 1)
        driver.tag("t").append("k")
        driver.tag("t").clear()
        assert driver.has("k") is False

    def test_index_takes_the_default_expiry(self, driver):
        driver.options["expire"] = 60
        driver.tag("t").set("k", 1, 0)
        assert driver.getRaw(driver.getTagKey("t"))["expire"] == 60
        assert driver.getRaw("k")["expire"] == 0
