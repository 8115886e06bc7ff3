"""Velvona through real proxies on loopback: tinyproxy for HTTP CONNECT and
dante for SOCKS5, each with and without credentials; login and a request
and reply through each, and each way a proxy refuses, with the reason in
the exception and a WARN line."""

from __future__ import annotations

import pytest

import velvona
from velvona import _core

from transport_peers import free_port, login_refused

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

PEERS = [("tinyproxy", False, False), ("tinyproxy", True, False), ("dante", False, False), ("dante", True, False),
         ("tinyproxy", True, True), ("dante", True, True)]


@pytest.mark.parametrize("peer, auth, web", PEERS)
def test_login_and_request_through_the_proxy(request, router, site_env, home, api_account, capfd, peer, auth, web):
    proxy = request.getfixturevalue(peer)(auth)
    target = router.ws_host if web else router.router_host
    router.serve_site_config(router.site_config(host=target + proxy.part()))
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    assert api.usage().limit_bytes > 0
    sessions = [(s["ws"], s["compressed"]) for s in router.sessions() if s["logged_in"]]
    assert sessions == [(web, not web)]
    assert api.logout() is None
    out, err = capfd.readouterr()
    if proxy.password:
        assert proxy.password not in out + err


# Each refusal names the proxy's own answer.
@pytest.mark.parametrize("peer, auth, user, password, unreachable, reason", [
    ("tinyproxy", True, "", "", False,
     r"ProxyAuthRequired: HTTPC: Connection Request Failed 'HTTP/1.0 407 Proxy Authentication Required' on "),
    ("tinyproxy", True, None, "wrong-secret", False,
     r"ProtocolError: HTTPC: Connection Request Failed 'HTTP/1.0 401 Unauthorized' on "),
    ("tinyproxy", False, None, None, True,
     r"ProtocolError: HTTPC: Connection Request Failed 'HTTP/1.1 500 Unable to connect' on "),
    ("dante", True, "", "", False,
     r"ProxyAuthRequired: SOCKS5 server returned invalid method '0xff' in method selection"),
    ("dante", True, None, "wrong-secret", False,
     r"ProxyAuthFailure: SOCKS5 server rejected authentication '0x1'"),
    ("dante", False, None, None, True,
     r"CommunicationError: SOCKS5 server rejected connection '0x5' in connection response$"),
], ids=["http_no_credentials", "http_wrong_password", "http_target_unreachable",
        "socks_no_credentials", "socks_wrong_password", "socks_target_unreachable"])
def test_a_refusing_proxy_fails_the_login(request, router, site_env, home, api_account, capfd, logs,
                                          peer, auth, user, password, unreachable, reason):
    proxy = request.getfixturevalue(peer)(auth)
    target = f"tcp://127.0.0.1:{free_port()}" if unreachable else router.router_host
    router.serve_site_config(router.site_config(host=target + proxy.part(user, password)))
    login_refused(api_account, logs, reason, target)
    out, err = capfd.readouterr()
    assert "wrong-secret" not in out + err
    assert router.sessions() == []
