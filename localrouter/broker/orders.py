"""Order topics: an exchange stand-in per account.

Orders are kept per account (broker id, account id) as the broker holds
them: placed ("PendingSubmit"), seen by a status query ("Submitted"),
partly or fully filled, cancelled.  The live topics check the order's CA
signature (a PKCS#7 SignedData of the person id, the login's address and a
time, issued by the broker's test CA; see ``ca_check``); the paper topics
take any ``ca``, the empty one included.

A test scripts the exchange with
``reject_next(broker, detail, code=400)``   the next order request on an order
                                           topic is refused with that status;
``fill(broker, order_id, quantity=None)``  a partial (``quantity``) or full
                                           fill of an order;
and the transport faults (drop, delay, error status) with ``Broker.script``.
``requests_on(broker, topic)`` lists the decoded payloads received on a
topic; ``reset(broker)`` forgets every order.

``FILL_LISTENERS`` holds callables ``(broker, account, order, fill)`` that
every fill calls, so that order and deal events can be published from it.

``order_deal_records`` answers, for one account, with what its exchange
did: one order record per operation on each order (placed, price or
quantity changed, cancelled) and one deal record per fill, in the order
they happened, each as ``[state, record]`` with the state "SORDER",
"FORDER", "SDEAL" or "FDEAL" (the order-event kinds; a futures account's
records are the futures kinds). It has no paper topic.
"""

from __future__ import annotations

import asyncio
import base64
import re
import time
import urllib.parse
from typing import Any, Callable

from . import ca_check
from .core import Broker, BrokerError, Request

O = "api/v1/order/"
P = "api/v1/paper/"

FILL_LISTENERS: list[Callable[[Broker, dict, dict, dict], None]] = []

NOT_FOUND = "Order {} not found"
FINAL = "Order {} is {}"
BAD_FIELD = "order field {} is missing or of the wrong type"
BAD_QUANTITY = "quantity must be a positive integer"
BAD_PRICE = "price must be a number"
NO_ACCOUNT = "account is required"
NOT_YOURS = "account {} is not an account of this login"
STALE_CA = "CA signature time is not within {} s of now"
CA_SKEW_S = 300

_FINAL_STATUSES = ("Cancelled", "Filled", "Failed")


def _state(broker: Broker) -> dict:
    return broker.state.setdefault("orders", {"orders": {}, "combos": {}, "next": 1,
                                              "reject": [], "step": 0})


def reset(broker: Broker) -> None:
    broker.state.pop("orders", None)


def reject_next(broker: Broker, detail: str, code: int = 400) -> None:
    _state(broker)["reject"].append((code, detail))


def requests_on(broker: Broker, topic: str) -> list:
    return [r.payload for r in broker.requests if r.topic == topic]


def orders_of(broker: Broker, account: dict) -> dict:
    return _state(broker)["orders"].setdefault(_key(account), {})


def _key(account: dict) -> str:
    return f"{account.get('broker_id')}:{account.get('account_id')}"


def _now_text() -> str:
    t = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)) + f".{int(t * 1000) % 1000:03d}"


# -- request checks -------------------------------------------------------------

def _payload(broker: Broker, req: Request) -> tuple[dict, dict]:
    """The request map and the API user of its token."""
    rec = broker.token_record(req)
    if not isinstance(req.payload, dict):
        raise BrokerError(400, "Request payload is not a map")
    return req.payload, broker.api_accounts[rec["api_key"]]


def _account_of(api, acct: Any) -> dict:
    if not isinstance(acct, dict) or not isinstance(acct.get("account_id"), str):
        raise BrokerError(400, NO_ACCOUNT)
    if not any(a["account_id"] == acct["account_id"] and a["broker_id"] == acct.get("broker_id")
               for a in api.accounts):
        raise BrokerError(403, NOT_YOURS.format(acct["account_id"]))
    return acct


def _check_ca(api, order: dict, paper: bool) -> None:
    """The live topics take only a signature of the account's person, made
    by its certificate from the broker's CA, over the person id, the login's
    address and a time close to now."""
    if paper:
        return
    acct = order.get("account") or {}
    person = acct.get("person_id", "")
    signature = urllib.parse.unquote(order.get("ca") or "")
    try:
        content = ca_check._parse(base64.b64decode(signature, validate=True)).content.decode()
    except Exception:
        raise BrokerError(ca_check.CA_STATUS, ca_check.BAD_SIGNATURE) from None
    m = re.fullmatch(re.escape(person + api.ip_address) + r"(\d+)", content)
    if m is None:
        raise BrokerError(ca_check.CA_STATUS, ca_check.TEXT_MISMATCH)
    if abs(int(m.group(1)) - time.time()) > CA_SKEW_S:
        raise BrokerError(ca_check.CA_STATUS, STALE_CA.format(CA_SKEW_S))
    ca_check.verify_ca(signature, content, person_id=person)


def _field(rec: dict, name: str, types) -> Any:
    v = rec.get(name)
    if not isinstance(v, types) or isinstance(v, bool) and bool not in types:
        raise BrokerError(400, BAD_FIELD.format(name))
    return v


def _check_order(order: Any) -> dict:
    if not isinstance(order, dict):
        raise BrokerError(400, BAD_FIELD.format("order"))
    for name in ("action", "price_type", "order_type"):
        _field(order, name, (str,))
    if not isinstance(order.get("price"), float):
        raise BrokerError(400, BAD_PRICE)
    q = order.get("quantity")
    if not isinstance(q, int) or isinstance(q, bool) or q < 1:
        raise BrokerError(400, BAD_QUANTITY)
    return order


def _scripted_reject(broker: Broker) -> None:
    pending = _state(broker)["reject"]
    if pending:
        code, detail = pending.pop(0)
        raise BrokerError(code, detail)


def _new_ids(broker: Broker) -> tuple[str, str, str]:
    st = _state(broker)
    n = st["next"]
    st["next"] = n + 1
    return f"{n:08x}", f"{n:06d}", f"X{n:04d}"


# -- the order records ------------------------------------------------------------

def _trade(rec: dict) -> dict:
    """The trade as the broker sends it: no `ca`, and no account in status
    replies (the client keeps its own)."""
    o = rec["order"]
    order = {k: o[k] for k in ("id", "seqno", "ordno", "action", "price", "quantity",
                               "order_type", "price_type")}
    if o.get("custom_field") is not None:
        order["custom_field"] = o["custom_field"]
    return {"contract": rec["contract"], "order": order, "status": dict(rec["status"])}


def _place(broker: Broker, req: Request, paper: bool):
    p, api = _payload(broker, req)
    contract = p.get("contract")
    if not isinstance(contract, dict) or not isinstance(contract.get("code"), str):
        raise BrokerError(400, BAD_FIELD.format("contract"))
    order = _check_order(p.get("order"))
    acct = _account_of(api, order.get("account"))
    _check_ca(api, order, paper)
    _scripted_reject(broker)
    oid, seqno, ordno = _new_ids(broker)
    rec = {
        "contract": contract,
        "account": acct,
        "order": {"id": oid, "seqno": seqno, "ordno": ordno, "action": order["action"],
                  "price": order["price"], "quantity": order["quantity"],
                  "order_type": order["order_type"], "price_type": order["price_type"],
                  "custom_field": order.get("custom_field")},
        "status": {"id": oid, "status": "PendingSubmit", "status_code": "00",
                   "order_datetime": _now_text(), "msg": "", "order_quantity": order["quantity"],
                   "deal_quantity": 0, "cancel_quantity": 0},
        "deals": [],
        # What the records of the order show beyond the trade.
        "terms": {k: order.get(k) for k in ("order_cond", "order_lot", "octype")},
        "journal": [],
    }
    _note_op(broker, rec, "New")
    orders_of(broker, acct)[oid] = rec
    delay = broker.state.get("fill_orders_after")
    if delay is not None:
        asyncio.get_running_loop().call_later(delay, _fill_if_open, broker, oid)
    out = _trade(rec)
    # A placement answers with the account the broker booked it on.
    out["order"]["account"] = acct
    return out


def _find(broker: Broker, api, order: Any, paper: bool) -> dict:
    if not isinstance(order, dict) or not isinstance(order.get("id"), str):
        raise BrokerError(400, BAD_FIELD.format("order"))
    acct = _account_of(api, order.get("account"))
    _check_ca(api, order, paper)
    rec = orders_of(broker, acct).get(order["id"])
    if rec is None:
        raise BrokerError(404, NOT_FOUND.format(order["id"]))
    if rec["status"]["status"] in _FINAL_STATUSES:
        raise BrokerError(400, FINAL.format(order["id"], rec["status"]["status"]))
    return rec


def _cancel(broker: Broker, req: Request, paper: bool):
    p, api = _payload(broker, req)
    rec = _find(broker, api, p.get("order"), paper)
    _scripted_reject(broker)
    st = rec["status"]
    st["status"] = "Cancelled"
    st["cancel_quantity"] = rec["order"]["quantity"] - st["deal_quantity"]
    st["modified_time"] = _now_text()
    _note_op(broker, rec, "Cancel")
    return _trade(rec)


def _update_price(broker: Broker, req: Request, paper: bool):
    p, api = _payload(broker, req)
    rec = _find(broker, api, p.get("order"), paper)
    price = p.get("price")
    if not isinstance(price, float):
        raise BrokerError(400, BAD_PRICE)
    _scripted_reject(broker)
    rec["order"]["price"] = price
    rec["status"]["modified_price"] = price
    rec["status"]["modified_time"] = _now_text()
    _note_op(broker, rec, "UpdatePrice")
    return _trade(rec)


def _update_qty(broker: Broker, req: Request, paper: bool):
    p, api = _payload(broker, req)
    rec = _find(broker, api, p.get("order"), paper)
    q = p.get("quantity")
    if not isinstance(q, int) or isinstance(q, bool) or q < 1:
        raise BrokerError(400, BAD_QUANTITY)
    _scripted_reject(broker)
    rec["order"]["quantity"] = q
    rec["status"]["order_quantity"] = q
    rec["status"]["modified_time"] = _now_text()
    _note_op(broker, rec, "UpdateQty")
    return _trade(rec)


def _update_status(broker: Broker, req: Request, paper: bool):
    p, api = _payload(broker, req)
    acct = _account_of(api, p.get("account"))
    seqno = p.get("seqno")
    out = []
    for rec in orders_of(broker, acct).values():
        if seqno is not None and rec["order"]["seqno"] != seqno:
            continue
        if rec["status"]["status"] == "PendingSubmit":
            rec["status"]["status"] = "Submitted"
        out.append(_trade(rec))
    return out


def fill(broker: Broker, order_id: str, quantity: int | None = None, price: float | None = None) -> dict:
    """Fills ``quantity`` of an open order (all that is left by default) and
    tells ``FILL_LISTENERS``; returns the fill."""
    for by_id in _state(broker)["orders"].values():
        rec = by_id.get(order_id)
        if rec is not None:
            break
    else:
        raise KeyError(order_id)
    st = rec["status"]
    left = rec["order"]["quantity"] - st["deal_quantity"] - st["cancel_quantity"]
    q = left if quantity is None else min(quantity, left)
    if q <= 0 or st["status"] in _FINAL_STATUSES:
        raise ValueError(f"order {order_id} has nothing left to fill")
    st["deal_quantity"] += q
    st["status"] = "Filled" if st["deal_quantity"] + st["cancel_quantity"] >= rec["order"]["quantity"] else "PartFilled"
    deal = {"seq": f"{len(rec['deals']) + 1:06d}", "price": rec["order"]["price"] if price is None else price,
            "quantity": q, "ts": time.time()}
    rec["deals"].append(deal)
    rec["journal"].append((_next_step(broker), "deal", deal))
    for listener in list(FILL_LISTENERS):
        listener(broker, rec["account"], rec, deal)
    return deal


def _fill_if_open(broker: Broker, order_id: str) -> None:
    # The exchange of `--fill-orders-after`: an order cancelled or filled
    # meanwhile has nothing left to fill.
    try:
        fill(broker, order_id)
    except (KeyError, ValueError):
        pass


# -- order and deal records -------------------------------------------------------

def _next_step(broker: Broker) -> int:
    # One count over every account's operations and fills: the order the
    # records come back in.
    st = _state(broker)
    st["step"] += 1
    return st["step"]


def _note_op(broker: Broker, rec: dict, op_type: str) -> None:
    """Notes an operation the exchange did on the order, with the figures
    the order had after it."""
    st = rec["status"]
    rec["journal"].append((_next_step(broker), "op", {
        "op_type": op_type, "ts": time.time(), "price": rec["order"]["price"],
        "quantity": rec["order"]["quantity"], "modified_price": st.get("modified_price", 0.0),
        "cancel_quantity": st["cancel_quantity"]}))


def _futures(rec: dict) -> bool:
    return rec["account"].get("account_type") == "F"


def _order_record(rec: dict, op: dict) -> dict:
    o, c, terms = rec["order"], rec["contract"], rec["terms"]
    detail = {"id": o["id"], "seqno": o["seqno"], "ordno": o["ordno"], "account": rec["account"],
              "action": o["action"], "price": op["price"], "quantity": op["quantity"],
              "order_type": o["order_type"], "price_type": o["price_type"]}
    status = {"id": o["id"], "exchange_ts": op["ts"], "modified_price": op["modified_price"],
              "cancel_quantity": op["cancel_quantity"], "order_quantity": op["quantity"],
              "web_id": "137"}
    operation = {"op_type": op["op_type"], "op_code": "00", "op_msg": ""}
    if _futures(rec):
        detail.update({"market_type": "Day", "oc_type": terms.get("octype") or "Auto",
                       "subaccount": "", "combo": False})
        contract = {"security_type": c.get("security_type", "FUT"), "code": c["code"],
                    "exchange": c.get("exchange", "TAIFEX"), "delivery_month": "",
                    "full_code": c["code"]}
    else:
        detail.update({"order_cond": terms.get("order_cond") or "Cash",
                       "order_lot": terms.get("order_lot") or "Common",
                       "custom_field": o.get("custom_field") or ""})
        contract = {"exchange": c.get("exchange", "TSE"), "code": c["code"],
                    "security_type": c.get("security_type", "STK"), "symbol": "", "name": "",
                    "currency": "TWD"}
    return {"operation": operation, "order": detail, "status": status, "contract": contract}


def _deal_record(rec: dict, deal: dict, exchange_seq: int) -> dict:
    o, c, acct = rec["order"], rec["contract"], rec["account"]
    out = {"trade_id": f"{o['ordno']}-{deal['seq']}", "seqno": o["seqno"], "ordno": o["ordno"],
           "exchange_seq": f"{exchange_seq:06d}", "action": o["action"], "code": c["code"],
           "price": deal["price"], "quantity": deal["quantity"]}
    if _futures(rec):
        out.update({"subaccount": "", "security_type": c.get("security_type", "FUT"),
                    "delivery_month": "", "ts": deal["ts"], "broker_id": acct["broker_id"],
                    "account_id": acct["account_id"], "full_code": c["code"]})
    else:
        out.update({"order_cond": rec["terms"].get("order_cond") or "Cash",
                    "order_lot": rec["terms"].get("order_lot") or "Common", "ts": deal["ts"],
                    "broker_id": acct["broker_id"], "account_id": acct["account_id"],
                    "web_id": "137", "custom_field": o.get("custom_field") or ""})
    return out


def order_deal_records(broker: Broker, req: Request):
    p, api = _payload(broker, req)
    acct = _account_of(api, p.get("account"))
    _scripted_reject(broker)
    timeline = []
    for rec in orders_of(broker, acct).values():
        order_kind, deal_kind = ("FORDER", "FDEAL") if _futures(rec) else ("SORDER", "SDEAL")
        for step, what, entry in rec["journal"]:
            if what == "op":
                timeline.append((step, [order_kind, _order_record(rec, entry)]))
            else:
                timeline.append((step, [deal_kind, _deal_record(rec, entry, step)]))
    timeline.sort(key=lambda t: t[0])
    return [record for _, record in timeline]


# -- combination orders -------------------------------------------------------------

def _combo_trade(rec: dict, with_account: bool) -> dict:
    order = dict(rec["order"])
    if with_account:
        order["account"] = rec["account"]
    return {"contract": rec["contract"], "order": order, "status": dict(rec["status"])}


def place_comboorder(broker: Broker, req: Request):
    p, api = _payload(broker, req)
    contract = p.get("combocontract")
    if not isinstance(contract, dict) or not isinstance(contract.get("legs"), list):
        raise BrokerError(400, BAD_FIELD.format("combocontract"))
    order = _check_order(p.get("order"))
    acct = _account_of(api, order.get("account"))
    _check_ca(api, order, False)
    _scripted_reject(broker)
    oid, seqno, ordno = _new_ids(broker)
    rec = {"contract": contract, "account": acct,
           "order": {"id": oid, "seqno": seqno, "ordno": ordno, "action": order["action"],
                     "price": order["price"], "quantity": order["quantity"],
                     "order_type": order["order_type"], "price_type": order["price_type"]},
           "status": {"id": oid, "status": "PendingSubmit", "status_code": "00", "msg": "",
                      "order_ts": time.time(), "order_quantity": order["quantity"],
                      "deal_quantity": 0, "cancel_quantity": 0, "deals": {}}}
    _state(broker)["combos"].setdefault(_key(acct), {})[oid] = rec
    return _combo_trade(rec, True)


def cancel_comboorder(broker: Broker, req: Request):
    p, api = _payload(broker, req)
    order = p.get("order")
    if not isinstance(order, dict) or not isinstance(order.get("id"), str):
        raise BrokerError(400, BAD_FIELD.format("order"))
    acct = _account_of(api, order.get("account"))
    _check_ca(api, order, False)
    rec = _state(broker)["combos"].get(_key(acct), {}).get(order["id"])
    if rec is None:
        raise BrokerError(404, NOT_FOUND.format(order["id"]))
    _scripted_reject(broker)
    rec["status"]["status"] = "Cancelled"
    rec["status"]["cancel_quantity"] = rec["order"]["quantity"] - rec["status"]["deal_quantity"]
    return _combo_trade(rec, False)


def update_combostatus(broker: Broker, req: Request):
    p, api = _payload(broker, req)
    acct = _account_of(api, p.get("account"))
    return [_combo_trade(rec, False) for rec in _state(broker)["combos"].get(_key(acct), {}).values()]


def _pair(handler):
    def live(broker, req):
        return handler(broker, req, False)

    def paper(broker, req):
        return handler(broker, req, True)
    return live, paper


TOPICS: dict[str, Any] = {}
for _name, _handler in {"place_order": _place, "cancel_order": _cancel,
                        "update_price": _update_price, "update_qty": _update_qty,
                        "update_status": _update_status}.items():
    TOPICS[O + _name], TOPICS[P + _name] = _pair(_handler)
TOPICS[O + "place_comboorder"] = place_comboorder
TOPICS[O + "cancel_comboorder"] = cancel_comboorder
TOPICS[O + "update_combostatus"] = update_combostatus
TOPICS[O + "order_deal_records"] = order_deal_records
