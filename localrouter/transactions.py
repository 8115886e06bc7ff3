"""The transaction side of the local router: transacted sessions opened,
resumed, committed, rolled back and closed through assured-delivery
control messages (DMF protocol 9, and protocol 19 for a commit or rollback
passed through), answered in the control version the client wrote and on
the protocol the request came on (a script can move every answer to
protocol 9).

Off until a test turns it on (``enable``): the router then offers
transacted sessions in its login answer with the control versions asked
for.  A transacted session lives on the router, not on one connection, so
a client that reconnects resumes it by name; a name the router does not
know is opened anew (answer 201).  Scripts make the next commits fail or
answer "In Progress", drop the next requests of a kind, refuse the next
publisher flow opens, leave the publisher's acknowledged id out of the next
answers, answer the next resumes with what became of the transaction in
flight (committed or rolled back while the client was away, by transaction
id), or send the client answers that match nothing or another transaction
(``send_stray``).

A transacted session that publishes opens its publisher flow with an
open-flow message naming the transacted session (``flow_open``); the
messages it takes (through guaranteed publishing, ``gd_publish``) are held
by the transaction.  A commit whose publisher notification counts them all
spools them to their endpoints (``gd_consume.spool``); a rollback, a failed
commit or a close drops them.  Commit and rollback answers carry the
publisher's last id taken.

A transacted session's consumer flows (binds naming the transacted session,
``gd_consume``) are acknowledged by the commit's flow acknowledgement
descriptors, checked against what each flow delivered in the transaction
(a commit that counts otherwise fails); a rollback, a failed commit or a
close sends what they consumed again.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass, field

from . import adctl, dmf, gd_publish

CAP_TRANSACTED_SESSION = 13
EXT_CAP_AD_CTRL_VERSIONS = 4

AD_TYPE_FLOW_OPEN = 0
AD_TYPE_TRANSACTION = 11

P_TX_MSG_TYPE = 23
P_TX_SESSION_ID = 24
P_TX_SESSION_NAME = 25
P_TX_ID = 26
P_TX_SESSION_STATE = 27
P_PUB_NOTIFY = 28
P_TX_FLOW_DESC_ACK = 29
P_FLOW_ACKS = 30
P_GET_STATE_AND_ID = 55

TX_OPEN, TX_CLOSE, TX_COMMIT, TX_ROLLBACK, TX_RESUME = 0, 1, 2, 3, 6
# Answer types.
R_OPEN, R_CLOSE, R_COMMIT, R_ROLLBACK, R_OPENED_V4, R_RESUMED_V4 = 0, 1, 2, 3, 4, 7
STATE_COMMITTED, STATE_ROLLEDBACK = 1, 2


class ControlError(ValueError):
    pass


@dataclass
class Control:
    version: int
    msg_type: int
    params: dict  # type -> value bytes (last wins)


def parse_control(payload: bytes) -> Control:
    try:
        return Control(*adctl.parse_last(payload))
    except dmf.SkipMessage as e:
        raise ControlError(str(e)) from None


_param = dmf.full_param


build_control = adctl.build


@dataclass
class TxSession:
    id: int
    name: str
    transaction_id: int = 0  # versions 2 and 3: the id of the transaction in progress
    commits: int = 0
    rollbacks: int = 0
    closed: bool = False
    pub_flow: object = None  # gd_publish.Flow of its publisher
    pending: list = field(default_factory=list)  # (topic, payload) taken in the transaction in progress
    published: list = field(default_factory=list)  # payloads its commits spooled, in order
    dropped: list = field(default_factory=list)  # payloads its rollbacks (and failed commits) dropped

    def view(self) -> dict:
        return {"id": self.id, "name": self.name, "transaction_id": self.transaction_id, "commits": self.commits,
                "rollbacks": self.rollbacks, "closed": self.closed,
                "pending": [p.decode(errors="replace") for _, p in self.pending],
                "published": list(self.published), "dropped": list(self.dropped)}

    def drop_pending(self) -> None:
        self.dropped += [p.decode(errors="replace") for _, p in self.pending]
        self.pending.clear()


@dataclass
class Script:
    commit_errors: list = field(default_factory=list)  # [(code, text)], one per next commit
    in_progress: int = 0  # next commits answered "In Progress"
    drop: dict = field(default_factory=dict)  # kind ("open", "resume", "commit", ...) -> requests left unanswered
    hold_flow_opens: bool = False  # publisher flow opens wait for release_flow_opens
    refuse_flow_opens: list = field(default_factory=list)  # [(code, text)], one per next publisher flow open
    omit_pub_ack: int = 0  # next commit and rollback answers without the publisher's acknowledged id
    # The next resumes of a known transacted session: what the answer says
    # of the transaction in flight, and what the router did with it while
    # the client was away. Each a dict: "state" (1 committed, 2 rolled
    # back, absent: none), "tid" ("a": the pair (A, A + 1) for the client's
    # id A; "b": (A - 1, A); "other": a pair naming neither; a list: that
    # pair; absent: none), "apply" ("commit" or "rollback": done with the
    # transaction's messages before answering); or "recreate": the router
    # lost the transacted session, whose name opens a new one (its
    # transaction's messages dropped); or "error": [code, text], the resume
    # refused with that answer.
    resume_answers: list = field(default_factory=list)
    # The DMF protocol of every answer: None, the protocol its request came
    # on; 9, assured-delivery control whatever the request's.
    answer_protocol: int | None = None


class Transactions:
    def __init__(self, router):
        self.router = router
        self.reset()

    # -- control -------------------------------------------------------

    def reset(self) -> None:
        self.enabled = False
        self.versions = (2, 4)
        self.sessions: dict[int, TxSession] = {}
        self.script = Script()
        self.log: list[tuple] = []
        self._ids = itertools.count(1000)
        self._names = itertools.count(1)
        self._conn = {}  # client name -> router session, for stray answers
        self._held = []  # (session, message) of publisher flow opens held back

    def enable(self, min_version: int = 2, max_version: int = 4) -> None:
        self.enabled = True
        self.versions = (min_version, max_version)

    def capabilities(self) -> set[int]:
        return {CAP_TRANSACTED_SESSION} if self.enabled else set()

    def ext_capabilities(self) -> bytes:
        if not self.enabled:
            return b""
        return bytes([0, EXT_CAP_AD_CTRL_VERSIONS]) + (7).to_bytes(4, "big") + bytes(self.versions)

    def set_script(self, **opts) -> None:
        for k, v in opts.items():
            if not hasattr(self.script, k):
                raise AttributeError(f"no transaction script option {k!r}")
            setattr(self.script, k, [tuple(x) for x in v] if k in ("commit_errors", "refuse_flow_opens") else v)

    def seen(self) -> list[tuple]:
        return list(self.log)

    def state(self) -> list[dict]:
        return [s.view() for s in self.sessions.values()]

    async def send_stray(self, kind: str, version: int = 4, client_name: str | None = None,
                         protocol: int = dmf.PROTO_ADCTRL, tag: int | None = None) -> None:
        """Sends the client an answer that matches none of its requests, on
        the DMF protocol given; ``tag`` replaces the answer's correlation
        tag (that of a request the router dropped, say)."""
        sess = self._conn.get(client_name) if client_name else next(reversed(self._conn.values()), None)
        if sess is None:
            raise LookupError("no session has talked transactions")
        some = next(iter(self.sessions.values()), None)
        sid = some.id if some else 1
        tid = some.transaction_id if some else 0

        def pair(a: int) -> bytes:
            return _param(P_TX_ID, (a & 0xFFFFFFFF).to_bytes(4, "big") + ((a + 1) & 0xFFFFFFFF).to_bytes(4, "big"))

        commit_for = _param(P_TX_MSG_TYPE, bytes([R_COMMIT])) + _param(P_TX_SESSION_ID, sid.to_bytes(4, "big"))
        rollback_for = _param(P_TX_MSG_TYPE, bytes([R_ROLLBACK])) + _param(P_TX_SESSION_ID, sid.to_bytes(4, "big"))
        failure = (503, "Transaction Failure")
        strays = {
            "no_tag": (None, AD_TYPE_TRANSACTION, _param(P_TX_MSG_TYPE, bytes([R_COMMIT]))
                       + _param(P_TX_SESSION_ID, sid.to_bytes(4, "big"))),
            "no_id": (77, AD_TYPE_TRANSACTION, _param(P_TX_MSG_TYPE, bytes([R_COMMIT]))),
            "unknown_id": (77, AD_TYPE_TRANSACTION, _param(P_TX_MSG_TYPE, bytes([R_COMMIT]))
                           + _param(P_TX_SESSION_ID, (999999).to_bytes(4, "big"))),
            "late_commit": (0xFFFFF0, AD_TYPE_TRANSACTION, _param(P_TX_MSG_TYPE, bytes([R_COMMIT]))
                            + _param(P_TX_SESSION_ID, sid.to_bytes(4, "big"))),
            "bad_type": (77, AD_TYPE_TRANSACTION, _param(P_TX_MSG_TYPE, bytes([6]))
                         + _param(P_TX_SESSION_ID, sid.to_bytes(4, "big"))),
            "open_unknown_tag": (0xABCDE, AD_TYPE_TRANSACTION, _param(P_TX_MSG_TYPE, bytes([R_OPENED_V4]))
                                 + _param(P_TX_SESSION_ID, (5555).to_bytes(4, "big"))),
            "flow_open_unknown": (78, AD_TYPE_FLOW_OPEN, _param(P_TX_SESSION_ID, (424242).to_bytes(4, "big"))),
            # Versions 2 and 3: commit answers naming the transaction in
            # progress (by its id), or another one.
            "commit_ok_other_tid": (79, AD_TYPE_TRANSACTION, commit_for + pair(tid + 5)),
            "commit_error_other_tid": (79, AD_TYPE_TRANSACTION, commit_for + pair(tid + 5), failure),
            "commit_error_this_tid": (79, AD_TYPE_TRANSACTION, commit_for + pair(tid), failure),
            # Rollback answers for the transaction in progress: one that
            # succeeded, and a failure naming no transaction (the
            # transacted session is gone on the router).
            "rollback_ok": (80, AD_TYPE_TRANSACTION, rollback_for + pair(tid)),
            "rollback_error_no_tid": (80, AD_TYPE_TRANSACTION, rollback_for, failure),
        }
        stray_tag, msg_type, params, *answer = strays[kind]
        if tag is not None:
            stray_tag = tag
        code, text = answer[0] if answer else (200, "OK")
        await sess.send(dmf.build_response(protocol, code, text, stray_tag, build_control(version, msg_type, params)))
        self.log.append(("stray", kind))

    # -- requests ------------------------------------------------------

    def _dropped(self, kind: str) -> bool:
        left = self.script.drop.get(kind, 0)
        if left > 0:
            self.script.drop[kind] = left - 1
            self.log.append(("dropped", kind))
            return True
        return False

    async def handle(self, sess, msg: dmf.Message) -> None:
        try:
            ctl = parse_control(msg.payload)
        except ControlError as e:
            self.log.append(("malformed", str(e)))
            return
        if sess.client_name:
            self._conn[sess.client_name] = sess
        if ctl.msg_type != AD_TYPE_TRANSACTION:
            self.log.append(("ignored", ctl.msg_type))
            return
        p = ctl.params
        kind = p.get(P_TX_MSG_TYPE, b"\xff")[0]
        tag = msg.corr_tag
        v = ctl.version
        name = p.get(P_TX_SESSION_NAME, b"").rstrip(b"\x00").decode()
        tid = p.get(P_TX_ID)
        a = int.from_bytes(tid[:4], "big") if tid else None
        sid = int.from_bytes(p[P_TX_SESSION_ID], "big") if P_TX_SESSION_ID in p else None

        protocol = self.script.answer_protocol or msg.protocol

        async def answer(code: int, text: str, rtype: int, params: bytes = b"") -> None:
            payload = build_control(v, AD_TYPE_TRANSACTION, _param(P_TX_MSG_TYPE, bytes([rtype])) + params)
            await sess.send(dmf.build_response(protocol, code, text, tag, payload))

        if kind in (TX_OPEN, TX_RESUME):
            what = "resume" if kind == TX_RESUME or (name and self._by_name(name)) else "open"
            self.log.append((what, name, tag, v, a))
            if self._dropped(what):
                return
            known = self._by_name(name) if name else None
            if known is None:
                ts = TxSession(next(self._ids), name or f"#tx/{next(self._names)}")
                self.sessions[ts.id] = ts
                ids = _param(P_TX_SESSION_ID, ts.id.to_bytes(4, "big")) + _param(
                    P_TX_SESSION_NAME, ts.name.encode() + b"\x00")
                if v >= 4:
                    await answer(201 if kind == TX_RESUME else 200, "OK", R_OPENED_V4, ids)
                else:
                    await answer(200, "OK", R_OPEN, ids)
                return
            ids = _param(P_TX_SESSION_ID, known.id.to_bytes(4, "big")) + _param(
                P_TX_SESSION_NAME, known.name.encode() + b"\x00")
            if self.script.resume_answers:
                await self._scripted_resume(known, self.script.resume_answers.pop(0), a, answer, ids, v)
                return
            if v >= 4:
                await answer(200, "OK", R_RESUMED_V4, ids)
            else:
                # The transaction in progress goes on: its id is the second of the pair.
                pair = (known.transaction_id - 1) & 0xFFFFFFFF, known.transaction_id
                await answer(200, "OK", R_OPEN, ids + _param(P_TX_ID, pair[0].to_bytes(4, "big")
                                                             + pair[1].to_bytes(4, "big")))
            return
        ts = self.sessions.get(sid) if sid is not None else None
        if kind in (TX_COMMIT, TX_ROLLBACK):
            what = "commit" if kind == TX_COMMIT else "rollback"
            notify = p.get(P_PUB_NOTIFY)
            counts = None
            if notify is not None and len(notify) >= 16:
                counts = (int.from_bytes(notify[0:4], "big"), int.from_bytes(notify[4:8], "big"),
                          int.from_bytes(notify[8:16], "big"))
            self.log.append((what, sid, tag, v, a, msg.protocol, msg.topic, counts))
            if self._dropped(what):
                return
            rtype = R_COMMIT if kind == TX_COMMIT else R_ROLLBACK
            ids = _param(P_TX_SESSION_ID, (sid or 0).to_bytes(4, "big"))
            if ts is None or ts.closed:
                await answer(400, "Invalid TransactedSessionId", rtype, ids)
                return
            if ts.pub_flow is not None and self.script.omit_pub_ack > 0:
                self.script.omit_pub_ack -= 1
            elif ts.pub_flow is not None:
                f = ts.pub_flow
                ids += _param(P_TX_FLOW_DESC_ACK, f.flow_id.to_bytes(4, "big") + f.last_received.to_bytes(8, "big")
                              + len(ts.pending).to_bytes(4, "big"))
            if v < 4 and a is not None:
                ids += _param(P_TX_ID, a.to_bytes(4, "big") + ((a + 1) & 0xFFFFFFFF).to_bytes(4, "big"))
            if kind == TX_COMMIT and self.script.in_progress > 0:
                self.script.in_progress -= 1
                await answer(503, "Commit In Progress", rtype, ids)
                return
            if kind == TX_COMMIT:
                await self.router.gdpub.request_retransmit_for_commit(ts.pub_flow)
            gd = self.router.gd
            descriptors = _flow_ack_descriptors(p.get(P_FLOW_ACKS, b""))
            failure = None
            if kind == TX_COMMIT and not self._counts_match(ts, counts):
                # The client's count is not what the router took: nothing of
                # it may be delivered.
                self.log.append(("count_mismatch", sid, counts, len(ts.pending)))
                failure = (503, "Transaction Failure")
            elif kind == TX_COMMIT and (why := gd.check_commit(sid, descriptors)) is not None:
                self.log.append(("flow_ack_mismatch", sid, why))
                failure = (503, "Transaction Failure")
            elif kind == TX_COMMIT and self.script.commit_errors:
                failure = self.script.commit_errors.pop(0)
            if kind == TX_COMMIT and failure is None:
                ts.commits += 1
                gd.commit_flows(sid, descriptors)
                await self._spool(ts)
            else:
                ts.rollbacks += 1
                ts.drop_pending()
                gd.rollback_flows(sid)
            if v < 4 and a is not None:
                ts.transaction_id = (a + 1) & 0xFFFFFFFF
            code, text = failure or (200, "OK")
            await answer(code, text, rtype, ids)
            # Sent again only now: the client starts its flows over when it
            # reads the answer.
            await gd.pump_tx_flows(sid)
            return
        if kind == TX_CLOSE:
            self.log.append(("close", sid, tag, v))
            if ts is not None:
                ts.closed = True
                ts.drop_pending()
                self.router.gdpub.close_tx_flow(ts.pub_flow)
                self.router.gd.rollback_flows(ts.id)
                del self.sessions[ts.id]
            if self._dropped("close"):
                return
            await answer(200, "OK", R_CLOSE, _param(P_TX_SESSION_ID, (sid or 0).to_bytes(4, "big")))
            return
        self.log.append(("unknown", kind))

    async def _scripted_resume(self, ts: TxSession, script: dict, a: int | None, answer, ids: bytes, v: int) -> None:
        if script.get("recreate"):
            await self._recreate(ts, script, answer, v)
            return
        if script.get("error"):
            code, text = script["error"]
            self.log.append(("scripted_resume", ts.id, script))
            await answer(code, text, R_RESUMED_V4 if v >= 4 else R_OPEN)
            return
        a = a or 0
        if script.get("apply") == "commit":
            ts.commits += 1
            await self._spool(ts)
        elif script.get("apply") == "rollback":
            ts.rollbacks += 1
            ts.drop_pending()
            self.router.gd.rollback_flows(ts.id)
        params = ids
        if script.get("state"):
            params += _param(P_TX_SESSION_STATE, bytes([script["state"]]))
        tid = script.get("tid")
        pairs = {"a": (a, a + 1), "b": (a - 1, a), "other": (a + 7, a + 8)}
        pair = pairs[tid] if isinstance(tid, str) else tuple(tid) if tid is not None else None
        if pair is not None:
            params += _param(P_TX_ID, (pair[0] & 0xFFFFFFFF).to_bytes(4, "big") + (pair[1] & 0xFFFFFFFF).to_bytes(4, "big"))
            if script.get("apply"):
                ts.transaction_id = pair[1] & 0xFFFFFFFF
        self.log.append(("scripted_resume", ts.id, script))
        await answer(200, "OK", R_RESUMED_V4 if v >= 4 else R_OPEN, params)

    async def _recreate(self, ts: TxSession, script: dict, answer, v: int) -> None:
        """The router lost the transacted session while the client was away:
        what its transaction held is gone, and the name opens a new one."""
        ts.closed = True
        ts.drop_pending()
        self.router.gdpub.close_tx_flow(ts.pub_flow)
        self.router.gd.rollback_flows(ts.id)
        del self.sessions[ts.id]
        fresh = TxSession(next(self._ids), ts.name)
        fresh.dropped = ts.dropped
        self.sessions[fresh.id] = fresh
        self.log.append(("scripted_resume", fresh.id, script))
        ids = _param(P_TX_SESSION_ID, fresh.id.to_bytes(4, "big")) + _param(
            P_TX_SESSION_NAME, fresh.name.encode() + b"\x00")
        if v >= 4:
            await answer(201, "OK", R_OPENED_V4, ids)
        else:
            await answer(200, "OK", R_OPEN, ids)

    @staticmethod
    def _counts_match(ts: TxSession, counts) -> bool:
        if counts is None:
            return not ts.pending
        fid, n, _last = counts
        return ts.pub_flow is not None and fid == ts.pub_flow.flow_id and n == len(ts.pending)

    async def _spool(self, ts: TxSession) -> None:
        taken, ts.pending = ts.pending, []
        for topic, payload in taken:
            ts.published.append(payload.decode(errors="replace"))
            await self.router.gd.spool(topic, payload)

    def forget_publishers(self) -> None:
        """The router loses every transacted publisher's flow (what they took
        stays with their transactions): a resume of one by name is answered
        "Unknown Flow Name"."""
        for ts in self.sessions.values():
            self.router.gdpub.close_tx_flow(ts.pub_flow)
            ts.pub_flow = None

    async def release_flow_opens(self) -> int:
        """Answers the publisher flow opens held back, and holds no more."""
        self.script.hold_flow_opens = False
        held, self._held = self._held, []
        for sess, msg in held:
            if not sess.closed:
                await self._respond_flow_open(sess, msg)
        return len(held)

    async def flow_open(self, sess, msg: dmf.Message) -> None:
        """A transacted session's publisher flow: opened, or resumed by name."""
        try:
            v, sid, name, window = _flow_open_fields(msg)
        except ControlError as e:
            self.log.append(("malformed", str(e)))
            return
        self.log.append(("flow_open", sid, name, v, window))
        if self._dropped("flow_open"):
            return
        if self.script.hold_flow_opens:
            self._held.append((sess, msg))
            return
        await self._respond_flow_open(sess, msg)

    async def _respond_flow_open(self, sess, msg: dmf.Message) -> None:
        if self.script.refuse_flow_opens:
            v, sid, _, _ = _flow_open_fields(msg)
            code, text = self.script.refuse_flow_opens.pop(0)
            self.log.append(("flow_open_refused", sid, code, text))
            tail = [(P_TX_SESSION_ID, sid.to_bytes(4, "big"))]
            await sess.send(gd_publish.ctl_frame(gd_publish.build_ctl(v, AD_TYPE_FLOW_OPEN, tail), (code, text)))
            return
        await self._answer_flow_open(sess, msg)

    async def _answer_flow_open(self, sess, msg: dmf.Message) -> None:
        v, sid, name, window = _flow_open_fields(msg)
        ts = self.sessions.get(sid)
        tail = [(P_TX_SESSION_ID, sid.to_bytes(4, "big"))]

        async def refuse(code: int, text: str) -> None:
            await sess.send(gd_publish.ctl_frame(gd_publish.build_ctl(v, AD_TYPE_FLOW_OPEN, tail), (code, text)))

        if ts is None or ts.closed:
            await refuse(400, "Unknown Transacted Session")
            return
        old = ts.pub_flow
        if name and (old is None or old.name != name):
            await refuse(400, "Unknown Flow Name")
            return
        if old is not None and not name:
            # A publisher that forgot its flow starts a new one: what the old
            # one took belongs to no transaction the client knows.
            self.router.gdpub.close_tx_flow(old)
            ts.drop_pending()
            old = None
        flow = self.router.gdpub.open_tx_flow(sess, old, v, window,
                                              lambda m, ts=ts: ts.pending.append((m.topic or "", m.attachment)))
        ts.pub_flow = flow
        answer = [(gd_publish.A_FLOW_ID, flow.flow_id.to_bytes(4, "big")),
                  (gd_publish.A_LAST_MSG_ID_ACKED, flow.last_acked.to_bytes(8, "big"))]
        if old is not None:
            answer.append((gd_publish.A_LAST_MSG_ID_RCVD, flow.last_received.to_bytes(8, "big")))
        answer += [(gd_publish.A_WINDOW_SIZE, bytes([flow.window & 0xFF])),
                   (gd_publish.A_FLOW_NAME, flow.name.encode() + b"\x00"),
                   (gd_publish.A_PUBLISHER_ID, flow.publisher_id.to_bytes(4, "big"))] + tail
        await sess.send(gd_publish.ctl_frame(gd_publish.build_ctl(v, AD_TYPE_FLOW_OPEN, answer), (200, "OK")))

    def _by_name(self, name: str) -> TxSession | None:
        for s in self.sessions.values():
            if s.name == name and not s.closed:
                return s
        return None


def names_transacted_session(payload: bytes) -> bool:
    """True for an open-flow request of a transacted session's publisher."""
    try:
        return P_TX_SESSION_ID in parse_control(payload).params
    except ControlError:
        return False


def _flow_open_fields(msg: dmf.Message) -> tuple[int, int, str, int]:
    """(control version, transacted session id, flow name, window) of a publisher flow open."""
    ctl = parse_control(msg.payload)
    p = ctl.params
    name = p.get(gd_publish.A_FLOW_NAME, b"").split(b"\x00", 1)[0].decode()
    return ctl.version, int.from_bytes(p[P_TX_SESSION_ID], "big"), name, p.get(gd_publish.A_WINDOW_SIZE, b"\x00")[0]


def _flow_ack_descriptors(value: bytes) -> list[tuple[int, int, int, int]]:
    """(flow id, first id, last id, count) of each 36-byte descriptor."""
    out = []
    for i in range(0, len(value) - len(value) % 36, 36):
        d = value[i:i + 36]
        out.append((int.from_bytes(d[0:4], "big"), int.from_bytes(d[4:12], "big"), int.from_bytes(d[12:20], "big"),
                    int.from_bytes(d[20:24], "big")))
    return out
