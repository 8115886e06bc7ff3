import asyncio

import velvona
from velvona import OrderEventDict, OrderState, QuoteSTKv1, TickSTKv1


async def on_tick(tick: TickSTKv1) -> None:
    print(tick.code)


async def count_tick(seen: list[str], tick: TickSTKv1) -> None:
    seen.append(tick.code)


async def on_order(state: OrderState, event: OrderEventDict) -> None:
    print(state, event.get("status"))


async def on_event(response_code: int, event_code: int, info: str, event: str) -> None:
    print(response_code, event_code, info, event)


async def main() -> None:
    api = velvona.VelvonaAsync(simulation=True)
    await api.login("key", "secret")
    tsmc = velvona.BaseContract(velvona.SecurityType.STK, velvona.Exchange.TSE, "2330")
    seen: list[str] = []
    api.set_context(seen)
    api.set_on_tick_stk_v1_callback(on_tick)
    api.set_on_tick_stk_v1_callback(count_tick, bind=True)
    api.set_order_callback(on_order)
    api.set_event_callback(on_event)

    @api.on_quote_stk_v1()
    async def on_quote(quote: QuoteSTKv1) -> str:
        return quote.code

    @api.on_session_down
    async def down() -> None:
        print("down")

    code: str = await on_quote(QuoteSTKv1.from_msgpack(b""))
    await api.subscribe(tsmc, "quote")
    state, event = await (await api.get_order_event_receiver()).recv()
    print(code, state, event, len(seen))
    await api.logout()


asyncio.run(main())
