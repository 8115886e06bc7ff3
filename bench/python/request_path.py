"""The request path against the native benchmark peer, in one run: the raw-TCP
client and the library's C++ client (`vn_bench_rtt`, at 1 and 64 requests in
flight), then the Python calls (`request_bench.py`: blocking `usage()`, 8
threads on one client, `VelvonaAsync`), each in a process of its own; the
section "## Request path against the native peer" of the results file is
replaced (or appended) with their rows, ratios and targets.

  python3 bench/python/request_path.py --build build/bench --results bench/RESULTS.md \
      [--repetitions 10] [--min-time 0.5] [--python-seconds 2] [--python-repetitions 5]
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

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TITLE = "## Request path against the native peer"

RTT_FILTER = ("BM_RoundTrip/(raw_tcp|client|client_compressed)/|"
              "BM_Throughput/(raw_tcp|client)/(1|64)/")


def start_peer(binary: pathlib.Path) -> tuple[subprocess.Popen, dict]:
    peer = subprocess.Popen([str(binary), "--mode", "echo"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    return peer, json.loads(peer.stdout.readline())


def run_rtt(build: pathlib.Path, reps: int, min_time: float, out: pathlib.Path) -> dict:
    peer, ports = start_peer(build / "bench" / "vn_bench_peer")
    try:
        env = dict(os.environ, VN_BENCH_ROUTER_PORT=str(ports["plain_port"]),
                   VN_BENCH_ROUTER_COMPRESSED_PORT=str(ports["compressed_port"]))
        subprocess.run([str(build / "bench" / "vn_bench_rtt"), f"--benchmark_filter={RTT_FILTER}",
                        f"--benchmark_repetitions={reps}", f"--benchmark_min_time={min_time}",
                        "--benchmark_enable_random_interleaving=true",
                        "--benchmark_display_aggregates_only=true",
                        "--benchmark_out_format=json", f"--benchmark_out={out}"],
                       env=env, check=True)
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


def median_spread(values: list[float]) -> tuple[float, float]:
    m = statistics.median(values)
    return m, (max(values) - min(values)) / 2 / m if m else 0.0


def rtt_rows(runs: dict) -> dict:
    """name -> {time per request (µs), requests/s, CPU per request (µs), switches, spread}."""
    rows = {}
    for name, reps in runs.items():
        scale = {"us": 1.0, "ns": 1e-3, "ms": 1e3}[reps[0]["time_unit"]]
        if name.startswith("BM_RoundTrip"):
            per = [r["real_time"] * scale for r in reps]
            cpu = [r["cpu_time"] * scale for r in reps]
        else:
            per = [1e6 / r["items_per_second"] for r in reps]
            # CPU time of one iteration over its requests.
            cpu = [r["cpu_time"] * scale / (r["items_per_second"] * r["real_time"] * scale / 1e6)
                   for r in reps]
        t, spread = median_spread(per)
        rows[name] = {"us": t, "rate": 1e6 / t, "cpu_us": statistics.median(cpu),
                      "switches": statistics.median(r["switches_per_req"] for r in reps), "spread": spread}
    return rows


def run_python(build: pathlib.Path, seconds: float, reps: int, out: pathlib.Path) -> dict:
    env = dict(os.environ, PYTHONPATH=f"{build / 'python'}:{ROOT}")
    subprocess.run([sys.executable, str(HERE / "request_bench.py"), "--peer",
                    str(build / "bench" / "vn_bench_peer"), "--seconds", str(seconds),
                    "--repetitions", str(reps), "--json", str(out)], env=env, check=True)
    return json.loads(out.read_text())


def section(rtt: dict, py: dict, reps: int, py_reps: int, load: str) -> str:
    raw1, cli1 = rtt["BM_RoundTrip/raw_tcp"], rtt["BM_RoundTrip/client"]
    cliz = rtt.get("BM_RoundTrip/client_compressed")
    raw64, cli64 = rtt["BM_Throughput/raw_tcp/64"], rtt["BM_Throughput/client/64"]
    blk = py["blocking"]

    def verdict(ok: bool) -> str:
        return "met" if ok else "NOT met"

    r1 = cli1["us"] / raw1["us"]
    r64 = cli64["us"] / raw64["us"]
    cpu_ratio = blk["cpu_us"] / cli1["cpu_us"]
    cpu_ratio_z = blk["cpu_us"] / cliz["cpu_us"] if cliz else None
    # Judged like for like: the library's session always compresses, so
    # the C++ client on the compressed listener is the Python call's peer.
    judged = cpu_ratio_z if cpu_ratio_z is not None else cpu_ratio
    targets = [
        ("C++ client round trip ≤ 1.10x the raw-TCP client, 1 in flight",
         f"{r1:.2f}x ({cli1['us']:.1f} µs vs {raw1['us']:.1f} µs)", r1 <= 1.10),
        ("C++ client time per request ≤ 1.10x the raw-TCP client, 64 in flight",
         f"{r64:.2f}x ({cli64['rate'] / 1e3:.1f} k/s vs {raw64['rate'] / 1e3:.1f} k/s)", r64 <= 1.10),
        ("C++ client context switches per request ≤ 1.5, 1 in flight",
         f"{cli1['switches']:.2f} (raw-TCP {raw1['switches']:.2f})", cli1["switches"] <= 1.5),
        ("`usage()` from Python: process CPU per call ≤ 1.5x the C++ client's per request",
         (f"{cpu_ratio_z:.2f}x against the C++ client on the compressed listener, as the Python client "
          f"connects ({blk['cpu_us']:.1f} µs vs {cliz['cpu_us']:.1f} µs); " if cliz else "")
         + f"{cpu_ratio:.2f}x against the C++ client without compression ({cli1['cpu_us']:.1f} µs)",
         judged <= 1.5),
        ("`usage()` from Python: ≤ 3 context switches per call", f"{blk['switches']:.2f}",
         blk["switches"] <= 3),
    ]
    lines = [TITLE, "",
             f"Measured in one run (`bench/python/request_path.py`; load average at the start {load}): "
             f"the C++ rows are medians of {reps} interleaved repetitions, the Python rows of {py_reps}; "
             "spread is half the range of the repetitions over the median. CPU per request is the measured "
             "process's (`getrusage`, every thread), context switches its voluntary and involuntary ones "
             "(`getrusage`, summed over its threads), over the timed loop.", "",
             "| target | measured | verdict |", "|---|---|---|"]
    lines += [f"| {t} | {m} | {verdict(ok)} |" for t, m, ok in targets]
    lines += ["", "| path | time per request | requests/s | spread | CPU per request | switches per request |",
              "|---|---|---|---|---|---|"]

    def row(label, r, us_key="us", rate_key="rate"):
        return (f"| {label} | {r[us_key]:.1f} µs | {r[rate_key] / 1e3:.2f} k | ±{r['spread'] * 100:.0f}% | "
                f"{r['cpu_us']:.1f} µs | {r['switches']:.2f} |")

    lines.append(row("raw-TCP client, 1 in flight", raw1))
    lines.append(row("C++ client (`MqClient`), 1 in flight", cli1))
    if cliz:
        lines.append(row("C++ client, compressed listener, 1 in flight", cliz))
    lines.append(row("raw-TCP client, 64 in flight", raw64))
    lines.append(row("C++ client, 64 in flight", cli64))
    for key, label in (("blocking", "`Velvona.usage()`, one thread"),
                       ("threads_8", "`Velvona.usage()`, 8 threads on one client"),
                       ("async", "`await VelvonaAsync.usage()`, one event loop")):
        r = dict(py[key])
        r["rate"] = r["calls_per_s"]
        r["us"] = 1e6 / r["calls_per_s"]
        lines.append(row(label, r))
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
              "decode the envelope into `UsageOut`. The 8-thread row is the throughput of 8 Python threads "
              "calling at once; its time per request is the wall time over all calls.", "",
              f"Where the C++ client's round trip stays above the raw client's ({cli1['us'] - raw1['us']:.1f} µs "
              f"here, {cli1['cpu_us'] - raw1['cpu_us']:.1f} µs more CPU and "
              f"{cli1['switches'] - raw1['switches']:.2f} more switches per request): the raw client reads its "
              "reply on the thread that waits for it, one sleep and one wake-up per request. The library's "
              "session is read by its context thread, which sleeps in `poll` and is woken for the reply, "
              "parses it and wakes the waiting thread: two sleeps and two wake-ups per request, each a pass "
              "through the scheduler, and on a loaded machine each wake-up also waits for a free core. A "
              "whole-process profile of the C++ round trip against this peer (`perf record -g`, "
              "2026-12-16) puts 58% of the samples in the kernel (wake-ups from `pthread_cond_signal` and "
              "the socket, task switches, `poll`, futex waits), 20% in libc (its system-call stubs and "
              "locks) and under 1% in any one function of the messaging client, the codec or the wrapper, "
              "so the gap is the second thread, not code on the path. Closing it needs the waiting "
              "requester to read the socket itself while no one else does (a leader/follower hand-over of "
              "the session socket between the context thread and its requesters), which is not built. The "
              "Python call drives its request on the calling thread (`Runtime::run_here`) and waits for its "
              "reply there, so it takes the same two switches as the C++ client and no worker in between; "
              "its CPU above the C++ client's is the interpreter's side of the call (arguments, the "
              "interpreter lock, the `UsageOut` object) and the compression its session always asks for "
              "(compare the compressed C++ row). `VelvonaAsync` still starts each call on a runtime worker "
              "and hands its result to the event loop, hence its switches.", ""]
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
    ap.add_argument("--repetitions", type=int, default=10)
    ap.add_argument("--min-time", type=float, default=0.5)
    ap.add_argument("--python-seconds", type=float, default=2.0)
    ap.add_argument("--python-repetitions", type=int, default=5)
    ap.add_argument("--print-only", action="store_true", help="print the section, leave the results file")
    args = ap.parse_args()
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp:
        rtt = rtt_rows(run_rtt(args.build, args.repetitions, args.min_time, pathlib.Path(tmp) / "rtt.json"))
        py = run_python(args.build, args.python_seconds, args.python_repetitions, pathlib.Path(tmp) / "py.json")
    text = section(rtt, py, args.repetitions, args.python_repetitions, load)
    print(text)
    if not args.print_only:
        splice(args.results, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
