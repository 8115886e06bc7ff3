"""Watchlist topics: named lists of contracts, kept in memory per API user.

Each API user (the owner of the request's token) has its own watchlists, in
creation order, under ids the broker hands out ("1", "2", ...).  Every answer
is one watchlist record ``{"id", "person_id", "name", "contracts"}``; a fetch
answers the list of them.  An unknown group id answers 404.

The requests themselves are in ``Broker.requests`` like every other; the
scripted faults (time-out, error status, malformed reply) are the broker's
``ReplyFault`` scripts.
"""

from __future__ import annotations

from .core import Broker, BrokerError, Request

PREFIX = "api/v1/paper/"
_STATE_KEY = "watchlists"
_CONTRACT_KEYS = ("security_type", "exchange", "code")


def clear(broker: Broker) -> None:
    """Forgets every user's watchlists (tests start from none)."""
    broker.state.pop(_STATE_KEY, None)


def _store(broker: Broker, req: Request) -> tuple[dict, dict]:
    """(the user's watchlists by id, the store's counters) of the request's token."""
    rec = broker.token_record(req)
    state = broker.state.setdefault(_STATE_KEY, {"next_id": 1, "users": {}})
    return state["users"].setdefault(rec["api_key"], {}), state


def _payload(req: Request, *names: str) -> dict:
    p = req.payload
    if not isinstance(p, dict):
        raise BrokerError(400, "Request payload is not a map")
    missing = [n for n in names if n not in p]
    if missing:
        raise BrokerError(422, f"missing field {missing[0]}")
    return p


def _text(p: dict, name: str) -> str:
    v = p[name]
    if not isinstance(v, str):
        raise BrokerError(422, f"{name} must be a string")
    return v


def _contracts(p: dict) -> list[dict]:
    v = p["contracts"]
    if not isinstance(v, list):
        raise BrokerError(422, "contracts must be a list")
    out = []
    for c in v:
        if not isinstance(c, dict) or not all(isinstance(c.get(k), str) for k in _CONTRACT_KEYS):
            raise BrokerError(422, f"invalid contract {c!r}")
        item = {k: c[k] for k in _CONTRACT_KEYS}
        if c.get("target_code") is not None:
            item["target_code"] = c["target_code"]
        out.append(item)
    return out


def _identity(c: dict) -> tuple:
    return tuple(c[k] for k in _CONTRACT_KEYS)


def _person_id(broker: Broker, req: Request) -> str:
    accounts = broker.api_accounts[broker.token_record(req)["api_key"]].accounts
    return accounts[0]["person_id"] if accounts else ""


def _find(lists: dict, p: dict) -> dict:
    group_id = _text(p, "group_id")
    wl = lists.get(group_id)
    if wl is None:
        raise BrokerError(404, f"Watchlist {group_id} not found")
    return wl


def _record(wl: dict) -> dict:
    return {"id": wl["id"], "person_id": wl["person_id"], "name": wl["name"],
            "contracts": [dict(c) for c in wl["contracts"]]}


def create_watchlist(broker: Broker, req: Request):
    lists, state = _store(broker, req)
    p = _payload(req, "name", "contracts")
    wl = {"id": str(state["next_id"]), "person_id": _person_id(broker, req),
          "name": _text(p, "name"), "contracts": _contracts(p)}
    state["next_id"] += 1
    lists[wl["id"]] = wl
    return _record(wl)


def fetch_watchlists(broker: Broker, req: Request):
    lists, _ = _store(broker, req)
    return [_record(wl) for wl in lists.values()]


def get_watchlist(broker: Broker, req: Request):
    lists, _ = _store(broker, req)
    return _record(_find(lists, _payload(req, "group_id")))


def delete_watchlist(broker: Broker, req: Request):
    lists, _ = _store(broker, req)
    wl = _find(lists, _payload(req, "group_id"))
    del lists[wl["id"]]
    return _record(wl)


def sync_watchlist(broker: Broker, req: Request):
    lists, _ = _store(broker, req)
    p = _payload(req, "group_id", "contracts")
    wl = _find(lists, p)
    wl["contracts"] = _contracts(p)
    return _record(wl)


def watchlist_add_contract(broker: Broker, req: Request):
    """Adds the contracts the list does not hold yet, in the given order."""
    lists, _ = _store(broker, req)
    p = _payload(req, "group_id", "contracts")
    wl = _find(lists, p)
    held = {_identity(c) for c in wl["contracts"]}
    for c in _contracts(p):
        if _identity(c) not in held:
            wl["contracts"].append(c)
            held.add(_identity(c))
    return _record(wl)


def watchlist_delete_contract(broker: Broker, req: Request):
    lists, _ = _store(broker, req)
    p = _payload(req, "group_id", "contracts")
    wl = _find(lists, p)
    gone = {_identity(c) for c in _contracts(p)}
    wl["contracts"] = [c for c in wl["contracts"] if _identity(c) not in gone]
    return _record(wl)


TOPICS = {PREFIX + h.__name__: h for h in (
    create_watchlist, fetch_watchlists, get_watchlist, delete_watchlist, sync_watchlist,
    watchlist_add_contract, watchlist_delete_contract)}
