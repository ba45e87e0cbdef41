"""The file driver: file bytes and layout, expiry from modification times,
damaged files, privacy, whole-file writes and several processes at once."""
import collections
import datetime
import fcntl
import hashlib
import multiprocessing
import os
import pathlib
import pickle
import stat
import struct
import signal
import subprocess
import sys
import threading
import time

import pytest

from Torvelo.helper import Env, Hash
from Torvelo.helper.cache_driver import gostrel
from Torvelo.helper.cache_driver.gostrel import FileDriver
from Torvelo.helper.cache_driver.lumbrisk import CacheInterface


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def content(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def set_mtime(path, moment):
    os.utime(path, (moment, moment))


class TestClass:
    def test_module_and_class(self):
        assert FileDriver.__bases__ == (CacheInterface,) and FileDriver.__doc__ is None
        assert (gostrel.Hash, gostrel.Env) == (Hash, Env)
        assert gostrel.struct is struct and gostrel.os is os
        assert FileDriver._FileDriver__expireFMT == "<L"

    def test_default_options(self):
        options = FileDriver.options
        assert list(options) == ["expire", "cache_subdir", "prefix", "path", "hash_type",
                                 "data_compress", "tag_prefix", "serialize"]
        assert (options["expire"], options["cache_subdir"], options["prefix"]) == (0, True, "")
        assert options["hash_type"] is Hash.md5 and options["data_compress"] is False
        assert options["tag_prefix"] == "tag:" and options["serialize"] == []

    def test_operations_in_order(self):
        ops = [name for name in vars(FileDriver) if callable(vars(FileDriver)[name])]
        # `_locked` is the hook through which the shared operations take the
        # cache directory's lock.
        assert ops == ["__init__", "getCacheKey", "getRaw", "get", "set", "inc", "dec", "delete",
                       "clear", "has", "clearTag", "unlink", "_locked"]

    @pytest.mark.parametrize("operation, text", [
        ("__init__", "构造器"), ("getCacheKey", "取得变量的存储文件名"), ("getRaw", "获取缓存数据"),
        ("get", "获取缓存"), ("set", "设置缓存"), ("inc", "自增缓存（针对数值缓存）"),
        ("dec", "自减缓存（针对数值缓存）"), ("delete", "删除缓存"), ("clear", "清空缓存"),
        ("has", "缓存是否存在？"), ("clearTag", "删除缓存标签"), ("unlink", "判断文件是否存在后，删除"),
    ])
    def test_documentation(self, docs, operation, text):
        assert docs.summary(getattr(FileDriver, operation)) == text

    @pytest.mark.parametrize("operation, declared", [
        ("getCacheKey", "getCacheKey(self, key: str) -> str"),
        ("get", "get(self, key: str, default=None)"),
        ("set", "set(self, key, value, expire=None) -> bool"),
        ("inc", "inc(self, key: str, step=1)"),
        ("has", "has(self, key: str) -> bool"),
    ])
    def test_signatures(self, docs, operation, declared):
        assert docs.signature(getattr(FileDriver, operation)) == declared


class TestOptions:
    def test_instances_share_the_class_options(self, cache_dir):
        first = FileDriver({"path": cache_dir})
        second = FileDriver({"prefix": "p", "extra": 1})
        assert first.options is second.options is FileDriver.options
        assert FileDriver.options["extra"] == 1
        assert first.getCacheKey("k") == os.sep.join([cache_dir, "p", md5("k")[:2], md5("k")[2:]])

    @pytest.mark.parametrize("config", [None, [("prefix", "x")], 5, "prefix"])
    def test_config_that_is_not_a_mapping_is_ignored(self, cache_dir, config):
        FileDriver({"path": cache_dir})
        before = dict(FileDriver.options)
        FileDriver(config)
        assert FileDriver.options == before

    def test_mapping_subclass_is_merged(self, cache_dir):
        FileDriver(collections.OrderedDict(path=cache_dir, expire=9))
        assert FileDriver.options["expire"] == 9 and FileDriver.options["path"] == cache_dir

    @pytest.mark.parametrize("path", ["", "   ", None])
    def test_blank_path_is_the_cache_path(self, monkeypatch, tmp_path, path):
        monkeypatch.setattr(Env, "CACHE_PATH", str(tmp_path / "env-cache"))
        FileDriver({"path": path})
        assert FileDriver.options["path"] == str(tmp_path / "env-cache")

    def test_relative_path_goes_under_the_runtime_path(self, monkeypatch, tmp_path):
        monkeypatch.setattr(Env, "RUNTIME_PATH", str(tmp_path))
        FileDriver({"path": "rel"})
        assert FileDriver.options["path"] == str(tmp_path) + os.sep + "rel"
        FileDriver()
        assert FileDriver.options["path"] == str(tmp_path) + os.sep + "rel"

    def test_path_the_absolute_test_cannot_take(self):
        with pytest.raises(TypeError):
            FileDriver({"path": 5})

    @pytest.mark.parametrize("text", ["appcache", "a/b", "   ", "/abs/cache"])
    @pytest.mark.parametrize("as_path", [pathlib.Path, os.fsencode])
    def test_path_object_or_bytes_resolves_as_its_text(self, monkeypatch, tmp_path, text,
                                                      as_path):
        monkeypatch.setattr(Env, "RUNTIME_PATH", str(tmp_path))
        monkeypatch.setattr(Env, "CACHE_PATH", str(tmp_path / "env-cache"))
        FileDriver({"path": text})
        expected = FileDriver.options["path"]
        FileDriver({"path": as_path(text)})
        assert FileDriver.options["path"] == expected
        FileDriver()
        assert FileDriver.options["path"] == expected

    def test_relative_path_object_is_used(self, monkeypatch, tmp_path):
        monkeypatch.setattr(Env, "RUNTIME_PATH", str(tmp_path))
        driver = FileDriver({"path": pathlib.Path("appcache")})
        driver.set("k", 1)
        assert driver.get("k") == 1
        assert driver.getCacheKey("k").startswith(str(tmp_path / "appcache") + os.sep)

    @pytest.mark.parametrize("config", [
        {"path": 5, "prefix": "half"},
        {"prefix": "half", "path": object()},
        {"expire": 9, "path": ["list"]},
    ])
    def test_rejected_options_leave_the_shared_ones(self, cache_dir, config):
        FileDriver({"path": cache_dir})
        before = dict(FileDriver.options)
        with pytest.raises(TypeError):
            FileDriver(config)
        assert FileDriver.options == before
        FileDriver().set("k", 1)
        assert FileDriver().get("k") == 1

    def test_prefix_change_moves_every_instances_files(self, file_driver):
        before = file_driver.getCacheKey("k")
        FileDriver({"prefix": "moved"})
        assert file_driver.getCacheKey("k") != before
        assert os.sep + "moved" + os.sep in file_driver.getCacheKey("k")


class TestLayout:
    @pytest.mark.parametrize("subdir, prefix, parts", [
        (True, "", lambda h: [h[:2], h[2:]]),
        (False, "", lambda h: [h]),
        (True, "app", lambda h: ["app", h[:2], h[2:]]),
        (False, "app", lambda h: ["app", h]),
        (True, "  ", lambda h: [h[:2], h[2:]]),
        (True, 0, lambda h: ["0", h[:2], h[2:]]),
    ])
    def test_path(self, cache_dir, subdir, prefix, parts):
        driver = FileDriver({"path": cache_dir, "cache_subdir": subdir, "prefix": prefix})
        expected = os.sep.join([cache_dir] + parts(md5("键")))
        assert driver.getCacheKey("键") == expected
        driver.set("键", 1)
        assert os.path.isfile(expected)

    @pytest.mark.parametrize("as_path", [pathlib.Path, os.fsencode])
    def test_path_given_as_path_object_or_bytes(self, tmp_path, as_path):
        driver = FileDriver({"path": as_path(str(tmp_path))})
        assert driver.getCacheKey("k") == os.sep.join([str(tmp_path), md5("k")[:2], md5("k")[2:]])
        driver.set("k", 1)
        assert driver.get("k") == 1

    @pytest.mark.parametrize("prefix", ["..", "../outside", "x/../../outside", "./../outside",
                                        "a/b/../../../outside", "a//..//..", "x/../.."])
    def test_prefix_leading_out_of_the_cache_directory(self, tmp_path, prefix):
        cache_dir = str(tmp_path / "cache")
        driver = FileDriver({"path": cache_dir})
        driver.set("k", "mine")
        before = dict(FileDriver.options)
        with pytest.raises(ValueError, match="prefix"):
            FileDriver({"prefix": prefix})
        assert FileDriver.options == before
        # Set on the shared options directly: every operation refuses it.
        FileDriver.options["prefix"] = prefix
        for operation in (lambda: driver.set("k", 1), lambda: driver.get("k"),
                          lambda: driver.inc("n"), lambda: driver.delete("k"),
                          lambda: driver.getCacheKey("k"), lambda: driver.tag("t").set("k", 1)):
            with pytest.raises(ValueError, match="prefix"):
                operation()
        assert sorted(os.listdir(str(tmp_path))) == ["cache"]

    @pytest.mark.parametrize("prefix", ["x/..", "a/../b", "./a", "a/./b/..", "/abs", "..x/y..",
                                        "a/..."])
    def test_prefix_that_stays_inside(self, tmp_path, prefix):
        cache_dir = str(tmp_path / "cache")
        driver = FileDriver({"path": cache_dir, "prefix": prefix})
        assert driver.set("k", 1) is True and driver.get("k") == 1 and driver.inc("n") == 1
        assert sorted(os.listdir(str(tmp_path))) == ["cache"]

    def test_path_is_joined_as_plain_text(self, tmp_path):
        driver = FileDriver({"path": str(tmp_path) + os.sep})
        assert driver.getCacheKey("k").startswith(str(tmp_path) + os.sep + os.sep)

    def test_none_key_cannot_be_digested(self, file_driver):
        with pytest.raises(AttributeError):
            file_driver.getCacheKey(None)

    def test_tag_key(self, file_driver):
        assert file_driver.getTagKey("news") == "tag:" + md5("news")


class TestFileFormat:
    @pytest.mark.parametrize("value, ttl", [
        (None, 0), ("文本", 60), ({"a": [1, 2]}, 1), (b"\x00", 4294967295), (12345678901234567890, 7),
    ])
    def test_bytes(self, file_driver, value, ttl):
        file_driver.set("k", value, ttl)
        assert content(file_driver.getCacheKey("k")) == struct.pack("<L", ttl) + pickle.dumps(value)

    def test_raw_record(self, file_driver):
        file_driver.set("k", [1, 2], 60)
        raw = file_driver.getRaw("k")
        assert list(raw) == ["content", "expire"]
        assert raw == {"content": pickle.dumps([1, 2]), "expire": 60}

    @pytest.mark.parametrize("option, expire, stored", [(0, None, 0), (60, None, 60), (60, 0, 0), (60, 5, 5)])
    def test_default_expiry(self, file_driver, option, expire, stored):
        FileDriver.options["expire"] = option
        file_driver.set("k", 1, expire)
        assert content(file_driver.getCacheKey("k"))[:4] == struct.pack("<L", stored)

    @pytest.mark.parametrize("ttl", [
        4294967296, 2 ** 63, 10 ** 30, 1e19, 1e300, datetime.datetime(2200, 1, 1),
    ], ids=["2**32", "2**63", "10**30", "1e19", "1e300", "year-2200"])
    def test_ttl_out_of_range(self, file_driver, ttl):
        file_driver.set("k", "old")
        with pytest.raises(struct.error):
            file_driver.set("k", "new", ttl)
        with pytest.raises(struct.error):
            file_driver.setMultiple({"k": "new"}, ttl)
        assert file_driver.get("k") == "old"

    @pytest.mark.parametrize("ttl", [-1, -4294967296, -10 ** 30])
    def test_negative_ttl_removes_the_file(self, file_driver, ttl):
        file_driver.set("k", "old")
        path = file_driver.getCacheKey("k")
        assert file_driver.set("k", "new", ttl) is True
        assert not os.path.lexists(path) and os.listdir(os.path.dirname(path)) == []
        assert file_driver.set("never-written", "new", ttl) is True
        assert not os.path.lexists(file_driver.getCacheKey("never-written"))

    def test_files_written_by_hand_are_read(self, file_driver):
        write(file_driver.getCacheKey("k"), struct.pack("<L", 0) + pickle.dumps({"x": 1}, protocol=2))
        assert file_driver.get("k") == {"x": 1}

    def test_overridden_serialisation(self, file_driver):
        class Marked(FileDriver):
            def serialize(self, data):
                return b"M" + pickle.dumps(data)

            def unserialize(self, data):
                assert data[:1] == b"M"
                return pickle.loads(data[1:])

        driver = Marked()
        driver.set("k", 5)
        assert content(driver.getCacheKey("k"))[4:5] == b"M" and driver.inc("k") == 6


class TestExpiry:
    @pytest.mark.parametrize("ttl, age, live", [
        (60, 0, True), (60, 60, True), (60, 60.001, False), (60, 3600, False),
        (0, 10 ** 9, True), (1, 2, False),
    ])
    def test_liveness_from_modification_time(self, file_driver, clock, ttl, age, live):
        file_driver.set("k", "v", ttl)
        path = file_driver.getCacheKey("k")
        written = 1_600_000_000.25
        set_mtime(path, written)
        clock.now = written + age
        assert file_driver.has("k") is live
        assert file_driver.get("k", "dflt") == ("v" if live else "dflt")
        assert os.path.exists(path) is live

    def test_clock_that_gives_an_integer(self, file_driver, clock):
        file_driver.set("k", "v", 10)
        set_mtime(file_driver.getCacheKey("k"), 1000)
        clock.now = 1010
        assert file_driver.has("k") is True
        clock.now = 1011
        assert file_driver.has("k") is False

    def test_increment_restarts_the_life(self, file_driver, clock):
        file_driver.set("n", 1, 60)
        path = file_driver.getCacheKey("n")
        set_mtime(path, 1000)
        clock.now = 1059
        assert file_driver.inc("n") == 2
        assert os.path.getmtime(path) > 1059
        assert content(path)[:4] == struct.pack("<L", 60)

    def test_stale_entry_that_no_read_meets_stays(self, file_driver, clock):
        file_driver.set("k", 1, 1)
        set_mtime(file_driver.getCacheKey("k"), 0)
        assert os.path.exists(file_driver.getCacheKey("k"))
        assert file_driver.delete("k") is True

    @pytest.mark.parametrize("read", [
        lambda d: d.get("k", "dflt"),
        lambda d: d.has("k"),
        lambda d: d.getRaw("k"),
        lambda d: d.getMultiple(["k"], "dflt")["k"],
    ], ids=["get", "has", "getRaw", "getMultiple"])
    def test_stale_entry_is_left_to_whoever_holds_the_lock(self, file_driver, read):
        """A read that meets a stale entry while another holds the lock (an
        `inc` that may replace the entry at any moment) neither removes nor
        moves it meanwhile; the holder's new entry survives the read."""
        file_driver.set("k", "old", 1)
        path = file_driver.getCacheKey("k")
        set_mtime(path, 1000)
        stale = os.stat(path)
        results, seen = [], {}

        def reading():
            try:
                results.append(read(file_driver))
            except BaseException as e:  # (shown by the assertion below)
                results.append(e)

        def holder():
            reader = threading.Thread(target=reading)
            reader.start()
            reader.join(0.3)  # (it waits for the lock, or is done)
            seen["there"] = os.path.exists(path) and os.stat(path).st_ino == stale.st_ino
            file_driver.set("k", "fresh", 60)  # as an `inc` holding the lock would
            return reader

        reader = file_driver._locked(holder)
        reader.join(30)
        assert not reader.is_alive() and results
        assert not isinstance(results[0], BaseException), results[0]
        assert seen["there"] is True
        assert file_driver.get("k") == "fresh" and file_driver.has("k") is True

    def test_removing_a_stale_entry_spares_a_newer_one(self, file_driver, monkeypatch):
        file_driver.set("k", "old", 10)
        set_mtime(file_driver.getCacheKey("k"), 0)

        class Racing:
            """A writer stores a fresh entry between the read and the removal."""
            calls = 0

            def time(self):
                Racing.calls += 1
                if Racing.calls == 1:
                    file_driver.set("k", "new", 10)
                return time.time()

        monkeypatch.setattr(gostrel, "time", Racing())
        assert file_driver.get("k", "dflt") == "dflt"
        assert file_driver.get("k") == "new"


class TestDamagedFiles:
    @pytest.mark.parametrize("data", [b"", b"\x00", b"\x00\x00\x00"])
    def test_short_file(self, file_driver, data):
        path = file_driver.getCacheKey("k")
        write(path, data)
        assert file_driver.get("k", "dflt") == "dflt" and file_driver.has("k") is False
        assert file_driver.getRaw("k") is None and content(path) == data

    def test_header_only(self, file_driver):
        write(file_driver.getCacheKey("k"), struct.pack("<L", 0))
        assert file_driver.has("k") is True
        with pytest.raises((EOFError, pickle.UnpicklingError)):
            file_driver.get("k")

    def test_garbage_value(self, file_driver):
        write(file_driver.getCacheKey("k"), struct.pack("<L", 0) + b"garbage")
        with pytest.raises(pickle.UnpicklingError):
            file_driver.get("k")
        with pytest.raises(pickle.UnpicklingError):
            file_driver.inc("k")

    @pytest.mark.parametrize("make", ["directory", "fifo", "unreadable"])
    def test_entry_that_cannot_be_read(self, file_driver, make):
        path = file_driver.getCacheKey("k")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if make == "directory":
            os.mkdir(path)
        elif make == "fifo":
            os.mkfifo(path)
        else:
            if os.geteuid() == 0:
                pytest.skip("root reads every file")
            write(path, struct.pack("<L", 0) + pickle.dumps(1))
            os.chmod(path, 0)
        assert file_driver.get("k", "dflt") == "dflt" and file_driver.has("k") is False
        assert os.path.lexists(path)

    def test_writing_over_a_directory(self, file_driver):
        os.makedirs(file_driver.getCacheKey("k"))
        with pytest.raises(IsADirectoryError):
            file_driver.set("k", 1)
        assert os.path.isdir(file_driver.getCacheKey("k"))


class TestWrites:
    def test_private_directories_and_files(self, file_driver, cache_dir):
        old = os.umask(0)
        try:
            file_driver.set("k", 1)
        finally:
            os.umask(old)
        path = file_driver.getCacheKey("k")
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        for directory in (cache_dir, os.path.dirname(path)):
            assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700

    def test_no_temporary_files_are_left(self, file_driver):
        for n in range(5):
            file_driver.set("k", n)
        path = file_driver.getCacheKey("k")
        assert os.listdir(os.path.dirname(path)) == [os.path.basename(path)]

    def test_failed_write_keeps_the_entry(self, file_driver):
        file_driver.set("k", "old")
        with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
            file_driver.set("k", lambda: None)
        assert file_driver.get("k") == "old"
        path = file_driver.getCacheKey("k")
        assert os.listdir(os.path.dirname(path)) == [os.path.basename(path)]

    def test_directory_that_cannot_be_made(self, tmp_path):
        blocker = tmp_path / "file"
        blocker.write_bytes(b"")
        driver = FileDriver({"path": str(blocker / "cache")})
        with pytest.raises(OSError):
            driver.set("k", 1)


class TestRemoval:
    def test_delete_of_what_was_never_written(self, file_driver):
        assert file_driver.delete("never") is True

    @pytest.mark.parametrize("operation", [
        lambda d: d.delete("k"),
        lambda d: d.unlink(d.getCacheKey("k")),
    ], ids=["delete", "unlink"])
    @pytest.mark.parametrize("gone", ["file", "hash-directory", "cache-directory"])
    def test_what_someone_else_removed_first(self, file_driver, cache_dir, operation, gone):
        file_driver.set("k", 1)
        path = file_driver.getCacheKey("k")
        if gone == "file":
            os.remove(path)
        elif gone == "hash-directory":
            os.remove(path)
            os.rmdir(os.path.dirname(path))
        else:
            file_driver.clear()
        assert operation(file_driver) is True and not file_driver.has("k")

    @pytest.mark.parametrize("make, expected, remains", [
        ("file", True, False), ("nothing", True, False), ("directory", False, True),
    ])
    def test_unlink(self, file_driver, tmp_path, make, expected, remains):
        path = str(tmp_path / "x")
        if make == "file":
            write(path, b"1")
        elif make == "directory":
            os.mkdir(path)
        assert file_driver.unlink(path) is expected
        assert os.path.exists(path) is remains

    def test_clear_tag_takes_full_keys(self, file_driver):
        file_driver.set("a", 1)
        file_driver.set("b", 2)
        assert file_driver.clearTag([file_driver.getCacheKey("a"), "b", "/nonexistent/x"]) is None
        assert file_driver.has("a") is False and file_driver.has("b") is True

    def test_clear_removes_the_directory(self, file_driver, cache_dir):
        assert file_driver.clear() is False  # nothing written yet
        file_driver.set("k", 1)
        assert file_driver.clear() is True and not os.path.exists(cache_dir)
        file_driver.set("k", 2)
        assert file_driver.get("k") == 2


# Several processes on one cache directory ----------------------------------

KEYS = ["shared-%d" % n for n in range(4)]
WRITERS, READERS, ROUNDS = 3, 3, 150


def _value(writer, seq):
    """What a writer stores: large enough that a partial file would show."""
    return {"writer": writer, "seq": seq, "payload": bytes([seq % 256]) * (512 + seq * 7919 % 65536)}


def _writer(path, ident, barrier):
    driver = FileDriver({"path": path})
    barrier.wait()
    for seq in range(ROUNDS):
        driver.set(KEYS[seq % len(KEYS)], _value(ident, seq))


def _reader(path, barrier):
    driver = FileDriver({"path": path})
    barrier.wait()
    for seq in range(ROUNDS * 2):
        value = driver.get(KEYS[seq % len(KEYS)])
        assert value is not None, "entry missing"
        assert value == _value(value["writer"], value["seq"]), "value never written"


def wait_for_sole_thread(seconds=10):
    """Waits (up to `seconds`) until this process runs no thread but the
    calling one, before the test forks. A thread the interpreter has let go
    of (after `join()`) may still be ending in C, freeing its memory; a fork
    then may copy a lock that thread holds into the child, and the sanitizer
    runtime's allocator, unlike the C library's, does not guard its locks
    across fork."""
    deadline = time.monotonic() + seconds
    while len(os.listdir("/proc/self/task")) > 1 and time.monotonic() < deadline:
        time.sleep(0.01)


class Workers:
    """Runs writers and readers at once as forked processes or as threads, and
    gives what each one raised (none when all went well)."""

    def __init__(self, kind, count):
        self.kind = kind
        if kind == "processes":
            if "fork" not in multiprocessing.get_all_start_methods():
                pytest.skip("needs fork")
            self.context = multiprocessing.get_context("fork")
            self.barrier = self.context.Barrier(count)
        else:
            self.barrier = threading.Barrier(count)
        self.errors = []
        self.workers = []

    def add(self, target, *args):
        args = args + (self.barrier,)
        if self.kind == "processes":
            self.workers.append(self.context.Process(target=target, args=args))
        else:
            def guarded():
                try:
                    target(*args)
                except BaseException as error:  # reported by failures()
                    self.errors.append(error)
            self.workers.append(threading.Thread(target=guarded))

    def failures(self):
        if self.kind == "processes":
            wait_for_sole_thread()
        for worker in self.workers:
            worker.start()
        for worker in self.workers:
            worker.join(120)
        if self.kind == "processes":
            return [worker.exitcode for worker in self.workers if worker.exitcode != 0]
        return self.errors


@pytest.mark.parametrize("kind", ["processes", "threads"])
def test_writers_and_readers_on_the_same_keys(file_driver, cache_dir, kind):
    for key in KEYS:
        file_driver.set(key, _value(-1, 0))
    workers = Workers(kind, WRITERS + READERS)
    for n in range(WRITERS):
        workers.add(_writer, cache_dir, n)
    for _ in range(READERS):
        workers.add(_reader, cache_dir)
    assert workers.failures() == []
    for key in KEYS:
        value = file_driver.get(key)
        assert value == _value(value["writer"], value["seq"])
    leftovers = [name for _, _, files in os.walk(cache_dir) for name in files if name.startswith(".")]
    assert leftovers == []


# Read-modify-write operations from several processes or threads ------------
#
# `inc`, `dec`, `push`, `pull` and the tag indexes read an entry and write it
# back; nothing may be lost between two workers that do so at once.

ROUNDS_EACH, WORKERS = 150, 4


def _count(path, operation, barrier):
    driver = FileDriver({"path": path})
    barrier.wait()
    for _ in range(ROUNDS_EACH):
        getattr(driver, operation)("n")


def _push(path, ident, barrier):
    driver = FileDriver({"path": path})
    barrier.wait()
    for seq in range(ROUNDS_EACH):
        driver.push("list", "%d-%d" % (ident, seq))


def _pull(path, out, barrier):
    driver = FileDriver({"path": path})
    barrier.wait()
    taken = [driver.pull("job-%d" % n) for n in range(ROUNDS_EACH)]
    with open(out, "w") as f:
        f.write(repr([value for value in taken if value is not None]))


def _tagged(path, ident, barrier):
    driver = FileDriver({"path": path})
    barrier.wait()
    for seq in range(ROUNDS_EACH // 3):
        driver.tag("grp").set("t-%d-%d" % (ident, seq), seq)


def _tagged_and_cleared(path, ident, barrier):
    driver = FileDriver({"path": path})
    barrier.wait()
    for seq in range(ROUNDS_EACH // 3):
        driver.tag("grp").set("t-%d-%d" % (ident, seq), seq)
        if seq % 5 == ident % 5:
            driver.tag("grp").clear()


@pytest.mark.parametrize("kind", ["processes", "threads"])
class TestReadModifyWrite:
    @pytest.mark.parametrize("operations, expected", [
        (["inc"] * WORKERS, WORKERS * ROUNDS_EACH),
        (["inc", "dec"] * (WORKERS // 2), 0),
    ], ids=["inc", "inc-and-dec"])
    def test_counting(self, file_driver, cache_dir, kind, operations, expected):
        workers = Workers(kind, len(operations))
        for operation in operations:
            workers.add(_count, cache_dir, operation)
        assert workers.failures() == []
        assert file_driver.get("n") == expected

    def test_push(self, file_driver, cache_dir, kind):
        workers = Workers(kind, WORKERS)
        for n in range(WORKERS):
            workers.add(_push, cache_dir, n)
        assert workers.failures() == []
        pushed = file_driver.get("list")
        assert sorted(pushed) == sorted("%d-%d" % (n, seq) for n in range(WORKERS)
                                        for seq in range(ROUNDS_EACH))

    def test_pull_hands_each_value_out_once(self, file_driver, cache_dir, tmp_path, kind):
        for n in range(ROUNDS_EACH):
            file_driver.set("job-%d" % n, n)
        workers = Workers(kind, WORKERS)
        outs = [str(tmp_path / ("pulled-%d" % n)) for n in range(WORKERS)]
        for out in outs:
            workers.add(_pull, cache_dir, out)
        assert workers.failures() == []
        taken = []
        for out in outs:
            with open(out) as f:
                taken += eval(f.read())
        assert sorted(taken) == list(range(ROUNDS_EACH))

    def test_tag_index_keeps_every_key(self, file_driver, cache_dir, kind):
        workers = Workers(kind, WORKERS)
        for n in range(WORKERS):
            workers.add(_tagged, cache_dir, n)
        assert workers.failures() == []
        keys = ["t-%d-%d" % (n, seq) for n in range(WORKERS) for seq in range(ROUNDS_EACH // 3)]
        assert sorted(file_driver.getTagItems("grp")) == sorted(map(file_driver.getCacheKey, keys))
        file_driver.tag("grp").clear()
        assert [key for key in keys if file_driver.has(key)] == []

    def test_clear_while_others_tag(self, file_driver, cache_dir, kind):
        workers = Workers(kind, WORKERS)
        for n in range(WORKERS):
            workers.add(_tagged_and_cleared, cache_dir, n)
        assert workers.failures() == []
        # Every entry written through the tag set is recorded, so one more
        # clear invalidates all of them.
        file_driver.tag("grp").clear()
        keys = ["t-%d-%d" % (n, seq) for n in range(WORKERS) for seq in range(ROUNDS_EACH // 3)]
        assert [key for key in keys if file_driver.has(key)] == []


def _critical(path, marker, ident, barrier):
    """Enters the lock of the cache directory again and again and proves no
    one else is inside meanwhile; some rounds clear the whole cache (which
    takes the lock itself, and removes its file) from inside or outside."""
    driver = FileDriver({"path": path})

    def inside(seq):
        fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)  # fails if another is inside
        os.close(fd)
        if seq % 4 == ident:
            driver.clear()
        driver.inc("n")
        time.sleep(0.0005)
        os.unlink(marker)

    barrier.wait()
    for seq in range(40):
        if seq % 4 == (ident + 1) % 4:
            driver.clear()
        driver._locked(inside, seq)


@pytest.mark.parametrize("kind", ["processes", "threads"])
def test_one_holder_at_a_time_even_across_clear(cache_dir, tmp_path, kind):
    workers = Workers(kind, WORKERS)
    for n in range(WORKERS):
        workers.add(_critical, cache_dir, str(tmp_path / "inside"), n)
    assert workers.failures() == []


# Run in a process of its own: a thread takes the lock and keeps it, the
# process forks a child that lives on, then dies with the lock held.
FORK_WHILE_HELD = r"""
import os, sys, threading, time
from Torvelo.helper.cache_driver.gostrel import FileDriver

driver = FileDriver({"path": sys.argv[1]})
held = threading.Event()
threading.Thread(target=lambda: driver._locked(lambda: (held.set(), time.sleep(60))),
                 daemon=True).start()
held.wait()
child = os.fork()
if child == 0:
    os.closerange(0, 3)  # so that the caller sees this process end
    time.sleep(30)
    os._exit(0)
print(child, flush=True)
os._exit(0)
"""


def test_child_of_a_fork_does_not_keep_the_lock(cache_dir):
    done = subprocess.run([sys.executable, "-c", FORK_WHILE_HELD, cache_dir],
                          capture_output=True, text=True, timeout=60)
    child = int(done.stdout.split()[0])
    try:
        finished = threading.Event()
        threading.Thread(target=lambda: (FileDriver({"path": cache_dir}).inc("n"),
                                         finished.set()), daemon=True).start()
        assert finished.wait(5), "the lock is still held by the forked child"
    finally:
        os.kill(child, signal.SIGKILL)


# clear() while other processes work ----------------------------------------
#
# One process clears the cache over and over while others count, push, write
# and enter the lock directly. Every entry into the lock leaves a marker file
# for as long as it is inside: finding one already there means two holders.
# No operation may fail because clear() took a file or directory away.

LOCKED_KEYS = ("n", "list")


class InLock(FileDriver):
    """Marks the writes that `inc` and `push` make while holding the lock."""

    marker = overlaps = None

    def set(self, key, value, expire=None):
        if key not in LOCKED_KEYS:
            return super().set(key, value, expire)
        with Inside(self.marker) as inside:
            result = super().set(key, value, expire)
        InLock.overlaps += inside.overlapped
        return result


class Inside:
    """One holder's stay inside the lock, marked by the file `marker`;
    `overlapped` is 1 when someone else was inside already."""

    def __init__(self, marker):
        self.marker = marker
        self.overlapped = 0

    def __enter__(self):
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            self.mine = True
        except FileExistsError:
            self.overlapped, self.mine = 1, False
        return self

    def __exit__(self, *exc):
        if self.mine:
            os.unlink(self.marker)


def _worker(path, marker, kind, out, barrier):
    InLock.marker, InLock.overlaps = marker, 0
    driver = InLock({"path": path})
    failures = collections.Counter()
    barrier.wait()
    for seq in range(300):
        try:
            if kind == "inc":
                driver.inc("n")
            elif kind == "push":
                driver.push("list", seq)
            elif kind == "set":
                driver.set("plain-%d" % (seq % 7), seq)
                driver.get("plain-%d" % ((seq + 3) % 7))
                if driver.delete("plain-%d" % ((seq + 5) % 7)) is not True:
                    failures["delete gave false"] += 1
            else:
                def inside():
                    with Inside(marker) as entered:
                        time.sleep(0.0002)
                    InLock.overlaps += entered.overlapped
                driver._locked(inside)
        except Exception as error:
            failures[type(error).__name__] += 1
    with open(out, "w") as f:
        f.write(repr((InLock.overlaps, dict(failures))))


def _clearer(path, done, out, barrier):
    driver = FileDriver({"path": path})
    failures = collections.Counter()
    barrier.wait()
    for _ in range(100000):
        if done.is_set():
            break
        try:
            driver.clear()
        except Exception as error:
            failures[type(error).__name__] += 1
    with open(out, "w") as f:
        f.write(repr((0, dict(failures))))


def test_clear_while_others_work(cache_dir, tmp_path):
    if "fork" not in multiprocessing.get_all_start_methods():
        pytest.skip("needs fork")
    context = multiprocessing.get_context("fork")
    wait_for_sole_thread()
    kinds = ["inc", "inc", "push", "push", "set", "lock", "lock", "lock"]
    barrier, done = context.Barrier(len(kinds) + 1), context.Event()
    marker = str(tmp_path / "inside")
    outs = {n: str(tmp_path / ("result-%d" % n)) for n in range(len(kinds) + 1)}
    workers = [context.Process(target=_worker, args=(cache_dir, marker, kind, outs[n], barrier))
               for n, kind in enumerate(kinds)]
    clearer = context.Process(target=_clearer, args=(cache_dir, done, outs[len(kinds)], barrier))
    for process in workers + [clearer]:
        process.start()
    for process in workers:
        process.join(300)
    done.set()
    clearer.join(300)
    results = {}
    for n, out in outs.items():
        with open(out) as f:
            results[(kinds + ["clear"])[n] + "-%d" % n] = eval(f.read())
    assert {name: result for name, result in results.items() if result != (0, {})} == {}


def waiting_on(path, thread, seconds=10):
    """Waits until someone is blocked in `flock` on the file `path` (as
    /proc/locks tells); false when no one is by then, or `thread` has
    ended."""
    inode = ":%d " % os.stat(path).st_ino
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and thread.is_alive():
        with open("/proc/locks") as locks:
            if any("-> FLOCK" in line and inode in line for line in locks):
                return True
        time.sleep(0.0002)
    return False


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs /proc/locks")
def test_waiter_is_not_starved_by_clears(cache_dir):
    """What a waiter for the lock meets when clear() keeps going beside busy
    workers, made to happen every time: the lock file it waits on is
    removed, and by the time it looks again someone else holds the one made
    next. It waits on, however often that happens."""
    driver = FileDriver({"path": cache_dir})
    driver.set("seed", 1)
    lock = os.path.join(cache_dir, ".lock")

    def hold_new():
        holder = os.fdopen(os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600))
        fcntl.flock(holder, fcntl.LOCK_EX)
        return holder

    held = hold_new()
    outcome = []

    def wait():
        try:
            outcome.append(driver.inc("n"))
        except Exception as error:
            outcome.append(error)

    waiter = threading.Thread(target=wait, daemon=True)
    waiter.start()
    try:
        for _ in range(1500):
            if not waiting_on(lock, waiter):
                break
            os.unlink(lock)
            held, gone = hold_new(), held
            gone.close()
    finally:
        held.close()
    waiter.join(30)
    assert outcome == [1]
