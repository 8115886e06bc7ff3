"""Fixtures of the portfolio tests: logged-in clients of both kinds against
the local router, with the broker's portfolio answers back at their
defaults for each test."""

from __future__ import annotations

import asyncio

import pytest

import velvona
from localrouter.broker import portfolio as broker_portfolio
from localrouter.broker.fixtures import account as account_record, make_api_account


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("VN_HOME_PATH", str(tmp_path / "home"))
    return tmp_path / "home"


@pytest.fixture
def broker(router):
    router.call(broker_portfolio.reset, router.broker)
    yield router.broker
    router.call(broker_portfolio.reset, router.broker)


@pytest.fixture
def set_reply(router, broker):
    def go(topic, response):
        router.call(broker_portfolio.set_reply, broker, topic, response)
    return go


@pytest.fixture
def user(router, broker):
    """user(*accounts) -> the API user of the broker with those accounts
    (("S", "0001"), ...); the default user without arguments."""
    made = []

    def make(*accounts):
        if not accounts:
            return router.api_account()
        key = f"PFKEY{len(made):02d}{'X' * 10}"
        api = make_api_account(key, accounts=[account_record(k, "A123456789", b, i)
                                              for k, b, i in accounts])
        router.call(lambda: broker.api_accounts.__setitem__(key, api))
        made.append(key)
        return api
    return make


class AsyncDriver:
    """A VelvonaAsync whose coroutine methods are run to completion on one
    loop, so that a table of cases can call both clients alike."""

    def __init__(self, simulation=None):
        self.loop = asyncio.new_event_loop()
        self.api = self.loop.run_until_complete(self._make(simulation))

    async def _make(self, simulation):
        return velvona.VelvonaAsync(simulation=simulation)

    def run(self, coro_fn, *args, **kwargs):
        async def go():
            return await coro_fn(*args, **kwargs)
        return self.loop.run_until_complete(go())

    def close(self):
        self.loop.close()


@pytest.fixture
def async_driver():
    made = []

    def make(simulation=None):
        d = AsyncDriver(simulation)
        made.append(d)
        return d
    yield make
    for d in made:
        try:
            d.run(d.api.logout)
        except Exception:
            pass
        d.close()
