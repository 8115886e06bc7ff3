"""Stream delivery: how many stock ticks a second the library delivers, against
a plain reader of the same stream measured in the same run, where the CPU
goes per thread, what an unpaced stream does to memory, and how long a
subscribe takes while a stream saturates its session.

The source is the native benchmark peer (`vn_bench_peer --mode stream`),
sending one pre-encoded TickSTKv1 message as fast as the socket takes it.

Rows, their repetitions interleaved in a random order per round so that load
which comes and goes falls on all of them alike:
  drain     the baseline: `vn_bench_drain` logs in at the peer's plain
            listener and only drains the frames (no parse, no hand-off);
  cpp       the library's path without Python (`vn_bench_stream`): a session
            with the stream router, its reading thread copying each tick
            into the tick channel, drained by a C++ consumer that indexes
            the records (as a client's consumers do);
  callback  `Velvona`, a no-op callback; the client logs in at the local
            router and a second messaging session of its own, connected to
            the peer's plain listener, routes the peer's ticks into the
            client's stream channels (`_ClientProbe.attach_stream_source`),
            so every message is parsed, routed into a TickSTKv1, indexed and
            delivered by the handler thread like any stream message; the
            callback's body is `pass`, and the deliveries are the calls the
            handler thread counts (`_ClientProbe.callback_calls`);
  try_recv  the same with a receiver's try_recv loop on the main thread;
  async     `VelvonaAsync`, a no-op coroutine;
  callback_work  the callback doing a user's own work: `close`, `volume`
            and `datetime` of each tick kept in a list;
  callback_compressed  for reference;
  python_reader  the fastest plain-Python reader we wrote (`plain_reader.py`:
            a blocking socket, `memoryview` framing, msgspec), which the
            callback rows are also reported against, round by round.
CPU per delivered tick is each thread's (its schedstat) over the window.
The rows two targets compare (cpp, callback, try_recv) run --in-round times
in each round, back to back in a random order each time, and those targets
take each round's medians: one row's run against another's seconds later
moves with the host's slow stretches and with where the scheduler puts the
threads of that one run, a median of runs close together much less.

Then, once each: the latency from the peer's send stamp to the callback at
a paced rate; subscribes on the session that carries the unpaced stream,
each timed until its confirmation; an unpaced stream into a no-op callback
for --rss-seconds on a client logged in through the peer (its own session
carries the stream), its RSS and the ticks the channel dropped.

The section "## Stream delivery" of the results file is replaced (or
appended).

    PYTHONPATH=build/bench/python:. python3 bench/python/callback_bench.py \\
        --build build/bench --results bench/RESULTS.md
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import itertools
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import velvona
from velvona import _core
from localrouter import dmf, site
from localrouter.broker import fixtures
from localrouter.harness import LocalRouter
from localrouter.stream_payloads import Payload, u64
import plain_reader
from request_bench import envelope, login_reply
from stream_bench import splice, struct_for

Probe = _core._ClientProbe
TOPIC = "TIC/v1/STK/bench/TSE/2330"
PATTERN = "TIC/v1/STK/*/TSE/2330"
STOCK = velvona.BaseContract("STK", "TSE", "2330")
TICK_SLOT = 1  # the stock tick callback's slot, for _ClientProbe.callback_calls
MARK = 0x0123456789ABCDEF  # the volume the peer overwrites with its stamp
TITLE = "## Stream delivery"
VPN, USER, PASSWORD = "velvona", "velvona", "localrouter-password"


def payload() -> tuple[bytes, int]:
    """The tick's bytes and the offset of its stamp (the volume's 8 bytes)."""
    body = Payload("TickSTKv1", code="2330", volume=u64(MARK)).bytes
    at = body.index(b"\xcf" + MARK.to_bytes(8, "big"))
    return body, at + 1


def now_ns() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


USAGE = {"connections": 1, "bytes": 0, "limit_bytes": 524288000, "remaining_bytes": 524288000}


class Peer:
    def __init__(self, exe: str, rate: float = 0, api: fixtures.ApiAccount | None = None,
                 sndbuf: int = 0, queue_log: str = ""):
        body, stamp = payload()
        extra = ["--rate", str(rate)] if rate else []
        if sndbuf:
            extra += ["--sndbuf", str(sndbuf)]
        if queue_log:
            extra += ["--queue-log", queue_log]
        if api is not None:  # a client can log in through it, and ask for its usage
            extra += ["--reply", "api/v1/auth/token_login=" + login_reply(api).hex(),
                      "--reply", "api/v1/auth/logout=" + envelope({"logout_ts": 0}).hex(),
                      "--reply", "api/v1/auth/usage=" + envelope(USAGE).hex()]
        self.proc = subprocess.Popen(
            [exe, "--mode", "stream", "--payload", body.hex(), "--topic", TOPIC,
             "--stamp-offset", str(stamp), *extra], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.plain, self.compressed = info["plain_port"], info["compressed_port"]

    def port(self, compressed: bool) -> int:
        return self.compressed if compressed else self.plain

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def thread_cpu() -> dict[int, int]:
    """Nanoseconds each thread of this process has run."""
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                out[int(tid)] = int(f.read().split()[0])
        except (OSError, ValueError):
            pass
    return out


class Window:
    """A measured stretch: the deliveries counted, the wall time and each
    thread's CPU over it."""

    def __init__(self, count):
        self.count = count

    def __enter__(self):
        self.n0, self.cpu0, self.t0 = self.count(), thread_cpu(), time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.t0
        self.n = self.count() - self.n0
        cpu1 = thread_cpu()
        self.spent = {tid: ns - self.cpu0.get(tid, 0) for tid, ns in cpu1.items()}

    def row(self, named: dict[str, int]) -> dict:
        """rate, and ns per tick for each named thread, the busiest other
        thread ("other") and the process."""
        n = max(self.n, 1)
        per = {name: self.spent.get(tid, 0) / n for name, tid in named.items() if tid}
        rest = [ns for tid, ns in self.spent.items() if tid not in named.values()]
        per["other"] = max(rest, default=0) / n
        per["process"] = sum(self.spent.values()) / n
        return {"rate": self.n / self.wall, "cpu": per}


def client_row(peer: Peer, account, seconds: float, warm: float, compressed: bool,
               mode: str) -> dict:
    """callback / try_recv on a Velvona logged in at the local router, the
    peer's stream routed into it by a second session."""
    api = velvona.Velvona()
    api.login(account.api_key, account.secret_key, fetch_contract=False)
    main = threading.get_native_id()
    got = {"handler": 0}
    if mode == "callback":
        # A callback that does nothing: the deliveries are the calls the
        # handler thread counts in the slot, so the row measures no Python
        # work of its own beyond the call (counting in the callback, a dict
        # update and a new int per tick, cost about as much as the call).
        def on_tick(tick):
            pass

        def first(tick):  # notes the handler thread, then no more work than on_tick
            got["handler"] = threading.get_native_id()
            api.set_on_tick_stk_v1_callback(on_tick)
        api.set_on_tick_stk_v1_callback(first)
    elif mode == "callback_work":
        # The user's own work: the price, the volume and the time of each
        # tick kept in a list (emptied now and then, as a consumer hands its
        # batch on).
        kept: list = []

        def on_tick(tick):
            kept.append((tick.close, tick.volume, tick.datetime))
            if len(kept) >= 4096:
                kept.clear()

        def first(tick):
            got["handler"] = threading.get_native_id()
            api.set_on_tick_stk_v1_callback(on_tick)
        api.set_on_tick_stk_v1_callback(first)
    close, reader, _ = Probe.attach_stream_source(api, "127.0.0.1", peer.port(compressed),
                                                  PATTERN, compressed)
    if mode in ("callback", "callback_work"):
        time.sleep(warm)
        with Window(lambda: Probe.callback_calls(api, TICK_SLOT)) as w:
            time.sleep(seconds)
        out = w.row({"context": reader(), "handler": got["handler"], "main": main})
    else:
        rx = api.get_tick_stk_v1_receiver()
        end = time.perf_counter() + warm
        while time.perf_counter() < end:
            for _ in range(1000):
                rx.try_recv()
        # The loop a consumer that cares for speed writes: the bound method
        # in a local, and a turn of 1,000 calls that makes no object of its
        # own (`repeat` hands out one None; a range past 256 makes an int per
        # step). The deliveries are the calls less the empty ones, published
        # once per turn: a count of the deliveries themselves made a new int
        # per tick, which the callback rows, counted outside Python, do not
        # pay, and an empty call is time the loop has to spare.
        n = [0]
        take = rx.try_recv
        turn = functools.partial(itertools.repeat, None, 1000)
        with Window(lambda: n[0]) as w:
            end = time.perf_counter() + seconds
            calls = empty = 0
            while time.perf_counter() < end:
                for _ in turn():
                    if take() is None:
                        empty += 1
                calls += 1000
                n[0] = calls - empty
        out = w.row({"context": reader(), "main": main})
    close()
    api.logout()
    return out


def async_row(peer: Peer, account, seconds: float, warm: float) -> dict:
    async def main():
        api = velvona.VelvonaAsync()
        await api.login(account.api_key, account.secret_key, fetch_contract=False)
        n = [0]

        async def on_tick(tick):
            n[0] += 1
        api.set_on_tick_stk_v1_callback(on_tick)
        close, reader, _ = await asyncio.to_thread(Probe.attach_stream_source, api, "127.0.0.1",
                                                   peer.port(False), PATTERN, False)
        await asyncio.sleep(warm)
        w = Window(lambda: n[0])
        with w:
            await asyncio.sleep(seconds)
        await asyncio.to_thread(close)
        await api.logout()
        # The handler thread is the busiest one besides the loop's and the
        # reader's: "other".
        return w.row({"context": reader(), "loop": threading.get_native_id()})
    return asyncio.run(main())


def native_row(build: pathlib.Path, name: str, peer: Peer, seconds: float, warm: float) -> dict:
    out = subprocess.run([str(build / "bench" / name), "--port", str(peer.plain), "--topic", PATTERN,
                          "--seconds", str(seconds), "--warm", str(warm)],
                         capture_output=True, text=True, check=True)
    r = json.loads(out.stdout)
    if name == "vn_bench_drain":
        return {"rate": r["rate"], "cpu": {"process": r["cpu_ns_per_msg"]}}
    return {"rate": r["rate"], "cpu": {"context": r["context_cpu_ns_per_msg"],
                                       "consumer": r["consumer_cpu_ns_per_msg"]},
            "dropped": r["dropped"]}


def route_row(build: pathlib.Path, reps: int) -> dict:
    """The reading thread's own work per stream message on one core
    (`vn_bench_route`): parse, view, route, index, batch into the channel,
    the records taken by a consumer on the same thread."""
    out = subprocess.run([str(build / "bench" / "vn_bench_route"), "--benchmark_filter=consumed",
                          f"--benchmark_repetitions={reps}", "--benchmark_min_time=0.5",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    rates = [b["items_per_second"] for b in runs]
    return {"min": min(rates), "median": statistics.median(rates),
            "allocs": statistics.median(b["allocs_per_msg"] for b in runs)}


def percentiles(lat: list[int]) -> dict:
    lat = sorted(lat)
    return {"p50": lat[len(lat) // 2], "p99": lat[int(len(lat) * 0.99)]}


def python_reader_row(peer: Peer, seconds: float, warm: float) -> dict:
    """What a program without the library would do, as fast as plain Python
    goes (`plain_reader.py`): a blocking socket, `memoryview` framing and
    msgspec decoding each tick."""
    return plain_reader.read_stream("127.0.0.1", peer.port(False), PATTERN, TOPIC,
                                    struct_for("TickSTKv1"), seconds, warm)


def latency_row(peer: Peer, account, seconds: float, warm: float) -> dict:
    """Send stamp to callback, every 16th tick, at the peer's paced rate."""
    api = velvona.Velvona()
    api.login(account.api_key, account.secret_key, fetch_contract=False)
    got = {"n": 0}
    lat: list[int] = []

    def on_tick(tick):
        got["n"] += 1
        if got["n"] % 16 == 0:
            lat.append(now_ns() - tick.volume)
    api.set_on_tick_stk_v1_callback(on_tick)
    close, _, _ = Probe.attach_stream_source(api, "127.0.0.1", peer.plain, PATTERN, False)
    time.sleep(warm)
    lat.clear()
    n0, t0 = got["n"], time.perf_counter()
    time.sleep(seconds)
    rate = (got["n"] - n0) / (time.perf_counter() - t0)
    close()
    api.logout()
    return {"rate": rate, **percentiles(lat)}


def rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def subscribe_row(exe: str, account, subscribes: int, sndbuf: int = 0) -> dict:
    """Subscribes on the session that carries the unpaced stream (the probe's
    plain session into a no-op callback), each timed until its confirmation;
    the peer's send buffer bounded to `sndbuf` (SUBSCRIBE_SNDBUF: what queues
    ahead of a confirmation is then what a router would hold for a client),
    or 0 for the kernel's own, which grows it to megabytes. The bytes in the
    peer's send queue as each confirmation went, and the stream's bytes per
    second meanwhile, tell how much of the wait was the peer's queue."""
    log = tempfile.NamedTemporaryFile(prefix="vn-queue-", delete=False)
    log.close()
    os.unlink(log.name)
    peer = Peer(exe, sndbuf=sndbuf, queue_log=log.name)
    try:
        api = velvona.Velvona()
        api.login(account.api_key, account.secret_key, fetch_contract=False)
        got = {"n": 0}

        def on_tick(tick):
            got["n"] += 1
        api.set_on_tick_stk_v1_callback(on_tick)
        close, _, subscribe = Probe.attach_stream_source(api, "127.0.0.1", peer.plain, PATTERN,
                                                         False)
        time.sleep(1.0)
        n0, ms, refused = got["n"], [], 0
        t0 = time.perf_counter()
        for k in range(subscribes):
            t = time.perf_counter()
            if not subscribe(f"TIC/v1/STK/*/TSE/9{k:03d}"):
                refused += 1
            ms.append((time.perf_counter() - t) * 1e3)
        flowing = got["n"] - n0
        wall = time.perf_counter() - t0
        close()
        api.logout()
    finally:
        peer.stop()
    try:
        with open(log.name) as f:
            queued = [int(x) for x in f.read().split()]
        os.unlink(log.name)
    except OSError:
        queued = []
    frame = len(dmf.build_data_message(TOPIC, payload()[0], user_props={"ct": "msgpack"}))
    return {"subscribe_ms": ms, "refused": refused, "ticks_meanwhile": flowing, "sndbuf": sndbuf,
            "queued_bytes": queued, "bytes_per_s": flowing * frame / wall}


SUBSCRIBE_SNDBUF = 256 * 1024


def own_session_rows(exe: str, seconds: float) -> dict:
    """A client logged in through the peer: its own (compressed) session
    carries the unpaced stream into a no-op callback. RSS over `seconds` and
    the channel's drops."""
    api_account = fixtures.make_api_account("TESTKEY0123456789")
    peer = Peer(exe, api=api_account)
    saved = dict(os.environ)
    try:
        keys = site.SiteKeys.generate()
        sealed = site.seal(site.site_config(f"tcp://127.0.0.1:{peer.compressed}", VPN, USER,
                                            PASSWORD), keys)
        os.environ.update(site.site_settings(keys, ["127.0.0.1:1", "127.0.0.1:1"], sealed, sealed))
        os.environ["VN_HOME_PATH"] = tempfile.mkdtemp(prefix="vn-bench-home-")
        api = velvona.Velvona()
        api.login(api_account.api_key, api_account.secret_key, subscribe_trade=False,
                  fetch_contract=False)
        got = {"n": 0}

        def on_tick(tick):
            got["n"] += 1
        api.set_on_tick_stk_v1_callback(on_tick)
        api.subscribe(STOCK, "tick")  # the peer streams on its first subscription
        time.sleep(1.0)
        rss0, peak, n0, d0 = rss_kb(), 0, got["n"], Probe.stream_drops(api)["TickSTKv1"]
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            time.sleep(0.25)
            peak = max(peak, rss_kb())
        wall = time.perf_counter() - t0
        out = {"rss_start_mb": rss0 / 1024, "rss_peak_mb": peak / 1024, "rss_end_mb": rss_kb() / 1024,
               "delivered": got["n"] - n0, "dropped": Probe.stream_drops(api)["TickSTKv1"] - d0,
               "wall": wall}
        api.logout()
        return out
    finally:
        peer.stop()
        os.environ.clear()
        os.environ.update(saved)


def summary(values: list[float]) -> dict:
    return {"min": min(values), "median": statistics.median(values), "max": max(values),
            "n": len(values)}


def fig(x: float) -> str:
    return f"{x / 1e6:.2f} M/s" if x >= 1e6 else f"{x / 1e3:.0f} k/s"


def ns(x) -> str:
    return f"{x:.0f} ns" if x is not None else "-"


# The rows that two targets compare within each round.
JUDGED = ("cpp", "callback", "try_recv")


def round_order(rated: list[str], in_round: int) -> list[str]:
    """One round's runs: every rated row once in a random order, except the
    judged rows, which run `in_round` times back to back (each time in a
    random order) at one random place in it."""
    others = [k for k in rated if k not in JUDGED]
    at = random.randrange(len(others) + 1)
    block = []
    for _ in range(in_round):
        block += random.sample(JUDGED, len(JUDGED))
    random.shuffle(others)
    return others[:at] + block + others[at:]


def round_medians(rows: dict, k: str) -> list[float]:
    """Row k's median rate in each round, in round order."""
    per: dict[int, list[float]] = {}
    for r in rows[k]:
        per.setdefault(r["round"], []).append(r["rate"])
    return [statistics.median(per[n]) for n in sorted(per)]


def section(rows: dict, reps: int, in_round: int, env: str) -> str:
    med = {k: summary([r["rate"] for r in v]) for k, v in rows.items() if k in rows["_rated"]}
    drain_med, drain_min = med["drain"]["median"], med["drain"]["min"]
    drain = round_medians(rows, "drain")

    def ratio(k):  # median against median, and the lowest of the per-round ratios
        per = [a / b for a, b in zip(round_medians(rows, k), drain)]
        return med[k]["median"] / drain_med, min(per)

    def verdict(ok):
        return "met" if ok else "NOT met"

    def rounds(k, over):  # the ratios of row k's median to row `over`'s, round by round
        return [a / b for a, b in zip(round_medians(rows, k), round_medians(rows, over))]

    cb_r, cb_lo = ratio("callback")
    cb_cpp, tr_cb = rounds("callback", "cpp"), rounds("try_recv", "callback")
    work_r = med["callback_work"]["median"] / med["callback"]["median"]
    cb_py, work_py = rounds("callback", "python_reader"), rounds("callback_work", "python_reader")
    reader = med["python_reader"]["median"]
    as_r, as_lo = ratio("async")
    cpp = med["cpp"]
    own = rows["own"]
    sub = rows["subscribe"]
    subs = sorted(sub["subscribe_ms"])
    sub_p50, sub_p99, sub_max = subs[len(subs) // 2], subs[int(len(subs) * 0.99)], subs[-1]
    dflt = rows["subscribe_default"]
    dsubs = sorted(dflt["subscribe_ms"])
    growth = own["rss_peak_mb"] - own["rss_start_mb"]

    def queue_ms(r, q):  # the time the client takes to read `q` bytes of the stream
        return q / r["bytes_per_s"] * 1e3 if r["bytes_per_s"] else 0.0

    def queued(r):  # median and largest send queue at a confirmation
        q = sorted(r["queued_bytes"]) or [0]
        return q[len(q) // 2], q[-1]

    def lowest_median(v):
        return f"{min(v):.2f}x lowest round, {statistics.median(v):.2f}x median"

    targets = [
        ("No-op `Velvona` callback ≥ 0.8x the C++ path of the same round (the same reading thread "
         "with a C++ consumer), in every round",
         f"{lowest_median(cb_cpp)} ({fig(med['callback']['median'])} vs {fig(cpp['median'])}); against the "
         f"drain, the source's limit, {cb_r:.2f}x ({fig(drain_med)}; lowest round {cb_lo:.2f}x)",
         min(cb_cpp) >= 0.8),
        ("No-op `Velvona` callback ≥ 5x the plain-Python reader of the same round (the fastest we "
         "wrote: `plain_reader.py`, decoding each tick into a msgspec Struct)",
         f"{lowest_median(cb_py)} ({fig(med['callback']['median'])} vs {fig(reader)})",
         statistics.median(cb_py) >= 5),
        ("The callback doing the user's own work (`close`, `volume` and `datetime` of each tick into a "
         "list) against the plain-Python reader of the same round, which decodes each tick but reads "
         "nothing from it",
         f"{lowest_median(work_py)} ({fig(med['callback_work']['median'])}; {work_r:.2f}x the no-op "
         "callback's rate)", None),
        ("`try_recv` loop ≥ the callback's rate of the same round, in every round",
         f"{lowest_median(tr_cb)} ({fig(med['try_recv']['median'])})", min(tr_cb) >= 1.0),
        ("No-op `VelvonaAsync` coroutine ≥ 0.06x the drain",
         f"{as_r:.2f}x ({fig(med['async']['median'])}; lowest round {as_lo:.2f}x)", as_r >= 0.06),
        ("C++ path (reading thread to the channel, C++ consumer) ≥ 3 M/s",
         f"{fig(cpp['median'])} (min {fig(cpp['min'])})", cpp["median"] >= 3e6),
        (f"Unpaced stream into a no-op callback for {own['wall']:.0f} s: RSS growth ≤ 64 MB",
         f"{growth:.1f} MB ({own['rss_start_mb']:.0f} → {own['rss_peak_mb']:.0f} MB peak); "
         f"{own['delivered']:,} delivered, {own['dropped']:,} dropped (oldest first)", growth <= 64),
        ("A subscribe while a saturating stream flows on the same session ≤ 5 ms (p99)",
         f"p50 {sub_p50:.2f} ms, p99 {sub_p99:.2f} ms, max {sub_max:.2f} ms over {len(subs)}, "
         f"{sub['refused']} refused; {sub['ticks_meanwhile']:,} ticks delivered meanwhile",
         sub_p99 <= 5.0 and sub["refused"] == 0),
        ("The same with the kernel's own send buffer at the peer",
         f"p50 {dsubs[len(dsubs) // 2]:.2f} ms, p99 {dsubs[int(len(dsubs) * 0.99)]:.2f} ms, max "
         f"{dsubs[-1]:.2f} ms over {len(dsubs)}, {dflt['refused']} refused; the peer's send queue held "
         f"{queued(dflt)[0] / 1024:.0f} KiB (median; largest {queued(dflt)[1] / 1024:.0f} KiB) as a "
         f"confirmation went, {queue_ms(dflt, queued(dflt)[0]):.2f} ms of the stream "
         f"({dflt['bytes_per_s'] / 1e6:.0f} MB/s delivered meanwhile)", None),
    ]
    out = [TITLE + " (wall-clock rates; CPU per tick from each thread's schedstat)", "",
           "| target | measured in this run | verdict |", "|---|---|---|"]
    out += [f"| {t} | {m} | {'reported' if ok is None else verdict(ok)} |" for t, m, ok in targets]
    out += ["", f"Rates: min and median of {reps} rounds; each round runs every row once, in a random "
            f"order, but for the C++ path, the no-op callback and the `try_recv` loop, which run "
            f"{in_round} times each, back to back (each time in a random order), at one place in it: "
            "their min and median are of all their runs. The ratios divide medians; \"lowest round\" "
            "is the smallest of the per-round ratios, each of a row's median in a round against the "
            "other row's (or the drain's) in the same round.", "",
            "| path | median | min | / drain (median) | CPU per tick: reading thread | consumer | "
            "other busiest | process |",
            "|---|---|---|---|---|---|---|---|"]

    def cpu(k, key):
        v = [r["cpu"].get(key) for r in rows[k] if r["cpu"].get(key) is not None]
        return statistics.median(v) if v else None

    labels = [
        ("drain", "plain reader: logs in at the peer and drains the frames", None, None),
        ("cpp", "C++ path: session + stream router, C++ consumer", "context", "consumer"),
        ("callback", "`Velvona` no-op callback, plain session", "context", "handler"),
        ("callback_work", "`Velvona` callback keeping `close`, `volume` and `datetime` of each tick in a "
         "list, plain session", "context", "handler"),
        ("try_recv", "receiver `try_recv` loop, plain session", "context", "main"),
        ("async", "`VelvonaAsync` no-op coroutine, plain session", "context", "loop"),
        ("callback_compressed", "`Velvona` no-op callback, compressed session", "context", "handler"),
        ("python_reader", "plain-Python reader (blocking socket, `memoryview` framing, msgspec Struct)",
         None, None),
    ]
    for k, label, rd, cons in labels:
        m = med[k]
        out.append(f"| {label} | {fig(m['median'])} | {fig(m['min'])} | {m['median'] / drain_med:.2f}x | "
                   f"{ns(cpu(k, rd)) if rd else '-'} | {ns(cpu(k, cons)) if cons else '-'} | "
                   f"{ns(cpu(k, 'other')) if rd else '-'} | {ns(cpu(k, 'process'))} |")
    lat = rows["latency"]
    route = rows["route"]
    notes = [
        "",
        f"The reading thread's own work, one core, no socket and no second thread "
        f"(`bench/stream/routeBench.cpp`, 32 KiB of TickSTKv1 messages parsed, viewed, routed, indexed "
        f"and batched into the channel, then taken by a consumer on the same thread): "
        f"{fig(route['median'])} (min {fig(route['min'])}, {1e9 / route['median']:.0f} ns per message, "
        f"{route['allocs']:.3f} allocations per message). Against the reading thread's CPU per tick in "
        "the rows above (whose reading threads leave the index scan to the consumer), the rest is the socket read (the kernel's copy and its acknowledgements), the "
        "wake-up of a consumer that waits, and the cache lines of each batch passing to the consumer's core.",
        "",
        f"Latency, send stamp to callback, every 16th tick, `Velvona` callback on a plain session, "
        f"peer paced at {rows['paced']:,.0f}/s: p50 {lat['p50'] / 1e3:.0f} µs, p99 "
        f"{lat['p99'] / 1e3:.0f} µs, delivered {lat['rate'] / rows['paced']:.2f} of the paced rate.",
        "",
        f"The subscribes go on the probe's plain session that carries the stream, one after the "
        f"other, each waiting for the peer's confirmation; the peer's socket send buffer is fixed at "
        f"{SUBSCRIBE_SNDBUF // 1024} KiB for them (`--sndbuf`), so that what queues ahead of a "
        "confirmation is what a router would hold for a client rather than the megabytes the kernel "
        "grows a saturated connection's buffer to: a confirmation waits behind every byte queued ahead "
        "of it on the connection, and on a compressed session a buffer of repeated ticks holds millions "
        "of them (there a confirmation took seconds, all of it spent in the peer's kernel buffer). "
        f"The peer notes its send queue (`SIOCOUTQ`: written, not yet taken by the client's side) as each "
        f"confirmation goes: with the {SUBSCRIBE_SNDBUF // 1024} KiB buffer it held "
        f"{queued(sub)[0] / 1024:.0f} KiB (median; largest {queued(sub)[1] / 1024:.0f} KiB), "
        f"{queue_ms(sub, queued(sub)[0]):.2f} ms of the stream at the {sub['bytes_per_s'] / 1e6:.0f} MB/s "
        f"the client took meanwhile, of the confirmation's p50 of {sub_p50:.2f} ms; with the kernel's "
        f"own buffer {queued(dflt)[0] / 1024:.0f} KiB, {queue_ms(dflt, queued(dflt)[0]):.2f} ms of its "
        f"p50 of {dsubs[len(dsubs) // 2]:.2f} ms. The rest is the bytes in the client's own receive "
        "buffer ahead of the confirmation, its read and parse of them and the round trip itself.",
        "",
        "The source is `vn_bench_peer --mode stream`: one pre-encoded TickSTKv1 of "
        f"{len(payload()[0])} bytes, sent in 64 KiB writes as fast as the socket takes them. The drain "
        "(`bench/peer/drainReader.cpp`, `vn_bench_drain`) logs in at the peer's plain listener with the "
        "messaging client's DMF codec, subscribes, and then only reads 64 KiB at a time and walks the "
        "frames: the most a reader can take from this peer on this machine in this run, the baseline of "
        "the ratios. The C++ path (`bench/stream/streamPath.cpp`, `vn_bench_stream`) is a session of the "
        "library's wrapper with the core library's stream router as its sink, drained in batches by a C++ "
        "thread that indexes the records and drops them (its channels leave the index scan to their "
        "consumer, as a client's do). The Python rows log in at the local router; a second messaging "
        "session of the client, connected to the peer's plain listener, routes the peer's ticks into the "
        "client's stream channels (`_ClientProbe.attach_stream_source`), where the handler thread, the "
        "receiver or the asyncio handler take them. The memory row logs in through the peer itself (its "
        "compressed listener, as the library's sessions compress), so the stream runs on the client's "
        "own session. Rates count deliveries over the window: the no-op callbacks' bodies are `pass`, "
        "their calls counted by the handler thread in the callback's slot (`_ClientProbe.callback_calls`, "
        "added up once per hold of the interpreter lock), the coroutine counts in Python, and the "
        "receiver loop (`take = rx.try_recv`, then turns of 1,000 calls over `itertools.repeat(None, "
        "1000)`, each `if take() is None: empty += 1`) counts the calls less the empty ones, published "
        "once per turn, so that it makes no object per delivery beside the tick's own, as the callback "
        "rows count outside Python; the channel keeps its newest 10,000 ticks and drops the oldest when "
        "the consumer falls behind.",
        "",
        "CPU per tick: the reading thread is the messaging context thread of the session that carries "
        "the stream (it reads, parses and routes, copies each message into its record, and puts each read's "
        "batch into the channel; the record's index scan is the consumer's); "
        "the consumer is the handler thread (callbacks), the main thread (`try_recv`), the event loop "
        "(asyncio, whose handler thread is then the busiest other thread), or the C++ consumer. "
        "\"process\" is every thread of the process.",
        env, "",
    ]
    return "\n".join(out + notes)


def use_router(r) -> object:
    """Points the client's settings at the local router `r` (the caller
    restores the environment) and returns its API account."""
    for k, v in r.settings().items():
        os.environ[k] = v
    os.environ["SSL_CERT_FILE"] = r.ca_file
    os.environ["VN_HOME_PATH"] = tempfile.mkdtemp()
    return r.api_account()


def rated_runs(build: pathlib.Path, peer, acc, s: float, w: float) -> dict:
    """The rated rows, each a call that measures it once."""
    return {
        "drain": lambda: native_row(build, "vn_bench_drain", peer, s, w),
        "cpp": lambda: native_row(build, "vn_bench_stream", peer, s, w),
        "callback": lambda: client_row(peer, acc, s, w, False, "callback"),
        "try_recv": lambda: client_row(peer, acc, s, w, False, "try_recv"),
        "async": lambda: async_row(peer, acc, s, w),
        "callback_work": lambda: client_row(peer, acc, s, w, False, "callback_work"),
        "callback_compressed": lambda: client_row(peer, acc, s, w, True, "callback"),
        "python_reader": lambda: python_reader_row(peer, s, w),
    }


def chosen_rows(args, chosen: set[str]) -> int:
    """Runs only the chosen rows, `--repetitions` rounds of the rated ones
    in a random order per round, and prints each result as a JSON line."""
    exe = str(args.build / "bench" / "vn_bench_peer")
    r = LocalRouter(ca_dir=tempfile.mkdtemp())
    r.start()
    peer = Peer(exe)
    s, w = args.seconds, args.warm
    saved = dict(os.environ)

    def say(k, v):
        print(json.dumps({"row": k, **v}), flush=True)
    try:
        acc = use_router(r)
        runs = rated_runs(args.build, peer, acc, s, w)
        for _ in range(args.repetitions):
            order = [k for k in runs if k in chosen]
            random.shuffle(order)
            for k in order:
                say(k, runs[k]())
        if "latency" in chosen:
            peer.stop()
            peer = Peer(exe, rate=args.latency_rate)
            say("latency", latency_row(peer, acc, s, w))
        if "subscribe" in chosen:
            for name, buf in (("subscribe", SUBSCRIBE_SNDBUF), ("subscribe_default", 0)):
                sub = subscribe_row(exe, acc, args.subscribes, buf)
                ms = sorted(sub.pop("subscribe_ms"))
                q = sorted(sub.pop("queued_bytes")) or [0]
                say(name, {**sub, "p50": ms[len(ms) // 2], "p99": ms[int(len(ms) * 0.99)],
                           "max": ms[-1], "queued_p50": q[len(q) // 2], "queued_max": q[-1]})
    finally:
        peer.stop()
        r.stop()
        os.environ.clear()
        os.environ.update(saved)
    if "own" in chosen:
        say("own", own_session_rows(exe, args.rss_seconds))
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", type=pathlib.Path, required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--warm", type=float, default=1.0)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--in-round", type=int, default=3,
                    help="runs of the rows the round-by-round targets compare, in each round")
    ap.add_argument("--rss-seconds", type=float, default=30.0)
    ap.add_argument("--subscribes", type=int, default=200)
    ap.add_argument("--latency-rate", type=float, default=100_000)
    ap.add_argument("--results", type=pathlib.Path, required=True)
    ap.add_argument("--print-only", action="store_true")
    ap.add_argument("--rows", default="",
                    help="only these rows, comma-separated (rated rows, and latency, subscribe, "
                         "own); their results are printed and no section is written")
    args = ap.parse_args(argv)
    chosen = set(filter(None, args.rows.split(",")))
    if chosen:
        return chosen_rows(args, chosen)
    exe = str(args.build / "bench" / "vn_bench_peer")
    start_load = os.getloadavg()
    r = LocalRouter(ca_dir=tempfile.mkdtemp())
    r.start()
    peer = Peer(exe)
    s, w = args.seconds, args.warm
    saved = dict(os.environ)
    try:
        acc = use_router(r)
        runs = rated_runs(args.build, peer, acc, s, w)
        rows: dict = {k: [] for k in runs}
        rows["_rated"] = list(runs)
        for rnd in range(args.repetitions):
            for k in round_order(list(runs), args.in_round):
                rows[k].append({**runs[k](), "round": rnd})
                print(f"round {rnd + 1} {k}: {rows[k][-1]}", flush=True)
        peer.stop()
        peer = Peer(exe, rate=args.latency_rate)
        rows["paced"] = args.latency_rate
        rows["route"] = route_row(args.build, args.repetitions)
        print("route", rows["route"], flush=True)
        rows["latency"] = latency_row(peer, acc, s, w)
        print("latency", rows["latency"], flush=True)
        for name, buf in (("subscribe", SUBSCRIBE_SNDBUF), ("subscribe_default", 0)):
            rows[name] = subscribe_row(exe, acc, args.subscribes, buf)
            print(name, {k: v for k, v in rows[name].items() if k not in ("subscribe_ms", "queued_bytes")},
                  flush=True)
    finally:
        peer.stop()
        r.stop()
        os.environ.clear()
        os.environ.update(saved)
    rows["own"] = own_session_rows(exe, args.rss_seconds)
    print("own session", rows["own"], flush=True)
    end_load = os.getloadavg()

    def load(avg):
        return ", ".join(f"{x:.1f}" for x in avg)
    env = (f"Run {time.strftime('%Y-%m-%dT%H:%M:%S%z')}, {os.cpu_count()} CPUs, load average "
           f"at the start {load(start_load)}, at the end {load(end_load)}; Python "
           f"{'.'.join(map(str, sys.version_info[:3]))}, velvona {velvona.get_version()}.")
    text = section(rows, args.repetitions, args.in_round, env)
    print(text)
    if not args.print_only:
        splice(args.results, TITLE, text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
