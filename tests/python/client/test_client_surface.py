"""Construction, text signatures, argument errors, and what both clients say
before any login."""

from __future__ import annotations

import asyncio

import pytest

import velvona
from client_helpers import S1

SESSION_SIGNATURES = {
    "login": "($self, key, secret_key, subscribe_trade=True, receive_window=30000, "
             "fetch_contract=True, contract_download=False, contracts_timeout=30000)",
    "logout": "($self)",
    "list_accounts": "($self)",
    "set_default_account": "($self, account)",
    "subscribe_trade": "($self, account, timeout=5000)",
    "unsubscribe_trade": "($self, account, timeout=5000)",
    "activate_ca": "($self, ca_path, ca_passwd, person_id=None)",
    "get_ca_expiretime": "($self, person_id)",
}


@pytest.mark.parametrize("cls, usage_sig", [
    (velvona.Velvona, "($self, timeout=5000, cb=None)"),
    (velvona.VelvonaAsync, "($self)"),
])
def test_session_methods_carry_their_text_signatures(cls, usage_sig):
    assert cls.usage.__text_signature__ == usage_sig
    for name, sig in SESSION_SIGNATURES.items():
        assert getattr(cls, name).__text_signature__ == sig, name
    assert cls.__text_signature__ == "(simulation=None, proxy=None)"


def test_client_classes_lead_the_module_and_usage_out_follows_the_contract_classes():
    names = velvona._core.__all__
    assert names.index("Velvona") == names.index("get_version") + 1
    assert names.index("VelvonaAsync") == names.index("Velvona") + 1
    assert names.index("UsageOut") == names.index("ContractGroup") + 1
    assert names.index("Action") == names.index("UsageOut") + 1


@pytest.mark.parametrize("cls", [velvona.Velvona, velvona.VelvonaAsync])
@pytest.mark.parametrize("kwargs, message", [
    ({"simulation": "yes"}, "argument 'simulation': 'str' object is not an instance of 'bool'"),
    ({"proxy": 1}, "argument 'proxy': 'int' object is not an instance of 'str'"),
])
def test_construction_refuses_wrong_argument_types(cls, kwargs, message):
    with pytest.raises(TypeError) as e:
        cls(**kwargs)
    assert str(e.value) == message


def test_usage_out_cannot_be_built_from_python():
    with pytest.raises(TypeError):
        velvona.UsageOut()


@pytest.mark.usefixtures("site_env", "home")
@pytest.mark.parametrize("args", [(), (None, None), (True, None), (False, "http://127.0.0.1:9")])
def test_velvona_constructs_with_or_without_options(args):
    assert isinstance(velvona.Velvona(*args), velvona.Velvona)


def test_velvona_async_constructs_without_network(monkeypatch):
    # Nothing reachable: construction must not try.
    monkeypatch.setenv("VN_SITE_HOSTS", "127.0.0.1:9,127.0.0.1:9")
    assert isinstance(velvona.VelvonaAsync(simulation=True, proxy="http://127.0.0.1:9"),
                      velvona.VelvonaAsync)


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.login("k"), TypeError,
     "{cls}.login() missing 1 required positional argument: 'secret_key'"),
    (lambda c: c.login("k", "s", receive_window=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda c: c.login("k", "s", contracts_timeout=2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda c: c.login("k", "s", contracts_timeout=2**64), OverflowError,
     "Python int too large to convert to C long"),
    (lambda c: c.login(1, "s"), TypeError, "argument 'key': 'int' object is not an instance of 'str'"),
    (lambda c: c.login("k", "s", subscribe_trade=1), TypeError,
     "argument 'subscribe_trade': 'int' object is not an instance of 'bool'"),
    (lambda c: c.set_default_account(1), TypeError,
     "argument 'account': 'int' object is not an instance of 'Account'"),
    (lambda c: c.subscribe_trade(S1, timeout="x"), TypeError,
     "argument 'timeout': 'str' object cannot be interpreted as an integer"),
    (lambda c: c.activate_ca("p", "w", person_id=1), TypeError,
     "argument 'person_id': 'int' object is not an instance of 'str'"),
    (lambda c: c.logout(1), TypeError, "{cls}.logout() takes no arguments (1 given)"),
    (lambda c: c.subscribe_trade(S1, 1, 2), TypeError,
     "{cls}.subscribe_trade() takes from 1 to 2 positional arguments but 3 were given"),
])
@pytest.mark.usefixtures("site_env", "home")
@pytest.mark.parametrize("cls", [velvona.Velvona, velvona.VelvonaAsync])
def test_argument_errors_come_before_anything_else(cls, call, exc, message):
    client = cls()
    with pytest.raises(exc) as e:
        call(client)
    assert str(e.value) == message.format(cls=cls.__name__)


@pytest.mark.usefixtures("site_env", "home")
def test_blocking_usage_takes_timeout_and_cb_but_async_usage_takes_nothing():
    with pytest.raises(TypeError) as e:
        velvona.VelvonaAsync().usage(1)
    assert str(e.value) == "VelvonaAsync.usage() takes no arguments (1 given)"
    with pytest.raises(velvona.AuthError):
        velvona.Velvona().usage(timeout=None, cb=None)


BLOCKING_NEEDS_SESSION = [
    lambda c: c.usage(),
    lambda c: c.usage(timeout=0, cb=print),
    lambda c: c.list_accounts(),
    lambda c: c.stock_account,
    lambda c: c.futopt_account,
    lambda c: c.set_default_account(S1),
    lambda c: c.subscribe_trade(S1),
    lambda c: c.unsubscribe_trade(S1, timeout=0),
    lambda c: c.activate_ca("/nonexistent.pfx", "pw"),
    lambda c: c.get_ca_expiretime("A123456789"),
    lambda c: c.logout(),
]


@pytest.mark.usefixtures("site_env", "home")
@pytest.mark.parametrize("call", BLOCKING_NEEDS_SESSION)
def test_blocking_client_needs_a_login(call):
    from velvona import _core
    client = velvona.Velvona()
    with pytest.raises(velvona.AuthError) as e:
        call(client)
    assert str(e.value) == "Not authenticated"
    assert e.value.args == ("Not authenticated",)
    assert _core._ClientProbe.threads(client) == 0  # callback mode started nothing


ASYNC_AWAITABLES = [
    lambda c: c.usage(),
    lambda c: c.list_accounts(),
    lambda c: c.subscribe_trade(S1),
    lambda c: c.unsubscribe_trade(S1),
    lambda c: c.activate_ca("/nonexistent.pfx", "pw"),
    lambda c: c.logout(),
]


@pytest.mark.parametrize("call", ASYNC_AWAITABLES)
def test_async_client_awaitables_fail_without_a_login(call):
    async def main():
        client = velvona.VelvonaAsync()
        with pytest.raises(velvona.AuthError) as e:
            await call(client)
        assert str(e.value) == "Not authenticated"
    asyncio.run(main())


@pytest.mark.parametrize("call", [
    lambda c: c.stock_account,
    lambda c: c.futopt_account,
    lambda c: c.set_default_account(S1),
    lambda c: c.get_ca_expiretime("A123456789"),
])
def test_async_client_immediate_members_fail_without_a_login(call):
    with pytest.raises(velvona.AuthError) as e:
        call(velvona.VelvonaAsync())
    assert str(e.value) == "Not authenticated"


@pytest.mark.parametrize("call", ASYNC_AWAITABLES)
def test_async_methods_outside_an_event_loop_fail_at_once(call):
    with pytest.raises(RuntimeError) as e:
        call(velvona.VelvonaAsync())
    assert str(e.value) == "no running event loop"
