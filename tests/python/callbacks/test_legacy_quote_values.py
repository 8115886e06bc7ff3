"""Legacy quotes carry the values the router sent: unsigned 64-bit values
of 2^63 and above stay positive, an empty byte array is an empty list."""

from __future__ import annotations

import pytest

from callback_drivers import wait_until
from subscribe_helpers import STOCK, TICK_STK


@pytest.mark.parametrize("fields, expected", [
    ({"u": 2**64 - 1, "h": 2**63, "s": 2**63 - 1}, {"u": 2**64 - 1, "h": 2**63, "s": 2**63 - 1}),
    ({"e": b"", "b": b"\x00\xff", "t": "text"}, {"e": [], "b": [0, 255], "t": "text"}),
], ids=["unsigned-64", "byte-arrays"])
def test_a_legacy_quote_holds_what_the_router_sent(client, router, logs, fields, expected):
    from localrouter import sdt
    got = []
    client.call(lambda: client.api.set_on_quote_callback(client.cb(lambda t, m: got.append(m))))
    client.subscribe(STOCK, "tick")
    assert router.publish(TICK_STK, sdt.encode_map(fields), ct=None) == 1
    wait_until(lambda: got, what="the legacy quote")
    assert got == [expected]
    assert [m for lvl, _, m in logs() if lvl == "WARN"] == []
    client.logout()
