"""Velvona over TLS to listeners of the local router that serve a given
server certificate: the test CA's good certificate logs in, and each bad
one (expired, for another host, self-signed) fails the login with the
messaging client's reason in the exception and a WARN line."""

from __future__ import annotations

import pytest

import velvona
from velvona import _core

from transport_peers import login_refused

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")


@pytest.fixture
def tls_trust(tls_certs, monkeypatch):
    """The messaging session trusts the TLS test CA; the site
    configuration is still fetched under the router's own CA."""
    monkeypatch.setenv("SSL_CERT_FILE", str(tls_certs / "ca.pem"))
    return tls_certs


# stem, the reason of the refused login (None: the login works)
@pytest.mark.parametrize("stem, refused", [
    ("server", None),
    ("expired", r"CertificateDateInvalid: Session '[^']*': The peer certificate has the invalid date, "
                r"rc='certificate has expired'"),
    ("wronghost", r"UntrustedCertificate: Session '[^']*': The peer certificate is not trusted, "
                  r"rc='hostname mismatch'"),
    ("selfsigned", r"UntrustedCertificate: Session '[^']*': The peer certificate is not trusted, "
                   r"rc='self-signed certificate'"),
])
def test_login_over_tls_checks_the_routers_certificate(router, site_env, home, api_account, logs,
                                                       tls_trust, stem, refused):
    port = router.add_tls_listener(str(tls_trust / f"{stem}.pem"), str(tls_trust / f"{stem}.key"))
    router.serve_site_config(router.site_config(host=f"tcps://localhost:{port}"))
    if refused is None:
        api = velvona.Velvona()
        api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
        assert api.usage().limit_bytes > 0
        assert api.logout() is None
    else:
        login_refused(api_account, logs, refused, f"tcps://localhost:{port}")
