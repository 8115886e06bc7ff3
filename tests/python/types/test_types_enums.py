"""The value-enum classes and AccountType: construction from value texts,
text forms, equality with variants and strs, and the BLAKE3 hash."""

import blake3
import pytest

from velvona import _core
from velvona import VelvonaValueError

# class name, [(attribute name, value text)] in variant order, hashes the index byte
ENUMS = [
    ("SecurityType", [("IND", "IND"), ("STK", "STK"), ("FUT", "FUT"), ("OPT", "OPT")], False),
    ("Exchange", [("TSE", "TSE"), ("OTC", "OTC"), ("OES", "OES"), ("TAIFEX", "TAIFEX"),
                  ("TIM", "TIM")], False),
    ("ScannerType", [(n, n) for n in ("ChangePercentRank", "ChangePriceRank", "DayRangeRank",
                                      "VolumeRank", "AmountRank", "TickCountRank")], True),
    ("TicksQueryType", [(n, n) for n in ("AllDay", "RangeTime", "LastCount")], True),
    ("TickType", [("No", "None"), ("Buy", "Buy"), ("Sell", "Sell")], True),
    ("ChangeType", [(n, n) for n in ("LimitUp", "Up", "Unchanged", "Down", "Dowm",
                                     "LimitDown")], True),
    ("Unit", [("Common", "Common"), ("Share", "Share")], True),
    ("Action", [("Buy", "Buy"), ("Sell", "Sell")], False),
    ("OrderType", [(n, n) for n in ("ROD", "IOC", "FOK")], False),
    ("PriceType", [(n, n) for n in ("LMT", "MKT", "MKP")], False),
    ("StockPriceType", [(n, n) for n in ("LMT", "MKT")], False),
    ("FuturesPriceType", [(n, n) for n in ("LMT", "MKT", "MKP")], False),
    ("MarketType", [(n, n) for n in ("Day", "Night")], False),
    ("OrderState", [("StockOrder", "SORDER"), ("StockDeal", "SDEAL"),
                    ("FuturesOrder", "FORDER"), ("FuturesDeal", "FDEAL")], False),
    ("OrderStatus", [(n, n) for n in ("Cancelled", "Filled", "PartFilled", "Inactive", "Failed",
                                      "PendingSubmit", "PreSubmitted", "Submitted")], False),
    ("FuturesOCType", [(n, n) for n in ("Auto", "New", "Cover", "DayTrade")], False),
    ("StockOrderLot", [(n, n) for n in ("Common", "BlockTrade", "Fixing", "Odd",
                                        "IntradayOdd")], False),
    ("StockOrderCond", [(n, n) for n in ("Cash", "Netting", "MarginTrading", "ShortSelling",
                                         "Emerging")], False),
    ("OpType", [(n, n) for n in ("New", "Cancel", "UpdateQty", "UpdatePrice", "Reject")], False),
    ("CallPut", [(n, n) for n in ("Future", "OptionCall", "OptionPut")], False),
]

VARIANTS = [(cls, i, name, value, by_index)
            for cls, variants, by_index in ENUMS
            for i, (name, value) in enumerate(variants)]


def expected_hash(data: bytes) -> int:
    return int.from_bytes(blake3.blake3(data).digest()[:8], "little") & ((1 << 63) - 1)


@pytest.mark.parametrize("cls, index, name, value, by_index", VARIANTS)
def test_variant_protocol(cls, index, name, value, by_index):
    E = getattr(_core, cls)
    attr = getattr(E, name)
    made = E(value)
    assert type(attr) is E and type(made) is E
    assert made == attr and not (made != attr)
    assert made is not attr and getattr(E, name) is attr
    assert made.value == value
    assert str(made) == f"{cls}.{name}"
    assert repr(made) == f"<{cls}.{name}: '{value}'>"
    assert made == value and value == made and not (made != value)
    data = bytes([index]) if by_index else value.encode()
    assert hash(made) == hash(attr) == expected_hash(data)


@pytest.mark.parametrize("cls, variants, by_index", ENUMS)
def test_class_shape(cls, variants, by_index):
    E = getattr(_core, cls)
    assert E.__text_signature__ == "(value)"
    assert E(value=variants[0][1]) == getattr(E, variants[0][0])
    for i, (name, _) in enumerate(variants):
        for j, (other, _) in enumerate(variants):
            assert (getattr(E, name) == getattr(E, other)) == (i == j)
    with pytest.raises(AttributeError):
        getattr(E, variants[0][0]).value = "x"


@pytest.mark.parametrize("cls, text", [
    ("SecurityType", "ind"),
    ("SecurityType", " IND"),
    ("SecurityType", "IND "),
    ("ChangeType", ""),
    ("TickType", "No"),
    ("Exchange", "tse"),
    ("OrderState", "sorder"),
    ("FuturesOCType", "newposition"),
    ("Action", "Buy\x00"),
])
def test_unknown_text_raises(cls, text):
    with pytest.raises(VelvonaValueError) as info:
        getattr(_core, cls)(text)
    assert str(info.value) == f"Invalid {cls}: {text}"


@pytest.mark.parametrize("arg", [1, None, b"IND", _core.Exchange.TSE])
def test_non_str_argument(arg):
    with pytest.raises(TypeError) as info:
        _core.SecurityType(arg)
    assert str(info.value).startswith("argument 'value': ")


def test_str_subclass_is_accepted():
    class Text(str):
        pass
    assert _core.SecurityType(Text("FUT")) == _core.SecurityType.FUT
    assert _core.SecurityType.FUT == Text("FUT")


def test_constructor_argument_binding():
    with pytest.raises(TypeError):
        _core.SecurityType()
    with pytest.raises(TypeError):
        _core.SecurityType("IND", "STK")
    with pytest.raises(TypeError):
        _core.SecurityType(text="IND")


def test_comparisons_with_other_objects():
    S = _core.SecurityType
    assert S.IND != "ind" and not (S.IND == "ind")
    assert S.IND != 0 and not (S.IND == 0)
    assert S.IND != _core.Exchange.TSE
    # The same text in another class is still another enum.
    assert _core.PriceType.LMT != _core.StockPriceType.LMT
    assert S.IND != "\udcff"  # a str that is not UTF-8 compares unequal
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(S.IND, op)(S.STK) is NotImplemented
    with pytest.raises(TypeError):
        S.IND < S.STK


def test_hash_differs_from_the_str_hash():
    S = _core.SecurityType
    assert {S.IND: 1}.get("IND") is None
    assert {S("FUT"): 1}[S.FUT] == 1
    assert hash(S.IND) >= 0


def test_index_hashed_classes_share_the_zero_byte():
    zero = {hash(_core.ScannerType.ChangePercentRank), hash(_core.TicksQueryType.AllDay),
            hash(_core.Unit.Common), hash(_core.ChangeType.LimitUp), hash(_core.TickType.No)}
    assert zero == {expected_hash(b"\x00")}
    assert hash(_core.TicksQueryType.AllDay) != hash("AllDay")


def test_tick_type_name_and_value_differ():
    T = _core.TickType
    assert T("None") == T.No and str(T.No) == "TickType.No"
    assert T.No == "None" and T.No != "No"


def test_order_state_takes_names_too():
    S = _core.OrderState
    assert S("StockOrder") == S("SORDER") == S.StockOrder
    assert S.StockDeal == "StockDeal" and S.StockDeal == "SDEAL"
    assert S.StockOrder.name == "StockOrder" and S.StockOrder.value == "SORDER"
    assert str(S.FuturesDeal) == "OrderState.FuturesDeal"
    assert S.value.__doc__ == 'Value matching original velvona: "SORDER", "SDEAL", "FORDER", "FDEAL"'
    assert S.name.__doc__ == 'Variant name: "StockOrder", "StockDeal", "FuturesOrder", "FuturesDeal"'
    assert not hasattr(_core.OrderType.ROD, "name")


def test_futures_oc_type_new_position_alias():
    F = _core.FuturesOCType
    assert F("NewPosition") == F.New
    assert F.New != "NewPosition" and F.New == "New"


def test_change_type_dowm_is_its_own_variant():
    C = _core.ChangeType
    assert C("Dowm") != C("Down")
    assert C.Dowm.value == "Dowm"
    assert repr(C.Dowm) == "<ChangeType.Dowm: 'Dowm'>"


def test_parse_exchange():
    parse = _core._TypesProbe.parse_exchange
    assert parse("TAIFEX") == _core.Exchange.TAIFEX
    assert [parse(t) for t in ("TSE", "OTC", "OES", "TIM")] == [
        _core.Exchange.TSE, _core.Exchange.OTC, _core.Exchange.OES, _core.Exchange.TIM]
    assert parse("tse") is None and parse("") is None


class TestAccountType:
    A = _core.AccountType

    @pytest.mark.parametrize("name, letter, index", [
        ("Stock", "S", 0), ("Future", "F", 1), ("Intl", "H", 2)])
    def test_variant(self, name, letter, index):
        v = getattr(self.A, name)
        assert v.value == letter and v.name == name
        assert str(v) == letter
        assert repr(v) == f"<AccountType.{name}: '{letter}'>"
        assert int(v) == index
        assert getattr(self.A, name) is v

    def test_identity_protocol(self):
        A = self.A
        assert A.Stock != "S" and A.Stock == A.Stock and A.Stock != A.Future
        assert hash(A.Stock) == object.__hash__(A.Stock)
        with pytest.raises(TypeError):
            A.Stock < A.Future
        assert A.__doc__ == "Python str Enum for AccountType"

    def test_no_constructor(self):
        with pytest.raises(TypeError):
            self.A("S")
        with pytest.raises(TypeError):
            self.A()
