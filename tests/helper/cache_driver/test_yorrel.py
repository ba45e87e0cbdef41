"""The Redis placeholder: constructed with its settings, it answers every
operation with none after checking the declared argument types."""
import pytest

from Torvelo.helper.cache_driver import yorrel
from Torvelo.helper.cache_driver.lumbrisk import CacheInterface
from Torvelo.helper.cache_driver.yorrel import RedisDriver


@pytest.fixture
def redis():
    return RedisDriver({"host": "127.0.0.1"})


class TestClass:
    def test_module_and_class(self):
        assert yorrel.CacheInterface is CacheInterface
        assert RedisDriver.__bases__ == (CacheInterface,) and RedisDriver.__doc__ is None
        assert RedisDriver.options is CacheInterface.options
        ops = [name for name in vars(RedisDriver) if callable(vars(RedisDriver)[name])]
        assert ops == ["__init__", "get", "set", "inc", "delete", "clear", "getMultiple",
                       "setMultiple", "deleteMultiple", "has", "clearTag"]

    @pytest.mark.parametrize("config", [None, {"host": "h"}, [1]])
    def test_config_is_kept_on_the_instance(self, config):
        driver = RedisDriver(config)
        assert driver.config is config and RedisDriver.options == {}

    @pytest.mark.parametrize("operation, text, declared", [
        ("__init__", "构造器", "__init__(self, config=None)"),
        ("get", "获取缓存", "get(self, key: str, default=None)"),
        ("set", "设置缓存", "set(self, key, value, ttl=None)"),
        ("inc", "自增", "-> Union[bool, int, float]"),
        ("delete", "删除缓存", "delete(self, key: str)"),
        ("clear", "清空缓存", "clear(self)"),
        ("getMultiple", "获取多个缓存", "getMultiple(self, keys, default=None)"),
        ("setMultiple", "设置多个缓存", "setMultiple(self, values: dict, ttl=None)"),
        ("deleteMultiple", "删除多个缓存", "deleteMultiple(self, keys)"),
        ("has", "缓存是否存在？", "has(self, key: str) -> bool"),
        ("clearTag", "删除缓存标签", "clearTag(self, keys)"),
    ])
    def test_documentation(self, docs, operation, text, declared):
        function = getattr(RedisDriver, operation)
        assert docs.summary(function) == text and declared in docs.signature(function)


class TestAnswers:
    @pytest.mark.parametrize("operation, args", [
        ("get", ("k", "dflt")), ("set", ("k", 1, 60)), ("set", (5, 1)), ("inc", ("k",)),
        ("dec", ("k", 2)), ("delete", ("k",)), ("clear", ()), ("getMultiple", (["a"], 0)),
        ("setMultiple", ({"a": 1},)), ("setMultiple", (None,)), ("deleteMultiple", (["a"],)),
        ("has", ("k",)), ("clearTag", (["a"],)),
    ])
    def test_none(self, redis, operation, args):
        assert getattr(redis, operation)(*args) is None

    @pytest.mark.parametrize("operation", ["get", "inc", "delete", "has", "dec"])
    def test_key_must_be_text(self, redis, operation):
        with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected str, got int\)$"):
            getattr(redis, operation)(5)

    def test_values_must_be_a_mapping(self, redis):
        with pytest.raises(TypeError, match=r"^Argument 'values' has incorrect type \(expected dict, got list\)$"):
            redis.setMultiple([("a", 1)])

    def test_set_knows_no_expire_keyword(self, redis):
        with pytest.raises(TypeError):
            redis.set("k", 1, expire=5)

    def test_shared_logic_over_an_empty_store(self, redis):
        assert redis.pull("k", "dflt") == "dflt"
        assert redis.getCacheKey("k") == "k"
        with pytest.raises(TypeError, match="only list/set cache can be push"):
            redis.push("k", 1)

    def test_tag_set(self, redis):
        tags = redis.tag("t")
        with pytest.raises(TypeError, match="only list/set cache can be push"):
            tags.append("k")
        with pytest.raises(TypeError, match="only list/set cache can be push"):
            tags.set("k", 1)
        assert tags.clear() is True
