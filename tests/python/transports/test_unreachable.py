"""A router that cannot be reached: the login's error names each entry of
the site's host list by scheme, host and port, the defaults filled in, and
leaves out a proxy and its credentials."""

from __future__ import annotations

import pytest

from velvona import _core

from transport_peers import free_port, login_refused

pytestmark = pytest.mark.skipif(not _core._ClientProbe.core_built(),
                                reason="the core library client is not built into velvona._core")

REFUSED = r"CommunicationError: TCP connection failure for fd \d+, error = Connection refused \(111\)$"


@pytest.mark.parametrize("hosts, shown, reason", [
    ("127.0.0.1:{0},tcp://localhost:{1}", "tcp://127.0.0.1:{0}, tcp://localhost:{1}", REFUSED),
    ("//127.0.0.1:{0}", "tcp://127.0.0.1:{0}", REFUSED),
    ("tcp://127.0.0.1:{0}%socks5://user:hidden-secret@127.0.0.1:{1}", "tcp://127.0.0.1:{0}",
     r"CommunicationError: "),
], ids=["list", "no_scheme", "through_a_proxy"])
def test_the_error_names_the_host_entries_tried(router, site_env, home, api_account, logs, capfd,
                                                hosts, shown, reason):
    closed = (free_port(), free_port())
    router.serve_site_config(router.site_config(host=hosts.format(*closed)))
    login_refused(api_account, logs, reason, shown.format(*closed))
    out, err = capfd.readouterr()
    assert "hidden-secret" not in out + err
