"""The contract list of the broker stand-in: "api/v1/data/contracts", paged.

Rows come from a fixture built in code, the same on every run: a few
thousand per security type, each row in one of the record forms a broker
may send (text keys, unsigned index keys, binary keys, a short array, a map
with unknown keys holding nested values, a full array).  Page 0 answers
with ``max_page`` and a single row of its own whose code is "PAGE0-<type>",
which a client must not keep; pages 1..max_page hold the fixture in order.

Knobs in ``broker.state`` (set them through ``router.call``):
  contracts_rows       {"STK": n, ...}: rows per type instead of the default
  contracts_fail_page  {"type": "FUT", "page": 2, "status": 500, "detail": "..."}
  contracts_bad_row    {"type": "FUT", "page": 1, "row": <any value>}: appended
                       to that page, for rows that must not decode
  contracts_max_page   {"STK": n}: announce n pages, whatever the rows
"""

from __future__ import annotations

from functools import lru_cache
from typing import Any

from .core import BrokerError

PAGE_SIZE_DEFAULT = 5000
DEFAULT_ROWS = {"IND": 800, "STK": 6000, "FUT": 2000, "OPT": 3000}

FIELDS = ("security_type", "exchange", "code", "symbol", "name", "category", "currency",
          "delivery_month", "delivery_date", "strike_price", "option_right", "underlying_kind",
          "underlying_code", "unit", "multiplier", "limit_up", "limit_down", "reference",
          "update_date", "margin_trading_balance", "short_selling_balance", "day_trade",
          "target_code")

FUT_CATEGORIES = ("TXF", "MXF", "EXF", "FXF", "GDF", "CDF")
OPT_CATEGORIES = ("TXO", "TEO", "TFO", "CAO")


def row_fields(security_type: str, i: int) -> dict[str, Any]:
    """Row i of a type's fixture, as field -> value (every field present)."""
    r = dict.fromkeys(FIELDS, "")
    r.update(strike_price=0.0, unit=0.0, multiplier=0, limit_up=0.0, limit_down=0.0,
             reference=0.0, margin_trading_balance=0, short_selling_balance=0)
    r["security_type"] = security_type
    r["currency"] = "TWD"
    r["update_date"] = "2026/03/04"
    if security_type == "IND":
        ex = "OTC" if i % 5 == 4 else "TSE"
        code = f"{i + 1:03d}"
        r.update(exchange=ex, code=code, symbol=f"{ex}{code}", name=f"Index {code}")
    elif security_type == "STK":
        ex = "OTC" if i % 4 == 3 else "TSE"
        code = str(1100 + i)
        ref = 10.0 + (i % 900) + 0.5
        r.update(exchange=ex, code=code, symbol=f"{ex}{code}", name=f"Stock {code}",
                 category=f"{i % 30:02d}", unit=1000.0, multiplier=0, reference=ref,
                 limit_up=round(ref * 1.1, 2), limit_down=round(ref * 0.9, 2),
                 margin_trading_balance=i * 7, short_selling_balance=i * 3,
                 day_trade="Yes" if i % 2 else "No")
    elif security_type == "FUT":
        cat = FUT_CATEGORIES[i % len(FUT_CATEGORIES)]
        code = f"{cat}{i:05d}"
        month = f"2026{(i % 12) + 1:02d}"
        r.update(exchange="TAIFEX", code=code, symbol=f"{cat}{month}", name=f"Future {code}",
                 category=cat, delivery_month=month, delivery_date=f"{month[:4]}/{month[4:]}/18",
                 underlying_kind="I", unit=1.0, multiplier=200, reference=20000.0 + i,
                 limit_up=22000.0 + i, limit_down=18000.0 + i,
                 target_code=f"{cat}R1" if i % 10 == 0 else "")
    else:
        cat = OPT_CATEGORIES[i % len(OPT_CATEGORIES)]
        strike = 15000 + (i // 2) * 50
        right = "C" if i % 2 == 0 else "P"
        code = f"{cat}{strike}{right}{i:05d}"
        month = f"2026{(i % 12) + 1:02d}"
        r.update(exchange="TAIFEX", code=code, symbol=f"{cat}{month}{strike}{right}",
                 name=f"Option {code}", category=cat, delivery_month=month,
                 delivery_date=f"{month[:4]}/{month[4:]}/18", strike_price=float(strike),
                 option_right="OptionCall" if right == "C" else "OptionPut",
                 underlying_kind="I", unit=1.0, multiplier=50, reference=100.0 + i % 400)
    return r


def wire_form(fields: dict[str, Any], i: int) -> Any:
    """The row in one of the record forms, chosen by its index."""
    values = [fields[f] for f in FIELDS]
    form = i % 6
    if form == 0:  # text keys
        return dict(fields)
    if form == 1:  # unsigned index keys, in reverse order
        return {k: values[k] for k in reversed(range(len(FIELDS)))}
    if form == 2:  # binary keys
        return {f.encode(): v for f, v in fields.items()}
    if form == 3:  # a short array: the trailing fields that are empty or zero left off
        n = len(values)
        while n and values[n - 1] in ("", 0, 0.0):
            n -= 1
        return values[:n]
    if form == 4:  # unknown keys with nested values among the real ones
        m: dict[Any, Any] = {"extra": {"nested": [1, {"deep": [None, True, b"\x00"]}]}}
        m.update(fields)
        m[99] = [[], {}]
        m["Code"] = "not the code"  # another case is another key
        return m
    return values  # the full array


@lru_cache(maxsize=16)
def fixture(security_type: str, start: int, stop: int) -> tuple:
    """Rows start..stop-1 of a type's fixture in their record forms.  Made a
    page at a time: a type of a million rows must not be built whole while
    the client waits for its page 0 (which needs none of them)."""
    return tuple(wire_form(row_fields(security_type, i), i) for i in range(start, stop))


def _page0_row(security_type: str) -> dict[str, Any]:
    fields = row_fields(security_type, 0)
    fields.update(code=f"PAGE0-{security_type}", symbol=f"PAGE0-{security_type}",
                  name="a page-0 row")
    return fields


def contracts(broker, req):
    broker.token_record(req)
    p = req.payload if isinstance(req.payload, dict) else {}
    security_type = p.get("security_type")
    page = p.get("page")
    size = p.get("page_size") or PAGE_SIZE_DEFAULT
    if not isinstance(security_type, str) or not isinstance(page, int):
        raise BrokerError(422, "security_type and page are required")
    count = broker.state.get("contracts_rows", {}).get(security_type, DEFAULT_ROWS.get(security_type, 0))
    max_page = broker.state.get("contracts_max_page", {}).get(security_type, -(-count // size))
    fail = broker.state.get("contracts_fail_page")
    if fail and fail.get("type") == security_type and fail.get("page") == page:
        raise BrokerError(fail.get("status", 500), fail.get("detail", f"page {page} failed"))
    if page == 0:
        out: list[Any] = [_page0_row(security_type)]
    else:
        start = min(max(page - 1, 0) * size, count) if page > 0 else count
        out = list(fixture(security_type, start, min(start + size, count)))
    bad = broker.state.get("contracts_bad_row")
    if bad and bad.get("type") == security_type and bad.get("page") == page:
        out.append(bad.get("row"))
    return {"contracts": out, "max_page": max_page}


TOPICS = {"api/v1/data/contracts": contracts}

__all__ = ["TOPICS", "FIELDS", "DEFAULT_ROWS", "row_fields", "fixture"]
