"""The site-configuration fetch of the core library against the local
router's HTTPS site server.

The Python client does not drive the fetch itself yet, so each test runs the
C++ test program's ``SiteFetchLive.Fetch`` case with the site settings in its
environment; the case writes the opened configuration (or the error) and
every log line as JSON, which is asserted here.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess


import pytest

from core_program import CORE_TESTS, needs_core_tests
from localrouter.site import SiteServer

pytestmark = needs_core_tests


def fetch(tmp_path, timeout=60):
    out = tmp_path / "site.json"
    env = dict(os.environ, VN_SITE_LIVE_OUT=str(out))
    proc = subprocess.run([str(CORE_TESTS), "--gtest_filter=SiteFetchLive.Fetch"], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(out.read_text())


def errors(result):
    return [e for e in result["events"] if e.startswith("ERROR")]


def attempts(result):
    prefix = "DEBUG velvona::utils: Attempting to fetch site info from: "
    return [e[len(prefix):] for e in result["events"] if e.startswith(prefix)]


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def use_hosts(monkeypatch, router, hosts, **kw):
    for k, v in router.settings(hosts=hosts, **kw).items():
        monkeypatch.setenv(k, v)


def test_first_host_answers_with_one_request(tmp_path, router, site_env):
    result = fetch(tmp_path)
    assert result["config"] == router.site_config()
    assert errors(result) == []
    assert router.site_hits() == ["/control/site/prod"]
    assert "DEBUG velvona::utils: Using fallback Prod configuration" not in result["events"]
    assert result["events"][-1] == (
        f"DEBUG velvona::utils: Successfully got site info from https://{router.site.address}/control/site/prod")
    # The fetch's own lines of one answered attempt, in their order.
    url = f"https://{router.site.address}/control/site/prod"
    assert [e for e in result["events"] if " velvona::utils: " in e] == [
        "DEBUG velvona::utils: Getting site info for: Prod",
        f"DEBUG velvona::utils: Attempting to fetch site info from: {url}",
        f"DEBUG velvona::utils: Sending request to {url}",
        f"DEBUG velvona::utils: Got response from {url}",
        f"DEBUG velvona::utils: Successfully got site info from {url}",
    ]


def test_first_host_times_out_and_second_answers(tmp_path, router, site_env, monkeypatch):
    # Accepts connections into its backlog but never answers the TLS hello.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    try:
        first = f"127.0.0.1:{silent.getsockname()[1]}"
        use_hosts(monkeypatch, router, [first, router.site.address])
        result = fetch(tmp_path)
    finally:
        silent.close()
    assert result["config"] == router.site_config()
    errs = errors(result)
    assert len(errs) == 1
    assert errs[0].startswith("ERROR velvona::utils: get site info failed 0 time, error: Timeout was reached")
    assert errs[0].endswith(", retrying...")
    assert attempts(result) == [f"https://{first}/control/site/prod",
                                f"https://{router.site.address}/control/site/prod"]


def test_unreachable_hosts_give_six_errors_then_the_fallback(tmp_path, router, site_env, monkeypatch):
    a, b = f"127.0.0.1:{closed_port()}", f"127.0.0.1:{closed_port()}"
    fallback = router.site_config(host="tcp://fallback.invalid:55555")
    use_hosts(monkeypatch, router, [a, b], fallback_prod=router.seal(fallback))
    result = fetch(tmp_path)
    assert result["config"] == fallback
    errs = errors(result)
    assert [e.split(" time,")[0] for e in errs] == [
        f"ERROR velvona::utils: get site info failed {n}" for n in range(6)]
    assert attempts(result) == [f"https://{h}/control/site/prod" for h in (a, b, a, b, a, b)]
    assert result["events"][-2:] == [
        "DEBUG velvona::utils: Failed to fetch site info from remote URLs, using fallback configuration",
        "DEBUG velvona::utils: Using fallback Prod configuration",
    ]


def test_error_page_counts_as_a_failed_attempt(tmp_path, router, site_env, monkeypatch):
    broken = SiteServer(router.ca)
    broken.start()
    broken.set_mode("error")
    try:
        use_hosts(monkeypatch, router, [broken.address, router.site.address])
        result = fetch(tmp_path)
    finally:
        broken.stop()
    assert result["config"] == router.site_config()
    errs = errors(result)
    assert len(errs) == 1
    assert errs[0].startswith(
        "ERROR velvona::utils: open site info failed 0 time, error: HTTP status 500, not base58: ")
    assert router.site_hits() == ["/control/site/prod"]


@pytest.mark.parametrize("mode, body", [("error", ""), ("body", "not a sealed text")])
def test_site_that_never_gives_a_configuration_falls_back(tmp_path, router, site_env, monkeypatch, mode, body):
    fallback = router.site_config(host="tcp://fallback.invalid:1")
    use_hosts(monkeypatch, router, None, fallback_prod=router.seal(fallback))
    router.set_site_mode(mode, body)
    result = fetch(tmp_path)
    assert result["config"] == fallback
    assert [e.split(" time,")[0] for e in errors(result)] == [
        f"ERROR velvona::utils: open site info failed {n}" for n in range(6)]
    assert len(router.site_hits()) == 6


def test_wrong_keys_leave_an_error_naming_the_fallback(tmp_path, router, site_env, monkeypatch):
    monkeypatch.setenv("VN_SITE_HOSTS", f"127.0.0.1:{closed_port()}")
    monkeypatch.setenv("VN_SITE_SECRET_KEY", "11" * 32)
    result = fetch(tmp_path)
    assert result["error"] == (
        "site_config error Failed to open the fallback site configuration: box does not open under the site keys")
