/*
 * Builds messages of a chosen shape and exact encoded size, flattens them to wire bytes, and feeds
 * such bytes back to a parser in pieces. buildMessage creates a candidate with makeMessage,
 * measures it with encodeMessage and resizes the attachment until the size fits. encodeMessage
 * runs the send path's own preparation and header encoder, with the library already started and
 * the session initialised.
 */
#include "dmf/dmfMessages.h"

#include <cstring>
#include <string>

#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClientMsg.h"

namespace vn_bench {

namespace {

// Topic shapes of the kinds: a quote stream, a session inbox, a tick stream.
const char kDataTopic[] = "MKT/v1/STK/2330";
const char kInbox[] = "#P2P/localrouter/BENCHKEY00/1/_INBOX";
const char kStreamTopic[] = "TIC/v1/STK/bench/TSE/2330";

mqClient_opaqueMsg makeMessage(MsgShape shape, const std::string &attachment) {
  mqClient_opaqueMsg h = nullptr;
  if (mqClient_msg_alloc(&h) != MQCLIENT_OK) return nullptr;
  const char *topic = shape == MsgShape::Data ? kDataTopic : shape == MsgShape::Reply ? kInbox : kStreamTopic;
  mqClient_destination_t dest = {MQCLIENT_TOPIC_DESTINATION, topic};
  mqClient_msg_setDestination(h, &dest, sizeof dest);
  mqClient_msg_setBinaryAttachment(h, attachment.data(), (uint32_t)attachment.size());
  if (shape == MsgShape::Reply) {
    mqClient_msg_setDeliverToOne(h, 1);
    mqClient_msg_setAsReplyMsg(h, 1);
    mqClient_msg_setCorrelationId(h, "r42");
  }
  if (shape != MsgShape::Data) {
    mqClient_opaqueContainer props = nullptr;
    mqClient_msg_createUserPropertyMap(h, &props, 64);
    mqClient_container_addString(props, "msgpack", "ct");
  }
  return h;
}

}  // namespace

// Returns before touching the session when the library does not start.
bool startSession(_mqClient_dmfSession_t *session, std::uint32_t receiveBuffer) {
  if (mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr) != MQCLIENT_OK) return false;
  _mqClient_dmfSession_init(session);
  session->name = "(c1,s1)_bench";
  session->description = "bench";
  session->props.initialReceiveBufferSize = receiveBuffer;
  return true;
}

const char *shapeName(MsgShape shape) {
  return shape == MsgShape::Data ? "Data" : shape == MsgShape::Reply ? "Reply" : "Stream";
}

std::string encodeMessage(_mqClient_dmfSession_t *session, mqClient_opaqueMsg msg) {
  mqClient_msg_t *m = _mqClient_msg_lookup(msg);
  _mqClient_msgSendProps_t props = {};
  // An empty string stands for any failure here; buildMessage reads it as size 0 and gives up.
  if (!m || _mqClient_msg_prepareForSend(m, &props, 0, nullptr) != MQCLIENT_OK) return {};
  char hdr[_MQCLIENT_DMF_MAX_ENCODED_HEADER];
  char *cursor = hdr;
  _mqClient_ioVector_t vec[8];
  uint32_t vi = 0;
  uint64_t total = 0;
  if (_mqClient_dmf_encodeDirectMsgHeader(session, m->parts, _MQCLIENT_MSG_NUM_PARTS, m->msgFlags,
                                          m, vec, &vi, &cursor, &total) != 0)
    return {};
  std::string out;
  out.reserve(total);
  // The encoder leaves vi pieces in vec. They are joined in order while hdr and the message are
  // still alive, since the pieces are pointers and not copies.
  for (uint32_t i = 0; i < vi; i++) out.append((const char *)vec[i].base_p, vec[i].len);
  return out;
}

mqClient_opaqueMsg buildMessage(_mqClient_dmfSession_t *session, MsgShape shape,
                                std::uint32_t wireSize) {
  // The attachment's length form grows with its size, so settle the
  // overhead by re-encoding until the total is exact.
  std::uint32_t attach = 1;
  // Four rounds bound the search, because a changed length form can shift the overhead again after
  // a resize.
  for (int round = 0; round < 4; round++) {
    mqClient_opaqueMsg h = makeMessage(shape, std::string(attach, 'q'));
    if (!h) return nullptr;
    std::uint32_t got = (std::uint32_t)encodeMessage(session, h).size();
    if (got == wireSize) return h;
    mqClient_msg_free(&h);
    // got - attach is the overhead around the attachment; when that alone fills wireSize, no
    // attachment fits.
    if (got == 0 || got - attach >= wireSize) return nullptr;
    // For instance, if a 1-byte attachment encodes to 61 bytes, the overhead is 60, and a wireSize
    // of 100 makes the next attachment 40.
    attach = wireSize - (got - attach);
  }
  return nullptr;
}

// On entry *len is the room in buf, on return the bytes copied. With 100 bytes left and room for
// 64, two calls give 64 and then 36; a further call gives 0 and still returns 0, so the caller
// stops by watching pos.
int readChunk(void *source, char *buf, uint32_t *len) {
  auto *src = (ChunkSource *)source;
  // pos must not pass the data's end, or this unsigned subtraction wraps.
  std::size_t n = src->data->size() - src->pos;
  if (n > *len) n = *len;
  memcpy(buf, src->data->data() + src->pos, n);
  src->pos += n;
  *len = (uint32_t)n;
  return 0;
}

}  // namespace vn_bench
