import asyncio

import velvona
from velvona import OrderEventDict, OrderState, TickSTKv1


def plain_tick(tick: TickSTKv1) -> None: ...
def plain_order(state: OrderState, event: OrderEventDict) -> None: ...
async def async_tick(tick: TickSTKv1) -> None: ...
# Gives an awaitable, but is no coroutine function: the module refuses it.
def future_tick(tick: TickSTKv1) -> "asyncio.Future[None]":
    return asyncio.get_running_loop().create_future()


async def main(api: velvona.VelvonaAsync, tsmc: velvona.BaseContract) -> None:
    api.set_on_tick_stk_v1_callback(plain_tick)  # error: arg-type
    api.set_order_callback(plain_order)  # error: arg-type
    api.set_on_tick_stk_v1_callback(async_tick, bind=True)  # error: call-overload
    api.set_on_tick_stk_v1_callback(future_tick)  # error: arg-type

    @api.on_tick_stk_v1()  # error: type-var
    def decorated(tick: TickSTKv1) -> None: ...

    await api.subscribe(tsmc, "bidask")  # error: arg-type
