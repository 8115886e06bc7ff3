// The DMF header of a published message. Only the header is written here;
// every payload part goes out by reference as its own vector, so the send
// path writes a message with one gather write and no payload copy.
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientDmfParam.h"
#include "mqClientInt.h"
#include "mqClientMsg.h"

// A contents-summary element: the kind in the high nibble, the element size
// (1 + length bytes) in the low one.
static char *putElement(char *p, DmfContentKind k, uint32_t size) {
  // The low nibble is the element's own size: a 200-byte part takes 2 bytes (kind, one length
  // byte), a 300-byte part 3, and one above 65535 takes 5.
  uint32_t kind = (uint32_t)k << 4;
  if (size <= 0xFF) {
    *p++ = (char)(kind | 0x2);
    *p++ = (char)size;
  } else if (size <= 0xFFFF) {
    *p++ = (char)(kind | 0x3);
    _mqClient_put16(p, size);
    p += 2;
  } else {
    *p++ = (char)(kind | 0x5);
    _mqClient_put32(p, size);
    p += 4;
  }
  return p;
}

// Treats a part beyond numParts as empty, so callers with shorter part lists need no separate
// check.
static uint32_t partSize(_mqClient_bufInfo *parts, uint32_t numParts, uint32_t i) {
  return i < numParts ? parts[i].size : 0;
}

// Writes the header at *hdrCursor_pp and adds vectors for the payload. The cursor, the vector
// index and the total are advanced only on success; after -1 they are unchanged, though vector
// slots may have been overwritten. The parts and the header buffer must stay alive until the
// vectors are sent.
int _mqClient_dmf_encodeMsgHeader(_mqClient_dmfSession_t *s, _mqClient_bufInfo *parts,
                                  uint32_t numParts, uint32_t flags, uint64_t adMsgId,
                                  mqClient_msg *msg_p, _mqClient_ioVector_t *vectors,
                                  uint32_t *vecIndex_p, char **hdrCursor_pp, uint64_t *totalSize_p,
                                  const _mqClient_dmfPubFlowInfo_t *pubFlow_p) {
  const char *sn = s->name.c_str();
  char *hdr = *hdrCursor_pp;
  uint32_t vi = *vecIndex_p;
  // Reserves the slot ahead of the payload vectors, because the header must go out first but its
  // length is known only at the end.
  uint32_t hdrVec = vi++;
  if (numParts < 2) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TOPIC_MISSING, MQCLIENT_LOG_WARNING,
                       "Required topic not present (buf info size of %u) in "
                       "mqClient_session_send for session '%s'",
                       numParts, sn);
    return -1;
  }
  uint32_t topicLen = parts[_MQCLIENT_PART_TOPIC].size;
  if (topicLen > _MQCLIENT_DMF_MAX_TOPIC) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TOPIC_TOO_LARGE, MQCLIENT_LOG_WARNING,
                       "Invalid topic size of %u versus maximum of %u in mqClient_session_send "
                       "for session '%s'",
                       topicLen, _MQCLIENT_DMF_MAX_TOPIC, sn);
    return -1;
  }
  uint32_t xmlLen = numParts >= 5 ? parts[_MQCLIENT_PART_XML].size : 0;
  uint32_t attLen = parts[_MQCLIENT_PART_ATTACHMENT].size;
  // Empty parts get no vector. The order here (XML, attachment, binary metadata) must match the
  // order of the elements in the contents summary, which describes the same bytes.
  if (xmlLen) vectors[vi++] = {parts[_MQCLIENT_PART_XML].buf_p, xmlLen};
  if (attLen) vectors[vi++] = {parts[_MQCLIENT_PART_ATTACHMENT].buf_p, attLen};
  // Unlike the payload parts, user data is copied into the header. Its one-byte parameter length
  // is userDataLen + 2, so more than 253 bytes could not be expressed.
  uint32_t userDataLen = numParts >= 4 ? parts[_MQCLIENT_PART_USER_DATA].size : 0;
  if (userDataLen > _MQCLIENT_DMF_MAX_USER_DATA) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_USER_DATA_TOO_LARGE, MQCLIENT_LOG_WARNING,
                       "Invalid user data size of %u versus maximum of %u in "
                       "mqClient_session_send for session '%s'",
                       userDataLen, _MQCLIENT_DMF_MAX_USER_DATA, sn);
    return -1;
  }
  uint32_t queueLen = numParts >= 7 ? parts[_MQCLIENT_PART_QUEUE].size : 0;
  // A message has one destination: a queue name is accepted only with an empty topic, and having
  // neither is refused further down.
  if (queueLen) {
    if (topicLen) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_QUEUENAME_TOPIC_CONFLICT, MQCLIENT_LOG_WARNING,
                         "Queue Name and Topic both specified in mqClient_session_send for "
                         "session '%s'",
                         sn);
      return -1;
    }
    if (queueLen > _MQCLIENT_DMF_MAX_QUEUE) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_QUEUENAME_TOO_LARGE, MQCLIENT_LOG_WARNING,
                         "Invalid Queue Name size of %u versus maxium of %u in "
                         "mqClient_session_send for session '%s'",
                         queueLen, _MQCLIENT_DMF_MAX_QUEUE, sn);
      return -1;
    }
  }
  if (!topicLen && !queueLen) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TOPIC_MISSING, MQCLIENT_LOG_WARNING,
                       "Required topic not present (buf info size of %u) in "
                       "mqClient_session_send for session '%s'",
                       numParts, sn);
    return -1;
  }
  uint64_t metaLen = 0;
  uint32_t meta8 = numParts >= 9 ? parts[_MQCLIENT_PART_BINARY_META].size : 0;
  if (meta8) {
    // The three parts form one summary element, so their sizes are added and checked together. The
    // sum is 64-bit because three 32-bit sizes could wrap. Without a binary metadata part, the
    // header and user property parts are not sent.
    metaLen = (uint64_t)meta8 + partSize(parts, numParts, _MQCLIENT_PART_HEADER) +
              partSize(parts, numParts, _MQCLIENT_PART_USER_PROPS);
    if (metaLen > _MQCLIENT_DMF_MAX_BINARY_META) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_MAX_TOTAL_MSGSIZE_EXCEEDED, MQCLIENT_LOG_WARNING,
                         "Invalid Binary Element size of %u versus maxium of %u in "
                         "mqClient_session_send for session '%s'",
                         (unsigned)metaLen, _MQCLIENT_DMF_MAX_BINARY_META, sn);
      return -1;
    }
    vectors[vi++] = {parts[_MQCLIENT_PART_BINARY_META].buf_p, meta8};
    if (uint32_t h = partSize(parts, numParts, _MQCLIENT_PART_HEADER))
      vectors[vi++] = {parts[_MQCLIENT_PART_HEADER].buf_p, h};
    if (uint32_t u = partSize(parts, numParts, _MQCLIENT_PART_USER_PROPS))
      vectors[vi++] = {parts[_MQCLIENT_PART_USER_PROPS].buf_p, u};
  }
  uint64_t payloadLen = (uint64_t)xmlLen + attLen + metaLen;

  // Any nonzero delivery mode counts as assured and brings in the ids and offsets below.
  bool assured = (flags & _MQCLIENT_MSG_FLAGS_DELIVERY_MODE_MASK) != 0;
  uint8_t b0 = 3;
  if (flags & _MQCLIENT_MSG_FLAGS_HDR_BIT3) b0 |= kDmfHdrBit3;
  if (assured) b0 |= kDmfHdrAssured;
  if (flags & _MQCLIENT_MSG_FLAGS_DTO) b0 |= kDmfHdrDeliverToOne;
  if (flags & _MQCLIENT_MSG_FLAGS_HDR_BIT6) b0 |= kDmfHdrBit6;
  // The message flag alone isn't enough; the session property must allow it too.
  if ((flags & _MQCLIENT_MSG_FLAGS_DISCARD_INDICATION) && s->props.propagateDiscInd) b0 |= kDmfHdrDiscardIndication;
  bool perTopicSeq = (flags & _MQCLIENT_MSG_FLAGS_TOPIC_SEQ_NUM) &&
                     s->capabilities[_MQCLIENT_CAP_PER_TOPIC_SEQUENCE_NUMBERING];
  hdr[0] = (char)b0;
  hdr[1] = (char)(_MQCLIENT_DMF_PROTO_DATA | 0x80);
  // The two low flag bits move to bits 4-5: a value of 2 gives 0x20, or 0x21 with per-topic
  // sequence numbering.
  hdr[2] = (char)(((flags & 0x3) << 4) | (perTopicSeq ? 1 : 0));
  hdr[3] = (char)0xFF;
  // Parameters start after the 12 fixed bytes. Offsets 4-11 hold the two lengths, filled in once
  // the last parameter is written.
  char *p = hdr + 12;

  // Topic, or the queue name with its prefix.
  uint32_t prefixLen = 0;
  *p++ = (char)_mqClient_dmf_paramByte(DmfParam::Topic);
  // The length counts the type byte, itself and the closing NUL besides the text, so "a/b" is
  // written as 6.
  if (topicLen) {
    *p++ = (char)(topicLen + 3);
    memcpy(p, parts[_MQCLIENT_PART_TOPIC].buf_p, topicLen);
    p += topicLen;
  } else {
    const char *prefix = "";
    const char *qn = parts[_MQCLIENT_PART_QUEUE].buf_p;
    // A prefix supplied by the caller wins. Otherwise a name that already begins with "#P2P" is
    // used as it is, and any other gets the default one: "orders" becomes "#P2P/QUE/orders", with
    // a length byte of 9 + 6 + 3 = 18.
    if (numParts >= 12 && parts[_MQCLIENT_PART_QUEUE_PREFIX].size) {
      prefix = parts[_MQCLIENT_PART_QUEUE_PREFIX].buf_p;
      prefixLen = parts[_MQCLIENT_PART_QUEUE_PREFIX].size;
    } else if (!(queueLen >= 4 && memcmp(qn, "#P2P", 4) == 0)) {
      prefix = "#P2P/QUE/";
      prefixLen = 9;
    }
    *p++ = (char)(prefixLen + queueLen + 3);
    memcpy(p, prefix, prefixLen);
    p += prefixLen;
    memcpy(p, qn, queueLen);
    p += queueLen;
  }
  *p++ = 0;

  if (payloadLen) {
    // Two bytes are skipped and filled in afterwards, because the length depends on which elements
    // follow. An XML part of 300 bytes and an attachment of 200 give 2 + 3 + 2 = 7.
    char *sum = p;
    p += 2;
    if (xmlLen) p = putElement(p, DmfContentKind::Xml, xmlLen);
    if (attLen) p = putElement(p, DmfContentKind::Attachment, attLen);
    if (metaLen) p = putElement(p, DmfContentKind::BinaryMeta, (uint32_t)metaLen);
    sum[0] = (char)_mqClient_dmf_paramByte(DmfParam::ContentsSummary);
    sum[1] = (char)(p - sum);
  }
  if (perTopicSeq && msg_p) {
    *p++ = (char)_mqClient_dmf_paramByte(DmfParam::TopicSeqNum);
    *p++ = 10;
    _mqClient_put64(p, msg_p->topicSeqNum);
    p += 8;
  }
  if (msg_p) {
    int32_t prio = msg_p->priority;
    // -1 means not set: the flow's default applies, or 4 without a flow. If the flow's default is
    // -1 too, no priority is written. The resolved value is stored back into the message.
    if (prio == -1) prio = pubFlow_p ? pubFlow_p->defaultPriority : 4;
    if (prio != -1) {
      msg_p->priority = prio;
      *p++ = (char)_mqClient_dmf_paramByte(DmfParam::Priority);
      *p++ = 3;
      *p++ = (char)prio;
    }
  }
  if (assured) {
    *p++ = (char)_mqClient_dmf_paramByte(DmfParam::DeliverMode);
    *p++ = 3;
    *p++ = (flags & _MQCLIENT_MSG_FLAGS_PERSISTENT) ? 1 : 0;
    if (flags & _MQCLIENT_MSG_FLAGS_ACK_IMMEDIATELY) *p++ = (char)dmfLightByte(DmfLightParam::AckImmediately, 0);
    // The two ids mark absence differently: a flow id is omitted when 0, a publisher id when -1.
    // Without a flow, the message therefore carries publisher id 0 and no flow id.
    uint32_t flowId = pubFlow_p ? pubFlow_p->flowId : 0;
    int64_t pubId = pubFlow_p ? pubFlow_p->publisherId : 0;
    if (flowId != 0) {
      *p++ = (char)_mqClient_dmf_paramByte(DmfParam::AdFlowId);
      *p++ = 6;
      _mqClient_put32(p, flowId);
      p += 4;
    }
    if (pubId != -1) {
      *p++ = (char)_mqClient_dmf_paramByte(DmfParam::PublisherId);
      *p++ = 6;
      _mqClient_put32(p, (uint32_t)pubId);
      p += 4;
    }
    *p++ = (char)_mqClient_dmf_paramByte(DmfParam::AdPrevMsgId);
    *p++ = 10;
    // The previous id is derived, not looked up: message 5 names 4 as its predecessor.
    _mqClient_put64(p, adMsgId - 1);
    p += 8;
    *p++ = (char)_mqClient_dmf_paramByte(DmfParam::AdMsgId);
    *p++ = 10;
    _mqClient_put64(p, adMsgId);
    p += 8;
    // Length 2 means no value; the parameter's presence marks the resend.
    if (flags & _MQCLIENT_MSG_FLAGS_RESEND) {
      *p++ = (char)_mqClient_dmf_paramByte(DmfParam::Redelivered);
      *p++ = 2;
    }
  }
  // A time to live of 0 means none, and the parameter is left out.
  if (msg_p && msg_p->timeToLive != 0) {
    *p++ = (char)_mqClient_dmf_paramByte(DmfParam::AdTtl);
    *p++ = 10;
    _mqClient_put64(p, msg_p->timeToLive);
    p += 8;
  }
  if (userDataLen) {
    *p++ = (char)_mqClient_dmf_paramByte(DmfParam::UserData);
    *p++ = (char)(userDataLen + 2);
    memcpy(p, parts[_MQCLIENT_PART_USER_DATA].buf_p, userDataLen);
    p += userDataLen;
  }
  // Tells where the destination name lies within the topic parameter's text. A topic starts at 0;
  // a queue name starts after the prefix, so "orders" with the default prefix gives offset 9 and
  // length 6.
  if (assured) {
    if (topicLen) {
      *p++ = (char)dmfLightByte(DmfLightParam::TopicOffset, 2);
      *p++ = 0;
      *p++ = (char)topicLen;
    } else {
      *p++ = (char)dmfLightByte(DmfLightParam::QueueOffset, 2);
      *p++ = (char)prefixLen;
      *p++ = (char)queueLen;
    }
  }
  // The header length comes from the cursor, so every parameter must be written before this point;
  // the total then adds the payload carried by the other vectors.
  uint32_t hdrLen = (uint32_t)(p - hdr);
  uint64_t msgLen = hdrLen + payloadLen;
  _mqClient_put32(hdr + 4, hdrLen);
  _mqClient_put32(hdr + 8, (uint32_t)msgLen);
  vectors[hdrVec] = {hdr, hdrLen};
  *vecIndex_p = vi;
  *hdrCursor_pp = p;
  *totalSize_p += msgLen;
  return 0;
}

// Passes message id 0 and no flow, so an unset priority becomes 4. The flags go through unchanged
// and must carry no delivery mode, since that would add the assured parameters.
int _mqClient_dmf_encodeDirectMsgHeader(_mqClient_dmfSession_t *s, _mqClient_bufInfo *parts,
                                        uint32_t numParts, uint32_t flags, mqClient_msg *msg_p,
                                        _mqClient_ioVector_t *vectors, uint32_t *vecIndex_p,
                                        char **hdrCursor_pp, uint64_t *totalSize_p) {
  return _mqClient_dmf_encodeMsgHeader(s, parts, numParts, flags, 0, msg_p, vectors, vecIndex_p,
                                       hdrCursor_pp, totalSize_p, nullptr);
}
