"""The seven watchlist operations of both clients against the local router's
broker: what each sends, what it returns (in blocking, callback and asyncio
mode), the argument and login checks, and how each failure is raised or,
in callback mode, logged."""

from __future__ import annotations

import asyncio
import re

import pytest

import velvona
from velvona import _core
from localrouter.broker import envelope
from client_helpers import wait_until

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

PAPER = "api/v1/paper/"
TSMC = velvona.BaseContract("STK", "TSE", "2330")
HON_HAI = velvona.BaseContract(velvona.SecurityType.STK, velvona.Exchange.TSE, "2317")
TSMC_MAP = {"security_type": "STK", "exchange": "TSE", "code": "2330"}
HON_HAI_MAP = {"security_type": "STK", "exchange": "TSE", "code": "2317"}
TXF_MAP = {"security_type": "FUT", "exchange": "TAIFEX", "code": "TXFA4", "target_code": "TXFR1"}


def txf():
    """A full Contract (as the contract table gives them), with a target code."""
    return _core._TypesProbe.contract(dict(TXF_MAP))


def contract_map(c):
    m = {"security_type": c.security_type, "exchange": c.exchange, "code": c.code}
    if c.target_code is not None:
        m["target_code"] = c.target_code
    return m


def as_tuple(w):
    return (w.id, w.person_id, w.name, [contract_map(c) for c in w.contracts])


def is_empty(w):
    return as_tuple(w) == ("", "", "", [])


# -- the three calling modes ------------------------------------------------

class Blocking:
    def __init__(self, api_account):
        self.api = velvona.Velvona()
        self.api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)

    def call(self, op, *args, **kw):
        return getattr(self.api, op)(*args, **kw)

    def close(self):
        self.api.logout()


class Callback(Blocking):
    """timeout=0: checks what the call returns at once, gives what cb got."""

    def call(self, op, *args, **kw):
        got = []
        returned = getattr(self.api, op)(*args, timeout=0, cb=got.append, **kw)
        if op == "fetch_watchlists":
            assert returned == [] or got, "the list is filled only when the reply arrives"
        else:
            assert isinstance(returned, velvona.Watchlist) and is_empty(returned)
        wait_until(lambda: got, what="the callback")
        [result] = got
        if op == "fetch_watchlists":
            assert result is returned
        else:
            assert result is not returned and is_empty(returned)
        wait_until(lambda: _core._ClientProbe.session_refs(self.api) == 1, what="the worker's end")
        return result


class Asyncio:
    def __init__(self, api_account):
        self.loop = asyncio.new_event_loop()
        self.api = velvona.VelvonaAsync()
        self.run(self.api.login, api_account.api_key, api_account.secret_key,
                 fetch_contract=False)

    def run(self, fn, *args, **kw):
        async def go():
            return await fn(*args, **kw)
        return self.loop.run_until_complete(go())

    def call(self, op, *args, **kw):
        return self.run(getattr(self.api, op), *args, **kw)

    def close(self):
        self.run(self.api.logout)
        self.loop.close()


MODES = {"blocking": Blocking, "callback": Callback, "asyncio": Asyncio}


@pytest.fixture(params=list(MODES))
def client(request, router, site_env, home, api_account):
    c = MODES[request.param](api_account)
    yield c
    c.close()


# -- the operations ---------------------------------------------------------

# (operation, its arguments given the existing group id g, the request's
# fields after "token", the expected watchlist(s) as (name, contracts) given
# g's own (name, contracts)).
OPERATIONS = [
    ("create_watchlist", lambda g: ("new", [TSMC, txf()]),
     lambda g: {"name": "new", "contracts": [TSMC_MAP, TXF_MAP]},
     lambda g: ("new", [TSMC_MAP, TXF_MAP])),
    ("fetch_watchlists", lambda g: (), lambda g: {},
     lambda g: [("tech", [TSMC_MAP])]),
    ("get_watchlist", lambda g: (g,), lambda g: {"group_id": g},
     lambda g: ("tech", [TSMC_MAP])),
    ("sync_watchlist", lambda g: (g, [HON_HAI, txf()]),
     lambda g: {"group_id": g, "contracts": [HON_HAI_MAP, TXF_MAP]},
     lambda g: ("tech", [HON_HAI_MAP, TXF_MAP])),
    ("delete_watchlist", lambda g: (g,), lambda g: {"group_id": g},
     lambda g: ("tech", [TSMC_MAP])),
    ("watchlist_add_contract", lambda g: (g, [HON_HAI, TSMC]),
     lambda g: {"group_id": g, "contracts": [HON_HAI_MAP, TSMC_MAP]},
     lambda g: ("tech", [TSMC_MAP, HON_HAI_MAP])),
    ("watchlist_delete_contract", lambda g: (g, [TSMC]),
     lambda g: {"group_id": g, "contracts": [TSMC_MAP]},
     lambda g: ("tech", [])),
]


@pytest.mark.parametrize("op, args, fields, expected", OPERATIONS,
                         ids=[row[0] for row in OPERATIONS])
def test_operation_sends_its_record_and_returns_the_brokers_watchlist(
        client, router, api_account, op, args, fields, expected):
    person = api_account.accounts[0]["person_id"]
    group = client.call("create_watchlist", "tech", [TSMC])
    g = group.id

    result = client.call(op, *args(g))

    [req] = router.requests(PAPER + op)[-1:]
    assert list(req.payload)[0] == "token" and isinstance(req.payload["token"], str)
    assert {k: v for k, v in req.payload.items() if k != "token"} == fields(g)
    assert list(req.payload)[1:] == list(fields(g)), "fields in record order"

    want = expected(g)
    if op == "fetch_watchlists":
        assert isinstance(result, list)
        assert [as_tuple(w) for w in result] == [(g, person, *w) for w in want]
        result = result[0]
    else:
        assert isinstance(result, velvona.Watchlist)
        new_id = result.id if op == "create_watchlist" else g
        assert as_tuple(result) == (new_id, person, *want)
        if op == "create_watchlist":
            assert new_id != g
    assert result.contracts is result.contracts
    assert all(type(c) is velvona.BaseContract for c in result.contracts)
    if op == "delete_watchlist":
        assert client.call("fetch_watchlists") == []


def test_watchlist_is_a_read_only_record(router, site_env, home, api_account):
    api = Blocking(api_account)
    w = api.call("create_watchlist", "tech", [TSMC])
    with pytest.raises(AttributeError):
        w.name = "other"
    with pytest.raises(TypeError):
        velvona.Watchlist()
    w.contracts.append(HON_HAI)
    assert [c.code for c in w.contracts] == ["2330", "2317"], "the one list, kept"
    api.close()


@pytest.mark.parametrize("name, contracts", [("te'ch", [TSMC, HON_HAI]), ('a "b"\\', [])])
def test_text_forms_show_the_texts_unescaped_and_the_count_made_with(
        router, site_env, home, api_account, name, contracts):
    api = Blocking(api_account)
    w = api.call("create_watchlist", name, contracts)
    n = len(contracts)
    texts = (f"Watchlist(id='{w.id}', name='{name}', contracts={n})",
             f"Watchlist(id='{w.id}', person_id='A123456789', name='{name}', contracts=[{n} items])")
    assert (str(w), repr(w)) == texts
    # The caller's list grows; the count the watchlist was made with does not.
    w.contracts.append(TSMC)
    assert len(w.contracts) == n + 1
    assert (str(w), repr(w)) == texts
    api.close()


def test_create_without_contracts_sends_an_empty_array(router, site_env, home, api_account):
    api = Blocking(api_account)
    api.call("create_watchlist", "A")
    api.call("create_watchlist", "A", None)
    for req in router.requests(PAPER + "create_watchlist"):
        assert req.payload["contracts"] == []
        assert req.raw.endswith(b"\xa4name\xa1A\xa9contracts\x90")
    api.close()


def test_the_three_contract_operations_send_identical_payloads(router, site_env, home,
                                                               api_account):
    api = Blocking(api_account)
    g = api.call("create_watchlist", "tech").id
    for op in ("sync_watchlist", "watchlist_add_contract", "watchlist_delete_contract"):
        api.call(op, g, [TSMC, txf()])
    raws = {op: router.requests(PAPER + op)[-1].raw
            for op in ("sync_watchlist", "watchlist_add_contract", "watchlist_delete_contract")}
    assert len(set(raws.values())) == 1
    api.close()


def test_simulation_mode_uses_the_same_paper_topics(router, site_env, home, api_account):
    api = velvona.Velvona(simulation=True)
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    w = api.create_watchlist("sim")
    assert [as_tuple(x) for x in api.fetch_watchlists()] == [as_tuple(w)]
    assert [r.topic for r in router.requests() if "watchlist" in r.topic] == [
        PAPER + "create_watchlist", PAPER + "fetch_watchlists"]
    api.logout()


# -- arguments and login ----------------------------------------------------

@pytest.mark.parametrize("call, exc, text", [
    (lambda api: api.get_watchlist(123), TypeError,
     "argument 'group_id': 'int' object is not an instance of 'str'"),
    (lambda api: api.create_watchlist(None), TypeError,
     "argument 'name': 'None' is not an instance of 'str'"),
    (lambda api: api.sync_watchlist("g", None), TypeError,
     "argument 'contracts': 'None' is not an instance of 'Sequence'"),
    (lambda api: api.watchlist_add_contract("g", "2330"), TypeError,
     "argument 'contracts': Can't extract `str` to `Vec`"),
    (lambda api: api.watchlist_delete_contract("g", [TSMC, 1]), velvona.VelvonaTypeError,
     "expected BaseContract or Contract"),
    (lambda api: api.get_watchlist("g", timeout=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda api: api.fetch_watchlists(timeout=2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda api: api.delete_watchlist("g", timeout="1"), TypeError,
     "argument 'timeout': 'str' object cannot be interpreted as an integer"),
    (lambda api: api.get_watchlist("g", timeout=0, cb=print), velvona.AuthError,
     "Not authenticated"),
    (lambda api: api.fetch_watchlists(), velvona.AuthError, "Not authenticated"),
], ids=["group_id", "name", "contracts-none", "contracts-str", "contract-item", "timeout-neg",
        "timeout-big", "timeout-str", "no-login-callback", "no-login"])
def test_bad_arguments_come_before_the_login_check(site_env, home, call, exc, text):
    api = velvona.Velvona()
    with pytest.raises(exc) as e:
        call(api)
    assert type(e.value) is exc and str(e.value) == text
    assert _core._ClientProbe.threads(api) == 0


def test_async_methods_before_login_fail_when_awaited(site_env, home):
    async def main():
        api = velvona.VelvonaAsync()
        pending = api.get_watchlist("x")
        assert isinstance(pending, asyncio.Future)
        with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
            await pending
        with pytest.raises(TypeError, match="^argument 'group_id'"):
            api.get_watchlist(123)
    asyncio.run(main())


# -- failures ---------------------------------------------------------------

GET, FETCH = PAPER + "get_watchlist", PAPER + "fetch_watchlists"
BAD_RECORD = envelope({"id": 5, "person_id": "p", "name": "n", "contracts": []})
NIL_CONTRACTS = envelope({"id": "5", "person_id": "p", "name": "n", "contracts": None})
DECODE = "Velvona error Session request decode error "

# (fault id, scripted reply, operation, its arguments, exception, message
# pattern, callback mode's log line pattern)
FAILURES = [
    ("unknown-group", None, "get_watchlist", ("nope",), velvona.ServerError,
     r"get_watchlist: request #P2P/\S+ code: 404, detail: Watchlist nope not found",
     r'get_watchlist request failed: Session \{ source: RequestResp \{ topic: "#P2P/\S+", '
     r'code: 404, detail: "Watchlist nope not found" \} \}'),
    ("404-no-detail", dict(topic=GET, status=404), "get_watchlist", ("g",), velvona.ServerError,
     r"get_watchlist: request #P2P/\S+ code: 404, detail: no detail",
     r'get_watchlist request failed: Session \{ source: RequestResp \{ topic: "#P2P/\S+", '
     r'code: 404, detail: "no detail" \} \}'),
    ("id-not-text", dict(topic=GET, raw=BAD_RECORD), "get_watchlist", ("g",), velvona.DecodeError,
     re.escape("get_watchlist: " + DECODE + "invalid type: integer `5`, expected a string"),
     re.escape('get_watchlist request failed: Session { source: Decode { source: Syntax('
               '"invalid type: integer `5`, expected a string") } }')),
    ("nil-contracts", dict(topic=GET, raw=NIL_CONTRACTS), "get_watchlist", ("g",),
     velvona.DecodeError,
     re.escape("get_watchlist: " + DECODE + "invalid type: unit value, expected a sequence"),
     re.escape('get_watchlist request failed: Session { source: Decode { source: Syntax('
               '"invalid type: unit value, expected a sequence") } }')),
    ("fetch-not-a-list", dict(topic=FETCH, raw=envelope(None)), "fetch_watchlists", (),
     velvona.DecodeError,
     re.escape("fetch_watchlists: " + DECODE + "invalid type: unit value, expected a sequence"),
     re.escape('fetch_watchlists request failed: Session { source: Decode { source: Syntax('
               '"invalid type: unit value, expected a sequence") } }')),
]
TARGETS = {"get_watchlist": "_core::api::watchlist",
           "fetch_watchlists": "_core::api::watchlist::fetch_watchlists"}


@pytest.mark.parametrize("mode", ["blocking", "asyncio"])
@pytest.mark.parametrize("fault, script, op, args, exc, message, _log", FAILURES,
                         ids=[row[0] for row in FAILURES])
def test_failure_raises_its_exception(router, site_env, home, api_account, mode, fault, script,
                                      op, args, exc, message, _log):
    c = MODES[mode](api_account)
    if script:
        router.script_reply(**script)
    with pytest.raises(exc) as e:
        c.call(op, *args)
    assert type(e.value) is exc and re.fullmatch(message, str(e.value)), str(e.value)
    c.close()


@pytest.mark.parametrize("mode", ["blocking", "asyncio"])
def test_a_late_reply_is_a_time_out(router, site_env, home, api_account, mode):
    c = MODES[mode](api_account)
    router.script_reply(topic=GET, drop=True)
    with pytest.raises(velvona.VelvonaTimeoutError) as e:
        c.call("get_watchlist", "g", timeout=300)
    assert re.fullmatch(r"Timeout Topic: api/v1/paper/get_watchlist, Corr: c\d+, Timeout: 300ms",
                        str(e.value)), str(e.value)
    c.close()


def errors(logs):
    return [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]


def worker_errors(client, logs, timeout=5.0):
    """The ERROR lines once the callback-mode worker has logged one and let
    the session go (it lets it go before it takes the interpreter lock to
    report, so the line may come after)."""
    wait_until(lambda: errors(logs), timeout=timeout, what="the worker's line")
    wait_until(lambda: _core._ClientProbe.session_refs(client.api) == 1, timeout=timeout,
               what="the worker's end")
    return errors(logs)


@pytest.mark.parametrize("fault, script, op, args, _exc, _message, log", FAILURES,
                         ids=[row[0] for row in FAILURES])
def test_failure_in_callback_mode_is_logged_and_cb_not_called(
        router, site_env, home, api_account, logs, fault, script, op, args, _exc, _message, log):
    c = Blocking(api_account)
    if script:
        router.script_reply(**script)
    got = []
    returned = c.call(op, *args, timeout=0, cb=got.append)
    [(target, message)] = worker_errors(c, logs)
    assert target == TARGETS[op] and re.fullmatch(log, message), message
    assert got == []
    assert returned == [] if op == "fetch_watchlists" else is_empty(returned)
    c.close()


def test_a_reply_later_than_the_default_in_callback_mode_reaches_cb(router, site_env, home,
                                                                     api_account, logs):
    # create_watchlist waits 5000 ms by default; callback mode waits for
    # its reply, 7 s late, all the same.
    c = Blocking(api_account)
    router.script_reply(topic=PAPER + "create_watchlist", delay=7)
    got = []
    c.call("create_watchlist", "x", timeout=0, cb=got.append)
    wait_until(lambda: got, timeout=20, what="the callback")
    wait_until(lambda: _core._ClientProbe.session_refs(c.api) == 1, what="the worker's end")
    [w] = got
    assert w.name == "x" and [wl.name for wl in c.call("fetch_watchlists")] == ["x"]
    assert errors(logs) == []
    c.close()


# -- callback mode ----------------------------------------------------------

def test_fetch_in_callback_mode_fills_the_returned_list_without_cb(router, site_env, home,
                                                                   api_account):
    c = Blocking(api_account)
    made = [as_tuple(c.call("create_watchlist", n, [TSMC])) for n in ("a", "b")]
    router.script_reply(topic=FETCH, delay=0.3)
    lists = c.call("fetch_watchlists", timeout=0)
    assert lists == []
    wait_until(lambda: len(lists) == 2, what="the list to fill")
    assert [as_tuple(w) for w in lists] == made
    wait_until(lambda: _core._ClientProbe.session_refs(c.api) == 1, what="the worker's end")
    c.close()


def test_a_raising_cb_is_logged_and_the_client_goes_on(router, site_env, home, api_account, logs):
    c = Blocking(api_account)
    g = c.call("create_watchlist", "tech").id

    def boom(w):
        raise ValueError(f"no {w.name}")
    c.call("get_watchlist", g, timeout=0, cb=boom)
    [(target, message)] = worker_errors(c, logs)
    assert target == "_core::api::watchlist"
    assert message.startswith("get_watchlist callback error: PyErr { type: <class 'ValueError'>, "
                              "value: ValueError('no tech')"), message
    assert c.call("get_watchlist", g).name == "tech"
    c.close()


# -- the asyncio bridge -----------------------------------------------------

def test_a_future_whose_loop_closed_is_completed_with_the_error(router, site_env, home,
                                                                 api_account, logs):
    c = Asyncio(api_account)
    router.script_reply(topic=FETCH, delay=0.3)

    async def start():
        return c.api.fetch_watchlists()
    pending = c.loop.run_until_complete(start())
    loop = c.loop
    c.loop = asyncio.new_event_loop()  # for the logout
    loop.close()
    wait_until(pending.done, what="the future to complete")
    assert isinstance(pending.exception(), RuntimeError)
    assert str(pending.exception()) == "Event loop is closed"
    assert ("_core::awaitable", "Failed to schedule the completion of a future: "
            "RuntimeError('Event loop is closed')") in errors(logs)
    c.close()


# -- a reply the worker cannot make into a Watchlist -----------------------------

def test_fetch_in_callback_mode_leaves_out_a_watchlist_it_cannot_make(
        router, site_env, home, api_account, logs, conversion_fault):
    c = Blocking(api_account)
    made = [as_tuple(c.call("create_watchlist", n, [TSMC])) for n in ("a", "b")]
    got = []
    conversion_fault(0)
    lists = c.call("fetch_watchlists", timeout=0, cb=got.append)
    wait_until(lambda: got, what="the callback")
    assert got == [lists] and [as_tuple(w) for w in lists] == made[1:]
    assert worker_errors(c, logs) == [("_core::api::watchlist::fetch_watchlists",
                                       "Failed to convert watchlist: " + conversion_fault.logged)]
    c.close()


@pytest.mark.parametrize("with_cb", [True, False])
def test_a_watchlist_the_worker_cannot_make_is_logged_with_or_without_cb(
        router, site_env, home, api_account, logs, conversion_fault, with_cb):
    c = Blocking(api_account)
    got = []
    conversion_fault(0)
    c.call("create_watchlist", "x", timeout=0, **({"cb": got.append} if with_cb else {}))
    assert worker_errors(c, logs) == [("_core::api::watchlist::create_watchlist",
                                       "Failed to convert watchlist: " + conversion_fault.logged)]
    assert got == []
    c.close()
