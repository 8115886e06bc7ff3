"""Peers on loopback for the site fetch's HTTPS client: certificates, an
HTTPS server whose paths each answer in one scripted way (framings, sizes,
redirects, stalls, cut answers), and a CONNECT proxy that can speak TLS
itself and asks for Basic credentials when told to.

Each connection is served on a thread of its own; stop() releases the
stalled ones and closes every socket, so no peer outlives its test."""

from __future__ import annotations

import base64
import datetime
import ipaddress
import select
import socket
import ssl
import threading
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


# -- certificates -------------------------------------------------------------


@dataclass
class Issued:
    cert_file: Path
    key_file: Path


class Authority:
    """A throw-away CA that issues server certificates for chosen names."""

    def __init__(self, directory: Path, name: str):
        self.directory = directory
        self.key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        self.cert = (self._builder(subject, subject, self.key.public_key())
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                                  key_encipherment=False, data_encipherment=False,
                                                  key_agreement=False, key_cert_sign=True, crl_sign=True,
                                                  encipher_only=False, decipher_only=False), critical=True)
                     .sign(self.key, hashes.SHA256()))
        self.ca_file = directory / f"{name}.pem"
        self.ca_file.write_bytes(self.cert.public_bytes(serialization.Encoding.PEM))

    @staticmethod
    def _builder(subject, issuer, public_key):
        now = datetime.datetime.now(datetime.timezone.utc)
        return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(minutes=5))
                .not_valid_after(now + datetime.timedelta(days=1)))

    def issue(self, stem: str, dns: list[str], ips: list[str]) -> Issued:
        key = ec.generate_private_key(ec.SECP256R1())
        names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, (dns or ips)[0])])
        cert = (self._builder(subject, self.cert.subject, key.public_key())
                .add_extension(x509.SubjectAlternativeName(names), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .sign(self.key, hashes.SHA256()))
        issued = Issued(self.directory / f"{stem}.pem", self.directory / f"{stem}.key")
        issued.cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        issued.key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                      serialization.PrivateFormat.PKCS8,
                                                      serialization.NoEncryption()))
        return issued


def server_context(issued: Issued) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(issued.cert_file), str(issued.key_file))
    return ctx


# -- a listener that serves each connection on its own thread ----------------


class Listener:
    def __init__(self, tls: ssl.SSLContext | None):
        self.tls = tls
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self._conns: list[socket.socket] = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def _accept(self) -> None:
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve_one, args=(conn,), daemon=True).start()

    def _serve_one(self, conn: socket.socket) -> None:
        try:
            conn.settimeout(30)
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
                with self._lock:
                    self._conns.append(conn)
            self.serve(conn)
        except (OSError, ssl.SSLError, ValueError):
            pass  # clients that refuse the certificate or give up are part of the tests
        finally:
            conn.close()

    def serve(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        self.stopping.set()
        self.sock.close()
        with self._lock:
            for c in self._conns:
                try:
                    c.close()
                except OSError:
                    pass


def read_head(conn: socket.socket) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the end of the request")
        data += chunk
    return data[: data.index(b"\r\n\r\n") + 4]


# -- the scripted HTTPS server ------------------------------------------------


def _chunked(body: bytes, pieces: int) -> bytes:
    size = max(1, -(-len(body) // pieces))
    out = b""
    for k in range(0, len(body), size):
        part = body[k:k + size]
        out += b"%x;n=%d\r\n" % (len(part), k) + part + b"\r\n"
    return out + b"0\r\nX-Trailer: done\r\n\r\n"


class ScriptedSite(Listener):
    """GET <path> answers as the path says:

    /text/<words>              200 with Content-Length
    /echo                      200, the request's head as the body
    /size/<n>/<framing>        200 with n bytes, framing "length", "chunked" or "close"
    /status/<code>             that status with a short body
    /redirect/<k>              302 to /redirect/<k-1>; /redirect/1 to /text/arrived
    /to?<url>                  302 to the (percent-encoded) url
    /silent                    reads the request and never answers
    /drip                      a head with Content-Length 1000, then a byte every 50 ms
    /short                     Content-Length 100, 10 bytes, then the connection closes
    """

    def __init__(self, tls: ssl.SSLContext | None):
        self.requests: list[bytes] = []
        self.server_names: list[str | None] = []  # the SNI of each handshake
        if tls:
            tls.sni_callback = lambda _sock, name, _ctx: self.server_names.append(name)
        super().__init__(tls)

    def serve(self, conn: socket.socket) -> None:
        head = read_head(conn)
        self.requests.append(head)
        target = head.split(b" ", 2)[1].decode()
        path, _, query = target.partition("?")
        parts = path.strip("/").split("/")
        if parts[0] == "text":
            self._send(conn, 200, "/".join(parts[1:]).encode())
        elif parts[0] == "echo":
            self._send(conn, 200, head)
        elif parts[0] == "size":
            body = b"x" * int(parts[1])
            if parts[2] == "length":
                self._send(conn, 200, body)
            elif parts[2] == "chunked":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + _chunked(body, 3))
            else:
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body)
        elif parts[0] == "status":
            self._send(conn, int(parts[1]), b"status page")
        elif parts[0] == "redirect":
            k = int(parts[1])
            self._redirect(conn, f"/redirect/{k - 1}" if k > 1 else "/text/arrived")
        elif parts[0] == "to":
            self._redirect(conn, urllib.parse.unquote(query))
        elif parts[0] == "silent":
            self.stopping.wait(30)
        elif parts[0] == "drip":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
            while not self.stopping.wait(0.05):
                conn.sendall(b"x")
        elif parts[0] == "short":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        else:
            self._send(conn, 404, b"no such script")

    @staticmethod
    def _send(conn: socket.socket, status: int, body: bytes) -> None:
        conn.sendall(b"HTTP/1.1 %d Scripted\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n"
                     % (status, len(body)) + body)

    @staticmethod
    def _redirect(conn: socket.socket, location: str) -> None:
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + location.encode() +
                     b"\r\nContent-Length: 7\r\n\r\nmoved..")


class NotTls(Listener):
    """Answers whatever comes with a plain HTTP error, as a web server on a
    port without TLS does."""

    def __init__(self):
        super().__init__(None)

    def serve(self, conn: socket.socket) -> None:
        conn.recv(4096)
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


# -- a CONNECT proxy, over TLS when given a context ---------------------------


class ConnectProxy(Listener):
    def __init__(self, tls: ssl.SSLContext | None, credentials: tuple[str, str] | None = None):
        self.credentials = credentials
        self.tunnels: list[str] = []  # the CONNECT targets it opened
        super().__init__(tls)

    def serve(self, conn: socket.socket) -> None:
        head = read_head(conn).decode("latin-1")
        lines = head.split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if self.credentials:
            want = "Basic " + base64.b64encode(":".join(self.credentials).encode()).decode()
            if fields.get("proxy-authorization") != want:
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")
                return
        host, _, port = target.rpartition(":")
        upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        self.tunnels.append(target)
        with upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._pipe(conn, upstream)

    def _pipe(self, a: socket.socket, b: socket.socket) -> None:
        ends = {a: b, b: a}
        while not self.stopping.is_set():
            # An SSL socket may hold decrypted bytes that select() cannot see.
            ready = [s for s in ends if isinstance(s, ssl.SSLSocket) and s.pending()]
            if not ready:
                ready, _, _ = select.select(list(ends), [], [], 0.1)
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                ends[s].sendall(data)

