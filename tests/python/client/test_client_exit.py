"""How a program ends: threads of the library and of the program may still
be finishing a call when the interpreter finalizes, and a finished program
must exit with status 0 every time, however they and the finalization
interleave. So each case runs a child program many times (a few at once)
and counts the runs that did not exit cleanly."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from velvona import _core

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

USAGE = "api/v1/auth/usage"
AT_ONCE = 4
BUDGET_S = 240  # for all the runs of one case

ASYNC = """\
import asyncio, os, sys
import velvona

async def main():
    api = velvona.VelvonaAsync()
    await api.login(sys.argv[1], sys.argv[2], fetch_contract=False)
{body}
asyncio.run(main())
os.write(1, b"ended\\n")  # one write: log lines of other threads go to fd 1 too
"""

BLOCKING = """\
import os, sys, threading, time
import velvona

api = velvona.Velvona()
api.login(sys.argv[1], sys.argv[2], fetch_contract=False)
{body}
os.write(1, b"ended\\n")
"""

# case: (how many runs, the program, the usage reply delay or None). Before
# the mends the first case aborted in about one run of eight, the last in
# nearly every run.
CASES = {
    # The usual shape: everything awaited, the session logged out.
    "async_logout": (200, ASYNC.format(body="""\
    await api.usage()
    await api.logout()
"""), None),
    # The session is left for the interpreter to drop.
    "async_no_logout": (100, ASYNC.format(body="""\
    await api.usage()
"""), None),
    # A call still waiting for its reply when the loop ends: asyncio.run
    # cancels the task that awaits it.
    "async_call_in_flight": (100, ASYNC.format(body="""\
    async def waits():
        await api.usage()
    await api.usage()
    asyncio.get_running_loop().create_task(waits())
    await asyncio.sleep(0.05)
"""), 0.1),
    # A daemon thread of the program inside a blocking call, waiting for
    # its reply without the interpreter lock, when the main thread ends.
    "blocking_call_on_a_daemon_thread": (100, BLOCKING.format(body="""\
def poll():
    while True:
        api.usage()
threading.Thread(target=poll, daemon=True).start()
time.sleep(0.1)
"""), 0.05),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_finished_program_exits_cleanly_every_time(router, site_env, home, api_account, case):
    runs, code, delay = CASES[case]
    if delay is not None:
        router.script_reply(topic=USAGE, delay=delay, repeat=0)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    deadline = time.monotonic() + BUDGET_S

    def run(_):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        return subprocess.run([sys.executable, "-c", code, api_account.api_key,
                               api_account.secret_key],
                              env=env, capture_output=True, text=True, timeout=min(left, 60))

    with ThreadPoolExecutor(AT_ONCE) as pool:
        outs = list(pool.map(run, range(runs)))
    ran = [o for o in outs if o is not None]
    failed = [o for o in ran if o.returncode != 0 or "ended" not in o.stdout.splitlines()]
    assert len(ran) == runs, f"only {len(ran)} of {runs} runs within {BUDGET_S} s"
    # A failed run's own log lines (on fd 1) and what the router saw go with
    # it: a lost reply shows there as a replaced or dropped session.
    assert not failed, (f"{len(failed)} of {runs} runs failed; the first: status "
                        f"{failed[0].returncode}\n{failed[0].stderr[-3000:]}\n"
                        f"its output:\n{failed[0].stdout[-4000:]}\n"
                        f"the router saw: {router_trouble(router)}")


def router_trouble(router) -> list[tuple]:
    kinds = ("replaced", "protocol_error", "malformed", "request_anomaly", "login")
    return [e for e in router.events() if e[0] in kinds and (e[0] != "login" or e[-1] != 200)]


LATE_CALL = """\
import asyncio, atexit, os, sys

def late():
    async def call():
        try:
            await api.usage()
        except RuntimeError as e:
            os.write(1, f"raised: {e}\\n".encode())
    asyncio.run(call())

atexit.register(late)  # before the import: runs after the library's own exit hook

import velvona
api = velvona.VelvonaAsync()

async def main():
    await api.login(sys.argv[1], sys.argv[2], fetch_contract=False)
asyncio.run(main())
"""


def test_a_call_made_once_the_shared_runtime_stopped_raises(router, site_env, home, api_account):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    out = subprocess.run([sys.executable, "-c", LATE_CALL, api_account.api_key,
                          api_account.secret_key],
                         env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    assert ("raised: Cannot start an asynchronous call: the interpreter is exiting"
            in out.stdout.splitlines())
