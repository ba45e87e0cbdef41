"""The memory driver: one process-wide store of the caller's own objects,
expiry by write time and TTL under a controlled clock."""
import hashlib

import pytest

from Torvelo.helper import Hash, Log
from Torvelo.helper.cache_driver import nembrook
from Torvelo.helper.cache_driver.lumbrisk import CacheInterface
from Torvelo.helper.cache_driver.nembrook import MemoryDriver

STORE = MemoryDriver._MemoryDriver__DATAS


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class TestClass:
    def test_module_and_class(self):
        assert nembrook.__doc__ == "内存缓存驱动"
        assert (nembrook.Hash, nembrook.Log, nembrook.CacheInterface) == (Hash, Log, CacheInterface)
        assert MemoryDriver.__bases__ == (CacheInterface,) and MemoryDriver.__doc__ is None

    def test_default_options(self):
        assert list(MemoryDriver.options.items()) == [
            ("expire", 0), ("prefix", ""), ("data_compress", False), ("tag_prefix", "tag:"),
            ("multi", False)]

    @pytest.mark.parametrize("operation, declared", [
        ("getCacheKey", "getCacheKey(self, key: str) -> str"),
        ("getRaw", "getRaw(self, key: str)"),
        ("get", "get(self, key: str, default=None)"),
        ("set", "set(self, key, value, expire=None) -> bool"),
        ("inc", "inc(self, key: str, step=1)"),
        ("dec", "dec(self, key: str, step=1)"),
        ("delete", "delete(self, key: str) -> bool"),
        ("has", "has(self, key: str) -> bool"),
        ("clearTag", "clearTag(self, keys)"),
    ])
    def test_signatures(self, docs, operation, declared):
        function = getattr(MemoryDriver, operation)
        assert docs.signature(function) == declared and docs.summary(function)

    @pytest.mark.parametrize("config", [None, [("prefix", "x")], 5])
    def test_config_that_is_not_a_mapping_changes_nothing(self, config):
        before = dict(MemoryDriver.options)
        MemoryDriver(config)
        assert MemoryDriver.options == before

    def test_construction_merges_for_every_instance(self, memory_driver):
        MemoryDriver({"expire": 30, "extra": 1})
        assert memory_driver.options is MemoryDriver.options
        assert MemoryDriver.options["expire"] == 30 and MemoryDriver.options["extra"] == 1


class TestKeys:
    @pytest.mark.parametrize("prefix, key, text", [
        ("", "k", ".k"), ("app", "k", "app.k"), (7, "k", "7.k"), ("", None, ".None"),
    ])
    def test_full_key(self, prefix, key, text):
        driver = MemoryDriver({"prefix": prefix})
        assert driver.getCacheKey(key) == md5(text)

    def test_none_and_text_none_name_one_entry(self, memory_driver):
        memory_driver.set(None, 1)
        assert memory_driver.get("None") == 1

    def test_entries_of_a_former_prefix_are_not_found(self, memory_driver):
        memory_driver.set("k", 1)
        MemoryDriver({"prefix": "new"})
        assert memory_driver.get("k") is None and len(STORE) == 1
        assert memory_driver.clear() is True and STORE == {}

    def test_store_entry(self, memory_driver, clock):
        value = ["v"]
        clock.now = 1_700_000_000.9
        memory_driver.set("k", value, 60)
        written, ttl, stored = STORE[md5(".k")]
        assert (written, ttl) == (1_700_000_000.9, 60) and stored is value


class TestValues:
    def test_the_callers_object_itself(self, memory_driver):
        value = [1]
        memory_driver.set("k", value)
        value.append(2)
        assert memory_driver.get("k") is value and memory_driver.get("k") == [1, 2]

    def test_push_changes_the_stored_list_in_place(self, memory_driver):
        value = [1]
        memory_driver.set("k", value)
        memory_driver.push("k", 2)
        assert value == [1, 2]

    def test_instances_share_one_store(self):
        first, second = MemoryDriver(), MemoryDriver()
        first.set("k", 1)
        assert second.get("k") == 1
        assert second.clear() is True and first.has("k") is False
        first.set("j", 2)
        assert second.get("j") == 2

    @pytest.mark.parametrize("stored", [False, True])
    def test_delete(self, memory_driver, stored):
        if stored:
            memory_driver.set("k", 1)
        assert memory_driver.delete("k") is stored

    def test_delete_of_an_expired_entry_no_read_has_met(self, memory_driver, clock):
        memory_driver.set("k", 1, 5)
        clock.now += 100
        assert memory_driver.delete("k") is True

    def test_clear_tag_takes_full_keys(self, memory_driver):
        memory_driver.set("a", 1)
        memory_driver.set("b", 2)
        assert memory_driver.clearTag(["a", memory_driver.getCacheKey("b"), "absent"]) is None
        assert memory_driver.has("a") is True and memory_driver.has("b") is False


class TestExpiry:
    @pytest.mark.parametrize("ttl, later, live", [
        (0, 10 ** 9, True), (10, 0, True), (10, 10, True), (10, 10.001, False), (-1, 0, False),
    ])
    def test_liveness(self, memory_driver, clock, ttl, later, live):
        clock.now = 1000.0
        memory_driver.set("k", "v", ttl)
        clock.now += later
        assert memory_driver.has("k") is live
        assert memory_driver.get("k", "dflt") == ("v" if live else "dflt")
        assert (memory_driver.getCacheKey("k") in STORE) is live

    @pytest.mark.parametrize("written", [1000.0, 1000.5, 1000.9, 1000.999])
    @pytest.mark.parametrize("expire, life", [(1, 1), (0.5, 1), (2, 2), (10, 10)])
    def test_life_counts_from_the_moment_of_the_write(self, memory_driver, clock, written,
                                                      expire, life):
        clock.now = written
        memory_driver.set("k", "v", expire)
        clock.now = written + life
        assert memory_driver.has("k") is True
        clock.now = written + life + 0.01
        assert memory_driver.has("k") is False

    def test_ttl_beyond_the_file_format_is_kept(self, memory_driver):
        assert memory_driver.set("k", "v", 2 ** 63) is True
        assert memory_driver.getRaw("k") == {"content": "v", "expire": 2 ** 63}

    def test_clock_that_gives_an_integer(self, memory_driver, clock):
        clock.now = 1000
        memory_driver.set("k", "v", 10)
        clock.now = 1011
        assert memory_driver.get("k") is None

    @pytest.mark.parametrize("option, expire, ttl", [(60, 0, 0), (60, None, 60), (0, None, 0), (60, 5, 5)])
    def test_default_expiry(self, memory_driver, option, expire, ttl):
        MemoryDriver.options["expire"] = option
        memory_driver.set("k", 1, expire)
        assert memory_driver.getRaw("k") == {"content": 1, "expire": ttl}

    def test_increment_keeps_the_ttl_and_restarts_the_life(self, memory_driver, clock):
        clock.now = 1000.0
        memory_driver.set("n", 1, 10)
        clock.now = 1009.0
        assert memory_driver.inc("n") == 2
        clock.now = 1018.0
        assert memory_driver.getRaw("n") == {"content": 2, "expire": 10}

    def test_increment_of_a_stale_entry_starts_again(self, memory_driver, clock):
        MemoryDriver.options["expire"] = 30
        memory_driver.set("n", 5, 1)
        clock.now += 2
        assert memory_driver.inc("n", 3) == 3
        assert memory_driver.getRaw("n")["expire"] == 30

    def test_entry_replaced_between_read_and_removal_stays(self, memory_driver, monkeypatch):
        memory_driver.set("k", "old", 1)

        class Racing:
            """Another writer stores a fresh entry while the stale one is judged."""

            def time(self):
                monkeypatch.setattr(nembrook, "time", Later())
                memory_driver.set("k", "new", 0)
                return 10 ** 10

        class Later:
            def time(self):
                return 10 ** 10

        monkeypatch.setattr(nembrook, "time", Racing())
        assert memory_driver.get("k", "dflt") == "dflt"
        assert memory_driver.get("k") == "new"

    def test_malformed_store_entry_is_an_error(self, memory_driver):
        STORE[memory_driver.getCacheKey("k")] = "junk"
        with pytest.raises(TypeError):
            memory_driver.get("k")
