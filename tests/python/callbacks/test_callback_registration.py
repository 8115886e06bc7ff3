"""Registering callbacks on both clients: the setters' checks and the
threads they start, set_context and bind, the on_* decorators, what logout
and a thread that ends on its own leave behind, and the cycle a callback
that holds its client makes."""

from __future__ import annotations

import asyncio
import gc
import re
import threading
import weakref

import pytest

import velvona
from velvona import _core

from callback_drivers import AsyncDriver, BlockingDriver, wait_until
from subscribe_helpers import STOCK, TICK_STK, seq

Probe = _core._ClientProbe
SETTERS = ["set_event_callback", "set_session_down_callback", "set_order_callback",
           "set_on_quote_callback", "set_on_tick_stk_v1_callback", "set_on_tick_fop_v1_callback",
           "set_on_bidask_stk_v1_callback", "set_on_bidask_fop_v1_callback",
           "set_on_quote_stk_v1_callback", "set_on_quote_fop_v1_callback"]
STREAM_SETTERS = SETTERS[4:]
NOT_CALLABLE = "Callback must be callable"
NOT_ASYNC = "Callback must be an async function (defined with 'async def')"
NO_CONTEXT = "Context not set. Call set_context() before using bind=True"
DECORATOR_ARITY = "decorator expects exactly 1 argument (the callback function)"


def noop(*_):
    pass


async def anoop(*_):
    pass


def tick_of(client, router, **register):
    """The arguments of the first tick's call to a tick callback registered
    with `register` (bind)."""
    got = []
    client.call(lambda: client.api.set_on_tick_stk_v1_callback(
        client.cb(lambda *a: got.append(a)), **register))
    router.publish_stream("TickSTKv1", TICK_STK, 1)
    wait_until(lambda: got, what="a tick")
    client.call(client.api.clear_on_tick_stk_v1_callback)
    return got[0]


# setter, callback (None: this client's no-op), keywords, error, text
REFUSED = [
    ("set_event_callback", 42, {}, velvona.VelvonaTypeError, NOT_CALLABLE),
    ("set_on_tick_stk_v1_callback", "f", {}, velvona.VelvonaTypeError, NOT_CALLABLE),
    ("set_order_callback", None, {"bind": True}, TypeError, "unexpected keyword argument 'bind'"),
    ("set_on_tick_stk_v1_callback", None, {"bind": "yes"}, TypeError, "argument 'bind'"),
    ("set_on_tick_stk_v1_callback", None, {"bind": None}, TypeError, "argument 'bind'"),
    ("set_on_bidask_stk_v1_callback", None, {"bind": True}, velvona.VelvonaValueError, NO_CONTEXT),
]


@pytest.mark.parametrize("setter, cb, kw, error, text", REFUSED)
def test_a_refused_registration_stores_nothing_and_starts_nothing(client, setter, cb, kw, error,
                                                                  text):
    before = Probe.threads(client.api)
    with pytest.raises(error, match=re.escape(text)) as e:
        client.call(lambda: getattr(client.api, setter)(client.cb(noop) if cb is None else cb, **kw))
    if error is not TypeError:
        assert str(e.value) == text
    assert Probe.threads(client.api) == before
    client.logout()


def test_the_async_client_takes_only_async_functions_from_inside_a_loop(site_env, home,
                                                                        api_account):
    d = AsyncDriver()
    try:
        d.login(api_account)
        for cb in (noop, lambda t: None, velvona.Velvona):
            with pytest.raises(velvona.VelvonaTypeError) as e:
                d.call(lambda: d.api.set_event_callback(cb))
            assert str(e.value) == NOT_ASYNC
        with pytest.raises(RuntimeError, match="no running event loop"):
            d.api.set_order_callback(anoop)  # from this thread, where no loop runs
        assert Probe.threads(d.api) == 0
        d.logout()
    finally:
        d.close()


@pytest.mark.parametrize("setter", SETTERS)
def test_before_login_a_setter_raises_and_after_login_it_starts_its_thread(driver, api_account,
                                                                          setter):
    with pytest.raises(velvona.AuthError) as e:
        driver.call(lambda: getattr(driver.api, setter)(driver.cb(noop)))
    assert str(e.value) == "Not authenticated"
    assert Probe.threads(driver.api) == 0
    driver.login(api_account)
    driver.call(lambda: getattr(driver.api, setter)(driver.cb(noop)))
    assert Probe.threads(driver.api) == 1
    driver.logout()


# the registrations made after login -> handler threads started
THREADS = [
    (["set_event_callback", "set_session_down_callback", "set_event_callback"], 1),
    (["set_order_callback", "set_order_callback"], 1),
    (["set_on_quote_callback", "set_on_quote_callback"], 1),
    (["set_on_tick_stk_v1_callback"] * 3, 1),
    (["set_order_callback", "set_on_bidask_fop_v1_callback", "set_event_callback"], 3),
    (["set_on_tick_stk_v1_callback", "set_on_tick_fop_v1_callback",
      "set_on_tick_stk_v1_callback"], 2),
]


@pytest.mark.parametrize("setters, threads", THREADS)
def test_every_kind_starts_one_thread_per_login(client, api_account, setters, threads):
    for s in setters:
        client.call(lambda: getattr(client.api, s)(client.cb(noop)))
    assert Probe.threads(client.api) == threads
    # Logout ends them and clears the marks: the next login starts them anew
    # (a Velvona logs in once; a VelvonaAsync again and again).
    client.logout()
    assert Probe.threads(client.api) == 0
    if not client.async_:
        return
    client.login(api_account)
    for s in setters:
        client.call(lambda: getattr(client.api, s)(client.cb(noop)))
    assert Probe.threads(client.api) == threads
    client.logout()


def test_a_thousand_registrations_start_one_thread_and_the_last_callback_gets_the_ticks(
        client, router):
    client.subscribe(STOCK, "tick")
    calls = [[] for _ in range(1000)]
    for got in calls:
        client.call(lambda: client.api.set_on_tick_stk_v1_callback(client.cb(got.append)))
    assert Probe.threads(client.api) == 1
    router.publish_stream("TickSTKv1", TICK_STK, 20)
    wait_until(lambda: len(calls[-1]) == 20, what="the ticks at the last callback")
    assert [seq(m) for m in calls[-1]] == list(range(20))
    assert not any(calls[:-1])
    client.logout()
    assert Probe.threads(client.api) == 0


def test_clearers_return_none_and_leave_the_threads_running(client):
    client.call(lambda: client.api.set_order_callback(client.cb(noop)))
    for setter in SETTERS:
        clearer = setter.replace("set_", "clear_", 1)
        assert client.call(getattr(client.api, clearer)) is None
        assert client.call(getattr(client.api, clearer)) is None  # already empty
    assert Probe.threads(client.api) == 1
    client.logout()


def test_logout_empties_the_slots_and_the_context(client, router, api_account):
    got = []
    client.call(lambda: client.api.set_context("ctx"))
    client.call(lambda: client.api.set_on_tick_stk_v1_callback(client.cb(got.append)))
    client.logout()
    # The context is checked before the session: gone with the logout.
    with pytest.raises(velvona.VelvonaValueError, match=re.escape(NO_CONTEXT)):
        client.call(lambda: client.api.set_on_tick_stk_v1_callback(client.cb(noop), bind=True))
    if not client.async_:
        return
    client.login(api_account)
    client.subscribe(STOCK, "tick")
    rx = client.call(client.api.get_tick_stk_v1_receiver)
    if client.async_:
        rx = client.await_(lambda: rx)
    router.publish_stream("TickSTKv1", TICK_STK, 1)
    wait_until(lambda: rx.try_recv() is not None, what="the tick")
    assert got == [] and Probe.threads(client.api) == 0
    client.logout()


class Ctx:
    pass


def test_bind_passes_the_context_held_when_the_callback_was_registered(client, router):
    client.subscribe(STOCK, "tick")
    a, b = Ctx(), Ctx()
    client.call(lambda: client.api.set_context(a))
    ctx, tick = tick_of(client, router, bind=True)
    assert ctx is a and isinstance(tick, velvona.TickSTKv1)
    [tick] = tick_of(client, router)  # bind false: the message alone
    assert isinstance(tick, velvona.TickSTKv1)
    # A callback bound to a keeps a; binding again takes b.
    got = []
    client.call(lambda: client.api.set_on_tick_stk_v1_callback(
        client.cb(lambda c, t: got.append(c)), True))
    client.call(lambda: client.api.set_context(b))
    router.publish_stream("TickSTKv1", TICK_STK, 1)
    wait_until(lambda: got, what="a tick")
    assert got == [a]
    client.call(client.api.clear_on_tick_stk_v1_callback)
    assert tick_of(client, router, bind=True)[0] is b
    client.call(lambda: client.api.set_context(0))  # a false value is a context too
    assert tick_of(client, router, bind=True)[0] == 0
    client.call(lambda: client.api.set_context(None))
    with pytest.raises(velvona.VelvonaValueError) as e:
        client.call(lambda: client.api.set_on_tick_stk_v1_callback(client.cb(noop), bind=True))
    assert str(e.value) == NO_CONTEXT
    client.logout()


def test_callback_style_decorators_register_bare_or_called(client):
    events = []

    def on_event(*a):
        events.append(a)

    f = client.cb(on_event)
    assert client.call(lambda: client.api.on_event(f)) is f  # registered at once
    assert Probe.threads(client.api) == 1
    for make in (lambda: client.api.on_order(), lambda: client.api.on_order(None)):
        deco = client.call(make)
        assert deco.__name__ == "on_order"
        assert Probe.threads(client.api) == 1  # nothing registered yet
    g = client.cb(noop)
    assert client.call(lambda: deco(g)) is g
    assert Probe.threads(client.api) == 2
    Probe.push_session_event(client.api, 16, 0, "via decorator")
    wait_until(lambda: any(e[2] == "via decorator" for e in events), what="the event")
    client.logout()


def test_bind_style_decorators_take_bind_and_return_the_function(client, router):
    client.subscribe(STOCK, "tick")
    client.call(lambda: client.api.set_context("ctx"))
    got = []
    f = client.cb(lambda *a: got.append(a))
    deco = client.call(lambda: client.api.on_tick_stk_v1(bind=True))
    assert deco.__name__ == "on_tick_stk_v1"
    assert client.call(lambda: deco(f)) is f
    router.publish_stream("TickSTKv1", TICK_STK, 1)
    wait_until(lambda: got, what="a tick")
    assert got[0][0] == "ctx"
    # Without parentheses the function lands in `bind`.
    with pytest.raises(TypeError, match="argument 'bind'"):
        client.call(lambda: client.api.on_tick_stk_v1(f))
    client.logout()


@pytest.mark.parametrize("args, kwargs", [((), {}), ((noop, noop), {}), ((), {"callback": noop})])
def test_a_decorator_takes_exactly_one_positional_argument(client, args, kwargs):
    deco = client.call(client.api.on_quote)
    with pytest.raises(velvona.VelvonaTypeError) as e:
        deco(*args, **kwargs)
    assert str(e.value) == DECORATOR_ARITY
    assert Probe.threads(client.api) == 0
    # Extra keywords beside the one function are ignored.
    f = client.cb(noop)
    assert client.call(lambda: deco(f, ignored=1)) is f
    assert Probe.threads(client.api) == 1
    client.logout()


def test_a_decorator_refused_by_the_setter_raises_its_error(client):
    deco = client.call(client.api.on_tick_fop_v1)
    with pytest.raises(velvona.VelvonaTypeError) as e:
        client.call(lambda: deco(42))
    assert str(e.value) == NOT_CALLABLE
    client.logout()


def test_a_handler_thread_whose_channel_ends_lets_the_next_registration_start_another(driver,
                                                                                     logs):
    """A stand-in session has no order-event channel: each thread ends at
    once, and must not leave the kind marked as running."""
    _core._ClientProbe.install(driver.api, [])
    line = "Order event async sender disconnected" if driver.async_ else \
        "Order event sender disconnected"
    ended = lambda: [m for _, _, m in logs() if m == line]  # noqa: E731
    for n in (1, 2):
        driver.call(lambda: driver.api.set_order_callback(driver.cb(noop)))
        wait_until(lambda: len(ended()) == n, what=f"thread {n} to end")


def test_the_async_start_step_lets_other_threads_run_while_it_waits(site_env, home, api_account):
    d = AsyncDriver()
    try:
        d.login(api_account)
        ticks = []
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks.append(1)
                stop.wait(0.002)

        async def register_while_locked():
            hold = asyncio.ensure_future(Probe.hold_write_lock(d.api, 300))
            await asyncio.sleep(0.05)  # the write lock is held now
            t = threading.Thread(target=count)
            t.start()
            before = len(ticks)
            d.api.set_order_callback(anoop)  # waits for the lock on this thread
            during = len(ticks) - before
            await hold
            stop.set()
            t.join()
            return during
        assert asyncio.run_coroutine_threadsafe(register_while_locked(), d.loop).result(10) > 0
        assert Probe.threads(d.api) == 1
        d.logout()
    finally:
        d.close()


class Holder:
    """Keeps its client; its bound method is the client's callback."""

    def __init__(self, driver):
        self.api = driver.api
        self.ticks = []
        handler = self.on_tick_async if driver.async_ else self.on_tick
        driver.call(lambda: self.api.set_on_tick_stk_v1_callback(handler))
        driver.call(lambda: self.api.set_event_callback(
            self.on_event_async if driver.async_ else self.on_event))

    def on_tick(self, tick):
        self.ticks.append(seq(tick))

    async def on_tick_async(self, tick):
        self.ticks.append(seq(tick))

    def on_event(self, *a):
        pass

    async def on_event_async(self, *a):
        pass


@pytest.mark.parametrize("make", [BlockingDriver, AsyncDriver], ids=["blocking", "async"])
def test_gc_frees_a_client_whose_callback_holds_it_and_its_threads_end(site_env, home,
                                                                       api_account, make):
    d = make()
    d.login(api_account)
    holder = Holder(d)
    assert Probe.threads(d.api) == 2
    owners = Probe.shared_watch(d.api)
    assert owners() == 3  # the client and its two handler threads
    gone = weakref.ref(holder)
    del holder
    d.api = None

    def collected():
        # A pass may only clear weak references and run finalizers (a task
        # of a callback still pending on the loop); a later one frees.
        gc.collect()
        return owners() == 0
    # The loop still runs, so the tasks of callbacks already handed to it end.
    wait_until(collected, what="the client to be collected and its threads to end")
    assert gone() is None
    d.close()


# setter -> the kind's module in the log target, the name its ending line
# gives it
ENDS = {"set_event_callback": ("event", "Event"),
        "set_session_down_callback": ("event", "Event"),
        "set_order_callback": ("order", "Order event"),
        "set_on_quote_callback": ("quote", "Quote"),
        "set_on_tick_stk_v1_callback": ("tick_stk", "Tick STK"),
        "set_on_tick_fop_v1_callback": ("tick_fop", "Tick FOP"),
        "set_on_bidask_stk_v1_callback": ("bidask_stk", "BidAsk STK"),
        "set_on_bidask_fop_v1_callback": ("bidask_fop", "BidAsk FOP"),
        "set_on_quote_stk_v1_callback": ("quote_stk", "Quote STK"),
        "set_on_quote_fop_v1_callback": ("quote_fop", "Quote FOP")}


@pytest.mark.parametrize("setter", SETTERS)
def test_a_thread_whose_senders_are_gone_says_so_at_info_under_its_kinds_target(driver, logs,
                                                                                setter):
    """A stand-in session's channels have no senders: the thread the
    registration starts ends at once with its kind's line."""
    _core._ClientProbe.install(driver.api, [])
    driver.call(lambda: getattr(driver.api, setter)(driver.cb(noop)))
    module, name = ENDS[setter]
    mode = "async " if driver.async_ else ""
    handlers = "async_handlers" if driver.async_ else "handlers"
    line = (f"_core::api::stream::{handlers}::{module}", f"{name} {mode}sender disconnected")
    wait_until(lambda: line in [(t, m) for _, t, m in logs()], what="the thread to end")
    assert [(lvl, t, m) for lvl, t, m in logs() if "disconnected" in m] == [("INFO",) + line]
