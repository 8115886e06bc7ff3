"""Real proxies on loopback for the transport tests: tinyproxy (HTTP CONNECT,
with or without Basic authorisation) and dante (SOCKS5, without
authentication or with a user name and password). Each peer gets its own
configuration in a temporary folder, is waited for on its port and is
stopped by its pid."""

from __future__ import annotations

import os
import secrets
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from transport_peers import free_port, wait_for_port


@dataclass
class Proxy:
    kind: str  # "httpc" or "socks5"
    port: int
    user: str | None = None
    password: str | None = None

    def part(self, user: str | None = None, password: str | None = None) -> str:
        """The proxy part of a host entry, with the given credentials or the
        proxy's own."""
        user = self.user if user is None else user
        password = self.password if password is None else password
        cred = f"{user}:{password}@" if user else ""
        return f"%{self.kind}://{cred}127.0.0.1:{self.port}"


class Peer:
    def __init__(self, argv: list[str], port: int, log: Path):
        self._log = open(log, "wb")
        self.proc = subprocess.Popen(argv, stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_for_port(port, self.proc)

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 15)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, 9)
                self.proc.wait(5)
        self._log.close()


@pytest.fixture
def tinyproxy(tmp_path):
    """tinyproxy(auth=False) -> Proxy; with auth it asks for Basic credentials."""
    peers = []

    def start(auth: bool = False) -> Proxy:
        exe = shutil.which("tinyproxy")
        assert exe, "tinyproxy is installed by scripts/bootstrap.sh"
        port = free_port()
        proxy = Proxy("httpc", port)
        lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 10", "Allow 127.0.0.1", "LogLevel Info",
                 "MaxClients 20"]
        if auth:
            proxy.user, proxy.password = "vnproxy", "pw-" + secrets.token_hex(6)
            lines.append(f"BasicAuth {proxy.user} {proxy.password}")
        conf = tmp_path / f"tinyproxy-{port}.conf"
        conf.write_text("\n".join(lines) + "\n")
        peers.append(Peer([exe, "-d", "-c", str(conf)], port, tmp_path / f"tinyproxy-{port}.log"))
        return proxy

    yield start
    for p in peers:
        p.stop()


@pytest.fixture
def dante(tmp_path):
    """dante(auth=False) -> Proxy; with auth it takes a user name and
    password, checked against a system account made for the test."""
    peers = []
    users = []

    def start(auth: bool = False) -> Proxy:
        exe = shutil.which("danted") or "/usr/sbin/danted"
        assert os.path.exists(exe), "dante-server is installed by scripts/bootstrap.sh"
        port = free_port()
        proxy = Proxy("socks5", port)
        method = "none"
        if auth:
            if os.geteuid() != 0:
                pytest.fail("dante checks user names against system accounts: run as root")
            proxy.user = "vnsocks" + secrets.token_hex(3)
            proxy.password = "pw-" + secrets.token_hex(6)
            subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", proxy.user], check=True)
            users.append(proxy.user)
            subprocess.run(["chpasswd"], input=f"{proxy.user}:{proxy.password}\n", text=True, check=True)
            method = "username"
        conf = tmp_path / f"danted-{port}.conf"
        conf.write_text(f"""logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: {method}
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}
""")
        peers.append(Peer([exe, "-f", str(conf), "-N", "1"], port, tmp_path / f"danted-{port}.log"))
        return proxy

    yield start
    for p in peers:
        p.stop()
    for u in users:
        subprocess.run(["userdel", u], check=False)
