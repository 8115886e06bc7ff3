"""Awaited calls of VelvonaAsync: many in flight on one loop, a task cancelled
with its reply on the way, one client awaited from two loops at once, and
reply waits timed by the loop itself."""

from __future__ import annotations

import asyncio
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velvona
from velvona import _core

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

USAGE = "api/v1/auth/usage"
CREATE = "api/v1/paper/create_watchlist"
TSMC = velvona.BaseContract("STK", "TSE", "2330")


async def logged_in(api_account):
    api = velvona.VelvonaAsync()
    await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    return api


async def create_all(api, names):
    made = await asyncio.gather(*(api.create_watchlist(n, [TSMC]) for n in names))
    return [w.name for w in made]


def test_many_calls_in_flight_on_one_loop_each_get_their_own_reply(router, site_env, home,
                                                                    api_account):
    names = [f"list-{k}" for k in range(40)]

    async def main():
        api = await logged_in(api_account)
        # The first replies come last, so that completions arrive out of order.
        router.script_reply(topic=CREATE, delay=0.3, repeat=3)
        got = await create_all(api, names)
        usages = await asyncio.gather(*(api.usage() for _ in range(20)))
        await api.logout()
        return got, usages

    got, usages = asyncio.run(main())
    assert got == names
    assert all(u.limit_bytes > 0 for u in usages)
    assert router.anomalies() == []


def test_a_task_cancelled_while_its_reply_is_in_flight_leaves_nothing_behind(
        router, site_env, home, api_account, logs):
    async def main():
        api = await logged_in(api_account)
        router.script_reply(topic=USAGE, delay=0.5)
        before = len(router.requests(USAGE))
        task = asyncio.ensure_future(api.usage())
        # The request leaves when the task first runs; the reply is held.
        await asyncio.to_thread(router.wait_for_request, USAGE, before + 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The late reply for the cancelled call must not reach the next one.
        after = await api.usage()
        await asyncio.to_thread(router.wait_for_request, USAGE, before + 2)
        again = await asyncio.gather(*(api.usage() for _ in range(5)))
        await api.logout()
        return after, again

    after, again = asyncio.run(main())
    assert after.limit_bytes > 0 and all(u.limit_bytes > 0 for u in again)
    assert [line for line in logs() if line[0] == "ERROR"] == []


def test_one_client_awaited_from_two_loops_in_two_threads(router, site_env, home, api_account):
    api = asyncio.run(logged_in(api_account))
    results: dict[str, list[str]] = {}
    failures: list[BaseException] = []
    start = threading.Barrier(2)

    def on_loop(tag):
        async def calls():
            start.wait(timeout=10)
            out = []
            for r in range(5):
                out += await create_all(api, [f"{tag}-{r}-{k}" for k in range(8)])
            return out
        try:
            results[tag] = asyncio.run(calls())
        except BaseException as e:  # reported below, on the test's thread
            failures.append(e)

    threads = [threading.Thread(target=on_loop, args=(tag,)) for tag in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    for tag in ("a", "b"):
        assert results[tag] == [f"{tag}-{r}-{k}" for r in range(5) for k in range(8)]

    async def logout():
        await api.logout()
    asyncio.run(logout())
    assert router.anomalies() == []


def test_awaited_calls_racing_a_logout_from_another_loop_answer_until_it_and_then_find_no_session(
        router, site_env, home, api_account):
    # The calls take their read permit in place while nothing writes the
    # session, and wait for it while the logout's write holds it: either
    # way each call is answered by the session it read, and none after the
    # logout finds one. Four tasks keep calls in flight on one loop while
    # another loop's logout retries until no call holds the session.
    api = asyncio.run(logged_in(api_account))
    outcomes: list[list[str]] = [[] for _ in range(4)]
    logged_out = threading.Event()
    failures: list[BaseException] = []
    calling = threading.Event()

    def logout_elsewhere():
        async def out():
            calling.wait(timeout=10)
            while True:
                try:
                    return await api.logout()
                except RuntimeError as e:
                    # A call of the other loop held the session: retried.
                    assert "please retry" in str(e)
                    await asyncio.sleep(0)
        try:
            asyncio.run(out())
        except BaseException as e:  # reported below, on the test's thread
            failures.append(e)
        finally:
            logged_out.set()

    async def caller(mine):
        while True:
            try:
                u = await api.usage()
                mine.append("answered" if u.limit_bytes > 0 else "empty")
            except velvona.AuthError as e:
                mine.append(str(e))
            if sum(len(o) for o in outcomes) >= 200:
                calling.set()
            if logged_out.is_set() and (failures or mine[-1] != "answered"):
                return

    async def calls():
        await asyncio.gather(*(caller(o) for o in outcomes))
        # After the logout every call finds no session, awaited as before.
        for _ in range(3):
            with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
                await api.usage()

    other = threading.Thread(target=logout_elsewhere)
    other.start()
    asyncio.run(calls())
    other.join(timeout=60)
    assert not other.is_alive() and failures == []
    for mine in outcomes:
        # Answers up to the logout, then only its absence: no call in
        # between is lost or answered by a session it did not read.
        first_out = mine.index("Not authenticated")
        assert first_out >= 1 and set(mine[:first_out]) == {"answered"}
        assert set(mine[first_out:]) == {"Not authenticated"}
    assert router.anomalies() == []


async def until_no_deadline(within=5.0):
    for _ in range(int(within / 0.01)):
        if _core._LoopProbe.deadlines_pending() == 0:
            return 0
        await asyncio.sleep(0.01)
    return _core._LoopProbe.deadlines_pending()


@pytest.mark.parametrize("fault, timeout, end", [
    ({"delay": 0.3}, 5000, "reply"),
    ({"drop": True}, 300, "time_out"),
    ({"delay": 0.5}, 5000, "cancel"),
])
def test_a_reply_wait_ends_on_its_loop_with_the_workers_held_and_leaves_no_deadline(
        router, site_env, home, api_account, fault, timeout, end):
    async def main():
        api = await logged_in(api_account)
        router.script_reply(topic=CREATE, **fault)
        # The loop alone times the wait: with every worker of the runtime
        # busy, the reply, the time-out and the cancellation still end it.
        release = _core._LoopProbe.hold_workers()
        try:
            call = asyncio.ensure_future(api.create_watchlist("held", [TSMC], timeout=timeout))
            waiting = _core._LoopProbe.deadlines_pending()
            if end == "cancel":
                await asyncio.to_thread(router.wait_for_request, CREATE)
                call.cancel()
            try:
                outcome = await asyncio.wait_for(call, 10)
            except (asyncio.CancelledError, velvona.VelvonaTimeoutError) as e:
                outcome = e
            left = await until_no_deadline() if end == "cancel" else \
                _core._LoopProbe.deadlines_pending()
        finally:
            release()
        await api.logout()
        return waiting, outcome, left

    waiting, outcome, left = asyncio.run(main())
    assert (waiting, left) == (1, 0)
    if end == "reply":
        assert outcome.name == "held"
    elif end == "time_out":
        assert isinstance(outcome, velvona.VelvonaTimeoutError)
        assert re.fullmatch(r"Timeout Topic: api/v1/paper/create_watchlist, Corr: c\d+, "
                            r"Timeout: 300ms", outcome.args[0]), outcome.args
    else:
        assert isinstance(outcome, asyncio.CancelledError)


def test_a_time_out_on_a_loop_held_in_a_blocking_call_fires_on_the_workers(
        router, site_env, home, api_account):
    async def main():
        api = await logged_in(api_account)
        router.script_reply(topic=CREATE, drop=True)
        call = asyncio.ensure_future(api.create_watchlist("held", [TSMC], timeout=200))
        # The loop's thread never returns to the loop meanwhile, so its own
        # wake-up for the deadline goes unread: the workers' check fires it.
        fired = False
        for _ in range(500):
            time.sleep(0.01)
            if _core._LoopProbe.deadlines_pending() == 0:
                fired = True
                break
        outcome = None
        try:
            await asyncio.wait_for(call, 10)
        except velvona.VelvonaTimeoutError as e:
            outcome = e
        await api.logout()
        return fired, outcome

    fired, outcome = asyncio.run(main())
    assert fired and isinstance(outcome, velvona.VelvonaTimeoutError)
    assert re.fullmatch(r"Timeout Topic: api/v1/paper/create_watchlist, Corr: c\d+, "
                        r"Timeout: 200ms", outcome.args[0]), outcome.args


def test_an_awaited_call_leaves_its_loop_one_callback_to_run(router, site_env, home, api_account):
    """The future's own cancellation hook comes off it as the reply completes
    it, so the loop schedules the awaiting task's wake-up and nothing more
    for a call; a done-callback of the caller's still runs, once."""
    class CountingLoop(asyncio.SelectorEventLoop):
        scheduled = 0

        def call_soon(self, callback, *args, context=None):
            CountingLoop.scheduled += 1
            return super().call_soon(callback, *args, context=context)

    calls = 20

    async def main():
        api = await logged_in(api_account)
        await api.usage()
        seen = []
        fut = api.usage()
        fut.add_done_callback(seen.append)
        await fut
        await asyncio.sleep(0)
        before = CountingLoop.scheduled
        for _ in range(calls):
            await api.usage()
        scheduled = CountingLoop.scheduled - before
        await api.logout()
        return seen, fut, scheduled

    loop = CountingLoop()
    try:
        seen, fut, scheduled = loop.run_until_complete(main())
    finally:
        loop.close()
    assert seen == [fut] and fut.result().limit_bytes > 0
    assert scheduled <= calls


def pure_python_task(loop, coro, **kw):
    return asyncio.tasks._PyTask(coro, loop=loop, **kw)


@pytest.mark.parametrize("waiter", ["task", "python_task", "gather", "wait_for", "done_callback"])
def test_an_awaited_call_completes_each_kind_of_waiter_once(router, site_env, home, api_account,
                                                            waiter):
    """A task of the C implementation resumes in the loop pass that read its
    reply; every other waiter (another task implementation, a gather, a
    wait_for, a caller's done-callback beside the task) keeps the loop's
    scheduling. Each sees the reply once."""
    async def await_one(api):
        if waiter == "gather":
            (u,) = await asyncio.gather(api.usage())
            return u, 1
        if waiter == "wait_for":
            return await asyncio.wait_for(api.usage(), 10), 1
        if waiter == "done_callback":
            seen = []
            fut = api.usage()
            fut.add_done_callback(seen.append)
            u = await fut
            await asyncio.sleep(0)
            return u, len(seen)
        return await api.usage(), 1

    async def main():
        api = await logged_in(api_account)
        loop = asyncio.get_running_loop()
        if waiter == "python_task":
            loop.set_task_factory(pure_python_task)

        async def rounds():
            return [await await_one(api) for _ in range(5)]
        task = loop.create_task(rounds())
        assert (type(task) is asyncio.tasks._PyTask) == (waiter == "python_task")
        got = await task
        loop.set_task_factory(None)
        await api.logout()
        return got

    got = asyncio.run(main())
    assert [seen for _, seen in got] == [1] * 5
    assert all(u.limit_bytes > 0 for u, _ in got)
    assert router.anomalies() == []


# Its own process: an interrupt out of a task's step leaves this
# interpreter's recursion count off (a fault of the interpreter, whatever
# resumed the task), which would fail the test session's end.
# It speaks on stderr, one write per line: the client's log lines go to stdout.
INTERRUPTED = textwrap.dedent("""
    import asyncio, os, sys
    import velvona

    def say(*words):
        os.write(2, (" ".join(map(str, words)) + "\\n").encode())

    async def logged_in():
        api = velvona.VelvonaAsync()
        await api.login(sys.argv[1], sys.argv[2], fetch_contract=False)
        return api

    loop = asyncio.new_event_loop()
    api = loop.run_until_complete(logged_in())

    async def interrupted():
        await api.usage()
        raise KeyboardInterrupt

    async def usage_then_logout():
        u = await api.usage()
        await api.logout()
        return u

    task = loop.create_task(interrupted())
    try:
        loop.run_until_complete(asyncio.sleep(30))
        say("slept")
    except KeyboardInterrupt:
        say("interrupted", task.done())
    say("served", loop.run_until_complete(usage_then_logout()).limit_bytes > 0)
    loop.close()
""")


def test_an_interrupt_out_of_a_task_resumed_with_its_reply_leaves_the_loop_at_once(
        router, site_env, home, api_account):
    """A KeyboardInterrupt that the resumed task raises ends the loop's run
    there, as it would from the task's own step; the loop then serves
    calls as before."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    out = subprocess.run([sys.executable, "-c", INTERRUPTED, api_account.api_key,
                          api_account.secret_key], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-4000:] + out.stdout[-4000:]
    said = [line for line in out.stderr.splitlines()
            if line.split(" ")[0] in ("slept", "interrupted", "served")]
    assert said == ["interrupted True", "served True"], out.stderr[-4000:]
