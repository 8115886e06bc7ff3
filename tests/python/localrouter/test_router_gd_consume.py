"""The router's queues for guaranteed consumers, spoken to by hand: bind
answers, numbered delivery, and acknowledgement ranges checked against what
was delivered."""

import pytest

from localrouter import dmf, gd_consume as gd

pytestmark = pytest.mark.asyncio


def bind_frame(queue: str, tag: int, window: int = 10) -> bytes:
    params = gd.pstr(gd.A_QUEUE, queue) + gd.p8(gd.A_WINDOW, window)
    return gd.build_adctl(gd.T_BIND, params, tag=tag)


def ack_frame(flow_id: int, *ranges: tuple[int, int]) -> bytes:
    params = gd.p32(gd.A_FLOW_ID, flow_id) + gd.p8(gd.A_WINDOW, 10)
    for first, last in ranges:
        params += dmf.full_param(0x80 | gd.A_ACK_RANGE, first.to_bytes(8, "big") + last.to_bytes(8, "big"))
    return gd.build_adctl(gd.T_CLIENT_ACK, params)


async def answer(client) -> tuple[int, int, dict]:
    msg = await client.next_message()
    assert msg.protocol == dmf.PROTO_ADCTRL
    _, mtype, params = gd.parse_adctl(msg.payload)
    return msg.response_code, mtype, params


async def test_a_bind_to_an_unknown_queue_is_refused_and_a_known_one_answered_with_its_flow(router, connect):
    router.call(router.router.gd.create_endpoint, "q")
    c = await connect()
    await c.send_raw(bind_frame("nowhere", 5))
    code, mtype, _ = await answer(c)
    assert (code, mtype) == (503, gd.T_BIND)
    await c.send_raw(bind_frame("q", 6))
    msg = await c.next_message()
    _, _, params = gd.parse_adctl(msg.payload)
    assert (msg.response_code, msg.corr_tag) == (200, 6)
    assert int.from_bytes(params[gd.A_FLOW_ID][0], "big") >= 1


async def test_messages_are_numbered_in_a_chain_and_ranges_beyond_the_delivered_are_errors(router, connect):
    ep = router.router.gd
    router.call(ep.create_endpoint, "q")
    c = await connect()
    await c.send_raw(bind_frame("q", 1))
    _, _, params = await answer(c)
    flow_id = int.from_bytes(params[gd.A_FLOW_ID][0], "big")
    router.call(ep.enqueue, "q", 3)
    chain = []
    for _ in range(3):
        m = await c.next_message()
        assert m.flags & gd.FLAG_ASSURED
        chain.append((int.from_bytes(m.params[dmf.P_AD_PREV_MSG_ID], "big"),
                      int.from_bytes(m.params[dmf.P_AD_MSG_ID], "big"), m.attachment))
    assert chain == [(0, 1, b"m1"), (1, 2, b"m2"), (2, 3, b"m3")]
    await c.send_raw(ack_frame(flow_id, (0, 2)))
    await c.send_raw(ack_frame(flow_id, (2, 5)))
    await c.keepalive()  # both acknowledgements were read before it
    st = router.call(ep.stats, "q")
    assert (st["acked"], st["reacks"]) == (3, 1)
    assert st["ack_errors"] == [(2, 5, 4)]
