"""The trading data types in the module: their order in __all__ and their
presence in the type stubs."""

import ast
import pathlib

from velvona import _core

# The trading data types in the order the module publishes them (other
# classes stand between them).
ORDER = [
    "Account", "AccountType", "BaseContract", "Exchange", "SecurityType", "TickType",
    "ChangeType", "TicksQueryType", "ScannerType", "Punish", "Notice", "Contract", "Contracts",
    "ContractCategory", "ContractGroup", "Action", "StockPriceType", "FuturesPriceType",
    "PriceType", "OrderType", "StockOrderLot", "StockOrderCond", "FuturesOCType", "OrderStatus",
    "StockOrder", "FuturesOrder", "Trade", "OrderResult", "OrderStatusInfo", "OrderState",
    "OpType", "MarketType", "CallPut", "ComboBase", "ComboContract", "Deal", "ComboStatus",
    "ComboTrade", "OrderEventDict", "OperationDict", "EventOrderStatusDict",
    "StockOrderDetailDict", "FuturesOrderDetailDict", "StockContractDict",
    "FuturesContractDict", "AccountDict", "DictKeysIter", "Unit",
]


def test_published_in_order():
    names = [n for n in _core.__all__ if n in ORDER]
    assert names == ORDER
    for n in ORDER:
        assert getattr(_core, n).__name__ == n


def test_every_class_has_a_stub():
    stub = pathlib.Path(__file__).parents[3] / "python" / "velvona" / "_core.pyi"
    tree = ast.parse(stub.read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    assert set(ORDER) <= stubbed


def test_probe_is_private():
    assert "_TypesProbe" not in _core.__all__
