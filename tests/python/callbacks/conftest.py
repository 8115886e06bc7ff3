"""The callback tests' fixtures: a client of each class behind one driver
(callback_drivers.py)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(Path(__file__).parent.parent / "subscribe"))
sys.path.insert(0, str(Path(__file__).parent.parent / "client"))

from callback_drivers import AsyncDriver, BlockingDriver  # noqa: E402


DRIVERS = {"blocking": BlockingDriver, "async": AsyncDriver}


@pytest.fixture(params=sorted(DRIVERS))
def driver(request, site_env, home):
    """A client of each class, not logged in."""
    d = DRIVERS[request.param]()
    yield d
    d.close()


@pytest.fixture
def client(driver, api_account):
    """A client of each class, logged in at the local router."""
    driver.login(api_account)
    return driver
