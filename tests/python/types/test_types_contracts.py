"""BaseContract and Contract: construction, attributes and texts."""

import math

import pytest

from velvona import _core, VelvonaTypeError, VelvonaValueError

BaseContract = _core.BaseContract
make_contract = _core._TypesProbe.contract


class TestBaseContract:
    def test_enums_and_texts_give_the_same_contract(self):
        for c in (BaseContract(_core.SecurityType.STK, _core.Exchange.TSE, "1234"),
                  BaseContract("STK", "TSE", "1234"),
                  BaseContract(code="1234", exchange="TSE", security_type="STK")):
            assert c.security_type == "STK" and type(c.security_type) is str
            assert c.exchange == "TSE" and type(c.exchange) is str
            assert c.code == "1234" and c.target_code is None
            assert repr(c) == str(c) == (
                "Contract(security_type='STK', exchange='TSE', code='1234')")

    def test_empty_target_code_is_kept(self):
        c = BaseContract("FUT", "TAIFEX", "ABC1", "")
        assert c.target_code == ""
        assert repr(c) == ("Contract(security_type='FUT', exchange='TAIFEX', code='ABC1', "
                           "target_code='')")
        assert BaseContract("OPT", "TAIFEX", "X", target_code="T1").target_code == "T1"

    @pytest.mark.parametrize("args, kind, message", [
        (("stk", "TSE", "1234"), VelvonaValueError, "Invalid SecurityType: stk"),
        (("STK", "tse", "1234"), VelvonaValueError, "Invalid Exchange: tse"),
        ((1, "TSE", "1234"), VelvonaTypeError, "SecurityType must be SecurityType enum or string"),
        (("STK", 1, "1234"), VelvonaTypeError, "Exchange must be Exchange enum or string"),
        ((_core.Exchange.TSE, "TSE", "1"), VelvonaTypeError,
         "SecurityType must be SecurityType enum or string"),
        # code and target_code are checked before the enums
        (("bad", _core.Exchange.TSE, 1234), TypeError,
         "argument 'code': 'int' object is not an instance of 'str'"),
        (("bad", "TSE", "1", 5), TypeError,
         "argument 'target_code': 'int' object is not an instance of 'str'"),
    ])
    def test_argument_errors(self, args, kind, message):
        with pytest.raises(kind) as info:
            BaseContract(*args)
        assert type(info.value) is kind
        assert str(info.value) == message

    def test_binding(self):
        with pytest.raises(TypeError):
            BaseContract("STK", "TSE")
        assert BaseContract.__text_signature__ == "(security_type, exchange, code, target_code=None)"

    def test_no_equality_of_its_own_and_read_only(self):
        assert BaseContract("STK", "TSE", "1") != BaseContract("STK", "TSE", "1")
        with pytest.raises(AttributeError):
            BaseContract("STK", "TSE", "1").code = "2"


class TestContract:
    def test_stock_text_leaves_out_empty_and_zero(self):
        c = make_contract({"security_type": "STK", "exchange": "TSE", "code": "1234",
                           "symbol": "X1234", "currency": "TWD", "reference": 60.0})
        assert repr(c) == str(c) == (
            "Stock(security_type=<SecurityType.STK: 'STK'>, exchange=<Exchange.TSE: 'TSE'>, "
            "code='1234', symbol='X1234', reference=60.0)")

    def test_all_attributes(self):
        fields = {
            "security_type": "OPT", "exchange": "TAIFEX", "code": "TXO1", "symbol": "S",
            "name": "N", "category": "TXO", "currency": "USD", "delivery_month": "202601",
            "delivery_date": "2026/01/21", "strike_price": 17000.5, "option_right": "C",
            "underlying_kind": "I", "underlying_code": "TX", "unit": 1.0, "multiplier": 50,
            "limit_up": 2.5, "limit_down": 0.1, "reference": 1.5, "update_date": "2026/01/01",
            "margin_trading_balance": 7, "short_selling_balance": -3, "day_trade": "Yes",
            "target_code": "TXO",
        }
        c = make_contract(fields)
        for key, value in fields.items():
            got = getattr(c, key)
            if key == "security_type":
                assert got == _core.SecurityType.OPT and type(got) is _core.SecurityType
            elif key == "exchange":
                assert got == _core.Exchange.TAIFEX and type(got) is _core.Exchange
            else:
                assert got == value and type(got) is type(value), key
        assert repr(c) == (
            "Option(security_type=<SecurityType.OPT: 'OPT'>, code='TXO1', symbol='S', name='N', "
            "category='TXO', currency=<Currency.USD: 'USD'>, delivery_month='202601', "
            "delivery_date='2026/01/21', strike_price=17000.5, "
            "option_right=<OptionRight.Call: 'C'>, underlying_kind='I', underlying_code='TX', "
            "unit=1.0, multiplier=50, limit_up=2.5, limit_down=0.1, reference=1.5, "
            "update_date='2026/01/01', margin_trading_balance=7, short_selling_balance=-3, "
            "day_trade=<DayTrade.Yes: 'Yes'>, target_code='TXO')")

    @pytest.mark.parametrize("kind, exchange, shown", [
        ("FUT", "TAIFEX", False), ("OPT", "TAIFEX", False), ("FUT", "TSE", True),
        ("STK", "TAIFEX", True), ("IND", "TSE", True)])
    def test_exchange_part(self, kind, exchange, shown):
        c = make_contract({"security_type": kind, "exchange": exchange})
        assert ("exchange=" in repr(c)) == shown
        word = {"FUT": "Future", "OPT": "Option", "STK": "Stock", "IND": "Index"}[kind]
        assert repr(c).startswith(word + "(")

    @pytest.mark.parametrize("right, part", [
        ("C", "option_right=<OptionRight.Call: 'C'>"),
        ("P", "option_right=<OptionRight.Put: 'P'>"),
        ("Call", "option_right=<OptionRight.Call: 'Call'>"),
        ("X", "option_right=<OptionRight.X: 'X'>"),
    ])
    def test_option_right_part(self, right, part):
        assert part in repr(make_contract({"security_type": "OPT", "option_right": right}))

    @pytest.mark.parametrize("fields, part, shown", [
        ({"day_trade": "No"}, "day_trade=", False),
        ({"day_trade": "Yes"}, "day_trade=<DayTrade.Yes: 'Yes'>", True),
        ({"currency": "TWD"}, "currency=", False),
        ({"strike_price": -0.0}, "strike_price=", False),
        ({"strike_price": math.nan}, "strike_price=NaN.0", True),
        ({"reference": 1e21}, "reference=1000000000000000000000.0", True),
        ({"reference": 1e-7}, "reference=0.0000001", True),
        ({"reference": math.inf}, "reference=inf.0", True),
        ({"multiplier": 0}, "multiplier=", False),
    ])
    def test_optional_parts(self, fields, part, shown):
        assert (part in repr(make_contract(fields))) == shown

    def test_no_constructor_and_new_enums_on_each_read(self):
        with pytest.raises(TypeError):
            _core.Contract()
        c = make_contract({"code": "1"})
        assert c.security_type is not c.security_type
        assert c.security_type == c.security_type
        with pytest.raises(AttributeError):
            c.code = "2"
