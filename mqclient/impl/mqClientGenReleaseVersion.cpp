// The library's version record: returned by mqClient_version_get and sent
// to the router at login. Built once; lives for the life of the process.
#include <cstdio>

#include "mqClientInt.h"

namespace {

char versionText_g[256];
char dateTimeText_g[256];
char variantText_g[256];
// The record holds only pointers to the three buffers above, so everyone who has it reads the same
// shared text, and buildTexts can fill the buffers without touching the record.
mqClient_versionInfo_t versionInfo_g = {versionText_g, dateTimeText_g, variantText_g};
_mqClient_mutex_t versionMutex_g = _MQCLIENT_MUTEX_STATIC_INIT;

void buildTexts() {
  snprintf(versionText_g, sizeof versionText_g, "%d.%d%s.%d%s.%d", 7, 25, "", 0, "", 10);
  snprintf(dateTimeText_g, sizeof dateTimeText_g, "%s %s", "Apr 12 2023", "18:04:44");
  snprintf(variantText_g, sizeof variantText_g, "%s - C SDK", "Darwin-arm64_opt");
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient version '%s', variant '%s', date/time '%s'",
               versionText_g, variantText_g, dateTimeText_g);
}

}  // namespace

int _mqClient_version_init(void) {
  _MQCLIENT_MUTEX_LOCK(&versionMutex_g);
  buildTexts();
  _MQCLIENT_MUTEX_UNLOCK(&versionMutex_g);
  return 0;
}

// Hands out the address of the shared static record, so the caller must not free it. A null
// argument sets the error and returns MQCLIENT_FAIL before the lock is taken.
extern "C" mqClient_returnCode_t mqClient_version_get(mqClient_versionInfo_t **version_pp) {
  if (version_pp == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null version info pointer in mqClient_version_get");
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_version_get called");
  _MQCLIENT_MUTEX_LOCK(&versionMutex_g);
  // A zero first byte means the texts were not built yet, as when this runs before
  // _mqClient_version_init. Test and build share one lock hold, so two first callers cannot both
  // write.
  if (versionText_g[0] == '\0') buildTexts();
  _MQCLIENT_MUTEX_UNLOCK(&versionMutex_g);
  *version_pp = &versionInfo_g;
  return MQCLIENT_OK;
}
