"""Stream delivery into Python: how many stock ticks a second reach a no-op
callback, and how late.

The source is the native benchmark peer (`vn_bench_peer --mode stream`),
sending one pre-encoded TickSTKv1 message as fast as the socket takes it
(for the latency rows, a second peer paced with `--rate`), with its send
stamp (CLOCK_MONOTONIC nanoseconds) in the message's `volume`.
The client logs in at the local router (site configuration, broker); a
second messaging session of the client, connected to the peer, hands the
peer's messages to the client's own dispatch (`_ClientProbe.
attach_stream_source`), so every message is parsed by the messaging client,
routed, turned into a TickSTKv1 and delivered by a handler thread, exactly
as the router's ticks are.

Rows, all in one run:
1. Velvona, a no-op callback (plain and compressed session);
2. VelvonaAsync, a no-op coroutine;
3. a receiver's try_recv loop;
4. the bare limit: a native thread calling the same no-op callable with one
   prebuilt TickSTKv1, batched as a handler is;
5. a pure-Python asyncio reader of the same peer: the router's own framing
   (`localrouter.dmf`) and `msgpack.unpackb` per message;
6. latency from the peer's send stamp to the callback, at 100,000
   messages/s (plain and compressed, and (5) reading the same paced peer),
   and with the peer unpaced.

The section "## Stream delivery" of the results file is replaced (or
appended).

    PYTHONPATH=build/bench/python:. python3 bench/python/callback_bench.py \\
        --peer build/bench/bench/vn_bench_peer --results bench/RESULTS.md
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import tempfile
import threading
import time

import msgpack

import velvona
from velvona import _core
from localrouter import dmf
from localrouter.client import TestClient
from localrouter.harness import LocalRouter
from localrouter.stream_payloads import Payload, u64
from stream_bench import splice

Probe = _core._ClientProbe
TOPIC = "TIC/v1/STK/bench/TSE/2330"
STOCK = velvona.BaseContract("STK", "TSE", "2330")
MARK = 0x0123456789ABCDEF  # the volume the peer overwrites with its stamp


def payload() -> tuple[bytes, int]:
    """The tick's bytes and the offset of its stamp (the volume's 8 bytes)."""
    body = Payload("TickSTKv1", code="2330", volume=u64(MARK)).bytes
    at = body.index(b"\xcf" + MARK.to_bytes(8, "big"))
    return body, at + 1


def now_ns() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


class Peer:
    def __init__(self, exe: str, rate: float = 0):
        body, stamp = payload()
        paced = ["--rate", str(rate)] if rate else []
        self.proc = subprocess.Popen(
            [exe, "--mode", "stream", "--payload", body.hex(), "--topic", TOPIC,
             "--stamp-offset", str(stamp), *paced], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.plain, self.compressed = info["plain_port"], info["compressed_port"]

    def port(self, compressed: bool) -> int:
        return self.compressed if compressed else self.plain

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


class Counter:
    """The no-op callback: counts, and keeps the latency of every k-th tick."""

    def __init__(self, sample_every: int = 0):
        self.n = 0
        self.lat: list[int] = []
        self.k = sample_every

    def make(self):
        if not self.k:
            def on_tick(tick):
                self.n += 1
            return on_tick

        def timed(tick):
            self.n += 1
            if self.n % self.k == 0:
                self.lat.append(now_ns() - tick.volume)
        return timed


def rate(count, seconds: float, warm: float) -> float:
    """Deliveries per second over `seconds` after `warm` seconds."""
    time.sleep(warm)
    a, t0 = count(), time.perf_counter()
    time.sleep(seconds)
    return (count() - a) / (time.perf_counter() - t0)


def blocking_rows(peer: Peer, account, seconds: float, warm: float, compressed: bool,
                  mode: str) -> dict:
    api = velvona.Velvona()
    api.login(account.api_key, account.secret_key, fetch_contract=False)
    out = {}
    if mode == "callback":
        c = Counter()
        api.set_on_tick_stk_v1_callback(c.make())
        source = Probe.attach_stream_source(api, "127.0.0.1", peer.port(compressed),
                                            "TIC/v1/STK/*/TSE/2330", compressed)
        out["rate"] = rate(lambda: c.n, seconds, warm)
    elif mode == "latency":
        c = Counter(sample_every=16)
        api.set_on_tick_stk_v1_callback(c.make())
        source = Probe.attach_stream_source(api, "127.0.0.1", peer.port(compressed),
                                            "TIC/v1/STK/*/TSE/2330", compressed)
        time.sleep(warm)
        c.lat.clear()
        a, t0 = c.n, time.perf_counter()
        time.sleep(seconds)
        out["rate"] = (c.n - a) / (time.perf_counter() - t0)
        out.update(percentiles(c.lat))
    else:  # try_recv
        rx = api.get_tick_stk_v1_receiver()
        source = Probe.attach_stream_source(api, "127.0.0.1", peer.port(compressed),
                                            "TIC/v1/STK/*/TSE/2330", compressed)
        end = time.perf_counter() + warm
        while time.perf_counter() < end:
            m = rx.try_recv()
            if m is not None:
                out["tick"] = m
        n, t0 = 0, time.perf_counter()
        end = t0 + seconds
        while time.perf_counter() < end:
            if rx.try_recv() is not None:
                n += 1
        out["rate"] = n / (time.perf_counter() - t0)
    source()
    api.logout()
    return out


def async_row(peer: Peer, account, seconds: float, warm: float, compressed: bool) -> float:
    async def main():
        api = velvona.VelvonaAsync()
        await api.login(account.api_key, account.secret_key, fetch_contract=False)
        n = 0

        async def on_tick(tick):
            nonlocal n
            n += 1
        api.set_on_tick_stk_v1_callback(on_tick)
        source = await asyncio.to_thread(Probe.attach_stream_source, api, "127.0.0.1",
                                         peer.port(compressed), "TIC/v1/STK/*/TSE/2330",
                                         compressed)
        await asyncio.sleep(warm)
        a, t0 = n, time.perf_counter()
        await asyncio.sleep(seconds)
        r = (n - a) / (time.perf_counter() - t0)
        await asyncio.to_thread(source)
        await api.logout()
        return r
    return asyncio.run(main())


def bare_row(tick, seconds_hint: float) -> float:
    """Calls per second of the no-op callback from a native thread, with one
    prebuilt TickSTKv1 (one the peer sent)."""
    fn = Counter().make()
    n = 200_000
    took = Probe.call_repeatedly(fn, tick, n)
    while took < seconds_hint:  # long enough to mean something
        n *= 2
        took = Probe.call_repeatedly(fn, tick, n)
    return n / took


def percentiles(lat: list[int]) -> dict:
    lat = sorted(lat)
    return {"p50": lat[len(lat) // 2], "p99": lat[int(len(lat) * 0.99)]}


def python_reader_row(peer: Peer, seconds: float, warm: float, compressed: bool,
                      sample_every: int = 0) -> dict:
    """What a program without the library would do: the router's framing and
    msgpack.unpackb for each message, on one asyncio loop; with sample_every,
    also the latency of every k-th message (its volume against the clock)."""
    volume = msgpack.unpackb(payload()[0]).index(MARK)
    k, lat = sample_every, []

    async def main():
        c = TestClient()
        await c.connect("127.0.0.1", peer.port(compressed), compressed=compressed)
        await c.login("velvona", "localrouter-password", "velvona", "py-reader")
        c._reader_task.cancel()  # the reading is ours from here on
        try:
            await c._reader_task
        except asyncio.CancelledError:
            pass
        await c.send_raw(dmf.build_smp("TIC/v1/STK/*/TSE/2330", True, 1))
        n = 0
        parser, reader, inflate = c.parser, c.reader, c._inflate
        marks = {}
        loop = asyncio.get_running_loop()
        start = loop.time()
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            if inflate is not None:
                data = inflate.decompress(data)
            for msg in parser.feed(data):
                if msg.topic == TOPIC:
                    tick = msgpack.unpackb(msg.attachment)
                    n += 1
                    if k and n % k == 0:
                        lat.append(now_ns() - tick[volume])
            t = loop.time() - start
            if "a" not in marks and t >= warm:
                marks["a"] = (n, time.perf_counter())
                lat.clear()
            if t >= warm + seconds:
                break
        a, t0 = marks["a"]
        r = (n - a) / (time.perf_counter() - t0)
        c.writer.close()
        return {"rate": r, **(percentiles(lat) if k else {})}
    return asyncio.run(main())


def section(rows: dict, env: str) -> str:
    bare, py = rows["bare"], rows["python"]

    def fig(x):
        return f"{x / 1e6:.2f} M/s" if x >= 1e6 else f"{x / 1e3:.0f} k/s"

    def us(ns):
        return f"{ns / 1e3:,.0f} µs" if ns >= 1e4 else f"{ns / 1e3:.1f} µs"

    paced = rows["paced"]
    kept_up = all(rows[k][2] >= 0.98 * paced for k in ("lat_plain", "lat_comp"))

    py_p50, py_p99, py_got = rows["lat_python"]
    py_kept_up = py_got >= 0.98 * paced

    def latency(name, key, offered=None):
        p50, p99, got = rows[key]
        share = f"{got / offered:.2f}" if offered else "(unpaced)"
        against = f"{p50 / py_p50:.2f}x, {p99 / py_p99:.2f}x" if offered else ""
        return f"| {name} | {us(p50)} | {us(p99)} | {fig(got)} | {share} | {against} |"

    notes = " ".join(n for n in [
        "The source is `vn_bench_peer --mode stream` (one pre-encoded TickSTKv1 of "
        f"{len(payload()[0])} bytes, sent as fast as the socket takes it; for the paced "
        f"latency rows a second peer with `--rate {paced:.0f}`, which every 100 µs sends the "
        "messages then due as one batch).",
        "The client logs in at the local router; a second messaging session of its own, "
        "connected to the peer, hands the peer's messages to the client's dispatch, so each is "
        "parsed, routed, indexed into a TickSTKv1 and delivered by a handler thread like any "
        "stream message.",
        "Rates count the callback's calls over the measured window; the stream channel keeps "
        "its newest 10,000 ticks and drops older ones when the consumer falls behind, so a rate "
        "is what the consumer takes.",
        "The latency rows sample every 16th tick: the peer stamps each batch with "
        "CLOCK_MONOTONIC just before it goes to the socket and the callback subtracts the "
        "stamp from its own reading of that clock (same machine), so a figure covers the "
        "loopback socket, the messaging client's read and parse, the dispatch, the channel and "
        "the handler thread's wake-up and call.",
        "At the paced rate the `Velvona` callback kept up (delivered / paced rate near 1.00), so "
        "those rows are the delivery's own latency." if kept_up else
        "At the paced rate the `Velvona` callback did NOT keep up in this run (delivered / paced "
        "rate below 0.98), so a paced row includes the backlog that built up.",
        "The unpaced row is never the delivery's own latency: it is the time a tick waits in the "
        "socket buffers and the full channel ahead of a consumer running at its limit.",
        "The load average was above the CPU count in this run, so the p99 figures can include "
        "waits for a free core." if rows["loaded"] else "",
        "The last column divides a paced row's p50 and p99 by those of (5) reading the same "
        "paced peer (its volume, unpacked, against the same clock); below 1 the library is the "
        "faster.",
        "(5) kept up with the paced rate in this run." if py_kept_up else
        "(5) did NOT keep up with the paced rate in this run, so its figures include its "
        "backlog and that column flatters the library.",
        "(4) has no source and no stamp, so the latency rows carry no ratio to it; the unpaced "
        "row, being queueing, none to (5) either.",
        "Rows (1) to (3) are bounded by the path before the handler (the messaging client's "
        "per-message work and the dispatch), as (3) running no faster than (1) shows; (4) is "
        "what the handler thread itself allows.",
    ] if n)

    def line(name, key, goal=""):
        v = rows[key]
        return (f"| {name} | {fig(v)} | {v / bare:.2f}x | {v / py:.1f}x | {goal} |")
    out = ["## Stream delivery into Python (wall-clock rate, one run)", "",
           "| path | ticks/s | / bare limit (4) | / pure-Python reader (5) | goal |",
           "|---|---|---|---|---|",
           line("(1) `Velvona` no-op callback, plain session", "cb_plain",
                f"≥ 1 M/s: {'met' if rows['cb_plain'] >= 1e6 else 'NOT met'}"),
           line("(1) `Velvona` no-op callback, compressed session", "cb_comp",
                f"≥ 1 M/s: {'met' if rows['cb_comp'] >= 1e6 else 'NOT met'}"),
           line("(2) `VelvonaAsync` no-op coroutine, plain session", "async_plain",
                f"≥ 300 k/s: {'met' if rows['async_plain'] >= 3e5 else 'NOT met'}"),
           line("(3) receiver `try_recv` loop, plain session", "try_recv"),
           line("(4) bare limit: native thread calling the callable, batched", "bare"),
           line("(5) pure-Python asyncio reader (framing + `msgpack.unpackb`)", "python"),
           "",
           f"(1) against (5): **{rows['cb_plain'] / py:.1f}x** (goal ≥ 5x: "
           f"{'met' if rows['cb_plain'] >= 5 * py else 'NOT met'}).",
           "",
           "| (6) latency, send stamp to callback | p50 | p99 | delivered rate "
           "| delivered / paced rate | / pure-Python reader (5) at that rate: p50, p99 |",
           "|---|---|---|---|---|---|",
           latency(f"`Velvona` callback, plain session, peer at {paced:,.0f}/s", "lat_plain",
                   paced),
           latency(f"`Velvona` callback, compressed session, peer at {paced:,.0f}/s", "lat_comp",
                   paced),
           latency(f"(5) pure-Python asyncio reader, peer at {paced:,.0f}/s", "lat_python", paced),
           latency("`Velvona` callback, plain session, peer unpaced (queueing, see below)",
                   "lat_unpaced"),
           "",
           notes,
           env, ""]
    return "\n".join(out)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--warm", type=float, default=1.0)
    ap.add_argument("--results", type=pathlib.Path, required=True)
    ap.add_argument("--latency-rate", type=float, default=100_000,
                    help="messages per second of the paced latency rows")
    args = ap.parse_args(argv)
    start_load = os.getloadavg()
    r = LocalRouter(ca_dir=tempfile.mkdtemp())
    r.start()
    peer = Peer(args.peer)
    try:
        for k, v in r.settings().items():
            os.environ[k] = v
        os.environ["SSL_CERT_FILE"] = r.ca_file
        os.environ["VN_HOME_PATH"] = tempfile.mkdtemp()
        acc = r.api_account()
        s, w = args.seconds, args.warm
        rows = {}
        rows["cb_plain"] = blocking_rows(peer, acc, s, w, False, "callback")["rate"]
        rows["cb_comp"] = blocking_rows(peer, acc, s, w, True, "callback")["rate"]
        rows["async_plain"] = async_row(peer, acc, s, w, False)
        polled = blocking_rows(peer, acc, s, w, False, "try_recv")
        rows["try_recv"] = polled["rate"]
        rows["bare"] = bare_row(polled["tick"], s / 3)
        rows["python"] = python_reader_row(peer, s, w, False)["rate"]
        lat = blocking_rows(peer, acc, s, w, False, "latency")
        rows["lat_unpaced"] = lat["p50"], lat["p99"], lat["rate"]
        peer.stop()
        peer = Peer(args.peer, rate=args.latency_rate)
        rows["paced"] = args.latency_rate
        for key, compressed in (("lat_plain", False), ("lat_comp", True)):
            lat = blocking_rows(peer, acc, s, w, compressed, "latency")
            rows[key] = lat["p50"], lat["p99"], lat["rate"]
        lat = python_reader_row(peer, s, w, False, sample_every=16)
        rows["lat_python"] = lat["p50"], lat["p99"], lat["rate"]
        print(json.dumps(rows, indent=1))
    finally:
        peer.stop()
        r.stop()
    end_load = os.getloadavg()
    rows["loaded"] = max(start_load[0], end_load[0]) > (os.cpu_count() or 1)

    def load(avg):
        return ", ".join(f"{x:.1f}" for x in avg)
    env = (f"Run {time.strftime('%Y-%m-%dT%H:%M:%S%z')}, {os.cpu_count()} CPUs, load average "
           f"at the start {load(start_load)}, at the end {load(end_load)}; Python "
           f"{'.'.join(map(str, __import__('sys').version_info[:3]))}, "
           f"velvona {velvona.get_version()}.")
    text = section(rows, env)
    print(text)
    splice(args.results, "## Stream delivery into Python", text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
