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
    ``rate`` messages per second (0: as fast as the router writes them,
    letting the router's other work run every 64 messages, as a burst would
    on a real feed). Returns the number of deliveries."""
    changes.setdefault("code", topic.rsplit("/", 1)[-1])
    delivered = 0
    loop = asyncio.get_running_loop()
    start = loop.time()
    for i in range(count):
        frame = dmf.build_data_message(topic, stream_payload(kind, i, **changes),
                                       user_props={"ct": "msgpack"})
        delivered += await router.deliver(frame)
        # The rate is kept against the stream's start, not by a pause after
        # each message: a pause lasts at least the loop's millisecond, more
        # on a busy machine, and 9,000 messages at 3,000 a second took ten
        # times their three seconds. Behind time, it catches up as a burst.
        due = start + (i + 1) / rate - loop.time() if rate > 0 and i + 1 < count else 0.0
        if due > 0:
            await asyncio.sleep(due)
        elif i % 64 == 63:
            await asyncio.sleep(0)
    return delivered


async def feed(router, kind: str, topic: str, rate: float, **changes) -> None:
    """Publishes messages of ``kind`` on ``topic`` at ``rate`` per second
    until cancelled (the router's stop cancels it), numbered from 0."""
    changes.setdefault("code", topic.rsplit("/", 1)[-1])
    i = 0
    while True:
        frame = dmf.build_data_message(topic, stream_payload(kind, i, **changes),
                                       user_props={"ct": "msgpack"})
        await router.deliver(frame)
        i += 1
        await asyncio.sleep(1.0 / rate)


def parse_feed(text: str) -> tuple[str, str, float]:
    """"KIND:TOPIC:RATE" (the --feed option) as its three parts."""
    kind, sep, rest = text.partition(":")
    topic, sep2, rate = rest.rpartition(":")
    if not sep or not sep2 or kind not in KINDS or not topic or float(rate) <= 0:
        raise ValueError(f"--feed wants KIND:TOPIC:RATE with a kind of {', '.join(KINDS)}: {text!r}")
    return kind, topic, float(rate)
