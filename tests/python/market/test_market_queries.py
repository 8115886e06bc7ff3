"""The nine market-data queries of both clients against the local router: one
table of queries run in the blocking, callback (timeout=0) and asyncio
modes, the argument errors, the failures of the request road and the names
each query's failures carry, and the text forms of the reply classes."""

from __future__ import annotations

import asyncio
import datetime
import re
import threading
import time

import pytest

import velvona
from velvona import _core
from localrouter.broker import market as fx

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

TSMC = velvona.BaseContract(security_type=velvona.SecurityType.STK,
                            exchange=velvona.Exchange.TSE, code="2330")
HONHAI = velvona.BaseContract(security_type=velvona.SecurityType.STK,
                              exchange=velvona.Exchange.TSE, code="2317")
OPTION = velvona.BaseContract(security_type=velvona.SecurityType.OPT,
                              exchange=velvona.Exchange.TAIFEX, code="TXO18000A4",
                              target_code="TXO")


def awaited(loop, make):
    """Runs make() inside the loop (an awaitable needs a running loop) and
    waits for its result."""
    async def go():
        return await make()
    return loop.run_until_complete(go())


def wire(c):
    d = {"security_type": str(c.security_type), "exchange": str(c.exchange), "code": c.code}
    if c.target_code is not None:
        d["target_code"] = c.target_code
    return d


def today():
    return time.strftime("%Y-%m-%d")


def yesterday():
    return time.strftime("%Y-%m-%d", time.localtime(time.time() - 86400))


def columns(obj, fields):
    return {k: getattr(obj, k) for k, _ in fields}


def rows(items, names):
    return [{n: getattr(i, n) for n in names} for i in items]


SNAPSHOT_NAMES = [k for k, _ in fx.snapshot_fields("x")]


def snapshot_values(codes):
    out = []
    for n, code in enumerate(codes):
        d = dict(fx.snapshot_fields(code, "TSE", n))
        d["tick_type"] = velvona.TickType(d["tick_type"])
        d["change_type"] = velvona.ChangeType(d["change_type"])
        out.append(d)
    return out


# name, args, kwargs, blocking signature, default timeout, topic,
# the request the broker saw (without the token), the reply as values.
QUERIES = [
    pytest.param("notice", (), {}, "($self, timeout=5000, cb=None)", 5000,
                 "api/v1/data/regulatory_notice", lambda: {},
                 lambda r: columns(r, fx.NOTICE) == dict(fx.NOTICE), id="notice"),
    pytest.param("punish", (), {}, "($self, timeout=5000, cb=None)", 5000,
                 "api/v1/data/regulatory_punish", lambda: {},
                 lambda r: columns(r, fx.PUNISH) == dict(fx.PUNISH), id="punish"),
    pytest.param("daily_quotes", (), {"exclude": False},
                 "($self, date=None, exclude=True, timeout=5000, cb=None)", 5000,
                 "api/v1/data/daily_quotes", lambda: {"date": today(), "exclude_warrant": False},
                 lambda r: columns(r, fx.DAILY_QUOTES) == dict(fx.DAILY_QUOTES),
                 id="daily_quotes"),
    pytest.param("credit_enquires", ([TSMC, HONHAI],), {},
                 "($self, contracts, timeout=30000, cb=None)", 30000,
                 "api/v1/data/credit_enquire",
                 lambda: {"contracts": [wire(TSMC), wire(HONHAI)]},
                 lambda r: [(c.stock_id, c.margin_unit, c.short_unit, c.system) for c in r]
                 == [("2330", 1000, -5, "TSE"), ("2317", 1001, -6, "TSE")],
                 id="credit_enquires"),
    pytest.param("short_stock_sources", ((OPTION, TSMC),), {},
                 "($self, contracts, timeout=5000, cb=None)", 5000,
                 "api/v1/data/short_stock_sources",
                 lambda: {"contracts": [wire(OPTION), wire(TSMC)]},
                 lambda r: [(s.code, s.short_stock_source, s.ts) for s in r]
                 == [("TXO18000A4", 500, 1704267000000000000), ("2330", 501, 1704267000000000001)],
                 id="short_stock_sources"),
    pytest.param("kbars", (TSMC,), {}, "($self, contract, start=None, end=None, timeout=5000, cb=None)",
                 5000, "api/v1/data/kbars",
                 lambda: {"contract": wire(TSMC), "start": yesterday(), "end": today()},
                 lambda r: columns(r, fx.kbars_columns(3)) == dict(fx.kbars_columns(3)),
                 id="kbars"),
    pytest.param("ticks", (TSMC,), {"query_type": velvona.TicksQueryType.RangeTime,
                                    "time_start": "09:00:00", "time_end": "09:30:00"},
                 "($self, contract, date=None, query_type=None, time_start=None, time_end=None, "
                 "last_cnt=None, timeout=5000, cb=None)", 5000, "api/v1/data/ticks",
                 lambda: {"contract": wire(TSMC), "date": today(), "query_type": "RangeTime",
                          "time_range": {"start": "09:00:00", "end": "09:30:00"}, "last_cnt": 0},
                 lambda r: columns(r, fx.TICKS) == dict(fx.TICKS), id="ticks"),
    pytest.param("scanners", (velvona.ScannerType.VolumeRank,), {"count": 200},
                 "($self, scanner_type, date=None, ascending=True, count=100, timeout=30000, cb=None)",
                 30000, "api/v1/data/scanner",
                 lambda: {"scanner_type": "VolumeRank", "date": today(), "ascending": True,
                          "count": 200},
                 lambda r: rows(r, ["date", "code", "close", "tick_type", "rank_value"])
                 == [{"date": today(), "code": "2330", "close": 100.0, "tick_type": 1,
                      "rank_value": 5.5},
                     {"date": today(), "code": "2331", "close": 100.5, "tick_type": 1,
                      "rank_value": 4.5}],
                 id="scanners"),
    pytest.param("snapshots", ([TSMC, HONHAI, TSMC],), {},
                 "($self, contracts, timeout=30000, cb=None)", 30000, "api/v1/data/snapshots",
                 lambda: {"contracts": [wire(TSMC), wire(HONHAI), wire(TSMC)]},
                 # the broker answers in reverse order: the reply's order is kept
                 lambda r: rows(r, SNAPSHOT_NAMES) == snapshot_values(["2330", "2317", "2330"]),
                 id="snapshots"),
]
NAMES = [p.values[0] for p in QUERIES]


@pytest.fixture
def loop():
    lp = asyncio.new_event_loop()
    yield lp
    lp.close()


@pytest.fixture
def logged_in(router, site_env, home, api_account, loop):
    """login(cls) -> a client of that class, logged in (VelvonaAsync inside
    the loop it is given)."""
    made = []

    def login(cls=velvona.Velvona, loop=None):
        api = cls()
        if loop is None:
            api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        else:
            awaited(loop, lambda: api.login(api_account.api_key, api_account.secret_key,
                                            fetch_contract=False))
        made.append((api, loop))
        return api
    yield login
    for api, loop in made:
        if loop is None:
            # A callback-mode call's worker holds the session until it has
            # filled its object and returned; logout refuses until then.
            router.wait_for(lambda r: logged_out(api), what="the callback workers to end")
        else:
            awaited(loop, api.logout)


def logged_out(api):
    try:
        api.logout()
    except RuntimeError as e:
        if str(e) != "Cannot logout: background callbacks still hold a reference":
            raise
        return False
    return True


def set_form(router, form):
    router.call(lambda: router.broker.state.__setitem__("market_form", form))


def sent(router, topic):
    [req] = router.requests(topic)
    payload = dict(req.payload)
    assert isinstance(payload.pop("token"), str)
    return payload


def run(mode, api_cls_or_api, loop, name, args, kwargs, router):
    """The query's result in `mode`, waited for in callback mode."""
    if mode == "async":
        return awaited(loop, lambda: getattr(api_cls_or_api, name)(*args, **kwargs))
    if mode == "blocking":
        return getattr(api_cls_or_api, name)(*args, **kwargs)
    got = []
    result = getattr(api_cls_or_api, name)(*args, timeout=0, cb=got.append, **kwargs)
    assert not (result if isinstance(result, list) else getattr(result, "ts", None) or
                getattr(result, "code", None) or getattr(result, "Code", None))
    router.wait_for(lambda r: got, what="the callback")
    assert len(got) == 1 and got[0] is result
    return result


@pytest.mark.parametrize("name, args, kwargs, signature, default, topic, expected, check", QUERIES)
def test_signatures(name, args, kwargs, signature, default, topic, expected, check):
    assert getattr(velvona.Velvona, name).__text_signature__ == signature
    assert getattr(velvona.VelvonaAsync, name).__text_signature__ == signature.replace(", cb=None", "")


@pytest.mark.parametrize("mode, form", [("blocking", f) for f in fx.FORMS]
                         + [("callback", "map"), ("async", "index")])
@pytest.mark.parametrize("name, args, kwargs, signature, default, topic, expected, check", QUERIES)
def test_query(logged_in, loop, router, mode, form, name, args, kwargs, signature, default, topic,
               expected, check):
    api = logged_in(velvona.VelvonaAsync, loop) if mode == "async" else logged_in()
    set_form(router, form)
    result = run(mode, api, loop, name, args, kwargs, router)
    assert check(result)
    assert sent(router, topic) == expected()


@pytest.mark.parametrize("name, args, kwargs, signature, default, topic, expected, check", QUERIES)
def test_without_login_every_mode_raises_not_authenticated(router, site_env, home, loop, name,
                                                            args, kwargs, signature, default,
                                                            topic, expected, check):
    api = velvona.Velvona()
    for extra in ({}, {"timeout": 0, "cb": print}):
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            getattr(api, name)(*args, **kwargs, **extra)
    aapi = velvona.VelvonaAsync()
    with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
        awaited(loop, lambda: getattr(aapi, name)(*args, **kwargs))
    assert router.requests(topic) == []


D = datetime.date(2024, 1, 5)
SCAN = velvona.ScannerType.VolumeRank
ARG_ERRORS = [
    ("notice", (), {"timeout": "5"}, TypeError,
     "argument 'timeout': 'str' object cannot be interpreted as an integer"),
    ("punish", (), {"timeout": -1}, OverflowError, "out of range integral type conversion attempted"),
    ("punish", (), {"timeout": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ("notice", (), {"when": 1}, TypeError, "{cls}.notice() got an unexpected keyword argument 'when'"),
    ("daily_quotes", (), {"exclude": 0}, TypeError,
     "argument 'exclude': 'int' object is not an instance of 'bool'"),
    ("daily_quotes", (), {"date": D}, TypeError,
     "argument 'date': 'date' object is not an instance of 'str'"),
    ("kbars", (), {}, TypeError, "{cls}.kbars() missing 1 required positional argument: 'contract'"),
    ("kbars", ("2330",), {}, velvona.VelvonaTypeError, "expected BaseContract or Contract"),
    ("kbars", (TSMC,), {"start": D}, TypeError,
     "argument 'start': 'date' object is not an instance of 'str'"),
    ("kbars", (TSMC,), {"end": 20240105}, TypeError,
     "argument 'end': 'int' object is not an instance of 'str'"),
    ("ticks", (TSMC,), {"query_type": "LastCount"}, TypeError,
     "argument 'query_type': 'str' object is not an instance of 'TicksQueryType'"),
    ("ticks", (TSMC,), {"last_cnt": 2147483648}, OverflowError,
     "out of range integral type conversion attempted"),
    ("ticks", (TSMC,), {"last_cnt": "3"}, TypeError,
     "argument 'last_cnt': 'str' object cannot be interpreted as an integer"),
    ("ticks", (TSMC,), {"time_end": D}, TypeError,
     "argument 'time_end': 'date' object is not an instance of 'str'"),
    ("scanners", ("VolumeRank",), {}, TypeError,
     "argument 'scanner_type': 'str' object is not an instance of 'ScannerType'"),
    ("scanners", (None,), {}, TypeError,
     "argument 'scanner_type': 'None' is not an instance of 'ScannerType'"),
    ("scanners", (SCAN,), {"ascending": 1}, TypeError,
     "argument 'ascending': 'int' object is not an instance of 'bool'"),
    ("scanners", (SCAN,), {"count": -1}, OverflowError,
     "out of range integral type conversion attempted"),
    ("snapshots", ("2330",), {}, TypeError,
     "argument 'contracts': Can't extract `str` to `Vec`"),
    ("snapshots", ({TSMC},), {}, TypeError,
     "argument 'contracts': 'set' object is not an instance of 'Sequence'"),
    ("credit_enquires", ([TSMC, "2317"],), {}, velvona.VelvonaTypeError,
     "expected BaseContract or Contract"),
    ("short_stock_sources", (), {"contracts": (c for c in [TSMC])}, TypeError,
     "argument 'contracts': 'generator' object is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("cls", [velvona.Velvona, velvona.VelvonaAsync])
@pytest.mark.parametrize("name, args, kwargs, exc, message", ARG_ERRORS)
def test_argument_errors_are_raised_at_the_call(router, site_env, home, cls, name, args, kwargs,
                                                exc, message):
    api = cls()
    with pytest.raises(exc) as e:
        getattr(api, name)(*args, **kwargs)
    assert type(e.value) is exc and str(e.value) == message.format(cls=cls.__name__)
    assert router.requests() == []


# Arguments and what they send, beyond the table's call.
REQUESTS = [
    ("scanners", (SCAN,), {"ascending": None, "count": None, "date": "2024/01/05"},
     {"scanner_type": "VolumeRank", "date": "2024/01/05", "ascending": True, "count": 100}),
    ("scanners", (SCAN,), {"ascending": False, "count": 0},
     {"scanner_type": "VolumeRank", "date": "{today}", "ascending": False, "count": 0}),
    ("daily_quotes", (), {"date": "2024/01/05", "exclude": None},
     {"date": "2024/01/05", "exclude_warrant": True}),
    ("kbars", (TSMC,), {"start": "2024-02-01"}, {"start": "2024-02-01", "end": "{today}"}),
    ("kbars", (TSMC,), {"end": "2020-01-01"}, {"start": "{yesterday}", "end": "2020-01-01"}),
    ("kbars", (TSMC,), {"start": "", "end": "later"}, {"start": "", "end": "later"}),
    ("ticks", (TSMC,), {}, {"date": "{today}", "query_type": "AllDay", "last_cnt": 0}),
    ("ticks", (TSMC,), {"query_type": velvona.TicksQueryType.RangeTime, "time_start": "09:00"},
     {"date": "{today}", "query_type": "RangeTime", "last_cnt": 0}),
    ("ticks", (TSMC,), {"time_start": "", "time_end": "", "date": ""},
     {"date": "", "query_type": "AllDay", "time_range": {"start": "", "end": ""}, "last_cnt": 0}),
    ("ticks", (TSMC,), {"query_type": velvona.TicksQueryType("LastCount"), "last_cnt": -2147483648},
     {"date": "{today}", "query_type": "LastCount", "last_cnt": -2147483648}),
    ("snapshots", ([],), {}, {"contracts": []}),
]


@pytest.mark.parametrize("name, args, kwargs, expected", REQUESTS)
def test_request_fields(logged_in, router, name, args, kwargs, expected):
    api = logged_in()
    getattr(api, name)(*args, **kwargs)
    [topic] = {r.topic for r in router.requests() if r.topic.startswith("api/v1/data/")}
    got = sent(router, topic)
    want = {k: (v.format(today=today(), yesterday=yesterday()) if isinstance(v, str) else v)
            for k, v in expected.items()}
    assert {k: got[k] for k in want} == want and set(got) - set(want) <= {"contract"}


def test_request_numbers_travel_in_their_smallest_forms(logged_in, router):
    logged_in().scanners(SCAN, count=200)
    [req] = router.requests("api/v1/data/scanner")
    assert req.raw.endswith(b"\xa5count\xcc\xc8")
    logged_in().ticks(TSMC, last_cnt=-1)
    [req] = router.requests("api/v1/data/ticks")
    assert req.raw.endswith(b"\xa8last_cnt\xff")


# The scripted faults of the broker, one per failure of the request road,
# and the exception each becomes.
FAULTS = [
    pytest.param({"delay": 1.0}, {"timeout": 200}, velvona.VelvonaTimeoutError,
                 r"Timeout Topic: api/v1/data/kbars, Corr: c\d+, Timeout: 200ms", id="late"),
    pytest.param({"raw": b""}, {}, velvona.ResponseMsgError,
                 r"kbars: .*binary_attachment.*", id="empty attachment"),
    pytest.param({"status": 404, "detail": "no such contract", "response": None}, {},
                 velvona.ServerError, r"kbars: request #P2P/\S+ code: 404, detail: no such contract",
                 id="404 detail in header"),
    pytest.param({"status": 404, "detail": None, "response": {"detail": "no bars"}}, {},
                 velvona.ServerError, r"kbars: request #P2P/\S+ code: 404, detail: no bars",
                 id="404 detail in body"),
    pytest.param({"status": 404, "detail": None, "response": None}, {},
                 velvona.ServerError, r"kbars: request #P2P/\S+ code: 404, detail: no detail",
                 id="404 no detail"),
    pytest.param({"status": 401, "detail": "Token expired"}, {}, velvona.TokenError,
                 r"StatusCode: 401, Detail: Token expired", id="401"),
    pytest.param({"status": 503, "detail": "maintenance"}, {}, velvona.SystemMaintenance,
                 r"StatusCode: 503, Detail: maintenance", id="503"),
    pytest.param({"raw": b"\xa4oops"}, {}, velvona.DecodeError,
                 r"kbars: .*invalid type: string \"oops\", expected struct ResponseHeader.*",
                 id="undecodable header"),
]


@pytest.mark.parametrize("fault, kwargs, exc, message", FAULTS)
def test_faults_of_the_request_road(logged_in, router, loop, fault, kwargs, exc, message):
    api = logged_in()
    router.script_reply(topic="api/v1/data/kbars", **fault)
    with pytest.raises(exc) as e:
        api.kbars(TSMC, **kwargs)
    assert re.fullmatch(message, str(e.value)), str(e.value)
    aapi = logged_in(velvona.VelvonaAsync, loop)
    router.script_reply(topic="api/v1/data/kbars", **fault)
    with pytest.raises(exc) as e:
        awaited(loop, lambda: aapi.kbars(TSMC, **kwargs))
    assert re.fullmatch(message, str(e.value)), str(e.value)


def test_an_undecodable_record_fails_the_whole_reply(logged_in, router):
    api = logged_in()
    bad = dict(fx.snapshot_fields("2330"))
    bad["change_type"] = ""
    router.script_reply(topic="api/v1/data/snapshots", status=200, detail=None,
                        response={"snapshot": [bad]})
    with pytest.raises(velvona.DecodeError, match="Unknown ChangeType: $"):
        api.snapshots([TSMC])


def test_callback_mode_failure_logs_and_leaves_the_object_empty(logged_in, router, logs):
    api = logged_in()
    router.script_reply(topic="api/v1/data/kbars", status=404, detail="gone")
    router.script_reply(topic="api/v1/data/snapshots", status=404, detail="gone")
    called = []
    bars = api.kbars(TSMC, timeout=0, cb=called.append)
    snaps = api.snapshots([TSMC], timeout=0, cb=called.append)

    def failures():
        return sorted((t, m.split(": ")[0]) for lvl, t, m in logs() if lvl == "ERROR")
    router.wait_for(lambda r: len(failures()) == 2, what="the two failure lines")
    assert failures() == [("_core::api::data::kbars", "KBars request failed"),
                          ("_core::api::data::snapshots", "Snapshots request failed")]
    assert called == [] and bars.ts == [] and str(bars) == "KBars(len=0)" and snaps == []


# query -> the context its errors are raised with, the label and the target
# of its callback worker's lines
QUERY_NAMES = {
    "notice": ("notice", "Notice", "_core::api::data::regulatory"),
    "punish": ("punish", "Punish", "_core::api::data::regulatory"),
    "daily_quotes": ("daily quotes", "DailyQuotes", "_core::api::data::daily_quotes"),
    "credit_enquires": ("credit_enquires", "CreditEnquires", "_core::api::data::credit_enquires"),
    "short_stock_sources": ("short_stock_sources", "ShortStockSources",
                            "_core::api::data::short_stock_sources"),
    "kbars": ("kbars", "KBars", "_core::api::data::kbars"),
    "ticks": ("ticks", "Ticks", "_core::api::data::ticks"),
    "scanners": ("scanners", "Scanners", "_core::api::data::scanner"),
    "snapshots": ("snapshots", "Snapshots", "_core::api::data::snapshots"),
}


@pytest.mark.parametrize("name, args, kwargs, signature, default, topic, expected, check", QUERIES)
def test_a_refused_query_names_its_context_or_its_label_and_target(logged_in, router, loop, logs,
                                                                   name, args, kwargs, signature,
                                                                   default, topic, expected,
                                                                   check):
    context, label, target = QUERY_NAMES[name]
    api = logged_in()
    aapi = logged_in(velvona.VelvonaAsync, loop)
    for call in (lambda: getattr(api, name)(*args, **kwargs),
                 lambda: awaited(loop, lambda: getattr(aapi, name)(*args, **kwargs))):
        router.script_reply(topic=topic, status=404, detail="gone")
        with pytest.raises(velvona.ServerError) as e:
            call()
        refused = rf"{context}: request #P2P/\S+ code: 404, detail: gone"
        assert re.fullmatch(refused, str(e.value)), str(e.value)
    router.script_reply(topic=topic, status=404, detail="gone")
    called = []
    getattr(api, name)(*args, timeout=0, cb=called.append, **kwargs)

    def failures():
        return [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]
    router.wait_for(lambda r: failures(), what="the failure line")
    [(t, m)] = failures()
    assert t == target, t
    assert m.startswith(f"{label} request failed: Session {{ source: RequestResp"), m
    assert called == []


def test_callback_mode_without_cb_fills_the_returned_object(logged_in, router):
    api = logged_in()
    router.script_reply(topic="api/v1/data/ticks", delay=0.3)
    ticks = api.ticks(TSMC, timeout=0)
    assert ticks.ts == []
    router.wait_for(lambda r: ticks.ts, what="the reply")
    assert ticks.tick_type == [1, 2]


def test_a_raising_callback_is_logged_once(logged_in, router, logs):
    api = logged_in()

    def cb(result):
        raise ValueError("boom")
    api.notice(timeout=0, cb=cb)

    def errors():
        return [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]
    router.wait_for(lambda r: errors(), what="the callback error line")
    [(target, message)] = errors()
    assert target == "_core::api::data::regulatory"
    assert message.startswith("Notice callback error: ") and "ValueError" in message
    assert "boom" in message


def test_a_blocking_call_with_cb_never_calls_it(logged_in):
    called = []
    punish = logged_in().punish(cb=called.append)
    assert punish.end_date == [None] and called == []


def test_async_timeout_zero_waits_for_the_reply(logged_in, router, loop):
    aapi = logged_in(velvona.VelvonaAsync, loop)
    router.script_reply(topic="api/v1/data/kbars", delay=0.3)
    bars = awaited(loop, lambda: aapi.kbars(TSMC, timeout=0))
    assert len(bars.ts) == 3


def test_async_query_outside_a_running_loop_raises_at_the_call(router, site_env, home):
    with pytest.raises(RuntimeError):
        velvona.VelvonaAsync().kbars(TSMC)


# -- text forms -------------------------------------------------------------

def test_text_forms(logged_in, router):
    api = logged_in()
    bars, ticks, quotes = api.kbars(TSMC), api.ticks(TSMC), api.daily_quotes()
    assert str(bars) == "KBars(len=3)"
    assert repr(bars) == ("KBars(ts=[..3], Open=[..3], High=[..3], Low=[..3], Close=[..3], "
                          "Volume=[..3], Amount=[..3])")
    assert str(ticks) == "Ticks(len=2)"
    assert repr(ticks) == ("Ticks(ts=[..2], close=[..2], volume=[..2], bid_price=[..2], "
                           "bid_volume=[..2], ask_price=[..2], ask_volume=[..2], tick_type=[..2])")
    assert str(quotes) == "DailyQuotes(len=2)"
    assert repr(quotes) == ("DailyQuotes(Date=[..2], Code=[..2], Open=[..2], High=[..2], "
                            "Low=[..2], Close=[..2], Volume=[..2], Transaction=[..2], Amount=[..2])")
    # The callback-mode request's worker lets go of the client before it
    # calls cb: once cb ran, the logout at the end finds nothing holding it.
    filled = threading.Event()
    empty = api.kbars(TSMC, timeout=0, cb=lambda bars: filled.set())
    assert str(empty) == "KBars(len=0)" and "[..0]" in repr(empty)
    assert filled.wait(10)

    first, second = api.snapshots([HONHAI, TSMC])
    assert str(first) == "Snapshot(code=2330, exchange=TSE, close=585, volume=12)"
    assert repr(second) == (
        "Snapshot(ts=1700000000000000001, code='2317', exchange='TSE', open=580, high=590.5, "
        "low=575, close=586, tick_type=<TickType.Buy: 'Buy'>, change_price=5, change_rate=0.86, "
        "change_type=<ChangeType.Dowm: 'Dowm'>, average_price=582.25, volume=12, "
        "total_volume=34567, amount=7020000, total_amount=20123456789, yesterday_volume=30000, "
        "buy_price=584, buy_volume=120, sell_price=585, sell_volume=88, volume_ratio=1.15)")
    assert second.change_type == velvona.ChangeType.Dowm != velvona.ChangeType.Down
    assert type(second.ts) is int and type(second.buy_volume) is float

    whole, half = api.scanners(SCAN)
    assert str(whole) == "ScannerItem(code=2330, name=Stock 0, close=100, volume=10)"
    assert str(half) == "ScannerItem(code=2331, name=Stock 1, close=100.5, volume=10)"
    assert repr(half).startswith(f"ScannerItem(date='{today()}', code='2331', name='Stock 1', "
                                 "ts=1704267000000000001, open=100, high=110, low=99, close=100.5, "
                                 "price_range=11, tick_type=1, change_price=1.5, change_type=2, ")
    assert repr(half).endswith("ask_volumes=250, rank_value=4.5)")

    [credit] = api.credit_enquires([TSMC])
    assert str(credit) == "CreditEnquire(stock_id=2330, margin_unit=1000, short_unit=-5)"
    assert repr(credit) == ("CreditEnquire(update_time='2024-01-05 09:00:00', system='TSE', "
                            "stock_id='2330', margin_unit=1000, short_unit=-5)")
    [source] = api.short_stock_sources([TSMC])
    assert str(source) == "ShortStockSource(code=2330, short_stock_source=500)"
    assert repr(source) == "ShortStockSource(code='2330', short_stock_source=500, ts=1704267000000000000)"


def test_reply_classes_cannot_be_built_or_changed(logged_in):
    bars = logged_in().kbars(TSMC)
    with pytest.raises(TypeError):
        velvona.KBars()
    with pytest.raises(AttributeError):
        bars.ts = []
    assert bars.ts is not bars.ts  # a new list at every read


def test_raw_dump_of_an_undecodable_reply_is_capped(logged_in, router, logs):
    api = logged_in()
    router.script_reply(topic="api/v1/data/kbars", raw=b"\x92" + b"\xcd\x04\xd2" * 2 + b"\x00")
    router.script_reply(topic="api/v1/data/ticks", raw=b"\xdc\x01\x00" + b"\xcd\x04\xd2" * 256)
    for call in (lambda: api.kbars(TSMC), lambda: api.ticks(TSMC)):
        with pytest.raises(velvona.DecodeError):
            call()
    short, long = [m for lvl, t, m in logs() if lvl == "ERROR" and t == "velvona::api::session"]
    assert short.endswith(". Raw msgpack: Ok([1234, 1234])"), short
    raw = long.split("Raw msgpack: ", 1)[1]
    assert len(raw) < 560 and raw.startswith("Ok([1234, ") and raw.endswith(" bytes of text))"), raw


def test_raw_dump_of_a_reply_that_is_no_value_is_its_error(logged_in, router, logs):
    api = logged_in()
    router.script_reply(topic="api/v1/data/kbars", raw=b"\xc1")  # a marker no value has
    with pytest.raises(velvona.DecodeError):
        api.kbars(TSMC)
    [line] = [m for lvl, t, m in logs() if lvl == "ERROR" and t == "velvona::api::session"]
    assert line.startswith("ResponseHeader decode failed: "), line
    assert " Raw msgpack: Err(" in line and line.endswith(")"), line


def test_a_reply_of_an_authentication_topic_is_never_dumped(logged_in, router, logs):
    api = logged_in()
    router.script_reply(topic="api/v1/auth/usage", raw=b"\xa6secret")
    with pytest.raises(velvona.DecodeError):
        api.usage()
    [line] = [m for lvl, t, m in logs() if lvl == "ERROR" and t == "velvona::api::session"]
    assert "Raw msgpack" not in line


def test_a_row_the_worker_cannot_make_is_logged_and_left_out(logged_in, router, logs,
                                                             conversion_fault):
    api = logged_in()
    got = []
    conversion_fault(0)
    rows = api.snapshots([HONHAI, TSMC], timeout=0, cb=got.append)
    router.wait_for(lambda r: got, what="the callback")
    assert got == [rows] and [s.code for s in rows] == ["2317"]
    assert [(t, m) for lvl, t, m in logs() if lvl == "ERROR"] == [
        ("_core::api::data::snapshots", "Failed to append snapshot: " + conversion_fault.logged)]


# list query -> the text its callback worker logs for a row it cannot make
ROW_FAILURES = {"credit_enquires": "Failed to append credit_enquire",
                "short_stock_sources": "Failed to append short_stock_source",
                "scanners": "Failed to append scanner item",
                "snapshots": "Failed to append snapshot"}


@pytest.mark.parametrize("name, args, kwargs, signature, default, topic, expected, check",
                         [q for q in QUERIES if q.values[0] in ROW_FAILURES])
def test_each_list_query_names_the_row_it_leaves_out(logged_in, router, logs, conversion_fault,
                                                     name, args, kwargs, signature, default,
                                                     topic, expected, check):
    api = logged_in()
    whole = getattr(api, name)(*args, **kwargs)
    got = []
    conversion_fault(0)
    rows = getattr(api, name)(*args, timeout=0, cb=got.append, **kwargs)
    router.wait_for(lambda r: got, what="the callback")
    assert got == [rows] and len(rows) == len(whole) - 1
    assert [(t, m) for lvl, t, m in logs() if lvl == "ERROR"] == [
        (QUERY_NAMES[name][2], f"{ROW_FAILURES[name]}: " + conversion_fault.logged)]


@pytest.mark.parametrize("name, args, kwargs, signature, default, topic, expected, check", QUERIES)
def test_each_query_logs_a_raising_callback_with_its_label_under_its_target(
        logged_in, router, logs, name, args, kwargs, signature, default, topic, expected, check):
    api = logged_in()
    called = []

    def cb(result):
        called.append(result)
        raise ValueError("boom")
    result = getattr(api, name)(*args, timeout=0, cb=cb, **kwargs)

    def errors():
        return [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]
    router.wait_for(lambda r: errors(), what="the callback error line")
    [(target, message)] = errors()
    _, label, expected_target = QUERY_NAMES[name]
    assert target == expected_target
    assert message.startswith(f"{label} callback error: PyErr {{ type: <class 'ValueError'>"), message
    assert called == [result] and check(result)
