"""Server side of DMF over HTTP: the router's transport sessions.

A client creates a transport session with one POST and gets its id and a
router tag back; then it posts each DMF write as the body of a data POST
(answered by an acknowledgement) and keeps one data token outstanding on a
second connection. A token of type 5 is answered once the router has bytes
for the client (long polling); a token of type 6 is answered by a chunked
response that stays open and carries the bytes as they come (streaming).
A WebSocket upgrade on the same port is served as on the WebSocket
listener. A request is tied to its transport session by the id in its
body alone, never by the connection it came on: a client may move its
connections between its transmit and receive side, or between its
transport sessions, whenever no request is outstanding on them. The messaging session behind a transport session is an ordinary
router session; its reader and writer are the ones below.

Every body begins with a transport-session message: the bytes 03 94 00 01
(router to client 03 14 00 01), the header length (12) and the total
length, both 32-bit big-endian, then the body: type, body length, the
8-byte session id (and for a create answer the router tag's length and
bytes), then the DMF payload of data messages.
"""

from __future__ import annotations

import asyncio
import itertools
import logging
import os

log = logging.getLogger("localrouter")

CREATE, CREATED, DESTROY, DESTROYED, DATA, TOKEN, STREAM_TOKEN = range(7)
UNBOUNDED = 0xFFFFFFFF
HEAD_LIMIT = 16384
POLL_SECONDS = 20.0
# A transport session none of whose connections is open for this long has
# lost its client (HTTP/1.0 clients reconnect for every request).
ORPHAN_SECONDS = 2.0

PROTOCOLS = ("WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY")


class HttpTransportError(ValueError):
    pass


def message(kind: int, ts_id: int, extra: bytes = b"", payload: bytes = b"", total: int | None = None) -> bytes:
    """A router-to-client transport-session message."""
    body = bytes([kind, 10 + len(extra)]) + ts_id.to_bytes(8, "big") + extra
    if total is None:
        total = 12 + len(body) + len(payload)
    return b"\x03\x14\x00\x01" + (12).to_bytes(4, "big") + total.to_bytes(4, "big") + body + payload


def parse_message(data: bytes) -> tuple[int, int, bytes]:
    """(type, session id, payload) of a client's transport-session message."""
    if len(data) < 22:
        raise HttpTransportError(f"transport-session message of {len(data)} bytes")
    if data[0] & 7 != 3 or data[1] & 0x3F != 20:
        raise HttpTransportError(f"bad transport-session message start {data[:2].hex()}")
    header = int.from_bytes(data[4:8], "big")
    total = int.from_bytes(data[8:12], "big")
    if header < 12 or total != len(data) or header + 10 > len(data):
        raise HttpTransportError(f"transport-session sizes: header {header}, total {total}, body {len(data)}")
    kind, body_len = data[header] & 0x7F, data[header + 1]
    if body_len < 10 or header + body_len > len(data):
        raise HttpTransportError(f"transport-session body length {body_len}")
    ts_id = int.from_bytes(data[header + 2:header + 10], "big")
    return kind, ts_id, bytes(data[header + body_len:])


def response(status: str, body: bytes = b"", close: bool = False) -> bytes:
    head = f"HTTP/1.1 {status}\r\nContent-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n"
    if close:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + body


class _Writer:
    """The writer a router session writes its DMF bytes to: they wait here
    for the client's next token."""

    def __init__(self, ts: TransportSession):
        self._ts = ts
        self.transport = self

    def write(self, data: bytes) -> None:
        if not self._ts.ended:
            self._ts.out += data
            self._ts.ready.set()

    async def drain(self) -> None:
        return None

    def abort(self) -> None:
        self._ts.end()

    def close(self) -> None:
        self._ts.end()

    async def wait_closed(self) -> None:
        return None

    def is_closing(self) -> bool:
        return self._ts.ended

    def get_extra_info(self, name: str, default=None):
        if name == "peername":
            return self._ts.peer
        if name == "web_protocol":
            return self._ts.protocol
        return default


class TransportSession:
    def __init__(self, listener: HttpListener, ts_id: int, tag: str, peer):
        self.listener = listener
        self.id = ts_id
        self.tag = tag
        self.peer = peer
        self.reader = asyncio.StreamReader()
        self.writer = _Writer(self)
        self.out = bytearray()
        self.ready = asyncio.Event()
        self.ended = False
        self.protocol = "HTTP"  # the receive side's protocol once its first token came
        self.task: asyncio.Task | None = None
        self.connections = 0
        self._orphan: asyncio.TimerHandle | None = None

    def attach(self) -> None:
        self.connections += 1
        if self._orphan is not None:
            self._orphan.cancel()
            self._orphan = None

    def detach(self) -> None:
        self.connections -= 1
        if self.connections == 0 and not self.ended:
            self._orphan = asyncio.get_running_loop().call_later(ORPHAN_SECONDS, self.end)

    def take(self) -> bytes:
        data, self.out = bytes(self.out), bytearray()
        self.ready.clear()
        return data

    def end(self) -> None:
        if not self.ended:
            self.ended = True
            self.reader.feed_eof()
            self.ready.set()
            self.listener.sessions.pop(self.id, None)


class HttpListener:
    """One port that serves transport sessions (and WebSocket upgrades) for
    a router. ``refuse`` names protocols answered with an error status,
    ``stall`` protocols whose first request is never answered.
    ``ack_delay`` holds the acknowledgement of every data POST for that
    many seconds; ``destroy_delay`` holds the end of a destroyed transport
    session and its answer as long, and None never answers a destroy (the
    transport session then ends with its connections)."""

    _conn_ids = itertools.count(1)

    def __init__(self, router, tls: bool = False, refuse=(), stall=(), ack_delay: float = 0.0,
                 destroy_delay: float | None = 0.0):
        for name in (*refuse, *stall):
            if name not in PROTOCOLS:
                raise ValueError(f"unknown web transport protocol {name!r}")
        self.router = router
        self.tls = tls
        self.refuse = set(refuse)
        self.stall = set(stall)
        self.ack_delay = ack_delay
        self.destroy_delay = destroy_delay
        self.sessions: dict[int, TransportSession] = {}

    def _event(self, *e) -> None:
        self.router.events.append(e)

    async def serve(self, reader: asyncio.StreamReader, writer) -> None:
        router = self.router
        if router.stopped:
            writer.transport.abort()
            return
        conn = next(self._conn_ids)
        attached: set[TransportSession] = set()
        try:
            while not router.stopped:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except asyncio.IncompleteReadError:
                    return
                except asyncio.LimitOverrunError:
                    writer.write(response("431 Request Header Fields Too Large", close=True))
                    return
                lines = head.decode("latin-1").split("\r\n")
                parts = lines[0].split(" ")
                if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
                    writer.write(response("400 Bad Request", close=True))
                    return
                method, path, version = parts
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name:
                        headers[name.strip().lower()] = value.strip()
                if method == "GET" and headers.get("upgrade", "").lower() == "websocket":
                    await self._websocket(conn, reader, writer, head)
                    return
                if method != "POST" or not headers.get("content-length", "").isdigit():
                    writer.write(response("400 Bad Request", close=True))
                    return
                length = int(headers["content-length"])
                if length > router.max_message_size + 64:
                    writer.write(response("413 Payload Too Large", close=True))
                    return
                body = await reader.readexactly(length)
                keep = await self._request(conn, reader, writer, path, body, version == "HTTP/1.0", attached)
                await writer.drain()
                if not keep or version == "HTTP/1.0":
                    return
        except HttpTransportError as e:
            log.warning("http connection %d: %s; closing", conn, e)
            self._event("protocol_error", 0, f"http: {e}")
            writer.write(response("400 Bad Request", close=True))
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            pass
        finally:
            for ts in attached:
                ts.detach()
            try:
                writer.close()
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass

    async def _websocket(self, conn: int, reader, writer, head: bytes) -> None:
        self._event("http_websocket", conn)
        if "WS_BINARY" in self.refuse:
            writer.write(response("404 Not Found", close=True))
            return
        if "WS_BINARY" in self.stall:
            await reader.read()
            return
        await self.router._serve(reader, writer, False, tls=self.tls, ws=True, head=head)

    async def _request(self, conn: int, reader, writer, path: str, body: bytes, http10: bool,
                       attached: set) -> bool:
        """Answers one POST; False when the connection is to close."""
        kind, ts_id, payload = parse_message(body)
        self._event("http_post", ts_id, kind, len(payload), path, conn)
        if kind == CREATE:
            ts_id = int.from_bytes(os.urandom(8), "big") or 1
            tag = f"?ts={ts_id:016x}"
            ts = TransportSession(self, ts_id, tag, writer.get_extra_info("peername"))
            self.sessions[ts_id] = ts
            ts.attach()
            attached.add(ts)
            ts.task = asyncio.ensure_future(self.router._serve(ts.reader, ts.writer, False, tls=self.tls))
            tag_bytes = tag.encode()
            writer.write(response("200 OK", message(CREATED, ts_id, bytes([len(tag_bytes)]) + tag_bytes)))
            return True
        ts = self.sessions.get(ts_id)
        if ts is None:
            writer.write(response("400 Transport session not found"))
            return True
        if not path.endswith(ts.tag):
            raise HttpTransportError(f"request for transport session {ts_id:x} without its tag: {path!r}")
        if ts not in attached:
            ts.attach()
            attached.add(ts)
        if kind == DATA:
            ts.reader.feed_data(payload)
            if self.ack_delay:
                await asyncio.sleep(self.ack_delay)
            writer.write(response("200 OK", message(TOKEN, ts_id)))
            return True
        if kind == DESTROY:
            self._event("http_destroy", ts_id, conn)
            if self.destroy_delay is None:
                await reader.read()
                return False
            if self.destroy_delay:
                await asyncio.sleep(self.destroy_delay)
            ts.end()
            self._event("http_destroyed", ts_id)
            writer.write(response("200 OK", message(DESTROYED, ts_id)))
            return True
        if kind == TOKEN:
            return await self._poll(ts, reader, writer)
        if kind == STREAM_TOKEN:
            return await self._stream(ts, reader, writer, http10)
        raise HttpTransportError(f"unexpected transport-session message type {kind}")

    async def _until_data(self, ts: TransportSession, reader) -> bool:
        """Waits for bytes for the client; False when the client went away
        meanwhile (which ends the transport session)."""
        gone = asyncio.ensure_future(reader.read(1))
        ready = asyncio.ensure_future(ts.ready.wait())
        try:
            done, _ = await asyncio.wait({gone, ready}, timeout=POLL_SECONDS, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for f in (gone, ready):
                f.cancel()
            # The reader serves one waiter at a time: the cancelled read
            # must be gone before the next request is read.
            await asyncio.gather(gone, ready, return_exceptions=True)
        if gone in done and not ready.done():
            ts.end()
            return False
        return True

    async def _poll(self, ts: TransportSession, reader, writer) -> bool:
        if "HTTP_BINARY" in self.refuse or "HTTP_BINARY" in self.stall:
            return await self._not_served("HTTP_BINARY", reader, writer)
        ts.protocol = "HTTP_BINARY"
        if not ts.out and not ts.ended and not await self._until_data(ts, reader):
            return False
        if ts.ended and not ts.out:
            writer.write(response("200 OK", message(DESTROYED, ts.id)))
            return True
        writer.write(response("200 OK", message(DATA, ts.id, payload=ts.take())))
        return True

    async def _stream(self, ts: TransportSession, reader, writer, http10: bool) -> bool:
        if "HTTP_BINARY_STREAMING" in self.refuse or "HTTP_BINARY_STREAMING" in self.stall:
            return await self._not_served("HTTP_BINARY_STREAMING", reader, writer)
        ts.protocol = "HTTP_BINARY_STREAMING"
        if ts.ended:
            writer.write(response("200 OK", message(DESTROYED, ts.id)))
            return True
        first = message(DATA, ts.id, payload=ts.take(), total=UNBOUNDED)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + f"{len(first):x}\r\n".encode() + first + b"\r\n")
        await writer.drain()
        while not ts.ended:
            if not ts.out and not await self._until_data(ts, reader):
                return False
            data = ts.take()
            if data:
                writer.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                await writer.drain()
            if http10:
                break
        writer.write(b"0\r\n\r\n")
        return True

    async def _not_served(self, name: str, reader, writer) -> bool:
        """A refused protocol's token gets an error status; a stalled one
        no answer until the client goes."""
        if name in self.refuse:
            self._event("http_refused", name)
            writer.write(response("501 Not Implemented"))
            return True
        await reader.read()
        return False


async def listen(router, host: str, ssl_context=None, refuse=(), stall=(), ack_delay: float = 0.0,
                 destroy_delay: float | None = 0.0) -> int:
    """Starts an HTTP listener for ``router``; it closes when the router stops."""
    listener = HttpListener(router, tls=ssl_context is not None, refuse=refuse, stall=stall, ack_delay=ack_delay,
                            destroy_delay=destroy_delay)
    srv = await asyncio.start_server(listener.serve, host, 0, ssl=ssl_context, limit=HEAD_LIMIT)
    router.servers.append(srv)
    return srv.sockets[0].getsockname()[1]
