"""Fixtures of the watchlist tests: the client tests' own (a token pool per
test, the log lines), and a broker that starts each test without
watchlists."""

from __future__ import annotations

import importlib.util
import pathlib
import sys

import pytest

from localrouter.broker import watchlist as broker_watchlists

_CLIENT_TESTS = pathlib.Path(__file__).resolve().parent.parent / "client"
sys.path.insert(0, str(_CLIENT_TESTS))
_spec = importlib.util.spec_from_file_location("client_tests_conftest", _CLIENT_TESTS / "conftest.py")
_client = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_client)

home = _client.home
logs = _client.logs


@pytest.fixture(autouse=True)
def no_watchlists(router):
    router.call(broker_watchlists.clear, router.broker)
    yield
    router.call(broker_watchlists.clear, router.broker)
