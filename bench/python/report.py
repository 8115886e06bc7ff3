"""Writes bench/RESULTS.md from one run of scripts/bench.sh: the Google
Benchmark JSON outputs of the three benchmark binaries and the Python
msgpack baseline's JSON.

Every figure is the median over the repetitions, with its spread: half the
range between the lowest and the highest repetition, relative to the median
(so "±3%" means every repetition lay within 3% of the median either way).
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import platform
import statistics
import subprocess

from kbars_report import section, target_rows


class Runs:
    """The repetitions of one benchmark (run_type "iteration"), or its error."""

    def __init__(self):
        self.runs: list[dict] = []
        self.error: str | None = None

    def values(self, metric) -> list[float]:
        return [metric(r) for r in self.runs]

    def stat(self, metric) -> tuple[float, float] | None:
        v = [x for x in self.values(metric) if x is not None and not math.isnan(x)]
        if not v:
            return None
        med = statistics.median(v)
        spread = (max(v) - min(v)) / 2 / med if med else 0.0
        return med, spread


def load_gbench(path: pathlib.Path) -> tuple[dict, dict[str, Runs]]:
    data = json.loads(path.read_text())
    out: dict[str, Runs] = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        r = out.setdefault(b["run_name"], Runs())
        if b.get("error_occurred"):
            r.error = b.get("error_message", "skipped")
        else:
            r.runs.append(b)
    return data.get("context", {}), out


_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def ns(kind: str):
    """Time per iteration in nanoseconds: "cpu_time" or "real_time"."""
    return lambda r: r[kind] * _NS[r["time_unit"]]


def counter(name: str):
    return lambda r: r.get(name)


def pct(spread: float) -> str:
    return f"±{spread * 100:.1f}%"


def rate(v: float) -> str:
    for unit, div in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if v >= div:
            return f"{v / div:.2f} {unit}"
    return f"{v:.0f}"


def duration(v_ns: float) -> str:
    if v_ns >= 1e6:
        return f"{v_ns / 1e6:.2f} ms"
    if v_ns >= 1e3:
        return f"{v_ns / 1e3:.1f} µs"
    return f"{v_ns:.1f} ns"


def allocs(runs: Runs, name: str) -> str:
    s = runs.stat(counter(name))
    if s is None:
        return "-"
    v = s[0]
    return "0" if v == 0 else (f"{v:.3g}")


def dmf_section(runs: dict[str, Runs]) -> tuple[list[str], dict]:
    lines = ["## DMF codec (one core, CPU time)", "",
             "| benchmark | messages/s | spread | time per message | allocations per message |",
             "|---|---|---|---|---|"]
    facts = {}
    for name, r in runs.items():
        if r.error:
            lines.append(f"| `{name}` | skipped: {r.error} | | | |")
            continue
        items = r.stat(counter("items_per_second"))
        lines.append(f"| `{name}` | {rate(items[0])} | {pct(items[1])} | "
                     f"{duration(1e9 / items[0])} | {allocs(r, 'allocs_per_msg')} |")
        facts[name] = (items, r.stat(counter("allocs_per_msg")))
    lines += ["",
              "`Parse` feeds 32 KiB chunks of back-to-back messages (what one socket read brings under load) "
              "through the parser's read entry, copying each chunk into the receive buffer as the socket read "
              "does; the callback reads the destination and attachment (and a reply's correlation id). In the "
              "`Kept` rows it also keeps every message, as a callback that hands messages on as handles does "
              "(the parser takes a fresh receive message from the pool for the next one), and the kept "
              "messages are freed after each chunk, as their consumer frees a batch. `StreamTap` is the road "
              "the library's stream messages take: a stock tick topic with ct=msgpack, each message seen "
              "through the receive tap's view and its \"ct\" read from the encoded user properties, nothing "
              "kept, no handle made. "
              "`FrameScan` is the floor for the same bytes: the same copy and a walk over the message lengths. "
              "`Encode` is the send path's per-message work for a reused message (metadata and header; the "
              "payload goes out by reference); `BuildAndEncode` allocates, fills, encodes and frees a fresh "
              "message each time. A reply carries ~100 bytes of inbox topic and metadata, so its small size is "
              "256 bytes.", ""]
    return lines, facts


def codec_section(runs: dict[str, Runs], py: dict) -> tuple[list[str], list]:
    lines = ["## MessagePack record reader vs Python `msgpack.unpackb` (same bytes, CPU time)", "",
             "| input | bytes | C++ fresh record | spread | C++ reused record | Python unpackb | spread | "
             "Python / C++ fresh | allocations per read (fresh) |",
             "|---|---|---|---|---|---|---|---|---|"]
    ratios = []
    for inp, pres in py["results"].items():
        fresh = runs.get(f"MsgpackRead/{inp}/fresh")
        reused = runs.get(f"MsgpackRead/{inp}/reused")
        pv = sorted(s * 1e9 for s in pres["seconds_per_call"])
        pmed = statistics.median(pv)
        pspread = (pv[-1] - pv[0]) / 2 / pmed
        if fresh is None or fresh.error or not fresh.runs:
            lines.append(f"| {inp} | {pres['bytes']} | skipped: {fresh.error if fresh else 'missing'} | | | "
                         f"{duration(pmed)} | {pct(pspread)} | - | - |")
            continue
        f = fresh.stat(ns("cpu_time"))
        u = reused.stat(ns("cpu_time")) if reused and reused.runs else None
        ratio = pmed / f[0]
        ratios.append((inp, ratio))
        lines.append(f"| {inp} | {pres['bytes']} | {duration(f[0])} | {pct(f[1])} | "
                     f"{duration(u[0]) if u else '-'} | {duration(pmed)} | {pct(pspread)} | "
                     f"**{ratio:.1f}x** | {allocs(fresh, 'allocs_per_read')} |")
    ext = "with its C extension" if py.get("c_extension") else "WITHOUT its C extension (pure Python)"
    lines += ["",
              f"Inputs: `snapshot` is one snapshot row (22 fields), `snapshots_100` a snapshot reply of 100 rows, "
              f"`kbars_100000` a K-bar reply of 10^5 rows per column (7 columns), all in the named-map form the "
              f"broker writes. The C++ side reads them into the library's market records (`velvona/core/marketRecords.h`); \"fresh\" reads "
              f"into a new record each time (as a request does, and as `unpackb` builds new objects), \"reused\" "
              f"into the same record, whose lists keep their capacity. Python {py.get('python')}, msgpack "
              f"{py.get('msgpack')} {ext}, timed in thread CPU time like the C++ side, with the garbage collector "
              f"off (which favours the baseline).",
              ""]
    return lines, ratios


_RTT_ORDER = ["BM_RoundTrip/raw_tcp/real_time", "BM_RoundTrip/client/real_time"] + [
    f"BM_Throughput/{kind}/{n}/real_time" for kind in ("raw_tcp", "client") for n in (1, 8, 64)]


def rtt_name(run_name: str) -> str:
    """The name without the "/process_time" that whole-process CPU timing adds."""
    return run_name.replace("/process_time", "")


def rtt_section(runs: dict[str, Runs]) -> tuple[list[str], dict]:
    lines = ["## Request/reply through the local router (wall-clock time)", "",
             "| benchmark | median | spread | p50 / p90 / p99 of one round trip | client CPU per request | "
             "context switches per request |",
             "|---|---|---|---|---|---|"]
    facts = {}
    # Repetitions run interleaved, so the file's order is random.
    order = {n: i for i, n in enumerate(_RTT_ORDER)}
    for name in sorted(runs, key=lambda n: (order.get(n, len(order)), n)):
        r = runs[name]
        if r.error:
            lines.append(f"| `{name}` | skipped: {r.error} | | | | |")
            facts[name] = None
            continue
        sw = r.stat(counter("switches_per_req"))
        sw_text = f"{sw[0]:.2f}" if sw else "-"
        if name.startswith("BM_RoundTrip"):
            t = r.stat(ns("real_time"))
            p = [r.stat(counter(k)) for k in ("p50_us", "p90_us", "p99_us")]
            c = r.stat(ns("cpu_time"))
            lines.append(f"| `{name}` | {duration(t[0])} per round trip | {pct(t[1])} | "
                         + " / ".join(f"{x[0]:.0f} µs" for x in p) + f" | {duration(c[0])} | {sw_text} |")
            facts[name] = t
            facts[name + "#p50"] = p[0]
            facts[name + "#cpu"] = c
            facts[name + "#switches"] = sw
        else:
            # Rates of a real-time benchmark are over wall-clock time.
            t = r.stat(counter("items_per_second"))
            # Requests per iteration: the rate is over the iteration's wall-clock time.
            c = r.stat(lambda x: ns("cpu_time")(x) / (x["items_per_second"] * ns("real_time")(x) / 1e9))
            lines.append(f"| `{name}` | {rate(t[0])} requests/s | {pct(t[1])} | | {duration(c[0])} | "
                         f"{sw_text} |")
            facts[name] = t

    ratio_rows = []
    raw, cli = facts.get(_RTT_ORDER[0]), facts.get(_RTT_ORDER[1])
    if raw and cli:
        rp, cp = facts[_RTT_ORDER[0] + "#p50"], facts[_RTT_ORDER[1] + "#p50"]
        ratio_rows.append(f"| round trip, median of the repetitions' means (≤ 1.20x) | **{cli[0] / raw[0]:.2f}x** | "
                          f"{pct(raw[1])} / {pct(cli[1])} |")
        ratio_rows.append(f"| round trip, median of the repetitions' p50 | {cp[0] / rp[0]:.2f}x | "
                          f"{pct(rp[1])} / {pct(cp[1])} |")
    for n in (1, 8, 64):
        raw_t = facts.get(f"BM_Throughput/raw_tcp/{n}/real_time")
        cli_t = facts.get(f"BM_Throughput/client/{n}/real_time")
        if raw_t and cli_t:
            ratio_rows.append(f"| throughput, {n} in flight (client requests/s over baseline's) | "
                              f"{cli_t[0] / raw_t[0]:.2f}x | {pct(raw_t[1])} / {pct(cli_t[1])} |")
    if ratio_rows:
        lines += ["", "Client against the baseline, from the medians above:", "",
                  "| comparison | client / raw-TCP | spread (raw-TCP / client) |", "|---|---|---|"] + ratio_rows
    lines += ["",
              "Both clients log in to the same router (`python3 -m localrouter`, plain DMF listener, no "
              "compression on either) and send the same deliver-to-one request on `api/v1/bench/echo`: the same "
              "15-byte MessagePack attachment, user property ct=msgpack and a correlation id of the same length "
              "(`b<n>` / `c<n>`), answered by the broker stand-in with its reply envelope. The raw-TCP baseline "
              "is one blocking socket with TCP_NODELAY that writes each request with the DMF encoder and reads "
              "through the DMF parser on the calling thread, nothing else; its reply-to is the session inbox. "
              "The client is the library's messaging client through `velvona::bind::MqClient`, as the core "
              "library uses it: a context with its own thread, one session (default keep-alives on), and per "
              "request `next_request_id`, `send_request` (which adds the reply-to `<inbox>/_`, two bytes "
              "longer) and a wait on the request's `PendingReply`; the reply is read and parsed on the "
              "context thread and handed over through the pending-request map and the request's reply "
              "channel. Throughput keeps 1, 8 or 64 requests in flight (the client waits on its oldest "
              "request, the next reply the in-order router sends). The repetitions of all eight run "
              "interleaved in random order, so load that comes and goes falls on both clients alike.",
              "",
              "CPU time per request is the whole client process's (the router is a separate process), so the "
              "library's context thread counts; context switches are the process's, voluntary and "
              "involuntary, per request.",
              "",
              "**The router is Python (asyncio).** Its per-message cost (parse, route to the broker task, build "
              "and route the reply) is far above either client's (compare the client's own CPU time per request, "
              "system calls included, with the round trip), so it dominates every round trip and caps "
              "throughput; these figures say little about the client in absolute terms, and only the ratio of "
              "the two clients against the same router is a target.", ""]
    return lines, facts


def kbars_section(k: dict) -> tuple[list[str], list[str]]:
    """The target rows and the section of bench/python/kbars_decode.py."""
    return target_rows(k["sizes"]), section(k["sizes"]).splitlines()


def environment(ctx: dict) -> list[str]:
    cpu = ""
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        cxx = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        cxx = "?"
    load = ", ".join(f"{x:.1f}" for x in ctx.get("load_avg", []))
    return [f"- Run {ctx.get('date', '?')} on {cpu or '?'} ({ctx.get('num_cpus', '?')} CPUs), "
            f"load average at the start {load or '?'}; {platform.system()} {platform.release()}.",
            f"- {cxx}, CMake Release build (-O3); Google Benchmark from the Debian package, which reports itself "
            f"as a \"{ctx.get('library_build_type', '?')}\" build (its own loop, not the code measured).",
            ""]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--dmf", type=pathlib.Path, required=True)
    ap.add_argument("--codec", type=pathlib.Path, required=True)
    ap.add_argument("--python", type=pathlib.Path, required=True)
    ap.add_argument("--rtt", type=pathlib.Path, required=True)
    ap.add_argument("--kbars", type=pathlib.Path, default=None)
    ap.add_argument("--repetitions", type=int, required=True)
    ap.add_argument("--rtt-repetitions", type=int, default=None,
                    help="repetitions of the request/reply benchmark, when not --repetitions")
    ap.add_argument("--out", type=pathlib.Path, required=True)
    args = ap.parse_args(argv)
    ctx, dmf = load_gbench(args.dmf)
    _, codec = load_gbench(args.codec)
    _, rtt = load_gbench(args.rtt)
    rtt = {rtt_name(k): v for k, v in rtt.items()}
    py = json.loads(args.python.read_text())

    dmf_lines, dmf_facts = dmf_section(dmf)
    codec_lines, ratios = codec_section(codec, py)
    rtt_lines, rtt_facts = rtt_section(rtt)
    kbars_rows, kbars_lines = kbars_section(json.loads(args.kbars.read_text())) if args.kbars else ([], [])

    targets = ["## Targets", "", "| target | measured in this run | verdict |", "|---|---|---|"]
    parse = dmf_facts.get("BM_DmfParse/Data/100")
    scan = dmf_facts.get("BM_FrameScan/Data/100")
    if parse:
        (m, _), a = parse
        floor = f"; the frame-scan floor runs {scan[0][0] / m:.1f}x faster" if scan else ""
        ok = m >= 10e6 and a is not None and a[0] == 0
        targets.append(f"| DMF parse of 100-byte messages: ≥ 10 M messages/s on one core, no allocation per "
                       f"message | {rate(m)} messages/s ({m / 10e6:.2f}x the target{floor}), "
                       f"{'0' if a and a[0] == 0 else a[0] if a else '?'} allocations per message | "
                       f"{'met' if ok else 'NOT met'} |")
    else:
        targets.append("| DMF parse of 100-byte messages | not measured | - |")
    kept = dmf_facts.get("BM_DmfParse/DataKept/100")
    tap = dmf_facts.get("BM_DmfParse/StreamTap/100")
    if kept:
        (m, _), _a = kept
        also = (f"; the stream road (`StreamTap`, no message kept) {rate(tap[0][0])} messages/s"
                if tap else "")
        targets.append(f"| DMF parse of 100-byte data messages with the message kept: ≥ 10 M messages/s "
                       f"on one core | {rate(m)} messages/s ({m / 10e6:.2f}x the target{also}) | "
                       f"{'met' if m >= 10e6 else 'NOT met'} |")
    for inp, ratio in ratios:
        targets.append(f"| MessagePack reading into records ≥ 3x `msgpack.unpackb` ({inp}) | {ratio:.1f}x | "
                       f"{'met' if ratio >= 3 else 'NOT met'} |")
    raw = rtt_facts.get("BM_RoundTrip/raw_tcp/real_time")
    cli = rtt_facts.get("BM_RoundTrip/client/real_time")
    time_note = []
    if raw and cli:
        r = cli[0] / raw[0]
        targets.append(f"| Request/reply: client round trip ≤ 1.20x the raw-TCP baseline | {r:.3f}x "
                       f"({duration(cli[0])} vs {duration(raw[0])}; spread: baseline ±{raw[1] * 100:.0f}%, "
                       f"client ±{cli[1] * 100:.0f}%) | {'met' if r <= 1.2 else 'NOT met'} |")
        rc, cc = rtt_facts["BM_RoundTrip/raw_tcp/real_time#cpu"], rtt_facts["BM_RoundTrip/client/real_time#cpu"]
        rs = rtt_facts["BM_RoundTrip/raw_tcp/real_time#switches"]
        cs = rtt_facts["BM_RoundTrip/client/real_time#switches"]
        switches = (f" and {cs[0]:.1f} context switches against {rs[0]:.1f}" if rs and cs else "")
        time_note = [
            f"- Where the client's extra round-trip time goes ({duration(cli[0] - raw[0])} here): per request it "
            f"spends {duration(cc[0])} of CPU against the baseline's {duration(rc[0])}{switches}. The reply "
            "is read on the context thread, which sleeps in `poll` and wakes for it, and reaches the waiting "
            "thread through its reply channel (a condition-variable signal and a second thread to schedule), "
            "where the baseline reads it on the waiting thread itself. Profiles of the client round trip taken "
            "when this benchmark was written (`perf record`, of CPU time and of context switches) put most "
            "CPU samples in the kernel's scheduler, `poll` and futex wake-up paths and only a few percent in "
            "the DMF codec, the messaging client and the wrapper; and about a quarter of the client's "
            "context switches came from the reply channel signalling its waiter while holding the channel "
            "mutex (`velvona::detail::BlockingWaiter` in `velvona/core/channel.h`): the woken thread at once "
            "blocks on that mutex, and the context thread is switched out when it unlocks. "
            "On a loaded machine each extra wake-up also waits for a free core.",
            "- With requests in flight the Python router sets the pace for both clients; where the client's "
            "throughput falls behind, that is not profiled yet. Two candidates: its larger CPU per request "
            "(see the table) competes with the router for cores on a loaded machine, and it tops its window "
            "up by one request per reply handed over, where the baseline sends a burst after each socket "
            "read that brought several replies."]
    else:
        base = f"baseline {duration(raw[0])} per round trip" if raw else "baseline not measured"
        why = rtt.get("BM_RoundTrip/client/real_time")
        targets.append(f"| Request/reply: client round trip ≤ 1.20x the raw-TCP baseline | not measurable: "
                       f"{why.error if why and why.error else 'client row missing'} ({base}) | open |")
    targets += kbars_rows
    targets.append("")

    out = ["# Benchmark results", "",
           "Written by `scripts/bench.sh` (do not edit by hand). Each figure is the median of "
           f"{args.repetitions} repetitions"
           + (f" ({args.rtt_repetitions} for the request/reply benchmark)"
              if args.rtt_repetitions and args.rtt_repetitions != args.repetitions else "")
           + "; the spread is half the range between the lowest and the highest "
           "repetition, relative to the median. Targets are judged on ratios taken within this one run.",
           ""] + environment(ctx) + targets + dmf_lines + codec_lines + kbars_lines + rtt_lines + [
           "## Notes", "",
           "- Micro-benchmarks report CPU time, so other work on a shared machine shows up mainly as spread; "
           "the request/reply benchmarks report wall-clock time, as waiting is their point. Even CPU time "
           "moves with load (shared caches and cores), so absolute figures can differ by tens of percent "
           "from one run to the next: compare runs by their ratios, and look at the load average above.",
           "- Allocations are counted by a replacement `malloc` family linked into each benchmark binary "
           "(operator new comes through it), over the timed loop after a warm-up, and divided by the messages "
           "or reads done; the binaries refuse to run if the counter does not see an allocation.",
           "- The client side of the request/reply comparison is `bench/rtt/sessionClient.cpp` "
           "(`makeSessionClient`), the baseline `bench/rtt/rawTcpClient.cpp`; both behind the same seam, "
           "`bench/rtt/requestClient.h`."] + time_note + [""]
    args.out.write_text("\n".join(out))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
