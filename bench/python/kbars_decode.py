"""K-bar replies of 1,000, 100,000 and 1,000,000 rows, from bytes to Python
values, two ways on the same attachment:

- velvona: the reply envelope read by the client's reply reader into a
  ``KBars`` object (the decode the request road runs: the column table,
  checked and kept as bytes), then its seven columns read as Python lists,
  each converted from the bytes;
- msgspec: ``msgspec.msgpack.decode`` of the same bytes into plain Python
  objects (dicts and lists).

The attachment is the one the local broker sends for "api/v1/data/kbars"
with ``kbars_rows`` set, and one real request through the local router
checks that the client gets the same columns. Times are the thread's CPU
time per reply; the two decoders alternate within every repetition, so
that load that comes and goes falls on both, and the report gives the
minimum and the median of the repetitions. Target: msgspec's time at least
1.5 times velvona's at every size.

    PYTHONPATH=build/bench/python:. python3 bench/python/kbars_decode.py \
        [--rows 1000 100000 1000000] [--json out] [--results bench/RESULTS.md]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time

import msgpack
import msgspec

import velvona
from velvona import _core
from localrouter.broker import market
from localrouter.broker.core import Broker, envelope
from localrouter.harness import LocalRouter

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchutil import replace_rows, splice  # noqa: E402
from kbars_report import section, target_rows  # noqa: E402

COLUMNS = ("ts", "Open", "High", "Low", "Close", "Volume", "Amount")


# The price forms of the attachment: the local broker's own (seven prices
# per column, cycling), a random walk of 1-minute bars, and every price
# distinct.
PRICES = ("cycle", "walk", "unique")


def random_walk(rows: int, seed: int = 2024) -> dict[str, list]:
    """1-minute bars of an index future's price, wandering on its grid of
    one point: each bar opens at the last close and closes a normal step
    of eight points' spread away, its high and low a few points outside
    both; the volume is random and the amount its close times volume, so
    that neither repeats. Over 100,000 bars the price visits thousands of
    levels, the recent bars a few hundred."""
    rnd = random.Random(seed)
    level = 17800.0
    out = {"Open": [], "High": [], "Low": [], "Close": [], "Volume": [], "Amount": []}
    for _ in range(rows):
        o = level
        c = max(100.0, o + round(rnd.gauss(0, 8)))
        h = max(o, c) + abs(round(rnd.gauss(0, 4)))
        lo = min(o, c) - abs(round(rnd.gauss(0, 4)))
        v = rnd.randint(1, 5000)
        for name, x in (("Open", o), ("High", h), ("Low", lo), ("Close", c)):
            out[name].append(x)
        out["Volume"].append(v)
        out["Amount"].append(c * v * 200.0)
        level = c
    return out


def attachment(rows: int, prices: str = "cycle") -> bytes:
    """The local broker's reply of `rows` bars, its prices in the form
    `prices` (see PRICES); "unique" makes every price differ (the case where
    no float is shared)."""
    broker = Broker()
    broker.state["kbars_rows"] = rows
    columns = market.kbars_columns(rows)
    if prices == "unique":
        columns = [(n, [580.0 + k * 0.001 + i * 0.25 for i in range(rows)])
                   if n in ("Open", "High", "Low", "Close") else (n, v)
                   for k, (n, v) in enumerate(columns)]
    elif prices == "walk":
        walk = random_walk(rows)
        columns = [(n, walk.get(n, v)) for n, v in columns]
    return envelope(market.record(broker, columns))


def velvona_decode(data: bytes):
    bars = _core._MarketProbe.decode_kbars(data)
    return [getattr(bars, c) for c in COLUMNS]


def msgspec_decode(data: bytes):
    reply = msgspec.msgpack.decode(data)["response"]
    return [reply[c] for c in COLUMNS]


def check_against_router(rows: int) -> None:
    """One request of the same reply through the local router."""
    r = LocalRouter(ca_dir=tempfile.mkdtemp())
    r.start()
    try:
        for k, v in r.settings().items():
            os.environ[k] = v
        os.environ["SSL_CERT_FILE"] = r.ca_file
        os.environ["VN_HOME_PATH"] = tempfile.mkdtemp()
        r.call(lambda: r.broker.state.__setitem__("kbars_rows", rows))
        acc = r.api_account()
        api = velvona.Velvona()
        api.login(acc.api_key, acc.secret_key, fetch_contract=False)
        contract = velvona.BaseContract(security_type=velvona.SecurityType.STK,
                                        exchange=velvona.Exchange.TSE, code="2330")
        bars = api.kbars(contract, start="2024-01-03", end="2024-01-03", timeout=60000)
        api.logout()
        assert [getattr(bars, c) for c in COLUMNS] == msgspec_decode(attachment(rows))
    finally:
        r.stop()


def timed(fn, data: bytes, min_time: float) -> float:
    """Seconds per call, over enough calls to last about min_time."""
    calls = 1
    while True:
        gc.collect()
        t0 = time.thread_time()
        for _ in range(calls):
            fn(data)
        dt = time.thread_time() - t0
        if dt >= min_time:
            return dt / calls
        calls *= 2


def measure(rows: int, repetitions: int, min_time: float, prices: str = "cycle") -> dict:
    data = attachment(rows, prices)
    assert velvona_decode(data) == msgspec_decode(data) == [
        msgpack.unpackb(data)["response"][c] for c in COLUMNS]
    runs = {"velvona": [], "msgspec": []}
    for k in range(repetitions):
        # Alternate which goes first, so neither always follows the other's garbage.
        order = ("velvona", "msgspec") if k % 2 == 0 else ("msgspec", "velvona")
        for name in order:
            runs[name].append(timed(velvona_decode if name == "velvona" else msgspec_decode, data, min_time))
    return {"rows": rows, "bytes": len(data), "runs_s": runs, "prices": prices,
            "unique_prices": prices == "unique",
            "min_s": {k: min(v) for k, v in runs.items()},
            "median_s": {k: statistics.median(v) for k, v in runs.items()}}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[1_000, 100_000, 1_000_000])
    ap.add_argument("--repetitions", type=int, default=7)
    ap.add_argument("--min-time", type=float, default=0.3)
    ap.add_argument("--json")
    ap.add_argument("--results", type=pathlib.Path,
                    help="splice the section and the target rows into this results file")
    args = ap.parse_args()
    check_against_router(100_000 if 100_000 in args.rows else args.rows[0])
    results = []
    # The sizes of the targets, then 100,000 bars of a random walk (a target
    # too) and of prices all distinct (for the record: no float to share).
    plan = [(rows, "cycle") for rows in args.rows] + [(100_000, "walk"), (100_000, "unique")]
    for rows, prices in plan:
        r = measure(rows, args.repetitions, args.min_time, prices)
        results.append(r)
        print(f"K-bar reply of {rows} rows ({prices} prices), {r['bytes']} bytes")
        for k in ("velvona", "msgspec"):
            print(f"  {k:8} min {r['min_s'][k] * 1e3:8.2f} ms  median {r['median_s'][k] * 1e3:8.2f} ms")
        print(f"  msgspec / velvona: {r['min_s']['msgspec'] / r['min_s']['velvona']:.2f}x of the mins, "
              f"{r['median_s']['msgspec'] / r['median_s']['velvona']:.2f}x of the medians")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"sizes": results}, f)
    if args.results:
        note = (f"(This section and its target rows come from a run of `bench/python/kbars_decode.py` alone, "
                f"{time.strftime('%Y-%m-%d')}, on the Release build of `scripts/bench.sh`; the rest of the file "
                "is the run above.)")
        splice(args.results, "## K-bar reply to Python values", section(results, note))
        replace_rows(args.results, "| K-bar reply of ", target_rows(results))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
