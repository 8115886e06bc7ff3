"""The order methods of both clients against the local router's exchange:
the request bytes (checked against msgpack's own encoding), every method in
the blocking, callback and asyncio modes, rejections, time-outs, the trade
cache's rules and the refusals made before anything is sent."""

from __future__ import annotations

import asyncio
import math
import re
import threading
import time

import msgpack
import pytest

import velvona
from localrouter.broker import orders as broker_orders
from localrouter.broker.core import ReplyFault
from localrouter.broker.fixtures import account as account_record, make_api_account
from velvona import _core

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

O = "api/v1/order/"
PAPER = "api/v1/paper/"
STOCK_ACCOUNT = {"account_type": "S", "person_id": "A123456789", "broker_id": "9A95",
                 "account_id": "0001234", "signed": True, "username": "Test User"}
FUTURES_ACCOUNT = {"account_type": "F", "person_id": "A123456789", "broker_id": "F002000",
                   "account_id": "1234567", "signed": True, "username": "Test User"}
CONTRACT = {"security_type": "STK", "exchange": "TSE", "code": "2330"}


def contract(code="2330"):
    return velvona.BaseContract(velvona.SecurityType.STK, velvona.Exchange.TSE, code)


def stock(price=580.0, qty=1, **kw):
    return velvona.StockOrder(velvona.Action.Buy, price, qty, velvona.StockPriceType.LMT,
                              velvona.OrderType.ROD, **kw)


def futures(price=18000.0, qty=1, **kw):
    return velvona.FuturesOrder(velvona.Action.Sell, price, qty, velvona.FuturesPriceType.LMT,
                                velvona.OrderType.ROD, **kw)


def combo():
    return velvona.ComboContract([
        velvona.ComboBase(velvona.Action.Buy, velvona.SecurityType.OPT, velvona.Exchange.TAIFEX,
                          "TXO18000L6"),
        velvona.ComboBase(velvona.Action.Sell, velvona.SecurityType.OPT, velvona.Exchange.TAIFEX,
                          "TXO18100L6", strike_price=18100.0, option_right="C")])


def received(broker, topic):
    return [r for r in broker.requests if r.topic == topic]


def last(broker, topic):
    return received(broker, topic)[-1]


def packed(req, record):
    """What the request should have been: "token" first, then the record."""
    return msgpack.packb({"token": req.payload["token"], **record})


def wait_for(cond, what):
    for _ in range(2000):
        if cond():
            return
        time.sleep(0.005)
    raise AssertionError(f"never happened: {what}")


class Mode:
    """Calls a method of a client in one of the three modes and gives back
    what the caller finally holds."""

    def __init__(self, name, client):
        self.name, self.client = name, client

    @property
    def api(self):
        return self.client.api if self.name == "asyncio" else self.client

    def __call__(self, method, *args, **kwargs):
        if self.name == "asyncio":
            return self.client.run(getattr(self.client.api, method), *args, **kwargs)
        fn = getattr(self.client, method)
        if self.name == "blocking" or method in ("list_trades", "list_combotrades"):
            return fn(*args, **kwargs)
        done, got = threading.Event(), []

        def cb(result):
            got.append(result)
            done.set()
        placeholder = fn(*args, timeout=0, cb=cb, **kwargs)
        assert done.wait(20), method
        # The object returned at once is the one the worker filled.
        assert got[0] is placeholder
        return got[0]


@pytest.fixture(params=["blocking", "callback", "asyncio"])
def mode(request, login):
    return Mode(request.param, login("async" if request.param == "asyncio" else "blocking"))


def test_every_order_method_in_every_mode(mode, broker):
    placed = mode("place_order", contract(), stock())
    assert (type(placed).__name__, placed.contract.code, placed.status.status) == (
        "Trade", "2330", velvona.OrderStatus.PendingSubmit)
    oid = placed.order.id
    assert [t.order.id for t in mode("list_trades")] == [oid]

    updated = mode("update_order", placed, price=585.0, qty=2)
    assert (updated.order.price, updated.order.quantity) == (585.0, 2)
    assert (placed.order.price, placed.order.quantity) == (580.0, 1)  # the argument is untouched
    assert [last(broker, O + t).payload["order"]["id"] for t in ("update_price", "update_qty")] == \
        [oid, oid]

    [by_account] = mode("update_status", mode.api.stock_account)
    assert by_account.status.status == velvona.OrderStatus.Submitted
    [by_trade] = mode("update_status", trade=placed)
    assert by_trade.order.id == oid and last(broker, O + "update_status").payload["seqno"] == \
        placed.order.seqno

    # Cancel hands back the trade as the cache held it; the broker has it
    # cancelled, which the next status query shows.
    cancelled = mode("cancel_order", placed)
    assert cancelled.status.status == velvona.OrderStatus.Submitted
    [after] = mode("update_status", mode.api.stock_account)
    assert after.status.status == velvona.OrderStatus.Cancelled
    assert after.status.cancel_quantity == 2

    ct = mode("place_comboorder", combo(), futures())
    assert (type(ct).__name__, len(ct.contract.legs)) == ("ComboTrade", 2)
    assert [c.order.id for c in mode("list_combotrades")] == [ct.order.id]
    [status] = mode("update_combostatus")
    assert status.status.status == velvona.OrderStatus.PendingSubmit
    assert mode("cancel_comboorder", ct).order.id == ct.order.id
    assert last(broker, O + "cancel_comboorder").payload["order"]["account"] == FUTURES_ACCOUNT


def test_requests_are_the_records_msgpack_writes(login, broker):
    api = login()
    t = api.place_order(contract(), stock(price=100.0, qty=1000, order_lot=velvona.StockOrderLot.Odd,
                                          custom_field="x1"))
    req = last(broker, O + "place_order")
    ca = req.payload["order"]["ca"]
    assert ca  # signed for the account's person
    assert req.raw == packed(req, {"contract": CONTRACT, "order": {
        "action": "Buy", "price": 100.0, "quantity": 1000, "price_type": "LMT",
        "order_type": "ROD", "order_lot": "Odd", "custom_field": "x1", "account": STOCK_ACCOUNT,
        "ca": ca}})
    sent = {"id": t.order.id, "seqno": t.order.seqno, "ordno": t.order.ordno, "action": "Buy",
            "price": 100.0, "quantity": 1000, "order_type": "ROD", "price_type": "LMT",
            "custom_field": "x1", "account": STOCK_ACCOUNT}
    api.update_order(t, price=101.0, qty=500)
    req = last(broker, O + "update_price")
    assert req.raw == packed(req, {"contract": CONTRACT, "order": {**sent, "ca": req.payload["order"]["ca"]},
                                   "price": 101.0})
    req = last(broker, O + "update_qty")
    assert req.raw == packed(req, {"contract": CONTRACT, "order": {
        **sent, "price": 101.0, "ca": req.payload["order"]["ca"]}, "quantity": 500})
    api.update_status(trade=t)
    req = last(broker, O + "update_status")
    assert req.raw == packed(req, {"account": STOCK_ACCOUNT, "seqno": t.order.seqno})
    api.update_status(api.stock_account)
    req = last(broker, O + "update_status")
    assert req.raw == packed(req, {"account": STOCK_ACCOUNT})

    api.place_order(velvona.BaseContract(velvona.SecurityType.FUT, velvona.Exchange.TAIFEX, "TXFL6",
                                         target_code="TXF"), futures(octype=velvona.FuturesOCType.Auto))
    req = last(broker, O + "place_order")
    assert req.raw == packed(req, {
        "contract": {"security_type": "FUT", "exchange": "TAIFEX", "code": "TXFL6", "target_code": "TXF"},
        "order": {"action": "Sell", "price": 18000.0, "quantity": 1, "price_type": "LMT",
                  "order_type": "ROD", "octype": "Auto", "account": FUTURES_ACCOUNT,
                  "ca": req.payload["order"]["ca"]}})

    ct = api.place_comboorder(combo(), futures())
    req = last(broker, O + "place_comboorder")
    legs = [{"action": "Buy", "security_type": "OPT", "exchange": "TAIFEX", "code": "TXO18000L6"},
            {"action": "Sell", "security_type": "OPT", "exchange": "TAIFEX", "code": "TXO18100L6",
             "strike_price": 18100.0, "option_right": "C"}]
    assert req.raw == packed(req, {"combocontract": {"legs": legs}, "order": {
        "action": "Sell", "price": 18000.0, "quantity": 1, "price_type": "LMT", "order_type": "ROD",
        "account": FUTURES_ACCOUNT, "ca": req.payload["order"]["ca"]}})
    api.cancel_comboorder(ct)
    req = last(broker, O + "cancel_comboorder")
    assert list(req.payload) == ["token", "contract", "order"]
    assert req.payload["contract"] == {"legs": legs}
    api.update_combostatus()
    req = last(broker, O + "update_combostatus")
    assert req.raw == packed(req, {"account": FUTURES_ACCOUNT})


def test_simulation_uses_the_paper_topics_with_an_empty_signature(login, broker):
    api = login(simulation=True, ca=False)
    t = api.place_order(contract(), stock())
    req = last(broker, PAPER + "place_order")
    assert req.payload["order"]["ca"] == ""
    api.update_order(t, qty=3)
    assert last(broker, PAPER + "update_qty").payload["quantity"] == 3
    api.cancel_order(t)
    assert [x.status.status for x in api.update_status(api.stock_account)] == [
        velvona.OrderStatus.Cancelled]
    assert not [r for r in broker.requests if r.topic.startswith(O)]
    with pytest.raises(velvona.ServerError) as e:
        api.place_comboorder(combo(), futures())
    assert e.value.args == (
        "place_comboorder error: Combo orders are not available in paper/simulation mode",)


@pytest.mark.parametrize("fault, raised, message", [
    ({"status": 400, "detail": "Insufficient balance"}, velvona.ServerError,
     r"place_order: request #P2P/localrouter/\S+ code: 400, detail: Insufficient balance"),
    ({"status": 503, "detail": "closed"}, velvona.SystemMaintenance,
     "StatusCode: 503, Detail: closed"),
    ({"drop": True}, velvona.VelvonaTimeoutError,
     r"Timeout Topic: api/v1/order/place_order, Corr: \S+, Timeout: 300ms"),
])
def test_a_refused_or_unanswered_order_raises_and_caches_nothing(router, login, broker, fault,
                                                                 raised, message):
    api = login()
    router.call(broker.script, O + "place_order", ReplyFault(**fault))
    with pytest.raises(raised) as e:
        api.place_order(contract(), stock(), timeout=300)
    assert re.fullmatch(message, e.value.args[0]), e.value.args
    assert api.list_trades() == []


TRADE_ORDER = {"id": "i", "seqno": "s", "ordno": "o", "action": "Buy", "price": 580.0, "quantity": 1}
TRADE_STATUS = {"id": "i", "status": "PendingSubmit"}


def trade_reply(**parts):
    return {"contract": CONTRACT, "order": TRADE_ORDER, "status": TRADE_STATUS, **parts}


# The trade a placement answers with, read by its records' rules: by name,
# by integer key or by position, the optional tail left off, and the failure
# texts naming the record or the field.
@pytest.mark.parametrize("response, outcome", [
    (trade_reply(order=["i", "s", "o", "Buy", 580, 1], status={"id": "i", "status": 7}),
     lambda t: (t.order.price, t.status.status) == (580.0, velvona.OrderStatus.Submitted)),
    ({3: "passed over", 2: TRADE_STATUS, 1: dict(TRADE_ORDER, action=1), 0: CONTRACT},
     lambda t: t.order.action == velvona.Action.Sell),
    (trade_reply(order=["i", "s", "o", "Buy", 580]),
     "invalid length 5, expected struct OrderResult with 11 elements"),
    (trade_reply(order=["i", "s", "o", "Buy", 580, 1, "ROD", "LMT", "", STOCK_ACCOUNT, "", "x"]),
     "array had incorrect length, expected 11"),
    (trade_reply(order=dict(TRADE_ORDER, ca=None)), "invalid type: unit value, expected a string"),
    (trade_reply(order=dict(TRADE_ORDER, action=2)),
     "invalid value: integer `2`, expected variant index 0 <= i < 2"),
    (trade_reply(order=dict(TRADE_ORDER, action="buy")),
     "unknown variant `buy`, expected `Buy` or `Sell`"),
    (trade_reply(order=dict(TRADE_ORDER, quantity=1.0)),
     "invalid type: floating point `1.0`, expected i32"),
    (trade_reply(status=dict(TRADE_STATUS, status_code=0)),
     "invalid type: integer `0`, expected a string"),
    (trade_reply(status={"id": "i"}), "missing field `status`"),
    ("x", 'invalid type: string "x", expected struct Trade'),
    ([CONTRACT, TRADE_ORDER], "invalid length 2, expected struct Trade with 3 elements"),
])
def test_a_trade_reply_is_read_by_its_records_rules(router, login, broker, response, outcome):
    api = login()
    router.call(broker.script, O + "place_order", ReplyFault(status=200, response=response))
    if callable(outcome):
        assert outcome(api.place_order(contract(), stock()))
        return
    with pytest.raises(velvona.DecodeError) as e:
        api.place_order(contract(), stock())
    assert e.value.args == ("place_order: Velvona error Session request decode error " + outcome,)
    assert api.list_trades() == []


def test_the_exchange_refusing_an_order_is_a_server_error(router, login, broker):
    api = login()
    router.call(broker_orders.reject_next, broker, "Price out of range", 422)
    with pytest.raises(velvona.ServerError) as e:
        api.place_order(contract(), stock())
    assert re.fullmatch(r"place_order: request #P2P/localrouter/\S+ code: 422, "
                        r"detail: Price out of range", e.value.args[0]), e.value.args


@pytest.mark.parametrize("order, message", [
    (stock(qty=0), "Invalid argument quantity: must be at least 1, got 0"),
    (stock(qty=-5), "Invalid argument quantity: must be at least 1, got -5"),
    (stock(price=math.nan), "Invalid argument price: must be a finite number, got NaN"),
    (futures(price=math.inf), "Invalid argument price: must be a finite number, got inf"),
    (stock(price=-math.inf), "Invalid argument price: must be a finite number, got -inf"),
])
def test_bad_quantity_or_price_is_refused_before_signing(login, broker, order, message):
    api = login(ca=False)  # nothing is signed, so no certificate is needed to be refused
    with pytest.raises(velvona.VelvonaValueError) as e:
        api.place_order(contract(), order)
    assert e.value.args == ("place_order: " + message,)
    assert not received(broker, O + "place_order")


def test_bad_update_values_are_refused_before_sending(login, broker):
    api = login()
    t = api.place_order(contract(), stock())
    with pytest.raises(velvona.VelvonaValueError) as e:
        api.update_order(t, qty=0)
    assert e.value.args == ("update_order: Invalid argument quantity: must be at least 1, got 0",)
    with pytest.raises(velvona.VelvonaValueError) as e:
        api.update_order(t, price=math.nan)
    assert e.value.args == ("update_order: Invalid argument price: must be a finite number, got NaN",)
    with pytest.raises(velvona.ServerError) as e:
        api.update_order(t)
    assert e.value.args == ("update_order error: Must specify either price or qty to update",)
    with pytest.raises(OverflowError):
        api.update_order(t, qty=2 ** 31)
    assert not received(broker, O + "update_price") and not received(broker, O + "update_qty")


def test_a_failed_quantity_change_keeps_the_accepted_price_in_the_cache(router, login, broker):
    api = login()
    t = api.place_order(contract(), stock())
    router.call(broker.script, O + "update_qty", ReplyFault(status=500, detail="qty refused"))
    with pytest.raises(velvona.ServerError) as e:
        api.update_order(t, price=590.0, qty=4)
    assert re.fullmatch(r"update_order: request #P2P/localrouter/\S+ code: 500, detail: qty refused",
                        e.value.args[0]), e.value.args
    [cached] = api.list_trades()
    assert (cached.order.price, cached.order.quantity) == (590.0, 1)


def test_cached_trades_keep_account_and_signature_through_status_replies(login, broker):
    """The broker's status replies carry neither; cancel needs both."""
    api = login()
    t = api.place_order(contract(), stock())
    [s] = api.update_status(api.stock_account)
    assert s.status.status == velvona.OrderStatus.Submitted
    assert [x.status.status for x in api.list_trades()] == [velvona.OrderStatus.Submitted]
    assert api.cancel_order(t).status.status == velvona.OrderStatus.Submitted
    assert last(broker, O + "cancel_order").payload["order"]["account"] == STOCK_ACCOUNT


def test_fills_reach_the_status_and_the_fill_listeners(router, login, broker):
    api = login()
    t = api.place_order(contract(), stock(qty=3))
    heard = []

    def listener(b, a, o, f):
        heard.append((a, f))
    router.call(broker_orders.FILL_LISTENERS.append, listener)
    try:
        router.call(broker_orders.fill, broker, t.order.id, 1)
        [s] = api.update_status(trade=t)
        assert (s.status.status, s.status.deal_quantity) == (velvona.OrderStatus.PartFilled, 1)
        router.call(broker_orders.fill, broker, t.order.id)
        [s] = api.update_status(trade=t)
        assert (s.status.status, s.status.deal_quantity) == (velvona.OrderStatus.Filled, 3)
    finally:
        # Only this test's: the event publisher listens there too.
        router.call(broker_orders.FILL_LISTENERS.remove, listener)
    assert [(a["account_id"], f["quantity"]) for a, f in heard] == [("0001234", 1), ("0001234", 2)]
    with pytest.raises(velvona.ServerError) as e:
        api.cancel_order(t)
    assert e.value.args[0].endswith(f"code: 400, detail: Order {t.order.id} is Filled")


def test_concurrent_placements_and_status_merges_keep_every_trade(login, broker):
    api = login()
    errors = []

    def work():
        try:
            for _ in range(5):
                api.place_order(contract(), stock())
                api.update_status(api.stock_account)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    trades = api.list_trades()
    assert len({t.order.id for t in trades}) == 20
    # Every cached trade still has its account and signature: each cancels.
    for t in trades:
        api.cancel_order(t)
    assert len(received(broker, O + "cancel_order")) == 20


def test_the_library_refusals_of_cached_trades(login, broker):
    api = login()
    t = api.place_order(contract(), stock())
    other = login()  # a second client: its cache knows nothing of t
    with pytest.raises(velvona.ServerError) as e:
        other.cancel_order(t)
    assert e.value.args == (f"cancel_order error: Trade {t.order.id} not found in cache",)
    with pytest.raises(velvona.ServerError) as e:
        other.update_status(trade=t)
    assert e.value.args == (f"update_status error: Trade {t.order.id} not found in cache",)
    ct = api.place_comboorder(combo(), futures())
    with pytest.raises(velvona.ServerError) as e:
        other.cancel_comboorder(ct)
    assert e.value.args == (f"cancel_comboorder error: Combo trade {ct.order.id} not found in cache",)


def test_argument_errors_come_before_the_session_check(site_env, home):
    api = velvona.Velvona()
    t_contract = contract()
    with pytest.raises(velvona.VelvonaTypeError) as e:
        api.place_order(t_contract, {"action": "Buy"})
    assert e.value.args == ("order must be StockOrder or FuturesOrder",)
    with pytest.raises(velvona.VelvonaValueError) as e:
        api.update_status()
    assert e.value.args == ("Must specify either account or trade",)
    with pytest.raises(TypeError) as e:
        api.cancel_order(t_contract)
    assert e.value.args == ("argument 'trade': 'BaseContract' object is not an instance of 'Trade'",)
    with pytest.raises(TypeError) as e:
        api.update_combostatus(account=5)
    assert e.value.args == ("argument 'account': 'int' object is not an instance of 'Account'",)
    with pytest.raises(velvona.AuthError) as e:
        api.place_order(t_contract, stock())
    assert e.value.args == ("Not authenticated",)
    with pytest.raises(velvona.AuthError):
        api.list_trades()


def test_status_takes_an_account_or_a_trade_not_both(login):
    api = login()
    t = api.place_order(contract(), stock())
    with pytest.raises(velvona.VelvonaValueError) as e:
        api.update_status(api.stock_account, trade=t)
    assert e.value.args == ("Cannot specify both account and trade \u2014 use one or the other",)


def test_asyncio_checks_arguments_at_call_time_and_the_session_when_awaited(login):
    d = login("async")

    async def go():
        with pytest.raises(velvona.VelvonaTypeError):
            d.api.place_order(contract(), contract())
        not_logged_in = velvona.VelvonaAsync().place_order(contract(), stock())
        with pytest.raises(velvona.AuthError):
            await not_logged_in
        t = await d.api.place_order(contract(), stock(), timeout=None)
        with pytest.raises(velvona.ServerError) as e:
            await d.api.update_order(t)
        assert e.value.args == ("update_order error: Must specify either price or qty to update",)
        assert [x.order.id for x in await d.api.list_trades()] == [t.order.id]
    d.loop.run_until_complete(go())


def test_combo_status_sends_a_given_account_whatever_its_kind(login, broker):
    api = login()
    assert api.update_combostatus(api.stock_account) == []
    assert last(broker, O + "update_combostatus").payload["account"] == STOCK_ACCOUNT


def test_combo_status_without_a_futures_account_is_refused_before_sending(
        router, site_env, home, broker):
    key = "STOCKONLY" + "X" * 11
    a = make_api_account(key, accounts=[account_record("S", "A123456789", "9A95", "0001234")])
    router.call(lambda: broker.api_accounts.__setitem__(key, a))
    api = velvona.Velvona()
    api.login(a.api_key, a.secret_key, fetch_contract=False)
    for kwargs in ({}, {"timeout": 0, "cb": print}):
        with pytest.raises(velvona.AccountNotProvideError) as e:
            api.update_combostatus(**kwargs)
        assert e.value.args == ("No futures account found",)

    async def asyncio_client():
        client = velvona.VelvonaAsync()
        await client.login(a.api_key, a.secret_key, fetch_contract=False)
        try:
            with pytest.raises(velvona.AccountNotProvideError) as e:
                await client.update_combostatus()
            assert e.value.args == ("No futures account found",)
        finally:
            await client.logout()
    asyncio.run(asyncio_client())
    assert not received(broker, O + "update_combostatus")
    api.logout()


def test_a_failed_callback_order_reads_failed_and_is_logged(router, login, broker, logs):
    api = login()
    router.call(broker_orders.reject_next, broker, "No such stock")
    called = []
    t = api.place_order(contract(), stock(), timeout=0, cb=called.append)
    assert t.status.status == velvona.OrderStatus.Inactive and t.order.id == ""
    wait_for(lambda: t.status.status == velvona.OrderStatus.Failed, "the placeholder marked Failed")
    assert called == []
    wait_for(lambda: any(l[2].startswith("Place order request failed: ") for l in logs()), "the log")
    [line] = [l for l in logs() if l[2].startswith("Place order request failed: ")]
    assert line[:2] == ("ERROR", "_core::api::order::place")
    assert re.fullmatch(r'Place order request failed: Session \{ source: RequestResp \{ topic: '
                        r'"#P2P/localrouter/\S+", code: 400, detail: "No such stock" \} \}',
                        line[2]), line


def test_logout_while_a_callback_order_waits_ends_the_worker_silently(router, login, broker,
                                                                    logs):
    api = login()
    router.call(broker.script, O + "place_order", ReplyFault(drop=True))
    called = []
    t = api.place_order(contract(), stock(), timeout=0, cb=called.append)
    wait_for(lambda: received(broker, O + "place_order"), "the order sent")
    started = time.monotonic()
    assert api.logout() is None
    assert time.monotonic() - started < 2
    assert called == [] and t.status.status == velvona.OrderStatus.Inactive
    assert [l for l in logs() if l[1].startswith("_core::")] == []
    assert _core._ClientProbe.threads(api) == 0


@pytest.fixture
def spawn_fault():
    _core._WorkerProbe.fail_spawn(True)
    yield
    _core._WorkerProbe.fail_spawn(False)


@pytest.mark.parametrize("call", ["place_order", "cancel_order"])
def test_a_worker_whose_thread_cannot_start_sends_nothing(login, broker, call, request):
    api = login()
    placed = api.place_order(contract(), stock())
    request.getfixturevalue("spawn_fault")
    args = (contract(), stock()) if call == "place_order" else (placed,)
    with pytest.raises(RuntimeError) as e:
        getattr(api, call)(*args, timeout=0, cb=print)
    assert e.value.args[0].startswith("failed to spawn thread: "), e.value.args
    assert _core._ClientProbe.threads(api) == 0
    _core._WorkerProbe.fail_spawn(False)
    api.usage()  # behind anything the failed call could have sent
    assert len(received(broker, O + "place_order")) == 1 and not received(broker, O + "cancel_order")
    assert [t.order.id for t in api.list_trades()] == [placed.order.id]


def test_orders_without_a_certificate_are_refused_before_sending(login, broker):
    api = login(ca=False)
    with pytest.raises(velvona.CaError) as e:
        api.place_order(contract(), stock())
    assert e.value.args == ("CA not activated for: A123456789",)
    assert not received(broker, O + "place_order")



@pytest.mark.parametrize("order, label", [(stock(), "place_stock_order"),
                                          (futures(), "place_futures_order")])
def test_asyncio_names_the_order_kind_in_its_errors(router, login, broker, order, label):
    d = login("async")
    router.call(broker_orders.reject_next, broker, "Market closed")
    with pytest.raises(velvona.ServerError) as e:
        d.run(d.api.place_order, contract(), order)
    assert re.fullmatch(rf"{label}: request #P2P/localrouter/\S+ code: 400, detail: Market closed",
                        e.value.args[0]), e.value.args


# A placed order's fills come back as order and deal events, in order.

@pytest.mark.parametrize("via", ["callback", "receiver"])
def test_a_partial_then_a_full_fill_come_back_as_events_in_order(router, login, broker, via):
    api = login()
    got, lock = [], threading.Lock()

    def on_order(state, data):
        with lock:
            got.append((state, data))
    if via == "callback":
        api.set_order_callback(on_order)
    else:
        rx = api.get_order_event_receiver()
        stop = threading.Event()

        def drain():
            while not stop.is_set():
                item = rx.try_recv()
                if item is None:
                    time.sleep(0.005)
                else:
                    on_order(*item)
        drainer = threading.Thread(target=drain)
        drainer.start()
    try:
        t = api.place_order(contract(), stock(qty=3))
        router.call(broker_orders.fill, broker, t.order.id, 1)
        router.call(broker_orders.fill, broker, t.order.id)
        wait_for(lambda: len(got) >= 3, f"three order events (got {len(got)})")
    finally:
        if via == "receiver":
            stop.set()
            drainer.join()
    S = velvona.OrderState
    assert [s for s, _ in got] == [S.StockOrder, S.StockDeal, S.StockDeal]
    order, first, second = (d for _, d in got)
    assert (order["order"]["id"], order["order"]["quantity"]) == (t.order.id, 3)
    assert [(d["ordno"], d["quantity"]) for d in (first, second)] == [(t.order.ordno, 1), (t.order.ordno, 2)]


# The list results of callback mode: a record the worker cannot make is
# logged and left out, and cb still gets the rest.
@pytest.mark.parametrize("place, method, account, target, element", [
    ("place_order", "update_status", "stock_account", "_core::api::order::status",
     "Failed to append trade"),
    ("place_comboorder", "update_combostatus", "futopt_account",
     "_core::api::order::combo_status", "Failed to append combo trade"),
    ("place_order", "order_deal_records", "stock_account",
     "_core::api::order::order_deal_records", "Failed to append record"),
], ids=["update_status", "update_combostatus", "order_deal_records"])
def test_a_list_worker_leaves_out_a_record_it_cannot_make(login, logs, conversion_fault, place,
                                                          method, account, target, element):
    api = login()
    args = (combo(), futures()) if place == "place_comboorder" else (contract(), stock())
    placed = [getattr(api, place)(*args) for _ in range(2)]
    whole = getattr(api, method)(getattr(api, account))
    assert len(whole) == 2
    got = []
    conversion_fault(0)
    held = getattr(api, method)(getattr(api, account), timeout=0, cb=got.append)
    wait_for(lambda: got, "the callback")
    assert got == [held] and len(held) == 1
    last_id = held[0][1]["order"]["id"] if method == "order_deal_records" else held[0].order.id
    assert last_id == placed[1].order.id
    assert [(t, m) for lvl, t, m in logs() if lvl == "ERROR"] == [
        (target, f"{element}: {conversion_fault.logged}")]


def test_a_callback_order_answered_after_the_methods_default_fills_the_placeholder(
        router, login, broker, logs):
    """The probe call's default time-out is 300 ms; the broker answers
    after a second. Callback mode waits for the answer all the same: the
    placeholder becomes the placed trade, cb gets it once, nothing is
    logged, and the order can be cancelled from this client."""
    api = login()
    router.call(broker.script, O + "place_order", ReplyFault(delay=1.0))
    got = []
    t = _core._WorkerProbe.place_order_cb(api, contract(), stock(), timeout=0, cb=got.append)
    assert t.order.id == ""
    wait_for(lambda: got, "the callback")
    assert got == [t] and got[0] is t
    [booked] = api.list_trades()
    assert t.order.id == booked.order.id != "" and t.status.status == booked.status.status
    assert t.status.status == velvona.OrderStatus.PendingSubmit
    assert [l for l in logs() if l[0] == "ERROR"] == []
    assert api.cancel_order(t).order.id == t.order.id
    assert last(broker, O + "cancel_order").payload["order"]["account"] == STOCK_ACCOUNT


@pytest.mark.parametrize("place, status, cancel, text", [
    ("place_order", "update_status", "cancel_order",
     "cancel_order error: Trade has no account \u2014 cannot re-sign CA"),
    ("place_order", "update_status", "update_order",
     "update_order error: Trade has no account \u2014 cannot re-sign CA"),
    ("place_comboorder", "update_combostatus", "cancel_comboorder",
     "cancel_comboorder error: Combo trade has no account \u2014 cannot re-sign CA"),
], ids=["cancel_order", "update_order", "cancel_comboorder"])
def test_a_trade_a_status_reply_brings_in_without_an_account_cannot_be_re_signed(
        login, broker, place, status, cancel, text):
    """The broker's status reply carries no account; a trade this client
    did not place is kept as received, and cancelling or changing it is
    refused before anything is sent."""
    args = (combo(), futures()) if place == "place_comboorder" else (contract(), stock())
    placed = getattr(login(), place)(*args)
    other = login()
    [seen] = (other.update_status(other.stock_account) if status == "update_status"
              else other.update_combostatus())
    assert seen.order.id == placed.order.id
    sent = len(broker.requests)
    kw = {"price": 581.0} if cancel == "update_order" else {}
    with pytest.raises(velvona.ServerError) as e:
        getattr(other, cancel)(seen, **kw)
    assert e.value.args == (text,)
    assert len(broker.requests) == sent
