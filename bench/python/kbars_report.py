"""The K-bar benchmark's rows in bench/RESULTS.md, from the figures of
bench/python/kbars_decode.py (shared with report.py, which imports nothing
of the client)."""

from __future__ import annotations

import os

TARGET = 1.5


def prices_of(r: dict) -> str:
    """The price form of a result: "cycle", "walk" or "unique" (older
    results carry only the flag of the last)."""
    return r.get("prices") or ("unique" if r.get("unique_prices") else "cycle")


# What each price form is called in the rows, and whether it has a target.
FORMS = {"cycle": ("", True), "walk": (", a random walk of 1-minute prices", True),
         "unique": (", every price distinct", False)}


def target_rows(results: list[dict]) -> list[str]:
    out = []
    for r in results:
        label, targeted = FORMS[prices_of(r)]
        v, m = r["median_s"]["velvona"], r["median_s"]["msgspec"]
        vm, mm = r["min_s"]["velvona"], r["min_s"]["msgspec"]
        ratio = m / v
        met = ratio >= TARGET and mm / vm >= TARGET
        verdict = ("met" if met else "NOT met") if targeted else "reported (no float to share; no target)"
        target = f"≥ {TARGET}x" if targeted else "against"
        out.append(f"| K-bar reply of {r['rows']:,} rows{label}{',' if label else ''} into `KBars`, columns read "
                   f"as lists, {target} "
                   f"`msgspec.msgpack.decode` of the same attachment | {ratio:.2f}x of the medians "
                   f"({v * 1e3:.2f} ms vs {m * 1e3:.2f} ms), {mm / vm:.2f}x of the minimums | {verdict} |")
    return out


def section(results: list[dict], note: str = "") -> str:
    lines = ["## K-bar reply to Python values (same bytes, CPU time)", "",
             "| rows | bytes | `KBars` + seven lists, min / median | msgspec, min / median | "
             "msgspec / velvona, of the mins / of the medians | per row (velvona, median) |",
             "|---|---|---|---|---|---|"]
    for r in results:
        v, m = r["median_s"]["velvona"], r["median_s"]["msgspec"]
        vm, mm = r["min_s"]["velvona"], r["min_s"]["msgspec"]
        rows = f"{r['rows']:,}" + FORMS[prices_of(r)][0]
        lines.append(f"| {rows} | {r['bytes']:,} | {vm * 1e3:.2f} / {v * 1e3:.2f} ms | "
                     f"{mm * 1e3:.2f} / {m * 1e3:.2f} ms | **{mm / vm:.2f}x / {m / v:.2f}x** | "
                     f"{v / r['rows'] * 1e9:.0f} ns |")
    reps = len(results[0]["runs_s"]["velvona"]) if results else 0
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    lines += ["",
              "The attachment is the local broker's reply to \"api/v1/data/kbars\" with that many rows (prices "
              "cycling through seven values per column, as bar prices on a tick grid repeat; unique "
              "timestamps, volumes and amounts); the row \"a random walk of 1-minute prices\" has bars of an "
              "index future's price wandering on its one-point grid (each bar opening at the last close and "
              "closing a normal step of eight points' spread away, high and low a few points outside; "
              "random volumes, amounts close times volume: `random_walk` in `bench/python/kbars_decode.py`), "
              "which visits thousands of levels over the reply; one request through the local router checks that "
              "`Velvona.kbars` gives the same columns. The client side reads the envelope as the request road "
              "does (the `_MarketProbe` hook, without the round trip): the reply is checked by the record's "
              "field table and kept as its bytes, and each column read converts its column from the bytes "
              "into a new list (a number column shares one object among equal values met in it, in a "
              "table of up to 8,192 recent values, and stops looking when its first elements share less "
              "than one in eight; a column of numbers in mixed wire forms, as the volumes, is read by "
              "each element's marker; the row \"every price distinct\" has no value to share and "
              "is no target). Both sides build the same "
              "Python ints and floats. "
              f"{reps} repetitions, the two decoders alternating within each (`bench/python/kbars_decode.py`); "
              f"load average at the end {load} on {os.cpu_count()} cores."] + ([note] if note else []) + [""]
    return "\n".join(lines)
