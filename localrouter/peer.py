"""The router in the part of a session's peer client: requests that a peer,
not a router, sends to a session (subscription requests for the session's
source-topic routing, client-control requests), and the session's answers
to them, kept in the router's event list as
``("peer_answer", session id, protocol, code, text, tag)``."""

from __future__ import annotations

from . import dmf

SMP_MUST_UNDERSTAND = 0x80


def smp_request(topic: str, add: bool = True, tag: int | None = 1, *, rx_all_dto: bool = False,
                msg_type: int | None = None, terminated: bool = True, payload_len: int | None = None) -> bytes:
    """A peer's subscribe or unsubscribe request. ``tag`` also asks for an
    answer; ``msg_type``, ``terminated`` and ``payload_len`` make bad ones."""
    flags = dmf.SMP_FLAG_ALWAYS | (dmf.SMP_FLAG_TAG if tag else 0) | (dmf.SMP_FLAG_RX_ALL_DTO if rx_all_dto else 0)
    mtype = (dmf.SMP_ADD if add else dmf.SMP_REMOVE) if msg_type is None else msg_type
    body = topic.encode() + (b"\x00" if terminated else b"")
    payload = bytes([SMP_MUST_UNDERSTAND | mtype]) + b"\x00\x00" + (len(body) + 6).to_bytes(2, "big") \
        + bytes([flags]) + body
    if payload_len is not None:
        payload = payload[:payload_len]
    params = dmf.corr_tag_param(tag) if tag else b""
    return dmf.frame(0x03, 0x80 | dmf.PROTO_SMP, 0x00, 0x01, params, payload)


def client_ctl_request(msg_type: int, tag: int | None = 1, *, must_understand: bool = True,
                       payload_len: int | None = None) -> bytes:
    """A peer's client-control request of ``msg_type`` without parameters."""
    payload = dmf.cc_payload(msg_type, b"")
    if not must_understand:
        payload = bytes([payload[0] & 0x7F]) + payload[1:]
    if payload_len is not None:
        payload = payload[:payload_len]
    params = dmf.corr_tag_param(tag) if tag else b""
    return dmf.frame(0x03, 0x80 | dmf.PROTO_CLIENTCTL, 0x00, 0x01, params, payload)


def record_answer(router, sess, msg: dmf.Message) -> None:
    router.events.append(("peer_answer", sess.id, msg.protocol, msg.response_code, msg.response_text,
                          msg.corr_tag))
