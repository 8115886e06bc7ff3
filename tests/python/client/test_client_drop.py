"""Dropping a logged-in client while a callback-mode call still waits for its
reply: the process survives, the callback never runs for a dropped client,
and no thread is left behind. Run in a process of its own, so a crash or a
hang shows as this test's failure and not the whole run's."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from velvona import _core

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

USAGE = "api/v1/auth/usage"
DROPS = 6

SCRIPT = textwrap.dedent("""
    import gc, os, sys, threading, time
    import velvona

    key, secret, drops = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def threads():
        return len(os.listdir("/proc/self/task"))

    def settled(limit):
        # Threads of a dropped client may still be on their way out.
        deadline = time.monotonic() + 10
        while threads() > limit and time.monotonic() < deadline:
            time.sleep(0.05)
        return threads()

    # One full cycle first: process-wide pools start on first use.
    start = threads()
    api = velvona.Velvona()
    api.login(key, secret, fetch_contract=False)
    api.usage()
    del api
    gc.collect()
    baseline = settled(start)
    got = []
    for n in range(drops):
        api = velvona.Velvona()
        api.login(key, secret, fetch_contract=False)
        api.usage(timeout=0, cb=got.append)
        del api
        gc.collect()
        now = settled(baseline)
        print(f"drop {n}: {now} threads (baseline {baseline})", flush=True)
        assert now <= baseline, f"drop {n} left {now - baseline} thread(s) behind"
    print("callbacks", len(got))
    print("done")
""")


def test_dropping_a_client_while_a_callback_call_waits(router, site_env, home, api_account):
    # Every usage request, the cached-token check of each login included,
    # is answered a second late.
    router.script_reply(topic=USAGE, delay=1.0, repeat=0)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    out = subprocess.run([sys.executable, "-c", SCRIPT, api_account.api_key,
                          api_account.secret_key, str(DROPS)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-4000:] + out.stdout[-4000:]
    assert out.stdout.splitlines()[-1] == "done"
    assert "callbacks 0" in out.stdout
    assert "cannot be called from the thread of context" not in out.stdout + out.stderr
