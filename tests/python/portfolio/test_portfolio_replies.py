"""Portfolio replies as the broker may send them: record decoding with its
exact failure texts, the broker's faults, the caches of the detail queries,
the mended edges (broken stock positions, several legacy settlements) and
the text forms of the result classes."""

from __future__ import annotations

import math
import re

import msgpack
import pytest

import velvona
from velvona import _core
from localrouter.broker.core import ReplyFault, envelope

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

P = "api/v1/portfolio/"
DECODE = "{}: Velvona error Session request decode error {}"

FUT = {"id": 1, "code": "TXF", "direction": "Sell", "quantity": 1, "price": 1, "last_price": 1,
       "pnl": 1}
STOCK = dict(FUT, id=2, code="2330", yd_quantity=1)
SETTLEMENT = {"date": "d", "amount": 1.0, "T": 1}
LIMITS = dict.fromkeys(["trading_limit", "trading_used", "trading_available", "margin_limit",
                        "margin_used", "margin_available", "short_limit", "short_used",
                        "short_available"], 1)


@pytest.fixture
def api(router, site_env, home, broker, user):
    a = user()
    client = velvona.Velvona()
    client.login(a.api_key, a.secret_key, fetch_contract=False)
    yield client
    client.logout()


@pytest.mark.parametrize("method,topic,response,text", [
    ("list_positions", "position_unit", None, "invalid type: unit value, expected struct PositionsResp"),
    ("list_positions", "position_unit", {"positions": None}, "invalid type: unit value, expected a sequence"),
    ("list_positions", "position_unit", {}, "missing field `positions`"),
    ("list_positions", "position_unit", [], "invalid length 0, expected struct PositionsResp with 1 element"),
    ("list_positions", "position_unit", [[], []], "array had incorrect length, expected 1"),
    ("list_positions", "position_unit", {"positions": [{"id": 1}]},
     "data did not match any variant of untagged enum Position"),
    ("list_positions", "position_unit", {"positions": [list(range(14))]},
     "data did not match any variant of untagged enum Position"),
    ("list_profit_loss", "profit_loss", {"profitloss": [{"id": 1}]},
     "data did not match any variant of untagged enum ProfitLoss"),
    ("account_balance", "account_balance", [1.0, "d", ""],
     "invalid type: sequence, expected struct AccountBalanceResp"),
    ("account_balance", "account_balance", {"acc_balance": 1, "date": "d"}, "missing field `errmsg`"),
    ("account_balance", "account_balance", {"acc_balance": "1.5", "date": "d", "errmsg": ""},
     'invalid type: string "1.5", expected f64'),
    ("account_balance", "account_balance", {"acc_balance": None, "date": "d", "errmsg": ""},
     "invalid type: unit value, expected f64"),
    # Positions are no keys in the balance record: the entries are passed over.
    ("account_balance", "account_balance", {0: 1.5, 1: "d", 2: ""}, "missing field `acc_balance`"),
    ("account_balance", "account_balance", {"acc_balance": 1, "date": 5, "errmsg": ""},
     "invalid type: integer `5`, expected a string"),
    ("account_balance", "account_balance", {"acc_balance": 1, "date": b"\xff", "errmsg": ""},
     "invalid value: byte array, expected a string"),
    ("settlements", "settlements", {"settlements": [{"date": "d", "amount": 1, "t": 1}]},
     "missing field `T`"),
    ("settlements", "settlements", {"settlements": [dict(SETTLEMENT, T=2**31)]},
     "invalid value: integer `2147483648`, expected i32"),
    ("margin", "margin", {"margins": list(range(24))},
     "invalid length 24, expected struct PyMargin with 25 elements"),
    ("margin", "margin", {"margins": list(range(26))}, "array had incorrect length, expected 25"),
    ("margin", "margin", [], "invalid length 0, expected struct MarginsResp with 1 element"),
    ("settlements", "settlements", {"settlements": [dict(SETTLEMENT, amount="1.5")]},
     "wrong msgpack marker FixStr(3)"),
    ("settlements", "settlements", {"settlements": None},
     "invalid type: unit value, expected a sequence"),
    # The key 4 names margin_used a second time.
    ("trading_limits", "trading_limits", {"trading_limits": {**LIMITS, 4: 1}},
     "duplicate field `margin_used`"),
    ("list_positions", "position_unit", {1: []}, "missing field `positions`"),
    ("list_positions", "position_unit", {"positions": b"\x01"},
     "data did not match any variant of untagged enum Position"),
    ("trading_limits", "trading_limits", {"trading_limits": dict(LIMITS, margin_used=1.0)},
     "invalid type: floating point `1.0`, expected i64"),
    ("trading_limits", "trading_limits", {"trading_limits": dict(LIMITS, short_used=2**64 - 1)},
     "invalid value: integer `18446744073709551615`, expected i64"),
    ("list_profit_loss_summary", "profitloss_sum", {"profitloss_sum": []}, "missing field `total`"),
    ("list_profit_loss_summary", "profitloss_sum", {"profitloss_sum": [], "total": list(range(8))},
     "array had incorrect length, expected 7"),
])
def test_a_reply_record_that_does_not_decode_raises_decode_error(api, set_reply, method, topic,
                                                                 response, text):
    set_reply(P + topic, response)
    with pytest.raises(velvona.DecodeError) as e:
        getattr(api, method)()
    assert str(e.value) == DECODE.format(method, text)


@pytest.mark.parametrize("method,topic,response,check", [
    ("margin", "margin", {0: list(range(25))}, lambda m: m.collateral_amount == 24.0),
    ("account_balance", "account_balance", {"acc_balance": 7, "date": b"d", "errmsg": ""},
     lambda b: (b.acc_balance, b.date, b.errmsg) == (7.0, "d", "")),
    ("account_balance", "account_balance",
     {0: "x", "acc_balance": -2, 1: None, "extra": [1, {2: 3}], "date": "d", 2: 7, "errmsg": "e"},
     lambda b: (b.acc_balance, b.date, b.errmsg) == (-2.0, "d", "e")),
    ("list_profit_loss_summary", "profitloss_sum", {"profitloss_sum": [], "total": {}},
     lambda s: (s.profitloss_summary, s.total.quantity, s.total.pnl) == ([], 0, 0.0)),
    ("settlements", "settlements", {"settlements": []}, lambda s: s == []),
    ("list_positions", "position_unit", {"positions": b""}, lambda p: p == []),
])
def test_lenient_forms_decode(api, set_reply, method, topic, response, check):
    set_reply(P + topic, response)
    assert check(getattr(api, method)())


@pytest.mark.parametrize("fault,exc,text", [
    (ReplyFault(status=500, detail="boom"), velvona.ServerError,
     r"margin: request #P2P/localrouter/\S+ code: 500, detail: boom"),
    (ReplyFault(status=500, detail="header says", response={"detail": "body says"}),
     velvona.ServerError, r"margin: request #P2P/localrouter/\S+ code: 500, detail: body says"),
    (ReplyFault(status=500, detail="header says", response=None), velvona.ServerError,
     r"margin: request #P2P/localrouter/\S+ code: 500, detail: header says"),
    (ReplyFault(status=401, detail="Token expired"), velvona.TokenError,
     "StatusCode: 401, Detail: Token expired"),
    (ReplyFault(status=503, detail="maintenance"), velvona.SystemMaintenance,
     "StatusCode: 503, Detail: maintenance"),
    (ReplyFault(raw=b""), velvona.ResponseMsgError,
     "margin: Velvona error Session request MqMsg get binary_attachment empty Error"),
    (ReplyFault(raw=b"\xc1"), velvona.DecodeError,
     "margin: Velvona error Session request decode error wrong msgpack marker Reserved"),
])
def test_broker_faults_raise_their_exception(api, broker, fault, exc, text):
    broker.script(P + "margin", fault)
    with pytest.raises(exc) as e:
        api.margin()
    assert re.fullmatch(text, str(e.value)), str(e.value)


def test_a_lost_reply_times_out_with_the_request_topic(api, broker):
    broker.script(P + "position_unit", ReplyFault(drop=True))
    with pytest.raises(velvona.VelvonaTimeoutError, match=r"^Timeout Topic: api/v1/portfolio/"
                       r"position_unit, Corr: c\d+, Timeout: 200ms$"):
        api.list_positions(timeout=200)


def test_detail_queries_need_the_accounts_own_cached_list(api, set_reply):
    stock, fut = api.stock_account, api.futopt_account
    with pytest.raises(velvona.ServerError) as e:
        api.list_position_detail(stock, detail_id=0)
    assert str(e.value) == "list_position_detail error: no cached positions, call list_positions first"
    api.list_positions(fut)
    with pytest.raises(velvona.ServerError, match="no cached positions"):
        api.list_position_detail(stock, detail_id=0)
    set_reply(P + "position_unit", {"positions": []})
    api.list_positions(stock)
    with pytest.raises(velvona.ServerError) as e:
        api.list_position_detail(stock, detail_id=-5)
    assert str(e.value) == "list_position_detail error: detail_id -5 not found in cached positions"
    with pytest.raises(velvona.ServerError) as e:
        api.list_profit_loss_detail(fut, detail_id=3)
    assert str(e.value) == (f"list_profit_loss_detail error: detail_id 3 not found in cache for "
                            f"{fut.broker_id}:{fut.account_id}; call list_profit_loss first")


def test_the_latest_list_replaces_the_cached_one(api, set_reply):
    set_reply(P + "position_unit", {"positions": [dict(STOCK, id=7), dict(STOCK, id=7, code="X")]})
    api.list_positions()
    api.list_position_detail(detail_id=7)  # the first of two with the id
    set_reply(P + "position_unit", {"positions": [STOCK]})
    api.list_positions()
    with pytest.raises(velvona.ServerError, match="detail_id 7 not found in cached positions"):
        api.list_position_detail(detail_id=7)


def test_position_cache_keys_never_run_two_accounts_together(router, site_env, home, broker,
                                                             user, set_reply):
    # broker "1" + account "23" and broker "12" + account "3" read alike without a separator.
    a = user(("S", "1", "23"), ("S", "12", "3"))
    api = velvona.Velvona()
    api.login(a.api_key, a.secret_key, fetch_contract=False)
    try:
        first, second = api.list_accounts()
        api.list_positions(first)
        with pytest.raises(velvona.ServerError, match="no cached positions"):
            api.list_position_detail(second, detail_id=0)
    finally:
        api.logout()


def test_a_broken_stock_position_is_dropped_with_a_warning_never_read_as_futures(api, set_reply,
                                                                                logs):
    set_reply(P + "position_unit", {"positions": [
        dict(STOCK, cond=None), FUT, dict(STOCK, cond="cash"), STOCK]})
    got = api.list_positions()
    assert [(type(p).__name__, p.id) for p in got] == [("FuturePosition", 1), ("StockPosition", 2)]
    warns = [m for lvl, _, m in logs() if lvl == "WARN"]
    assert warns == ["list_positions: dropped 2 position element(s) that failed to decode: "
                     "invalid type: unit value, expected variant identifier"]


def _by_index(row, wide=()):
    """A position row as a map keyed by field index: fixint keys, or U64 keys
    (eight bytes) for the indexes in ``wide``."""
    out = bytes([0x80 | len(row)])
    for k, v in row.items():
        out += (b"\xcf" + k.to_bytes(8, "big")) if k in wide else msgpack.packb(k)
        out += msgpack.packb(v)
    return out


FUT_BY_INDEX = {0: 1, 1: "TXF", 2: "Sell", 3: 1, 4: 1.0, 5: 1.0, 6: 1.0}


@pytest.mark.parametrize("row", [
    _by_index({**FUT_BY_INDEX, 7: None}),           # yd_quantity of the wrong kind
    _by_index({**FUT_BY_INDEX, 7: 1, 8: "Margin"}),  # no such condition
    _by_index({**FUT_BY_INDEX, 12: "x"}),           # a stock-only amount alone
    _by_index({**FUT_BY_INDEX, 7: None}, wide={7}),
    msgpack.packb(dict(FUT, cond="Margin")),               # the condition by name
], ids=["index-7", "index-8", "index-12", "u64-key", "cond-name"])
def test_a_broken_stock_position_keyed_by_index_is_dropped_like_one_keyed_by_name(
        api, broker, logs, row):
    marker = msgpack.packb("ROW")
    body = envelope({"positions": ["ROW", FUT]}).replace(marker, row, 1)
    broker.script(P + "position_unit", ReplyFault(raw=body))
    got = api.list_positions()
    assert [(type(p).__name__, p.id) for p in got] == [("FuturePosition", 1)]
    [warn] = [m for lvl, _, m in logs() if lvl == "WARN"]
    assert warn.startswith("list_positions: dropped 1 position element(s) that failed to decode: ")


def test_list_settlements_returns_the_first_record_and_drops_the_rest_silently(api, set_reply, logs):
    rec = {"t_money": 1, "t1_money": 2, "t2_money": 3, "t_day": "a", "t1_day": "b", "t2_day": "c"}
    set_reply(P + "settlement", {"settlements": [rec, dict(rec, t_money=9), dict(rec, t_money=8)]})
    assert api.list_settlements().t_money == 1.0
    assert [m for lvl, _, m in logs() if lvl in ("WARN", "ERROR", "INFO")] == []
    set_reply(P + "settlement", {"settlements": []})
    with pytest.raises(velvona.ServerError, match="^Empty settlements response$"):
        api.list_settlements()


# The text forms, on records the broker sends.
@pytest.mark.parametrize("method,topic,response,expected_str,expected_repr", [
    ("settlements", "settlements", {"settlements": [{"date": "it's", "amount": 100.0, "T": 2}]},
     "Settlement(date=it's, amount=100, t=2)", "Settlement(date='it's', amount=100, t=2)"),
    ("account_balance", "account_balance", {"acc_balance": 1e-7, "date": "d", "errmsg": ""},
     "AccountBalance(acc_balance=0.0000001, date=d)",
     "AccountBalance(acc_balance=0.0000001, date='d', errmsg='')"),
    ("trading_limits", "trading_limits", {"trading_limits": dict(LIMITS, trading_limit=-2**40)},
     "TradingLimits(trading_available=1, margin_available=1, short_available=1)",
     "TradingLimits(trading_limit=-1099511627776, trading_used=1, trading_available=1, "
     "margin_limit=1, margin_used=1, margin_available=1, short_limit=1, short_used=1, "
     "short_available=1)"),
    ("list_positions", "position_unit", {"positions": [dict(FUT, pnl=math.nan)]},
     "FuturePosition(code=TXF, direction=Sell, quantity=1, price=1, pnl=NaN)",
     "FuturePosition(id=1, code='TXF', direction='Sell', quantity=1, price=1, last_price=1, pnl=NaN)"),
])
def test_text_forms(api, set_reply, method, topic, response, expected_str, expected_repr):
    set_reply(P + topic, response)
    got = getattr(api, method)()
    obj = got[0] if isinstance(got, list) else got
    assert (str(obj), repr(obj)) == (expected_str, expected_repr)


def test_result_classes_are_read_only_and_not_constructible(api):
    [p, _] = api.list_positions()
    with pytest.raises(AttributeError):
        p.code = "x"
    with pytest.raises(TypeError):
        type(p)()
    assert p != api.list_positions()[0]  # no comparison of their own
    s = api.list_profit_loss_summary()
    assert s.profitloss_summary is s.profitloss_summary
    assert s.total is not s.total and str(s) == "ProfitLossSummaryTotal(total=ProfitLossTotal(pnl=2500, pr_ratio=0.5))"
    [d] = api.list_profit_loss(api.futopt_account)
    assert isinstance(d.fee, int) and d.direction == "Sell"


def test_a_callback_query_that_fails_logs_it_and_never_calls_cb(api, broker, logs):
    import time
    broker.script(P + "margin", ReplyFault(status=500, detail="boom"))
    called = []
    api.margin(timeout=0, cb=called.append)
    # Bounded by the event, not by a count of polls: a loaded machine may
    # take seconds to run the worker.
    deadline = time.monotonic() + 30
    while not (errors := [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]):
        assert time.monotonic() < deadline, "no ERROR line from the worker"
        time.sleep(0.01)
    [(target, message)] = errors
    assert target == "_core::api::portf::margin"
    assert re.fullmatch(r'margin request failed: Session \{ source: RequestResp \{ '
                        r'topic: "#P2P/localrouter/\S+", code: 500, detail: "boom" \} \}',
                        message), message
    assert called == []
