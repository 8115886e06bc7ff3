"""Authentication topics: token login, usage, trade subscription, logout."""

from __future__ import annotations

import base64
import json
import os
import time

import msgpack
from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey

from .. import b58
from .core import Broker, BrokerError, Request

TOKEN_LIFETIME_S = 86400
# The longest msg and sign texts a login may carry: a login record is a few
# hundred bytes, and decoding far longer texts would only cost the router time.
MAX_LOGIN_MSG_TEXT = 16384
MAX_LOGIN_SIGN_TEXT = 128

# Field name -> accepted Python types of the signed login record.
_LOGIN_FIELDS = {
    "key": (str,),
    "simulation": (bool,),
    "version": (str,),
    "source": (str,),
    "subscribe_trade": (bool,),
    "receive_window": (int,),
    "ts": (int,),
}


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def issue_token(broker: Broker, api_key: str, simulation: bool, client_name: str) -> str:
    exp = int(time.time()) + TOKEN_LIFETIME_S
    header = _b64url(json.dumps({"alg": "EdDSA", "typ": "JWT"}).encode())
    body = _b64url(json.dumps({"sub": api_key, "exp": exp, "sim": simulation}).encode())
    token = f"{header}.{body}.{_b64url(os.urandom(32))}"
    broker.tokens[token] = {"api_key": api_key, "exp": exp, "simulation": simulation,
                            "client_name": client_name, "revoked": False}
    return token


def _payload_map(req: Request) -> dict:
    if not isinstance(req.payload, dict):
        raise BrokerError(400, "Request payload is not a map")
    return req.payload


def token_login(broker: Broker, req: Request):
    p = _payload_map(req)
    msg_text, sign_text = p.get("msg"), p.get("sign")
    if not isinstance(msg_text, str) or not isinstance(sign_text, str):
        raise BrokerError(400, "Missing msg or sign")
    if len(msg_text) > MAX_LOGIN_MSG_TEXT or len(sign_text) > MAX_LOGIN_SIGN_TEXT:
        raise BrokerError(400, "msg or sign too long")
    try:
        msg = b58.decode(msg_text)
        sign = b58.decode(sign_text)
    except ValueError:
        raise BrokerError(400, "msg and sign must be base58") from None
    try:
        record = msgpack.unpackb(msg)
    except Exception:
        raise BrokerError(400, "Login record is not MessagePack") from None
    if not isinstance(record, dict):
        raise BrokerError(400, "Login record is not a map")
    for name, types in _LOGIN_FIELDS.items():
        v = record.get(name)
        if not isinstance(v, types) or (types == (int,) and isinstance(v, bool)):
            raise BrokerError(400, f"Login record field {name} missing or of the wrong type")
    api = broker.api_accounts.get(record["key"])
    if api is None:
        raise BrokerError(401, "Unknown API key")
    if len(sign) != 64:
        raise BrokerError(401, "Invalid signature")
    try:
        VerifyKey(api.verify_key_bytes).verify(msg, sign)
    except BadSignatureError:
        raise BrokerError(401, "Invalid signature") from None
    window_s = record["receive_window"] / 1000
    now = time.time()
    # A record from the future (ts in milliseconds reads as one) or older than
    # its receive window is refused.
    if record["ts"] > now + 1 or now - record["ts"] > window_s:
        raise BrokerError(401, "Login record outside its receive window")
    broker.client_names += 1
    client_name = f"{record['key'][:10]}/{broker.client_names:06d}"
    token = issue_token(broker, api.api_key, record["simulation"], client_name)
    if record["subscribe_trade"]:
        broker.trade_subscriptions[token] = {a["account_id"] for a in api.accounts}
    return {"token": token, "accounts": api.accounts, "detail": "", "ip_address": api.ip_address,
            "client_name": client_name, "contract_download": False, "web_token": ""}


def usage(broker: Broker, req: Request):
    rec = broker.token_record(req)
    return dict(broker.api_accounts[rec["api_key"]].usage)


def subscribe_trade(broker: Broker, req: Request):
    rec = broker.token_record(req)
    p = _payload_map(req)
    acct, flag, version = p.get("account"), p.get("subscribe_trade"), p.get("version")
    if not isinstance(acct, dict) or not isinstance(flag, bool) or not isinstance(version, str):
        raise BrokerError(400, "account, subscribe_trade and version are required")
    known = {a["account_id"]: a for a in broker.api_accounts[rec["api_key"]].accounts}
    if acct.get("account_id") not in known:
        raise BrokerError(404, f"Unknown account {acct.get('account_id')}")
    subs = broker.trade_subscriptions.setdefault(req.token, set())
    if flag:
        subs.add(acct["account_id"])
    else:
        subs.discard(acct["account_id"])
    return {"account": known[acct["account_id"]], "subscribe_trade": flag, "ts": time.time_ns()}


def logout(broker: Broker, req: Request):
    rec = broker.token_record(req)
    rec["revoked"] = True
    broker.trade_subscriptions.pop(req.token, None)
    return {"logout_ts": int(time.time() * 1000)}
