// The login of a peer on an accepted connection: the listening side reads
// the peer's client-control login, checks who it is, answers with its own
// login response and the inbox topic the peer is to use, and the
// connection is up. A refused or unreadable login is answered (401, 400)
// and leaves the session failed for good; the connection ends when the
// peer closes it or the connect timer runs out. Context thread only.
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "mqClientSessionInt.h"

namespace {

// The room of a login answer beside a Kerberos token: versions, names,
// the inbox topic and the capabilities, each far below their limits here.
constexpr uint32_t kLoginAnswerRoom = 8192;

void answer(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p, uint32_t code, const char *text) {
  char buf[512];
  uint32_t size = 0;
  bool hasTag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  _mqClient_dmf_buildResponseMsg(buf, &size, _MQCLIENT_DMF_PROTO_CLIENTCTRL, hasTag, p->correlationTag, code, text,
                                 nullptr, 0);
  _mqClient_sendControlMsg(ch, buf, size);  // a failed write shows as the channel's failure
}

// A base64 credential of the login, decoded; empty when the current header
// carries none.
std::string credential(const _mqClient_dmfParser_t *p, const char *v, uint32_t n) {
  if (v == nullptr || v < p->msgStart_p || v + n > p->msgStart_p + p->headerLen) return {};
  std::vector<unsigned char> out(n + 1);
  uint32_t size = (uint32_t)out.size();
  if (_mqClient_base64Decode(v, n, out.data(), &size) != 0) return {};
  std::string text(reinterpret_cast<char *>(out.data()), size);
  explicit_bzero(out.data(), out.size());
  return text;
}

bool sameSecret(const std::string &a, const char *b) {
  size_t n = strlen(b);
  return a.size() == n && CRYPTO_memcmp(a.data(), b, n) == 0;
}

// A listening session admits the peers that log in with its own user name
// and password (or, with Kerberos, whose token its credentials accept).
bool credentialsMatch(_mqClient_session_t *s, const _mqClient_dmfParser_t *p) {
  const _mqClient_sessionProps_t &pr = s->shared_p->props;
  std::string user = credential(p, p->userName_p, p->userNameLen);
  std::string password = credential(p, p->password_p, p->passwordLen);
  bool ok = (int{sameSecret(user, pr.username)} & int{sameSecret(password, pr.password)}) != 0;  // both compared
  explicit_bzero(&password[0], password.size());
  if (!ok)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_NOTICE,
                       "Login of peer '%s' refused: user name or password do not match for session '%s'",
                       s->dmf.peerClientName.c_str(), s->logName);
  return ok;
}

void refuse(_mqClient_session_t *s, _mqClient_channel_t *ch, _mqClient_dmfParser_t *p, uint32_t code,
            const char *text) {
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  s->state = _MQCLIENT_SESSION_STATE_FAILED_NO_RETRY;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  s->lastFailure = *mqClient_getLastErrorInfo();
  answer(ch, p, code, text);
}

// A newer login of a client name ends the older connections of that name.
void replaceOlder(_mqClient_session_t *s) {
  _mqClient_session_t *top = s->parent_p;
  const std::string &name = s->dmf.peerClientName;
  if (top == nullptr || name.empty()) return;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  for (_mqClient_session_t *k = top->firstChild_p; k != nullptr; k = k->nextChild_p) {
    if (k == s || !k->autoDestroy || k->dmf.peerClientName != name) continue;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' being destroyed due to newer session '%s' with same clientName '%s'",
                 k->logName, s->logName, name.c_str());
    _mqClient_session_forceFailureLocked(k, nullptr);
  }
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
}

}  // namespace

int _mqClient_createP2PTopicForPeer(_mqClient_session_t *s, char *buf, size_t size) {
  char host[256];
  if (_mqClient_getHostName(host, sizeof host) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_WARNING, "Session '%s' unable to retrieve computer name",
                       s->logName);
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  snprintf(buf, size, "%s/%s/%s", "#P2P", host, s->dmf.peerClientName.c_str());
  if (size > 0) buf[size - 1] = '\0';
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_createP2PTopicForPeer returned '%s' for session '%s'", buf, s->logName);
  return 0;
}

int _mqClient_session_peerLogin(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  s->dmf.description = _mqClient_getSessionDescription(s);
  int rc = _mqClient_dmf_parseClientCtlResponse(&s->dmf, p, true);
  if (rc == 0 && s->shared_p->props.authenticationScheme != _MQCLIENT_AUTH_GSS_KRB && !credentialsMatch(s, p)) rc = 5;
  if (rc == 5) {
    refuse(s, ch, p, 401, "Unauthorized");
    return 0;
  }
  if (rc != 0) {
    refuse(s, ch, p, 400, "Parse Error");
    return 0;
  }
  replaceOlder(s);
  if (s->dmf.peerTransport != 0) {
    // A peer that asks for shared memory is refused: the listening side
    // offers its connection only.
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_WARNING,
                       "Unknown transport protocol %d for session '%s' in _mqClient_prepareToAdaptTransport",
                       (int)s->dmf.peerTransport, s->logName);
    return -1;
  }
  char inbox[250];
  if (_mqClient_createP2PTopicForPeer(s, inbox, sizeof inbox) != 0) return -1;
  const char *token = nullptr;
  uint32_t tokenLen = 0;
  if (s->dmf.hooks.gssGetToken != nullptr) s->dmf.hooks.gssGetToken(&s->dmf, &token, &tokenLen);
  std::vector<char> buf(kLoginAnswerRoom + tokenLen);
  uint32_t size = 0;
  bool hasTag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  _mqClient_dmf_buildLoginResponse(buf.data(), &size, &s->dmf, hasTag, p->correlationTag, inbox);
  if (_mqClient_sendControlMsg(ch, buf.data(), size) != MQCLIENT_OK) return -1;
  // The answer went as the connection began; what the login agreed on
  // applies from here.
  const _mqClient_hostAddr_t &h = s->hosts[s->curHost >= 0 ? s->curHost : 0];
  _mqClient_transport_t *top = ch->transport_p;
  if (h.tls && s->dmf.props.sslDowngradeToPlainText &&
      top->ops.control(top, _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE, nullptr) != MQCLIENT_OK)
    return -1;
  if (h.tls && h.compressed && s->dmf.props.compressionLevel > 0)
    top->ops.control(top, _MQCLIENT_TRANSPORT_CTL_START_COMPRESSION, nullptr);
  if (!s->dmf.vpnNameInUse.empty()) _mqClient_formatSessionName(s, s->dmf.vpnNameInUse.c_str());
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s established, changedTrans = %d", s->logName, ch->name, 0);
  // A session that serves its peer itself subscribes at it like at a
  // router, once its peer can answer (an IPC peer): what it subscribed to,
  // then its inbox, whose confirmation brings the session up. A child of a
  // family is a hub's end: it subscribes to nothing, so its peer sends it
  // everything.
  if (s->parent_p == nullptr && s->dmf.capabilities[_MQCLIENT_CAP_IPC]) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS", s->logName, ch->name);
    ch->state = _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
  } else {
    ch->state = _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  }
  return _mqClient_updateSessionState(s);
}
