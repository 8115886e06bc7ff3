"""Reservation and earmarking topics: reserve shares of a stock, earmark
shares at a price, and list an account's reservations, earmarkings and
reserved totals.

An order must carry ``ca = {"signature", "plain_text"}``: the plain text must
be the one the broker builds from the request itself (the account's and the
contract's text forms, the share and, for an earmarking, the price, joined
by " | ") and the signature a valid one of that text by a certificate of the
broker's CA for the account's person (``ca_check``).  Accounts must be the
logged-in user's own and signed.

Reservations are kept per account (broker id and account id) in
``broker.state["reserve"]``; every stock starts with ``HOLDING`` shares
available, and an order beyond what is left answers status false with the
info ``NOT_ENOUGH``.  A test replaces an answer with ``set_reply(broker,
topic, response)`` (the ``response`` part as sent, or a callable ``(broker,
request, account) -> response``) and scripts transport faults with
``Broker.script``; ``reset(broker)`` forgets the reservations and the
replacements.
"""

from __future__ import annotations

from decimal import Decimal
from typing import Any

from . import ca_check
from .core import Broker, BrokerError, Request, overridable

O = "api/v1/order/"
RESERVE_STOCK = O + "reserve_stock"
RESERVE_EARMARKING = O + "reserve_earmarking"
EARMARKING_DETAIL = O + "earmarking_detail"
STOCK_RESERVE_DETAIL = O + "stock_reserve_detail"
STOCK_RESERVE_SUMMARY = O + "stock_reserve_summary"

HOLDING = 10000
NOT_ENOUGH = "Insufficient shares to reserve"
ORDER_TIME = "2026-12-16 09:30:00"

_ACCOUNT_KINDS = {"S": "StockAccount", "F": "FutureAccount", "H": "Account"}
_SECURITY_NAMES = {"IND": "Index", "STK": "Stock", "FUT": "Futures", "OPT": "Option"}
_ACCOUNT_FIELDS = ("account_type", "person_id", "broker_id", "account_id", "signed", "username")


# -- the signed text ----------------------------------------------------------

def account_text(a: dict) -> str:
    return (f"{_ACCOUNT_KINDS[a['account_type']]}(person_id='{a['person_id']}', "
            f"broker_id='{a['broker_id']}', account_id='{a['account_id']}', "
            f"signed={'True' if a['signed'] else 'False'}, username='{a['username']}')")


def contract_text(c: dict) -> str:
    st, ex = c["security_type"], c["exchange"]
    return (f"BaseContract(security_type=<SecurityType.{_SECURITY_NAMES[st]}: '{st}'>, "
            f"exchange=<Exchange.{ex}: '{ex}'>, code='{c['code']}')")


def price_text(price: float) -> str:
    """The shortest decimal that reads back as ``price``, without exponent
    and without a fraction when whole: 100.0 -> "100", 1e-7 -> "0.0000001"."""
    d = Decimal(repr(float(price)))
    if d == d.to_integral_value():
        return ("-" if d.is_signed() else "") + str(abs(int(d)))  # -0.0 keeps its sign
    return format(d.normalize(), "f")


def plain_text(account: dict, contract: dict, share: int, price: float | None = None) -> str:
    parts = [account_text(account), contract_text(contract), str(share)]
    if price is not None:
        parts.append(price_text(price))
    return " | ".join(parts)


# -- state --------------------------------------------------------------------

def _state(broker: Broker) -> dict:
    return broker.state.setdefault("reserve", {"replies": {}, "reserved": {}, "earmarked": {}})


def reset(broker: Broker) -> None:
    broker.state.pop("reserve", None)


def set_reply(broker: Broker, topic: str, response: Any) -> None:
    _state(broker)["replies"][topic] = response


def _key(acct: dict) -> str:
    return f"{acct['broker_id']}:{acct['account_id']}"


def reserved(broker: Broker, acct: dict) -> list[dict]:
    """The reservations of ``acct`` in order (tests read them)."""
    return _state(broker)["reserved"].setdefault(_key(acct), [])


def earmarked(broker: Broker, acct: dict) -> list[dict]:
    return _state(broker)["earmarked"].setdefault(_key(acct), [])


# -- checks -------------------------------------------------------------------

def _payload(req: Request) -> dict:
    if not isinstance(req.payload, dict):
        raise BrokerError(400, "Request payload is not a map")
    return req.payload


def _account(broker: Broker, req: Request) -> dict:
    """The request's account: one of the logged-in user's, and signed."""
    rec = broker.token_record(req)
    acct = _payload(req).get("account")
    if not isinstance(acct, dict) or any(k not in acct for k in _ACCOUNT_FIELDS) \
            or acct["account_type"] not in _ACCOUNT_KINDS:
        raise BrokerError(400, "account is required")
    own = {(a["broker_id"], a["account_id"]): a
           for a in broker.api_accounts[rec["api_key"]].accounts}
    if (acct["broker_id"], acct["account_id"]) not in own:
        raise BrokerError(404, f"Unknown account {acct['account_id']}")
    if not acct["signed"]:
        raise BrokerError(403, f"Account {acct['account_id']} is not signed")
    return acct


def _contract(req: Request) -> dict:
    c = _payload(req).get("contract")
    if not isinstance(c, dict) or c.get("security_type") not in _SECURITY_NAMES \
            or not isinstance(c.get("exchange"), str) or not isinstance(c.get("code"), str):
        raise BrokerError(400, "contract is required")
    return {k: c[k] for k in ("security_type", "exchange", "code", "target_code") if k in c}


def _order(req: Request, acct: dict, contract: dict, with_price: bool) -> dict:
    order = _payload(req).get("order")
    if not isinstance(order, dict) or not isinstance(order.get("share"), int) \
            or isinstance(order.get("share"), bool):
        raise BrokerError(400, "order.share is required")
    if with_price and not isinstance(order.get("price"), float):
        raise BrokerError(400, "order.price must be a float")
    ca = order.get("ca")
    if not isinstance(ca, dict):
        raise BrokerError(401, ca_check.BAD_SIGNATURE)
    expected = plain_text(acct, contract, order["share"], order["price"] if with_price else None)
    if ca.get("plain_text") != expected:
        raise BrokerError(401, ca_check.TEXT_MISMATCH)
    ca_check.verify_ca(ca.get("signature"), expected, person_id=acct["person_id"])
    if order["share"] <= 0:
        raise BrokerError(400, "order.share must be positive")
    return order


def _left(broker: Broker, acct: dict, code: str) -> int:
    return HOLDING - sum(r["share"] for r in reserved(broker, acct)
                         if r["contract"]["code"] == code and r["status"])


# -- topics -------------------------------------------------------------------

def _reserve_stock(broker: Broker, req: Request, acct: dict) -> dict:
    contract = _contract(req)
    order = _order(req, acct, contract, with_price=False)
    ok = order["share"] <= _left(broker, acct, contract["code"])
    info = "" if ok else NOT_ENOUGH
    reserved(broker, acct).append({"contract": contract, "share": order["share"],
                                   "order_datetime": ORDER_TIME, "status": ok, "info": info})
    return {"contract": contract, "account": acct, "share": order["share"], "status": ok,
            "info": info}


def _reserve_earmarking(broker: Broker, req: Request, acct: dict) -> dict:
    contract = _contract(req)
    order = _order(req, acct, contract, with_price=True)
    amount = int(round(order["share"] * order["price"]))
    ok = amount <= 2**31 - 1
    info = "" if ok else NOT_ENOUGH
    earmarked(broker, acct).append({"contract": contract, "share": order["share"],
                                    "price": order["price"], "amount": amount if ok else 0,
                                    "order_datetime": ORDER_TIME, "status": ok, "info": info})
    return {"contract": contract, "account": acct, "share": order["share"],
            "price": order["price"], "status": ok, "info": info}


def _summary(broker: Broker, acct: dict) -> list[dict]:
    codes: dict[str, dict] = {}
    for r in reserved(broker, acct):
        if r["status"]:
            codes.setdefault(r["contract"]["code"], r["contract"])
    out = []
    for code, contract in codes.items():
        left = _left(broker, acct, code)
        out.append({"contract": contract, "available_share": left,
                    "reserved_share": HOLDING - left})
    return out


_BUILDERS = {
    RESERVE_STOCK: _reserve_stock,
    RESERVE_EARMARKING: _reserve_earmarking,
    EARMARKING_DETAIL: lambda b, r, a: {"stocks": list(earmarked(b, a)), "account": a},
    STOCK_RESERVE_DETAIL: lambda b, r, a: {"stocks": list(reserved(b, a)), "account": a},
    STOCK_RESERVE_SUMMARY: lambda b, r, a: {"stocks": _summary(b, a), "account": a},
}


TOPICS = {topic: overridable(topic, _state, _account, build)
          for topic, build in _BUILDERS.items()}
