"""Server side of DMF over WebSocket: the upgrade handshake and binary
frames (one DMF write per frame from the client, possibly fragmented)."""

from __future__ import annotations

import base64
import hashlib

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WebSocketError(ValueError):
    pass


class PeerClosed(Exception):
    pass


def accept_value(key: str) -> str:
    return base64.b64encode(hashlib.sha1(key.encode() + _GUID).digest()).decode()


def parse_upgrade(head: bytes) -> tuple[str, str, dict[str, str]]:
    """(path, key, headers) of a valid upgrade request head, else WebSocketError."""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or parts[0] != "GET" or not parts[2].startswith("HTTP/1."):
        raise WebSocketError(f"bad request line {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if headers.get("upgrade", "").lower() != "websocket":
        raise WebSocketError("no Upgrade: websocket")
    key = headers.get("sec-websocket-key", "")
    if len(key) != 24:
        raise WebSocketError(f"Sec-WebSocket-Key of length {len(key)}")
    if not headers.get("sec-websocket-protocol"):
        raise WebSocketError("no Sec-WebSocket-Protocol")
    return parts[1], key, headers


def upgrade_response(key: str, protocol: str) -> bytes:
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept_value(key)}\r\nSec-WebSocket-Protocol: {protocol}\r\n\r\n").encode()


def frame(payload: bytes, opcode: int = 2, mask_key: bytes | None = None, fin: bool = True) -> bytes:
    n = len(payload)
    mask_bit = 0x80 if mask_key is not None else 0
    first = (0x80 if fin else 0) | opcode
    if n <= 125:
        head = bytes([first, mask_bit | n])
    elif n <= 0xFFFF:
        head = bytes([first, mask_bit | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, mask_bit | 127]) + n.to_bytes(8, "big")
    if mask_key is None:
        return head + payload
    return head + mask_key + bytes(b ^ mask_key[i % 4] for i, b in enumerate(payload))


def fragmented(payload: bytes, piece: int, mask_key: bytes | None = None) -> bytes:
    """One binary message in fragments of ``piece`` bytes: a binary frame
    without its final bit, then continuation frames, the last one final."""
    parts = [payload[i:i + piece] for i in range(0, len(payload), piece)] or [b""]
    return b"".join(frame(p, 2 if i == 0 else 0, mask_key, fin=i == len(parts) - 1) for i, p in enumerate(parts))


CLOSE_FRAME = b"\x88\x00"


class FrameDecoder:
    """Turns received frame bytes back into the DMF byte stream."""

    def __init__(self):
        self._buf = bytearray()
        self._fragmented = False

    def feed(self, data: bytes) -> bytes:
        self._buf += data
        out = bytearray()
        while True:
            b = self._buf
            if len(b) < 2:
                break
            fin, opcode, masked, n = b[0] & 0x80, b[0] & 0x0F, b[1] & 0x80, b[1] & 0x7F
            pos = 2
            if n == 126:
                if len(b) < 4:
                    break
                n, pos = int.from_bytes(b[2:4], "big"), 4
            elif n == 127:
                if len(b) < 10:
                    break
                if any(b[2:6]):
                    raise WebSocketError("64-bit frame length with a non-zero upper half")
                n, pos = int.from_bytes(b[2:10], "big"), 10
            key = b""
            if masked:
                if len(b) < pos + 4:
                    break
                key, pos = bytes(b[pos:pos + 4]), pos + 4
            if len(b) < pos + n:
                break
            payload = bytes(b[pos:pos + n])
            del b[:pos + n]
            if key:
                payload = bytes(x ^ key[i % 4] for i, x in enumerate(payload))
            if opcode == 8:
                raise PeerClosed()
            if opcode == 2:
                if self._fragmented:
                    raise WebSocketError("binary frame where a continuation was expected")
            elif opcode == 0:
                if not self._fragmented:
                    raise WebSocketError("unexpected continuation frame")
            else:
                raise WebSocketError(f"unsupported opcode {opcode}")
            self._fragmented = not fin
            out += payload
        return bytes(out)
