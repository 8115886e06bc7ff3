"""The request path against the native benchmark peer, in one run: the raw-TCP
client and the library's C++ client (`vn_bench_rtt`, at 1 and 64 requests in
flight) and the Python calls (`request_bench.py`: blocking `usage()`, 8
threads on one client, `VelvonaAsync`), each in a process of its own, in
rounds that alternate the two (C++ then Python), so that both see the same
machine; each ratio is taken per round and reported as min and median over
the rounds. The section "## Request path against the native peer" of the
results file is replaced (or appended) with their rows, ratios and targets.

  python3 bench/python/request_path.py --build build/bench --results bench/RESULTS.md \
      [--rounds 5] [--repetitions 2] [--min-time 0.5] [--python-seconds 2]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
import request_bench  # noqa: E402
TITLE = "## Request path against the native peer"

RTT_FILTER = ("BM_RoundTrip/(raw_tcp|client|client_compressed|client_compressed_token)/|BM_RoundTripPaired/|"
              "BM_Throughput/(raw_tcp|client)/(1|64)/")
BUSY_FILTER = "BM_RoundTrip/(raw_tcp|client)/|BM_RoundTripPaired/"
PAIRED = "BM_RoundTripPaired"


def start_peer(binary: pathlib.Path, cpu: int | None = None) -> tuple[subprocess.Popen, dict]:
    peer = subprocess.Popen([str(binary), "--mode", "echo"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, preexec_fn=pinned_to(cpu))
    return peer, json.loads(peer.stdout.readline())


class BusyCpus:
    """Every CPU kept busy by a spinner at the lowest priority, for the rows
    measured without idle CPUs: a thread woken then finds its CPU awake (no
    exit from an idle halt, which on a virtual machine costs tens of µs and
    hides what the clients themselves spend), and takes it from the spinner
    at once."""

    def __enter__(self):
        self.procs = [subprocess.Popen(["nice", "-n", "19", sys.executable, "-c", "while True: pass"])
                      for _ in range(os.cpu_count() or 1)]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def pinned_to(cpu: int | None):
    """What a child process runs before its program: on `cpu` alone, or as
    it is."""
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


def run_rtt(build: pathlib.Path, reps: int, min_time: float, out: pathlib.Path,
            filter_: str = RTT_FILTER, cpu: int | None = None) -> dict:
    """`cpu`: the peer and the benchmark (every thread of both) on that CPU
    alone."""
    peer, ports = start_peer(build / "bench" / "vn_bench_peer", cpu)
    try:
        env = request_bench.rtt_env(ports)
        subprocess.run([str(build / "bench" / "vn_bench_rtt"), f"--benchmark_filter={filter_}",
                        f"--benchmark_repetitions={reps}", f"--benchmark_min_time={min_time}",
                        "--benchmark_enable_random_interleaving=true",
                        "--benchmark_display_aggregates_only=true",
                        "--benchmark_out_format=json", f"--benchmark_out={out}"],
                       env=env, check=True, preexec_fn=pinned_to(cpu))
    finally:
        peer.terminate()
        peer.wait()
    runs: dict[str, list[dict]] = {}
    for b in json.loads(out.read_text())["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].replace("/process_time", "").replace("/real_time", "")
        if "error_occurred" in b:
            raise SystemExit(f"{name}: {b.get('error_message')}")
        runs.setdefault(name, []).append(b)
    return runs


def run_reply_route(build: pathlib.Path, reps: int, min_time: float, out: pathlib.Path) -> dict:
    """BM_ReplyRoute/<road> -> (min, median) ns per reply and allocations per reply."""
    subprocess.run([str(build / "bench" / "vn_bench_reply_route"), f"--benchmark_repetitions={reps}",
                    f"--benchmark_min_time={min_time}", "--benchmark_enable_random_interleaving=true",
                    "--benchmark_out_format=json", f"--benchmark_out={out}"],
                   check=True, stdout=subprocess.DEVNULL)
    per: dict[str, list[dict]] = {}
    for b in json.loads(out.read_text())["benchmarks"]:
        if b.get("run_type") == "iteration":
            per.setdefault(b["run_name"], []).append(b)
    rows = {}
    for name, reps_ in per.items():
        ns = [1e9 / r["items_per_second"] for r in reps_]
        rows[name] = (min(ns), statistics.median(ns), reps_[0]["allocs_per_reply"])
    return rows


def median_spread(values: list[float]) -> tuple[float, float]:
    m = statistics.median(values)
    return m, (max(values) - min(values)) / 2 / m if m else 0.0


def rtt_rows(runs: dict) -> dict:
    """name -> {time per request (µs), requests/s, CPU per request (µs), switches, spread}."""
    rows = {}
    for name, reps in runs.items():
        if name == PAIRED:
            continue  # per turn, not per request: paired_rows
        scale = request_bench.US_PER_UNIT[reps[0]["time_unit"]]
        if name.startswith("BM_RoundTrip"):
            per = [r["real_time"] * scale for r in reps]
            cpu = [r["cpu_time"] * scale for r in reps]
        else:
            per = [1e6 / r["items_per_second"] for r in reps]
            # CPU time of one iteration over its requests.
            cpu = [r["cpu_time"] * scale / (r["items_per_second"] * r["real_time"] * scale / 1e6)
                   for r in reps]
        t, spread = median_spread(per)
        if spread > 1.0:
            # Said where the run is watched, not in the results: which
            # repetition it was, and whether one request held it up.
            print(f"{name}: repetitions {', '.join(f'{x:.1f}' for x in per)} µs per request; longest "
                  f"requests {', '.join(str(round(r.get('max_us', 0))) for r in reps)} µs; iterations "
                  f"{', '.join(str(r['iterations']) for r in reps)}", file=sys.stderr)
        rows[name] = {"us": t, "rate": 1e6 / t, "cpu_us": statistics.median(cpu),
                      "switches": statistics.median(r["switches_per_req"] for r in reps), "spread": spread}
    return rows


def paired_rows(runs: list[dict]) -> dict:
    """The clients taking turns, over every repetition of `runs`: the client/raw
    ratio of each repetition, and the medians of both clients' time and CPU
    per request."""
    reps = [b for r in runs for b in r.get(PAIRED, [])]
    med = statistics.median
    return {"ratios": [b["ratio"] for b in reps],
            "raw_us": med(b["raw_us"] for b in reps), "client_us": med(b["client_us"] for b in reps),
            "raw_cpu_us": med(b["raw_cpu_us"] for b in reps),
            "client_cpu_us": med(b["client_cpu_us"] for b in reps), "n": len(reps)}


def run_python(build: pathlib.Path, seconds: float, reps: int, out: pathlib.Path,
               paired_blocks: int = 3, paired_seconds: float = 0.5) -> dict:
    env = dict(os.environ, PYTHONPATH=f"{build / 'python'}:{ROOT}")
    subprocess.run([sys.executable, str(HERE / "request_bench.py"), "--peer",
                    str(build / "bench" / "vn_bench_peer"), "--seconds", str(seconds),
                    "--repetitions", str(reps), "--json", str(out),
                    "--paired-rtt", str(build / "bench" / "vn_bench_rtt"),
                    "--paired-blocks", str(paired_blocks), "--paired-seconds", str(paired_seconds)],
                   env=env, check=True)
    return json.loads(out.read_text())


def min_median(values: list[float]) -> str:
    return f"{min(values):.2f}–{statistics.median(values):.2f}"


def python_row(reps: list[dict]) -> dict:
    """The median of each figure over the rounds; spread of the call rate."""
    med = {k: statistics.median(r[k] for r in reps) for k in reps[0] if k != "spread"}
    lo = min(r["calls_per_s"] for r in reps)
    hi = max(r["calls_per_s"] for r in reps)
    med["spread"] = (hi - lo) / 2 / med["calls_per_s"]
    return med


def merged_rows(runs: list[dict]) -> dict:
    """The rows of every repetition of several benchmark runs together."""
    merged: dict[str, list[dict]] = {}
    for r in runs:
        for name, v in r.items():
            merged.setdefault(name, []).extend(v)
    return rtt_rows(merged)


def section(rounds: list[tuple[dict, dict]], reps: int, busy_reps: int, load: str, route: dict,
            busy: list[dict], pinned: list[dict]) -> str:
    # Rows: every repetition of every round; ratios: per round, min-median.
    rtt = merged_rows([runs for runs, _ in rounds])
    per_round = [(rtt_rows(runs), py) for runs, py in rounds]
    raw1, cli1 = rtt["BM_RoundTrip/raw_tcp"], rtt["BM_RoundTrip/client"]
    cliz = rtt["BM_RoundTrip/client_compressed"]
    clit = rtt["BM_RoundTrip/client_compressed_token"]
    raw64, cli64 = rtt["BM_Throughput/raw_tcp/64"], rtt["BM_Throughput/client/64"]
    py = {k: python_row([p[k] for _, p in rounds])
          for k in ("blocking", "threads_8", "threads_64", "clients_8", "blocking_before_async", "async")}
    blk, asy = py["blocking"], py["async"]

    def verdict(ok: bool | None) -> str:
        # None: a 1-in-flight row measured with each client in a run of its
        # own, which the host's slow stretches move by more than the
        # target's margin; the clients taking turns, right after it, judge
        # the same machine state.
        if ok is None:
            return "reported; judged by the clients taking turns"
        return "met" if ok else "NOT met"

    r1 = [r["BM_RoundTrip/client"]["us"] / r["BM_RoundTrip/raw_tcp"]["us"] for r, _ in per_round]
    r64 = [r["BM_Throughput/client/64"]["us"] / r["BM_Throughput/raw_tcp/64"]["us"] for r, _ in per_round]
    sw1 = [r["BM_RoundTrip/client"]["switches"] for r, _ in per_round]
    # Judged like for like: the library's session always compresses, so
    # the C++ client on the compressed listener is the Python call's peer.
    cpu_t = [p["blocking"]["cpu_us"] / r["BM_RoundTrip/client_compressed_token"]["cpu_us"] for r, p in per_round]
    # The same, the two taking turns within the Python process's run.
    turns = [t for _, p in rounds for t in p["paired"]]
    cpu_turns = [t["ratio"] for t in turns]
    cpu_z = [p["blocking"]["cpu_us"] / r["BM_RoundTrip/client_compressed"]["cpu_us"] for r, p in per_round]
    cpu_plain = [p["blocking"]["cpu_us"] / r["BM_RoundTrip/client"]["cpu_us"] for r, p in per_round]
    blk_sw = [p["blocking"]["switches"] for _, p in rounds]
    asy_sw = [p["async"]["switches"] for _, p in rounds]
    # Each awaited row against the blocking row measured right before it.
    asy_cpu = [p["async"]["cpu_us"] / p["blocking_before_async"]["cpu_us"] for _, p in rounds]

    # Threads calling at once, each round's rows against its one thread.
    def per_round(key: str, figure: str, over: str = "blocking") -> list[float]:
        return [p[key][figure] / p[over][figure] for _, p in rounds]
    t8_rate, t8_cpu = per_round("threads_8", "calls_per_s"), per_round("threads_8", "cpu_us")
    t64_rate = per_round("threads_64", "calls_per_s", "threads_8")
    c8_rate, c8_cpu = per_round("clients_8", "calls_per_s"), per_round("clients_8", "cpu_us")
    def round_trips(runs: list[dict]) -> tuple[list[float], dict, dict]:
        """Per-round client/raw ratios, and the raw and client rows of all rounds."""
        ratios = [r["BM_RoundTrip/client"]["us"] / r["BM_RoundTrip/raw_tcp"]["us"] for r in map(rtt_rows, runs)]
        merged = merged_rows(runs)
        return ratios, merged["BM_RoundTrip/raw_tcp"], merged["BM_RoundTrip/client"]

    rb, rawb, clib = round_trips(busy)
    rp, rawp, clip = round_trips(pinned)
    med = statistics.median

    def paired_target(label: str, runs: list[dict]) -> tuple[str, str, bool]:
        p = paired_rows(runs)
        return (label, f"{min_median(p['ratios'])}x over {p['n']} repetitions ({p['client_us']:.1f} µs vs "
                f"{p['raw_us']:.1f} µs; CPU {p['client_cpu_us']:.1f} µs vs {p['raw_cpu_us']:.1f} µs)",
                med(p["ratios"]) <= 1.10)

    targets = [
        ("C++ client round trip ≤ 1.10x the raw-TCP client, 1 in flight",
         f"{min_median(r1)}x ({cli1['us']:.1f} µs vs {raw1['us']:.1f} µs)", None),
        paired_target("The same, the two clients taking turns in blocks of 200 requests within each repetition",
                      [runs for runs, _ in rounds]),
        ("The same, every CPU kept busy by a lowest-priority spinner",
         f"{min_median(rb)}x ({clib['us']:.1f} µs vs {rawb['us']:.1f} µs; CPU {clib['cpu_us']:.1f} µs vs "
         f"{rawb['cpu_us']:.1f} µs)", None),
        paired_target("The same, every CPU busy, the two clients taking turns", busy),
        ("The same, every CPU busy, and each client with the peer on one CPU (no wake-up crosses CPUs)",
         f"{min_median(rp)}x ({clip['us']:.1f} µs vs {rawp['us']:.1f} µs; CPU {clip['cpu_us']:.1f} µs vs "
         f"{rawp['cpu_us']:.1f} µs)", None),
        paired_target("The same, every CPU busy, on one CPU, the two clients taking turns", pinned),
        ("C++ client time per request ≤ 1.10x the raw-TCP client, 64 in flight",
         f"{min_median(r64)}x ({cli64['rate'] / 1e3:.1f} k/s vs {raw64['rate'] / 1e3:.1f} k/s)",
         med(r64) <= 1.10),
        ("C++ client context switches per request ≤ 1.5, 1 in flight",
         f"{min_median(sw1)} (raw-TCP {raw1['switches']:.2f})", med(sw1) <= 1.5),
        ("`usage()` from Python: process CPU per call ≤ 1.5x the C++ client's per request",
         f"{min_median(cpu_turns)}x over {len(turns)} turns against the C++ client on the compressed "
         f"listener, as the Python client connects, its request carrying a session token as the Python "
         f"call's does, the two processes taking turns ({med(t['py_cpu_us'] for t in turns):.1f} µs vs "
         f"{med(t['cpp_cpu_us'] for t in turns):.1f} µs); measured in the rounds' own rows, seconds "
         f"apart, {min_median(cpu_t)}x ({blk['cpu_us']:.1f} µs vs {clit['cpu_us']:.1f} µs); "
         f"{min_median(cpu_z)}x against the same client with the 13-byte record "
         f"of the other C++ rows ({cliz['cpu_us']:.1f} µs), {min_median(cpu_plain)}x against the C++ client "
         f"without compression ({cli1['cpu_us']:.1f} µs)", med(cpu_turns) <= 1.5),
        ("`usage()` from Python: ≤ 2 context switches per call", min_median(blk_sw), med(blk_sw) <= 2),
        ("`await VelvonaAsync.usage()`: ≤ 3 context switches per call", min_median(asy_sw),
         med(asy_sw) <= 3),
        ("`await VelvonaAsync.usage()`: CPU per call ≤ 2x the blocking call's",
         f"{min_median(asy_cpu)}x against the blocking call measured right before it ({asy['cpu_us']:.1f} µs "
         f"vs {py['blocking_before_async']['cpu_us']:.1f} µs; the rounds' first blocking row "
         f"{blk['cpu_us']:.1f} µs)", med(asy_cpu) <= 2),
        ("`usage()` from 8 threads on one client: calls/s ≥ 2x one thread's",
         f"{min_median(t8_rate)}x ({py['threads_8']['calls_per_s'] / 1e3:.1f} k/s vs "
         f"{blk['calls_per_s'] / 1e3:.1f} k/s); 8 threads on 8 clients {min_median(c8_rate)}x "
         f"({py['clients_8']['calls_per_s'] / 1e3:.1f} k/s)", med(t8_rate) >= 2),
        ("`usage()` from 8 threads on one client: CPU per call ≤ 2x one thread's",
         f"{min_median(t8_cpu)}x ({py['threads_8']['cpu_us']:.1f} µs vs {blk['cpu_us']:.1f} µs); 8 threads "
         f"on 8 clients {min_median(c8_cpu)}x ({py['clients_8']['cpu_us']:.1f} µs)", med(t8_cpu) <= 2),
        ("`usage()` from 64 threads on one client: calls/s ≥ 8 threads'",
         f"{min_median(t64_rate)}x ({py['threads_64']['calls_per_s'] / 1e3:.1f} k/s)", med(t64_rate) >= 1),
    ]
    py_reps = len(rounds)
    lines = [TITLE, "",
             f"Measured in one run (`bench/python/request_path.py`; load average at the start {load}): "
             f"{py_reps} rounds, each the C++ benchmark ({reps} randomly interleaved repetitions of each row) "
             "and then the Python calls, so that both run on the same machine in turn; the C++ rows are "
             f"medians of all {reps * py_reps} repetitions ({busy_reps * py_reps} for the rows with every "
             f"CPU busy, measured after the others, {busy_reps} in each round), the Python rows of the "
             f"{py_reps} rounds; ratios "
             "are taken per round, shown as min–median over the rounds and judged by the median. Spread is "
             "half the range of the repetitions over the median. CPU per request is the measured "
             "process's (`getrusage`, every thread), context switches its voluntary and involuntary ones "
             "(`getrusage`, summed over its threads), over the timed loop. The `usage()` CPU target is "
             "judged on turns: in each round's Python process the blocking call and the C++ client it is "
             "judged against (the compressed client with a session token, a `vn_bench_rtt` process of its "
             "own on the same peer, run while the Python process waits) take turns of about half a second "
             "each, three times, and each turn pair gives a ratio: rows measured seconds apart, each in a "
             "process of its own, see the host's slow stretches in one and not the other, which moved that "
             "ratio by more than its margin from round to round (2026-12-20); for the same reason the "
             "awaited call's CPU target divides each round's awaited row by a blocking row measured right "
             "before it in the same process. The rows where the two clients "
             "take turns are `BM_RoundTripPaired`, in the same phases: one process holds a raw-TCP client "
             "and the library's client, each with a connection of its own to the peer, and runs blocks of "
             "200 requests on each in alternating order; the ratio is of the two clients' summed times "
             "within a repetition, shown min–median over all repetitions, so that a slow stretch of the "
             "machine falls on both alike (the client's first request of a block takes the socket back "
             "from its context thread, which a steady stream of requests does not pay). The 1-in-flight "
             "target is judged by the clients taking turns, idle, with every CPU busy and on one CPU: over "
             "five runs of the same code on 2026-12-19 the medians of the rows measured one client at a time "
             "ranged from 0.99x to 1.12x (idle), 1.04x to 1.15x (every CPU busy) and 1.04x to 1.20x (on one "
             "CPU), those of the clients taking turns from 1.01x to 1.05x, 1.07x to 1.09x and 1.07x to "
             "1.08x.", "",
             "| target | measured | verdict |", "|---|---|---|"]
    lines += [f"| {t} | {m} | {verdict(ok)} |" for t, m, ok in targets]
    lines += ["", "| path | time per request | requests/s | spread | CPU per request | switches per request |",
              "|---|---|---|---|---|---|"]

    def row(label, r, us_key="us", rate_key="rate"):
        return (f"| {label} | {r[us_key]:.1f} µs | {r[rate_key] / 1e3:.2f} k | ±{r['spread'] * 100:.0f}% | "
                f"{r['cpu_us']:.1f} µs | {r['switches']:.2f} |")

    lines.append(row("raw-TCP client, 1 in flight", raw1))
    lines.append(row("C++ client (`MqClient`), 1 in flight", cli1))
    lines.append(row("C++ client, compressed listener, 1 in flight", cliz))
    lines.append(row("C++ client, compressed listener, request with a session token, 1 in flight", clit))
    lines.append(row("raw-TCP client, 1 in flight, every CPU busy", rawb))
    lines.append(row("C++ client, 1 in flight, every CPU busy", clib))
    lines.append(row("raw-TCP client, 1 in flight, every CPU busy, with the peer on one CPU", rawp))
    lines.append(row("C++ client, 1 in flight, every CPU busy, with the peer on one CPU", clip))
    lines.append(row("raw-TCP client, 64 in flight", raw64))
    lines.append(row("C++ client, 64 in flight", cli64))
    for key, label in (("blocking", "`Velvona.usage()`, one thread"),
                       ("threads_8", "`Velvona.usage()`, 8 threads on one client"),
                       ("threads_64", "`Velvona.usage()`, 64 threads on one client"),
                       ("clients_8", "`Velvona.usage()`, 8 threads each on a client of its own"),
                       ("async", "`await VelvonaAsync.usage()`, one event loop")):
        r = dict(py[key])
        r["rate"] = r["calls_per_s"]
        r["us"] = 1e6 / r["calls_per_s"]
        lines.append(row(label, r))
    view, handle = route["BM_ReplyRoute/view"], route["BM_ReplyRoute/handle"]
    lines += ["", "The reading thread's work per reply on one core (`vn_bench_reply_route`, the same run, "
              "min–median of the repetitions): parse, route to the waiting request and its take of the "
              "reply, with the waiter's registration (its reply channel and map entry) counted in.", "",
              "| road of a reply | time per reply | allocations per reply |", "|---|---|---|",
              f"| receive view: correlation id from the header, detached copy | {view[0]:.0f}–{view[1]:.0f} ns "
              f"| {view[2]:.0f} |",
              f"| message handle and its header and property maps | {handle[0]:.0f}–{handle[1]:.0f} ns "
              f"| {handle[2]:.0f} |"]
    lines += ["",
              "The peer is `bench/peer/benchPeer.cpp` (`vn_bench_peer`), native and on loopback: the router's "
              "side of login, subscriptions and keep-alives on the messaging client's own DMF codec, answering "
              "each request with a reply carrying its correlation id and the broker's reply envelope of a usage "
              "record (99 bytes), all replies to one read in one write. Its cost per request is a few µs, so "
              "the rows above are the clients' own. The C++ rows are `vn_bench_rtt` (the same exchange as the "
              "local-router section: raw-TCP baseline on the calling thread, the library's client through "
              "`MqClient` with its context thread). The Python rows log in through the peer (the site "
              "configuration is the sealed fallback, pointing at the peer's compressed listener, since the "
              "library's session always compresses) and call `usage()`: encode the token record, send, wait, "
              "decode the envelope into `UsageOut`. The rows of several threads are the throughput of 8 or 64 "
              "Python threads calling at once, on one client or each on a client of its own (8 sessions), "
              "measured in turn with the one thread's row within each round, which the ratios of the "
              "targets take; their time per request is the wall time over all calls.", "",
              "Threads sharing one client (profile of 8 threads on one client, `perf record -g` on the "
              "process and each thread's schedstat, 2026-12-19): before, a call waited in two places, neither "
              "of them the interpreter lock (`take_gil` under 3% of samples). Its send waited for the session "
              "mutex, which a sender holds through the deflate of its request and the `sendmsg`: with 8 "
              "threads the senders queued on it, `sendDirect` was 48% of the samples with its callees, and "
              "each release woke the next sleeper through the kernel (`futex_wake` and the scheduler's wake-up "
              "were the largest single cost, 13% of the samples). And only one waiting requester read the "
              "socket: the others were sent away to their reply channels, and when the reader left with its "
              "reply the socket went back to the context thread, which read the next replies and woke their "
              "waiters, so every reply but one in each turn cost a second hand-over and the socket moved "
              "between the two kinds of reader. Now a sender that comes while another writes hands its encoded request to that "
              "one, which writes all that was handed over before it lets the mutex go (one deflate and one "
              "`sendmsg` per batch, mutex waits under 1% of the samples), and the requesters that come while "
              "one reads wait behind it on their reply channels: the reader hands each the reply it reads for "
              "it, and as it leaves calls the next one to read, so the socket stays with the requesters. What "
              "is left is one wake-up per reply, of the thread it is for (the reader's `cond_signal`, 11% of "
              "the samples), the interpreter lock taken back after each call, and each thread's own Python "
              "work; each of the 8 threads still waits about 4-5 µs per call to run (its schedstat).", "",
              f"Where the C++ client's round trip stays above the raw client's ({cli1['us'] - raw1['us']:.1f} µs "
              f"here, {cli1['cpu_us'] - raw1['cpu_us']:.1f} µs more CPU and "
              f"{cli1['switches'] - raw1['switches']:.2f} more switches per request"
              "): both read the reply on the thread that waits for it, one sleep and one wake-up per request, "
              "with the same two system calls per request (`sendmsg` and a `recv` that waits; the raw client's "
              "`writev` and blocking `recvfrom`). The library's waiting requester takes the session's socket "
              "from the context thread (its read interest sits in an epoll set inside the context thread's "
              "poll, set to nothing without waking it) and waits for its reply inside a read of the socket: "
              "while requesters may read it the socket's file is blocking, the context thread's reads and every"
              " write pass MSG_DONTWAIT, the read's slice is the socket's receive time-out (20 ms), a wait with"
              " less than two slices left polls instead, and a disconnect shuts the read side under a waiting "
              "read. Until 2026-12-19 the requester slept in an epoll set of its own and read after it: two "
              "system calls where the reply was not in yet, three where a read ahead of the sleep found "
              "nothing, at about 0.46 µs for a null system call on this machine (`getppid`); the read that "
              "waits brought the rows with every CPU busy from 1.12-1.17x to 1.05-1.09x the raw client (the two"
              " clients taking turns, 2026-12-19). After its reply the requester leaves the socket parked for a"
              " grace of 200 µs, so that the next request needs no hand-over; a grace timer (a timerfd the "
              "context thread watches) gives it back. It is armed when a park finds it idle and moved on only "
              "when it is due within a grace, each time for twice its last period up to four graces (800 µs), "
              "by the next request's wait (by a park only in the grace's last quarter): a socket parked after a"
              " run of requests goes back within 800 µs of its latest park, after a lone request within one "
              "grace. While requests keep coming it is set about once per 600 µs; a `timerfd_settime` that "
              "makes it the CPU's next timer reprograms the virtual CPU's timer, 4-6 µs a call here (1.6 µs "
              "when it is due past the 4 ms tick, 2026-12-19; 18-20 µs on 2026-12-18's host), and a build that "
              "never set it measured the same round trip within the noise and 2% less of the client's CPU (the "
              "two clients taking turns on one CPU, 2026-12-19). The client also builds the request as a "
              "message (header and user-property maps, the pending-request map entry and its one-slot reply "
              "channel) and routes the reply through the receive view to a detached copy (the reply road "
              "below): about 1,750 more instructions per request than the raw client's 5,500 by callgrind "
              "(2026-12-18), spread over the pending-request map, the reply channel, the session reference each"
              " call takes, the receive view and its routing, and about ten uncontended locks. Which rows show "
              "the client's own cost depends on the machine's idle CPUs: on an idle virtual machine each cross-"
              "CPU wake-up leaves an idle halt, which costs tens of µs and varies from run to run (the ratio "
              "then swings on both sides of 1); with every CPU busy, wake-ups are quick and the round trip is "
              "the two processes' CPU; with each client and the peer on one CPU no wake-up crosses CPUs either."
              " Rows measured seconds apart see the host's slow stretches in one and not the other (the raw "
              "client's busy row moved from 23 to 31 µs between runs an hour apart on 2026-12-18), where the "
              "rows of the two clients taking turns see them in both. On the compressed listener each write is "
              "deflated at level 5 with a sync flush after its last vector, and the flush's block, its Huffman "
              "trees built for a few hundred bytes, takes about 11,000 instructions: deflate is about 20,000 of"
              " the 29,000 instructions of the compressed client's request (callgrind, 2026-12-19), 1,100 fewer"
              " since the short vectors of a write are deflated as one input (the same bytes). With requests in"
              " flight, a requester that takes a reply an earlier wait already read tells the session so (at "
              "most once per 50 µs), which keeps the socket parked and takes it from the context thread when "
              "that thread is reading: before, at 64 in flight the context thread read beside the sending "
              "thread, the two contended for the socket's lock on every send and read (three quarters of all "
              "switches were in `lock_sock`), and the rate was about half the raw client's; now one thread "
              "sends and reads, as the raw client does, with 0.1-0.2 switches per request. Tried and not kept "
              "(interleaved A/B runs, every CPU busy, 2026-12-18): a grace timer that fires periodically "
              "instead of being moved (each expiry cost the context thread 24-32 µs of CPU, more than the call "
              "it saves), and taking the socket out of the context thread's set instead of setting its interest"
              " to nothing. The "
              "Python call drives its request on the calling thread (`Runtime::run_here`) and reads its "
              "reply there, so it takes the same single switch as the C++ client and no worker in between. "
              "A method's request runs on a context of the thread's own that no timer has touched, so that "
              "its run polls no reactor, and the exchange itself is a plain function there, without a "
              "coroutine frame (a message is still made for each request: the messaging client sets a "
              "message's reply-to only when it has none, so a kept one would carry the inbox of the session "
              "that first sent it). Its CPU above "
              "the compressed C++ client's is, by a profile of the call (`perf record --call-graph dwarf`, "
              "2026-12-17), about a quarter of its samples outside the messaging client's send and reply "
              "read, spread thin (none above 1.3%: the reply's decode, the task's run on the thread's own "
              "context, the interpreter lock, the `UsageOut` object), and the send itself: the request "
              "carries the session token (167 bytes here: about 28,000 instructions of deflate per call, where "
              "the 13-byte record of the other C++ rows takes 20,000, callgrind, 2026-12-19), which is why "
              "the call is judged against the C++ client sending a record with a token of the same length; "
              "and the same messaging-client and kernel code takes longer in the interpreter's process, "
              "whose larger code and data leave less of it in the caches (its user time per call is about "
              "twice the C++ client's, for 1.5 times the instructions, 2026-12-19). Counted again on "
              "2026-12-28 (`strace -f -c` attached to the calling process and around `vn_bench_rtt`, "
              "`ss -tmi` on both connections, callgrind over the timed loop): the two make the same system "
              "calls per request, one `sendmsg` of the 14-byte deflated request and one blocking `recvfrom` "
              "of the 12-byte reply, with no read that finds nothing, no futex and about 0.2 "
              "`timerfd_settime`, on sockets with the same options and buffers, and run the same zlib code "
              "(27,600 and 27,900 instructions per request); the Python call's 47,000 instructions (every "
              "thread) are the C++ client's 37,300 and about 6,300 more of the module's own code (the "
              "reply's decode, the task's run on the thread's own context, the call's glue), 1,900 of libc "
              "(allocations and locks), 1,000 of the interpreter and 500 of `__tls_get_addr` (the module's "
              "thread-locals, reached through the dynamic linker in a shared object). Its CPU is above that "
              "share in user and system time alike (25 and 21 µs a call against 13 and 16.5 µs): the same "
              "kernel and messaging-client code runs slower in the interpreter's process, whose larger "
              "footprint leaves less of it in the caches and TLB (this virtual machine gives no hardware "
              "counters to count the misses). "
              "`VelvonaAsync` runs each call on its event loop's thread: the request is sent from inside "
              "the call that makes the future, the context thread that reads the reply posts the resumpti"
              "on to the loop's queue (one eventfd write, watched by the loop), and the loop decodes the "
              "reply and completes the future there, without a runtime worker or `call_soon_threadsafe`: "
              "one sleep of the loop and one of the context thread per call. The reply wait's time-out "
              "is one of the loop queue's own deadlines (a timerfd the loop also watches, moved only "
              "earlier, so a call that gets its reply costs no system call for it): a timer on the "
              "runtime's context woke a worker to complete each cancellation, 0.16 and 0.23 wake-ups per "
              "call on the two workers (per-thread counts from `/proc/self/task`, 2026-12-16), which fell "
              "to 0.001 each in a run of the same build without the timer and stay there with the loop's "
              "deadlines (the workers' check of a held loop, 5 looks a second while a wait is pending). "
              "On this loaded machine the loop's thread is also preempted about 0.7 times per call "
              "(involuntary switches), which the switch count includes. The future's cancellation hook "
              "comes off it as the reply completes it, so the loop runs one callback per call (the task's "
              "wake-up), and what the call queues as it starts is run by the drain inside the call, "
              "without an eventfd write. The CPU above the blocking call's is the event loop's own (the "
              "selector pass and the task step for every call) and the context thread's read of the reply "
              "with its wake-up of the loop, about a quarter of the process's CPU (a profile of the "
              "awaited call, 2026-12-17). Since then the loop reads its parked socket itself; by callgrind "
              "(2026-12-28) the awaited call takes 89,700 instructions to the blocking call's 47,000: the "
              "event loop's pass in Python (the selector and the handle, about 15,000), the future's making "
              "and completion and the operation's coroutine on the loop's executor (about 10,000 each), and "
              "per call two `epoll_wait` (the loop's, then the set of its parked sockets) and a `getpid` "
              "(asyncio's check in `get_running_loop`) beside the request and its reply. A loop's park "
              "moved the grace timer on only in its last 50 µs, so while the loop's requests kept coming "
              "the timer still fired every few of them, each time a wake-up of the context thread (0.02-0.2 "
              "per call, its schedstat); the park that starts the loop's reply wait now moves it within a "
              "grace of its end, as a requester's wait does, with the reply's flight paying for the call.", ""]
    return "\n".join(lines)


def splice(path: pathlib.Path, text: str) -> None:
    old = path.read_text() if path.exists() else ""
    head, sep, rest = old.partition(TITLE)
    if sep:
        nxt = rest.find("\n## ")
        tail = rest[nxt + 1:] if nxt >= 0 else ""
        new = head + text + ("\n" + tail if tail else "")
    else:
        new = old.rstrip("\n") + "\n\n" + text
    path.write_text(new)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "bench")
    ap.add_argument("--results", type=pathlib.Path, default=ROOT / "bench" / "RESULTS.md")
    ap.add_argument("--rounds", type=int, default=5, help="C++ then Python, this many times")
    ap.add_argument("--repetitions", type=int, default=2, help="of each C++ row per round")
    # The rows with every CPU busy swing more between repetitions (a run now
    # and then where the peer and the client keep to different CPUs), and
    # cost little: more of them keep one such run from moving a round's
    # median.
    ap.add_argument("--busy-repetitions", type=int, default=4,
                    help="of each row with every CPU busy, per round")
    ap.add_argument("--min-time", type=float, default=0.5)
    ap.add_argument("--python-seconds", type=float, default=2.0)
    ap.add_argument("--print-only", action="store_true", help="print the section, leave the results file")
    args = ap.parse_args()
    # Without the staged package the build folder holds only the extension,
    # and `import velvona` finds an empty namespace package.
    if not (args.build / "python" / "velvona" / "__init__.py").exists():
        raise SystemExit(f"{args.build}: no staged velvona package; build its vn_pystage and _core targets")
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    rounds = []
    with tempfile.TemporaryDirectory() as tmp:
        for k in range(args.rounds):
            runs = run_rtt(args.build, args.repetitions, args.min_time, pathlib.Path(tmp) / f"rtt{k}.json")
            py = run_python(args.build, args.python_seconds, 1, pathlib.Path(tmp) / f"py{k}.json")
            rounds.append((runs, py))
        busy, pinned = [], []
        # Not the first CPU, which takes most of the machine's interrupts.
        cpu = max(os.sched_getaffinity(0))
        with BusyCpus():
            for k in range(args.rounds):
                busy.append(run_rtt(args.build, args.busy_repetitions, args.min_time,
                                    pathlib.Path(tmp) / f"busy{k}.json", BUSY_FILTER))
                pinned.append(run_rtt(args.build, args.busy_repetitions, args.min_time,
                                      pathlib.Path(tmp) / f"pinned{k}.json", BUSY_FILTER, cpu))
        route = run_reply_route(args.build, 3, args.min_time, pathlib.Path(tmp) / "route.json")
    text = section(rounds, args.repetitions, args.busy_repetitions, load, route, busy, pinned)
    print(text)
    if not args.print_only:
        splice(args.results, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
