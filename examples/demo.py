"""A first session with velvona: log in, look at the accounts and the usage,
print a snapshot and a day of K-bars of one stock, the balance, positions and
profit and loss, keep a watchlist (create it, add a contract, fetch it,
delete it), log out; once with the blocking client and once with the asyncio
client, which also subscribes to a stock's ticks, takes a few through a
receiver and unsubscribes.

    VN_DEMO_API_KEY=... VN_DEMO_SECRET_KEY=... python3 examples/demo.py

scripts/demo.sh starts the local router and fills in the fixture key pair
and the site settings (VN_SITE_*, SSL_CERT_FILE) for you.
"""

from __future__ import annotations

import asyncio
import os
import sys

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
    except velvona.VelvonaError as e:
        print(f"demo failed: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    except RuntimeError as e:
        print(f"demo failed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
