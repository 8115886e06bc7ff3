"""The fastest stream reader of plain Python we could write, the baseline a
program without the library would start from: one blocking socket read
into a buffer that a `memoryview` frames, both lengths of a frame read at
once, each frame's header parameters walked only when its header differs
from the one before (compared in place: a stream's frames share one), and each attachment of the stream's topic decoded by msgspec
into a Struct of the tick (its texts, decimals included, as `str`, the
cheapest form).

It logs in with the local router's test client and then takes the socket
over: the stream starts only after the subscription that it sends itself.
"""

from __future__ import annotations

import asyncio
import os
import socket
import struct
import time

import msgspec

from localrouter import dmf
from localrouter.client import TestClient

P_TOPIC, P_CONTENTS = dmf.P_TOPIC, dmf.P_CONTENTS
ATTACHMENT = dmf.CONTENT_ATTACHMENT


def layout(hdr: memoryview) -> tuple[bytes, int, int] | None:
    """(topic, attachment offset within the payload, attachment size) from
    a version 3 header's parameters; None for a frame without either."""
    pos, end = 12, len(hdr)
    topic = contents = None
    while pos < end:
        m = hdr[pos]
        if m & 0x3F == 0:
            break
        if m & 0x20:  # lightweight: type and size in the type byte
            pos += 1 + (m & 0x03)
            continue
        plen = hdr[pos + 1]
        vstart = pos + 2
        if plen == 0:
            plen = int.from_bytes(hdr[pos + 2:pos + 6], "big")
            vstart = pos + 6
        ptype = m & 0x1F
        if ptype == P_TOPIC:
            topic = bytes(hdr[vstart:pos + plen - 1])
        elif ptype == P_CONTENTS:
            contents = bytes(hdr[vstart:pos + plen])
        pos += plen
    if topic is None or contents is None:
        return None
    i = off = 0
    while i + 1 < len(contents):
        e = contents[i]
        n = (e & 0x0F) - 1
        size = int.from_bytes(contents[i + 1:i + 1 + n], "big")
        if e >> 4 == ATTACHMENT:
            return topic, off, size
        i += 1 + n
        off += size
    return None


def take_socket(host: str, port: int) -> socket.socket:
    """A plain session logged in at the peer, as a blocking socket."""
    async def login() -> int:
        c = TestClient()
        await c.connect(host, port, compressed=False)
        await c.login("velvona", "localrouter-password", "velvona", "py-reader")
        c._reader_task.cancel()  # the reading is ours from here on
        try:
            await c._reader_task
        except asyncio.CancelledError:
            pass
        fd = os.dup(c.writer.get_extra_info("socket").fileno())
        c.writer.transport.abort()
        return fd
    sock = socket.socket(fileno=asyncio.run(login()))
    sock.setblocking(True)
    return sock


def read_frames(sock, want: bytes, decode, seconds: float, warm: float) -> dict:
    """Ticks of topic `want` that `decode` took per second over `seconds`,
    after `warm`, read from the blocking socket `sock` (anything with
    `recv_into`). A frame's two lengths come from one `unpack_from`, and
    its header is compared in place with the one before (`startswith` at
    its offset, no slice made); its topic and attachment are looked up only
    when it differs."""
    buf = bytearray(1 << 20)
    mv = memoryview(buf)
    lengths = struct.Struct(">II").unpack_from
    same = buf.startswith
    have = n = 0
    last_hdr = b""
    last_len = -1
    at = end = 0  # the attachment's start and end from its frame's start
    hit = False  # the frames of this header carry `want`
    recv_into = sock.recv_into
    start = time.perf_counter()
    mark = None
    while True:
        got = recv_into(mv[have:])
        if not got:
            break
        have += got
        pos = 0
        last_start = have - 12
        while pos <= last_start:
            hlen, mlen = lengths(buf, pos + 4)
            nxt = pos + mlen
            if nxt > have:
                break
            if hlen != last_len or not same(last_hdr, pos):
                last_hdr, last_len = bytes(mv[pos:pos + hlen]), hlen
                found = layout(mv[pos:pos + hlen])
                hit = found is not None and found[0] == want
                if hit:
                    at = hlen + found[1]
                    end = at + found[2]
            if hit:
                decode(mv[pos + at:pos + end])
                n += 1
            pos = nxt
        if pos:
            mv[:have - pos] = mv[pos:have]
            have -= pos
        t = time.perf_counter()
        if mark is None and t - start >= warm:
            mark = (n, t)
        elif mark is not None and t - mark[1] >= seconds:
            break
    return {"rate": (n - mark[0]) / (time.perf_counter() - mark[1]), "cpu": {}}


def read_stream(host: str, port: int, pattern: str, topic: str, struct_type, seconds: float,
                warm: float) -> dict:
    """Ticks of `topic` decoded per second over `seconds`, after `warm`."""
    sock = take_socket(host, port)
    try:
        sock.sendall(dmf.build_smp(pattern, True, 1))
        return read_frames(sock, topic.encode(), msgspec.msgpack.Decoder(struct_type).decode, seconds, warm)
    finally:
        sock.close()
