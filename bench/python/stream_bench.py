"""Stream message decoding from Python: the lazy classes (from_msgpack and
three attribute reads: a price, a volume and datetime; and from_msgpack
alone) and the eager Core classes (from_msgpack) against
``msgspec.msgpack`` decoding the same bytes into an equivalent
``msgspec.Struct(array_like=True)`` with the wire's element types (str for
texts and decimal texts, int, bool, lists of five), timed in the same run.

The payloads are the sample messages of the stream tests. Times are the
thread's CPU time per call, the minimum and the median over repetitions
(every case of every kind run within each); the section "## Stream messages" of
the results file is replaced (or appended).
"""

from __future__ import annotations

import argparse
import decimal
import os
import pathlib
import statistics
import sys
import time

import msgspec

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench" / "python"))
from benchutil import per_call_interleaved, splice  # noqa: E402
from localrouter.stream_payloads import FLAGS, KINDS, Payload  # noqa: E402
from stream_sequence import TEXTS  # noqa: E402

from velvona import _core  # noqa: E402

# The price and the volume read besides datetime.
READS = {
    "TickSTKv1": ("close", "volume"), "TickFOPv1": ("close", "volume"),
    "BidAskSTKv1": ("bid_price", "bid_volume"), "BidAskFOPv1": ("target_kind_price", "bid_vol_sum"),
    "QuoteSTKv1": ("close", "volume"), "QuoteFOPv1": ("close", "volume"),
}


def struct_for(kind, decimals=False):
    """The kind as a msgspec Struct: its texts as `str` (msgspec's cheapest);
    with `decimals`, what the classes give instead: decimal texts as
    Decimal, texts, dates and times still as `str` (msgspec reads neither
    the slash dates nor the times the classes read), and an optional decimal
    that the sample leaves empty as `str` (msgspec's Decimal refuses the
    empty text; the classes give None)."""
    fields = []
    for name, value in KINDS[kind][1]:
        if name in FLAGS:
            t = int  # a flag byte: msgspec keeps the integer, the classes a bool
        elif isinstance(value, int):
            t = int
        elif isinstance(value, list):
            t = list[decimal.Decimal if decimals and isinstance(value[0], str) else type(value[0])]
        elif not decimals or name in TEXTS or value == "":
            t = str
        else:
            t = decimal.Decimal
        fields.append((name, t))
    return msgspec.defstruct(kind + ("DecimalStruct" if decimals else "Struct"), fields, array_like=True)


def cases_of(kind):
    """The four decoders of one kind's sample payload."""
    data = Payload(kind).bytes
    lazy = getattr(_core, kind).from_msgpack
    eager = getattr(_core, kind + "Core").from_msgpack
    decoder = msgspec.msgpack.Decoder(struct_for(kind))
    price, volume = READS[kind]
    decoder.decode(data)  # the Struct matches the payload

    def lazy_read():
        o = lazy(data)
        getattr(o, price)
        getattr(o, volume)
        o.datetime

    return {
        "msgspec": lambda: decoder.decode(data),
        "lazy_read3": lazy_read,
        "lazy_construct": lambda: lazy(data),
        "eager": lambda: eager(data),
    }


def measure(repetitions, min_time):
    """Per kind, the medians and the minimums (ns per call) of each case.
    Every repetition runs every case of every kind, a kind's four cases in
    turns of a few milliseconds each, so that load that comes and goes
    falls on all of them alike."""
    cases = {kind: cases_of(kind) for kind in KINDS}
    times = {kind: {k: [] for k in c} for kind, c in cases.items()}
    for _ in range(repetitions):
        for kind, c in cases.items():
            for k, t in per_call_interleaved(c, min_time).items():
                times[kind][k].append(t)
    return {kind: ({k: statistics.median(v) * 1e9 for k, v in t.items()},
                   {k: min(v) * 1e9 for k, v in t.items()}) for kind, t in times.items()}


# Targets, msgspec's time over ours: lazy from_msgpack and three reads, lazy
# from_msgpack alone, eager from_msgpack.
TARGETS = {"lazy_read3": 1.0, "lazy_construct": 3.0, "eager": 1.5}


def section(results, repetitions, distinct_lines=()):
    lines = [
        "## Stream messages",
        "",
        "Python, per message (ns, thread CPU time; min / median of the repetitions), against",
        "`msgspec.msgpack.Decoder(Struct).decode` of the same bytes into a `msgspec.Struct`",
        "with `array_like=True` and the wire's element types, timed in the same run: every case of",
        "every kind in each repetition, a kind's four cases in turns of a few milliseconds each",
        "(`bench/python/stream_bench.py`). Ratios are msgspec's",
        "time over ours, of the minimums / of the medians. Targets: lazy `from_msgpack` and three",
        "reads (a price, a volume, `datetime`, the decimals as `Decimal`) ≥ 1.0; lazy `from_msgpack`",
        "alone ≥ 3; eager `from_msgpack` ≥ 1.5.",
        "",
        "| kind | bytes | msgspec | lazy + 3 reads | ratio | lazy alone | ratio | eager | ratio |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    missed = []
    for kind, (med, low, size) in results.items():
        row = [kind, str(size), f"{low['msgspec']:.0f} / {med['msgspec']:.0f}"]
        for case in ("lazy_read3", "lazy_construct", "eager"):
            r_min, r_med = low["msgspec"] / low[case], med["msgspec"] / med[case]
            ok = min(r_min, r_med) >= TARGETS[case]
            if not ok:
                missed.append(f"{kind} {case}")
            row += [f"{low[case]:.0f} / {med[case]:.0f}", f"{r_min:.2f} / {r_med:.2f}{'' if ok else ' (missed)'}"]
        lines.append("| " + " | ".join(row) + " |")
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    lines += [
        "",
        f"- {repetitions} repetitions; load average at the end of the run: {load} (on {os.cpu_count()} cores);",
        "  under load the absolute figures move by tens of percent between runs; compare the ratios.",
        "- A price read makes its `decimal.Decimal` by setting the number of a new one in place (the C",
        "  decimal object's layout, checked once against `Decimal(text)`; where it does not match, a copy",
        "  of one kept for that magnitude, or `Decimal(text)`), instead of constructing one from the text;",
        "  an eager object keeps each value it made and hands it out again at the next read.",
        "  `BidAskSTKv1` has no scalar price, so its price read is the five-level `bid_price` list",
        "  (five Decimals), and it stays the closest to msgspec, which hands out `str`s.",
        f"- Targets missed: {', '.join(missed) if missed else 'none'}.",
        "",
        *distinct_lines,
    ]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.2)
    ap.add_argument("--distinct", type=int, default=100_000,
                    help="payloads per kind in the distinct sequence (0: leave it out)")
    ap.add_argument("--results", type=pathlib.Path, required=True)
    args = ap.parse_args(argv)
    results = {}
    for kind, (med, low) in measure(args.repetitions, args.min_time).items():
        results[kind] = (med, low, len(Payload(kind).bytes))
        print(kind, {k: f"{low[k]:.0f}/{v:.0f}" for k, v in med.items()})
    distinct_lines = []
    if args.distinct:
        import stream_distinct  # it takes this module's Structs and reads

        distinct = stream_distinct.measure(args.repetitions, args.distinct)
        for kind, (med, low, _) in distinct.items():
            print(kind, "distinct", {k: f"{low[k]:.0f}/{v:.0f}" for k, v in med.items()})
        distinct_lines, _ = stream_distinct.section_lines(distinct, args.repetitions, args.distinct)
    text = section(results, args.repetitions, distinct_lines)
    print(text)
    splice(args.results, "## Stream messages", text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
