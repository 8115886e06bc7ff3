"""The five reservation and earmarking methods in the three calling modes
against the local router, whose broker checks each order's signature and
signed text; the texts signed, the refusals before anything is sent, and
the failures the broker's answers bring."""

from __future__ import annotations

import base64
import math
import re
import threading

import pytest

import velvona
from velvona import _core
from localrouter.broker import ca_check
from localrouter.broker import reservations as broker_reservations
from localrouter.broker.core import ReplyFault

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

O = "api/v1/order/"
TSMC = velvona.BaseContract("STK", "TSE", "2330")
C = "Contract(security_type='STK', exchange='TSE', code='2330')"
A = ("Account(account_type=<AccountType.Stock: 'S'>, person_id='A123456789', broker_id='9A95', "
     "account_id='0001234', signed=true, username='Test User')")
ACCOUNT_TEXT = ("StockAccount(person_id='A123456789', broker_id='9A95', account_id='0001234', "
                "signed=True, username='Test User')")
TSMC_TEXT = ("BaseContract(security_type=<SecurityType.Stock: 'STK'>, "
             "exchange=<Exchange.TSE: 'TSE'>, code='2330')")
STOCK_ACCOUNT = {"account_type": "S", "person_id": "A123456789", "broker_id": "9A95",
                 "account_id": "0001234", "signed": True, "username": "Test User"}
CONTRACT = {"security_type": "STK", "exchange": "TSE", "code": "2330"}

# method, arguments, reply's repr, reprs of its stocks (None for the orders),
# placeholder's repr in callback mode.
CASES = [
    ("reserve_stock", (TSMC, 1000),
     f"ReserveOrderResp(contract={C}, account={A}, share=1000, status=true, info='')", None,
     f"ReserveOrderResp(contract={C}, account={A}, share=1000, status=false, info='')"),
    ("reserve_earmarking", (TSMC, 1000, 12.5),
     f"EarmarkingOrderResp(contract={C}, account={A}, share=1000, price=12.5, status=true, "
     "info='')", None,
     f"EarmarkingOrderResp(contract={C}, account={A}, share=1000, price=12.5, status=false, "
     "info='')"),
    ("earmarking_detail", (), f"EarmarkStocksDetail(stocks=[..1 items], account={A})",
     [f"EarmarkStockDetail(contract={C}, share=200, price=600.5, amount=120100, "
      "order_datetime='2026-12-15T09:00:00', status=true, info='')"],
     f"EarmarkStocksDetail(stocks=[..0 items], account={A})"),
    ("stock_reserve_detail", (), f"ReserveStocksDetail(stocks=[..1 items], account={A})",
     [f"ReserveStockDetail(contract={C}, share=300, order_datetime='2026-12-15T09:00:00', "
      "status=true, info='')"],
     f"ReserveStocksDetail(stocks=[..0 items], account={A})"),
    ("stock_reserve_summary", (), f"ReserveStocksSummary(stocks=[..1 items], account={A})",
     [f"ReserveStockSummary(contract={C}, available_share=9700, reserved_share=300)"],
     f"ReserveStocksSummary(stocks=[..0 items], account={A})"),
]
IDS = [c[0] for c in CASES]


def requests_on(broker, topic):
    return [r for r in broker.requests if r.topic == topic]


@pytest.fixture
def seeded(router, broker):
    """One earlier reservation and earmarking of the default stock account."""
    def seed():
        broker_reservations.reserved(broker, STOCK_ACCOUNT).append(
            {"contract": CONTRACT, "share": 300, "order_datetime": "2026-12-15T09:00:00",
             "status": True, "info": ""})
        broker_reservations.earmarked(broker, STOCK_ACCOUNT).append(
            {"contract": CONTRACT, "share": 200, "price": 600.5, "amount": 120100,
             "order_datetime": "2026-12-15T09:00:00", "status": True, "info": ""})
    router.call(seed)
    return broker


def check(result, expected, stocks):
    assert repr(result) == expected
    if stocks is not None:
        assert [repr(s) for s in result.stocks] == stocks


def check_request(broker, method):
    sent = requests_on(broker, O + method)
    assert len(sent) == 1
    p = sent[0].payload
    if method in ("reserve_stock", "reserve_earmarking"):
        assert list(p) == ["token", "account", "contract", "order"]
        assert list(p["order"]["ca"]) == ["signature", "plain_text"]
    else:
        assert list(p) == ["token", "account"]
    assert p["account"] == STOCK_ACCOUNT


@pytest.mark.parametrize("method,args,expected,stocks,placeholder", CASES, ids=IDS)
def test_blocking(blocking, seeded, method, args, expected, stocks, placeholder):
    check(getattr(blocking, method)(*args), expected, stocks)
    check_request(seeded, method)


@pytest.mark.parametrize("method,args,expected,stocks,placeholder", CASES, ids=IDS)
def test_callback_returns_the_placeholder_and_hands_the_reply_to_cb(
        blocking, seeded, method, args, expected, stocks, placeholder):
    done = threading.Event()
    got = []

    def cb(result):
        got.append(result)
        done.set()

    assert repr(getattr(blocking, method)(*args, timeout=0, cb=cb)) == placeholder
    assert done.wait(10)
    check(got[0], expected, stocks)
    check_request(seeded, method)


@pytest.mark.parametrize("method,args,expected,stocks,placeholder", CASES, ids=IDS)
def test_asyncio(run_async, seeded, method, args, expected, stocks, placeholder):
    async def go(api):
        return await getattr(api, method)(*args)
    check(run_async(go), expected, stocks)
    check_request(seeded, method)


def test_reservations_add_up_and_an_order_beyond_the_holding_is_refused(blocking, broker):
    assert blocking.reserve_stock(TSMC, 6000).status is True
    over = blocking.reserve_stock(TSMC, 5000)
    assert (over.status, over.info) == (False, broker_reservations.NOT_ENOUGH)
    summary = blocking.stock_reserve_summary().stocks
    assert [(s.contract.code, s.available_share, s.reserved_share) for s in summary] == \
        [("2330", 4000, 6000)]
    assert [(s.share, s.status) for s in blocking.stock_reserve_detail().stocks] == \
        [(6000, True), (5000, False)]


# -- the signed text -----------------------------------------------------------

@pytest.mark.parametrize("method,args,tail", [
    ("reserve_stock", (TSMC, 1000), "1000"),
    ("reserve_stock", (TSMC, 2147483647), "2147483647"),
    ("reserve_earmarking", (TSMC, 1000, 100), "1000 | 100"),
    ("reserve_earmarking", (TSMC, 1000, 12.5), "1000 | 12.5"),
    ("reserve_earmarking", (TSMC, 3, 0.1 + 0.2), "3 | 0.30000000000000004"),
    ("reserve_earmarking", (TSMC, 3, 1e-7), "3 | 0.0000001"),
    ("reserve_earmarking", (TSMC, 3, 1e16), "3 | 10000000000000000"),
    ("reserve_earmarking", (TSMC, 3, 2.0 ** 0.5), "3 | 1.4142135623730951"),
    ("reserve_earmarking", (TSMC, 3, -0.0), "3 | -0"),
    ("reserve_earmarking", (TSMC, 3, -12.5), "3 | -12.5"),
], ids=["share", "largest_share", "whole_price", "half_price", "sum_price", "tiny_price",
        "huge_price", "root_price", "minus_zero_price", "negative_price"])
def test_the_order_signs_its_own_text_and_sends_it_along(blocking, broker, method, args, tail):
    getattr(blocking, method)(*args)
    (req,) = requests_on(broker, O + method)
    ca = req.payload["order"]["ca"]
    assert ca["plain_text"] == f"{ACCOUNT_TEXT} | {TSMC_TEXT} | {tail}"
    # One line of standard base64 of a SignedData embedding that very text.
    assert re.fullmatch(r"[A-Za-z0-9+/]+=*", ca["signature"])
    assert ca["plain_text"].encode() in base64.b64decode(ca["signature"])
    ca_check.verify_ca(ca["signature"], ca["plain_text"], person_id="A123456789")
    if method == "reserve_earmarking":
        # The price travels as a float 64 whatever its value.
        assert b"\xa5price\xcb" in req.raw
        assert req.payload["order"]["price"] == float(args[2])


def test_a_futures_account_given_is_signed_in_its_own_text(blocking, broker):
    futures = blocking.futopt_account
    assert futures is not None
    blocking.reserve_stock(velvona.BaseContract("STK", "OTC", "6488"), 5, account=futures)
    (req,) = requests_on(broker, O + "reserve_stock")
    assert req.payload["order"]["ca"]["plain_text"] == (
        f"FutureAccount(person_id='A123456789', broker_id='{futures.broker_id}', "
        f"account_id='{futures.account_id}', signed=True, username='Test User') | "
        "BaseContract(security_type=<SecurityType.Stock: 'STK'>, exchange=<Exchange.OTC: 'OTC'>, "
        "code='6488') | 5")


# -- refusals before anything is sent ----------------------------------------

UNSIGNED = ("AccountNotSignError Account(StockAccount(person_id='A123456789', broker_id='9A95', "
            "account_id='0001234', signed=False, username='Test User'))")


def unsigned_account():
    return velvona.Account(velvona.AccountType.Stock, "A123456789", "9A95", "0001234", False,
                           "Test User")


@pytest.mark.parametrize("method,args,kwargs,exc,message", [
    ("reserve_stock", (TSMC, 0), {}, velvona.VelvonaValueError,
     "reserve_stock: share must be positive, got 0"),
    ("reserve_stock", (TSMC, -1), {}, velvona.VelvonaValueError,
     "reserve_stock: share must be positive, got -1"),
    ("reserve_earmarking", (TSMC, 0, 10.0), {}, velvona.VelvonaValueError,
     "reserve_earmarking: share must be positive, got 0"),
    ("reserve_earmarking", (TSMC, 10, math.nan), {}, velvona.VelvonaValueError,
     "reserve_earmarking: price must be a finite number, got NaN"),
    ("reserve_earmarking", (TSMC, 10, math.inf), {}, velvona.VelvonaValueError,
     "reserve_earmarking: price must be a finite number, got inf"),
    ("reserve_earmarking", (TSMC, 10, -math.inf), {}, velvona.VelvonaValueError,
     "reserve_earmarking: price must be a finite number, got -inf"),
    ("reserve_stock", ("2330", 10), {}, velvona.VelvonaTypeError,
     "expected BaseContract or Contract"),
    ("reserve_stock", (TSMC, 10), {"account": "unsigned"}, velvona.AccountNotSignError, UNSIGNED),
    ("reserve_earmarking", (TSMC, 10, 5.0), {"account": "unsigned"}, velvona.AccountNotSignError,
     UNSIGNED),
    ("stock_reserve_summary", (), {"account": "unsigned"}, velvona.AccountNotSignError, UNSIGNED),
    ("earmarking_detail", (), {"account": "unsigned"}, velvona.AccountNotSignError, UNSIGNED),
    ("stock_reserve_detail", (), {"account": "unsigned"}, velvona.AccountNotSignError, UNSIGNED),
], ids=["zero_share", "negative_share", "zero_share_earmark", "nan_price", "inf_price",
        "minus_inf_price", "not_a_contract", "unsigned_reserve", "unsigned_earmark",
        "unsigned_summary", "unsigned_earmark_detail", "unsigned_detail"])
@pytest.mark.parametrize("mode", ["blocking", "callback", "asyncio"])
def test_refused_before_anything_is_signed_or_sent(blocking, run_async, broker, mode, method, args,
                                                   kwargs, exc, message):
    if kwargs.get("account") == "unsigned":
        kwargs = {**kwargs, "account": unsigned_account()}
    if mode == "callback" and exc is velvona.AccountNotSignError:
        # The library's refusal goes to the worker (its log line is checked
        # below); the call gives its immediate result.
        getattr(blocking, method)(*args, **kwargs, timeout=0)
        assert requests_on(broker, O + method) == []
        return
    if mode == "asyncio":
        async def go(api):
            return await getattr(api, method)(*args, **kwargs)
        with pytest.raises(exc) as e:
            run_async(go)
    else:
        extra = {"timeout": 0} if mode == "callback" else {}
        with pytest.raises(exc) as e:
            getattr(blocking, method)(*args, **kwargs, **extra)
    assert type(e.value) is exc
    assert e.value.args == (message,)
    assert requests_on(broker, O + method) == []


def test_the_orders_need_an_activated_certificate_the_listings_do_not(login, broker):
    api = login()
    for call in (lambda: api.reserve_stock(TSMC, 10), lambda: api.reserve_earmarking(TSMC, 10, 1.5)):
        with pytest.raises(velvona.CaError) as e:
            call()
        assert e.value.args == ("CA not activated for: A123456789",)
    assert requests_on(broker, O + "reserve_stock") == []
    assert requests_on(broker, O + "reserve_earmarking") == []
    assert api.stock_reserve_summary().stocks == []


def test_a_certificate_of_another_person_does_not_sign_for_this_one(login, broker, tmp_path):
    api = login(ca_check.issue_pfx(tmp_path / "b.p12", "B987654321-someone"))
    with pytest.raises(velvona.CaError) as e:
        api.reserve_stock(TSMC, 10)
    assert e.value.args == ("CA not activated for: A123456789",)
    assert requests_on(broker, O + "reserve_stock") == []


# -- the broker's answers -----------------------------------------------------

def test_a_certificate_from_another_ca_is_refused_by_the_broker(login, broker, tmp_path):
    stranger = ca_check.issue_pfx(tmp_path / "s.p12", "A123456789-x", ca=ca_check.new_ca())
    api = login(stranger)
    with pytest.raises(velvona.TokenError) as e:
        api.reserve_stock(TSMC, 10)
    assert e.value.args == ("StatusCode: 401, Detail: CA certificate not issued by the broker's CA",)
    assert len(requests_on(broker, O + "reserve_stock")) == 1
    assert api.stock_reserve_detail().stocks == []


@pytest.mark.parametrize("method,args", [(c[0], c[1]) for c in CASES], ids=IDS)
@pytest.mark.parametrize("fault,exc,message", [
    (ReplyFault(status=503, detail="closed for the night"), velvona.SystemMaintenance,
     "StatusCode: 503, Detail: closed for the night"),
    (ReplyFault(status=500, detail="boom"), velvona.ServerError,
     r"{method}: request #P2P/localrouter/\S+ code: 500, detail: boom"),
    (ReplyFault(drop=True), velvona.VelvonaTimeoutError,
     r"Timeout Topic: api/v1/order/{method}, Corr: c\d+, Timeout: 300ms"),
], ids=["maintenance", "server_error", "no_reply"])
def test_broker_faults_reach_the_caller(blocking, broker, router, method, args, fault, exc,
                                        message):
    router.call(broker.script, O + method, fault)
    with pytest.raises(exc) as e:
        getattr(blocking, method)(*args, timeout=300)
    assert re.fullmatch(message.format(method=method), e.value.args[0]), e.value.args[0]


def test_a_reply_missing_a_field_is_a_decode_error(blocking, broker, router):
    reply = {"contract": CONTRACT, "account": STOCK_ACCOUNT, "share": 10, "status": True}
    router.call(broker_reservations.set_reply, broker, O + "reserve_stock", reply)
    with pytest.raises(velvona.DecodeError) as e:
        blocking.reserve_stock(TSMC, 10)
    assert "missing field `info`" in e.value.args[0]


def wait_for_lines(logs, target, count):
    lines = []
    for _ in range(500):
        lines = sorted(l for l in logs() if l[1] == target)
        if len(lines) >= count:
            break
        threading.Event().wait(0.01)
    return lines


def test_an_unsigned_account_in_callback_mode_is_logged_by_the_worker(blocking, broker, logs):
    blocking.reserve_stock(TSMC, 10, account=unsigned_account(), timeout=0, cb=lambda r: None)
    target = "_core::api::reserve::reserve_stock"
    assert wait_for_lines(logs, target, 1) == [
        ("ERROR", target, "reserve_stock request failed: AccountNotSigned { account: "
                          f"\"{UNSIGNED[len('AccountNotSignError Account('):-1]}\" }}")]
    assert requests_on(broker, O + "reserve_stock") == []


# -- callback mode without cb -------------------------------------------------

def test_an_order_without_cb_logs_nothing_unless_its_request_fails(blocking, broker, logs):
    target = "_core::api::reserve::reserve_stock"
    blocking.reserve_stock(TSMC, 10, timeout=0)
    blocking.reserve_stock(TSMC, 20000, timeout=0)  # answered, with status false
    for _ in range(500):
        if len(requests_on(broker, O + "reserve_stock")) == 2:
            break
        threading.Event().wait(0.01)
    threading.Event().wait(0.3)  # room for the two replies to reach their workers
    # A request that fails is the one outcome told.
    blocking.reserve_stock(TSMC, 10, account=unsigned_account(), timeout=0)
    [(level, _, text)] = wait_for_lines(logs, target, 1)
    assert (level, text.split(" {")[0]) == ("ERROR", "reserve_stock request failed: AccountNotSigned")


# -- simulation ---------------------------------------------------------------

def test_simulation_answers_locally_without_checks(router, site_env, home, broker, api_account):
    api = velvona.Velvona(simulation=True)
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    try:
        acct = unsigned_account()
        assert repr(api.reserve_earmarking(TSMC, 7, 100, account=acct)) == (
            f"EarmarkingOrderResp(contract={C}, account={A.replace('signed=true', 'signed=false')}, "
            "share=7, price=100, status=false, info='')")
        assert api.reserve_stock(TSMC, 7).status is False
        assert api.earmarking_detail().stocks == []
        assert [r.topic for r in broker.requests if r.topic.startswith(O)] == []
    finally:
        api.logout()
