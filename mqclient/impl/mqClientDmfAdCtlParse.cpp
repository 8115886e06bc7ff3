// Decoding assured-delivery control payloads (protocols 9 and 19).
//
// Payload header, control versions 3-4: version, message type, 32-bit
// length (6-byte header). Versions 1-2: version, type << 4 | length bits
// 8-11, length bits 0-7, the length in 4-byte words (3-byte header, payload
// zero-padded). The parameters (mqClientDmfAdCtlParam.h) are driven by a
// table of {type, name, accepted value sizes, setter}: a size outside the
// range is a format error naming the parameter; a type without a setter is
// written by this system but unknown to the parser, which applies the
// unknown-parameter rule to it. Loop thread only.
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientDmfAdCtlParam.h"
#include "mqClientDmfParam.h"
#include "mqClientDmfRuleIndex.h"
#include "mqClientInt.h"

// Inserts p->parserName ahead of the caller's arguments, so each format must begin with a %s for
// it and needs at least one argument more. It only records and logs the error; the caller still
// has to return -1 itself.
#define AERR(p, fmt, ...)                                                              \
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR, fmt, (p)->parserName, \
                     __VA_ARGS__)

namespace {

// Called only after the value size has passed the rule's bounds, so a setter may read min bytes
// without a check of its own. v points into the received payload and has no NUL behind it, hence
// text must be copied with n.
typedef void (*AdSetter)(_mqClient_dmfParser_t *p, const char *v, uint32_t n);

// One table row. min and max are inclusive and count the value alone, without the type and length
// bytes. The parser tests them only on rows with a setter; on the others they have no effect on
// received data.
struct AdRule {
  AdParam type;
  bool mark;  // written with bit 7
  const char *name;
  uint32_t min, max;
  AdSetter set;  // null: written only
};

// The largest uint32_t, so the test vlen > max can't be true for a row that uses it.
constexpr uint32_t kAny = 0xFFFFFFFFu;

// Copies a name of at most max bytes (the rule's bound) and its NUL.
template <size_t N>
void putName(char (&to)[N], const char *v, uint32_t n) {
  // An array of size 0 would make N - 1 wrap. A value of N bytes or more is cut to N - 1 bytes so
  // that the NUL still fits, and an empty value gives an empty string.
  static_assert(N > 0);
  memcpy(to, v, n < N ? n : N - 1);
  to[n < N ? n : N - 1] = 0;
}

// Differs from a null setter: the row counts as known and its size is enforced, but the value is
// discarded. With null, the parser would apply the unknown-parameter rule to the type instead.
void checkOnly(_mqClient_dmfParser_t *, const char *, uint32_t) {}

// Shared by writing and parsing through kAdIndex. The parser doesn't compare a received type byte
// with the mark column, since it looks up the low six bits only.
constexpr AdRule kAdParams[] = {
    {AdParam::LastMsgIdSent, true, "ADCtrl lastMsgIDSent", 8, 8, checkOnly},
    {AdParam::LastMsgIdAcked, true, "ADCtrl lastMsgIDAcked", 8, 8,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       // Values are overwritten when a parameter is repeated, so the last one wins. The flag
       // records presence, because 0 can be a received value; flags are only ever added by the
       // setters, not cleared.
       p->lastMsgIdAcked = _mqClient_get64(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_LAST_ACKED;
     }},
    {AdParam::WindowSize, true, "ADCtrl windowSize", 1, 1,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       // The cast keeps values above 127 positive where char is signed: 0xFF becomes 255, not -1.
       p->windowSize = (unsigned char)v[0];
       p->rxFlags |= _MQCLIENT_RX_FLAG_WINDOW_SIZE;
     }},
    {AdParam::AckRange, true, "ADCtrl ack range", 16, 16, nullptr},
    {AdParam::FlowId, true, "ADCtrl FlowId", 4, 4,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->flowId = _mqClient_get32(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_FLOW_ID;
     }},
    {AdParam::QueueName, true, "ADCtrl queue name", 0, kAny, nullptr},
    {AdParam::TopicEndpointName, true, "ADCtrl Topic Endpoint name", 0, 251,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t n) { putName(p->topicEndpointName, v, n); }},
    {AdParam::TopicEndpointSubscription, true, "ADCtrl topic endpoint subscription", 0, kAny,
     nullptr},
    {AdParam::FlowName, false, "ADCtrl Flowname", 0, 251,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t n) { putName(p->flowName, v, n); }},
    {AdParam::EndpointDurability, false, "ADCtrl endpoint durability", 1, 1, nullptr},
    {AdParam::AccessType, false, "ADCtrl AccessType", 1, 1,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->accessType = (unsigned char)v[0];
       p->rxFlags |= _MQCLIENT_RX_FLAG_ACCESS_TYPE;
     }},
    {AdParam::Selector, false, "ADCtrl selector", 0, kAny, nullptr},
    {AdParam::LastMsgIdRcvd, false, "ADCtrl lastMsgIDRcvd", 8, 8,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->lastMsgIdRcvd = _mqClient_get64(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_LAST_RCVD;
     }},
    {AdParam::Permission, false, "ADCtrl permission", 4, 4, nullptr},
    {AdParam::FlowOptionNoLocal, true, "ADCtrl no local", 1, 1, nullptr},
    {AdParam::QuotaMb, false, "ADCtrl quota", 4, 4, nullptr},
    {AdParam::MaxMsgSize, false, "ADCtrl max message size", 4, 4, nullptr},
    {AdParam::SecondFlowId, false, "ADCtrl FlowId", 4, 4,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       // Held apart from flowId, with a flag of its own, so one message can carry both ids.
       p->secondFlowId = _mqClient_get32(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_SECOND_FLOW_ID;
     }},
    {AdParam::RespectsTtl, false, "ADCtrl respects TTL", 1, 1, nullptr},
    {AdParam::TxCtrlMsgType, true, "transaction ctrl message type", 1, 1,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) { p->txCtrlMsgType = (uint8_t)v[0]; }},
    {AdParam::TransactedSessionId, true, "transacted session ID ", 4, 4,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->transactedSessionId = _mqClient_get32(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_TX_SESSION_ID;
     }},
    {AdParam::TransactedSessionName, true, "transacted session name", 0, 64,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t n) {
       // The flag is set for a zero-length name too, which lets a reader tell an empty name from
       // an absent one.
       putName(p->transactedSessionName, v, n);
       p->rxFlags |= _MQCLIENT_RX_FLAG_TX_SESSION_NAME;
     }},
    {AdParam::TransactionId, true, "transaction ID", 8, 8,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       // The eight bytes are kept as two 32-bit halves in wire order: bytes 0-3 go to element 0,
       // bytes 4-7 to element 1.
       p->transactionId[0] = _mqClient_get32(v);
       p->transactionId[1] = _mqClient_get32(v + 4);
       p->rxFlags |= _MQCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK;
       MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                    "flags: %#X, _MQCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK: %#X", p->rxFlags,
                    _MQCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK);
     }},
    {AdParam::TransactedSessionState, false, "transactes session state", 1, 1,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       // No presence flag goes with this field, so a received 0 can't be told from a missing
       // parameter.
       p->transactedSessionState = (uint8_t)v[0];
     }},
    {AdParam::PublisherNotification, true, "publisher notification", 16, 16, nullptr},
    {AdParam::TxFlowDescAck, false, "transaction flow descriptor ack ", 16, 16,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       // The value is packed without gaps: flow id at offset 0, 64-bit message id at 4, count at
       // 12. That makes 4 + 8 + 4 = 16 bytes, the only size the rule accepts.
       p->txFlowDescAckFlowId = _mqClient_get32(v);
       p->txFlowDescAckMsgId = _mqClient_get64(v + 4);
       p->txFlowDescAckCount = _mqClient_get32(v + 12);
       p->rxFlags |= _MQCLIENT_RX_FLAG_TX_FLOW_DESC_ACK;
     }},
    {AdParam::FlowAckDescriptors, true, "flow acknowledgement descriptors", 0, kAny, nullptr},
    {AdParam::FlowOptionEmpty, false, "ADCtrl flow option", 0, 0, nullptr},
    {AdParam::ActiveFlowIndication, false, "ADCtrl Active Flow Indication", 1, 1,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       // Only bit 0 counts, so 1 and 3 set the flag while 0 and 2 do not. A clear bit leaves the
       // flag as it was; it doesn't remove one set earlier.
       if (v[0] & 1) p->rxFlags |= _MQCLIENT_RX_FLAG_ACTIVE_FLOW;
     }},
    {AdParam::FlowOptionActiveFlow, false, "ADCtrl active flow option", 1, 1, nullptr},
    {AdParam::EndpointBehaviour, false, "Assured Delivery Endpoint behaviour", 2, 2,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       // The rule demands two bytes, but only the first is kept.
       p->endpointBehaviour = (unsigned char)v[0];
       // The flag needs bit 3 set and bit 2 clear. A first byte of 0x1A gives 0x08 under the mask
       // and sets it; 0x0C or 0x04 does not, although endpointBehaviour is stored in either case.
       if (((unsigned char)v[0] & 0x0C) == 0x08) p->rxFlags |= _MQCLIENT_RX_FLAG_ENDPOINT_BEHAVIOUR;
     }},
    {AdParam::PublisherId, false, "Assured Delivery Publisher ID", 4, 4,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->publisherId = _mqClient_get32(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_PUBLISHER_ID;
     }},
    {AdParam::TxAckRange, true, "transacted ack range", 20, 20, nullptr},
    {AdParam::TxAck, false, "transacted ack", 0, 0, nullptr},
    {AdParam::MaxRedelivery, false, "ADCtrl max redelivery", 1, 1, nullptr},
    {AdParam::MaxDeliveredUnacked, false, "ADCtrl maxDeliveredUnackedMsg", 4, 4,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->maxDeliveredUnackedMsgs = _mqClient_get32(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_MAX_DELIVERED_UNACKED;
     }},
    {AdParam::ReplayStartLocation, true, "ADCtrl replay start location", 1, 17, nullptr},
    {AdParam::EndpointErrorId, false, "Assured Delivery Endpoint Error ID", 8, 8,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->endpointErrorId = _mqClient_get64(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_ENDPOINT_ERROR_ID;
     }},
    {AdParam::RetransmitRequest, false, "Assured Delivery Retransmit Request", 0, 0,
     [](_mqClient_dmfParser_t *p, const char *, uint32_t) {
       // The parameter has no value; its presence is the whole message, and the rule rejects any
       // value bytes.
       p->rxFlags |= _MQCLIENT_RX_FLAG_RETRANSMIT;
       MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "RETRANSMIT_REQUEST received!");
     }},
    {AdParam::SpoolerUniqueId, false, "Assured Delivery Spooler Unique ID", 8, 8,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->spoolerUniqueId = _mqClient_get64(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_SPOOLER_ID;
     }},
    {AdParam::GetTxSessionStateAndId, false, "get transacted session state and id", 0, 0,
     nullptr},
    {AdParam::PartitionGroupId, false, "Assured Delivery Partition Group Id", 2, 2,
     [](_mqClient_dmfParser_t *p, const char *v, uint32_t) {
       p->partitionGroupId = (uint16_t)_mqClient_get16(v);
       p->rxFlags |= _MQCLIENT_RX_FLAG_PARTITION_GROUP;
     }},
};

// Control parameter types are 6 bits.
constexpr _mqClient_dmfRuleIndex<AdRule, 64> kAdIndex(kAdParams);

}  // namespace

// Writers take the byte from the same table the parser uses, so a type's mark is changed in one
// place. A marked type such as QueueName (7) is written as 0x87, an unmarked one such as FlowName
// (10) as 0x0A.
uint8_t _mqClient_dmf_adParamByte(AdParam t) { return kAdIndex.wireByte(t); }

// Walks the payload in place and stores what it finds in p. Setters run as their parameters are
// met, so a return of -1 can leave p holding the values and flags of the parameters before the bad
// one.
int _mqClient_parseAdCtlParameters(_mqClient_dmfParser_t *p, char *payload, uint32_t len) {
  const char *sn = p->session_p->name.c_str();
  const char *sd = p->session_p->description.c_str();
  const unsigned char *b = (const unsigned char *)payload;
  // Bits 6-7 of the first byte are ignored, so 0x83 reads as version 3. An empty payload yields 0
  // without touching b[0], and the range test below then rejects it.
  uint32_t version = len ? (b[0] & 0x3F) : 0;
  // Three bytes is the smaller of the two headers; this test has to come before b[1] and b[2] are
  // read.
  if (version < 1 || version > 4 || len < 3) {
    AERR(p, "%s: Unsupported AdCtl protcol version of %uheader size of %d, from socket on "
            "session '%s', %s",
         version, (int)len, sn, sd);
    return -1;
  }
  uint32_t type, ctlLen, hdr;
  if (version >= 3) {
    // The longer header must be complete before the 32-bit length at offset 2 is read. The error
    // reports 0 as the message size because that field isn't available yet.
    if (len < 6) {
      AERR(p, "%s: Message Size %u in AdCtl Message did not matchpayload size in DMF header of "
              "%d, from socket on session '%s', %s",
           0u, (int)len, sn, sd);
      return -1;
    }
    type = b[1];
    ctlLen = _mqClient_get32(b + 2);
    hdr = 6;
  } else {
    // Bytes B0 05 give type 11 and 5 words, hence 20 bytes. The 12-bit word count limits these
    // versions to 4095 * 4 = 16380 bytes.
    type = b[1] >> 4;
    ctlLen = ((((uint32_t)b[1] & 0x0F) << 8) | b[2]) * 4;
    hdr = 3;
  }
  // The control length includes its own header and must match exactly; a shorter or longer payload
  // is refused before any field of p is changed.
  if (ctlLen != len) {
    AERR(p, "%s: Message Size %u in AdCtl Message did not matchpayload size in DMF header of %d, "
            "from socket on session '%s', %s",
         ctlLen, (int)len, sn, sd);
    return -1;
  }
  // Stored as received: a type not listed in AdMsgType isn't rejected here.
  p->adMsgType = type;
  p->adVersion = version;
  // 0 reads as "absent": a state is the message's that carries it, not
  // the last one's.
  p->transactedSessionState = 0;
  // A client ack leaves the session's control version alone. For the other types the call comes
  // before the parameters are read, so it also happens when one of them later fails.
  if (type != (uint32_t)AdMsgType::ClientAck) _mqClient_dmf_setAdCtrlVersion(p->session_p, (uint8_t)version);
  char *q = payload + hdr;
  char *end = payload + len;
  uint32_t bodyLen = len - hdr;
  while (q < end) {
    unsigned char t = (unsigned char)q[0];
    // Type 0 ends the list, whatever bits 6-7 hold, and the rest is skipped unread. This absorbs
    // zero padding: a 3-byte header and a 6-byte parameter make 9 bytes, padded to 12. Moving q to
    // the end lets the final check pass.
    if ((t & kAdParamTypeMask) == 0) {
      q = end;
      break;
    }
    uint32_t ptype = t & kAdParamTypeMask;
    uint32_t total, hl;
    // Yields the parameter's total size and the size of its type and length bytes. A negative
    // result fails the parse; 0 leaves the loop without an error, and the check after the loop
    // then decides whether the payload is accepted.
    int framed = _mqClient_dmf_frameParam(p, &q, end, ptype, len, MQCLIENT_LOG_ERROR,
                                          "from socket ", &total, &hl);
    if (framed < 0) return -1;
    if (framed == 0) break;
    char *v = q + hl;
    // A 4-byte flow id with a one-byte length has total 6 and hl 2, so vlen is 4.
    uint32_t vlen = total - hl;
    const AdRule *r = kAdIndex.find(ptype);
    if (!r || !r->set) {
      // The rule needs the whole type byte, because bits 6-7 carry it and ptype has lost them. The
      // message is only flagged for dropping; parsing goes on, so later parameters are still
      // stored.
      if (dmfDropsWhenUnknown(t)) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
    } else if (vlen < r->min || vlen > r->max) {
      AERR(p, "%s: Bad %s parameter size of %d, msg size (without header) is %d, on session "
              "'%s', %s",
           r->name, (int)vlen, (int)bodyLen, sn, sd);
      return -1;
    } else {
      r->set(p, v, vlen);
    }
    // Unknown parameters are stepped over by their framed size as well, which keeps the walk
    // aligned on the next type byte.
    q += total;
  }
  // Reached with q off the end when framing stopped the loop early, so leftover bytes are an error
  // unless the zero type above consumed them.
  if (q != end) {
    AERR(p, "%s: Bad DMF header format in AdCtl Protocol, size of %d from socket on session "
            "'%s', %s",
         (int)len, sn, sd);
    return -1;
  }
  return 0;
}
