"""Fixtures of the watchlist tests: a broker that starts each test without
watchlists (the token pool and log fixtures are shared, in the conftest
above)."""

from __future__ import annotations

import pathlib
import sys

import pytest

from localrouter.broker import watchlist as broker_watchlists

_CLIENT_TESTS = pathlib.Path(__file__).resolve().parent.parent / "client"
sys.path.insert(0, str(_CLIENT_TESTS))  # client_helpers


@pytest.fixture(autouse=True)
def no_watchlists(router):
    router.call(broker_watchlists.clear, router.broker)
    yield
    router.call(broker_watchlists.clear, router.broker)
