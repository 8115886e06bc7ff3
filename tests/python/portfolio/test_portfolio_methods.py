"""The ten portfolio queries in the three calling modes against the local
router: blocking, callback (timeout=0 and cb) and asyncio; the default
account each takes, simulation mode, and the request each sends."""

from __future__ import annotations

import re
import threading
import time

import pytest

import velvona
from velvona import _core
from localrouter.broker.core import ReplyFault

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

P = "api/v1/portfolio/"

# method, kwargs, topic, text of the result (classes and key values).
CASES = [
    ("account_balance", {}, P + "account_balance",
     "AccountBalance(acc_balance=100000.5, date=2026-12-15)"),
    ("margin", {}, P + "margin", "Margin(equity=100, available_margin=190, risk_indicator=80)"),
    ("trading_limits", {}, P + "trading_limits",
     "TradingLimits(trading_available=4999998800, margin_available=90, short_available=45)"),
    ("settlements", {}, P + "settlements",
     "[Settlement(date=2026-12-15, amount=100, t=0), Settlement(date=2026-12-16, amount=-25.5, t=1)]"),
    ("list_settlements", {}, P + "settlement", "SettlementLegacy(t_money=1.5, t1_money=2, t2_money=-3)"),
    ("list_positions", {}, P + "position_unit",
     "[StockPosition(code=23134, direction=Buy, quantity=3, price=500, pnl=31500), "
     "StockPosition(code=23234, direction=Sell, quantity=1, price=80, pnl=1000)]"),
    ("list_profit_loss", {"begin_date": "2026-12-01", "end_date": "2026-12-15"}, P + "profit_loss",
     "[StockProfitLoss(code=23134, quantity=1000, pnl=2500, date=2026-12-14)]"),
    ("list_profit_loss_summary", {}, P + "profitloss_sum",
     "ProfitLossSummaryTotal(total=ProfitLossTotal(pnl=2500, pr_ratio=0.5))"),
    ("list_position_detail", {"detail_id": 1}, P + "position_detail",
     "[StockPositionDetail(code=23234, direction=Sell, quantity=1000, price=500, pnl=10500)]"),
    ("list_profit_loss_detail", {"detail_id": 0}, P + "profit_loss_detail",
     "[StockProfitDetail(code=23134, quantity=1000, price=502.5, date=2026-12-14)]"),
]
# The detail queries need the list their id comes from.
NEEDS = {"list_position_detail": "list_positions", "list_profit_loss_detail": "list_profit_loss"}


def text(result):
    if isinstance(result, list):
        return "[" + ", ".join(str(r) for r in result) + "]"
    return str(result)


def last_payload(broker, topic):
    return [r.payload for r in broker.requests if r.topic == topic][-1]


@pytest.fixture
def blocking(router, site_env, home, broker, user, logout_after_workers):
    api = velvona.Velvona()
    a = user()
    api.login(a.api_key, a.secret_key, fetch_contract=False)
    yield api
    if Probe.session_refs(api):  # unless the test logged out itself
        logout_after_workers(api)


@pytest.fixture
def asyncio_api(router, site_env, home, broker, user, async_driver):
    d = async_driver()
    a = user()
    d.run(d.api.login, a.api_key, a.secret_key, fetch_contract=False)
    return d


@pytest.mark.parametrize("method,kwargs,topic,expected", CASES, ids=[c[0] for c in CASES])
def test_blocking_query_answers_from_its_topic(blocking, broker, method, kwargs, topic, expected):
    if method in NEEDS:
        getattr(blocking, NEEDS[method])()
    assert text(getattr(blocking, method)(**kwargs)) == expected
    assert broker.requests[-1].topic == topic


@pytest.mark.parametrize("method,kwargs,topic,expected", CASES, ids=[c[0] for c in CASES])
def test_callback_query_returns_at_once_and_hands_the_result_to_cb(blocking, method, kwargs,
                                                                   topic, expected):
    if method in NEEDS:
        getattr(blocking, NEEDS[method])()
    done = threading.Event()
    got = []

    def cb(result):
        got.append(result)
        done.set()

    placeholder = getattr(blocking, method)(timeout=0, cb=cb, **kwargs)
    assert done.wait(10)
    assert text(got[0]) == expected
    if isinstance(placeholder, list):
        # The list returned at once is the one the worker filled.
        assert got[0] is placeholder
    else:
        assert text(placeholder) != expected  # the zero-valued placeholder, never filled


@pytest.mark.parametrize("method,kwargs,topic,expected", CASES, ids=[c[0] for c in CASES])
def test_asyncio_query_answers_from_its_topic(asyncio_api, broker, method, kwargs, topic,
                                              expected):
    api = asyncio_api.api
    if method in NEEDS:
        asyncio_api.run(getattr(api, NEEDS[method]))
    assert text(asyncio_api.run(getattr(api, method), **kwargs)) == expected
    assert broker.requests[-1].topic == topic


def test_callback_placeholders_are_zero_valued(blocking):
    done = threading.Event()
    assert str(blocking.account_balance(timeout=0, cb=lambda r: done.set())) == \
        "AccountBalance(acc_balance=0, date=)"
    assert done.wait(10)
    assert repr(blocking.trading_limits(timeout=0)) == (
        "TradingLimits(trading_limit=0, trading_used=0, trading_available=0, margin_limit=0, "
        "margin_used=0, margin_available=0, short_limit=0, short_used=0, short_available=0)")
    assert repr(blocking.list_settlements(timeout=0)) == (
        "SettlementLegacy(t_money=0, t1_money=0, t2_money=0, t_day='', t1_day='', t2_day='')")
    assert repr(blocking.list_profit_loss_summary(timeout=0)) == (
        "ProfitLossSummaryTotal(profitloss_summary=[...0 items], total=ProfitLossTotal("
        "entry_amount=0, cover_amount=0, quantity=0, buy_cost=0, sell_cost=0, pnl=0, pr_ratio=0))")
    assert str(blocking.margin(timeout=0)) == "Margin(equity=0, available_margin=0, risk_indicator=0)"


def test_requests_carry_the_account_flat_or_nested_with_their_fields(blocking, broker):
    stock = blocking.stock_account
    blocking.account_balance()
    p = last_payload(broker, P + "account_balance")
    assert list(p) == ["token", "account_type", "person_id", "broker_id", "account_id", "signed",
                       "username"]
    assert (p["account_type"], p["account_id"]) == ("S", stock.account_id)
    blocking.list_profit_loss(begin_date="2026-12-01", unit=velvona.Unit.Share)
    p = last_payload(broker, P + "profit_loss")
    assert list(p) == ["token", "account", "begin_date", "end_date", "unit"]
    assert (p["begin_date"], p["end_date"], p["unit"]) == ("2026-12-01", "", "Share")
    blocking.list_positions()
    assert last_payload(broker, P + "position_unit")["unit"] == "Common"


def test_detail_requests_are_built_from_the_cached_record(blocking, broker):
    blocking.list_positions()
    blocking.list_position_detail(detail_id=1)
    p = last_payload(broker, P + "position_detail")
    assert (p["code"], p["action"], p["ttype"]) == ("23234", "Sell", "MarginTrading")
    fut = blocking.futopt_account
    blocking.list_positions(fut)
    blocking.list_position_detail(fut, detail_id=0)
    p = last_payload(broker, P + "position_detail")
    assert "ttype" not in p and (p["code"], p["action"]) == ("TXF167", "Sell")
    blocking.list_profit_loss(fut)
    [d] = blocking.list_profit_loss_detail(fut, detail_id=0, unit=velvona.Unit.Share)
    p = last_payload(broker, P + "profit_loss_detail")
    assert list(p) == ["token", "account", "stock", "tdate", "direction"]
    assert type(d).__name__ == "FutureProfitDetail" and isinstance(d.pnl, int)


def test_mixed_stock_and_futures_lists_keep_each_elements_class(blocking, set_reply):
    stock = {"id": 0, "code": "2330", "direction": "Buy", "quantity": 1, "price": 1, "last_price": 1,
             "pnl": 1, "yd_quantity": 1}
    fut = {"id": 1, "code": "TXF", "direction": {"Sell": None}, "quantity": 1, "price": 1,
           "last_price": 1, "pnl": 1}
    set_reply(P + "position_unit", {"positions": [fut, stock, [2, "MXF", "Buy", 1, 1.5, 1, 1]]})
    got = blocking.list_positions()
    assert [(type(p).__name__, p.code, p.direction) for p in got] == [
        ("FuturePosition", "TXF", "Sell"), ("StockPosition", "2330", "Buy"),
        ("FuturePosition", "MXF", "Buy")]
    assert got[1].cond == "Cash" and got[1].interest == 0


def test_array_form_records_decode_like_maps(router, blocking, broker):
    from localrouter.broker import portfolio
    router.call(portfolio.set_form, broker, "array")
    assert [str(p) for p in blocking.list_positions(blocking.futopt_account)] == [
        "FuturePosition(code=TXF167, direction=Sell, quantity=2, price=17000, pnl=20000)"]
    assert [type(p).__name__ for p in blocking.list_profit_loss(blocking.futopt_account)] == [
        "FutureProfitLoss"]


def test_simulation_mode_uses_the_paper_topics_and_answers_details_empty(
        router, site_env, home, broker, user, logs):
    a = user()
    api = velvona.Velvona(simulation=True)
    api.login(a.api_key, a.secret_key, fetch_contract=False)
    try:
        assert len(api.list_positions()) == 2
        assert broker.requests[-1].topic == "api/v1/paper/position_unit"
        assert len(api.list_profit_loss()) == 1
        assert broker.requests[-1].topic == "api/v1/paper/profit_loss"
        sent = len(broker.requests)
        assert api.list_position_detail(detail_id=0) == []
        assert api.list_profit_loss_detail(detail_id=0) == []
        assert repr(api.list_profit_loss_summary()) == (
            "ProfitLossSummaryTotal(profitloss_summary=[...0 items], total=ProfitLossTotal("
            "entry_amount=0, cover_amount=0, quantity=0, buy_cost=0, sell_cost=0, pnl=0, "
            "pr_ratio=0))")
        assert len(broker.requests) == sent
        api.account_balance()
        assert broker.requests[-1].topic == P + "account_balance"
        warns = [m for lvl, _, m in logs() if lvl == "WARN"]
        assert "list_position_detail: no paper trading endpoint, returning empty" in warns
        assert "list_profit_loss_detail: simulation mode returns empty" in warns
        assert "Simulation not support list_profit_loss_summary yet" in warns
    finally:
        api.logout()


# Default accounts: which account each kind takes, and the failure without one.
ONE_KIND = {"account_balance": "stock", "settlements": "stock", "trading_limits": "stock",
            "list_settlements": "stock", "margin": "futures"}
TWO_KIND = ["list_positions", "list_profit_loss", "list_profit_loss_summary"]
# The positional arguments of the methods that need some.
ORDER_ARGS = {"reserve_stock": (velvona.BaseContract("STK", "TSE", "2330"), 10),
              "reserve_earmarking": (velvona.BaseContract("STK", "TSE", "2330"), 10, 1.5)}


@pytest.mark.parametrize("accounts,method,expected", [
    ([("F", "F002000", "1111111")], "account_balance", "account_balance: no stock account found"),
    ([("F", "F002000", "1111111")], "settlements", "settlements: no stock account found"),
    ([("F", "F002000", "1111111")], "list_settlements", "list_settlements: no stock account found"),
    ([("S", "9A95", "0000001")], "margin", "margin: no futures account found"),
    ([("H", "9A95", "0000002")], "list_positions", "list_positions: no stock or futures account found"),
    ([("H", "9A95", "0000002")], "list_profit_loss_summary",
     "list_profit_loss_summary: no stock or futures account found"),
    # The reservations take the Stock account by the same rule.
    ([("F", "F002000", "1111111")], "reserve_stock", "reserve_stock: no stock account found"),
    ([("F", "F002000", "1111111")], "reserve_earmarking",
     "reserve_earmarking: no stock account found"),
    ([("F", "F002000", "1111111")], "earmarking_detail", "earmarking_detail: no stock account found"),
    ([("F", "F002000", "1111111")], "stock_reserve_detail",
     "stock_reserve_detail: no stock account found"),
    ([("F", "F002000", "1111111")], "stock_reserve_summary",
     "stock_reserve_summary: no stock account found"),
])
def test_no_account_of_the_methods_kind_raises_before_any_request(
        router, site_env, home, broker, user, async_driver, accounts, method, expected):
    a = user(*accounts)
    api = velvona.Velvona()
    api.login(a.api_key, a.secret_key, fetch_contract=False)
    try:
        sent = len(broker.requests)
        for kwargs in ({}, {"timeout": 0}):
            with pytest.raises(velvona.AccountNotProvideError) as e:
                getattr(api, method)(*ORDER_ARGS.get(method, ()), **kwargs)
            assert str(e.value) == expected
        assert len(broker.requests) == sent
    finally:
        api.logout()
    d = async_driver()
    d.run(d.api.login, a.api_key, a.secret_key, fetch_contract=False)
    with pytest.raises(velvona.AccountNotProvideError) as e:
        d.run(getattr(d.api, method), *ORDER_ARGS.get(method, ()))
    assert str(e.value) == expected


def test_two_kind_methods_take_the_first_stock_account_else_the_first_futures(
        router, site_env, home, broker, user):
    a = user(("H", "9A95", "0000009"), ("F", "F002000", "2222222"), ("F", "F002000", "3333333"),
             ("S", "9A95", "0000004"))
    api = velvona.Velvona()
    api.login(a.api_key, a.secret_key, fetch_contract=False)
    try:
        api.list_positions()
        assert last_payload(broker, P + "position_unit")["account"]["account_id"] == "0000004"
        api.margin()
        assert last_payload(broker, P + "margin")["account_id"] == "2222222"
    finally:
        api.logout()
    b = user(("F", "F002000", "2222222"), ("F", "F002000", "3333333"))
    api = velvona.Velvona()
    api.login(b.api_key, b.secret_key, fetch_contract=False)
    try:
        api.list_profit_loss()
        assert last_payload(broker, P + "profit_loss")["account"]["account_id"] == "2222222"
        # A given account is sent as it is, whatever its kind.
        api.settlements(api.list_accounts()[1])
        assert last_payload(broker, P + "settlements")["account_id"] == "3333333"
    finally:
        api.logout()


@pytest.mark.parametrize("method", [c[0] for c in CASES])
def test_every_query_before_login_raises_auth_error(router, site_env, home, method):
    api = velvona.Velvona()
    with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
        getattr(api, method)()


@pytest.mark.parametrize("call,exc,fragment", [
    (lambda api: api.list_profit_loss(begin_date=None), TypeError, "begin_date"),
    (lambda api: api.list_positions(unit="Share"), TypeError, "unit"),
    (lambda api: api.account_balance(timeout=-1), OverflowError, None),
    (lambda api: api.list_position_detail(detail_id=2**31), OverflowError, None),
    (lambda api: api.margin(account="S"), TypeError, "account"),
])
def test_argument_errors_come_from_the_call_itself(router, site_env, home, call, exc, fragment):
    with pytest.raises(exc, match=fragment):
        call(velvona.Velvona())


def test_async_summary_in_simulation_mode_is_empty_and_sent_nowhere_also_before_login(
        router, site_env, home, broker, async_driver, logs):
    d = async_driver(simulation=True)
    sent = len(broker.requests)
    got = d.run(d.api.list_profit_loss_summary)
    assert (got.profitloss_summary, got.total.pnl) == ([], 0.0)
    assert len(broker.requests) == sent
    assert [m for lvl, _, m in logs() if lvl == "WARN"] == [
        "Simulation not support list_profit_loss_summary yet"]


# -- callback-mode workers ------------------------------------------------------

Probe = _core._ClientProbe
TARGETS = {"account_balance": "account_balance", "margin": "margin",
           "trading_limits": "trading_limits", "settlements": "settlements",
           "list_settlements": "list_settlements", "list_positions": "positions",
           "list_profit_loss": "profit_loss", "list_profit_loss_summary": "profit_loss_summary",
           "list_position_detail": "position_detail", "list_profit_loss_detail": "profit_loss_detail"}
INBOX = r"#P2P/localrouter/\S+"


def wait_until(cond, what):
    for _ in range(1000):
        if cond():
            return
        time.sleep(0.01)
    raise AssertionError(f"never happened: {what}")


def errors(logs):
    return [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]


def worker_done(api):
    wait_until(lambda: Probe.session_refs(api) == 1, "the worker's end")


@pytest.mark.parametrize("method,kwargs,topic,expected", CASES, ids=[c[0] for c in CASES])
def test_each_worker_logs_a_failed_request_under_its_own_target(blocking, broker, logs, method,
                                                                kwargs, topic, expected):
    if method in NEEDS:
        getattr(blocking, NEEDS[method])()
    broker.script(topic, ReplyFault(status=500, detail="boom"))
    called = []
    getattr(blocking, method)(timeout=0, cb=called.append, **kwargs)
    wait_until(lambda: errors(logs), "the failure line")
    worker_done(blocking)
    [(target, message)] = errors(logs)
    assert target == "_core::api::portf::" + TARGETS[method]
    assert re.fullmatch(rf'{method} request failed: Session \{{ source: RequestResp \{{ topic: '
                        rf'"{INBOX}", code: 500, detail: "boom" \}} \}}', message), message
    assert called == []


LISTS = [("settlements", {}, 2, "settlements append error"),
         ("list_positions", {}, 2, "list_positions append error"),
         ("list_profit_loss", {}, 1, "Failed to append profit_loss"),
         ("list_position_detail", {"detail_id": 1}, 1, "list_position_detail append error"),
         ("list_profit_loss_detail", {"detail_id": 0}, 1, "Failed to append profit_detail")]


@pytest.mark.parametrize("method,kwargs,records,element", LISTS, ids=[c[0] for c in LISTS])
def test_a_list_worker_leaves_out_a_record_it_cannot_make_and_still_calls_cb(
        blocking, logs, conversion_fault, method, kwargs, records, element):
    if method in NEEDS:
        getattr(blocking, NEEDS[method])()
    whole = getattr(blocking, method)(**kwargs)
    got = []
    conversion_fault(0)
    held = getattr(blocking, method)(timeout=0, cb=got.append, **kwargs)
    wait_until(lambda: got, "the callback")
    assert got == [held] and [str(r) for r in held] == [str(r) for r in whole[1:]]
    assert len(whole) == records
    assert errors(logs) == [("_core::api::portf::" + TARGETS[method],
                             f"{element}: {conversion_fault.logged}")]


@pytest.mark.parametrize("method, with_cb, message", [
    ("list_profit_loss_summary", True, "Failed to build summary total: "),
    ("margin", True, "margin callback error: "),
    # Without cb the reply is dropped unconverted: nothing to fail, nothing to log.
    ("list_profit_loss_summary", False, None),
    ("margin", False, None),
])
def test_a_single_result_that_cannot_be_made_is_logged_and_cb_not_called(
        blocking, broker, logs, conversion_fault, logout_after_workers, method, with_cb, message):
    called = []
    conversion_fault(0)
    getattr(blocking, method)(timeout=0, **({"cb": called.append} if with_cb else {}))
    logout_after_workers(blocking)  # joins the worker: all it logs is written
    assert called == []
    assert errors(logs) == ([("_core::api::portf::" + TARGETS[method],
                              message + conversion_fault.logged)] if message else [])


@pytest.mark.parametrize("with_cb", [True, False])
def test_an_empty_legacy_settlement_reply_in_callback_mode_does_nothing(
        blocking, set_reply, logs, logout_after_workers, with_cb):
    set_reply(P + "settlement", {"settlements": []})
    called = []
    held = blocking.list_settlements(timeout=0, **({"cb": called.append} if with_cb else {}))
    logout_after_workers(blocking)  # joins the worker: all it logs is written
    assert called == [] and held.t_money == 0.0
    assert [(lvl, m) for lvl, _, m in logs() if lvl in ("WARN", "ERROR")] == []


def test_summary_in_callback_mode_without_cb_warns_and_still_asks(blocking, broker, logs):
    sent = len(broker.requests)
    held = blocking.list_profit_loss_summary(timeout=0)
    assert ("WARN", "_core::api::portf::profit_loss_summary",
            "list_profit_loss_summary: timeout=0 without callback; the returned placeholder "
            "cannot be updated in-place") in logs()
    worker_done(blocking)
    assert broker.requests[sent].topic == P + "profitloss_sum"
    assert held.profitloss_summary == [] and held.total.pnl == 0.0
    got = []
    blocking.list_profit_loss_summary(timeout=0, cb=got.append)
    wait_until(lambda: got, "the callback")
    assert len([m for lvl, _, m in logs() if lvl == "WARN"]) == 1


@pytest.mark.parametrize("kwargs", [{"timeout": 0}, {"timeout": 0, "cb": "cb"}, {}])
def test_summary_in_simulation_mode_answers_at_once_and_never_calls_cb(
        router, site_env, home, broker, user, logs, kwargs):
    a = user()
    api = velvona.Velvona(simulation=True)
    api.login(a.api_key, a.secret_key, fetch_contract=False)
    called = []
    if kwargs.get("cb"):
        kwargs = dict(kwargs, cb=called.append)
    sent = len(broker.requests)
    got = api.list_profit_loss_summary(**kwargs)
    # No worker holds the session: logout goes through at once.
    assert api.logout() is None
    assert (got.profitloss_summary, got.total.pnl) == ([], 0.0)
    assert called == [] and len(broker.requests) == sent + 1  # the logout request only
    assert [(lvl, m) for lvl, _, m in logs() if lvl in ("WARN", "ERROR")] == [
        ("WARN", "Simulation not support list_profit_loss_summary yet")]
