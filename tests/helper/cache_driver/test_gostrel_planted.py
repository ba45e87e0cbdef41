"""The file driver and entries it did not write: a cache file, or a directory
above one, that belongs to another user or that others can write to is never
unpickled; the operation raises PermissionError naming the path and why."""
import os
import pickle
import stat
import struct

import pytest

from Torvelo.helper.cache_driver.gostrel import FileDriver

OTHER_UID = 65534  # nobody

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving a file away needs root")


class Payload:
    """Unpickling it creates the file `marker`: the sign that a planted
    pickle ran."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


@pytest.fixture
def marker(tmp_path):
    return str(tmp_path / "payload-ran")


def plant(driver, key, data):
    """Writes `data` as the entry of `key`, as someone else might."""
    path = driver.getCacheKey(key)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)
    return path


def levels(driver, key):
    """The paths of an entry: the file, its hash directory, the prefix
    directory and the cache root."""
    path = driver.getCacheKey(key)
    hashed = os.path.dirname(path)
    prefixed = os.path.dirname(hashed)
    return {"file": path, "hash": hashed, "prefix": prefixed, "root": os.path.dirname(prefixed)}


# How a path is made untrustworthy, and the words the refusal gives for it.
FAULTS = {
    "other-owner": (lambda p: os.chown(p, OTHER_UID, -1), "another user"),
    "group-writable": (lambda p: os.chmod(p, stat.S_IMODE(os.stat(p).st_mode) | 0o020),
                       "writable by other users"),
    "world-writable": (lambda p: os.chmod(p, 0o777 if os.path.isdir(p) else 0o666),
                       "writable by other users"),
    "others-write-dir": (lambda p: os.chmod(p, 0o757 if os.path.isdir(p) else 0o606),
                         "writable by other users"),
}


def apply(fault, path):
    if fault == "other-owner" and os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    FAULTS[fault][0](path)


# Every operation that would unpickle the entry of "k" (or the tag index of
# "grp", planted under its tag key).
READS = {
    "get": lambda d: d.get("k"),
    "getRaw": lambda d: d.getRaw("k"),
    "has": lambda d: d.has("k"),
    "inc": lambda d: d.inc("k"),
    "dec": lambda d: d.dec("k"),
    "push": lambda d: d.push("k", 1),
    "pull": lambda d: d.pull("k"),
    "getMultiple": lambda d: d.getMultiple(["k"]),
}
TAG_READS = {
    "getTagItems": lambda d: d.getTagItems("grp"),
    "tag-clear": lambda d: d.tag("grp").clear(),
    "tag-set": lambda d: d.tag("grp").set("x", 1),
}


@pytest.fixture
def driver(tmp_path):
    return FileDriver({"path": str(tmp_path / "cache"), "prefix": "app"})


def refused(driver, marker, bad, reason, operation):
    """Runs `operation` on `driver` and checks that it refused `bad` for
    `reason`, without running the planted pickle or writing the entry."""
    before = open(driver.getCacheKey("k"), "rb").read()
    with pytest.raises(PermissionError) as raised:
        operation(driver)
    assert raised.value.filename == bad
    assert reason in str(raised.value) and bad in str(raised.value)
    assert not os.path.exists(marker)
    assert open(driver.getCacheKey("k"), "rb").read() == before


class TestPlantedEntry:
    @pytest.mark.parametrize("level", ["file", "hash", "prefix", "root"])
    @pytest.mark.parametrize("fault", list(FAULTS))
    def test_each_level_and_fault(self, driver, marker, level, fault):
        plant(driver, "k", struct.pack("<L", 0) + pickle.dumps(Payload(marker)))
        bad = levels(driver, "k")[level]
        apply(fault, bad)
        refused(driver, marker, bad, FAULTS[fault][1], READS["get"])

    @pytest.mark.parametrize("level, fault", [("file", "other-owner"), ("hash", "world-writable")])
    @pytest.mark.parametrize("operation", list(READS))
    def test_every_reading_operation(self, driver, marker, level, fault, operation):
        plant(driver, "k", struct.pack("<L", 0) + pickle.dumps(Payload(marker)))
        bad = levels(driver, "k")[level]
        apply(fault, bad)
        refused(driver, marker, bad, FAULTS[fault][1], READS[operation])

    @pytest.mark.parametrize("fault", list(FAULTS))
    @pytest.mark.parametrize("operation", list(TAG_READS))
    def test_planted_tag_index(self, driver, marker, fault, operation):
        path = plant(driver, driver.getTagKey("grp"),
                     struct.pack("<L", 0) + pickle.dumps(Payload(marker)))
        apply(fault, path)
        with pytest.raises(PermissionError) as raised:
            TAG_READS[operation](driver)
        assert raised.value.filename == path
        assert not os.path.exists(marker)

    @pytest.mark.parametrize("level", ["hash", "root"])
    def test_without_a_prefix(self, tmp_path, marker, level):
        driver = FileDriver({"path": str(tmp_path / "cache"), "prefix": ""})
        path = plant(driver, "k", struct.pack("<L", 0) + pickle.dumps(Payload(marker)))
        bad = {"hash": os.path.dirname(path), "root": str(tmp_path / "cache")}[level]
        os.chmod(bad, 0o777)
        with pytest.raises(PermissionError) as raised:
            driver.get("k")
        assert raised.value.filename == bad and not os.path.exists(marker)

    def test_refused_before_a_stale_entry_is_removed(self, driver):
        path = plant(driver, "k", struct.pack("<L", 1) + pickle.dumps(1))
        os.utime(path, (0, 0))
        os.chmod(path, 0o666)
        with pytest.raises(PermissionError):
            driver.get("k")
        assert os.path.exists(path)

    def test_missing_entry_in_a_loose_directory_is_a_miss(self, driver):
        driver.set("other", 1)
        os.chmod(levels(driver, "other")["root"], 0o777)
        assert driver.get("k", "dflt") == "dflt" and driver.has("k") is False


class TestTrustedEntries:
    def test_own_entries_are_read(self, driver):
        driver.set("k", {"a": 1})
        assert driver.get("k") == {"a": 1} and driver.inc("n") == 1
        driver.tag("grp").set("t", 2)
        assert driver.getTagItems("grp") == [driver.getCacheKey("t")]

    @pytest.mark.parametrize("mode", [0o700, 0o750, 0o755, 0o711])
    def test_directories_others_may_only_read(self, driver, mode):
        driver.set("k", 1)
        for level in ("hash", "prefix", "root"):
            os.chmod(levels(driver, "k")[level], mode)
        assert driver.get("k") == 1

    @pytest.mark.parametrize("mode", [0o600, 0o644, 0o400])
    def test_entries_others_may_only_read(self, driver, mode):
        path = plant(driver, "k", struct.pack("<L", 0) + pickle.dumps(1))
        os.chmod(path, mode)
        assert driver.get("k") == 1

    def test_sticky_world_writable_root_is_refused(self, tmp_path):
        root = tmp_path / "shared"
        driver = FileDriver({"path": str(root)})
        driver.set("k", 1)
        os.chmod(root, 0o1777)
        with pytest.raises(PermissionError):
            driver.get("k")


class TestWritesIntoLooseDirectories:
    """A directory that someone else controls is not written into either:
    what would be stored there could not be read back."""

    @pytest.mark.parametrize("level", ["hash", "prefix", "root"])
    @pytest.mark.parametrize("fault", ["other-owner", "world-writable"])
    @pytest.mark.parametrize("operation", ["set", "setMultiple", "tag-set"])
    def test_write_is_refused(self, driver, level, fault, operation):
        driver.set("k", "old")
        bad = levels(driver, "k")[level]
        apply(fault, bad)
        write = {
            "set": lambda: driver.set("k", "new"),
            "setMultiple": lambda: driver.setMultiple({"k": "new"}),
            "tag-set": lambda: driver.tag("grp").set("k", "new"),
        }[operation]
        with pytest.raises(PermissionError) as raised:
            write()
        assert raised.value.filename == bad
        os.chmod(bad, 0o700)
        os.chown(bad, os.geteuid(), -1)
        assert driver.get("k") == "old"

    def test_delete_still_removes(self, driver):
        driver.set("k", 1)
        os.chmod(levels(driver, "k")["hash"], 0o777)
        assert driver.delete("k") is True
        assert not os.path.exists(driver.getCacheKey("k"))


class TestLockFile:
    def test_private(self, driver, tmp_path):
        old = os.umask(0)
        try:
            driver.inc("n")
        finally:
            os.umask(old)
        lock = tmp_path / "cache" / ".lock"
        assert stat.S_IMODE(os.stat(lock).st_mode) == 0o600

    @as_root
    def test_lock_file_of_another_user_is_refused(self, driver, tmp_path):
        lock = tmp_path / "cache" / ".lock"
        os.makedirs(lock.parent, mode=0o700)
        lock.write_bytes(b"")
        os.chown(lock, OTHER_UID, -1)
        with pytest.raises(PermissionError) as raised:
            driver.inc("n")
        assert raised.value.filename == str(lock)
        assert driver.get("n") is None
