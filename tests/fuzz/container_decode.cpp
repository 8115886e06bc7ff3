// Fuzzes structured-data decoding: the input is a message attachment read
// as a map or a stream (byte 0 chooses), walked with every reader, then
// changed (deletion and growth) and walked again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClient.h"

namespace {

void walk(mqClient_opaqueContainer c, int depth) {
  mqClient_field_t f;
  const char *name = nullptr;
  int guard = 0;
  while (guard++ < 10000 && mqClient_container_getNextField(c, &f, sizeof f, &name) == MQCLIENT_OK) {
    if (f.type == MQCLIENT_MAP || f.type == MQCLIENT_STREAM) {
      mqClient_opaqueContainer sub = f.value.map;
      // Growing a sub-container while its parents are open and mid-walk
      // moves bytes under every level.
      if (depth < 3) {
        if (f.type == MQCLIENT_MAP)
          mqClient_container_addInt32(sub, depth, "g");
        else
          mqClient_container_addString(sub, "grow", nullptr);
      }
      if (depth < 8) walk(sub, depth + 1);
      mqClient_container_closeMapStream(&sub);
    } else if (f.type == MQCLIENT_STRING && f.value.string) {
      (void)strlen(f.value.string);
    }
  }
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
  bool asMap = data[0] & 1;
  std::vector<uint8_t> body(data + 1, data + size);
  // Give the bytes a container header whose length matches, so the reader
  // gets past the framing check and into the fields.
  std::vector<uint8_t> att = {asMap ? (uint8_t)0x2B : (uint8_t)0x2F, 0, 0, 0, 0};
  att.insert(att.end(), body.begin(), body.end());
  uint32_t len = (uint32_t)att.size();
  att[1] = (uint8_t)(len >> 24);
  att[2] = (uint8_t)(len >> 16);
  att[3] = (uint8_t)(len >> 8);
  att[4] = (uint8_t)len;
  mqClient_opaqueMsg msg = nullptr;
  if (mqClient_msg_alloc(&msg) != MQCLIENT_OK) return 0;
  mqClient_msg_setBinaryAttachment(msg, att.data(), len);
  mqClient_opaqueContainer c = nullptr;
  int rc = asMap ? mqClient_msg_getBinaryAttachmentMap(msg, &c)
                 : mqClient_msg_getBinaryAttachmentStream(msg, &c);
  if (rc == MQCLIENT_OK) {
    walk(c, 0);
    mqClient_container_rewind(c);
    if (asMap) {
      const char *s;
      uint32_t u;
      mqClient_bool_t b;
      mqClient_container_getStringPtr(c, &s, "a");
      mqClient_container_getUint32(c, &u, "b");
      mqClient_container_getBoolean(c, &b, "c");
      mqClient_container_deleteField(c, "a");
      mqClient_container_addString(c, "grown", "a");
    } else {
      mqClient_container_addInt64(c, 7, nullptr);
    }
    mqClient_container_rewind(c);
    walk(c, 0);
    mqClient_container_closeMapStream(&c);
  }
  mqClient_msg_free(&msg);
  if (_mqClient_msgPoolInfo_g.containersInUse.load() != 0) __builtin_trap();
  return 0;
}
