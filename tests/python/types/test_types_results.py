"""OrderResult, OrderStatusInfo, Trade and Deal: attributes and texts."""

import pytest

from velvona import _core

probe = _core._TypesProbe

ORDER = {"id": "a1b2", "action": "Buy", "price": 580.0, "quantity": 2, "seqno": "000123",
         "order_type": "ROD", "price_type": "LMT"}
ORDER_TEXT = ("Order(id='a1b2', action=<Action.Buy: 'Buy'>, price=580, quantity=2, "
              "seqno='000123', order_type=<OrderType.ROD: 'ROD'>, "
              "price_type=<PriceType.LMT: 'LMT'>)")
STATUS_TEXT = "OrderStatus(id='', status=<OrderStatus.Submitted: 'Submitted'>, order_quantity=2)"


def trade(order=ORDER, status=None, contract=None):
    return probe.trade(contract or _core.BaseContract("STK", "TSE", "2330"), order,
                       {"status": "Submitted", "order_quantity": 2} if status is None else status)


def test_trade_text():
    t = trade()
    assert repr(t) == str(t) == (
        "Trade(contract=Contract(security_type='STK', exchange='TSE', code='2330'), "
        f"order={ORDER_TEXT}, status={STATUS_TEXT})")
    assert repr(t.order) == str(t.order) == ORDER_TEXT
    assert repr(t.status) == str(t.status) == STATUS_TEXT


def test_parts_are_new_copies():
    t = trade()
    assert t.order is not t.order
    assert (t.order.id, t.order.seqno) == (t.order.id, t.order.seqno) == ("a1b2", "000123")
    assert type(t.contract) is _core.BaseContract and t.contract.code == "2330"
    assert type(t.status) is _core.OrderStatusInfo and t.status.status == _core.OrderStatus.Submitted


def test_order_result_attributes():
    o = trade(dict(ORDER, custom_field="c")).order
    assert (o.id, o.seqno, o.ordno, o.price, o.quantity, o.custom_field) == (
        "a1b2", "000123", "", 580.0, 2, "c")
    assert type(o.action) is _core.Action and o.action == _core.Action.Buy
    assert type(o.order_type) is _core.OrderType and type(o.price_type) is _core.PriceType
    bare = trade({"action": "Sell", "price": 1.5, "quantity": 1}).order
    assert (bare.order_type, bare.price_type, bare.custom_field) == (None, None, None)
    assert repr(bare) == "Order(action=<Action.Sell: 'Sell'>, price=1.5, quantity=1)"


@pytest.mark.parametrize("status, text", [
    ({"status": "Filled"}, "OrderStatus(id='', status=<OrderStatus.Filled: 'Filled'>)"),
    ({"id": "x", "status": "Failed", "status_code": "E1", "order_datetime": "2026-01-01 09:00:00",
      "msg": "no", "modified_time": "t", "modified_price": 1.5, "order_quantity": 3,
      "deal_quantity": 2, "cancel_quantity": -1},
     "OrderStatus(id='x', status=<OrderStatus.Failed: 'Failed'>, status_code='E1', "
     "order_datetime='2026-01-01 09:00:00', msg='no', modified_time='t', modified_price=1.5, "
     "order_quantity=3, deal_quantity=2, cancel_quantity=-1)"),
    ({"status": "Inactive", "order_quantity": 0, "modified_price": 0.0, "msg": "",
      "status_code": ""}, "OrderStatus(id='', status=<OrderStatus.Inactive: 'Inactive'>)"),
    ({"status": "Inactive", "modified_price": -0.0},
     "OrderStatus(id='', status=<OrderStatus.Inactive: 'Inactive'>)"),
    ({"status": "Inactive", "modified_price": float("nan")},
     "OrderStatus(id='', status=<OrderStatus.Inactive: 'Inactive'>, modified_price=NaN)"),
])
def test_status_text(status, text):
    assert repr(trade(status=status).status) == text


def test_status_attributes_zero_empty_and_absent():
    s = trade(status={"status": "Inactive", "order_quantity": 0, "modified_price": 0.0,
                      "msg": ""}).status
    assert s.order_quantity == 0 and s.modified_price == 0.0 and s.msg == ""
    assert (s.deal_quantity, s.cancel_quantity, s.status_code, s.order_datetime,
            s.modified_time) == (None,) * 5


def test_deal():
    d = probe.deal({"seq": "7", "price": 2.0, "quantity": 3, "ts": 1700000000.5})
    assert (d.seq, d.price, d.quantity, d.ts) == ("7", 2.0, 3, 1700000000.5)
    assert repr(d) == str(d) == "Deal(seq='7', price=2, quantity=3, ts=1700000000.5)"


@pytest.mark.parametrize("cls", ["OrderResult", "OrderStatusInfo", "Trade", "Deal"])
def test_no_constructor(cls):
    with pytest.raises(TypeError):
        getattr(_core, cls)()


def test_read_only():
    t = trade()
    with pytest.raises(AttributeError):
        t.order = None
    with pytest.raises(AttributeError):
        t.order.price = 1.0
