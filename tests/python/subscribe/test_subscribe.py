"""subscribe and unsubscribe of both clients against the local router: the
topic of every kind of contract, the router's confirmation, its refusal and
its silence, and the checks that come before any request."""

from __future__ import annotations

import asyncio
import os
import time

import pytest

import velvona
from velvona import _core

from subscribe_helpers import STOCK, contract, logged_in, subscriptions

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

B = velvona.BaseContract

# (contract, quote_type, intraday_odd) -> the topic the router holds.
TOPICS = [
    (B("STK", "TSE", "2330"), "tick", None, "TIC/v1/STK/*/TSE/2330"),
    (B("STK", "TSE", "2330"), "bid_ask", False, "QUO/v1/STK/*/TSE/2330"),
    (B("STK", "OTC", "6488"), "quote", None, "QUO/v2/STK/*/OTC/6488"),
    (B("STK", "TSE", "2330"), "tick", True, "TIC/v1/ODD/*/TSE/2330"),
    (B("STK", "OES", "2330"), "bid_ask", True, "QUO/v1/ODD/*/OES/2330"),
    (B("STK", "TIM", "2330"), "quote", True, "QUO/v2/ODD/*/TIM/2330"),
    (B("FUT", "TAIFEX", "TXFA4"), "tick", True, "TIC/v1/FOP/*/TFE/TXFA4"),
    (B("OPT", "TAIFEX", "TXO18000A4"), "bid_ask", None, "QUO/v1/FOP/*/OPT/TXO18000A4"),
    (B("STK", "TAIFEX", "CDF"), "quote", None, "QUO/v2/FOP/*/TFE/CDF"),
    (B("FUT", "TSE", "X1"), "tick", None, "TIC/v1/ERR/*/TSE/X1"),
    (B("OPT", "OTC", "X2"), "quote", None, "QUO/v2/ERR/*/OTC/X2"),
    (B("IND", "TSE", "001"), "tick", True, "I/TSE/001"),
    (B("IND", "OTC", "101"), "bid_ask", None, "O/OTC/101"),
    (B("IND", "TAIFEX", "TXF"), "quote", None, "O/TFE/TXF"),
    (B("FUT", "TAIFEX", "TXFA4", "TXFR1"), "tick", None, "TIC/v1/FOP/*/TFE/TXFR1"),
    (B("IND", "TSE", "001", "t01"), "tick", None, "I/TSE/t01"),
    # A Contract's empty target code means none.
    (contract(security_type="STK", exchange="OTC", code="6488", target_code=""), "tick", None,
     "TIC/v1/STK/*/OTC/6488"),
    (contract(security_type="FUT", exchange="TAIFEX", code="TXFA4", target_code="TXFR1"),
     "bid_ask", None, "QUO/v1/FOP/*/TFE/TXFR1"),
]


def test_every_kind_of_contract_subscribes_its_topic(router, site_env, home, api_account):
    api = logged_in(api_account)
    for c, quote_type, odd, topic in TOPICS:
        assert api.subscribe(c, quote_type, odd) is None
        assert topic in subscriptions(router), (c, quote_type, odd)
        assert api.unsubscribe(c, quote_type, intraday_odd=odd) is None
        assert topic not in subscriptions(router), (c, quote_type, odd)
    api.logout()
    assert router.anomalies() == []


def test_async_subscribe_and_unsubscribe_are_confirmed(router, site_env, home, api_account):
    async def main():
        api = velvona.VelvonaAsync()
        await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        assert await api.subscribe(STOCK, "bid_ask") is None
        assert "QUO/v1/STK/*/TSE/2330" in subscriptions(router)
        assert await api.unsubscribe(contract=STOCK, quote_type="bid_ask") is None
        assert "QUO/v1/STK/*/TSE/2330" not in subscriptions(router)
        await api.logout()
    asyncio.run(main())


SUB_TEXT = ("subscribe: subscribe error: security_type STK exchange: TSE code: 2330 "
            "target_code:  Tick")
UNSUB_TEXT = ("unsubscribe: unsubscribe error: security_type STK exchange: TSE code: 2330 "
              "target_code:  Tick")


def test_refusals_raise_subscribe_and_unsubscribe_errors(router, site_env, home, api_account):
    api = logged_in(api_account)
    router.reject_subscription("TIC/v1/STK/*/TSE/2330")
    with pytest.raises(velvona.SubscribeError) as e:
        api.subscribe(STOCK, "tick")
    assert str(e.value) == SUB_TEXT
    # The session stays usable.
    router.clear_subscription_refusals()
    api.subscribe(STOCK, "tick")

    async def main():
        aapi = velvona.VelvonaAsync()
        await aapi.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        router.reject_subscription("TIC/v1/STK/*/TSE/2330")
        with pytest.raises(velvona.SubscribeError) as e:
            await aapi.subscribe(STOCK, "tick")
        assert str(e.value) == SUB_TEXT
        # Without its messaging session the client cannot unsubscribe.
        router.close_session(router.wait_for_session()["client_name"])
        await asyncio.sleep(0.3)
        with pytest.raises(velvona.UnsubscribeError) as e:
            await aapi.unsubscribe(STOCK, "tick")
        assert str(e.value) == UNSUB_TEXT
    asyncio.run(main())
    router.close_session()
    time.sleep(0.3)
    with pytest.raises(velvona.UnsubscribeError) as e:
        api.unsubscribe(STOCK, "tick")
    assert str(e.value) == UNSUB_TEXT


def test_unanswered_subscriptions_time_out_without_holding_runtime_workers(router, site_env, home,
                                                                          api_account):
    # More waiting subscriptions than the shared runtime has workers: they
    # wait on the blocking pool, so another call still completes meanwhile.
    router.reject_subscription("TIC/v1/STK/*/TSE/2330", code=0)
    n = (os.cpu_count() or 1) + 1

    async def main():
        api = velvona.VelvonaAsync()
        await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        pending = [asyncio.ensure_future(api.subscribe(STOCK, "tick")) for _ in range(n)]
        await asyncio.sleep(0.2)
        assert (await asyncio.wait_for(api.usage(), 8)).limit_bytes > 0
        assert not any(p.done() for p in pending)
        for r in await asyncio.gather(*pending, return_exceptions=True):
            assert isinstance(r, velvona.SubscribeError) and str(r) == SUB_TEXT
        assert "TIC/v1/STK/*/TSE/2330" not in subscriptions(router)
    asyncio.run(main())


BAD_CODES = [
    (B("STK", "TSE", "23/30"), '"23/30"'),
    (B("STK", "TSE", "*"), '"*"'),
    (B("STK", "TSE", "2330>"), '"2330>"'),
    (B("STK", "TSE", "23\x0030"), '"23\\030"'),
    (B("FUT", "TAIFEX", "TXFA4", "TXF/>"), '"TXF/>"'),
]


def test_codes_that_would_widen_the_topic_are_refused(router, site_env, home, api_account):
    api = logged_in(api_account)
    for c, shown in BAD_CODES:
        for call in (api.subscribe, api.unsubscribe):
            with pytest.raises(velvona.VelvonaValueError) as e:
                call(c, "tick")
            assert str(e.value) == f"Invalid code for a stream topic: {shown}"

    async def main():
        aapi = velvona.VelvonaAsync()
        await aapi.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        with pytest.raises(velvona.VelvonaValueError, match="^Invalid code for a stream topic: "):
            await aapi.subscribe(BAD_CODES[0][0], "tick")
    asyncio.run(main())
    # Nothing reached the router.
    assert [e for e in router.events()
            if e[0] in ("subscribe", "unsubscribe") and not e[2].startswith("#P2P/")] == []


def test_the_login_check_comes_before_the_quote_type(router, site_env, home, api_account):
    api = velvona.Velvona()
    for q in ("tick", "nope"):
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            api.subscribe(STOCK, q)
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    for q in ("Tick", " tick", "bidask"):
        with pytest.raises(velvona.VelvonaValueError) as e:
            api.subscribe(STOCK, q)
        assert str(e.value) == f"Invalid quote type: {q}"
    with pytest.raises(TypeError):
        api.subscribe(STOCK, "tick", 1)
    with pytest.raises(velvona.VelvonaTypeError, match="^expected BaseContract or Contract$"):
        api.subscribe("2330", "tick")

    async def main():
        aapi = velvona.VelvonaAsync()
        waiting = aapi.subscribe(STOCK, "nope")  # returned at once, raised when awaited
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            await waiting
        await aapi.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        waiting = aapi.subscribe(STOCK, "TICK")
        with pytest.raises(velvona.VelvonaValueError, match="^Invalid quote type: TICK$"):
            await waiting
    asyncio.run(main())
    with pytest.raises(RuntimeError):
        velvona.VelvonaAsync().subscribe(STOCK, "tick")  # no running loop
