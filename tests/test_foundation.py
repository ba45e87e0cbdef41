"""The package layout, the outside layer and the test server."""
import importlib
import pathlib
import subprocess

import pytest

import Torvelo
from Torvelo.helper import Config, Env, Utils
from Torvelo.helper._json import Json


def test_version():
    assert isinstance(Torvelo.__version__, str) and Torvelo.__version__


@pytest.mark.parametrize("package", [
    "Torvelo.database", "Torvelo.database.query", "Torvelo.database.builder",
    "Torvelo.database.driver", "Torvelo.database.driver.meta",
    "Torvelo.database.driver.transaction", "Torvelo.helper.cache_driver", "Torvelo.bin",
])
def test_package_entries_import(package):
    importlib.import_module(package)


def _extension_files():
    """The built file of every C++ module the source tree holds."""
    src = pathlib.Path(__file__).resolve().parents[1] / "src"
    names = [".".join(p.relative_to(src).with_suffix("").parts) for p in src.rglob("*.cpp")]
    return [pathlib.Path(importlib.import_module(name).__file__) for name in sorted(names)]


def test_each_module_exports_only_its_entry():
    files = _extension_files()
    assert files, "no extension module installed"
    for path in files:
        out = subprocess.run(["nm", "-D", "--defined-only", str(path)],
                             capture_output=True, text=True, check=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == ["PyInit_" + path.name.split(".")[0]], (path, symbols)


class TestConfig:
    @pytest.fixture(autouse=True)
    def config(self):
        saved = Config.all()
        Config.load({"database": {"default": "sqlite", "connections": {"sqlite": {"type": "sqlite"}}},
                     "a.b": 1})
        yield
        Config.load(saved)

    @pytest.mark.parametrize("key, expected", [
        ("database.default", "sqlite"),
        ("database.connections.sqlite.type", "sqlite"),
        ("a.b", 1),
        ("database.missing", "dflt"),
        ("database.default.deeper", "dflt"),
    ])
    def test_get(self, key, expected):
        assert Config.get(key, "dflt") == expected

    def test_get_returns_the_stored_object(self):
        assert Config.get("database.connections") is Config.all()["database"]["connections"]

    def test_repeated_reads_follow_changes(self):
        assert Config.get("database.default") == "sqlite"
        Config.load({"database": {"default": "mysql"}})
        assert Config.get("database.default") == "mysql"
        Config.set("database.default", "other")
        assert Config.get("database.default") == "other"
        Config.load({"database.default": "whole"})
        assert Config.get("database.default") == "whole"

    def test_set_makes_the_path(self):
        Config.set("x.y.z", 3)
        assert Config.get("x.y.z") == 3 and Config.get("x") == {"y": {"z": 3}}


class TestEnv:
    def test_get_set_remove(self, monkeypatch):
        monkeypatch.delenv("TORVELO_T", raising=False)
        assert Env.get("TORVELO_T", "d") == "d"
        Env.set("TORVELO_T", "on")
        assert Env.get("TORVELO_T") == "on"
        assert Env.get("TORVELO_T", _type=bool) is True
        assert Env.get("TORVELO_T", _type="None") == "on"
        Env.remove("TORVELO_T")
        assert Env.get("TORVELO_T") is None

    def test_paths_are_text_and_assignable(self, monkeypatch):
        for name in ("RUNTIME_PATH", "CACHE_PATH", "ROOT_PATH", "SOURCE_PATH", "HOME_PATH",
                     "CONFIG_PATH", "STORAGE_PATH", "LOG_PATH", "TMP_PATH",
                     "APP_NAME", "VERSION", "PROJECT_NAME"):
            assert isinstance(getattr(Env, name), str), name
        monkeypatch.setattr(Env, "ROOT_PATH", "/tmp/x")
        assert Env.ROOT_PATH == "/tmp/x"

    def test_temporary_directory_is_the_systems(self, monkeypatch, tmp_path):
        import tempfile

        assert Env.TMP_PATH == Env().TMP_PATH == tempfile.gettempdir()
        monkeypatch.setattr(Env, "TMP_PATH", str(tmp_path))
        assert Env.TMP_PATH == str(tmp_path)

    def test_the_package_does_not_import_tempfile_itself(self, run_python):
        # Modules the package loads may import it for their own needs; the
        # package entry does not, for a path that may never be read.
        done = run_python("""
            import sys

            importers = []

            class Spy:
                def find_spec(self, name, path=None, target=None):
                    if name == "tempfile":
                        frame = sys._getframe(1)
                        while frame.f_globals.get("__name__", "").startswith(
                                ("importlib._bootstrap", "_frozen_importlib")):
                            frame = frame.f_back
                        importers.append(frame.f_globals.get("__name__"))
                    return None

            sys.meta_path.insert(0, Spy())
            import Torvelo.helper
            assert "Torvelo.helper" not in importers, importers
            Torvelo.helper.Env.TMP_PATH
            assert sys.modules["tempfile"]
            """)
        assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("value, expected", [
    (None, True), ("", True), ([], True), ({}, True), ((), True), (set(), True),
    (False, False), (0, False), (" ", False), ([0], False), ({"a": 1}, False),
])
def test_utils_empty(value, expected):
    assert Utils.empty(value) is expected


def test_utils_is_callable():
    assert Utils.isCallable(len) and not Utils.isCallable(3)


def test_json_encode_gives_what_json_writes():
    import datetime
    import decimal
    import json
    value = {"d": datetime.datetime(2024, 1, 2, 3, 4, 5), "s": {1}, "b": b"x",
             "n": decimal.Decimal("1.5"), 1: (None, True)}
    assert json.loads(json.dumps(Json.encode(value))) == {
        "d": "2024-01-02 03:04:05", "s": [1], "b": "x", "n": 1.5, "1": [None, True]}


def test_mysql_server_answers(mysql_connection):
    with mysql_connection.cursor() as cur:
        cur.execute("SELECT 1 + 1")
        assert cur.fetchone() == (2,)


@pytest.mark.parametrize("stack_size", [None, 256 * 1024], ids=["main-thread", "small-stack-thread"])
def test_an_operation_reentered_through_an_override_raises_recursion_error(stack_size, run_python):
    # Each operation counts as a call, so endless recursion through C++ and
    # Python code ends as it does in Python alone.
    done = run_python(f"""
        import threading
        from Torvelo.helper import Arr, Date, Str
        from Torvelo.database.query.ferlund import BaseQuery

        class A(Arr):
            @classmethod
            def get(cls, arr, key, default=None, ignoreCase=False):
                return cls.getIgnoreCase(arr, key, default)

        class S(Str):
            @classmethod
            def isEqual(cls, str1, str2, ignoreCase=False):
                return cls.isEqualIgnoreCase(str1, str2)

        class D(Date):
            @classmethod
            def strptime(cls, dt):
                return cls.friend(dt)

        class Q(BaseQuery):
            def getTable(self, name=None):
                self.alias("x")
                return "t"

        class Driver:
            def getConfig(self, key=None, default=None):
                return ""

        calls = [lambda: A.get({{}}, "x"), lambda: S.isEqual("a", "b"), lambda: D.strftime("x"),
                 lambda: Q(Driver()).alias("y")]

        def run():
            for call in calls:
                try:
                    call()
                    print("returned")
                except RecursionError:
                    print("RecursionError")

        if {stack_size!r}:
            threading.stack_size({stack_size!r})
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["RecursionError"] * 4
