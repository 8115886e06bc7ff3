// Subscription-management requests, keep-alives and generic responses.
//
// SMP request: header 03 8F 00 01, lengths, an optional correlation tag
// (23 + 3 bytes); payload: byte 0 = 0x80 | type, two zero bytes, a 16-bit
// payload length, a flags byte, then the topic (types 0-1) or an endpoint
// name and topic each preceded by their length with NUL (types 2-5).
#include <cstdio>
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientDmfParam.h"
#include "mqClientDmfSmp.h"
#include "mqClientInt.h"
#include "mqClientMsg.h"

// Sent as it stands. The 32-bit lengths at offsets 4 and 8 are the header and the whole message,
// as in _mqClient_dmf_buildResponseMsg; with no payload both equal the array size, 12. A change of
// size must change all three.
static const char kKeepAliveV3[12] = {0x03, (char)0x8B, 0x00, 0x01, 0x00, 0x00,
                                      0x00, 0x0C,       0x00, 0x00, 0x00, 0x0C};
static const char kKeepAliveV2[8] = {0x02, (char)0x8B, 0x00, 0x02, 0x01, 0x00, 0x00, 0x08};
// Here too both length fields repeat the array size, 20 (0x14), because everything in it belongs
// to the header.
static const char kKeepAliveResponse[20] = {0x03, (char)0x8B, 0x00, 0x01, 0x00, 0x00, 0x00,
                                            0x14, 0x00,       0x00, 0x00, 0x14, 0x08, 0x08,
                                            0x00, 0x00,       0x00, (char)0xC8, 0x4F, 0x4B};

// Writes 03 8F 00 01 and the tag; returns the header length.
static uint32_t smpHeader(char *buf, uint32_t corrTag) {
  buf[0] = 0x03;
  buf[1] = (char)(_MQCLIENT_DMF_PROTO_SMP | 0x80);
  buf[2] = 0x00;
  buf[3] = 0x01;
  uint32_t h = 12;
  // A tag of 0 means no tag. Otherwise one type byte and three tag bytes extend the header from 12
  // to 16, so only the low 24 bits of a tag can be carried.
  if (corrTag) {
    buf[12] = (char)dmfLightByte(DmfLightParam::CorrelationTag, 3);
    _mqClient_put24(buf + 13, corrTag);
    h = 16;
  }
  // Only the header length is known here. The total at offset 8 is left unwritten, and each
  // builder must fill it in once it has the payload size.
  _mqClient_put32(buf + 4, h);
  return h;
}

// Tests corrTag for nonzero just as smpHeader does, so the payload flag and the tag in the header
// agree.
static uint8_t smpFlags(uint32_t flags, uint32_t corrTag) {
  uint8_t f = kSmpFlagAlways;
  if (corrTag) f |= kSmpFlagCorrelationTag;
  if (flags & MQCLIENT_SUBSCRIBE_FLAGS_RECEIVE_ALL_DTO) f |= kSmpFlagReceiveAllDto;
  return f;
}

// buf must have room for up to 16 header bytes plus topicLen + 7. The topic needs no NUL of its
// own, since its length is given and the NUL is written here.
int _mqClient_dmf_buildSubscriptionMsg(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                       const char *topic, uint32_t topicLen, uint32_t flags,
                                       bool add, uint32_t corrTag) {
  uint32_t h = smpHeader(buf, corrTag);
  char *p = buf + h;
  // Six fixed bytes and the NUL. The topic "a/b" gives a payload of 10, and a message of 26 bytes
  // when a tag is present.
  uint32_t payload = topicLen + 7;
  p[0] = (char)(kSmpMsgTypeMark | (uint8_t)(add ? SmpMsgType::AddTopic : SmpMsgType::RemoveTopic));
  p[1] = p[2] = 0;
  // This length field has 16 bits, so topicLen + 7 must stay within 65535.
  _mqClient_put16(p + 3, payload);
  p[5] = (char)smpFlags(flags, corrTag);
  memcpy(p + 6, topic, topicLen);
  p[6 + topicLen] = 0;
  _mqClient_put32(buf + 8, h + payload);
  *size_p = h + payload;
  return 0;
}

// Accepts endpoint kinds 2 (queue) and 4 (client name). Any other kind returns -1 before buf or
// *size_p is touched, so the caller must not send on failure.
int _mqClient_dmf_buildQueueSubscriptionMsg(char *buf, uint32_t *size_p,
                                            _mqClient_dmfSession_t *s, const char *topic,
                                            uint32_t topicLen, const char *endpointName,
                                            uint32_t endpointKind, uint32_t flags, bool add,
                                            uint32_t corrTag) {
  SmpMsgType type;
  if (endpointKind == 2)
    type = add ? SmpMsgType::AddQueueTopic : SmpMsgType::RemoveQueueTopic;
  else if (endpointKind == 4)
    type = add ? SmpMsgType::AddClientTopic : SmpMsgType::RemoveClientTopic;
  else
    return -1;
  uint32_t nameLen = endpointName ? (uint32_t)strlen(endpointName) : 0;
  uint32_t h = smpHeader(buf, corrTag);
  char *p = buf + h;
  // The 10 extra bytes are six fixed ones, two length bytes and two NULs. Queue "q1" with topic
  // "a/b" gives 2 + 3 + 10 = 15.
  uint32_t payload = topicLen + nameLen + 1 + 9;
  p[0] = (char)(kSmpMsgTypeMark | (uint8_t)type);
  p[1] = p[2] = 0;
  _mqClient_put16(p + 3, payload);
  p[5] = (char)smpFlags(flags, corrTag);
  // Each length byte counts the NUL after its text, so "q1" is written as 3 and neither text may
  // exceed 254 bytes. A null endpoint name becomes length 1 and a lone NUL.
  char *q = p + 6;
  *q++ = (char)(nameLen + 1);
  memcpy(q, endpointName ? endpointName : "", nameLen);
  q += nameLen;
  *q++ = 0;
  *q++ = (char)(topicLen + 1);
  memcpy(q, topic, topicLen);
  q += topicLen;
  *q++ = 0;
  _mqClient_put32(buf + 8, h + payload);
  *size_p = h + payload;
  return 0;
}

// Hands out a pointer to a constant array chosen by the session's header capability. The caller
// must neither change nor free it, and it stays valid for the life of the program.
void _mqClient_dmf_getKeepAliveMsg(const char **msg_pp, uint32_t *size_p,
                                   const _mqClient_dmfSession_t *s) {
  if (s->capabilities[_MQCLIENT_CAP_DMF_V3_HEADER]) {
    *msg_pp = kKeepAliveV3;
    *size_p = sizeof(kKeepAliveV3);
  } else {
    *msg_pp = kKeepAliveV2;
    *size_p = sizeof(kKeepAliveV2);
  }
}

void _mqClient_dmf_getKeepAliveResponseMsg(const char **msg_pp, uint32_t *size_p) {
  *msg_pp = kKeepAliveResponse;
  *size_p = sizeof(kKeepAliveResponse);
}

// buf must hold up to 271 bytes of header (12 fixed, 4 for the tag, 6 before the text, 249 of
// text) plus payloadLen.
void _mqClient_dmf_buildResponseMsg(char *buf, uint32_t *size_p, uint32_t protocol,
                                    bool hasCorrTag, uint32_t corrTag, uint32_t responseCode,
                                    const char *responseText, const void *payload,
                                    uint32_t payloadLen) {
  buf[0] = 0x03;
  buf[1] = (char)(protocol | 0x80);
  buf[2] = 0x00;
  buf[3] = 0x01;
  char *p = buf + 12;
  // A separate bool decides about the tag, so unlike in smpHeader a tag of 0 can be sent.
  if (hasCorrTag) {
    *p++ = (char)dmfLightByte(DmfLightParam::CorrelationTag, 3);
    _mqClient_put24(p, corrTag);
    p += 3;
  }
  uint32_t textLen = responseText ? (uint32_t)strlen(responseText) : 0;
  // The one-byte length covers type, length, the 4-byte code and the text: 249 + 6 = 255 is the
  // most it can express. Longer text is cut, and no NUL is written after it.
  if (textLen > 249) textLen = 249;
  *p++ = (char)_mqClient_dmf_paramByte(DmfParam::Response);
  *p++ = (char)(textLen + 6);
  _mqClient_put32(p, responseCode);
  p += 4;
  memcpy(p, responseText, textLen);
  p += textLen;
  // Taken from the cursor because the tag and the text vary; the payload starts right here.
  uint32_t h = (uint32_t)(p - buf);
  if (payloadLen) memcpy(p, payload, payloadLen);
  _mqClient_put32(buf + 4, h);
  _mqClient_put32(buf + 8, h + payloadLen);
  *size_p = h + payloadLen;
}

// Formats either a or b: a null a selects the integer. A format without a conversion is called
// with an empty string, which is then ignored. Text that doesn't fit is truncated, and a full
// buffer is left alone.
static void appendf(char *text, uint32_t size, const char *fmt, const char *a, int b = 0) {
  size_t used = strlen(text);
  if (used + 1 >= size) return;
  if (a)
    snprintf(text + used, size - used, fmt, a);
  else
    snprintf(text + used, size - used, fmt, b);
}

// Turns a request's payload and its response into a topic, flags, an add mark and readable text.
// The outputs are reset first, so the early returns leave an empty topic and zeros unless a field
// was already decoded.
void _mqClient_dmf_describeSmpMsg(uint32_t responseCode, const char *responseText,
                                  char *payload, uint32_t payloadLen, char *topicOut,
                                  uint32_t *flagsOut, int *addOut, char *textOut,
                                  uint32_t textSize) {
  topicOut[0] = 0;
  *flagsOut = 0;
  *addOut = 0;
  if (textSize == 0) return;
  textOut[0] = 0;
  const char *rt = responseText ? responseText : "";
  if (!payload || payloadLen < 8) {
    snprintf(textOut, textSize, "Response code: '%d'; Response string = '%s'; ",
             (int)responseCode, rt);
    return;
  }
  // Changes the caller's buffer. In a payload from the builders above this byte is already the
  // closing NUL.
  payload[payloadLen - 1] = 0;
  uint8_t flags = (uint8_t)payload[5];
  // Only this bit is translated back to subscribe flags; the text at the end shows the raw byte.
  if (flags & kSmpFlagReceiveAllDto) *flagsOut = MQCLIENT_SUBSCRIBE_FLAGS_RECEIVE_ALL_DTO;
  uint32_t type = (uint8_t)payload[0] & 0x7F;
  const char *topic;
  const char *endpoint = "";
  if (type <= 1) {
    topic = payload + 6;
  } else if (type <= 5) {
    // The length includes the NUL, as the builder writes it. For "q1" it is 3: the name starts at
    // 7, the topic's length byte is at 10 and the topic at 11.
    uint32_t nameLen = (uint8_t)payload[6];
    if (nameLen == 0) {
      endpoint = "";
      topic = payload + 8;
    } else {
      endpoint = payload + 7;
      // A name length that runs past the payload selects its last byte, which is NUL, so the topic
      // becomes empty.
      topic = 7 + nameLen + 1 < payloadLen ? payload + 7 + nameLen + 1 : payload + payloadLen - 1;
    }
  } else {
    snprintf(textOut, textSize, "Unknown SMP message type %u", type);
    return;
  }
  // The even types are the additions, the odd ones the removals.
  if (type == 0 || type == 2 || type == 4) *addOut = 1;
  // Topic out is a buffer of the caller's 8192-byte kind; the payload's
  // last byte is forced to NUL above, so the copy is bounded by it.
  strcpy(topicOut, topic);
  // On success the text is the topic alone; the details below are for failures.
  if (responseCode == 200) {
    snprintf(textOut, textSize, "%s", topic);
    return;
  }
  snprintf(textOut, textSize, "%s - Topic '%s'", rt, topic);
  bool add = *addOut != 0;
  if (type <= 1) {
    appendf(textOut, textSize, add ? " Subscribe: " : " Unsubscribe: ", "");
  } else if (type <= 3) {
    appendf(textOut, textSize, add ? " Queue '%s' Subscribe: " : " Queue '%s' Unsubscribe: ",
            endpoint);
  } else {
    appendf(textOut, textSize,
            add ? " Client Name '%s' Subscribe: " : " Client Name '%s' Unsubscribe: ", endpoint);
  }
  appendf(textOut, textSize, "Response code: '%d'; ", nullptr, (int)responseCode);
  appendf(textOut, textSize, "Flags: '%x'; ", nullptr, (int)flags);
}
