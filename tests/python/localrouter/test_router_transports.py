"""TLS and WebSocket sessions against the running router."""

import asyncio
import ssl

import pytest

from localrouter import dmf
from localrouter.client import TestClient
from localrouter.websocket import accept_value

pytestmark = pytest.mark.asyncio


def tls_context(router):
    return ssl.create_default_context(cafile=router.ca_file)


@pytest.mark.parametrize("inside", [True, False], ids=["compressed-inside-tls", "tls"])
async def test_tls_sessions_optionally_compress_after_login(router, inside):
    c = TestClient()
    await c.connect(router.host, router.tls_port, compressed=inside,
                    ssl_context=tls_context(router))
    try:
        res = await c.login(router.username, router.password, router.vpn, "tls-client")
        assert res.code == 200
        assert (res.params.get(dmf.CC_SSL_DOWNGRADE) == b"\x02") is inside
        assert dmf.CAP_COMPRESSED_SSL in res.capabilities()[0]
        assert await c.subscribe_inbox() == (200, "OK")
        r = await c.request("api/v1/auth/usage", None)
        assert r.is_reply and r.correlation_id == "c0"
        info = router.wait_for_session("tls-client")
        assert (info["tls"], info["compressed"]) == (True, inside)
    finally:
        await c.close()


async def test_tls_downgrade_to_plain_text_is_refused(router):
    c = TestClient()
    await c.connect(router.host, router.tls_port, ssl_context=tls_context(router))
    try:
        await c.send_raw(dmf.build_login_request(username=router.username, password=router.password,
                                                 vpn=router.vpn, client_name="x", ssl_downgrade=0))
        msg = await c._next_control(5)
        assert (msg.response_code, msg.response_text) == (403, "SSL Downgrade Not Allowed")
    finally:
        await c.close()


@pytest.mark.parametrize("mask", [False, True], ids=["unmasked", "masked"])
async def test_websocket_sessions_carry_dmf_in_binary_frames(router, mask):
    c = TestClient()
    await c.connect(router.host, router.ws_port, ws=True, ws_mask=mask, ws_protocol="dmf.example.test")
    try:
        assert "Sec-WebSocket-Protocol: dmf.example.test\r\n" in c.ws_response
        res = await c.login(router.username, router.password, router.vpn, "ws-client")
        assert res.code == 200
        await c.subscribe_inbox()
        assert (await c.request("api/v1/auth/usage", None)).correlation_id == "c0"
        assert router.wait_for_session("ws-client")["ws"] is True
    finally:
        await c.close()
    assert accept_value("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


@pytest.mark.parametrize("request_head", [
    b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: short\r\nSec-WebSocket-Protocol: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    b"POST / HTTP/1.1\r\n\r\n",
])
async def test_bad_websocket_upgrades_get_400(router, request_head):
    reader, writer = await asyncio.open_connection(router.host, router.ws_port)
    writer.write(request_head)
    answer = await asyncio.wait_for(reader.read(1024), 5)
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    writer.close()
