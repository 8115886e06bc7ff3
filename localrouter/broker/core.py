"""Request handling of the broker stand-in.

A request is a data message on a topic of the handler table, with a
MessagePack map (first key "token") as binary attachment, the user property
"ct" = "msgpack", a correlation id and a reply-to inbox.  The reply goes to
that inbox as a reply message with the same correlation id, carrying the
envelope ``{"status": {"status_code", "detail"}, "response": ...}``.

Handlers are plain functions ``handler(broker, request) -> response`` (or
coroutines); raising ``BrokerError`` answers with an error status instead.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable

import msgpack

from .. import dmf
from ..packing import packb
from .fixtures import ApiAccount, default_api_accounts

log = logging.getLogger("localrouter.broker")

_MISSING = object()


class BrokerError(Exception):
    """Raised by a handler to answer with a non-200 status."""

    def __init__(self, status_code: int, detail: Any = None, response: Any = _MISSING):
        super().__init__(f"{status_code}: {detail}")
        self.status_code = status_code
        self.detail = detail
        self.response = {"detail": detail} if response is _MISSING else response


def envelope(response: Any = None, status_code: int = 200, detail: Any = None) -> bytes:
    return packb({"status": {"status_code": status_code, "detail": detail}, "response": response})


def nested(depth: int, inner: Any = 0) -> Any:
    """A value nested ``depth`` arrays deep (for depths the packer accepts)."""
    for _ in range(depth):
        inner = [inner]
    return inner


def deep_envelope(depth: int, response: Any = None, status_code: int = 200) -> bytes:
    """A reply envelope whose first entry, "trace", is nested ``depth`` arrays
    deep; built by hand because packers refuse such depths."""
    return (b"\x83" + packb("trace") + b"\x91" * depth + b"\x00"
            + packb("status") + packb({"status_code": status_code, "detail": None})
            + packb("response") + packb(response))


@dataclass
class Request:
    topic: str
    payload: Any  # the decoded MessagePack attachment (None when it did not decode)
    raw: bytes
    correlation_id: str | None
    reply_to: str | None
    user_props: dict
    client_name: str
    received_at: float = field(default_factory=time.time)

    @property
    def token(self) -> str | None:
        if isinstance(self.payload, dict):
            t = self.payload.get("token")
            return t if isinstance(t, str) else None
        return None


@dataclass
class ReplyFault:
    """Scripted answer for the next request(s) on a topic ("*" for any topic).

    Fields that are left at their defaults leave that aspect of the answer
    alone: a fault with only ``delay`` delays the real answer.
    """

    delay: float = 0.0  # seconds before the answer is sent (a late reply is a delay past the caller's time-out)
    drop: bool = False  # never answer
    status: int | None = None  # answer with this status code instead of calling the handler
    detail: Any = None
    response: Any = _MISSING  # the "response" part with ``status``; default {"detail": detail}
    raw: bytes | None = None  # send these bytes as the attachment (malformed envelopes, b"" for empty)
    duplicate: bool = False  # send the answer twice
    correlation_id: str | None = None  # answer under another correlation id
    not_reply: bool = False  # send the answer without the reply flag
    repeat: int = 1  # how many requests this applies to (0: every request)


Handler = Callable[["Broker", Request], Any]


def overridable(topic: str, state: Callable, account: Callable, build: Callable) -> Handler:
    """A handler of ``topic`` that checks the request's account
    (``account(broker, request)``), then answers with the reply a test set
    for the topic in ``state(broker)["replies"]`` (a value, or a callable
    ``(broker, request, account)``), or else with ``build(broker, request,
    account)``."""
    def handler(broker: "Broker", req: Request):
        acct = account(broker, req)
        replies = state(broker)["replies"]
        if topic in replies:
            override = replies[topic]
            return override(broker, req, acct) if callable(override) else override
        return build(broker, req, acct)
    handler.__name__ = topic.rsplit("/", 1)[-1]
    return handler


class Broker:
    def __init__(self, topics: dict[str, Handler] | None = None,
                 api_accounts: list[ApiAccount] | None = None, answer_unknown: bool = True):
        from .table import TOPICS

        self._default_topics = dict(TOPICS if topics is None else topics)
        self.topics: dict[str, Handler] = dict(self._default_topics)
        self.api_accounts = {a.api_key: a for a in (api_accounts if api_accounts is not None
                                                    else default_api_accounts())}
        self.answer_unknown = answer_unknown
        self.faults: list[tuple[str, ReplyFault]] = []
        self.requests: deque[Request] = deque(maxlen=100000)
        self.replies_sent = 0
        # Auth state, used by the auth handlers.
        self.tokens: dict[str, dict] = {}
        self.trade_subscriptions: dict[str, set[str]] = {}
        self.client_names = 0
        self.state: dict[str, Any] = {}  # free room for the handlers of later areas
        self._tasks: set[asyncio.Task] = set()

    # -- table ----------------------------------------------------------

    def add_topic(self, topic: str, handler: Handler) -> None:
        self.topics[topic] = handler

    def reset_topics(self) -> None:
        self.topics = dict(self._default_topics)

    def serves(self, topic: str) -> bool:
        return topic in self.topics

    def answers_unknown(self, topic: str) -> bool:
        return self.answer_unknown and topic.startswith("api/")

    def script(self, topic: str, fault: ReplyFault) -> None:
        self.faults.append((topic, fault))

    def _take_fault(self, topic: str) -> ReplyFault | None:
        for i, (t, f) in enumerate(self.faults):
            if t == topic or t == "*":
                if f.repeat == 1:
                    del self.faults[i]
                elif f.repeat > 1:
                    f.repeat -= 1
                return f
        return None

    # -- requests -------------------------------------------------------

    def submit(self, router, sender, msg: dmf.Message) -> None:
        task = asyncio.get_running_loop().create_task(self._handle(router, sender, msg))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def _handle(self, router, sender, msg: dmf.Message) -> None:
        try:
            payload = msgpack.unpackb(msg.attachment, strict_map_key=False) if msg.attachment else None
        except Exception:  # any undecodable attachment reaches the handler as None
            payload = None
        req = Request(msg.topic or "", payload, msg.attachment, msg.correlation_id, msg.reply_to,
                      msg.user_props, sender.client_name)
        self.requests.append(req)
        fault = self._take_fault(req.topic)
        if fault is not None and fault.drop:
            log.info("dropping request %s on %s", req.correlation_id, req.topic)
            return
        if fault is not None and fault.raw is not None:
            body = fault.raw
        elif fault is not None and fault.status is not None:
            resp = {"detail": fault.detail} if fault.response is _MISSING else fault.response
            body = envelope(resp, fault.status, fault.detail)
        else:
            body = await self._answer(req)
        if fault is not None and fault.delay:
            await asyncio.sleep(fault.delay)
        if req.reply_to is None:
            log.warning("request %s on %s has no reply-to; answer dropped", req.correlation_id, req.topic)
            return
        ci = fault.correlation_id if fault is not None and fault.correlation_id is not None else req.correlation_id
        frame = dmf.build_data_message(req.reply_to, body, user_props={"ct": "msgpack"},
                                       correlation_id=ci,
                                       reply=not (fault is not None and fault.not_reply))
        for _ in range(2 if fault is not None and fault.duplicate else 1):
            await router.deliver(frame)
            self.replies_sent += 1

    async def _answer(self, req: Request) -> bytes:
        handler = self.topics.get(req.topic)
        if handler is None:
            return envelope({"detail": f"Unknown topic {req.topic}"}, 404, f"Unknown topic {req.topic}")
        try:
            result = handler(self, req)
            if inspect.isawaitable(result):
                result = await result
        except BrokerError as e:
            return envelope(e.response, e.status_code, e.detail)
        except Exception as e:  # a broken handler answers 500 instead of leaving the caller waiting
            log.exception("handler for %s failed", req.topic)
            return envelope({"detail": f"handler error: {e}"}, 500, f"handler error: {e}")
        return envelope(result)

    # -- helpers for handlers -------------------------------------------

    def token_record(self, req: Request) -> dict:
        """The live token of the request, or a 401 answer."""
        token = req.token
        rec = self.tokens.get(token) if token else None
        if rec is None or rec["revoked"]:
            raise BrokerError(401, "Invalid token")
        if rec["exp"] < time.time():
            raise BrokerError(401, "Token expired")
        return rec
