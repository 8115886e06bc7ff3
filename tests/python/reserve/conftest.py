"""Fixtures of the reservation tests: the broker's reservations forgotten
around each test, a certificate of the default user's person issued by the
broker's CA, and logged-in clients of both kinds with it activated."""

from __future__ import annotations

import asyncio

import pytest

import velvona
from localrouter.broker import ca_check
from localrouter.broker import reservations as broker_reservations

PERSON = "A123456789"


@pytest.fixture
def broker(router):
    router.call(broker_reservations.reset, router.broker)
    yield router.broker
    router.call(broker_reservations.reset, router.broker)


@pytest.fixture(scope="session")
def pfx(tmp_path_factory):
    """path -> a certificate of PERSON by the broker's CA."""
    return ca_check.issue_pfx(tmp_path_factory.mktemp("reserve-ca") / "user.p12",
                              f"{PERSON}-TEST-USER")


@pytest.fixture
def login(router, site_env, home, broker, api_account, logout_after_workers):
    """login(ca=True) -> a logged-in Velvona, with the certificate of pfx
    activated unless ca is False."""
    made = []

    def make(ca_path=None):
        api = velvona.Velvona()
        api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        made.append(api)
        if ca_path:
            assert api.activate_ca(ca_path, ca_check.TEST_PASSWORD) is True
        return api
    yield make
    for api in made:
        logout_after_workers(api)


@pytest.fixture
def blocking(login, pfx):
    return login(pfx)


@pytest.fixture
def run_async(router, site_env, home, broker, api_account, pfx):
    """run_async(fn) -> what ``await fn(api)`` gives, api a logged-in
    VelvonaAsync with the certificate activated."""
    def run(fn, ca=True):
        async def main():
            api = velvona.VelvonaAsync()
            await api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
            try:
                if ca:
                    assert await api.activate_ca(pfx, ca_check.TEST_PASSWORD) is True
                return await fn(api)
            finally:
                await api.logout()
        return asyncio.run(main())
    return run

