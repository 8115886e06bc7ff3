"""Cache instances of the local router: each keeps the last messages
published on the topics it caches and answers cache requests for them.

A request (a data message with a structured stream in its attachment)
reaches an instance on its cluster's name as a topic, or on
"#P2P/CACHEINST/<instance>"; the answer is a reply with the request's
correlation id, its stream holding the outcome and the cached messages as
embedded DMF messages, in parts when a part size is scripted: the client
asks for each next part on the answer's reply-to with the answer's session
id.  Scripts make an instance name further instances in its first answer,
mark its data suspect, answer with an error, say nothing (so the request
times out), or publish live messages on the topic just before it answers.

Request stream: type (16 first, 18 next part; 25 and 26 for sequence
ranges), version, topic, maximum number of messages, [session id of the
previous answer, in 18 and 26], two range values, [include other
clusters, in 16 and 25], a flag, the time-out in seconds.
"""

from __future__ import annotations

import itertools
import struct
import time
from collections import deque
from dataclasses import dataclass, field

from . import dmf, sdt, topics

GET_REQUEST = 16
GET_RESPONSE = 17
GET_NEXT_REQUEST = 18
GET_NEXT_RESPONSE = 19
GET_SEQ_REQUEST = 25
GET_NEXT_SEQ_REQUEST = 26

INSTANCE_PREFIX = "#P2P/CACHEINST/"


def _u32(v: int) -> bytes:
    return b"\x0c\x06" + struct.pack(">I", v)


def _u64(v: int) -> bytes:
    return b"\x0c\x0a" + struct.pack(">Q", v)


def _bool(v: bool) -> bytes:
    return b"\x04\x03" + (b"\x01" if v else b"\x00")


def _string(v: str) -> bytes:
    return sdt.encode_value(v)


def _dmf_field(frame: bytes) -> bytes:
    return sdt._tlv(sdt.WT_DMF, frame)


def _stream(parts) -> bytes:
    return sdt._container(0x2F, b"".join(parts))


@dataclass
class Script:
    part_size: int = 0  # messages per answer, 0: all in one
    peers: list = field(default_factory=list)  # further instances named in a first answer
    suspect: bool = False
    error: tuple | None = None  # (code, text): answered with this instead
    silent: int = 0  # requests left unanswered
    timestamps: bool = False  # each cached message preceded by its timestamp
    live_before_answer: list = field(default_factory=list)  # payloads published on the topic first
    no_list: bool = False  # the answer lacks the cached message list


@dataclass
class Pending:
    """The rest of an answer that goes out in parts."""

    topic: str
    frames: list
    request_type: int


class CacheInstance:
    def __init__(self, name: str, cluster: str, patterns: list[str], depth: int = 100):
        self.name = name
        self.cluster = cluster
        self.patterns = list(patterns)
        self.depth = depth
        self.store: dict[str, deque] = {}
        self.script = Script()
        self.pending: dict[int, Pending] = {}
        self._session_ids = itertools.count(1)

    def caches(self, topic: str) -> bool:
        return any(p == topic or topics.matches(p, topic) for p in self.patterns)

    def keep(self, topic: str, frame: bytes) -> None:
        q = self.store.setdefault(topic, deque(maxlen=self.depth))
        q.append((int(time.time() * 1000), frame))

    def answer(self, req: list, via_instance: bool) -> tuple[bytes, list[bytes]] | None:
        """(answer stream, live frames to publish first), or None to stay silent."""
        s = self.script
        if s.silent > 0:
            s.silent -= 1
            return None
        rtype = req[0]
        topic = req[2]
        first = rtype in (GET_REQUEST, GET_SEQ_REQUEST)
        live = [dmf.build_data_message(topic, p if isinstance(p, bytes) else p.encode())
                for p in s.live_before_answer]
        s.live_before_answer = []
        if first:
            max_msgs = req[3]
            lo, hi = req[4], req[5]
            held = list(self.store.get(topic, ()))
            if rtype == GET_SEQ_REQUEST:
                held = [m for i, m in enumerate(held, 1) if lo <= i <= hi]
            elif lo > 0:
                cutoff = int(time.time() * 1000) - lo * 1000
                held = [m for m in held if m[0] >= cutoff]
            if max_msgs:
                held = held[-max_msgs:]
            session_id = next(self._session_ids)
            pend = Pending(topic, held, rtype)
        else:
            session_id = req[4]
            pend = self.pending.pop(session_id, None)
            if pend is None or pend.topic != topic:
                return self._build(GET_NEXT_RESPONSE, 0, "FAIL: Unknown Session", topic, session_id, [], False,
                                   None), live
        part = pend.frames if s.part_size <= 0 else pend.frames[:s.part_size]
        rest = pend.frames[len(part):]
        more = bool(rest)
        if more:
            self.pending[session_id] = Pending(topic, rest, pend.request_type)
        if s.error is not None:
            code, text = s.error
            part, more = [], False
            self.pending.pop(session_id, None)
        else:
            code, text = 1, "OK"
        peers = s.peers if first and not via_instance else []
        return self._build(GET_RESPONSE if first else GET_NEXT_RESPONSE, code, text, topic, session_id, part, more,
                           peers if first else None), live

    def _build(self, rtype, code, text, topic, session_id, part, more, peers) -> bytes:
        s = self.script
        fields = [_u32(rtype), _u32(1), _u32(code), _string(text), _string(topic), _u32(session_id),
                  _bool(s.suspect), _bool(more), _bool(s.timestamps)]
        if rtype == GET_RESPONSE:
            fields.append(_stream(_string(p) for p in (peers or [])))
        if not s.no_list:
            items = []
            for ts, frame in part:
                if s.timestamps:
                    items.append(_u64(ts))
                items.append(_dmf_field(frame))
            fields.append(_stream(items))
        return _stream(fields)


class CacheInstances:
    """The router's cache instances, by name."""

    def __init__(self):
        self.instances: dict[str, CacheInstance] = {}
        self.requests: list[tuple] = []  # (instance, type, topic, correlation id, session id or None)

    # -- control -------------------------------------------------------

    def add(self, name: str, cluster: str, patterns: list[str] | None = None, depth: int = 100) -> None:
        self.instances[name] = CacheInstance(name, cluster, patterns or [], depth)

    def preload(self, name: str, topic: str, payloads: list) -> int:
        inst = self.instances[name]
        for p in payloads:
            inst.keep(topic, dmf.build_data_message(topic, p if isinstance(p, bytes) else p.encode()))
        return len(inst.store.get(topic, ()))

    def script(self, name: str, **opts) -> None:
        s = self.instances[name].script
        for k, v in opts.items():
            if not hasattr(s, k):
                raise AttributeError(f"no cache script option {k!r}")
            setattr(s, k, tuple(v) if k == "error" and v is not None else v)

    def seen(self) -> list[tuple]:
        return list(self.requests)

    def reset(self) -> None:
        self.instances.clear()
        self.requests.clear()

    # -- routing -------------------------------------------------------

    def target(self, topic: str) -> tuple[CacheInstance | None, bool]:
        if topic.startswith(INSTANCE_PREFIX):
            return self.instances.get(topic[len(INSTANCE_PREFIX):]), True
        for inst in self.instances.values():
            if inst.cluster == topic:
                return inst, False
        return None, False

    def handles(self, topic: str | None) -> bool:
        return topic is not None and self.target(topic)[0] is not None

    def observe(self, msg: dmf.Message) -> None:
        """Keeps a routed live message in every instance that caches its topic."""
        if msg.topic is None or msg.is_reply or msg.topic.startswith("#"):
            return
        for inst in self.instances.values():
            if inst.caches(msg.topic):
                inst.keep(msg.topic, msg.raw)

    async def request(self, router, msg: dmf.Message) -> None:
        inst, via_instance = self.target(msg.topic)
        try:
            req = sdt.decode_stream(msg.attachment)
            rtype = req[0]
            first = rtype in (GET_REQUEST, GET_SEQ_REQUEST)
            if rtype not in (GET_REQUEST, GET_NEXT_REQUEST, GET_SEQ_REQUEST, GET_NEXT_SEQ_REQUEST) or req[1] != 1:
                raise ValueError(f"cache request type {rtype} version {req[1]}")
            # Second form: the session id of the previous answer sits before the range.
            norm = req if first else [req[0], req[1], req[2], req[3], req[4]] + req[5:]
        except (sdt.StructuredDataError, IndexError, ValueError, TypeError) as e:
            router.events.append(("cache_request_malformed", inst.name, str(e)))
            return
        self.requests.append((inst.name, rtype, req[2], msg.correlation_id, None if first else req[4],
                              bool(msg.dto)))
        out = inst.answer(norm, via_instance)
        if out is None or msg.reply_to is None:
            return
        stream, live = out
        for frame in live:
            await router.deliver(frame)
        reply = dmf.build_data_message(msg.reply_to, stream, correlation_id=msg.correlation_id,
                                       reply_to=INSTANCE_PREFIX + inst.name, reply=True)
        await router.deliver(reply)
