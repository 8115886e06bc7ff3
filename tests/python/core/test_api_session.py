"""The core library's session life cycle through the blocking client, with
the token pool shared across processes."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import velvona

CHILD_LOGIN = textwrap.dedent("""
    import os, sys, velvona
    v = velvona.Velvona()
    v.login(sys.argv[1], sys.argv[2])
    sys.stdout.write("logged in\\n")
    sys.stdout.flush()
    os._exit(0)  # no logout, no cleanup: the slot keeps this dead process's id
""")


def token_files(home):
    pool = home / "token_pool"
    return sorted(p.name for p in pool.glob("token_*.json")) if pool.exists() else []


def test_token_of_a_process_that_died_is_reused_after_usage_confirms_it(
        router, site_env, api_account, tmp_path, monkeypatch):
    monkeypatch.setenv("VN_HOME_PATH", str(tmp_path))
    out = subprocess.run([sys.executable, "-c", CHILD_LOGIN, api_account.api_key, api_account.secret_key],
                         capture_output=True, text=True, timeout=60, env=os.environ.copy())
    assert "logged in" in out.stdout, out.stderr
    assert token_files(tmp_path) == ["token_1.json"]
    meta = json.loads((tmp_path / "token_pool" / "token_1.json").read_text())["metadata"]
    assert meta["process_id"] not in (None, os.getpid())

    v = velvona.Velvona()
    v.login(api_account.api_key, api_account.secret_key)
    assert len(router.requests("api/v1/auth/token_login")) == 1
    usage = router.requests("api/v1/auth/usage")
    assert len(usage) == 1
    assert list(usage[0].payload) == ["token"]
    meta = json.loads((tmp_path / "token_pool" / "token_1.json").read_text())["metadata"]
    assert meta["process_id"] == os.getpid()
    v.logout()


def test_logout_sends_the_token_removes_the_file_and_ends_the_session(
        router, site_env, api_account, tmp_path, monkeypatch):
    monkeypatch.setenv("VN_HOME_PATH", str(tmp_path))
    v = velvona.Velvona()
    v.login(api_account.api_key, api_account.secret_key)
    name = [s for s in router.sessions() if s["logged_in"]][-1]["client_name"]
    assert name.startswith(api_account.api_key[:10] + "/")
    assert token_files(tmp_path) == ["token_1.json"]
    v.logout()
    logout = router.requests("api/v1/auth/logout")
    assert len(logout) == 1 and set(logout[0].payload) == {"token"}
    assert token_files(tmp_path) == []
    router.wait_for(lambda r: not any(s["logged_in"] and s["client_name"] == name for s in r.sessions()),
                    timeout=5, what="session closed")
    assert router.anomalies() == []


def test_refused_cached_token_is_replaced_by_a_token_login(
        router, site_env, api_account, tmp_path, monkeypatch):
    monkeypatch.setenv("VN_HOME_PATH", str(tmp_path))
    first = velvona.Velvona()
    first.login(api_account.api_key, api_account.secret_key)
    del first  # dropped without logout: the token stays cached, released in the background
    router.wait_for(lambda r: json.loads((tmp_path / "token_pool" / "token_1.json").read_text())
                    ["metadata"]["process_id"] is None, timeout=5, what="slot released")
    router.script_reply("api/v1/auth/usage", status=401, detail="Invalid token")
    second = velvona.Velvona()
    second.login(api_account.api_key, api_account.secret_key)
    logins = router.requests("api/v1/auth/token_login")
    assert len(logins) == 2
    assert list(logins[0].payload) == ["msg", "sign"]
    assert list(logins[1].payload) == ["token", "msg", "sign"]
    second.logout()



USAGE, SUBSCRIBE = "api/v1/auth/usage", "api/v1/auth/subscribe_trade"
# (method, its topic, the subscribe_trade flag it sends)
ONE_AFTER_ANOTHER = [("usage", USAGE, None), ("subscribe_trade", SUBSCRIBE, True),
                     ("usage", USAGE, None), ("unsubscribe_trade", SUBSCRIBE, False),
                     ("subscribe_trade", SUBSCRIBE, True), ("usage", USAGE, None)]


def _sent(router):
    return sorted(router.requests(USAGE) + router.requests(SUBSCRIBE), key=lambda r: r.received_at)


def _blocking_calls(router, api_account):
    """Two clients one after the other on this thread, each through the steps."""
    made = []
    for _ in range(2):
        v = velvona.Velvona()
        v.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        before = len(_sent(router))
        for name, _, _ in ONE_AFTER_ANOTHER:
            method = getattr(v, name)
            method() if name == "usage" else method(v.stock_account)
        v.logout()
        made.append(_sent(router)[before:before + len(ONE_AFTER_ANOTHER)])
    return made


def _awaited_calls(router, api_account):
    """The same on one event loop."""
    import asyncio

    async def main():
        made = []
        for _ in range(2):
            api = velvona.VelvonaAsync()
            await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
            before = len(await asyncio.to_thread(_sent, router))
            for name, _, _ in ONE_AFTER_ANOTHER:
                method = getattr(api, name)
                await (method() if name == "usage" else method(api.stock_account))
            await api.logout()
            made.append((await asyncio.to_thread(_sent, router))[before:before + len(ONE_AFTER_ANOTHER)])
        return made

    return asyncio.run(main())


@pytest.mark.parametrize("calls", [_blocking_calls, _awaited_calls], ids=["blocking", "awaited"])
def test_requests_made_one_after_another_on_a_thread_each_carry_their_own_topic_payload_and_id(
        router, site_env, home, api_account, calls):
    """Requests one after another on one thread, by two sessions in turn:
    each leaves with its own topic, attachment (a short one after a long
    one included), correlation id and content type, and its reply reaches
    it (a request of the second session answered to the first one's inbox
    would time out here)."""
    for made in calls(router, api_account):
        assert [r.topic for r in made] == [topic for _, topic, _ in ONE_AFTER_ANOTHER]
        for r, (_, topic, flag) in zip(made, ONE_AFTER_ANOTHER):
            assert r.user_props == {"ct": "msgpack"}, r
            if topic == USAGE:
                assert list(r.payload) == ["token"], r.payload
            else:
                assert list(r.payload) == ["token", "account", "subscribe_trade", "version"], r.payload
                assert r.payload["subscribe_trade"] is flag
        assert len({r.correlation_id for r in made}) == len(made)
