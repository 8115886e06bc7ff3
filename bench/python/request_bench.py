"""The request path from Python against the native benchmark peer: the cost of
one `usage()` call (a request with a small reply) as the blocking client makes
it, from 8 and from 64 threads on one client, from 8 threads each on a client
of its own, and awaited on `VelvonaAsync` from one event loop.

The peer (`vn_bench_peer`, echo mode) answers every request with the broker's
reply envelope of a usage record, the token login and logout with their own
replies, so
the clients log in through the peer as through the broker: the site
configuration is the sealed fallback (the site hosts refuse connections at
once), pointing at the peer's compressed listener as a real site does.

CPU time per call is the whole process's, context switches the process's
voluntary and involuntary ones, summed over all its threads (both from
`getrusage`, which also counts threads that ended), over the timed loop only.

With `--paired-rtt`, the blocking call also takes turns with the C++ client
it is judged against (`vn_bench_rtt`'s compressed client with a session token,
a process of its own on the same peer): short turns, one process running while
the other waits, so that a slow stretch of the host falls on both.

  python3 bench/python/request_bench.py --peer build/bench/bench/vn_bench_peer \
      [--seconds 2] [--repetitions 5] [--json out.json] [--paired-rtt build/bench/bench/vn_bench_rtt]
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import msgpack

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from localrouter import site  # noqa: E402
from localrouter.broker import fixtures  # noqa: E402

VPN, USER, PASSWORD = "velvona", "velvona", "localrouter-password"


def envelope(response) -> bytes:
    return msgpack.packb({"status": {"status_code": 200, "detail": None}, "response": response})


def session_token(api_key: str) -> str:
    """A session token of the broker's shape: two base64url JSON parts and a
    32-byte signature. The C++ rows' token-carrying request uses one too."""
    def b64(data: bytes) -> str:
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    exp = int(time.time()) + 86400
    return ".".join([b64(json.dumps({"alg": "EdDSA", "typ": "JWT"}).encode()),
                     b64(json.dumps({"sub": api_key, "exp": exp, "sim": False}).encode()),
                     b64(os.urandom(32))])


API_KEY = "TESTKEY0123456789"


def login_reply(api: fixtures.ApiAccount) -> bytes:
    token = session_token(api.api_key)
    return envelope({"token": token, "accounts": api.accounts, "detail": "", "ip_address": "127.0.0.1",
                     "client_name": "bench", "contract_download": False, "web_token": ""})


class Meter:
    """Process CPU, wall time and context switches over a stretch of calls."""

    def __enter__(self):
        r = resource.getrusage(resource.RUSAGE_SELF)
        self.cpu0, self.sw0 = r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.t0
        r = resource.getrusage(resource.RUSAGE_SELF)
        self.cpu = r.ru_utime + r.ru_stime - self.cpu0
        self.sw = r.ru_nvcsw + r.ru_nivcsw - self.sw0

    def row(self, calls: int) -> dict:
        return {"calls": calls, "calls_per_s": calls / self.wall, "wall_us": self.wall / calls * 1e6,
                "cpu_us": self.cpu / calls * 1e6, "switches": self.sw / calls}


def run_blocking(client, seconds: float) -> dict:
    for _ in range(200):
        client.usage()
    n = 0
    deadline = time.perf_counter() + seconds
    with Meter() as m:
        while time.perf_counter() < deadline:
            for _ in range(100):
                client.usage()
            n += 100
    return m.row(n)


def run_threads(clients, seconds: float, threads: int = 8) -> dict:
    """`threads` threads calling at once, thread k on clients[k % len(clients)].
    A call that fails ends the row with its error: the barriers are broken so
    that no thread waits for one that is gone."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()
    done = threading.Barrier(threads + 1)
    failed: list[BaseException] = []

    def work(k):
        client = clients[k % len(clients)]
        try:
            client.usage()
            start.wait()
            while not stop.is_set():
                client.usage()
                counts[k] += 1
            done.wait()
        except threading.BrokenBarrierError:
            pass
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            failed.append(e)
            stop.set()
            start.abort()
            done.abort()

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    try:
        start.wait()
        with Meter() as m:
            time.sleep(seconds)
            stop.set()
            done.wait()
    except threading.BrokenBarrierError:
        pass
    for t in pool:
        t.join()
    if failed:
        raise RuntimeError(f"a calling thread failed: {failed[0]!r}") from failed[0]
    return m.row(sum(counts))


# Microseconds in one of Google Benchmark's time units.
US_PER_UNIT = {"us": 1.0, "ns": 1e-3, "ms": 1e3}


def rtt_env(ports: dict) -> dict:
    """The environment of a `vn_bench_rtt` run against the peer at `ports`;
    its token-carrying request's token is of the Python rows' kind."""
    return dict(os.environ, VN_BENCH_ROUTER_PORT=str(ports["plain_port"]),
                VN_BENCH_ROUTER_COMPRESSED_PORT=str(ports["compressed_port"]),
                VN_BENCH_REQUEST_TOKEN=session_token(API_KEY))


def cpp_token_row(rtt: str, ports: dict, seconds: float) -> dict:
    """One run of the C++ client's row the blocking call is judged against
    (the compressed listener, a request carrying a session token), against
    the same peer: its process CPU and wall time per request."""
    env = rtt_env(ports)
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # Its context lines (stderr) only where it failed.
        run = subprocess.run([rtt, "--benchmark_filter=BM_RoundTrip/client_compressed_token/",
                              "--benchmark_repetitions=1", f"--benchmark_min_time={seconds}",
                              "--benchmark_out_format=json", f"--benchmark_out={out.name}"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise RuntimeError(f"{rtt} ended with {run.returncode}: {run.stderr.strip()}")
        [b] = [b for b in json.loads(Path(out.name).read_text())["benchmarks"]
               if b.get("run_type") == "iteration"]
    if "error_occurred" in b:
        raise RuntimeError(f"{b['run_name']}: {b.get('error_message')}")
    scale = US_PER_UNIT[b["time_unit"]]
    return {"cpu_us": b["cpu_time"] * scale, "wall_us": b["real_time"] * scale}


def run_paired(client, rtt: str, ports: dict, blocks: int, seconds: float) -> list[dict]:
    """The blocking call and the C++ client taking turns, `blocks` times,
    each for about `seconds`: one process runs while the other waits, so
    both meet the host in the same stretch and a slow one falls on both."""
    out = []
    for _ in range(blocks):
        cpp = cpp_token_row(rtt, ports, seconds)
        py = run_blocking(client, seconds)
        out.append({"cpp_cpu_us": cpp["cpu_us"], "py_cpu_us": py["cpu_us"],
                    "ratio": py["cpu_us"] / cpp["cpu_us"]})
    return out


def run_async(api_key: str, secret: str, seconds: float) -> dict:
    import velvona

    async def main():
        client = velvona.VelvonaAsync()
        await client.login(api_key, secret, subscribe_trade=False, fetch_contract=False)
        for _ in range(200):
            await client.usage()
        n = 0
        deadline = time.perf_counter() + seconds
        with Meter() as m:
            while time.perf_counter() < deadline:
                for _ in range(100):
                    await client.usage()
                n += 100
        await client.logout()
        return m.row(n)

    return asyncio.run(main())


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True, help="the vn_bench_peer binary")
    ap.add_argument("--seconds", type=float, default=2.0, help="per repetition")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--json", default=None, help="write the medians here")
    ap.add_argument("--paired-rtt", default=None,
                    help="the vn_bench_rtt binary: the blocking call also takes turns with its C++ client")
    ap.add_argument("--paired-blocks", type=int, default=3, help="turns of each, per repetition")
    ap.add_argument("--paired-seconds", type=float, default=0.5, help="per turn")
    args = ap.parse_args()

    api = fixtures.make_api_account(API_KEY)
    peer = subprocess.Popen([args.peer, "--mode", "echo",
                             "--reply", "api/v1/auth/token_login=" + login_reply(api).hex(),
                             "--reply", "api/v1/auth/logout=" + envelope({"logout_ts": int(time.time() * 1000)}).hex()],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        ports = json.loads(peer.stdout.readline())
        keys = site.SiteKeys.generate()
        sealed = site.seal(site.site_config(f"tcp://127.0.0.1:{ports['compressed_port']}", VPN, USER, PASSWORD),
                           keys)
        env = site.site_settings(keys, ["127.0.0.1:1", "127.0.0.1:1"], sealed, sealed)
        home = tempfile.mkdtemp(prefix="vn-bench-home-")
        os.environ.update(env)
        os.environ["VN_HOME_PATH"] = home
        import velvona

        def logged_in():
            c = velvona.Velvona()
            c.login(api.api_key, api.secret_key, subscribe_trade=False, fetch_contract=False)
            return c

        # Logged in at once: each login first tries the site hosts, which
        # refuse, for most of a second.
        clients: list = [None] * 8
        logins = [threading.Thread(target=lambda k=k: clients.__setitem__(k, logged_in())) for k in range(8)]
        for t in logins:
            t.start()
        for t in logins:
            t.join()
        client = clients[0]
        rows: dict[str, list[dict]] = {"blocking": [], "threads_8": [], "threads_64": [], "clients_8": [],
                                       "blocking_before_async": [], "async": []}
        for _ in range(args.repetitions):
            # One thread, 8 and 64 threads on one client, and 8 threads each
            # on a client of its own, in turn within each repetition.
            rows["blocking"].append(run_blocking(client, args.seconds))
            rows["threads_8"].append(run_threads([client], args.seconds))
            rows["threads_64"].append(run_threads([client], args.seconds, 64))
            rows["clients_8"].append(run_threads(clients, args.seconds))
        paired = (run_paired(client, args.paired_rtt, ports, args.paired_blocks * args.repetitions,
                             args.paired_seconds) if args.paired_rtt else [])
        for c in clients[1:]:
            c.logout()
        # Each awaited row right after a blocking one, which its CPU target
        # divides by: the blocking row of the repetition above ran seconds
        # earlier.
        for _ in range(args.repetitions):
            rows["blocking_before_async"].append(run_blocking(client, args.seconds))
            rows["async"].append(run_async(api.api_key, api.secret_key, args.seconds))
        client.logout()
    finally:
        peer.terminate()
        peer.wait()

    out = {}
    for name, reps in rows.items():
        med = {k: statistics.median(r[k] for r in reps) for k in reps[0]}
        lo = min(r["calls_per_s"] for r in reps)
        hi = max(r["calls_per_s"] for r in reps)
        med["spread"] = (hi - lo) / 2 / med["calls_per_s"]
        out[name] = med
        print(f"{name:10s} {med['calls_per_s']:10.0f} calls/s  {med['wall_us']:7.1f} us wall  "
              f"{med['cpu_us']:7.1f} us CPU  {med['switches']:5.2f} switches per call  "
              f"±{med['spread'] * 100:.0f}%")
    for p in paired:
        print(f"paired     Python {p['py_cpu_us']:7.1f} us CPU  C++ {p['cpp_cpu_us']:7.1f} us CPU  "
              f"{p['ratio']:.2f}x")
    if args.json:
        Path(args.json).write_text(json.dumps({**out, "paired": paired}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
