"""A first session with velvona: log in, look at the accounts and the usage,
print a snapshot and a day of K-bars of one stock, the balance, positions and
profit and loss, keep a watchlist (create it, add a contract, fetch it,
delete it), activate a certificate and reserve shares of a stock, take three
ticks through a tick callback, log out; once with the blocking client and
once with the asyncio client, which also subscribes to a stock's ticks, takes
a few through a receiver and unsubscribes; then places, lists, updates and
cancels a stock order with each client on the paper-trading topics, and
prints the order and deal events of an order's fill.

    VN_DEMO_API_KEY=... VN_DEMO_SECRET_KEY=... python3 examples/demo.py

scripts/demo.sh starts the local router and fills in the fixture key pair,
the site settings (VN_SITE_*, SSL_CERT_FILE) and a test certificate of the
user (VN_DEMO_CA_PATH, VN_DEMO_CA_PASSWORD) for you.
"""

from __future__ import annotations

import asyncio
import os
import sys
import threading

import velvona

STOCK = velvona.BaseContract(security_type=velvona.SecurityType.STK,
                             exchange=velvona.Exchange.TSE, code="2330")


def show_market(snapshots, bars) -> None:
    for s in snapshots:
        print(f"  snapshot {s.code} {s.exchange}: close {s.close} ({s.change_type}, "
              f"{s.change_price:+}), volume {s.total_volume}")
    print(f"  kbars    {bars}")
    for row in zip(bars.ts, bars.Open, bars.High, bars.Low, bars.Close, bars.Volume):
        print("           ts {} open {} high {} low {} close {} volume {}".format(*row))


def show(accounts, usage) -> None:
    for account in accounts:
        print(f"  account  {account.account_type} {account.broker_id}-{account.account_id}"
              f"  {account.username} (signed: {account.signed})")
    print(f"  usage    {usage.connections} connection(s), {usage.bytes} of {usage.limit_bytes} "
          f"bytes used, {usage.remaining_bytes} left")


TSMC = velvona.BaseContract("STK", "TSE", "2330")
HON_HAI = velvona.BaseContract("STK", "TSE", "2317")


def show_watchlist(what: str, w) -> None:
    codes = ", ".join(c.code for c in w.contracts) or "no contracts"
    print(f"  {what:<9}watchlist {w.id} {w.name!r}: {codes}")


def blocking_watchlist(api) -> None:
    w = api.create_watchlist("demo", [TSMC])
    show_watchlist("created", w)
    show_watchlist("added", api.watchlist_add_contract(w.id, [HON_HAI]))
    for fetched in api.fetch_watchlists():
        show_watchlist("fetched", fetched)
    show_watchlist("deleted", api.delete_watchlist(w.id))


async def async_watchlist(api) -> None:
    w = await api.create_watchlist("demo async", [TSMC])
    show_watchlist("created", w)
    show_watchlist("added", await api.watchlist_add_contract(w.id, [HON_HAI]))
    for fetched in await api.fetch_watchlists():
        show_watchlist("fetched", fetched)
    show_watchlist("deleted", await api.delete_watchlist(w.id))


def show_portfolio(balance, positions, profit_loss) -> None:
    print(f"  balance  {balance.acc_balance} on {balance.date}")
    for p in positions:
        print(f"  position {p}")
    for pl in profit_loss:
        print(f"  P&L      {pl}")


def blocking_reserve(api) -> None:
    """Activates the user's certificate and reserves shares of a stock: the
    order's text is signed with it."""
    path, password = os.environ.get("VN_DEMO_CA_PATH"), os.environ.get("VN_DEMO_CA_PASSWORD")
    if not path or not password:
        print("  reserve  skipped: set VN_DEMO_CA_PATH and VN_DEMO_CA_PASSWORD")
        return
    api.activate_ca(path, password)
    person = api.stock_account.person_id
    print(f"  CA       activated for {person}, expires {api.get_ca_expiretime(person)}")
    r = api.reserve_stock(TSMC, 1000)
    print(f"  reserved {r.share} of {r.contract.code}: status {r.status} {r.info!r}")
    for s in api.stock_reserve_summary().stocks:
        print(f"  summary  {s.contract.code}: {s.reserved_share} reserved, "
              f"{s.available_share} available")


def blocking_tick_callback(api) -> None:
    """A tick callback: called on the client's handler thread for each tick."""
    ticks: list = []
    three = threading.Event()

    def on_tick(tick) -> None:
        ticks.append(tick)
        print(f"  tick     {tick.code} {tick.time} close {tick.close} (callback)")
        if len(ticks) == 3:
            api.clear_on_tick_stk_v1_callback()
            three.set()

    api.set_on_tick_stk_v1_callback(on_tick)
    api.subscribe(STOCK, "tick")
    three.wait(10)
    api.unsubscribe(STOCK, "tick")


def contracts_demo(key: str, secret: str) -> None:
    # The first login downloads the four security types and writes the day's
    # cache; the second reads them back from it ("Loaded ... from cache").
    print("Contracts")
    for round in ("downloaded", "from the cache"):
        api = velvona.Velvona()
        api.login(key, secret)
        print(f"  {round}: {api.contracts.Stocks.TSE['2330']}")
        api.logout()


def blocking_demo(key: str, secret: str) -> None:
    print("Velvona (blocking)")
    api = velvona.Velvona()
    accounts = api.login(key, secret, fetch_contract=False)
    print(f"  logged in, default stock account {api.stock_account.account_id if api.stock_account else None}")
    show(accounts, api.usage())
    day = "2024-01-03"
    show_market(api.snapshots([STOCK]), api.kbars(STOCK, start=day, end=day))
    show_portfolio(api.account_balance(), api.list_positions(), api.list_profit_loss())
    blocking_watchlist(api)
    blocking_reserve(api)
    blocking_tick_callback(api)
    api.logout()
    print("  logged out")


async def async_demo(key: str, secret: str) -> None:
    print("VelvonaAsync (asyncio)")
    api = velvona.VelvonaAsync()
    accounts = await api.login(key, secret, fetch_contract=False)
    print(f"  logged in, default futures account {api.futopt_account.account_id if api.futopt_account else None}")
    show(await api.list_accounts(), await api.usage())
    day = "2024-01-03"
    show_market(await api.snapshots([STOCK]), await api.kbars(STOCK, start=day, end=day))
    await async_watchlist(api)
    balance, positions, profit_loss = await asyncio.gather(
        api.account_balance(), api.list_positions(api.futopt_account),
        api.list_profit_loss(api.futopt_account))
    show_portfolio(balance, positions, profit_loss)
    stock = velvona.BaseContract("STK", "TSE", "2330")
    ticks = await api.get_tick_stk_v1_receiver()
    await api.subscribe(stock, "tick")
    print("  subscribed to the ticks of TSE 2330")
    for _ in range(3):
        tick = await asyncio.wait_for(ticks.recv(), 10)
        print(f"  tick     {tick.code} {tick.time} close {tick.close} volume {tick.volume}")
    await api.unsubscribe(stock, "tick")
    print("  unsubscribed")
    await api.logout()
    print("  logged out")


def show_trade(what: str, t) -> None:
    print(f"  {what:<9}order {t.order.id} {t.order.action} {t.order.quantity} x {t.order.price}"
          f" of {t.contract.code}: {t.status.status}")


def blocking_fill_events(api, order) -> None:
    """Places an order and prints the order and deal events of its fill as
    the order callback gets them (scripts/demo.sh has the local router's
    exchange fill each order after a second)."""
    dealt = threading.Event()

    def on_order(state, data) -> None:
        if state == velvona.OrderState.StockOrder:
            print(f"  event    {state.name}: order {data['order']['id']} {data['order']['quantity']} "
                  f"at {data['order']['price']}")
        else:
            print(f"  event    {state.name}: {data['quantity']} of {data['code']} at {data['price']}")
            dealt.set()

    api.set_order_callback(on_order)
    trade = api.place_order(STOCK, order)
    show_trade("placed", trade)
    if not dealt.wait(10):
        print("  event    none within 10 s (the router fills orders with --fill-orders-after)")
    api.clear_order_callback()


def show_deal_records(records) -> None:
    """The account's order and deal records, as the order callback would
    get them one by one."""
    for state, data in records:
        what = data["operation"]["op_type"] if "operation" in data else f"{data['quantity']} dealt"
        print(f"  record   {state.name}: {what}")


def order_demo(key: str, secret: str) -> None:
    """Places, lists, updates and cancels a stock order on the broker's
    paper-trading topics (they need no certificate), with each client."""
    order = velvona.StockOrder(velvona.Action.Buy, 580.0, 1, velvona.StockPriceType.LMT,
                               velvona.OrderType.ROD)
    print("Orders, paper trading (blocking)")
    api = velvona.Velvona(simulation=True)
    api.login(key, secret, fetch_contract=False)
    trade = api.place_order(STOCK, order)
    show_trade("placed", trade)
    show_trade("updated", api.update_order(trade, price=585.0, qty=2))
    api.cancel_order(trade)
    for t in api.update_status(api.stock_account):
        show_trade("status", t)
    print(f"  listed   {len(api.list_trades())} trade(s)")
    blocking_fill_events(api, order)
    show_deal_records(api.order_deal_records())
    api.logout()

    async def with_asyncio() -> None:
        print("Orders, paper trading (asyncio)")
        api = velvona.VelvonaAsync(simulation=True)
        await api.login(key, secret, fetch_contract=False)
        trade = await api.place_order(STOCK, order)
        show_trade("placed", trade)
        show_trade("updated", await api.update_order(trade, price=585.0))
        await api.cancel_order(trade)
        for t in await api.list_trades():
            show_trade("listed", t)
        for t in await api.update_status(api.stock_account):
            show_trade("status", t)
        await api.logout()
    asyncio.run(with_asyncio())


def main() -> int:
    key = os.environ.get("VN_DEMO_API_KEY")
    secret = os.environ.get("VN_DEMO_SECRET_KEY")
    if not key or not secret:
        print("demo: set VN_DEMO_API_KEY and VN_DEMO_SECRET_KEY (scripts/demo.sh does)",
              file=sys.stderr)
        return 2
    print(f"velvona {velvona.get_version()}")
    try:
        contracts_demo(key, secret)
        blocking_demo(key, secret)
        asyncio.run(async_demo(key, secret))
        order_demo(key, secret)
    except velvona.VelvonaError as e:
        print(f"demo failed: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    except RuntimeError as e:
        print(f"demo failed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
