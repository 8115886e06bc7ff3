// Decoding assured-delivery control payloads (protocols 9 and 19).
//
// Payload header, control versions 3-4: version, message type, 32-bit
// length (6-byte header). Versions 1-2: version, type << 4 | length bits
// 8-11, length bits 0-7, the length in 4-byte words (3-byte header, payload
// zero-padded). Parameters: type byte (bits 0-5; 0 ends), length byte
// counting the whole parameter (0: 4-byte length follows; 1: error).
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientInt.h"

#define AERR(p, fmt, ...)                                                              \
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR, fmt, (p)->parserName, \
                     __VA_ARGS__)

int _mqClient_parseAdCtlParameters(_mqClient_dmfParser_t *p, char *payload, uint32_t len) {
  const char *sn = p->session_p->name.c_str();
  const char *sd = p->session_p->description.c_str();
  const unsigned char *b = (const unsigned char *)payload;
  uint32_t version = len ? (b[0] & 0x3F) : 0;
  if (version < 1 || version > 4 || len < 3) {
    AERR(p, "%s: Unsupported AdCtl protcol version of %uheader size of %d, from socket on "
            "session '%s', %s",
         version, (int)len, sn, sd);
    return -1;
  }
  uint32_t type, ctlLen, hdr;
  if (version >= 3) {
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
    type = b[1] >> 4;
    ctlLen = ((((uint32_t)b[1] & 0x0F) << 8) | b[2]) * 4;
    hdr = 3;
  }
  if (ctlLen != len) {
    AERR(p, "%s: Message Size %u in AdCtl Message did not matchpayload size in DMF header of %d, "
            "from socket on session '%s', %s",
         ctlLen, (int)len, sn, sd);
    return -1;
  }
  p->adMsgType = type;
  p->adVersion = version;
  if (type != 3) p->session_p->adCtrlVersion = (uint8_t)version;
  char *q = payload + hdr;
  char *end = payload + len;
  uint32_t bodyLen = len - hdr;
  while (q < end) {
    unsigned char t = (unsigned char)q[0];
    if ((t & 0x3F) == 0) {
      q = end;
      break;
    }
    uint32_t ptype = t & 0x3F;
    uint32_t total, hl;
    int framed = _mqClient_dmf_frameParam(p, &q, end, ptype, len, MQCLIENT_LOG_ERROR,
                                          "from socket ", &total, &hl);
    if (framed < 0) return -1;
    if (framed == 0) break;
    char *v = q + hl;
    uint32_t vlen = total - hl;
    auto bad = [&](const char *fmt) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR, fmt, p->parserName,
                         (int)vlen, (int)bodyLen, sn, sd);
      return -1;
    };
#define BAD(what)                                                                           \
  bad("%s: Bad " what " parameter size of %d, msg size (without header) is %d, on session " \
      "'%s', %s")
    switch (ptype) {
      case 1:
        if (vlen != 8) return BAD("ADCtrl lastMsgIDSent");
        break;
      case 2:
        if (vlen != 8) return BAD("ADCtrl lastMsgIDAcked");
        p->lastMsgIdAcked = _mqClient_get64(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_LAST_ACKED;
        break;
      case 3:
        if (vlen != 1) return BAD("ADCtrl windowSize");
        p->windowSize = (unsigned char)v[0];
        p->rxFlags |= _MQCLIENT_RX_FLAG_WINDOW_SIZE;
        break;
      case 6:
        if (vlen != 4) return BAD("ADCtrl FlowId");
        p->flowId = _mqClient_get32(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_FLOW_ID;
        break;
      case 21:
        if (vlen != 4) return BAD("ADCtrl FlowId");
        p->secondFlowId = _mqClient_get32(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_SECOND_FLOW_ID;
        break;
      case 8:
        if (vlen > 251) return BAD("ADCtrl Topic Endpoint name");
        memcpy(p->topicEndpointName, v, vlen);
        p->topicEndpointName[vlen] = 0;
        break;
      case 10:
        if (vlen > 251) return BAD("ADCtrl Flowname");
        memcpy(p->flowName, v, vlen);
        p->flowName[vlen] = 0;
        break;
      case 12:
        if (vlen != 1) return BAD("ADCtrl AccessType");
        p->accessType = (unsigned char)v[0];
        p->rxFlags |= _MQCLIENT_RX_FLAG_ACCESS_TYPE;
        break;
      case 16:
        if (vlen != 8) return BAD("ADCtrl lastMsgIDRcvd");
        p->lastMsgIdRcvd = _mqClient_get64(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_LAST_RCVD;
        break;
      case 23:
        if (vlen != 1) return BAD("transaction ctrl message type");
        p->txCtrlMsgType = (uint8_t)v[0];
        break;
      case 24:
        if (vlen != 4) return BAD("transacted session ID ");
        p->transactedSessionId = _mqClient_get32(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_TX_SESSION_ID;
        break;
      case 25:
        if (vlen > 64) return BAD("transacted session name");
        memcpy(p->transactedSessionName, v, vlen);
        p->transactedSessionName[vlen] = 0;
        p->rxFlags |= _MQCLIENT_RX_FLAG_TX_SESSION_NAME;
        break;
      case 26:
        if (vlen != 8) return BAD("transaction ID");
        p->transactionId[0] = _mqClient_get32(v);
        p->transactionId[1] = _mqClient_get32(v + 4);
        p->rxFlags |= _MQCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK;
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                     "flags: %#X, _MQCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK: %#X", p->rxFlags,
                     _MQCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK);
        break;
      case 27:
        if (vlen != 1) return BAD("transactes session state");
        p->transactedSessionState = (uint8_t)v[0];
        break;
      case 29:
        if (vlen != 16) return BAD("transaction flow descriptor ack ");
        p->txFlowDescAckFlowId = _mqClient_get32(v);
        p->txFlowDescAckMsgId = _mqClient_get64(v + 4);
        p->txFlowDescAckCount = _mqClient_get32(v + 12);
        p->rxFlags |= _MQCLIENT_RX_FLAG_TX_FLOW_DESC_ACK;
        break;
      case 32:
        if (vlen != 1) return BAD("ADCtrl Active Flow Indication");
        if (v[0] & 1) p->rxFlags |= _MQCLIENT_RX_FLAG_ACTIVE_FLOW;
        break;
      case 34:
        if (vlen != 2) return BAD("Assured Delivery Endpoint behaviour");
        p->endpointBehaviour = (unsigned char)v[0];
        if (((unsigned char)v[0] & 0x0C) == 0x08) p->rxFlags |= _MQCLIENT_RX_FLAG_ENDPOINT_BEHAVIOUR;
        break;
      case 35:
        if (vlen != 4) return BAD("Assured Delivery Publisher ID");
        p->publisherId = _mqClient_get32(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_PUBLISHER_ID;
        break;
      case 49:
        if (vlen != 4) return BAD("ADCtrl maxDeliveredUnackedMsg");
        p->maxDeliveredUnackedMsgs = _mqClient_get32(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_MAX_DELIVERED_UNACKED;
        break;
      case 52:
        if (vlen != 8) return BAD("Assured Delivery Endpoint Error ID");
        p->endpointErrorId = _mqClient_get64(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_ENDPOINT_ERROR_ID;
        break;
      case 53:
        if (vlen != 0) return BAD("Assured Delivery Retransmit Request");
        p->rxFlags |= _MQCLIENT_RX_FLAG_RETRANSMIT;
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "RETRANSMIT_REQUEST received!");
        break;
      case 54:
        if (vlen != 8) return BAD("Assured Delivery Spooler Unique ID");
        p->spoolerUniqueId = _mqClient_get64(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_SPOOLER_ID;
        break;
      case 56:
        if (vlen != 2) return BAD("Assured Delivery Partition Group Id");
        p->partitionGroupId = (uint16_t)_mqClient_get16(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_PARTITION_GROUP;
        break;
      default:
        if ((t >> 6) == 1 || (t >> 6) == 2) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
        break;
    }
#undef BAD
    q += total;
  }
  if (q != end) {
    AERR(p, "%s: Bad DMF header format in AdCtl Protocol, size of %d from socket on session "
            "'%s', %s",
         (int)len, sn, sd);
    return -1;
  }
  return 0;
}
