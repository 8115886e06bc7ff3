"""Both clients against the local router and broker stand-in: login, the
session methods, logout, the cached token across processes, and the
exceptions of a refused login, maintenance, a time-out and a lost
connection."""

from __future__ import annotations

import asyncio
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

import velvona
from velvona import _core
from client_helpers import wait_until

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

LOGIN = "api/v1/auth/token_login"
USAGE = "api/v1/auth/usage"


def account_ids(accounts):
    return [(str(a.account_type), a.account_id) for a in accounts]


def expected_ids(api_account):
    return [(a["account_type"], a["account_id"]) for a in api_account.accounts]


def test_blocking_login_usage_and_logout(router, site_env, home, api_account):
    api = velvona.Velvona()
    accounts = api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    assert account_ids(accounts) == expected_ids(api_account)
    assert account_ids(api.list_accounts()) == expected_ids(api_account)
    usage = api.usage()
    assert usage.limit_bytes > 0 and usage.connections >= 1
    assert api.stock_account is not None
    assert api.logout() is None
    with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
        api.usage()
    with pytest.raises(RuntimeError, match="^Client not initialized$"):
        api.login(api_account.api_key, api_account.secret_key)
    assert router.anomalies() == []


def test_async_login_usage_logout_and_login_again(router, site_env, home, api_account):
    async def main():
        api = velvona.VelvonaAsync()
        for _ in range(2):
            accounts = await api.login(api_account.api_key, api_account.secret_key,
                                       fetch_contract=False)
            assert account_ids(accounts) == expected_ids(api_account)
            assert (await api.usage()).limit_bytes > 0
            assert api.futopt_account is not None
            assert await api.logout() is None
            with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
                await api.usage()
    asyncio.run(main())
    assert router.anomalies() == []


def test_callback_usage_reaches_cb_and_a_logout_before_its_reply_ends_it(
        router, site_env, home, api_account, logs):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    router.script_reply(topic=USAGE, delay=0.2)
    got = []
    u = api.usage(timeout=0, cb=got.append)
    assert u.limit_bytes == 0
    wait_until(lambda: got, what="the callback")
    assert got == [u] and u.limit_bytes > 0
    # The next reply comes after the logout: nobody is there to take it.
    router.script_reply(topic=USAGE, delay=0.5)
    late = api.usage(timeout=0, cb=got.append)
    assert api.logout() is None
    time.sleep(1.0)  # past the late reply
    assert got == [u] and late.limit_bytes == 0
    assert [line for line in logs() if line[1].startswith("_core")] == []
    assert router.anomalies() == []


def test_a_lost_reply_in_callback_mode_is_a_logged_time_out_then_logout_works(
        router, site_env, home, api_account, logs):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    router.script_reply(topic=USAGE, drop=True)
    got = []
    u = api.usage(timeout=0, cb=got.append)

    def failures():
        return [(t, m) for lvl, t, m in logs() if lvl == "ERROR"]
    wait_until(failures, timeout=30, what="the worker's time-out")
    [(target, message)] = failures()
    assert target == "_core::api::auth::usage"
    assert re.fullmatch(r'Usage request failed: Session \{ source: RequestTimeout \{ topic: '
                        r'"api/v1/auth/usage", timeout_ms: 5000, corr_id: "[^"]+" \} \}', message)
    wait_until(lambda: _core._ClientProbe.session_refs(api) == 1, what="the worker's end")
    assert got == [] and u.limit_bytes == 0
    assert api.logout() is None
    assert router.anomalies() == []


def test_cached_token_is_reused_by_a_second_process(router, site_env, home, api_account):
    script = textwrap.dedent(f"""
        import velvona
        api = velvona.Velvona()
        api.login({api_account.api_key!r}, {api_account.secret_key!r}, fetch_contract=False)
        print("usage", api.usage().limit_bytes)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    for n in (1, 2):
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr + out.stdout
        assert "usage " in out.stdout
        assert len(router.requests(LOGIN)) == 1, f"process {n} sent a token login again"
    assert "Cached token is valid, using it" in out.stdout


@pytest.mark.parametrize("status, exc, message", [
    (401, velvona.TokenError, r"StatusCode: 401, Detail: Invalid signature"),
    (503, velvona.SystemMaintenance, "StatusCode: 503, Detail: Invalid signature"),
    # The topic of a failed reply is the inbox it arrived on.
    (500, velvona.ServerError,
     r"login: request #P2P/localrouter/\S+ code: 500, detail: Invalid signature"),
])
def test_a_refused_login_raises_its_exception(router, site_env, home, api_account, status, exc,
                                              message):
    router.script_reply(topic=LOGIN, status=status, detail="Invalid signature", repeat=2)
    api = velvona.Velvona()
    with pytest.raises(exc) as e:
        api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    assert len(e.value.args) == 1 and re.fullmatch(message, e.value.args[0]), e.value.args
    with pytest.raises(RuntimeError, match="^Client not initialized$"):
        api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)

    async def main():
        client = velvona.VelvonaAsync()
        with pytest.raises(exc) as e:
            await client.login(api_account.api_key, api_account.secret_key,
                               fetch_contract=False)
        assert len(e.value.args) == 1 and re.fullmatch(message, e.value.args[0]), e.value.args
    asyncio.run(main())


def test_usage_time_out(router, site_env, home, api_account):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    router.script_reply(topic=USAGE, delay=7)
    with pytest.raises(velvona.VelvonaTimeoutError) as e:
        api.usage()
    assert isinstance(e.value, TimeoutError)
    message = e.value.args[0]
    assert message.startswith("Timeout Topic: api/v1/auth/usage, Corr: c")
    assert message.endswith(", Timeout: 5000ms")


def test_usage_after_the_connection_is_lost(router, site_env, home, api_account):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    router.close_session()
    started = time.monotonic()
    with pytest.raises(velvona.VelvonaError) as e:
        api.usage()
    assert time.monotonic() - started < 10
    assert isinstance(e.value, (velvona.VelvonaConnectionError, velvona.VelvonaTimeoutError))


SUBSCRIBE = "api/v1/auth/subscribe_trade"
LOGOUT = "api/v1/auth/logout"
DECODE = "{}: Velvona error Session request decode error {}"


# The replies of the session's own requests, each read by its record's
# rules: by name or by position, extra keys passed over, and the failure
# texts of a missing field, a short or long array, a value out of range and
# a value of the wrong kind.
@pytest.mark.parametrize("topic,call,response,outcome", [
    (USAGE, "usage", [1, 2**63 - 1, 3, 4],
     lambda u: (u.connections, u.bytes, u.limit_bytes, u.remaining_bytes) == (1, 2**63 - 1, 3, 4)),
    (USAGE, "usage", {"trace": {"a": [1, {2: 3}]}, "remaining_bytes": 4, "limit_bytes": 3,
                      "bytes": 2, "connections": 1},
     lambda u: (u.connections, u.remaining_bytes) == (1, 4)),
    (USAGE, "usage", {"connections": 1, "bytes": 2, "limit_bytes": 3},
     "missing field `remaining_bytes`"),
    (USAGE, "usage", [1, 2, 3], "invalid length 3, expected struct UsageOut with 4 elements"),
    (USAGE, "usage", [1, 2, 3, 4, 5], "array had incorrect length, expected 4"),
    (USAGE, "usage", [2**31, 0, 0, 0], "invalid value: integer `2147483648`, expected i32"),
    (USAGE, "usage", [0, 2**63, 0, 0], "invalid value: integer `9223372036854775808`, expected i64"),
    # The broker's flag is returned as it came, whatever was asked for.
    (SUBSCRIBE, "subscribe_trade", {"ts": -5, "subscribe_trade": False, "account": {}},
     lambda flag: flag is False),
    (SUBSCRIBE, "subscribe_trade", {"account": {}, "subscribe_trade": 1, "ts": 0},
     "invalid type: integer `1`, expected a boolean"),
    (SUBSCRIBE, "subscribe_trade", {"subscribe_trade": True, "ts": 0}, "missing field `account`"),
    (SUBSCRIBE, "subscribe_trade", [{}, True],
     "invalid length 2, expected struct SubscribeTradeOut with 3 elements"),
])
def test_the_session_replies_are_read_by_their_records_rules(router, site_env, home, api_account,
                                                             topic, call, response, outcome):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    router.script_reply(topic=topic, status=200, response=response)
    args = (api.stock_account,) if call == "subscribe_trade" else ()
    if callable(outcome):
        assert outcome(getattr(api, call)(*args))
    else:
        with pytest.raises(velvona.DecodeError) as e:
            getattr(api, call)(*args)
        assert str(e.value) == DECODE.format(call, outcome)
    api.logout()


@pytest.mark.parametrize("response,text", [
    ({"logout_ts": -1}, "invalid value: integer `-1`, expected u64"),
    ({"logout_ts": 1.5}, "invalid type: floating point `1.5`, expected u64"),
    ([1, 2], "array had incorrect length, expected 1"),
    ("x", 'invalid type: string "x", expected struct LogoutResp'),
    ({}, "missing field `logout_ts`"),
])
def test_a_logout_reply_that_does_not_decode_fails_and_keeps_the_token_file(
        router, site_env, home, api_account, response, text):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    token_file = home / "token_pool" / "token_1.json"
    assert token_file.exists()
    router.script_reply(topic=LOGOUT, status=200, response=response)
    with pytest.raises(velvona.DecodeError) as e:
        api.logout()
    assert str(e.value) == DECODE.format("logout", text)
    assert token_file.exists()


def test_a_logout_reply_by_position_succeeds_and_removes_the_token_file(
        router, site_env, home, api_account):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    router.script_reply(topic=LOGOUT, status=200, response=[7])
    assert api.logout() is None
    assert not (home / "token_pool" / "token_1.json").exists()


def test_a_token_file_that_cannot_be_removed_is_one_warn_and_the_logout_succeeds(
        router, site_env, home, api_account, logs):
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    token_file = home / "token_pool" / "token_1.json"
    # A folder with a file in it where the slot's token file was: it cannot
    # be unlinked as a file. The slot's first heartbeat comes at once and may
    # be writing the file back as it goes: removed until the folder stands.
    for _ in range(100):
        token_file.unlink(missing_ok=True)
        try:
            token_file.mkdir()
            break
        except FileExistsError:
            time.sleep(0.01)
    (token_file / "keep").write_text("x")
    assert api.logout() is None
    # The slot's heartbeat may meet the folder before the logout does, and
    # says so under its own target: the logout's own line is the one.
    warns = [(t, m) for level, t, m in logs() if level == "WARN" and t != "velvona::api::token_pool"]
    assert warns == [("velvona::api::api_v1::auth::logout",
                      "Failed to invalidate token in pool: IO error: Is a directory")]
    with pytest.raises(velvona.AuthError, match="^Not authenticated$"):
        api.usage()
