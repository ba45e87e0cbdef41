"""Fixtures of the cache tests: a controlled clock, drivers on scratch storage,
and class-level state (options, the memory store, the tag registry) put back
after each test."""
import types

import pytest

from Torvelo.helper.cache_driver import gostrel, lumbrisk, nembrook
from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.lumbrisk import CacheInterface
from Torvelo.helper.cache_driver.nembrook import MemoryDriver


class Clock:
    """Stands in for the `time` module of the cache modules: `time()` gives `now`."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = Clock(1_700_000_000.0)
    for module in (lumbrisk, gostrel, nembrook):
        monkeypatch.setattr(module, "time", fake)
    return fake


@pytest.fixture(autouse=True)
def class_state():
    saved = {cls: dict(cls.options) for cls in (FileDriver, MemoryDriver)}
    registry = CacheInterface._CacheInterface__tag
    store = MemoryDriver._MemoryDriver__DATAS
    registry.clear()
    store.clear()
    yield
    for cls, options in saved.items():
        cls.options.clear()
        cls.options.update(options)
    registry.clear()
    store.clear()


@pytest.fixture
def cache_dir(tmp_path):
    return str(tmp_path / "cache")


@pytest.fixture
def file_driver(cache_dir):
    return FileDriver({"path": cache_dir})


@pytest.fixture
def memory_driver():
    return MemoryDriver()


def summary(function):
    """The first line of an operation's documentation text after its signature."""
    doc = function.__doc__ or ""
    if hasattr(function, "__nb_signature__"):
        doc = doc.split("\n\n", 1)[1] if "\n\n" in doc else ""
    return doc.strip().splitlines()[0] if doc.strip() else None


def signature(function):
    """The declared signature as help() shows it."""
    if hasattr(function, "__nb_signature__"):
        return function.__doc__.split("\n", 1)[0]
    import inspect
    return function.__name__ + str(inspect.signature(function))


@pytest.fixture
def docs():
    """`summary(fn)` and `signature(fn)` of an operation."""
    return types.SimpleNamespace(summary=summary, signature=signature)
