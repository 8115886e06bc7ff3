"""Fixtures of the order tests: logged-in clients of both kinds against the
local router, with a certificate of the broker's test CA activated (live
mode) or none (simulation mode), and the broker's orders forgotten before
each test."""

from __future__ import annotations

import asyncio

import pytest

import velvona
from localrouter.broker import ca_check
from localrouter.broker import orders as broker_orders

@pytest.fixture
def broker(router):
    router.call(broker_orders.reset, router.broker)
    yield router.broker
    router.call(broker_orders.reset, router.broker)


@pytest.fixture(scope="session")
def pfx(tmp_path_factory):
    """A certificate of the default user's person, issued by the test CA."""
    return ca_check.issue_pfx(tmp_path_factory.mktemp("orders-ca") / "user.pfx", "A123456789-01")


class AsyncDriver:
    """A VelvonaAsync whose coroutine methods run to completion on one loop,
    so that a table of cases can call both clients alike."""

    def __init__(self, simulation=None):
        self.loop = asyncio.new_event_loop()
        self.api = self.loop.run_until_complete(self._make(simulation))

    async def _make(self, simulation):
        return velvona.VelvonaAsync(simulation=simulation)

    def run(self, fn, *args, **kwargs):
        async def go():
            return await fn(*args, **kwargs)
        return self.loop.run_until_complete(go())

    def close(self):
        try:
            self.run(self.api.logout)
        except Exception:
            pass
        self.loop.close()


@pytest.fixture
def login(router, site_env, home, broker, pfx, logout_after_workers):
    """login(kind="blocking" | "async", simulation=False, ca=True) -> a
    logged-in client (an AsyncDriver for "async")."""
    made = []

    def make(kind="blocking", simulation=False, ca=True):
        a = router.api_account()
        if kind == "blocking":
            api = velvona.Velvona(simulation=simulation)
            api.login(a.api_key, a.secret_key, fetch_contract=False)
            if ca:
                api.activate_ca(pfx, ca_check.TEST_PASSWORD)
            made.append(("blocking", api))
            return api
        d = AsyncDriver(simulation)
        d.run(d.api.login, a.api_key, a.secret_key, fetch_contract=False)
        if ca:
            d.run(d.api.activate_ca, pfx, ca_check.TEST_PASSWORD)
        made.append(("async", d))
        return d
    yield make
    for kind, obj in made:
        if kind == "blocking":
            logout_after_workers(obj)
        else:
            obj.close()
