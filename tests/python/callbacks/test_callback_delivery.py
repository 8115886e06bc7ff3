"""What the handler threads of both clients deliver: stream messages
published by the local router to the callback of their kind, in order;
order events; session events under their names; legacy quotes as dicts;
what a raising callback leaves behind, and the line each kind logs for a
callback it cannot call or (asyncio) a value it cannot schedule."""

from __future__ import annotations

import asyncio
import re
import threading
import time
import weakref

import pytest

import velvona
from velvona import _core

from callback_drivers import AsyncDriver, BlockingDriver, wait_until
from subscribe_helpers import BIDASK_FOP, BIDASK_STK, FUTURE, STOCK, TICK_FOP, TICK_STK, seq

Probe = _core._ClientProbe

# setter, class delivered, kind published, topic, (contract, quote type)
STREAM_KINDS = [
    ("set_on_tick_stk_v1_callback", velvona.TickSTKv1, "TickSTKv1", TICK_STK, (STOCK, "tick")),
    ("set_on_bidask_stk_v1_callback", velvona.BidAskSTKv1, "BidAskSTKv1", BIDASK_STK,
     (STOCK, "bid_ask")),
    ("set_on_tick_fop_v1_callback", velvona.TickFOPv1, "TickFOPv1", TICK_FOP, (FUTURE, "tick")),
    ("set_on_bidask_fop_v1_callback", velvona.BidAskFOPv1, "BidAskFOPv1", BIDASK_FOP,
     (FUTURE, "bid_ask")),
    ("set_on_quote_stk_v1_callback", velvona.QuoteSTKv1, "QuoteSTKv1", "QUO/v2/STK/x/TSE/2330",
     (STOCK, "quote")),
    ("set_on_quote_fop_v1_callback", velvona.QuoteFOPv1, "QuoteFOPv1", "QUO/v2/FOP/x/TFE/TXFA4",
     (FUTURE, "quote")),
]


def errors(logs):
    return [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]


@pytest.mark.parametrize("setter, cls, kind, topic, sub", STREAM_KINDS,
                         ids=[k[2] for k in STREAM_KINDS])
def test_each_stream_kind_reaches_its_callback_in_order(client, router, setter, cls, kind, topic,
                                                        sub):
    got = []
    client.call(lambda: getattr(client.api, setter)(client.cb(got.append)))
    client.subscribe(*sub)
    assert router.publish_stream(kind, topic, 300) == 300
    wait_until(lambda: len(got) == 300, what="300 messages")
    assert {type(m) for m in got} == {cls}
    assert [seq(m) for m in got] == list(range(300))
    assert {m.code for m in got} == {sub[0].code}
    client.logout()


@pytest.mark.parametrize("setter, cls, kind, topic, sub", STREAM_KINDS,
                         ids=[k[2] for k in STREAM_KINDS])
def test_records_a_callback_keeps_stay_whole_while_those_it_drops_are_reused(
        client, router, setter, cls, kind, topic, sub):
    # The records a callback lets go are built over by later ones: those it
    # kept, read and unread, must still be the messages they were.
    kept, read = [], []

    def keep_some(m):
        if seq(m) % 3 == 0:
            read.append((m, m.to_dict()))
        elif seq(m) % 3 == 1:
            kept.append(m)
    client.call(lambda: getattr(client.api, setter)(client.cb(keep_some)))
    client.subscribe(*sub)
    assert router.publish_stream(kind, topic, 600) == 600
    wait_until(lambda: len(kept) == 200, what="200 kept messages")
    assert [seq(m) for m, _ in read] == list(range(0, 600, 3))
    assert all(m.to_dict() == d for m, d in read)
    assert [seq(m) for m in kept] == list(range(1, 600, 3))
    assert {type(m) for m in kept} == {cls} and {m.code for m in kept} == {sub[0].code}
    client.logout()


BURST_WARN = re.compile(r"^TickSTKv1 channel is full \(100 items\): "
                        r"dropped (\d+) oldest since the last warning$")


def test_a_burst_the_callback_cannot_keep_up_with_keeps_the_newest_and_the_client_answers(
        driver, router, api_account, logs, monkeypatch):
    monkeypatch.setenv("VN_STREAM_CHANNEL_CAPACITY", "100")
    driver = type(driver)()  # the client reads the capacity when it is made
    try:
        burst_against(driver, router, api_account, logs)
    finally:
        driver.close()


def burst_against(driver, router, api_account, logs):
    driver.login(api_account)
    got = []

    def slow(tick):  # about 500 a second
        got.append(seq(tick))
        time.sleep(0.002)

    driver.call(lambda: driver.api.set_on_tick_stk_v1_callback(driver.cb(slow)))
    driver.subscribe(STOCK, "tick")
    published = 20000
    sent = []
    burst = threading.Thread(target=lambda: sent.append(
        router.publish_stream("TickSTKv1", TICK_STK, published)))
    started = time.monotonic()
    burst.start()

    def dropped():
        return Probe.stream_drops(driver.api)["TickSTKv1"]
    wait_until(lambda: dropped() > 0 or not burst.is_alive(), what="the first drop")
    # The client answers while its channel overflows: its reading thread
    # keeps reading, and the callbacks do not hold the event loop.
    assert driver.usage().limit_bytes > 0
    driver.subscribe(FUTURE, "tick")
    assert burst.is_alive(), "the burst ended before the client answered"
    burst.join(120)
    took = time.monotonic() - started
    assert sent == [published]
    at_end = len(got)
    wait_until(lambda: len(got) + dropped() == published, timeout=30,
               what="every tick delivered or counted as dropped")
    # Bounded: what was queued when the burst ended is the channel and the
    # batches in hand, not the burst.
    assert len(got) - at_end <= 400
    assert got == sorted(set(got)) and got[-1] == published - 1  # in order, the newest kept
    # The drops not told yet go out with the first send after the interval.
    time.sleep(1.1)
    before = len(got)
    assert router.publish_stream("TickSTKv1", TICK_STK, 1) == 1
    wait_until(lambda: len(got) == before + 1, what="the tick after the interval")

    def counts():
        return [int(m.group(1)) for lvl, t, msg in logs() if lvl == "WARN" and t == "velvona::api"
                for m in [BURST_WARN.match(msg)] if m]
    wait_until(lambda: sum(counts()) == dropped(), what="every drop told")
    lines = counts()
    assert lines[0] == 1, lines  # the first drop is told at once
    assert 2 <= len(lines) <= int(took) + 3, (lines, took)  # once a second at most
    driver.logout()


@pytest.mark.parametrize("then", ["silence", "logout"])
def test_every_drop_of_a_burst_is_told_when_no_tick_follows_it(site_env, home, api_account, router,
                                                              logs, monkeypatch, then):
    """No send after the burst tells the drops still owed a line: a timer
    does within about a second, and a logout at once."""
    monkeypatch.setenv("VN_STREAM_CHANNEL_CAPACITY", "100")
    driver = BlockingDriver()
    driver.login(api_account)
    got = []

    def slow(tick):
        got.append(seq(tick))
        time.sleep(0.001)
    driver.call(lambda: driver.api.set_on_tick_stk_v1_callback(slow))
    driver.subscribe(STOCK, "tick")
    published = 5000
    assert router.publish_stream("TickSTKv1", TICK_STK, published) == published

    def dropped():
        return Probe.stream_drops(driver.api)["TickSTKv1"]
    wait_until(lambda: len(got) + dropped() == published, timeout=60,
               what="every tick delivered or counted as dropped")
    total = dropped()
    assert total > 0

    def told():
        return sum(int(m.group(1)) for lvl, t, msg in logs() if lvl == "WARN" and t == "velvona::api"
                   for m in [BURST_WARN.match(msg)] if m)
    if then == "logout":
        driver.logout()
        assert told() == total
    else:
        wait_until(lambda: told() == total, timeout=10, what="every drop told")
        driver.logout()


def test_a_raising_callback_is_logged_and_the_next_message_arrives(client, router, logs):
    got = []

    def on_tick(tick):
        got.append(seq(tick))
        if seq(tick) == 1:
            raise ValueError("tick 1 is bad")

    client.call(lambda: client.api.set_on_tick_stk_v1_callback(client.cb(on_tick)))
    client.subscribe(STOCK, "tick")
    router.publish_stream("TickSTKv1", TICK_STK, 3)
    wait_until(lambda: len(got) == 3 and errors(logs), what="the ticks and the error line")
    assert got == [0, 1, 2]
    [(target, message)] = errors(logs)
    mode = "async_handlers" if client.async_ else "handlers"
    assert target == f"_core::api::stream::{mode}::tick_stk"
    prefix = "Tick STK async callback error: " if client.async_ else "Tick STK callback error: "
    assert message.startswith(prefix + "PyErr { type: <class 'ValueError'>, "
                              "value: ValueError('tick 1 is bad'), traceback: Some(")
    assert 'raise ValueError(\\"tick 1 is bad\\")' in message  # the traceback is kept
    client.logout()


def push_stream(kind, topic, sub):
    def push(client, router):
        client.subscribe(*sub)
        assert router.publish_stream(kind, topic, 1) == 1
    return push


def push_legacy_quote(client, router):
    from localrouter import sdt
    client.subscribe(STOCK, "tick")
    assert router.publish(TICK_STK, sdt.encode_map({"a": 1}), ct=None) == 1


STOCK_DEAL = {"trade_id": "t1", "seqno": "s", "ordno": "o", "exchange_seq": "e", "action": "Buy",
              "code": "2330", "order_cond": "Cash", "order_lot": "Common", "price": 25,
              "quantity": 3, "ts": 1.5, "broker_id": "b", "account_id": "a", "web_id": "w",
              "custom_field": ""}

# setter, how one item reaches the kind's channel, the module of the log
# target, the label of the line
CALLBACK_ERRORS = [(setter, push_stream(kind, topic, sub), module, label)
                   for (setter, _, kind, topic, sub), module, label in zip(STREAM_KINDS, (
                       "tick_stk", "bidask_stk", "tick_fop", "bidask_fop", "quote_stk",
                       "quote_fop"), ("Tick STK", "BidAsk STK", "Tick FOP", "BidAsk FOP",
                                      "Quote STK", "Quote FOP"))] + [
    ("set_order_callback", lambda c, r: Probe.push_order_event(c.api, 1, STOCK_DEAL), "order",
     "Order"),
    ("set_on_quote_callback", push_legacy_quote, "quote", "Quote"),
    ("set_event_callback", lambda c, r: Probe.push_session_event(c.api, 2, 0, "failed"), "event",
     "Event"),
    ("set_session_down_callback", lambda c, r: Probe.push_session_event(c.api, 1, 0, "down"),
     "event", "Session down"),
]


def takes_five(a, b, c, d, e):
    pass


async def takes_five_async(a, b, c, d, e):
    pass


@pytest.mark.parametrize("setter, push, module, label", CALLBACK_ERRORS,
                         ids=[e[3] for e in CALLBACK_ERRORS])
def test_a_callback_that_cannot_be_called_is_logged_under_its_kinds_target_and_label(
        client, router, logs, setter, push, module, label):
    """No kind calls its callback with five arguments: the call fails, on
    either client (an async function before it gives a coroutine)."""
    wrong = takes_five_async if client.async_ else takes_five
    client.call(lambda: getattr(client.api, setter)(wrong))
    push(client, router)
    mode = "async " if client.async_ else ""
    prefix = f"{label} {mode}callback error: PyErr {{ type: <class 'TypeError'>, "
    wait_until(lambda: any(m.startswith(prefix) for _, m in errors(logs)), what="the error line")
    handlers = "async_handlers" if client.async_ else "handlers"
    # Session events of the login itself may find the callback too.
    assert {t for t, m in errors(logs) if m.startswith(prefix)} == {
        f"_core::api::stream::{handlers}::{module}"}
    client.logout()


@pytest.mark.parametrize("clear_from_callback", [False, True])
def test_events_that_find_the_callback_cleared_are_dropped_for_good(client, clear_from_callback):
    """One thread serves both slots in channel order, so the session-down
    callback marks the point up to which the event slot was read."""
    events, downs = [], []

    def on_event(*a):
        events.append(a[2])
        if clear_from_callback and a[2] == "first":
            client.api.clear_event_callback()

    client.call(lambda: client.api.set_session_down_callback(client.cb(lambda: downs.append(1))))
    client.call(lambda: client.api.set_event_callback(client.cb(on_event)))
    Probe.push_session_event(client.api, 16, 0, "first")
    wait_until(lambda: "first" in events, what="the first event")
    if not clear_from_callback:
        assert client.call(client.api.clear_event_callback) is None
    Probe.push_session_event(client.api, 12, 0, "dropped")
    Probe.push_session_event(client.api, 1, 0, "down")
    wait_until(lambda: downs, what="the session-down marker")
    client.call(lambda: client.api.set_event_callback(client.cb(on_event)))
    Probe.push_session_event(client.api, 13, 0, "later")
    wait_until(lambda: "later" in events, what="the later event")
    assert [e for e in events if e in ("first", "dropped", "down", "later")] == ["first", "later"]
    client.logout()


def test_a_second_registration_replaces_the_first_and_with_a_receiver_each_tick_arrives_once(
        client, router):
    """The handler thread and a receiver polled from this thread drain one
    channel: every tick reaches exactly one of them."""
    before = Probe.threads(client.api)
    old, new, polled = [], [], []
    client.call(lambda: client.api.set_on_tick_stk_v1_callback(client.cb(old.append)))
    client.call(lambda: client.api.set_on_tick_stk_v1_callback(client.cb(new.append)))
    assert Probe.threads(client.api) == before + 1
    rx = client.receiver("get_tick_stk_v1_receiver")
    client.subscribe(STOCK, "tick")
    router.publish_stream("TickSTKv1", TICK_STK, 200)

    def drained():
        while (m := rx.try_recv()) is not None:
            polled.append(m)
        return len(new) + len(polled) == 200
    wait_until(drained, what="every tick")
    assert old == [] and sorted(seq(m) for m in new + polled) == list(range(200))
    client.logout()


class Recorder:
    """A callback that notes each tick's number and, at tick `at`, does
    `then` (a weak reference can tell when it is gone)."""

    def __init__(self, got, at=None, then=None):
        self.got, self.at, self.then = got, at, then

    def __call__(self, m):
        self.got.append(seq(m))
        if seq(m) == self.at:
            self.then()


@pytest.mark.parametrize("change", ["replace", "clear"])
def test_a_callback_that_changes_its_slot_mid_burst_is_read_afresh_for_the_next_tick(
        site_env, home, api_account, router, change):
    """The handler thread keeps what a slot held for as long as it holds the
    interpreter lock: a change the callback makes must still reach the next
    tick of the same burst, and the callback it let go must not be kept
    alive by the thread. The blocking client only: an async callback's body
    runs on its loop after its batch was offered."""
    d = BlockingDriver()
    d.login(api_account)
    first, second = [], []
    api = d.api

    def then():
        if change == "replace":
            api.set_on_tick_stk_v1_callback(Recorder(second))
        else:
            api.clear_on_tick_stk_v1_callback()
    cb = Recorder(first, 99, then)
    gone = weakref.ref(cb)
    api.set_on_tick_stk_v1_callback(cb)
    del cb
    d.subscribe(STOCK, "tick")
    assert router.publish_stream("TickSTKv1", TICK_STK, 300) == 300
    wait_until(lambda: gone() is None, what="the first callback to be let go")
    if change == "replace":
        wait_until(lambda: len(second) == 200, what="the rest of the burst")
        assert second == list(range(100, 300))
    assert first == list(range(100))
    # The slot's call count (what the stream benchmark reads) counts each
    # call once, whichever callback the slot held.
    calls = len(first) + len(second)
    wait_until(lambda: Probe.callback_calls(api, 1) == calls, what=f"{calls} calls counted")
    time.sleep(0.05)
    assert Probe.callback_calls(api, 1) == calls
    d.logout()


def test_order_events_reach_the_order_callback_as_state_and_data(client):
    got = []
    before = Probe.threads(client.api)
    client.call(lambda: client.api.set_order_callback(client.cb(lambda s, d: got.append((s, d)))))
    client.call(lambda: client.api.set_order_callback(client.cb(lambda s, d: got.append((s, d)))))
    assert Probe.threads(client.api) == before + 1  # one order thread per login
    for i in range(3):
        Probe.push_order_event(client.api, 1, dict(STOCK_DEAL, trade_id=f"t{i}"))
    wait_until(lambda: len(got) == 3, what="three deals")
    assert [s for s, _ in got] == [velvona.OrderState.StockDeal] * 3
    assert [d["trade_id"] for _, d in got] == ["t0", "t1", "t2"]
    client.logout()


# event code pushed -> (code handed on, name), session-down callback called
EVENTS = [
    (0, 1, "Connection", False),
    (1, 4, "Disconnected", True),
    (2, 4, "ConnectFailed", False),
    (10, 3, "UnsubscribeOk", False),
    (11, 5, "Unknown", False),
    (12, 4, "Reconnecting", False),
    (13, 4, "Reconnected", False),
    (16, 2, "SubscribeOk", False),
    (17, 5, "Unknown", False),
    (20, 5, "Unknown", False),
]


def test_session_events_reach_the_event_callback_under_their_names(client):
    events, downs = [], []
    client.call(lambda: client.api.set_event_callback(client.cb(lambda *a: events.append(a))))
    client.call(lambda: client.api.set_session_down_callback(client.cb(lambda: downs.append(1))))
    for code, *_ in EVENTS:
        Probe.push_session_event(client.api, code, 7, f"info {code}")
    # The login's own events may still be on their way: the messaging client
    # raises a connection's event on its context thread, which can come to
    # it after the login has returned and these were pushed.
    wait_until(lambda: any(e[2] == "info 20" for e in events), what="the events")
    pushed = [e for e in events if e[2].startswith("info ")]
    assert pushed == [(7, out, f"info {code}", name) for code, out, name, _ in EVENTS]
    assert downs == [1]
    client.logout()


def test_session_down_reaches_its_callback_even_when_the_event_callback_raises(client, logs):
    downs = []

    def bad(*_):
        raise RuntimeError("event callback failed")

    client.call(lambda: client.api.set_event_callback(client.cb(bad)))
    client.call(lambda: client.api.set_session_down_callback(client.cb(lambda: downs.append(1))))
    Probe.push_session_event(client.api, 1, 0, "down")
    wait_until(lambda: downs, what="the session-down callback")
    mode = "async " if client.async_ else ""
    assert any(m.startswith(f"Event {mode}callback error: PyErr {{ type: <class 'RuntimeError'>")
               for _, m in errors(logs))
    client.logout()


def test_session_down_alone_is_called_once_per_down_event(client):
    downs = []
    client.call(lambda: client.api.set_session_down_callback(client.cb(lambda: downs.append(1))))
    for code in (2, 12, 1, 0):
        Probe.push_session_event(client.api, code)
    wait_until(lambda: downs, what="the session-down callback")
    Probe.push_session_event(client.api, 13)
    assert downs == [1]
    client.logout()


def test_legacy_quotes_arrive_as_topic_and_dict_with_keys_in_byte_order(client, router):
    from localrouter import sdt
    got = []
    client.call(lambda: client.api.set_on_quote_callback(client.cb(lambda t, m: got.append((t, m)))))
    client.subscribe(STOCK, "tick")
    fields = {"b": 2**63 - 1, "a": -1, "Z": -2**63, "c": 0, "f": 1.5, "s": "text", "t": True,
              "n": None, "_": 7}
    assert router.publish(TICK_STK, sdt.encode_map(fields), ct=None) == 1
    wait_until(lambda: got, what="the legacy quote")
    [(topic, msg)] = got
    assert topic == TICK_STK
    assert type(msg) is dict and list(msg) == sorted(fields)
    assert msg == fields
    client.logout()


def test_a_backlog_reaches_the_event_loop_in_batches_of_many_reads(router, api_account, site_env,
                                                                   home):
    """Ticks that queue while the event loop is held, brought by many socket
    reads, are run in tasks of up to 1,024 ticks each once the loop is free,
    not in one task per read."""
    driver = AsyncDriver()
    try:
        driver.login(api_account)
        release = threading.Event()
        runs = []  # [task, ticks it ran], in delivery order

        def on_tick(tick):
            task = asyncio.current_task()
            if runs and runs[-1][0] is task:
                runs[-1][1] += 1
            else:
                runs.append([task, 1])
            if len(runs) == 1 and runs[0][1] == 1:
                release.wait(30)  # holds the loop while the backlog builds up
        driver.call(lambda: driver.api.set_on_tick_stk_v1_callback(driver.cb(on_tick)))
        rx = driver.receiver("get_tick_fop_v1_receiver")
        driver.subscribe(STOCK, "tick")
        driver.subscribe(FUTURE, "tick")
        published = 0
        for _ in range(6):  # several writes, so several reads
            published += router.publish_stream("TickSTKv1", TICK_STK, 600)
        # A futures tick behind them on the same session: once its receiver
        # has it, the stock ticks before it are queued.
        assert router.publish_stream("TickFOPv1", TICK_FOP, 1) == 1
        wait_until(lambda: rx.try_recv() is not None, what="the futures tick")
        release.set()
        wait_until(lambda: sum(n for _, n in runs) == published, what="every tick")
        # The first task held the loop and a second one was handed over
        # meanwhile; the backlog behind them goes in full batches.
        backlog = [n for _, n in runs[2:]]
        assert len(backlog) <= -(-sum(backlog) // 1024) + 1, [n for _, n in runs]
        driver.logout()
    finally:
        release.set()
        driver.close()


async def _coroutine_template(tick):
    pass


class _LooksAsync:
    """Taken for an async function by the async client's setters (it has an
    async function's code), yet its call does what the tick's case says:
    gives a coroutine, raises, or gives something else."""
    __name__ = "looks_async"
    __code__ = _coroutine_template.__code__
    __defaults__ = None
    __kwdefaults__ = None
    __annotations__ = {}

    def __init__(self):
        self.got = []

    def __call__(self, tick):
        s = seq(tick)
        if s % 3 == 1:
            raise ValueError(f"tick {s} refused")
        if s % 3 == 2:
            return s

        async def run():
            self.got.append(s)
        return run()


def test_an_async_callback_whose_call_raises_or_gives_no_coroutine_is_told_and_the_next_runs(
        router, api_account, site_env, home, logs):
    """Per tick: a coroutine, awaited; a call that raises, told as the
    callback's error with the callee's traceback; a value that is no
    coroutine, told as not scheduled. Each is told once, in channel order,
    and the tick after it runs."""
    driver = AsyncDriver()
    try:
        driver.login(api_account)
        cb = _LooksAsync()
        driver.call(lambda: driver.api.set_on_tick_stk_v1_callback(cb))
        driver.subscribe(STOCK, "tick")
        assert router.publish_stream("TickSTKv1", TICK_STK, 9) == 9
        target = "_core::api::stream::async_handlers::tick_stk"

        def told(prefix):
            return [m for t, m in errors(logs) if t == target and m.startswith(prefix)]
        wait_until(lambda: cb.got == [0, 3, 6] and len(told("Tick STK")) == 3
                   and len(told("Failed")) == 3, what="the ticks and the lines")
        raised = told("Tick STK async callback error: ")
        for s, m in zip((1, 4, 7), raised):
            assert m.startswith("Tick STK async callback error: PyErr { type: <class 'ValueError'>, "
                                f"value: ValueError('tick {s} refused'), traceback: Some("), m
            assert f'raise ValueError(f\\"tick {{s}} refused\\")' in m, m
            assert "run_batch" not in m, m  # the batch's own frame is no part of it
        assert told("Failed") == ["Failed to schedule Tick STK coroutine: PyErr { type: "
                                  "<class 'TypeError'>, value: TypeError('A coroutine object is "
                                  "required'), traceback: None }"] * 3
        assert len(errors(logs)) == 6
        driver.logout()
    finally:
        driver.close()


def test_a_batch_whose_callbacks_hold_the_loop_lets_it_run_what_else_is_ready_between_them(
        router, api_account, site_env, home):
    """Callbacks that never suspend and each hold the loop longer than a
    batch may (2 ms): what they put on the loop runs between them, not
    after the whole batch. The ticks queue while the first one holds the
    loop, so that they come as one batch."""
    driver = AsyncDriver()
    try:
        driver.login(api_account)
        release = threading.Event()
        order = []

        def on_tick(tick):
            s = seq(tick)
            if s == 0:
                release.wait(30)
            order.append(s)
            asyncio.get_running_loop().call_soon(order.append, f"after {s}")
            time.sleep(0.003)
        driver.call(lambda: driver.api.set_on_tick_stk_v1_callback(driver.cb(on_tick)))
        rx = driver.receiver("get_tick_fop_v1_receiver")
        driver.subscribe(STOCK, "tick")
        driver.subscribe(FUTURE, "tick")
        assert router.publish_stream("TickSTKv1", TICK_STK, 5) == 5
        assert router.publish_stream("TickFOPv1", TICK_FOP, 1) == 1
        wait_until(lambda: rx.try_recv() is not None, what="the futures tick")
        release.set()
        wait_until(lambda: len(order) == 10, what="every tick and what it put on the loop")
        assert order == [x for s in range(5) for x in (s, f"after {s}")]
        driver.logout()
    finally:
        release.set()
        driver.close()


class _GivesNoCoroutine:
    """Taken for an async function by the async client's setters, but its
    call gives a number, which the event loop refuses to schedule."""
    __name__ = "gives_no_coroutine"
    __code__ = _coroutine_template.__code__
    __defaults__ = None
    __kwdefaults__ = None
    __annotations__ = {}

    def __call__(self, *_):
        return 0


# the name each kind's scheduling failure gives it, in CALLBACK_ERRORS' order
SCHEDULE_NAMES = ["Tick STK", "BidAsk STK", "Tick FOP", "BidAsk FOP", "Quote STK", "Quote FOP",
                  "order", "quote", "event", "session_down"]


@pytest.mark.parametrize("setter, push, module, label, schedule",
                         [e + (n,) for e, n in zip(CALLBACK_ERRORS, SCHEDULE_NAMES)],
                         ids=SCHEDULE_NAMES)
def test_a_value_the_loop_cannot_schedule_is_logged_under_its_kinds_target_and_name(
        router, api_account, site_env, home, logs, setter, push, module, label, schedule):
    driver = AsyncDriver()
    try:
        driver.login(api_account)
        driver.call(lambda: getattr(driver.api, setter)(_GivesNoCoroutine()))
        push(driver, router)
        prefix = f"Failed to schedule {schedule} coroutine: PyErr {{ type: <class 'TypeError'>, "
        wait_until(lambda: any(m.startswith(prefix) for _, m in errors(logs)),
                   what="the scheduling failure")
        # Session events of the login itself may find the callback too.
        assert {t for t, m in errors(logs) if m.startswith(prefix)} == {
            f"_core::api::stream::async_handlers::{module}"}
        driver.logout()
    finally:
        driver.close()
