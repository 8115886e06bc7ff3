"""The control mode (python3 -m localrouter --control) as a test program in
another language drives it: one JSON request per line on standard input,
one JSON answer per line on standard output."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]


@pytest.fixture
def control():
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    p = subprocess.Popen([sys.executable, "-m", "localrouter", "--control", "--no-site"], cwd=ROOT, env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    hello = json.loads(p.stdout.readline())

    def ask(req: dict) -> dict:
        p.stdin.write(json.dumps(req) + "\n")
        p.stdin.flush()
        return json.loads(p.stdout.readline())

    yield hello, ask, p
    if p.poll() is None:
        p.stdin.close()
        p.wait(10)


def test_hello_names_the_ports_the_login_and_the_echo_topic(control):
    hello, _, _ = control
    for port in ("plain_port", "compressed_port", "tls_port", "ws_port"):
        socket.create_connection(("127.0.0.1", hello[port]), timeout=5).close()
    assert hello["router_host"] == f"tcp://127.0.0.1:{hello['compressed_port']}"
    assert (hello["vpn"], hello["username"], hello["password"]) == ("velvona", "velvona", "localrouter-password")
    assert hello["echo_topic"] == "api/v1/test/echo"
    assert "settings" not in hello  # started without the site


@pytest.mark.parametrize("req, answer", [
    ({"op": "call", "method": "sessions"}, {"ok": True, "result": []}),
    ({"op": "call", "method": "publish", "args": ["x/y", {"bytes": [1, 2]}], "kwargs": {"ct": None}},
     {"ok": True, "result": 0}),
    ({"op": "call", "method": "add_account", "kwargs": {"api_key": "CTLKEY0001"}}, None),
    ({"op": "call", "method": "nosuch"}, {"ok": False, "error": "AttributeError(\"no control method 'nosuch'\")"}),
    ({"op": "call", "method": "_run"}, {"ok": False, "error": "AttributeError(\"no control method '_run'\")"}),
    ({"op": "dance"}, {"ok": False, "error": "ValueError(\"unknown op 'dance'\")"}),
], ids=["call", "bytes-argument", "extra", "unknown-method", "private-method", "unknown-op"])
def test_one_answer_per_request(control, req, answer):
    _, ask, _ = control
    got = ask(req)
    got.pop("trace", None)
    if answer is None:
        assert got["ok"] and got["result"]["api_key"] == "CTLKEY0001"
    else:
        assert got == answer


def test_restart_keeps_the_ports_and_drops_the_sessions(control):
    hello, ask, _ = control
    s = socket.create_connection(("127.0.0.1", hello["plain_port"]), timeout=5)
    # Right after connecting: the restart may come before the router served it.
    assert ask({"op": "restart"}) == {"ok": True, "result": None}
    try:
        got = s.recv(1)
    except ConnectionResetError:  # still in the listener's queue when it closed
        got = b""
    assert got == b""  # dropped by the restart
    socket.create_connection(("127.0.0.1", hello["plain_port"]), timeout=5).close()
    # The broker stayed, with its echo topic.
    assert ask({"op": "call", "method": "requests"})["ok"]


@pytest.mark.parametrize("how", ["quit", "input closed"])
def test_the_router_ends_on_quit_or_when_its_input_closes(control, how):
    _, ask, p = control
    if how == "quit":
        assert ask({"op": "quit"}) == {"ok": True, "result": None}
    else:
        p.stdin.close()
    assert p.wait(10) == 0
