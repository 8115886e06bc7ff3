// The points where sessions tell transactions about their life.
// Transacted sessions are not built yet; these stand-ins keep every call in
// place and do nothing (weak, so the real ones replace them without other
// changes).
#include "mqClientSessionInt.h"

__attribute__((weak)) void _mqClient_transactedSession_sessionUp(_mqClient_session_t *) {}
__attribute__((weak)) void _mqClient_transactedSession_sessionDown(_mqClient_session_t *, int32_t) {}
__attribute__((weak)) void _mqClient_transactedSession_destroyAll(_mqClient_session_t *) {}
