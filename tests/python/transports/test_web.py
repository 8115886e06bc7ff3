"""Velvona over WebSocket: against the local router's WebSocket listener
(plain and inside TLS), through an independent WebSocket server that
relays to the router's plain port (masked client frames, fragmented and
control frames from the server), and against scripted peers that answer
the upgrade badly or drop the connection at each step, each refusal with
its reason in the exception and a WARN line."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import socket
import socketserver
import threading

import pytest
import websockets
import websockets.asyncio.server

import velvona
from velvona import _core

from transport_peers import login_refused

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

SUBPROTOCOL = "dmf.velvona.local"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept(key: str) -> str:
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def login_and_request(api_account, router=None, tls=False) -> None:
    api = velvona.Velvona()
    api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    assert api.usage().limit_bytes > 0
    if router is not None:
        assert [(s["ws"], s["tls"]) for s in router.sessions() if s["logged_in"]] == [(True, tls)]
    assert api.logout() is None




@pytest.mark.parametrize("scheme", ["ws", "http", "wss", "https"])
def test_login_and_request_over_the_routers_websocket(router, site_env, home, api_account, scheme):
    if scheme in ("wss", "https"):
        host = f"{scheme}://localhost:{router.add_wss_listener()}"
    else:
        host = f"{scheme}://127.0.0.1:{router.ws_port}/dmf"
    router.serve_site_config(router.site_config(host=host))
    login_and_request(api_account, router, tls=scheme in ("wss", "https"))


class Relay:
    """A WebSocket server of its own that relays each connection to the
    router's plain port; ``fragment`` sends each chunk from the router as a
    message of one-byte fragments, ``ping_first`` and ``close_first`` send
    that control frame before any data."""

    def __init__(self, target_port: int, *, fragment: bool = False, ping_first: bool = False,
                 close_first: bool = False):
        self.target_port = target_port
        self.fragment, self.ping_first, self.close_first = fragment, ping_first, close_first
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.port = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        assert self.ready.wait(5)

    async def _handler(self, ws):
        if self.close_first:
            await ws.close()
            return
        if self.ping_first:
            await ws.ping()
        reader, writer = await asyncio.open_connection("127.0.0.1", self.target_port)

        async def up():
            async for msg in ws:
                writer.write(msg)
                await writer.drain()
            writer.close()

        async def down():
            while data := await reader.read(65536):
                if self.fragment:
                    await ws.send(bytes([b]) for b in data)
                else:
                    await ws.send(data)
            await ws.close()

        await asyncio.gather(up(), down(), return_exceptions=True)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def main():
            self.server = await websockets.asyncio.server.serve(
                self._handler, "127.0.0.1", 0, subprotocols=[SUBPROTOCOL], ping_interval=None,
                compression=None)
            self.port = self.server.sockets[0].getsockname()[1] if hasattr(self.server, "sockets") else \
                list(self.server.sockets)[0].getsockname()[1]
            self.ready.set()
            await self.server.serve_forever()

        try:
            self.loop.run_until_complete(main())
        except asyncio.CancelledError:
            pass

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.thread.join(5)


# fault, the reason of the refused login (None: the login works)
@pytest.mark.parametrize("fault, refused", [
    ({}, None),
    ({"fragment": True}, None),
    ({"ping_first": True}, r"ProtocolError: Received unsupported WebSocket opcode \(9\)"),
    ({"close_first": True}, r"CommunicationError: WebSocket transport disconnected by peer"),
])
def test_an_independent_websocket_server(router, site_env, home, api_account, logs, fault, refused):
    relay = Relay(router.plain_port, **fault)
    try:
        router.serve_site_config(router.site_config(host=f"ws://127.0.0.1:{relay.port}"))
        if refused is None:
            login_and_request(api_account)
        else:
            login_refused(api_account, logs, refused, f"ws://127.0.0.1:{relay.port}")
    finally:
        relay.stop()


class Scripted(socketserver.ThreadingTCPServer):
    """Answers the upgrade request with ``answer(key)`` (None: close without
    an answer), then keeps the connection open for ``hold`` seconds."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, answer, hold: float = 0.0):
        self.answer, self.hold = answer, hold
        self.stop_event = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self) -> int:
        return self.server_address[1]

    def stop(self):
        self.stop_event.set()
        self.shutdown()
        self.server_close()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        self.request.settimeout(5)
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        key = ""
        for line in head.decode("latin-1").split("\r\n"):
            if line.lower().startswith("sec-websocket-key:"):
                key = line.split(":", 1)[1].strip()
        answer = self.server.answer(key)
        if answer is not None:
            self.request.sendall(answer)
        self.server.stop_event.wait(self.server.hold)


def upgrade(key, *, protocol=SUBPROTOCOL, accept_value=None, status="101 Switching Protocols", upgrade="websocket"):
    lines = [f"HTTP/1.1 {status}", f"Upgrade: {upgrade}", "Connection: Upgrade",
             f"Sec-WebSocket-Accept: {accept_value or accept(key)}"]
    if protocol:
        lines.append(f"Sec-WebSocket-Protocol: {protocol}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# The reason is the last protocol's: a WebSocket upgrade the peer answers
# badly is followed by the HTTP protocols, and when the peer answers those
# with its upgrade answer too, that is what the login says.
SWITCHING = r"ControlOther: Switching Protocols$"
NON_CLEAN = r"CommunicationError: Cannot re-connect transport for HTTP due to non-clean close"


@pytest.mark.parametrize("answer, hold, reason", [
    (lambda k: None, 0, NON_CLEAN),  # cut off before any answer
    (lambda k: b"HTTP/1.1 101 Switch", 0, NON_CLEAN),  # cut off inside the status line
    (lambda k: upgrade(k)[:40], 0, SWITCHING),  # cut off inside the headers
    (lambda k: upgrade(k), 0, r"CommunicationError: Read failed for HTTP from transport 'TCP'"),  # right after
    (lambda k: b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 1, r"ControlOther: Forbidden$"),
    (lambda k: b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1, r"ControlOther: Not Found$"),
    (lambda k: b"HTTP/2 101 Switching Protocols\r\n\r\n", 1,
     r"ProtocolError: Bad received HTTP version \(HTTP/2 101 Switching Protocols\)"),
    (lambda k: upgrade(k, protocol=None), 1, SWITCHING),
    (lambda k: upgrade(k, protocol="other.token"), 1, SWITCHING),
    (lambda k: upgrade(k, accept_value=accept("x" * 24)), 1, SWITCHING),
    (lambda k: upgrade(k, upgrade="h2c"), 1, SWITCHING),
    (lambda k: upgrade(k) + b"\x89\x00", 1, r"ProtocolError: Received unsupported WebSocket opcode \(9\)"),  # a ping
    (lambda k: upgrade(k) + b"\x88\x00", 1,
     r"CommunicationError: WebSocket transport disconnected by peer"),  # a close
    (lambda k: upgrade(k) + b"\x00\x01x", 1,
     r"ProtocolError: Received unexpected WebSocket continuation frame"),  # nothing to continue
    (lambda k: upgrade(k) + b"\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 1,
     r"ProtocolError: Bad first four bytes of WebSocket length"),  # a length past 32 bits
    (lambda k: b"HTTP/1.1 101 " + b"x" * 20000, 1,
     r"ProtocolError: Read into HTTP failed due to no space"),  # a head that never ends
    (lambda k: None, 10, r"Timeout: mqClient_session_connect"),  # no answer: the connect time limit ends it
], ids=["no_answer", "cut_status_line", "cut_headers", "cut_after_upgrade", "status_403", "status_404",
        "bad_version", "no_protocol", "other_protocol", "wrong_accept", "bad_upgrade", "ping", "close",
        "stray_continuation", "huge_length", "oversized_head", "stalled"])
def test_a_bad_websocket_peer_fails_the_login(router, site_env, home, api_account, logs, answer, hold,
                                              reason):
    peer = Scripted(answer, hold)
    try:
        router.serve_site_config(router.site_config(host=f"ws://127.0.0.1:{peer.port}"))
        login_refused(api_account, logs, reason, f"ws://127.0.0.1:{peer.port}")
    finally:
        peer.stop()
