"""Stream messages on demand: the router publishes ``count`` payloads of one
kind on one topic, at a given rate, as a market-data feed would.

The payloads are the sample messages of ``stream_payloads`` in the wire
layout of their kind; message ``i`` (from 0) carries the time of day
09:00:00 plus ``i`` microseconds, so a receiver can tell the order in which
they were sent, and the code is the topic's last level unless given.
"""

from __future__ import annotations

import asyncio

from . import dmf
from .stream_payloads import KINDS, Payload


def sequence_time(i: int) -> str:
    """The time text of message ``i``: 09:00:00.000000 plus i microseconds."""
    s, us = divmod(i, 1_000_000)
    m, s = divmod(s, 60)
    return f"09:{m:02d}:{s:02d}.{us:06d}"


def stream_payload(kind: str, i: int = 0, **changes) -> bytes:
    """Message ``i`` of ``kind``, with elements replaced by ``changes``."""
    if kind not in KINDS:
        raise ValueError(f"unknown stream kind {kind!r}; known: {', '.join(KINDS)}")
    changes.setdefault("time", sequence_time(i))
    return Payload(kind, **changes).bytes


async def publish_stream(router, kind: str, topic: str, count: int, rate: float = 0.0,
                         **changes) -> int:
    """Publishes ``count`` messages of ``kind`` on ``topic`` with ct=msgpack,
    ``rate`` messages per second (0: as fast as the router writes them).
    Returns the number of deliveries."""
    changes.setdefault("code", topic.rsplit("/", 1)[-1])
    delivered = 0
    for i in range(count):
        frame = dmf.build_data_message(topic, stream_payload(kind, i, **changes),
                                       user_props={"ct": "msgpack"})
        delivered += await router.deliver(frame)
        if rate > 0 and i + 1 < count:
            await asyncio.sleep(1.0 / rate)
    return delivered
