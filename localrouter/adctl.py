"""The assured-delivery control payload: its two header forms and its
parameters, read the same way for guaranteed publishing and for the
consumer endpoints."""

from __future__ import annotations

from . import dmf


def parse(payload: bytes) -> tuple[int, int, dict[int, list[bytes]]]:
    """(version, message type, the values of each parameter type in order)
    of a control payload; a malformed one raises dmf.SkipMessage."""
    if len(payload) < 3:
        raise dmf.SkipMessage(f"control payload of {len(payload)} bytes")
    version = payload[0] & 0x3F
    if version >= 3:
        if len(payload) < 6:
            raise dmf.SkipMessage("short control header")
        mtype, length, pos = payload[1], int.from_bytes(payload[2:6], "big"), 6
    else:
        # Versions 1-2 count the length in 4-byte words.
        mtype = payload[1] >> 4
        length = (((payload[1] & 0x0F) << 8) | payload[2]) * 4
        pos = 3
    if length != len(payload):
        raise dmf.SkipMessage(f"control length {length} for {len(payload)} bytes")
    params: dict[int, list[bytes]] = {}
    while pos < len(payload):
        ptype = payload[pos] & 0x3F
        if ptype == 0:
            break  # padding
        if pos + 2 > len(payload):
            raise dmf.SkipMessage("truncated control parameter")
        plen, vstart = payload[pos + 1], pos + 2
        if plen == 0:
            plen, vstart = int.from_bytes(payload[pos + 2:pos + 6], "big"), pos + 6
        if plen < vstart - pos or pos + plen > len(payload):
            raise dmf.SkipMessage(f"control parameter {ptype} of size {plen}")
        params.setdefault(ptype, []).append(bytes(payload[vstart:pos + plen]))
        pos += plen
    return version, mtype, params


def parse_last(payload: bytes) -> tuple[int, int, dict[int, bytes]]:
    """(version, message type, the last value of each parameter type)."""
    version, mtype, params = parse(payload)
    return version, mtype, {t: v[-1] for t, v in params.items()}


def build(version: int, mtype: int, params: bytes) -> bytes:
    """A control payload of encoded parameters in the header form of
    `version` (versions 1-2 pad to whole words)."""
    if version >= 3:
        return bytes([version, mtype]) + (len(params) + 6).to_bytes(4, "big") + params
    body = params + b"\x00" * (-(len(params) + 3) % 4)
    words = (len(body) + 3) // 4
    return bytes([version, (mtype << 4) | ((words >> 8) & 0x0F), words & 0xFF]) + body


def msg_type(payload: bytes) -> int | None:
    """The message type of a control payload, or None when it is malformed."""
    try:
        return parse(payload)[1]
    except dmf.SkipMessage:
        return None
