"""Stream message decoding from Python: the lazy classes (from_msgpack and
three attribute reads: a price, a volume and datetime; and from_msgpack
alone) and the eager Core classes (from_msgpack) against
``msgspec.msgpack`` decoding the same bytes into an equivalent
``msgspec.Struct(array_like=True)`` with the wire's element types (str for
texts and decimal texts, int, bool, lists of five), timed in the same run.

The payloads are the sample messages of the stream tests. Times are the
thread's CPU time per call, median over repetitions; the section
"## Stream messages" of the results file is replaced (or appended).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import time

import msgspec

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench" / "python"))
from benchutil import per_call, splice  # noqa: E402
from localrouter.stream_payloads import KINDS, Payload  # noqa: E402

from velvona import _core  # noqa: E402

# The price and the volume read besides datetime.
READS = {
    "TickSTKv1": ("close", "volume"), "TickFOPv1": ("close", "volume"),
    "BidAskSTKv1": ("bid_price", "bid_volume"), "BidAskFOPv1": ("target_kind_price", "bid_vol_sum"),
    "QuoteSTKv1": ("close", "volume"), "QuoteFOPv1": ("close", "volume"),
}


def struct_for(kind):
    fields = []
    for name, value in KINDS[kind][1]:
        if isinstance(value, bool):
            t = bool
        elif isinstance(value, int):
            t = int
        elif isinstance(value, list):
            t = list[type(value[0])]
        else:
            t = str
        fields.append((name, t))
    return msgspec.defstruct(kind + "Struct", fields, array_like=True)


def measure(kind, repetitions, min_time):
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

    cases = {
        "msgspec": lambda: decoder.decode(data),
        "lazy_read3": lazy_read,
        "lazy_construct": lambda: lazy(data),
        "eager": lambda: eager(data),
    }
    # Interleave the repetitions so that load that comes and goes falls on all.
    times = {k: [] for k in cases}
    for _ in range(repetitions):
        for k, fn in cases.items():
            times[k] += per_call(fn, 1, min_time)
    return {k: statistics.median(v) * 1e9 for k, v in times.items()}, {
        k: (min(v) * 1e9, max(v) * 1e9) for k, v in times.items()}


def section(results):
    lines = [
        "## Stream messages",
        "",
        "Python, per message (ns, median of the repetitions, thread CPU time), against",
        "`msgspec.msgpack.Decoder(Struct).decode` of the same bytes into a `msgspec.Struct`",
        "with `array_like=True` and the wire's element types, timed in the same run",
        "(`bench/python/stream_bench.py`). Targets: lazy `from_msgpack` and three reads",
        "(a price, a volume, `datetime`) no slower than msgspec (ratio >= 1); lazy",
        "`from_msgpack` alone at least 3x faster; eager `from_msgpack` no slower.",
        "",
        "| kind | bytes | msgspec | lazy + 3 reads | ratio | lazy alone | ratio | eager | ratio |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for kind, (med, size) in results.items():
        m = med["msgspec"]
        r3, rc, re_ = m / med["lazy_read3"], m / med["lazy_construct"], m / med["eager"]
        mark = lambda ok: "" if ok else " (missed)"  # noqa: E731
        lines.append(
            f"| {kind} | {size} | {m:.0f} | {med['lazy_read3']:.0f} | {r3:.2f}{mark(r3 >= 1)} | "
            f"{med['lazy_construct']:.0f} | {rc:.2f}{mark(rc >= 3)} | {med['eager']:.0f} | "
            f"{re_:.2f}{mark(re_ >= 1)} |")
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    lines += [
        "",
        f"- Load average at the end of the run: {load} (on {os.cpu_count()} cores); under such load the",
        "  absolute figures are inflated and move by tens of percent between runs; compare the ratios.",
        "- Where the lazy read misses: each price read builds a `decimal.Decimal`, which CPython 3.11",
        "  constructs through its keyword-argument parser (most of the cost of a `close` read), where",
        "  msgspec hands out a `str`. `BidAskSTKv1` has no scalar price, so its price read is the",
        "  five-level `bid_price` list: five Decimals; `BidAskFOPv1` reads the scalar `target_kind_price`.",
        "  The kinds with more elements (quotes, books) pass, since msgspec pays for every element",
        "  and the lazy classes for three.",
        "",
    ]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.2)
    ap.add_argument("--results", type=pathlib.Path, required=True)
    args = ap.parse_args(argv)
    results = {}
    for kind in KINDS:
        med, spread = measure(kind, args.repetitions, args.min_time)
        results[kind] = (med, len(Payload(kind).bytes))
        print(kind, {k: f"{v:.0f}" for k, v in med.items()},
              {k: f"{a:.0f}-{b:.0f}" for k, (a, b) in spread.items()})
    text = section(results)
    print(text)
    splice(args.results, "## Stream messages", text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
