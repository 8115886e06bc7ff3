"""Portfolio topics: balance, margin, trading limits, settlements, positions,
profit and loss and their details, and the paper topics of simulation mode.

Every account gets the same stock or futures fixtures (by its broker id and
account id, so that two accounts differ in their codes).  A test changes an
answer with ``set_reply(broker, topic, response)`` (the ``response`` part as
it is sent, or a callable ``(broker, request, account) -> response``), asks
for array-form records with ``set_form(broker, "array")``, and scripts the
transport faults with ``Broker.script``.  ``reset(broker)`` undoes both.
"""

from __future__ import annotations

from typing import Any

from .core import Broker, BrokerError, Request, overridable

P = "api/v1/portfolio/"

# Field order of each record, as the array form sends it.
ORDER = {
    "stock_position": ["id", "code", "direction", "quantity", "price", "last_price", "pnl",
                       "yd_quantity", "cond", "margin_purchase_amount", "collateral",
                       "short_sale_margin", "interest"],
    "future_position": ["id", "code", "direction", "quantity", "price", "last_price", "pnl"],
    "stock_position_detail": ["date", "code", "quantity", "price", "last_price", "dseq",
                              "direction", "pnl", "currency", "fee", "cond", "ex_dividends",
                              "interest", "margintrading_amt", "collateral"],
    "future_position_detail": ["date", "code", "quantity", "price", "last_price", "dseq",
                               "direction", "pnl", "currency", "fee", "entry_quantity"],
    "stock_profit_loss": ["id", "code", "quantity", "pnl", "date", "dseq", "price", "pr_ratio",
                          "cond", "seqno"],
    "future_profit_loss": ["id", "code", "quantity", "pnl", "date", "entry_price",
                           "cover_price", "tax", "fee", "direction"],
}


def _state(broker: Broker) -> dict:
    return broker.state.setdefault("portfolio", {"replies": {}, "form": "map"})


def reset(broker: Broker) -> None:
    broker.state.pop("portfolio", None)


def set_reply(broker: Broker, topic: str, response: Any) -> None:
    _state(broker)["replies"][topic] = response


def set_form(broker: Broker, form: str) -> None:
    _state(broker)["form"] = form


def _form(broker: Broker, kind: str, rec: dict) -> Any:
    if _state(broker)["form"] == "array":
        return [rec[k] for k in ORDER[kind]]
    return rec


def _account(broker: Broker, req: Request) -> dict:
    broker.token_record(req)
    p = req.payload if isinstance(req.payload, dict) else {}
    acct = p.get("account", p)
    if not isinstance(acct, dict) or not isinstance(acct.get("account_id"), str):
        raise BrokerError(400, "account is required")
    return acct


def _futures(acct: dict) -> bool:
    return acct.get("account_type") == "F"


def _code(acct: dict, n: int) -> str:
    return f"{'TXF' if _futures(acct) else '23'}{n}{acct['account_id'][-2:]}"


# -- fixtures -------------------------------------------------------------

def balance(acct):
    return {"acc_balance": 100000.5, "date": "2026-12-15", "errmsg": ""}


def margin(acct):
    names = ["yesterday_balance", "today_balance", "deposit_withdrawal", "fee", "tax",
             "initial_margin", "maintenance_margin", "margin_call", "risk_indicator",
             "royalty_revenue_expenditure", "equity", "equity_amount",
             "option_openbuy_market_value", "option_opensell_market_value",
             "option_open_position", "option_settle_profitloss", "future_open_position",
             "today_future_open_position", "future_settle_profitloss", "available_margin",
             "plus_margin", "plus_margin_indicator", "security_collateral_amount",
             "order_margin_premium", "collateral_amount"]
    return {n: float(i) * 10 for i, n in enumerate(names)}


def trading_limits(acct):
    return {"trading_limit": 5000000000, "trading_used": 1200, "trading_available": 4999998800,
            "margin_limit": 100, "margin_used": 10, "margin_available": 90,
            "short_limit": 50, "short_used": 5, "short_available": 45}


def settlements(acct):
    return [{"date": "2026-12-15", "amount": 100.0, "T": 0},
            {"date": "2026-12-16", "amount": -25.5, "T": 1}]


def settlement_legacy(acct):
    return [{"t_money": 1.5, "t1_money": 2.0, "t2_money": -3.0, "t_day": "2026-12-15",
             "t1_day": "2026-12-16", "t2_day": "2026-12-17"}]


def positions(broker, acct):
    if _futures(acct):
        return [_form(broker, "future_position",
                      {"id": 0, "code": _code(acct, 1), "direction": "Sell", "quantity": 2,
                       "price": 17000.0, "last_price": 16950.0, "pnl": 20000.0})]
    return [
        _form(broker, "stock_position",
              {"id": 0, "code": _code(acct, 1), "direction": "Buy", "quantity": 3, "price": 500.0,
               "last_price": 510.5, "pnl": 31500.0, "yd_quantity": 3, "cond": "Cash",
               "margin_purchase_amount": 0, "collateral": 0, "short_sale_margin": 0,
               "interest": 0}),
        _form(broker, "stock_position",
              {"id": 1, "code": _code(acct, 2), "direction": "Sell", "quantity": 1, "price": 80.0,
               "last_price": 79.0, "pnl": 1000.0, "yd_quantity": 1, "cond": "MarginTrading",
               "margin_purchase_amount": 40000, "collateral": 1, "short_sale_margin": 2,
               "interest": 3}),
    ]


def position_detail(broker, acct, req):
    p = req.payload
    code, action = p.get("code"), p.get("action")
    if _futures(acct):
        return [_form(broker, "future_position_detail",
                      {"date": "2026-12-10", "code": code, "quantity": 2, "price": 17000.0,
                       "last_price": 16950.0, "dseq": "F0001", "direction": action,
                       "pnl": 20000.0, "currency": "TWD", "fee": 50.0, "entry_quantity": 2})]
    return [_form(broker, "stock_position_detail",
                  {"date": "2026-12-10", "code": code, "quantity": 1000, "price": 500.0,
                   "last_price": 510.5, "dseq": "WA123", "direction": action, "pnl": 10500.0,
                   "currency": "TWD", "fee": 20.0, "cond": p.get("ttype", "Cash"),
                   "ex_dividends": 0, "interest": 0, "margintrading_amt": 0, "collateral": 0})]


def profit_loss(broker, acct):
    if _futures(acct):
        return [_form(broker, "future_profit_loss",
                      {"id": 0, "code": _code(acct, 1), "quantity": 1, "pnl": -4000.0,
                       "date": "2026-12-14", "entry_price": 17100.0, "cover_price": 17080.0,
                       "tax": 68, "fee": 30, "direction": "Sell"})]
    return [_form(broker, "stock_profit_loss",
                  {"id": 0, "code": _code(acct, 1), "quantity": 1000, "pnl": 2500.0,
                   "date": "2026-12-14", "dseq": "WA001", "price": 502.5, "pr_ratio": 0.5,
                   "cond": "Cash", "seqno": "S0001"})]


def profit_detail(acct, req):
    p = req.payload
    if "ttype" in p:  # the stock request
        return [{"date": p["tdate"], "code": p["stock"], "quantity": 1000.0, "dseq": p["dseq"],
                 "fee": 20, "tax": 30, "currency": "TWD", "price": p["price"], "cost": 500000,
                 "rep_margintrading_amt": 0, "rep_collateral": 0, "rep_margin": 0,
                 "shortselling_fee": 0, "ex_dividend_amt": 0, "interest": 0,
                 "trade_type": "Common", "cond": p["ttype"]}]
    return [{"date": p["tdate"], "code": p["stock"], "quantity": 1, "dseq": "F0002", "fee": 30.0,
             "tax": 68.0, "currency": "TWD", "direction": p["direction"],
             "entry_date": "2026-12-01", "entry_quantity": 1, "entry_seqno": "E0001",
             "entry_price": 17100.0, "cover_price": 17080.0, "pnl": -4000}]


def profitloss_sum(acct):
    if _futures(acct):
        rows = [{"code": _code(acct, 1), "quantity": 1, "entry_price": 17100.0,
                 "cover_price": 17080.0, "pnl": -4000.0, "currency": "TWD", "direction": "Sell",
                 "tax": 68, "fee": 30}]
    else:
        rows = [{"code": _code(acct, 1), "quantity": 1000, "entry_price": 500.0,
                 "cover_price": 502.5, "pnl": 2500.0, "currency": "TWD", "entry_cost": 500000,
                 "cover_cost": 502500, "buy_cost": 500000, "sell_cost": 502500, "pr_ratio": 0.5,
                 "cond": "Cash"}]
    return {"profitloss_sum": rows,
            "total": {"entry_amount": 500000.0, "cover_amount": 502500.0, "quantity": 1000,
                      "buy_cost": 500000.0, "sell_cost": 502500.0, "pnl": 2500.0,
                      "pr_ratio": 0.5}}


_BUILDERS = {
    P + "account_balance": lambda b, r, a: balance(a),
    P + "margin": lambda b, r, a: {"margins": margin(a)},
    P + "trading_limits": lambda b, r, a: {"trading_limits": trading_limits(a)},
    P + "settlements": lambda b, r, a: {"settlements": settlements(a)},
    P + "settlement": lambda b, r, a: {"settlements": settlement_legacy(a)},
    P + "profitloss_sum": lambda b, r, a: profitloss_sum(a),
    P + "profit_loss": lambda b, r, a: {"profitloss": profit_loss(b, a)},
    P + "position_unit": lambda b, r, a: {"positions": positions(b, a)},
    P + "position_detail": lambda b, r, a: {"position_detail": position_detail(b, a, r)},
    P + "profit_loss_detail": lambda b, r, a: {"profitdetail": profit_detail(a, r)},
    "api/v1/paper/profit_loss": lambda b, r, a: {"profitloss": profit_loss(b, a)},
    "api/v1/paper/position_unit": lambda b, r, a: {"positions": positions(b, a)},
}

TOPICS = {topic: overridable(topic, _state, _account, build)
          for topic, build in _BUILDERS.items()}
