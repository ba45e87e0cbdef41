import abc
import re
import subprocess
import sys

import pytest

from Torvelo.database.driver.mirthane import DriverInterface


def subclass(*ops):
    return type("Partial", (DriverInterface,), {op: (lambda self, *a: "impl") for op in ops})


def abstract_class_error(name, ops):
    """The interpreter's own message for instantiating a class that leaves `ops` abstract."""
    plain = abc.ABCMeta(name, (), {op: abc.abstractmethod(lambda self: None) for op in ops})
    with pytest.raises(TypeError) as refused:
        plain()
    return str(refused.value)


class TestDriverInterface:
    def test_abstract(self):
        expected = abstract_class_error("DriverInterface", ["getConfig", "getQueryClass", "table"])
        with pytest.raises(TypeError, match="^%s$" % re.escape(expected)):
            DriverInterface()

    def test_table_is_needed(self):
        with pytest.raises(TypeError, match="table"):
            subclass("getConfig", "getQueryClass")()

    def test_complete_subclass(self):
        obj = subclass("getConfig", "getQueryClass", "table")()
        assert obj.ping(1) is None
        assert obj.ping(connect=None, reconnect=False) is None
        with pytest.raises(TypeError):
            obj.ping()

    @pytest.mark.parametrize("op, args", [
        ("getConfig", ()), ("getConfig", ("k", "d")), ("getQueryClass", ()), ("table", ("t",)),
    ])
    def test_bodies_do_nothing(self, op, args):
        obj = subclass("getConfig", "getQueryClass", "table")()
        assert getattr(DriverInterface, op)(obj, *args) is None

    def test_drivers_are_not_driver_interfaces(self, dialect):
        from Torvelo.database.driver.karnoth import BaseDriver

        assert not issubclass(BaseDriver, DriverInterface)
        assert not isinstance(dialect({}), DriverInterface)

    def test_import_loads_the_query_module_only(self):
        code = ("import sys, Torvelo.database.driver.mirthane as m; "
                "print('Torvelo.database.query.ferlund' in sys.modules, "
                "sorted(n for n in sys.modules if n.startswith('Torvelo.database.driver.')), "
                "m.BaseQuery.__name__)")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True).stdout
        assert out == "True ['Torvelo.database.driver.mirthane'] BaseQuery\n"
