"""Contracts, ContractCategory and ContractGroup over a small table."""

import pytest

from velvona import _core

make = _core._TypesProbe.contracts

ROWS = [
    {"security_type": "STK", "exchange": "TSE", "code": "2330", "symbol": "X2330", "name": "A"},
    {"security_type": "STK", "exchange": "TSE", "code": "S1", "symbol": "1234"},
    {"security_type": "STK", "exchange": "TSE", "code": "X9", "symbol": "X1234"},
    {"security_type": "STK", "exchange": "OTC", "code": "1234", "symbol": "X1234", "name": "O"},
    {"security_type": "STK", "exchange": "TSE", "code": "1234", "symbol": "X5678", "name": "B"},
    {"security_type": "STK", "exchange": "TSE", "code": "1234", "symbol": "X5678", "name": "C"},
    {"security_type": "STK", "exchange": "OES", "code": "5555", "symbol": "X5555"},
    {"security_type": "STK", "exchange": "tse", "code": "7777", "symbol": "X7777"},
    {"security_type": "IND", "exchange": "TSE", "code": "001", "symbol": "TSE001"},
    {"security_type": "FUT", "exchange": "TAIFEX", "code": "TXFA6", "symbol": "TXF202601",
     "category": "TXF"},
    {"security_type": "OPT", "exchange": "TAIFEX", "code": "TXO1", "symbol": "TXO1",
     "category": "TXO"},
    {"security_type": "OPT", "exchange": "TAIFEX", "code": "TX11", "symbol": "TX11",
     "category": "TX1"},
]


@pytest.fixture
def contracts():
    return make(ROWS)


def test_whole_collection(contracts):
    assert len(contracts) == len(ROWS)
    assert repr(contracts) == ("Contracts(Indexs=(TSE), Stocks=(OES, OTC, TSE, tse), "
                               "Futures=(TXF), Options=(TX1, TXO))")
    assert repr(make([])) == "Contracts(Indexs=(), Stocks=(), Futures=(), Options=())"
    assert len(make([])) == 0


def test_category_names(contracts):
    for lower, upper in (("stocks", "Stocks"), ("futures", "Futures"), ("options", "Options"),
                         ("indexs", "Indexs")):
        a, b = getattr(contracts, lower), getattr(contracts, upper)
        assert type(a) is _core.ContractCategory and a is not b and repr(a) == repr(b)
    assert repr(contracts.stocks) == "(OES, OTC, TSE, tse)"
    assert repr(contracts.options) == "(TX1, TXO)"


@pytest.mark.parametrize("key, name", [
    ("1234", "O"),     # the first code match, beating an earlier symbol match
    ("X1234", None),   # symbol match: the first such row (code X9)
    ("2330", "A"),
])
def test_category_lookup(contracts, key, name):
    c = contracts.stocks[key]
    assert type(c) is _core.Contract and c.security_type == _core.SecurityType.STK
    if name is None:
        assert c.code == "X9"
    else:
        assert c.name == name


def test_category_lookup_failures(contracts):
    with pytest.raises(KeyError) as info:
        contracts.stocks["nope"]
    assert info.value.args == ("Contract not found: nope",)
    with pytest.raises(KeyError):
        contracts.futures["2330"]  # another security type
    with pytest.raises(TypeError) as info:
        contracts.stocks[1]
    assert str(info.value) == "argument 'code': 'int' object is not an instance of 'str'"


def test_unknown_wire_texts_read_as_stock_and_tse(contracts):
    c = contracts.stocks["7777"]
    assert c.exchange == _core.Exchange.TSE


def test_groups(contracts):
    tse = contracts.stocks.TSE
    assert type(tse) is _core.ContractGroup
    assert repr(tse) == "TSE(X2330, 1234, X1234, X5678, X5678)"
    assert getattr(contracts.stocks, "OTC")["X1234"].code == "1234"
    assert contracts.futures.TXF["TXFA6"].symbol == "TXF202601"
    assert contracts.stocks.__class__ is _core.ContractCategory
    with pytest.raises(AttributeError) as info:
        contracts.stocks.TAIFEX
    assert str(info.value) == "ContractCategory 'STK' has no group 'TAIFEX'"


def test_group_lookup(contracts):
    tse = contracts.stocks.TSE
    assert getattr(tse, "1234").name == "B"  # code match in the group over the symbol match
    assert tse["X5678"].code == "1234"
    with pytest.raises(AttributeError) as info:
        getattr(tse, "5555")
    assert str(info.value) == "Contract not found: 5555 in exchange=TSE"
    with pytest.raises(KeyError) as info:
        tse["5555"]
    assert info.value.args == ("Contract not found: 5555 in exchange=TSE",)
    assert tse.__class__ is _core.ContractGroup


@pytest.mark.parametrize("cls", ["Contracts", "ContractCategory", "ContractGroup"])
def test_no_constructor(cls):
    with pytest.raises(TypeError):
        getattr(_core, cls)()


def test_views_keep_their_table():
    stocks = make(ROWS).stocks
    assert stocks["2330"].code == "2330"
