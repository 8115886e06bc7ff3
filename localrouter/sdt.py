"""Structured data: the self-describing maps and streams carried in message
metadata (header map, user property map) and in structured attachments.

Each field is a TLV: one type byte ``(wire type << 2) | (length bytes - 1)``,
a big-endian length of 1 to 4 bytes that counts the whole field (type byte,
length bytes and value), then the value.  Maps and streams always use the
4-byte length (type bytes 0x2B and 0x2F); a map entry is a string field
holding the name (with its NUL) followed by the value field.

Python values map onto wire types as follows when encoding: None -> null,
bool -> boolean, int -> signed 64-bit (or unsigned 64-bit above the signed
range), float -> double, str -> string, bytes -> byte array,
``Destination`` -> destination, dict -> map, list/tuple -> stream.  Decoding
gives the same Python types back (all integer widths become int).
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

WT_NULL = 0
WT_BOOL = 1
WT_INT = 2
WT_UINT = 3
WT_FLOAT = 4
WT_CHAR = 5
WT_BYTES = 6
WT_STRING = 7
WT_DEST = 8
WT_DMF = 9
WT_MAP = 10
WT_STREAM = 11

DEST_TOPIC = 0
DEST_QUEUE = 1


class StructuredDataError(ValueError):
    pass


@dataclass(frozen=True)
class Destination:
    name: str
    kind: int = DEST_TOPIC  # 0 topic, 1 queue


@dataclass(frozen=True)
class Unknown:
    """A field whose type byte this codec does not know; kept as raw bytes."""

    type_byte: int
    raw: bytes


def _tlv(wire_type: int, value: bytes) -> bytes:
    # The length counts the header too, so pick the smallest width that holds
    # header + value.
    for n in (1, 2, 3, 4):
        total = 1 + n + len(value)
        if total < (1 << (8 * n)):
            return bytes([(wire_type << 2) | (n - 1)]) + total.to_bytes(n, "big") + value
    raise StructuredDataError("field too large")


def _container(type_byte: int, body: bytes) -> bytes:
    return bytes([type_byte]) + (5 + len(body)).to_bytes(4, "big") + body


def encode_value(value) -> bytes:
    if value is None:
        return b"\x00\x02"
    if isinstance(value, bool):
        return b"\x04\x03" + (b"\x01" if value else b"\x00")
    if isinstance(value, int):
        if -(1 << 63) <= value < (1 << 63):
            return b"\x08\x0a" + struct.pack(">q", value)
        if value < (1 << 64):
            return b"\x0c\x0a" + struct.pack(">Q", value)
        raise StructuredDataError(f"integer {value} does not fit 64 bits")
    if isinstance(value, float):
        return b"\x10\x0a" + struct.pack(">d", value)
    if isinstance(value, str):
        raw = value.encode()
        if b"\x00" in raw:
            raise StructuredDataError("string holds a NUL")
        return _tlv(WT_STRING, raw + b"\x00")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return _tlv(WT_BYTES, bytes(value))
    if isinstance(value, Destination):
        return _tlv(WT_DEST, bytes([value.kind]) + value.name.encode() + b"\x00")
    if isinstance(value, dict):
        return encode_map(value)
    if isinstance(value, (list, tuple)):
        return encode_stream(value)
    if isinstance(value, Unknown):
        return value.raw
    raise StructuredDataError(f"cannot encode {type(value).__name__}")


def encode_map(fields: dict) -> bytes:
    body = b"".join(encode_value(str(k)) + encode_value(v) for k, v in fields.items())
    return _container(0x2B, body)


def encode_stream(items) -> bytes:
    return _container(0x2F, b"".join(encode_value(v) for v in items))


def _read_field(buf: bytes, pos: int, end: int) -> tuple[int, int, int]:
    """Returns (type byte, value start, field end)."""
    if end - pos < 2:
        raise StructuredDataError("truncated field")
    t = buf[pos]
    n = (t & 3) + 1
    if pos + 1 + n > end:
        raise StructuredDataError("truncated field length")
    total = int.from_bytes(buf[pos + 1:pos + 1 + n], "big")
    if total < 1 + n or pos + total > end:
        raise StructuredDataError(f"bad field length {total} at offset {pos}")
    return t, pos + 1 + n, pos + total


def _decode_value(buf: bytes, pos: int, end: int):
    t, vstart, fend = _read_field(buf, pos, end)
    value = buf[vstart:fend]
    wt = t >> 2
    if t == 0x2B:
        return decode_map(buf[pos:fend]), fend
    if t == 0x2F:
        return decode_stream(buf[pos:fend]), fend
    if wt == WT_NULL:
        return None, fend
    if wt == WT_BOOL:
        return bool(value and value[0]), fend
    if wt in (WT_INT, WT_UINT):
        if len(value) not in (0, 1, 2, 4, 8):
            raise StructuredDataError(f"bad integer width {len(value)}")
        return (int.from_bytes(value, "big", signed=(wt == WT_INT)) if value else 0), fend
    if wt == WT_FLOAT:
        if len(value) == 8:
            return struct.unpack(">d", value)[0], fend
        if len(value) == 4:
            return struct.unpack(">f", value)[0], fend
        return 0.0, fend
    if wt == WT_CHAR:
        return (chr(int.from_bytes(value, "big")) if value else "\x00"), fend
    if wt == WT_BYTES:
        return bytes(value), fend
    if wt == WT_STRING:
        if not value:
            return None, fend
        if value[-1] != 0 or b"\x00" in value[:-1]:
            raise StructuredDataError("malformed string field")
        return value[:-1].decode(), fend
    if wt == WT_DEST:
        if not value:
            return None, fend
        if len(value) < 2 or value[-1] != 0:
            raise StructuredDataError("malformed destination field")
        return Destination(value[1:-1].decode(), value[0]), fend
    return Unknown(t, bytes(buf[pos:fend])), fend


def _check_container(buf: bytes, type_byte: int) -> int:
    if len(buf) < 5 or buf[0] != type_byte:
        raise StructuredDataError("not a structured-data container")
    total = int.from_bytes(buf[1:5], "big")
    if total != len(buf):
        raise StructuredDataError(f"container length {total} does not match {len(buf)} bytes")
    return total


def decode_map(buf: bytes) -> dict:
    end = _check_container(buf, 0x2B)
    out = {}
    pos = 5
    while pos < end:
        name, pos = _decode_value(buf, pos, end)
        if not isinstance(name, str):
            raise StructuredDataError("map entry without a name")
        out[name], pos = _decode_value(buf, pos, end)
    return out


def decode_stream(buf: bytes) -> list:
    end = _check_container(buf, 0x2F)
    out = []
    pos = 5
    while pos < end:
        v, pos = _decode_value(buf, pos, end)
        out.append(v)
    return out
