"""The stream classes on a sequence of distinct payloads per kind
(`stream_sequence.py`: every price new, so no read meets a value it met
before), against msgspec decoding the same bytes into the same Python
values: decimals as `decimal.Decimal`, as the classes give them.

Besides the cases of the sample payloads, the eager classes are timed with
every attribute read once, against msgspec making the same values.

Each case is one loop over the whole sequence, in parts that take turns with
the other cases' loops over the same part, timed in thread CPU time with
the garbage collector off (msgspec's Structs and lists are tracked by it, so
this favours the baseline); every case of every kind runs once per
repetition. Times are per message, the loop's own cost included on both
sides (an empty call per message, `len`, is timed the same way and
reported beside them).
"""

from __future__ import annotations

import decimal
import gc
import statistics
import time

import msgspec

from benchutil import turn_order
from localrouter.stream_payloads import KINDS
from stream_bench import READS, struct_for
from stream_sequence import sequence

from velvona import _core

def loop_of(body):
    """A function running `body` (one statement over `b`, the payload) for
    every payload of a sequence; `f` is the decoder."""
    src = f"def run(seq, f):\n    for b in seq:\n        {body}\n"
    scope = {}
    exec(src, scope)
    return scope["run"]


PLAIN = loop_of("f(b)")


def eager_attrs(kind):
    """The eager class's attributes in declaration order."""
    c = getattr(_core, kind + "Core")
    return [n for n, v in vars(c).items() if type(v).__name__ == "getset_descriptor"]


# The element behind an eager attribute where the names differ.
ELEMENT_OF = {"underlying_price": "target_kind_price"}


def kept_struct(kind):
    """The kind's Struct with decimals as Decimal (as `struct_for`), where
    the elements the eager class drops (the futures tick and book keep only
    some) are `msgspec.Raw`: read and checked as MessagePack, but no Python
    value of theirs is made, so that msgspec makes the values the eager
    class gives and no more."""
    kept = {ELEMENT_OF.get(n, n) for n in eager_attrs(kind)} | {"date", "time"}
    base = struct_for(kind, decimals=True)
    fields = [(f.name, f.type if f.name in kept else msgspec.Raw) for f in msgspec.structs.fields(base)]
    return msgspec.defstruct(kind + "KeptStruct", fields, array_like=True)


def cases_of(kind, n):
    seq = sequence(kind, n)
    decoder = msgspec.msgpack.Decoder(struct_for(kind, decimals=True)).decode
    lazy = getattr(_core, kind).from_msgpack
    eager = getattr(_core, kind + "Core").from_msgpack
    price, volume = READS[kind]
    # The same values on both sides, for the fields the lazy case reads.
    for b in seq[:: max(1, n // 100)]:
        m, o = decoder(b), lazy(b)
        assert getattr(m, price) == getattr(o, price), (kind, getattr(m, price), getattr(o, price))
        assert getattr(m, volume) == getattr(o, volume)
    read3 = loop_of(f"o = f(b); o.{price}; o.{volume}; o.datetime")
    # Every attribute of the eager class read once, against msgspec making
    # the same values (every element's, less those the class drops).
    names = eager_attrs(kind)
    read_all = loop_of("o = f(b); " + "; ".join(f"o.{n}" for n in names))
    kept = msgspec.msgpack.Decoder(kept_struct(kind)).decode
    for b in seq[:: max(1, n // 100)]:
        m, o = kept(b), eager(b)
        for name in names:
            if name == "datetime":
                continue
            want, got = getattr(m, ELEMENT_OF.get(name, name)), getattr(o, name)
            # An empty optional decimal is msgspec's "" and the class's None.
            if not (want == "" and got is None):
                assert want == got, (kind, name, want, got)
    return seq, {
        "empty": lambda part: PLAIN(part, len),
        "msgspec": lambda part: PLAIN(part, decoder),
        "lazy_read3": lambda part: read3(part, lazy),
        "lazy_construct": lambda part: PLAIN(part, lazy),
        "eager": lambda part: PLAIN(part, eager),
        "msgspec_kept": lambda part: PLAIN(part, kept),
        "eager_read_all": lambda part: read_all(part, eager),
    }


# The parts a kind's sequence is timed in: every case runs over one part,
# then every case over the next, so that a slow stretch of the host falls
# on all of them alike; each case still meets every payload once.
PARTS = 10


def measure(repetitions, n):
    """kind -> (median ns per message by case, minimum by case, mean bytes)."""
    made = {kind: cases_of(kind, n) for kind in KINDS}
    times = {kind: {k: [] for k in c} for kind, (_, c) in made.items()}
    was = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repetitions):
            for kind, (seq, cases) in made.items():
                names = list(cases)
                spent = dict.fromkeys(names, 0.0)
                for turn in range(PARTS):
                    part = seq[turn * len(seq) // PARTS:(turn + 1) * len(seq) // PARTS]
                    for k in turn_order(names, turn):
                        t0 = time.thread_time()
                        cases[k](part)
                        spent[k] += time.thread_time() - t0
                for k in names:
                    times[kind][k].append(spent[k] / len(seq) * 1e9)
    finally:
        if was:
            gc.enable()
    out = {}
    for kind, t in times.items():
        seq = made[kind][0]
        out[kind] = ({k: statistics.median(v) for k, v in t.items()}, {k: min(v) for k, v in t.items()},
                     sum(map(len, seq)) / len(seq))
    return out


# msgspec's time over ours, both of the minimums and of the medians; each
# case against the msgspec case that makes its values.
TARGETS = {"lazy_read3": 1.0, "eager": 1.5, "eager_read_all": 1.5}
BASELINE = {"eager_read_all": "msgspec_kept"}


def section_lines(results, repetitions, n):
    lines = [
        f"### {n:,} distinct payloads per kind",
        "",
        "Every price new (`bench/python/stream_sequence.py`: a seeded random walk of prices,",
        "volumes and times, each decimal element rising on a band of its own), so that no price",
        "read meets a magnitude it met before. msgspec decodes into the same Python values:",
        "decimals as `Decimal` (an optional decimal that is empty in every message as `str`, since",
        "its `Decimal` refuses the empty text), texts, dates and times as `str`. Per message (ns,",
        "thread CPU time; min / median of the repetitions): each case one loop over the sequence,",
        f"in {PARTS} parts that take turns with the other cases' loops over the same part, the garbage",
        "collector off, every case of every kind in each repetition; the loop's own",
        "cost (an empty call per message) is in every figure and given beside them. Ratios are",
        "msgspec's time over ours. Targets: lazy `from_msgpack` and three reads ≥ 1.0, eager",
        "`from_msgpack` ≥ 1.5; eager `from_msgpack` and every attribute read once ≥ 1.5, against",
        "msgspec making the same values (\"msgspec, kept\": the elements the eager class drops,",
        "which only `TickFOPv1Core` and `BidAskFOPv1Core` do, decoded as `msgspec.Raw`, so that no",
        "value of theirs is made).",
        "",
        "| kind | mean bytes | loop alone | msgspec | lazy + 3 reads | ratio | lazy alone | ratio | eager | ratio "
        "| msgspec, kept | eager, every attribute read | ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    missed = []
    for kind, (med, low, size) in results.items():
        row = [kind, f"{size:.0f}", f"{low['empty']:.0f} / {med['empty']:.0f}",
               f"{low['msgspec']:.0f} / {med['msgspec']:.0f}"]
        for case in ("lazy_read3", "lazy_construct", "eager", "eager_read_all"):
            base = BASELINE.get(case, "msgspec")
            if base != "msgspec":
                row.append(f"{low[base]:.0f} / {med[base]:.0f}")
            r_min, r_med = low[base] / low[case], med[base] / med[case]
            ok = case not in TARGETS or min(r_min, r_med) >= TARGETS[case]
            if not ok:
                missed.append(f"{kind} {case}")
            row += [f"{low[case]:.0f} / {med[case]:.0f}", f"{r_min:.2f} / {r_med:.2f}{'' if ok else ' (missed)'}"]
        lines.append("| " + " | ".join(row) + " |")
    lines += ["", f"- {repetitions} repetitions over {n:,} payloads per kind. Targets missed on the distinct "
              f"payloads: {', '.join(missed) if missed else 'none'}.",
              ""]
    return lines, missed
