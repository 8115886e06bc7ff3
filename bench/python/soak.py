"""The soak run: each client under a mixed load for a set number of minutes,
its memory, threads and descriptors sampled every minute, and everything it
was sent counted for loss and order.

The load, per client, as a strategy left running meets it:
  ticks    50,000 stock ticks a second from the native benchmark peer
           (`vn_bench_peer --mode stream --rate`), routed into the client's
           stream channels by a second messaging session of its own
           (`_ClientProbe.attach_stream_source`) and delivered to a tick
           callback (a coroutine on `VelvonaAsync`); each tick carries the
           peer's send stamp, so the callback checks their order;
  replies  a `usage()` every 10 ms against the local broker (one after the
           other, so each reply is checked against the request before it);
  events   10 deal events a second pushed by the local broker to the
           client's session, each with the next number in its
           `exchange_seq`, checked for gaps and order by the order callback.

Each client runs in a process of its own (both at the same time, so the
whole run takes the set minutes once), and the local router in another, so
the memory sampled is the client's alone. Once a minute each client samples
its RSS, its threads and its open descriptors (the fewest of a few looks
in a tenth of a second, so that one open for a moment is not counted as
one that stays), what the C allocator holds (`mallinfo2`: in use and
free) and how many times the library has given freed memory back to the
system (after a stream backlog); with --malloc-info each sample also
writes the allocator's per-arena report there. At the end the peer's stream is
complete (it sends a set count), and the client counts what it got: every
tick delivered or counted as dropped (the stream channel drops its oldest
when the callback falls behind), no tick out of order, every reply, every
event in order.

The section "## Soak" of the results file is replaced (or appended): per
client the RSS slope after the first five minutes (least squares over the
samples from minute 5 on) against the target of 0.05 MB a minute, the
threads and descriptors, and the counts.

    PYTHONPATH=build/bench/python:. python3 bench/python/soak.py \\
        --build build/bench --minutes 30 --results bench/RESULTS.md
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1]))
from benchutil import replace_rows, splice  # noqa: E402

TITLE = "## Soak"
TOPIC = "TIC/v1/STK/bench/TSE/2330"
PATTERN = "TIC/v1/STK/*/TSE/2330"
MARK = 0x0123456789ABCDEF  # the volume the peer overwrites with its send stamp
KEYS = {"blocking": "SOAKBLOCK0123456", "async": "SOAKASYNC0123456"}
SLOPE_FROM_MINUTE = 5
TARGET_MB_PER_MIN = 0.05


# -- the client's side (a process of its own) -------------------------------


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                               "usmblks", "fsmblks", "uordblks", "fordblks",
                                               "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2
_libc.fopen.restype = ctypes.c_void_p
_libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.fclose.argtypes = [ctypes.c_void_p]
_libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]


def lasting(path: str, looks: int = 5, pause_s: float = 0.02) -> int:
    """The fewest entries of `path` over a few looks in a tenth of a second:
    a descriptor or a thread that is there for a moment is not one that
    stays, and one leaked is there at every look."""
    least = len(os.listdir(path))
    for _ in range(looks - 1):
        time.sleep(pause_s)
        least = min(least, len(os.listdir(path)))
    return least


def sample(minute: float, counts: dict, malloc_dir: str | None, kind: str) -> dict:
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    mi = _libc.mallinfo2()
    if malloc_dir:
        fp = _libc.fopen(os.path.join(malloc_dir, f"{kind}-{minute:05.1f}.xml").encode(), b"w")
        if fp:
            _libc.malloc_info(0, fp)
            _libc.fclose(fp)
    mb = 1 / (1 << 20)
    from velvona import _core
    return {"minute": minute, "rss_mb": rss * mb, "threads": lasting("/proc/self/task"),
            "fds": lasting("/proc/self/fd"),
            "heap_in_use_mb": (mi.uordblks + mi.hblkhd) * mb, "heap_free_mb": mi.fordblks * mb,
            "give_backs": _core._ClientProbe.memory_give_backs(), **counts}


class Checks:
    """What the callbacks saw; each field written by one thread (or the
    loop) and read by the sampler, whole ints, so no lock is needed."""

    def __init__(self):
        self.ticks = 0
        self.tick_disorder = 0
        self.last_stamp = 0
        self.events = 0
        self.event_faults = 0  # a gap, a repeat or a number out of order
        self.replies = 0
        self.reply_faults = 0

    def on_tick(self, tick):
        stamp = tick.volume
        if stamp < self.last_stamp:
            self.tick_disorder += 1
        self.last_stamp = stamp
        self.ticks += 1

    def on_event(self, state, event):
        n = int(event["exchange_seq"])
        if n != self.events + 1:
            self.event_faults += 1
        self.events = max(self.events, n)

    def on_reply(self, usage):
        if usage.limit_bytes != 524288000:
            self.reply_faults += 1
        self.replies += 1

    def on_reply_error(self, e: Exception):
        self.reply_faults += 1
        say({"reply_error": repr(e)})

    def counts(self, drops: int) -> dict:
        return {"ticks": self.ticks, "tick_drops": drops, "tick_disorder": self.tick_disorder,
                "events": self.events, "event_faults": self.event_faults,
                "replies": self.replies, "reply_faults": self.reply_faults}


class Commands:
    """The driver's lines on standard input: "finish <events sent>"."""

    def __init__(self):
        self.finish: int | None = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in sys.stdin:
            word, _, arg = line.partition(" ")
            if word == "finish":
                self.finish = int(arg)
        if self.finish is None:
            self.finish = -1  # the driver is gone


# The library's own log lines share the client's standard output.
MARK_LINE = "@soak "


def say(obj: dict) -> None:
    print(MARK_LINE + json.dumps(obj), flush=True)


class Pace:
    """A client's clock: a sample each minute, a request every usage_s."""

    def __init__(self, cfg: dict, chk: Checks, drops, kind: str):
        self.cfg, self.chk, self.drops, self.kind = cfg, chk, drops, kind
        say({"ready": True})
        self.t0 = time.monotonic()
        self.due = self.next_sample = self.t0

    def sample(self, malloc_dir: str | None) -> dict:
        return sample((time.monotonic() - self.t0) / 60, self.chk.counts(self.drops()),
                      malloc_dir, self.kind)

    def sample_when_due(self) -> None:
        if time.monotonic() >= self.next_sample:
            say({"sample": self.sample(self.cfg["malloc_dir"])})
            self.next_sample += 60

    def next_request(self) -> float:
        """How long to wait for the next request."""
        self.due = max(self.due + self.cfg["usage_s"], time.monotonic())
        return max(0.0, self.due - time.monotonic())

    def final(self) -> dict:
        return self.sample(None)


def child_env(cfg: dict) -> None:
    os.environ.update(cfg["settings"])
    os.environ["SSL_CERT_FILE"] = os.environ["CURL_CA_BUNDLE"] = cfg["ca_file"]
    os.environ["VN_HOME_PATH"] = tempfile.mkdtemp(prefix="vn-soak-home-")


def run_blocking(cfg: dict) -> dict:
    import velvona
    from velvona import _core
    probe = _core._ClientProbe
    child_env(cfg)
    api = velvona.Velvona()
    api.login(cfg["api_key"], cfg["secret_key"], fetch_contract=False)
    chk, cmd = Checks(), Commands()
    api.set_on_tick_stk_v1_callback(chk.on_tick)
    api.set_order_callback(chk.on_event)
    close, _, _ = probe.attach_stream_source(api, "127.0.0.1", cfg["peer_port"], PATTERN, False)
    drops = lambda: probe.stream_drops(api)["TickSTKv1"]  # noqa: E731
    pace = Pace(cfg, chk, drops, "blocking")
    while cmd.finish is None:
        pace.sample_when_due()
        try:
            chk.on_reply(api.usage())
        except Exception as e:  # noqa: BLE001 - counted, and the run goes on
            chk.on_reply_error(e)
        time.sleep(pace.next_request())
    settle(chk, drops, cfg, cmd.finish)
    final = pace.final()
    close()
    api.logout()
    return {"final": final}


def run_async(cfg: dict) -> dict:
    import velvona
    from velvona import _core
    probe = _core._ClientProbe
    child_env(cfg)
    chk, cmd = Checks(), Commands()

    async def on_tick(tick):
        chk.on_tick(tick)

    async def on_event(state, event):
        chk.on_event(state, event)

    async def main():
        api = velvona.VelvonaAsync()
        await api.login(cfg["api_key"], cfg["secret_key"], fetch_contract=False)
        api.set_on_tick_stk_v1_callback(on_tick)
        api.set_order_callback(on_event)
        close, _, _ = await asyncio.to_thread(probe.attach_stream_source, api, "127.0.0.1",
                                              cfg["peer_port"], PATTERN, False)
        drops = lambda: probe.stream_drops(api)["TickSTKv1"]  # noqa: E731
        pace = Pace(cfg, chk, drops, "async")
        while cmd.finish is None:
            pace.sample_when_due()
            try:
                chk.on_reply(await api.usage())
            except Exception as e:  # noqa: BLE001
                chk.on_reply_error(e)
            await asyncio.sleep(pace.next_request())
        deadline = time.monotonic() + cfg["settle_s"]
        while not settled(chk, drops, cfg, cmd.finish) and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        final = pace.final()
        await asyncio.to_thread(close)
        await api.logout()
        return {"final": final}

    return asyncio.run(main())


def settled(chk: Checks, drops, cfg: dict, events_sent: int) -> bool:
    return chk.ticks + drops() >= cfg["tick_count"] and chk.events >= events_sent


def settle(chk: Checks, drops, cfg: dict, events_sent: int) -> None:
    """Waits until the whole stream and every event sent have come in (or
    the settling time is up: what is missing then is counted as lost)."""
    deadline = time.monotonic() + cfg["settle_s"]
    while not settled(chk, drops, cfg, events_sent) and time.monotonic() < deadline:
        time.sleep(0.1)


def child_main(kind: str) -> int:
    cfg = json.loads(sys.stdin.readline())
    try:
        say((run_blocking if kind == "blocking" else run_async)(cfg))
    finally:
        if "VN_HOME_PATH" in os.environ:
            shutil.rmtree(os.environ["VN_HOME_PATH"], ignore_errors=True)
    return 0


# -- the driver --------------------------------------------------------------


class Router:
    """`python3 -m localrouter --control` in a process of its own."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-m", "localrouter", "--control"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     cwd=HERE.parents[1])
        self.hello = json.loads(self.proc.stdout.readline())
        self.lock = threading.Lock()

    def call(self, method: str, *args, **kwargs):
        with self.lock:
            self.proc.stdin.write(json.dumps({"op": "call", "method": method, "args": list(args),
                                              "kwargs": kwargs}) + "\n")
            self.proc.stdin.flush()
            reply = json.loads(self.proc.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError(f"{method}: {reply.get('error')}")
        return reply.get("result")

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(20)


def tick_payload() -> tuple[bytes, int]:
    from localrouter.stream_payloads import Payload, u64
    body = Payload("TickSTKv1", code="2330", volume=u64(MARK)).bytes
    at = body.index(b"\xcf" + MARK.to_bytes(8, "big"))
    return body, at + 1


class Peer:
    def __init__(self, exe: str, rate: int, count: int):
        body, stamp = tick_payload()
        self.proc = subprocess.Popen(
            [exe, "--mode", "stream", "--payload", body.hex(), "--topic", TOPIC, "--stamp-offset",
             str(stamp), "--rate", str(rate), "--count", str(count)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["plain_port"]

    def stop(self) -> str:
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=10)
        return err


class Client:
    """One client process, its samples and its final counts."""

    def __init__(self, kind: str, cfg: dict, env: dict, wrap: list[str]):
        self.kind = kind
        self.proc = subprocess.Popen([*wrap, sys.executable, __file__, "--child", kind],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        self.proc.stdin.write(json.dumps(cfg) + "\n")
        self.proc.stdin.flush()
        self.samples: list[dict] = []
        self.final: dict | None = None
        self.errors: list[str] = []
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if not line.startswith(MARK_LINE):
                if "WARN" in line or "ERROR" in line:
                    print(f"{self.kind}: {line}", end="", file=sys.stderr, flush=True)
                continue
            msg = json.loads(line[len(MARK_LINE):])
            if "ready" in msg:
                self.ready.set()
            elif "sample" in msg:
                self.samples.append(msg["sample"])
                s = msg["sample"]
                print(f"{self.kind} minute {s['minute']:.1f}: RSS {s['rss_mb']:.1f} MB, heap in use "
                      f"{s['heap_in_use_mb']:.1f} MB, free {s['heap_free_mb']:.1f} MB (given back "
                      f"{s['give_backs']}x), threads "
                      f"{s['threads']}, fds {s['fds']}, ticks {s['ticks']:,}, dropped "
                      f"{s['tick_drops']:,}, replies {s['replies']:,}, events {s['events']:,}",
                      flush=True)
            elif "final" in msg:
                self.final = msg["final"]
            elif "reply_error" in msg:
                self.errors.append(msg["reply_error"])

    def finish(self, events_sent: int):
        self.proc.stdin.write(f"finish {events_sent}\n")
        self.proc.stdin.flush()


def session_of(router: Router, api_key: str) -> str:
    """The client name of the client's own session at the router."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for s in router.call("sessions"):
            name = s.get("client_name") or ""
            if name.startswith(api_key[:10]):
                return name
        time.sleep(0.1)
    raise RuntimeError(f"no session of {api_key} at the router")


def slope(points: list[tuple[float, float]]) -> float:
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0


def judge(c: Client, tick_count: int, events_sent: int) -> dict:
    late = [s for s in c.samples if s["minute"] >= SLOPE_FROM_MINUTE - 0.01]
    mb_per_min = slope([(s["minute"], s["rss_mb"]) for s in late]) if len(late) >= 2 else float("nan")
    heap_slope = (slope([(s["minute"], s["heap_in_use_mb"]) for s in late]) if len(late) >= 2
                  else float("nan"))
    # Threads and descriptors over the slope's window too: the first
    # minutes open and close what a login and a first backlog need (the
    # asyncio client held one descriptor more at minute 1 than from minute
    # 2 on); a leak rises through the window.
    steady = late or c.samples
    f = c.final or {}
    lost_ticks = tick_count - f.get("ticks", 0) - f.get("tick_drops", 0)
    lost_events = events_sent - f.get("events", 0)
    threads = (min(s["threads"] for s in steady), max(s["threads"] for s in steady))
    fds = (min(s["fds"] for s in steady), max(s["fds"] for s in steady))
    ok = (mb_per_min <= TARGET_MB_PER_MIN and lost_ticks == 0 and lost_events == 0
          and f.get("tick_disorder", 1) == 0 and f.get("event_faults", 1) == 0
          and f.get("reply_faults", 1) == 0 and threads[0] == threads[1] and fds[0] == fds[1])
    return {"kind": c.kind, "slope": mb_per_min, "heap_slope": heap_slope, "samples": c.samples,
            "final": f, "lost_ticks": lost_ticks, "lost_events": lost_events,
            "events_sent": events_sent, "tick_count": tick_count, "threads": threads, "fds": fds,
            "errors": c.errors, "ok": ok}


def section(results: list[dict], args, env: str) -> str:
    def at(r, minute):
        s = min(r["samples"], key=lambda s: abs(s["minute"] - minute))
        return s["rss_mb"]

    out = [TITLE, "",
           "| client | RSS slope after minute 5 (target ≤ 0.05 MB/min) | RSS at minute 5 → end | "
           "heap in use, slope | threads | descriptors | ticks sent / delivered / dropped (oldest) / "
           "lost / out of order | replies / faulty | events sent / received / lost / faulty | "
           "verdict |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        f = r["final"]
        out.append(
            f"| `{'Velvona' if r['kind'] == 'blocking' else 'VelvonaAsync'}` | "
            f"{r['slope']:+.3f} MB/min | {at(r, SLOPE_FROM_MINUTE):.1f} → {r['samples'][-1]['rss_mb']:.1f} MB | "
            f"{r['heap_slope']:+.3f} MB/min | {r['threads'][0]}–{r['threads'][1]} | "
            f"{r['fds'][0]}–{r['fds'][1]} | {r['tick_count']:,} / {f.get('ticks', 0):,} / "
            f"{f.get('tick_drops', 0):,} / {r['lost_ticks']:,} / {f.get('tick_disorder', 0):,} | "
            f"{f.get('replies', 0):,} / {f.get('reply_faults', 0):,} | {r['events_sent']:,} / "
            f"{f.get('events', 0):,} / {r['lost_events']:,} / {f.get('event_faults', 0):,} | "
            f"{'met' if r['ok'] else 'NOT met'} |")
    out += ["", f"{args.minutes:g} minutes, both clients at the same time, each in a process of its "
            f"own: {args.tick_rate:,} ticks a second from `vn_bench_peer` into a tick callback "
            f"(a coroutine on `VelvonaAsync`), a `usage()` every {args.usage_ms:g} ms and "
            f"{args.events_per_s:g} deal events a second from the local broker into the order "
            "callback. RSS, threads and descriptors (the fewest of five looks in a tenth of a second) "
            "sampled each minute; the slope is the least-squares "
            f"line through the samples from minute {SLOPE_FROM_MINUTE} on; \"heap in use\" is what the C "
            "allocator has handed out and not had back (`mallinfo2`). The verdict needs the slope "
            f"target, threads and descriptors unchanged from minute {SLOPE_FROM_MINUTE} on, every tick delivered "
            "or counted as dropped and in order, every reply, every event in order.", "",
            "| minute | " + " | ".join(f"{r['kind']} RSS MB" for r in results) + " |",
            "|---|" + "---|" * len(results)]
    rows = max(len(r["samples"]) for r in results)
    for i in range(rows):
        cells = [f"{r['samples'][i]['rss_mb']:.1f}" if i < len(r["samples"]) else "" for r in results]
        minute = next(r["samples"][i]["minute"] for r in results if i < len(r["samples"]))
        out.append(f"| {minute:.0f} | " + " | ".join(cells) + " |")
    out += ["", env, ""]
    return "\n".join(out)


TARGET_ROW = "| Soak under the mixed load"


def target_rows(results: list[dict], minutes: float) -> list[str]:
    rows = []
    for r in results:
        name = "Velvona" if r["kind"] == "blocking" else "VelvonaAsync"
        rows.append(
            f"{TARGET_ROW}, `{name}`, {minutes:g} minutes: RSS slope after minute "
            f"{SLOPE_FROM_MINUTE} ≤ {TARGET_MB_PER_MIN} MB/min, nothing lost but the counted "
            f"drop-oldest, threads and descriptors flat | {r['slope']:+.3f} MB/min; threads "
            f"{r['threads'][0]}–{r['threads'][1]}, descriptors {r['fds'][0]}–{r['fds'][1]}; "
            f"{r['lost_ticks']:,} ticks, {r['lost_events']:,} events lost, "
            f"{r['final'].get('tick_drops', 0):,} ticks dropped (oldest) | "
            f"{'met' if r['ok'] else 'NOT met'} |")
    return rows


def cpus_text() -> str:
    """The CPUs this process may run on, as ranges ("CPUs 0-8")."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) == os.cpu_count():
        return "all of them"
    runs, start = [], cpus[0]
    for a, b in zip(cpus, cpus[1:] + [None]):
        if b != a + 1:
            runs.append(f"{start}-{a}" if a != start else f"{a}")
            start = b
    return "CPUs " + ",".join(runs)


def driver(args) -> int:
    kinds = [k for k in args.clients.split(",") if k]
    start_load = os.getloadavg()
    router = Router()
    peers: dict[str, Peer] = {}
    clients: dict[str, Client] = {}
    tick_count = int(args.tick_rate * args.minutes * 60)
    sent = {k: 0 for k in kinds}
    try:
        hello = router.hello
        env = dict(os.environ)
        for kind in kinds:
            acct = router.call("add_account", KEYS[kind])
            peers[kind] = Peer(str(args.build / "bench" / "vn_bench_peer"), args.tick_rate, tick_count)
            cfg = {"settings": hello["settings"], "ca_file": hello["ca_file"],
                   "api_key": acct["api_key"], "secret_key": acct["secret_key"],
                   "peer_port": peers[kind].port, "usage_s": args.usage_ms / 1000,
                   "tick_count": tick_count, "settle_s": args.settle_seconds,
                   "malloc_dir": str(args.malloc_info) if args.malloc_info else None}
            clients[kind] = Client(kind, cfg, env, shlex.split(args.wrap))
        for kind, c in clients.items():
            if not c.ready.wait(60):
                raise RuntimeError(f"the {kind} client did not start")
        names = {kind: session_of(router, KEYS[kind]) for kind in kinds}
        t0 = time.monotonic()
        end = t0 + args.minutes * 60
        period = 1 / args.events_per_s
        due = t0
        while time.monotonic() < end:
            for kind in kinds:
                sent[kind] += 1
                router.call("publish_sample_event", "SDEAL", client_name=names[kind],
                            exchange_seq=f"{sent[kind]:09d}")
            due += period
            time.sleep(max(0.0, due - time.monotonic()))
        for c in clients.values():
            c.finish(sent[c.kind])
        for c in clients.values():
            c.proc.wait(args.settle_seconds + 120)
            c.reader.join(10)
    finally:
        for c in clients.values():
            if c.proc.poll() is None:
                c.proc.kill()
        for p in peers.values():
            p.stop()
        router.stop()
    results = [judge(clients[k], tick_count, sent[k]) for k in kinds]
    for r in results:
        print(json.dumps({k: v for k, v in r.items() if k != "samples"}), flush=True)
    end_load = os.getloadavg()

    def load(avg):
        return ", ".join(f"{x:.1f}" for x in avg)
    import velvona
    env_line = (f"Run {time.strftime('%Y-%m-%dT%H:%M:%S%z')}, {os.cpu_count()} CPUs (the run on "
                f"{cpus_text()}), load average at the start {load(start_load)}, at the end "
                f"{load(end_load)}; Python {'.'.join(map(str, sys.version_info[:3]))}, velvona "
                f"{velvona.get_version()}.")
    text = section(results, args, env_line)
    print(text)
    if not args.print_only:
        splice(args.results, TITLE, text)
        replace_rows(args.results, TARGET_ROW, target_rows(results, args.minutes))
    return 0 if all(r["ok"] for r in results) else 1


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", choices=["blocking", "async"], help=argparse.SUPPRESS)
    ap.add_argument("--build", type=pathlib.Path, default=pathlib.Path("build/bench"))
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--clients", default="blocking,async")
    ap.add_argument("--tick-rate", type=int, default=50_000)
    ap.add_argument("--usage-ms", type=float, default=10)
    ap.add_argument("--events-per-s", type=float, default=10)
    ap.add_argument("--settle-seconds", type=float, default=120,
                    help="how long a client waits at the end for the rest of the stream and events")
    ap.add_argument("--malloc-info", type=pathlib.Path, default=None,
                    help="write the allocator's per-arena report (malloc_info) here at every sample")
    ap.add_argument("--wrap", default="",
                    help="a command each client process runs under (a heap profiler, for one)")
    ap.add_argument("--results", type=pathlib.Path, default=pathlib.Path("bench/RESULTS.md"))
    ap.add_argument("--print-only", action="store_true")
    args = ap.parse_args(argv)
    if args.child:
        return child_main(args.child)
    if args.malloc_info:
        args.malloc_info.mkdir(parents=True, exist_ok=True)
    return driver(args)


if __name__ == "__main__":
    raise SystemExit(main())
