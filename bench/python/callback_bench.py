"""Stream delivery into Python: how many stock ticks a second reach a no-op
callback, and how late.

The source is the native benchmark peer (`vn_bench_peer --mode stream`),
sending one pre-encoded TickSTKv1 message as fast as the socket takes it,
with its send stamp (CLOCK_MONOTONIC nanoseconds) in the message's `volume`.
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
6. latency from the peer's send stamp to the callback.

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
    def __init__(self, exe: str):
        body, stamp = payload()
        self.proc = subprocess.Popen(
            [exe, "--mode", "stream", "--payload", body.hex(), "--topic", TOPIC,
             "--stamp-offset", str(stamp)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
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
        time.sleep(seconds)
        lat = sorted(c.lat)
        out["p50"] = lat[len(lat) // 2]
        out["p99"] = lat[int(len(lat) * 0.99)]
        out["rate"] = c.n / (seconds + warm)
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


def python_reader_row(peer: Peer, seconds: float, warm: float, compressed: bool) -> float:
    """What a program without the library would do: the router's framing and
    msgpack.unpackb for each message, on one asyncio loop."""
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
                    msgpack.unpackb(msg.attachment)
                    n += 1
            t = loop.time() - start
            if "a" not in marks and t >= warm:
                marks["a"] = (n, time.perf_counter())
            if t >= warm + seconds:
                break
        a, t0 = marks["a"]
        r = (n - a) / (time.perf_counter() - t0)
        c.writer.close()
        return r
    return asyncio.run(main())


def section(rows: dict, env: str) -> str:
    bare, py = rows["bare"], rows["python"]

    def fig(x):
        return f"{x / 1e6:.2f} M/s" if x >= 1e6 else f"{x / 1e3:.0f} k/s"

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
           "| latency, send stamp to callback | p50 | p99 | delivered rate |", "|---|---|---|---|",
           f"| `Velvona` callback, peer at full speed | {rows['p50'] / 1e3:.0f} µs | "
           f"{rows['p99'] / 1e3:.0f} µs | {fig(rows['lat_rate'])} |",
           "",
           "The source is `vn_bench_peer --mode stream` (one pre-encoded TickSTKv1 of "
           f"{len(payload()[0])} bytes, sent as fast as the socket takes it). The client logs in at the "
           "local router; a second messaging session of its own, connected to the peer, hands the "
           "peer's messages to the client's dispatch, so each is parsed, routed, indexed into a "
           "TickSTKv1 and delivered by a handler thread like any stream message. Rates count the "
           "callback's calls over the measured window; the stream channel keeps its newest 10,000 "
           "ticks and drops older ones when the consumer falls behind, so a rate is what the consumer "
           "takes. The latency row samples every 16th tick with the peer unpaced: it is the time a tick "
           "waits in the socket buffers and the full channel ahead of a consumer running at its "
           "limit, not the delivery's own latency. The peer has no rate setting yet, so the figure "
           "at 100,000 messages/s is still to be taken. Rows (1) to (3) are bounded by the path "
           "before the handler (the messaging client's per-message work and the dispatch), as (3) "
           "running no faster than (1) shows; (4) is what the handler thread itself allows.",
           env, ""]
    return "\n".join(out)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--warm", type=float, default=1.0)
    ap.add_argument("--results", type=pathlib.Path, required=True)
    args = ap.parse_args(argv)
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
        rows["python"] = python_reader_row(peer, s, w, False)
        lat = blocking_rows(peer, acc, s, w, False, "latency")
        rows["p50"], rows["p99"], rows["lat_rate"] = lat["p50"], lat["p99"], lat["rate"]
        print(json.dumps(rows, indent=1))
    finally:
        peer.stop()
        r.stop()
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    env = (f"Run {time.strftime('%Y-%m-%dT%H:%M:%S%z')}, {os.cpu_count()} CPUs, load average "
           f"{load}; Python {'.'.join(map(str, __import__('sys').version_info[:3]))}, "
           f"velvona {velvona.get_version()}.")
    text = section(rows, env)
    print(text)
    splice(args.results, text, "## Stream delivery into Python")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
