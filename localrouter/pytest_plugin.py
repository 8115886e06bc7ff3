"""pytest fixtures around the local router.

``local_router``  one router + broker + site server for the whole test session.
``router``        the same router, reset to its defaults before each test.
``site_env``      the VN_SITE_* settings (and the test CA as trust store) in the
                  environment for the duration of one test.
``api_account``   the default API user of the broker (key and base58 secret).
"""

from __future__ import annotations

import pytest

from .harness import LocalRouter


@pytest.fixture(scope="session")
def local_router(tmp_path_factory):
    r = LocalRouter(ca_dir=str(tmp_path_factory.mktemp("localrouter-ca")))
    r.start()
    try:
        yield r
    finally:
        r.stop()


@pytest.fixture
def router(local_router):
    local_router.reset()
    yield local_router
    local_router.reset()


@pytest.fixture
def site_env(router, monkeypatch):
    settings = router.settings()
    for k, v in settings.items():
        monkeypatch.setenv(k, v)
    monkeypatch.setenv("SSL_CERT_FILE", router.ca_file)
    monkeypatch.setenv("CURL_CA_BUNDLE", router.ca_file)
    return settings


@pytest.fixture
def api_account(router):
    return router.api_account()
