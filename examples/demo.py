"""A first session with velvona: log in, look at the accounts, the usage, the
balance, the positions and the profit and loss, log out; once with the
blocking client and once with the asyncio client.

    VN_DEMO_API_KEY=... VN_DEMO_SECRET_KEY=... python3 examples/demo.py

scripts/demo.sh starts the local router and fills in the fixture key pair
and the site settings (VN_SITE_*, SSL_CERT_FILE) for you.
"""

from __future__ import annotations

import asyncio
import os
import sys

import velvona


def show(accounts, usage) -> None:
    for account in accounts:
        print(f"  account  {account.account_type} {account.broker_id}-{account.account_id}"
              f"  {account.username} (signed: {account.signed})")
    print(f"  usage    {usage.connections} connection(s), {usage.bytes} of {usage.limit_bytes} "
          f"bytes used, {usage.remaining_bytes} left")


def show_portfolio(balance, positions, profit_loss) -> None:
    print(f"  balance  {balance.acc_balance} on {balance.date}")
    for p in positions:
        print(f"  position {p}")
    for pl in profit_loss:
        print(f"  P&L      {pl}")


def blocking_demo(key: str, secret: str) -> None:
    print("Velvona (blocking)")
    api = velvona.Velvona()
    accounts = api.login(key, secret, fetch_contract=False)
    print(f"  logged in, default stock account {api.stock_account.account_id if api.stock_account else None}")
    show(accounts, api.usage())
    show_portfolio(api.account_balance(), api.list_positions(), api.list_profit_loss())
    api.logout()
    print("  logged out")


async def async_demo(key: str, secret: str) -> None:
    print("VelvonaAsync (asyncio)")
    api = velvona.VelvonaAsync()
    accounts = await api.login(key, secret, fetch_contract=False)
    print(f"  logged in, default futures account {api.futopt_account.account_id if api.futopt_account else None}")
    show(await api.list_accounts(), await api.usage())
    balance, positions, profit_loss = await asyncio.gather(
        api.account_balance(), api.list_positions(api.futopt_account),
        api.list_profit_loss(api.futopt_account))
    show_portfolio(balance, positions, profit_loss)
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
