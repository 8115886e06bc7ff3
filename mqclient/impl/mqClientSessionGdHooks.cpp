// The points where sessions tell guaranteed delivery and transactions
// about their life. Publisher flows, consumer flows and transacted
// sessions are not built yet; these stand-ins keep every call in place and
// do nothing (weak, so the real ones replace them without other changes).
// A session has no publisher flow until then, so assured sends are refused.
#include "mqClientSessionInt.h"

__attribute__((weak)) void _mqClient_flow_sessionUp(_mqClient_session_t *) {}
__attribute__((weak)) void _mqClient_flow_sessionDown(_mqClient_session_t *) {}
__attribute__((weak)) void _mqClient_flow_sessionDisconnect(_mqClient_session_t *) {}
__attribute__((weak)) void _mqClient_flow_disableCallbacks(_mqClient_session_t *) {}
__attribute__((weak)) void _mqClient_destroyFlows(_mqClient_session_t *) {}
__attribute__((weak)) void _mqClient_transactedSession_sessionUp(_mqClient_session_t *) {}
__attribute__((weak)) void _mqClient_transactedSession_sessionDown(_mqClient_session_t *, int32_t) {}
__attribute__((weak)) void _mqClient_transactedSession_destroyAll(_mqClient_session_t *) {}
