"""What the file and the memory driver share: the contract's operations run
end to end on real storage, declared with the same documentation."""
import datetime
import os
import time

import pytest

from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.nembrook import MemoryDriver


@pytest.fixture(params=["file", "memory"])
def driver(request):
    return request.getfixturevalue(request.param + "_driver")


class TestReadWrite:
    @pytest.mark.parametrize("value", [0, "文本", [1, 2], {"a": (1, None)}, 1.5, b"\x00\xff"])
    def test_round_trip(self, driver, value):
        assert driver.set("k", value) is True
        assert driver.get("k") == value and driver.has("k") is True

    def test_missing(self, driver):
        sentinel = object()
        assert driver.get("missing", sentinel) is sentinel
        assert driver.has("missing") is False and driver.getRaw("missing") is None

    def test_stored_none_is_a_value(self, driver):
        driver.set("k", None)
        assert driver.get("k", "dflt") is None and driver.has("k") is True

    def test_overwrite(self, driver):
        driver.set("k", 1, 60)
        driver.set("k", 2)
        assert driver.get("k") == 2 and driver.getRaw("k")["expire"] == 0

    @pytest.mark.parametrize("operation, args", [
        ("get", ()), ("getRaw", ()), ("has", ()), ("inc", ()), ("dec", ()), ("delete", ()),
        ("getCacheKey", ()),
    ])
    def test_key_must_be_text(self, driver, operation, args):
        with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected str, got int\)$"):
            getattr(driver, operation)(5, *args)

    def test_set_rejects_a_key_through_its_key_rule(self, driver):
        with pytest.raises(TypeError, match="'key'"):
            driver.set(5, 1)
        with pytest.raises(TypeError):
            driver.set("k", 1, object())  # an expiry without an integer form
        assert driver.has("k") is False

    def test_delete(self, driver):
        driver.set("k", 1)
        assert driver.delete("k") is True
        assert driver.has("k") is False

    def test_clear(self, driver):
        driver.set("a", 1)
        driver.set("b", 2)
        assert driver.clear() is True
        assert driver.getMultiple(["a", "b"], "gone") == {"a": "gone", "b": "gone"}
        driver.set("c", 3)
        assert driver.get("c") == 3


class TestShortAndPastExpiry:
    """An expiry below one second counts as one second, never as 0 (which
    would keep the entry for ever); a negative one, or a moment gone by,
    leaves nothing to read. Both drivers alike."""

    @pytest.fixture
    def now(self, clock):
        clock.now = time.time()  # the file driver counts from real modification times
        return clock

    @staticmethod
    def moment(now, seconds):
        return datetime.datetime.fromtimestamp(now.now + seconds)

    @pytest.mark.parametrize("expire", [
        lambda now: 0.5,
        lambda now: 0.001,
        lambda now: TestShortAndPastExpiry.moment(now, 0.5),
    ], ids=["half-a-second", "a-millisecond", "moment-half-a-second-ahead"])
    def test_below_a_second_is_one_second(self, driver, now, expire):
        assert driver.set("k", "v", expire(now)) is True
        assert driver.getRaw("k")["expire"] == 1 and driver.get("k") == "v"
        now.now += 3
        assert driver.get("k", "gone") == "gone" and driver.has("k") is False

    @pytest.mark.parametrize("expire", [
        lambda now: -1,
        lambda now: -0.5,
        lambda now: -86400 * 365,
        lambda now: TestShortAndPastExpiry.moment(now, -0.4),
        lambda now: TestShortAndPastExpiry.moment(now, -3600),
        lambda now: "2000-01-01 00:00:00",
    ], ids=["minus-one", "minus-half", "minus-a-year", "moment-just-gone", "moment-an-hour-ago",
            "text-moment-long-gone"])
    def test_past_leaves_nothing_to_read(self, driver, now, expire):
        driver.set("k", "old")
        assert driver.set("k", "new", expire(now)) is True
        assert driver.get("k", "gone") == "gone" and driver.has("k") is False
        assert driver.getRaw("k") is None
        # The key works as ever afterwards.
        assert driver.inc("k") == 1

    def test_past_expiry_through_the_batch_and_the_option(self, driver, now):
        assert driver.setMultiple({"a": 1, "b": 2}, -5) is True
        assert driver.getMultiple(["a", "b"], "gone") == {"a": "gone", "b": "gone"}
        driver.options["expire"] = -1
        assert driver.set("c", 3) is True and driver.has("c") is False


class TestExpiryNeverEarly:
    """An entry lives at least as long as it was given: a fraction of a
    second rounds up, and the time runs from the moment of the write. Both
    drivers alike; the file driver's write moment is its file's."""

    @staticmethod
    def written(driver, key, moment):
        """Makes the entry of `key` written at `moment` by the clock."""
        if isinstance(driver, FileDriver):
            os.utime(driver.getCacheKey(key), (moment, moment))

    @pytest.mark.parametrize("expire, life", [
        (lambda now: 1.5, 2),
        (lambda now: 0.999, 1),
        (lambda now: datetime.datetime.fromtimestamp(now + 1.5), 1.5),
        (lambda now: datetime.datetime.fromtimestamp(now + 2.0 - 1e-6), 2.0 - 1e-6),
        (lambda now: datetime.datetime.fromtimestamp(now + 30.25).strftime(
            "%Y-%m-%d %H:%M:%S.%f"), 30.25),
    ], ids=["ttl-1.5", "ttl-0.999", "moment-1.5-ahead", "moment-just-below-2-ahead",
            "text-moment-30.25-ahead"])
    @pytest.mark.parametrize("fraction", [0.0, 0.9])
    def test_live_until_the_moment(self, driver, clock, expire, life, fraction):
        clock.now = float(int(time.time())) + fraction
        start = clock.now
        assert driver.set("k", "v", expire(start)) is True
        self.written(driver, "k", start)
        clock.now = start + life - 0.001
        assert driver.get("k", "gone") == "v" and driver.has("k") is True
        clock.now = start + life + 1.01  # rounded up by less than a second
        assert driver.get("k", "gone") == "gone"

    @pytest.mark.parametrize("text", ["garbage", "2099-13-45", ""])
    def test_unreadable_moment_is_refused_and_keeps_the_entry(self, driver, text):
        driver.set("k", "old")
        with pytest.raises(ValueError, match="cannot be read as a date and time"):
            driver.set("k", "new", text)
        with pytest.raises(ValueError):
            driver.setMultiple({"k": "new"}, text)
        assert driver.get("k") == "old"


class TestCounters:
    @pytest.mark.parametrize("operation, step, expected", [
        ("inc", 1, 1), ("inc", 5, 5), ("dec", 2, -2), ("inc", 1.5, 1.5),
    ])
    def test_absent_key_starts_from_step(self, driver, operation, step, expected):
        driver.options["expire"] = 30
        assert getattr(driver, operation)("n", step) == expected
        assert driver.get("n") == expected and driver.getRaw("n")["expire"] == 30

    def test_counting(self, driver):
        driver.set("n", 10, 60)
        assert driver.inc("n") == 11
        assert driver.inc("n", 4) == 15
        assert driver.dec("n", 5) == 10
        assert driver.getRaw("n")["expire"] == 60

    def test_text_joins_with_text(self, driver):
        driver.set("s", "ab")
        assert driver.inc("s", "cd") == "abcd"

    def test_addition_error_leaves_entry(self, driver):
        driver.set("s", "ab", 60)
        with pytest.raises(TypeError):
            driver.inc("s", 1)
        assert driver.get("s") == "ab"

    def test_dec_step_that_cannot_be_negated(self, driver):
        with pytest.raises(TypeError):
            driver.dec("n", "x")
        assert driver.has("n") is False

    def test_false_when_write_fails(self, driver):
        class Failing(type(driver)):
            def set(self, key, value, expire=None):
                return False

        assert Failing().inc("n", 3) is False


class TestListsAndBatches:
    def test_push_and_pull(self, driver):
        driver.set("l", [1], 60)
        driver.push("l", 2)
        driver.push("l", 1)
        assert driver.get("l") == [1, 2]
        assert driver.getRaw("l")["expire"] == 0  # written again with the default expiry
        assert driver.pull("l") == [1, 2]
        assert driver.has("l") is False and driver.pull("l", "dflt") == "dflt"

    def test_push_onto_a_set(self, driver):
        driver.set("s", {1})
        driver.push("s", 2)
        assert driver.get("s") == {1, 2}

    def test_push_onto_a_number(self, driver):
        driver.set("n", 5)
        with pytest.raises(TypeError, match="only list/set cache can be push"):
            driver.push("n", 1)
        assert driver.get("n") == 5

    def test_batches(self, driver):
        assert driver.setMultiple({"a": 1, "b": 2}, 60) is True
        assert driver.getMultiple(["a", "b", "c"], 0) == {"a": 1, "b": 2, "c": 0}
        assert driver.getRaw("a")["expire"] == 60
        assert driver.deleteMultiple(["a", "c"]) is True
        assert driver.getMultiple("ab") == {"a": None, "b": 2}


class TestSubclasses:
    def test_operations_go_through_overrides(self, driver):
        seen = []

        class Spy(type(driver)):
            def getCacheKey(self, key):
                seen.append(key)
                return super().getCacheKey("spied-" + key)

        spy = Spy()
        spy.set("k", 1)
        assert spy.get("k") == 1 and spy.inc("k") == 2 and spy.has("k")
        assert driver.get("spied-k") == 2 and driver.has("k") is False
        assert seen == ["k"] * 5


class TestDocumentation:
    """The operations both drivers declare alike carry the same text, word for word."""

    @pytest.mark.parametrize("operation, text", [
        ("getRaw", "获取缓存数据\n:param key: 缓存变量名\n:return: dict|None"),
        ("get", "获取缓存\n:param key: 缓存变量名\n:param default: 默认值\n:return: mixed"),
        ("set", "设置缓存\n:param key: 缓存变量名\n:param value: 存储数据\n"
                ":param expire: 有效时间（秒），None 为默认有效期，0 为永久\n:return: bool"),
        ("inc", "自增缓存（针对数值缓存）\n:param key: 缓存变量名\n:param step: 步长\n"
                ":return: false|int|float"),
        ("dec", "自减缓存（针对数值缓存）\n:param key: 缓存变量名\n:param step: 步长\n"
                ":return: false|int|float"),
        ("delete", "删除缓存\n:param key: 缓存变量名\n:return: bool"),
        ("clear", "清空缓存\n:return: bool"),
        ("has", "缓存是否存在？\n:param key: 缓存变量名\n:return: bool"),
    ])
    def test_shared_operations(self, operation, text):
        file_doc = getattr(FileDriver, operation).__doc__.split("\n\n", 1)[1]
        memory_doc = getattr(MemoryDriver, operation).__doc__.split("\n\n", 1)[1]
        assert file_doc == memory_doc == text

    @pytest.mark.parametrize("operation, file_text, memory_text", [
        ("getCacheKey", "取得变量的存储文件名\n:param key: 缓存变量名\n:return: str",
         "获取实际的缓存标识\n:param key: 缓存变量名\n:return: str"),
        ("clearTag", "删除缓存标签\n:param keys: 缓存标识（文件路径）列表\n:return: None",
         "删除缓存标签\n:param keys: 缓存标识列表\n:return: None"),
    ])
    def test_operations_each_driver_words_itself(self, operation, file_text, memory_text):
        assert getattr(FileDriver, operation).__doc__.split("\n\n", 1)[1] == file_text
        assert getattr(MemoryDriver, operation).__doc__.split("\n\n", 1)[1] == memory_text

    def test_clear_signatures(self):
        assert FileDriver.clear.__doc__.split("\n", 1)[0] == "clear(self) -> bool"
        assert MemoryDriver.clear.__doc__.split("\n", 1)[0] == "clear(self)"
