"""The Python baseline of the MessagePack reader benchmarks: times
``msgpack.unpackb`` on the very bytes the C++ benchmark read (the
``<name>.msgpack`` files it wrote), building Python objects as a pure-Python
client would, and writes the times as JSON for the report.

Each repetition calls unpackb enough times to run for about --min-time
seconds and records the mean time per call; the report takes the median and
spread over repetitions, like the Google Benchmark runs. Times are the
thread's CPU time, as the C++ micro-benchmarks report, so that other load on
the machine does not inflate one side only.
"""

from __future__ import annotations

import argparse
import gc
import json
import pathlib
import sys
import time

import msgpack


def time_one(data: bytes, repetitions: int, min_time: float) -> list[float]:
    msgpack.unpackb(data)  # warm: the C extension's caches and the allocator
    calls = 1
    while True:
        t0 = time.thread_time()
        for _ in range(calls):
            msgpack.unpackb(data)
        spent = time.thread_time() - t0
        if spent >= min_time / 4:
            break
        calls *= 2
    calls = max(1, int(calls * min_time / max(spent, 1e-9)))
    per_call = []
    for _ in range(repetitions):
        t0 = time.thread_time()
        for _ in range(calls):
            msgpack.unpackb(data)
        per_call.append((time.thread_time() - t0) / calls)
    return per_call


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("data_dir", type=pathlib.Path)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.5)
    ap.add_argument("--out", type=pathlib.Path, required=True)
    args = ap.parse_args(argv)
    files = sorted(args.data_dir.glob("*.msgpack"))
    if not files:
        print(f"no .msgpack inputs in {args.data_dir}", file=sys.stderr)
        return 1
    try:
        from msgpack import _cmsgpack  # noqa: F401
        extension = True
    except ImportError:
        extension = False
    # The collector would run in the middle of some repetitions only (unpackb
    # allocates many containers); C++ has no such pause, so leave it out here
    # too. This favours the baseline.
    gc.disable()
    results = {}
    for f in files:
        data = f.read_bytes()
        results[f.stem] = {"bytes": len(data),
                           "seconds_per_call": time_one(data, args.repetitions, args.min_time)}
    gc.enable()
    args.out.write_text(json.dumps({
        "python": sys.version.split()[0],
        "msgpack": ".".join(map(str, msgpack.version)),
        "c_extension": extension,
        "results": results,
    }, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
