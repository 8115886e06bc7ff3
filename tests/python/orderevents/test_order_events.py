"""Order and deal events from the local router's broker to the order event
receivers of both clients: payloads of every kind and form as their Python
views, malformed events logged and skipped, the events of a partial then
a full fill in order, events that wait for a consumer registered after
them, and what is dropped, and told, when the channel is at its bound."""

from __future__ import annotations

import asyncio
import re
import time

import msgpack
import pytest

import velvona
from velvona import _core
from localrouter.broker import order_events

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

sample = order_events.sample
STATES = {"SORDER": velvona.OrderState.StockOrder, "SDEAL": velvona.OrderState.StockDeal,
          "FORDER": velvona.OrderState.FuturesOrder, "FDEAL": velvona.OrderState.FuturesDeal}


def logged_in(api_account):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    return api


def plain(view):
    """A view and the views inside it as plain dicts, keys in view order."""
    if hasattr(view, "keys"):
        return {k: plain(view[k]) for k in view.keys()}
    return view


def next_event(rx, timeout=5.0):
    deadline = time.monotonic() + timeout
    while (item := rx.try_recv()) is None:
        if time.monotonic() > deadline:
            raise AssertionError("no order event arrived")
        time.sleep(0.005)
    return item


def arrays(rec):
    """The record with every nested record (not the account) as an array."""
    return [arrays(v) if isinstance(v, dict) and k != "account" else v for k, v in rec.items()]


def without(rec, *keys):
    return {k: v for k, v in rec.items() if k not in keys}


STOCK_ORDER = sample("SORDER")
FUTURES_ORDER = sample("FORDER", order={"price_type": "MKP", "market_type": "Night", "oc_type": "DayTrade",
                                        "combo": True},
                       contract={"security_type": "OPT", "strike_price": 17000.0, "option_right": "OptionPut"})
STOCK_DEAL = sample("SDEAL", order_cond="MarginTrading", order_lot="IntradayOdd")
FUTURES_DEAL = sample("FDEAL", option_right="OptionCall", market_type="Night", combo=True, strike_price=1.5)

# id, kind, what is published, the view it must give
CASES = [
    ("stock order", "SORDER", STOCK_ORDER, STOCK_ORDER),
    ("stock order as arrays", "SORDER", arrays(STOCK_ORDER), STOCK_ORDER),
    ("stock order defaults", "SORDER",
     {"operation": {"op_type": 4, "op_code": "99", "op_msg": "rejected"},
      "order": without(STOCK_ORDER["order"], "custom_field"),
      "status": {"id": "ev0001", "exchange_ts": 90},
      "contract": {"exchange": 3, "code": "2330"}},
     sample("SORDER", operation={"op_type": "Reject", "op_code": "99", "op_msg": "rejected"},
            order={"custom_field": ""},
            status={"exchange_ts": 90.0, "order_quantity": 0, "web_id": ""},
            contract={"exchange": "TAIFEX", "security_type": "IND", "symbol": "", "name": "", "currency": ""})),
    ("futures order", "FORDER", FUTURES_ORDER, FUTURES_ORDER),
    ("futures order defaults", "FORDER",
     {**FUTURES_ORDER, "order": without(FUTURES_ORDER["order"], "combo"),
      "contract": arrays(FUTURES_ORDER["contract"])[:4]},
     sample("FORDER", order={**FUTURES_ORDER["order"], "combo": False},
            contract={"security_type": "OPT", "full_code": "", "delivery_date": "", "strike_price": 0.0,
                      "option_right": "Future"})),
    ("stock deal", "SDEAL", STOCK_DEAL, STOCK_DEAL),
    ("stock deal, required elements only", "SDEAL", arrays(STOCK_DEAL)[:11],
     {**STOCK_DEAL, "broker_id": "", "account_id": "", "web_id": "", "custom_field": ""}),
    ("stock deal enums by index and one-entry map", "SDEAL",
     {**STOCK_DEAL, "action": 1, "order_cond": {"Netting": None}, "order_lot": {3: None}},
     {**STOCK_DEAL, "action": "Sell", "order_cond": "Netting", "order_lot": "Odd"}),
    ("futures deal", "FDEAL", FUTURES_DEAL, FUTURES_DEAL),
    ("futures deal defaults", "FDEAL",
     without(FUTURES_DEAL, "broker_id", "account_id", "full_code", "strike_price", "option_right",
             "market_type", "combo"),
     {**FUTURES_DEAL, "broker_id": "", "account_id": "", "full_code": "", "strike_price": 0.0,
      "option_right": "Future", "market_type": "Day", "combo": False}),
]


def test_event_payloads_become_their_python_views(router, site_env, home, api_account):
    api = logged_in(api_account)
    rx = api.get_order_event_receiver()
    assert isinstance(rx, velvona.OrderEventReceiver)
    router.publish_events([(kind, payload) for _, kind, payload, _ in CASES])
    for name, kind, _, want in CASES:
        state, view = next_event(rx)
        assert state == STATES[kind] and type(state) is velvona.OrderState, name
        assert type(view) is velvona.OrderEventDict, name
        got = plain(view)
        assert got == want, name
        assert list(got) == list(want), name
        if kind in ("SORDER", "FORDER"):
            assert type(view["order"]["account"]) is velvona.AccountDict, name
            assert type(view["order"]["price"]) is float, name
    assert rx.try_recv() is None
    api.logout()


DEAL_BYTES = msgpack.packb(STOCK_DEAL)

# kind, attachment, the ERROR line it gives
MALFORMED = [
    ("SDEAL", b"\xc1", "P2P StockDeal decode error: TypeMismatch(Reserved)"),
    ("SORDER", DEAL_BYTES,
     "P2P StockOrder decode error: Syntax(\"missing field `operation`\")"),
    ("FDEAL", msgpack.packb(arrays(FUTURES_DEAL)[:11]),
     "P2P FuturesDeal decode error: Syntax(\"invalid length 11, expected struct FuturesDealEvent "
     "with 19 elements\")"),
    ("FORDER", msgpack.packb({**FUTURES_ORDER, "order": {**FUTURES_ORDER["order"], "price_type": "MKQ"}}),
     "P2P FuturesOrder decode error: Syntax(\"unknown variant `MKQ`, expected one of `LMT`, `MKT`, "
     "`MKP`\")"),  # an enum text of another kind: its own variant list
    ("SDEAL", b"", "P2P msg missing binary attachment: GetAttrEmpty { attr: \"binary_attachment\" }"),
]


@pytest.mark.parametrize("kind, payload, line", MALFORMED, ids=[m[0] + str(i) for i, m in enumerate(MALFORMED)])
def test_a_malformed_event_is_logged_and_the_next_one_delivered(router, site_env, home, api_account,
                                                               logs, kind, payload, line):
    api = logged_in(api_account)
    rx = api.get_order_event_receiver()
    router.publish_events([(kind, payload), ("SDEAL", sample("SDEAL", trade_id="after"))])
    state, view = next_event(rx)
    assert (state, view["trade_id"]) == (velvona.OrderState.StockDeal, "after")
    assert rx.try_recv() is None
    errors = [m for level, target, m in logs() if level == "ERROR" and target == "velvona::api"]
    assert errors == [line]
    api.logout()


STOCK_ACCOUNT = {"account_type": "S", "person_id": "A123456789", "broker_id": "9A95",
                 "account_id": "0001234", "signed": True, "username": "Test User"}
FUTURES_ACCOUNT = {"account_type": "F", "person_id": "A123456789", "broker_id": "F002000",
                   "account_id": "1234567", "signed": True, "username": "Test User"}


def test_a_partial_then_a_full_fill_reach_the_receiver_in_order(router, site_env, home, api_account):
    api = logged_in(api_account)
    rx = api.get_order_event_receiver()
    order = {"id": "a1b2", "seqno": "000101", "ordno": "W0001", "action": "Sell", "price": 600.5,
             "quantity": 3, "order_type": "ROD", "price_type": "LMT", "order_cond": "Cash",
             "order_lot": "Common", "contract": {"security_type": "STK", "exchange": "TSE", "code": "2330"}}
    assert router.fill_events(STOCK_ACCOUNT, order, {"price": 600.0, "quantity": 1}) == 2
    assert router.fill_events(STOCK_ACCOUNT, order, {"price": 600.5, "quantity": 2}) == 1
    got = [next_event(rx) for _ in range(3)]
    assert [s for s, _ in got] == [velvona.OrderState.StockOrder, velvona.OrderState.StockDeal,
                                   velvona.OrderState.StockDeal]
    placed = got[0][1]
    assert plain(placed["operation"]) == {"op_type": "New", "op_code": "00", "op_msg": ""}
    assert (placed["order"]["id"], placed["order"]["ordno"], placed["order"]["quantity"],
            placed["order"]["action"]) == ("a1b2", "W0001", 3, "Sell")
    assert plain(placed["order"]["account"]) == STOCK_ACCOUNT
    assert (placed["contract"]["exchange"], placed["contract"]["code"]) == ("TSE", "2330")
    deals = [plain(v) for _, v in got[1:]]
    assert [(d["ordno"], d["price"], d["quantity"], d["code"], d["account_id"]) for d in deals] == [
        ("W0001", 600.0, 1, "2330", "0001234"), ("W0001", 600.5, 2, "2330", "0001234")]
    assert deals[0]["trade_id"] != deals[1]["trade_id"]
    assert rx.try_recv() is None
    api.logout()


def test_futures_fill_events_reach_the_async_receiver(router, site_env, home, api_account):
    order = {"id": "f1", "seqno": "000201", "ordno": "F0001", "action": "Buy", "price": 17000,
             "quantity": 1, "order_type": "IOC", "price_type": "MKP", "octype": "DayTrade",
             "contract": {"security_type": "FUT", "exchange": "TAIFEX", "code": "TXFA6",
                          "delivery_month": "202601"}}

    async def main():
        api = velvona.VelvonaAsync()
        await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        rx = await api.get_order_event_receiver()
        router.fill_events(FUTURES_ACCOUNT, order, {"price": 17001, "quantity": 1})
        got = [await asyncio.wait_for(rx.recv(), 5) for _ in range(2)]
        await api.logout()
        return got
    (s1, placed), (s2, deal) = asyncio.run(main())
    assert (s1, s2) == (velvona.OrderState.FuturesOrder, velvona.OrderState.FuturesDeal)
    assert type(placed["order"]) is velvona.FuturesOrderDetailDict
    assert (placed["order"]["price_type"], placed["order"]["oc_type"], placed["order"]["combo"]) == (
        "MKP", "DayTrade", False)
    assert (placed["contract"]["exchange"], placed["contract"]["delivery_month"]) == ("TAIFEX", "202601")
    assert (deal["price"], deal["quantity"], deal["security_type"], deal["account_id"]) == (
        17001.0, 1, "FUT", "1234567")


def test_events_go_only_to_logins_subscribed_for_the_account(router, site_env, home, api_account):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, subscribe_trade=False, fetch_contract=False)
    rx = api.get_order_event_receiver()
    order = {"id": "x", "ordno": "X1", "quantity": 1, "contract": {"code": "2330"}}
    assert router.fill_events(STOCK_ACCOUNT, order, {"quantity": 1}) == 0
    api.subscribe_trade(api.stock_account)
    assert router.fill_events(STOCK_ACCOUNT, order, {"quantity": 1}) == 1  # the deal only
    state, view = next_event(rx)
    assert (state, view["ordno"]) == (velvona.OrderState.StockDeal, "X1")
    api.logout()


DROPPED = re.compile(r'^Order event channel send error: Full \(5 events waiting\): dropped (\d+) '
                     r'since the last line, the first StockDeal "(\w+)", the last StockDeal "(\w+)"$')


# Sent after the events of a test: its decode line says the task has
# handled every event before it.
MARK = ("SDEAL", b"\xc1")
MARKED = "P2P StockDeal decode error: TypeMismatch(Reserved)"


def deals(first, count):
    return [("SDEAL", sample("SDEAL", trade_id=f"x{k}")) for k in range(first, first + count)]


def api_lines(logs, level):
    return [m for lv, target, m in logs() if lv == level and target == "velvona::api"]


def wait_for(pred, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what}")
        time.sleep(0.01)


@pytest.mark.parametrize("consumer", ["callback", "receiver"])
def test_events_before_any_consumer_wait_for_the_one_registered_later(
        router, site_env, home, api_account, logs, monkeypatch, consumer):
    """Sent before any order callback or receiver exists, the events wait in
    the channel, in order, for the consumer registered after them; past the
    bound the rest are dropped and told as with a consumer."""
    monkeypatch.setenv("VN_ORDER_EVENT_CHANNEL_CAPACITY", "5")
    api = logged_in(api_account)
    assert router.publish_events(deals(0, 8) + [MARK]) == 9
    wait_for(lambda: MARKED in api_lines(logs, "ERROR"), "the events handled")
    got = []
    if consumer == "callback":
        api.set_order_callback(lambda state, view: got.append(view["trade_id"]))
        wait_for(lambda: len(got) == 5, "five events at the callback")
    else:
        rx = api.get_order_event_receiver()
        got = [next_event(rx)[1]["trade_id"] for _ in range(5)]
        assert rx.try_recv() is None
    assert got == [f"x{k}" for k in range(5)]
    # The first drop is told at once, with its id.
    [first, *_] = [DROPPED.match(m) for m in api_lines(logs, "ERROR") if m != MARKED]
    assert first.groups() == ("1", "x5", "x5")
    router.publish_events([("SDEAL", sample("SDEAL", trade_id="after"))])
    if consumer == "callback":
        wait_for(lambda: len(got) == 6, "the event sent after")
    else:
        got.append(next_event(rx)[1]["trade_id"])
    assert got[5:] == ["after"]
    assert api_lines(logs, "INFO") == []
    api.logout()


def test_a_receiver_nobody_reads_keeps_the_bound_and_tells_drops_a_line_a_second(
        router, site_env, home, api_account, logs, monkeypatch):
    monkeypatch.setenv("VN_ORDER_EVENT_CHANNEL_CAPACITY", "5")
    api = logged_in(api_account)
    rx = api.get_order_event_receiver()
    started = time.monotonic()
    assert router.publish_events(deals(0, 50) + [MARK]) == 51
    wait_for(lambda: MARKED in api_lines(logs, "ERROR"), "the events handled")
    assert [next_event(rx)[1]["trade_id"] for _ in range(5)] == [f"x{k}" for k in range(5)]
    time.sleep(1.1)  # past the line's interval: the next event queued tells the rest
    router.publish_events([("SDEAL", sample("SDEAL", trade_id="after"))])
    assert next_event(rx)[1]["trade_id"] == "after"
    dropped = lambda: [m for m in api_lines(logs, "ERROR") if m != MARKED]  # noqa: E731
    wait_for(lambda: sum(int(DROPPED.match(m)[1]) for m in dropped()) == 45, "a count of 45 drops")
    lines = [DROPPED.match(m) for m in dropped()]
    assert all(lines), dropped()
    assert lines[0].groups() == ("1", "x5", "x5")
    assert lines[1][2] == "x6" and lines[-1][3] == "x49"
    assert len(lines) <= 2 + int(time.monotonic() - started)  # a line a second at most
    api.logout()
