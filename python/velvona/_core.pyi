# Type stubs of the extension module; they grow with it.

from typing import Any, Sequence, final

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

# Exception types, in publication order.
class VelvonaError(Exception): ...
class AuthError(VelvonaError): ...
class TokenError(AuthError): ...
class SystemMaintenance(VelvonaError): ...
class ServerError(VelvonaError): ...
class CaError(VelvonaError): ...
class CaExpiredError(CaError): ...
class CaPasswordError(CaError): ...
class AccountNotSignError(VelvonaError): ...
class SubscribeError(VelvonaError): ...
class UnsubscribeError(VelvonaError): ...
class ResponseError(VelvonaError): ...
class DecodeError(ResponseError): ...
class ResponseMsgError(ResponseError): ...
class ResponseRecvError(ResponseError): ...
class VelvonaConnectionError(VelvonaError, ConnectionError): ...
class VelvonaTimeoutError(VelvonaError, TimeoutError): ...
class VelvonaValueError(VelvonaError, ValueError): ...
class VelvonaTypeError(VelvonaError, TypeError): ...
class AccountNotProvideError(VelvonaError, ValueError): ...
class VelvonaPermissionError(VelvonaError, PermissionError): ...

# An unrecoverable failure inside the native module; not an Exception, so
# `except Exception` does not swallow it. Not in __all__.
class PanicException(BaseException): ...

# --- Trading data types

# Value enums: built from their value text ("Invalid <Enum>: <text>" otherwise),
# equal to the same variant or to its value text, hashed from BLAKE3.

@final
class SecurityType:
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
    Buy: Action
    Sell: Action
    def __new__(cls, value: str) -> Action: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class StockPriceType:
    LMT: StockPriceType
    MKT: StockPriceType
    def __new__(cls, value: str) -> StockPriceType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class FuturesPriceType:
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
    Day: MarketType
    Night: MarketType
    def __new__(cls, value: str) -> MarketType: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class CallPut:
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
    Common: Unit
    Share: Unit
    def __new__(cls, value: str) -> Unit: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class AccountType:
    """Python str Enum for AccountType"""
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
    id: str
    status: OrderStatus
    status_code: str | None
    order_datetime: str | None
    msg: str | None
    modified_time: str | None
    modified_price: float | None
    order_quantity: int | None
    deal_quantity: int | None
    cancel_quantity: int | None

@final
class Trade:
    contract: BaseContract
    order: OrderResult
    status: OrderStatusInfo

@final
class Deal:
    seq: str
    price: float
    quantity: int
    ts: float

@final
class ComboBase:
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
    def __new__(cls, legs: Sequence[ComboBase]) -> ComboContract: ...
    legs: list[ComboBase]

@final
class ComboStatus:
    id: str
    status: OrderStatus
    status_code: str | None
    msg: str | None
    order_ts: float | None
    modified_ts: float | None
    modified_price: float | None
    order_quantity: int | None
    deal_quantity: int | None
    cancel_quantity: int | None
    @property
    def deals(self) -> dict[str, list[Deal]]: ...

@final
class ComboTrade:
    def __new__(cls, contract: ComboContract) -> ComboTrade: ...
    contract: ComboContract
    order: OrderResult
    status: ComboStatus

# --- Market-data replies: Snapshot, ScannerItem, CreditEnquire and
# ShortStockSource are one row each; KBars, Ticks and DailyQuotes hold the
# whole table, one list per column (a new list at every read).

@final
class Snapshot:
    ts: int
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
    ts: list[int]
    close: list[float]
    volume: list[int]
    bid_price: list[float]
    bid_volume: list[int]
    ask_price: list[float]
    ask_volume: list[int]
    tick_type: list[int]

@final
class KBars:
    ts: list[int]
    Open: list[float]
    High: list[float]
    Low: list[float]
    Close: list[float]
    Volume: list[int]
    Amount: list[float]

@final
class CreditEnquire:
    update_time: str
    system: str
    stock_id: str
    margin_unit: int
    short_unit: int

@final
class ShortStockSource:
    code: str
    short_stock_source: int
    ts: int

@final
class ScannerItem:
    date: str
    code: str
    name: str
    ts: int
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
    Date: list[str]
    Code: list[str]
    Open: list[float]
    High: list[float]
    Low: list[float]
    Close: list[float]
    Volume: list[int]
    Transaction: list[int]
    Amount: list[int]

@final
class Notice:
    code: list[str]
    updated_at: list[str | None]
    close: list[float | None]
    reason: list[str]
    announced_date: list[str | None]

@final
class Punish:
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
    def __iter__(self) -> DictKeysIter: ...
    def __next__(self) -> str: ...


@final
class OrderEventDict:
    # Stub-only base: the read-only mapping protocol every event view shares.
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
    # Stub-only base: the read-only mapping protocol every event view shares.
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
    # Stub-only base: the read-only mapping protocol every event view shares.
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
    # Stub-only base: the read-only mapping protocol every event view shares.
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
    # Stub-only base: the read-only mapping protocol every event view shares.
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
    # Stub-only base: the read-only mapping protocol every event view shares.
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
    # Stub-only base: the read-only mapping protocol every event view shares.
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
    # Stub-only base: the read-only mapping protocol every event view shares.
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
    stocks: ContractCategory
    futures: ContractCategory
    options: ContractCategory
    indexs: ContractCategory
    Stocks: ContractCategory
    Futures: ContractCategory
    Options: ContractCategory
    Indexs: ContractCategory
    def __len__(self) -> int: ...

@final
class ContractCategory:
    def __getitem__(self, code: str, /) -> Contract: ...
    def __getattr__(self, name: str, /) -> ContractGroup: ...

@final
class ContractGroup:
    def __getitem__(self, code: str, /) -> Contract: ...
    def __getattr__(self, name: str, /) -> Contract: ...

# Client classes: construction, login, logout, usage, accounts, CA.
import datetime as _datetime
from typing import Awaitable, Callable

@final
class UsageOut:
    @property
    def connections(self) -> int: ...
    @property
    def bytes(self) -> int: ...
    @property
    def limit_bytes(self) -> int: ...
    @property
    def remaining_bytes(self) -> int: ...

@final
class Velvona:
    def __new__(cls, simulation: bool | None = None, proxy: str | None = None) -> Velvona: ...
    def login(self, key: str, secret_key: str, subscribe_trade: bool | None = True,
              receive_window: int | None = 30000, fetch_contract: bool | None = True,
              contract_download: bool | None = False,
              contracts_timeout: int | None = 30000) -> list[Account]: ...
    def logout(self) -> None: ...
    # timeout=0: returns the empty UsageOut at once and fills it (then calls
    # cb with it) when the reply arrives.
    def usage(self, timeout: int | None = 5000,
              cb: Callable[[UsageOut], Any] | None = None) -> UsageOut: ...
    def list_accounts(self) -> list[Account]: ...
    @property
    def stock_account(self) -> Account | None: ...
    @property
    def futopt_account(self) -> Account | None: ...
    def set_default_account(self, account: Account) -> None: ...
    def subscribe_trade(self, account: Account, timeout: int | None = 5000) -> bool: ...
    def unsubscribe_trade(self, account: Account, timeout: int | None = 5000) -> bool: ...
    def activate_ca(self, ca_path: str, ca_passwd: str, person_id: str | None = None) -> bool: ...
    def get_ca_expiretime(self, person_id: str) -> _datetime.datetime: ...
    # Market data. timeout=0: returns the empty object (or list) at once and
    # fills it (then calls cb with it) when the reply arrives.
    def notice(self, timeout: int | None = 5000,
               cb: Callable[[Notice], Any] | None = None) -> Notice: ...
    def punish(self, timeout: int | None = 5000,
               cb: Callable[[Punish], Any] | None = None) -> Punish: ...
    def daily_quotes(self, date: str | None = None, exclude: bool | None = True,
                     timeout: int | None = 5000,
                     cb: Callable[[DailyQuotes], Any] | None = None) -> DailyQuotes: ...
    def credit_enquires(self, contracts: Sequence[BaseContract | Contract],
                        timeout: int | None = 30000,
                        cb: Callable[[list[CreditEnquire]], Any] | None = None
                        ) -> list[CreditEnquire]: ...
    def short_stock_sources(self, contracts: Sequence[BaseContract | Contract],
                            timeout: int | None = 5000,
                            cb: Callable[[list[ShortStockSource]], Any] | None = None
                            ) -> list[ShortStockSource]: ...
    def kbars(self, contract: BaseContract | Contract, start: str | None = None,
              end: str | None = None, timeout: int | None = 5000,
              cb: Callable[[KBars], Any] | None = None) -> KBars: ...
    def ticks(self, contract: BaseContract | Contract, date: str | None = None,
              query_type: TicksQueryType | None = None, time_start: str | None = None,
              time_end: str | None = None, last_cnt: int | None = None,
              timeout: int | None = 5000, cb: Callable[[Ticks], Any] | None = None) -> Ticks: ...
    def scanners(self, scanner_type: ScannerType, date: str | None = None,
                 ascending: bool | None = True, count: int | None = 100,
                 timeout: int | None = 30000,
                 cb: Callable[[list[ScannerItem]], Any] | None = None) -> list[ScannerItem]: ...
    def snapshots(self, contracts: Sequence[BaseContract | Contract],
                  timeout: int | None = 30000,
                  cb: Callable[[list[Snapshot]], Any] | None = None) -> list[Snapshot]: ...

@final
class VelvonaAsync:
    def __new__(cls, simulation: bool | None = None, proxy: str | None = None) -> VelvonaAsync: ...
    def login(self, key: str, secret_key: str, subscribe_trade: bool | None = True,
              receive_window: int | None = 30000, fetch_contract: bool | None = True,
              contract_download: bool | None = False,
              contracts_timeout: int | None = 30000) -> Awaitable[list[Account]]: ...
    def logout(self) -> Awaitable[None]: ...
    def usage(self) -> Awaitable[UsageOut]: ...
    def list_accounts(self) -> Awaitable[list[Account]]: ...
    # Raise RuntimeError "Client is busy" while a login or logout holds the
    # client lock.
    @property
    def stock_account(self) -> Account | None: ...
    @property
    def futopt_account(self) -> Account | None: ...
    def set_default_account(self, account: Account) -> None: ...
    def subscribe_trade(self, account: Account, timeout: int | None = 5000) -> Awaitable[bool]: ...
    def unsubscribe_trade(self, account: Account,
                          timeout: int | None = 5000) -> Awaitable[bool]: ...
    def activate_ca(self, ca_path: str, ca_passwd: str,
                    person_id: str | None = None) -> Awaitable[bool]: ...
    def get_ca_expiretime(self, person_id: str) -> _datetime.datetime: ...
    def notice(self, timeout: int | None = 5000) -> Awaitable[Notice]: ...
    def punish(self, timeout: int | None = 5000) -> Awaitable[Punish]: ...
    def daily_quotes(self, date: str | None = None, exclude: bool | None = True,
                     timeout: int | None = 5000) -> Awaitable[DailyQuotes]: ...
    def credit_enquires(self, contracts: Sequence[BaseContract | Contract],
                        timeout: int | None = 30000) -> Awaitable[list[CreditEnquire]]: ...
    def short_stock_sources(self, contracts: Sequence[BaseContract | Contract],
                            timeout: int | None = 5000) -> Awaitable[list[ShortStockSource]]: ...
    def kbars(self, contract: BaseContract | Contract, start: str | None = None,
              end: str | None = None, timeout: int | None = 5000) -> Awaitable[KBars]: ...
    def ticks(self, contract: BaseContract | Contract, date: str | None = None,
              query_type: TicksQueryType | None = None, time_start: str | None = None,
              time_end: str | None = None, last_cnt: int | None = None,
              timeout: int | None = 5000) -> Awaitable[Ticks]: ...
    def scanners(self, scanner_type: ScannerType, date: str | None = None,
                 ascending: bool | None = True, count: int | None = 100,
                 timeout: int | None = 30000) -> Awaitable[list[ScannerItem]]: ...
    def snapshots(self, contracts: Sequence[BaseContract | Contract],
                  timeout: int | None = 30000) -> Awaitable[list[Snapshot]]: ...
