"""Login texts the caller supplies are checked by the library before any
work: an empty key or secret key, one past the length limit, and a secret
key that is no Ed25519 seed raise a VelvonaValueError that says what is
wrong, at once and from both clients."""

from __future__ import annotations

import asyncio

import pytest

import velvona
from velvona import _core

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

LOGIN = "api/v1/auth/token_login"
HUGE = "k" * (10 * 1024 * 1024)
NO_SEED = "token_login error: secret key is not the base58 text of a 32-byte seed"


@pytest.fixture(params=[
    ("empty key", "", None, "login: Invalid argument key: must not be empty"),
    ("empty secret", None, "", "login: Invalid argument secret_key: must not be empty"),
    ("10 MB key", HUGE, None, "login: Invalid argument key: longer than 1024 bytes"),
    ("10 MB secret", None, HUGE, "login: Invalid argument secret_key: longer than 1024 bytes"),
    ("short secret", None, "abc", NO_SEED),
    ("33-byte secret", None, "x" * 44, NO_SEED),
    ("swapped", "secret", "key", NO_SEED),
], ids=lambda p: p[0])
def bad_login(request, api_account):
    _, key, secret, message = request.param
    given = {None: None, "key": api_account.api_key, "secret": api_account.secret_key}
    key, secret = given.get(key, key), given.get(secret, secret)
    return (api_account.api_key if key is None else key,
            api_account.secret_key if secret is None else secret, message)


def test_blocking_login_refuses_the_text(router, site_env, home, bad_login):
    key, secret, message = bad_login
    api = velvona.Velvona()
    with pytest.raises(velvona.VelvonaValueError) as e:
        api.login(key, secret, fetch_contract=False)
    assert isinstance(e.value, ValueError)
    assert e.value.args == (message,)
    assert router.requests(LOGIN) == []
    assert not (home / "token_pool").exists()


def test_async_login_refuses_the_text(router, site_env, home, bad_login):
    key, secret, message = bad_login

    async def main():
        api = velvona.VelvonaAsync()
        with pytest.raises(velvona.VelvonaValueError) as e:
            await api.login(key, secret, fetch_contract=False)
        assert e.value.args == (message,)
    asyncio.run(main())
    assert router.requests(LOGIN) == []


def test_longest_accepted_key_reaches_the_broker(router, site_env, home, api_account):
    # At the limit the text is taken: the broker, not the client, refuses it.
    api = velvona.Velvona()
    with pytest.raises(velvona.VelvonaError) as e:
        api.login("k" * 1024, api_account.secret_key, fetch_contract=False)
    assert not isinstance(e.value, velvona.VelvonaValueError)
    assert len(router.requests(LOGIN)) == 1
