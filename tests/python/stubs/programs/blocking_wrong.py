import velvona
from velvona import TickSTKv1

api = velvona.Velvona()
tsmc = velvona.BaseContract(velvona.SecurityType.STK, velvona.Exchange.TSE, "2330")


def with_context(context: object, tick: TickSTKv1) -> None: ...
def tick_only(tick: TickSTKv1) -> None: ...
def three(code: int, event: int, info: str) -> None: ...


api.set_on_tick_stk_v1_callback(with_context)  # error: arg-type
api.set_on_tick_stk_v1_callback(tick_only, bind=True)  # error: call-overload
api.set_on_bidask_stk_v1_callback(tick_only)  # error: arg-type
api.set_on_tick_stk_v1_callback(lambda tick: tick.bid_price)  # error: attr-defined


@api.on_tick_stk_v1()  # error: type-var
def decorated_with_context(context: object, tick: TickSTKv1) -> None: ...


api.subscribe(tsmc, "ticks")  # error: arg-type
api.set_order_callback(tick_only)  # error: arg-type
api.set_event_callback(three)  # error: arg-type
api.set_session_down_callback(tick_only)  # error: arg-type
