"""Shared pieces of the subscription tests: logged-in clients, contracts
and waiting for the stream to arrive."""

from __future__ import annotations

import asyncio
import time

import velvona
from velvona import _core

STOCK = velvona.BaseContract("STK", "TSE", "2330")
FUTURE = velvona.BaseContract("FUT", "TAIFEX", "TXFA4")
# Published topics carry a real fourth level where subscriptions have "*".
TICK_STK = "TIC/v1/STK/x/TSE/2330"
BIDASK_STK = "QUO/v1/STK/x/TSE/2330"
TICK_FOP = "TIC/v1/FOP/x/TFE/TXFA4"
BIDASK_FOP = "QUO/v1/FOP/x/TFE/TXFA4"


def contract(**fields):
    """A velvona.Contract with the given fields (the others empty)."""
    return _core._TypesProbe.contract(fields)


def logged_in(api_account):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    return api


def subscriptions(router):
    return router.wait_for_session()["subscriptions"]


def seq(msg):
    """The sequence number the router's stream publisher put in the time."""
    h, m, s, us = msg.time
    return ((m * 60) + s) * 1_000_000 + us


def take(rx, n, timeout=5.0):
    """n items by try_recv, waiting for them to arrive."""
    got, deadline = [], time.monotonic() + timeout
    while len(got) < n:
        item = rx.try_recv()
        if item is not None:
            got.append(item)
        elif time.monotonic() > deadline:
            raise AssertionError(f"got {len(got)} of {n} items")
        else:
            time.sleep(0.005)
    return got


async def recv_n(rx, n, timeout=5.0):
    return [await asyncio.wait_for(rx.recv(), timeout) for _ in range(n)]
