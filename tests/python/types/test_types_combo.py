"""Combination-order classes: legs, contract, status with its fills, trade."""

import pytest

from velvona import _core

probe = _core._TypesProbe
A, S, E = _core.Action, _core.SecurityType, _core.Exchange


def leg(**kw):
    args = dict(action=A.Buy, security_type=S.OPT, exchange=E.TAIFEX, code="TXO17000A6")
    args.update(kw)
    return _core.ComboBase(**args)


def test_leg_text_and_attributes():
    b = leg(symbol="TXO", category="TXO", delivery_month="202601", strike_price=17000,
            option_right="C")
    assert repr(b) == str(b) == (
        "ComboBase(action=<Action.Buy: 'Buy'>, security_type=<SecurityType.OPT: 'OPT'>, "
        "exchange=<Exchange.TAIFEX: 'TAIFEX'>, code='TXO17000A6', symbol='TXO', category='TXO', "
        "delivery_month='202601', strike_price=17000, option_right='C')")
    assert b.strike_price == 17000.0 and type(b.strike_price) is float
    assert type(b.action) is A and b.exchange == E.TAIFEX
    bare = leg()
    assert (bare.symbol, bare.category, bare.delivery_month, bare.strike_price,
            bare.option_right) == (None,) * 5


def test_leg_empty_texts_and_zero_strike():
    b = leg(symbol="", option_right="", strike_price=0)
    assert repr(b).endswith("code='TXO17000A6', strike_price=0)")
    assert b.symbol == ""


@pytest.mark.parametrize("kw, message", [
    ({"action": "Buy"}, "argument 'action': 'str' object is not an instance of 'Action'"),
    ({"security_type": "OPT"},
     "argument 'security_type': 'str' object is not an instance of 'SecurityType'"),
    ({"exchange": "TAIFEX"}, "argument 'exchange': 'str' object is not an instance of 'Exchange'"),
    ({"code": 1}, "argument 'code': 'int' object is not an instance of 'str'"),
    ({"symbol": 1}, "argument 'symbol': 'int' object is not an instance of 'str'"),
    ({"strike_price": "x"}, "argument 'strike_price': must be real number, not str"),
])
def test_leg_argument_errors(kw, message):
    with pytest.raises(TypeError) as info:
        leg(**kw)
    assert str(info.value) == message


def test_contract():
    legs = [leg(), leg(action=A.Sell, code="TXO17100A6")]
    c = _core.ComboContract(legs)
    assert [x.code for x in c.legs] == ["TXO17000A6", "TXO17100A6"]
    assert c.legs[0] is not c.legs[0]
    assert repr(c) == "ComboContract(legs=[" + repr(legs[0]) + ", " + repr(legs[1]) + "])"
    assert repr(_core.ComboContract(())) == "ComboContract(legs=[])"
    assert _core.ComboContract([]).legs == []


@pytest.mark.parametrize("legs, message", [
    ("TXO", "argument 'legs': Can't extract `str` to `Vec`"),
    (5, "argument 'legs': 'int' object is not an instance of 'Sequence'"),
    ([1], "argument 'legs': 'int' object is not an instance of 'ComboBase'"),
])
def test_contract_argument_errors(legs, message):
    with pytest.raises(TypeError) as info:
        _core.ComboContract(legs)
    assert str(info.value) == message


def test_new_trade_is_empty():
    t = _core.ComboTrade(_core.ComboContract([leg()]))
    assert repr(t.status) == "ComboStatus(id='', status=<OrderStatus.Inactive: 'Inactive'>)"
    assert repr(t.order) == "Order(action=<Action.Buy: 'Buy'>, price=0, quantity=0)"
    assert t.status.deals == {}
    assert repr(t) == ("ComboTrade(contract=" + repr(t.contract) + ", order=" + repr(t.order) +
                       ", status=" + repr(t.status) + ")")
    with pytest.raises(TypeError) as info:
        _core.ComboTrade([leg()])
    assert str(info.value) == "argument 'contract': 'list' object is not an instance of 'ComboContract'"


def test_status_text_and_deals():
    status = {"id": "c1", "status": "PartFilled", "status_code": "", "msg": "ok", "order_ts": 1.0,
              "modified_ts": 0.0, "modified_price": 0.0, "order_quantity": 0,
              "deal_quantity": 3, "cancel_quantity": None,
              "deals": {"a": [{"seq": "1", "price": 2.5, "quantity": 1, "ts": 3.0},
                              {"seq": "2"}], "b": [], "c": [{"seq": "3"}]}}
    s = probe.combo_trade([{"code": "X"}], {}, status).status
    assert repr(s) == (
        "ComboStatus(id='c1', status=<OrderStatus.PartFilled: 'PartFilled'>, msg='ok', "
        "order_ts=1, modified_ts=0, deal_quantity=3, deals={3 legs, 3 fills})")
    deals = s.deals
    assert deals is not s.deals and sorted(deals) == ["a", "b", "c"]
    assert [d.seq for d in deals["a"]] == ["1", "2"] and deals["b"] == []
    assert repr(deals["a"][0]) == "Deal(seq='1', price=2.5, quantity=1, ts=3)"
    assert (s.order_quantity, s.cancel_quantity, s.status_code) == (0, None, "")


def test_no_constructor_for_status():
    with pytest.raises(TypeError):
        _core.ComboStatus()
