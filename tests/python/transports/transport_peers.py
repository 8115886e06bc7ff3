"""Ports of the transport tests' peers on loopback, and the check of a
login that a peer makes fail."""

from __future__ import annotations

import re
import socket
import subprocess
import time

import pytest

import velvona

REFUSED = "login: connection error to {hosts}: "
WARNED = "Messaging session connect failed: "


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, proc: subprocess.Popen, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"peer exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def login_refused(api_account, logs, reason: str, hosts: str) -> None:
    """A new Velvona's login must fail to connect, its exception naming the
    host entries tried (`hosts`, scheme, host and port each) and carrying
    the messaging client's reason after them, with no WARN line of its own;
    `reason` is a pattern the reason must match from its start
    (a sub-code name, then the client's own text)."""
    api = velvona.Velvona()
    with pytest.raises(velvona.VelvonaConnectionError) as e:
        api.login(api_account.api_key, api_account.secret_key, fetch_contract=False)
    text = str(e.value)
    head = REFUSED.format(hosts=hosts)
    assert text.startswith(head), text
    why = text[len(head):]
    assert re.match(reason, why), why
    assert [m for level, _, m in logs() if level == "WARN" and m.startswith(WARNED)] == []
