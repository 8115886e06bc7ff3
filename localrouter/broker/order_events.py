"""Order and deal events of the broker stand-in.

The broker tells a client what happens to its orders by messages to the
client's inbox, on ``<inbox>/SORDER`` (a stock order event), ``SDEAL`` (a
stock deal), ``FORDER`` and ``FDEAL`` (the futures ones). Each carries one
record as a MessagePack map keyed by field name:

- an order event ``{"operation", "order", "status", "contract"}``: the
  operation and how it ended (``op_type`` New, Cancel, UpdateQty,
  UpdatePrice or Reject, ``op_code``, ``op_msg``), the order, its status
  figures (``id``, ``exchange_ts``, ``modified_price``, ``cancel_quantity``,
  ``order_quantity``, ``web_id``) and its contract;
- a deal event: one fill, flat (``trade_id``, ``seqno``, ``ordno``,
  ``exchange_seq``, ``action``, ``code``, price, quantity, ``ts``, ...).

Events reach every live session whose login subscribed the account to trade
events (a login with ``subscribe_trade``, or ``api/v1/auth/subscribe_trade``),
or one session named directly.

After a scripted fill the exchange simulator of the order topics calls
``on_fill(broker, account, order, fill)`` (registered in its
``FILL_LISTENERS`` when that module is there): the order's first fill
publishes its order event (op_type New), every fill its deal event.
``script_malformed(broker, count, raw)`` makes each of the next ``count``
published events go out after a malformed one of the same kind.
"""

from __future__ import annotations

import asyncio
import copy
import time
from collections import deque
from typing import Any

from .. import dmf
from ..packing import packb

KINDS = ("SORDER", "SDEAL", "FORDER", "FDEAL")
TOPICS: dict = {}  # no request topics: events are pushed

_STOCK_ORDER = {
    "operation": {"op_type": "New", "op_code": "00", "op_msg": ""},
    "order": {"id": "ev0001", "seqno": "000001", "ordno": "00001",
              "account": {"account_type": "S", "person_id": "A123456789", "broker_id": "9A95",
                          "account_id": "0001234", "signed": True, "username": "Test User"},
              "action": "Buy", "price": 600.0, "quantity": 2, "order_type": "ROD", "price_type": "LMT",
              "order_cond": "Cash", "order_lot": "Common", "custom_field": ""},
    "status": {"id": "ev0001", "exchange_ts": 1700000000.0, "modified_price": 0.0,
               "cancel_quantity": 0, "order_quantity": 2, "web_id": "137"},
    "contract": {"exchange": "TSE", "code": "2330", "security_type": "STK", "symbol": "TSE2330",
                 "name": "TSMC", "currency": "TWD"},
}
_FUTURES_ORDER = {
    "operation": {"op_type": "New", "op_code": "00", "op_msg": ""},
    "order": {"id": "ev0002", "seqno": "000002", "ordno": "00002",
              "account": {"account_type": "F", "person_id": "A123456789", "broker_id": "F002000",
                          "account_id": "1234567", "signed": True, "username": "Test User"},
              "action": "Sell", "price": 17000.0, "quantity": 1, "order_type": "ROD", "price_type": "LMT",
              "market_type": "Day", "oc_type": "Auto", "subaccount": "", "combo": False},
    "status": {"id": "ev0002", "exchange_ts": 1700000000.0, "modified_price": 0.0,
               "cancel_quantity": 0, "order_quantity": 1, "web_id": "137"},
    "contract": {"security_type": "FUT", "code": "TXF", "exchange": "TAIFEX", "delivery_month": "202601",
                 "full_code": "TXFA6", "delivery_date": "2026/01/21", "strike_price": 0.0,
                 "option_right": "Future"},
}
_STOCK_DEAL = {
    "trade_id": "ev0001", "seqno": "000001", "ordno": "00001", "exchange_seq": "000001",
    "action": "Buy", "code": "2330", "order_cond": "Cash", "order_lot": "Common", "price": 600.0,
    "quantity": 1, "ts": 1700000001.0, "broker_id": "9A95", "account_id": "0001234", "web_id": "137",
    "custom_field": "",
}
_FUTURES_DEAL = {
    "trade_id": "ev0002", "seqno": "000002", "ordno": "00002", "exchange_seq": "000002",
    "action": "Sell", "code": "TXF", "price": 17000.0, "quantity": 1, "subaccount": "",
    "security_type": "FUT", "delivery_month": "202601", "ts": 1700000001.0, "broker_id": "F002000",
    "account_id": "1234567", "full_code": "TXFA6", "strike_price": 0.0, "option_right": "Future",
    "market_type": "Day", "combo": False,
}
_SAMPLES = {"SORDER": _STOCK_ORDER, "FORDER": _FUTURES_ORDER, "SDEAL": _STOCK_DEAL, "FDEAL": _FUTURES_DEAL}


def sample(kind: str, **changes) -> dict:
    """A complete record of ``kind`` with ``changes``: a dict value for one
    of an order event's four parts updates that part, anything else
    replaces the field."""
    rec = copy.deepcopy(_SAMPLES[kind])
    for k, v in changes.items():
        if isinstance(v, dict) and isinstance(rec.get(k), dict):
            rec[k].update(v)
        else:
            rec[k] = v
    return rec


# -- delivery -------------------------------------------------------------


def _state(broker) -> dict:
    return broker.state.setdefault("order_events", {"malformed": deque(), "announced": set(),
                                                    "trades": 0})


def script_malformed(broker, count: int = 1, raw: bytes = b"\x81\xa2id\xc1") -> None:
    """Each of the next ``count`` events goes out after a malformed event of
    its kind carrying ``raw``."""
    _state(broker)["malformed"].extend([bytes(raw)] * count)


def subscribed_clients(broker, account_id: str) -> list[str]:
    """Client names of the live logins whose trade events cover the account."""
    names = []
    for token, accounts in broker.trade_subscriptions.items():
        rec = broker.tokens.get(token)
        if rec and not rec["revoked"] and account_id in accounts:
            names.append(rec["client_name"])
    return names


def _frames(broker, router, kind: str, body: bytes, client_names: list[str]) -> list[bytes]:
    bodies = []
    malformed = _state(broker)["malformed"]
    if malformed:
        bodies.append(malformed.popleft())
    bodies.append(body)
    frames = []
    for s in router.sessions:
        if s.logged_in and not s.closed and s.client_name in client_names and s.p2p_topic:
            topic = f"{s.p2p_topic}/{kind}"
            frames += [dmf.build_data_message(topic, b, user_props={"ct": "msgpack"}) for b in bodies]
    return frames


async def publish(broker, kind: str, record: Any, *, client_name: str | None = None,
                  account_id: str | None = None) -> int:
    """Sends one event to the named session, or to the sessions subscribed
    for ``account_id``; ``record`` is packed unless it is bytes. Returns the
    number of messages delivered (a scripted malformed one counts)."""
    if kind not in KINDS:
        raise ValueError(f"unknown event kind {kind!r}")
    router = broker.state.get("router")
    if router is None:
        raise LookupError("the broker serves no router")
    if client_name is not None:
        names = [client_name]
    elif account_id is not None:
        names = subscribed_clients(broker, account_id)
    else:
        names = [router.find_session().client_name]
    body = record if isinstance(record, (bytes, bytearray)) else packb(record)
    n = 0
    for f in _frames(broker, router, kind, bytes(body), names):
        n += await router.deliver(f)
    return n


# -- events of a scripted fill ---------------------------------------------


def _get(obj: Any, name: str, default: Any = None) -> Any:
    """A field of the simulator's order or fill, a mapping or an object."""
    if isinstance(obj, dict):
        return obj.get(name, default)
    return getattr(obj, name, default)


def _text(v: Any) -> Any:
    # Enumerations of the simulator travel as their wire texts.
    return getattr(v, "value", v)


def events_of_fill(broker, account: Any, order: Any, fill: Any) -> list[tuple[str, dict]]:
    """The (kind, record) events one fill makes: the order's order event the
    first time it fills, then the deal."""
    # The exchange simulator hands its booking record: the order's own
    # fields under "order", its contract beside them.
    if isinstance(order, dict) and isinstance(order.get("order"), dict):
        order = {**order["order"], "contract": order.get("contract") or {}}
    st = _state(broker)
    if isinstance(account, dict):
        acct = dict(account)
    else:
        acct = {k: _get(account, k) for k in _STOCK_ORDER["order"]["account"]}
    contract = _get(order, "contract") or {}
    sec = _text(_get(contract, "security_type", "STK"))
    futures = sec in ("FUT", "OPT") or acct.get("account_type") == "F"
    oid = str(_get(order, "id", "") or "")
    seqno = str(_get(order, "seqno", "") or "")
    ordno = str(_get(order, "ordno", "") or "")
    action = _text(_get(order, "action", "Buy"))
    code = str(_get(contract, "code", "") or "")
    qty = int(_get(order, "quantity", 0) or 0)
    price = float(_get(order, "price", 0) or 0)
    now = time.time()
    st["trades"] += 1
    trade_id = f"{ordno or oid}-{st['trades']}"
    out = []
    if oid not in st["announced"]:
        st["announced"].add(oid)
        head = {"id": oid, "seqno": seqno, "ordno": ordno, "account": acct, "action": action,
                "price": price, "quantity": qty, "order_type": _text(_get(order, "order_type", "ROD")),
                "price_type": _text(_get(order, "price_type", "LMT"))}
        status = {"id": oid, "exchange_ts": now, "modified_price": 0.0, "cancel_quantity": 0,
                  "order_quantity": qty, "web_id": "137"}
        if futures:
            head.update({"market_type": _text(_get(order, "market_type", "Day")),
                         "oc_type": _text(_get(order, "octype", _get(order, "oc_type", "Auto"))),
                         "subaccount": "", "combo": False})
            con = {"security_type": sec if sec in ("FUT", "OPT") else "FUT", "code": code,
                   "exchange": _text(_get(contract, "exchange", "TAIFEX")),
                   "delivery_month": str(_get(contract, "delivery_month", "") or ""),
                   "full_code": code, "delivery_date": str(_get(contract, "delivery_date", "") or ""),
                   "strike_price": float(_get(contract, "strike_price", 0) or 0),
                   "option_right": _text(_get(contract, "option_right", "Future")) or "Future"}
        else:
            head.update({"order_cond": _text(_get(order, "order_cond", "Cash")),
                         "order_lot": _text(_get(order, "order_lot", "Common")),
                         "custom_field": str(_get(order, "custom_field", "") or "")})
            con = {"exchange": _text(_get(contract, "exchange", "TSE")), "code": code,
                   "security_type": "STK", "symbol": _text(_get(contract, "exchange", "TSE")) + code,
                   "name": str(_get(contract, "name", "") or ""), "currency": "TWD"}
        out.append(("FORDER" if futures else "SORDER",
                    {"operation": {"op_type": "New", "op_code": "00", "op_msg": ""},
                     "order": head, "status": status, "contract": con}))
    deal = {"trade_id": trade_id, "seqno": seqno, "ordno": ordno,
            "exchange_seq": f"{st['trades']:06d}", "action": action, "code": code,
            "price": float(_get(fill, "price", price) or price), "quantity": int(_get(fill, "quantity", qty) or 0),
            "ts": float(_get(fill, "ts", now) or now), "broker_id": acct.get("broker_id", ""),
            "account_id": acct.get("account_id", "")}
    if futures:
        deal.update({"subaccount": "", "security_type": sec if sec in ("FUT", "OPT") else "FUT",
                     "delivery_month": str(_get(contract, "delivery_month", "") or ""), "full_code": code,
                     "strike_price": float(_get(contract, "strike_price", 0) or 0),
                     "option_right": _text(_get(contract, "option_right", "Future")) or "Future",
                     "market_type": "Day", "combo": False})
        out.append(("FDEAL", deal))
    else:
        deal.update({"order_cond": _text(_get(order, "order_cond", "Cash")),
                     "order_lot": _text(_get(order, "order_lot", "Common")), "web_id": "137",
                     "custom_field": str(_get(order, "custom_field", "") or "")})
        out.append(("SDEAL", deal))
    return out


def on_fill(broker, account: Any, order: Any, fill: Any):
    """A fill listener: publishes the fill's events, in order, to the
    sessions subscribed for the account. Runs on the router's loop; returns
    the task that delivers them."""
    events = events_of_fill(broker, account, order, fill)
    account_id = _get(account, "account_id")
    st = _state(broker)
    # One fill's events wait for the previous fill's: a partial fill's deal
    # must not overtake the order event before it.
    before = st.get("tail")

    async def go() -> int:
        if before is not None:
            await asyncio.gather(before, return_exceptions=True)
        n = 0
        for kind, rec in events:
            n += await publish(broker, kind, rec, account_id=account_id)
        return n
    st["tail"] = asyncio.get_running_loop().create_task(go())
    return st["tail"]


def _register() -> None:
    # The exchange simulator is another area's module; without it events
    # are published through the harness alone.
    try:
        from . import orders
    except ImportError:
        return
    listeners = getattr(orders, "FILL_LISTENERS", None)
    if listeners is not None and on_fill not in listeners:
        listeners.append(on_fill)


_register()
