"""Sessions against the running router over real TCP, compressed and plain."""

import asyncio
import socket
import zlib

import msgpack
import pytest

from localrouter import dmf
from localrouter.broker import deep_envelope
from localrouter.client import ClientError, reply_envelope

pytestmark = pytest.mark.asyncio


async def until(predicate, timeout=5.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


async def test_login_answers_with_inbox_capabilities_and_sizes(router, connect, compressed):
    c = await connect(compressed=compressed, client_name="me/1", inbox=False)
    res = c.login_result
    bits, items = res.capabilities()
    assert res.p2p_topic == "#P2P/localrouter/me/1"
    assert res.text_param(dmf.CC_VPN) == router.vpn
    assert dmf.CAP_COMPRESSION in bits
    assert items[dmf.CAPITEM_MAX_DIRECT_SIZE] == 0x04000000
    info = router.wait_for_session("me/1")
    assert (info["compressed"], info["username"], info["vpn"]) == (compressed, router.username, router.vpn)


async def test_compressed_port_speaks_raw_deflate_from_the_first_byte(router):
    reader, writer = await asyncio.open_connection(router.host, router.compressed_port)
    deflate = zlib.compressobj(5, zlib.DEFLATED, -13, 6)
    login = dmf.build_login_request(username=router.username, password=router.password, vpn=router.vpn,
                                    client_name="raw")
    writer.write(deflate.compress(login) + deflate.flush(zlib.Z_SYNC_FLUSH))
    data = await asyncio.wait_for(reader.read(65536), 5)
    [msg] = dmf.StreamParser().feed(zlib.decompressobj(-15).decompress(data))
    assert (msg.protocol, msg.response_code) == (dmf.PROTO_CLIENTCTL, 200)
    writer.close()


@pytest.mark.parametrize("user, password, vpn", [
    ("velvona", "wrong", None),
    ("nobody", None, None),
    (None, None, "other-vpn"),
    (None, "", None),
])
async def test_wrong_credentials_get_401_unauthorized(router, connect, user, password, vpn):
    c = await connect(login=False)
    res = await c.login(router.username if user is None else user,
                        router.password if password is None else password,
                        router.vpn if vpn is None else vpn)
    assert (res.code, res.text, res.params) == (401, "Unauthorized", {})
    assert not any(s["logged_in"] for s in router.sessions())


async def test_scripted_login_refusal_applies_to_the_next_login_only(router, connect):
    router.reject_logins(1, 503, "Message VPN Unavailable")
    c1 = await connect(login=False)
    assert (await c1.login(router.username, router.password, router.vpn)).code == 503
    c2 = await connect(login=False)
    assert (await c2.login(router.username, router.password, router.vpn)).code == 200


async def test_keepalive_is_answered_until_told_otherwise(router, connect):
    c = await connect()
    answer = await c.keepalive()
    assert (answer.raw, answer.response_code) == (dmf.KEEPALIVE_ANSWER, 200)
    router.keepalive_answers(False)
    with pytest.raises(asyncio.TimeoutError):
        await c.keepalive(timeout=0.3)
    assert router.wait_for_session()["keepalives"] == 2


async def test_subscribe_confirms_and_only_matching_topics_arrive(router, connect, compressed):
    c = await connect(compressed=compressed)
    assert await c.subscribe("TIC/v1/STK/*/TSE/2330") == (200, "OK")
    assert await c.subscribe("QUO/v2/>") == (200, "OK")
    assert router.publish("TIC/v1/STK/x/TSE/2330", {"close": 1}) == 1
    assert router.publish("TIC/v1/STK/x/TSE/2317", {"close": 2}) == 0
    assert router.publish("QUO/v2/FOP/TXF", {"close": 3}) == 1
    got = [await c.next_message(), await c.next_message()]
    assert [m.topic for m in got] == ["TIC/v1/STK/x/TSE/2330", "QUO/v2/FOP/TXF"]
    assert [msgpack.unpackb(m.attachment) for m in got] == [{"close": 1}, {"close": 3}]
    assert all(m.user_props == {"ct": "msgpack"} and not m.is_reply for m in got)
    assert await c.unsubscribe("QUO/v2/>") == (200, "OK")
    assert router.publish("QUO/v2/FOP/TXF", {}) == 0


@pytest.mark.parametrize("request_topic, answer", [
    ("a/b/c", (403, "Subscription ACL Denied")),
    ("a//c", (400, "Subscription Parse Error")),
])
async def test_refused_subscriptions(router, connect, request_topic, answer):
    router.reject_subscription("a/b/>")
    c = await connect()
    assert await c.subscribe(request_topic) == answer
    assert await c.subscribe("a/x/c") == (200, "OK")
    assert await c.unsubscribe("never/subscribed") == (400, "Subscription Not Found")


async def test_untagged_subscription_is_answered_only_on_failure(router, connect):
    router.reject_subscription("bad/topic", count=1)
    c = await connect()
    await c.send_raw(dmf.build_smp("good/topic", add=True))
    await c.send_raw(dmf.build_smp("bad/topic", add=True))
    answer = await c._next_control(5)
    assert (answer.response_code, answer.corr_tag) == (403, None)
    assert dmf.parse_smp(dmf.Message(b"", 3, 15, 0, 0, 0, attachment=answer.attachment)).topic == "bad/topic"
    assert router.wait_for_session()["subscriptions"][-1] == "good/topic"


async def test_publish_fans_out_and_deliver_to_one_picks_one(router, connect):
    subs = [await connect(), await connect(compressed=False)]
    for s in subs:
        await s.subscribe("fan/>")
    pub = await connect()
    await pub.publish("fan/out", b"hello", user_props={"ct": "text"})
    got = [await s.next_message() for s in subs]
    assert [(m.topic, m.attachment, m.user_props) for m in got] == [("fan/out", b"hello", {"ct": "text"})] * 2
    await pub.publish("fan/one", b"x", dto=True)
    await until(lambda: sum(s.messages.qsize() for s in subs) >= 1)
    await asyncio.sleep(0.2)
    assert sum(s.messages.qsize() for s in subs) == 1


async def test_requests_and_replies_are_correlated(router, connect, compressed):
    c = await connect(compressed=compressed)
    replies = await asyncio.gather(*[c.request("api/v1/no/such", {"token": "t", "i": i}) for i in range(5)])
    for i, r in enumerate(replies):
        assert r.is_reply and r.correlation_id == f"c{i}"
        assert r.topic == c.p2p_topic and r.user_props == {"ct": "msgpack"}
        assert reply_envelope(r)["status"] == {"status_code": 404, "detail": "Unknown topic api/v1/no/such"}
    assert [q.correlation_id for q in router.requests()] == [f"c{i}" for i in range(5)]
    assert router.requests()[0].payload == {"token": "t", "i": 0}


async def test_inbox_messages_reach_their_session_as_non_replies(router, connect):
    c = await connect(client_name="trader")
    topic = router.publish_order_event("SORDER", {"order": {"id": "1"}})
    msg = await c.next_message()
    assert topic == msg.topic == c.p2p_topic + "/SORDER"
    assert not msg.is_reply and msg.reply_to is None
    assert msgpack.unpackb(msg.attachment) == {"order": {"id": "1"}}


async def test_newer_session_with_the_same_client_name_replaces_the_older(router, connect):
    old = await connect(client_name="same")
    await connect(client_name="same")
    await asyncio.wait_for(old.closed.wait(), 5)
    assert [s["client_name"] for s in router.sessions() if s["logged_in"]] == ["same"]


async def test_client_update_renames_the_session_and_its_inbox(router, connect):
    c = await connect(client_name="before")
    res = await c.rename("after")
    assert (res.code, res.text) == (200, "OK")
    assert (res.p2p_topic, res.text_param(dmf.CC_VROUTER_NAME)) == ("#P2P/localrouter/after", "v:localrouter")
    assert router.wait_for_session("after")["p2p_topic"] == "#P2P/localrouter/after"
    assert ("client_update", router.wait_for_session("after")["id"], "before", "after", 200) in router.events()
    assert await c.subscribe_inbox() == (200, "OK")
    topic = router.publish_order_event("SORDER", {"order": {"id": "1"}}, client_name="after")
    assert (await c.next_message()).topic == topic == "#P2P/localrouter/after/SORDER"
    reply = await c.request("api/v1/auth/usage", {"token": "t"})
    assert reply.is_reply


@pytest.mark.parametrize("script, answer", [
    (None, (403, "Client Name Already In Use")),  # another session holds the name
    ({"code": 503, "text": "Service Unavailable"}, (503, "Service Unavailable")),
    ({"code": 0}, None),  # never answered
])
async def test_refused_client_update_keeps_the_name(router, connect, script, answer):
    await connect(client_name="taken")
    c = await connect(client_name="mine")
    if script is not None:
        router.reject_client_updates(**script)
    if answer is None:
        # Answers keep the order of the requests: the subscription's comes
        # first when the update gets none.
        await c.send_raw(dmf.build_client_update("taken"))
        await c.send_raw(dmf.build_smp("after/silence", True, 7))
        msg = await c._next_control(5)
        assert (msg.protocol, msg.corr_tag) == (dmf.PROTO_SMP, 7)
    else:
        res = await c.rename("taken")
        assert (res.code, res.text) == answer
    assert sorted(s["client_name"] for s in router.sessions()) == ["mine", "taken"]
    assert router.wait_for_session("mine")["p2p_topic"] == "#P2P/localrouter/mine"


async def test_client_update_before_login_is_not_expected(router, connect):
    c = await connect(login=False)
    await c.send_raw(dmf.build_client_update("early"))
    msg = await c._next_control(5)
    assert (msg.protocol, msg.response_code, msg.response_text) == (dmf.PROTO_CLIENTCTL, 400, "Message Not Expected")


async def test_data_before_login_closes_the_connection(router, connect):
    c = await connect(login=False)
    await c.publish("a/b", b"x")
    await asyncio.wait_for(c.closed.wait(), 5)


class TestReplyFaults:
    async def test_delayed_reply_arrives_late(self, router, connect):
        router.script_reply("api/v1/auth/usage", delay=0.5)
        c = await connect()
        with pytest.raises(asyncio.TimeoutError):
            await c.request("api/v1/auth/usage", None, timeout=0.2)
        await until(lambda: c.unmatched_replies)
        [late] = c.unmatched_replies
        assert late.correlation_id == "c0"

    async def test_dropped_request_is_never_answered(self, router, connect):
        router.script_reply(drop=True)
        c = await connect()
        with pytest.raises(asyncio.TimeoutError):
            await c.request("api/v1/auth/usage", None, timeout=0.3)
        assert len(router.requests("api/v1/auth/usage")) == 1
        # The script was used up: the next request is answered.
        assert reply_envelope(await c.request("api/v1/auth/usage", None))["status"]["status_code"] == 401

    @pytest.mark.parametrize("fault, attachment", [
        ({"status": 503, "detail": "maintenance"},
         {"status": {"status_code": 503, "detail": "maintenance"}, "response": {"detail": "maintenance"}}),
        ({"status": 500, "detail": ["a", 1], "response": None},
         {"status": {"status_code": 500, "detail": ["a", 1]}, "response": None}),
        ({"raw": b""}, None),
        ({"raw": b"\xc1"}, b"\xc1"),
        ({"raw": deep_envelope(1100)}, deep_envelope(1100)),
    ])
    async def test_scripted_answers(self, router, connect, fault, attachment):
        router.script_reply("api/v1/auth/usage", **fault)
        c = await connect()
        r = await c.request("api/v1/auth/usage", None)
        if attachment is None:
            assert r.attachment == b""
        elif isinstance(attachment, bytes):
            assert r.attachment == attachment
        else:
            assert reply_envelope(r) == attachment

    async def test_duplicate_and_foreign_correlation_ids(self, router, connect):
        router.script_reply(duplicate=True)
        router.script_reply(correlation_id="c999")
        c = await connect()
        await c.request("api/v1/auth/usage", None)
        with pytest.raises(asyncio.TimeoutError):
            await c.request("api/v1/auth/usage", None, timeout=0.3)
        assert [m.correlation_id for m in c.unmatched_replies] == ["c0", "c999"]


    async def test_answer_without_the_reply_flag_arrives_as_a_plain_message(self, router, connect):
        router.script_reply(not_reply=True)
        c = await connect()
        with pytest.raises(asyncio.TimeoutError):
            await c.request("api/v1/auth/usage", None, timeout=0.3)
        msg = await c.next_message()
        assert (msg.is_reply, msg.correlation_id, msg.topic) == (False, "c0", c.p2p_topic)


class TestConnectionFaults:
    async def test_close_session_drops_the_connection(self, router, connect):
        c = await connect(client_name="victim")
        router.close_session("victim")
        await asyncio.wait_for(c.closed.wait(), 5)

    async def test_stalled_router_holds_answers_until_resumed(self, router, connect):
        c = await connect()
        router.stall()
        await c.send_raw(dmf.KEEPALIVE_V3)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.keepalives.get(), 0.3)
        router.resume()
        assert (await asyncio.wait_for(c.keepalives.get(), 5)).raw == dmf.KEEPALIVE_ANSWER

    async def test_stalled_router_soon_stops_taking_bytes_and_reads_them_all_once_resumed(self, router, connect):
        # Tests of clients under back-pressure need the socket to fill: the
        # stalled router must not go on pulling bytes into buffers of its own.
        c = await connect(compressed=False)
        c.writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1024)
        router.keepalive_answers(False)
        router.stall()
        batch = dmf.KEEPALIVE_V3 * 1365  # 16 KiB of whole frames
        transport = c.writer.transport
        frames = settled = 0
        while settled < 2 and frames * len(dmf.KEEPALIVE_V3) < 4 << 20:
            if transport.get_write_buffer_size() == 0:
                c.writer.write(batch)
                frames += 1365
                settled = 0
            else:
                await asyncio.sleep(0.05)
                settled += transport.get_write_buffer_size() > 0
        taken = frames * len(dmf.KEEPALIVE_V3) - transport.get_write_buffer_size()
        router.resume()  # first: the client's close would wait on a stalled router
        assert taken < 256 << 10, f"{taken} bytes taken by a stalled router"
        # Polled from this loop, which must keep running to flush what the
        # client still holds.
        read = 0
        for _ in range(500):
            read = router.sessions()[-1]["keepalives"]
            if read == frames:
                break
            await asyncio.sleep(0.02)
        assert read == frames

    async def test_frames_split_into_pieces_still_parse(self, router, connect, compressed):
        c = await connect(compressed=compressed)
        await c.subscribe("split/>")
        router.split_frames(3, frames=1)
        router.publish("split/me", b"x" * 40)
        assert (await c.next_message()).attachment == b"x" * 40

    async def test_close_mid_frame_leaves_a_partial_frame(self, router, connect):
        c = await connect(compressed=False)
        await c.subscribe("cut/>")
        router.close_mid_frame(7)
        router.publish("cut/here", b"payload")
        await asyncio.wait_for(c.closed.wait(), 5)
        assert c.messages.empty()
        assert len(c.parser._buf) == 7

    # The client publishes to its own subscription: frame 0 is its publish
    # (read by the router), frame 1 the delivery back (written by it).
    @pytest.mark.parametrize("n, side, routed", [(0, "in", False), (1, "out", True)])
    async def test_fail_frame_counts_the_frames_of_both_directions(self, router, connect, n, side, routed):
        c = await connect(compressed=False, client_name="ff/1")
        await c.subscribe("ff/>")
        sid = router.wait_for_session("ff/1")["id"]
        router.fail_frame(n, "ff/1")
        await c.publish("ff/x", b"payload")
        await asyncio.wait_for(c.closed.wait(), 5)
        assert c.messages.empty()
        events = router.events()
        assert ("fault", sid, side) in events
        assert any(e[0] == "data" and e[2] == "ff/x" for e in events) == routed
        assert router.faults_fired() == 1



@pytest.mark.parametrize("setup, topic, answer", [
    (lambda r: r.reject_publish("api/v1/order/>"), "api/v1/order/place_order", (403, "Publish ACL Denied")),
    (lambda r: r.set_max_direct_size(100), "big/one", (400, "Document Is Too Large")),
])
async def test_refused_publishes_are_answered_on_the_data_protocol(router, connect, setup, topic, answer):
    setup(router)
    c = await connect()
    await c.publish(topic, bytes(200))
    msg = await c.next_message()
    assert (msg.protocol, msg.response_code, msg.response_text, msg.topic) == (dmf.PROTO_DATA, *answer, topic)
    assert router.requests() == []


async def test_unanswered_subscription_is_not_applied(router, connect):
    router.reject_subscription("quiet/>", code=0)
    c = await connect()
    with pytest.raises(asyncio.TimeoutError):
        await c.subscribe("quiet/topic", timeout=0.3)
    assert "quiet/topic" not in router.wait_for_session()["subscriptions"]


async def test_subscription_answer_under_a_scripted_tag_is_applied_once(router, connect):
    router.answer_subscription_with_tag("tagged/>", 0xABCDE)
    c = await connect()
    tag = next(c._tags)
    await c.send_raw(dmf.build_smp("tagged/a", True, tag))
    answer = await c._next_control(5)
    assert (answer.protocol, answer.response_code, answer.corr_tag) == (dmf.PROTO_SMP, 200, 0xABCDE)
    assert "tagged/a" in router.wait_for_session()["subscriptions"]
    assert await c.subscribe("tagged/b") == (200, "OK")


@pytest.mark.parametrize("skip", [0, 1, 2])
async def test_fault_on_the_nth_frame_of_a_new_session(router, connect, skip):
    # Frames the router writes to a new session: login answer, inbox
    # subscription answer, keep-alive answer.
    router.fault_next_sessions({"close_after": 0, "skip": skip})
    c = await connect(login=False)
    steps = [lambda: c.login(router.username, router.password, router.vpn),
             c.subscribe_inbox, c.keepalive]
    for step in steps[:skip]:
        await step()
    with pytest.raises(ClientError, match="connection closed"):
        await steps[skip]()
    assert c.closed.is_set()


async def test_inbox_of_a_client_name_that_extends_another_goes_to_the_longer(router, connect):
    short = await connect(client_name="desk")
    long = await connect(client_name="desk/2")
    router.publish_inbox("SORDER", {"n": 1}, client_name="desk/2")
    assert (await long.next_message()).topic == "#P2P/localrouter/desk/2/SORDER"
    router.publish_inbox("SORDER", {"n": 2}, client_name="desk")
    assert (await short.next_message()).topic == "#P2P/localrouter/desk/SORDER"
    assert long.messages.empty()


async def test_publish_many_keeps_the_order(router, connect, compressed):
    c = await connect(compressed=compressed)
    await c.subscribe("QUO/v1/>")
    assert router.publish_many([(f"QUO/v1/STK/{i % 3}", {"i": i}) for i in range(300)]) == 300
    got = [msgpack.unpackb((await c.next_message()).attachment)["i"] for _ in range(300)]
    assert got == list(range(300))


async def test_anomalies_record_what_a_client_got_wrong(router, connect):
    c = await connect()
    await c.request("api/v1/auth/usage", None)
    assert router.anomalies() == []
    await c.send_raw(dmf.build_data_message("api/v1/auth/usage", b"", correlation_id="x", reply_to=c.p2p_topic))
    await c.send_raw(dmf.frame(0x03, 0x8D, 0, 0xFF, b"\x98\x01", b""))
    await c.keepalive()
    sid = router.wait_for_session()["id"]
    assert sorted(router.anomalies()) == sorted([
        ("request_anomaly", sid, "api/v1/auth/usage", "not Deliver-To-One"),
        ("request_anomaly", sid, "api/v1/auth/usage", "user property ct is None"),
        ("request_anomaly", sid, "api/v1/auth/usage", "empty attachment"),
        ("malformed", sid, "bad parameter size 1 for parameter 24"),
    ])
