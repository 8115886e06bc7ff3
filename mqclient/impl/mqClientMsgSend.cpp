// The message side of a send: stamping the header fields the session asks
// for, settling the expiration and writing the binary metadata, so that the
// DMF encoder finds parts 8, 10 and 7 ready to go out back to back.
#include <cstring>

#include "mqClientContainerInt.h"
#include "mqClientInt.h"

mqClient_returnCode_t _mqClient_msg_setHeaderString(mqClient_msg_t *m, const char *key,
                                                    const char *value, uint32_t bits,
                                                    uint32_t setBit);
mqClient_returnCode_t _mqClient_msg_setHeaderInt64(mqClient_msg_t *m, const char *key,
                                                   int64_t value, uint32_t bits, uint32_t setBit);

// SENDER_TS marks a timestamp that belongs to the application: _mqClient_msg_prepareForSend leaves
// the field alone while that flag is set. Its own stamping goes through this function too and then
// swaps the flag for the STAMPED one.
mqClient_returnCode_t mqClient_msg_setSenderTimestamp(mqClient_opaqueMsg o, int64_t timestamp) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_msg_setSenderTimestamp", o);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_msg_setSenderTimestamp(%p)", o);
  return _mqClient_msg_setHeaderInt64(
      m, "ts", timestamp, _MQCLIENT_MSG_INT_SENDER_TS | _MQCLIENT_MSG_INT_STAMPED_SENDER_TS,
      _MQCLIENT_MSG_INT_SENDER_TS);
}

mqClient_returnCode_t mqClient_msg_setSenderId(mqClient_opaqueMsg o, const char *senderId) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null msg_p pointer '%p' in mqClient_msg_setSenderId", o);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_msg_setSenderId(%p)", o);
  if (!senderId) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null value pointer in mqClient_container_addString");
    return MQCLIENT_FAIL;
  }
  return _mqClient_msg_setHeaderString(
      m, "si", senderId, _MQCLIENT_MSG_INT_SENDER_ID | _MQCLIENT_MSG_INT_STAMPED_SENDER_ID,
      _MQCLIENT_MSG_INT_SENDER_ID);
}

// Appends the sequence number by writing its 15 bytes straight into the header map: 7 fixed bytes,
// then the 8-byte value. The caller gets the address of the value, so it can change the number
// later without building the field again. That address points into the map's own storage and is
// good only while that storage stays in place.
mqClient_returnCode_t _mqClient_msg_beginSetSequenceNumber(mqClient_msg_t *m, char **valuePos_pp,
                                                           uint64_t seqNum) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_msg_beginSetSequenceNumber(%p,%p)", (void *)m,
               (void *)valuePos_pp);
  if (_mqClient_msg_getOrCreateHeaderMaps(m, true) != MQCLIENT_OK) return MQCLIENT_FAIL;
  mqClient_container_t *c = m->hdrMap_p;
  uint32_t bits = _MQCLIENT_MSG_INT_SEQ_NUM | _MQCLIENT_MSG_INT_STAMPED_SEQ_NUM;
  // The delete is skipped just when HDR_CREATED is set and neither sequence flag is. Otherwise an
  // older "sn" may be in the map, and appending without the delete would leave two.
  if ((m->intFlags & (bits | _MQCLIENT_MSG_INT_HDR_CREATED)) != _MQCLIENT_MSG_INT_HDR_CREATED &&
      mqClient_container_deleteField(c->handle, "sn") != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  uint64_t room = (uint64_t)(c->limit_p - c->end_p);
  // With 9 bytes left the map is asked to grow by 6. A read-only map takes the same path even when
  // it has room, with a request of 1, because the bytes are written in place below. end_p is read
  // again afterwards, so growing may change it.
  if (room < 15 || c->readOnly) {
    if (_mqClient_container_grow(c, c->limit_p, room < 15 ? (uint32_t)(15 - room) : 1, false) !=
        MQCLIENT_OK)
      return MQCLIENT_FAIL;
  }
  static const char kName[] = {0x1C, 0x05, 's', 'n', 0x00, 0x08, 0x0A};
  memcpy(c->end_p, kName, sizeof(kName));
  _mqClient_put64(c->end_p + 7, seqNum);
  if (valuePos_pp) *valuePos_pp = c->end_p + 7;
  c->end_p += 15;
  // Only the STAMPED flag stays set, so the next send finds SEQ_NUM clear, deletes this field and
  // writes a fresh number.
  m->intFlags = (m->intFlags & ~_MQCLIENT_MSG_INT_SEQ_NUM) | _MQCLIENT_MSG_INT_STAMPED_SEQ_NUM;
  return MQCLIENT_OK;
}

// Closes the open maps, then either patches received metadata or writes a new 19-byte block whose
// lengths take in the header and property parts. The maps have to be closed first: h and p are
// read from the part sizes, and a map still open could leave those out of date.
mqClient_returnCode_t _mqClient_createBinaryMetaInternal(mqClient_msg_t *m) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_createBinaryMeta(%p), binaryAttachContainer_p=%p, hdrMap_p=%p, "
               "userPropertyMap_p=%p",
               (void *)m->handle, (void *)m->attachContainer_p, (void *)m->hdrMap_p,
               (void *)m->userPropMap_p);
  if (m->attachContainer_p &&
      _mqClient_container_closeMapStream(&m->attachContainer_p, false, false, false) !=
          MQCLIENT_OK)
    return MQCLIENT_FAIL;
  if (m->userPropMap_p &&
      _mqClient_container_closeMapStream(&m->userPropMap_p, false, false, false) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  if (m->hdrMap_p &&
      _mqClient_container_closeMapStream(&m->hdrMap_p, true, true, false) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  bool reply = (m->msgFlags & _MQCLIENT_MSG_FLAGS_REPLY) != 0;
  uint32_t h = m->parts[_MQCLIENT_PART_HEADER].size;
  uint32_t p = m->parts[_MQCLIENT_PART_USER_PROPS].size;
  if (m->attachStructType == 0 && !reply && h == 0 && p == 0) return MQCLIENT_OK;
  _mqClient_bufInfo_t &meta = m->parts[_MQCLIENT_PART_BINARY_META];
  // The size test guarantees that bytes 12 and 13, patched below, exist.
  if (h == 0 && p == 0 && meta.size >= 14) {
    // Received metadata sent on: patch it in place, unless it is shared.
    if (m->intFlags & _MQCLIENT_MSG_INT_RO_META) {
      char copy[64];
      uint32_t n = meta.size < sizeof(copy) ? meta.size : 0;
      if (n == 0) return MQCLIENT_OK;
      memcpy(copy, meta.buf_p, n);
      m->intFlags &= ~_MQCLIENT_MSG_INT_RO_META;
      if (_mqClient_msg_setBufinfo(m, _MQCLIENT_PART_BINARY_META, copy, n, 0) != MQCLIENT_OK)
        return MQCLIENT_FAIL;
    }
    if (m->attachStructType) meta.buf_p[12] = (char)m->attachStructType;
    if (reply) meta.buf_p[13] = (char)(meta.buf_p[13] | 0x80);
    return MQCLIENT_OK;
  }
  char hdr[19] = {0x01, 0x00, 0x00, 0x00, 0x0E, 0x2F, 0x00, 0x00, 0x00, 0x0E,
                  0x18, 0x04, 0x00, 0x00, 0x2B, 0x00, 0x00, 0x00, 0x05};
  hdr[12] = (char)(m->attachStructType ? m->attachStructType : 0x80);
  hdr[13] = (char)(reply ? 0x80 : 0x00);
  // Both lengths run to the end of the last part: 14 is the number of hdr bytes from index 5 on, 5
  // the number from index 14 on. With h = 20 and p = 0 the three fields become 34, 34 and 25. For
  // h + p = 0 the initial values are already right.
  if (h + p != 0) {
    _mqClient_put24(hdr + 2, h + p + 14);
    _mqClient_put32(hdr + 6, h + p + 14);
    _mqClient_put32(hdr + 15, h + p + 5);
  }
  m->intFlags &= ~_MQCLIENT_MSG_INT_RO_META;
  if (_mqClient_msg_setBufinfo(m, _MQCLIENT_PART_BINARY_META, hdr, sizeof(hdr), 0) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  static const char kH[4] = {0x1C, 0x04, 'h', 0x00};
  static const char kP[4] = {0x1C, 0x04, 'p', 0x00};
  // The four bytes overwrite the start of each part instead of being put in front of it. So h and
  // p already count them, and a part that is not empty must keep its first four bytes free for
  // this.
  if (h) memcpy(m->parts[_MQCLIENT_PART_HEADER].buf_p, kH, 4);
  if (p) memcpy(m->parts[_MQCLIENT_PART_USER_PROPS].buf_p, kP, 4);
  return MQCLIENT_OK;
}

mqClient_returnCode_t _mqClient_createBinaryMeta(mqClient_opaqueMsg o) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in _mqClient_createBinaryMeta", o);
    return MQCLIENT_FAIL;
  }
  return _mqClient_createBinaryMetaInternal(m);
}

// Header fields are stamped before the metadata is built, because building it closes the header
// map. *seqNumPos_pp stays null unless a sequence number is stamped here, which tells the caller
// whether there is a value to adjust.
mqClient_returnCode_t _mqClient_msg_prepareForSend(mqClient_msg_t *m,
                                                   const _mqClient_msgSendProps_t *props,
                                                   uint64_t nowMs, char **seqNumPos_pp) {
  if (seqNumPos_pp) *seqNumPos_pp = nullptr;
  if (props->sendTimestamp || props->sendSenderId || props->sendSequenceNumber) {
    if (props->sendTimestamp && !(m->intFlags & _MQCLIENT_MSG_INT_SENDER_TS)) {
      if (mqClient_msg_setSenderTimestamp(m->handle, (int64_t)nowMs) != MQCLIENT_OK)
        return MQCLIENT_FAIL;
      // Marked as the session's stamp so that the next send stamps again.
      m->intFlags = (m->intFlags & ~_MQCLIENT_MSG_INT_SENDER_TS) |
                    _MQCLIENT_MSG_INT_STAMPED_SENDER_TS;
    }
    if (props->sendSenderId && !(m->intFlags & _MQCLIENT_MSG_INT_SENDER_ID)) {
      if (mqClient_msg_setSenderId(m->handle, props->clientName_p ? props->clientName_p : "") !=
          MQCLIENT_OK)
        return MQCLIENT_FAIL;
      m->intFlags = (m->intFlags & ~_MQCLIENT_MSG_INT_SENDER_ID) |
                    _MQCLIENT_MSG_INT_STAMPED_SENDER_ID;
    }
    if (props->sendSequenceNumber && !(m->intFlags & _MQCLIENT_MSG_INT_SEQ_NUM)) {
      if (_mqClient_msg_beginSetSequenceNumber(m, seqNumPos_pp, props->seqNum) != MQCLIENT_OK)
        return MQCLIENT_FAIL;
    }
  }
  // A time to live takes precedence over an expiration set on the message: with nowMs = 1000000
  // and a time to live of 5000 the expiration becomes 1005000, or 0 when the calculation is
  // switched off. The "ex" field is written here only when there is no time to live.
  if (m->timeToLive != 0) {
    m->expiration = props->calculateExpiration ? nowMs + m->timeToLive : 0;
  } else if (m->expiration != 0) {
    if (_mqClient_msg_setHeaderInt64(m, "ex", (int64_t)m->expiration,
                                     _MQCLIENT_MSG_INT_EXPIRATION,
                                     _MQCLIENT_MSG_INT_EXPIRATION) != MQCLIENT_OK)
      return MQCLIENT_FAIL;
  }
  if (m->attachStructType != 0 || (m->msgFlags & _MQCLIENT_MSG_FLAGS_REPLY) || m->hdrMap_p ||
      m->parts[_MQCLIENT_PART_HEADER].size != 0 || m->userPropMap_p ||
      m->parts[_MQCLIENT_PART_USER_PROPS].size != 0 || m->attachContainer_p) {
    if (_mqClient_createBinaryMetaInternal(m) != MQCLIENT_OK) return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}
