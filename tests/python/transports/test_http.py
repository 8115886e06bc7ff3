"""Velvona over the HTTP web transport protocols against the local router's
HTTP listener: a listener that refuses WebSocket leaves the session on
HTTP streaming, one that also refuses streaming on long polling (plain and
inside TLS); the protocols are tried in their order, a stalled upgrade
moves on at the downgrade time, and a router that serves none fails the
login."""

from __future__ import annotations

import pytest

import velvona
from velvona import _core

from transport_peers import login_refused

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")


def http_events(router) -> list[str]:
    """The names of the router's HTTP listener events in order, runs of
    the same name counted once."""
    seen: list[str] = []
    for e in router.events():
        name = e[0]
        if name.startswith("http_") and (not seen or seen[-1] != name):
            seen.append(name)
    return seen


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("refuse, protocol, order", [
    ((), "WS_BINARY", ["http_websocket"]),
    (("WS_BINARY",), "HTTP_BINARY_STREAMING", ["http_websocket", "http_post"]),
    (("WS_BINARY", "HTTP_BINARY_STREAMING"), "HTTP_BINARY", ["http_websocket", "http_post", "http_refused",
                                                            "http_post"]),
], ids=["websocket", "streaming", "long_polling"])
def test_login_and_requests_over_each_web_protocol(router, site_env, home, api_account, scheme, refuse, protocol,
                                                   order):
    port = router.add_http_listener(tls=scheme == "https", refuse=refuse)
    host = f"https://localhost:{port}" if scheme == "https" else f"http://127.0.0.1:{port}/dmf"
    router.serve_site_config(router.site_config(host=host))
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    for _ in range(3):
        assert api.usage().limit_bytes > 0
    [s] = [s for s in router.sessions() if s["logged_in"]]
    assert (s["web"], s["tls"]) == (protocol, scheme == "https")
    assert api.logout() is None
    assert http_events(router)[:len(order)] == order
    if protocol != "WS_BINARY":
        # The logout's destroy ended the router's transport session.
        assert "http_destroy" in http_events(router)


def test_a_stalled_upgrade_moves_on_at_the_downgrade_time(router, site_env, home, api_account):
    port = router.add_http_listener(stall=["WS_BINARY"], refuse=["HTTP_BINARY_STREAMING"])
    router.serve_site_config(router.site_config(host=f"http://127.0.0.1:{port}"))
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    assert [s["web"] for s in router.sessions() if s["logged_in"]] == ["HTTP_BINARY"]
    assert api.logout() is None


def test_no_web_protocol_served_fails_the_login(router, site_env, home, api_account, logs):
    port = router.add_http_listener(refuse=["WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY"])
    router.serve_site_config(router.site_config(host=f"http://127.0.0.1:{port}"))
    login_refused(api_account, logs, r"ControlOther: Not Implemented$", f"http://127.0.0.1:{port}")
    # The list is walked once; the login's retry stays on its last entry.
    refused = [e[1] for e in router.events() if e[0] == "http_refused"]
    assert refused[0] == "HTTP_BINARY_STREAMING"
    assert refused[1:] and set(refused[1:]) == {"HTTP_BINARY"}
    assert http_events(router)[:3] == ["http_websocket", "http_post", "http_refused"]
    # A session the router saw log in before the refusal ends with the
    # client's connections.
    router.wait_for(lambda r: not [s for s in r.sessions() if s["logged_in"]], what="no session left")
