"""A tick callback that falls behind under a strategy's mixed load: ticks in
many small reads, requests one after the other and deal events. The tick
channel keeps its bound in memory as well as in messages: its backlog holds
room for about the ticks it keeps, not the room of a whole batch for every
read of a few ticks that it came in; and every tick is delivered or counted
as dropped, in order, with every reply and every event. A backlog long
enough to have held megabytes, once caught up with, has the memory it freed
given back to the system: built on the reading thread and freed on the
callback's, it stayed with the reading thread's heap otherwise."""

from __future__ import annotations

import threading
import time

import pytest
from velvona import _core

from callback_drivers import wait_until
from localrouter.broker.order_events import sample
from subscribe_helpers import STOCK, TICK_STK, seq

Probe = _core._ClientProbe
BATCH_ROOM = 512  # the records the stream router reserves room for in each batch
SPARES = 4  # the emptied vectors a channel keeps for its sender
GIVE_BACK_BACKLOG = 1024  # a backlog caught up with has freed memory given back from here on


@pytest.mark.parametrize("capacity, published, rate, pause", [
    (500, 3000, 1000, 0.002),  # many small reads into a short channel
    (6000, 9000, 3000, 0.0),  # a backlog of megabytes, caught up with at once
])
def test_a_backlog_under_the_mixed_load_holds_room_for_about_the_ticks_it_keeps(
        driver, router, api_account, monkeypatch, capacity, published, rate, pause):
    monkeypatch.setenv("VN_STREAM_CHANNEL_CAPACITY", str(capacity))
    driver = type(driver)()  # the client reads the capacity when it is made
    try:
        mixed_load(driver, router, api_account, capacity, published, rate, pause)
    finally:
        driver.close()


def mixed_load(driver, router, api_account, capacity, published, rate, pause):
    driver.login(api_account)
    api = driver.api
    got, events = [], []
    release = threading.Event()
    # The blocking callback holds its first tick until the stream is over,
    # so that a backlog is made whatever the machine's speed. A coroutine
    # that awaited would go on as a task of its own and leave the channel
    # empty: the first one holds the loop until the channel has dropped
    # (the requests wait meanwhile), and the rest take `pause` each.
    if driver.async_:
        async def on_tick(tick):
            got.append(seq(tick))
            deadline = time.monotonic() + 30
            while len(got) == 1 and Probe.stream_drops(api)["TickSTKv1"] == 0 \
                    and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(pause)
    else:
        def on_tick(tick):
            got.append(seq(tick))
            release.wait(60)

    driver.call(lambda: api.set_on_tick_stk_v1_callback(on_tick))
    driver.call(lambda: api.set_order_callback(driver.cb(
        lambda state, event: events.append(int(event["exchange_seq"])))))
    driver.subscribe(STOCK, "tick")

    deals = 40
    sent = []
    stream = threading.Thread(target=lambda: sent.append(
        router.publish_stream("TickSTKv1", TICK_STK, published, rate=rate)))

    def deal_events():
        for n in range(1, deals + 1):
            router.publish_events([("SDEAL", sample("SDEAL", exchange_seq=f"{n:09d}"))])
            time.sleep(0.05)
    pushing = threading.Thread(target=deal_events)
    give_backs = Probe.memory_give_backs()
    stream.start()
    pushing.start()
    try:
        # While the stream runs: a request after each look at the channel.
        most, replies = 0, 0
        while stream.is_alive() or pushing.is_alive():
            queued, room = Probe.stream_room(api)["TickSTKv1"]
            most = max(most, room)
            assert queued <= capacity
            assert driver.usage().limit_bytes > 0
            replies += 1
        stream.join()
        pushing.join()
        assert sent == [published] and replies > 0
        # What the backlog held in memory is bounded by its capacity (room
        # for twice that, the front and last vectors, and the spares),
        # whatever the reads it came in. (The callback holds at most two
        # batches of 1,024, so the channel filled.)
        assert Probe.stream_drops(api)["TickSTKv1"] > 0
        assert most <= 2 * capacity + (2 + SPARES) * BATCH_ROOM, most
    finally:
        release.set()
        stream.join()
        pushing.join()

    def dropped():
        return Probe.stream_drops(api)["TickSTKv1"]
    wait_until(lambda: len(got) + dropped() == published, timeout=60,
               what="every tick delivered or counted as dropped")
    assert got == sorted(set(got)) and got[-1] == published - 1  # in order, the newest kept
    if capacity >= GIVE_BACK_BACKLOG:
        # The channel held `capacity` ticks when the callback went on, and
        # has been emptied since (the coroutines, once the first let go of
        # the loop, catch up while the stream still runs). A give-back
        # follows the one before it by at least ten seconds.
        wait_until(lambda: Probe.memory_give_backs() > give_backs, timeout=60,
                   what="the backlog's freed memory given back")
    wait_until(lambda: len(events) == deals, timeout=30, what="every deal event")
    assert events == list(range(1, deals + 1))
    driver.logout()
