"""StockOrder and FuturesOrder: argument conversion, attributes and texts."""

import decimal

import pytest

from velvona import _core

A, OT = _core.Action, _core.OrderType
SPT, FPT = _core.StockPriceType, _core.FuturesPriceType


def stock(**kw):
    args = dict(action=A.Buy, price=580, quantity=2, price_type=SPT.LMT, order_type=OT.ROD)
    args.update(kw)
    return _core.StockOrder(**args)


def futures(**kw):
    args = dict(action=A.Sell, price=17000.5, quantity=1, price_type=FPT.LMT, order_type=OT.IOC)
    args.update(kw)
    return _core.FuturesOrder(**args)


def test_stock_order_text_and_attributes():
    o = _core.StockOrder(A.Buy, 580, 2, SPT.LMT, OT.ROD)
    assert repr(o) == str(o) == (
        "StockOrder(action=<Action.Buy: 'Buy'>, price=580, quantity=2, "
        "price_type=<StockPriceType.LMT: 'LMT'>, order_type=<OrderType.ROD: 'ROD'>)")
    assert o.price == 580.0 and type(o.price) is float
    assert o.quantity == 2 and o.action == A.Buy and type(o.price_type) is SPT
    assert o.order_type == OT.ROD
    assert (o.order_lot, o.order_cond, o.daytrade_short, o.custom_field) == (None,) * 4
    assert o.action is not o.action and o.action == o.action


def test_stock_order_all_options():
    o = _core.StockOrder(A.Sell, 10.25, 1000, SPT.MKT, OT.IOC, _core.StockOrderLot.Odd,
                         _core.StockOrderCond.ShortSelling, True, "it's")
    assert repr(o) == (
        "StockOrder(action=<Action.Sell: 'Sell'>, price=10.25, quantity=1000, "
        "price_type=<StockPriceType.MKT: 'MKT'>, order_type=<OrderType.IOC: 'IOC'>, "
        "order_lot=<StockOrderLot.Odd: 'Odd'>, order_cond=<StockOrderCond.ShortSelling: "
        "'ShortSelling'>, daytrade_short=True, custom_field='it's')")
    assert o.order_lot == _core.StockOrderLot.Odd and o.daytrade_short is True


@pytest.mark.parametrize("kw, absent_from_text, attr, value", [
    ({"daytrade_short": False}, "daytrade_short", "daytrade_short", False),
    ({"daytrade_short": None}, "daytrade_short", "daytrade_short", None),
    ({"custom_field": ""}, "custom_field", "custom_field", ""),
    ({"order_lot": None}, "order_lot", "order_lot", None),
])
def test_stock_order_parts_left_out(kw, absent_from_text, attr, value):
    o = stock(**kw)
    assert absent_from_text not in repr(o)
    assert getattr(o, attr) == value and type(getattr(o, attr)) is type(value)


def test_futures_order_text():
    o = futures(octype=_core.FuturesOCType.Auto, custom_field="a1")
    assert repr(o) == str(o) == (
        "FuturesOrder(action=<Action.Sell: 'Sell'>, price=17000.5, quantity=1, "
        "price_type=<FuturesPriceType.LMT: 'LMT'>, order_type=<OrderType.IOC: 'IOC'>, "
        "octype=<FuturesOCType.Auto: 'Auto'>, custom_field='a1')")
    plain = futures(price_type=FPT.MKP)
    assert plain.octype is None and plain.custom_field is None
    assert "price_type=<FuturesPriceType.MKP: 'MKP'>" in repr(plain)


@pytest.mark.parametrize("price, text", [
    (580, "580"), (580.0, "580"), (17000.5, "17000.5"), (1e-7, "0.0000001"),
    (1e20, "100000000000000000000"), (-3.5, "-3.5"), (float("nan"), "NaN"),
    (float("inf"), "inf"), (float("-inf"), "-inf"), (decimal.Decimal("12.5"), "12.5"),
])
def test_price_text(price, text):
    assert f", price={text}, " in repr(stock(price=price))


@pytest.mark.parametrize("make, kw, kind, message", [
    (stock, {"quantity": 2 ** 31}, OverflowError, "out of range integral type conversion attempted"),
    (stock, {"quantity": -2 ** 31 - 1}, OverflowError,
     "out of range integral type conversion attempted"),
    (stock, {"quantity": 2 ** 63}, OverflowError, "Python int too large to convert to C long"),
    (futures, {"quantity": -2 ** 64}, OverflowError, "Python int too large to convert to C long"),
    (stock, {"quantity": 1.5}, TypeError,
     "argument 'quantity': 'float' object cannot be interpreted as an integer"),
    (stock, {"price": "580"}, TypeError, "argument 'price': must be real number, not str"),
    (stock, {"action": "Buy"}, TypeError,
     "argument 'action': 'str' object is not an instance of 'Action'"),
    (stock, {"price_type": _core.PriceType.LMT}, TypeError,
     "argument 'price_type': 'PriceType' object is not an instance of 'StockPriceType'"),
    (stock, {"price_type": None}, TypeError,
     "argument 'price_type': 'None' is not an instance of 'StockPriceType'"),
    (stock, {"order_cond": "Cash"}, TypeError,
     "argument 'order_cond': 'str' object is not an instance of 'StockOrderCond'"),
    (stock, {"daytrade_short": 1}, TypeError,
     "argument 'daytrade_short': 'int' object is not an instance of 'bool'"),
    (stock, {"custom_field": 5}, TypeError,
     "argument 'custom_field': 'int' object is not an instance of 'str'"),
    (futures, {"price_type": SPT.LMT}, TypeError,
     "argument 'price_type': 'StockPriceType' object is not an instance of 'FuturesPriceType'"),
    (futures, {"octype": "Auto"}, TypeError,
     "argument 'octype': 'str' object is not an instance of 'FuturesOCType'"),
    # parameter order decides which error is reported
    (stock, {"action": None, "quantity": 1.5}, TypeError,
     "argument 'action': 'None' is not an instance of 'Action'"),
])
def test_argument_errors(make, kw, kind, message):
    with pytest.raises(kind) as info:
        make(**kw)
    assert type(info.value) is kind
    assert str(info.value) == message


def test_quantity_bounds_and_signs_are_kept():
    assert stock(quantity=-5).quantity == -5
    assert stock(quantity=0).quantity == 0
    assert stock(quantity=2 ** 31 - 1).quantity == 2 ** 31 - 1


def test_binding_errors_name_the_constructor():
    with pytest.raises(TypeError) as info:
        _core.StockOrder(A.Buy, 1, 1, SPT.LMT)
    assert "StockOrder.__new__()" in str(info.value)
    with pytest.raises(TypeError) as info:
        _core.FuturesOrder(A.Buy, 1, 1, FPT.LMT, OT.ROD, bogus=1)
    assert "FuturesOrder.__new__()" in str(info.value)


def test_read_only():
    for o in (stock(), futures()):
        with pytest.raises(AttributeError):
            o.price = 1.0
