// Assured-delivery control builders (publisher handshake, flow bind and
// unbind, acknowledgements) and transaction control builders.
//
// Each message is a DMF header of protocol 9 (version 3, or version 2
// padded to whole words, by the session's header indicator) followed by a
// control payload: version 3-4 header {version, type, 32-bit length} or
// version 1-2 header {version, type << 4 | words >> 8, words} with the
// payload zero-padded to whole words.
#include "mqClientDmfAdCtl.h"

#include <cstring>

#include "mqClientDmfAdCtlParam.h"
#include "mqClientDmfParam.h"

#include "mqClientInt.h"
#include "mqClientMsg.h"

namespace {

// Cursor that writes one message front to back into a caller-owned buffer. The order of calls is
// fixed: the constructor, then tag, response or topic for the DMF header, then endDmfHeader,
// ctlHeader, the control parameters and finish. Lengths come before the data they count, so they
// start as placeholders and are patched once the sizes are known. The writers do not check the
// room left; each builder's caller must bring a large enough buffer.
struct Ctl {
  // Empty tag type that selects the constructor which leaves the bytes already in the buffer
  // alone.
  struct Reopen {};
  char *buf;
  uint32_t pos = 0;
  // Layout of the DMF header. It is independent of version, which picks the layout of the control
  // payload, so either header can carry either payload.
  bool v3hdr = true;
  uint8_t version = 2;
  // Offset of the control header, set by endDmfHeader. finish measures the payload from here and
  // patches the length relative to it.
  uint32_t ctlStart = 0;

  Ctl(char *b, const _mqClient_dmfSession_t *s, uint8_t proto = _MQCLIENT_DMF_PROTO_ADCTRL, uint8_t b0flags = 0,
      bool forceV3 = false)
      : buf(b) {
    // forceV3 overrides the session's capability for a message that must carry the version 3
    // header.
    v3hdr = forceV3 || s->capabilities[_MQCLIENT_CAP_DMF_V3_HEADER];
    version = s->adCtrlVersion;
    if (v3hdr) {
      // b0flags reaches the wire in this branch alone; the version 2 header ignores it.
      buf[0] = (char)(0x03 | b0flags);
      buf[1] = (char)proto;
      buf[2] = 0;
      buf[3] = 1;
      // Bytes 4-7 will hold the header length and bytes 8-11 the total length, both in bytes.
      // endDmfHeader fills the first and finish the second.
      memset(buf + 4, 0, 8);
      pos = 12;
    } else {
      buf[0] = 0x02;
      buf[1] = (char)proto;
      // Bytes 2-3 take the header length in words from endDmfHeader; bytes 5-7 take the 24-bit
      // total length from finish.
      buf[2] = 0;
      buf[3] = 0;
      buf[4] = 1;
      buf[5] = buf[6] = buf[7] = 0;
      pos = 8;
    }
  }
  // Continues a message written earlier (the acknowledgement's finish).
  Ctl(Reopen, char *b, const _mqClient_dmfSession_t *s, uint32_t p, uint32_t ctl, bool v3)
      : buf(b), pos(p), v3hdr(v3), version(s->adCtrlVersion), ctlStart(ctl) {}
  void put8(uint8_t v) { buf[pos++] = (char)v; }
  void put32(uint32_t v) {
    _mqClient_put32(buf + pos, v);
    pos += 4;
  }
  void put64(uint64_t v) {
    _mqClient_put64(buf + pos, v);
    pos += 8;
  }
  // Takes four bytes: one lead byte without a separate length byte, then 24 bits of value. Tags
  // must therefore stay within 0xFFFFFF.
  void tag(uint32_t t) {
    put8(dmfLightByte(DmfLightParam::CorrelationTag, 3));
    _mqClient_put24(buf + pos, t);
    pos += 3;
  }
  // The length byte counts the type, itself, the four code bytes and the text, which goes without
  // a terminator: "OK" gives 2 + 6 = 8. One length byte limits the text to 249 characters.
  void response(uint32_t code, const char *text) {
    uint32_t n = (uint32_t)strlen(text);
    put8(_mqClient_dmf_paramByte(DmfParam::Response));
    put8((uint8_t)(n + 6));
    put32(code);
    memcpy(buf + pos, text, n);
    pos += n;
  }
  // Unlike response, the terminating zero is written and counted. "#P2P/ADCTRLPASSTHRU" has 19
  // characters, so n is 20 and the length byte 22.
  void topic(const char *t) {
    uint32_t n = (uint32_t)strlen(t) + 1;
    put8(_mqClient_dmf_paramByte(DmfParam::Topic));
    put8((uint8_t)(n + 2));
    memcpy(buf + pos, t, n);
    pos += n;
  }
  // Closes the DMF header and marks where the control payload begins. Tag, response and topic must
  // be written before this, as the header length is fixed here.
  void endDmfHeader() {
    if (v3hdr) {
      _mqClient_put32(buf + 4, pos);
    } else {
      while (pos % 4) put8(0);
      uint32_t words = pos / 4;
      // The length is 12 bits of words, split over the low nibble of byte 2 and byte 3. With a tag
      // the header is 8 + 4 = 12 bytes, stored as 3.
      buf[2] = (char)((words >> 8) & 0x0F);
      buf[3] = (char)words;
    }
    ctlStart = pos;
  }
  // Writes the control header with a zero length for finish to fill: six bytes from version 3 on,
  // three bytes below it. In the short form the type sits in the high nibble because the low
  // nibble later takes the top length bits.
  void ctlHeader(AdMsgType msgType) {
    uint8_t type = (uint8_t)msgType;
    if (version >= 3) {
      put8(version);
      put8(type);
      put32(0);
    } else {
      put8(version);
      put8((uint8_t)(type << 4));
      put8(0);
    }
  }
  // Parameter header for a value of n bytes.
  void param(AdParam type, uint32_t n) {
    put8(_mqClient_dmf_adParamByte(type));
    // The length includes the parameter header itself. A value of 253 bytes still fits the short
    // form as 255; one of 254 bytes writes a zero byte as the marker, then 254 + 6 = 260 in 32
    // bits, the 6 being type, marker and length field.
    if (n + 2 <= 255) {
      put8((uint8_t)(n + 2));
    } else {
      put8(0);
      put32(n + 6);
    }
  }
  void p8(AdParam type, uint8_t v) {
    param(type, 1);
    put8(v);
  }
  void p32(AdParam type, uint32_t v) {
    param(type, 4);
    put32(v);
  }
  void p64(AdParam type, uint64_t v) {
    param(type, 8);
    put64(v);
  }
  // Cuts the string to maxLen bytes and then adds a terminating zero that maxLen does not include.
  // With maxLen 0 the parameter is still written, holding just the terminator.
  void pstr(AdParam type, const std::string &s, uint32_t maxLen = 0xFFFFFF) {
    uint32_t n = (uint32_t)s.size() < maxLen ? (uint32_t)s.size() : maxLen;
    param(type, n + 1);
    memcpy(buf + pos, s.data(), n);
    pos += n;
    put8(0);
  }
  // The parameter's presence is its whole message; its length byte is 2.
  void pempty(AdParam type) { param(type, 0); }
  // Patches the open lengths and returns the message size. The control payload comes first because
  // its padding moves pos, and the total length must include that padding.
  uint32_t finish() {
    if (version < 3) {
      while ((pos - ctlStart) % 4) put8(0);
      uint32_t words = (pos - ctlStart) / 4;
      // Keeps the type nibble and adds length bits 8-11 beside it. A version 2 payload of 3 header
      // bytes and one 32-bit parameter is 9 bytes, padded to 12 and stored as 3 words.
      buf[ctlStart + 1] = (char)((buf[ctlStart + 1] & 0xF0) | ((words >> 8) & 0x0F));
      buf[ctlStart + 2] = (char)words;
    } else {
      _mqClient_put32(buf + ctlStart + 2, pos - ctlStart);
    }
    if (v3hdr)
      _mqClient_put32(buf + 8, pos);
    else
      _mqClient_put24(buf + 5, pos);
    return pos;
  }
};

}  // namespace

// Tells the peer where the publisher flow stands, so both sides can agree on the ids sent and
// acknowledged. size_p is output here; the buffer size is not passed in, so the caller must allow
// for the full flow name.
void _mqClient_dmf_buildPubHandshake(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                     const _mqClient_dmfPubFlowState_t *flow) {
  uint64_t sent = flow->isInit ? 0 : flow->lastMsgIdSent;
  // Outside the pending case the acknowledged id is one below the slot's: sent 10 with slot id 7
  // gives 6. The sent == 0 test yields 0 instead of letting the subtraction wrap on a slot id of
  // 0.
  uint64_t acked = (flow->ackSlotPending || sent == 0) ? sent : flow->ackSlotMsgId - 1;
  // Without the windowed-ack property the window offered is 1, whatever the flow is configured
  // for.
  uint32_t window = s->props.adPubRouterWindowedAck ? flow->windowSize : 1;
  Ctl c(buf, s);
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::PubFlowOpen);
  c.p64(AdParam::LastMsgIdAcked, acked);
  c.p64(AdParam::LastMsgIdSent, sent);
  c.p8(AdParam::WindowSize, (uint8_t)window);
  c.pstr(AdParam::FlowName, flow->flowName);
  *size_p = c.finish();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Sending Publisher Handshake, last msgId Sent = %lld, last AckRx = %lld, window = "
               "%d on session '%s'",
               (long long)sent, (long long)acked, (int)window, s->name.c_str());
}

// Answers a handshake with the same control type. The tag and the 200 response belong to the DMF
// header, so they precede endDmfHeader; the tag is left out when the request had none to echo.
void _mqClient_dmf_buildAdHandshakeResponse(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                            bool hasCorrTag, uint32_t corrTag,
                                            uint32_t pubWindowSize) {
  Ctl c(buf, s);
  if (hasCorrTag) c.tag(corrTag);
  c.response(200, "OK");
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::PubFlowOpen);
  c.p64(AdParam::LastMsgIdAcked, 0);
  c.p8(AdParam::WindowSize, (uint8_t)pubWindowSize);
  *size_p = c.finish();
}

// Optional settings are left out when unset, so their absence is itself meaningful to the
// receiver. On -1 neither the buffer nor size_p has been touched.
int _mqClient_dmf_buildFlowBind(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                const _mqClient_dmfFlowBind_t *f) {
  // Saved now because size_p is overwritten with the message length at the end, and left() needs
  // the original size throughout.
  uint32_t room = *size_p;
  if (room < f->endpointName.size() + 16) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Buffer of length %d, not large enough for AD Bind Request",
                 (int)room);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Flow Bind to %s (window = %d), lastMsgIdRx %llx, flow_p '%p', session %s",
               f->endpointName.c_str(), (int)f->windowSize, (unsigned long long)f->lastMsgIdRx,
               (const void *)f, s->name.c_str());
  Ctl c(buf, s);
  c.tag(f->correlationTag);
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::FlowBind);
  // Strings are cut to what the buffer can still take, leaving room for
  // the fixed-size parameters that follow.
  auto left = [&](void) -> uint32_t {
    uint32_t reserve = 160;
    // Evaluated afresh for each string, since pos has moved. With room 512 and pos 50 a string may
    // take 302 bytes. The comparison comes before the subtraction so that the unsigned result
    // cannot wrap; when nothing is left the string is cut to empty.
    return c.pos + reserve < room ? room - c.pos - reserve : 0;
  };
  if (f->queue) {
    c.pstr(AdParam::QueueName, f->endpointName, left());
  } else {
    c.pstr(AdParam::TopicEndpointName, f->endpointName, left());
    if (!f->subscriptionTopic.empty()) c.pstr(AdParam::TopicEndpointSubscription, f->subscriptionTopic, left());
  }
  c.p8(AdParam::WindowSize, (uint8_t)f->windowSize);
  c.p8(AdParam::EndpointDurability, f->durable ? 1 : 2);
  if (!f->flowName.empty()) c.pstr(AdParam::FlowName, f->flowName, left());
  // Zero stands for nothing received yet, and the parameter is then omitted.
  if (f->lastMsgIdRx) c.p64(AdParam::LastMsgIdRcvd, f->lastMsgIdRx);
  if (f->optNoLocal) c.p8(AdParam::FlowOptionNoLocal, 2);
  if (f->optFlag31) c.pempty(AdParam::FlowOptionEmpty);
  if (f->optActiveFlow) c.p8(AdParam::FlowOptionActiveFlow, 1);
  if (!f->selector.empty()) c.pstr(AdParam::Selector, f->selector, left());
  if (f->hasEndpointErrorId) c.p64(AdParam::EndpointErrorId, f->endpointErrorId);
  // A partition group and a replay start exclude each other in the message; the partition group
  // wins when both are set.
  if (f->hasPartitionGroupId) {
    c.param(AdParam::PartitionGroupId, 2);
    _mqClient_put16(buf + c.pos, f->partitionGroupId);
    // replayUsed suppresses the start location, so setting it lets the same record be bound again
    // without asking for another replay.
    c.pos += 2;
  } else if (!f->replayUsed && f->replayKind != 0) {
    // The leading byte on the wire is not replayKind: kind 1 is sent as 1 with a 64-bit value,
    // kind 2 as 0 with nothing after it, and kind 3 as 2 with the 16 raw id bytes. Other kinds
    // write no parameter.
    if (f->replayKind == 1) {
      c.param(AdParam::ReplayStartLocation, 9);
      c.put8(1);
      c.put64(f->replayValue);
    } else if (f->replayKind == 2) {
      c.p8(AdParam::ReplayStartLocation, 0);
    } else if (f->replayKind == 3) {
      c.param(AdParam::ReplayStartLocation, 17);
      c.put8(2);
      memcpy(buf + c.pos, f->replayMsgId, 16);
      c.pos += 16;
    }
  }
  if (f->transacted) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "txFlow Bind to %s, lastMsgIdRx %llx, flow_p '%p', session %s",
                 f->endpointName.c_str(), (unsigned long long)f->lastMsgIdRx, (const void *)f,
                 s->name.c_str());
    c.p32(AdParam::TransactedSessionId, f->transactedSessionId);
  }
  // Endpoint properties travel with the bind for a temporary endpoint. For a durable one they are
  // skipped, apart from the behaviour setting below.
  if (!f->durable) {
    if (f->hasPermission) c.p32(AdParam::Permission, f->permission);
    if (f->hasQuota) c.p32(AdParam::QuotaMb, f->quotaMb);
    if (f->hasMaxMsgSize) c.p32(AdParam::MaxMsgSize, f->maxMsgSize);
    if (f->hasDiscardBehaviour) {
      c.param(AdParam::EndpointBehaviour, 2);
      // One byte combines both choices: discardBehaviour 1 with setting 2 gives 0x20 | 0x80 =
      // 0xA0, and another discard value with setting 2 gives 0x90.
      uint8_t b = f->discardBehaviour == 1 ? 0x20 : 0x10;
      if (f->endpointBehaviourSetting == 2) b |= 0x80;
      c.put8(b);
      c.put8(0);
    }
    if (f->hasRespectsTtl) c.p8(AdParam::RespectsTtl, f->respectsTtl);
    if (f->hasMaxRedelivery) c.p8(AdParam::MaxRedelivery, f->maxRedelivery);
  } else if (f->endpointBehaviourSetting == 2) {
    c.param(AdParam::EndpointBehaviour, 2);
    c.put8(0x80);
    c.put8(0);
  }
  *size_p = c.finish();
  return 0;
}

// Creates or removes a queue by name; the two requests differ in the control type alone. The tag
// is what pairs the answer with this request.
int _mqClient_dmf_buildEndpointProvision(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s, uint32_t corrTag,
                                         bool add, const char *queueName) {
  size_t n = strlen(queueName);
  // The 40 bytes cover everything besides the name. The largest case needs 32: 12 for the DMF
  // header, 4 for the tag, 6 for the control header, 7 around the name in its long form and 3 for
  // the durability.
  if (*size_p < n + 40) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Buffer of length %d, not large enough for AD Endpoint Provision Request",
                 (int)*size_p);
    return -1;
  }
  Ctl c(buf, s);
  c.tag(corrTag);
  c.endDmfHeader();
  c.ctlHeader(add ? AdMsgType::EndpointProvision : AdMsgType::EndpointDeprovision);
  c.pstr(AdParam::QueueName, queueName);
  // The same code that a flow bind writes for a durable endpoint.
  c.p8(AdParam::EndpointDurability, 1);
  *size_p = c.finish();
  return 0;
}

int _mqClient_dmf_buildFlowUnbind(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                  uint32_t flowId, const uint64_t *endpointErrorId) {
  if (*size_p < 32) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Buffer of length %d, not large enough for AD Unbind Request",
                 (int)*size_p);
    return -1;
  }
  Ctl c(buf, s);
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::FlowUnbind);
  c.p32(AdParam::FlowId, flowId);
  // A null pointer means there is no error id to report, and the parameter is omitted.
  if (endpointErrorId) c.p64(AdParam::EndpointErrorId, *endpointErrorId);
  *size_p = c.finish();
  return 0;
}

// Sends a FlowChangeAnswer, not a FlowUnbind. An indication of -1 reports the flow as unknown with
// code 400; other values are answered with 200.
int _mqClient_dmf_buildFlowUnbindById(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                      uint32_t flowId, int32_t indication) {
  if (*size_p < 32) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Buffer of length %d, not large enough for AD Unbind Request",
                 (int)*size_p);
    return -1;
  }
  // The version 3 header is used here even when the session's capability says otherwise, and the
  // protocol byte carries its top bit.
  Ctl c(buf, s, _MQCLIENT_DMF_PROTO_ADCTRL | 0x80, 0, true);
  if (indication == -1)
    c.response(400, "Unknown Flow Id");
  else
    c.response(200, "OK");
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::FlowChangeAnswer);
  c.p32(AdParam::FlowId, flowId);
  // Just an indication of 1 is sent as active; 0, -1 and other values become 0, so the 400 answer
  // also says inactive.
  c.p8(AdParam::ActiveFlowIndication, indication == 1 ? 1 : 0);
  *size_p = c.finish();
  return 0;
}

// First of three steps: this header, then addAckRange for each range, then finishAckMsg. The
// lengths are still zero on return, so the message must not be sent before the last step. The two
// positions returned are the state that the caller carries to it.
void _mqClient_dmf_buildAckHeader(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                  uint32_t flowId, uint32_t windowSize, uint64_t lastMsgIdAcked,
                                  uint32_t *dmfLenPos_p, uint32_t *ctlLenPos_p, bool transacted) {
  Ctl c(buf, s);
  c.endDmfHeader();
  *dmfLenPos_p = c.v3hdr ? 8 : 5;
  *ctlLenPos_p = c.ctlStart;
  c.ctlHeader(AdMsgType::ClientAck);
  c.p32(AdParam::FlowId, flowId);
  c.p64(AdParam::LastMsgIdAcked, lastMsgIdAcked);
  c.p8(AdParam::WindowSize, (uint8_t)windowSize);
  if (transacted) c.pempty(AdParam::TxAck);
  *size_p = c.pos;
}

void _mqClient_dmf_addAckRange(bool flowTransacted, char *buf, uint32_t *size_p, uint64_t first,
                               uint64_t last, int64_t transactionValue) {
  // An inverted range or one ending at 0 adds nothing and leaves size_p as it was, so a caller may
  // pass an empty range without testing it first.
  if (first > last || last == 0) return;
  char *p = buf + *size_p;
  // -1 marks a range outside a transaction, which a transacted flow does not write. Other values
  // select the form that carries the transaction value.
  if (transactionValue == -1) {
    if (flowTransacted) return;
    p[0] = (char)_mqClient_dmf_adParamByte(AdParam::AckRange);
    // Counts the two header bytes and two 64-bit ids; a single message is sent as first equal to
    // last. The transacted form adds four bytes for its value, making 22. The caller must have
    // that much room behind size_p.
    p[1] = 18;
    _mqClient_put64(p + 2, first);
    _mqClient_put64(p + 10, last);
    *size_p += 18;
  } else {
    p[0] = (char)_mqClient_dmf_adParamByte(AdParam::TxAckRange);
    p[1] = 22;
    _mqClient_put32(p + 2, (uint32_t)transactionValue);
    _mqClient_put64(p + 6, first);
    _mqClient_put64(p + 14, last);
    *size_p += 22;
  }
}

// Resumes at the current size, so padding and lengths take in the ranges added since the header.
void _mqClient_dmf_finishAckMsg(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                uint32_t dmfLenPos, uint32_t ctlLenPos) {
  // Position 8 occurs with the version 3 header and 5 with version 2, so dmfLenPos alone tells the
  // layout. The control version is read from the session again and must not have changed since
  // buildAckHeader, or the length would be written in the wrong format.
  Ctl c(Ctl::Reopen{}, buf, s, *size_p, ctlLenPos, dmfLenPos == 8);
  *size_p = c.finish();
}

// ---- transactions ----

void _mqClient_dmf_buildTransactedSessionResume(char *buf, uint32_t *size_p,
                                                _mqClient_dmfSession_t *s,
                                                _mqClient_dmfTxSession_t *tx) {
  // Uses the same openCorrTag as an open request, so a caller of buildTransactedSessionOpen can
  // match the answer alike whichever of the two was sent.
  Ctl c(buf, s);
  c.tag(tx->openCorrTag);
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::TransactionCtrl);
  c.p8(AdParam::TxCtrlMsgType, (uint8_t)TxCtlMsgType::Resume);
  c.pstr(AdParam::TransactedSessionName, tx->name, 64);
  // With a transaction id present in one of these states, the request also asks the peer for its
  // session state and id, so that the two sides can be compared.
  if (tx->transactionId != 0 && (tx->state == 2 || tx->state == 3 || tx->state == 5)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Sending TRANSACTION_GET_SESSION_STATE_AND_ID because transactionId is %d and "
                 "state is %d",
                 (int)tx->transactionId, (int)tx->state);
    c.pempty(AdParam::GetTxSessionStateAndId);
  }
  *size_p = c.finish();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Created Resume Transaction Message, TransactedSessionName '%s', transaction ID: "
               "(%d, %d) on session '%s'",
               tx->name.c_str(), (int)tx->transactionId, (int)(tx->transactionId + 1),
               s->name.c_str());
}

void _mqClient_dmf_buildTransactedSessionOpen(char *buf, uint32_t *size_p,
                                              _mqClient_dmfSession_t *s,
                                              _mqClient_dmfTxSession_t *tx) {
  // From version 4 on, a session that already has a name is resumed rather than opened anew. An
  // unnamed one falls through and sends the bare open request.
  if (s->adCtrlVersion > 3 && !tx->name.empty()) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "transactedSessionName_a not empty (%s), sending resume request instead.",
                 tx->name.c_str());
    _mqClient_dmf_buildTransactedSessionResume(buf, size_p, s, tx);
    return;
  }
  Ctl c(buf, s);
  c.tag(tx->openCorrTag);
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::TransactionCtrl);
  c.p8(AdParam::TxCtrlMsgType, (uint8_t)TxCtlMsgType::Open);
  // Older versions state the transaction id as a pair of consecutive numbers, 7 being sent as 7
  // and 8, and supply the session name themselves, cut to 64 bytes.
  if (c.version <= 3) {
    c.param(AdParam::TransactionId, 8);
    c.put32(tx->transactionId);
    c.put32(tx->transactionId + 1);
    c.pstr(AdParam::TransactedSessionName, tx->name, 64);
  }
  *size_p = c.finish();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Created Open Transaction Message, TransactedSessionName '%s', transaction ID: (%d, "
               "%d) on session '%s'",
               tx->name.c_str(), (int)tx->transactionId, (int)(tx->transactionId + 1),
               s->name.c_str());
}

// Opens the publisher flow of a transacted session. It takes the ids from the record as they are,
// without the adjustments of buildPubHandshake, and adds the transacted session id to bind the
// flow to that session.
void _mqClient_dmf_buildTxFlowOpen(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                   _mqClient_dmfTxSession_t *tx) {
  // Each call changes tx: the counter is also the correlation tag, so it must fit 24 bits. After
  // 0xFFFFFF it restarts at 1, which keeps 0 out of use.
  tx->flowOpenCounter = tx->flowOpenCounter >= 0xFFFFFF ? 1 : tx->flowOpenCounter + 1;
  Ctl c(buf, s);
  c.tag(tx->flowOpenCounter);
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::PubFlowOpen);
  c.p64(AdParam::LastMsgIdAcked, tx->pubLastAcked);
  c.p64(AdParam::LastMsgIdSent, tx->pubFlow.lastMsgIdSent);
  c.p8(AdParam::WindowSize, (uint8_t)tx->pubFlow.windowSize);
  c.p32(AdParam::TransactedSessionId, tx->transactedSessionId);
  if (!tx->pubFlow.flowName.empty()) c.pstr(AdParam::FlowName, tx->pubFlow.flowName);
  *size_p = c.finish();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Created Open Flow, last msgId Sent = %lld, last AckRx = %lld, window = %d, "
               "TransactedSessionId=%d on session '%s'",
               (long long)tx->pubFlow.lastMsgIdSent, (long long)tx->pubLastAcked,
               (int)tx->pubFlow.windowSize, (int)tx->transactedSessionId, s->name.c_str());
}

// Ends the current transaction. Both requests can carry the publisher's totals, but the
// acknowledgement entries of the consumer flows go with a commit alone.
void _mqClient_dmf_buildCommitOrRollback(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                         _mqClient_dmfTxSession_t *tx, bool commit) {
  const char *what = commit ? "Commit" : "Rollback";
  bool v3 = s->capabilities[_MQCLIENT_CAP_DMF_V3_HEADER] != 0;
  Ctl c(buf, s, _MQCLIENT_DMF_PROTO_TXPASSTHRU, v3 ? 0x10 : 0);
  // Up to version 3 the request also carries a topic, which must go in before the DMF header is
  // closed.
  if (c.version <= 3) c.topic("#P2P/ADCTRLPASSTHRU");
  c.tag(tx->commitCorrTag);
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::TransactionCtrl);
  c.p8(AdParam::TxCtrlMsgType,
       (uint8_t)(commit ? TxCtlMsgType::Commit : TxCtlMsgType::Rollback));
  c.p32(AdParam::TransactedSessionId, tx->transactedSessionId);
  if (c.version <= 3) {
    c.param(AdParam::TransactionId, 8);
    c.put32(tx->transactionId);
    c.put32(tx->transactionId + 1);
  }
  // A rollback-only publisher is reported even when it sent nothing; otherwise the notification
  // would be missing and the peer would not learn of it.
  if (tx->hasPublisher && (tx->pubNumMsgSent > 0 || tx->pubRollbackOnly)) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "%s request: publisher id %d, numMsgSent %d, lastMsgIdSent %lld, "
                 "correlationId: %d",
                 what, (int)tx->pubFlowId, (int)tx->pubNumMsgSent,
                 (long long)tx->pubLastMsgIdSent, (int)tx->commitCorrTag);
    c.param(AdParam::PublisherNotification, 16);
    if (c.version == 4 && tx->pubRollbackOnly) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Publisher flow RollbackOnly, poisoning commit or rollback.");
      // Flow id 0xFFFFFFFF with a count of 1 replaces the real figures, so that the notification
      // matches no real flow. It keeps the 16-byte size declared above.
      c.put32(0xFFFFFFFF);
      c.put32(1);
      c.put64(0);
    } else {
      c.put32(tx->pubFlowId);
      c.put32(tx->pubNumMsgSent);
      c.put64(tx->pubLastMsgIdSent);
    }
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Not adding Pub Notify Param to commit! isCommitRequest: %d, hasPublisher: %d, "
                 "NumMsgSent: %d",
                 (int)commit, (int)tx->hasPublisher, (int)tx->pubNumMsgSent);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Nevertheless: publisher id %d, numMsgSent %d, lastMsgIdSent %lld",
                 (int)tx->pubFlowId, (int)tx->pubNumMsgSent, (long long)tx->pubLastMsgIdSent);
  }
  if (commit) {
    // Counted beforehand because the length precedes the entries. The test must stay the opposite
    // of the skip in the writing loop, or the length would not match the data.
    uint32_t n = 0;
    for (auto &f : tx->flows)
      if (f.msgCount > 0) n++;
    if (n) {
      // The short length form only for sessions of fewer than 8 flows.
      c.put8(_mqClient_dmf_adParamByte(AdParam::FlowAckDescriptors));
      // Each entry is 36 bytes (4 + 8 + 8 + 4 + 8 + 4). Seven give 7 * 36 + 2 = 254, which fits
      // one byte; eight would give 290. The form follows the number of flows rather than n, so 8
      // flows with one entry use the long form with 42. param() would pick the short form there,
      // hence the header written by hand.
      if (tx->flows.size() < 8) {
        c.put8((uint8_t)(n * 36 + 2));
      } else {
        c.put8(0);
        c.put32(n * 36 + 6);
      }
      for (auto &f : tx->flows) {
        if (f.msgCount == 0) continue;
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "%s Request: flow %d, minAck %lld, maxAck %lld, msgCount %d, lastMsgIdRx "
                     "%lld, session %s, transactedSessionNum %d",
                     what, (int)f.flowId, (long long)f.minAck, (long long)f.maxAck,
                     (int)f.msgCount, (long long)f.lastMsgIdRx, s->name.c_str(),
                     (int)tx->transactedSessionId);
        // A flow outside its transfer state is poisoned at any version, a rollback-only flow at
        // version 4 alone.
        bool poison = (c.version == 4 && f.rollbackOnly) || !f.inXferState;
        if (poison) {
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                       "Consumer flow RollbackOnly or unbound, poisoning commit or rollback.");
          // The poisoned entry has the same field sizes as a real one, so the declared length
          // holds. Its last received id and window, written below, remain the flow's own.
          c.put32(0xFFFFFFFF);
          c.put64(0);
          c.put64(0);
          c.put32(1);
        } else {
          c.put32(f.flowId);
          c.put64(f.minAck);
          c.put64(f.maxAck);
          c.put32(f.msgCount);
        }
        c.put64(f.lastMsgIdRx);
        c.put32(f.window);
      }
    }
  }
  *size_p = c.finish();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Sending %s Transaction Message, TransactedSessionId %d, transaction ID: (%d, %d) "
               "on session '%s'",
               what, (int)tx->transactedSessionId, (int)tx->transactionId,
               (int)(tx->transactionId + 1), s->name.c_str());
}

// Takes the name and id as arguments instead of a session record, so it can be built without one.
void _mqClient_dmf_buildTransactedSessionClose(char *buf, uint32_t *size_p,
                                               _mqClient_dmfSession_t *s, uint32_t corrTag,
                                               const char *name, uint32_t transactedSessionId) {
  Ctl c(buf, s);
  // Version 4 adds the tag here and the name further down; other versions identify the session by
  // its id alone.
  if (c.version == 4) c.tag(corrTag);
  c.endDmfHeader();
  c.ctlHeader(AdMsgType::TransactionCtrl);
  c.p8(AdParam::TxCtrlMsgType, (uint8_t)TxCtlMsgType::Close);
  c.p32(AdParam::TransactedSessionId, transactedSessionId);
  if (c.version == 4) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Adding name to v4 Close Transacted Session Message, TransactedSessionName %s, on "
                 "session '%s'",
                 name ? name : "", s->name.c_str());
    // A null name is sent as an empty string, so the parameter is present in each version 4 close.
    c.pstr(AdParam::TransactedSessionName, name ? name : "", 64);
  }
  *size_p = c.finish();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Sending Close Transacted Session Message, TransactedSessionId %d, on session '%s'",
               (int)transactedSessionId, s->name.c_str());
}
