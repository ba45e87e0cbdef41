"""The cache contract: its class, and the logic every driver shares, run on a
small driver over a mapping that records what the shared logic asks of it."""
import _pickle
import datetime
import hashlib
import pickle
import time

import pytest

from Torvelo.helper import Arr, Date, Hash, Log
from Torvelo.helper.cache_driver import lumbrisk
from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.lumbrisk import CacheInterface
from Torvelo.helper.cache_driver.nembrook import MemoryDriver
from Torvelo.helper.cache_driver.sivmark import TagSet

ABSTRACT = {"get", "set", "inc", "delete", "clear", "clearTag"}


class DictDriver(CacheInterface):
    """A driver over a plain mapping; `calls` records every driver call."""

    def __init__(self, set_results=None):
        self.data = {}
        self.calls = []
        self.set_results = list(set_results or [])

    def get(self, key, default=None):
        self.calls.append(("get", key, default))
        return self.data.get(key, default)

    def set(self, key, value, *expire):
        self.calls.append(("set", key, value) + expire)
        self.data[key] = value
        return self.set_results.pop(0) if self.set_results else True

    def inc(self, key, step=1):
        self.calls.append(("inc", key, step))
        return "inc result"

    def delete(self, key):
        self.calls.append(("delete", key))
        return self.data.pop(key, None) is not None

    def clear(self):
        self.data.clear()
        return True

    def clearTag(self, keys):
        self.calls.append(("clearTag", keys))

    def has(self, key):
        self.calls.append(("has", key))
        return key in self.data


@pytest.fixture
def driver():
    return DictDriver()


def names(driver):
    return [call[0] for call in driver.calls]


class TestClass:
    def test_module_binds_its_imports_in_order(self):
        expected = ["time", "ABCMeta", "abstractmethod", "datetime", "Date", "Arr", "Hash", "Log",
                    "pickle", "TagSet", "CacheInterface"]
        assert [name for name in vars(lumbrisk) if name in expected] == expected
        assert lumbrisk.pickle is _pickle
        assert (lumbrisk.Date, lumbrisk.Arr, lumbrisk.Hash, lumbrisk.Log, lumbrisk.TagSet) == \
            (Date, Arr, Hash, Log, TagSet)
        assert lumbrisk.datetime is datetime

    def test_class_attributes_in_order(self):
        attrs = [name for name in vars(CacheInterface)
                 if name in ("readTimes", "writeTimes", "options", "_CacheInterface__tag")]
        assert attrs == ["readTimes", "writeTimes", "options", "_CacheInterface__tag"]
        assert (CacheInterface.readTimes, CacheInterface.writeTimes, CacheInterface.options) == (0, 0, {})
        assert type(CacheInterface).__name__ == "ABCMeta"
        assert CacheInterface.__bases__ == (object,)

    def test_documentation_describes_read_counter(self):
        lines = CacheInterface.__doc__.splitlines()
        assert lines[0] == "缓存读取次数" and "int" in lines[1]

    def test_abstract_operations(self):
        assert set(CacheInterface.__abstractmethods__) == ABSTRACT
        with pytest.raises(TypeError):
            CacheInterface()

    @pytest.mark.parametrize("missing", sorted(ABSTRACT))
    def test_driver_leaving_one_out_cannot_be_made(self, missing):
        body = {name: (lambda self, *a: None) for name in ABSTRACT - {missing}}
        incomplete = type(CacheInterface)("Incomplete", (CacheInterface,), body)
        with pytest.raises(TypeError):
            incomplete()

    @pytest.mark.parametrize("operation, text, declared", [
        ("get", "获取缓存", "key: str"),
        ("set", "设置缓存", "-> bool"),
        ("inc", "自增", "key: str"),
        ("dec", "自减", "key: str"),
        ("delete", "删除缓存", "-> bool"),
        ("clear", "清空缓存", "-> bool"),
        ("has", "缓存是否存在？", "-> bool"),
        ("tag", "缓存标题", "-> TagSet"),
        ("pull", "读取缓存并删除", "default=None"),
        ("push", "追加（数组）缓存", "value"),
        ("getMultiple", "获取多个缓存", "default=None"),
        ("setMultiple", "写入缓存", "values: dict"),
        ("deleteMultiple", "删除多个缓存", "keys"),
        ("getExpireTime", "获取有效期", "-> int"),
        ("getCacheKey", "获取实际的缓存标识", "-> str"),
        ("getTagKey", "获取实际标签名", "-> str"),
        ("clearTag", "删除缓存标签", "keys"),
        ("getTagItems", "获取标签包含的缓存标识", "-> list"),
        ("serialize", "序列化数据", "data"),
        ("unserialize", "反序列化数据", "data"),
    ])
    def test_documentation(self, docs, operation, text, declared):
        function = getattr(CacheInterface, operation)
        assert docs.summary(function) == text
        assert declared in docs.signature(function)
        assert ":param" in function.__doc__ or operation == "clear"

    def test_base_has_answers_nothing(self, driver):
        assert CacheInterface.has(driver, "k") is None
        with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
            CacheInterface.has(driver, 5)


class TestSharedOperations:
    def test_dec_negates_step(self, driver):
        assert driver.dec("k", 3) == "inc result"
        assert driver.calls == [("inc", "k", -3)]

    @pytest.mark.parametrize("operation", ["dec", "getCacheKey"])
    def test_key_must_be_text(self, driver, operation):
        with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type \(expected str, got int\)"):
            getattr(driver, operation)(5)

    def test_dec_with_step_that_cannot_be_negated(self, driver):
        with pytest.raises(TypeError):
            driver.dec("k", "x")
        assert driver.calls == []

    def test_pull_present(self, driver):
        driver.data["k"] = 5
        assert driver.pull("k", "dflt") == 5
        assert names(driver) == ["has", "get", "delete"] and "k" not in driver.data

    def test_pull_absent(self, driver):
        assert driver.pull("k", "dflt") == "dflt"
        assert names(driver) == ["has"]

    def test_pull_on_base_has_always_gives_default(self):
        class NoHas(DictDriver):
            has = CacheInterface.has
        driver = NoHas()
        driver.data["k"] = 1
        assert driver.pull("k", "dflt") == "dflt" and driver.data == {"k": 1}

    @pytest.mark.parametrize("stored, value, expected", [
        (None, 1, [1]),
        ([1, 2], 3, [1, 2, 3]),
        ([1, 2], 2, [1, 2]),
        ({1}, 2, {1, 2}),
        ({1}, 1, {1}),
    ])
    def test_push(self, driver, stored, value, expected):
        if stored is not None:
            driver.data["k"] = stored
        assert driver.push("k", value) is None
        assert driver.data["k"] == expected
        # written back without an expiry, so the driver's default applies
        assert driver.calls[-1] == ("set", "k", expected)

    def test_push_reads_with_a_new_list_each_time(self, driver):
        driver.push("a", 1)
        driver.push("b", 2)
        assert driver.data == {"a": [1], "b": [2]}

    @pytest.mark.parametrize("stored", [5, "text", (1,), {"a": 1}, frozenset([1])])
    def test_push_onto_other_types(self, driver, stored):
        driver.data["k"] = stored
        with pytest.raises(TypeError, match="^only list/set cache can be push$"):
            driver.push("k", 1)
        assert driver.data["k"] == stored and "set" not in names(driver)

    @pytest.mark.parametrize("stored, value", [([1], {"a": 1}), ([[1]], 2), ([1], [2])])
    def test_push_unhashable(self, driver, stored, value):
        driver.data["k"] = stored
        with pytest.raises(TypeError):
            driver.push("k", value)
        assert "set" not in names(driver)

    @pytest.mark.parametrize("keys, expected", [
        ("ab", {"a": 1, "b": "d"}),
        (["a", "a"], {"a": 1}),
        ([], {}),
    ])
    def test_get_multiple(self, driver, keys, expected):
        driver.data["a"] = 1
        assert driver.getMultiple(keys, "d") == expected

    def test_set_multiple(self, driver):
        assert driver.setMultiple({"a": 1, "b": 2}, 30) is True
        assert driver.calls == [("set", "a", 1, 30), ("set", "b", 2, 30)]

    @pytest.mark.parametrize("results, expected, written", [
        ([None, 0, True], True, ["a", "b", "c"]),
        ([True, False, True], False, ["a", "b"]),
    ])
    def test_set_multiple_stops_only_at_false(self, results, expected, written):
        driver = DictDriver(set_results=results)
        assert driver.setMultiple({"a": 1, "b": 2, "c": 3}) is expected
        assert list(driver.data) == written

    def test_set_multiple_empty(self, driver):
        assert driver.setMultiple({}) is True and driver.calls == []

    @pytest.mark.parametrize("values, error, message", [
        ([("a", 1)], TypeError,
         r"^Argument 'values' has incorrect type \(expected dict, got list\)$"),
        (None, AttributeError, "^'NoneType' object has no attribute 'items'$"),
    ])
    def test_set_multiple_refuses(self, driver, values, error, message):
        with pytest.raises(error, match=message):
            driver.setMultiple(values)

    def test_set_multiple_mapping_changing_size(self):
        values = {"a": 1, "b": 2}

        class Growing(DictDriver):
            def set(self, key, value, *expire):
                values["x" + key] = value
                return super().set(key, value, *expire)

        driver = Growing()
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            driver.setMultiple(values)
        assert list(driver.data) == ["a"]

    def test_delete_multiple_ignores_results(self, driver):
        assert driver.deleteMultiple(["a", "b"]) is True
        assert driver.calls == [("delete", "a"), ("delete", "b")]


class TestExpireTime:
    @pytest.mark.parametrize("given, expected", [
        (60, 60), (-1.5, -1), (True, 1), (False, 0), (0, 0), (0.0, 0), (2.0, 2),
        (2 ** 63, 2 ** 63),
        # A fraction of a second more is a whole second more: never early.
        (90.9, 91), (1.5, 2), (59.0001, 60),
        # Below a second, an expiry still expires: 0 would mean never.
        (0.5, 1), (0.001, 1), (-0.5, -1), (-0.001, -1),
    ])
    def test_numbers(self, driver, given, expected):
        result = driver.getExpireTime(given)
        assert result == expected and type(result) is int

    def test_none_is_refused(self, driver):
        with pytest.raises(TypeError):
            driver.getExpireTime(None)

    @pytest.mark.parametrize("moment, expected", [
        (datetime.datetime(2030, 1, 1, 0, 0, 30), 30),
        (datetime.datetime(2030, 1, 1, 0, 0, 0, 900000), 1),
        (datetime.datetime(2029, 12, 31, 23, 59, 59, 600000), -1),
        (datetime.datetime(2030, 1, 1, 0, 0, 1, 500000), 2),
        (datetime.datetime(2030, 1, 1, 0, 0, 1, 999999), 2),
        ("2030-01-01 00:00:01.25", 2),
        (datetime.datetime(2029, 12, 31, 23, 59, 0), -60),
        (datetime.date(2030, 1, 2), 86400),
        ("2030-01-01 00:01:00", 60),
    ])
    def test_moments_count_from_now(self, driver, clock, moment, expected):
        clock.now = datetime.datetime(2030, 1, 1).timestamp()
        assert driver.getExpireTime(moment) == expected

    def test_digits_are_a_date_not_seconds(self, driver, clock):
        clock.now = 0.0
        assert driver.getExpireTime("60") == int(Date.strtotime("60"))

    @pytest.mark.parametrize("ahead", [2.0, 30.0])
    def test_moment_by_the_running_clock_is_not_cut_short(self, driver, ahead):
        # The clock moves on between the caller's reading and this one.
        moment = datetime.datetime.fromtimestamp(time.time() + ahead)
        assert driver.getExpireTime(moment) == int(ahead)

    @pytest.mark.parametrize("text", ["not a date", "garbage", "2099-13-45", ""])
    def test_unreadable_text_is_refused(self, driver, clock, text):
        with pytest.raises(ValueError) as raised:
            driver.getExpireTime(text)
        assert str(raised.value) == "expiry %r cannot be read as a date and time" % text


class TestKeys:
    @pytest.mark.parametrize("options, key, expected", [
        ({}, "k", "k"),
        ({"prefix": "app:"}, "k", "app:k"),
        ({"prefix": 7}, "k", "7k"),
        ({}, None, "None"),
    ])
    def test_cache_key(self, options, key, expected):
        DictDriver.options = options
        try:
            result = DictDriver().getCacheKey(key)
        finally:
            del DictDriver.options
        assert result == expected and type(result) is str

    @pytest.mark.parametrize("options, prefix", [({}, ""), ({"tag_prefix": "tag:"}, "tag:")])
    def test_tag_key(self, options, prefix):
        DictDriver.options = options
        try:
            result = DictDriver().getTagKey("news")
        finally:
            del DictDriver.options
        assert result == prefix + hashlib.md5(b"news").hexdigest()

    @pytest.mark.parametrize("tag, error", [(5, TypeError), (None, AttributeError)])
    def test_tag_key_of_non_text(self, driver, tag, error):
        with pytest.raises(error):
            driver.getTagKey(tag)

    def test_tag_items_of_unknown_tag_is_a_new_list(self, driver):
        first = driver.getTagItems("t")
        second = driver.getTagItems("t")
        assert first == [] and second == [] and first is not second
        assert driver.calls[0] == ("get", driver.getTagKey("t"), [])

    def test_tag_items_must_be_a_list(self, driver):
        driver.data[driver.getTagKey("t")] = 5
        with pytest.raises(TypeError, match="^Expected list, got int$"):
            driver.getTagItems("t")


class TestSerialization:
    @pytest.mark.parametrize("value", [None, 0, 1.5, "文本", b"\x00", [1, {"a": (2, 3)}], {1, 2}])
    def test_round_trip_and_bytes(self, driver, value):
        data = driver.serialize(value)
        assert data == pickle.dumps(value)
        assert driver.unserialize(data) == value

    @pytest.mark.parametrize("data", [b"", b"not a pickle"])
    def test_unserialize_garbage(self, driver, data):
        with pytest.raises(Exception):
            driver.unserialize(data)


class TestTagRegistry:
    @pytest.mark.parametrize("first, second", [
        ("news", ["news"]),
        ("a-b", ["a", "b"]),
        (("x", "y"), ["x", "y"]),
    ])
    def test_names_joined_with_dash_share_a_tag_set(self, driver, first, second):
        made = driver.tag(first)
        assert driver.tag(second) is made
        assert made._handler is driver

    def test_collection_is_the_callers_own(self, driver):
        names_ = ["a"]
        made = driver.tag(names_)
        assert made._tag is names_
        names_.append("b")
        assert made._tag == ["a", "b"] and driver.tag("a") is made

    def test_single_name_becomes_a_list(self, driver):
        assert driver.tag("news")._tag == ["news"]

    def test_empty_list(self, driver):
        made = driver.tag([])
        assert made._tag == [] and driver.tag("") is made

    def test_non_text_name_registers_nothing(self, driver):
        with pytest.raises(TypeError):
            driver.tag(["a", 1])
        assert CacheInterface._CacheInterface__tag == {}

    def test_first_driver_instance_keeps_the_tag_set(self):
        first, second = DictDriver(), DictDriver()
        made = first.tag("t")
        assert second.tag("t") is made and made._handler is first

    def test_driver_classes_keep_separate_tag_sets(self, tmp_path):
        memory = MemoryDriver()
        files = FileDriver({"path": str(tmp_path)})
        in_memory = memory.tag("t")
        in_files = files.tag("t")
        assert in_memory is not in_files
        assert in_memory._handler is memory and in_files._handler is files
        in_memory.set("k", 1)
        assert memory.get("k") == 1 and files.get("k") is None
