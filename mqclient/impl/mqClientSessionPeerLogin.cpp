// The login of a peer on an accepted connection: the listening side reads
// the peer's client-control login, checks who it is, answers with its own
// login response and the inbox topic the peer is to use, and the
// connection is up (on the peer's shared-memory rings when its login named
// them and this side attached). Until then the peer is nobody: its login
// and its keep-alives are all that is read, and anything else ends the
// connection. A refused or unreadable login is answered (401, 400), leaves
// the session failed for good and closes the connection at once. Context
// thread only.
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "mqClientSessionInt.h"

namespace {

// The room of a login answer beside a Kerberos token: versions, names,
// the inbox topic and the capabilities, each far below their limits here.
constexpr uint32_t kLoginAnswerRoom = 8192;

// A client-control request names its type in byte 1 of a payload of at
// least 6 bytes; type 0 is the login.
constexpr uint32_t kCtlMinRequest = 6;
constexpr uint8_t kCtlLogin = 0;

void answer(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p, uint32_t protocol, uint32_t code, const char *text) {
  char buf[512];
  uint32_t size = 0;
  bool hasTag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  _mqClient_dmf_buildResponseMsg(buf, &size, protocol, hasTag, p->correlationTag, code, text, nullptr, 0);
  _mqClient_sendControlMsg(ch, buf, size);  // a failed write shows as the channel's failure
}

// The connection ends with what was just written: nothing more is read,
// and the channel's failure (the caller's -1) closes it.
int closeAfterAnswer(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  return -1;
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

// A listener that names a message VPN admits the peers that log in to that
// one only, as it admits only its own credentials; one that names none
// takes the peer's VPN as the one in use.
bool vpnMatches(_mqClient_session_t *s) {
  const char *own = s->shared_p->props.vpnName;
  if (own[0] == '\0' || s->dmf.vpnNameInUse == own) return true;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_NOTICE,
                     "Login of peer '%s' refused: message VPN '%s' is not the listener's for session '%s'",
                     s->dmf.peerClientName.c_str(), s->dmf.vpnNameInUse.c_str(), s->logName);
  return false;
}

// A refused peer hears why, and the connection ends there: what it sent
// after the login is not read.
int refuse(_mqClient_session_t *s, _mqClient_channel_t *ch, _mqClient_dmfParser_t *p, uint32_t code,
           const char *text) {
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  s->state = _MQCLIENT_SESSION_STATE_FAILED_NO_RETRY;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  s->lastFailure = *mqClient_getLastErrorInfo();
  answer(ch, p, _MQCLIENT_DMF_PROTO_CLIENTCTRL, code, text);
  return closeAfterAnswer(s, ch);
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

int _mqClient_session_screenBeforeLogin(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  if (p->protocol == _MQCLIENT_DMF_PROTO_KEEPALIVE) return 0;
  bool response = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) != 0;
  bool ctl = !response && p->protocol == _MQCLIENT_DMF_PROTO_CLIENTCTRL;
  const auto *payload = reinterpret_cast<const unsigned char *>(p->msgStart_p + p->headerLen);
  if (ctl && p->payloadLen >= kCtlMinRequest && payload[1] == kCtlLogin) return 0;
  _mqClient_session_t *s = ch->session_p;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                     "%s callback for session '%s': received protocol %d %s before the peer's login, closing the "
                     "connection, %s",
                     ch->name, s->logName, (int)p->protocol, response ? "response" : "message",
                     _mqClient_getSessionDescription(s));
  // A request is told why, in the words it would get in the wrong state.
  if (ctl || (!response && p->protocol == _MQCLIENT_DMF_PROTO_SMP))
    answer(ch, p, p->protocol, 400, ctl && p->payloadLen < kCtlMinRequest ? "Parse Error" : "Message Not Expected");
  return closeAfterAnswer(s, ch);
}

int _mqClient_session_peerLogin(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  s->dmf.description = _mqClient_getSessionDescription(s);
  // The VPN is the one this login names, not a former peer's.
  s->dmf.vpnNameInUse.clear();
  int rc = _mqClient_dmf_parseClientCtlResponse(&s->dmf, p, true);
  if (rc == 0 && s->shared_p->props.authenticationScheme != _MQCLIENT_AUTH_GSS_KRB && !credentialsMatch(s, p)) rc = 5;
  if (rc == 0 && !vpnMatches(s)) rc = 5;
  if (rc == 5) return refuse(s, ch, p, 401, "Unauthorized");
  if (rc != 0) return refuse(s, ch, p, 400, "Parse Error");
  if (s->parent_p != nullptr) {
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    _mqClient_session_takeFamilyLimits(s->parent_p, s);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  }
  replaceOlder(s);
  // A peer on this machine may have made a FIFO pair for the session: the
  // answer then says whether this side attached.
  bool shm = false;
  if (s->dmf.peerTransport == _MQCLIENT_TRANSPORT_SHM) {
    shm = _mqClient_session_acceptShm(s, ch);
  } else if (s->dmf.peerTransport != 0) {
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
  // The rest follows once the channel runs on the rings.
  if (shm) return _mqClient_session_startAcceptedShmSwitch(s, ch);
  // The answer went as the connection began; what the login agreed on
  // applies from here.
  const _mqClient_hostAddr_t &h = s->hosts[s->curHost >= 0 ? s->curHost : 0];
  _mqClient_transport_t *top = ch->transport_p;
  if (h.tls && s->dmf.props.sslDowngradeToPlainText &&
      top->ops.control(top, _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE, nullptr) != MQCLIENT_OK)
    return -1;
  if (h.tls && h.compressed && s->dmf.props.compressionLevel > 0)
    top->ops.control(top, _MQCLIENT_TRANSPORT_CTL_START_COMPRESSION, nullptr);
  return _mqClient_session_peerLoginComplete(s, ch, 0);
}

int _mqClient_session_peerLoginComplete(_mqClient_session_t *s, _mqClient_channel_t *ch, int changedTrans) {
  if (!s->dmf.vpnNameInUse.empty()) _mqClient_formatSessionName(s, s->dmf.vpnNameInUse.c_str());
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s established, changedTrans = %d", s->logName, ch->name,
               changedTrans);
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
