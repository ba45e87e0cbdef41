"""Hostile values against every public operation of every class of the package.

The classes are found by walking the package and importing each extension
module, so a module added later is covered without touching this file. Each
class is exercised in a child process of its own, so that a crash is seen as
the crash of that class (with the call that caused it) and does not take the
test run with it. An operation may raise any ordinary error; it must never
crash the interpreter, never raise SystemError and never let the name of a
C++ error reach Python.

The child runs inside a network namespace of its own when the machine allows
one, so no database driver can reach any server; the drivers are also given
settings that point at a closed local port and at files in a scratch folder.
The child's work is bounded in the number of calls and, for the randomised
part, in time.
"""

import datetime
import decimal
import fractions
import gc
import importlib
import importlib.machinery
import importlib.util
import json
import os
import pkgutil
import re
import resource
import signal
import socket
import subprocess
import sys
import time
import traceback
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

# ---------------------------------------------------------------------------
# Hostile values
# ---------------------------------------------------------------------------


class Boom(Exception):
    """What a hostile object raises."""


def _boom(*args, **kwargs):
    raise Boom("hostile")


class _Wrong:
    """A value of a type nobody expects, whose own truth test raises."""

    __bool__ = _boom


_WRONG = {
    "__len__": lambda self: -1,
    "__hash__": lambda self: "not a hash",
    "__bool__": lambda self: 2,
    "__str__": lambda self: 5,
    "__repr__": lambda self: 5,
    "__iter__": lambda self: 5,
    "__index__": lambda self: "x",
    "__int__": lambda self: "x",
    "__float__": lambda self: "x",
    "__contains__": lambda self, item: _Wrong(),
    "__eq__": lambda self, other: _Wrong(),
    "__ne__": lambda self, other: _Wrong(),
    "__lt__": lambda self, other: _Wrong(),
    "__getitem__": lambda self, key: _Wrong(),
}

_STR_METHODS = (
    "__eq__ __ne__ __lt__ __hash__ __str__ __repr__ __len__ __iter__ __getitem__ __contains__ "
    "__add__ __radd__ __mod__ __mul__ __format__ __bool__ encode split rsplit strip lstrip "
    "rstrip lower upper replace startswith endswith find rfind index join format partition "
    "rpartition splitlines title capitalize isdigit isnumeric isalpha isspace count zfill "
    "ljust rjust center casefold swapcase translate"
).split()
_DICT_METHODS = (
    "__eq__ __ne__ __hash__ __str__ __repr__ __len__ __iter__ __getitem__ __setitem__ "
    "__delitem__ __contains__ __bool__ __or__ __missing__ keys values items get pop popitem "
    "setdefault update copy clear"
).split()
_LIST_METHODS = (
    "__eq__ __ne__ __hash__ __str__ __repr__ __len__ __iter__ __getitem__ __setitem__ "
    "__delitem__ __contains__ __bool__ __add__ __radd__ __mul__ __reversed__ append extend "
    "insert pop remove index count sort reverse copy clear"
).split()


def _hostile_subclass(base, names, wrong):
    """A subclass of `base` whose methods raise (or, with `wrong`, return
    values of the wrong type)."""
    ns = {}
    for name in names:
        if wrong:
            ns[name] = _WRONG.get(name, lambda self, *a, **k: _Wrong())
        else:
            ns[name] = _boom
    kind = "Wrong" if wrong else "Raising"
    return type(kind + base.__name__.capitalize(), (base,), ns)


RaisingStr = _hostile_subclass(str, _STR_METHODS, False)
WrongStr = _hostile_subclass(str, _STR_METHODS, True)
RaisingDict = _hostile_subclass(dict, _DICT_METHODS, False)
WrongDict = _hostile_subclass(dict, _DICT_METHODS, True)
RaisingList = _hostile_subclass(list, _LIST_METHODS, False)
WrongList = _hostile_subclass(list, _LIST_METHODS, True)


def _object_raising(*names):
    return type("Raising_" + "_".join(n.strip("_") for n in names), (),
                {n: _boom for n in names})()


class RaiseAll:
    """Every protocol raises, attribute look-up included."""

    def __getattribute__(self, name):
        if name == "__class__":
            return RaiseAll
        raise Boom("hostile attribute " + name)


for _name in ("__eq__ __ne__ __lt__ __le__ __gt__ __ge__ __hash__ __str__ __repr__ __bool__ "
              "__len__ __iter__ __next__ __getitem__ __contains__ __index__ __int__ __float__ "
              "__format__ __add__ __radd__ __call__ __enter__ __exit__").split():
    setattr(RaiseAll, _name, _boom)


class HugeLen:
    """Claims a length no container could have."""

    def __len__(self):
        return sys.maxsize

    def __iter__(self):
        return iter(())

    def __getitem__(self, index):
        raise IndexError(index)


class HugeLenList(list):
    def __len__(self):
        return sys.maxsize


class HugeIndex:
    def __index__(self):
        return 2 ** 200

    __int__ = __index__


class RaisingTZ(datetime.tzinfo):
    utcoffset = dst = tzname = _boom


def _gen_raising():
    yield "a"
    yield 1
    raise Boom("hostile generator")


def _self_dict():
    d = {}
    d["a"] = d
    d["b"] = [d, {"c": d}]
    return d


def _self_list():
    v = []
    v.append(v)
    v.append({"a": v})
    return v


def _self_tuple():
    v = []
    t = (v, "a")
    v.append(t)
    return t


def _clearing(container, armed):
    """An element that empties `container` whenever it is compared, hashed,
    printed, tested or measured (once `armed[0]` is true): code that holds a
    borrowed element of a container while it calls back into Python meets a
    freed object."""
    class Clearer:
        def _clear(self):
            if not armed[0]:
                return
            if isinstance(container, dict):
                container.clear()
            else:
                del container[:]

        def __eq__(self, other):
            self._clear()
            return False

        def __lt__(self, other):
            self._clear()
            return False

        def __hash__(self):
            self._clear()
            return 1

        def __str__(self):
            self._clear()
            return "cleared"

        __repr__ = __format__ = lambda self, *a: self.__str__()

        def __bool__(self):
            self._clear()
            return True

        def __len__(self):
            self._clear()
            return 1

        def __iter__(self):
            self._clear()
            return iter(())

        def __getitem__(self, key):
            self._clear()
            raise KeyError(key)

    return Clearer()


def _clearing_dict():
    d, armed = {}, [False]
    for i in range(8):
        d["k%d" % i] = _clearing(d, armed)
    d["a"] = {"b": _clearing(d, armed)}
    armed[0] = True
    return d


def _clearing_keys():
    d, armed = {}, [False]
    for i in range(8):
        d[_clearing(d, armed)] = i
    armed[0] = True
    return d


def _clearing_list():
    v, armed = [], [False]
    v.extend(_clearing(v, armed) for _ in range(8))
    v.append(["a", _clearing(v, armed)])
    armed[0] = True
    return v


def _deep(make, depth=50000):
    v = make(None)
    for _ in range(depth):
        v = make(v)
    return v


class Recipe:
    """A named way to make a hostile value, fresh at each use; `keep` makes
    an expensive immutable one once."""

    __slots__ = ("name", "make", "keep", "_made")

    def __init__(self, name, make, keep=False):
        self.name, self.make, self.keep, self._made = name, make, keep, None

    def build(self):
        if self.keep:
            if self._made is None:
                self._made = (self.make(),)
            return self._made[0]
        return self.make()

    def __repr__(self):
        return "<" + self.name + ">"


def _r(name, make, keep=False):
    return Recipe(name, make, keep)


RECIPES = [
    _r("None", lambda: None),
    _r("True", lambda: True),
    _r("0", lambda: 0),
    _r("-1", lambda: -1),
    _r("2**31", lambda: 2 ** 31),
    _r("2**63", lambda: 2 ** 63),
    _r("-2**63-1", lambda: -2 ** 63 - 1),
    _r("2**64", lambda: 2 ** 64),
    _r("10**5000", lambda: 10 ** 5000, True),
    _r("-10**5000", lambda: -10 ** 5000, True),
    _r("nan", lambda: float("nan")),
    _r("inf", lambda: float("inf")),
    _r("-inf", lambda: float("-inf")),
    _r("-0.0", lambda: -0.0),
    _r("1e308", lambda: 1e308),
    _r("Decimal NaN", lambda: decimal.Decimal("NaN")),
    _r("Decimal huge", lambda: decimal.Decimal("1e99999")),
    _r("Fraction", lambda: fractions.Fraction(1, 3)),
    _r("complex", lambda: complex(1, -1)),
    _r("''", lambda: ""),
    _r("' '", lambda: " \t\n"),
    _r("'a'", lambda: "a"),
    _r("'a.b.c'", lambda: "a.b.c"),
    _r("'..'", lambda: "..a..b."),
    _r("format text", lambda: "%s%n%d%%%(x)s{}{0}{a}{0.__class__}"),
    _r("NUL", lambda: "\x00"),
    _r("text with NUL", lambda: "a\x00b.c\x00"),
    _r("lone surrogate", lambda: "\ud800"),
    _r("text with lone surrogate", lambda: "a\udfffb.c"),
    _r("astral", lambda: "\U0001f600\u00e9\u4e2d"),
    _r("control", lambda: "\n\r\x0b\x0c\x1b[0m\u2028"),
    _r("digits", lambda: "9" * 5000, True),
    _r("'-1'", lambda: "-1"),
    _r("'1e400'", lambda: "1e400"),
    _r("date-like", lambda: "2024-02-30 25:61:61"),
    _r("'9999-12-31 23:59:59'", lambda: "9999-12-31 23:59:59"),
    _r("quotes", lambda: "'\"`\\;--"),
    _r("long text", lambda: "x" * 100000, True),
    _r("long dotted", lambda: "a." * 50000, True),
    _r("long blanks", lambda: " " * 100000, True),
    _r("long wide", lambda: "\u00e9\U0001f600" * 20000, True),
    _r("bytes", lambda: b"\xff\xfe\x00a"),
    _r("empty bytes", lambda: b""),
    _r("bytearray", lambda: bytearray(b"ab\x00")),
    _r("memoryview", lambda: memoryview(b"ab")),
    _r("[]", lambda: []),
    _r("{}", lambda: {}),
    _r("()", lambda: ()),
    _r("set", lambda: {1, "a"}),
    _r("frozenset", lambda: frozenset()),
    _r("[None]", lambda: [None, None]),
    _r("{None: None}", lambda: {None: None}),
    _r("{int: int}", lambda: {1: 2, -1: 0}),
    _r("{tuple: list}", lambda: {(1, 2): [3]}),
    _r("nested dict", lambda: {"a": {"b": {"c": 1}}, "d": [1, {"e": None}]}),
    _r("nested list", lambda: ["a", ["b", ["c", {"d": 1}]], ("e",)]),
    _r("dict of odd texts", lambda: {"": "", "\ud800": "\x00", "a.b": float("nan")}),
    _r("self-holding dict", _self_dict),
    _r("self-holding list", _self_list),
    _r("self-holding tuple", _self_tuple),
    _r("deep list", lambda: _deep(lambda v: [v]), True),
    _r("deep dict", lambda: _deep(lambda v: {"a": v}), True),
    _r("deep tuple", lambda: _deep(lambda v: (v,)), True),
    _r("deep mixed", lambda: _deep(lambda v: [{"a": v, "b": 1}]), True),
    _r("self-clearing dict", _clearing_dict),
    _r("dict of self-clearing keys", _clearing_keys),
    _r("self-clearing list", _clearing_list),
    _r("raising str", lambda: RaisingStr("a.b")),
    _r("wrong str", lambda: WrongStr("a.b")),
    _r("raising dict", lambda: RaisingDict({"a": 1, "b": {"c": 2}})),
    _r("wrong dict", lambda: WrongDict({"a": 1, "b": {"c": 2}})),
    _r("raising list", lambda: RaisingList(["a", 1, {"b": 2}])),
    _r("wrong list", lambda: WrongList(["a", 1, {"b": 2}])),
    _r("huge-length list", lambda: HugeLenList(["a"])),
    _r("__eq__ raises", lambda: _object_raising("__eq__", "__ne__")),
    _r("__hash__ raises", lambda: _object_raising("__hash__")),
    _r("__str__ raises", lambda: _object_raising("__str__", "__repr__", "__format__")),
    _r("__bool__ raises", lambda: _object_raising("__bool__")),
    _r("__len__ raises", lambda: _object_raising("__len__", "__iter__")),
    _r("__iter__ raises", lambda: _object_raising("__iter__", "__getitem__")),
    _r("__index__ raises", lambda: _object_raising("__index__", "__int__", "__float__")),
    _r("everything raises", RaiseAll),
    _r("huge length", HugeLen),
    _r("huge index", HugeIndex),
    _r("raising generator", _gen_raising),
    _r("object()", object),
    _r("a class", lambda: RaisingDict),
    _r("a function", lambda: _boom),
    _r("an error", lambda: Boom("value")),
    _r("datetime.max", lambda: datetime.datetime.max),
    _r("datetime.min", lambda: datetime.datetime.min),
    _r("date.min", lambda: datetime.date.min),
    _r("timedelta.max", lambda: datetime.timedelta.max),
    _r("datetime with raising tz", lambda: datetime.datetime(2020, 1, 1, tzinfo=RaisingTZ())),
]

# A smaller set for the state of an object (its attributes, its class's
# mappings), where each value is tried with every operation.
STATE_RECIPES = [r for r in RECIPES if r.name in {
    "None", "-1", "2**64", "10**5000", "nan", "'a'", "text with lone surrogate",
    "text with NUL", "bytes", "[]", "{}", "()", "nested dict", "self-holding dict",
    "self-holding list", "deep list", "deep dict", "self-clearing dict", "self-clearing list",
    "raising str", "wrong str", "raising dict", "wrong dict", "raising list", "wrong list",
    "huge-length list",
    "__eq__ raises", "__hash__ raises", "__str__ raises", "__bool__ raises",
    "everything raises", "object()",
}]

# What an overriding operation gives back ("raises" raises).
OVERRIDE_RECIPES = [r for r in RECIPES if r.name in {
    "None", "-1", "'a'", "nan", "bytes", "[]", "{}", "self-holding dict", "raising str",
    "wrong dict", "wrong list", "everything raises",
}] + [Recipe("raises", _boom)]

# ---------------------------------------------------------------------------
# Discovery (in the test process)
# ---------------------------------------------------------------------------


def _extension_modules():
    """Every extension module of the package, found by walking it."""
    import Torvelo
    import Torvelo.helper  # noqa: F401  (loads the package entry the modules rely on)

    names, errors = [], []
    for info in pkgutil.walk_packages(Torvelo.__path__, "Torvelo.",
                                      onerror=lambda name: errors.append(name)):
        found = importlib.util.find_spec(info.name)
        origin = getattr(found, "origin", None) or ""
        if origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            names.append(info.name)
    assert not errors, "packages that failed to load: %r" % errors
    return sorted(set(names))


def _targets():
    """(module, class) for every public class each extension module defines,
    and (module, None) for a module's own public functions."""
    targets = []
    for name in _extension_modules():
        module = importlib.import_module(name)
        functions = False
        for attr, value in sorted(vars(module).items()):
            if attr.startswith("_"):
                continue
            if isinstance(value, type):
                # A class with no operation of the package's own (an error
                # class) has nothing to throw values at.
                if value.__module__ == name and _operations(value, module):
                    targets.append(pytest.param(name, attr, id=name + "." + attr))
            elif callable(value) and getattr(value, "__module__", name) in (name, None):
                functions = True
        if functions:
            targets.append(pytest.param(name, None, id=name))
    return targets


# Faults known in landed modules whose fixes are on their way: (module,
# class, operation, what): "crash" keeps the operation out of the child (its
# crash would end the run for the whole class), any other text is a piece of
# the failure message that is expected for now.
KNOWN_FAULTS = []


# ---------------------------------------------------------------------------
# The child: exercises one class
# ---------------------------------------------------------------------------

CPP_NAMES = re.compile(
    r"std::|nanobind::|\bnb::|__cxa|basic_string|\b_M_\w+|\bbad_(?:alloc|cast|any_cast|"
    r"array_new_length|optional_access|variant_access|function_call|weak_ptr|typeid)\b|"
    r"\b(?:out_of_range|length_error|invalid_argument|logic_error|overflow_error|"
    r"underflow_error|range_error|domain_error|system_error)\b|unknown exception|vector::")

_STRUCTURAL = {
    "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__abstractmethods__",
    "_abc_impl", "__slots__", "__annotations__", "__orig_bases__", "__parameters__",
    "__init_subclass__", "__subclasshook__", "__class_getitem__",
}


class Interrupted(BaseException):
    """Raised by the watchdog into a call that runs too long: like
    KeyboardInterrupt, no handler for ordinary errors stops it."""


# A call is interrupted after this many seconds, and an operation that took
# longer than SLOW_CALL with some hostile value is not given that value
# again: the sweep stays bounded in time where an operation legitimately
# takes long over a huge input (parsing a long text as a date, say).
CALL_LIMIT = 0.5
SLOW_CALL = 0.2
# Seconds of calls that one operation may take in each fixed phase, and that
# all operations of a class may take together; an operation that is slow
# whatever it is given (a date sequence that runs to the year 9999 by
# default, a ping that waits between its attempts) stops there.
OP_BUDGET = 3.0
PHASE_BUDGET = 30.0
# Seconds of randomised exploration for each class, on top of the fixed
# sweeps, and examples for each operation (raise both for a deeper search).
EXPLORE_SECONDS = float(os.environ.get("TORVELO_HOSTILE_SECONDS", "6"))
EXPLORE_EXAMPLES = int(os.environ.get("TORVELO_HOSTILE_EXAMPLES", "60"))


# Plain values for the parameters that do not take the hostile one.
FILLERS = (None, "a", 1234567, {"a": {"b": "c"}}, ["a", 1])

_CALL = compile("f(*a, **k)", "<hostile call>", "exec")


class _Sink:
    """Standard output and error of the child: written to, kept nowhere."""

    encoding = "utf-8"
    errors = "strict"

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str")
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return False

    def fileno(self):
        raise OSError("no file descriptor")


NO_DEFAULT = object()


def _literal(text):
    import ast
    try:
        return ast.literal_eval(text.strip())
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        return NO_DEFAULT


def _params(fn):
    """(required, positional names, their defaults, has *args) of an
    operation, from the signature nanobind writes into its documentation or
    from inspect. A default that is not a plain literal counts as none given."""
    doc = getattr(fn, "__nb_signature__", None)
    text = None
    if doc:
        text = doc[0][0]
    elif type(fn).__name__ in ("nb_func", "nb_method"):
        text = (fn.__doc__ or "").split("\n", 1)[0]
    if text is not None:
        start = text.find("(")
        depth, quote, part, parts = 0, None, "", []
        for ch in text[start + 1:]:
            if quote:
                part += ch
                if ch == quote:
                    quote = None
                continue
            if ch in "'\"":
                quote = ch
            elif ch in "([{":
                depth += 1
            elif ch in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif ch == "," and depth == 0:
                parts.append(part.strip())
                part = ""
                continue
            part += ch
        if part.strip():
            parts.append(part.strip())
        names, defaults, required, star = [], [], 0, False
        for p in parts:
            if p.startswith("**"):
                continue
            if p.startswith("*"):
                star = True
                continue
            if p in ("self", "cls") or p.startswith(("self:", "cls:")):
                continue
            name = re.split(r"[:=]", p, maxsplit=1)[0].strip()
            names.append(name)
            if "=" in p:
                defaults.append(_literal(p.split("=", 1)[1]))
            else:
                defaults.append(NO_DEFAULT)
                required += 1
        return required, names, defaults, star
    import inspect
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return 0, ["a", "b", "c"], [NO_DEFAULT] * 3, True
    names, defaults, required, star = [], [], 0, False
    for p in list(sig.parameters.values()):
        if p.kind is p.VAR_POSITIONAL:
            star = True
        elif p.kind in (p.VAR_KEYWORD, p.KEYWORD_ONLY):
            continue
        else:
            names.append(p.name)
            if p.default is p.empty:
                defaults.append(NO_DEFAULT)
                required += 1
            else:
                defaults.append(p.default)
    return required, names, defaults, star


class Operation:
    """One public operation and how to call it."""

    def __init__(self, name, kind, fn, owner):
        self.name, self.kind, self.fn, self.owner = name, kind, fn, owner
        target = fn.fget if kind == "property" else fn
        self.required, self.names, self.defaults, self.star = _params(target)
        if kind == "instance" and type(fn).__name__ not in ("nb_func", "nb_method"):
            # A Python function: its first parameter is the object.
            self.names, self.defaults = self.names[1:], self.defaults[1:]
            self.required = max(0, self.required - 1)
        if kind == "property":
            self.required, self.names, self.defaults, self.star = 0, [], [], False

    @property
    def arity(self):
        return len(self.names) + (2 if self.star else 0)


_FUNCTION_TYPES = (types.FunctionType, types.BuiltinFunctionType, types.MethodType)


def _operations(cls, module):
    """The public operations a class offers that the package defines."""
    ops = []
    for name in sorted(set(dir(cls))):
        if name in _STRUCTURAL or (name.startswith("_") and not (
                name.startswith("__") and name.endswith("__"))):
            continue
        owner = next((k for k in cls.__mro__ if name in vars(k)), None)
        if owner is None or not owner.__module__.startswith("Torvelo"):
            continue
        raw = vars(owner)[name]
        if isinstance(raw, classmethod):
            ops.append(Operation(name, "class", getattr(cls, name), owner))
        elif isinstance(raw, staticmethod):
            ops.append(Operation(name, "static", getattr(cls, name), owner))
        elif isinstance(raw, property):
            ops.append(Operation(name, "property", raw, owner))
        elif isinstance(raw, _FUNCTION_TYPES) or type(raw).__name__ in ("nb_func", "nb_method"):
            ops.append(Operation(name, "instance", raw, owner))
    return ops


def _concrete(cls):
    """`cls`, or a subclass of it with every abstract operation given an
    empty body, so that objects of it can be made."""
    abstract = getattr(cls, "__abstractmethods__", ())
    if not abstract:
        return cls
    ns = {name: (lambda self, *a, **k: None) for name in abstract}
    return type(cls.__name__, (cls,), ns)


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Context:
    """Settings that lead nowhere, and drivers made from them."""

    def __init__(self, root):
        self.root = root
        self.port = _closed_port()
        self._drivers = {}
        # The manager makes its drivers from the application's configuration.
        from Torvelo.helper import Config

        Config.load({"database": {"default": "sqlite", "debug": False, "connections": {
            kind: self.config(kind) for kind in ("sqlite", "mysql")}}})

    def config(self, kind):
        return {
            "type": kind, "host": "127.0.0.1", "port": self.port, "username": "nobody",
            "password": "", "database": os.path.join(self.root, "data", "hostile.db"),
            "connect_timeout": 1, "read_timeout": 1, "write_timeout": 1, "debug": False,
            # No TLS context is made for each (failing) connection attempt.
            "ssl_disabled": True,
        }

    def driver(self, kind):
        if kind not in self._drivers:
            self._drivers[kind] = None
            module = {"mysql": "wendrake", "sqlite": "fennory"}[kind]
            try:
                mod = importlib.import_module("Torvelo.database.driver." + module)
                cls = next(v for v in vars(mod).values()
                           if isinstance(v, type) and v.__module__ == mod.__name__)
                self._drivers[kind] = cls(self.config(kind))
            except Exception:
                pass
        return self._drivers[kind]

    def cache_driver(self):
        try:
            from Torvelo.helper.cache_driver.nembrook import MemoryDriver
            return MemoryDriver()
        except Exception:
            return None

    def query_driver(self):
        """The SQLite driver; without one (while the drivers are not built)
        a plain object offering what a query and a builder ask of theirs."""
        real = self.driver("sqlite")
        if real is not None:
            return real
        from Torvelo.database.builder.caddrel import Caddrel

        class StandIn:
            def __init__(self):
                self.builder = Caddrel(driver=self)

            def getConfig(self, key=None, default=None):
                return {"prefix": "", "type": "sqlite"}.get(key, default)

            def select(self, query):
                return self.builder.select(query=query)

            def getQueryClass(self):
                from Torvelo.database.query import Query
                return Query

        return StandIn()

    def candidates(self, cls):
        """Argument lists to try, in order, to make a working object."""
        known = {
            "Transaction": [(self.driver("sqlite"),)],
            "TransactionXa": [([self.driver("mysql")],)],
            "TagSet": [(["hostile-tag"], self.cache_driver())],
        }.get(cls.__name__, [])
        generic = [(), (self.query_driver(),), (self.config("sqlite"),), ("a",),
                   ("a", None), (None,), (None, None)]
        return known + generic


def _describe(value):
    if isinstance(value, Recipe):
        return value.name
    try:
        text = repr(value)
    except Exception:
        text = "<%s>" % type(value).__name__
    return text if len(text) <= 80 else text[:77] + "..."


def _chain(error):
    seen = 0
    while error is not None and seen < 20:
        yield error
        error = error.__cause__ or error.__context__
        seen += 1


class Child:
    def __init__(self, module_name, class_name, progress_path, budget, skip):
        self.module_name, self.class_name = module_name, class_name
        self.progress = open(progress_path, "w")
        self.budget = budget
        self.skip = set(skip)
        self.calls = 0
        self.interrupted = 0
        self.failures = {}
        self.slow = set()
        self.slow_seen = set()
        self.op_time = {}
        self.op_budget = OP_BUDGET
        self.over_budget = set()
        self.in_call = False
        signal.signal(signal.SIGALRM, self._alarm)
        self.ctx = Context(os.getcwd())
        self.known_objects = {}

    def new_phase(self, count):
        """Each phase gives every one of its `count` operations its own
        time budget."""
        self.op_budget = min(OP_BUDGET, PHASE_BUDGET / max(1, count))
        self.op_time = {}
        self.slow_seen |= self.slow
        self.slow = set()

    def _alarm(self, signum, frame):
        if self.in_call:
            raise Interrupted("call took too long")

    # -- calling ---------------------------------------------------------

    def note(self, text):
        self.progress.seek(0)
        self.progress.write(text)
        self.progress.truncate()
        self.progress.flush()

    def call(self, op, self_value, args, kwargs=None, label="", through=None):
        kwargs = kwargs or {}
        recipes = [a.name for a in list(args) + list(kwargs.values()) + [self_value]
                   if isinstance(a, Recipe)]
        if any((op.name, r) in self.slow for r in recipes):
            return
        if self.op_time.get(op.name, 0.0) > self.op_budget:
            self.over_budget.add(op.name)
            return
        built = [a.build() if isinstance(a, Recipe) else a for a in args]
        kbuilt = {k: (v.build() if isinstance(v, Recipe) else v) for k, v in kwargs.items()}
        desc = "%s%s(%s%s)%s" % (
            op.name, "" if op.kind in ("class", "static", "function") else
            " on " + (self.known_objects.get(id(self_value)) or _describe(self_value)),
            ", ".join(_describe(a) for a in args),
            "".join(", %s=%s" % (k, _describe(v)) for k, v in kwargs.items()),
            label)
        self.note(desc)
        self.calls += 1
        if self.calls % 500 == 0:
            gc.collect()
        if isinstance(self_value, Recipe):
            self_value = self_value.build()
        started = time.monotonic()
        try:
            try:
                self.in_call = True
                signal.setitimer(signal.ITIMER_REAL, CALL_LIMIT)
                if through is not None:
                    # Called from a frame whose builtins are `through`.
                    fn = op.fn.fget if op.kind == "property" else op.fn
                    if op.kind in ("instance", "property"):
                        built = [self_value] + built
                    exec(_CALL, {"__builtins__": through, "f": fn, "a": built, "k": kbuilt})
                elif op.kind == "property":
                    op.fn.fget(self_value)
                    if op.fn.fset is not None and built:
                        op.fn.fset(self_value, built[0])
                elif op.kind == "instance":
                    op.fn(self_value, *built, **kbuilt)
                else:
                    op.fn(*built, **kbuilt)
            finally:
                self.in_call = False
                signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            raise
        except BaseException as error:  # noqa: B902 - judged below
            self.in_call = False
            self.judge(op, desc, error)
        took = time.monotonic() - started
        self.op_time[op.name] = self.op_time.get(op.name, 0.0) + took
        if took > SLOW_CALL:
            self.slow.update((op.name, r) for r in recipes)

    def judge(self, op, desc, error):
        if isinstance(error, Interrupted):
            self.interrupted += 1
            return
        for e in _chain(error):
            try:
                message = str(e)
            except Exception:
                message = "<unprintable %s>" % type(e).__name__
            kind = None
            if isinstance(e, SystemError):
                kind = "SystemError"
            elif CPP_NAMES.search(message) or CPP_NAMES.search(type(e).__name__):
                kind = "C++ error name"
            elif not isinstance(e, (Exception, SystemExit, Interrupted)):
                kind = "not an ordinary error"
            if kind:
                key = (op.name, kind, type(e).__name__, message[:80])
                if key not in self.failures:
                    self.failures[key] = "%s: %s raised %s: %s" % (
                        kind, desc, type(e).__name__, message[:300])
                return

    # -- the phases ------------------------------------------------------

    @staticmethod
    def fillers(op, position, value, filler):
        """Arguments up to `position`, where `value` goes: the parameter's
        own default where it has a plain one, else `filler`."""
        args = []
        for i in range(max(op.required, position + 1)):
            default = op.defaults[i] if i < len(op.defaults) else NO_DEFAULT
            if i == position:
                args.append(value)
            elif default is not NO_DEFAULT:
                args.append(default)
            else:
                args.append(filler)
        return args

    def sweep(self, op, selves):
        """Every hostile value in each parameter (the first three; a smaller
        set in the ones after), the others given their defaults or plain
        values; then wrong counts of arguments."""
        for self_value in selves:
            for position in range(min(max(op.arity, 1), 8)):
                recipes = RECIPES if position < 3 else STATE_RECIPES
                for recipe in recipes:
                    seen = []
                    for filler in FILLERS:
                        args = self.fillers(op, position, recipe, filler)
                        if args in seen:  # no parameter took the filler
                            continue
                        seen.append(args)
                        self.call(op, self_value, args)
            # The same hostile value in every parameter (two containers
            # that hold themselves, to be merged, say).
            for recipe in RECIPES:
                count = max(op.required, min(op.arity, 3))
                if count > 1:
                    self.call(op, self_value, [recipe] * count)
            self.call(op, self_value, [])
            self.call(op, self_value, ["a"] * (op.arity + 1))
            if op.names:
                self.call(op, self_value, [], {op.names[-1]: RECIPES[0]})
                self.call(op, self_value, [], {"no_such_parameter": 1})

    def hostile_self(self, op):
        """Instance operations called through the class with a hostile object."""
        if op.kind not in ("instance", "property"):
            return
        for recipe in RECIPES:
            self.call(op, recipe, ["a"] * op.required)

    def state(self, ops, make_good):
        """Each attribute of a working object, and each mapping or value its
        classes keep, replaced by a hostile value; then every operation."""
        probe = make_good()
        attrs = sorted(vars(probe)) if probe is not None and hasattr(probe, "__dict__") else []
        class_attrs = []
        for klass in type(probe).__mro__ if probe is not None else ():
            if not klass.__module__.startswith("Torvelo"):
                continue
            for name, value in vars(klass).items():
                if name in _STRUCTURAL or name.startswith("__") or callable(value) or \
                        isinstance(value, (classmethod, staticmethod, property)):
                    continue
                class_attrs.append((klass, name))
        for name in attrs:
            for recipe in STATE_RECIPES:
                obj = make_good()
                if obj is None:
                    return
                try:
                    setattr(obj, name, recipe.build())
                except Exception:
                    continue
                for op in ops:
                    label = " with .%s = %s" % (name, recipe.name)
                    self.call(op, obj, ["a"] * op.required, label=label)
        for klass, name in class_attrs:
            saved = vars(klass)[name]
            for recipe in STATE_RECIPES:
                obj = make_good()
                try:
                    setattr(klass, name, recipe.build())
                    for op in ops:
                        label = " with %s.%s = %s" % (klass.__name__, name, recipe.name)
                        self.call(op, obj, ["a"] * op.required, label=label)
                finally:
                    setattr(klass, name, saved)

    def overridden(self, cls, ops, make):
        """Each operation that the others may reach through the class or the
        object replaced, in a subclass, by one that returns a hostile value
        (or raises); then every other operation through that subclass."""
        import copy

        for target in ops:
            for recipe in OVERRIDE_RECIPES:
                def give(*args, _recipe=recipe, **kwargs):
                    return _recipe.build()

                member = {"class": classmethod, "static": staticmethod,
                          "property": property}.get(target.kind, lambda f: f)(give)
                try:
                    sub = type(cls.__name__, (cls,), {target.name: member})
                    obj = make(sub)
                except Exception:
                    continue
                label = " with %s overridden to give %s" % (target.name, recipe.name)
                for op in ops:
                    if op is target:
                        continue
                    view = op
                    if op.kind in ("class", "static"):
                        view = copy.copy(op)
                        view.fn = getattr(sub, op.name)
                    self.call(view, obj, ["a"] * op.required, label=label)

    def foreign_builtins(self, ops, selves):
        """Every operation called from code that runs with other builtins:
        none at all, or without `print`, `open` and `__import__`."""
        import builtins

        trimmed = {k: v for k, v in vars(builtins).items()
                   if k not in ("print", "open", "__import__")}
        for through, label in (({}, " with no builtins"), (trimmed, " with trimmed builtins")):
            for op in ops:
                for self_value in selves or [None]:
                    for filler in (None, "a"):
                        self.call(op, self_value, [filler] * op.required, label=label,
                                  through=through)

    def explore(self, ops, selves, budget):
        """Random combinations of hostile and generated values, bounded in
        examples and in time."""
        from hypothesis import HealthCheck, Phase, given, settings
        from hypothesis import strategies as st

        scalars = st.one_of(
            st.none(), st.booleans(), st.integers(), st.floats(),
            st.text(st.characters(exclude_categories=()), max_size=20), st.binary(max_size=10))
        literals = st.recursive(
            scalars, lambda inner: st.one_of(
                st.lists(inner, max_size=4),
                st.dictionaries(st.text(max_size=4), inner, max_size=4),
                st.tuples(inner, inner)),
            max_leaves=8)
        values = st.one_of(st.sampled_from(RECIPES), literals)
        if not ops:
            return
        self.new_phase(len(ops))
        self.op_budget = float("inf")  # the deadline below bounds this phase
        share = budget / len(ops)
        for op in ops:
            deadline = time.monotonic() + share
            names = op.names + ["no_such_parameter"]

            @settings(max_examples=EXPLORE_EXAMPLES, deadline=None, database=None,
                      derandomize=True, phases=[Phase.generate],
                      suppress_health_check=list(HealthCheck), report_multiple_bugs=False,
                      print_blob=False)
            @given(self_value=st.sampled_from(selves) if selves else st.none(),
                   hostile_self=values,
                   use_hostile_self=st.integers(0, 9),
                   args=st.lists(values, max_size=op.arity + 1),
                   kwargs=st.dictionaries(st.sampled_from(names), values, max_size=2))
            def run(self_value, hostile_self, use_hostile_self, args, kwargs):
                if time.monotonic() > deadline:
                    return
                if use_hostile_self == 0 and op.kind in ("instance", "property"):
                    self_value = hostile_self
                self.call(op, self_value, args, kwargs)

            run()

    # -- the class -------------------------------------------------------

    def run(self):
        module = importlib.import_module(self.module_name)
        if self.class_name:
            cls = getattr(module, self.class_name)
            ops = [op for op in _operations(cls, module) if op.name not in self.skip]
            concrete = _concrete(cls)
            making = [op for op in ops if op.name == "__init__"]
            ops = [op for op in ops if op.name != "__init__"]
        else:
            cls = concrete = None
            ops = [Operation(name, "function", value, module)
                   for name, value in sorted(vars(module).items())
                   if not name.startswith("_") and callable(value)
                   and not isinstance(value, type)
                   and getattr(value, "__module__", self.module_name) in (self.module_name, None)
                   and name not in self.skip]
            making = []

        good_args = None
        if cls is not None:
            for args in self.ctx.candidates(cls):
                try:
                    concrete(*args)
                except Exception:
                    continue
                good_args = args
                break

        def make_good():
            if good_args is None:
                return None
            try:
                return concrete(*good_args)
            except Exception:
                return None

        def make_bare():
            return object.__new__(concrete)

        selves = []
        if cls is not None:
            good = make_good()
            if good is not None:
                selves.append(good)
                self.known_objects[id(good)] = "a working object"
            selves.append(make_bare())
            self.known_objects[id(selves[-1])] = "an object made without __init__"

        # Construction itself with hostile arguments, then every operation.
        self.new_phase(len(ops) + len(making))
        for op in making:
            construct = Operation("__init__", "static", concrete, cls)
            construct.required, construct.names, construct.defaults, construct.star = \
                op.required, op.names, op.defaults, op.star
            self.sweep(construct, [None])
            init = Operation("__init__", "instance", op.fn, op.owner)
            self.hostile_self(init)
        for op in ops:
            self.sweep(op, selves if op.kind in ("instance", "property") else [None])
            self.hostile_self(op)
        self.foreign_builtins(ops, selves)
        if cls is not None:
            self.new_phase(len(ops))
            self.state(ops, make_good if good_args is not None else make_bare)

            def make(sub):
                if good_args is not None:
                    try:
                        return sub(*good_args)
                    except Exception:
                        pass
                return object.__new__(sub)

            self.new_phase(len(ops))
            self.overridden(concrete, ops, make)
        self.explore(ops + [construct] if making else ops,
                     selves if cls is not None else [], self.budget)
        self.note("done")
        return {"calls": self.calls, "interrupted": self.interrupted,
                "slow": sorted("%s(%s)" % pair for pair in self.slow | self.slow_seen),
                "over budget": sorted(self.over_budget),
                "target": [self.module_name, self.class_name],
                "operations": [op.name for op in ops],
                "constructed": good_args is not None if cls is not None else None,
                "failures": sorted(self.failures.values())}


def child_main(argv):
    module_name, class_name, report_path, progress_path, budget, skip = argv
    import faulthandler

    faulthandler.enable(file=sys.__stderr__, all_threads=True)
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        # A huge size asked of an operation fails as MemoryError instead of
        # taking the machine's memory. (Under AddressSanitizer the runtime
        # reserves far more address space; its max_allocation_size_mb does
        # the same there.)
        limit = 4 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    # Everything the operations print is dropped; the logger the package
    # configures at load then writes to the sink as well.
    sys.stdout = sys.stderr = _Sink()
    child = Child(module_name, class_name or None, progress_path, float(budget),
                  json.loads(skip))
    try:
        result = child.run()
    except BaseException:
        result = {"error": traceback.format_exc()}
    with open(report_path, "w") as f:
        json.dump(result, f)
    sys.__stdout__.flush()
    os._exit(0)


# ---------------------------------------------------------------------------
# The test
# ---------------------------------------------------------------------------

# A child that runs longer than this is reported as hanging.
CHILD_LIMIT = 1800


def _network_namespace():
    try:
        done = subprocess.run(["unshare", "-n", "true"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return False
    return done.returncode == 0


def _run_child(module_name, class_name, folder):
    os.makedirs(os.path.join(folder, "data"), exist_ok=True)
    report = os.path.join(folder, "report.json")
    progress = os.path.join(folder, "progress.txt")
    skip = sorted(op for (m, c, op, what) in KNOWN_FAULTS
                  if m == module_name and c == class_name and what == "crash")
    command = [sys.executable, os.path.abspath(__file__), "--child", module_name,
               class_name or "", report, progress, str(EXPLORE_SECONDS), json.dumps(skip)]
    if _HAS_NETNS:
        command = ["unshare", "-n", "--"] + command
    env = dict(os.environ, HOME=folder, DATA_PATH=os.path.join(folder, "data"),
               PYTHONHASHSEED="0", LOG_LEVEL="TRACE")
    if "asan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = ":".join(filter(None, [
            env.get("ASAN_OPTIONS"), "allocator_may_return_null=1",
            "max_allocation_size_mb=2048"]))
    with open(os.path.join(folder, "stderr.txt"), "wb") as err:
        try:
            done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err, timeout=CHILD_LIMIT)
            status = done.returncode
        except subprocess.TimeoutExpired:
            status = "hung"
    result = None
    if os.path.exists(report):
        with open(report) as f:
            result = json.load(f)
    with open(progress, errors="replace") as f:
        last = f.read()
    with open(os.path.join(folder, "stderr.txt"), "rb") as f:
        tail = f.read()[-6000:].decode("utf-8", "replace")
    return {"status": status, "result": result, "last": last, "stderr": tail, "skip": skip}


_HAS_NETNS = False


@pytest.fixture(scope="session")
def hostile_runs(request, tmp_path_factory):
    """Starts the children of every selected class at once, as many at a
    time as there are processors, and hands out their results."""
    global _HAS_NETNS
    _HAS_NETNS = _network_namespace()
    wanted = [item.callspec.params for item in request.session.items
              if getattr(item, "originalname", None) == "test_hostile_values"
              and hasattr(item, "callspec")]
    workers = max(1, len(os.sched_getaffinity(0)))
    pool = ThreadPoolExecutor(max_workers=workers)
    futures = {}
    for params in wanted:
        key = (params["module_name"], params["class_name"])
        folder = str(tmp_path_factory.mktemp("hostile"))
        futures[key] = pool.submit(_run_child, key[0], key[1], folder)
    yield futures
    pool.shutdown(wait=True, cancel_futures=True)


def test_discovery_finds_every_module_the_build_makes():
    cmake = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "CMakeLists.txt")
    if not os.path.exists(cmake):
        pytest.skip("the build description is not beside the tests")
    with open(cmake) as f:
        built = set(re.findall(r"^\s*torvelo_module\(([\w.]+)\)", f.read(), re.M))
    assert built and set(_extension_modules()) == built


@pytest.mark.parametrize("module_name,class_name", _targets() if __name__ != "__main__" else [])
def test_hostile_values(module_name, class_name, hostile_runs):
    run = hostile_runs[(module_name, class_name)].result()
    where = "%s.%s" % (module_name, class_name or "<functions>")
    if run["result"] is None:
        pytest.fail("%s: the child process died (status %s) during\n  %s\n%s" % (
            where, run["status"], run["last"], run["stderr"]), pytrace=False)
    result = run["result"]
    if "error" in result:
        pytest.fail("%s: the child could not run:\n%s" % (where, result["error"]),
                    pytrace=False)
    assert result["calls"] > 0
    expected = [(op, what) for (m, c, op, what) in KNOWN_FAULTS
                if m == module_name and c == class_name and what != "crash"]
    known = [f for f in result["failures"]
             if any(f.split(": ", 1)[1].startswith(op) and what in f for op, what in expected)]
    faults = [f for f in result["failures"] if f not in known]
    if faults:
        pytest.fail("%s: %d fault(s):\n  %s" % (where, len(faults), "\n  ".join(faults)),
                    pytrace=False)
    if run["skip"] or known:
        pytest.xfail("known faults: %s" % "; ".join(run["skip"] + known))


if __name__ == "__main__" and sys.argv[1:2] == ["--child"]:
    child_main(sys.argv[2:])
