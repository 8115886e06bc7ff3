"""The router's transactions spoken to by hand: a commit delivers what the
transaction published and acknowledges what it consumed only when its
counts match what the router took and delivered; otherwise it fails and
rolls everything back (the end-to-end behaviour is driven by the C++
transacted-session tests)."""

import pytest

from localrouter import dmf, gd_consume as gdc, gd_publish as gdp, transactions as tx

pytestmark = pytest.mark.asyncio

V = 4


def ctl_frame(mtype: int, params: bytes, tag: int, protocol: int = dmf.PROTO_ADCTRL) -> bytes:
    # A commit or rollback passed through (protocol 19) is flagged as the
    # client flags it.
    byte0 = 0x13 if protocol == dmf.PROTO_TRANSACTION else 0x03
    return dmf.frame(byte0, protocol, 0x00, 0x01, dmf.corr_tag_param(tag), adctl_payload(mtype, params))


def adctl_payload(mtype: int, params: bytes) -> bytes:
    return tx.build_control(V, mtype, params)


def p(t: int, value: bytes) -> bytes:
    return tx._param(t, value)


def assured(flow_id: int, msg_id: int, topic: str, body: bytes) -> bytes:
    params = dmf.full_param(0x80 | dmf.P_TOPIC, topic.encode() + b"\x00")
    params += dmf.full_param(0x80 | dmf.P_CONTENTS, dmf._contents_element(dmf.CONTENT_ATTACHMENT << 4, len(body)))
    params += dmf.full_param(0x80 | dmf.P_DELIVER_MODE, b"\x01")
    params += dmf.full_param(0x80 | dmf.P_AD_MSG_ID, msg_id.to_bytes(8, "big"))
    params += dmf.full_param(dmf.P_AD_FLOW_ID, flow_id.to_bytes(4, "big"))
    return dmf.frame(0x03 | gdc.FLAG_ASSURED, dmf.PROTO_DATA, 0x00, 0xFF, params, body)


async def next_control(c, mtype: int, protocols=(dmf.PROTO_ADCTRL,)):
    """The next control message of type mtype on one of the protocols
    (acknowledgements are passed over)."""
    while True:
        msg = await c.next_message()
        if msg.protocol not in protocols:
            continue
        version, got, params = gdp.parse_ctl(msg.payload)
        if got == mtype:
            return msg, params


async def open_transaction(router, connect):
    """A client with an open transacted session that publishes and consumes
    "inq": (client, transacted session id, publisher flow id, consumer flow id)."""
    router.call(router.router.transactions.enable, 2, V)
    router.call(router.router.gdpub.grant, True, [2, V])
    router.call(router.router.gd.create_endpoint, "inq")
    router.call(router.router.gd.create_endpoint, "outq")
    c = await connect()
    await c.send_raw(ctl_frame(tx.AD_TYPE_TRANSACTION, p(tx.P_TX_MSG_TYPE, bytes([tx.TX_OPEN])), 1))
    msg, params = await next_control(c, tx.AD_TYPE_TRANSACTION)
    assert msg.response_code == 200
    sid = int.from_bytes(params[tx.P_TX_SESSION_ID], "big")
    await c.send_raw(ctl_frame(gdp.AD_OPEN_FLOW, p(gdp.A_LAST_MSG_ID_ACKED, bytes(8)) + p(gdp.A_LAST_MSG_ID_SENT, bytes(8))
                               + p(gdp.A_WINDOW_SIZE, b"\x10") + p(tx.P_TX_SESSION_ID, sid.to_bytes(4, "big")), 2))
    msg, params = await next_control(c, gdp.AD_OPEN_FLOW)
    assert msg.response_code == 200
    assert int.from_bytes(params[tx.P_TX_SESSION_ID], "big") == sid
    pub = int.from_bytes(params[gdp.A_FLOW_ID], "big")
    bind = gdc.pstr(gdc.A_QUEUE, "inq") + gdc.p8(gdc.A_WINDOW, 10) + gdc.p32(gdc.A_TX_SESSION_ID, sid)
    await c.send_raw(gdc.build_adctl(gdc.T_BIND, bind, tag=3))
    msg, params = await next_control(c, gdc.T_BIND)
    assert msg.response_code == 200
    sub = int.from_bytes(params[gdc.A_FLOW_ID], "big")
    return c, sid, pub, sub


def commit(sid: int, tag: int, pub: tuple[int, int, int] | None, flows: list[tuple[int, int, int, int]],
           protocol: int = dmf.PROTO_ADCTRL) -> bytes:
    params = p(tx.P_TX_MSG_TYPE, bytes([tx.TX_COMMIT])) + p(tx.P_TX_SESSION_ID, sid.to_bytes(4, "big"))
    if pub is not None:
        params += p(tx.P_PUB_NOTIFY, pub[0].to_bytes(4, "big") + pub[1].to_bytes(4, "big") + pub[2].to_bytes(8, "big"))
    if flows:
        params += p(tx.P_FLOW_ACKS, b"".join(f.to_bytes(4, "big") + lo.to_bytes(8, "big") + hi.to_bytes(8, "big")
                                             + n.to_bytes(4, "big") + hi.to_bytes(8, "big") + (10).to_bytes(4, "big")
                                             for f, lo, hi, n in flows))
    return ctl_frame(tx.AD_TYPE_TRANSACTION, params, tag, protocol)


# A commit or rollback is answered on the protocol it came on, unless the
# script moves the answers to assured-delivery control.
@pytest.mark.parametrize("request_protocol, answer_protocol, answered_on", [
    (dmf.PROTO_TRANSACTION, None, dmf.PROTO_TRANSACTION),
    (dmf.PROTO_ADCTRL, None, dmf.PROTO_ADCTRL),
    (dmf.PROTO_TRANSACTION, dmf.PROTO_ADCTRL, dmf.PROTO_ADCTRL),
])
async def test_a_commit_or_rollback_is_answered_on_the_protocol_asked(router, connect, request_protocol,
                                                                     answer_protocol, answered_on):
    c, sid, pub, sub = await open_transaction(router, connect)
    router.call(router.router.transactions.set_script, answer_protocol=answer_protocol)
    both = (dmf.PROTO_ADCTRL, dmf.PROTO_TRANSACTION)
    await c.send_raw(commit(sid, 9, None, [], request_protocol))
    msg, params = await next_control(c, tx.AD_TYPE_TRANSACTION, both)
    assert (msg.protocol, msg.response_code, msg.corr_tag, params[tx.P_TX_MSG_TYPE][0]) == \
        (answered_on, 200, 9, tx.R_COMMIT)
    rollback = p(tx.P_TX_MSG_TYPE, bytes([tx.TX_ROLLBACK])) + p(tx.P_TX_SESSION_ID, sid.to_bytes(4, "big"))
    await c.send_raw(ctl_frame(tx.AD_TYPE_TRANSACTION, rollback, 10, request_protocol))
    msg, params = await next_control(c, tx.AD_TYPE_TRANSACTION, both)
    assert (msg.protocol, msg.response_code, msg.corr_tag, params[tx.P_TX_MSG_TYPE][0]) == \
        (answered_on, 200, 10, tx.R_ROLLBACK)


# What the commit claims against what happened: two messages published on
# the transacted publisher and two delivered on the consumer flow.
@pytest.mark.parametrize("published, consumed, code", [
    (2, (1, 2, 2), 200),
    (1, (1, 2, 2), 503),  # one message fewer than the router took
    (3, (1, 2, 2), 503),  # one more
    (2, (1, 3, 3), 503),  # a message never delivered
    (2, (1, 2, 1), 503),  # one of the range left out of the count
])
async def test_a_commit_takes_effect_only_when_its_counts_match(router, connect, published, consumed, code):
    c, sid, pub, sub = await open_transaction(router, connect)
    for i in (1, 2):
        await c.send_raw(assured(pub, i, "gd/outq", f"out{i}".encode()))
    router.call(router.router.gd.enqueue, "inq", 2)
    got = []
    while len(got) < 2:
        msg = await c.next_message()
        if msg.protocol == dmf.PROTO_DATA:
            got.append(msg.attachment)
    assert got == [b"m1", b"m2"]
    lo, hi, n = consumed
    await c.send_raw(commit(sid, 9, (pub, published, published), [(sub, lo, hi, n)]))
    msg, params = await next_control(c, tx.AD_TYPE_TRANSACTION)
    assert (msg.response_code, params[tx.P_TX_MSG_TYPE][0]) == (code, tx.R_COMMIT)
    ts = router.call(router.router.transactions.state)[0]
    inq = router.call(router.router.gd.stats, "inq")
    if code == 200:
        assert ts["published"] == ["out1", "out2"] and not ts["dropped"]
        assert router.call(router.router.gd.stats, "outq")["count"] == 2
        assert inq["acked"] == 2
    else:
        assert msg.response_text == "Transaction Failure"
        assert ts["dropped"] == ["out1", "out2"] and not ts["published"]
        assert router.call(router.router.gd.stats, "outq")["count"] == 0
        assert inq["acked"] == 0
        # Rolled back: what the flow consumed comes again, redelivered.
        again = []
        while len(again) < 2:
            m = await c.next_message()
            if m.protocol == dmf.PROTO_DATA:
                again.append((m.attachment, dmf.P_REDELIVERED in m.params))
        assert again == [(b"m1", True), (b"m2", True)]
