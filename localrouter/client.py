"""A small messaging client built on the router's own codec, for testing the
router without the library's client.  asyncio; one instance per connection.
"""

from __future__ import annotations

import asyncio
import base64
import itertools
import os
import zlib

import msgpack

from . import dmf, websocket
from .packing import packb


class ClientError(Exception):
    pass


class TestClient:
    __test__ = False  # not a pytest test class

    def __init__(self):
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None
        self.parser = dmf.StreamParser()
        self._deflate = None
        self._inflate = None
        self.login_result: dmf.LoginResult | None = None
        self.p2p_topic = ""
        self.messages: asyncio.Queue[dmf.Message] = asyncio.Queue()  # data messages that are not replies
        self.keepalives: asyncio.Queue[dmf.Message] = asyncio.Queue()
        self._control: asyncio.Queue[dmf.Message] = asyncio.Queue()  # client-control and SMP answers
        self._pending: dict[str, asyncio.Future] = {}
        self.unmatched_replies: list[dmf.Message] = []
        self._tags = itertools.count(1)
        self._ids = itertools.count(0)
        self._reader_task: asyncio.Task | None = None
        self.closed = asyncio.Event()
        self.tls = False
        self.compress_after_login = False
        self._ws: websocket.FrameDecoder | None = None
        self._ws_mask = False
        self.ws_response = ""

    async def connect(self, host: str, port: int, compressed: bool = False, ssl_context=None,
                      ws: bool = False, ws_mask: bool = False, ws_protocol: str = "dmf.test") -> None:
        """Over TLS (``ssl_context`` given) ``compressed`` asks to compress
        inside TLS, which starts after the login; otherwise it compresses from
        the first byte.  ``ws`` runs the session over a WebSocket upgrade."""
        self.reader, self.writer = await asyncio.open_connection(host, port, ssl=ssl_context)
        if ws:
            key = base64.b64encode(os.urandom(16)).decode()
            self.writer.write((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                               f"Sec-WebSocket-Protocol: {ws_protocol}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            head = (await self.reader.readuntil(b"\r\n\r\n")).decode("latin-1")
            self.ws_response = head
            if not head.startswith("HTTP/1.1 101") or websocket.accept_value(key) not in head:
                raise ClientError(f"WebSocket upgrade refused: {head.splitlines()[0]}")
            self._ws = websocket.FrameDecoder()
            self._ws_mask = ws_mask
        self.tls = ssl_context is not None
        self.compress_after_login = compressed and self.tls
        if compressed and not self.tls:
            self._start_compression()
        self._reader_task = asyncio.get_running_loop().create_task(self._read_loop())

    def _start_compression(self) -> None:
        # Same stream parameters as the library's compressed transport.
        self._deflate = zlib.compressobj(5, zlib.DEFLATED, -13, 6)
        self._inflate = zlib.decompressobj(-15)

    async def close(self) -> None:
        if self.writer is not None:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except (ConnectionError, OSError):
                pass
        if self._reader_task is not None:
            self._reader_task.cancel()
            try:
                await self._reader_task
            except (asyncio.CancelledError, Exception):
                pass

    async def send_raw(self, frame: bytes) -> None:
        data = frame
        if self._deflate is not None:
            data = self._deflate.compress(frame) + self._deflate.flush(zlib.Z_SYNC_FLUSH)
        if self._ws is not None:
            data = websocket.frame(data, mask_key=os.urandom(4) if self._ws_mask else None)
        self.writer.write(data)
        await self.writer.drain()

    async def _read_loop(self) -> None:
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                if self._ws is not None:
                    data = self._ws.feed(data)
                if self._inflate is not None:
                    data = self._inflate.decompress(data)
                for msg in self.parser.feed(data):
                    self._dispatch(msg)
        except (ConnectionError, OSError, dmf.DmfError, websocket.WebSocketError, websocket.PeerClosed):
            pass
        finally:
            self.closed.set()
            for fut in self._pending.values():
                if not fut.done():
                    fut.set_exception(ClientError("connection closed"))

    def _dispatch(self, msg: dmf.Message) -> None:
        if msg.protocol == dmf.PROTO_KEEPALIVE:
            self.keepalives.put_nowait(msg)
        elif msg.protocol in (dmf.PROTO_CLIENTCTL, dmf.PROTO_SMP):
            if (msg.protocol == dmf.PROTO_CLIENTCTL and msg.response_code == 200
                    and self.compress_after_login and self._inflate is None):
                # The router compresses from its first byte after this answer.
                self._start_compression()
            self._control.put_nowait(msg)
        elif msg.is_reply:
            fut = self._pending.pop(msg.correlation_id, None)
            if fut is None or fut.done():
                self.unmatched_replies.append(msg)
            else:
                fut.set_result(msg)
        else:
            self.messages.put_nowait(msg)

    async def _next_control(self, timeout: float) -> dmf.Message:
        return await self._get(self._control, timeout)

    async def _get(self, queue: asyncio.Queue, timeout: float):
        """The next item of ``queue``; ClientError as soon as the connection
        is closed with the queue empty, TimeoutError after ``timeout``."""
        if not queue.empty():
            return queue.get_nowait()
        getter = asyncio.ensure_future(queue.get())
        closed = asyncio.ensure_future(self.closed.wait())
        try:
            done, _ = await asyncio.wait({getter, closed}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        finally:
            closed.cancel()
        if getter in done:
            return getter.result()
        getter.cancel()
        if closed in done:
            raise ClientError("connection closed")
        raise asyncio.TimeoutError()

    # -- operations -----------------------------------------------------

    async def login(self, username: str, password: str, vpn: str, client_name: str = "",
                    timeout: float = 5.0, transport: bytes | None = None) -> dmf.LoginResult:
        """``transport``: the login's transport parameter (a shared-memory request)."""
        await self.send_raw(dmf.build_login_request(
            username=username, password=password, vpn=vpn, client_name=client_name,
            ssl_downgrade=2 if self.compress_after_login else None, transport=transport))
        msg = await self._next_control(timeout)
        if msg.protocol != dmf.PROTO_CLIENTCTL:
            raise ClientError(f"unexpected protocol {msg.protocol} in answer to the login")
        self.login_result = dmf.parse_login_result(msg)
        if self.login_result.code == 200:
            self.p2p_topic = self.login_result.p2p_topic
        return self.login_result

    async def rename(self, client_name: str, timeout: float = 5.0) -> dmf.LoginResult:
        """Sends a client-control update with a new client name; the inbox
        follows the router's answer."""
        await self.send_raw(dmf.build_client_update(client_name))
        msg = await self._next_control(timeout)
        if msg.protocol != dmf.PROTO_CLIENTCTL:
            raise ClientError(f"unexpected protocol {msg.protocol} in answer to the update")
        res = dmf.parse_login_result(msg)
        if res.code == 200 and res.p2p_topic:
            self.p2p_topic = res.p2p_topic
        return res

    async def subscribe(self, topic: str, add: bool = True, timeout: float = 5.0) -> tuple[int, str]:
        """Sends a tagged subscription request and returns the router's (code, text)."""
        tag = next(self._tags)
        await self.send_raw(dmf.build_smp(topic, add, tag))
        while True:
            msg = await self._next_control(timeout)
            if msg.protocol == dmf.PROTO_SMP and msg.corr_tag == tag:
                return msg.response_code, msg.response_text

    async def unsubscribe(self, topic: str, timeout: float = 5.0) -> tuple[int, str]:
        return await self.subscribe(topic, add=False, timeout=timeout)

    async def subscribe_inbox(self, timeout: float = 5.0) -> tuple[int, str]:
        return await self.subscribe(self.p2p_topic + "/>", timeout=timeout)

    def next_request_id(self) -> str:
        return f"c{next(self._ids)}"

    async def request(self, topic: str, payload, timeout: float = 5.0, correlation_id: str | None = None,
                      reply_to: str | None = None) -> dmf.Message:
        """Sends a Deliver-To-One MessagePack request and waits for its reply."""
        ci = correlation_id or self.next_request_id()
        body = payload if isinstance(payload, bytes) else packb(payload)
        fut = asyncio.get_running_loop().create_future()
        self._pending[ci] = fut
        await self.send_raw(dmf.build_data_message(topic, body, user_props={"ct": "msgpack"},
                                                   correlation_id=ci, reply_to=reply_to or self.p2p_topic,
                                                   dto=True, priority=4))
        try:
            return await asyncio.wait_for(fut, timeout)
        finally:
            self._pending.pop(ci, None)

    async def publish(self, topic: str, attachment: bytes, user_props: dict | None = None,
                      dto: bool = False) -> None:
        await self.send_raw(dmf.build_data_message(topic, attachment, user_props=user_props, dto=dto))

    async def next_message(self, timeout: float = 5.0) -> dmf.Message:
        return await self._get(self.messages, timeout)

    async def keepalive(self, timeout: float = 5.0) -> dmf.Message:
        await self.send_raw(dmf.KEEPALIVE_V3)
        return await self._get(self.keepalives, timeout)


def reply_envelope(msg: dmf.Message):
    return msgpack.unpackb(msg.attachment, strict_map_key=False)
