// Fuzzes the DMF stream parser with arbitrary router bytes: framing across
// read boundaries, header parameters, contents summaries, assured-delivery
// control payloads and client-control login responses. Byte 0 of the input
// picks the read size, so the same message is also seen split.
#include <cstdint>
#include <cstring>

#include "impl/mqClientDmf.h"
#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClient.h"

namespace {

int onMsg(void *, _mqClient_dmfParser_t *p) {
  mqClient_opaqueMsg h = p->rxMsgHandle;
  mqClient_destination_t d;
  mqClient_msg_getDestination(h, &d, sizeof d);
  const char *ci = nullptr;
  mqClient_msg_getCorrelationId(h, &ci);
  mqClient_msg_getReplyTo(h, &d, sizeof d);
  mqClient_opaqueContainer map = nullptr;
  if (mqClient_msg_getUserPropertyMap(h, &map) == MQCLIENT_OK) {
    mqClient_field_t f;
    const char *name;
    while (mqClient_container_getNextField(map, &f, sizeof f, &name) == MQCLIENT_OK) {
      if (f.type == MQCLIENT_MAP || f.type == MQCLIENT_STREAM)
        mqClient_container_closeMapStream(&f.value.map);
    }
    mqClient_container_closeMapStream(&map);
  }
  if (p->protocol == _MQCLIENT_DMF_PROTO_CLIENTCTRL)
    _mqClient_dmf_parseClientCtlResponse(p->session_p, p, false);
  // Keep every third message, as a subscriber callback may.
  static unsigned n = 0;
  if (++n % 3 == 0) {
    mqClient_opaqueMsg dup = nullptr;
    if (mqClient_msg_dup(h, &dup) == MQCLIENT_OK) mqClient_msg_free(&dup);
  }
  return 0;
}

struct Src {
  const uint8_t *data;
  size_t size, pos, chunk;
};

int readChunk(void *t, char *buf, uint32_t *len) {
  Src *s = (Src *)t;
  size_t n = s->size - s->pos;
  if (n > s->chunk) n = s->chunk;
  if (n > *len) n = *len;
  memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  *len = (uint32_t)n;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Nothing is pooled, so that every record goes back to the heap at once
  // and the leak checker sees each input on its own.
  static bool init = [] {
    bool ok = mqClient_initialize(MQCLIENT_LOG_EMERGENCY, nullptr) == MQCLIENT_OK;
    _mqClient_msgPoolInfo_g.maxPoolMem = 0;
    return ok;
  }();
  if (!init || size < 1) return 0;
  _mqClient_dmfSession_t session;
  _mqClient_dmfSession_init(&session);
  session.props.maxMessageSize = 1 << 20;
  _mqClient_dmfParser_t parser;
  if (_mqClient_dmf_initParser(&parser, &session, onMsg, 1, 3, "ClientdataParser") != 0) return 0;
  Src src{data + 1, size - 1, 0, (size_t)(data[0] % 64) + 1};
  while (src.pos < src.size) {
    if (_mqClient_dmf_readAndParseFrom(nullptr, &parser, readChunk, &src, "fuzz") != 0) break;
  }
  _mqClient_cleanUpParse(&parser);
  if (_mqClient_msgPoolInfo_g.msgsInUse.load() != 0 ||
      _mqClient_msgPoolInfo_g.containersInUse.load() != 0)
    __builtin_trap();
  return 0;
}
