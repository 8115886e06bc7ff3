"""Market-data topics of the broker stand-in: snapshots, K-bars, ticks, daily
quotes, scanners, credit enquiries, short-stock sources, regulatory notices
and punishments, answered from small fixtures.

Each record can travel in one of three forms, chosen per broker with
``broker.state["market_form"]``: "map" (text keys, the default), "array"
(the fields by position) or "index" (a map keyed by field index).  A K-bar
reply of many rows for the benchmark: ``broker.state["kbars_rows"] = n``.
The requests themselves are in ``broker.requests`` like every other.
"""

from __future__ import annotations

from typing import Any

FORMS = ("map", "array", "index")


def record(broker, fields: list[tuple[str, Any]]) -> Any:
    """One record in the broker's current form."""
    form = broker.state.get("market_form", "map")
    if form == "array":
        return [v for _, v in fields]
    if form == "index":
        return {i: v for i, (_, v) in enumerate(fields)}
    return dict(fields)


def _payload(broker, req) -> dict:
    broker.token_record(req)
    return req.payload if isinstance(req.payload, dict) else {}


def _contracts(req) -> list[dict]:
    return [c for c in req.payload.get("contracts") or [] if isinstance(c, dict)]


# -- fixtures ------------------------------------------------------------

def snapshot_fields(code: str, exchange: str = "TSE", n: int = 0) -> list[tuple[str, Any]]:
    return [("ts", 1700000000000000000 + n), ("code", code), ("exchange", exchange),
            ("open", 580.0), ("high", 590.5), ("low", 575.0), ("close", 585.0 + n),
            ("tick_type", "Buy"), ("change_price", 5.0), ("change_rate", 0.86),
            ("change_type", "Up" if n == 0 else "Dowm"), ("average_price", 582.25),
            ("volume", 12), ("total_volume", 34567), ("amount", 7020000),
            ("total_amount", 20123456789), ("yesterday_volume", 30000.0), ("buy_price", 584.0),
            ("buy_volume", 120.0), ("sell_price", 585.0), ("sell_volume", 88),
            ("volume_ratio", 1.15)]


def kbars_columns(rows: int) -> list[tuple[str, Any]]:
    ts0 = 1704268800000000000
    return [("ts", [ts0 + i * 60_000_000_000 for i in range(rows)]),
            ("Open", [580.0 + (i % 7) for i in range(rows)]),
            ("High", [582.5 + (i % 7) for i in range(rows)]),
            ("Low", [579.0 + (i % 7) for i in range(rows)]),
            ("Close", [581.0 + (i % 7) for i in range(rows)]),
            ("Volume", [100 + i for i in range(rows)]),
            ("Amount", [58100000.0 + i for i in range(rows)])]


TICKS = [("ts", [1704267000000000000, 1704267000500000000]), ("close", [580.0, 581.5]),
         ("volume", [3, 1]), ("bid_price", [579.5, 581.0]), ("bid_volume", [40, 12]),
         ("ask_price", [580.0, 581.5]), ("ask_volume", [25, 7]), ("tick_type", [1, 2])]

DAILY_QUOTES = [("Date", ["2024-01-05", "2024-01-05"]), ("Code", ["2330", "2317"]),
                ("Open", [580.0, 104.5]), ("High", [590.0, 105.0]), ("Low", [575.0, 103.5]),
                ("Close", [585.0, 104.0]), ("Volume", [34567, 22000]),
                ("Transaction", [15000, 9000]), ("Amount", [20123456789, 2288000000])]

NOTICE = [("code", ["2330", "1101"]), ("updated_at", ["2024-01-05 13:30", None]),
          ("close", [585.0, None]), ("reason", ["volume spike", "price swing"]),
          ("announced_date", ["2024-01-05", None])]

PUNISH = [("code", ["3008"]), ("start_date", ["2024-01-02"]), ("end_date", [None]),
          ("updated_at", ["2024-01-02 08:00"]), ("interval", ["5min"]), ("unit_limit", [10.0]),
          ("total_limit", [None]), ("description", ["matching every five minutes"]),
          ("announced_date", ["2024-01-01"])]


def scanner_fields(n: int, date: str) -> list[tuple[str, Any]]:
    return [("date", date), ("code", f"23{30 + n}"), ("name", f"Stock {n}"),
            ("ts", 1704267000000000000 + n), ("open", 100.0), ("high", 110.0), ("low", 99.0),
            ("close", 100.0 + n / 2), ("price_range", 11.0), ("tick_type", 1),
            ("change_price", 1.5), ("change_type", 2), ("average_price", 104.5),
            ("volume", 10), ("total_volume", 2000 + n), ("amount", 1000), ("total_amount", 209000),
            ("yesterday_volume", 1800), ("volume_ratio", 1.11), ("buy_price", 104.5),
            ("buy_volume", 3), ("sell_price", 105.0), ("sell_volume", 4), ("bid_orders", 50),
            ("bid_volumes", 300), ("ask_orders", 40), ("ask_volumes", 250),
            ("rank_value", 5.5 - n)]


# -- handlers --------------------------------------------------------------

def snapshots(broker, req):
    _payload(broker, req)
    # The reply's order is the broker's: reversed, so callers see it kept.
    rows = [record(broker, snapshot_fields(c.get("code", ""), c.get("exchange", ""), n))
            for n, c in enumerate(reversed(_contracts(req)))]
    return record(broker, [("snapshot", rows)])


def kbars(broker, req):
    _payload(broker, req)
    return record(broker, kbars_columns(broker.state.get("kbars_rows", 3)))


def ticks(broker, req):
    _payload(broker, req)
    return record(broker, TICKS)


def daily_quotes(broker, req):
    _payload(broker, req)
    return record(broker, DAILY_QUOTES)


def scanner(broker, req):
    p = _payload(broker, req)
    date = p.get("date") if isinstance(p.get("date"), str) else ""
    # Two rows whatever `count` asks for: the reply alone decides.
    return record(broker, [("scanners", [record(broker, scanner_fields(n, date)) for n in range(2)])])


def credit_enquire(broker, req):
    _payload(broker, req)
    rows = [record(broker, [("update_time", "2024-01-05 09:00:00"), ("system", "TSE"),
                            ("stock_id", c.get("code", "")), ("margin_unit", 1000 + n),
                            ("short_unit", -5 - n)])
            for n, c in enumerate(_contracts(req))]
    return record(broker, [("credit_enquire", rows)])


def short_stock_sources(broker, req):
    _payload(broker, req)
    rows = [record(broker, [("code", c.get("code", "")), ("short_stock_source", 500 + n),
                            ("ts", 1704267000000000000 + n)])
            for n, c in enumerate(_contracts(req))]
    return record(broker, [("short_stock_sources", rows)])


def regulatory_notice(broker, req):
    _payload(broker, req)
    return record(broker, NOTICE)


def regulatory_punish(broker, req):
    _payload(broker, req)
    return record(broker, PUNISH)


TOPICS = {
    "api/v1/data/snapshots": snapshots,
    "api/v1/data/kbars": kbars,
    "api/v1/data/ticks": ticks,
    "api/v1/data/daily_quotes": daily_quotes,
    "api/v1/data/scanner": scanner,
    "api/v1/data/credit_enquire": credit_enquire,
    "api/v1/data/short_stock_sources": short_stock_sources,
    "api/v1/data/regulatory_notice": regulatory_notice,
    "api/v1/data/regulatory_punish": regulatory_punish,
}

__all__ = ["TOPICS", "FORMS"]
