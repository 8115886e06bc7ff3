import velvona
from velvona import BidAskSTKv1, OrderEventDict, OrderState, TickFOPv1, TickSTKv1


class Book:
    def __init__(self) -> None:
        self.last: dict[str, TickSTKv1] = {}


api = velvona.Velvona(simulation=True)
tsmc = velvona.BaseContract(velvona.SecurityType.STK, velvona.Exchange.TSE, "2330")


def on_tick(tick: TickSTKv1) -> None:
    print(tick.code, tick.close)


def keep_tick(book: Book, tick: TickSTKv1) -> None:
    book.last[tick.code] = tick


def on_order(state: OrderState, event: OrderEventDict) -> None:
    print(state.value, event["operation"])


def on_event(response_code: int, event_code: int, info: str, event: str) -> None:
    print(response_code, event_code, info, event)


def on_down() -> None:
    print("down")


def on_quote(topic: str, msg: dict[str, object]) -> None:
    print(topic, msg)


api.set_on_tick_stk_v1_callback(on_tick)
api.set_on_tick_stk_v1_callback(lambda tick: print(tick.close))
api.set_context(Book())
api.set_on_tick_stk_v1_callback(keep_tick, bind=True)
api.set_order_callback(on_order)
api.set_event_callback(on_event)
api.set_session_down_callback(on_down)
api.set_on_quote_callback(on_quote)


def register(bind: bool) -> None:
    # A bind known only at run time: the decorator cannot check the callback.
    api.on_tick_stk_v1(bind=bind)(keep_tick if bind else on_tick)


@api.on_bidask_stk_v1()
def depth(bidask: BidAskSTKv1) -> int:
    return len(bidask.bid_price)


@api.on_tick_fop_v1(bind=True)
def keep_fop(book: Book, tick: TickFOPv1) -> None:
    print(book.last, tick.code)


@api.on_order
def on_order_bare(state: OrderState, event: OrderEventDict) -> None:
    print(state, event)


@api.on_event()
def on_event_called(response_code: int, event_code: int, info: str, event: str) -> None:
    print(response_code, event_code, info, event)


# The decorators give the function back as it was.
levels: int = depth(BidAskSTKv1.from_msgpack(b""))
api.subscribe(tsmc, "tick")
api.subscribe(tsmc, "bid_ask", intraday_odd=True)
api.unsubscribe(tsmc, quote_type="quote")
