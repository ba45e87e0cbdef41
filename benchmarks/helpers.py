"""Speed of the helper classes against plain Python and pydash, side by side.

Times `Arr.get`, `Arr.getIgnoreCase`, `Arr.set` with dotted keys, `Str.empty`,
`Str.snake` and `Str.camel` against a plain-Python implementation of the same
rules (below) and, where they compare, against pydash's `get`, `set_`,
`snake_case` and `camel_case`. Each timing is the best of several runs;
the ratios are the other side's time divided by the C++ time, so a ratio
above 1 means the C++ side is faster.

    python benchmarks/helpers.py [--repeat N]
"""
import argparse
import re
import sys
import timeit

from Torvelo.helper import Arr

try:
    from Torvelo.helper import Str
except ImportError:
    Str = None

try:
    import pydash
except ImportError:
    pydash = None


# ---------------------------------------------------------------------------
# Plain Python, the same rules
# ---------------------------------------------------------------------------

class PyArr:
    """Dotted keys (the whole key first) and ignore-case lookup, as Arr does them."""

    @classmethod
    def has(cls, arr, key, ignoreCase=False):
        if not isinstance(arr, (dict, list, tuple, set)):
            return False
        if isinstance(key, str) and ignoreCase:
            key = key.lower()
        if isinstance(arr, dict):
            keys = {k.lower() if ignoreCase and isinstance(k, str) else k for k in arr}
            if key in keys:
                return True
            if not isinstance(key, str) or "." not in key:
                return False
            return cls._walk(arr, key, ignoreCase) is not cls._MISSING
        return key in {x.lower() if ignoreCase and isinstance(x, str) else x for x in arr}

    _MISSING = object()

    @classmethod
    def _walk(cls, node, path, ignoreCase):
        try:
            for seg in path.split("."):
                if not isinstance(node, dict):
                    return cls._MISSING
                if ignoreCase:
                    for k in node:
                        if isinstance(k, str) and k.lower() == seg:
                            node = node[k]
                            break
                    else:
                        return cls._MISSING
                elif seg in node:
                    node = node[seg]
                else:
                    return cls._MISSING
        except Exception:
            return cls._MISSING
        return node

    @classmethod
    def get(cls, arr, key, default=None, ignoreCase=False):
        if not isinstance(arr, (dict, list, tuple, set)):
            return default
        if not isinstance(key, str):
            ignoreCase = False
        if ignoreCase:
            key = key.lower()
        if isinstance(arr, dict):
            if key in arr:
                return arr[key]
            if not isinstance(key, str):
                return default
            if ignoreCase:
                for k in arr:
                    if isinstance(k, str) and k.lower() == key:
                        return arr[k]
            if "." not in key:
                return default
            found = cls._walk(arr, key, ignoreCase)
            return default if found is cls._MISSING else found
        found = [x for x in arr if (x.lower() if ignoreCase and isinstance(x, str) else x) == key]
        if isinstance(arr, set):
            found = set(found)
        return found or default

    @classmethod
    def getIgnoreCase(cls, arr, key, default=None):
        return cls.get(arr=arr, key=key, default=default, ignoreCase=True)

    @classmethod
    def set(cls, arr, key=None, val=None, ignoreCase=False):
        if not isinstance(arr, (dict, list, set)):
            return arr
        if not isinstance(arr, dict):
            item = key if val is None else val
            probe = item.lower() if ignoreCase and isinstance(item, str) else item
            if isinstance(arr, set):
                if probe not in {x.lower() if ignoreCase and isinstance(x, str) else x for x in arr}:
                    arr.add(item)
            elif not cls.has(arr, item, ignoreCase):
                arr.append(item)
            else:
                for i, x in enumerate(arr):
                    if (x.lower() if ignoreCase and isinstance(x, str) else x) == probe:
                        arr[i] = item
                        break
            return None
        if key in arr:
            arr[key] = val
        elif not isinstance(key, str):
            pass
        elif "." not in key:
            changes = {key: val}
            if ignoreCase:
                probe = key.lower()
                for k in arr:
                    if isinstance(k, str) and k.lower() == probe:
                        changes[k] = val
            arr.update(changes)
        else:
            segs = key.split(".")
            node = arr
            for seg in segs[:-1]:
                child = None
                if ignoreCase:
                    probe = seg.lower()
                    for k, v in node.items():
                        if isinstance(k, str) and k.lower() == probe and isinstance(v, dict):
                            child = v
                            break
                else:
                    child = node.get(seg)
                if not isinstance(child, dict):
                    child = node[seg] = {}
                node = child
            node[segs[-1]] = val
        return None


def _text_arg(value, name):
    if value is not None and type(value) is not str:
        raise TypeError("Argument '%s' has incorrect type (expected str, got %s)"
                        % (name, type(value).__name__))


class PyStr:
    """Emptiness and case styles, as Str does them."""

    @classmethod
    def empty(cls, val):
        return val is None or str(val).strip() == ""

    @classmethod
    def snake(cls, val, delimiter="_"):
        _text_arg(val, "val")
        _text_arg(delimiter, "delimiter")
        if delimiter not in val:
            val = re.sub("([a-z])([A-Z])", r"\1%s\2" % delimiter, val)
        return val.lower()

    @classmethod
    def camel(cls, val, delimiter="_"):
        _text_arg(val, "val")
        _text_arg(delimiter, "delimiter")
        val = val.replace("-", delimiter)
        return re.sub("(%s[a-z])" % delimiter, lambda m: m.group(1)[1].upper(), val)


# ---------------------------------------------------------------------------
# The rows
# ---------------------------------------------------------------------------

def data():
    return {
        "database": {"connections": {"mysql": {"host": "127.0.0.1", "port": 3306}}},
        "Name": "shop", "prefix": "t_", "Union": {"Type": "ALL"},
        **{"key%d" % i: i for i in range(20)},
    }


def rows():
    """(label, C++ call, plain-Python call, pydash call or None); all three give the same."""
    d = data()
    out = [
        ("Arr.get whole key", lambda: Arr.get(d, "prefix"),
         lambda: PyArr.get(d, "prefix"), pydash and (lambda: pydash.get(d, "prefix"))),
        ("Arr.get dotted key", lambda: Arr.get(d, "database.connections.mysql.port"),
         lambda: PyArr.get(d, "database.connections.mysql.port"),
         pydash and (lambda: pydash.get(d, "database.connections.mysql.port"))),
        ("Arr.get dotted key, missing", lambda: Arr.get(d, "database.x.y", 0),
         lambda: PyArr.get(d, "database.x.y", 0),
         pydash and (lambda: pydash.get(d, "database.x.y", 0))),
        ("Arr.getIgnoreCase whole key", lambda: Arr.getIgnoreCase(d, "NAME"),
         lambda: PyArr.getIgnoreCase(d, "NAME"), None),
        ("Arr.getIgnoreCase dotted key", lambda: Arr.getIgnoreCase(d, "union.type"),
         lambda: PyArr.getIgnoreCase(d, "union.type"), None),
        ("Arr.getIgnoreCase missing key", lambda: Arr.getIgnoreCase(d, "nothing", 0),
         lambda: PyArr.getIgnoreCase(d, "nothing", 0), None),
        ("Arr.set dotted key", lambda: Arr.set(d, "database.connections.mysql.port", 3307),
         lambda: PyArr.set(d, "database.connections.mysql.port", 3307),
         pydash and (lambda: pydash.set_(d, "database.connections.mysql.port", 3307) and None)),
        ("Arr.set dotted key, ignoreCase", lambda: Arr.set(d, "UNION.sub", 1, True),
         lambda: PyArr.set(d, "UNION.sub", 1, True), None),
    ]
    if Str is None:
        return out, "Str rows skipped: Torvelo.helper has no Str (module _vosk not built)"
    out += [
        ("Str.empty none", lambda: Str.empty(None), lambda: PyStr.empty(None), None),
        ("Str.empty blank text", lambda: Str.empty(" \t\u3000"), lambda: PyStr.empty(" \t\u3000"), None),
        ("Str.empty number", lambda: Str.empty(0), lambda: PyStr.empty(0), None),
        ("Str.snake", lambda: Str.snake("fooBarBazQux"), lambda: PyStr.snake("fooBarBazQux"),
         pydash and (lambda: pydash.snake_case("fooBarBazQux"))),
        ("Str.snake, delimiter present", lambda: Str.snake("foo_BarBaz"),
         lambda: PyStr.snake("foo_BarBaz"), None),
        ("Str.camel", lambda: Str.camel("foo_bar_baz_qux"), lambda: PyStr.camel("foo_bar_baz_qux"),
         pydash and (lambda: pydash.camel_case("foo_bar_baz_qux"))),
    ]
    return out, None


def best(fn, repeat):
    """Seconds per call: the best of `repeat` runs of enough calls for ~0.05 s each."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(number // 4, 100)
    return min(timer.repeat(repeat=repeat, number=number)) / number


def check(label, cpp, py, pyd):
    a, b = cpp(), py()
    if a != b:
        sys.exit("%s: C++ gave %r, plain Python %r" % (label, a, b))
    if pyd is not None and pyd() != a:
        sys.exit("%s: pydash gave %r, C++ %r" % (label, pyd(), a))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="runs per timing; the best counts")
    args = parser.parse_args()

    table, note = rows()
    header = "%-32s %9s %9s %7s %9s %7s" % ("operation", "C++ ns", "Python ns", "ratio",
                                           "pydash ns", "ratio")
    print(header)
    print("-" * len(header))
    slower = []
    for label, cpp, py, pyd in table:
        check(label, cpp, py, pyd)
        t_cpp, t_py = best(cpp, args.repeat), best(py, args.repeat)
        line = "%-32s %9.0f %9.0f %6.2fx" % (label, t_cpp * 1e9, t_py * 1e9, t_py / t_cpp)
        if pyd is not None:
            t_pyd = best(pyd, args.repeat)
            line += " %9.0f %6.2fx" % (t_pyd * 1e9, t_pyd / t_cpp)
        print(line, flush=True)
        if t_cpp > t_py:
            slower.append(label)
    if note:
        print(note)
    if pydash is None:
        print("pydash columns skipped: pydash is not installed (pip install pydash)")
    if slower:
        print("C++ slower than plain Python on: " + ", ".join(slower))


if __name__ == "__main__":
    main()
