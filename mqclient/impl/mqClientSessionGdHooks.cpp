// The points where sessions tell guaranteed delivery and transactions
// about their life. Publisher flows, consumer flows and transacted
// sessions are not built yet; these stand-ins keep every call in place and
// do nothing (weak, so the real ones replace them without other changes).
// A session has no publisher flow until then, so assured sends are refused.
#include "mqClientSessionInt.h"

__attribute__((weak)) int _mqClient_pubFlow_handleEvent(struct _mqClient_pubFlow *, int32_t) { return 0; }

__attribute__((weak)) int _mqClient_pubFlow_sendAssuredMsg(struct _mqClient_pubFlow *, _mqClient_bufInfo_t *, uint32_t,
                                                           uint32_t, char *, mqClient_msg_t *) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_ASSURED_MESSAGING_NOT_ESTABLISHED, MQCLIENT_LOG_WARNING,
                     "Guaranteed messaging is not available on this session");
  return MQCLIENT_FAIL;
}

__attribute__((weak)) void _mqClient_pubFlow_destroy(struct _mqClient_pubFlow *) {}
__attribute__((weak)) void _mqClient_transactedSession_sessionUp(_mqClient_session_t *) {}
__attribute__((weak)) void _mqClient_transactedSession_sessionDown(_mqClient_session_t *, int32_t) {}
__attribute__((weak)) void _mqClient_transactedSession_destroyAll(_mqClient_session_t *) {}
