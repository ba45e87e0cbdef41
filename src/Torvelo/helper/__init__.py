"""Helper package entry: the services `Config`, `Env` and `Utils`, and the helper classes."""

import os

from Torvelo import __version__


class Config:
    """The application's configuration: one process-wide nested mapping read with dotted keys."""

    _data = {}

    @classmethod
    def load(cls, data):
        """Replace the whole configuration by `data` (kept, not copied)."""
        cls._data = data if data is not None else {}

    @classmethod
    def all(cls):
        return cls._data

    # The segments of the dotted text keys read so far (the same few keys are
    # read on every database call); bounded, keys of other types not kept.
    _paths = {}

    @classmethod
    def get(cls, key, default=None):
        """The stored object at `key` (a whole key first, then a dotted path), else `default`."""
        node = cls._data
        if key in node:
            return node[key]
        path = cls._paths.get(key) if type(key) is str else None
        if path is None:
            path = tuple(str(key).split("."))
            if type(key) is str and len(cls._paths) < 1024:
                cls._paths[key] = path
        for part in path:
            if not isinstance(node, dict) or part not in node:
                return default
            node = node[part]
        return node

    @classmethod
    def set(cls, key, value):
        """Store `value` at the dotted `key`, making the mappings on the way."""
        parts = str(key).split(".")
        node = cls._data
        for part in parts[:-1]:
            if not isinstance(node.get(part), dict):
                node[part] = {}
            node = node[part]
        node[parts[-1]] = value


class _TempDir:
    """The system's directory for temporary files, found when first read.

    `tempfile` (and what it imports) is loaded only then, not with the package."""

    def __get__(self, obj, owner=None):
        import tempfile

        return tempfile.gettempdir()


_BOOL_WORDS = {"1": True, "true": True, "yes": True, "on": True,
               "0": False, "false": False, "no": False, "off": False, "": False}


class Env:
    """The process environment and the application's paths."""

    ROOT_PATH = os.getcwd()
    SOURCE_PATH = ROOT_PATH
    HOME_PATH = os.path.expanduser("~")
    RUNTIME_PATH = os.path.join(ROOT_PATH, "runtime")
    CACHE_PATH = os.path.join(RUNTIME_PATH, "cache")
    LOG_PATH = os.path.join(RUNTIME_PATH, "log")
    CONFIG_PATH = os.path.join(ROOT_PATH, "config")
    STORAGE_PATH = os.path.join(ROOT_PATH, "storage")
    TMP_PATH = _TempDir()
    APP_NAME = "Torvelo"
    VERSION = __version__
    PROJECT_NAME = os.path.basename(ROOT_PATH)

    @staticmethod
    def get(name, default=None, _type=None):
        """The environment setting `name`, or `default` when it is not set.

        `_type` converts the text: bool, int, float or str (or their names);
        none or the text "None" leaves it as it is."""
        value = os.environ.get(name)
        if value is None:
            return default
        kind = getattr(_type, "__name__", _type)
        if kind in (None, "None", "str"):
            return value
        if kind == "bool":
            return _BOOL_WORDS.get(value.strip().lower(), True)
        if kind == "int":
            return int(value)
        if kind == "float":
            return float(value)
        raise ValueError("unknown type for Env.get: %r" % (_type,))

    @staticmethod
    def set(name, value):
        os.environ[name] = str(value)

    @staticmethod
    def remove(name):
        os.environ.pop(name, None)


class Utils:
    @staticmethod
    def empty(value):
        """True for none, empty text and empty containers; false for false and 0."""
        if value is None:
            return True
        if isinstance(value, (str, bytes, bytearray, list, tuple, dict, set, frozenset)):
            return len(value) == 0
        return False

    @staticmethod
    def isCallable(value):
        return callable(value)


# The operations of these classes that the native modules may do themselves
# while a class still has them (a replacement, made at any time, is called):
# "Class.name" -> the entry of the class dict.
__own_operations__ = {
    "Config.get": Config.__dict__["get"],
    "Utils.empty": Utils.__dict__["empty"],
    "Utils.isCallable": Utils.__dict__["isCallable"],
}

from ._date import Date  # noqa: E402
from ._hash import Hash  # noqa: E402
from ._tervik import Arr  # noqa: E402
from ._vosk import Str  # noqa: E402
from ._human import Human  # noqa: E402
from ._log import Log  # noqa: E402
