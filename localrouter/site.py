"""Site configuration for tests: sealing, keys, settings and the HTTPS server
that serves "/control/site/<environment>".

A sealed site text is base58 of ``nonce (24 bytes) || crypto_box(msgpack
SiteConfig)``; the box is made with the sender's secret key for the client's
public key, so the client opens it with its own site secret key and the
sender's public key.
"""

from __future__ import annotations

import http.server
import os
import ssl
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path

import base58
import msgpack
from nacl.public import Box, PrivateKey, PublicKey
from nacl.utils import random as nacl_random

from . import b58
from .packing import packb


@dataclass
class SiteKeys:
    client_secret: bytes  # the client's site secret key (VN_SITE_SECRET_KEY)
    sender_secret: bytes  # kept by the site, seals the texts

    @classmethod
    def generate(cls) -> "SiteKeys":
        return cls(bytes(PrivateKey.generate()), bytes(PrivateKey.generate()))

    @property
    def client_public(self) -> bytes:
        return bytes(PrivateKey(self.client_secret).public_key)

    @property
    def sender_public(self) -> bytes:
        return bytes(PrivateKey(self.sender_secret).public_key)


def site_config(host: str, vpn: str, user: str, password: str) -> dict:
    return {"host": host, "vpn": vpn, "user": user, "password": password}


def seal(config, keys: SiteKeys, nonce: bytes | None = None) -> str:
    """Seals a SiteConfig (a dict, a 4-item list, or raw MessagePack bytes)."""
    plain = config if isinstance(config, bytes) else packb(config)
    nonce = nonce or nacl_random(Box.NONCE_SIZE)
    box = Box(PrivateKey(keys.sender_secret), PublicKey(keys.client_public))
    return base58.b58encode(bytes(box.encrypt(plain, nonce))).decode()


def open_sealed(text: str, keys: SiteKeys):
    raw = b58.decode(text)
    box = Box(PrivateKey(keys.client_secret), PublicKey(keys.sender_public))
    return msgpack.unpackb(box.decrypt(raw[24:], raw[:24]))


def site_settings(keys: SiteKeys, hosts: list[str], fallback_prod: str, fallback_stag: str) -> dict[str, str]:
    """The VN_SITE_* environment settings that make a client use this site."""
    return {
        "VN_SITE_HOSTS": ",".join(hosts),
        "VN_SITE_SECRET_KEY": keys.client_secret.hex(),
        "VN_SITE_SENDER_PUBLIC_KEY": keys.sender_public.hex(),
        "VN_SITE_FALLBACK_PROD": fallback_prod,
        "VN_SITE_FALLBACK_STAG": fallback_stag,
    }


# -- certificates -----------------------------------------------------------


@dataclass
class TestCA:
    directory: Path
    ca_file: Path
    cert_file: Path
    key_file: Path


def _openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_test_ca(directory: str | os.PathLike | None = None) -> TestCA:
    """A throw-away CA and a server certificate for 127.0.0.1 and localhost."""
    d = Path(directory or tempfile.mkdtemp(prefix="localrouter-ca-"))
    d.mkdir(parents=True, exist_ok=True)
    # P-256 keys: made in milliseconds, where RSA keys cost the router's start a second.
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes")
    _openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=localrouter test CA",
             "-keyout", "ca.key", "-out", "ca.pem",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=d)
    _openssl("req", *ec, "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr", cwd=d)
    (d / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=d)
    return TestCA(d, d / "ca.pem", d / "server.pem", d / "server.key")


# -- server -----------------------------------------------------------------


@dataclass
class SiteBehaviour:
    """What the site server does with the next requests; change it at any time."""

    mode: str = "serve"  # "serve", "error" (500 with an HTML page), "timeout" (answer nothing), "body"
    body: str = ""  # the text served in mode "body"
    texts: dict[str, str] = field(default_factory=dict)  # environment -> sealed text
    hits: list[str] = field(default_factory=list)  # paths requested


ERROR_PAGE = "<html><head><title>500 Internal Server Error</title></head><body><h1>Internal Server Error</h1></body></html>"


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # Refused handshakes and clients that give up are part of the tests.
        pass


class SiteServer:
    def __init__(self, ca: TestCA, host: str = "127.0.0.1", port: int = 0):
        self.ca = ca
        self.behaviour = SiteBehaviour()
        self._release = threading.Event()
        behaviour = self.behaviour
        release = self._release

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                behaviour.hits.append(self.path)
                if behaviour.mode == "timeout":
                    # Hold the connection open without answering until released.
                    release.wait(60)
                    return
                if behaviour.mode == "error":
                    self._send(500, ERROR_PAGE, "text/html")
                    return
                if behaviour.mode == "body":
                    self._send(200, behaviour.body, "text/plain")
                    return
                prefix = "/control/site/"
                env = self.path[len(prefix):] if self.path.startswith(prefix) else None
                text = behaviour.texts.get(env) if env else None
                if text is None:
                    self._send(404, "<html><body><h1>Not Found</h1></body></html>", "text/html")
                else:
                    self._send(200, text, "text/plain; charset=utf-8")

            def _send(self, code: int, text: str, ctype: str):
                data = text.encode()
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.httpd = _QuietServer((host, port), Handler)
        self.httpd.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(ca.cert_file), str(ca.key_file))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True,
                                               do_handshake_on_connect=False)
        self.port = self.httpd.server_address[1]
        self.host = host
        self._thread = threading.Thread(target=self.httpd.serve_forever, name="localrouter-site", daemon=True)

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._release.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def set_mode(self, mode: str, body: str = "") -> None:
        if mode not in ("serve", "error", "timeout", "body"):
            raise ValueError(f"unknown site mode {mode!r}")
        self.behaviour.body = body
        self.behaviour.mode = mode
        if mode == "timeout":
            self._release.clear()
        else:
            self._release.set()
