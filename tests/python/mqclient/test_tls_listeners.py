"""The local router's extra TLS listeners (``add_tls_listener``) that the TLS
tests connect to: each serves the certificate it was given, and one with a
client CA refuses a client without a certificate from that CA."""

from __future__ import annotations

import socket
import ssl
from pathlib import Path

import pytest


@pytest.fixture
def certs(tls_certs) -> Path:
    return tls_certs


def client_context(certs: Path, client: str | None = None) -> ssl.SSLContext:
    ctx = ssl.create_default_context(cafile=str(certs / "ca.pem"))
    if client:
        ctx.load_cert_chain(str(certs / f"{client}.pem"), str(certs / f"{client}.key"))
    return ctx


def handshake(router, port: int, ctx: ssl.SSLContext, host: str = "localhost") -> bool:
    """Handshakes and tells whether the router took the connection as a TLS
    session. Under TLS 1.3 a refused client certificate shows only after the
    client's side of the handshake, as an alert or a hang-up."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname=host) as tls:
            tls.settimeout(0.3)
            try:
                tls.recv(1)
            except (TimeoutError, socket.timeout, ssl.SSLError, ConnectionResetError):
                pass
            try:
                router.wait_for(lambda r: any(s["tls"] for s in r.sessions()), timeout=1)
                return True
            except TimeoutError:
                return False


@pytest.mark.parametrize("stem, error", [
    ("server", None),
    ("expired", "certificate has expired"),
    ("wronghost", "Hostname mismatch"),
    ("selfsigned", "self-signed certificate"),
])
def test_listener_serves_the_given_certificate(router, certs, stem, error):
    port = router.add_tls_listener(str(certs / f"{stem}.pem"), str(certs / f"{stem}.key"))
    if error is None:
        assert handshake(router, port, client_context(certs))
    else:
        with pytest.raises(ssl.SSLCertVerificationError, match=error):
            handshake(router, port, client_context(certs))


def test_listener_with_client_ca_checks_the_client_certificate(router, certs):
    port = router.add_tls_listener(str(certs / "server.pem"), str(certs / "server.key"), str(certs / "ca.pem"))
    assert handshake(router, port, client_context(certs, "client"))
    router.reset()
    assert not handshake(router, port, client_context(certs, "otherclient"))
    assert not handshake(router, port, client_context(certs))
