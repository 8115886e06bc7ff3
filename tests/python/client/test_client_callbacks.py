"""Session methods, callback mode and logout bookkeeping over a scripted
stand-in session (no broker): what reaches `cb`, what is logged, when
logout refuses, and the error each scripted failure becomes."""

from __future__ import annotations

import asyncio
import gc
import os
import threading
import time

import pytest

import velvona
from velvona import _core
from client_helpers import F1, H1, S1, S2, USAGE, account, wait_until

Probe = _core._ClientProbe
TIMEOUT_DEBUG = ('Session { source: RequestTimeout { topic: "api/v1/auth/usage", '
                 'timeout_ms: 5000, corr_id: "c1" } }')


def usage_tuple(u):
    return (u.connections, u.bytes, u.limit_bytes, u.remaining_bytes)


def errors(logs):
    return [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]


def test_usage_out_shows_its_values(blocking, scripted):
    scripted(blocking, usage=(-1, 2**40, 3, 4))
    u = blocking.usage()
    assert usage_tuple(u) == (-1, 2**40, 3, 4)
    assert repr(u) == str(u) == \
        "UsageOut(connections=-1, bytes=1099511627776, limit_bytes=3, remaining_bytes=4)"
    with pytest.raises(AttributeError):
        u.bytes = 1


@pytest.mark.parametrize("timeout", [None, 1, 5000])
def test_blocking_usage_with_a_nonzero_timeout_answers_and_never_calls_cb(blocking, scripted,
                                                                          timeout):
    scripted(blocking)
    called = []
    u = blocking.usage(timeout=timeout, cb=called.append)
    assert usage_tuple(u) == USAGE
    time.sleep(0.05)
    assert called == [] and Probe.threads(blocking) == 0


def test_callback_mode_returns_an_empty_holder_then_fills_it_and_calls_cb(blocking, scripted,
                                                                         logs):
    scripted(blocking, delay_ms=200)
    got = []
    u = blocking.usage(timeout=0, cb=got.append)
    assert usage_tuple(u) == (0, 0, 0, 0)
    wait_until(lambda: got, what="the callback")
    assert got == [u] and got[0] is u
    assert usage_tuple(u) == USAGE
    assert errors(logs) == []


def test_callback_mode_without_cb_still_fills_the_holder(blocking, scripted):
    scripted(blocking, delay_ms=50)
    u = blocking.usage(timeout=0)
    wait_until(lambda: u.connections == USAGE[0], what="the reply")
    assert usage_tuple(u) == USAGE


def test_a_raising_cb_is_logged_once_and_later_calls_work(blocking, scripted, logs):
    scripted(blocking)

    def bad(_):
        raise ValueError("x")

    blocking.usage(timeout=0, cb=bad)
    wait_until(lambda: errors(logs), what="the log line")
    wait_until(lambda: Probe.session_refs(blocking) == 1, what="the worker's end")
    [(target, message)] = errors(logs)
    assert target == "_core::api::auth::usage"
    head = ("Usage callback error: PyErr { type: <class 'ValueError'>, value: ValueError('x'), "
            'traceback: Some("Traceback (most recent call last):\\n  File \\"')
    assert message.startswith(head), message
    assert message.endswith('in bad\\n    raise ValueError(\\"x\\")\\n") }')
    got = []
    blocking.usage(timeout=0, cb=got.append)
    wait_until(lambda: got, what="the second callback")


def test_a_cb_that_is_not_callable_is_a_callback_error(blocking, scripted, logs):
    scripted(blocking)
    blocking.usage(timeout=0, cb=42)
    wait_until(lambda: errors(logs), what="the log line")
    assert errors(logs) == [("_core::api::auth::usage",
                             "Usage callback error: PyErr { type: <class 'TypeError'>, value: "
                             "TypeError(\"'int' object is not callable\"), traceback: None }")]


def test_a_failed_request_in_callback_mode_logs_and_leaves_the_holder_empty(blocking, scripted,
                                                                            logs):
    scripted(blocking, error="timeout")
    got = []
    u = blocking.usage(timeout=0, cb=got.append)
    wait_until(lambda: errors(logs), what="the log line")
    assert errors(logs) == [("_core::api::auth::usage", "Usage request failed: " + TIMEOUT_DEBUG)]
    wait_until(lambda: Probe.session_refs(blocking) == 1, what="the worker's end")
    assert got == [] and usage_tuple(u) == (0, 0, 0, 0)


def test_finished_workers_are_pruned_on_the_next_push(blocking, scripted):
    scripted(blocking)
    done = []
    # The callbacks hold their workers until all ten are pushed: a worker
    # that finished sooner would be pruned by a later push of the ten.
    pushed = threading.Event()

    def held(result):
        pushed.wait(30)
        done.append(result)

    for _ in range(10):
        blocking.usage(timeout=0, cb=held)
    assert Probe.threads(blocking) == 10
    pushed.set()
    wait_until(lambda: len(done) == 10 and Probe.session_refs(blocking) == 1, what="ten workers")
    # Each sets its finished flag as its very last step, after its delivery
    # and its session reference are gone.
    wait_until(lambda: Probe.running_workers(blocking) == 0, what="ten finished flags")
    assert Probe.threads(blocking) == 10
    blocking.usage(timeout=0, cb=done.append)
    assert Probe.threads(blocking) == 1


def worker_tids(before):
    """The threads of the process that were not there `before`."""
    return set(os.listdir("/proc/self/task")) - before


@pytest.mark.parametrize("end", ["logout", "drop"])
def test_logout_or_drop_ends_a_worker_that_waits_for_a_reply_that_never_comes(
        site_env, home, scripted, logs, end):
    # A lost trade subscription reply: its worker would wait a day.
    api = scripted(velvona.Velvona(), drop=True)
    before = set(os.listdir("/proc/self/task"))
    got = []
    assert Probe.subscribe_trade_cb(api, S1, timeout=0, cb=got.append) is None
    wait_until(lambda: Probe.session_refs(api) > 1, what="the worker's wait")
    [worker] = worker_tids(before)
    started = time.monotonic()
    if end == "logout":
        assert api.logout() is None
        assert Probe.threads(api) == 0
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            api.usage()
    else:
        del api
        gc.collect()
    assert time.monotonic() - started < 2
    # Joined: its thread has ended. The kernel lets a joined thread's entry
    # go a moment after the join returns (the join wakes when the thread
    # clears its id, before the thread is reaped), so that is waited for.
    wait_until(lambda: worker not in os.listdir("/proc/self/task"), timeout=2,
               what="the joined worker's thread to leave the process")
    # Nothing from the worker (the library client's own end may say a word).
    assert got == [] and [line for line in logs() if line[1].startswith("_core")] == []


def test_logout_lets_a_worker_that_already_reports_finish(blocking, scripted, logs):
    scripted(blocking)
    in_cb, release, got = threading.Event(), threading.Event(), []

    def cb(u):
        in_cb.set()
        release.wait(5)
        got.append(u)
    blocking.usage(timeout=0, cb=cb)
    assert in_cb.wait(5)
    threading.Timer(0.2, release.set).start()
    assert blocking.logout() is None
    assert len(got) == 1 and usage_tuple(got[0]) == USAGE
    assert errors(logs) == []


def test_a_reply_later_than_the_methods_default_reaches_cb(blocking, scripted, logs):
    # The probe call's default is 300 ms; callback mode waits for the reply.
    scripted(blocking, delay_ms=700)
    got = []
    assert Probe.subscribe_trade_cb(blocking, S1, timeout=0, cb=got.append) is None
    wait_until(lambda: got, what="the callback")
    wait_until(lambda: Probe.session_refs(blocking) == 1, what="the worker's end")
    assert got == [True] and errors(logs) == []
    assert blocking.logout() is None


def test_a_cb_that_logs_out_on_its_own_worker_thread(blocking, scripted, logs):
    # Another worker still waits (for a reply that never comes): the logout
    # made from cb ends it, and does not wait for its own thread.
    scripted(blocking, drop=True)
    waiting = []
    Probe.subscribe_trade_cb(blocking, S1, timeout=0, cb=waiting.append)
    outcome = []

    def cb(_):
        try:
            outcome.append(blocking.logout())
        except Exception as e:  # noqa: BLE001 - what the logout raised is the result
            outcome.append(e)
    blocking.usage(timeout=0, cb=cb)
    wait_until(lambda: outcome, what="the logout in cb")
    assert outcome == [None]
    with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
        blocking.usage()
    assert waiting == [] and errors(logs) == []
    assert Probe.threads(blocking) == 0


def test_a_described_call_with_a_callback_mode_answers_blocking_or_through_cb(blocking,
                                                                             scripted):
    scripted(blocking)
    assert Probe.subscribe_trade_cb(blocking, S1) is True
    assert Probe.subscribe_trade_cb(blocking, S1, timeout=None, cb=print) is True
    got = []
    assert Probe.subscribe_trade_cb(blocking, S1, timeout=0, cb=got.append) is None
    wait_until(lambda: got, what="the callback")
    assert got == [True]


def test_dropping_the_last_reference_inside_its_own_callback(site_env, home, scripted):
    box = [scripted(velvona.Velvona())]
    done = threading.Event()

    def cb(_):
        box.clear()  # the worker's own reference to cb is all that is left
        done.set()

    box[0].usage(timeout=0, cb=cb)
    assert done.wait(5)
    time.sleep(0.2)  # the teardown runs on the worker thread after cb returns
    api = scripted(velvona.Velvona())
    assert usage_tuple(api.usage()) == USAGE


@pytest.mark.parametrize("script, exc, message", [
    ("401", velvona.TokenError, "StatusCode: 401, Detail: scripted failure"),
    ("503", velvona.SystemMaintenance, "StatusCode: 503, Detail: scripted failure"),
    ("500", velvona.ServerError,
     "{ctx}: request api/v1/auth/usage code: 500, detail: scripted failure"),
    ("timeout", velvona.VelvonaTimeoutError,
     "Timeout Topic: api/v1/auth/usage, Corr: c1, Timeout: 5000ms"),
    ("connect", velvona.VelvonaConnectionError, "{ctx}: connection error"),
])
@pytest.mark.parametrize("method", ["usage", "subscribe_trade", "unsubscribe_trade"])
def test_request_failures_become_their_exceptions(blocking, scripted, script, exc, message,
                                                  method):
    scripted(blocking, error=script)
    args = () if method == "usage" else (S1,)
    with pytest.raises(exc) as e:
        getattr(blocking, method)(*args)
    assert e.value.args == (message.format(ctx=method),)

    async def main():
        client = scripted(velvona.VelvonaAsync(), error=script)
        with pytest.raises(exc) as e:
            await getattr(client, method)(*args)
        assert e.value.args == (message.format(ctx=method),)
    asyncio.run(main())


def test_default_accounts_and_their_setter(blocking, scripted):
    scripted(blocking, accounts=[F1, S1, S2, H1])
    assert blocking.stock_account.account_id == "S1"
    assert blocking.futopt_account.account_id == "F1"
    assert blocking.set_default_account(S2) is None
    assert blocking.stock_account.account_id == "S2"
    assert blocking.futopt_account.account_id == "F1"
    blocking.set_default_account(H1)
    assert (blocking.stock_account.account_id, blocking.futopt_account.account_id) == ("S2", "F1")
    stranger = account("F", "not-in-the-list")
    blocking.set_default_account(stranger)
    assert blocking.futopt_account.account_id == "not-in-the-list"


def test_only_intl_accounts_leave_both_defaults_empty(blocking, scripted):
    scripted(blocking, accounts=[H1])
    assert blocking.stock_account is None and blocking.futopt_account is None


def test_list_accounts_returns_fresh_copies(blocking, scripted):
    scripted(blocking, accounts=[F1, S1])
    a, b = blocking.list_accounts(), blocking.list_accounts()
    assert a is not b and a[0] is not b[0]
    assert [x.account_id for x in a] == [x.account_id for x in b] == ["F1", "S1"]


def test_trade_subscription_reports_the_broker_flag(blocking, scripted):
    scripted(blocking)
    assert blocking.subscribe_trade(S1) is True
    assert blocking.unsubscribe_trade(S1, timeout=0) is False


def test_logout_failure_still_ends_the_session(blocking, scripted):
    scripted(blocking, logout_error="timeout")
    with pytest.raises(velvona.VelvonaTimeoutError):
        blocking.logout()
    with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
        blocking.list_accounts()


def test_velvona_login_after_the_client_was_taken(blocking, scripted):
    scripted(blocking)  # a stand-in session takes the place of the login
    with pytest.raises(RuntimeError) as e:
        blocking.login("key", "secret")
    assert str(e.value) == "Client not initialized"


# --- the asyncio client


def test_async_session_methods(scripted):
    async def main():
        client = scripted(velvona.VelvonaAsync(), accounts=[F1, S1, S2, H1])
        assert usage_tuple(await client.usage()) == USAGE
        assert [a.account_id for a in await client.list_accounts()] == ["F1", "S1", "S2", "H1"]
        assert client.stock_account.account_id == "S1"
        client.set_default_account(S2)
        assert client.stock_account.account_id == "S2"
        assert await client.subscribe_trade(S1) is True
        assert await client.logout() is None
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            await client.usage()
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            await client.logout()
    asyncio.run(main())


@pytest.mark.parametrize("member", [
    lambda c: c.stock_account,
    lambda c: c.futopt_account,
    lambda c: c.set_default_account(S1),
])
def test_async_immediate_members_are_busy_while_a_writer_holds_the_lock(scripted, member):
    async def main():
        client = scripted(velvona.VelvonaAsync())
        holder = asyncio.ensure_future(Probe.hold_write_lock(client, 300))
        await asyncio.sleep(0.1)
        with pytest.raises(RuntimeError) as e:
            member(client)
        assert str(e.value) == "Client is busy"
        # An awaitable method waits for the writer instead of failing.
        started = time.monotonic()
        assert usage_tuple(await client.usage()) == USAGE
        assert time.monotonic() - started > 0.1
        await holder
        member(client)
    asyncio.run(main())


def test_async_login_holds_the_lock_only_to_store_the_session(site_env, home):
    # A login that fails leaves the stored value and the lock alone.
    async def main():
        client = velvona.VelvonaAsync()
        task = asyncio.ensure_future(client.login("NOSUCHKEY0000", "1" * 44, fetch_contract=False))
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            client.stock_account
        with pytest.raises(velvona.VelvonaError):
            await task
    asyncio.run(main())


def test_async_logout_refuses_while_another_call_runs(scripted):
    async def main():
        client = scripted(velvona.VelvonaAsync(), delay_ms=400)
        pending = asyncio.ensure_future(client.usage())
        await asyncio.sleep(0.1)
        with pytest.raises(RuntimeError) as e:
            await client.logout()
        assert str(e.value) == \
            "Cannot logout: concurrent API call(s) still in progress, please retry"
        assert usage_tuple(await pending) == USAGE
        assert await client.logout() is None
    asyncio.run(main())


def test_cancelling_an_awaitable_ends_its_operation(scripted):
    async def main():
        client = scripted(velvona.VelvonaAsync(), delay_ms=30000)
        pending = asyncio.ensure_future(client.usage())
        await asyncio.sleep(0.1)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        # The cancelled operation let go of the session: logout goes through.
        deadline = time.monotonic() + 5
        while True:
            try:
                assert await client.logout() is None
                break
            except RuntimeError:
                assert time.monotonic() < deadline, "the cancelled call still holds the session"
                await asyncio.sleep(0.05)
    asyncio.run(main())


def test_awaitables_complete_in_the_callers_context(scripted):
    import contextvars
    var = contextvars.ContextVar("var", default="unset")

    async def main():
        client = scripted(velvona.VelvonaAsync())
        var.set("caller")
        fut = client.usage()
        seen = []
        fut.add_done_callback(lambda f: seen.append(var.get()))
        await fut
        await asyncio.sleep(0)
        assert seen == ["caller"]
    asyncio.run(main())


def test_a_blocking_call_that_waits_keeps_its_shared_borrow_of_the_client(blocking, scripted):
    """While a blocking call waits for its reply, the client's exclusive
    methods fail at once; its shared ones, and the decorators that take no
    borrow, still run."""
    api = scripted(blocking, delay_ms=2000)
    waiting = threading.Thread(target=api.usage)
    waiting.start()
    try:
        wait_until(lambda: _core._ClientProbe.session_refs(api) > 1, what="the call's wait")
        for name, call in [("set_order_callback", lambda: api.set_order_callback(print)),
                           ("clear_event_callback", api.clear_event_callback),
                           ("login", lambda: api.login("k", "s")),
                           ("fetch_contracts", api.fetch_contracts),
                           ("on_order(f)", lambda: api.on_order(print))]:
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                call()
        assert [a.account_id for a in api.list_accounts()] == ["F1", "S1", "S2", "H1"]
        assert callable(api.on_order()) and callable(api.on_tick_stk_v1())
        api.set_context(1)
    finally:
        waiting.join()
    api.set_order_callback(print)
