"""The router's side of guaranteed publishing: the capability in the login
answer, the publisher's open-flow handshake (DMF protocol 9, message type 0),
assured data messages and the acknowledgements (type 3) that answer them,
and close flow (type 7).

A publisher flow lives here by name, across connections (and across a
restart of the messaging router, as a router with a persistent spool would):
a client that resumes its flow by name learns the last id the router
acknowledged and the last one it received, and a client with an empty name
gets a new flow.  Messages are taken in id order only; a duplicate is
re-acknowledged, a gap is dropped (and, from control version 4 on, answered
with a retransmit request).

Switches for tests (all reset by ``reset``): whether the capability is
granted and with which control versions, the window granted, how many
messages one acknowledgement covers, out-of-order (belated) acknowledgements,
the base id of new flows (so the client renumbers), rejections by topic
(by a refusing acknowledgement, or by an error response of the data
protocol before the message is taken),
acknowledgements or data messages lost on purpose, a transacted
publisher's retransmit request held until its commit, handshakes left
unanswered or refused, acknowledgements held back, and resumes answered as
an unknown flow name.

A transacted session's publisher flow (``open_tx_flow``, called by the
transaction side) takes its messages the same way, id by id and
acknowledged, but hands each one taken to the transaction instead of
letting it go.

Control payload: versions 3-4 header {version, type, 32-bit length}; versions
1-2 {version, type << 4 | words >> 8, words} with the payload padded to whole
words.  A parameter is {type byte, length byte counting the whole parameter
(0: a 32-bit length follows), value}.
"""

from __future__ import annotations

import asyncio
import itertools
from collections import deque
from dataclasses import dataclass, field

from . import adctl, dmf, topics

# Control message types.
AD_OPEN_FLOW = 0
AD_CLIENT_ACK = 3
AD_CLOSE_FLOW = 7

# Control parameter types.
A_LAST_MSG_ID_SENT = 1
A_LAST_MSG_ID_ACKED = 2
A_WINDOW_SIZE = 3
A_FLOW_ID = 6
A_FLOW_NAME = 10
A_LAST_MSG_ID_RCVD = 16
A_PUBLISHER_ID = 35
A_RETRANSMIT_REQUEST = 53

# The capability bit and the extended-capability item of the control versions.
CAP_PUB_GUARANTEED = 4
EXTCAP_AD_VERSIONS = 4

# Delay before the acknowledgement of messages that did not fill an
# acknowledgement window (the router does not wait for the client's timer).
ACK_PAUSE = 0.005


parse_ctl = adctl.parse_last


def build_ctl(version: int, mtype: int, params: list[tuple[int, bytes]]) -> bytes:
    return adctl.build(version, mtype, b"".join(dmf.full_param(t, v) for t, v in params))


def ctl_frame(payload: bytes, response: tuple[int, str] | None = None) -> bytes:
    params = dmf.response_param(*response) if response else b""
    return dmf.frame(0x03, 0x80 | dmf.PROTO_ADCTRL, 0x00, 0x01, params, payload)



@dataclass
class Flow:
    name: str
    flow_id: int
    publisher_id: int
    last_received: int = 0  # highest id taken, in order
    last_acked: int = 0
    window: int = 0
    taken: int = 0
    duplicates: int = 0
    rejected: int = 0
    pending: int = 0  # taken since the last acknowledgement
    flush_scheduled: bool = False
    gap_reported: int = -1  # the last id a retransmit request was sent after (-1: none)
    gap_waiting: bool = False  # a gap whose retransmit request waits for the transaction's commit
    # Rejected ids the client may not have heard of (the connection that
    # carried the rejection may have dropped first): a resume reports the
    # acknowledged id below the first of them, and the first acknowledgement
    # after it repeats them, so that no rejection turns into a success.
    unsettled_rejections: list = field(default_factory=list)
    replay_rejections: bool = False


@dataclass
class Rejection:
    pattern: str
    code: int
    text: str
    remaining: int | None
    # Answered by an error response of the data protocol (naming the flow and
    # the topic) before the message is taken and acknowledged as usual,
    # rather than by a refusing acknowledgement.
    as_error_response: bool = False


@dataclass
class GdPublish:
    router: object
    granted: bool = False
    versions: tuple[int, int] = (2, 4)
    window: int | None = None
    ack_every: int = 1
    belated: bool = False
    new_flow_base: int = 0
    ack_pause: float = ACK_PAUSE
    rejections: list[Rejection] = field(default_factory=list)
    acks_to_drop: int = 0
    acks_held: bool = False
    data_to_drop: int = 0
    retransmit_on_commit: bool = False
    handshakes_to_ignore: int = 0
    handshake_refusals: deque = field(default_factory=deque)
    unknown_flow_answers: int = 0
    flows: dict[str, Flow] = field(default_factory=dict)
    bound: dict[int, tuple[object, Flow, int]] = field(default_factory=dict)  # session id -> (session, flow, version)
    counts: dict[str, int] = field(default_factory=dict)
    rejection_of: dict[tuple[int, int], tuple[int, str]] = field(default_factory=dict)
    # (flow id, message id, attachment) of every refusal, in order, and the
    # attachment of every message taken (attachments cut to 32 bytes).
    refused: list[tuple[int, int, str]] = field(default_factory=list)
    accepted: list[str] = field(default_factory=list)
    # flow id -> (session, flow, version, sink): transacted publishers; sink(msg) takes each message in order.
    tx_flows: dict[int, tuple] = field(default_factory=dict)

    def __post_init__(self):
        self._ids = itertools.count(1)

    # -- switches ---------------------------------------------------------

    def reset(self) -> None:
        router = self.router
        self.__init__(router)

    def grant(self, on: bool = True, versions: list[int] | None = None) -> None:
        """Offers guaranteed publishing in the login answer, with the control
        versions (lowest, highest) the router supports."""
        self.granted = on
        if versions is not None:
            self.versions = (versions[0], versions[1])

    def configure(self, window: int | None = None, ack_every: int = 1, belated: bool = False,
                  new_flow_base: int = 0, ack_pause: float = ACK_PAUSE) -> None:
        """window: the window granted (None: the client's own); ack_every:
        messages per acknowledgement; belated: each acknowledgement is
        followed by the one before it again; new_flow_base: the last
        acknowledged id a new flow reports, from which the client numbers;
        ack_pause: seconds before messages that did not fill ack_every are
        acknowledged."""
        self.window, self.ack_every, self.belated, self.new_flow_base = window, max(1, ack_every), belated, new_flow_base
        self.ack_pause = ack_pause

    def reject(self, pattern: str, code: int = 503, text: str = "Spool Over Quota", count: int | None = None,
               as_error_response: bool = False) -> None:
        self.rejections.append(Rejection(pattern, code, text, count, as_error_response))

    def drop_acks(self, count: int) -> None:
        self.acks_to_drop = count

    def hold_acks(self, on: bool = True) -> None:
        """While on, messages are taken but neither acknowledged nor counted as
        acknowledged (a resume then reports them as received only)."""
        self.acks_held = on

    def drop_data(self, count: int) -> None:
        self.data_to_drop = count

    def defer_retransmit_requests(self, on: bool = True) -> None:
        """While on, a gap in a transacted publisher's messages is asked for
        again only when its transaction's commit arrives (the commit, short
        of those messages, then fails)."""
        self.retransmit_on_commit = on

    async def request_retransmit_for_commit(self, flow: Flow | None) -> None:
        """Sends the retransmit request a transacted publisher's gap waits for."""
        entry = self.tx_flows.get(flow.flow_id) if flow is not None else None
        if entry is None or not flow.gap_waiting:
            return
        flow.gap_waiting = False
        self._count("retransmit_requests_on_commit")
        await self._ack(entry[0], flow, entry[2], retransmit=True)

    def ignore_handshakes(self, count: int) -> None:
        self.handshakes_to_ignore = count

    def refuse_handshakes(self, code: int, text: str, count: int = 1) -> None:
        self.handshake_refusals.extend([(code, text)] * count)

    def answer_unknown_flow(self, count: int = 1) -> None:
        """The next count resumes by name are answered "Unknown Flow Name"."""
        self.unknown_flow_answers = count

    def forget_flows(self) -> None:
        self.flows.clear()

    async def close_flow(self, client_name: str | None = None, transacted: bool = False) -> None:
        """Closes the session's publisher flow, or (``transacted``) the flow of
        its first transacted publisher, which then takes nothing more."""
        sess = self.router.find_session(client_name)
        if transacted:
            fid = next((fid for fid, e in self.tx_flows.items() if e[0] is sess), None)
            if fid is None:
                raise LookupError("the session has no transacted publisher flow")
            _, flow, version, _ = self.tx_flows.pop(fid)
        else:
            entry = self.bound.get(sess.id)
            if entry is None:
                raise LookupError("the session has no publisher flow")
            _, flow, version = entry
            del self.bound[sess.id]
        payload = build_ctl(version, AD_CLOSE_FLOW, [(A_FLOW_ID, flow.flow_id.to_bytes(4, "big")),
                                                     (A_LAST_MSG_ID_ACKED, flow.last_acked.to_bytes(8, "big"))])
        await sess.send(ctl_frame(payload, (503, "Flow Closed")))

    async def ask_handshake(self, client_name: str | None = None, tag: int = 7, version: int = 4) -> None:
        """Sends the session a handshake of the router's own, as a peer would."""
        sess = self.router.find_session(client_name)
        payload = build_ctl(version, AD_OPEN_FLOW, [(A_LAST_MSG_ID_ACKED, bytes(8)), (A_WINDOW_SIZE, b"\x01")])
        await sess.send(dmf.frame(0x03, 0x80 | dmf.PROTO_ADCTRL, 0x00, 0x01, dmf.corr_tag_param(tag), payload))

    def info(self) -> dict:
        return {"counts": dict(self.counts), "refused": [list(r) for r in self.refused],
                "accepted": list(self.accepted),
                "flows": {n: {"flow_id": f.flow_id, "last_received": f.last_received, "last_acked": f.last_acked,
                              "taken": f.taken, "duplicates": f.duplicates, "rejected": f.rejected,
                              "window": f.window} for n, f in self.flows.items()}}

    # -- login --------------------------------------------------------------

    def capabilities(self) -> set[int]:
        return {CAP_PUB_GUARANTEED} if self.granted else set()

    def ext_capabilities(self) -> bytes:
        """The extended capability parameter's value: the control versions."""
        if not self.granted:
            return b""
        return b"\x00" + bytes([EXTCAP_AD_VERSIONS]) + (7).to_bytes(4, "big") + bytes(self.versions)

    # -- traffic ------------------------------------------------------------

    def _count(self, what: str, n: int = 1) -> None:
        self.counts[what] = self.counts.get(what, 0) + n

    @staticmethod
    def is_assured(msg: dmf.Message) -> bool:
        return dmf.P_DELIVER_MODE in msg.params

    def session_gone(self, sess) -> None:
        self.bound.pop(sess.id, None)
        for fid in [fid for fid, e in self.tx_flows.items() if e[0] is sess]:
            del self.tx_flows[fid]

    def open_tx_flow(self, sess, flow: Flow | None, version: int, window: int, sink) -> Flow:
        """Binds a transacted publisher (a new one when ``flow`` is None) to
        the session; its messages go to ``sink`` once taken."""
        if flow is None:
            fid = next(self._ids)
            flow = Flow(f"localrouter/txpubflow/{fid}", fid, 1000 + fid)
        flow.window = self.window if self.window is not None else window
        flow.pending, flow.flush_scheduled, flow.gap_reported, flow.gap_waiting = 0, False, -1, False
        self.tx_flows[flow.flow_id] = (sess, flow, version, sink)
        self._count("tx_flow_opens")
        return flow

    def close_tx_flow(self, flow: Flow | None) -> None:
        if flow is not None:
            self.tx_flows.pop(flow.flow_id, None)

    def _entry(self, sess, fid: int | None):
        """(flow, version, sink) of the session's flow with this id, or None."""
        own = self.bound.get(sess.id)
        if own is not None and own[1].flow_id == fid:
            return own[1], own[2], None
        tx = self.tx_flows.get(fid)
        if tx is not None and tx[0] is sess:
            return tx[1], tx[2], tx[3]
        return None

    async def on_control(self, sess, msg: dmf.Message) -> None:
        try:
            version, mtype, params = parse_ctl(msg.payload)
        except dmf.SkipMessage as e:
            self.router.events.append(("malformed", sess.id, str(e)))
            return
        if mtype == AD_OPEN_FLOW and msg.response_code is not None:
            # The client's answer to our own handshake (ask_handshake).
            self.router.events.append(("gd_peer_answer", sess.id, msg.response_code, msg.response_text,
                                       msg.corr_tag, params.get(A_WINDOW_SIZE, b"\x00")[0]))
            return
        if mtype != AD_OPEN_FLOW:
            self.router.events.append(("gd_ignored", sess.id, mtype))
            return
        name = dmf.c_text(params.get(A_FLOW_NAME))
        window = params.get(A_WINDOW_SIZE, b"\x00")[0]
        self._count("handshakes")
        self.router.events.append(("gd_handshake", sess.id, name, version, window))
        if self.handshakes_to_ignore > 0:
            self.handshakes_to_ignore -= 1
            return
        if self.handshake_refusals:
            await sess.send(ctl_frame(build_ctl(version, AD_OPEN_FLOW, []), self.handshake_refusals.popleft()))
            return
        resumed = name != ""
        if resumed and (self.unknown_flow_answers > 0 or name not in self.flows):
            self.unknown_flow_answers = max(0, self.unknown_flow_answers - 1)
            self._count("unknown_flow_name")
            await sess.send(ctl_frame(build_ctl(version, AD_OPEN_FLOW, []), (400, "Unknown Flow Name")))
            return
        if resumed:
            flow = self.flows[name]
            client_acked = int.from_bytes(params.get(A_LAST_MSG_ID_ACKED, b"\x00" * 8), "big")
            flow.unsettled_rejections = [r for r in flow.unsettled_rejections if r > client_acked]
            flow.replay_rejections = bool(flow.unsettled_rejections)
        else:
            fid = next(self._ids)
            flow = Flow(f"localrouter/pubflow/{fid}", fid, 1000 + fid, self.new_flow_base, self.new_flow_base)
            self.flows[flow.name] = flow
        flow.window = self.window if self.window is not None else window
        flow.pending, flow.flush_scheduled, flow.gap_reported = 0, False, -1
        for sid, (_, other, _) in list(self.bound.items()):
            if other is flow:
                del self.bound[sid]
        self.bound[sess.id] = (sess, flow, version)
        reported = flow.last_acked
        if flow.unsettled_rejections:
            reported = min(reported, flow.unsettled_rejections[0] - 1)
        answer = [(A_FLOW_ID, flow.flow_id.to_bytes(4, "big")),
                  (A_LAST_MSG_ID_ACKED, reported.to_bytes(8, "big"))]
        if resumed:
            answer.append((A_LAST_MSG_ID_RCVD, flow.last_received.to_bytes(8, "big")))
        answer += [(A_WINDOW_SIZE, bytes([flow.window & 0xFF])), (A_FLOW_NAME, flow.name.encode() + b"\x00"),
                   (A_PUBLISHER_ID, flow.publisher_id.to_bytes(4, "big"))]
        await sess.send(ctl_frame(build_ctl(version, AD_OPEN_FLOW, answer), (200, "OK")))
        if flow.last_received > reported:
            await self._ack(sess, flow, version)

    async def on_data(self, sess, msg: dmf.Message) -> None:
        p = msg.params
        fid = int.from_bytes(p[dmf.P_AD_FLOW_ID], "big") if dmf.P_AD_FLOW_ID in p else None
        msg_id = int.from_bytes(p.get(dmf.P_AD_MSG_ID, b"\x00" * 8), "big")
        redelivered = dmf.P_REDELIVERED in p
        self._count("data")
        # The sender's sequence number, when it stamps one in the header map.
        self.router.events.append(("gd_data", sess.id, fid, msg_id, redelivered, msg.header_map.get("sn")))
        entry = self._entry(sess, fid)
        if entry is None:
            self._count("unbound_data")
            return
        flow, version, sink = entry
        if self.data_to_drop > 0:
            self.data_to_drop -= 1
            self._count("data_dropped")
            return
        if msg_id <= flow.last_received:
            flow.duplicates += 1
            self._count("duplicates")
            await self._ack(sess, flow, version)
            return
        if msg_id != flow.last_received + 1:
            self._count("gaps")
            if version >= 4 and flow.gap_reported != flow.last_received:
                flow.gap_reported = flow.last_received
                if self.retransmit_on_commit and sink is not None:
                    flow.gap_waiting = True
                else:
                    await self._ack(sess, flow, version, retransmit=True)
            return
        flow.last_received = msg_id
        flow.taken += 1
        if sink is not None:
            sink(msg)
        rule = self._rejection(msg.topic or "")
        if rule is not None and rule.as_error_response:
            self._count("error_responses")
            await sess.send(dmf.build_response(dmf.PROTO_DATA, rule.code, rule.text, extra_params=(
                dmf.full_param(dmf.P_AD_FLOW_ID, flow.flow_id.to_bytes(4, "big"))
                + dmf.full_param(0x80 | dmf.P_TOPIC, (msg.topic or "").encode() + b"\x00"))))
            rule = None
        refusal = None if sink is not None or rule is None else (rule.code, rule.text)
        if refusal is not None:
            flow.rejected += 1
            flow.unsettled_rejections.append(msg_id)
            flow.last_acked = msg_id
            flow.pending = 0
            self._count("rejected")
            # Which message it was: a flow the router lost takes its
            # messages again as new ones, and refuses them again.
            self.refused.append((flow.flow_id, msg_id, msg.attachment[:32].decode("utf-8", "replace")))
            self.rejection_of[(flow.flow_id, msg_id)] = refusal
            await self._send_ack(sess, flow, version, msg_id, response=refusal)
            return
        self.accepted.append(msg.attachment[:32].decode("utf-8", "replace"))
        flow.pending += 1
        if flow.pending >= self.ack_every or redelivered:
            await self._ack(sess, flow, version)
        else:
            self._schedule(sess, flow)

    def _rejection(self, topic: str) -> Rejection | None:
        for r in self.rejections:
            if r.pattern == topic or topics.matches(r.pattern, topic):
                if r.remaining is not None:
                    r.remaining -= 1
                    if r.remaining <= 0:
                        self.rejections.remove(r)
                return r
        return None

    def _schedule(self, sess, flow: Flow) -> None:
        if flow.flush_scheduled:
            return
        flow.flush_scheduled = True

        def fire():
            flow.flush_scheduled = False
            entry = self._entry(sess, flow.flow_id)
            if entry is not None and entry[0] is flow and flow.last_received > flow.last_acked:
                asyncio.ensure_future(self._ack(sess, flow, entry[1]))

        asyncio.get_running_loop().call_later(self.ack_pause, fire)

    async def _ack(self, sess, flow: Flow, version: int, retransmit: bool = False) -> None:
        """Acknowledges everything taken (again, when nothing is new)."""
        if self.acks_held:
            return
        before = flow.last_acked
        flow.last_acked = flow.last_received
        flow.pending = 0
        if flow.replay_rejections:
            flow.replay_rejections = False
            for r in flow.unsettled_rejections:
                if r <= flow.last_acked:
                    await self._send_ack(sess, flow, version, r, response=self.rejection_of.get((flow.flow_id, r),
                                                                                                  (503, "Rejected")))
        await self._send_ack(sess, flow, version, flow.last_acked, retransmit=retransmit)
        if self.belated and 0 < before < flow.last_acked:
            await self._send_ack(sess, flow, version, before)

    async def _send_ack(self, sess, flow: Flow, version: int, acked: int, retransmit: bool = False,
                        response: tuple[int, str] | None = None) -> None:
        if self.acks_to_drop > 0 and response is None:
            self.acks_to_drop -= 1
            self._count("acks_dropped")
            return
        params = [(A_FLOW_ID, flow.flow_id.to_bytes(4, "big")), (A_LAST_MSG_ID_ACKED, acked.to_bytes(8, "big")),
                  (A_WINDOW_SIZE, bytes([flow.window & 0xFF]))]
        if retransmit:
            params.append((A_RETRANSMIT_REQUEST, b""))
        self._count("acks")
        self.router.events.append(("gd_ack", sess.id, flow.flow_id, acked, response[0] if response else 200,
                                   retransmit))
        await sess.send(ctl_frame(build_ctl(version, AD_CLIENT_ACK, params), response))
