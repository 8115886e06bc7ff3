"""Fixtures of the contract tests: the broker's contract knobs are cleared
after each test (the token pool and log fixtures are shared, in the
conftest above)."""

from __future__ import annotations

import pathlib
import sys

import pytest

_CLIENT_TESTS = pathlib.Path(__file__).resolve().parent.parent / "client"
sys.path.insert(0, str(_CLIENT_TESTS))  # client_helpers


@pytest.fixture(autouse=True)
def clean_broker_state(router):
    yield
    router.call(lambda: [router.broker.state.pop(k) for k in list(router.broker.state)
                         if k.startswith("contracts_")])
