"""The broker stand-in's authentication topics, through the router."""

import base64
import json
import time

import base58
import msgpack
import pytest
from nacl.signing import SigningKey

from localrouter.broker import BrokerError
from localrouter.client import reply_envelope

pytestmark = pytest.mark.asyncio


def login_record(key, **over):
    rec = {"key": key, "simulation": False, "version": "1.0.0", "source": "rs-velvona",
           "subscribe_trade": True, "receive_window": 30000, "ts": int(time.time())}
    rec.update(over)
    return rec


def signed_login(api, record=None, tamper=None, signer=None):
    msg = msgpack.packb(record or login_record(api.api_key))
    sig = (signer or api.signing_key).sign(msg).signature
    if tamper:
        msg = tamper(msg)
    return {"msg": base58.b58encode(msg).decode(), "sign": base58.b58encode(sig).decode()}


async def call(client, topic, payload):
    env = reply_envelope(await client.request(topic, payload))
    return env["status"]["status_code"], env["status"]["detail"], env["response"]


async def test_token_login_then_usage_trade_subscription_and_logout(router, connect, api_account):
    c = await connect()
    code, _, resp = await call(c, "api/v1/auth/token_login", signed_login(api_account))
    assert code == 200
    assert set(resp) == {"token", "accounts", "detail", "ip_address", "client_name", "contract_download",
                         "web_token"}
    assert resp["accounts"] == api_account.accounts and resp["ip_address"] == "127.0.0.1"
    assert resp["client_name"].startswith(api_account.api_key[:10] + "/")
    header, body, _ = resp["token"].split(".")
    claims = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    assert isinstance(claims["exp"], int) and claims["exp"] > time.time()
    token = resp["token"]

    code, _, usage = await call(c, "api/v1/auth/usage", {"token": token})
    assert code == 200 and set(usage) == {"connections", "bytes", "limit_bytes", "remaining_bytes"}

    acct = api_account.accounts[0]
    code, _, sub = await call(c, "api/v1/auth/subscribe_trade",
                              {"token": token, "account": acct, "subscribe_trade": False, "version": "1.0.0"})
    assert code == 200 and sub["account"] == acct and sub["subscribe_trade"] is False
    assert isinstance(sub["ts"], int)

    code, _, out = await call(c, "api/v1/auth/logout", {"token": token})
    assert code == 200 and out["logout_ts"] > 0
    assert await call(c, "api/v1/auth/usage", {"token": token}) == (401, "Invalid token", {"detail": "Invalid token"})


def _flip_last_byte(msg):
    return msg[:-1] + bytes([msg[-1] ^ 1])


@pytest.mark.parametrize("case, code, detail", [
    ("tampered msg", 401, "Invalid signature"),
    ("other signer", 401, "Invalid signature"),
    ("unknown key", 401, "Unknown API key"),
    ("ts in milliseconds", 401, "Login record outside its receive window"),
    ("ts too old", 401, "Login record outside its receive window"),
    ("missing source", 400, "Login record field source missing or of the wrong type"),
    ("window as text", 400, "Login record field receive_window missing or of the wrong type"),
    ("not base58", 400, "msg and sign must be base58"),
    ("no sign", 400, "Missing msg or sign"),
    ("msg too long", 400, "msg or sign too long"),
    ("sign too long", 400, "msg or sign too long"),
])
async def test_token_login_refusals(router, connect, api_account, case, code, detail):
    key = api_account.api_key
    payload = {
        "tampered msg": lambda: signed_login(api_account, tamper=_flip_last_byte),
        "other signer": lambda: signed_login(api_account, signer=SigningKey.generate()),
        "unknown key": lambda: signed_login(api_account, login_record("NOSUCHKEY")),
        "ts in milliseconds": lambda: signed_login(api_account, login_record(key, ts=int(time.time() * 1000))),
        "ts too old": lambda: signed_login(api_account, login_record(key, ts=int(time.time()) - 31)),
        "missing source": lambda: signed_login(
            api_account, {k: v for k, v in login_record(key).items() if k != "source"}),
        "window as text": lambda: signed_login(api_account, login_record(key, receive_window="30000")),
        "not base58": lambda: {"msg": "0OIl", "sign": "0OIl"},
        "no sign": lambda: {"msg": "abc"},
        # A 137 kB record: refused before it is decoded.
        "msg too long": lambda: {"msg": "2" * 187_000, "sign": "1"},
        "sign too long": lambda: {**signed_login(api_account), "sign": "2" * 129},
    }[case]()
    c = await connect()
    got = await call(c, "api/v1/auth/token_login", payload)
    assert got[:2] == (code, detail)


async def test_a_cached_token_sent_ahead_of_msg_and_sign_is_accepted(router, connect, api_account):
    c = await connect()
    _, _, first = await call(c, "api/v1/auth/token_login", signed_login(api_account))
    payload = {"token": first["token"], **signed_login(api_account)}
    assert list(payload) == ["token", "msg", "sign"]
    code, _, second = await call(c, "api/v1/auth/token_login", payload)
    assert code == 200 and second["token"] != first["token"]


@pytest.mark.parametrize("payload", [None, {}, {"token": "not-issued"}])
async def test_usage_without_a_valid_token_is_401(router, connect, payload):
    c = await connect()
    assert (await call(c, "api/v1/auth/usage", payload))[:2] == (401, "Invalid token")


async def test_a_new_topic_is_one_function(router, connect):
    def echo(broker, req):
        if req.payload.get("fail"):
            raise BrokerError(422, "asked to fail")
        return {"echo": req.payload["x"], "ct": req.user_props["ct"]}

    router.add_topic("api/v1/test/echo", echo)
    c = await connect()
    assert await call(c, "api/v1/test/echo", {"token": "t", "x": [1, 2]}) == (200, None, {"echo": [1, 2], "ct": "msgpack"})
    assert await call(c, "api/v1/test/echo", {"fail": True}) == (422, "asked to fail", {"detail": "asked to fail"})


async def test_the_login_road_of_a_library_client(router, connect, api_account):
    """Site text -> router login -> token login -> reconnect under the
    assigned client name -> requests and order events on the new session."""
    from localrouter.site import open_sealed

    cfg = open_sealed(router.sealed["prod"], router.site_keys)
    assert cfg["host"] == router.router_host
    first = await connect(client_name=f"PYAPI/{api_account.api_key[:10]}/1215/194500/000000000/LOGINING")
    code, _, login = await call(first, "api/v1/auth/token_login", signed_login(api_account))
    assert code == 200
    await first.close()
    second = await connect(client_name=login["client_name"])
    assert (await call(second, "api/v1/auth/usage", {"token": login["token"]}))[0] == 200
    router.publish_order_event("FDEAL", {"deal": 1}, client_name=login["client_name"])
    event = await second.next_message()
    assert event.topic.endswith("/FDEAL") and event.topic.startswith("#P2P/")
