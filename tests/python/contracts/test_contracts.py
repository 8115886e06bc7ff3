"""Contracts against the local router: the paged download as the broker sees
it, the Parquet cache and its lock across processes, the contract methods of
both clients with their exclusivity rules, and lookups in every group."""

from __future__ import annotations

import asyncio
import os
import re
import subprocess
import sys
import threading
import time

import msgpack
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velvona
from velvona import _core
from localrouter.broker import contracts as fx
from client_helpers import wait_until

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

TOPIC = "api/v1/data/contracts"
DECODE = "fetch_contracts: Velvona error Session request decode error "
USAGE = "api/v1/auth/usage"
TYPES = ("IND", "STK", "FUT", "OPT")
VERSION = velvona.get_version()


def cache_file(home, security_type):
    return home / f"contracts-{VERSION}-{security_type}-TW.parquet"


def set_state(router, **values):
    router.call(lambda: router.broker.state.update(values))


def pages_asked(router):
    return [(r.payload["security_type"], r.payload["page"], r.payload["page_size"])
            for r in router.requests(TOPIC)]


def info(logs, target="velvona::api::api_v1::contracts::api"):
    return [m for lvl, t, m in logs() if lvl == "INFO" and t == target]


def warns(logs):
    return [(t, m) for lvl, t, m in logs() if lvl == "WARN"]


@pytest.fixture
def api(router, site_env, home, api_account):
    a = velvona.Velvona()
    a.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    yield a
    a.logout()


# -- the download -----------------------------------------------------------

def test_pages_are_asked_in_order_and_page_0_rows_are_not_kept(router, api, logs):
    set_state(router, contracts_rows={"IND": 0, "STK": 6000, "FUT": 10001, "OPT": 5000})
    c = api.fetch_contracts()
    assert pages_asked(router) == [("IND", 0, 5000),
                                   ("STK", 0, 5000), ("STK", 1, 5000), ("STK", 2, 5000),
                                   ("FUT", 0, 5000), ("FUT", 1, 5000), ("FUT", 2, 5000),
                                   ("FUT", 3, 5000),
                                   ("OPT", 0, 5000), ("OPT", 1, 5000)]
    assert info(logs) == ["Fetched 0 IND contracts (0 pages)", "Fetched 6000 STK contracts (2 pages)",
                          "Fetched 10001 FUT contracts (3 pages)",
                          "Fetched 5000 OPT contracts (1 pages)"]
    with pytest.raises(KeyError, match="Contract not found: PAGE0-STK in exchange=TSE"):
        c.Stocks.TSE["PAGE0-STK"]
    # The last row of the last page came, in its own record form.
    last = fx.row_fields("FUT", 10000)
    assert getattr(c.Futures, last["category"])[last["code"]].name == last["name"]
    assert str(c.Indexs) == "()"


@pytest.mark.parametrize("fault, raised, text", [
    ({"contracts_fail_page": {"type": "FUT", "page": 2, "status": 500, "detail": "page two"}},
     velvona.ServerError, r"fetch_contracts: request \S+ code: 500, detail: page two"),
    ({"contracts_bad_row": {"type": "FUT", "page": 1, "row": {"exchange": None}}},
     velvona.DecodeError, DECODE + "invalid type: unit value, expected a string"),
    ({"contracts_bad_row": {"type": "FUT", "page": 1, "row": {"multiplier": 10.0}}},
     velvona.DecodeError, DECODE + r"invalid type: floating point `10\.0`, expected i64"),
    ({"contracts_bad_row": {"type": "FUT", "page": 1, "row": {"strike_price": "1"}}},
     velvona.DecodeError, DECODE + r"wrong msgpack marker FixStr\(1\)"),
    ({"contracts_bad_row": {"type": "FUT", "page": 1, "row": list(range(24))}},
     velvona.DecodeError, DECODE + "invalid type: integer `0`, expected a string"),
    # The 23 fields by position, each of its kind, and one element more.
    ({"contracts_bad_row": {"type": "FUT", "page": 1,
                            "row": ["s"] * 9 + [0.0] + ["s"] * 3 + [0.0, 1, 0.0, 0.0, 0.0, "s", 1, 1,
                                                                  "s", "s", "extra"]}},
     velvona.DecodeError, DECODE + "array had incorrect length, expected 23"),
])
def test_a_failed_page_fails_the_fetch_and_keeps_the_old_table(router, api, home, fault, raised,
                                                                text):
    before = api.fetch_contracts()
    for t in TYPES:
        cache_file(home, t).unlink()
    set_state(router, contracts_rows={"FUT": 15000}, **fault)
    router.call(lambda: router.broker.requests.clear())
    got = []
    with pytest.raises(raised) as e:
        api.fetch_contracts(contracts_cb=got.append)
    if text:
        assert re.fullmatch(text, str(e.value))
    assert got == [velvona.SecurityType.IND, velvona.SecurityType.STK]
    fut_pages = [p for t, p, _ in pages_asked(router) if t == "FUT"]
    assert fut_pages == ([0, 1, 2] if "contracts_fail_page" in fault else [0, 1])
    assert "OPT" not in {t for t, _, _ in pages_asked(router)}
    assert cache_file(home, "STK").exists() and not cache_file(home, "FUT").exists()
    after = api.contracts
    assert repr(after) == repr(before)
    with pytest.raises(KeyError):  # a row only the failed fetch had
        after.Futures.EXF["EXF14000"]


# The page reply's own record: by name, by integer key or by position, an
# extra key passed over, and the failure texts that name it.
@pytest.mark.parametrize("response, text", [
    ({1: 0, "trace": {"a": [1]}, 0: []}, None),
    ([[]], "invalid length 1, expected struct FetchContractsResp with 2 elements"),
    ([[], 0, 1], "array had incorrect length, expected 2"),
    ({"contracts": []}, "missing field `max_page`"),
    ("x", 'invalid type: string "x", expected struct FetchContractsResp'),
    ({"contracts": [], "max_page": 2**31}, "invalid value: integer `2147483648`, expected i32"),
    ({"contracts": {}, "max_page": 0}, "invalid type: map, expected a sequence"),
])
def test_a_page_reply_is_read_by_its_records_rules(router, api, response, text):
    router.script_reply(topic=TOPIC, status=200, response=response)
    if text is None:
        assert str(api.fetch_contracts().Indexs) == "()"
        assert pages_asked(router)[:2] == [("IND", 0, 5000), ("STK", 0, 5000)]
        return
    with pytest.raises(velvona.DecodeError) as e:
        api.fetch_contracts()
    assert str(e.value) == DECODE + text
    assert pages_asked(router) == [("IND", 0, 5000)]


# -- the cache --------------------------------------------------------------

def test_a_second_fetch_loads_the_day_s_cache_and_contract_download_skips_it(router, api, home,
                                                                             logs):
    api.fetch_contracts()
    n = len(router.requests(TOPIC))
    meta = pq.ParquetFile(cache_file(home, "STK")).metadata
    assert meta.num_columns == 23 and meta.num_rows == fx.DEFAULT_ROWS["STK"]
    col = meta.row_group(0).column(2)
    assert col.compression == "ZSTD" and col.statistics.has_min_max
    assert col.statistics.null_count == 0
    assert pq.read_schema(cache_file(home, "STK")).names == list(fx.FIELDS)
    c = api.fetch_contracts()
    assert len(router.requests(TOPIC)) == n
    assert info(logs)[-4:] == [f"Loaded {fx.DEFAULT_ROWS[t]} {t} contracts from cache" for t in TYPES]
    assert c.Stocks.TSE["2330"].name == "Stock 2330"
    api.fetch_contracts(contract_download=True)
    assert len(router.requests(TOPIC)) > n
    assert not [w for w in warns(logs) if "Cache lock" in w[1]]


def test_a_budget_shorter_than_the_cache_read_still_loads_the_cache(router, api, logs):
    # The budget bounds the lock waits and the broker's replies; reading the
    # four files takes longer than 1 ms, and is no less good for it.
    api.fetch_contracts()
    n = len(router.requests(TOPIC))
    c = api.fetch_contracts(contracts_timeout=1)
    assert len(router.requests(TOPIC)) == n
    assert info(logs)[-4:] == [f"Loaded {fx.DEFAULT_ROWS[t]} {t} contracts from cache" for t in TYPES]
    assert not [m for _, m in warns(logs) if "cache corrupted" in m]
    assert c.Stocks.TSE["2330"].code == "2330"


def test_an_empty_answer_is_cached_and_read_back_empty(router, api, home, logs):
    set_state(router, contracts_rows={"IND": 0})
    api.fetch_contracts()
    assert pq.read_table(cache_file(home, "IND")).num_rows == 0
    api.fetch_contracts()
    assert "Loaded 0 IND contracts from cache" in info(logs)


def drifted(table):
    i = table.schema.get_field_index("multiplier")
    return table.set_column(i, "multiplier", table.column(i).cast(pa.float64()))


@pytest.mark.parametrize("spoil, says", [
    (lambda p: pq.write_table(drifted(pq.read_table(p)), p), "column 14 is multiplier: double"),
    (lambda p: pq.write_table(pq.read_table(p).drop_columns(["target_code"]), p),
     "the file has 22 columns, not 23"),
    (lambda p: p.write_bytes(p.read_bytes()[: len(p.read_bytes()) // 2]), ""),
    (lambda p: p.write_bytes(b"not parquet"), ""),
])
def test_a_drifted_or_corrupt_cache_file_is_downloaded_again(router, api, home, logs, spoil, says):
    api.fetch_contracts()
    path = cache_file(home, "STK")
    stamp = path.stat().st_mtime_ns
    spoil(path)
    os.utime(path, ns=(stamp, stamp))
    c = api.fetch_contracts()
    [(target, message)] = [w for w in warns(logs) if "cache corrupted" in w[1]]
    assert target == "velvona::api::api_v1::contracts::api"
    assert message.startswith("STK cache corrupted (") and says in message
    assert message.endswith("), fetching from server")
    assert c.Stocks.TSE["2330"].multiplier == 0
    assert pq.read_schema(path).field("multiplier").type == pa.int64()


HOLD_LOCK = """
import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("timeout_ms, budget", [(500, "500ms"), (1500, "1.5s")])
def test_a_lock_held_by_another_process_times_out_and_the_type_is_downloaded_unsaved(
        router, api, home, logs, timeout_ms, budget):
    api.fetch_contracts()
    path = cache_file(home, "STK")
    before = path.stat().st_mtime_ns
    lock = str(path) + ".lock"
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, lock], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        n = len(router.requests(TOPIC))
        c = api.fetch_contracts(contracts_timeout=timeout_ms)
    finally:
        holder.kill()
        holder.wait()
    cache = "velvona::api::api_v1::contracts::cache"
    waited = (cache, f"Cache lock timeout after {budget} for {lock}")
    assert warns(logs).count(waited) == 2
    # One type at a time, one lock at a time: IND is loaded (and its lock
    # released) before STK's lock is waited for, FUT only after STK's write
    # was given up.
    api_target = "velvona::api::api_v1::contracts::api"
    steps = [(t, m) for _, t, m in logs() if (t, m) == waited or
             (t == api_target and re.match(r"(Loaded|Fetched|Cache lock)", m))]
    assert steps[-7:] == [
        (api_target, f"Loaded {fx.DEFAULT_ROWS['IND']} IND contracts from cache"),
        waited,
        (api_target, "Cache lock timeout for STK, fetching without cache"),
        (api_target, f"Fetched {fx.DEFAULT_ROWS['STK']} STK contracts (2 pages)"),
        waited,
        (api_target, f"Loaded {fx.DEFAULT_ROWS['FUT']} FUT contracts from cache"),
        (api_target, f"Loaded {fx.DEFAULT_ROWS['OPT']} OPT contracts from cache")]
    assert [t for t, _, _ in pages_asked(router)[n:]] == ["STK"] * 3
    assert path.stat().st_mtime_ns == before
    assert c.Stocks.OTC["1103"].code == "1103"


def test_a_cache_directory_without_write_permission_keeps_the_download_unsaved(
        router, site_env, home, api_account, logs, monkeypatch, tmp_path):
    # Lock files from an earlier run let the lock be taken; the directory's
    # permission bits then refuse the write (they decide, for root too).
    ro = tmp_path / "ro"
    ro.mkdir()
    monkeypatch.setenv("VN_CONTRACTS_PATH", str(ro))
    for t in TYPES:
        (ro / f"contracts-{VERSION}-{t}-TW.parquet.lock").touch()
    ro.chmod(0o555)
    try:
        api = velvona.Velvona()
        api.login(api_account.api_key, api_account.secret_key)
        assert api.contracts.Stocks.TSE["2330"].code == "2330"
        assert len(api.contracts) == sum(fx.DEFAULT_ROWS.values())
        api.logout()
    finally:
        ro.chmod(0o755)
    said = f"Path: {ro} without write permission. Please set VN_CONTRACTS_PATH to a writable path."
    assert [m for t, m in warns(logs) if t == "velvona::api::api_v1::contracts::api"] == [
        f"Failed to save {t} cache: {said}" for t in TYPES]
    assert not [m for t, m in warns(logs) if t == "_core::api::auth::login"]
    assert sorted(p.name for p in ro.iterdir()) == sorted(
        f"contracts-{VERSION}-{t}-TW.parquet.lock" for t in TYPES)


def within(seconds, fn, fifo):
    """fn()'s result, or its exception raised; fails when fn takes longer,
    after opening the FIFO from both ends so that an open blocked on it ends
    and the test does too."""
    out = []

    def run():
        try:
            out.append((True, fn()))
        except BaseException as e:  # handed to the test's thread
            out.append((False, e))
    t = threading.Thread(target=run)
    t.start()
    t.join(seconds)
    if t.is_alive():
        for flags in (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK):
            try:
                os.close(os.open(fifo, flags))
            except OSError:
                pass
        t.join(seconds)
        pytest.fail(f"blocked on the FIFO {fifo}")
    ok, value = out[0]
    if not ok:
        raise value
    return value


# A cache file that no regular file stands for: opened for reading, a FIFO
# without a writer blocked the login for ever.
def test_a_fifo_at_a_cache_file_is_taken_for_a_corrupted_cache(router, site_env, home,
                                                               api_account, logs):
    first = velvona.Velvona()
    first.login(api_account.api_key, api_account.secret_key)
    first.logout()
    path = cache_file(home, "STK")
    path.unlink()
    os.mkfifo(path)
    n = len(router.requests(TOPIC))
    api = velvona.Velvona()
    within(20, lambda: api.login(api_account.api_key, api_account.secret_key,
                                 contracts_timeout=5000), path)
    assert api.contracts.Stocks.TSE["2330"].code == "2330"
    assert ("velvona::api::api_v1::contracts::api",
            "STK cache corrupted (not a regular file), fetching from server") in warns(logs)
    assert {t for t, _, _ in pages_asked(router)[n:]} == {"STK"}
    assert path.is_file() and pq.read_table(path).num_rows == fx.DEFAULT_ROWS["STK"]
    api.logout()


@pytest.mark.parametrize("plant, says", [
    (os.mkfifo, "not a regular file"),
    (os.mkdir, "Is a directory"),
])
def test_a_lock_file_that_cannot_be_opened_says_why(router, api, home, logs, plant, says):
    api.fetch_contracts()
    path = cache_file(home, "IND")
    lock = str(path) + ".lock"
    os.unlink(lock)
    plant(lock)
    before = path.stat().st_mtime_ns
    n = len(router.requests(TOPIC))
    c = within(20, lambda: api.fetch_contracts(contracts_timeout=5000), lock)
    # The lock's own line tells why; the fetch's says what follows, the
    # same for every way of not getting the lock.
    cache = "velvona::api::api_v1::contracts::cache"
    assert warns(logs).count((cache, f"Cache lock: failed to open {lock}: {says}")) == 2
    assert ("velvona::api::api_v1::contracts::api",
            "Cache lock timeout for IND, fetching without cache") in warns(logs)
    # Downloaded, and not saved without its lock.
    assert [t for t, _, _ in pages_asked(router)[n:]] == ["IND", "IND"]
    assert path.stat().st_mtime_ns == before
    assert c.Indexs.TSE["001"].code == "001"


# -- the methods ------------------------------------------------------------

def test_contracts_before_login_and_before_a_fetch(router, site_env, home, api_account):
    api = velvona.Velvona()
    with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
        api.contracts
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    for name in ("contracts", "Contracts"):
        with pytest.raises(velvona.VelvonaValueError,
                           match=r"^Contracts not loaded\. Call fetch_contracts\(\) first\.$"):
            getattr(api, name)
    api.logout()


def test_login_fetches_the_contracts_and_the_next_login_reads_the_cache(router, site_env, home,
                                                                        api_account, logs):
    for round in range(2):
        api = velvona.Velvona()
        api.login(api_account.api_key, api_account.secret_key)
        assert api.Contracts.Stocks.TSE["2330"].code == "2330"
        api.logout()
    said = info(logs)
    assert said[:4] == [f"Fetched {fx.DEFAULT_ROWS[t]} {t} contracts "
                        f"({-(-fx.DEFAULT_ROWS[t] // 5000)} pages)" for t in TYPES]
    assert said[4:] == [f"Loaded {fx.DEFAULT_ROWS[t]} {t} contracts from cache" for t in TYPES]
    total = sum(fx.DEFAULT_ROWS[t] for t in TYPES)
    assert info(logs, "_core::api::auth::login") == [f"Loaded {total} contracts after login"] * 2


def test_a_login_whose_contract_step_fails_says_so_and_still_logs_in(router, site_env, home,
                                                                       api_account, logs):
    set_state(router, contracts_fail_page={"type": "IND", "page": 0, "status": 500,
                                           "detail": "closed"})
    api = velvona.Velvona()
    assert api.login(api_account.api_key, api_account.secret_key)
    [message] = [m for t, m in warns(logs) if t == "_core::api::auth::login"]
    assert re.fullmatch(r"Failed to fetch contracts after login: .*code: 500, detail: closed.*",
                        message)
    with pytest.raises(velvona.VelvonaValueError):
        api.contracts
    api.logout()


@pytest.mark.parametrize("kwargs, raised, text", [
    ({"contracts_timeout": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"contracts_timeout": 2 ** 32}, OverflowError, "out of range integral type conversion attempted"),
    ({"contracts_timeout": "5"}, TypeError, None),
])
def test_fetch_contracts_argument_errors(api, kwargs, raised, text):
    with pytest.raises(raised) as e:
        api.fetch_contracts(**kwargs)
    if text:
        assert str(e.value) == text
    else:
        assert "contracts_timeout" in str(e.value)


def test_contracts_cb_sees_each_type_in_order_and_its_exception_ends_the_fetch(router, api):
    got = []
    first = api.fetch_contracts(contract_download=None, contracts_timeout=None,
                                contracts_cb=lambda t: got.append(t) or "ignored")
    assert got == [velvona.SecurityType.IND, velvona.SecurityType.STK,
                   velvona.SecurityType.FUT, velvona.SecurityType.OPT]
    calls = []

    def refuse(t):
        calls.append(t)
        if len(calls) == 2:
            raise ZeroDivisionError("no STK today")
    with pytest.raises(ZeroDivisionError, match="^no STK today$"):
        api.fetch_contracts(contracts_cb=refuse)
    assert calls == [velvona.SecurityType.IND, velvona.SecurityType.STK]
    assert repr(api.contracts.Stocks.TSE["2330"]) == repr(first.Stocks.TSE["2330"])


def test_blocking_fetch_is_refused_while_a_background_call_holds_the_session(router, api):
    router.script_reply(topic=USAGE, delay=0.5)
    api.usage(timeout=0, cb=lambda u: None)
    with pytest.raises(RuntimeError, match="^Cannot fetch contracts: background callbacks still "
                                           "hold a reference$"):
        api.fetch_contracts()
    wait_until(lambda: _core._ClientProbe.session_refs(api) == 1, what="the worker's end")
    assert api.fetch_contracts().Stocks.TSE["2330"].code == "2330"


def test_async_fetch_waits_for_exclusive_use_within_its_budget(router, site_env, home, api_account,
                                                               logs):
    async def main():
        api = velvona.VelvonaAsync()
        await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        with pytest.raises(velvona.VelvonaValueError):
            await api.contracts
        assert not isinstance(api.contracts, velvona.Contracts)
        with pytest.raises(velvona.VelvonaTimeoutError, match="^fetch_contracts: timeout budget "
                                                              "exhausted while waiting for "
                                                              "exclusive access$"):
            await api.fetch_contracts(contracts_timeout=0)
        router.script_reply(topic=USAGE, delay=1.5)
        slow = asyncio.ensure_future(api.usage())
        await asyncio.sleep(0.2)
        with pytest.raises(velvona.VelvonaTimeoutError, match=r"^Cannot fetch contracts: 1 "
                                                              r"concurrent API call\(s\) still in "
                                                              r"progress after 300ms timeout$"):
            await api.fetch_contracts(contracts_timeout=300)
        await slow

        def refuse(t):
            raise ValueError(f"not {t}")
        c = await api.fetch_contracts(contracts_cb=refuse)
        assert c.Options.TXO[fx.row_fields("OPT", 0)["code"]].strike_price == 15000.0
        assert (await api.Contracts).Stocks.TSE["2330"].code == "2330"
        await api.logout()
    asyncio.run(main())
    said = [m for t, m in warns(logs) if t == "_core::api::data::contracts"]
    assert said == [f"contracts_cb error: not SecurityType.{t}" for t in TYPES]


# -- lookups ----------------------------------------------------------------

def first_in_group(security_type, group):
    key = "category" if security_type in ("FUT", "OPT") else "exchange"
    for i in range(fx.DEFAULT_ROWS[security_type]):
        f = fx.row_fields(security_type, i)
        if f[key] == group:
            return i, f
    raise AssertionError(group)


@pytest.mark.parametrize("category, security_type, group", [
    ("Indexs", "IND", "TSE"), ("Indexs", "IND", "OTC"), ("Stocks", "STK", "TSE"),
    ("Stocks", "STK", "OTC"), ("Futures", "FUT", "TXF"), ("Futures", "FUT", "CDF"),
    ("Options", "OPT", "TXO"), ("Options", "OPT", "CAO"),
])
def test_lookup_by_code_and_by_symbol_in_each_group(router, api, category, security_type, group):
    c = api.fetch_contracts()
    i, f = first_in_group(security_type, group)
    g = getattr(getattr(c, category), group)
    by_code = g[f["code"]]
    assert (by_code.code, by_code.symbol, by_code.name, by_code.update_date) == (
        f["code"], f["symbol"], f["name"], f["update_date"])
    assert by_code.multiplier == f["multiplier"] and by_code.reference == f["reference"]
    assert repr(getattr(g, f["code"])) == repr(by_code)
    with pytest.raises(KeyError):
        g[f["code"].lower() + "x"]
    other = "OTC" if group == "TSE" else "TSE"
    if security_type in ("IND", "STK"):
        with pytest.raises(KeyError):
            getattr(getattr(c, category), other)[f["code"]]


def stock_code(i):
    """The code of stock row i, and its exchange."""
    f = fx.row_fields("STK", i)
    return f["code"], f["exchange"]


def test_views_asked_more_codes_than_they_remember_answer_each_with_its_own_row(router, api):
    """A category and a group remember their latest answers: asked every
    stock code twice over (more codes than they remember), each answer is
    the row of its own code and the same object both times; a str subclass
    and a missing code are answered as ever."""
    c = api.fetch_contracts()
    rows = [stock_code(i) for i in range(fx.DEFAULT_ROWS["STK"])]
    assert len(rows) > 4096
    first = {}
    for _ in range(2):
        for code, exchange in rows:
            for view in (c.Stocks, getattr(c.Stocks, exchange)):
                got = view[code]
                assert got.code == code and got.exchange == exchange
                assert first.setdefault((id(view), code), got) is got

    class Code(str):
        pass
    code, exchange = rows[0]
    assert c.Stocks[Code(code)] is first[(id(c.Stocks), code)]
    for _ in range(2):
        with pytest.raises(KeyError, match="Contract not found: NOSUCH"):
            c.Stocks["NOSUCH"]
        assert c.Stocks[code].code == code


def with_null(path, row, column):
    """Rewrites the cache file at `path` with `column` null in `row`, its
    time kept so that it is still fresh."""
    stamp = path.stat().st_mtime_ns
    t = pq.read_table(path)
    i = t.schema.get_field_index(column)
    values = t.column(i).to_pylist()
    values[row] = None
    pq.write_table(t.set_column(i, column, pa.array(values, t.schema.field(i).type)), path)
    os.utime(path, ns=(stamp, stamp))


def test_a_found_contract_reads_its_own_row_on_first_use_and_a_row_with_a_null_is_not_found(
        router, api, home, logs):
    """A Contract reads its row on first use: every field is that of its
    row, also once its table and views are gone; a row with a null cell is
    not found (with the warning that says so), its neighbours are."""
    api.fetch_contracts()
    bad, _ = first_in_group("STK", "TSE")
    with_null(cache_file(home, "STK"), bad, "update_date")
    c = api.fetch_contracts()
    code = fx.row_fields("STK", bad)["code"]
    for view, where in ((c.Stocks.TSE, " in group 'exchange'='TSE' at index 0"), (c.Stocks, " at index 0")):
        with pytest.raises(KeyError, match=f"Contract not found: {code}"):
            view[code]
        assert ("velvona::api::api_v1::contracts::collection",
                f"row_to_record returned None for code='{code}'{where} despite matching row") in warns(logs)

    names = [n for n in dir(velvona.Contract) if not n.startswith("_")]
    assert len(names) == 23
    rows = [i for i in range(fx.DEFAULT_ROWS["STK"]) if i != bad][:50]
    # Looked up, then read only after the client has another table and the
    # views are dropped.
    found = [(i, c.Stocks[fx.row_fields("STK", i)["code"]]) for i in rows]
    shown = repr(found[0][1])
    api.fetch_contracts(contract_download=True)
    del c
    for i, got in found:
        f = fx.row_fields("STK", i)
        assert {n: getattr(got, n) for n in names if n not in ("security_type", "exchange")} == {
            n: f[n] for n in names if n not in ("security_type", "exchange")}
        assert (got.security_type, got.exchange) == (
            getattr(_core.SecurityType, f["security_type"]), getattr(_core.Exchange, f["exchange"]))
    assert repr(found[0][1]) == shown


def test_views_keep_their_table_and_the_client_gives_those_of_its_latest(router, site_env, home,
                                                                          api_account):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key)
    old = api.contracts
    old_tse = old.Stocks.TSE
    tsmc = old_tse["2330"]
    # The same objects while the table is the same: nothing is made again.
    assert api.contracts is old and api.Contracts is old
    assert old.Stocks is old.Stocks and old.Stocks.TSE is old_tse
    assert old.stocks is not old.Stocks
    assert old_tse["2330"] is tsmc and old.Stocks["2330"] is tsmc

    rows = fx.DEFAULT_ROWS["STK"]
    new_code, new_exchange = stock_code(rows)
    assert new_exchange == "TSE"
    set_state(router, contracts_rows={"STK": rows + 1})
    fetched = api.fetch_contracts(contract_download=True)
    assert api.contracts is fetched and fetched is not old
    assert api.contracts.Stocks.TSE[new_code].code == new_code
    with pytest.raises(KeyError, match=f"^'Contract not found: {new_code} in exchange=TSE'$"):
        old_tse[new_code]
    assert len(old) == sum(fx.DEFAULT_ROWS.values()) and len(fetched) == len(old) + 1

    # Another login, another table; views of before still work.
    api.logout()
    assert old_tse["2330"] is tsmc and fetched.Stocks.TSE[new_code].code == new_code
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    with pytest.raises(velvona.VelvonaValueError, match=r"^Contracts not loaded\."):
        api.contracts
    assert fetched.Stocks.TSE[new_code].code == new_code
    again = api.fetch_contracts()
    assert again is api.contracts and again is not fetched
    assert again.Stocks.TSE[new_code].code == new_code and len(again) == len(fetched)
    api.logout()


def test_async_views_are_those_of_the_latest_table(router, site_env, home, api_account):
    async def main():
        api = velvona.VelvonaAsync()
        await api.login(api_account.api_key, api_account.secret_key)
        first = await api.contracts
        assert await api.Contracts is first
        group = first.Futures.TXF
        set_state(router, contracts_rows={"FUT": fx.DEFAULT_ROWS["FUT"] + 6})
        c = await api.fetch_contracts(contract_download=True)
        assert c is not first and await api.contracts is c
        last = fx.row_fields("FUT", fx.DEFAULT_ROWS["FUT"])
        assert getattr(c.Futures, last["category"])[last["code"]].code == last["code"]
        with pytest.raises(KeyError):
            getattr(first.Futures, last["category"])[last["code"]]
        assert first.Futures.TXF is group
        await api.logout()
    asyncio.run(main())


# A group value and a code once met when their texts were joined with NUL:
# "TSE" with "A\0B" found the row of group "TSE\0A" with code "B".
def test_a_code_holding_nul_finds_no_row_of_another_group(router, api):
    planted = dict(fx.row_fields("STK", 0), exchange="TSE\x00A", code="B", symbol="SB",
                   name="planted")
    set_state(router, contracts_bad_row={"type": "STK", "page": 1, "row": planted})
    c = api.fetch_contracts(contract_download=True)
    with pytest.raises(KeyError) as e:
        c.Stocks.TSE["A\x00B"]
    assert e.value.args == ("Contract not found: A\x00B in exchange=TSE",)
    assert getattr(c.Stocks, "TSE\x00A")["B"].name == "planted"
    assert c.Stocks["B"].name == "planted"


def test_a_looked_up_contract_is_a_contract_argument(router, api):
    c = api.fetch_contracts()
    tsmc = c.Stocks.TSE["2330"]
    snaps = api.snapshots([tsmc])
    assert [s.code for s in snaps] == ["2330"]
    sent = router.requests("api/v1/data/snapshots")[-1].payload["contracts"]
    assert sent == [{"security_type": "STK", "exchange": "TSE", "code": "2330"}]


@pytest.mark.parametrize("contracts, raised, text", [
    (["2330"], velvona.VelvonaTypeError, "expected BaseContract or Contract"),
    ([None], velvona.VelvonaTypeError, "expected BaseContract or Contract"),
    ([{"code": "2330"}], velvona.VelvonaTypeError, "expected BaseContract or Contract"),
])
def test_a_contract_argument_of_another_class_is_refused(api, contracts, raised, text):
    with pytest.raises(raised) as e:
        api.snapshots(contracts)
    assert str(e.value) == text


# -- the encoding benchmark classes -------------------------------------------

TSMC = velvona.BaseContract(security_type="STK", exchange="TSE", code="2330")
TXO = velvona.BaseContract(security_type="OPT", exchange="TAIFEX", code="TXO18000C6",
                           target_code="")


@pytest.mark.parametrize("contracts, size", [
    ([], 1),
    ([TSMC], len(msgpack.packb([{"security_type": "STK", "exchange": "TSE", "code": "2330"}]))),
    ([TSMC, TXO, TSMC], None),
])
def test_both_encoding_benchmarks_write_the_same_wire_form(contracts, size):
    b = _core.PyContractBenchmark()
    n = b.serialize_contracts(contracts)
    assert b.serialize_py_contracts_direct(contracts) == n
    if size is not None:
        assert n == size
    conv = b.serialize_contracts_detailed(contracts)
    direct = b.serialize_py_contracts_direct_detailed(contracts)
    assert (conv.count, conv.size_bytes) == (direct.count, direct.size_bytes) == (len(contracts), n)
    assert direct.conversion_ns == 0
    assert conv.total_ns >= conv.serialization_ns
    assert repr(conv).startswith(f"BenchmarkResult(count={len(contracts)}, conversion_ns=")
    assert repr(conv).endswith(f", size_bytes={n})")


BENCHMARKS = ["serialize_contracts", "serialize_py_contracts_direct",
              "serialize_contracts_detailed", "serialize_py_contracts_direct_detailed"]


@pytest.mark.parametrize("contracts, raised, text", [
    ("2330", TypeError, "argument 'contracts': Can't extract `str` to `Vec`"),
    ([TSMC, "2330"], velvona.VelvonaTypeError, "expected BaseContract or Contract"),
    (None, TypeError, "argument 'contracts': 'None' is not an instance of 'Sequence'"),
])
def test_the_encoding_benchmarks_refuse_what_is_no_contract_list(contracts, raised, text):
    b = _core.PyContractBenchmark()
    for name in BENCHMARKS:
        with pytest.raises(raised) as e:
            getattr(b, name)(contracts)
        assert type(e.value) is raised and str(e.value) == text


@pytest.mark.parametrize("name", BENCHMARKS)
def test_the_encoding_benchmarks_take_contracts_by_position_or_keyword(name):
    f = getattr(_core.PyContractBenchmark(), name)
    assert f.__text_signature__ == "($self, contracts)"
    by_keyword = f(contracts=[TSMC])
    by_position = f([TSMC])
    assert type(by_keyword) is type(by_position)
    with pytest.raises(TypeError):
        f([TSMC], contracts=[TSMC])
    with pytest.raises(TypeError):
        f()
