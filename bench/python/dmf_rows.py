"""Reruns the DMF codec section of the results file alone: the section
"## DMF codec" is replaced from a `vn_bench_dmf` JSON run, and so are the
two parse rows of "## Targets" (the parse of 100-byte data messages, and
the same with each message kept), each with the min and the median of the
repetitions. The rest of the file stays as it is.

    build/bench/bench/vn_bench_dmf --benchmark_repetitions=5 \\
        --benchmark_out_format=json --benchmark_out=dmf.json
    python3 bench/python/dmf_rows.py --dmf dmf.json --results bench/RESULTS.md
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib

from report import counter, dmf_section, load_gbench, rate

PARSE_ROW = "| DMF parse of 100-byte messages"
KEPT_ROW = "| DMF parse of 100-byte data messages with the message kept"


def target_rows(runs) -> list[str]:
    rows = []
    for name, head, extra in (("BM_DmfParse/Data/100", PARSE_ROW + ": ≥ 10 M messages/s on one core, "
                               "no allocation per message", True),
                              ("BM_DmfParse/DataKept/100", KEPT_ROW + ": ≥ 10 M messages/s on one core",
                               False)):
        r = runs.get(name)
        if r is None or r.error:
            rows.append(f"{head} | not measured | - |")
            continue
        v = r.values(counter("items_per_second"))
        med, low = sorted(v)[len(v) // 2], min(v)
        allocs = max(r.values(counter("allocs_per_msg")))
        also = f", {allocs:g} allocations per message" if extra else ""
        ok = med >= 10e6 and (not extra or allocs == 0)  # judged on the median, as report.py does
        rows.append(f"{head} | median {rate(med)}, min {rate(low)} messages/s over {len(v)} repetitions "
                    f"({med / 10e6:.2f}x the target){also} | {'met' if ok else 'NOT met'} |")
    return rows


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dmf", type=pathlib.Path, required=True)
    ap.add_argument("--results", type=pathlib.Path, required=True)
    args = ap.parse_args(argv)
    _, runs = load_gbench(args.dmf)
    section, _ = dmf_section(runs)
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    when = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    section += ["", f"This section and its two target rows were rerun alone ({when}, load average at "
                f"the end {load}, {len(next(iter(runs.values())).runs)} repetitions); the other "
                "sections are from the runs they name."]
    lines = args.results.read_text().split("\n")
    start = lines.index(section[0])
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))
    lines[start:end] = section + ([""] if section[-1] else [])
    rows = target_rows(runs)
    at = [i for i, ln in enumerate(lines) if ln.startswith((PARSE_ROW, KEPT_ROW))]
    if at:
        lines[at[0]:at[-1] + 1] = rows
    else:
        head = lines.index("|---|---|---|", lines.index("## Targets"))
        lines[head + 1:head + 1] = rows
    args.results.write_text("\n".join(lines))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
