"""The file driver and entries it did not write: a cache file, or a directory
above one, that belongs to another user or that others can write to is never
unpickled; the operation raises PermissionError naming the path and why."""
import os
import pathlib
import pickle
import stat
import struct

import pytest

from Torvelo.helper import Env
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


# Ways to write the one cache directory <tmp>/cache: the checks must not
# depend on them.
SPELLINGS = {
    "plain": lambda root: root,
    "trailing-separator": lambda root: root + "/",
    "two-trailing-separators": lambda root: root + "//",
    "trailing-dot": lambda root: root + "/.",
    "trailing-dot-separator": lambda root: root + "/./",
    "doubled-separator": lambda root: root.replace("/cache", "//cache"),
    "dot-level": lambda root: root.replace("/cache", "/./cache"),
    "up-and-back": lambda root: root + "/../cache/",
    "relative": lambda root: "cache/",
    "path-object": lambda root: pathlib.Path(root + "/"),
    "bytes": lambda root: os.fsencode(root + "/"),
}


class TestSpellingsOfTheCachePath:
    @pytest.fixture
    def spelled(self, tmp_path, monkeypatch):
        """A driver on <tmp>/cache with the path written as `spelling` says
        (a relative path is taken from the working directory)."""
        monkeypatch.chdir(tmp_path)
        monkeypatch.setattr(Env, "RUNTIME_PATH", ".")

        def make(spelling):
            return FileDriver({"path": SPELLINGS[spelling](str(tmp_path / "cache"))})
        return make

    @pytest.mark.parametrize("fault", ["other-owner", "world-writable"])
    @pytest.mark.parametrize("spelling", list(SPELLINGS))
    def test_loose_cache_directory_is_refused(self, spelled, tmp_path, marker, spelling, fault):
        driver = spelled(spelling)
        plant(driver, "k", struct.pack("<L", 0) + pickle.dumps(Payload(marker)))
        root = str(tmp_path / "cache")
        apply(fault, root)
        for operation in (READS["get"], READS["inc"], lambda d: d.set("k2", 1)):
            with pytest.raises(PermissionError) as raised:
                operation(driver)
            assert os.path.samefile(raised.value.filename, root)
        assert not os.path.exists(marker)

    @pytest.mark.parametrize("spelling", list(SPELLINGS))
    def test_trusted_cache_directory_is_used(self, spelled, spelling):
        driver = spelled(spelling)
        assert driver.set("k", [1]) is True and driver.get("k") == [1]
        assert driver.inc("n") == 1 and driver.clear() is True


def payload_elsewhere(tmp_path, marker, name):
    """A directory of this user, private, holding a private file `name`
    whose unpickling runs the payload: everything about it passes the
    checks of owner and mode."""
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700, exist_ok=True)
    planted = elsewhere / name
    planted.write_bytes(struct.pack("<L", 0) + pickle.dumps(Payload(marker)))
    planted.chmod(0o600)
    return str(elsewhere), str(planted)


def swap_for_link(path, target):
    """What someone who can write the directory above `path` can do between
    two steps of a reader: put a symbolic link in its place."""
    os.rename(path, path + ".moved")
    os.symlink(target, path)


class TestSymbolicLinksBelowTheCacheDirectory:
    """Directories below the cache directory are each opened from the one
    above, never through a symbolic link, and the entry is opened from the
    last of them: an entry is never read, nor written, through a link that
    someone has swapped in, even one that leads to files that pass every
    check."""

    @pytest.mark.parametrize("level", ["prefix", "hash"])
    @pytest.mark.parametrize("operation", ["get", "has", "inc", "push", "getMultiple"])
    def test_linked_directory_is_refused(self, driver, tmp_path, marker, level, operation):
        driver.set("k", "mine")
        path = levels(driver, "k")[level]
        below = os.path.relpath(driver.getCacheKey("k"), path)
        os.makedirs(os.path.join(str(tmp_path / "elsewhere"), os.path.dirname(below)),
                    mode=0o700, exist_ok=True)
        elsewhere, _ = payload_elsewhere(tmp_path, marker, below)
        swap_for_link(path, elsewhere)
        with pytest.raises(PermissionError) as raised:
            READS[operation](driver)
        assert raised.value.filename == path and "symbolic link" in str(raised.value)
        assert not os.path.exists(marker)

    @pytest.mark.parametrize("operation", ["get", "has", "inc", "pull"])
    def test_linked_entry_is_refused(self, driver, tmp_path, marker, operation):
        path = plant(driver, "k", b"")
        _, planted = payload_elsewhere(tmp_path, marker, "entry")
        os.unlink(path)
        os.symlink(planted, path)
        with pytest.raises(PermissionError) as raised:
            READS[operation](driver)
        assert raised.value.filename == path and "symbolic link" in str(raised.value)
        assert not os.path.exists(marker) and os.path.islink(path)

    @pytest.mark.parametrize("level", ["prefix", "hash"])
    @pytest.mark.parametrize("operation", ["set", "inc", "tag-set"])
    def test_no_write_through_a_linked_directory(self, driver, tmp_path, level, operation):
        driver.set("k", 1)
        path = levels(driver, "k")[level]
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir(mode=0o700)
        swap_for_link(path, str(elsewhere))
        write = {
            "set": lambda: driver.set("k", 2),
            "inc": lambda: driver.inc("k"),
            "tag-set": lambda: driver.tag("grp").set("k", 2),
        }[operation]
        with pytest.raises(PermissionError) as raised:
            write()
        assert raised.value.filename == path
        assert list(elsewhere.iterdir()) == [] and os.path.islink(path)

    def test_write_replaces_a_linked_entry_not_its_target(self, driver, tmp_path, marker):
        path = plant(driver, "k", b"")
        _, planted = payload_elsewhere(tmp_path, marker, "entry")
        before = open(planted, "rb").read()
        os.unlink(path)
        os.symlink(planted, path)
        assert driver.set("k", "mine") is True
        assert not os.path.islink(path) and driver.get("k") == "mine"
        assert open(planted, "rb").read() == before

    @pytest.mark.parametrize("ending", ["", "/", "/.", "//"])
    def test_cache_directory_itself_may_be_a_link(self, tmp_path, ending):
        real = tmp_path / "real"
        real.mkdir(mode=0o700)
        os.symlink(str(real), str(tmp_path / "cache"))
        driver = FileDriver({"path": str(tmp_path / "cache") + ending})
        assert driver.set("k", 1) is True and driver.get("k") == 1
        assert driver.inc("n") == 1
        assert os.path.isfile(os.path.join(str(real), os.path.relpath(
            driver.getCacheKey("k"), str(tmp_path / "cache"))))
        # A link below it, planted by hand, is removed, never followed.
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir(mode=0o700)
        (elsewhere / "keep").write_bytes(b"1")
        os.symlink(str(elsewhere), str(real / "zz"))
        # clear() empties the cache that the path names, whatever the
        # spelling; the link and the directory it leads to stay.
        assert driver.clear() is True
        assert os.listdir(str(real)) == [] and os.path.islink(str(tmp_path / "cache"))
        assert os.listdir(str(elsewhere)) == ["keep"]
        assert driver.get("k") is None and driver.has("n") is False
        assert driver.set("k", 2) is True and driver.get("k") == 2
        assert os.listdir(str(real)) != []

    @pytest.mark.parametrize("level", ["prefix", "hash"])
    @pytest.mark.parametrize("operation", [
        lambda d: d.delete("k"),
        lambda d: d.deleteMultiple(["k"]),
        lambda d: d.unlink(d.getCacheKey("k")),
        lambda d: d.clearTag([d.getCacheKey("k")]),
    ], ids=["delete", "deleteMultiple", "unlink", "clearTag"])
    def test_no_removal_through_a_linked_directory(self, tmp_path, level, operation):
        """Someone who may write the shared cache directory puts a link to
        the same place in a private cache in the place of a directory: the
        private entry is not removed."""
        private = FileDriver({"path": str(tmp_path / "private"), "prefix": "app"})
        private.set("k", "secret")
        target = levels(private, "k")[level]
        shared = FileDriver({"path": str(tmp_path / "shared"), "prefix": "app"})
        shared.set("k", "mine")
        os.chmod(str(tmp_path / "shared"), 0o777)
        path = levels(shared, "k")[level]
        swap_for_link(path, target)
        with pytest.raises(PermissionError) as raised:
            operation(shared)
        assert raised.value.filename == path and "symbolic link" in str(raised.value)
        assert os.path.isfile(private.getCacheKey("k")) and os.path.islink(path)

    @pytest.mark.parametrize("operation", [
        lambda d: d.delete("k"),
        lambda d: d.unlink(d.getCacheKey("k")),
    ], ids=["delete", "unlink"])
    def test_linked_entry_is_not_removed(self, driver, tmp_path, marker, operation):
        path = plant(driver, "k", b"")
        _, planted = payload_elsewhere(tmp_path, marker, "entry")
        os.unlink(path)
        os.symlink(planted, path)
        with pytest.raises(PermissionError) as raised:
            operation(driver)
        assert raised.value.filename == path and "symbolic link" in str(raised.value)
        assert os.path.islink(path) and os.path.isfile(planted)


class TestCacheDirectoryReplaced:
    """A read looks at the cache directory anew each time: one put in its
    place between two reads is the one read from, and judged."""

    def replace_root(self, tmp_path, driver):
        """Puts another cache directory, whose "k" holds another value, in
        the place of <tmp>/cache."""
        root = str(tmp_path / "cache")
        FileDriver({"path": str(tmp_path / "other")}).set("k", "from the other directory")
        FileDriver({"path": root})  # (the options are shared: back to the first one)
        os.rename(root, str(tmp_path / "old"))
        os.rename(str(tmp_path / "other"), root)
        return root

    def test_new_directory_is_read(self, driver, tmp_path):
        driver.set("k", "from the first directory")
        assert driver.get("k") == "from the first directory"
        self.replace_root(tmp_path, driver)
        assert driver.get("k") == "from the other directory"
        driver.clear()
        assert driver.get("k") is None and driver.has("k") is False
        driver.set("k", "again")
        assert driver.get("k") == "again"

    @pytest.mark.parametrize("fault", ["other-owner", "world-writable"])
    def test_new_directory_is_judged(self, driver, tmp_path, fault):
        driver.set("k", 1)
        assert driver.get("k") == 1
        root = self.replace_root(tmp_path, driver)
        apply(fault, root)
        with pytest.raises(PermissionError) as raised:
            driver.get("k")
        assert raised.value.filename == root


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
    @pytest.mark.parametrize("operation", ["set", "setMultiple", "tag-set", "set-expired"])
    def test_write_is_refused(self, driver, level, fault, operation):
        driver.set("k", "old")
        bad = levels(driver, "k")[level]
        apply(fault, bad)
        write = {
            "set": lambda: driver.set("k", "new"),
            "setMultiple": lambda: driver.setMultiple({"k": "new"}),
            "tag-set": lambda: driver.tag("grp").set("k", "new"),
            "set-expired": lambda: driver.set("k", "new", -1),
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


def listing(directory):
    """Everything below `directory`, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(root, name), directory)
                  for root, dirs, files in os.walk(directory) for name in dirs + files)


# Every operation that would write, remove or read through the cache path.
THROUGH_THE_PATH = {
    "set": lambda d: d.set("k", 1),
    "set-expired": lambda d: d.set("k", 1, -1),
    "setMultiple": lambda d: d.setMultiple({"k": 1}),
    "inc": lambda d: d.inc("n"),
    "push": lambda d: d.push("list", 1),
    "tag-set": lambda d: d.tag("grp").set("k", 1),
    "get": lambda d: d.get("keep"),
    "has": lambda d: d.has("k"),
    "delete": lambda d: d.delete("keep"),
    "unlink": lambda d: d.unlink(d.getCacheKey("keep")),
    "clearTag": lambda d: d.clearTag([d.getCacheKey("keep")]),
    "clear": lambda d: d.clear(),
}


@as_root
class TestPlantedCachePath:
    """The configured cache path is a symbolic link that another user has
    put in a shared directory (sticky and world-writable, as /tmp is),
    leading to a private directory of this process's user. Where the system
    does not refuse to follow such a link, the driver does: nothing is
    written, removed or read through it."""

    @pytest.fixture
    def planted(self, tmp_path):
        shared = tmp_path / "shared"
        shared.mkdir()
        os.chmod(str(shared), 0o1777)
        private = tmp_path / "private"
        private.mkdir(mode=0o700)
        (private / "sub").mkdir(mode=0o700)
        FileDriver({"path": str(private)}).set("keep", "private")
        FileDriver({"path": str(private / "sub")}).set("keep", "private")
        link = shared / "cache"
        os.symlink(str(private), str(link))
        return str(link), str(private)

    @pytest.mark.parametrize("below", ["", "/", "/.", "/sub", "/missing"])
    @pytest.mark.parametrize("operation", list(THROUGH_THE_PATH))
    def test_link_of_another_user_is_refused(self, planted, operation, below):
        link, private = planted
        os.lchown(link, OTHER_UID, OTHER_UID)
        before = listing(private)
        driver = FileDriver({"path": link + below})
        if below == "/missing" and operation in ("get", "has"):
            # No cache directory there: nothing to read, a plain miss.
            assert THROUGH_THE_PATH[operation](driver) in (None, False)
        else:
            with pytest.raises(PermissionError) as raised:
                THROUGH_THE_PATH[operation](driver)
            assert raised.value.filename == link
            assert "symbolic link" in str(raised.value) and "another user" in str(raised.value)
        assert listing(private) == before

    def test_link_of_root_is_followed(self, planted):
        link, private = planted
        driver = FileDriver({"path": link})
        assert driver.get("keep") == "private" and driver.inc("n") == 1
        assert driver.clear() is True and os.listdir(private) == [] and os.path.islink(link)

    def test_link_to_a_link_of_another_user(self, planted, tmp_path):
        """A trusted link that leads on to the planted one is no way round."""
        link, private = planted
        os.lchown(link, OTHER_UID, OTHER_UID)
        mine = str(tmp_path / "mine")
        os.symlink(os.path.relpath(link, str(tmp_path)), mine)
        before = listing(private)
        with pytest.raises(PermissionError) as raised:
            FileDriver({"path": mine}).set("k", 1)
        assert raised.value.filename == link and listing(private) == before
