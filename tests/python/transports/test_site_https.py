"""The site fetch's HTTPS client against real peers on loopback: scripted
HTTPS servers (framings, sizes, redirects, stalls, cut answers, wrong and
untrusted certificates), tinyproxy and a CONNECT proxy of the test's own
that also speaks TLS. Each case runs the C++ test program's
``HttpsGetLive.Get`` once and ends in the stage and the text it names,
within the time-out it was given."""

from __future__ import annotations

import json
import os
import pathlib
import socket
import subprocess
import sys
import urllib.parse

import pytest

import velvona
from site_https_peers import Authority, ConnectProxy, NotTls, ScriptedSite, server_context
from transport_peers import free_port

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "core"))
from core_program import CORE_TESTS, needs_core_tests  # noqa: E402

pytestmark = needs_core_tests

# Variables that steer the client; a case starts with none of them set.
STEERING = ["CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "all_proxy",
            "ALL_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"]
SLOW_MS = 1500  # the time-out of the cases that must run into it
# How far past its time-out a transfer may end: process start and a loaded
# machine, not a retry.
SLACK_MS = 3000


class Peers:
    def __init__(self, directory: pathlib.Path):
        ca = Authority(directory, "trusted-ca")
        stranger = Authority(directory, "stranger-ca")
        self.ca_file = str(ca.ca_file)
        self.stranger_ca_file = str(stranger.ca_file)
        good = ca.issue("good", ["localhost"], ["127.0.0.1"])
        self.site_key_file = str(good.key_file)  # a PEM file without certificates
        self.site = ScriptedSite(server_context(good))
        self.wrong_name = ScriptedSite(server_context(ca.issue("wrong", ["wrong.example"], [])))
        self.untrusted = ScriptedSite(server_context(stranger.issue("untrusted", ["localhost"], ["127.0.0.1"])))
        self.not_tls = NotTls()
        self.proxy = ConnectProxy(None)
        self.tls_proxy = ConnectProxy(server_context(good))
        self.untrusted_proxy = ConnectProxy(server_context(stranger.issue("untrusted-proxy", [], ["127.0.0.1"])))
        self.auth_tls_proxy = ConnectProxy(server_context(good), credentials=("vn", "tunnel-secret"))
        # Takes connections into its backlog and never answers.
        self.silent = socket.create_server(("127.0.0.1", 0))
        self.silent_port = self.silent.getsockname()[1]

    def all(self):
        return [self.site, self.wrong_name, self.untrusted, self.not_tls, self.proxy, self.tls_proxy,
                self.untrusted_proxy, self.auth_tls_proxy]

    def stop(self):
        for p in self.all():
            p.stop()
        self.silent.close()


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    p = Peers(tmp_path_factory.mktemp("site-https"))
    yield p
    p.stop()


@pytest.fixture
def get(peers, tmp_path):
    """get(url, proxy=None, timeout_ms=10000, **env) -> the outcome as a dict.

    The environment has the trusted CA in CURL_CA_BUNDLE unless the case
    says otherwise (a value of None unsets a variable)."""
    for p in (peers.proxy, peers.tls_proxy, peers.auth_tls_proxy):
        p.tunnels.clear()
    runs = iter(range(1 << 30))

    def run(url, proxy=None, timeout_ms=10000, **env):
        out = tmp_path / f"outcome-{next(runs)}.json"
        child = {k: v for k, v in os.environ.items() if k not in STEERING}
        child.update(CURL_CA_BUNDLE=peers.ca_file, VN_HTTPS_LIVE_URL=url, VN_HTTPS_LIVE_OUT=str(out),
                     VN_HTTPS_LIVE_TIMEOUT_MS=str(timeout_ms))
        if proxy is not None:
            child["VN_HTTPS_LIVE_PROXY"] = proxy
        for k, v in env.items():
            if v is None:
                child.pop(k, None)
            else:
                child[k] = v
        proc = subprocess.run([str(CORE_TESTS), "--gtest_filter=HttpsGetLive.Get"], env=child,
                              capture_output=True, text=True, timeout=timeout_ms / 1000 + 60)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        result = json.loads(out.read_text())
        assert result["ms"] < timeout_ms + SLACK_MS, result
        return result

    return run


def outcome(result):
    return result["stage"], result["status"], result["error"]


def site_url(peers, path, host="127.0.0.1"):
    return f"https://{host}:{peers.site.port}{path}"


# -- answers, framings, sizes, redirects ---------------------------------------

TOO_LARGE = "response body larger than 1048576 bytes"

ANSWERS = [
    # (id, path, stage, status, body or its length, error)
    ("length", "/text/hello", "Answered", 200, "hello", ""),
    ("chunked", "/size/3000/chunked", "Answered", 200, 3000, ""),
    ("to the close", "/size/3000/close", "Answered", 200, 3000, ""),
    ("error status", "/status/404", "Answered", 404, "status page", ""),
    ("length at the cap", "/size/1048576/length", "Answered", 200, 1048576, ""),
    ("chunked at the cap", "/size/1048576/chunked", "Answered", 200, 1048576, ""),
    ("close at the cap", "/size/1048576/close", "Answered", 200, 1048576, ""),
    ("length over the cap", "/size/1048577/length", "Body", 0, "", TOO_LARGE),
    ("chunked over the cap", "/size/1048577/chunked", "Body", 0, "", TOO_LARGE),
    ("close over the cap", "/size/1048577/close", "Body", 0, "", TOO_LARGE),
    ("five redirects", "/redirect/5", "Answered", 200, "arrived", ""),
    ("six redirects", "/redirect/6", "Body", 0, "", "Too many redirects: Maximum (5) redirects followed"),
    ("relative redirect", "/to?" + urllib.parse.quote("../text/relative"), "Answered", 200, "relative", ""),
    ("cut body", "/short", "Body", 0, "", "Incomplete response body: the connection closed after 10 of 100 bytes"),
]


@pytest.mark.parametrize("path, stage, status, body, error", [c[1:] for c in ANSWERS], ids=[c[0] for c in ANSWERS])
def test_answer_ends_in_its_stage(peers, get, path, stage, status, body, error):
    r = get(site_url(peers, path))
    assert outcome(r) == (stage, status, error)
    if isinstance(body, int):
        assert len(r["body"]) == body and set(r["body"]) == {"x"}
    else:
        assert r["body"] == body


def test_redirect_may_change_host_but_never_leave_https(peers, get):
    elsewhere = f"https://localhost:{peers.site.port}/text/elsewhere"
    r = get(site_url(peers, "/to?" + urllib.parse.quote(elsewhere)))
    assert (outcome(r), r["body"]) == (("Answered", 200, ""), "elsewhere")
    plain = f"http://127.0.0.1:{peers.site.port}/text/plain"
    r = get(site_url(peers, "/to?" + urllib.parse.quote(plain)))
    assert outcome(r) == ("Body", 0, f"Unsupported protocol: the redirect to {plain} is not https")
    with_credentials = f"https://u:p@127.0.0.1:{peers.site.port}/text/x"
    r = get(site_url(peers, "/to?" + urllib.parse.quote(with_credentials)))
    assert outcome(r) == ("Body", 0, "Malformed URL: user information in the URL is not supported")
    r = get(f"http://127.0.0.1:{peers.site.port}/text/x")
    assert outcome(r) == ("Sent", 0, 'Unsupported protocol: "http" is not https')


def test_request_names_the_client_and_its_host(peers, get):
    before = len(peers.site.requests)
    r = get(site_url(peers, "/echo", host="localhost"))
    assert r["stage"] == "Answered"
    assert r["body"] == (f"GET /echo HTTP/1.1\r\nHost: localhost:{peers.site.port}\r\n"
                         f"User-Agent: velvona/{velvona.get_version()}\r\nAccept: */*\r\n"
                         "Connection: close\r\n\r\n")
    # SNI carries the name; an address is never sent as one.
    get(site_url(peers, "/text/x"))
    assert peers.site.server_names[-2:] == ["localhost", None]
    assert len(peers.site.requests) == before + 2


# -- failures before any answer --------------------------------------------------


def test_failures_before_an_answer(peers, get):
    port = free_port()
    cases = [
        (f"https://127.0.0.1:{port}/", "Sent",
         f"Couldn't connect to server: Failed to connect to 127.0.0.1 port {port}: Connection refused"),
        (f"https://127.0.0.1:{peers.wrong_name.port}/text/x", "Sent",
         "Server certificate not accepted: IP address mismatch for 127.0.0.1"),
        (f"https://localhost:{peers.wrong_name.port}/text/x", "Sent",
         "Server certificate not accepted: hostname mismatch for localhost"),
        (f"https://127.0.0.1:{peers.untrusted.port}/text/x", "Sent",
         "Server certificate not accepted: unable to get local issuer certificate"),
        (f"https://127.0.0.1:{peers.not_tls.port}/", "Sent",
         "TLS connect error: handshake with 127.0.0.1 failed: wrong version number"),
        ("https://127.0.0.1:0/", "Sent", 'Malformed URL: the port is not a number from 1 to 65535'),
        ("https://user:pw@127.0.0.1/", "Sent", "Malformed URL: user information in the URL is not supported"),
    ]
    got = [(url, *outcome(get(url))[::2]) for url, _, _ in cases]
    assert got == cases
    assert peers.wrong_name.requests == [] and peers.untrusted.requests == []


@pytest.mark.parametrize("where, url, stage, phase", [
    ("tls", "silent", "Sent", "in the TLS handshake with 127.0.0.1"),
    ("answer", "/silent", "Sent", "waiting for the answer"),
    ("body", "/drip", "Body", "reading the body"),
])
def test_time_out_bounds_the_whole_transfer(peers, get, where, url, stage, phase):
    url = f"https://127.0.0.1:{peers.silent_port}/" if url == "silent" else site_url(peers, url)
    r = get(url, timeout_ms=SLOW_MS)
    assert outcome(r) == (stage, 0, f"Timeout was reached: {SLOW_MS} milliseconds passed while {phase}")
    assert r["ms"] >= SLOW_MS - 10


# -- the trust store ----------------------------------------------------------------


def test_trust_store_comes_from_curl_ca_bundle_then_ssl_cert_file(peers, get):
    url = site_url(peers, "/text/trusted")
    unknown = "Server certificate not accepted: unable to get local issuer certificate"
    cases = [
        ({}, "Answered", ""),
        ({"CURL_CA_BUNDLE": None, "SSL_CERT_FILE": peers.ca_file}, "Answered", ""),
        ({"CURL_CA_BUNDLE": "", "SSL_CERT_FILE": peers.ca_file}, "Answered", ""),
        ({"CURL_CA_BUNDLE": peers.stranger_ca_file, "SSL_CERT_FILE": peers.ca_file}, "Sent", unknown),
        # The system's store does not hold the test CA: nothing is trusted blindly.
        ({"CURL_CA_BUNDLE": None}, "Sent", unknown),
        ({"CURL_CA_BUNDLE": "/nonexistent/ca.pem"}, "Sent",
         "Problem with the CA certificates: cannot load CURL_CA_BUNDLE file /nonexistent/ca.pem: "
         "No such file or directory"),
        ({"CURL_CA_BUNDLE": peers.site_key_file}, "Sent",
         f"Problem with the CA certificates: cannot load CURL_CA_BUNDLE file {peers.site_key_file}: "
         "no certificate or crl found"),
    ]
    got = [(env, *outcome(get(url, **env))[::2]) for env, _, _ in cases]
    assert got == cases


# -- proxies -------------------------------------------------------------------------


def test_through_tinyproxy_with_and_without_credentials(peers, get, tinyproxy):
    url = site_url(peers, "/text/tunnelled")
    open_proxy = tinyproxy()
    r = get(url, proxy=f"127.0.0.1:{open_proxy.port}", no_proxy="*")
    assert (outcome(r), r["body"]) == (("Answered", 200, ""), "tunnelled")
    guarded = tinyproxy(auth=True)
    refused = "Proxy CONNECT failed: the proxy answered CONNECT with status "
    cases = [
        (f"http://{guarded.user}:{guarded.password}@127.0.0.1:{guarded.port}", "Answered", ""),
        (f"http://127.0.0.1:{guarded.port}", "Sent", refused + "407"),
        # tinyproxy answers wrong credentials with 401.
        (f"http://{guarded.user}:wrong-secret@127.0.0.1:{guarded.port}", "Sent", refused + "401"),
    ]
    got = [(proxy, *outcome(get(url, proxy=proxy))[::2]) for proxy, _, _ in cases]
    assert got == cases


def test_through_an_https_proxy(peers, get):
    site = f"127.0.0.1:{peers.site.port}"
    refused = "Proxy CONNECT failed: the proxy answered CONNECT with status 407"
    cases = [
        (f"https://127.0.0.1:{peers.tls_proxy.port}", "Answered", ""),
        (f"https://vn:tunnel-secret@127.0.0.1:{peers.auth_tls_proxy.port}", "Answered", ""),
        (f"https://vn:wrong@127.0.0.1:{peers.auth_tls_proxy.port}", "Sent", refused),
        (f"https://127.0.0.1:{peers.untrusted_proxy.port}", "Sent",
         "Server certificate not accepted: unable to get local issuer certificate"),
    ]
    got = [(proxy, *outcome(get(site_url(peers, "/text/inside"), proxy=proxy))[::2]) for proxy, _, _ in cases]
    assert got == cases
    assert peers.tls_proxy.tunnels == [site] and peers.auth_tls_proxy.tunnels == [site]
    assert peers.untrusted_proxy.tunnels == []


def test_every_redirect_hop_goes_through_the_proxy(peers, get):
    r = get(site_url(peers, "/redirect/2"), proxy=f"https://127.0.0.1:{peers.tls_proxy.port}")
    assert (outcome(r), r["body"]) == (("Answered", 200, ""), "arrived")
    assert peers.tls_proxy.tunnels == [f"127.0.0.1:{peers.site.port}"] * 3


def test_proxy_failures(peers, get):
    port = free_port()
    r = get(site_url(peers, "/text/x"), proxy=f"127.0.0.1:{port}")
    assert outcome(r) == ("Sent", 0,
                          f"Couldn't connect to server: Failed to connect to 127.0.0.1 port {port}: Connection refused")
    # A stalled site behind the proxy still ends at the time-out.
    r = get(site_url(peers, "/silent"), proxy=f"http://127.0.0.1:{peers.proxy.port}", timeout_ms=SLOW_MS)
    assert outcome(r) == ("Sent", 0, f"Timeout was reached: {SLOW_MS} milliseconds passed while waiting for the answer")
    assert peers.proxy.tunnels == [f"127.0.0.1:{peers.site.port}"]


SYSTEM_PROXY = [
    # (id, environment with {proxy} and {tls_proxy} for the proxies' ports, tunnelled through)
    ("https_proxy", {"https_proxy": "http://127.0.0.1:{proxy}"}, "proxy"),
    ("HTTPS_PROXY without scheme", {"HTTPS_PROXY": "127.0.0.1:{proxy}"}, "proxy"),
    ("all_proxy", {"all_proxy": "http://127.0.0.1:{proxy}"}, "proxy"),
    ("ALL_PROXY", {"ALL_PROXY": "http://127.0.0.1:{proxy}"}, "proxy"),
    ("https_proxy before all_proxy", {"https_proxy": "https://127.0.0.1:{tls_proxy}",
                                      "all_proxy": "http://127.0.0.1:{proxy}"}, "tls_proxy"),
    ("no_proxy names the host", {"https_proxy": "http://127.0.0.1:{proxy}", "no_proxy": "localhost,127.0.0.1"}, None),
    ("NO_PROXY network", {"https_proxy": "http://127.0.0.1:{proxy}", "NO_PROXY": "127.0.0.0/8"}, None),
    ("no_proxy names others", {"https_proxy": "http://127.0.0.1:{proxy}", "no_proxy": "example.com"}, "proxy"),
    ("http_proxy is for http", {"http_proxy": "http://127.0.0.1:{proxy}"}, None),
]


@pytest.mark.parametrize("env, via", [c[1:] for c in SYSTEM_PROXY], ids=[c[0] for c in SYSTEM_PROXY])
def test_system_proxy_settings(peers, get, env, via):
    ports = {"proxy": peers.proxy.port, "tls_proxy": peers.tls_proxy.port}
    r = get(site_url(peers, "/text/env"), **{k: v.format(**ports) for k, v in env.items()})
    assert (outcome(r), r["body"]) == (("Answered", 200, ""), "env")
    site = [f"127.0.0.1:{peers.site.port}"]
    assert peers.proxy.tunnels == (site if via == "proxy" else [])
    assert peers.tls_proxy.tunnels == (site if via == "tls_proxy" else [])


def test_explicit_proxy_ignores_no_proxy_and_wins_over_the_environment(peers, get):
    r = get(site_url(peers, "/text/x"), proxy=f"https://127.0.0.1:{peers.tls_proxy.port}",
            no_proxy="*", https_proxy=f"http://127.0.0.1:{peers.proxy.port}")
    assert r["stage"] == "Answered"
    assert peers.tls_proxy.tunnels == [f"127.0.0.1:{peers.site.port}"] and peers.proxy.tunnels == []


def test_unusable_system_proxy_is_an_error_without_its_password(peers, get):
    r = get(site_url(peers, "/text/x"), https_proxy="socks5://alice:s3cret@127.0.0.1:1080")
    assert outcome(r) == ("Sent", 0, 'Unusable proxy: https_proxy: unsupported proxy scheme "socks5"')
