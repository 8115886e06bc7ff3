"""Awaited calls of VelvonaAsync: many in flight on one loop, a task cancelled
with its reply on the way, and one client awaited from two loops at once."""

from __future__ import annotations

import asyncio
import threading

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
