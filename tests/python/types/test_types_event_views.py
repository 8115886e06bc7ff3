"""The read-only mapping views of order events: OrderEventDict, its part
views, AccountDict and the shared key iterator."""

import pytest

from velvona import _core

probe = _core._TypesProbe
ACCOUNT = _core.Account(_core.AccountType.Future, "P1", "B1", "A1", True, "it's")
ACCOUNT_TEXT = ("{'account_type': 'F', 'person_id': 'P1', 'broker_id': 'B1', 'account_id': 'A1', "
                "'signed': True, 'username': 'it's'}")


def stock_order_event():
    return probe.order_event(0, {
        "operation": {"op_type": "UpdateQty", "op_code": "00", "op_msg": "it's"},
        "order": {"id": "i1", "seqno": "s1", "ordno": "o1", "account": ACCOUNT, "action": "Sell",
                  "price": 100, "quantity": 2, "order_type": "IOC", "price_type": "MKT",
                  "order_cond": "MarginTrading", "order_lot": "Odd", "custom_field": "cf"},
        "status": {"id": "i1", "exchange_ts": 1700000000.25, "modified_price": 0.0,
                   "cancel_quantity": -5, "order_quantity": 2, "web_id": "W"},
        "contract": {"exchange": "OTC", "code": "6488", "security_type": "STK", "symbol": "S",
                     "name": "N", "currency": "TWD"},
    })


def futures_order_event():
    return probe.order_event(2, {
        "operation": {"op_type": "New", "op_code": "00", "op_msg": ""},
        "order": {"id": "f1", "account": ACCOUNT, "price": 17000, "quantity": 1,
                  "price_type": "MKP", "market_type": "Night", "oc_type": "New",
                  "subaccount": "sub", "combo": True},
        "status": {"id": "f1"},
        "contract": {"security_type": "OPT", "code": "TXO", "exchange": "odd-exchange",
                     "delivery_month": "202601", "full_code": "TXO17000A6",
                     "delivery_date": "2026/01/21", "strike_price": 17000,
                     "option_right": "OptionCall"},
    })


STOCK_DEAL = {"trade_id": "t1", "seqno": "s", "ordno": "o", "exchange_seq": "e", "action": "Buy",
              "code": "2330", "order_cond": "Cash", "order_lot": "Common", "price": 25,
              "quantity": 3, "ts": 1.5, "broker_id": "b", "account_id": "a", "web_id": "w",
              "custom_field": ""}
FUTURES_DEAL = {"trade_id": "t2", "action": "Sell", "code": "TXF", "price": 25, "quantity": 3,
                "subaccount": "", "security_type": "FUT", "delivery_month": "202601", "ts": 2.0,
                "full_code": "TXFA6", "strike_price": 0, "option_right": "Future",
                "market_type": "Night", "combo": True}

STOCK_DEAL_KEYS = ["trade_id", "seqno", "ordno", "exchange_seq", "action", "code", "order_cond",
                   "order_lot", "price", "quantity", "ts", "broker_id", "account_id", "web_id",
                   "custom_field"]
FUTURES_DEAL_KEYS = ["trade_id", "seqno", "ordno", "exchange_seq", "action", "code", "price",
                     "quantity", "subaccount", "security_type", "delivery_month", "ts",
                     "broker_id", "account_id", "full_code", "strike_price", "option_right",
                     "market_type", "combo"]


def views():
    """Every view class once: (name, view, its keys)."""
    state, so = stock_order_event()
    _, fo = futures_order_event()
    return [
        ("OrderEventDict/stock order", so, ["operation", "order", "status", "contract"]),
        ("OrderEventDict/stock deal", probe.order_event(1, STOCK_DEAL)[1], STOCK_DEAL_KEYS),
        ("OrderEventDict/futures order", fo, ["operation", "order", "status", "contract"]),
        ("OrderEventDict/futures deal", probe.order_event(3, FUTURES_DEAL)[1], FUTURES_DEAL_KEYS),
        ("OperationDict", so["operation"], ["op_type", "op_code", "op_msg"]),
        ("StockOrderDetailDict", so["order"],
         ["id", "seqno", "ordno", "account", "action", "price", "quantity", "order_type",
          "price_type", "order_cond", "order_lot", "custom_field"]),
        ("FuturesOrderDetailDict", fo["order"],
         ["id", "seqno", "ordno", "account", "action", "price", "quantity", "order_type",
          "price_type", "market_type", "oc_type", "subaccount", "combo"]),
        ("EventOrderStatusDict", so["status"],
         ["id", "exchange_ts", "modified_price", "cancel_quantity", "order_quantity", "web_id"]),
        ("StockContractDict", so["contract"],
         ["exchange", "code", "security_type", "symbol", "name", "currency"]),
        ("FuturesContractDict", fo["contract"],
         ["security_type", "code", "exchange", "delivery_month", "full_code", "delivery_date",
          "strike_price", "option_right"]),
        ("AccountDict", probe.account_dict(ACCOUNT),
         ["account_type", "person_id", "broker_id", "account_id", "signed", "username"]),
    ]


VIEWS = views()


@pytest.mark.parametrize("name, view, keys", VIEWS, ids=[v[0] for v in VIEWS])
def test_mapping_protocol(name, view, keys):
    assert type(view).__name__ == name.split("/")[0]
    assert len(view) == len(keys)
    assert view.keys() == keys and type(view.keys()) is list
    assert list(view) == keys
    assert [k for k, _ in view.items()] == keys
    assert all(type(pair) is tuple and len(pair) == 2 for pair in view.items())
    assert [repr(v) for v in view.values()] == [repr(view[k]) for k in keys]
    for k in keys:
        assert k in view
        assert repr(view.get(k)) == repr(view[k])
        assert repr(view.get(key=k, default=0)) == repr(view[k])
    for missing in ("nope", "", keys[0].upper(), keys[0] + " "):
        assert missing not in view
        with pytest.raises(KeyError) as info:
            view[missing]
        assert info.value.args == (missing,)
        assert view.get(missing) is None
        assert view.get(missing, 0) == 0
    assert str(view) == repr(view)
    assert repr(view).startswith("{'" + keys[0] + "': ")


@pytest.mark.parametrize("name, view, keys", VIEWS, ids=[v[0] for v in VIEWS])
def test_non_str_keys_raise(name, view, keys):
    for call in (lambda: 1 in view, lambda: view[1], lambda: view.get(1), lambda: view[b"id"]):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith("argument 'key': ")


@pytest.mark.parametrize("name, view, keys", VIEWS, ids=[v[0] for v in VIEWS])
def test_views_are_fixed(name, view, keys):
    cls = type(view)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        view[keys[0]] = 1
    with pytest.raises(AttributeError):
        view.anything = 1
    with pytest.raises(TypeError):
        view.keys(1)
    with pytest.raises(TypeError):
        view.get()


def test_stock_order_event():
    state, e = stock_order_event()
    assert state == _core.OrderState.StockOrder and type(state) is _core.OrderState
    assert type(e["order"]) is _core.StockOrderDetailDict
    assert type(e["contract"]) is _core.StockContractDict
    assert e["order"] is not e["order"] and repr(e["order"]) == repr(e["order"])
    assert "trade_id" not in e
    op = e["operation"]
    assert op["op_type"] == "UpdateQty" and type(op["op_type"]) is str
    order = e["order"]
    assert (order["action"], order["price"], order["quantity"], order["order_type"],
            order["price_type"], order["order_cond"], order["order_lot"]) == (
        "Sell", 100.0, 2, "IOC", "MKT", "MarginTrading", "Odd")
    assert type(order["price"]) is float
    acc = order["account"]
    assert type(acc) is _core.AccountDict and acc is not order["account"]
    assert acc["signed"] is True and acc["account_type"] == "F"
    assert e["status"]["cancel_quantity"] == -5
    assert e["contract"]["exchange"] == "OTC"
    assert repr(e) == (
        "{'operation': {'op_type': 'UpdateQty', 'op_code': '00', 'op_msg': 'it's'}, "
        "'order': {'id': 'i1', 'seqno': 's1', 'ordno': 'o1', 'account': " + ACCOUNT_TEXT + ", "
        "'action': 'Sell', 'price': 100.0, 'quantity': 2, 'order_type': 'IOC', "
        "'price_type': 'MKT', 'order_cond': 'MarginTrading', 'order_lot': 'Odd', "
        "'custom_field': 'cf'}, "
        "'status': {'id': 'i1', 'exchange_ts': 1700000000.25, 'modified_price': 0.0, "
        "'cancel_quantity': -5, 'order_quantity': 2, 'web_id': 'W'}, "
        "'contract': {'exchange': 'OTC', 'code': '6488', 'security_type': 'STK', 'symbol': 'S', "
        "'name': 'N', 'currency': 'TWD'}}")


def test_futures_order_event():
    state, e = futures_order_event()
    assert state == _core.OrderState.FuturesOrder
    order, contract = e["order"], e["contract"]
    assert type(order) is _core.FuturesOrderDetailDict
    assert type(contract) is _core.FuturesContractDict
    assert order["oc_type"] == "NewPosition"
    assert order["combo"] is True and order["market_type"] == "Night"
    assert contract["exchange"] == "odd-exchange"
    assert contract["strike_price"] == 17000.0 and contract["option_right"] == "OptionCall"
    assert repr(order).endswith("'oc_type': 'NewPosition', 'subaccount': 'sub', 'combo': True}")
    assert "'strike_price': 17000.0, 'option_right': 'OptionCall'}" in repr(contract)
    assert [type(v) for v in e.values()] == [
        _core.OperationDict, _core.FuturesOrderDetailDict, _core.EventOrderStatusDict,
        _core.FuturesContractDict]


def test_deal_events():
    state, d = probe.order_event(1, STOCK_DEAL)
    assert state == _core.OrderState.StockDeal
    assert "operation" not in d
    with pytest.raises(KeyError):
        d["operation"]
    assert d["price"] == 25.0 and d["quantity"] == 3
    assert repr(d) == (
        "{'trade_id': 't1', 'seqno': 's', 'ordno': 'o', 'exchange_seq': 'e', 'action': 'Buy', "
        "'code': '2330', 'order_cond': 'Cash', 'order_lot': 'Common', 'price': 25.0, "
        "'quantity': 3, 'ts': 1.5, 'broker_id': 'b', 'account_id': 'a', 'web_id': 'w', "
        "'custom_field': ''}")
    state, f = probe.order_event(3, FUTURES_DEAL)
    assert state == _core.OrderState.FuturesDeal
    assert f.keys()[-1] == "combo" and f["combo"] is True
    assert repr(f).endswith("'option_right': 'Future', 'market_type': 'Night', 'combo': True}")
    assert "'price': 25.0, 'quantity': 3, " in repr(f)


@pytest.mark.parametrize("value, text", [
    (10.0, "10.0"), (10.25, "10.25"), (1e21, "1000000000000000000000.0"), (1e-7, "0.0000001"),
    (-0.0, "-0.0"), (float("nan"), "NaN.0"), (float("inf"), "inf.0"),
])
def test_float_text(value, text):
    view = probe.order_event(1, dict(STOCK_DEAL, price=value))[1]
    assert f"'price': {text}, " in repr(view)


def test_account_dict():
    acc = probe.account_dict(ACCOUNT)
    assert repr(acc) == str(acc) == ACCOUNT_TEXT
    assert acc.items() == [("account_type", "F"), ("person_id", "P1"), ("broker_id", "B1"),
                           ("account_id", "A1"), ("signed", True), ("username", "it's")]


def test_key_iterator():
    view = probe.account_dict(ACCOUNT)
    it = iter(view)
    assert type(it) is _core.DictKeysIter and iter(it) is it
    assert list(it) == view.keys()
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert next(iter(view)) == "account_type"  # a new iterator starts again
    with pytest.raises(TypeError):
        _core.DictKeysIter()
