"""Contract table from Python: loading the four cached security types into
the client's table, and a lookup by code, each against its Python baseline
measured in the same run.

- Load: ``Velvona.fetch_contracts()`` when all four cache files are fresh
  (lock, read, column check and merge of each type), against
  ``pyarrow.parquet.read_table`` of the same four files. 200,000 rows in
  total, downloaded once from the local router, which also writes the files.
- Lookup: ``client.contracts.Stocks.TSE[code]`` (a Contracts object, the
  category, the group and the contract built each time), against the same
  three-level lookup in nested dicts holding the same contracts
  (``d["Stocks"]["TSE"][code]``, each contract a dict of its row).

Times are wall-clock time per call (the load runs on the client's runtime threads, which the thread's CPU time would not see), median over the repetitions.
The section "## Contract table" of the results file is replaced (or
appended).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench" / "python"))
from benchutil import per_call, splice  # noqa: E402

import pyarrow.parquet as pq  # noqa: E402

from localrouter.harness import LocalRouter  # noqa: E402

ROWS = {"IND": 2000, "STK": 48000, "FUT": 50000, "OPT": 100000}  # 200,000
TYPES = ("IND", "STK", "FUT", "OPT")


def interleaved(fns, repetitions, min_time):
    """Each function's per-call times, their repetitions alternating so that
    load which comes and goes falls on all of them alike."""
    out = {k: [] for k in fns}
    for _ in range(repetitions):
        for k, fn in fns.items():
            out[k] += per_call(fn, 1, min_time, clock=time.perf_counter)
    return out


def section(load, lookup, rows):
    def med(v):
        return statistics.median(v)

    def spread(v):
        return (max(v) - min(v)) / 2 / med(v) * 100
    ratio_load = med(load["velvona"]) / med(load["pyarrow"])
    ratio_lookup = med(lookup["velvona"]) / med(lookup["dicts"])
    ok = lambda r, limit: "met" if r <= limit else "NOT met"  # noqa: E731
    load_avg = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    return "\n".join([
        "## Contract table",
        "",
        f"Python, wall-clock time per call, median of {len(load['velvona'])} repetitions, both sides",
        "measured in the same run with their repetitions interleaved",
        f"(`bench/python/contracts_bench.py`); {rows:,} contracts in four cache files.",
        "",
        "| measure | velvona | baseline | ratio | target | verdict |",
        "|---|---|---|---|---|---|",
        f"| load the four cached types into the table (`fetch_contracts()`) vs "
        f"`pyarrow.parquet.read_table` of the same files | {med(load['velvona']) * 1e3:.1f} ms "
        f"(±{spread(load['velvona']):.0f}%) | {med(load['pyarrow']) * 1e3:.1f} ms "
        f"(±{spread(load['pyarrow']):.0f}%) | {ratio_load:.2f}x | ≤ 1.5x | "
        f"{ok(ratio_load, 1.5)} |",
        f"| `client.contracts.Stocks.TSE[code]` vs `d[\"Stocks\"][\"TSE\"][code]` | "
        f"{med(lookup['velvona']) * 1e9:.0f} ns (±{spread(lookup['velvona']):.0f}%) | "
        f"{med(lookup['dicts']) * 1e9:.0f} ns (±{spread(lookup['dicts']):.0f}%) | "
        f"{ratio_lookup:.2f}x | ≤ 5x | {ok(ratio_lookup, 5)} |",
        "",
        f"- Load average at the end of the run: {load_avg} (on {os.cpu_count()} cores).",
        "- The load side includes what a fetch does besides reading: the stale-file sweep, one",
        "  lock per type, the column check and the merge (which appends chunks, no copy).",
        "- The lookup answers from an index of (security type, group, code or symbol) built on the",
        "  first lookup of a table (not timed here: it is built before the repetitions); each call",
        "  still creates the Contracts, category, group and Contract objects, which the dict",
        "  baseline does not.",
        "",
    ])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.5)
    ap.add_argument("--results", type=pathlib.Path, required=True)
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp, LocalRouter(ca_dir=tmp) as router:
        for k, v in router.settings().items():
            os.environ[k] = v
        os.environ["SSL_CERT_FILE"] = os.environ["CURL_CA_BUNDLE"] = router.ca_file
        os.environ["VN_HOME_PATH"] = os.path.join(tmp, "home")
        os.environ.setdefault("NO_COLOR", "1")
        router.call(lambda: router.broker.state.update(contracts_rows=dict(ROWS)))
        import velvona
        account = router.api_account()
        api = velvona.Velvona()
        api.login(account.api_key, account.secret_key)  # downloads and writes the cache
        files = [os.path.join(tmp, "home", f"contracts-{velvona.get_version()}-{t}-TW.parquet")
                 for t in TYPES]
        load = interleaved({
            "velvona": api.fetch_contracts,
            "pyarrow": lambda: [pq.read_table(f) for f in files],
        }, args.repetitions, args.min_time)

        stocks = pq.read_table(files[1]).to_pylist()
        nested: dict = {"Stocks": {}}
        for row in stocks:
            nested["Stocks"].setdefault(row["exchange"], {})[row["code"]] = row
        codes = [r["code"] for r in stocks if r["exchange"] == "TSE"]
        random.Random(7).shuffle(codes)
        picks = codes[:1024]
        api.contracts.Stocks.TSE[picks[0]]  # builds the index outside the timing
        it = {"v": 0, "d": 0}

        def velvona_lookup():
            i = it["v"] = (it["v"] + 1) & 1023
            return api.contracts.Stocks.TSE[picks[i]]

        def dict_lookup():
            i = it["d"] = (it["d"] + 1) & 1023
            return nested["Stocks"]["TSE"][picks[i]]
        lookup = interleaved({"velvona": velvona_lookup, "dicts": dict_lookup},
                             args.repetitions, args.min_time)
        api.logout()
    text = section(load, lookup, sum(ROWS.values()))
    print(text)
    splice(args.results, "## Contract table", text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
