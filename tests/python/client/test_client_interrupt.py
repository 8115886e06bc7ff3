"""Ctrl-C in a blocking call: SIGINT while a request waits for a reply that
never comes raises KeyboardInterrupt within a fraction of the call's
time-out, abandons the request as a time-out would, and leaves the client
usable. Each case runs a program of its own, as a user's would, and gets the
signal from the test."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The program speaks to the test on stderr, one write per line: the log
# lines of the client's threads go to stdout and would break into a print.
PROGRAM = textwrap.dedent("""
    import os, signal, sys, time
    import velvona

    # Ctrl-C raises KeyboardInterrupt, as in a program run from a terminal,
    # whatever the test run was started from: a shell starts a background
    # job with SIGINT ignored, and the interpreter then keeps it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def say(*words):
        os.write(2, (" ".join(map(str, words)) + "\\n").encode())

    key, secret, call = sys.argv[1], sys.argv[2], sys.argv[3]
    api = velvona.Velvona(simulation=True)
    api.login(key, secret, fetch_contract=False)
    contract = velvona.BaseContract("STK", "TSE", "2330")
    calls = {
        "usage": lambda: api.usage(),
        "snapshots": lambda: api.snapshots([contract], timeout=15000),
        "account_balance": lambda: api.account_balance(timeout=15000),
        "fetch_watchlists": lambda: api.fetch_watchlists(timeout=15000),
        "place_order": lambda: api.place_order(contract, velvona.StockOrder(
            velvona.Action.Buy, 580.0, 1, velvona.StockPriceType.LMT, velvona.OrderType.ROD)),
    }
    say("ready")
    sys.stdin.readline()                      # the router now drops every request
    started = time.monotonic()
    say("calling")
    try:
        calls[call]()
        say("returned")
    except KeyboardInterrupt:
        say(f"interrupted after {time.monotonic() - started:.2f}")
    sys.stdin.readline()                      # the router answers again
    say("usage", api.usage(timeout=5000).connections)
    api.logout()
    say("done")
""")

CALLS = ["usage", "snapshots", "account_balance", "fetch_watchlists", "place_order"]


def read_line(proc, deadline, seen):
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if line:
            seen.append(line.strip())
            return line.strip()
        if proc.poll() is not None:
            break
    raise AssertionError(f"no line from the program (exit {proc.poll()}) after {seen[-20:]}")


@pytest.mark.parametrize("call", CALLS)
def test_sigint_ends_a_blocking_call_that_waits_for_its_reply(router, site_env, home,
                                                              api_account, call):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", PROGRAM, api_account.api_key,
                             api_account.secret_key, call],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        lines = []
        while (line := read_line(proc, deadline, lines)) != "ready":
            pass
        router.script_reply(topic="*", drop=True, repeat=0)
        proc.stdin.write("go\n")
        proc.stdin.flush()
        while (line := read_line(proc, deadline, lines)) != "calling":
            pass
        # Well inside the wait for the reply that never comes.
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        while not (line := read_line(proc, deadline, lines)).startswith(("interrupted", "returned")):
            pass
        assert line.startswith("interrupted"), lines
        waited = float(line.split()[-1])
        # The signal comes 1 s into a wait of at least 5 s (usage always
        # waits 5 s, the others 15 s, the order 30 s): it ends the wait
        # within a slice, not when the time-out does.
        assert waited < 3.5, line
        router.clear_scripts()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        while not (line := read_line(proc, deadline, lines)).startswith("usage"):
            pass
        while (line := read_line(proc, deadline, lines)) != "done":
            pass
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
