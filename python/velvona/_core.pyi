"""Types of velvona._core, the extension module: the two clients, the trading data types, the
stream messages and the exceptions. velvona re-exports every name of __all__."""

import datetime as _datetime
from decimal import Decimal as _Decimal
from typing import (Any, Awaitable, Callable, Coroutine, Literal, Sequence, TypeAlias, TypeVar,
                    final, overload)

_F = TypeVar("_F", bound=Callable[..., Any])

_QuoteType: TypeAlias = Literal["tick", "bid_ask", "quote"]
"""The stream kinds of subscribe and unsubscribe."""

# The callbacks of pushed data other than stream messages, as each client
# calls them; VelvonaAsync awaits what its callbacks return.
_EventCallback: TypeAlias = Callable[[int, int, str, str], object]
_SessionDownCallback: TypeAlias = Callable[[], object]
_OrderCallback: TypeAlias = Callable[[OrderState, OrderEventDict], object]
_QuoteCallback: TypeAlias = Callable[[str, dict[str, Any]], object]
_EventCallbackAsync: TypeAlias = Callable[[int, int, str, str], Coroutine[Any, Any, object]]
_SessionDownCallbackAsync: TypeAlias = Callable[[], Coroutine[Any, Any, object]]
_OrderCallbackAsync: TypeAlias = Callable[[OrderState, OrderEventDict], Coroutine[Any, Any, object]]
_QuoteCallbackAsync: TypeAlias = Callable[[str, dict[str, Any]], Coroutine[Any, Any, object]]

# What the on_* decorators take and give back unchanged: a callback of the
# kind's arguments; Bound ones take the set_context object first.
_OnEvent = TypeVar("_OnEvent", bound=_EventCallback)
_OnSessionDown = TypeVar("_OnSessionDown", bound=_SessionDownCallback)
_OnOrder = TypeVar("_OnOrder", bound=_OrderCallback)
_OnQuote = TypeVar("_OnQuote", bound=_QuoteCallback)
_OnTickSTKv1 = TypeVar("_OnTickSTKv1",
    bound=Callable[[TickSTKv1], object])
_OnTickSTKv1Bound = TypeVar("_OnTickSTKv1Bound",
    bound=Callable[[Any, TickSTKv1], object])
_OnTickFOPv1 = TypeVar("_OnTickFOPv1",
    bound=Callable[[TickFOPv1], object])
_OnTickFOPv1Bound = TypeVar("_OnTickFOPv1Bound",
    bound=Callable[[Any, TickFOPv1], object])
_OnBidAskSTKv1 = TypeVar("_OnBidAskSTKv1",
    bound=Callable[[BidAskSTKv1], object])
_OnBidAskSTKv1Bound = TypeVar("_OnBidAskSTKv1Bound",
    bound=Callable[[Any, BidAskSTKv1], object])
_OnBidAskFOPv1 = TypeVar("_OnBidAskFOPv1",
    bound=Callable[[BidAskFOPv1], object])
_OnBidAskFOPv1Bound = TypeVar("_OnBidAskFOPv1Bound",
    bound=Callable[[Any, BidAskFOPv1], object])
_OnQuoteSTKv1 = TypeVar("_OnQuoteSTKv1",
    bound=Callable[[QuoteSTKv1], object])
_OnQuoteSTKv1Bound = TypeVar("_OnQuoteSTKv1Bound",
    bound=Callable[[Any, QuoteSTKv1], object])
_OnQuoteFOPv1 = TypeVar("_OnQuoteFOPv1",
    bound=Callable[[QuoteFOPv1], object])
_OnQuoteFOPv1Bound = TypeVar("_OnQuoteFOPv1Bound",
    bound=Callable[[Any, QuoteFOPv1], object])
_OnEventAsync = TypeVar("_OnEventAsync", bound=_EventCallbackAsync)
_OnSessionDownAsync = TypeVar("_OnSessionDownAsync", bound=_SessionDownCallbackAsync)
_OnOrderAsync = TypeVar("_OnOrderAsync", bound=_OrderCallbackAsync)
_OnQuoteAsync = TypeVar("_OnQuoteAsync", bound=_QuoteCallbackAsync)
_OnTickSTKv1Async = TypeVar("_OnTickSTKv1Async",
    bound=Callable[[TickSTKv1], Coroutine[Any, Any, object]])
_OnTickSTKv1AsyncBound = TypeVar("_OnTickSTKv1AsyncBound",
    bound=Callable[[Any, TickSTKv1], Coroutine[Any, Any, object]])
_OnTickFOPv1Async = TypeVar("_OnTickFOPv1Async",
    bound=Callable[[TickFOPv1], Coroutine[Any, Any, object]])
_OnTickFOPv1AsyncBound = TypeVar("_OnTickFOPv1AsyncBound",
    bound=Callable[[Any, TickFOPv1], Coroutine[Any, Any, object]])
_OnBidAskSTKv1Async = TypeVar("_OnBidAskSTKv1Async",
    bound=Callable[[BidAskSTKv1], Coroutine[Any, Any, object]])
_OnBidAskSTKv1AsyncBound = TypeVar("_OnBidAskSTKv1AsyncBound",
    bound=Callable[[Any, BidAskSTKv1], Coroutine[Any, Any, object]])
_OnBidAskFOPv1Async = TypeVar("_OnBidAskFOPv1Async",
    bound=Callable[[BidAskFOPv1], Coroutine[Any, Any, object]])
_OnBidAskFOPv1AsyncBound = TypeVar("_OnBidAskFOPv1AsyncBound",
    bound=Callable[[Any, BidAskFOPv1], Coroutine[Any, Any, object]])
_OnQuoteSTKv1Async = TypeVar("_OnQuoteSTKv1Async",
    bound=Callable[[QuoteSTKv1], Coroutine[Any, Any, object]])
_OnQuoteSTKv1AsyncBound = TypeVar("_OnQuoteSTKv1AsyncBound",
    bound=Callable[[Any, QuoteSTKv1], Coroutine[Any, Any, object]])
_OnQuoteFOPv1Async = TypeVar("_OnQuoteFOPv1Async",
    bound=Callable[[QuoteFOPv1], Coroutine[Any, Any, object]])
_OnQuoteFOPv1AsyncBound = TypeVar("_OnQuoteFOPv1AsyncBound",
    bound=Callable[[Any, QuoteFOPv1], Coroutine[Any, Any, object]])

__all__ = [
    "hello_from_bin",
    "get_version",
    "Velvona",
    "VelvonaAsync",
    "Account",
    "AccountType",
    "BaseContract",
    "Exchange",
    "SecurityType",
    "TickSTKv1",
    "BidAskSTKv1",
    "TickFOPv1",
    "BidAskFOPv1",
    "QuoteSTKv1",
    "QuoteFOPv1",
    "TickSTKv1Core",
    "BidAskSTKv1Core",
    "TickFOPv1Core",
    "BidAskFOPv1Core",
    "QuoteSTKv1Core",
    "QuoteFOPv1Core",
    "TickSTKv1Receiver",
    "BidAskSTKv1Receiver",
    "TickFOPv1Receiver",
    "BidAskFOPv1Receiver",
    "OrderEventReceiver",
    "Snapshot",
    "TickType",
    "ChangeType",
    "Ticks",
    "KBars",
    "TicksQueryType",
    "CreditEnquire",
    "ShortStockSource",
    "ScannerType",
    "ScannerItem",
    "Punish",
    "Notice",
    "DailyQuotes",
    "Contract",
    "Contracts",
    "ContractCategory",
    "ContractGroup",
    "UsageOut",
    "Action",
    "StockPriceType",
    "FuturesPriceType",
    "PriceType",
    "OrderType",
    "StockOrderLot",
    "StockOrderCond",
    "FuturesOCType",
    "OrderStatus",
    "StockOrder",
    "FuturesOrder",
    "Trade",
    "OrderResult",
    "OrderStatusInfo",
    "OrderState",
    "OpType",
    "MarketType",
    "CallPut",
    "ComboBase",
    "ComboContract",
    "Deal",
    "ComboStatus",
    "ComboTrade",
    "OrderEventDict",
    "OperationDict",
    "EventOrderStatusDict",
    "StockOrderDetailDict",
    "FuturesOrderDetailDict",
    "StockContractDict",
    "FuturesContractDict",
    "AccountDict",
    "DictKeysIter",
    "Unit",
    "AccountBalance",
    "Margin",
    "StockPosition",
    "FuturePosition",
    "Settlement",
    "SettlementLegacy",
    "TradingLimits",
    "StockProfitLoss",
    "FutureProfitLoss",
    "StockPositionDetail",
    "FuturePositionDetail",
    "StockProfitDetail",
    "FutureProfitDetail",
    "StockProfitLossSummary",
    "FutureProfitLossSummary",
    "ProfitLossTotal",
    "ProfitLossSummaryTotal",
    "Watchlist",
    "ReserveStockSummary",
    "ReserveStocksSummary",
    "ReserveStockDetail",
    "ReserveStocksDetail",
    "EarmarkStockDetail",
    "EarmarkStocksDetail",
    "ReserveOrderResp",
    "EarmarkingOrderResp",
    "PyContractBenchmark",
    "PyBenchmarkResult",
    "VelvonaError",
    "AuthError",
    "TokenError",
    "SystemMaintenance",
    "ServerError",
    "CaError",
    "CaExpiredError",
    "CaPasswordError",
    "AccountNotSignError",
    "SubscribeError",
    "UnsubscribeError",
    "ResponseError",
    "DecodeError",
    "ResponseMsgError",
    "ResponseRecvError",
    "VelvonaConnectionError",
    "VelvonaTimeoutError",
    "VelvonaValueError",
    "VelvonaTypeError",
    "AccountNotProvideError",
    "VelvonaPermissionError",
]

def hello_from_bin() -> str: ...
def get_version() -> str: ...

class VelvonaError(Exception):
    """The base of every failure of the library; its message names the call ("login: connection
    error")."""
class AuthError(VelvonaError):
    """Login failed, or the call needs a login ("Not authenticated")."""
class TokenError(AuthError):
    """The broker refused the session token (status 401)."""
class SystemMaintenance(VelvonaError):
    """The broker is in maintenance (status 503)."""
class ServerError(VelvonaError):
    """The broker answered with another error status, or a reply reported a failure."""
class CaError(VelvonaError):
    """Activating the certificate or signing with it failed, or none is activated."""
class CaExpiredError(CaError):
    """The certificate has expired."""
class CaPasswordError(CaError):
    """The certificate's password is wrong."""
class AccountNotSignError(VelvonaError):
    """The call refuses an account that is not signed (Account.signed false)."""
class SubscribeError(VelvonaError):
    """A stream subscription failed."""
class UnsubscribeError(VelvonaError):
    """Ending a stream subscription failed."""
class ResponseError(VelvonaError):
    """A reply that could not be read."""
class DecodeError(ResponseError):
    """A reply that could not be decoded."""
class ResponseMsgError(ResponseError):
    """A request or its reply failed in the messaging layer."""
class ResponseRecvError(ResponseError):
    """The reply channel closed before the reply came."""
class VelvonaConnectionError(VelvonaError, ConnectionError):
    """The connection to the broker failed or is gone."""
class VelvonaTimeoutError(VelvonaError, TimeoutError):
    """No reply within the time-out ("Timeout Topic: ..., Timeout: <ms>ms")."""
class VelvonaValueError(VelvonaError, ValueError):
    """An argument value the call cannot take."""
class VelvonaTypeError(VelvonaError, TypeError):
    """An argument of a kind the call cannot take (a callback that is not callable, a plain
    function where an async one is needed)."""
class AccountNotProvideError(VelvonaError, ValueError):
    """No account was given and the login has none of the kind the call needs."""
class VelvonaPermissionError(VelvonaError, PermissionError):
    """The contract cache cannot be written (set VN_CONTRACTS_PATH to a writable folder)."""

class PanicException(BaseException):
    """An unrecoverable failure inside the native module. It is no Exception, so `except
    Exception` does not swallow it; not in __all__."""

@final
class SecurityType:
    """A value enum. SecurityType(text) gives the variant whose value is text (VelvonaValueError
    "Invalid SecurityType: <text>" for any other); a variant equals itself and its value text,
    and hashes the same in every run."""
    IND: SecurityType
    STK: SecurityType
    FUT: SecurityType
    OPT: SecurityType
    def __new__(cls, value: str) -> SecurityType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Exchange:
    """A value enum. Exchange(text) gives the variant whose value is text (VelvonaValueError
    "Invalid Exchange: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    TSE: Exchange
    OTC: Exchange
    OES: Exchange
    TAIFEX: Exchange
    TIM: Exchange
    def __new__(cls, value: str) -> Exchange: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class TickType:
    """A value enum. TickType(text) gives the variant whose value is text (VelvonaValueError
    "Invalid TickType: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    No: TickType
    Buy: TickType
    Sell: TickType
    def __new__(cls, value: str) -> TickType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class ChangeType:
    """A value enum. ChangeType(text) gives the variant whose value is text (VelvonaValueError
    "Invalid ChangeType: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    LimitUp: ChangeType
    Up: ChangeType
    Unchanged: ChangeType
    Down: ChangeType
    Dowm: ChangeType
    LimitDown: ChangeType
    def __new__(cls, value: str) -> ChangeType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class TicksQueryType:
    """A value enum. TicksQueryType(text) gives the variant whose value is text
    (VelvonaValueError "Invalid TicksQueryType: <text>" for any other); a variant equals itself
    and its value text, and hashes the same in every run."""
    AllDay: TicksQueryType
    RangeTime: TicksQueryType
    LastCount: TicksQueryType
    def __new__(cls, value: str) -> TicksQueryType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class ScannerType:
    """A value enum. ScannerType(text) gives the variant whose value is text (VelvonaValueError
    "Invalid ScannerType: <text>" for any other); a variant equals itself and its value text,
    and hashes the same in every run."""
    ChangePercentRank: ScannerType
    ChangePriceRank: ScannerType
    DayRangeRank: ScannerType
    VolumeRank: ScannerType
    AmountRank: ScannerType
    TickCountRank: ScannerType
    def __new__(cls, value: str) -> ScannerType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Action:
    """A value enum. Action(text) gives the variant whose value is text (VelvonaValueError
    "Invalid Action: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    Buy: Action
    Sell: Action
    def __new__(cls, value: str) -> Action: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class StockPriceType:
    """A value enum. StockPriceType(text) gives the variant whose value is text
    (VelvonaValueError "Invalid StockPriceType: <text>" for any other); a variant equals itself
    and its value text, and hashes the same in every run."""
    LMT: StockPriceType
    MKT: StockPriceType
    def __new__(cls, value: str) -> StockPriceType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class FuturesPriceType:
    """A value enum. FuturesPriceType(text) gives the variant whose value is text
    (VelvonaValueError "Invalid FuturesPriceType: <text>" for any other); a variant equals
    itself and its value text, and hashes the same in every run."""
    LMT: FuturesPriceType
    MKT: FuturesPriceType
    MKP: FuturesPriceType
    def __new__(cls, value: str) -> FuturesPriceType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class PriceType:
    """A value enum. PriceType(text) gives the variant whose value is text (VelvonaValueError
    "Invalid PriceType: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    LMT: PriceType
    MKT: PriceType
    MKP: PriceType
    def __new__(cls, value: str) -> PriceType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class OrderType:
    """A value enum. OrderType(text) gives the variant whose value is text (VelvonaValueError
    "Invalid OrderType: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    ROD: OrderType
    IOC: OrderType
    FOK: OrderType
    def __new__(cls, value: str) -> OrderType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class StockOrderLot:
    """A value enum. StockOrderLot(text) gives the variant whose value is text
    (VelvonaValueError "Invalid StockOrderLot: <text>" for any other); a variant equals itself
    and its value text, and hashes the same in every run."""
    Common: StockOrderLot
    BlockTrade: StockOrderLot
    Fixing: StockOrderLot
    Odd: StockOrderLot
    IntradayOdd: StockOrderLot
    def __new__(cls, value: str) -> StockOrderLot: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class StockOrderCond:
    """A value enum. StockOrderCond(text) gives the variant whose value is text
    (VelvonaValueError "Invalid StockOrderCond: <text>" for any other); a variant equals itself
    and its value text, and hashes the same in every run."""
    Cash: StockOrderCond
    Netting: StockOrderCond
    MarginTrading: StockOrderCond
    ShortSelling: StockOrderCond
    Emerging: StockOrderCond
    def __new__(cls, value: str) -> StockOrderCond: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class FuturesOCType:
    """A value enum. FuturesOCType(text) gives the variant whose value is text
    (VelvonaValueError "Invalid FuturesOCType: <text>" for any other); a variant equals itself
    and its value text, and hashes the same in every run."""
    Auto: FuturesOCType
    New: FuturesOCType
    Cover: FuturesOCType
    DayTrade: FuturesOCType
    def __new__(cls, value: str) -> FuturesOCType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class OrderStatus:
    """A value enum. OrderStatus(text) gives the variant whose value is text (VelvonaValueError
    "Invalid OrderStatus: <text>" for any other); a variant equals itself and its value text,
    and hashes the same in every run."""
    Cancelled: OrderStatus
    Filled: OrderStatus
    PartFilled: OrderStatus
    Inactive: OrderStatus
    Failed: OrderStatus
    PendingSubmit: OrderStatus
    PreSubmitted: OrderStatus
    Submitted: OrderStatus
    def __new__(cls, value: str) -> OrderStatus: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class OrderState:
    """A value enum. OrderState(text) gives the variant whose value is text (VelvonaValueError
    "Invalid OrderState: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    StockOrder: OrderState
    StockDeal: OrderState
    FuturesOrder: OrderState
    FuturesDeal: OrderState
    def __new__(cls, value: str) -> OrderState: ...
    @property
    def value(self) -> str: ...
    @property
    def name(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class OpType:
    """A value enum. OpType(text) gives the variant whose value is text (VelvonaValueError
    "Invalid OpType: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    New: OpType
    Cancel: OpType
    UpdateQty: OpType
    UpdatePrice: OpType
    Reject: OpType
    def __new__(cls, value: str) -> OpType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class MarketType:
    """A value enum. MarketType(text) gives the variant whose value is text (VelvonaValueError
    "Invalid MarketType: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    Day: MarketType
    Night: MarketType
    def __new__(cls, value: str) -> MarketType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class CallPut:
    """A value enum. CallPut(text) gives the variant whose value is text (VelvonaValueError
    "Invalid CallPut: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    Future: CallPut
    OptionCall: CallPut
    OptionPut: CallPut
    def __new__(cls, value: str) -> CallPut: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Unit:
    """A value enum. Unit(text) gives the variant whose value is text (VelvonaValueError
    "Invalid Unit: <text>" for any other); a variant equals itself and its value text, and
    hashes the same in every run."""
    Common: Unit
    Share: Unit
    def __new__(cls, value: str) -> Unit: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class AccountType:
    """The kind of an account: Stock (value "S"), Future ("F") or Intl ("H"); int() gives its
    number."""
    Stock: AccountType
    Future: AccountType
    Intl: AccountType
    @property
    def value(self) -> str: ...
    @property
    def name(self) -> str: ...
    def __int__(self) -> int: ...

@final
class Account:
    """A trading account: its kind, the person, broker and account ids, whether the account is
    signed (calls that need a signed account raise AccountNotSignError for one that is not) and
    the user name. The login hands them out
    (login, list_accounts, stock_account, futopt_account); the order, portfolio and
    reservation calls take one as their account argument. Every argument is optional: texts
    default to "", signed to False, account_type to AccountType.Stock. Two accounts with the
    same fields are still unequal."""
    def __new__(cls, account_type: AccountType | None = None, person_id: str | None = None,
                broker_id: str | None = None, account_id: str | None = None,
                signed: bool | None = None, username: str | None = None) -> Account: ...
    @property
    def account_type(self) -> AccountType: ...
    @property
    def person_id(self) -> str: ...
    @property
    def broker_id(self) -> str: ...
    @property
    def account_id(self) -> str: ...
    @property
    def signed(self) -> bool: ...
    @property
    def username(self) -> str: ...

@final
class BaseContract:
    """What identifies an instrument: its security type and exchange (read back as their value
    texts, "STK", "TSE", ...), its code and an optional target code (None when absent, which is
    not the same as ""). Every call that takes a contract takes one of these or a Contract;
    trades, reservations and watchlists carry one. The constructor takes SecurityType and
    Exchange objects or their value texts (VelvonaValueError "Invalid SecurityType: <text>" for
    another text)."""
    def __new__(cls, security_type: SecurityType | str, exchange: Exchange | str, code: str,
                target_code: str | None = None) -> BaseContract: ...
    @property
    def security_type(self) -> str: ...
    @property
    def exchange(self) -> str: ...
    @property
    def code(self) -> str: ...
    @property
    def target_code(self) -> str | None: ...

@final
class Contract:
    """One contract of the contracts table. Dates (delivery_date, update_date) are texts, as the
    broker sends them."""
    @property
    def security_type(self) -> SecurityType: ...
    @property
    def exchange(self) -> Exchange: ...
    code: str
    symbol: str
    name: str
    category: str
    currency: str
    delivery_month: str
    delivery_date: str
    strike_price: float
    option_right: str
    underlying_kind: str
    underlying_code: str
    unit: float
    multiplier: int
    limit_up: float
    limit_down: float
    reference: float
    update_date: str
    margin_trading_balance: int
    short_selling_balance: int
    day_trade: str
    target_code: str

@final
class StockOrder:
    """The terms of a stock order, handed to place_order with a stock contract: side, price,
    quantity, price type (LMT or MKT), order type (ROD, IOC or FOK), and optionally the lot,
    the condition (cash, margin trading, short selling, ...), day-trade short selling and a
    custom text of the caller's. It carries no account: place_order sends it for the default
    stock account (stock_account).

    quantity counts units of the order's lot, as the broker counts them: board lots for a
    Common order, shares for an Odd or IntradayOdd one (without order_lot the broker's default
    lot applies). It is sent as given, any signed 32-bit value (OverflowError beyond that), 0
    and negative values included: whether it makes sense, like every other term, is the
    broker's to judge. An enum argument must be an object of its class, never its text."""
    def __new__(cls, action: Action, price: float, quantity: int, price_type: StockPriceType,
                order_type: OrderType, order_lot: StockOrderLot | None = None,
                order_cond: StockOrderCond | None = None, daytrade_short: bool | None = None,
                custom_field: str | None = None) -> StockOrder: ...
    action: Action
    price: float
    quantity: int
    price_type: StockPriceType
    order_type: OrderType
    order_lot: StockOrderLot | None
    order_cond: StockOrderCond | None
    daytrade_short: bool | None
    custom_field: str | None

@final
class FuturesOrder:
    """The terms of a futures or options order, handed to place_order with a futures or options
    contract (and the order of place_comboorder): side, price, quantity, price type (LMT, MKT or
    MKP), order type (ROD, IOC or FOK), and optionally whether it opens or closes a position
    (octype) and a custom text of the caller's. It carries no account: place_order sends it for
    the default futures account (futopt_account).

    quantity counts contracts of the futures or options instrument. It is sent as given, any
    signed 32-bit value (OverflowError beyond that), 0 and negative values included: whether it
    makes sense, like every other term, is the broker's to judge. An enum argument must be an
    object of its class, never its text."""
    def __new__(cls, action: Action, price: float, quantity: int, price_type: FuturesPriceType,
                order_type: OrderType, octype: FuturesOCType | None = None,
                custom_field: str | None = None) -> FuturesOrder: ...
    action: Action
    price: float
    quantity: int
    price_type: FuturesPriceType
    order_type: OrderType
    octype: FuturesOCType | None
    custom_field: str | None

@final
class OrderResult:
    """An order as the broker holds it (Trade.order): the ids the broker gave it (id, seqno,
    ordno; "" until the broker answers), its side, price and quantity (counted as in the
    StockOrder or FuturesOrder placed), and its order type, price type and custom text when the
    broker's reply has them. It holds neither the account nor the signature."""
    id: str
    seqno: str
    ordno: str
    action: Action
    price: float
    quantity: int
    order_type: OrderType | None
    price_type: PriceType | None
    custom_field: str | None

@final
class OrderStatusInfo:
    """Where an order stands (Trade.status): its id, status and the broker's status code and
    message, when it was placed and last changed (texts as the broker sends them), the price it
    was changed to, and its quantities: ordered, dealt and cancelled. Fields the broker's reply
    leaves out read None."""
    id: str
    status: OrderStatus
    status_code: str | None
    order_datetime: str | None
    """A text, as the broker sends it."""
    msg: str | None
    modified_time: str | None
    """A text, as the broker sends it."""
    modified_price: float | None
    order_quantity: int | None
    deal_quantity: int | None
    cancel_quantity: int | None

@final
class Trade:
    """One order with what became of it, as place_order, cancel_order, update_order,
    update_status and list_trades hand it out: the contract, the order (an OrderResult) and its
    status (an OrderStatusInfo). Each read of contract, order or status gives a new copy. In
    callback mode (timeout=0) the call returns its Trade at once and fills that same object
    when the reply arrives."""
    contract: BaseContract
    order: OrderResult
    status: OrderStatusInfo

@final
class Deal:
    """One fill of a combination order."""
    seq: str
    price: float
    quantity: int
    ts: float
    """The fill's time as the broker sends it (a float), unconverted."""

@final
class ComboBase:
    """One leg of a combination order: its side, the leg's security type, exchange and code,
    and optionally its symbol, category, delivery month, strike price and option right. The enum
    arguments must be objects of their classes, never their texts."""
    def __new__(cls, action: Action, security_type: SecurityType, exchange: Exchange, code: str,
                symbol: str | None = None, category: str | None = None,
                delivery_month: str | None = None, strike_price: float | None = None,
                option_right: str | None = None) -> ComboBase: ...
    action: Action
    security_type: SecurityType
    exchange: Exchange
    code: str
    symbol: str | None
    category: str | None
    delivery_month: str | None
    strike_price: float | None
    option_right: str | None

@final
class ComboContract:
    """The legs of a combination order, in the caller's order: the contract argument of
    place_comboorder. Each leg is copied when the contract is made, so later changes to the
    ComboBase objects do not reach it."""
    def __new__(cls, legs: Sequence[ComboBase]) -> ComboContract: ...
    legs: list[ComboBase]

@final
class ComboStatus:
    """Where a combination order stands (ComboTrade.status): its id, status, the broker's status
    code and message, when it was placed and last changed (floats as the broker sends them), the
    price it was changed to, its ordered, dealt and cancelled quantities, and its fills per leg
    (deals). Fields the broker's reply leaves out read None."""
    id: str
    status: OrderStatus
    status_code: str | None
    msg: str | None
    order_ts: float | None
    """The order's time as the broker sends it (a float), unconverted."""
    modified_ts: float | None
    """The last change's time as the broker sends it (a float), unconverted."""
    modified_price: float | None
    order_quantity: int | None
    deal_quantity: int | None
    cancel_quantity: int | None
    @property
    def deals(self) -> dict[str, list[Deal]]: ...

@final
class ComboTrade:
    """One combination order with what became of it, as place_comboorder, cancel_comboorder,
    update_combostatus and list_combotrades hand it out: its contract (the legs), the order (an
    OrderResult) and its status (a ComboStatus). ComboTrade(contract) makes one with an empty
    order and an Inactive status."""
    def __new__(cls, contract: ComboContract) -> ComboTrade: ...
    contract: ComboContract
    order: OrderResult
    status: ComboStatus

@final
class Notice:
    """The broker's notices, one list per column; dates and times are texts as the broker sends
    them, None where a row has none."""
    code: list[str]
    updated_at: list[str | None]
    close: list[float | None]
    reason: list[str]
    announced_date: list[str | None]

@final
class Punish:
    """The stocks under trading restrictions, one list per column; dates and times are texts as
    the broker sends them, None where a row has none."""
    code: list[str]
    start_date: list[str | None]
    end_date: list[str | None]
    updated_at: list[str | None]
    interval: list[str]
    unit_limit: list[float | None]
    total_limit: list[float | None]
    description: list[str]
    announced_date: list[str | None]

@final
class DictKeysIter:
    """An iterator over the keys of an order-event view (OrderEventDict and its parts), in the
    view's key order."""
    def __iter__(self) -> DictKeysIter: ...
    def __next__(self) -> str: ...


@final
class OrderEventDict:
    """One order or deal event as a read-only mapping (its kind is the OrderState beside it). An
    order event (StockOrder, FuturesOrder) has the keys "operation" (OperationDict), "order"
    (StockOrderDetailDict or FuturesOrderDetailDict), "status" (EventOrderStatusDict) and
    "contract" (StockContractDict or FuturesContractDict). A deal event (StockDeal, FuturesDeal)
    holds its fields directly: "trade_id", "seqno", "ordno", "exchange_seq", "action", "code",
    "price", "quantity", "ts" (a float: the broker's time stamp, unconverted), "broker_id",
    "account_id" and the fields of its kind."""
    def keys(self) -> list[str]: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[str, Any]]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> DictKeysIter: ...

@final
class OperationDict:
    """The operation of an order event, read-only: "op_type" ("New", "Cancel", "UpdateQty",
    "UpdatePrice" or "Reject"), "op_code", "op_msg"."""
    def keys(self) -> list[str]: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[str, Any]]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> DictKeysIter: ...

@final
class EventOrderStatusDict:
    """The status part of an order event, read-only: "id", "exchange_ts" (a float: the
    broker's time stamp, unconverted), "modified_price", "cancel_quantity", "order_quantity",
    "web_id"."""
    def keys(self) -> list[str]: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[str, Any]]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> DictKeysIter: ...

@final
class StockOrderDetailDict:
    """The order part of a stock order event, read-only: "id", "seqno", "ordno", "account"
    (AccountDict), "action", "price", "quantity", "order_type", "price_type", "order_cond",
    "order_lot", "custom_field"; enum values as their texts."""
    def keys(self) -> list[str]: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[str, Any]]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> DictKeysIter: ...

@final
class FuturesOrderDetailDict:
    """The order part of a futures order event, read-only: "id", "seqno", "ordno", "account"
    (AccountDict), "action", "price", "quantity", "order_type", "price_type", "market_type",
    "oc_type", "subaccount", "combo"; enum values as their texts."""
    def keys(self) -> list[str]: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[str, Any]]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> DictKeysIter: ...

@final
class StockContractDict:
    """The contract part of a stock order event, read-only: "exchange", "code", "security_type",
    "symbol", "name", "currency"."""
    def keys(self) -> list[str]: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[str, Any]]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> DictKeysIter: ...

@final
class FuturesContractDict:
    """The contract part of a futures order event, read-only: "security_type", "code",
    "exchange", "delivery_month", "full_code", "delivery_date" (a text, as the broker sends it),
    "strike_price", "option_right"."""
    def keys(self) -> list[str]: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[str, Any]]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> DictKeysIter: ...

@final
class AccountDict:
    """The account of an order event, read-only: "account_type" ("S", "F" or "H"), "person_id",
    "broker_id", "account_id", "signed", "username"."""
    def keys(self) -> list[str]: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[str, Any]]: ...
    def __getitem__(self, key: str, /) -> Any: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> DictKeysIter: ...


@final
class Contracts:
    """The contracts of the login by security type: stocks, futures, options and indexs (the
    capitalised names are the same objects)."""
    stocks: ContractCategory
    futures: ContractCategory
    options: ContractCategory
    indexs: ContractCategory
    Stocks: ContractCategory
    Futures: ContractCategory
    Options: ContractCategory
    Indexs: ContractCategory
    def __len__(self) -> int: ...

_ContractsObject: TypeAlias = Contracts
"""The class under another name, for the client attributes called Contracts."""

@final
class ContractCategory:
    """The contracts of one security type: category[code], or category.<exchange or product
    group>, a ContractGroup."""
    def __getitem__(self, code: str, /) -> Contract: ...
    def __getattr__(self, name: str, /) -> ContractGroup: ...

@final
class ContractGroup:
    """The contracts of one exchange or product group: group[code] or group.<code>."""
    def __getitem__(self, code: str, /) -> Contract: ...
    def __getattr__(self, name: str, /) -> Contract: ...

@final
class Snapshot:
    """One contract's snapshot, one reply row."""
    ts: int
    """The snapshot's time, in nanoseconds since the epoch."""
    code: str
    exchange: str
    open: float
    high: float
    low: float
    close: float
    tick_type: TickType
    change_price: float
    change_rate: float
    change_type: ChangeType
    average_price: float
    volume: int
    total_volume: int
    amount: int
    total_amount: int
    yesterday_volume: float
    buy_price: float
    buy_volume: float
    sell_price: float
    sell_volume: int
    volume_ratio: float

@final
class Ticks:
    """The ticks of one contract, one list per column (row i is the i-th element of each; a new
    list at every read)."""
    ts: list[int]
    """Each tick's time, in nanoseconds since the epoch."""
    close: list[float]
    volume: list[int]
    bid_price: list[float]
    bid_volume: list[int]
    ask_price: list[float]
    ask_volume: list[int]
    tick_type: list[int]

@final
class KBars:
    """The minute bars of one contract, one list per column (row i is the i-th element of each;
    a new list at every read)."""
    ts: list[int]
    """Each bar's time, in nanoseconds since the epoch."""
    Open: list[float]
    High: list[float]
    Low: list[float]
    Close: list[float]
    Volume: list[int]
    Amount: list[float]

@final
class CreditEnquire:
    """One contract's margin and short-selling units, one reply row."""
    update_time: str
    """A text, as the broker sends it."""
    system: str
    stock_id: str
    margin_unit: int
    short_unit: int

@final
class ShortStockSource:
    """The shares one contract has available for short sales, one reply row."""
    code: str
    short_stock_source: int
    ts: int
    """The figure's time, in nanoseconds since the epoch."""

@final
class ScannerItem:
    """One row of a ranking."""
    date: str
    """The date of the ranking, a text as the broker sends it."""
    code: str
    name: str
    ts: int
    """The row's time, in nanoseconds since the epoch."""
    open: float
    high: float
    low: float
    close: float
    price_range: float
    tick_type: int
    change_price: float
    change_type: int
    average_price: float
    volume: int
    total_volume: int
    amount: int
    total_amount: int
    yesterday_volume: int
    volume_ratio: float
    buy_price: float
    buy_volume: int
    sell_price: float
    sell_volume: int
    bid_orders: int
    bid_volumes: int
    ask_orders: int
    ask_volumes: int
    rank_value: float

@final
class DailyQuotes:
    """The day's quotes of every stock, one list per column (row i is the i-th element of each;
    a new list at every read)."""
    Date: list[str]
    """Each row's date, a text as the broker sends it."""
    Code: list[str]
    Open: list[float]
    High: list[float]
    Low: list[float]
    Close: list[float]
    Volume: list[int]
    Transaction: list[int]
    Amount: list[int]

_Contracts = Sequence[BaseContract | Contract]

@final
class UsageOut:
    """The session's data usage: connections, and bytes used, allowed and left."""
    @property
    def connections(self) -> int: ...
    @property
    def bytes(self) -> int: ...
    @property
    def limit_bytes(self) -> int: ...
    @property
    def remaining_bytes(self) -> int: ...

@final
class Watchlist:
    """One watchlist."""
    @property
    def id(self) -> str: ...
    @property
    def person_id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def contracts(self) -> list[BaseContract]:
        """The same list on every read."""

@final
class Settlement:
    """One coming settlement: its date (a text, as the broker sends it), amount and day t (0 for
    T, 1 for T+1, ...)."""
    @property
    def date(self) -> str: ...
    @property
    def amount(self) -> float: ...
    @property
    def t(self) -> int: ...

@final
class SettlementLegacy:
    """The settlements of T, T+1 and T+2; the days are texts, as the broker sends them."""
    @property
    def t_money(self) -> float: ...
    @property
    def t1_money(self) -> float: ...
    @property
    def t2_money(self) -> float: ...
    @property
    def t_day(self) -> str: ...
    @property
    def t1_day(self) -> str: ...
    @property
    def t2_day(self) -> str: ...

@final
class AccountBalance:
    """The account's balance; date is a text, as the broker sends it."""
    @property
    def acc_balance(self) -> float: ...
    @property
    def date(self) -> str: ...
    @property
    def errmsg(self) -> str: ...

@final
class TradingLimits:
    """The account's trading, margin and short limits, used and available."""
    @property
    def trading_limit(self) -> int: ...
    @property
    def trading_used(self) -> int: ...
    @property
    def trading_available(self) -> int: ...
    @property
    def margin_limit(self) -> int: ...
    @property
    def margin_used(self) -> int: ...
    @property
    def margin_available(self) -> int: ...
    @property
    def short_limit(self) -> int: ...
    @property
    def short_used(self) -> int: ...
    @property
    def short_available(self) -> int: ...

@final
class Margin:
    """The futures account's margin figures."""
    @property
    def yesterday_balance(self) -> float: ...
    @property
    def today_balance(self) -> float: ...
    @property
    def deposit_withdrawal(self) -> float: ...
    @property
    def fee(self) -> float: ...
    @property
    def tax(self) -> float: ...
    @property
    def initial_margin(self) -> float: ...
    @property
    def maintenance_margin(self) -> float: ...
    @property
    def margin_call(self) -> float: ...
    @property
    def risk_indicator(self) -> float: ...
    @property
    def royalty_revenue_expenditure(self) -> float: ...
    @property
    def equity(self) -> float: ...
    @property
    def equity_amount(self) -> float: ...
    @property
    def option_openbuy_market_value(self) -> float: ...
    @property
    def option_opensell_market_value(self) -> float: ...
    @property
    def option_open_position(self) -> float: ...
    @property
    def option_settle_profitloss(self) -> float: ...
    @property
    def future_open_position(self) -> float: ...
    @property
    def today_future_open_position(self) -> float: ...
    @property
    def future_settle_profitloss(self) -> float: ...
    @property
    def available_margin(self) -> float: ...
    @property
    def plus_margin(self) -> float: ...
    @property
    def plus_margin_indicator(self) -> float: ...
    @property
    def security_collateral_amount(self) -> float: ...
    @property
    def order_margin_premium(self) -> float: ...
    @property
    def collateral_amount(self) -> float: ...

@final
class StockPosition:
    """One open stock position; id is the detail_id of list_position_detail."""
    @property
    def id(self) -> int: ...
    @property
    def code(self) -> str: ...
    @property
    def direction(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def price(self) -> float: ...
    @property
    def last_price(self) -> float: ...
    @property
    def pnl(self) -> float: ...
    @property
    def yd_quantity(self) -> int: ...
    @property
    def cond(self) -> str: ...
    @property
    def margin_purchase_amount(self) -> int: ...
    @property
    def collateral(self) -> int: ...
    @property
    def short_sale_margin(self) -> int: ...
    @property
    def interest(self) -> int: ...

@final
class FuturePosition:
    """One open futures position; id is the detail_id of list_position_detail."""
    @property
    def id(self) -> int: ...
    @property
    def code(self) -> str: ...
    @property
    def direction(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def price(self) -> float: ...
    @property
    def last_price(self) -> float: ...
    @property
    def pnl(self) -> float: ...

@final
class StockPositionDetail:
    """One lot of a stock position; date is a text, as the broker sends it."""
    @property
    def date(self) -> str: ...
    @property
    def code(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def price(self) -> float: ...
    @property
    def last_price(self) -> float: ...
    @property
    def dseq(self) -> str: ...
    @property
    def direction(self) -> str: ...
    @property
    def pnl(self) -> float: ...
    @property
    def currency(self) -> str: ...
    @property
    def fee(self) -> float: ...
    @property
    def cond(self) -> str: ...
    @property
    def ex_dividends(self) -> int: ...
    @property
    def interest(self) -> int: ...
    @property
    def margintrading_amt(self) -> int: ...
    @property
    def collateral(self) -> int: ...

@final
class FuturePositionDetail:
    """One lot of a futures position; date is a text, as the broker sends it."""
    @property
    def date(self) -> str: ...
    @property
    def code(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def price(self) -> float: ...
    @property
    def last_price(self) -> float: ...
    @property
    def dseq(self) -> str: ...
    @property
    def direction(self) -> str: ...
    @property
    def pnl(self) -> float: ...
    @property
    def currency(self) -> str: ...
    @property
    def fee(self) -> float: ...
    @property
    def entry_quantity(self) -> int: ...

@final
class StockProfitLoss:
    """Realised profit and loss of one stock trade; id is the detail_id of
    list_profit_loss_detail, date a text as the broker sends it."""
    @property
    def id(self) -> int: ...
    @property
    def code(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def pnl(self) -> float: ...
    @property
    def date(self) -> str: ...
    @property
    def dseq(self) -> str: ...
    @property
    def price(self) -> float: ...
    @property
    def pr_ratio(self) -> float: ...
    @property
    def cond(self) -> str: ...
    @property
    def seqno(self) -> str: ...

@final
class FutureProfitLoss:
    """Realised profit and loss of one futures trade; id is the detail_id of
    list_profit_loss_detail, date a text as the broker sends it."""
    @property
    def id(self) -> int: ...
    @property
    def code(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def pnl(self) -> float: ...
    @property
    def date(self) -> str: ...
    @property
    def entry_price(self) -> float: ...
    @property
    def cover_price(self) -> float: ...
    @property
    def tax(self) -> int: ...
    @property
    def fee(self) -> int: ...
    @property
    def direction(self) -> str: ...

@final
class StockProfitDetail:
    """One trade behind a stock profit-and-loss row; date is a text, as the broker sends it."""
    @property
    def date(self) -> str: ...
    @property
    def code(self) -> str: ...
    @property
    def quantity(self) -> float: ...
    @property
    def dseq(self) -> str: ...
    @property
    def fee(self) -> int: ...
    @property
    def tax(self) -> int: ...
    @property
    def currency(self) -> str: ...
    @property
    def price(self) -> float: ...
    @property
    def cost(self) -> int: ...
    @property
    def rep_margintrading_amt(self) -> int: ...
    @property
    def rep_collateral(self) -> int: ...
    @property
    def rep_margin(self) -> int: ...
    @property
    def shortselling_fee(self) -> int: ...
    @property
    def ex_dividend_amt(self) -> int: ...
    @property
    def interest(self) -> int: ...
    @property
    def trade_type(self) -> str: ...
    @property
    def cond(self) -> str: ...

@final
class FutureProfitDetail:
    """One trade behind a futures profit-and-loss row; the dates are texts, as the broker sends
    them."""
    @property
    def date(self) -> str: ...
    @property
    def code(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def dseq(self) -> str: ...
    @property
    def fee(self) -> float: ...
    @property
    def tax(self) -> float: ...
    @property
    def currency(self) -> str: ...
    @property
    def direction(self) -> str: ...
    @property
    def entry_date(self) -> str: ...
    @property
    def entry_quantity(self) -> int: ...
    @property
    def entry_seqno(self) -> str: ...
    @property
    def entry_price(self) -> float: ...
    @property
    def cover_price(self) -> float: ...
    @property
    def pnl(self) -> int: ...

@final
class ProfitLossTotal:
    """The totals of a profit-and-loss summary."""
    @property
    def entry_amount(self) -> float: ...
    @property
    def cover_amount(self) -> float: ...
    @property
    def quantity(self) -> int: ...
    @property
    def buy_cost(self) -> float: ...
    @property
    def sell_cost(self) -> float: ...
    @property
    def pnl(self) -> float: ...
    @property
    def pr_ratio(self) -> float: ...

@final
class StockProfitLossSummary:
    """The profit and loss of one stock over the range asked."""
    @property
    def code(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def entry_price(self) -> float: ...
    @property
    def cover_price(self) -> float: ...
    @property
    def pnl(self) -> float: ...
    @property
    def currency(self) -> str: ...
    @property
    def entry_cost(self) -> int: ...
    @property
    def cover_cost(self) -> int: ...
    @property
    def buy_cost(self) -> int: ...
    @property
    def sell_cost(self) -> int: ...
    @property
    def pr_ratio(self) -> float: ...
    @property
    def cond(self) -> str: ...

@final
class FutureProfitLossSummary:
    """The profit and loss of one futures contract over the range asked."""
    @property
    def code(self) -> str: ...
    @property
    def quantity(self) -> int: ...
    @property
    def entry_price(self) -> float: ...
    @property
    def cover_price(self) -> float: ...
    @property
    def pnl(self) -> float: ...
    @property
    def currency(self) -> str: ...
    @property
    def direction(self) -> str: ...
    @property
    def tax(self) -> int: ...
    @property
    def fee(self) -> int: ...

@final
class ProfitLossSummaryTotal:
    """A profit-and-loss summary: one row per contract, and the totals."""
    @property
    def profitloss_summary(self) -> list[StockProfitLossSummary | FutureProfitLossSummary]: ...
    @property
    def total(self) -> ProfitLossTotal: ...

@final
class ReserveOrderResp:
    """The answer to reserve_stock."""
    @property
    def contract(self) -> BaseContract: ...
    @property
    def account(self) -> Account: ...
    @property
    def share(self) -> int: ...
    @property
    def status(self) -> bool: ...
    @property
    def info(self) -> str: ...

@final
class EarmarkingOrderResp:
    """The answer to reserve_earmarking."""
    @property
    def contract(self) -> BaseContract: ...
    @property
    def account(self) -> Account: ...
    @property
    def share(self) -> int: ...
    @property
    def price(self) -> float: ...
    @property
    def status(self) -> bool: ...
    @property
    def info(self) -> str: ...

@final
class ReserveStockDetail:
    """One stock reservation."""
    @property
    def contract(self) -> BaseContract: ...
    @property
    def share(self) -> int: ...
    @property
    def status(self) -> bool: ...
    @property
    def info(self) -> str: ...
    @property
    def order_datetime(self) -> _datetime.datetime:
        """Parsed from the broker's text on each read (ValueError when it is no ISO 8601
        date-time)."""

@final
class EarmarkStockDetail:
    """One earmarking."""
    @property
    def contract(self) -> BaseContract: ...
    @property
    def share(self) -> int: ...
    @property
    def price(self) -> float: ...
    @property
    def amount(self) -> int: ...
    @property
    def status(self) -> bool: ...
    @property
    def info(self) -> str: ...
    @property
    def order_datetime(self) -> _datetime.datetime:
        """Parsed from the broker's text on each read (ValueError when it is no ISO 8601
        date-time)."""

@final
class ReserveStockSummary:
    """The shares available and reserved of one stock."""
    @property
    def contract(self) -> BaseContract: ...
    @property
    def available_share(self) -> int: ...
    @property
    def reserved_share(self) -> int: ...

@final
class ReserveStocksDetail:
    """The account's stock reservations."""
    @property
    def stocks(self) -> list[ReserveStockDetail]: ...
    @property
    def account(self) -> Account: ...

@final
class EarmarkStocksDetail:
    """The account's earmarkings."""
    @property
    def stocks(self) -> list[EarmarkStockDetail]: ...
    @property
    def account(self) -> Account: ...

@final
class ReserveStocksSummary:
    """The shares available and reserved per stock of the account."""
    @property
    def stocks(self) -> list[ReserveStockSummary]: ...
    @property
    def account(self) -> Account: ...

@final
class Velvona:
    """The blocking client. A call that asks the broker waits on the calling thread with the
    interpreter lock released (Ctrl-C interrupts the wait and abandons the request).

    Every `timeout` is in milliseconds; None, or leaving it out, is the default shown. A method
    that takes `cb` has a callback mode: `timeout=0` returns at once (the result object still
    empty, an order's echo, or None) and hands the result to `cb` on a worker thread of the
    client when the reply arrives; the request itself then waits for the default time-out. Dates
    sent to the broker are texts "YYYY-MM-DD"."""
    def __new__(cls, simulation: bool | None = None, proxy: str | None = None) -> Velvona:
        """simulation=True sends orders to the broker's paper-trading endpoints. proxy
        ("host:port", "http://..." or "https://...", "user:password@" for Basic credentials)
        carries the site-configuration fetch."""
    def login(self, key: str, secret_key: str, subscribe_trade: bool | None = True,
              receive_window: int | None = 30000, fetch_contract: bool | None = True,
              contract_download: bool | None = False,
              contracts_timeout: int | None = 30000) -> list[Account]:
        """Logs in with the API key and secret and returns the accounts. receive_window:
        milliseconds for which the broker accepts the signed login record. fetch_contract loads
        the contracts (contract_download=True downloads them even when the day's cache holds
        them), waiting up to contracts_timeout milliseconds."""
    def logout(self) -> None:
        """Ends the session: the handler threads stop, and every callback and the context set
        with set_context are forgotten."""
    def fetch_contracts(self, contract_download: bool | None = False,
                        contracts_timeout: int | None = 30000,
                        contracts_cb: Callable[[SecurityType], Any] | None = None) -> Contracts:
        """Loads the contracts from the day's cache or, with contract_download=True or without a
        fresh cache, from the broker, waiting up to contracts_timeout milliseconds.
        contracts_cb(security_type) is called as each security type is loaded."""
    @property
    def contracts(self) -> Contracts:
        """The contracts loaded at login or by fetch_contracts."""
    @property
    def Contracts(self) -> _ContractsObject:
        """The same as contracts."""
    def usage(self, timeout: int | None = 5000,
              cb: Callable[[UsageOut], Any] | None = None) -> UsageOut:
        """The session's data usage. timeout only chooses the mode, it is no time-out: the
        request always waits up to 5 seconds for its reply, whatever the value. timeout=0 returns
        the empty UsageOut at once, fills it when the reply arrives and then calls cb with it;
        any other value (or None) waits for the reply and never calls cb."""
    def list_accounts(self) -> list[Account]:
        """The accounts of the login, without asking the broker."""
    @property
    def stock_account(self) -> Account | None:
        """The default stock account, None when the login has none."""
    @property
    def futopt_account(self) -> Account | None:
        """The default futures and options account, None when the login has none."""
    def set_default_account(self, account: Account) -> None:
        """Makes account the default of its kind (stock_account or futopt_account)."""
    def subscribe_trade(self, account: Account, timeout: int | None = 5000) -> bool:
        """Asks for the account's order and deal events; returns the broker's flag. timeout in
        milliseconds (0 waits up to a day)."""
    def unsubscribe_trade(self, account: Account, timeout: int | None = 5000) -> bool:
        """Stops the account's order and deal events; returns the broker's flag. timeout in
        milliseconds (0 waits up to a day)."""
    def activate_ca(self, ca_path: str, ca_passwd: str, person_id: str | None = None) -> bool:
        """Loads the PKCS#12 certificate file at ca_path, opened with ca_passwd, to sign live
        orders."""
    def get_ca_expiretime(self, person_id: str) -> _datetime.datetime:
        """When the activated certificate of person_id expires, a naive datetime in UTC."""
    def create_watchlist(self, name: str, contracts: _Contracts | None = None,
                         timeout: int | None = 5000,
                         cb: Callable[[Watchlist], Any] | None = None) -> Watchlist:
        """Creates a watchlist. timeout in milliseconds; timeout=0 returns an empty Watchlist at
        once and calls cb with the reply's Watchlist."""
    def fetch_watchlists(self, timeout: int | None = 5000,
                         cb: Callable[[list[Watchlist]], Any] | None = None) -> list[Watchlist]:
        """All watchlists. timeout in milliseconds; timeout=0 returns a list at once, fills it
        when the reply arrives and then calls cb with it."""
    def get_watchlist(self, group_id: str, timeout: int | None = 5000,
                      cb: Callable[[Watchlist], Any] | None = None) -> Watchlist:
        """One watchlist by its id. timeout in milliseconds; timeout=0 returns an empty
        Watchlist at once and calls cb with the reply's Watchlist."""
    def sync_watchlist(self, group_id: str, contracts: _Contracts, timeout: int | None = 5000,
                       cb: Callable[[Watchlist], Any] | None = None) -> Watchlist:
        """Makes the watchlist hold exactly contracts. timeout in milliseconds; timeout=0
        returns an empty Watchlist at once and calls cb with the reply's Watchlist."""
    def delete_watchlist(self, group_id: str, timeout: int | None = 5000,
                         cb: Callable[[Watchlist], Any] | None = None) -> Watchlist:
        """Deletes a watchlist. timeout in milliseconds; timeout=0 returns an empty Watchlist at
        once and calls cb with the reply's Watchlist."""
    def watchlist_add_contract(self, group_id: str, contracts: _Contracts,
                               timeout: int | None = 5000,
                               cb: Callable[[Watchlist], Any] | None = None) -> Watchlist:
        """Adds contracts to a watchlist. timeout in milliseconds; timeout=0 returns an empty
        Watchlist at once and calls cb with the reply's Watchlist."""
    def watchlist_delete_contract(self, group_id: str, contracts: _Contracts,
                                  timeout: int | None = 5000,
                                  cb: Callable[[Watchlist], Any] | None = None) -> Watchlist:
        """Removes contracts from a watchlist. timeout in milliseconds; timeout=0 returns an
        empty Watchlist at once and calls cb with the reply's Watchlist."""
    def subscribe(self, contract: BaseContract | Contract, quote_type: _QuoteType,
                  intraday_odd: bool | None = None) -> None:
        """Subscribes to the contract's stream of quote_type: "tick", "bid_ask" or "quote"
        (intraday_odd=True: the intraday odd-lot stream). The messages reach the callbacks and
        receivers of their kind."""
    def unsubscribe(self, contract: BaseContract | Contract, quote_type: _QuoteType,
                    intraday_odd: bool | None = None) -> None:
        """Ends a subscription made by subscribe with the same arguments."""
    def get_tick_stk_v1_receiver(self) -> TickSTKv1Receiver:
        """A new receiver of stock ticks. Each message goes to one taker: a receiver or the
        callback."""
    def get_tick_fop_v1_receiver(self) -> TickFOPv1Receiver:
        """A new receiver of futures and options ticks. Each message goes to one taker: a
        receiver or the callback."""
    def get_bidask_stk_v1_receiver(self) -> BidAskSTKv1Receiver:
        """A new receiver of stock bid/ask. Each message goes to one taker: a receiver or the
        callback."""
    def get_bidask_fop_v1_receiver(self) -> BidAskFOPv1Receiver:
        """A new receiver of futures and options bid/ask. Each message goes to one taker: a
        receiver or the callback."""
    def get_order_event_receiver(self) -> OrderEventReceiver:
        """A new receiver of order and deal events. Each event goes to one taker: a receiver or
        the order callback."""
    def set_context(self, context: Any) -> None:
        """The object that the stream setters with bind=True pass as the callback's first
        argument; None forgets it. A callback already bound keeps the context it got."""
    def set_event_callback(self, callback: _EventCallback) -> None:
        """Registers the session-event callback: callback(response_code, event_code, info,
        event_name), two ints and two texts (event_code 1 "Connection", 2 "SubscribeOk", 3
        "UnsubscribeOk", 4 "Disconnected", "ConnectFailed", "Reconnecting" or "Reconnected", 5
        "Unknown"). It is called on a handler thread of the client. It replaces the callback
        before; AuthError "Not authenticated" before login."""
    def clear_event_callback(self) -> None:
        """Empties the slot: session events are dropped until a callback is set again."""
    @overload
    def on_event(self, callback: _OnEvent) -> _OnEvent:
        """Decorator of set_event_callback, bare (@api.on_event) or called (@api.on_event()).
        Returns the function unchanged."""
    @overload
    def on_event(self, callback: None = None) -> Callable[[_OnEvent], _OnEvent]: ...
    def set_session_down_callback(self, callback: _SessionDownCallback) -> None:
        """Registers the session-down callback: callback() with no arguments, once per
        "Disconnected" event, after the session-event callback. It is called on a handler thread
        of the client. It replaces the callback before; AuthError "Not authenticated" before
        login."""
    def clear_session_down_callback(self) -> None:
        """Empties the slot: session-down calls are dropped until a callback is set again."""
    @overload
    def on_session_down(self, callback: _OnSessionDown) -> _OnSessionDown:
        """Decorator of set_session_down_callback, bare (@api.on_session_down) or called
        (@api.on_session_down()). Returns the function unchanged."""
    @overload
    def on_session_down(self, callback: None = None
                       ) -> Callable[[_OnSessionDown], _OnSessionDown]: ...
    def set_order_callback(self, callback: _OrderCallback) -> None:
        """Registers the order callback: callback(state, event) for every order and deal event,
        the OrderState (StockOrder, StockDeal, FuturesOrder, FuturesDeal) and the
        OrderEventDict. It is called on a handler thread of the client. It replaces the callback
        before; AuthError "Not authenticated" before login."""
    def clear_order_callback(self) -> None:
        """Empties the slot: order and deal events are dropped until a callback is set again."""
    @overload
    def on_order(self, callback: _OnOrder) -> _OnOrder:
        """Decorator of set_order_callback, bare (@api.on_order) or called (@api.on_order()).
        Returns the function unchanged."""
    @overload
    def on_order(self, callback: None = None) -> Callable[[_OnOrder], _OnOrder]: ...
    def set_on_quote_callback(self, callback: _QuoteCallback) -> None:
        """Registers the legacy-quote callback (index ticks and bid/ask): callback(topic,
        msg), the topic text and a dict of the message's fields. It is called on a handler
        thread of the client. It replaces the callback before; AuthError "Not authenticated"
        before login."""
    def clear_on_quote_callback(self) -> None:
        """Empties the slot: legacy quotes are dropped until a callback is set again."""
    @overload
    def on_quote(self, callback: _OnQuote) -> _OnQuote:
        """Decorator of set_on_quote_callback, bare (@api.on_quote) or called (@api.on_quote()).
        Returns the function unchanged."""
    @overload
    def on_quote(self, callback: None = None) -> Callable[[_OnQuote], _OnQuote]: ...
    @overload
    def set_on_tick_stk_v1_callback(self, callback: Callable[[TickSTKv1], object],
                                    bind: Literal[False] = False) -> None:
        """Registers the callback of stock ticks: callback(message), the message a TickSTKv1.
        With bind=True: callback(context, message), the context being the object set_context
        holds at this call (VelvonaValueError when it holds none). It is called on a handler
        thread of the client. It replaces the callback before; AuthError "Not authenticated"
        before login."""
    @overload
    def set_on_tick_stk_v1_callback(self, callback: Callable[[Any, TickSTKv1], object],
                                    bind: Literal[True]) -> None: ...
    def clear_on_tick_stk_v1_callback(self) -> None:
        """Empties the slot: stock ticks are dropped until a callback is set again."""
    @overload
    def on_tick_stk_v1(self, bind: Literal[False] = False
                      ) -> Callable[[_OnTickSTKv1], _OnTickSTKv1]:
        """Decorator of set_on_tick_stk_v1_callback, always called: @api.on_tick_stk_v1() or
        @api.on_tick_stk_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_tick_stk_v1(self, bind: Literal[True]
                      ) -> Callable[[_OnTickSTKv1Bound], _OnTickSTKv1Bound]: ...
    @overload
    def on_tick_stk_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_tick_fop_v1_callback(self, callback: Callable[[TickFOPv1], object],
                                    bind: Literal[False] = False) -> None:
        """Registers the callback of futures and options ticks: callback(message), the message a
        TickFOPv1. With bind=True: callback(context, message), the context being the object
        set_context holds at this call (VelvonaValueError when it holds none). It is called on a
        handler thread of the client. It replaces the callback before; AuthError "Not
        authenticated" before login."""
    @overload
    def set_on_tick_fop_v1_callback(self, callback: Callable[[Any, TickFOPv1], object],
                                    bind: Literal[True]) -> None: ...
    def clear_on_tick_fop_v1_callback(self) -> None:
        """Empties the slot: futures and options ticks are dropped until a callback is set
        again."""
    @overload
    def on_tick_fop_v1(self, bind: Literal[False] = False
                      ) -> Callable[[_OnTickFOPv1], _OnTickFOPv1]:
        """Decorator of set_on_tick_fop_v1_callback, always called: @api.on_tick_fop_v1() or
        @api.on_tick_fop_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_tick_fop_v1(self, bind: Literal[True]
                      ) -> Callable[[_OnTickFOPv1Bound], _OnTickFOPv1Bound]: ...
    @overload
    def on_tick_fop_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_bidask_stk_v1_callback(self, callback: Callable[[BidAskSTKv1], object],
                                      bind: Literal[False] = False) -> None:
        """Registers the callback of stock bid/ask: callback(message), the message a
        BidAskSTKv1. With bind=True: callback(context, message), the context being the object
        set_context holds at this call (VelvonaValueError when it holds none). It is called on a
        handler thread of the client. It replaces the callback before; AuthError "Not
        authenticated" before login."""
    @overload
    def set_on_bidask_stk_v1_callback(self, callback: Callable[[Any, BidAskSTKv1], object],
                                      bind: Literal[True]) -> None: ...
    def clear_on_bidask_stk_v1_callback(self) -> None:
        """Empties the slot: stock bid/ask are dropped until a callback is set again."""
    @overload
    def on_bidask_stk_v1(self, bind: Literal[False] = False
                        ) -> Callable[[_OnBidAskSTKv1], _OnBidAskSTKv1]:
        """Decorator of set_on_bidask_stk_v1_callback, always called: @api.on_bidask_stk_v1() or
        @api.on_bidask_stk_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_bidask_stk_v1(self, bind: Literal[True]
                        ) -> Callable[[_OnBidAskSTKv1Bound], _OnBidAskSTKv1Bound]: ...
    @overload
    def on_bidask_stk_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_bidask_fop_v1_callback(self, callback: Callable[[BidAskFOPv1], object],
                                      bind: Literal[False] = False) -> None:
        """Registers the callback of futures and options bid/ask: callback(message), the message
        a BidAskFOPv1. With bind=True: callback(context, message), the context being the object
        set_context holds at this call (VelvonaValueError when it holds none). It is called on a
        handler thread of the client. It replaces the callback before; AuthError "Not
        authenticated" before login."""
    @overload
    def set_on_bidask_fop_v1_callback(self, callback: Callable[[Any, BidAskFOPv1], object],
                                      bind: Literal[True]) -> None: ...
    def clear_on_bidask_fop_v1_callback(self) -> None:
        """Empties the slot: futures and options bid/ask are dropped until a callback is set
        again."""
    @overload
    def on_bidask_fop_v1(self, bind: Literal[False] = False
                        ) -> Callable[[_OnBidAskFOPv1], _OnBidAskFOPv1]:
        """Decorator of set_on_bidask_fop_v1_callback, always called: @api.on_bidask_fop_v1() or
        @api.on_bidask_fop_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_bidask_fop_v1(self, bind: Literal[True]
                        ) -> Callable[[_OnBidAskFOPv1Bound], _OnBidAskFOPv1Bound]: ...
    @overload
    def on_bidask_fop_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_quote_stk_v1_callback(self, callback: Callable[[QuoteSTKv1], object],
                                     bind: Literal[False] = False) -> None:
        """Registers the callback of stock quotes: callback(message), the message a QuoteSTKv1.
        With bind=True: callback(context, message), the context being the object set_context
        holds at this call (VelvonaValueError when it holds none). It is called on a handler
        thread of the client. It replaces the callback before; AuthError "Not authenticated"
        before login."""
    @overload
    def set_on_quote_stk_v1_callback(self, callback: Callable[[Any, QuoteSTKv1], object],
                                     bind: Literal[True]) -> None: ...
    def clear_on_quote_stk_v1_callback(self) -> None:
        """Empties the slot: stock quotes are dropped until a callback is set again."""
    @overload
    def on_quote_stk_v1(self, bind: Literal[False] = False
                       ) -> Callable[[_OnQuoteSTKv1], _OnQuoteSTKv1]:
        """Decorator of set_on_quote_stk_v1_callback, always called: @api.on_quote_stk_v1() or
        @api.on_quote_stk_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_quote_stk_v1(self, bind: Literal[True]
                       ) -> Callable[[_OnQuoteSTKv1Bound], _OnQuoteSTKv1Bound]: ...
    @overload
    def on_quote_stk_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_quote_fop_v1_callback(self, callback: Callable[[QuoteFOPv1], object],
                                     bind: Literal[False] = False) -> None:
        """Registers the callback of futures and options quotes: callback(message), the message
        a QuoteFOPv1. With bind=True: callback(context, message), the context being the object
        set_context holds at this call (VelvonaValueError when it holds none). It is called on a
        handler thread of the client. It replaces the callback before; AuthError "Not
        authenticated" before login."""
    @overload
    def set_on_quote_fop_v1_callback(self, callback: Callable[[Any, QuoteFOPv1], object],
                                     bind: Literal[True]) -> None: ...
    def clear_on_quote_fop_v1_callback(self) -> None:
        """Empties the slot: futures and options quotes are dropped until a callback is set
        again."""
    @overload
    def on_quote_fop_v1(self, bind: Literal[False] = False
                       ) -> Callable[[_OnQuoteFOPv1], _OnQuoteFOPv1]:
        """Decorator of set_on_quote_fop_v1_callback, always called: @api.on_quote_fop_v1() or
        @api.on_quote_fop_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_quote_fop_v1(self, bind: Literal[True]
                       ) -> Callable[[_OnQuoteFOPv1Bound], _OnQuoteFOPv1Bound]: ...
    @overload
    def on_quote_fop_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    def notice(self, timeout: int | None = 5000,
               cb: Callable[[Notice], Any] | None = None) -> Notice:
        """The broker's notices. timeout in milliseconds; timeout=0 returns the empty Notice at
        once, fills it when the reply arrives and then calls cb with it."""
    def punish(self, timeout: int | None = 5000,
               cb: Callable[[Punish], Any] | None = None) -> Punish:
        """The stocks under trading restrictions. timeout in milliseconds; timeout=0 returns the
        empty Punish at once, fills it when the reply arrives and then calls cb with it."""
    def daily_quotes(self, date: str | None = None, exclude: bool | None = True,
                     timeout: int | None = 5000,
                     cb: Callable[[DailyQuotes], Any] | None = None) -> DailyQuotes:
        """The day's quotes of every stock. date: "YYYY-MM-DD", today (local time) by default;
        exclude=True leaves warrants out. timeout in milliseconds; timeout=0 returns the empty
        DailyQuotes at once, fills it when the reply arrives and then calls cb with it."""
    def credit_enquires(self, contracts: Sequence[BaseContract | Contract],
                        timeout: int | None = 30000,
                        cb: Callable[[list[CreditEnquire]], Any] | None = None
                        ) -> list[CreditEnquire]:
        """Margin and short-selling units of the contracts. timeout in milliseconds; timeout=0
        returns a list at once, fills it when the reply arrives and then calls cb with it."""
    def short_stock_sources(self, contracts: Sequence[BaseContract | Contract],
                            timeout: int | None = 5000,
                            cb: Callable[[list[ShortStockSource]], Any] | None = None
                            ) -> list[ShortStockSource]:
        """The shares available to borrow for short sales. timeout in milliseconds; timeout=0
        returns a list at once, fills it when the reply arrives and then calls cb with it."""
    def kbars(self, contract: BaseContract | Contract, start: str | None = None,
              end: str | None = None, timeout: int | None = 5000,
              cb: Callable[[KBars], Any] | None = None) -> KBars:
        """The contract's minute bars from start to end, dates "YYYY-MM-DD" (by default
        yesterday and today, local time). timeout in milliseconds; timeout=0 returns the empty
        KBars at once, fills it when the reply arrives and then calls cb with it."""
    def ticks(self, contract: BaseContract | Contract, date: str | None = None,
              query_type: TicksQueryType | None = None, time_start: str | None = None,
              time_end: str | None = None, last_cnt: int | None = None,
              timeout: int | None = 5000, cb: Callable[[Ticks], Any] | None = None) -> Ticks:
        """The contract's ticks of date ("YYYY-MM-DD", today in local time by default): all of
        the day, the range time_start to time_end (times of day as texts, "09:00:00"; sent only
        when both are given) or the last last_cnt. timeout in milliseconds; timeout=0 returns
        the empty Ticks at once, fills it when the reply arrives and then calls cb with it."""
    def scanners(self, scanner_type: ScannerType, date: str | None = None,
                 ascending: bool | None = True, count: int | None = 100,
                 timeout: int | None = 30000,
                 cb: Callable[[list[ScannerItem]], Any] | None = None) -> list[ScannerItem]:
        """The first count stocks of a ranking on date ("YYYY-MM-DD", today in local time by
        default). timeout in milliseconds; timeout=0 returns a list at once, fills it when the
        reply arrives and then calls cb with it."""
    def snapshots(self, contracts: Sequence[BaseContract | Contract],
                  timeout: int | None = 30000,
                  cb: Callable[[list[Snapshot]], Any] | None = None) -> list[Snapshot]:
        """One Snapshot per contract. timeout in milliseconds; timeout=0 returns a list at once,
        fills it when the reply arrives and then calls cb with it."""
    def list_profit_loss(self, account: Account | None = None, begin_date: str = "",
                         end_date: str = "", unit: Unit | None = None,
                         timeout: int | None = 5000,
                         cb: Callable[[list[StockProfitLoss | FutureProfitLoss]], Any] | None = None
                         ) -> list[StockProfitLoss | FutureProfitLoss]:
        """Realised profit and loss between begin_date and end_date ("YYYY-MM-DD"; empty leaves
        the range to the broker). account None: the login's first stock account, else its first
        futures account. timeout in milliseconds; timeout=0 returns at once and calls cb with
        the result."""
    def settlements(self, account: Account | None = None, timeout: int | None = 5000,
                    cb: Callable[[list[Settlement]], Any] | None = None) -> list[Settlement]:
        """The coming settlements. account None: the login's first stock account. timeout in
        milliseconds; timeout=0 returns at once and calls cb with the result."""
    def trading_limits(self, account: Account | None = None, timeout: int | None = 5000,
                       cb: Callable[[TradingLimits], Any] | None = None) -> TradingLimits:
        """The account's trading, margin and short limits. account None: the login's first stock
        account. timeout in milliseconds; timeout=0 returns at once and calls cb with the
        result."""
    def account_balance(self, account: Account | None = None, timeout: int | None = 5000,
                        cb: Callable[[AccountBalance], Any] | None = None) -> AccountBalance:
        """The account's balance. account None: the login's first stock account. timeout in
        milliseconds; timeout=0 returns at once and calls cb with the result."""
    def list_position_detail(self, account: Account | None = None, detail_id: int = 0,
                             timeout: int | None = 5000,
                             cb: Callable[[list[StockPositionDetail | FuturePositionDetail]], Any]
                             | None = None) -> list[StockPositionDetail | FuturePositionDetail]:
        """The lots behind the position whose id is detail_id (from list_positions). account
        None: the login's first stock account, else its first futures account. timeout in
        milliseconds; timeout=0 returns at once and calls cb with the result."""
    def list_settlements(self, account: Account | None = None, timeout: int | None = 5000,
                         cb: Callable[[SettlementLegacy], Any] | None = None) -> SettlementLegacy:
        """The settlements of T, T+1 and T+2 in one record. account None: the login's first
        stock account. timeout in milliseconds; timeout=0 returns at once and calls cb with the
        result."""
    def list_positions(self, account: Account | None = None, unit: Unit | None = None,
                       timeout: int | None = 5000,
                       cb: Callable[[list[StockPosition | FuturePosition]], Any] | None = None
                       ) -> list[StockPosition | FuturePosition]:
        """The account's open positions. account None: the login's first stock account, else its
        first futures account. timeout in milliseconds; timeout=0 returns at once and calls cb
        with the result."""
    def margin(self, account: Account | None = None, timeout: int | None = 5000,
               cb: Callable[[Margin], Any] | None = None) -> Margin:
        """The futures account's margin. account None: the login's first futures account.
        timeout in milliseconds; timeout=0 returns at once and calls cb with the result."""
    def list_profit_loss_summary(self, account: Account | None = None, begin_date: str = "",
                                 end_date: str = "", timeout: int | None = 5000,
                                 cb: Callable[[ProfitLossSummaryTotal], Any] | None = None
                                 ) -> ProfitLossSummaryTotal:
        """Profit and loss summed per contract between begin_date and end_date ("YYYY-MM-DD";
        empty leaves the range to the broker). account None: the login's first stock account,
        else its first futures account. timeout in milliseconds; timeout=0 returns at once,
        fills the result when the reply arrives and then calls cb with it."""
    def list_profit_loss_detail(self, account: Account | None = None, detail_id: int = 0,
                                unit: Unit | None = None, timeout: int | None = 5000,
                                cb: Callable[[list[StockProfitDetail | FutureProfitDetail]], Any]
                                | None = None) -> list[StockProfitDetail | FutureProfitDetail]:
        """The trades behind the profit-and-loss row whose id is detail_id (from
        list_profit_loss). account None: the login's first stock account, else its first futures
        account. timeout in milliseconds; timeout=0 returns at once and calls cb with the
        result."""
    def place_order(self, contract: BaseContract | Contract, order: StockOrder | FuturesOrder,
                    timeout: int | None = 30000, cb: Callable[[Trade], Any] | None = None) -> Trade:
        """Places an order (a live order is signed with the activated certificate). timeout in
        milliseconds; timeout=0 returns the order's echo at once and calls cb with the Trade."""
    def cancel_order(self, trade: Trade, timeout: int | None = 30000,
                     cb: Callable[[Trade], Any] | None = None) -> Trade:
        """Cancels the order of trade. timeout in milliseconds; timeout=0 returns at once and
        calls cb with the Trade."""
    def update_order(self, trade: Trade, price: float | None = None, qty: int | None = None,
                     timeout: int | None = 30000,
                     cb: Callable[[Trade], Any] | None = None) -> Trade:
        """Changes the price or the quantity of the order of trade. timeout in milliseconds;
        timeout=0 returns at once and calls cb with the Trade."""
    def update_status(self, account: Account | None = None, *, trade: Trade | None = None,
                      timeout: int | None = 30000,
                      cb: Callable[[list[Trade]], Any] | None = None) -> list[Trade]:
        """Asks the broker for the status of the account's orders, or of trade alone (give
        exactly one of the two), and updates the trades held. timeout in milliseconds; timeout=0
        returns at once and calls cb with the trades."""
    def list_trades(self) -> list[Trade]:
        """The trades the client holds, without asking the broker."""
    def place_comboorder(self, combo_contract: ComboContract, order: FuturesOrder,
                         timeout: int | None = 5000,
                         cb: Callable[[ComboTrade], Any] | None = None) -> ComboTrade:
        """Places a combination order. timeout in milliseconds; timeout=0 returns at once and
        calls cb with the ComboTrade."""
    def cancel_comboorder(self, combo_trade: ComboTrade, timeout: int | None = 5000,
                          cb: Callable[[ComboTrade], Any] | None = None) -> ComboTrade:
        """Cancels a combination order. timeout in milliseconds; timeout=0 returns at once and
        calls cb with the ComboTrade."""
    def update_combostatus(self, account: Account | None = None, timeout: int | None = 5000,
                           cb: Callable[[list[ComboTrade]], Any] | None = None) -> list[ComboTrade]:
        """Asks the broker for the status of the account's combination orders (account None: the
        login's first futures account). timeout in milliseconds; timeout=0 returns at once and
        calls cb with the combination trades."""
    def list_combotrades(self) -> list[ComboTrade]:
        """The combination trades the client holds, without asking the broker."""
    def order_deal_records(self, account: Account | None = None, timeout: int | None = 5000,
                           cb: Callable[[list[tuple[OrderState, OrderEventDict]]], Any]
                           | None = None) -> list[tuple[OrderState, OrderEventDict]]:
        """The account's order and deal records, as the order callback receives them. account
        None: the first stock account. timeout in milliseconds; timeout=0 returns the list at
        once, fills it when the reply arrives and then calls cb with it."""
    def reserve_stock(self, contract: BaseContract | Contract, share: int,
                      account: Account | None = None, timeout: int | None = 5000,
                      cb: Callable[[ReserveOrderResp], Any] | None = None) -> ReserveOrderResp:
        """Reserves share shares (positive) of a stock. account None: the login's first stock
        account. timeout in milliseconds; timeout=0 returns the order echoed at once and hands
        the reply to cb."""
    def earmarking_detail(self, account: Account | None = None, timeout: int | None = 5000,
                          cb: Callable[[EarmarkStocksDetail], Any] | None = None
                          ) -> EarmarkStocksDetail:
        """The account's earmarkings. account None: the login's first stock account. timeout in
        milliseconds; timeout=0 returns an empty listing at once and hands the reply to cb."""
    def reserve_earmarking(self, contract: BaseContract | Contract, share: int, price: float,
                           account: Account | None = None, timeout: int | None = 5000,
                           cb: Callable[[EarmarkingOrderResp], Any] | None = None
                           ) -> EarmarkingOrderResp:
        """Earmarks the money for share shares (positive) at price (finite). account None: the
        login's first stock account. timeout in milliseconds; timeout=0 returns the order echoed
        at once and hands the reply to cb."""
    def stock_reserve_detail(self, account: Account | None = None, timeout: int | None = 5000,
                             cb: Callable[[ReserveStocksDetail], Any] | None = None
                             ) -> ReserveStocksDetail:
        """The account's stock reservations. account None: the login's first stock account.
        timeout in milliseconds; timeout=0 returns an empty listing at once and hands the reply
        to cb."""
    def stock_reserve_summary(self, account: Account | None = None, timeout: int | None = 5000,
                              cb: Callable[[ReserveStocksSummary], Any] | None = None
                              ) -> ReserveStocksSummary:
        """Shares available and reserved per stock. account None: the login's first stock
        account. timeout in milliseconds; timeout=0 returns an empty listing at once and hands
        the reply to cb."""

@final
class VelvonaAsync:
    """The asyncio client: the methods that ask the broker return awaitables, to be awaited on a
    running event loop.

    Every `timeout` is in milliseconds; None, or leaving it out, is the default shown, and 0
    waits up to a day. Dates sent to the broker are texts "YYYY-MM-DD"."""
    def __new__(cls, simulation: bool | None = None, proxy: str | None = None) -> VelvonaAsync:
        """simulation=True sends orders to the broker's paper-trading endpoints. proxy
        ("host:port", "http://..." or "https://...", "user:password@" for Basic credentials)
        carries the site-configuration fetch. Nothing is fetched before login."""
    def login(self, key: str, secret_key: str, subscribe_trade: bool | None = True,
              receive_window: int | None = 30000, fetch_contract: bool | None = True,
              contract_download: bool | None = False,
              contracts_timeout: int | None = 30000) -> Awaitable[list[Account]]:
        """Logs in with the API key and secret and gives the accounts. receive_window:
        milliseconds for which the broker accepts the signed login record. fetch_contract loads
        the contracts (contract_download=True downloads them even when the day's cache holds
        them), waiting up to contracts_timeout milliseconds."""
    def logout(self) -> Awaitable[None]:
        """Ends the session: the handler threads stop, and every callback and the context set
        with set_context are forgotten."""
    def fetch_contracts(self, contract_download: bool | None = False,
                        contracts_timeout: int | None = 30000,
                        contracts_cb: Callable[[SecurityType], Any] | None = None
                        ) -> Awaitable[Contracts]:
        """Loads the contracts from the day's cache or, with contract_download=True or without a
        fresh cache, from the broker, within contracts_timeout milliseconds.
        contracts_cb(security_type) is called as each security type is loaded."""
    @property
    def contracts(self) -> Awaitable[Contracts]:
        """The contracts loaded at login or by fetch_contracts."""
    @property
    def Contracts(self) -> Awaitable[_ContractsObject]:
        """The same as contracts."""
    def usage(self) -> Awaitable[UsageOut]:
        """The session's data usage; the request waits up to 5 seconds for its reply."""
    def list_accounts(self) -> Awaitable[list[Account]]:
        """The accounts of the login, without asking the broker."""
    @property
    def stock_account(self) -> Account | None:
        """The default stock account, None when the login has none. RuntimeError "Client is
        busy" while a login or logout holds the client lock."""
    @property
    def futopt_account(self) -> Account | None:
        """The default futures and options account, None when the login has none. RuntimeError
        "Client is busy" while a login or logout holds the client lock."""
    def set_default_account(self, account: Account) -> None:
        """Makes account the default of its kind (stock_account or futopt_account)."""
    def subscribe_trade(self, account: Account, timeout: int | None = 5000) -> Awaitable[bool]:
        """Asks for the account's order and deal events; gives the broker's flag."""
    def unsubscribe_trade(self, account: Account,
                          timeout: int | None = 5000) -> Awaitable[bool]:
        """Stops the account's order and deal events; gives the broker's flag."""
    def activate_ca(self, ca_path: str, ca_passwd: str,
                    person_id: str | None = None) -> Awaitable[bool]:
        """Loads the PKCS#12 certificate file at ca_path, opened with ca_passwd, to sign live
        orders."""
    def get_ca_expiretime(self, person_id: str) -> _datetime.datetime:
        """When the activated certificate of person_id expires, a naive datetime in UTC."""
    def create_watchlist(self, name: str, contracts: _Contracts | None = None,
                         timeout: int | None = 5000) -> Awaitable[Watchlist]:
        """Creates a watchlist."""
    def fetch_watchlists(self, timeout: int | None = 5000) -> Awaitable[list[Watchlist]]:
        """All watchlists."""
    def get_watchlist(self, group_id: str, timeout: int | None = 5000) -> Awaitable[Watchlist]:
        """One watchlist by its id."""
    def sync_watchlist(self, group_id: str, contracts: _Contracts,
                       timeout: int | None = 5000) -> Awaitable[Watchlist]:
        """Makes the watchlist hold exactly contracts."""
    def delete_watchlist(self, group_id: str,
                         timeout: int | None = 5000) -> Awaitable[Watchlist]:
        """Deletes a watchlist."""
    def watchlist_add_contract(self, group_id: str, contracts: _Contracts,
                               timeout: int | None = 5000) -> Awaitable[Watchlist]:
        """Adds contracts to a watchlist."""
    def watchlist_delete_contract(self, group_id: str, contracts: _Contracts,
                                  timeout: int | None = 5000) -> Awaitable[Watchlist]:
        """Removes contracts from a watchlist."""
    def subscribe(self, contract: BaseContract | Contract, quote_type: _QuoteType,
                  intraday_odd: bool | None = None) -> Awaitable[None]:
        """Subscribes to the contract's stream of quote_type: "tick", "bid_ask" or "quote"
        (intraday_odd=True: the intraday odd-lot stream). The messages reach the callbacks and
        receivers of their kind."""
    def unsubscribe(self, contract: BaseContract | Contract, quote_type: _QuoteType,
                    intraday_odd: bool | None = None) -> Awaitable[None]:
        """Ends a subscription made by subscribe with the same arguments."""
    def get_tick_stk_v1_receiver(self) -> Awaitable[TickSTKv1Receiver]:
        """A new receiver of stock ticks. Each message goes to one taker: a receiver or the
        callback."""
    def get_tick_fop_v1_receiver(self) -> Awaitable[TickFOPv1Receiver]:
        """A new receiver of futures and options ticks. Each message goes to one taker: a
        receiver or the callback."""
    def get_bidask_stk_v1_receiver(self) -> Awaitable[BidAskSTKv1Receiver]:
        """A new receiver of stock bid/ask. Each message goes to one taker: a receiver or the
        callback."""
    def get_bidask_fop_v1_receiver(self) -> Awaitable[BidAskFOPv1Receiver]:
        """A new receiver of futures and options bid/ask. Each message goes to one taker: a
        receiver or the callback."""
    def get_order_event_receiver(self) -> Awaitable[OrderEventReceiver]:
        """A new receiver of order and deal events. Each event goes to one taker: a receiver or
        the order callback."""
    def set_context(self, context: Any) -> None:
        """The object that the stream setters with bind=True pass as the callback's first
        argument; None forgets it. A callback already bound keeps the context it got."""
    def set_event_callback(self, callback: _EventCallbackAsync) -> None:
        """Registers the session-event callback: callback(response_code, event_code, info,
        event_name), two ints and two texts (event_code 1 "Connection", 2 "SubscribeOk", 3
        "UnsubscribeOk", 4 "Disconnected", "ConnectFailed", "Reconnecting" or "Reconnected", 5
        "Unknown"). The callback is an async function, and the setter is called inside a running
        event loop (else asyncio's RuntimeError): each coroutine runs on that loop. It replaces
        the callback before; AuthError "Not authenticated" before login."""
    def clear_event_callback(self) -> None:
        """Empties the slot: session events are dropped until a callback is set again."""
    @overload
    def on_event(self, callback: _OnEventAsync) -> _OnEventAsync:
        """Decorator of set_event_callback, bare (@api.on_event) or called (@api.on_event()).
        Returns the function unchanged."""
    @overload
    def on_event(self, callback: None = None) -> Callable[[_OnEventAsync], _OnEventAsync]: ...
    def set_session_down_callback(self, callback: _SessionDownCallbackAsync) -> None:
        """Registers the session-down callback: callback() with no arguments, once per
        "Disconnected" event, after the session-event callback. The callback is an async
        function, and the setter is called inside a running event loop (else asyncio's
        RuntimeError): each coroutine runs on that loop. It replaces the callback before;
        AuthError "Not authenticated" before login."""
    def clear_session_down_callback(self) -> None:
        """Empties the slot: session-down calls are dropped until a callback is set again."""
    @overload
    def on_session_down(self, callback: _OnSessionDownAsync) -> _OnSessionDownAsync:
        """Decorator of set_session_down_callback, bare (@api.on_session_down) or called
        (@api.on_session_down()). Returns the function unchanged."""
    @overload
    def on_session_down(self, callback: None = None
                       ) -> Callable[[_OnSessionDownAsync], _OnSessionDownAsync]: ...
    def set_order_callback(self, callback: _OrderCallbackAsync) -> None:
        """Registers the order callback: callback(state, event) for every order and deal event,
        the OrderState (StockOrder, StockDeal, FuturesOrder, FuturesDeal) and the
        OrderEventDict. The callback is an async function, and the setter is called inside a
        running event loop (else asyncio's RuntimeError): each coroutine runs on that loop. It
        replaces the callback before; AuthError "Not authenticated" before login."""
    def clear_order_callback(self) -> None:
        """Empties the slot: order and deal events are dropped until a callback is set again."""
    @overload
    def on_order(self, callback: _OnOrderAsync) -> _OnOrderAsync:
        """Decorator of set_order_callback, bare (@api.on_order) or called (@api.on_order()).
        Returns the function unchanged."""
    @overload
    def on_order(self, callback: None = None) -> Callable[[_OnOrderAsync], _OnOrderAsync]: ...
    def set_on_quote_callback(self, callback: _QuoteCallbackAsync) -> None:
        """Registers the legacy-quote callback (index ticks and bid/ask): callback(topic, msg),
        the topic text and a dict of the message's fields. The callback is an async function,
        and the setter is called inside a running event loop (else asyncio's RuntimeError): each
        coroutine runs on that loop. It replaces the callback before; AuthError "Not
        authenticated" before login."""
    def clear_on_quote_callback(self) -> None:
        """Empties the slot: legacy quotes are dropped until a callback is set again."""
    @overload
    def on_quote(self, callback: _OnQuoteAsync) -> _OnQuoteAsync:
        """Decorator of set_on_quote_callback, bare (@api.on_quote) or called (@api.on_quote()).
        Returns the function unchanged."""
    @overload
    def on_quote(self, callback: None = None) -> Callable[[_OnQuoteAsync], _OnQuoteAsync]: ...
    @overload
    def set_on_tick_stk_v1_callback(self, callback: Callable[[TickSTKv1], Coroutine[Any, Any, object]],
                                    bind: Literal[False] = False) -> None:
        """Registers the callback of stock ticks: callback(message), the message a TickSTKv1.
        With bind=True: callback(context, message), the context being the object set_context
        holds at this call (VelvonaValueError when it holds none). The callback is an async
        function, and the setter is called inside a running event loop (else asyncio's
        RuntimeError): each coroutine runs on that loop. It replaces the callback before;
        AuthError "Not authenticated" before login."""
    @overload
    def set_on_tick_stk_v1_callback(self,
                                    callback: Callable[[Any, TickSTKv1], Coroutine[Any, Any, object]],
                                    bind: Literal[True]) -> None: ...
    def clear_on_tick_stk_v1_callback(self) -> None:
        """Empties the slot: stock ticks are dropped until a callback is set again."""
    @overload
    def on_tick_stk_v1(self, bind: Literal[False] = False
                      ) -> Callable[[_OnTickSTKv1Async], _OnTickSTKv1Async]:
        """Decorator of set_on_tick_stk_v1_callback, always called: @api.on_tick_stk_v1() or
        @api.on_tick_stk_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_tick_stk_v1(self, bind: Literal[True]
                      ) -> Callable[[_OnTickSTKv1AsyncBound], _OnTickSTKv1AsyncBound]: ...
    @overload
    def on_tick_stk_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_tick_fop_v1_callback(self, callback: Callable[[TickFOPv1], Coroutine[Any, Any, object]],
                                    bind: Literal[False] = False) -> None:
        """Registers the callback of futures and options ticks: callback(message), the message a
        TickFOPv1. With bind=True: callback(context, message), the context being the object
        set_context holds at this call (VelvonaValueError when it holds none). The callback is
        an async function, and the setter is called inside a running event loop (else asyncio's
        RuntimeError): each coroutine runs on that loop. It replaces the callback before;
        AuthError "Not authenticated" before login."""
    @overload
    def set_on_tick_fop_v1_callback(self,
                                    callback: Callable[[Any, TickFOPv1], Coroutine[Any, Any, object]],
                                    bind: Literal[True]) -> None: ...
    def clear_on_tick_fop_v1_callback(self) -> None:
        """Empties the slot: futures and options ticks are dropped until a callback is set
        again."""
    @overload
    def on_tick_fop_v1(self, bind: Literal[False] = False
                      ) -> Callable[[_OnTickFOPv1Async], _OnTickFOPv1Async]:
        """Decorator of set_on_tick_fop_v1_callback, always called: @api.on_tick_fop_v1() or
        @api.on_tick_fop_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_tick_fop_v1(self, bind: Literal[True]
                      ) -> Callable[[_OnTickFOPv1AsyncBound], _OnTickFOPv1AsyncBound]: ...
    @overload
    def on_tick_fop_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_bidask_stk_v1_callback(self,
                                      callback: Callable[[BidAskSTKv1], Coroutine[Any, Any, object]],
                                      bind: Literal[False] = False) -> None:
        """Registers the callback of stock bid/ask: callback(message), the message a
        BidAskSTKv1. With bind=True: callback(context, message), the context being the object
        set_context holds at this call (VelvonaValueError when it holds none). The callback is
        an async function, and the setter is called inside a running event loop (else asyncio's
        RuntimeError): each coroutine runs on that loop. It replaces the callback before;
        AuthError "Not authenticated" before login."""
    @overload
    def set_on_bidask_stk_v1_callback(self,
                                      callback: Callable[[Any, BidAskSTKv1], Coroutine[Any, Any, object]],
                                      bind: Literal[True]) -> None: ...
    def clear_on_bidask_stk_v1_callback(self) -> None:
        """Empties the slot: stock bid/ask are dropped until a callback is set again."""
    @overload
    def on_bidask_stk_v1(self, bind: Literal[False] = False
                        ) -> Callable[[_OnBidAskSTKv1Async], _OnBidAskSTKv1Async]:
        """Decorator of set_on_bidask_stk_v1_callback, always called: @api.on_bidask_stk_v1() or
        @api.on_bidask_stk_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_bidask_stk_v1(self, bind: Literal[True]
                        ) -> Callable[[_OnBidAskSTKv1AsyncBound], _OnBidAskSTKv1AsyncBound]: ...
    @overload
    def on_bidask_stk_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_bidask_fop_v1_callback(self,
                                      callback: Callable[[BidAskFOPv1], Coroutine[Any, Any, object]],
                                      bind: Literal[False] = False) -> None:
        """Registers the callback of futures and options bid/ask: callback(message), the message
        a BidAskFOPv1. With bind=True: callback(context, message), the context being the object
        set_context holds at this call (VelvonaValueError when it holds none). The callback is
        an async function, and the setter is called inside a running event loop (else asyncio's
        RuntimeError): each coroutine runs on that loop. It replaces the callback before;
        AuthError "Not authenticated" before login."""
    @overload
    def set_on_bidask_fop_v1_callback(self,
                                      callback: Callable[[Any, BidAskFOPv1], Coroutine[Any, Any, object]],
                                      bind: Literal[True]) -> None: ...
    def clear_on_bidask_fop_v1_callback(self) -> None:
        """Empties the slot: futures and options bid/ask are dropped until a callback is set
        again."""
    @overload
    def on_bidask_fop_v1(self, bind: Literal[False] = False
                        ) -> Callable[[_OnBidAskFOPv1Async], _OnBidAskFOPv1Async]:
        """Decorator of set_on_bidask_fop_v1_callback, always called: @api.on_bidask_fop_v1() or
        @api.on_bidask_fop_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_bidask_fop_v1(self, bind: Literal[True]
                        ) -> Callable[[_OnBidAskFOPv1AsyncBound], _OnBidAskFOPv1AsyncBound]: ...
    @overload
    def on_bidask_fop_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_quote_stk_v1_callback(self, callback: Callable[[QuoteSTKv1], Coroutine[Any, Any, object]],
                                     bind: Literal[False] = False) -> None:
        """Registers the callback of stock quotes: callback(message), the message a QuoteSTKv1.
        With bind=True: callback(context, message), the context being the object set_context
        holds at this call (VelvonaValueError when it holds none). The callback is an async
        function, and the setter is called inside a running event loop (else asyncio's
        RuntimeError): each coroutine runs on that loop. It replaces the callback before;
        AuthError "Not authenticated" before login."""
    @overload
    def set_on_quote_stk_v1_callback(self,
                                     callback: Callable[[Any, QuoteSTKv1], Coroutine[Any, Any, object]],
                                     bind: Literal[True]) -> None: ...
    def clear_on_quote_stk_v1_callback(self) -> None:
        """Empties the slot: stock quotes are dropped until a callback is set again."""
    @overload
    def on_quote_stk_v1(self, bind: Literal[False] = False
                       ) -> Callable[[_OnQuoteSTKv1Async], _OnQuoteSTKv1Async]:
        """Decorator of set_on_quote_stk_v1_callback, always called: @api.on_quote_stk_v1() or
        @api.on_quote_stk_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_quote_stk_v1(self, bind: Literal[True]
                       ) -> Callable[[_OnQuoteSTKv1AsyncBound], _OnQuoteSTKv1AsyncBound]: ...
    @overload
    def on_quote_stk_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    @overload
    def set_on_quote_fop_v1_callback(self, callback: Callable[[QuoteFOPv1], Coroutine[Any, Any, object]],
                                     bind: Literal[False] = False) -> None:
        """Registers the callback of futures and options quotes: callback(message), the message
        a QuoteFOPv1. With bind=True: callback(context, message), the context being the object
        set_context holds at this call (VelvonaValueError when it holds none). The callback is
        an async function, and the setter is called inside a running event loop (else asyncio's
        RuntimeError): each coroutine runs on that loop. It replaces the callback before;
        AuthError "Not authenticated" before login."""
    @overload
    def set_on_quote_fop_v1_callback(self,
                                     callback: Callable[[Any, QuoteFOPv1], Coroutine[Any, Any, object]],
                                     bind: Literal[True]) -> None: ...
    def clear_on_quote_fop_v1_callback(self) -> None:
        """Empties the slot: futures and options quotes are dropped until a callback is set
        again."""
    @overload
    def on_quote_fop_v1(self, bind: Literal[False] = False
                       ) -> Callable[[_OnQuoteFOPv1Async], _OnQuoteFOPv1Async]:
        """Decorator of set_on_quote_fop_v1_callback, always called: @api.on_quote_fop_v1() or
        @api.on_quote_fop_v1(bind=True). Returns the function unchanged."""
    @overload
    def on_quote_fop_v1(self, bind: Literal[True]
                       ) -> Callable[[_OnQuoteFOPv1AsyncBound], _OnQuoteFOPv1AsyncBound]: ...
    @overload
    def on_quote_fop_v1(self, bind: bool) -> Callable[[_F], _F]: ...
    def notice(self, timeout: int | None = 5000) -> Awaitable[Notice]:
        """The broker's notices."""
    def punish(self, timeout: int | None = 5000) -> Awaitable[Punish]:
        """The stocks under trading restrictions."""
    def daily_quotes(self, date: str | None = None, exclude: bool | None = True,
                     timeout: int | None = 5000) -> Awaitable[DailyQuotes]:
        """The day's quotes of every stock. date: "YYYY-MM-DD", today (local time) by default;
        exclude=True leaves warrants out."""
    def credit_enquires(self, contracts: Sequence[BaseContract | Contract],
                        timeout: int | None = 30000) -> Awaitable[list[CreditEnquire]]:
        """Margin and short-selling units of the contracts."""
    def short_stock_sources(self, contracts: Sequence[BaseContract | Contract],
                            timeout: int | None = 5000) -> Awaitable[list[ShortStockSource]]:
        """The shares available to borrow for short sales."""
    def kbars(self, contract: BaseContract | Contract, start: str | None = None,
              end: str | None = None, timeout: int | None = 5000) -> Awaitable[KBars]:
        """The contract's minute bars from start to end, dates "YYYY-MM-DD" (by default
        yesterday and today, local time)."""
    def ticks(self, contract: BaseContract | Contract, date: str | None = None,
              query_type: TicksQueryType | None = None, time_start: str | None = None,
              time_end: str | None = None, last_cnt: int | None = None,
              timeout: int | None = 5000) -> Awaitable[Ticks]:
        """The contract's ticks of date ("YYYY-MM-DD", today in local time by default): all of
        the day, the range time_start to time_end (times of day as texts, "09:00:00"; sent only
        when both are given) or the last last_cnt."""
    def scanners(self, scanner_type: ScannerType, date: str | None = None,
                 ascending: bool | None = True, count: int | None = 100,
                 timeout: int | None = 30000) -> Awaitable[list[ScannerItem]]:
        """The first count stocks of a ranking on date ("YYYY-MM-DD", today in local time by
        default)."""
    def snapshots(self, contracts: Sequence[BaseContract | Contract],
                  timeout: int | None = 30000) -> Awaitable[list[Snapshot]]:
        """One Snapshot per contract."""
    def list_profit_loss(self, account: Account | None = None, begin_date: str = "",
                         end_date: str = "", unit: Unit | None = None,
                         timeout: int | None = 5000
                         ) -> Awaitable[list[StockProfitLoss | FutureProfitLoss]]:
        """Realised profit and loss between begin_date and end_date ("YYYY-MM-DD"; empty leaves
        the range to the broker). account None: the login's first stock account, else its first
        futures account."""
    def settlements(self, account: Account | None = None,
                    timeout: int | None = 5000) -> Awaitable[list[Settlement]]:
        """The coming settlements. account None: the login's first stock account."""
    def trading_limits(self, account: Account | None = None,
                       timeout: int | None = 5000) -> Awaitable[TradingLimits]:
        """The account's trading, margin and short limits. account None: the login's first stock
        account."""
    def account_balance(self, account: Account | None = None,
                        timeout: int | None = 5000) -> Awaitable[AccountBalance]:
        """The account's balance. account None: the login's first stock account."""
    def list_position_detail(self, account: Account | None = None, detail_id: int = 0,
                             timeout: int | None = 5000
                             ) -> Awaitable[list[StockPositionDetail | FuturePositionDetail]]:
        """The lots behind the position whose id is detail_id (from list_positions). account
        None: the login's first stock account, else its first futures account."""
    def list_settlements(self, account: Account | None = None,
                         timeout: int | None = 5000) -> Awaitable[SettlementLegacy]:
        """The settlements of T, T+1 and T+2 in one record. account None: the login's first
        stock account."""
    def list_positions(self, account: Account | None = None, unit: Unit | None = None,
                       timeout: int | None = 5000
                       ) -> Awaitable[list[StockPosition | FuturePosition]]:
        """The account's open positions. account None: the login's first stock account, else its
        first futures account."""
    def margin(self, account: Account | None = None,
               timeout: int | None = 5000) -> Awaitable[Margin]:
        """The futures account's margin. account None: the login's first futures account."""
    def list_profit_loss_summary(self, account: Account | None = None, begin_date: str = "",
                                 end_date: str = "", timeout: int | None = 5000
                                 ) -> Awaitable[ProfitLossSummaryTotal]:
        """Profit and loss summed per contract between begin_date and end_date ("YYYY-MM-DD";
        empty leaves the range to the broker). account None: the login's first stock account,
        else its first futures account."""
    def list_profit_loss_detail(self, account: Account | None = None, detail_id: int = 0,
                                unit: Unit | None = None, timeout: int | None = 5000
                                ) -> Awaitable[list[StockProfitDetail | FutureProfitDetail]]:
        """The trades behind the profit-and-loss row whose id is detail_id (from
        list_profit_loss). account None: the login's first stock account, else its first futures
        account."""
    def place_order(self, contract: BaseContract | Contract, order: StockOrder | FuturesOrder,
                    timeout: int | None = 30000) -> Awaitable[Trade]:
        """Places an order (a live order is signed with the activated certificate)."""
    def cancel_order(self, trade: Trade, timeout: int | None = 30000) -> Awaitable[Trade]:
        """Cancels the order of trade."""
    def update_order(self, trade: Trade, price: float | None = None, qty: int | None = None,
                     timeout: int | None = 30000) -> Awaitable[Trade]:
        """Changes the price or the quantity of the order of trade."""
    def update_status(self, account: Account | None = None, *, trade: Trade | None = None,
                      timeout: int | None = 30000) -> Awaitable[list[Trade]]:
        """Asks the broker for the status of the account's orders, or of trade alone (give
        exactly one of the two), and updates the trades held."""
    def list_trades(self) -> Awaitable[list[Trade]]:
        """The trades the client holds, without asking the broker."""
    def place_comboorder(self, combo_contract: ComboContract, order: FuturesOrder,
                         timeout: int | None = 5000) -> Awaitable[ComboTrade]:
        """Places a combination order."""
    def cancel_comboorder(self, combo_trade: ComboTrade,
                          timeout: int | None = 5000) -> Awaitable[ComboTrade]:
        """Cancels a combination order."""
    def update_combostatus(self, account: Account | None = None,
                           timeout: int | None = 5000) -> Awaitable[list[ComboTrade]]:
        """Asks the broker for the status of the account's combination orders (account None: the
        login's first futures account)."""
    def list_combotrades(self) -> Awaitable[list[ComboTrade]]:
        """The combination trades the client holds, without asking the broker."""
    def order_deal_records(self, account: Account | None = None, timeout: int | None = 5000
                           ) -> Awaitable[list[tuple[OrderState, OrderEventDict]]]:
        """The account's order and deal records, as the order callback receives them. account
        None: the login's first stock account."""
    def reserve_stock(self, contract: BaseContract | Contract, share: int,
                      account: Account | None = None,
                      timeout: int | None = 5000) -> Awaitable[ReserveOrderResp]:
        """Reserves share shares (positive) of a stock. account None: the login's first stock
        account."""
    def earmarking_detail(self, account: Account | None = None,
                          timeout: int | None = 5000) -> Awaitable[EarmarkStocksDetail]:
        """The account's earmarkings. account None: the login's first stock account."""
    def reserve_earmarking(self, contract: BaseContract | Contract, share: int, price: float,
                           account: Account | None = None,
                           timeout: int | None = 5000) -> Awaitable[EarmarkingOrderResp]:
        """Earmarks the money for share shares (positive) at price (finite). account None: the
        login's first stock account."""
    def stock_reserve_detail(self, account: Account | None = None,
                             timeout: int | None = 5000) -> Awaitable[ReserveStocksDetail]:
        """The account's stock reservations. account None: the login's first stock account."""
    def stock_reserve_summary(self, account: Account | None = None,
                              timeout: int | None = 5000) -> Awaitable[ReserveStocksSummary]:
        """Shares available and reserved per stock. account None: the login's first stock
        account."""

class StreamDecodeError(BaseException):
    """A malformed element of a stream message, raised when it is first read. It is a
    BaseException, so `except Exception` does not swallow it."""

@final
class TickSTKv1:
    """A stream message, decoded lazily: each element on its first read (StreamDecodeError when
    it is malformed). date is (year, month, day), time (hour, minute, second, microsecond),
    datetime the two in one 7-tuple, as the exchange sends them; prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> TickSTKv1: ...
    @property
    def code(self) -> str: ...
    @property
    def exchange(self) -> Exchange: ...
    @property
    def date(self) -> tuple[int, int, int]: ...
    @property
    def time(self) -> tuple[int, int, int, int]: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def open(self) -> _Decimal: ...
    @property
    def close(self) -> _Decimal: ...
    @property
    def high(self) -> _Decimal: ...
    @property
    def low(self) -> _Decimal: ...
    @property
    def avg_price(self) -> _Decimal: ...
    @property
    def amount(self) -> _Decimal: ...
    @property
    def amount_sum(self) -> _Decimal: ...
    @property
    def diff_price(self) -> _Decimal: ...
    @property
    def volume(self) -> int: ...
    @property
    def vol_sum(self) -> int: ...
    @property
    def tick_type(self) -> int: ...
    @property
    def diff_type(self) -> int: ...
    @property
    def diff_rate(self) -> int: ...
    @property
    def trade_bid_vol_sum(self) -> int: ...
    @property
    def trade_ask_vol_sum(self) -> int: ...
    @property
    def trade_bid_cnt(self) -> int: ...
    @property
    def trade_ask_cnt(self) -> int: ...
    @property
    def closing_oddlot_shares(self) -> int: ...
    @property
    def fixed_trade_volume(self) -> int: ...
    @property
    def closing_oddlot_close(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_amount(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_bid_price(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_ask_price(self) -> _Decimal | None: ...
    @property
    def fixed_trade_amount(self) -> _Decimal | None: ...
    @property
    def suspend(self) -> bool: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class BidAskSTKv1:
    """A stream message, decoded lazily: each element on its first read (StreamDecodeError when
    it is malformed). date is (year, month, day), time (hour, minute, second, microsecond),
    datetime the two in one 7-tuple, as the exchange sends them; prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> BidAskSTKv1: ...
    @property
    def code(self) -> str: ...
    @property
    def exchange(self) -> Exchange: ...
    @property
    def date(self) -> tuple[int, int, int]: ...
    @property
    def time(self) -> tuple[int, int, int, int]: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def bid_price(self) -> list[_Decimal]: ...
    @property
    def ask_price(self) -> list[_Decimal]: ...
    @property
    def bid_volume(self) -> list[int]: ...
    @property
    def ask_volume(self) -> list[int]: ...
    @property
    def diff_bid_vol(self) -> list[int]: ...
    @property
    def diff_ask_vol(self) -> list[int]: ...
    @property
    def suspend(self) -> bool: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class TickFOPv1:
    """A stream message, decoded lazily: each element on its first read (StreamDecodeError when
    it is malformed). date is (year, month, day), time (hour, minute, second, microsecond),
    datetime the two in one 7-tuple, as the exchange sends them; prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> TickFOPv1: ...
    @property
    def code(self) -> str: ...
    @property
    def exchange(self) -> Exchange: ...
    @property
    def date(self) -> tuple[int, int, int]: ...
    @property
    def time(self) -> tuple[int, int, int, int]: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def open(self) -> _Decimal: ...
    @property
    def target_kind_price(self) -> _Decimal: ...
    @property
    def avg_price(self) -> _Decimal: ...
    @property
    def close(self) -> _Decimal: ...
    @property
    def high(self) -> _Decimal: ...
    @property
    def low(self) -> _Decimal: ...
    @property
    def amount(self) -> _Decimal: ...
    @property
    def amount_sum(self) -> _Decimal: ...
    @property
    def diff_price(self) -> _Decimal: ...
    @property
    def diff_rate(self) -> _Decimal: ...
    @property
    def trade_bid_vol_sum(self) -> int: ...
    @property
    def trade_ask_vol_sum(self) -> int: ...
    @property
    def volume(self) -> int: ...
    @property
    def vol_sum(self) -> int: ...
    @property
    def tick_type(self) -> int: ...
    @property
    def diff_type(self) -> int: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class BidAskFOPv1:
    """A stream message, decoded lazily: each element on its first read (StreamDecodeError when
    it is malformed). date is (year, month, day), time (hour, minute, second, microsecond),
    datetime the two in one 7-tuple, as the exchange sends them; prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> BidAskFOPv1: ...
    @property
    def code(self) -> str: ...
    @property
    def exchange(self) -> Exchange: ...
    @property
    def date(self) -> tuple[int, int, int]: ...
    @property
    def time(self) -> tuple[int, int, int, int]: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def bid_vol_sum(self) -> int: ...
    @property
    def ask_vol_sum(self) -> int: ...
    @property
    def bid_price(self) -> list[_Decimal]: ...
    @property
    def ask_price(self) -> list[_Decimal]: ...
    @property
    def bid_volume(self) -> list[int]: ...
    @property
    def ask_volume(self) -> list[int]: ...
    @property
    def diff_bid_vol(self) -> list[int]: ...
    @property
    def diff_ask_vol(self) -> list[int]: ...
    @property
    def first_derived_bid_price(self) -> _Decimal: ...
    @property
    def first_derived_ask_price(self) -> _Decimal: ...
    @property
    def first_derived_bid_volume(self) -> int: ...
    @property
    def first_derived_ask_volume(self) -> int: ...
    @property
    def target_kind_price(self) -> _Decimal: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class QuoteSTKv1:
    """A stream message, decoded lazily: each element on its first read (StreamDecodeError when
    it is malformed). date is (year, month, day), time (hour, minute, second, microsecond),
    datetime the two in one 7-tuple, as the exchange sends them; prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> QuoteSTKv1: ...
    @property
    def code(self) -> str: ...
    @property
    def exchange(self) -> Exchange: ...
    @property
    def date(self) -> tuple[int, int, int]: ...
    @property
    def time(self) -> tuple[int, int, int, int]: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def open(self) -> _Decimal: ...
    @property
    def avg_price(self) -> _Decimal: ...
    @property
    def close(self) -> _Decimal: ...
    @property
    def high(self) -> _Decimal: ...
    @property
    def low(self) -> _Decimal: ...
    @property
    def amount(self) -> _Decimal: ...
    @property
    def amount_sum(self) -> _Decimal: ...
    @property
    def diff_price(self) -> _Decimal: ...
    @property
    def volume(self) -> int: ...
    @property
    def vol_sum(self) -> int: ...
    @property
    def tick_type(self) -> int: ...
    @property
    def diff_type(self) -> int: ...
    @property
    def diff_rate(self) -> int: ...
    @property
    def trade_bid_vol_sum(self) -> int: ...
    @property
    def trade_ask_vol_sum(self) -> int: ...
    @property
    def trade_bid_cnt(self) -> int: ...
    @property
    def trade_ask_cnt(self) -> int: ...
    @property
    def closing_oddlot_shares(self) -> int: ...
    @property
    def fixed_trade_volume(self) -> int: ...
    @property
    def closing_oddlot_close(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_amount(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_bid_price(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_ask_price(self) -> _Decimal | None: ...
    @property
    def fixed_trade_amount(self) -> _Decimal | None: ...
    @property
    def bid_price(self) -> list[_Decimal]: ...
    @property
    def ask_price(self) -> list[_Decimal]: ...
    @property
    def bid_volume(self) -> list[int]: ...
    @property
    def ask_volume(self) -> list[int]: ...
    @property
    def diff_bid_vol(self) -> list[int]: ...
    @property
    def diff_ask_vol(self) -> list[int]: ...
    @property
    def avail_borrowing(self) -> int: ...
    @property
    def suspend(self) -> bool: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class QuoteFOPv1:
    """A stream message, decoded lazily: each element on its first read (StreamDecodeError when
    it is malformed). date is (year, month, day), time (hour, minute, second, microsecond),
    datetime the two in one 7-tuple, as the exchange sends them; prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> QuoteFOPv1: ...
    @property
    def code(self) -> str: ...
    @property
    def exchange(self) -> Exchange: ...
    @property
    def date(self) -> tuple[int, int, int]: ...
    @property
    def time(self) -> tuple[int, int, int, int]: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def target_kind_price(self) -> _Decimal: ...
    @property
    def open(self) -> _Decimal: ...
    @property
    def avg_price(self) -> _Decimal: ...
    @property
    def close(self) -> _Decimal: ...
    @property
    def high(self) -> _Decimal: ...
    @property
    def low(self) -> _Decimal: ...
    @property
    def amount(self) -> _Decimal: ...
    @property
    def amount_sum(self) -> _Decimal: ...
    @property
    def diff_price(self) -> _Decimal: ...
    @property
    def diff_rate(self) -> _Decimal: ...
    @property
    def volume(self) -> int: ...
    @property
    def vol_sum(self) -> int: ...
    @property
    def tick_type(self) -> int: ...
    @property
    def diff_type(self) -> int: ...
    @property
    def trade_bid_vol_sum(self) -> int: ...
    @property
    def trade_ask_vol_sum(self) -> int: ...
    @property
    def trade_bid_cnt(self) -> int: ...
    @property
    def trade_ask_cnt(self) -> int: ...
    @property
    def bid_price(self) -> list[_Decimal]: ...
    @property
    def ask_price(self) -> list[_Decimal]: ...
    @property
    def bid_volume(self) -> list[int]: ...
    @property
    def ask_volume(self) -> list[int]: ...
    @property
    def diff_bid_vol(self) -> list[int]: ...
    @property
    def diff_ask_vol(self) -> list[int]: ...
    @property
    def first_derived_bid_price(self) -> _Decimal: ...
    @property
    def first_derived_ask_price(self) -> _Decimal: ...
    @property
    def first_derived_bid_volume(self) -> int: ...
    @property
    def first_derived_ask_volume(self) -> int: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class TickSTKv1Core:
    """A stream message decoded whole by from_msgpack. datetime is (year, month, day, hour,
    minute, second, microsecond); prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> TickSTKv1Core: ...
    @property
    def code(self) -> str: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def open(self) -> _Decimal: ...
    @property
    def close(self) -> _Decimal: ...
    @property
    def high(self) -> _Decimal: ...
    @property
    def low(self) -> _Decimal: ...
    @property
    def avg_price(self) -> _Decimal: ...
    @property
    def amount(self) -> _Decimal: ...
    @property
    def amount_sum(self) -> _Decimal: ...
    @property
    def diff_price(self) -> _Decimal: ...
    @property
    def volume(self) -> int: ...
    @property
    def vol_sum(self) -> int: ...
    @property
    def tick_type(self) -> int: ...
    @property
    def diff_type(self) -> int: ...
    @property
    def diff_rate(self) -> int: ...
    @property
    def trade_bid_vol_sum(self) -> int: ...
    @property
    def trade_ask_vol_sum(self) -> int: ...
    @property
    def trade_bid_cnt(self) -> int: ...
    @property
    def trade_ask_cnt(self) -> int: ...
    @property
    def closing_oddlot_shares(self) -> int: ...
    @property
    def fixed_trade_volume(self) -> int: ...
    @property
    def closing_oddlot_close(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_amount(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_bid_price(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_ask_price(self) -> _Decimal | None: ...
    @property
    def fixed_trade_amount(self) -> _Decimal | None: ...
    @property
    def suspend(self) -> bool: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class BidAskSTKv1Core:
    """A stream message decoded whole by from_msgpack. datetime is (year, month, day, hour,
    minute, second, microsecond); prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> BidAskSTKv1Core: ...
    @property
    def code(self) -> str: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def bid_price(self) -> list[_Decimal]: ...
    @property
    def bid_volume(self) -> list[int]: ...
    @property
    def diff_bid_vol(self) -> list[int]: ...
    @property
    def ask_price(self) -> list[_Decimal]: ...
    @property
    def ask_volume(self) -> list[int]: ...
    @property
    def diff_ask_vol(self) -> list[int]: ...
    @property
    def suspend(self) -> bool: ...
    @property
    def simtrade(self) -> bool: ...

@final
class TickFOPv1Core:
    """A stream message decoded whole by from_msgpack. datetime is (year, month, day, hour,
    minute, second, microsecond); prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> TickFOPv1Core: ...
    @property
    def code(self) -> str: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def open(self) -> _Decimal: ...
    @property
    def close(self) -> _Decimal: ...
    @property
    def high(self) -> _Decimal: ...
    @property
    def low(self) -> _Decimal: ...
    @property
    def underlying_price(self) -> _Decimal: ...
    @property
    def avg_price(self) -> _Decimal: ...
    @property
    def amount(self) -> _Decimal: ...
    @property
    def volume(self) -> int: ...
    @property
    def vol_sum(self) -> int: ...
    @property
    def tick_type(self) -> int: ...
    @property
    def simtrade(self) -> bool: ...

@final
class BidAskFOPv1Core:
    """A stream message decoded whole by from_msgpack. datetime is (year, month, day, hour,
    minute, second, microsecond); prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> BidAskFOPv1Core: ...
    @property
    def code(self) -> str: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def bid_price(self) -> list[_Decimal]: ...
    @property
    def bid_volume(self) -> list[int]: ...
    @property
    def ask_price(self) -> list[_Decimal]: ...
    @property
    def ask_volume(self) -> list[int]: ...
    @property
    def simtrade(self) -> bool: ...

@final
class QuoteSTKv1Core:
    """A stream message decoded whole by from_msgpack. datetime is (year, month, day, hour,
    minute, second, microsecond); prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> QuoteSTKv1Core: ...
    @property
    def code(self) -> str: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def open(self) -> _Decimal: ...
    @property
    def close(self) -> _Decimal: ...
    @property
    def high(self) -> _Decimal: ...
    @property
    def low(self) -> _Decimal: ...
    @property
    def avg_price(self) -> _Decimal: ...
    @property
    def amount(self) -> _Decimal: ...
    @property
    def amount_sum(self) -> _Decimal: ...
    @property
    def diff_price(self) -> _Decimal: ...
    @property
    def volume(self) -> int: ...
    @property
    def vol_sum(self) -> int: ...
    @property
    def tick_type(self) -> int: ...
    @property
    def diff_type(self) -> int: ...
    @property
    def diff_rate(self) -> int: ...
    @property
    def trade_bid_vol_sum(self) -> int: ...
    @property
    def trade_ask_vol_sum(self) -> int: ...
    @property
    def trade_bid_cnt(self) -> int: ...
    @property
    def trade_ask_cnt(self) -> int: ...
    @property
    def closing_oddlot_shares(self) -> int: ...
    @property
    def fixed_trade_volume(self) -> int: ...
    @property
    def closing_oddlot_close(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_amount(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_bid_price(self) -> _Decimal | None: ...
    @property
    def closing_oddlot_ask_price(self) -> _Decimal | None: ...
    @property
    def fixed_trade_amount(self) -> _Decimal | None: ...
    @property
    def bid_price(self) -> list[_Decimal]: ...
    @property
    def bid_volume(self) -> list[int]: ...
    @property
    def diff_bid_vol(self) -> list[int]: ...
    @property
    def ask_price(self) -> list[_Decimal]: ...
    @property
    def ask_volume(self) -> list[int]: ...
    @property
    def diff_ask_vol(self) -> list[int]: ...
    @property
    def avail_borrowing(self) -> int: ...
    @property
    def suspend(self) -> bool: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class QuoteFOPv1Core:
    """A stream message decoded whole by from_msgpack. datetime is (year, month, day, hour,
    minute, second, microsecond); prices are Decimals."""
    @staticmethod
    def from_msgpack(data: bytes) -> QuoteFOPv1Core: ...
    @property
    def code(self) -> str: ...
    @property
    def datetime(self) -> tuple[int, int, int, int, int, int, int]: ...
    @property
    def target_kind_price(self) -> _Decimal: ...
    @property
    def open(self) -> _Decimal: ...
    @property
    def close(self) -> _Decimal: ...
    @property
    def high(self) -> _Decimal: ...
    @property
    def low(self) -> _Decimal: ...
    @property
    def avg_price(self) -> _Decimal: ...
    @property
    def amount(self) -> _Decimal: ...
    @property
    def amount_sum(self) -> _Decimal: ...
    @property
    def diff_price(self) -> _Decimal: ...
    @property
    def diff_rate(self) -> _Decimal: ...
    @property
    def volume(self) -> int: ...
    @property
    def vol_sum(self) -> int: ...
    @property
    def tick_type(self) -> int: ...
    @property
    def diff_type(self) -> int: ...
    @property
    def trade_bid_vol_sum(self) -> int: ...
    @property
    def trade_ask_vol_sum(self) -> int: ...
    @property
    def trade_bid_cnt(self) -> int: ...
    @property
    def trade_ask_cnt(self) -> int: ...
    @property
    def bid_price(self) -> list[_Decimal]: ...
    @property
    def bid_volume(self) -> list[int]: ...
    @property
    def diff_bid_vol(self) -> list[int]: ...
    @property
    def ask_price(self) -> list[_Decimal]: ...
    @property
    def ask_volume(self) -> list[int]: ...
    @property
    def diff_ask_vol(self) -> list[int]: ...
    @property
    def first_derived_bid_price(self) -> _Decimal: ...
    @property
    def first_derived_ask_price(self) -> _Decimal: ...
    @property
    def first_derived_bid_volume(self) -> int: ...
    @property
    def first_derived_ask_volume(self) -> int: ...
    @property
    def simtrade(self) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...


@final
class TickSTKv1Receiver:
    """A receiving end of one stream or event channel; it outlives logout and the client."""
    def recv(self) -> Awaitable[TickSTKv1]:
        """The next item of the channel, awaited."""
    def try_recv(self) -> TickSTKv1 | None:
        """The oldest queued item at once, None when there is none."""

@final
class TickFOPv1Receiver:
    """A receiving end of one stream or event channel; it outlives logout and the client."""
    def recv(self) -> Awaitable[TickFOPv1]:
        """The next item of the channel, awaited."""
    def try_recv(self) -> TickFOPv1 | None:
        """The oldest queued item at once, None when there is none."""

@final
class BidAskSTKv1Receiver:
    """A receiving end of one stream or event channel; it outlives logout and the client."""
    def recv(self) -> Awaitable[BidAskSTKv1]:
        """The next item of the channel, awaited."""
    def try_recv(self) -> BidAskSTKv1 | None:
        """The oldest queued item at once, None when there is none."""

@final
class BidAskFOPv1Receiver:
    """A receiving end of one stream or event channel; it outlives logout and the client."""
    def recv(self) -> Awaitable[BidAskFOPv1]:
        """The next item of the channel, awaited."""
    def try_recv(self) -> BidAskFOPv1 | None:
        """The oldest queued item at once, None when there is none."""

@final
class OrderEventReceiver:
    """A receiving end of one stream or event channel; it outlives logout and the client."""
    def recv(self) -> Awaitable[tuple[OrderState, OrderEventDict]]:
        """The next item of the channel, awaited."""
    def try_recv(self) -> tuple[OrderState, OrderEventDict] | None:
        """The oldest queued item at once, None when there is none."""

@final
class PyBenchmarkResult:
    """The figures of one detailed run of PyContractBenchmark: how many contracts, the
    nanoseconds spent converting them (0 for the direct encoding), encoding them and in all, and
    the encoded length in bytes."""
    @property
    def count(self) -> int: ...
    @property
    def conversion_ns(self) -> int: ...
    @property
    def serialization_ns(self) -> int: ...
    @property
    def total_ns(self) -> int: ...
    @property
    def size_bytes(self) -> int: ...

@final
class PyContractBenchmark:
    """A benchmark of the contract list's encoding into a request: serialize_contracts converts
    the contracts to the library's records first, serialize_py_contracts_direct encodes them as
    they are; each returns the encoded length in bytes, and its _detailed form a
    PyBenchmarkResult with the times. For measurements only; it sends nothing."""
    def __new__(cls) -> PyContractBenchmark: ...
    def serialize_contracts(self, contracts: Sequence[BaseContract | Contract]) -> int: ...
    def serialize_py_contracts_direct(self, contracts: Sequence[BaseContract | Contract]) -> int: ...
    def serialize_contracts_detailed(self, contracts: Sequence[BaseContract | Contract]) -> PyBenchmarkResult: ...
    def serialize_py_contracts_direct_detailed(self, contracts: Sequence[BaseContract | Contract]) -> PyBenchmarkResult: ...
