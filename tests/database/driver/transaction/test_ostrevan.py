import pytest

from Torvelo.database.driver.transaction.ostrevan import TransactionInterface

OPS = ["supportSavepoint", "startTrans", "commit", "rollback"]
ROLE_LINES = {"supportSavepoint": "是否支持事务嵌套", "startTrans": "启动事务",
              "commit": "提交事务", "rollback": "回滚事务"}


def subclass(ops):
    return type("Partial", (TransactionInterface,), {op: (lambda self: "impl") for op in ops})


class TestContract:
    def test_contract_is_abstract(self):
        with pytest.raises(TypeError):
            TransactionInterface()

    @pytest.mark.parametrize("missing", OPS)
    def test_every_operation_is_needed(self, missing):
        with pytest.raises(TypeError, match=missing):
            subclass([op for op in OPS if op != missing])()

    def test_all_four_make_a_concrete_class(self):
        obj = subclass(OPS)()
        assert obj.startTrans() == "impl"
        assert "__init__" not in TransactionInterface.__dict__
        assert TransactionInterface.__bases__ == (object,)

    @pytest.mark.parametrize("op", OPS)
    def test_bodies_do_nothing(self, dialect, op):
        d = dialect({})
        assert getattr(TransactionInterface, op)(d) is None
        assert d.opened == [] and d._transTimes == 0

    @pytest.mark.parametrize("op", OPS)
    def test_takes_the_object_alone(self, op):
        with pytest.raises(TypeError):
            getattr(TransactionInterface, op)(subclass(OPS)(), 1)

    @pytest.mark.parametrize("op", OPS)
    def test_documentation(self, op):
        assert getattr(TransactionInterface, op).__doc__.splitlines()[0] == ROLE_LINES[op]

    def test_module(self):
        import Torvelo.database.driver.transaction.ostrevan as ostrevan
        from abc import ABCMeta, abstractmethod

        assert ostrevan.__doc__.endswith("事务处理接口")
        assert ostrevan.ABCMeta is ABCMeta and ostrevan.abstractmethod is abstractmethod
        assert type(TransactionInterface) is ABCMeta
