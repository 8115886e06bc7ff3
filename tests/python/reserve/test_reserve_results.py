"""The reservation result classes as the broker's replies fill them: their
attributes, the copies each read makes, order_datetime, and the two text
forms."""

from __future__ import annotations

import datetime

import pytest

import velvona
from velvona import _core
from localrouter.broker import reservations as broker_reservations

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

O = "api/v1/order/"
TSMC = velvona.BaseContract("STK", "TSE", "2330")
ACCOUNT = {"account_type": "S", "person_id": "A123456789", "broker_id": "9A95",
           "account_id": "0001234", "signed": True, "username": "Test User"}
A = ("Account(account_type=<AccountType.Stock: 'S'>, person_id='A123456789', broker_id='9A95', "
     "account_id='0001234', signed=true, username='Test User')")
# A target code that is present but empty still shows.
WARRANT = {"security_type": "STK", "exchange": "OTC", "code": "70001", "target_code": ""}
W = "Contract(security_type='STK', exchange='OTC', code='70001', target_code='')"
C = "Contract(security_type='STK', exchange='TSE', code='2330')"
CONTRACT = {"security_type": "STK", "exchange": "TSE", "code": "2330"}


@pytest.fixture
def reply(router, broker):
    def go(topic, response):
        router.call(broker_reservations.set_reply, broker, O + topic, response)
    return go


@pytest.mark.parametrize("topic,call,response,str_form,repr_form", [
    ("reserve_stock", lambda api: api.reserve_stock(TSMC, 10),
     {"contract": WARRANT, "account": ACCOUNT, "share": 10, "status": False, "info": "it's full"},
     f"ReserveOrderResp(contract={W}, share=10, status=false)",
     f"ReserveOrderResp(contract={W}, account={A}, share=10, status=false, info='it's full')"),
    ("reserve_earmarking", lambda api: api.reserve_earmarking(TSMC, 10, 100),
     # An integral price may come as an integer.
     {"contract": CONTRACT, "account": ACCOUNT, "share": 10, "price": 100, "status": True,
      "info": ""},
     f"EarmarkingOrderResp(contract={C}, share=10, price=100, status=true)",
     f"EarmarkingOrderResp(contract={C}, account={A}, share=10, price=100, status=true, info='')"),
    ("earmarking_detail", lambda api: api.earmarking_detail(),
     {"stocks": [], "account": ACCOUNT},
     "EarmarkStocksDetail(stocks=0 items)", f"EarmarkStocksDetail(stocks=[..0 items], account={A})"),
    ("stock_reserve_detail", lambda api: api.stock_reserve_detail(),
     # The array form by position.
     [[[["STK", "TSE", "2330", None], 5, "2026-12-15 09:00:00", True, ""],
       [WARRANT, -3, "x", False, "late"]], ACCOUNT],
     "ReserveStocksDetail(stocks=2 items)",
     f"ReserveStocksDetail(stocks=[..2 items], account={A})"),
    ("stock_reserve_summary", lambda api: api.stock_reserve_summary(),
     {"account": ACCOUNT, "stocks": [{"contract": CONTRACT, "available_share": 7,
                                      "reserved_share": 3}]},
     "ReserveStocksSummary(stocks=1 items)",
     f"ReserveStocksSummary(stocks=[..1 items], account={A})"),
], ids=["order", "earmarking", "empty_listing", "array_form", "summary"])
def test_text_forms(blocking, reply, topic, call, response, str_form, repr_form):
    reply(topic, response)
    r = call(blocking)
    assert (str(r), repr(r)) == (str_form, repr_form)


def test_elements_and_their_text_forms(blocking, reply):
    reply("earmarking_detail", {"stocks": [
        {"contract": WARRANT, "share": 2, "price": 12.25, "amount": 24, "status": True,
         "info": "", "order_datetime": "2026-12-15T09:00:00+08:00"}], "account": ACCOUNT})
    reply("stock_reserve_detail", {"stocks": [
        {"contract": CONTRACT, "share": 5, "order_datetime": "2026-12-15 09:01:02",
         "status": False, "info": "no"}], "account": ACCOUNT})
    reply("stock_reserve_summary", {"stocks": [
        {"contract": CONTRACT, "available_share": 7, "reserved_share": 3}], "account": ACCOUNT})
    (e,) = blocking.earmarking_detail().stocks
    assert str(e) == f"EarmarkStockDetail(contract={W}, share=2, price=12.25, status=true)"
    assert repr(e) == (f"EarmarkStockDetail(contract={W}, share=2, price=12.25, amount=24, "
                       "order_datetime='2026-12-15T09:00:00+08:00', status=true, info='')")
    assert e.order_datetime == datetime.datetime(
        2026, 12, 15, 9, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
    (d,) = blocking.stock_reserve_detail().stocks
    assert str(d) == f"ReserveStockDetail(contract={C}, share=5, status=false)"
    assert repr(d) == (f"ReserveStockDetail(contract={C}, share=5, "
                       "order_datetime='2026-12-15 09:01:02', status=false, info='no')")
    assert d.order_datetime == datetime.datetime(2026, 12, 15, 9, 1, 2)
    assert d.order_datetime.tzinfo is None
    (s,) = blocking.stock_reserve_summary().stocks
    assert str(s) == repr(s) == \
        f"ReserveStockSummary(contract={C}, available_share=7, reserved_share=3)"


def test_attributes_are_fresh_copies(blocking, reply):
    reply("stock_reserve_detail", {"stocks": [
        {"contract": WARRANT, "share": 5, "order_datetime": "2026/12/15", "status": True,
         "info": "i"}], "account": ACCOUNT})
    r = blocking.stock_reserve_detail()
    assert r.stocks is not r.stocks and repr(r.stocks) == repr(r.stocks)
    assert r.account is not r.account
    assert r.account.account_type is velvona.AccountType.Stock
    (d,) = r.stocks
    assert d.contract is not d.contract
    assert (d.contract.code, d.contract.target_code, d.share, d.status, d.info) == \
        ("70001", "", 5, True, "i")
    r.stocks.clear()  # changing a list read changes nothing held
    assert len(r.stocks) == 1
    # A text that is no ISO date-time fails only when read as one.
    with pytest.raises(ValueError):
        d.order_datetime
    assert "order_datetime='2026/12/15'" in repr(d)


def test_order_attributes(blocking):
    r = blocking.reserve_earmarking(TSMC, 1000, 12.5)
    assert (r.contract.code, r.account.account_id, r.share, r.price, r.status, r.info) == \
        ("2330", "0001234", 1000, 12.5, True, "")
    assert type(r.share) is int and type(r.price) is float and type(r.status) is bool
    with pytest.raises(AttributeError):
        r.share = 5
