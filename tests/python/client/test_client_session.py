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
