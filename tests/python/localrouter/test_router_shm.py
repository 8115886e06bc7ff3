"""The router's end of the shared-memory transport, driven by a test client
that makes the segment itself: what the router attaches to, what it
refuses, and the names it leaves (none)."""

import asyncio
import itertools
import os
import struct
import subprocess
import sys

import pytest

from localrouter import dmf, shm
from localrouter.client import TestClient

pytestmark = pytest.mark.asyncio

_numbers = itertools.count(1)


def make_segment(base: str, first: int, second: int, size_a: int = 4000, size_b: int = 6000,
                 mode: int = 0o600, claim_a: int | None = None) -> str:
    """A creator's segment as a client makes it: ring A then ring B, headers zeroed."""
    name = f"{base}_s{first}_{second}_f"
    path = os.path.join(shm.SHM_DIR, name)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
    try:
        os.fchmod(fd, mode)
        total = size_a + size_b + 48
        os.ftruncate(fd, total)
        off_b = (size_a + 28) & ~7
        os.pwrite(fd, struct.pack("=III", 0, 0, size_a if claim_a is None else claim_a), 0)
        os.pwrite(fd, struct.pack("=III", 0, 0, size_b), off_b)
    finally:
        os.close(fd)
    return name


def dead_pid() -> int:
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def transport(base: str, first: int, second: int) -> bytes:
    return bytes([2]) + first.to_bytes(4, "big") + second.to_bytes(4, "big") + base.encode() + b"\x00"


async def shm_login(router, base: str, first: int, second: int, client_name: str):
    c = TestClient()
    await c.connect(router.host, router.plain_port)
    res = await c.login(router.username, router.password, router.vpn, client_name,
                        transport=transport(base, first, second))
    return c, res


def names_with(needle: str) -> list[str]:
    return [n for n in os.listdir(shm.SHM_DIR) if needle in n]


@pytest.mark.parametrize("case", ["group-readable", "creator-ended", "rings-too-big"])
async def test_a_segment_it_cannot_trust_leaves_the_session_on_tcp(router, case):
    n = next(_numbers)
    pid = dead_pid() if case == "creator-ended" else os.getpid()
    base = f"Deduro{pid}_c90_{n}"
    name = make_segment(base, 1, n, mode=0o640 if case == "group-readable" else 0o600,
                        claim_a=10**6 if case == "rings-too-big" else None)
    try:
        c, res = await shm_login(router, base, 1, n, f"shm-refused-{case}")
        try:
            assert res.code == 200
            assert dmf.CC_TRANSPORT not in res.params
            refused = [e for e in router.events() if e[0] == "shm_refused"]
            reason = {"group-readable": "not this user's alone", "creator-ended": "its creator does not run",
                      "rings-too-big": "ring A of 1000000 bytes"}[case]
            assert refused and refused[-1][2] == f"{name}: {reason}"
            # Still a TCP session, and it works.
            assert await c.subscribe_inbox() == (200, "OK")
        finally:
            await c.close()
        assert names_with(f"Deduro{os.getpid()}_c0_") == []  # no router semaphore was made
        # A dead creator's leftover is removed: nobody else would.
        assert os.path.exists(os.path.join(shm.SHM_DIR, name)) is (case != "creator-ended")
    finally:
        if os.path.exists(os.path.join(shm.SHM_DIR, name)):
            os.unlink(os.path.join(shm.SHM_DIR, name))


async def test_router_attaches_answers_with_its_name_and_removes_it_at_the_end(router):
    n = next(_numbers)
    base = f"Deduro{os.getpid()}_c91_{n}"
    name = make_segment(base, 7, n)
    try:
        c, res = await shm_login(router, base, 7, n, "shm-attached")
        value = res.params[dmf.CC_TRANSPORT]
        assert value[0] == 2
        router_base = value[9:].split(b"\x00", 1)[0].decode()
        assert shm.creator_pid(router_base) == os.getpid()  # the router runs in this process
        sem = os.path.join(shm.SHM_DIR, f"sem.{router_base}_s")
        assert os.stat(sem).st_mode & 0o777 == 0o600
        info = router.wait_for_session("shm-attached")
        assert (info["shm_segment"], info["shm_base"]) == (name, router_base)
        # The router wrote its sleeping marks into the rings; then the
        # client closes its ring, and the session ends with the name gone.
        with open(os.path.join(shm.SHM_DIR, name), "r+b") as f:
            head = f.read(18)
            assert head[15] == 1  # the router sleeps on its semaphore as reader of ring A
            f.seek(14)
            f.write(b"\x01")
        await c.close()
        for _ in range(250):
            if not os.path.exists(sem):
                break
            await asyncio.sleep(0.02)
        assert not os.path.exists(sem)
        assert not [s for s in router.sessions() if s["client_name"] == "shm-attached"]
    finally:
        os.unlink(os.path.join(shm.SHM_DIR, name))
