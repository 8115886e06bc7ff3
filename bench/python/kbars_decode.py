"""A K-bar reply of 100,000 rows, from bytes to Python values, two ways on the
same attachment:

- velvona: the reply envelope decoded by the client's record codec into a
  ``KBars`` object (the decode the request road runs), then its seven
  columns read as Python lists;
- msgspec: ``msgspec.msgpack.decode`` of the same bytes into plain Python
  objects (dicts and lists).

The attachment is the one the local broker sends for "api/v1/data/kbars"
with ``kbars_rows`` set, and one real request through the local router
checks that the client gets the same columns. Times are the thread's CPU
time, median over repetitions, interleaved so that load falls on both.

    PYTHONPATH=build/dev/python:. python3 bench/python/kbars_decode.py [--rows N] [--json out]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import tempfile
import time

import msgpack
import msgspec

import velvona
from velvona import _core
from localrouter.broker import market
from localrouter.broker.core import Broker, envelope
from localrouter.harness import LocalRouter

COLUMNS = ("ts", "Open", "High", "Low", "Close", "Volume", "Amount")


def attachment(rows: int) -> bytes:
    broker = Broker()
    broker.state["kbars_rows"] = rows
    return envelope(market.record(broker, market.kbars_columns(rows)))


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


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repetitions", type=int, default=9)
    ap.add_argument("--min-time", type=float, default=0.3)
    ap.add_argument("--json")
    args = ap.parse_args()
    data = attachment(args.rows)
    assert velvona_decode(data) == msgspec_decode(data) == [
        msgpack.unpackb(data)["response"][c] for c in COLUMNS]
    check_against_router(args.rows)
    runs = {"velvona": [], "msgspec": []}
    for _ in range(args.repetitions):
        runs["velvona"].append(timed(velvona_decode, data, args.min_time))
        runs["msgspec"].append(timed(msgspec_decode, data, args.min_time))
    med = {k: statistics.median(v) for k, v in runs.items()}
    spread = {k: (max(v) - min(v)) / med[k] for k, v in runs.items()}
    print(f"K-bar reply of {args.rows} rows, {len(data)} bytes")
    for k in runs:
        print(f"  {k:8} {med[k] * 1e3:8.2f} ms  (spread {spread[k] * 100:.1f}%)")
    print(f"  msgspec / velvona: {med['msgspec'] / med['velvona']:.2f}x")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": args.rows, "bytes": len(data), "median_s": med, "runs_s": runs}, f)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
