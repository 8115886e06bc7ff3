"""The router's side of the DMF wire codec: framing, header parameters,
client control (login), subscription management, keep-alive, responses and
data messages with their binary metadata.

Written from the wire format alone so that the local router is an independent
peer for the messaging client.  All integers are big-endian.

A DMF message is a fixed header (version 3: 12 bytes, version 2: 8 bytes), a
run of header parameters up to the header length, then the payload.  Full
parameters are ``type byte, total length byte, value`` (length byte 0 selects
a 4-byte total length); lightweight parameters carry their type and value size
in the type byte alone.
"""

from __future__ import annotations

import base64
from dataclasses import dataclass, field

from . import sdt

PROTO_ADCTRL = 9
PROTO_KEEPALIVE = 11
PROTO_CLIENTCTL = 12
PROTO_DATA = 13
PROTO_SMP = 15
PROTO_DATA_ALT = 16
PROTO_TRANSACTION = 19

# Header byte 0 flag bits.
FLAG_DTO = 0x20

# Full header parameter types.
P_PUBLISHER_ID = 1
P_PUBLISHER_MSG_ID = 2
P_PRIORITY = 3
P_USER_DATA = 4
P_USERNAME = 6
P_PASSWORD = 7
P_RESPONSE = 8
P_ATTACHMENT_LENGTH = 12
P_DELIVER_MODE = 16
P_AD_MSG_ID = 17
P_AD_PREV_MSG_ID = 18
P_REDELIVERED = 19
P_AD_TTL_OLD = 20
P_CONTENTS = 22
P_AD_FLOW_ID = 23
P_TOPIC = 24
P_FLOW_REDELIVERED = 25
P_AD_TTL = 28
P_TOPIC_SEQ = 30
P_EXTENDED = 31

# Accepted value sizes of the full parameter types the parser knows, as
# (name, least, most); a size outside them makes the message malformed.  Any
# other type is unknown and follows the drop bits of its type byte.
_ANY = 1 << 32
FULL_PARAMS = {
    P_PUBLISHER_ID: ("publisher id", 4, 4),
    P_PUBLISHER_MSG_ID: ("publisher message id", 8, 8),
    P_PRIORITY: ("priority", 1, _ANY),  # the first byte counts
    P_USER_DATA: ("user data", 1, _ANY),
    P_USERNAME: ("user name", 0, _ANY),
    P_PASSWORD: ("password", 0, _ANY),
    P_RESPONSE: ("response", 4, _ANY),
    P_ATTACHMENT_LENGTH: ("attachment length", 0, 4),
    P_DELIVER_MODE: ("deliver mode", 1, 1),
    P_AD_MSG_ID: ("AD message id", 8, 8),
    P_AD_PREV_MSG_ID: ("AD previous message id", 8, 8),
    P_REDELIVERED: ("redelivered flag", 0, 0),
    P_AD_TTL_OLD: ("AD time to live (old form)", 4, 4),
    P_CONTENTS: ("contents summary", 0, _ANY),
    P_AD_FLOW_ID: ("AD flow id", 4, 4),
    P_TOPIC: ("topic", 2, _ANY),
    P_FLOW_REDELIVERED: ("flow redelivered flag", 0, 0),
    P_AD_TTL: ("AD time to live", 8, 8),
    P_TOPIC_SEQ: ("topic sequence number", 8, 8),
    P_EXTENDED: ("extended group", 0, _ANY),
}

# Type bits 6-7 of a parameter: 01 and 10 drop the message when the type is
# unknown; bit 7 is also the mark written on some known types.
def drops_when_unknown(type_byte: int) -> bool:
    return (type_byte >> 6) in (1, 2)


# Lightweight parameter types: type byte 0x20 | type << 2 | value length.
L_CORRELATION_TAG = 0
L_TOPIC_OFFSET = 1
L_QUEUE_OFFSET = 2
L_ACK_IMMEDIATELY = 3

# Sub-parameters of the extended group (12-bit types) with their accepted
# value sizes.  Sub-parameter byte 0: bit 7 = drop the message when the type
# is unknown, bits 4-6 the size code, bits 0-3 the type's high bits.
X_GSS_TOKEN = 40
X_AD_ACK_MSG_ID = 41
X_AD_SPOOLER_UNIQUE_ID = 44
X_AD_REPL_MATE_ACK_MSG_ID = 45
X_REDELIVERY_COUNT = 46
X_OAUTH2_ISSUER_ID = 47
X_OIDC_ID_TOKEN = 48
X_OAUTH2_ACCESS_TOKEN = 49
EXT_PARAMS = {
    X_GSS_TOKEN: ("GSS token", 0, _ANY),
    X_AD_ACK_MSG_ID: ("AD ack message id", 8, 8),
    X_AD_SPOOLER_UNIQUE_ID: ("AD spooler unique id", 8, 8),
    X_AD_REPL_MATE_ACK_MSG_ID: ("AD replication mate ack message id", 8, 8),
    X_REDELIVERY_COUNT: ("redelivery count", 4, 4),
    X_OAUTH2_ISSUER_ID: ("OAuth 2.0 issuer identifier", 0, _ANY),
    X_OIDC_ID_TOKEN: ("OIDC id token", 0, _ANY),
    X_OAUTH2_ACCESS_TOKEN: ("OAuth 2.0 access token", 0, _ANY),
}
X_SIZE_INVALID = 7

# Kinds of the contents-summary elements (element byte >> 4).
CONTENT_XML = 1
CONTENT_ATTACHMENT = 2
CONTENT_BINARY_META = 4

# Client-control payload parameter types.
# Client-control message types (byte 1 of the payload).
CC_MSG_LOGIN = 0
CC_MSG_UPDATE = 1

CC_VERSION = 0
CC_DATE = 1
CC_PLATFORM = 2
CC_USER_ID = 3
CC_APP_DESC = 4
CC_CLIENT_NAME = 5
CC_VPN = 6
CC_SUB_PRIORITY = 7
CC_P2P_TOPIC = 8
CC_CAPABILITIES = 9
CC_VROUTER_NAME = 10
CC_TRANSPORT = 11
CC_ROUTER_NAME = 12
CC_NO_LOCAL = 15
CC_AUTH_SCHEME = 17
CC_EXT_CAPABILITIES = 19
CC_SSL_DOWNGRADE = 21
CC_CLIENT_CAPS = 23
CC_KEEPALIVE_S = 24

# Router capability bits (index into the bitmap, most significant bit first).
CAP_COMPRESSION = 1
CAP_SUBSCRIPTION_MANAGER = 11
CAP_NO_LOCAL = 14
CAP_COMPRESSED_SSL = 21

# Capability items.
CAPITEM_MAX_GUARANTEED_SIZE = 2
CAPITEM_MAX_DIRECT_SIZE = 3

KEEPALIVE_V3 = bytes.fromhex("038b0001 0000000c 0000000c".replace(" ", ""))
KEEPALIVE_V2 = bytes.fromhex("028b000201000008")
KEEPALIVE_ANSWER = bytes.fromhex("038b000100000014000000140808000000c84f4b")

SMP_ADD = 0
SMP_REMOVE = 1
SMP_FLAG_ALWAYS = 0x04
SMP_FLAG_TAG = 0x08
SMP_FLAG_RX_ALL_DTO = 0x10


class DmfError(ValueError):
    """The peer sent bytes that are not DMF; the connection must end."""


class SkipMessage(ValueError):
    """One message is malformed; it is dropped and the stream goes on."""


# -- encoding helpers -------------------------------------------------------


def full_param(ptype: int, value: bytes) -> bytes:
    if len(value) + 2 <= 255:
        return bytes([ptype, len(value) + 2]) + value
    return bytes([ptype, 0]) + (len(value) + 6).to_bytes(4, "big") + value


def ext_u64(sub: int, value: int) -> bytes:
    """An extended sub-parameter with an 8-byte value (size code 4)."""
    return bytes([(4 << 4) | ((sub >> 8) & 0x0F), sub & 0xFF]) + value.to_bytes(8, "big")


def c_text(v: bytes | None) -> str:
    """A parameter's text up to its terminating NUL."""
    return (v or b"").split(b"\x00", 1)[0].decode(errors="replace")


def corr_tag_param(tag: int) -> bytes:
    return b"\x23" + (tag & 0xFFFFFF).to_bytes(3, "big")


def response_param(code: int, text: str) -> bytes:
    return full_param(P_RESPONSE, code.to_bytes(4, "big") + text.encode())


def frame(byte0: int, byte1: int, byte2: int, ttl: int, params: bytes, payload: bytes = b"") -> bytes:
    hlen = 12 + len(params)
    return (bytes([byte0, byte1, byte2, ttl]) + hlen.to_bytes(4, "big")
            + (hlen + len(payload)).to_bytes(4, "big") + params + payload)


def build_response(protocol: int, code: int, text: str, tag: int | None = None,
                   payload: bytes = b"", extra_params: bytes = b"") -> bytes:
    params = (corr_tag_param(tag) if tag is not None else b"") + response_param(code, text) + extra_params
    return frame(0x03, protocol | 0x80, 0x00, 0x01, params, payload)


def cc_param(ptype: int, value: bytes) -> bytes:
    return bytes([ptype]) + (len(value) + 5).to_bytes(4, "big") + value


def cc_text(ptype: int, text: str) -> bytes:
    return cc_param(ptype, text.encode() + b"\x00")


def cc_payload(msg_type: int, params: bytes) -> bytes:
    return bytes([0x81, msg_type]) + (len(params) + 6).to_bytes(4, "big") + params


def capabilities_value(bits: set[int], nbits: int, items: dict[int, int]) -> bytes:
    bitmap = bytearray((nbits + 7) // 8)
    for b in bits:
        if b < nbits:
            bitmap[b // 8] |= 0x80 >> (b % 8)
    out = bytes([nbits]) + bytes(bitmap)
    for itype, value in items.items():
        out += bytes([itype]) + (9).to_bytes(4, "big") + value.to_bytes(4, "big")
    return out


@dataclass
class LoginAnswer:
    """What the router tells a client whose login it accepts."""

    version: str
    date: str
    platform: str
    vpn: str
    p2p_topic: str
    router_name: str
    vrouter_name: str
    capabilities: set[int]
    max_direct_size: int
    max_guaranteed_size: int
    ssl_downgrade: int | None = None  # TLS downgrade answer, only to a client that asked
    transport: bytes | None = None  # the shared-memory answer, only to a client that asked
    header_params: bytes = b""  # more header parameters (the Kerberos answer token)
    ext_capabilities: bytes = b""  # the extended capability parameter's value, when offered


def build_login_response(answer: LoginAnswer, tag: int | None = None) -> bytes:
    params = (cc_text(CC_VERSION, answer.version) + cc_text(CC_DATE, answer.date)
              + cc_text(CC_PLATFORM, answer.platform) + cc_text(CC_VPN, answer.vpn)
              + cc_text(CC_P2P_TOPIC, answer.p2p_topic)
              + cc_param(CC_CAPABILITIES, capabilities_value(
                  answer.capabilities, 25,
                  {CAPITEM_MAX_GUARANTEED_SIZE: answer.max_guaranteed_size,
                   CAPITEM_MAX_DIRECT_SIZE: answer.max_direct_size}))
              + cc_text(CC_VROUTER_NAME, answer.vrouter_name)
              + cc_text(CC_ROUTER_NAME, answer.router_name))
    if answer.ssl_downgrade is not None:
        params += cc_param(CC_SSL_DOWNGRADE, bytes([answer.ssl_downgrade]))
    if answer.ext_capabilities:
        params += cc_param(CC_EXT_CAPABILITIES, answer.ext_capabilities)
    if answer.transport is not None:
        params += cc_param(CC_TRANSPORT, answer.transport)
    return build_response(PROTO_CLIENTCTL, 200, "OK", tag, cc_payload(0, params), answer.header_params)


def build_login_refusal(code: int, text: str, tag: int | None = None) -> bytes:
    return build_response(PROTO_CLIENTCTL, code, text, tag)


def build_update_answer(p2p_topic: str, vrouter_name: str, tag: int | None = None) -> bytes:
    """The router's answer to an accepted client-control update: the names
    that follow from it (the inbox under the client's new name)."""
    params = cc_text(CC_P2P_TOPIC, p2p_topic) + cc_text(CC_VROUTER_NAME, vrouter_name)
    return build_response(PROTO_CLIENTCTL, 200, "OK", tag, cc_payload(CC_MSG_UPDATE, params))


def build_client_update(client_name: str, tag: int | None = None) -> bytes:
    """A client's client-control update naming its new client name (used by
    the router's own test client)."""
    params = corr_tag_param(tag) if tag is not None else b""
    return frame(0x03, 0x8C, 0x00, 0x01, params, cc_payload(CC_MSG_UPDATE, cc_text(CC_CLIENT_NAME, client_name)))


def build_login_request(*, username: str, password: str, vpn: str, client_name: str,
                        version: str = "localrouter-client 1.0", date: str = "2026-01-01",
                        platform: str = "Linux-x86_64 (python)", user_id: str = "'test'",
                        app_desc: str = "", keepalive_s: int = 3, ssl_downgrade: int | None = None,
                        transport: bytes | None = None, extra: bytes = b"") -> bytes:
    """A client's login request (used by the router's own test client);
    ``extra``: client-control parameters added at the end (a peer's login
    to a listening client may name its capabilities)."""
    hparams = b""
    if username:
        hparams += full_param(P_USERNAME, base64.b64encode(username.encode()))
    if password:
        hparams += full_param(P_PASSWORD, base64.b64encode(password.encode()))
    params = (cc_text(CC_VERSION, version) + cc_text(CC_DATE, date) + cc_text(CC_PLATFORM, platform)
              + cc_text(CC_USER_ID, user_id) + cc_text(CC_APP_DESC, app_desc)
              + cc_text(CC_CLIENT_NAME, client_name))
    if vpn:
        params += cc_text(0x80 | CC_VPN, vpn)
    params += cc_param(CC_CLIENT_CAPS, b"\x03\xe0")
    if ssl_downgrade is not None:
        params += cc_param(0x80 | CC_SSL_DOWNGRADE, bytes([ssl_downgrade]))
    params += cc_param(CC_KEEPALIVE_S, keepalive_s.to_bytes(4, "big"))
    if transport is not None:
        params += cc_param(CC_TRANSPORT, transport)
    return frame(0x03, 0x8C, 0x00, 0x01, hparams, cc_payload(0, params + extra))


def build_smp(topic: str, add: bool, tag: int = 0, rx_all_dto: bool = False) -> bytes:
    flags = SMP_FLAG_ALWAYS | (SMP_FLAG_TAG if tag else 0) | (SMP_FLAG_RX_ALL_DTO if rx_all_dto else 0)
    body = topic.encode() + b"\x00"
    payload = bytes([0x80 | (SMP_ADD if add else SMP_REMOVE)]) + b"\x00\x00" \
        + (len(body) + 6).to_bytes(2, "big") + bytes([flags]) + body
    params = corr_tag_param(tag) if tag else b""
    return frame(0x03, 0x8F, 0x00, 0x01, params, payload)


# -- binary metadata --------------------------------------------------------


def encode_binary_meta(header: dict | None, user_props: dict | None, reply: bool,
                       structure_type: int = 0) -> bytes:
    """The metadata element that wraps the header map ("h") and the user
    property map ("p"); empty when there is nothing to carry."""
    h = b"\x1c\x04h\x00" + sdt.encode_map(header) if header else b""
    p = b"\x1c\x04p\x00" + sdt.encode_map(user_props) if user_props else b""
    if not h and not p and not reply and not structure_type:
        return b""
    n = len(h) + len(p)
    return (b"\x01\x00" + (n + 14).to_bytes(3, "big") + b"\x2f" + (n + 14).to_bytes(4, "big")
            + b"\x18\x04" + bytes([structure_type or 0x80, 0x80 if reply else 0x00])
            + b"\x2b" + (n + 5).to_bytes(4, "big") + h + p)


def decode_binary_meta(meta: bytes) -> tuple[dict, dict, bool]:
    """(header map, user property map, reply flag)."""
    if len(meta) < 14 or meta[0] != 0x01 or meta[1] != 0x00:
        raise SkipMessage("unrecognised binary metadata")
    reply = False
    if meta[11] == 0x04:
        reply = bool(meta[13] & 0x80)
        pos = 19
    else:
        pos = 18
    header, props = {}, {}
    while pos < len(meta):
        if meta[pos] != 0x1C or pos + 9 > len(meta):
            raise SkipMessage("bad binary metadata entry")
        name = meta[pos + 2:pos + 3]
        mlen = int.from_bytes(meta[pos + 5:pos + 9], "big")
        body = meta[pos + 4:pos + 4 + mlen]
        if len(body) != mlen:
            raise SkipMessage("binary metadata entry runs past its end")
        try:
            decoded = sdt.decode_map(body)
        except sdt.StructuredDataError as e:
            raise SkipMessage(str(e)) from e
        if name == b"h":
            header = decoded
        elif name == b"p":
            props = decoded
        else:
            raise SkipMessage(f"binary metadata entry named {name!r}")
        pos += 4 + mlen
    return header, props, reply


def _contents_element(kind: int, size: int) -> bytes:
    if size <= 0xFF:
        return bytes([kind | 2, size])
    if size <= 0xFFFF:
        return bytes([kind | 3]) + size.to_bytes(2, "big")
    return bytes([kind | 5]) + size.to_bytes(4, "big")


def build_data_message(topic: str, attachment: bytes = b"", *, user_props: dict | None = None,
                       correlation_id: str | None = None, reply_to: str | None = None,
                       reply: bool = False, dto: bool = False, priority: int | None = None,
                       header_extra: dict | None = None, xml: bytes = b"") -> bytes:
    """A direct data message as a router (or a client) puts it on the wire."""
    header = dict(header_extra or {})
    if correlation_id is not None:
        header["ci"] = correlation_id
    if reply_to is not None:
        header["rt"] = sdt.Destination(reply_to)
    meta = encode_binary_meta(header, user_props, reply)
    tb = topic.encode()
    if len(tb) > 250:
        raise ValueError(f"topic of {len(tb)} bytes is longer than 250")
    params = full_param(0x80 | P_TOPIC, tb + b"\x00")
    summary = b""
    if xml:
        summary += _contents_element(CONTENT_XML << 4, len(xml))
    if attachment:
        summary += _contents_element(CONTENT_ATTACHMENT << 4, len(attachment))
    if meta:
        summary += _contents_element(CONTENT_BINARY_META << 4, len(meta))
    if summary:
        params += full_param(0x80 | P_CONTENTS, summary)
    if priority is not None:
        params += bytes([P_PRIORITY, 3, priority & 0xFF])
    byte0 = 0x03 | (FLAG_DTO if dto else 0)
    return frame(byte0, 0x8D, 0x00, 0xFF, params, xml + attachment + meta)


# -- parsing ----------------------------------------------------------------


@dataclass
class Message:
    """One parsed DMF message.  ``raw`` is the whole message as received."""

    raw: bytes
    version: int
    protocol: int
    flags: int  # header byte 0 bits 3-7
    priority: int
    header_len: int
    params: dict = field(default_factory=dict)  # full params by type (last wins)
    corr_tag: int | None = None
    response_code: int | None = None
    response_text: str = ""
    topic: str | None = None
    attachment: bytes = b""
    xml: bytes = b""
    binary_meta: bytes = b""
    user_data: bytes = b""
    payload: bytes = b""
    header_map: dict = field(default_factory=dict)
    user_props: dict = field(default_factory=dict)
    is_reply: bool = False
    ext_params: dict = field(default_factory=dict)  # extended sub-parameters by type
    meta_error: str | None = None  # why the binary metadata could not be read

    @property
    def dto(self) -> bool:
        return bool(self.flags & FLAG_DTO)

    @property
    def correlation_id(self):
        return self.header_map.get("ci")

    @property
    def reply_to(self) -> str | None:
        rt = self.header_map.get("rt")
        return rt.name if isinstance(rt, sdt.Destination) else None


def _parse_extended(msg: Message, type_byte: int, group: bytes) -> bool:
    """Reads the sub-parameters of an extended group into msg.ext_params;
    returns True when an unknown one asks for the message to be dropped."""
    drop = False
    pos = 0
    while pos < len(group):
        if len(group) - pos < 2:
            raise SkipMessage("extended sub-parameter runs past its group")
        b0 = group[pos]
        sub = ((b0 & 0x0F) << 8) | group[pos + 1]
        code = (b0 >> 4) & 0x07
        pos += 2
        if code == X_SIZE_INVALID:
            # No size to go on: the rest of the group is skipped and the
            # group's own type bits decide about the message.
            return drop or drops_when_unknown(type_byte)
        if code <= 2:
            size = code
        elif code == 3:
            size = 4
        elif code == 4:
            size = 8
        elif code == 5:
            if pos + 1 > len(group):
                raise SkipMessage("extended sub-parameter runs past its group")
            size = group[pos] - 3
            pos += 1
        else:
            if pos + 2 > len(group):
                raise SkipMessage("extended sub-parameter runs past its group")
            size = int.from_bytes(group[pos:pos + 2], "big") - 4
            pos += 2
        if size < 0 or pos + size > len(group):
            raise SkipMessage("extended sub-parameter runs past its group")
        value = bytes(group[pos:pos + size])
        pos += size
        known = EXT_PARAMS.get(sub)
        if known is None:
            if b0 & 0x80:
                drop = True
            continue
        name, least, most = known
        if not least <= size <= most:
            raise SkipMessage(f"bad {name} sub-parameter size {size}")
        msg.ext_params[sub] = value
    return drop


def is_reply_meta(meta: bytes) -> bool:
    """The reply mark of a binary-metadata element, read without decoding it."""
    return len(meta) >= 14 and meta[0] == 1 and meta[1] == 0 and meta[11] == 4 and bool(meta[13] & 0x80)


def _parse_params(msg: Message, hdr: bytes, start: int) -> bool:
    """Fills msg from the parameters; returns False when the message must be
    dropped because an unknown parameter asked for it."""
    pos, end = start, len(hdr)
    drop = False
    contents = None
    attach_len = None
    while pos < end:
        m = hdr[pos]
        if m & 0x3F == 0:
            break
        if m & 0x20:
            vlen = m & 0x03
            ltype = (m >> 2) & 0x07
            value = hdr[pos + 1:pos + 1 + vlen]
            if len(value) != vlen:
                raise SkipMessage("lightweight parameter runs past the header")
            if ltype == L_CORRELATION_TAG:
                msg.corr_tag = int.from_bytes(value, "big")
            elif ltype in (L_TOPIC_OFFSET, L_QUEUE_OFFSET) and vlen != 2:
                raise SkipMessage("bad topic or queue offset parameter")
            elif ltype > L_ACK_IMMEDIATELY and drops_when_unknown(m):
                drop = True
            pos += 1 + vlen
            continue
        ptype = m & 0x1F
        if pos + 2 > end:
            raise SkipMessage("truncated parameter")
        plen = hdr[pos + 1]
        if plen == 1:
            raise SkipMessage(f"bad parameter size 1 for parameter {ptype}")
        if plen == 0:
            if pos + 6 > end:
                raise SkipMessage("truncated extended parameter")
            plen = int.from_bytes(hdr[pos + 2:pos + 6], "big")
            vstart = pos + 6
            if plen < 6:
                raise SkipMessage("bad extended parameter size")
        else:
            vstart = pos + 2
        if pos + plen > end:
            raise SkipMessage(f"parameter {ptype} runs past the header")
        value = bytes(hdr[vstart:pos + plen])
        pos += plen
        known = FULL_PARAMS.get(ptype)
        if known is None:
            if drops_when_unknown(m):
                drop = True
            continue
        name, least, most = known
        if not least <= len(value) <= most:
            raise SkipMessage(f"bad {name} parameter size {len(value)}")
        msg.params[ptype] = value
        if ptype == P_RESPONSE:
            msg.response_code = int.from_bytes(value[:4], "big")
            msg.response_text = value[4:4 + 249].decode(errors="replace")
        elif ptype == P_TOPIC:
            msg.topic = value[:-1].split(b"\x00", 1)[0].decode(errors="replace")
        elif ptype == P_PRIORITY:
            msg.priority = value[0]
        elif ptype == P_USER_DATA:
            msg.user_data = value
        elif ptype == P_CONTENTS:
            contents = value
        elif ptype == P_ATTACHMENT_LENGTH:
            attach_len = int.from_bytes(value, "big")
        elif ptype == P_EXTENDED:
            drop = _parse_extended(msg, m, value) or drop
    payload = msg.payload
    if contents is not None:
        i, off = 0, 0
        while i + 1 < len(contents):
            e = contents[i]
            n = (e & 0x0F) - 1
            if n < 1 or n > 4 or i + 1 + n > len(contents):
                raise SkipMessage(f"bad contents summary element length {e & 0x0F}")
            size = int.from_bytes(contents[i + 1:i + 1 + n], "big")
            i += 1 + n
            part = payload[off:off + size]
            if len(part) != size:
                raise SkipMessage("contents summary element beyond the payload")
            kind = e >> 4
            if kind == CONTENT_XML:
                msg.xml = part
            elif kind == CONTENT_ATTACHMENT:
                msg.attachment = part
            elif kind == CONTENT_BINARY_META:
                msg.binary_meta = part
            off += size
    elif attach_len is not None:
        if attach_len > len(payload):
            raise SkipMessage("attachment length beyond the payload")
        msg.attachment = payload[len(payload) - attach_len:]
        msg.xml = payload[:len(payload) - attach_len]
    else:
        msg.attachment = payload
    if msg.binary_meta:
        # Metadata this codec cannot read still travels with its message, as
        # the client's: the maps stay empty and the reply mark is read alone.
        msg.is_reply = is_reply_meta(msg.binary_meta)
        try:
            msg.header_map, msg.user_props, _ = decode_binary_meta(msg.binary_meta)
        except SkipMessage as e:
            msg.meta_error = str(e)
    return not drop


class StreamParser:
    """Frames DMF messages across reads of any size."""

    def __init__(self, max_message_size: int = 64 * 1024 * 1024):
        self._buf = bytearray()
        self.max_message_size = max_message_size
        self.skipped: list[str] = []
        self.dropped = 0  # messages an unknown parameter asked to drop

    def feed(self, data: bytes) -> list[Message]:
        self._buf += data
        out = []
        while True:
            buf = self._buf
            if not buf:
                break
            version = buf[0] & 0x07
            if version == 3:
                if len(buf) < 12:
                    break
                hlen = int.from_bytes(buf[4:8], "big")
                mlen = int.from_bytes(buf[8:12], "big")
                fixed = 12
            elif version == 2:
                if len(buf) < 8:
                    break
                hlen = (((buf[2] & 0x0F) << 8) | buf[3]) * 4
                mlen = int.from_bytes(buf[5:8], "big")
                fixed = 8
            else:
                raise DmfError(f"bad DMF version {version}")
            if hlen < fixed:
                raise DmfError(f"bad DMF header size {hlen}")
            if mlen < hlen:
                raise DmfError(f"bad DMF message size {mlen}, header size {hlen}")
            if mlen > self.max_message_size:
                raise DmfError(f"DMF message size {mlen} exceeds {self.max_message_size}")
            if len(buf) < mlen:
                break
            raw = bytes(buf[:mlen])
            del buf[:mlen]
            msg = Message(raw=raw, version=version, protocol=raw[1] & 0x3F, flags=raw[0] & 0xF8,
                          priority=(raw[2] >> 4) & 0x03, header_len=hlen)
            msg.payload = raw[hlen:]
            try:
                keep = _parse_params(msg, raw[:hlen], fixed)
            except SkipMessage as e:
                self.skipped.append(str(e))
                continue
            if keep:
                out.append(msg)
            else:
                self.dropped += 1
        return out


# -- control payloads -------------------------------------------------------


@dataclass
class LoginRequest:
    username: str = ""
    password: str = ""
    msg_type: int = 0
    params: dict = field(default_factory=dict)  # client-control params by type (bit 7 cleared)

    def text(self, ptype: int) -> str:
        return c_text(self.params.get(ptype))

    @property
    def vpn(self) -> str:
        return self.text(CC_VPN)

    @property
    def client_name(self) -> str:
        return self.text(CC_CLIENT_NAME)


def parse_cc_params(payload: bytes) -> tuple[int, dict]:
    """(message type, params by type) of a client-control payload."""
    if len(payload) < 6:
        raise SkipMessage(f"client control payload of {len(payload)} bytes")
    if payload[0] & 0x07 != 1:
        raise SkipMessage(f"client control version {payload[0] & 0x07}")
    length = int.from_bytes(payload[2:6], "big")
    if length != len(payload):
        raise SkipMessage(f"client control length {length} for {len(payload)} bytes")
    params = {}
    pos = 6
    while pos < len(payload):
        if pos + 5 > len(payload):
            raise SkipMessage("truncated client control parameter")
        ptype = payload[pos] & 0x7F
        plen = int.from_bytes(payload[pos + 1:pos + 5], "big")
        if plen < 5 or pos + plen > len(payload):
            raise SkipMessage(f"client control parameter {ptype} of size {plen}")
        params[ptype] = bytes(payload[pos + 5:pos + plen])
        pos += plen
    return payload[1], params


def parse_login_request(msg: Message) -> LoginRequest:
    req = LoginRequest()
    try:
        if P_USERNAME in msg.params:
            req.username = base64.b64decode(msg.params[P_USERNAME], validate=True).decode()
        if P_PASSWORD in msg.params:
            req.password = base64.b64decode(msg.params[P_PASSWORD], validate=True).decode()
    except (ValueError, UnicodeDecodeError) as e:
        raise SkipMessage(f"bad base64 credentials: {e}") from e
    req.msg_type, req.params = parse_cc_params(msg.attachment)
    return req


@dataclass
class LoginResult:
    code: int
    text: str
    params: dict = field(default_factory=dict)

    def text_param(self, ptype: int) -> str:
        return c_text(self.params.get(ptype))

    @property
    def p2p_topic(self) -> str:
        return self.text_param(CC_P2P_TOPIC)

    def capabilities(self) -> tuple[set[int], dict[int, int]]:
        v = self.params.get(CC_CAPABILITIES, b"")
        if not v:
            return set(), {}
        n = v[0]
        nbytes = (n + 7) // 8
        bits = {i for i in range(n) if v[1 + i // 8] & (0x80 >> (i % 8))}
        items = {}
        pos = 1 + nbytes
        while pos + 5 <= len(v):
            itype = v[pos]
            ilen = int.from_bytes(v[pos + 1:pos + 5], "big")
            if ilen < 5:
                break
            items[itype] = int.from_bytes(v[pos + 5:pos + ilen], "big")
            pos += ilen
        return bits, items


def parse_login_result(msg: Message) -> LoginResult:
    res = LoginResult(msg.response_code or 0, msg.response_text)
    if msg.attachment:
        _, res.params = parse_cc_params(msg.attachment)
    return res


@dataclass
class SmpRequest:
    msg_type: int
    flags: int
    topic: str
    payload: bytes

    @property
    def add(self) -> bool:
        return self.msg_type in (0, 2, 4)

    @property
    def wants_answer(self) -> bool:
        return bool(self.flags & SMP_FLAG_TAG)


def parse_smp(msg: Message) -> SmpRequest:
    p = msg.attachment
    if len(p) < 8:
        raise SkipMessage(f"SMP request of {len(p)} bytes")
    mtype = p[0] & 0x7F
    flags = p[5]
    if mtype in (0, 1):
        body = p[6:]
    elif mtype in (2, 3, 4, 5):
        nlen = p[6]
        tstart = 7 + nlen
        if tstart >= len(p):
            raise SkipMessage("SMP endpoint request without topic")
        body = p[tstart + 1:]
    else:
        raise SkipMessage(f"unknown SMP message type {mtype}")
    if not body or body[-1] != 0:
        raise SkipMessage("SMP topic without its terminating NUL")
    return SmpRequest(mtype, flags, body[:-1].decode(errors="replace"), bytes(p))
