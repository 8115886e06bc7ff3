"""How `VelvonaAsync` runs stream coroutines: each one's first step in
arrival order inside its batch, and a coroutine that awaits goes on by
itself, so that it holds back neither the ticks behind it nor what it waits
for from them; what their failures leave in the log; and what is left when
a loop closes under a coroutine that still waits."""

from __future__ import annotations

import asyncio
import gc
import time

import pytest

from callback_drivers import AsyncDriver, wait_until
from subscribe_helpers import STOCK, TICK_STK, seq

TARGET = "_core::api::stream::async_handlers::tick_stk"


@pytest.fixture
def ticks(router, api_account, site_env, home):
    """feed(on_tick, n): registers the coroutine function `on_tick` for stock
    ticks on a logged-in `VelvonaAsync` (its loop in a thread of its own)
    and publishes n ticks to it."""
    driver = AsyncDriver()
    driver.login(api_account)
    subscribed = []

    def feed(on_tick, n):
        driver.call(lambda: driver.api.set_on_tick_stk_v1_callback(on_tick))
        if not subscribed:
            driver.subscribe(STOCK, "tick")
            subscribed.append(True)
        assert router.publish_stream("TickSTKv1", TICK_STK, n) == n
    feed.driver = driver
    yield feed
    driver.logout()
    driver.close()


def errors(logs):
    return [m for lvl, t, m in logs() if lvl == "ERROR" and t == TARGET]


def test_coroutines_that_sleep_overlap_instead_of_taking_turns(ticks):
    events = []

    async def on_tick(tick):
        events.append(("begun", seq(tick)))
        await asyncio.sleep(0.5)
        events.append(("ended", seq(tick)))
    started = time.monotonic()
    ticks(on_tick, 10)
    wait_until(lambda: len(events) == 20, timeout=30, what="ten coroutines to end")
    took = time.monotonic() - started
    # Every first step ran, in order, before the first sleep was over;
    # one after the other the ten would take 5 s.
    assert events[:10] == [("begun", s) for s in range(10)], events
    assert sorted(s for _, s in events[10:]) == list(range(10))
    assert took < 2.5, took


def test_a_coroutine_waiting_for_what_the_next_tick_does_gets_it(ticks):
    gate = asyncio.Event()
    got = {}

    async def on_tick(tick):
        s = seq(tick)
        if s == 0:
            try:
                await asyncio.wait_for(gate.wait(), 60)
                got[s] = "opened"
            except TimeoutError:
                got[s] = "timed out"
        else:
            gate.set()
    ticks(on_tick, 2)
    wait_until(lambda: 0 in got, timeout=20, what="the first coroutine to end")
    assert got == {0: "opened"}


def test_a_coroutine_keeps_the_task_its_first_step_saw_and_the_ticks_behind_it_run_meanwhile(
        ticks):
    """A timeout entered in the first step belongs to the task that runs
    the rest of the coroutine: it cancels that wait, not the batch."""
    order = []
    never = asyncio.Event()

    async def on_tick(tick):
        s = seq(tick)
        if s != 0:
            order.append(f"{s} ran")
            return
        mine = asyncio.current_task()
        order.append("0 waits")
        try:
            async with asyncio.timeout(0.5):
                await never.wait()
        except TimeoutError:
            order.append(f"0 timed out in its own task: {asyncio.current_task() is mine}")
    ticks(on_tick, 3)
    wait_until(lambda: len(order) == 4, timeout=20, what="the timeout")
    assert order == ["0 waits", "1 ran", "2 ran", "0 timed out in its own task: True"]


def test_first_steps_keep_arrival_order_over_thousands_of_ticks_while_coroutines_wait(ticks):
    """Every other coroutine waits until all of them have begun: each of
    those goes on in a task of its own, and the batch goes on at once."""
    n = 3000
    begun, ended = [], []
    all_begun = asyncio.Event()

    async def on_tick(tick):
        s = seq(tick)
        begun.append(s)
        if len(begun) == n:
            all_begun.set()
        if s % 2:
            await all_begun.wait()
        ended.append(s)
    ticks(on_tick, n)
    wait_until(lambda: len(ended) == n, timeout=60, what=f"{n} coroutines to end")
    assert begun == list(range(n))
    assert sorted(ended) == list(range(n))


def test_a_failure_before_or_after_a_suspension_is_told_once_as_the_coroutines_own(ticks, logs):
    done = []

    async def on_tick(tick):
        s = seq(tick)
        try:
            if s == 0:
                raise ValueError("failed in step 0")
            if s == 1:
                await asyncio.sleep(0)
                raise ValueError("failed after a suspension 1")
            if s == 2:
                await asyncio.sleep(0)
                raise asyncio.CancelledError()  # of its own accord: no failure
            if s == 3:
                raise asyncio.CancelledError()
        finally:
            done.append(s)
    ticks(on_tick, 5)
    wait_until(lambda: len(done) == 5 and len(errors(logs)) == 2, timeout=20,
               what="every coroutine and two lines")
    ticks.driver.call(lambda: None)  # a coroutine's end is told in its task's step
    told = errors(logs)
    assert len(told) == 2, told
    for m, text in zip(sorted(told), ["failed after a suspension 1", "failed in step 0"]):
        assert m.startswith("Tick STK async callback error: PyErr { type: <class 'ValueError'>, "
                            f"value: ValueError('{text}'), traceback: Some("), m
        assert f'raise ValueError(\\"{text}\\")' in m, m
        # The coroutine's own frames only.
        assert "run_batch" not in m and "velvona callbacks" not in m, m


def test_a_coroutine_left_waiting_when_its_loop_closes_is_not_reported_destroyed(
        router, api_account, site_env, home, caplog):
    driver = AsyncDriver()
    driver.login(api_account)
    waiting = []
    never = asyncio.Event()

    async def on_tick(tick):
        waiting.append(seq(tick))
        await never.wait()
    driver.call(lambda: driver.api.set_on_tick_stk_v1_callback(on_tick))
    driver.subscribe(STOCK, "tick")
    assert router.publish_stream("TickSTKv1", TICK_STK, 1) == 1
    wait_until(lambda: waiting, what="the coroutine to wait")
    driver.logout()
    driver.close()  # the loop stops and closes with the coroutine waiting
    del on_tick, never
    gc.collect()
    destroyed = [r.getMessage() for r in caplog.records if "destroyed" in r.getMessage()]
    assert destroyed == []
