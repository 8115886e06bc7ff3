// The template session: a session record holding the default SESSION_*
// values and the loopback host, built with the library's state at the
// first initialisation and released by the last cleanup. It is the one
// place where the defaults exist as a whole record outside any session.
#include <cstdlib>

#include "mqClientLog.h"
#include "mqClientSessionInt.h"

namespace {

_mqClient_session_t *template_g = nullptr;  // initialisation mutex
constexpr const char *kTemplateHost = "127.0.0.1";

}  // namespace

int _mqClient_templateSession_build(void) {
  if (template_g != nullptr) return MQCLIENT_OK;
  auto *s = new (std::nothrow) _mqClient_session_t();
  auto *sh = static_cast<_mqClient_sessionShared_t *>(calloc(1, sizeof(_mqClient_sessionShared_t)));
  if (s == nullptr || sh == nullptr) {
    delete s;
    free(sh);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for the template session in mqClient_initialize");
    return MQCLIENT_FAIL;
  }
  s->shared_p = sh;
  _mqClient_session_setDefaultProps(&sh->props);
  s->curHost = -1;
  _mqClient_parseHostString(kTemplateHost, &s->hosts[0], false);
  s->numHosts = 1;
  template_g = s;
  return MQCLIENT_OK;
}

void _mqClient_templateSession_free(void) {
  _mqClient_session_t *s = template_g;
  if (s == nullptr) return;
  template_g = nullptr;
  _mqClient_session_freeProps(&s->shared_p->props);
  if (s->pubFlow_p != nullptr) _mqClient_pubFlow_destroy(s->pubFlow_p);
  free(s->shared_p);
  delete s;
}

const _mqClient_session_t *_mqClient_templateSession(void) { return template_g; }
