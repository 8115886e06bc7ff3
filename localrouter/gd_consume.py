"""Queues and topic endpoints for guaranteed consumers.

A client binds a flow to an endpoint with an assured-delivery control
message (DMF protocol 9); the router answers the bind, delivers the
endpoint's numbered messages on the flow (each carries its message id and
the id of the message sent before it on that binding, and the redelivered
flag when it went out before), takes the client's acknowledgement ranges
and keeps every message until it is acknowledged. A lost session or an
unbind leaves the unacknowledged messages for the next binding.

Tests script the faults a real router shows: messages sent twice
(duplicates), a message held back while the next one goes out (a gap the
redelivery then fills), binds refused or left unanswered, router unbinds,
flow-change updates, and cut-through delivery (each message also sent
directly, with the publisher's id, and discard indications).

A flow bound for a transacted session (the bind names it) is not
acknowledged message by message: the commit's flow acknowledgement
descriptors acknowledge what the transaction consumed (``commit_flows``),
and a rollback sends it again, redelivered (``rollback_flows``).

Everything runs on the router's loop; ``Control`` reaches the methods of
``GdConsume`` through its "gd" extra.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass, field

from . import adctl, dmf

log = logging.getLogger("localrouter.gd")

# Control message types and parameters.
T_CLIENT_ACK = 3
T_BIND = 4
T_UNBIND = 5
T_UNSUBSCRIBE = 6
T_FLOW_CHANGE = 12

A_LAST_ACKED = 2
A_WINDOW = 3
A_ACK_RANGE = 5
A_FLOW_ID = 6
A_QUEUE = 7
A_TE_NAME = 8
A_FLOW_NAME = 10
A_ACCESS_TYPE = 12
A_LAST_RCVD = 16
A_ACTIVE_IND = 32
A_ACTIVE_OPT = 33
A_TX_SESSION_ID = 24
A_TX_ACK_RANGE = 36
A_TX_ACK = 38
A_ENDPOINT_BEHAVIOUR = 34
A_MAX_UNACKED = 49
A_REPLAY_START = 51
A_ENDPOINT_ERROR_ID = 52
A_SPOOLER_UNIQUE_ID = 54

# Login capabilities (bit numbers of the capability bitmap).
CAP_SUB_FLOW_GUARANTEED = 2
CAP_CUT_THROUGH = 18
CAP_BROWSER = 5
CAP_MESSAGE_REPLAY = 20
CAPABILITIES = {CAP_SUB_FLOW_GUARANTEED, CAP_BROWSER, CAP_CUT_THROUGH}

FLAG_ASSURED = 0x10
FLAG_DISCARD_INDICATION = 0x80


parse_adctl = adctl.parse


# The control version of a session's messages until it writes one of its
# own: the client takes the version of every control message it reads, so
# the router answers in the version the client wrote.
DEFAULT_VERSION = 3


def adctl_payload(mtype: int, params: bytes, version: int = DEFAULT_VERSION) -> bytes:
    return adctl.build(version, mtype, params)


def build_adctl(mtype: int, params: bytes, *, code: int | None = None, text: str = "OK",
                tag: int | None = None, version: int = DEFAULT_VERSION) -> bytes:
    hdr = b""
    if tag is not None:
        hdr += dmf.corr_tag_param(tag)
    if code is not None:
        hdr += dmf.response_param(code, text)
    proto = dmf.PROTO_ADCTRL | (0x80 if code is not None else 0)
    return dmf.frame(0x03, proto, 0x00, 0x01, hdr, adctl_payload(mtype, params, version))


def p32(ptype: int, v: int) -> bytes:
    return dmf.full_param(0x80 | ptype, v.to_bytes(4, "big"))


def p8(ptype: int, v: int) -> bytes:
    return dmf.full_param(ptype, bytes([v]))


def pstr(ptype: int, s: str) -> bytes:
    return dmf.full_param(ptype, s.encode() + b"\x00")



@dataclass
class QMsg:
    id: int
    payload: bytes
    topic: str
    publisher_id: int | None = None  # cut-through: the publisher and its own message id
    publisher_msg_id: int = 0
    deliveries: int = 0
    acked: bool = False


@dataclass
class Flow:
    id: int
    session: object
    endpoint: "Endpoint"
    window: int
    name: str
    cursor: int = 0  # index of the next message to send
    last_sent: int = 0  # the previous-id of the next message
    in_flight: set = field(default_factory=set)
    cut_through: bool = False
    wants_active: bool = False  # asked for active/inactive indications
    tx_session: int | None = None  # the transacted session it consumes for


@dataclass
class Endpoint:
    name: str
    queue: bool = True
    messages: list = field(default_factory=list)
    by_id: dict = field(default_factory=dict)
    flow: Flow | None = None
    duplicates: set = field(default_factory=set)  # ids sent twice
    gaps: set = field(default_factory=set)  # ids held back once while the next goes out
    reacks: int = 0  # acknowledgements of messages already acknowledged
    ack_errors: list = field(default_factory=list)  # ranges naming messages never delivered
    acked_order: list = field(default_factory=list)
    binds: int = 0
    unbinds: int = 0
    active: bool = True
    max_unacked: int | None = None
    ignore_window: bool = False
    held: bool = False
    # The spooler's unique id in the bind answer and, from message
    # spooler_from on, in each message's header (spooler_later, when given:
    # the spooler changed); the endpoint-behaviour value of the bind answer;
    # an ack id (the message id plus ack_id_offset) in each message.
    spooler_id: int | None = None
    spooler_later: int | None = None
    spooler_from: int = 1
    behaviour: int | None = None
    ack_id_offset: int | None = None

    def stats(self) -> dict:
        return {"name": self.name, "count": len(self.messages),
                "acked": sum(1 for m in self.messages if m.acked),
                "unacked": [m.id for m in self.messages if not m.acked],
                "deliveries": sum(m.deliveries for m in self.messages),
                "redelivered": sum(max(0, m.deliveries - 1) for m in self.messages),
                "reacks": self.reacks, "ack_errors": list(self.ack_errors), "binds": self.binds,
                "unbinds": self.unbinds, "bound": self.flow is not None,
                "flow_id": self.flow.id if self.flow else None}


class GdConsume:
    def __init__(self, router) -> None:
        self.router = router
        self.reset()

    def reset(self) -> None:
        self.endpoints: dict[str, Endpoint] = {}
        self.flows: dict[int, Flow] = {}
        self._next_flow_id = 1
        self.bind_answers: list[tuple[int, str]] = []  # scripted answers to the next binds; code 0: none
        self.unbind_silent = 0  # client unbinds left unanswered
        self.events: list[tuple] = []
        self.versions: dict[int, int] = {}  # session id -> the control version it writes
        self.replay = False  # message replay offered in the login answer

    # -- control API --------------------------------------------------------

    def offer_replay(self, on: bool = True) -> None:
        """Offers message replay (a bind may name where its flow starts)."""
        self.replay = on

    def capabilities(self) -> set[int]:
        return CAPABILITIES | ({CAP_MESSAGE_REPLAY} if self.replay else set())

    def create_endpoint(self, name: str, queue: bool = True, max_unacked: int | None = None,
                        ignore_window: bool = False, spooler_id: int | None = None,
                        spooler_later: int | None = None, spooler_from: int = 1, behaviour: int | None = None,
                        ack_id_offset: int | None = None) -> None:
        """``ignore_window``: deliver without waiting for acknowledgements; the
        spooler, behaviour and ack-id options: see ``Endpoint``."""
        self.endpoints[name] = Endpoint(name, queue, max_unacked=max_unacked, ignore_window=ignore_window,
                                        spooler_id=spooler_id, spooler_later=spooler_later, spooler_from=spooler_from,
                                        behaviour=behaviour, ack_id_offset=ack_id_offset)

    async def enqueue(self, name: str, count: int, prefix: str = "m", publisher_id: int | None = None,
                      direct: bool = False) -> list[int]:
        """Adds ``count`` messages with payloads ``<prefix><id>``; their ids.
        With a ``publisher_id`` they carry it and their own ids as the
        publisher's message ids; ``direct`` (cut-through) first sends each
        directly to the bound flow's session, before the guaranteed copies."""
        ep = self.endpoints[name]
        new = []
        for _ in range(count):
            mid = len(ep.messages) + 1
            new.append(self._append(ep, f"{prefix}{mid}".encode(), publisher_id))
        if ep.flow is not None:
            if direct:
                for m in new:
                    await ep.flow.session.send(self._direct(ep.flow, m))
                    self.events.append(("direct", m.id))
            await self._pump(ep.flow)
        return [m.id for m in new]

    def endpoint_for(self, topic: str) -> Endpoint | None:
        """The endpoint a guaranteed message on ``topic`` is spooled to: the
        one of that name, or the one whose messages carry it (``gd/<name>``)."""
        ep = self.endpoints.get(topic)
        if ep is None and topic.startswith("gd/"):
            ep = self.endpoints.get(topic[3:])
        return ep

    async def spool(self, topic: str, payload: bytes) -> int | None:
        """Spools a published message to its endpoint (see ``endpoint_for``)
        and delivers it when a flow is bound; its id there, or None when no
        endpoint takes the topic."""
        ep = self.endpoint_for(topic)
        if ep is None:
            return None
        m = self._append(ep, payload)
        if ep.flow is not None:
            await self._pump(ep.flow)
        return m.id

    @staticmethod
    def _append(ep: Endpoint, payload: bytes, publisher_id: int | None = None) -> QMsg:
        mid = len(ep.messages) + 1
        m = QMsg(mid, payload, f"gd/{ep.name}", publisher_id, mid)
        ep.messages.append(m)
        ep.by_id[mid] = m
        return m

    def script(self, name: str, duplicates: list[int] = (), gaps: list[int] = ()) -> None:
        ep = self.endpoints[name]
        ep.duplicates.update(duplicates)
        ep.gaps.update(gaps)

    async def hold(self, name: str, on: bool) -> None:
        """While on, the endpoint's guaranteed copies wait (direct copies still go out)."""
        ep = self.endpoints[name]
        ep.held = on
        if not on and ep.flow is not None:
            await self._pump(ep.flow)

    def answer_binds(self, *answers) -> None:
        """The next binds are answered with these [code, text] pairs (code 0: not at all)."""
        self.bind_answers.extend(tuple(a) for a in answers)

    def silence_unbinds(self, count: int = 1) -> None:
        self.unbind_silent += count

    def stats(self, name: str) -> dict:
        return self.endpoints[name].stats()

    def events_of(self, kind: str) -> list[tuple]:
        return [e for e in self.events if e[0] == kind]

    def delivered_order(self, name: str) -> list[int]:
        return list(self.endpoints[name].acked_order)

    async def unbind(self, name: str, code: int = 503, text: str = "Service Unavailable",
                     endpoint_error_id: int | None = None) -> None:
        """The router unbinds the endpoint's flow."""
        flow = self.endpoints[name].flow
        if flow is None:
            raise LookupError(f"endpoint {name} has no flow")
        params = p32(A_FLOW_ID, flow.id)
        if endpoint_error_id is not None:
            params += dmf.full_param(A_ENDPOINT_ERROR_ID, endpoint_error_id.to_bytes(8, "big"))
        self._drop(flow)
        await flow.session.send(build_adctl(T_UNBIND, params, code=code, text=text, version=self._version(flow.session)))

    async def flow_change(self, name: str, active: bool) -> None:
        ep = self.endpoints[name]
        ep.active = active
        if ep.flow is not None:
            await ep.flow.session.send(build_adctl(T_FLOW_CHANGE, p32(A_FLOW_ID, ep.flow.id) + p8(A_ACTIVE_IND, int(active)),
                                                   version=self._version(ep.flow.session)))
            await self._pump(ep.flow)

    async def send_control(self, client_name: str | None, mtype: int, flow_id: int, *, code: int | None = None,
                           text: str = "OK", tag: int | None = None, active: bool | None = None,
                           endpoint_error_id: int | None = None) -> None:
        """A control message naming any flow id (unknown ones too)."""
        sess = self.router.find_session(client_name)
        params = p32(A_FLOW_ID, flow_id)
        if active is not None:
            params += p8(A_ACTIVE_IND, int(active))
        if endpoint_error_id is not None:
            params += dmf.full_param(A_ENDPOINT_ERROR_ID, endpoint_error_id.to_bytes(8, "big"))
        await sess.send(build_adctl(mtype, params, code=code, text=text, tag=tag, version=self._version(sess)))

    async def discard_indication(self, name: str) -> None:
        flow = self.endpoints[name].flow
        if flow is not None:
            await flow.session.send(dmf.frame(0x03 | FLAG_DISCARD_INDICATION, 0x8D, 0, 0xFF,
                                              dmf.full_param(0x80 | dmf.P_TOPIC, f"gd/{name}".encode() + b"\x00")))

    # -- the protocol -------------------------------------------------------

    async def handle(self, sess, msg: dmf.Message) -> None:
        try:
            version, mtype, params = parse_adctl(msg.payload)
        except dmf.SkipMessage as e:
            self.events.append(("malformed", sess.id, str(e)))
            return
        self.events.append(("adctl", sess.id, mtype, msg.response_code))
        self.versions[sess.id] = version
        if mtype == T_BIND and msg.response_code is None:
            await self._bind(sess, msg, params)
        elif mtype == T_UNBIND and msg.response_code is None:
            await self._client_unbind(sess, params)
        elif mtype == T_CLIENT_ACK:
            await self._ack(sess, params, len(msg.raw))
        elif mtype == T_FLOW_CHANGE and msg.response_code is not None:
            fid = int.from_bytes(params.get(A_FLOW_ID, [b"\0\0\0\0"])[0], "big")
            act = params.get(A_ACTIVE_IND, [b"\0"])[0][0] & 1
            self.events.append(("flow_change_answer", fid, msg.response_code, msg.response_text, act))

    async def _bind(self, sess, msg, params) -> None:
        name = dmf.c_text(params.get(A_QUEUE, params.get(A_TE_NAME, [b""]))[0])
        ep = self.endpoints.get(name)
        window = params.get(A_WINDOW, [b"\xff"])[0][0]
        last_rcvd = int.from_bytes(params[A_LAST_RCVD][0], "big") if A_LAST_RCVD in params else 0
        wants_active = A_ACTIVE_OPT in params
        # Where a replay starts: [kind byte, value hex] (absent: no replay).
        replay = params.get(A_REPLAY_START, [None])[0]
        self.events.append(("bind", sess.id, name, window, last_rcvd,
                            None if replay is None else [replay[0] if replay else None, replay[1:].hex()]))
        if self.bind_answers:
            code, text = self.bind_answers.pop(0)
            if code == 0:
                return
            if code != 200:
                await sess.send(build_adctl(T_BIND, b"", code=code, text=text, tag=msg.corr_tag, version=self._version(sess)))
                return
        if ep is None:
            await sess.send(build_adctl(T_BIND, b"", code=503, text="Unknown Queue", tag=msg.corr_tag,
                                        version=self._version(sess)))
            return
        if ep.flow is not None:
            self._drop(ep.flow)
        flow = Flow(self._next_flow_id, sess, ep, window, f"flow/{self._next_flow_id}", wants_active=wants_active)
        if A_TX_SESSION_ID in params:
            flow.tx_session = int.from_bytes(params[A_TX_SESSION_ID][0], "big")
            self.events.append(("tx_bind", flow.id, flow.tx_session))
        self._next_flow_id += 1
        ep.flow = flow
        ep.binds += 1
        self.flows[flow.id] = flow
        answer = (p32(A_FLOW_ID, flow.id) + pstr(A_QUEUE if ep.queue else A_TE_NAME, name)
                  + pstr(A_FLOW_NAME, flow.name) + p8(A_ACCESS_TYPE, 1))
        if ep.max_unacked is not None:
            answer += p32(A_MAX_UNACKED, ep.max_unacked)
        if wants_active and ep.active:
            answer += p8(A_ACTIVE_IND, 1)
        if ep.behaviour is not None:
            answer += dmf.full_param(A_ENDPOINT_BEHAVIOUR, ep.behaviour.to_bytes(2, "big"))
        if ep.spooler_id is not None:
            answer += dmf.full_param(A_SPOOLER_UNIQUE_ID, ep.spooler_id.to_bytes(8, "big"))
        await sess.send(build_adctl(T_BIND, answer, code=200, text="OK", tag=msg.corr_tag, version=self._version(sess)))
        if not wants_active or ep.active:
            await self._pump(flow)

    async def _client_unbind(self, sess, params) -> None:
        fid = int.from_bytes(params.get(A_FLOW_ID, [b"\0\0\0\0"])[0], "big")
        flow = self.flows.get(fid)
        self.events.append(("unbind", sess.id, fid, flow is not None))
        if flow is not None:
            flow.endpoint.unbinds += 1
            self._drop(flow)
        if self.unbind_silent:
            self.unbind_silent -= 1
            return
        await sess.send(build_adctl(T_UNBIND, p32(A_FLOW_ID, fid), code=200, text="OK", version=self._version(sess)))

    async def _ack(self, sess, params, size: int) -> None:
        fid = int.from_bytes(params.get(A_FLOW_ID, [b"\0\0\0\0"])[0], "big")
        flow = self.flows.get(fid)
        ranges = [(int.from_bytes(v[0:8], "big"), int.from_bytes(v[8:16], "big"), None)
                  for v in params.get(A_ACK_RANGE, [])]
        ranges += [(int.from_bytes(v[4:12], "big"), int.from_bytes(v[12:20], "big"), int.from_bytes(v[0:4], "big"))
                   for v in params.get(A_TX_ACK_RANGE, [])]
        window = params[A_WINDOW][0][0] if A_WINDOW in params else None
        self.events.append(("ack", sess.id, fid, [r[:2] for r in ranges], size, [r[2] for r in ranges], window))
        if flow is None or flow.session is not sess:
            self.events.append(("ack_unknown_flow", sess.id, fid))
            return
        ep = flow.endpoint
        for first, last, _pub in ranges:
            if last < first:
                ep.ack_errors.append((first, last, "reversed"))
                continue
            for mid in range(max(first, 1), last + 1):
                m = ep.by_id.get(mid)
                if m is None or m.deliveries == 0:
                    ep.ack_errors.append((first, last, mid))
                    break
                if m.acked:
                    ep.reacks += 1
                    continue
                m.acked = True
                ep.acked_order.append(mid)
                flow.in_flight.discard(mid)
        if window is not None:
            flow.window = window
        await self._pump(flow)

    def _version(self, sess) -> int:
        return self.versions.get(sess.id, DEFAULT_VERSION)

    def _drop(self, flow: Flow) -> None:
        self.flows.pop(flow.id, None)
        if flow.endpoint.flow is flow:
            flow.endpoint.flow = None

    def session_closed(self, sess) -> None:
        self.versions.pop(sess.id, None)
        for flow in [f for f in self.flows.values() if f.session is sess]:
            self._drop(flow)

    # -- transactions -------------------------------------------------------

    def _tx_flows(self, tx_session: int) -> list[Flow]:
        return [f for f in self.flows.values() if f.tx_session == tx_session]

    def check_commit(self, tx_session: int, descriptors: list[tuple[int, int, int, int]]) -> str | None:
        """Why the commit's acknowledgements cannot be applied, or None.
        A descriptor is (flow id, first id, last id, count)."""
        for fid, first, last, count in descriptors:
            flow = self.flows.get(fid)
            if flow is None or flow.tx_session != tx_session:
                return f"flow {fid} is not a flow of transacted session {tx_session}"
            taken = [mid for mid in flow.in_flight if first <= mid <= last]
            if len(taken) != count:
                return f"flow {fid} consumed {len(taken)} messages in [{first}, {last}], the commit counts {count}"
        return None

    def commit_flows(self, tx_session: int, descriptors: list[tuple[int, int, int, int]]) -> None:
        """Acknowledges what the transaction consumed (check_commit first)."""
        for fid, first, last, _count in descriptors:
            flow = self.flows[fid]
            for mid in sorted(m for m in flow.in_flight if first <= m <= last):
                m = flow.endpoint.by_id[mid]
                m.acked = True
                flow.endpoint.acked_order.append(mid)
                flow.in_flight.discard(mid)
        self.events.append(("tx_commit", tx_session, [d[0] for d in descriptors]))

    def rollback_flows(self, tx_session: int) -> None:
        """What the transaction consumed is to be sent again (pump_tx_flows),
        on a chain that starts again from message 0: the client drops what
        was sent before the rollback until it sees a previous id of 0."""
        for flow in self._tx_flows(tx_session):
            flow.last_sent = 0
            flow.in_flight.clear()
            flow.cursor = 0  # acknowledged messages are passed over
        self.events.append(("tx_rollback", tx_session))

    async def pump_tx_flows(self, tx_session: int) -> None:
        for flow in self._tx_flows(tx_session):
            await self._pump(flow)

    # -- delivery -----------------------------------------------------------

    def _data(self, flow: Flow, m: QMsg, prev: int, *, redelivered: bool) -> bytes:
        params = dmf.full_param(0x80 | dmf.P_TOPIC, m.topic.encode() + b"\x00")
        params += dmf.full_param(0x80 | dmf.P_CONTENTS, dmf._contents_element(dmf.CONTENT_ATTACHMENT << 4,
                                                                              len(m.payload)))
        params += dmf.full_param(0x80 | dmf.P_DELIVER_MODE, b"\x01")
        params += dmf.full_param(0x80 | dmf.P_AD_MSG_ID, m.id.to_bytes(8, "big"))
        params += dmf.full_param(0x80 | dmf.P_AD_PREV_MSG_ID, prev.to_bytes(8, "big"))
        params += dmf.full_param(dmf.P_AD_FLOW_ID, flow.id.to_bytes(4, "big"))
        if m.publisher_id is not None:
            params += dmf.full_param(dmf.P_PUBLISHER_ID, m.publisher_id.to_bytes(4, "big"))
            params += dmf.full_param(dmf.P_PUBLISHER_MSG_ID, m.publisher_msg_id.to_bytes(8, "big"))
        if redelivered:
            params += dmf.full_param(0x80 | dmf.P_REDELIVERED, b"")
        ep = flow.endpoint
        ext = b""
        spooler = ep.spooler_later if ep.spooler_later is not None else ep.spooler_id
        if spooler is not None and m.id >= ep.spooler_from:
            ext += dmf.ext_u64(dmf.X_AD_SPOOLER_UNIQUE_ID, spooler)
        if ep.ack_id_offset is not None:
            ext += dmf.ext_u64(dmf.X_AD_ACK_MSG_ID, m.id + ep.ack_id_offset)
        if ext:
            params += dmf.full_param(dmf.P_EXTENDED, ext)
        return dmf.frame(0x03 | FLAG_ASSURED, 0x80 | dmf.PROTO_DATA, 0x00, 0xFF, params, m.payload)

    def _direct(self, flow: Flow, m: QMsg) -> bytes:
        """The publisher's direct copy of a cut-through message."""
        params = dmf.full_param(0x80 | dmf.P_TOPIC, m.topic.encode() + b"\x00")
        params += dmf.full_param(0x80 | dmf.P_CONTENTS, dmf._contents_element(dmf.CONTENT_ATTACHMENT << 4,
                                                                              len(m.payload)))
        params += dmf.full_param(0x80 | dmf.P_AD_MSG_ID, m.id.to_bytes(8, "big"))
        params += dmf.full_param(0x80 | dmf.P_AD_PREV_MSG_ID, (m.id - 1).to_bytes(8, "big"))
        params += dmf.full_param(dmf.P_AD_FLOW_ID, flow.id.to_bytes(4, "big"))
        params += dmf.full_param(dmf.P_PUBLISHER_ID, (m.publisher_id or 0).to_bytes(4, "big"))
        params += dmf.full_param(dmf.P_PUBLISHER_MSG_ID, m.publisher_msg_id.to_bytes(8, "big"))
        return dmf.frame(0x03, 0x80 | dmf.PROTO_DATA, 0x00, 0xFF, params, m.payload)

    async def _send(self, flow: Flow, m: QMsg, prev: int) -> None:
        redelivered = m.deliveries > 0
        m.deliveries += 1
        await flow.session.send(self._data(flow, m, prev, redelivered=redelivered))

    async def _pump(self, flow: Flow) -> None:
        ep = flow.endpoint
        msgs = ep.messages
        if (flow.wants_active and not ep.active) or ep.held:
            return  # an inactive consumer gets nothing
        while flow.cursor < len(msgs) and ep.flow is flow and not flow.session.closed:
            m = msgs[flow.cursor]
            if m.acked:
                flow.cursor += 1
                continue
            if len(flow.in_flight) >= flow.window and not ep.ignore_window:
                return
            if m.id in ep.gaps and flow.cursor + 1 < len(msgs):
                # The next message goes out first: the client sees a gap.
                ep.gaps.discard(m.id)
                nxt = msgs[flow.cursor + 1]
                await self._send(flow, nxt, m.id)
                self.events.append(("gap", m.id))
            await self._send(flow, m, flow.last_sent)
            if m.id in ep.duplicates:
                ep.duplicates.discard(m.id)
                await self._send(flow, m, flow.last_sent)
                self.events.append(("duplicate", m.id))
            flow.in_flight.add(m.id)
            flow.last_sent = m.id
            flow.cursor += 1
