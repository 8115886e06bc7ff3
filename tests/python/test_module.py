import inspect
import os
import subprocess
import sys

import pytest

import velvona
from velvona import _core


def test_module_functions():
    assert velvona.get_version() == "1.5.0-beta.3"
    assert velvona.hello_from_bin() == "Hello from velvona!"


def test_module_functions_carry_text_signatures():
    assert _core.get_version.__text_signature__ == "()"
    assert _core.hello_from_bin.__text_signature__ == "()"


def test_all_starts_with_the_module_functions():
    assert _core.__all__[:2] == ["hello_from_bin", "get_version"]


# The module's public names in the order they are published: the functions,
# the two clients, the other classes, then the exception types.
PUBLISHED = (
    "hello_from_bin get_version Velvona VelvonaAsync "
    "Account AccountType BaseContract Exchange SecurityType "
    "TickSTKv1 BidAskSTKv1 TickFOPv1 BidAskFOPv1 QuoteSTKv1 QuoteFOPv1 "
    "TickSTKv1Core BidAskSTKv1Core TickFOPv1Core BidAskFOPv1Core QuoteSTKv1Core QuoteFOPv1Core "
    "TickSTKv1Receiver BidAskSTKv1Receiver TickFOPv1Receiver BidAskFOPv1Receiver "
    "OrderEventReceiver Snapshot TickType ChangeType Ticks KBars TicksQueryType CreditEnquire "
    "ShortStockSource ScannerType ScannerItem Punish Notice DailyQuotes Contract Contracts "
    "ContractCategory ContractGroup UsageOut Action StockPriceType FuturesPriceType PriceType "
    "OrderType StockOrderLot StockOrderCond FuturesOCType OrderStatus StockOrder FuturesOrder "
    "Trade OrderResult OrderStatusInfo OrderState OpType MarketType CallPut ComboBase "
    "ComboContract Deal ComboStatus ComboTrade OrderEventDict OperationDict EventOrderStatusDict "
    "StockOrderDetailDict FuturesOrderDetailDict StockContractDict FuturesContractDict "
    "AccountDict DictKeysIter Unit AccountBalance Margin StockPosition FuturePosition Settlement "
    "SettlementLegacy TradingLimits StockProfitLoss FutureProfitLoss StockPositionDetail "
    "FuturePositionDetail StockProfitDetail FutureProfitDetail StockProfitLossSummary "
    "FutureProfitLossSummary ProfitLossTotal ProfitLossSummaryTotal Watchlist "
    "ReserveStockSummary ReserveStocksSummary ReserveStockDetail ReserveStocksDetail "
    "EarmarkStockDetail EarmarkStocksDetail ReserveOrderResp EarmarkingOrderResp "
    "PyContractBenchmark PyBenchmarkResult "
    "VelvonaError AuthError TokenError SystemMaintenance ServerError CaError CaExpiredError "
    "CaPasswordError AccountNotSignError SubscribeError UnsubscribeError ResponseError "
    "DecodeError ResponseMsgError ResponseRecvError VelvonaConnectionError VelvonaTimeoutError "
    "VelvonaValueError VelvonaTypeError AccountNotProvideError VelvonaPermissionError"
).split()


def test_all_lists_every_public_name_once_in_publication_order():
    assert len(PUBLISHED) == 126
    assert _core.__all__ == PUBLISHED


def test_the_stub_publishes_the_same_order():
    import ast
    import pathlib
    stub = pathlib.Path(__file__).parents[2] / "python" / "velvona" / "_core.pyi"
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            assert ast.literal_eval(node.value) == PUBLISHED
            return
    raise AssertionError("the stub has no __all__")


def raise_lookup_error(*args):
    raise LookupError("no type today")


# The types with two bases are made by calling builtins.type, the one step of
# the module's start that a program can make fail: it ends the import.
@pytest.mark.parametrize("three_arguments, cause", [
    ("lambda *a: 1", "None"),  # something that is not a type
    ("raise_lookup_error", "LookupError('no type today')"),
])
def test_an_exception_type_that_cannot_be_made_ends_the_import(three_arguments, cause):
    program = f"""
import builtins
{inspect.getsource(raise_lookup_error)}
real = builtins.type
three = {three_arguments}
builtins.type = lambda *a: three(*a) if len(a) == 3 else real(*a)
try:
    import velvona
except RuntimeError as e:
    builtins.type = real
    print(repr(e), repr(e.__cause__))
"""
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"RuntimeError('failed to create exception class') {cause}"
