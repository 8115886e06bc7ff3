"""The HTTPS site-configuration server and the sealed site texts."""

import http.client
import os
import ssl
import socket

import base58
import msgpack
import pytest
from nacl.public import Box, PrivateKey, PublicKey

from localrouter.site import ERROR_PAGE, SiteKeys, seal


def fetch(router, path, timeout=5.0, verify=True):
    ctx = ssl.create_default_context(cafile=router.ca_file) if verify else ssl.create_default_context()
    conn = http.client.HTTPSConnection(router.site.host, router.site.port, context=ctx, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def open_with_settings(text, settings):
    """Opens a sealed text the way a client does, from the settings alone."""
    raw = base58.b58decode(text)
    box = Box(PrivateKey(bytes.fromhex(settings["VN_SITE_SECRET_KEY"])),
              PublicKey(bytes.fromhex(settings["VN_SITE_SENDER_PUBLIC_KEY"])))
    return msgpack.unpackb(box.decrypt(raw[24:], raw[:24]))


@pytest.mark.parametrize("env", ["prod", "stag"])
def test_site_serves_a_sealed_text_that_opens_to_the_router(router, env):
    status, body = fetch(router, f"/control/site/{env}")
    assert status == 200
    assert open_with_settings(body, router.settings()) == {
        "host": f"tcp://127.0.0.1:{router.compressed_port}", "vpn": router.vpn,
        "user": router.username, "password": router.password}
    assert router.site_hits() == [f"/control/site/{env}"]


def test_settings_name_the_site_twice_and_carry_openable_fallbacks(router):
    s = router.settings()
    assert s["VN_SITE_HOSTS"] == f"{router.site.address},{router.site.address}"
    assert len(bytes.fromhex(s["VN_SITE_SECRET_KEY"])) == len(bytes.fromhex(s["VN_SITE_SENDER_PUBLIC_KEY"])) == 32
    for key in ("VN_SITE_FALLBACK_PROD", "VN_SITE_FALLBACK_STAG"):
        assert open_with_settings(s[key], s)["host"] == router.router_host


def test_site_certificate_is_not_trusted_without_the_test_ca(router):
    with pytest.raises(ssl.SSLCertVerificationError):
        fetch(router, "/control/site/prod", verify=False)


def test_error_mode_answers_500_with_an_html_page(router):
    router.set_site_mode("error")
    assert fetch(router, "/control/site/prod") == (500, ERROR_PAGE)


def test_timeout_mode_answers_nothing(router):
    router.set_site_mode("timeout")
    with pytest.raises((socket.timeout, TimeoutError)):
        fetch(router, "/control/site/prod", timeout=0.5)
    router.set_site_mode("serve")
    assert fetch(router, "/control/site/prod")[0] == 200


def test_body_mode_and_unknown_paths(router):
    router.set_site_mode("body", "not base58 at all")
    assert fetch(router, "/control/site/prod") == (200, "not base58 at all")
    router.set_site_mode("serve")
    assert fetch(router, "/control/site/dev")[0] == 404


def test_sealed_text_layout():
    keys = SiteKeys.generate()
    cfg = ["h:1", "v", "u", "p"]
    nonce = os.urandom(24)
    raw = base58.b58decode(seal(cfg, keys, nonce))
    plain = msgpack.packb(cfg)
    assert raw[:24] == nonce and len(raw) == 24 + 16 + len(plain)
    box = Box(PrivateKey(keys.client_secret), PublicKey(keys.sender_public))
    assert msgpack.unpackb(box.decrypt(raw[24:], nonce)) == cfg


def test_serve_site_config_replaces_the_text_until_reset(router):
    text = router.serve_site_config(["tcp://127.0.0.1:1", "v", "u", "p"])
    assert fetch(router, "/control/site/prod") == (200, text)
    assert open_with_settings(text, router.settings()) == ["tcp://127.0.0.1:1", "v", "u", "p"]
    router.reset()
    assert fetch(router, "/control/site/prod")[1] == router.sealed["prod"]
