"""What the Python benchmarks share: timing one call, and replacing one
section of the results file."""

from __future__ import annotations

import time


def per_call(fn, repetitions, min_time, clock=time.thread_time):
    """Seconds per call of fn, one figure per repetition; each repetition
    runs enough calls to last about min_time."""
    calls = calls_for(fn, min_time, clock)
    out = []
    for _ in range(repetitions):
        t0 = clock()
        for _ in range(calls):
            fn()
        out.append((clock() - t0) / calls)
    return out


def calls_for(fn, seconds, clock=time.thread_time):
    """How many calls of fn last about `seconds` (fn run a few times first)."""
    fn()
    calls = 1
    while True:
        t0 = clock()
        for _ in range(calls):
            fn()
        spent = clock() - t0
        if spent >= seconds / 4 or calls >= 1 << 30:
            return max(1, int(calls * seconds / max(spent, 1e-9)))
        calls *= 2


def turn_order(names, turn):
    """The names in the order of a turn: the list rotated by one each turn,
    so that no case always runs first or after the same other case."""
    k = turn % len(names)
    return names[k:] + names[:k]


def per_call_interleaved(fns, min_time, slices=10, clock=time.thread_time):
    """Seconds per call of each of fns (a dict), all timed in one stretch:
    `slices` turns, each running every fn for about min_time / slices, in
    an order that rotates from turn to turn. A slow stretch of the host
    then falls on every fn alike, where timing them one after another put
    it on whichever ran in it."""
    names = list(fns)
    calls = {k: calls_for(fns[k], min_time / slices, clock) for k in names}
    spent = dict.fromkeys(names, 0.0)
    for turn in range(slices):
        for k in turn_order(names, turn):
            fn, n = fns[k], calls[k]
            t0 = clock()
            for _ in range(n):
                fn()
            spent[k] += clock() - t0
    return {k: spent[k] / (calls[k] * slices) for k in names}


def splice(path, heading, text):
    """Replaces the section that starts with heading (up to the next "## ")
    by text, or appends text when the file has no such section."""
    old = path.read_text() if path.exists() else ""
    head, sep, rest = old.partition(heading)
    if sep:
        nxt = rest.find("\n## ")
        tail = rest[nxt + 1:] if nxt >= 0 else ""
        new = head + text + ("\n" + tail if tail else "")
    else:
        new = old.rstrip("\n") + ("\n\n" if old else "") + text
    path.write_text(new)


def replace_rows(path, prefix, rows):
    """Replaces the table rows that start with prefix by rows, in place of
    the first of them (appended to the "## Targets" table when there is
    none)."""
    lines = path.read_text().splitlines() if path.exists() else []
    at = next((i for i, l in enumerate(lines) if l.startswith(prefix)), None)
    kept = [l for l in lines if not l.startswith(prefix)]
    if at is None:
        head = next((i for i, l in enumerate(kept) if l == "## Targets"), None)
        if head is None:
            return
        at = head + 1
        while at < len(kept) and (not kept[at].startswith("|") or at == head + 1):
            at += 1
        while at < len(kept) and kept[at].startswith("|"):
            at += 1
    else:
        at -= sum(1 for l in lines[:at] if l.startswith(prefix))
    path.write_text("\n".join(kept[:at] + rows + kept[at:]) + "\n")
