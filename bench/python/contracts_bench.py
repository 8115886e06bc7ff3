"""Contract table from Python, at 10,000, 100,000 and 1,000,000 contracts,
each row against its baseline measured in the same run, repetitions of the
two sides interleaved, min and median of the repetitions.

- Download: ``fetch_contracts(contract_download=True)`` through the local
  router (every page of every type, the cache files written); wall-clock
  time of one run, and whether it completed.
- Load: ``Velvona.fetch_contracts()`` when all four cache files are fresh
  (lock, read, index, merge of each type), against
  ``pyarrow.parquet.read_table`` (default options, threaded) of the same
  four files one after another.
- First lookup: ``client.contracts.Stocks.TSE[code]`` right after a load
  (nothing looked up in the new table before), against the same lookup
  once the table has been used.
- Lookup: ``client.contracts.Stocks.TSE[code]`` against the same
  three-level lookup in nested dicts holding the same contracts
  (``d["Stocks"]["TSE"][code]``, each contract a dict of its row), each
  inlined in a loop over 1,024 codes (and 20,000, more than the table
  keeps Contracts for, where there are that many), with the loop alone
  timed the same way: the ratio is of the lookups net of the loop. The
  same with one field read (``.name``, ``["name"]``) beside it: a
  Contract reads its row on its first use.
- Memory: the growth of the resident set of a fresh process over one fetch
  (from the cache, and downloaded), with the table held and the garbage
  collected: its anonymous part (the data: heap, buffers, stacks) against
  the size of the table as the client holds it (the Arrow tables of the
  same four files with the repeated texts as dictionaries,
  ``pyarrow.Table.nbytes``, which is data alone); the file-backed part
  (library code paged in by the first read) and the whole growth are given
  beside it. Min and median over fresh processes, one per repetition.

Times are wall-clock (the load runs on the client's runtime threads and
Arrow's, which the calling thread's CPU time would not see). The section
"## Contract table" of the results file is replaced (or appended).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench" / "python"))
from benchutil import per_call, splice  # noqa: E402

import pyarrow.parquet as pq  # noqa: E402

from localrouter.harness import LocalRouter  # noqa: E402

TYPES = ("IND", "STK", "FUT", "OPT")
SHARE = {"IND": 0.01, "STK": 0.24, "FUT": 0.25, "OPT": 0.50}
SIZES = (10_000, 100_000, 1_000_000)
# The text columns the table keeps as dictionaries.
REPEATED = ["security_type", "exchange", "category", "currency", "delivery_month",
            "delivery_date", "option_right", "underlying_kind", "underlying_code", "update_date",
            "day_trade", "target_code"]

# What a child process measures: the resident set before and after one
# fetch, the table held, the garbage collected.
CHILD = r"""
import gc, json, sys, time
import velvona

def rss():
    out = {}
    for line in open("/proc/self/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
            out[k] = int(v.split()[0]) * 1024
    return out

key, secret, download = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
api = velvona.Velvona()
api.login(key, secret, fetch_contract=False)
gc.collect()
time.sleep(0.5)
before = rss()
c = api.fetch_contracts(contract_download=download)
gc.collect()
time.sleep(0.5)
after = rss()
print("memory:", json.dumps({"before": before, "after": after, "rows": len(c)}), flush=True)
api.logout()
"""


def rows_for(n):
    rows = {t: int(n * SHARE[t]) for t in TYPES}
    rows["OPT"] += n - sum(rows.values())
    return rows


def passes(codes, body):
    """A function making one pass over `codes` with `body` (a statement over
    `c`, the code, and `x`, the object looked in) inlined in its loop, so
    that nothing but the loop itself stands around the lookup."""
    scope = {}
    exec(f"def run(codes, x):\n    for c in codes:\n        {body}\n", scope)
    return scope["run"]


def lookups(api, nested, codes, repetitions, min_time):
    """Seconds per lookup of `codes` in turn, each side one inlined loop over
    them, and the loop alone (`pass` for the lookup) timed the same way,
    their repetitions alternating: the lookup net of the loop is the
    difference."""
    sides = {
        "velvona": (passes(codes, "x.contracts.Stocks.TSE[c]"), api),
        "dicts": (passes(codes, 'x["Stocks"]["TSE"][c]'), nested),
        "loop": (passes(codes, "pass"), None),
        # A field read as well: the first use of a Contract reads its row.
        "velvona_field": (passes(codes, "x.contracts.Stocks.TSE[c].name"), api),
        "dicts_field": (passes(codes, 'x["Stocks"]["TSE"][c]["name"]'), nested),
    }
    out = {k: [] for k in sides}
    for _ in range(repetitions):
        for k, (run, x) in sides.items():
            out[k] += [t / len(codes) for t in per_call(lambda: run(codes, x), 1, min_time,
                                                          clock=time.perf_counter)]
    return out


def interleaved(fns, repetitions, min_time):
    """Each function's per-call times, their repetitions alternating so that
    load which comes and goes falls on all of them alike."""
    out = {k: [] for k in fns}
    for _ in range(repetitions):
        for k, fn in fns.items():
            out[k] += per_call(fn, 1, min_time, clock=time.perf_counter)
    return out


def first_lookups(api, code, repetitions):
    """The first lookup after each of `repetitions` loads, and the same
    lookup once more right after it."""
    first, later = [], []
    for _ in range(repetitions):
        api.fetch_contracts()
        t0 = time.perf_counter()
        api.contracts.Stocks.TSE[code]
        t1 = time.perf_counter()
        api.contracts.Stocks.TSE[code]
        t2 = time.perf_counter()
        first.append(t1 - t0)
        later.append(t2 - t1)
    return {"velvona": first, "later": later}


def memory(account, download, env, repetitions):
    """Per part of the resident set (VmRSS, RssAnon, RssFile, RssShmem), its
    growth over one fetch in each of `repetitions` fresh processes."""
    out = {}
    for _ in range(repetitions):
        run = subprocess.run([sys.executable, "-c", CHILD, account.api_key, account.secret_key,
                              "1" if download else "0"], env=env, capture_output=True, text=True,
                             check=True, timeout=900)
        [line] = [x for x in run.stdout.splitlines() if x.startswith("memory: ")]
        got = json.loads(line[len("memory: "):])
        for k, after in got["after"].items():
            out.setdefault(k, []).append(after - got["before"][k])
    return out


def measure(n, args):
    rows = rows_for(n)
    with tempfile.TemporaryDirectory() as tmp, LocalRouter(ca_dir=tmp) as router:
        env = dict(os.environ)
        env.update(router.settings())
        env["SSL_CERT_FILE"] = env["CURL_CA_BUNDLE"] = router.ca_file
        env["VN_HOME_PATH"] = os.path.join(tmp, "home")
        env.setdefault("NO_COLOR", "1")
        os.environ.update(env)
        router.call(lambda: router.broker.state.update(contracts_rows=dict(rows)))
        import velvona
        account = router.api_account()
        api = velvona.Velvona()
        api.login(account.api_key, account.secret_key, fetch_contract=False)
        t0 = time.perf_counter()
        try:
            got = len(api.fetch_contracts(contract_download=True, contracts_timeout=60000))
            download = {"seconds": time.perf_counter() - t0, "rows": got, "error": None}
        except Exception as e:  # the row says how it failed
            download = {"seconds": time.perf_counter() - t0, "rows": 0,
                        "error": f"{type(e).__name__}: {e}"}
            api.logout()
            return {"n": n, "download": download}
        files = [os.path.join(tmp, "home", f"contracts-{velvona.get_version()}-{t}-TW.parquet")
                 for t in TYPES]
        load = interleaved({
            "velvona": api.fetch_contracts,
            "pyarrow": lambda: [pq.read_table(f) for f in files],
        }, args.repetitions, args.min_time)

        tables = [pq.read_table(f) for f in files]
        dense_bytes = sum(t.nbytes for t in tables)
        # The table as the client holds it: the texts that repeat as
        # dictionaries.
        held_bytes = sum(pq.read_table(f, read_dictionary=REPEATED).nbytes for f in files)
        stocks = tables[1].to_pylist()
        del tables
        nested: dict = {"Stocks": {}}
        for row in stocks:
            nested["Stocks"].setdefault(row["exchange"], {})[row["code"]] = row
        codes = [r["code"] for r in stocks if r["exchange"] == "TSE"]
        del stocks
        random.Random(7).shuffle(codes)
        first = first_lookups(api, codes[0], max(args.repetitions, 5))
        # 1,024 codes, which the kept Contracts hold, and, where the table has
        # them, 20,000, more than it keeps.
        lookup = {k: lookups(api, nested, codes[:k], args.repetitions, args.min_time)
                  for k in (1024, 20_000) if len(codes) >= k}
        del nested
        api.logout()
        gc.collect()
        reps = max(args.repetitions, 5)
        rss = {"cache": memory(account, False, env, reps), "download": memory(account, True, env, reps)}
    return {"n": n, "download": download, "load": load, "first": first, "lookup": lookup,
            "rss": rss, "held_bytes": held_bytes, "dense_bytes": dense_bytes}


def ms(v):
    return f"{v * 1e3:.1f} ms"


def ns(v):
    return f"{v * 1e9:.0f} ns"


def pair(v, unit):
    return f"{unit(min(v))} / {unit(statistics.median(v))}"


def verdict(ok):
    return "met" if ok else "NOT met"


def rows_of(r):
    n = f"{r['n']:,}"
    d = r["download"]
    if d["error"]:
        return [f"| {n} | download through the local router | failed after {d['seconds']:.1f} s: "
                f"{d['error']} | — | — | completes | NOT met |"]
    out = [f"| {n} | download through the local router (`contract_download=True`) | "
           f"{d['seconds']:.1f} s, {d['rows']:,} rows | — | — | completes | met |"]
    load, first, lookup = r["load"], r["first"], r["lookup"]
    ratio = statistics.median(load["velvona"]) / statistics.median(load["pyarrow"])
    out.append(f"| {n} | cached load (`fetch_contracts()`) vs `pyarrow.parquet.read_table` of "
               f"the four files | {pair(load['velvona'], ms)} | {pair(load['pyarrow'], ms)} | "
               f"{ratio:.2f}x | ≤ 1.2x | {verdict(ratio <= 1.2)} |")
    f_med = statistics.median(first["velvona"])
    target = "≤ 20 ms" if r["n"] == 100_000 else "—"
    ok = verdict(f_med <= 0.020) if r["n"] == 100_000 else "—"
    out.append(f"| {n} | first `Stocks.TSE[code]` after a load vs the same lookup after it | "
               f"{pair(first['velvona'], ms)} | {pair(first['later'], ms)} | "
               f"{f_med / statistics.median(first['later']):.1f}x | {target} | {ok} |")
    for codes, times in lookup.items():
        med = {k: statistics.median(v) for k, v in times.items()}
        net_v, net_d = med["velvona"] - med["loop"], med["dicts"] - med["loop"]
        ratio = net_v / net_d
        # Judged where the issue asks: at 100,000 rows, and at 1,000,000 rows
        # with more codes than the table keeps Contracts for.
        judged = (r["n"] == 100_000 and codes == 1024) or (r["n"] == 1_000_000 and codes == 20_000)
        out.append(f"| {n} | `client.contracts.Stocks.TSE[code]` vs `d[\"Stocks\"][\"TSE\"][code]`, "
                   f"{codes:,} codes in turn, net of the loop ({ns(med['loop'])} a turn; with it "
                   f"{pair(times['velvona'], ns)} vs {pair(times['dicts'], ns)}, "
                   f"{med['velvona'] / med['dicts']:.2f}x) | {ns(net_v)} | {ns(net_d)} | {ratio:.2f}x | "
                   f"{'≤ 5x' if judged else '—'} | {verdict(ratio <= 5) if judged else '—'} |")
        field_v, field_d = med["velvona_field"] - med["loop"], med["dicts_field"] - med["loop"]
        out.append(f"| {n} | `client.contracts.Stocks.TSE[code].name` vs `d[\"Stocks\"][\"TSE\"][code][\"name\"]`, "
                   f"{codes:,} codes in turn, net of the loop (a Contract's first use reads its row) | "
                   f"{ns(field_v)} | {ns(field_d)} | {field_v / field_d:.2f}x | — | — |")
    held, dense = r["held_bytes"], r["dense_bytes"]
    def mb(v):
        return f"{v / 1e6:.1f} MB"

    for how in ("cache", "download"):
        grew = r["rss"][how]
        anon = statistics.median(grew["RssAnon"])
        k = anon / held
        target = "≤ 2x" if r["n"] == 100_000 else "—"
        ok = verdict(k <= 2) if r["n"] == 100_000 else "—"
        out.append(f"| {n} | resident set grown by a fetch ({'from the cache' if how == 'cache' else 'downloaded'}), "
                   f"its anonymous part (data) vs the table's own size (its Arrow buffers; all texts plain: "
                   f"{dense / 1e6:.1f} MB); besides it file-backed pages {pair(grew['RssFile'], mb)}, "
                   f"the whole growth {pair(grew['VmRSS'], mb)} | {pair(grew['RssAnon'], mb)} | {mb(held)} "
                   f"| {k:.2f}x | {target} | {ok} |")
    return out


def section(results, args):
    load_avg = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    lines = [
        "## Contract table",
        "",
        f"Python, wall-clock time, min / median of {args.repetitions} repetitions "
        f"({max(args.repetitions, 5)} loads for",
        "the first lookup), both sides measured in the same run with their repetitions",
        "interleaved (`bench/python/contracts_bench.py`). Contracts split 1% IND, 24% STK,",
        "25% FUT, 50% OPT; ratios are of the medians.",
        "",
        "| contracts | measure | velvona | baseline | ratio | target | verdict |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in results:
        lines += rows_of(r)
    lines += [
        "",
        f"- Load average at the end of the run: {load_avg} (on {os.cpu_count()} cores).",
        "- The load includes what a fetch does besides reading: the stale-file sweep, one lock",
        "  per type (taken in list order), the column check, the lookup index of each type (built",
        "  on the thread that read its file; the four files are read at once, the largest first)",
        "  and the merge (which appends chunks). The texts that repeat are read as dictionaries.",
        "- After a load the memory it freed is trimmed on a thread of the library's own, at once or,",
        "  after loads in quick succession (as here), at most every ten seconds.",
        "- Each lookup goes through the client's `contracts` attribute, which gives the same",
        "  Contracts object while the table is the same; the category and group objects are",
        "  kept by it, and a row's `Contract` is made once and kept (8192 at most per table);",
        "  each category and group also keeps its answers to the keys it was asked lately (up",
        "  to 4096), so that a key asked again is one dict lookup. A new `Contract` holds its",
        "  table and row and reads the row on its first use (a field, its text, an order or a",
        "  subscription naming it), all its cells fetched at once (each is a cache miss of its",
        "  own in a large table), then lets the table go; the lookup checks only that the row",
        "  reads (a null in a chunk that has nulls).",
        f"- Memory: a fresh process per fetch, {max(args.repetitions, 5)} per row (min / median); the growth is",
        "  measured with the table held, after a garbage collection and half a second's pause, and",
        "  split as the kernel counts it: anonymous pages (the data) and file-backed pages, which",
        "  are the code of the Arrow and Parquet libraries paged in by the first read (about 7 MB",
        "  whatever the size: the libraries are mapped before the count, their code is read in on",
        "  first use). The target compares the data with the table's own size, which is data",
        "  alone, the texts that repeat kept as dictionaries as the client holds them (the size",
        "  with every text plain, as pyarrow reads the files, is given beside it).",
        "  The downloaded data varies by several MB from one process to the next; the verdict",
        "  takes the median.",
        "",
    ]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.5)
    ap.add_argument("--sizes", default=",".join(str(s) for s in SIZES))
    ap.add_argument("--results", type=pathlib.Path, required=True)
    args = ap.parse_args(argv)
    results = [measure(int(n), args) for n in args.sizes.split(",")]
    text = section(results, args)
    print(text)
    splice(args.results, "## Contract table", text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
