"""The router's wire codec against byte layouts written out by hand."""

import importlib.util
import pathlib
import random

import msgpack
import pytest

from localrouter import dmf, packing, sdt, topics, websocket


def test_subscription_request_with_tag_is_laid_out_exactly():
    assert dmf.build_smp("a/b", add=True, tag=5) == bytes.fromhex(
        "038f0001 00000010 0000001a 23000005 800000000a0c 612f62 00".replace(" ", ""))


def test_unsubscribe_without_tag_is_laid_out_exactly():
    assert dmf.build_smp("a/b", add=False) == bytes.fromhex(
        "038f0001 0000000c 00000016 810000000a04 612f62 00".replace(" ", ""))


def test_keepalive_answer_is_the_keepalive_with_a_200_ok_response():
    [msg] = dmf.StreamParser().feed(dmf.KEEPALIVE_ANSWER)
    assert (msg.protocol, msg.response_code, msg.response_text) == (dmf.PROTO_KEEPALIVE, 200, "OK")
    [v2] = dmf.StreamParser().feed(dmf.KEEPALIVE_V2)
    assert (v2.version, v2.protocol, v2.header_len) == (2, dmf.PROTO_KEEPALIVE, 8)


def test_data_message_with_a_small_attachment_and_no_metadata():
    frame = dmf.build_data_message("t/x", b"0123456789", priority=4)
    assert frame[:4] == bytes.fromhex("038d00ff")
    hlen = int.from_bytes(frame[4:8], "big")
    assert int.from_bytes(frame[8:12], "big") == hlen + 10 == len(frame)
    assert frame[12:hlen] == bytes.fromhex("9806742f7800" "96042 20a".replace(" ", "") + "030304")


@pytest.mark.parametrize("size, element", [
    (255, "22ff"), (256, "230100"), (65535, "23ffff"), (65536, "2500010000")])
def test_contents_summary_uses_the_smallest_length(size, element):
    frame = dmf.build_data_message("t", bytes(size))
    assert bytes.fromhex("96" + f"{len(element) // 2 + 2:02x}" + element) in frame[:40]
    [msg] = dmf.StreamParser().feed(frame)
    assert len(msg.attachment) == size


def test_binary_metadata_with_only_user_properties():
    p_map = sdt.encode_map({"ct": "msgpack"})
    meta = dmf.encode_binary_meta(None, {"ct": "msgpack"}, reply=False)
    p = 4 + len(p_map)
    assert meta[:19] == (b"\x01\x00" + (p + 14).to_bytes(3, "big") + b"\x2f" + (p + 14).to_bytes(4, "big")
                         + b"\x18\x04\x80\x00\x2b" + (p + 5).to_bytes(4, "big"))
    assert meta[19:23] == b"\x1c\x04p\x00"


def test_reply_without_maps_still_carries_metadata_with_the_reply_bit():
    meta = dmf.encode_binary_meta(None, None, reply=True)
    assert meta == bytes.fromhex("0100 00000e 2f0000000e 18048080 2b00000005".replace(" ", ""))
    assert dmf.decode_binary_meta(meta) == ({}, {}, True)


def test_request_round_trips_through_the_parser():
    frame = dmf.build_data_message("api/v1/auth/usage", b"\xc0", user_props={"ct": "msgpack"},
                                   correlation_id="c7", reply_to="#P2P/r/me", dto=True)
    [msg] = dmf.StreamParser().feed(frame)
    assert (msg.topic, msg.attachment, msg.dto, msg.is_reply) == ("api/v1/auth/usage", b"\xc0", True, False)
    assert (msg.correlation_id, msg.reply_to, msg.user_props) == ("c7", "#P2P/r/me", {"ct": "msgpack"})


def test_parser_frames_messages_split_at_every_byte():
    frames = [dmf.build_data_message(f"t/{i}", bytes([i]) * (i * 37), user_props={"k": i}) for i in range(5)]
    stream = b"".join(frames) + dmf.KEEPALIVE_V3
    seed = random.randrange(1 << 32)
    rnd = random.Random(seed)
    p = dmf.StreamParser()
    got, pos = [], 0
    while pos < len(stream):
        n = rnd.randint(1, 9)
        got += p.feed(stream[pos:pos + n])
        pos += n
    assert [m.topic for m in got] == [f"t/{i}" for i in range(5)] + [None], f"seed {seed}"
    assert [m.user_props.get("k") for m in got[:5]] == list(range(5)), f"seed {seed}"


@pytest.mark.parametrize("type_byte, delivered", [(0x45, False), (0x05, True), (0xC5, True), (0x85, False)])
def test_unknown_parameter_drops_the_message_only_when_it_asks_to(type_byte, delivered):
    frame = dmf.frame(0x03, 0x8D, 0, 0xFF, bytes([type_byte, 3, 0]) + dmf.full_param(0x98, b"t\x00"), b"x")
    after = dmf.build_data_message("next", b"y")
    got = dmf.StreamParser().feed(frame + after)
    assert [m.topic for m in got] == (["t", "next"] if delivered else ["next"])


def _feed_then_next(params: bytes) -> tuple[list, dmf.StreamParser]:
    """Parses a message with the given parameters after a topic, then a plain one."""
    p = dmf.StreamParser()
    frame = dmf.frame(0x03, 0x8D, 0, 0xFF, dmf.full_param(0x98, b"u\x00") + params, b"pay")
    return p.feed(frame + dmf.build_data_message("next", b"y")), p


@pytest.mark.parametrize("param, delivered", [
    ("31 07", True),    # lightweight type 4, bits 6-7 00: ignored
    ("71 07", False),   # 01: drop
    ("b1 07", False),   # 10: drop
    ("f1 07", True),    # 11: ignored
    ("3f 07 07 07", True),
    ("7d 07", False),
])
def test_unknown_lightweight_parameter_follows_its_top_bits(param, delivered):
    got, p = _feed_then_next(bytes.fromhex(param))
    assert [m.topic for m in got] == (["u", "next"] if delivered else ["next"])
    assert (p.dropped, p.skipped) == (0 if delivered else 1, [])


@pytest.mark.parametrize("what, param, delivered", [
    ("unknown, bit 7 clear", "1f 06 20 ff 00 01", True),
    ("unknown, bit 7 set", "1f 06 a0 ff 00 01", False),
    ("known after an unknown to keep", "1f 0c 20 ff 00 01 30 2e 00 00 00 04", True),
    ("size code 7, outer parameter ignores", "1f 04 70 ff", True),
    ("size code 7, outer parameter drops", "5f 04 70 ff", False),
])
def test_unknown_extended_sub_parameter_drops_only_when_it_asks_to(what, param, delivered):
    got, p = _feed_then_next(bytes.fromhex(param))
    assert [m.topic for m in got] == (["u", "next"] if delivered else ["next"]), what
    assert p.dropped == (0 if delivered else 1), what


def test_extended_sub_parameters_are_recorded():
    got, _ = _feed_then_next(bytes.fromhex("1f 0c 30 2e 00 00 00 04 20 28 ab cd"))
    assert got[0].ext_params == {dmf.X_REDELIVERY_COUNT: b"\x00\x00\x00\x04", dmf.X_GSS_TOKEN: b"\xab\xcd"}


@pytest.mark.parametrize("what, param, reason", [
    ("priority without a value", "03 02", "bad priority parameter size 0"),
    ("deliver mode of 2 bytes", "90 04 01 01", "bad deliver mode parameter size 2"),
    ("attachment length of 5 bytes", "0c 07 00 00 00 00 01", "bad attachment length parameter size 5"),
    ("redelivery count of 2 bytes", "1f 06 20 2e 00 01", "bad redelivery count sub-parameter size 2"),
    ("sub-parameter past its group", "1f 05 20 2e 00", "extended sub-parameter runs past its group"),
    ("truncated summary element", "96 04 23 00", "bad contents summary element length 3"),
])
def test_parameter_of_a_wrong_size_skips_only_its_message(what, param, reason):
    got, p = _feed_then_next(bytes.fromhex(param))
    assert [m.topic for m in got] == ["next"], what
    assert p.skipped == [reason], what


def test_priority_takes_the_first_of_its_value_bytes():
    got, _ = _feed_then_next(bytes.fromhex("03 04 07 09"))
    assert got[0].priority == 7


@pytest.mark.parametrize("meta, reply", [
    (bytes.fromhex("02 00 00000e 2f0000000e 18048080 2b00000005"), False),  # unknown layout version
    (bytes.fromhex("0100 000013 2f00000013 18048080 2b0000000a 1c 04 71 00 00"), True),  # entry "q"
    (b"\x01", False),
], ids=["layout-version-2", "entry-named-q", "one-byte"])
def test_unreadable_metadata_is_delivered_with_its_message(meta, reply):
    summary = bytes([0x22, 2, 0x40 | ((len(meta) > 255) + 2), len(meta)])
    frame = dmf.frame(0x03, 0x8D, 0, 0xFF, dmf.full_param(0x98, b"u\x00") + dmf.full_param(0x96, summary),
                      b"hi" + meta)
    p = dmf.StreamParser()
    [msg] = p.feed(frame)
    assert (msg.topic, msg.attachment, msg.binary_meta, msg.is_reply) == ("u", b"hi", meta, reply)
    assert (msg.header_map, msg.user_props, p.skipped) == ({}, {}, [])
    assert msg.meta_error


def test_version_2_header_declares_its_length_in_words():
    frame = bytes.fromhex("020d000301000020") + bytes.fromhex("9804740000000000") + bytes(16)
    [msg] = dmf.StreamParser().feed(frame)
    assert (msg.version, msg.header_len, len(msg.raw), msg.topic) == (2, 12, 32, "t")


@pytest.mark.parametrize("head", [b"\x04" + bytes(11), b"\x03\x8d\x00\x01" + (8).to_bytes(4, "big") + bytes(4)])
def test_framing_errors_end_the_stream(head):
    with pytest.raises(dmf.DmfError):
        dmf.StreamParser().feed(head)


@pytest.mark.parametrize("n, head", [(252, 0x1C), (253, 0x1D)])
def test_string_field_length_width(n, head):
    field = sdt.encode_value("x" * n)
    assert field[0] == head
    assert len(field) == n + 1 + (2 if head == 0x1C else 3)


def test_structured_map_round_trip():
    value = {"s": "text", "i": -5, "b": True, "n": None, "d": 1.5, "raw": b"\x00\x01",
             "dest": sdt.Destination("#P2P/x"), "m": {"inner": [1, "two"]}}
    assert sdt.decode_map(sdt.encode_map(value)) == value


def test_login_response_carries_compression_and_message_sizes():
    answer = dmf.LoginAnswer("v", "d", "p", "vpn", "#P2P/r/c", "r", "v:r", {dmf.CAP_COMPRESSION},
                             0x04000000, 0)
    [msg] = dmf.StreamParser().feed(dmf.build_login_response(answer))
    res = dmf.parse_login_result(msg)
    bits, items = res.capabilities()
    assert (res.code, res.text, res.p2p_topic, res.text_param(dmf.CC_VPN)) == (200, "OK", "#P2P/r/c", "vpn")
    assert bits == {dmf.CAP_COMPRESSION}
    assert items == {dmf.CAPITEM_MAX_DIRECT_SIZE: 0x04000000, dmf.CAPITEM_MAX_GUARANTEED_SIZE: 0}


def test_login_request_credentials_are_base64_without_nul():
    frame = dmf.build_login_request(username="u", password="pw", vpn="v", client_name="c")
    [msg] = dmf.StreamParser().feed(frame)
    assert msg.params[dmf.P_USERNAME] == b"dQ==" and msg.params[dmf.P_PASSWORD] == b"cHc="
    req = dmf.parse_login_request(msg)
    assert (req.username, req.password, req.vpn, req.client_name) == ("u", "pw", "v", "c")


@pytest.mark.parametrize("subscription, topic, hit", [
    ("a/b/c", "a/b/c", True),
    ("a/b/c", "a/b", False),
    ("a/*/c", "a/x/c", True),
    ("a/*/c", "a/x/y/c", False),
    ("a/*", "a", False),
    ("a/>", "a/b", True),
    ("a/>", "a/b/c/d", True),
    ("a/>", "a", False),
    ("QUO/v1/STK/*/TSE/2330", "QUO/v1/STK/x/TSE/2330", True),
    ("TIC/v1/ab*/x", "TIC/v1/abc/x", True),
    ("TIC/v1/ab*/x", "TIC/v1/xbc/x", False),
    ("a/b*", "a/b", True),
    (">", "anything/at/all", True),
])
def test_wildcard_match_table(subscription, topic, hit):
    assert topics.matches(subscription, topic) is hit


def test_websocket_frame_headers():
    assert websocket.frame(bytes(125))[:2] == b"\x82\x7d"
    assert websocket.frame(bytes(126))[:4] == b"\x82\x7e\x00\x7e"
    assert websocket.frame(bytes(70000))[:10] == b"\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70"
    d = websocket.FrameDecoder()
    assert d.feed(b"\x02\x02ab") == b"ab" and d.feed(b"\x80\x01c") == b"c"
    with pytest.raises(websocket.WebSocketError):
        d.feed(b"\x89\x00")


def test_router_vocabulary_header_for_the_client_tests_is_current():
    """The client's tests hold their vocabulary and parser against this
    header; regenerate it with tests/python/localrouter/router_vocabulary.py."""
    spec = importlib.util.spec_from_file_location(
        "router_vocabulary", pathlib.Path(__file__).with_name("router_vocabulary.py"))
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    assert gen.TARGET.read_text() == gen.render()


@pytest.mark.parametrize("value", [
    "2330", "", "x" * 300_000, 0, -1, 2**64 - 1, 1.5, None, True, b"\x00\xff", [1, "a", [None]],
    {"status": {"status_code": 200, "detail": None}, "response": {}}])
def test_the_routers_kept_packer_packs_what_msgpack_packs_even_after_a_failed_pack(value):
    # The thread's Packer is kept from value to value: one it could not
    # pack must leave nothing behind in its buffer.
    with pytest.raises(TypeError):
        packing.packb({"ok": 1, "bad": object()})
    assert packing.packb(value) == msgpack.packb(value)
    assert packing.packb(value) == msgpack.packb(value)
