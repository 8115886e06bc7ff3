"""The control payload codec of the router's guaranteed publishing, in both
header forms (the end-to-end behaviour is driven by the C++ session tests)."""

import pytest

from localrouter import dmf, gd_publish as gd


@pytest.mark.parametrize("version, expected", [
    # Versions 1-2: the length is in words and the payload is padded to them.
    (2, bytes([2, 0x30, 0x03]) + bytes([6, 6, 0, 0, 0, 9]) + bytes([53, 2, 0])),
    (3, bytes([3, 3]) + (14).to_bytes(4, "big") + bytes([6, 6, 0, 0, 0, 9]) + bytes([53, 2])),
    (4, bytes([4, 3]) + (14).to_bytes(4, "big") + bytes([6, 6, 0, 0, 0, 9]) + bytes([53, 2])),
])
def test_acknowledgement_payload_in_each_header_form(version, expected):
    params = [(gd.A_FLOW_ID, (9).to_bytes(4, "big")), (gd.A_RETRANSMIT_REQUEST, b"")]
    payload = gd.build_ctl(version, gd.AD_CLIENT_ACK, params)
    assert payload == expected
    assert gd.parse_ctl(payload) == (version, gd.AD_CLIENT_ACK, dict(params))


@pytest.mark.parametrize("payload, why", [
    (bytes([3, 0]) + (7).to_bytes(4, "big"), "control length 7 for 6 bytes"),
    (bytes([3, 0]) + (9).to_bytes(4, "big") + bytes([6, 9, 0]), "control parameter 6 of size 9"),
    (bytes([2, 0]), "control payload of 2 bytes"),
])
def test_malformed_payloads_are_refused(payload, why):
    with pytest.raises(dmf.SkipMessage, match=why):
        gd.parse_ctl(payload)
