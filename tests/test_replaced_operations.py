"""Operations that one module does itself for another (fast paths) while the
operation is the library's own: a replacement, made before or after the
module that takes the fast path is loaded, is always the one called.

Each case runs in a fresh interpreter, so that "before" really comes before
the first import. The replacement records its calls and hands them to the
original, so the outcome is the same either way: only whether it was asked
shows."""
import json

import pytest

SPY = '''
import json, os, sys
os.environ["DATA_PATH"] = {data!r}
calls = []

def spy(owner, name):
    """Replaces owner.<name> by one that notes the call and asks the original."""
    original = owner.__dict__[name]
    if isinstance(original, (classmethod, staticmethod)):
        ask = original.__get__(None, owner)

        def replacement(*args, **kwargs):
            calls.append(name)
            return ask(*args, **kwargs)

        setattr(owner, name, staticmethod(replacement))
    else:
        def replacement(self, *args, **kwargs):
            calls.append(name)
            return original(self, *args, **kwargs)

        setattr(owner, name, replacement)
'''

SQLITE = '''
from Torvelo.helper import Config
Config.load({"database": {"default": "db", "connections": {"db": CONNECTION}}})
from Torvelo.database.ketheran import DBManager
m = DBManager()
d = m.connect()
'''
OPEN = SQLITE + "d.query('SELECT 1')  # the link is open\n"
MYSQL = SQLITE.replace("CONNECTION", "MYSQL_CONNECTION")

HELPER = "from Torvelo.helper import Config, Str, Utils, Arr"
BASE = "from Torvelo.database.driver.karnoth import BaseDriver"
CACHE = "from Torvelo.helper.cache_driver.lumbrisk import CacheInterface"

# id: (what defines the operation, the operation, what takes the fast path,
#      the call that reaches it)
CASES = {
    "Config.get in the manager's name": (HELPER, "Config.get", SQLITE, "m.connect()"),
    "Str.default in the manager's name": (HELPER, "Str.default", SQLITE, "m.connect()"),
    "Str.empty in the manager's name": (HELPER, "Str.empty", SQLITE, "m.connect()"),
    "Str.empty in a driver's setting": (HELPER, "Str.empty", SQLITE, "d.getConfig('type')"),
    "Arr.getIgnoreCase in a driver's setting": (HELPER, "Arr.getIgnoreCase", SQLITE, "d.getConfig('type')"),
    "Utils.empty in the manager's scope": (HELPER, "Utils.empty", SQLITE, "m.transaction('db')"),
    "Utils.empty in a SQLite statement": (HELPER, "Utils.empty", SQLITE, "d.query('SELECT 1')"),
    "Utils.empty in a MySQL statement": (HELPER, "Utils.empty", MYSQL, "d.query('SELECT 1')"),
    "Utils.isCallable in a MySQL statement": (HELPER, "Utils.isCallable", MYSQL, "d.query('SELECT 1')"),
    "BaseDriver.execute in the manager": (BASE, "BaseDriver.execute", SQLITE, "m.execute('SELECT 1')"),
    "BaseDriver.prepareSQL in a SQLite statement": (BASE, "BaseDriver.prepareSQL", SQLITE,
                                                     "d.query('SELECT 1')"),
    "BaseDriver.getConnection in a transaction": (BASE, "BaseDriver.getConnection", OPEN,
                                                   "d.startTrans(); d.rollback()"),
    "BaseDriver.getConfig in a transaction": (BASE, "BaseDriver.getConfig", OPEN,
                                               "d.startTrans(); d.rollback()"),
    "BaseDriver.ping in a transaction": (BASE, "BaseDriver.ping", OPEN, "d.startTrans(); d.rollback()"),
    "CacheInterface.getExpireTime in the memory cache": (
        CACHE, "CacheInterface.getExpireTime",
        "from Torvelo.helper.cache_driver.nembrook import MemoryDriver\nc = MemoryDriver()",
        "c.set('k', 1, 100)"),
    "CacheInterface.getExpireTime in the file cache": (
        CACHE, "CacheInterface.getExpireTime",
        "from Torvelo.helper.cache_driver.gostrel import FileDriver\n"
        "c = FileDriver({'path': os.environ['DATA_PATH']})",
        "c.set('k', 1, 100)"),
}


def script(definer, operation, user, call, replaced, data, settings):
    owner, name = operation.split(".")
    steps = [SPY.format(data=data), definer]
    replace = "spy(%s, %r)" % (owner, name)
    if replaced == "before load":
        steps.append(replace)
    for placeholder, value in settings.items():
        user = user.replace(placeholder, repr(value))
    steps.append(user)
    if replaced == "after load":
        steps += [call, replace]  # the fast path has been taken once
    steps += ["del calls[:]", call, "print(json.dumps(calls))"]
    return "\n".join(steps)


@pytest.mark.parametrize("replaced", ["before load", "after load"])
@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_a_replacement_is_called(case, replaced, run_python, tmp_path, request):
    definer, operation, user, call = case
    settings = {"CONNECTION": {"type": "sqlite", "database": "app.db"}}
    if "MYSQL_CONNECTION" in user:
        pytest.importorskip("pymysql")
        settings = {"MYSQL_CONNECTION": dict(request.getfixturevalue("mysql_settings"), type="mysql")}
    done = run_python(script(definer, operation, user, call, replaced, str(tmp_path), settings))
    assert done.returncode == 0, done.stderr
    calls = json.loads(done.stdout.strip().splitlines()[-1])
    assert operation.split(".")[1] in calls


def test_settings_from_a_configuration_replaced_before_load(run_python, tmp_path):
    # A test suite's fixture serves the configuration from a mapping of its
    # own: the manager must connect as that says, not with the defaults.
    done = run_python('''
        import os
        os.environ["DATA_PATH"] = %r
        from Torvelo.helper import Config

        mine = {"database.default": "local",
                "database.connections.local": {"type": "sqlite", "database": "app.db"}}
        Config.get = classmethod(lambda cls, key, default=None: mine.get(key, default))

        from Torvelo.database.ketheran import DBManager
        m = DBManager()
        print(type(m.connect()).__name__, m.query("SELECT 7 AS n"))
    ''' % str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "Fennory [{'n': 7}]"
