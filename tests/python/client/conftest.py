"""Helpers of the client-class tests: scripted stand-in sessions (the token
pool and log fixtures are shared, in the conftest above)."""

from __future__ import annotations

import pytest

import velvona
from velvona import _core

from client_helpers import F1, H1, S1, S2, USAGE


@pytest.fixture
def scripted():
    """scripted(client, **script): the client holds a stand-in session."""
    def install(client, accounts=(F1, S1, S2, H1), **kw):
        kw.setdefault("usage", USAGE)
        _core._ClientProbe.install(client, list(accounts), **kw)
        return client
    return install


@pytest.fixture
def blocking(site_env, home):
    """A Velvona built against the local router's site configuration."""
    return velvona.Velvona()
