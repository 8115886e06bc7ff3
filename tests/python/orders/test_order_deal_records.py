"""order_deal_records on both clients against the local router's exchange:
the request bytes (checked against msgpack's own encoding), the records of
placed, changed, cancelled and filled orders in the blocking, callback and
asyncio modes, every record kind of a scripted reply, the default account,
refusals, undecodable replies and time-outs."""

from __future__ import annotations

import asyncio
import re
import threading

import msgpack
import pytest

import velvona
from localrouter.broker import order_events
from localrouter.broker import orders as broker_orders
from localrouter.broker.core import ReplyFault
from localrouter.broker.fixtures import account as account_record, make_api_account
from velvona import _core

from test_order_methods import (FUTURES_ACCOUNT, STOCK_ACCOUNT, contract, futures, last,
                                 received, stock, wait_for)

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

TOPIC = "api/v1/order/order_deal_records"
S = velvona.OrderState


def records(mode, *args, **kwargs):
    """order_deal_records in one of the three modes; in callback mode the
    list returned at once is the one the worker filled and gave to cb."""
    if mode.name == "asyncio":
        return mode.client.run(mode.client.api.order_deal_records, *args, **kwargs)
    if mode.name == "blocking":
        return mode.client.order_deal_records(*args, **kwargs)
    done, got = threading.Event(), []

    def cb(result):
        got.append(result)
        done.set()
    held = mode.client.order_deal_records(*args, timeout=0, cb=cb, **kwargs)
    assert done.wait(20)
    assert got[0] is held
    return held


class Mode:
    def __init__(self, name, client):
        self.name, self.client = name, client

    @property
    def api(self):
        return self.client.api if self.name == "asyncio" else self.client


@pytest.fixture(params=["blocking", "callback", "asyncio"])
def mode(request, login):
    return Mode(request.param, login("async" if request.param == "asyncio" else "blocking"))


def place(mode, *args):
    if mode.name == "asyncio":
        return mode.client.run(mode.api.place_order, *args)
    return mode.api.place_order(*args)


def test_the_exchange_answers_with_each_operation_and_fill_in_order(router, mode, broker):
    """A stock order placed, repriced, half filled, filled; a futures order
    placed and cancelled: each account gets only its own records."""
    t = place(mode, contract(), stock(qty=4, order_lot=velvona.StockOrderLot.Odd))
    if mode.name == "asyncio":
        mode.client.run(mode.api.update_order, t, price=590.0)
    else:
        mode.api.update_order(t, price=590.0)
    router.call(broker_orders.fill, broker, t.order.id, 1)
    router.call(broker_orders.fill, broker, t.order.id)
    f = place(mode, velvona.BaseContract(velvona.SecurityType.FUT, velvona.Exchange.TAIFEX, "TXFL6"),
              futures())
    if mode.name == "asyncio":
        mode.client.run(mode.api.cancel_order, f)
    else:
        mode.api.cancel_order(f)

    got = records(mode)
    assert [type(r) for r in got] == [tuple] * 4
    assert [s for s, _ in got] == [S.StockOrder, S.StockOrder, S.StockDeal, S.StockDeal]
    placed, repriced, first, second = (d for _, d in got)
    assert type(placed).__name__ == "OrderEventDict"
    assert (placed["operation"]["op_type"], placed["order"]["id"], placed["order"]["price"],
            placed["order"]["order_lot"], placed["contract"]["code"]) == (
        "New", t.order.id, 580.0, "Odd", "2330")
    assert placed["order"]["account"]["account_id"] == STOCK_ACCOUNT["account_id"]
    assert (repriced["operation"]["op_type"], repriced["status"]["modified_price"]) == ("UpdatePrice", 590.0)
    assert [(d["ordno"], d["quantity"], d["price"]) for d in (first, second)] == [
        (t.order.ordno, 1, 590.0), (t.order.ordno, 3, 590.0)]
    assert received(broker, TOPIC)[-1].payload["account"] == STOCK_ACCOUNT

    fut = records(mode, mode.api.futopt_account)
    assert [(s, d["operation"]["op_type"]) for s, d in fut] == [
        (S.FuturesOrder, "New"), (S.FuturesOrder, "Cancel")]
    assert fut[1][1]["status"]["cancel_quantity"] == 1
    assert fut[1][1]["contract"]["exchange"] == "TAIFEX"
    assert last(broker, TOPIC).payload["account"] == FUTURES_ACCOUNT


def test_futures_fills_are_futures_deal_records(router, login, broker):
    api = login()
    f = api.place_order(velvona.BaseContract(velvona.SecurityType.FUT, velvona.Exchange.TAIFEX,
                                             "TXFL6"), futures(qty=2))
    router.call(broker_orders.fill, broker, f.order.id)
    (s0, placed), (s1, deal) = api.order_deal_records(api.futopt_account)
    assert (s0, s1) == (S.FuturesOrder, S.FuturesDeal)
    assert (placed["order"]["oc_type"], placed["order"]["combo"]) == ("Auto", False)
    assert (deal["code"], deal["quantity"], deal["market_type"], deal["account_id"]) == (
        "TXFL6", 2, "Day", FUTURES_ACCOUNT["account_id"])


@pytest.mark.parametrize("simulation", [False, True])
def test_the_request_is_the_account_alone_on_the_order_topic_in_either_mode(login, broker, simulation):
    api = login(simulation=simulation, ca=not simulation)
    assert api.order_deal_records() == []
    [req] = received(broker, TOPIC)
    assert req.raw == msgpack.packb({"token": req.payload["token"], "account": STOCK_ACCOUNT})
    assert not [r for r in broker.requests if "paper/order_deal" in r.topic]


def _user(router, broker, key, accounts):
    api = make_api_account(key, accounts=[account_record(k, "A123456789", b, i) for k, b, i in accounts])
    router.call(lambda: broker.api_accounts.__setitem__(key, api))
    return api


async def _async_records(user):
    api = velvona.VelvonaAsync()
    await api.login(user.api_key, user.secret_key, fetch_contract=False)
    try:
        try:
            pending = api.order_deal_records()
        except Exception as e:  # the account is chosen by the awaitable
            raise AssertionError(f"raised by the call itself: {e!r}") from e
        return await pending
    finally:
        await api.logout()


@pytest.mark.parametrize("kind", ["blocking", "callback", "asyncio"])
def test_the_default_is_the_first_stock_account_and_none_is_refused(
        router, site_env, home, broker, logout_after_workers, kind):
    mixed = _user(router, broker, "DEALKEYMIXED00000", [("F", "F002000", "7777777"),
                                                       ("S", "9A95", "0000011"),
                                                       ("S", "9A95", "0000022")])
    only_futures = _user(router, broker, "DEALKEYFUTURES000", [("F", "F002000", "8888888")])
    for user, wanted in ((mixed, "0000011"), (only_futures, None)):
        api = None
        if kind == "asyncio":
            call = lambda: asyncio.run(_async_records(user))  # noqa: E731
        else:
            api = velvona.Velvona()
            api.login(user.api_key, user.secret_key, fetch_contract=False)
            if kind == "callback":
                call = lambda: api.order_deal_records(timeout=0, cb=lambda _: None)  # noqa: E731
            else:
                call = api.order_deal_records
        before = len(received(broker, TOPIC))
        try:
            if wanted is None:
                with pytest.raises(velvona.AccountNotProvideError) as e:
                    call()
                assert e.value.args == ("order_deal_records: no stock account found",)
                assert len(received(broker, TOPIC)) == before
            else:
                call()
                wait_for(lambda: len(received(broker, TOPIC)) > before, "the request")
                assert last(broker, TOPIC).payload["account"]["account_id"] == wanted
        finally:
            if api is not None:
                logout_after_workers(api)


# Every record kind in both of its state texts, in the map and the array
# forms, with the fields left out that have defaults.
SCRIPTED = [
    ["SORDER", order_events.sample("SORDER")],
    ["StockOrder", order_events.sample("SORDER", contract={"exchange": "OTC", "code": "6488"})],
    ["SDEAL", {k: v for k, v in order_events.sample("SDEAL").items() if k != "web_id"}],
    ["StockDeal", list(order_events.sample("SDEAL").values())[:11]],
    ["FORDER", order_events.sample("FORDER", order={"quantity": 3})],
    ["FuturesOrder", {**order_events.sample("FORDER"), "order": {
        k: v for k, v in order_events.sample("FORDER")["order"].items() if k != "combo"}}],
    ["FDEAL", {k: v for k, v in order_events.sample("FDEAL").items() if k != "market_type"}],
    ["FuturesDeal", order_events.sample("FDEAL", option_right="OptionPut", security_type="OPT")],
]


def test_every_record_kind_of_a_reply_reads_in_reply_order(router, mode, broker):
    router.call(broker.script, TOPIC, ReplyFault(status=200, response=SCRIPTED))
    got = records(mode)
    assert [s for s, _ in got] == [S.StockOrder, S.StockOrder, S.StockDeal, S.StockDeal,
                                   S.FuturesOrder, S.FuturesOrder, S.FuturesDeal, S.FuturesDeal]
    d = [x for _, x in got]
    assert d[0]["order"]["id"] == "ev0001" and d[0]["contract"]["name"] == "TSMC"
    assert d[1]["contract"]["exchange"] == "OTC" and d[1]["contract"]["code"] == "6488"
    assert d[2]["web_id"] == "" and d[3]["web_id"] == "" and d[3]["ts"] == 1700000001.0
    assert d[4]["order"]["quantity"] == 3 and d[5]["order"]["combo"] is False
    assert d[6]["market_type"] == "Day"
    assert (d[7]["option_right"], d[7]["security_type"]) == ("OptionPut", "OPT")


@pytest.mark.parametrize("response, text", [
    ([["sdeal", order_events.sample("SDEAL")]], "unknown order state: sdeal"),
    ([["SORDER"]], "invalid length 1, expected [state_string, record_map]"),
    ([["SORDER", order_events.sample("SORDER"), 0]], "array had incorrect length, expected 2"),
    ([{"state": "SORDER"}], "invalid type: map, expected [state_string, record_map]"),
    ([["SDEAL", list(order_events.sample("SDEAL").values())[:10]]],
     "invalid length 10, expected struct StockDealEvent with 15 elements"),
    (None, "invalid type: unit value, expected a sequence"),
])
def test_an_undecodable_reply_fails_whole(router, login, broker, response, text):
    api = login()
    # A good record first: nothing of a failed reply is handed out.
    good = [["SDEAL", order_events.sample("SDEAL")]]
    router.call(broker.script, TOPIC, ReplyFault(status=200, response=good + response
                                                 if response is not None else None))
    with pytest.raises(velvona.DecodeError) as e:
        api.order_deal_records()
    assert e.value.args == ("order_deal_records: Velvona error Session request decode error " + text,)


@pytest.mark.parametrize("fault, raised, message", [
    ({"status": 400, "detail": "No records today"}, velvona.ServerError,
     r"order_deal_records: request #P2P/localrouter/\S+ code: 400, detail: No records today"),
    ({"drop": True}, velvona.VelvonaTimeoutError,
     r"Timeout Topic: api/v1/order/order_deal_records, Corr: \S+, Timeout: 300ms"),
])
@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_a_refused_or_unanswered_query_raises(router, login, broker, fault, raised, message, kind):
    client = login(kind)
    router.call(broker.script, TOPIC, ReplyFault(**fault))
    with pytest.raises(raised) as e:
        if kind == "async":
            client.run(client.api.order_deal_records, timeout=300)
        else:
            client.order_deal_records(timeout=300)
    assert re.fullmatch(message, e.value.args[0]), e.value.args


def test_a_failed_callback_query_keeps_the_list_empty_and_is_logged(router, login, broker, logs):
    api = login()
    router.call(broker_orders.reject_next, broker, "Try later", 500)
    called = []
    held = api.order_deal_records(timeout=0, cb=called.append)
    assert held == []
    wait_for(lambda: any(m.startswith("order_deal_records request failed: ") for _, _, m in logs()),
             "the log line")
    [line] = [l for l in logs() if l[2].startswith("order_deal_records request failed: ")]
    assert line[:2] == ("ERROR", "_core::api::order::order_deal_records")
    assert re.fullmatch(r'order_deal_records request failed: Session \{ source: RequestResp \{ '
                        r'topic: "#P2P/localrouter/\S+", code: 500, detail: "Try later" \} \}',
                        line[2]), line
    assert called == [] and held == []


def test_without_cb_the_callback_mode_still_fills_the_list(router, login, broker):
    api = login()
    t = api.place_order(contract(), stock())
    held = api.order_deal_records(timeout=0)
    wait_for(lambda: len(held) == 1, "the list filled")
    assert held[0][1]["order"]["id"] == t.order.id


def test_arguments_and_the_session_are_checked_before_anything_is_sent(site_env, home, login, broker):
    with pytest.raises(TypeError) as e:
        velvona.Velvona().order_deal_records(account=5)
    assert e.value.args == ("argument 'account': 'int' object is not an instance of 'Account'",)
    for timeout in (None, 0):
        with pytest.raises(velvona.AuthError) as e:
            velvona.Velvona().order_deal_records(timeout=timeout, cb=lambda _: None)
        assert e.value.args == ("Not authenticated",)
    d = login("async")

    async def go():
        with pytest.raises(TypeError):
            d.api.order_deal_records("S")  # raised by the call, before any await
        pending = velvona.VelvonaAsync().order_deal_records()
        with pytest.raises(velvona.AuthError):
            await pending
        return await d.api.order_deal_records(timeout=None)
    assert d.loop.run_until_complete(go()) == []
    assert len(received(broker, TOPIC)) == 1
