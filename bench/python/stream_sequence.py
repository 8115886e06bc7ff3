"""A sequence of distinct stream payloads of one kind, as a market sends
them: a seeded random walk of prices, volumes and times, each message's
decimals new to the sequence, so that no read finds a value it met before.

Each decimal element walks on a band of its own, up by one to nine ticks of
0.01 per message (a walk that only rises never comes back to a value, and
bands 10,000 apart never meet within 100,000 messages); volumes walk by
random steps, times by 1 µs to 2 ms; everything else (texts, the empty
optional decimals, the flags and the type codes) is the kind's sample. The payloads are built
with the sample's element encodings (`localrouter.stream_payloads`).
"""

from __future__ import annotations

import random
from decimal import Decimal

from localrouter.stream_payloads import FLAGS, KINDS, Payload

TEXTS = {"code", "date", "time"}
# Codes, not counts: they keep the sample's value.
CODES = {"tick_type", "diff_type"}
BAND = Decimal(10_000)
TICK = Decimal("0.01")


def decimal_names(kind: str) -> list[str]:
    """The elements of `kind` holding decimal texts (scalars and ladders), the
    empty optional ones left out: those stay absent."""
    out = []
    for name, value in KINDS[kind][1]:
        if name in TEXTS:
            continue
        if isinstance(value, str) and value != "":
            out.append(name)
        elif isinstance(value, list) and isinstance(value[0], str):
            out.append(name)
    return out


def int_names(kind: str) -> list[str]:
    """The elements holding unsigned counts (scalars and ladders) that walk."""
    out = []
    for name, value in KINDS[kind][1]:
        if name in FLAGS or name in CODES:
            continue
        if isinstance(value, int) and value >= 0:
            out.append(name)
        elif isinstance(value, list) and isinstance(value[0], int) and min(value) >= 0:
            out.append(name)
    return out


def time_text(us: int) -> str:
    s, frac = divmod(us, 1_000_000)
    h, rest = divmod(s, 3600)
    m, sec = divmod(rest, 60)
    return f"{9 + h:02d}:{m:02d}:{sec:02d}.{frac:06d}"


def sequence(kind: str, n: int, seed: int = 2024) -> list[bytes]:
    """`n` distinct payloads of `kind`."""
    rnd = random.Random(seed)
    decimals = decimal_names(kind)
    ints = int_names(kind)
    shape = dict(KINDS[kind][1])
    # Band k starts at 10 + k * 10,000; a ladder's five levels get five bands.
    level: dict[str, list[Decimal]] = {}
    band = 0
    for name in decimals:
        width = 5 if isinstance(shape[name], list) else 1
        level[name] = [Decimal(10) + BAND * (band + i) for i in range(width)]
        band += width
    counts = {name: list(shape[name]) if isinstance(shape[name], list) else [shape[name]] for name in ints}
    us = 0
    out = []
    for _ in range(n):
        changes = {}
        for name in decimals:
            vals = level[name]
            for i in range(len(vals)):
                vals[i] += TICK * rnd.randint(1, 9)
            texts = [str(v) for v in vals]
            changes[name] = texts if isinstance(shape[name], list) else texts[0]
        for name in ints:
            vals = counts[name]
            for i in range(len(vals)):
                vals[i] = max(0, vals[i] + rnd.randint(-50, 60))
            changes[name] = list(vals) if isinstance(shape[name], list) else vals[0]
        us += rnd.randint(1, 2000)
        changes["time"] = time_text(us)
        out.append(Payload(kind, **changes).bytes)
    return out
