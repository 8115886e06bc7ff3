"""Shared values of the client-class tests."""

from __future__ import annotations

import time

import velvona


def wait_until(predicate, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


def account(kind: str, account_id: str) -> velvona.Account:
    return velvona.Account(account_type={"S": velvona.AccountType.Stock, "F": velvona.AccountType.Future, "H": velvona.AccountType.Intl}[kind], person_id="A123456789",
                           broker_id="9A95", account_id=account_id, signed=True,
                           username="Tester")


S1, S2 = account("S", "S1"), account("S", "S2")
F1, H1 = account("F", "F1"), account("H", "H1")
USAGE = (3, 100, 1000, 900)


