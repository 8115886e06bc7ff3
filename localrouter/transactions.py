"""The transaction side of the local router: transacted sessions opened,
resumed, committed, rolled back and closed through assured-delivery
control messages (DMF protocol 9, and protocol 19 for a commit or rollback
passed through), answered in the control version the client wrote.

Off until a test turns it on (``enable``): the router then offers
transacted sessions in its login answer with the control versions asked
for.  A transacted session lives on the router, not on one connection, so
a client that reconnects resumes it by name; a name the router does not
know is opened anew (answer 201).  Scripts make the next commits fail or
answer "In Progress", drop the next requests of a kind, or send the client
answers that match nothing (``send_stray``).
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass, field

from . import adctl, dmf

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
        version, msg_type, params = adctl.parse(payload)
    except dmf.SkipMessage as e:
        raise ControlError(str(e)) from None
    return Control(version, msg_type, {t: v[-1] for t, v in params.items()})


def _param(t: int, value: bytes) -> bytes:
    if len(value) + 2 <= 255:
        return bytes([t, len(value) + 2]) + value
    return bytes([t, 0]) + (len(value) + 6).to_bytes(4, "big") + value


build_control = adctl.build


@dataclass
class TxSession:
    id: int
    name: str
    transaction_id: int = 0  # versions 2 and 3: the id of the transaction in progress
    commits: int = 0
    rollbacks: int = 0
    closed: bool = False


@dataclass
class Script:
    commit_errors: list = field(default_factory=list)  # [(code, text)], one per next commit
    in_progress: int = 0  # next commits answered "In Progress"
    drop: dict = field(default_factory=dict)  # kind ("open", "resume", "commit", ...) -> requests left unanswered


class Transactions:
    def __init__(self):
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
            setattr(self.script, k, [tuple(x) for x in v] if k == "commit_errors" else v)

    def seen(self) -> list[tuple]:
        return list(self.log)

    def state(self) -> list[dict]:
        return [vars(s) | {} for s in self.sessions.values()]

    async def send_stray(self, kind: str, version: int = 4, client_name: str | None = None) -> None:
        """Sends the client an answer that matches none of its requests."""
        sess = self._conn.get(client_name) if client_name else next(reversed(self._conn.values()), None)
        if sess is None:
            raise LookupError("no session has talked transactions")
        some = next(iter(self.sessions.values()), None)
        sid = some.id if some else 1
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
        }
        tag, msg_type, params = strays[kind]
        await sess.send(dmf.build_response(dmf.PROTO_ADCTRL, 200, "OK", tag,
                                           build_control(version, msg_type, params)))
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

        async def answer(code: int, text: str, rtype: int, params: bytes = b"") -> None:
            payload = build_control(v, AD_TYPE_TRANSACTION, _param(P_TX_MSG_TYPE, bytes([rtype])) + params)
            await sess.send(dmf.build_response(dmf.PROTO_ADCTRL, code, text, tag, payload))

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
            self.log.append((what, sid, tag, v, a, msg.protocol, msg.topic))
            if self._dropped(what):
                return
            rtype = R_COMMIT if kind == TX_COMMIT else R_ROLLBACK
            ids = _param(P_TX_SESSION_ID, (sid or 0).to_bytes(4, "big"))
            if ts is None or ts.closed:
                await answer(400, "Invalid TransactedSessionId", rtype, ids)
                return
            if v < 4 and a is not None:
                ids += _param(P_TX_ID, a.to_bytes(4, "big") + ((a + 1) & 0xFFFFFFFF).to_bytes(4, "big"))
            if kind == TX_COMMIT and self.script.in_progress > 0:
                self.script.in_progress -= 1
                await answer(503, "Commit In Progress", rtype, ids)
                return
            if kind == TX_COMMIT and self.script.commit_errors:
                code, text = self.script.commit_errors.pop(0)
                ts.rollbacks += 1
                if v < 4 and a is not None:
                    ts.transaction_id = (a + 1) & 0xFFFFFFFF
                await answer(code, text, rtype, ids)
                return
            if kind == TX_COMMIT:
                ts.commits += 1
            else:
                ts.rollbacks += 1
            if v < 4 and a is not None:
                ts.transaction_id = (a + 1) & 0xFFFFFFFF
            await answer(200, "OK", rtype, ids)
            return
        if kind == TX_CLOSE:
            self.log.append(("close", sid, tag, v))
            if ts is not None:
                ts.closed = True
                del self.sessions[ts.id]
            if self._dropped("close"):
                return
            await answer(200, "OK", R_CLOSE, _param(P_TX_SESSION_ID, (sid or 0).to_bytes(4, "big")))
            return
        self.log.append(("unknown", kind))

    def _by_name(self, name: str) -> TxSession | None:
        for s in self.sessions.values():
            if s.name == name and not s.closed:
                return s
        return None
