"""Stream messages from the local router through the receivers of both
clients: each kind to its own receiver in order, recv awaited and
cancelled, try_recv on an empty and on an ended channel, the bound of a
channel nobody drains, and the messages a receiver took out of its channel
ahead of the caller: shared by the channel's pollers, each once, counted as
delivered, left in place by a recv that fails."""

from __future__ import annotations

import asyncio
import re
import threading
import time

import pytest

import velvona
from velvona import _core

from subscribe_helpers import (BIDASK_FOP, BIDASK_STK, FUTURE, STOCK, TICK_FOP, TICK_STK,
                               logged_in, recv_n, seq, take)

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

# getter, class of the items, kind published, published topic, (contract, quote type)
KINDS = [
    ("get_tick_stk_v1_receiver", velvona.TickSTKv1, "TickSTKv1", TICK_STK, (STOCK, "tick")),
    ("get_bidask_stk_v1_receiver", velvona.BidAskSTKv1, "BidAskSTKv1", BIDASK_STK, (STOCK, "bid_ask")),
    ("get_tick_fop_v1_receiver", velvona.TickFOPv1, "TickFOPv1", TICK_FOP, (FUTURE, "tick")),
    ("get_bidask_fop_v1_receiver", velvona.BidAskFOPv1, "BidAskFOPv1", BIDASK_FOP, (FUTURE, "bid_ask")),
]


def test_each_kind_reaches_its_own_receiver_in_order(router, site_env, home, api_account):
    api = logged_in(api_account)
    receivers = [getattr(api, getter)() for getter, *_ in KINDS]
    assert all(rx.try_recv() is None for rx in receivers)
    for *_, (contract, quote_type) in KINDS:
        api.subscribe(contract, quote_type)
    for _, _, kind, topic, _ in KINDS:
        assert router.publish_stream(kind, topic, 5) == 5

    async def main():
        return [await recv_n(rx, 5) for rx in receivers]
    for (getter, cls, _, topic, (contract, _)), got in zip(KINDS, asyncio.run(main())):
        assert [type(m) for m in got] == [cls] * 5, getter
        assert [seq(m) for m in got] == [0, 1, 2, 3, 4], getter
        assert {m.code for m in got} == {contract.code}
        want = velvona.Exchange.TAIFEX if "FOP" in topic else velvona.Exchange.TSE
        assert {m.exchange for m in got} == {want}
    assert all(rx.try_recv() is None for rx in receivers)
    api.logout()


def test_receivers_of_one_kind_share_the_messages(router, site_env, home, api_account):
    api = logged_in(api_account)
    a, b = api.get_tick_stk_v1_receiver(), api.get_tick_stk_v1_receiver()
    assert a is not b
    api.subscribe(STOCK, "tick")
    router.publish_stream("TickSTKv1", TICK_STK, 20)
    got = take(a, 1) + take(b, 1)
    deadline = time.monotonic() + 5
    while len(got) < 20 and time.monotonic() < deadline:
        for rx in (a, b):
            m = rx.try_recv()
            if m is not None:
                got.append(m)
    assert sorted(seq(m) for m in got) == list(range(20))  # each message once
    api.logout()


def poll_until(receivers, n, got):
    """try_recv on `receivers` in turn until `got` (shared by the pollers)
    holds n items; this poller's own items, in the order it got them."""
    mine, deadline = [], time.monotonic() + 10
    while len(got) < n and time.monotonic() < deadline:
        for rx in receivers:
            m = rx.try_recv()
            if m is not None:
                mine.append(seq(m))
                got.append(m)
    return mine


# A receiver takes what one read brought out of the channel at once and hands
# it out one record per call: the pollers of one channel, in threads, on one
# receiver or on several (one of them dropped after its first record), must
# still get every message exactly once, each poller oldest first.
@pytest.mark.parametrize("pollers, drop_first", [
    ("one receiver, two threads", False),
    ("two receivers, two threads", False),
    ("two receivers, two threads", True),
])
def test_pollers_of_one_channel_get_each_message_once_in_order(router, site_env, home,
                                                               api_account, pollers, drop_first):
    api = logged_in(api_account)
    first = api.get_tick_stk_v1_receiver()
    api.subscribe(STOCK, "tick")
    n = 300
    assert router.publish_stream("TickSTKv1", TICK_STK, n) == n
    got = take(first, 1)
    if pollers.startswith("one"):
        per_thread = [[first], [first]]
    else:
        per_thread = [[first], [api.get_tick_stk_v1_receiver()]]
        if drop_first:
            # What the first receiver took and has not handed out stays with
            # the channel's other receivers.
            per_thread = [[per_thread[1][0]], [api.get_tick_stk_v1_receiver()]]
            del first
    orders = [[] for _ in per_thread]

    def run(k):
        orders[k] = poll_until(per_thread[k], n, got)
    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(per_thread))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(seq(m) for m in got) == list(range(n))
    for order in orders:
        assert order == sorted(order)
    assert all(rx.try_recv() is None for rxs in per_thread for rx in rxs)
    api.logout()


def test_a_receiver_made_for_each_call_loses_nothing(router, site_env, home, api_account):
    """A receiver released with records it took and never handed out gives
    them back to its channel, oldest first: a program that asks for a new
    receiver at every poll still gets every message once, in order."""
    api = logged_in(api_account)
    api.get_tick_stk_v1_receiver()
    api.subscribe(STOCK, "tick")
    n = 200
    assert router.publish_stream("TickSTKv1", TICK_STK, n) == n
    got, deadline = [], time.monotonic() + 10
    while len(got) < n and time.monotonic() < deadline:
        m = api.get_tick_stk_v1_receiver().try_recv()
        if m is not None:
            got.append(seq(m))
    assert got == list(range(n))
    assert api.get_tick_stk_v1_receiver().try_recv() is None
    api.logout()


def test_recv_waits_for_the_next_message_and_a_cancelled_one_takes_none(router, site_env, home,
                                                                       api_account):
    async def main():
        api = velvona.VelvonaAsync()
        await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        rx = await api.get_tick_stk_v1_receiver()
        assert isinstance(rx, velvona.TickSTKv1Receiver)
        await api.subscribe(STOCK, "tick")
        # Cancelled while waiting: it takes nothing.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(rx.recv(), 0.2)
        pending = asyncio.ensure_future(rx.recv())
        await asyncio.sleep(0.1)
        assert not pending.done()
        await asyncio.get_running_loop().run_in_executor(
            None, lambda: router.publish_stream("TickSTKv1", TICK_STK, 2))
        first = await asyncio.wait_for(pending, 5)
        second = await asyncio.wait_for(rx.recv(), 5)
        assert (seq(first), seq(second)) == (0, 1)
        assert rx.try_recv() is None
        await api.logout()
    asyncio.run(main())


def test_ticks_arriving_while_awaited_calls_keep_the_loop_reading_come_whole_and_in_order(
        router, site_env, home, api_account):
    # Calls awaited back to back leave the session's socket to the loop's
    # own reads most of the time: the ticks published meanwhile come
    # through those reads (and the context thread's, between them), every
    # one once and in order, and every call gets its reply.
    n = 400

    async def main():
        api = velvona.VelvonaAsync()
        await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        rx = await api.get_tick_stk_v1_receiver()
        await api.subscribe(STOCK, "tick")
        publishing = asyncio.get_running_loop().run_in_executor(
            None, lambda: router.publish_stream("TickSTKv1", TICK_STK, n, rate=2000))
        answered = 0
        while not publishing.done():
            assert (await api.usage()).limit_bytes > 0
            answered += 1
        await publishing
        got = [seq(m) for m in await recv_n(rx, n)]
        assert rx.try_recv() is None
        await api.logout()
        return answered, got

    answered, got = asyncio.run(main())
    assert got == list(range(n))
    assert answered > 0
    assert router.anomalies() == []


def test_recv_outside_an_event_loop_raises_at_once(router, site_env, home, api_account):
    api = logged_in(api_account)
    rx = api.get_bidask_fop_v1_receiver()
    with pytest.raises(RuntimeError, match="no running event loop"):
        rx.recv()
    api.logout()


def with_queued_ticks(router, api_account, n):
    """A logged-in client and its stock-tick receiver with n ticks queued:
    the kinds are dispatched in order, so once a bid/ask published after
    the ticks is taken, the ticks are in their channel."""
    api = logged_in(api_account)
    rx, marker = api.get_tick_stk_v1_receiver(), api.get_bidask_stk_v1_receiver()
    api.subscribe(STOCK, "tick")
    api.subscribe(STOCK, "bid_ask")
    router.publish_stream("TickSTKv1", TICK_STK, n)
    router.publish_stream("BidAskSTKv1", BIDASK_STK, 1)
    take(marker, 1)
    return api, rx


def test_a_recv_that_raises_takes_no_message(router, site_env, home, api_account):
    """A receiver holds what it took with its first message; a recv that
    cannot make its future (no running loop) leaves the next one there."""
    api, rx = with_queued_ticks(router, api_account, 5)
    got = take(rx, 1)
    for _ in range(3):
        with pytest.raises(RuntimeError, match="no running event loop"):
            rx.recv()
    got += take(rx, 4)
    assert [seq(m) for m in got] == [0, 1, 2, 3, 4]
    assert rx.try_recv() is None
    api.logout()


def test_an_ended_channel_gives_what_is_queued_then_the_half_closed_error(router, site_env, home,
                                                                          api_account):
    api, rx = with_queued_ticks(router, api_account, 2)
    api.logout()  # the library client goes, and with it the channels' producer
    del api

    async def main():
        first = rx.try_recv()
        second = await asyncio.wait_for(rx.recv(), 5)
        assert (seq(first), seq(second)) == (0, 1)
        assert rx.try_recv() is None
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(rx.recv(), 5)
        assert str(e.value) == "Receiver error: receive from a half closed channel"
    asyncio.run(main())


def test_order_event_receivers_before_and_after_login(router, site_env, home, api_account):
    api = velvona.Velvona()
    with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
        api.get_order_event_receiver()
    api.login(api_account.api_key, api_account.secret_key, subscribe_trade=False,
              fetch_contract=False)
    assert api.get_order_event_receiver().try_recv() is None

    async def main():
        aapi = velvona.VelvonaAsync()
        waiting = aapi.get_tick_fop_v1_receiver()
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            await waiting
    asyncio.run(main())
    api.logout()


WARN = re.compile(r"^TickSTKv1 channel is full \(4 items\): dropped (\d+) oldest since the last warning$")


def test_a_channel_nobody_drains_keeps_its_newest_and_warns(router, site_env, home, api_account,
                                                           logs, monkeypatch):
    monkeypatch.setenv("VN_STREAM_CHANNEL_CAPACITY", "4")
    api = logged_in(api_account)
    marker = api.get_bidask_stk_v1_receiver()
    api.subscribe(STOCK, "tick")
    api.subscribe(STOCK, "bid_ask")
    router.publish_stream("TickSTKv1", TICK_STK, 10)
    router.publish_stream("BidAskSTKv1", BIDASK_STK, 1)
    take(marker, 1)
    rx = api.get_tick_stk_v1_receiver()
    assert [seq(m) for m in take(rx, 4)] == [6, 7, 8, 9]
    assert rx.try_recv() is None
    # The drops not told yet go out with the first send after the interval
    # that finds room.
    time.sleep(1.1)
    router.publish_stream("TickSTKv1", TICK_STK, 1)
    take(rx, 1)

    def counts():
        return [int(m.group(1)) for lvl, t, msg in logs() if lvl == "WARN" and t == "velvona::api"
                for m in [WARN.match(msg)] if m]
    # The line is written by the dispatch task after the record it follows
    # is already in the channel, so the receiver can see the record first.
    deadline = time.monotonic() + 5
    while sum(counts()) < 6 and time.monotonic() < deadline:
        time.sleep(0.01)
    got = counts()
    assert got[0] == 1 and sum(got) == 6, got
    api.logout()


def test_records_a_receiver_took_are_delivered_and_only_the_channels_drops_are_counted(
        router, site_env, home, api_account, logs, monkeypatch):
    """The records a receiver took out of the channel with its first record
    are no longer queued there: a burst that overflows the channel drops
    only what the channel held, and every message is either handed out or
    counted as dropped."""
    monkeypatch.setenv("VN_STREAM_CHANNEL_CAPACITY", "4")
    api = logged_in(api_account)
    marker = api.get_bidask_stk_v1_receiver()
    rx = api.get_tick_stk_v1_receiver()
    api.subscribe(STOCK, "tick")
    api.subscribe(STOCK, "bid_ask")
    router.publish_stream("TickSTKv1", TICK_STK, 3, volume=1)
    router.publish_stream("BidAskSTKv1", BIDASK_STK, 1)
    take(marker, 1)
    got = take(rx, 1)
    router.publish_stream("TickSTKv1", TICK_STK, 10, volume=2)
    router.publish_stream("BidAskSTKv1", BIDASK_STK, 1)
    take(marker, 1)
    while (m := rx.try_recv()) is not None:
        got.append(m)
    order = [(m.volume, seq(m)) for m in got]
    assert order == sorted(order) and order[0] == (1, 0)
    assert order[-4:] == [(2, 6), (2, 7), (2, 8), (2, 9)]
    time.sleep(1.1)
    router.publish_stream("TickSTKv1", TICK_STK, 1, volume=3)
    take(rx, 1)

    def dropped():
        return sum(int(m.group(1)) for lvl, t, msg in logs() if lvl == "WARN"
                   and t == "velvona::api" for m in [WARN.match(msg)] if m)
    deadline = time.monotonic() + 5
    while dropped() < 13 - len(got) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert dropped() == 13 - len(got)
    api.logout()


def test_after_the_router_drops_the_session_a_new_login_subscribes_again(router, site_env, home,
                                                                         api_account):
    # The messaging session does not reconnect: the subscription goes with
    # it, and a new login's subscription makes the messages flow again.
    async def main():
        api = velvona.VelvonaAsync()
        await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        rx = await api.get_tick_stk_v1_receiver()
        await api.subscribe(STOCK, "tick")
        router.publish_stream("TickSTKv1", TICK_STK, 1)
        assert seq(await asyncio.wait_for(rx.recv(), 5)) == 0
        router.close_session()
        await asyncio.sleep(0.3)
        assert router.publish_stream("TickSTKv1", TICK_STK, 1) == 0
        try:
            await api.logout()
        except velvona.VelvonaError:
            pass  # the session is released locally all the same
        await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        rx = await api.get_tick_stk_v1_receiver()
        await api.subscribe(STOCK, "tick")
        assert router.publish_stream("TickSTKv1", TICK_STK, 2) == 2
        assert [seq(m) for m in await recv_n(rx, 2)] == [0, 1]
        await api.logout()
    asyncio.run(main())


REFUSED = re.compile(r"^error: Invalid MessagePack format, buf: \[220, 0, 28, 161, 49\], ")


@pytest.mark.parametrize("consumer", ["try_recv", "recv", "callback"])
def test_payloads_the_index_scan_refuses_are_dropped_with_their_line_between_whole_ones(
        router, site_env, home, api_account, logs, consumer):
    """The records reach their consumer unindexed: whoever takes them runs
    the scan, drops what it refuses with the error line, and delivers the
    rest whole and in order."""
    from localrouter.streams import stream_payload
    api = logged_in(api_account)
    got = []
    if consumer == "callback":
        api.set_on_tick_stk_v1_callback(got.append)
    else:
        rx = api.get_tick_stk_v1_receiver()
    api.subscribe(STOCK, "tick")
    bad = bytes([0xdc, 0x00, 0x1c, 0xa1, 0x31])  # 28 elements announced, one there
    # Refused ones first and second of a pair, and two in a row.
    items = []
    for i, bad_after in enumerate([1, 1, 2, 1, 1, 0]):
        items.append((TICK_STK, stream_payload("TickSTKv1", i)))
        items += [(TICK_STK, bad)] * bad_after
    assert router.publish_many(items) == len(items)
    if consumer == "callback":
        deadline = time.monotonic() + 5
        while len(got) < 6 and time.monotonic() < deadline:
            time.sleep(0.01)
    elif consumer == "recv":
        got = asyncio.run(recv_n(rx, 6))
    else:
        got = take(rx, 6)
    assert [seq(m) for m in got] == list(range(6))
    assert all(m.code == STOCK.code for m in got)
    assert [m.to_dict() for m in got] == [velvona.TickSTKv1.from_msgpack(p).to_dict()
                                          for _, p in items if p != bad]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = [msg for lvl, t, msg in logs() if lvl == "ERROR" and REFUSED.match(msg)]
        if len(lines) >= 6:
            break
        time.sleep(0.01)
    assert len(lines) == 6, lines
    if consumer != "callback":
        assert rx.try_recv() is None
    api.logout()
