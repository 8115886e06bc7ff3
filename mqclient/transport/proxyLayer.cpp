// What the SOCKS5 and the HTTP CONNECT layer share: cutting the proxy part
// out of a host entry, opening the TCP layer towards the proxy, sending one
// handshake message, reading a bounded answer, and the two ends of a
// handshake (failed, connected).
#include "proxyLayer.h"

#include <cstdlib>
#include <cstring>

// Keeps one connection record per channel in the transport's data_p, and the calls below share it.
// An open cuts the host entry into target, credentials and proxy address, allocates the receive
// buffer and hands the proxy address to the layer below. During the handshake the layers send
// whole messages and collect each answer in that buffer, with expected as the goal and received as
// the fill level. The handshake ends in an upcall, either WRITE once the target is reached or
// ERROR. Close wipes the record before passing the close down. The pass functions at the end use
// no record, just the layer below.
std::string _mqClient_hostTextForLog(const char *hostText);

namespace {

_mqClient_proxy_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_proxy_t *>(t->data_p); }

// Indexed by _mqClient_proxyState, so the order must follow the enum; slot 5, the draining state,
// shows as "UNKNOWN".
const char *const kStateNames[] = {"TRANSPORT_OPEN",     "ID_METHODS_SELECTION", "AUTHENTICATION",
                                   "CONNECTION_REQUEST", "TARGET_CONNECTED",     "UNKNOWN",
                                   "CLOSED"};

}  // namespace

const char *_mqClient_proxy_stateName(int32_t state) {
  if (state < 0 || state >= (int32_t)(sizeof kStateNames / sizeof kStateNames[0])) return "UNKNOWN";
  return kStateNames[state];
}

const char *_mqClient_proxy_ownerName(const _mqClient_proxy_t *p) {
  return _mqClient_transportOwner_name(p->owner_p);
}

// Must run before the first open: the parse in open begins with _mqClient_proxy_free, which passes
// rxBuf to free().
void _mqClient_proxy_init(_mqClient_proxy_t *p) {
  p->targetPort = 0;
  p->credentials = false;
  memset(&p->proxyHost, 0, sizeof p->proxyHost);
  p->state = _MQCLIENT_PROXY_CLOSED;
  p->owner_p = nullptr;
  p->rxBuf = nullptr;
  p->rxCapacity = p->expected = p->received = p->drainRemaining = 0;
}

// Can run repeatedly, since rxBuf is nulled and the strings are emptied. It keeps state, owner_p
// and the expected, received and drainRemaining counters, so open has to reset those itself.
void _mqClient_proxy_free(_mqClient_proxy_t *p) {
  // The password must not outlive the connection in memory either.
  if (!p->password.empty()) explicit_bzero(&p->password[0], p->password.size());
  // The entry text still contains the credentials as they were written, so it is wiped like the
  // password.
  if (!p->entry.empty()) explicit_bzero(&p->entry[0], p->entry.size());
  p->entry.clear();
  p->password.clear();
  p->user.clear();
  p->targetHost.clear();
  p->proxyText.clear();
  p->credentials = false;
  free(p->rxBuf);
  p->rxBuf = nullptr;
  p->rxCapacity = 0;
}

int _mqClient_proxy_parse(_mqClient_proxy_t *p, const _mqClient_hostAddr_t *host_p, const char *scheme,
                          int32_t defaultPort) {
  const char *owner = _mqClient_proxy_ownerName(p);
  _mqClient_proxy_free(p);
  p->targetPort = (uint16_t)host_p->port;
  p->entry = host_p->entryText_p != nullptr ? host_p->entryText_p : "";
  std::string shown = _mqClient_hostTextForLog(p->entry.c_str());
  const char *pct = _mqClient_stripHostSuffix(p->entry.c_str());
  if (pct == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "No Proxy Server found in host string '%s' for session '%s'", shown.c_str(), owner);
    _mqClient_proxy_free(p);
    return MQCLIENT_FAIL;
  }
  // Copied by length, so the host text needs no terminator at its end; a null host gives an empty
  // target.
  p->targetHost.assign(host_p->host_p != nullptr ? host_p->host_p : "", host_p->host_p ? host_p->hostLen : 0);
  std::string part(pct + 1);
  size_t schemeLen = strlen(scheme);
  if (strncasecmp(part.c_str(), scheme, schemeLen) != 0)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Expected %s schema in host string '%s' for session '%s'", scheme, shown.c_str(), owner);
  std::string rest = part.size() > schemeLen ? part.substr(schemeLen) : std::string();
  // For "user:pw@proxy:1080", at is 7 and colon is 4: the user is "user", the password is the 7 -
  // 4 - 1 = 2 bytes "pw", and "proxy:1080" remains. The first '@' ends the credentials, so neither
  // part can contain one, while a password may contain ':'.
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    p->credentials = true;
    size_t colon = rest.find(':');
    // A colon behind the '@' belongs to the proxy's port: in "user@proxy:1080" it is at 10, past
    // the '@' at 4, so there is no password. "user:@proxy" passes with an empty one.
    if (colon == std::string::npos || colon > at) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "No password found in proxy server authentication in host string '%s' for session '%s'",
                         shown.c_str(), owner);
      explicit_bzero(&rest[0], rest.size());
      _mqClient_proxy_free(p);
      return MQCLIENT_FAIL;
    }
    p->user = rest.substr(0, colon);
    p->password = rest.substr(colon + 1, at - colon - 1);
    explicit_bzero(&rest[0], at);
    rest.erase(0, at + 1);
    // The limit counts bytes, and exactly 254 still passes.
    if (p->user.size() > _MQCLIENT_PROXY_MAX_CREDENTIAL) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Username '%s' in proxy server authentication in host string '%s' exceeds maximum (%d)",
                         p->user.c_str(), shown.c_str(), _MQCLIENT_PROXY_MAX_CREDENTIAL);
      _mqClient_proxy_free(p);
      return MQCLIENT_FAIL;
    }
    if (p->password.size() > _MQCLIENT_PROXY_MAX_CREDENTIAL) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Password '%s' in proxy server authentication in host string '%s' exceeds maximum (%d)",
                         "<hidden>", shown.c_str(), _MQCLIENT_PROXY_MAX_CREDENTIAL);
      _mqClient_proxy_free(p);
      return MQCLIENT_FAIL;
    }
  }
  // Built after the credentials were cut from rest, because this text goes into connection
  // messages.
  p->via = std::string("via proxy: ") + scheme + rest;
  p->proxyText = rest;
  // Parses the member rather than rest: proxyHost points into the text it was parsed from, and
  // rest ends with this call.
  if (_mqClient_parseHostString(p->proxyText.c_str(), &p->proxyHost, false) != 0) {
    _mqClient_proxy_free(p);
    return MQCLIENT_FAIL;
  }
  p->proxyHost.kind = _MQCLIENT_TRANSPORT_KIND_TCP;
  // The default has to be in place before the port is written into the socket address in network
  // byte order.
  if (p->proxyHost.port == 0) p->proxyHost.port = defaultPort;
  *_mqClient_sockAddr_portPtr(&p->proxyHost.addr) = htons((uint16_t)p->proxyHost.port);
  return MQCLIENT_OK;
}

int _mqClient_proxy_open(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t,
                         _mqClient_hostAddr_t *host_p, const char *scheme, int32_t defaultPort, uint32_t rxCapacity) {
  _mqClient_proxy_t *p = rec(t);
  p->state = _MQCLIENT_PROXY_TRANSPORT_OPEN;
  p->owner_p = owner_p;
  // Clears what an earlier connection left behind, as the parse does not touch these counters.
  p->expected = p->received = p->drainRemaining = 0;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_%s_open ('%s')on '%s'", t->name[0] == 'S' ? "socks5" : "httpc",
               _mqClient_proxy_ownerName(p), t->name);
  if (_mqClient_proxy_parse(p, host_p, scheme, defaultPort) != MQCLIENT_OK) return MQCLIENT_FAIL;
  // Allocated after the parse, which would otherwise free it again. The extra byte holds the
  // terminator that readMore writes when the buffer is full.
  p->rxBuf = static_cast<char *>(malloc(rxCapacity + 1));
  if (p->rxBuf == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       t->name[0] == 'S' ? "Could not allocate memory for session '%s' socks5 receive buffer"
                                         : "Could not allocate memory for session '%s' HTTPC receive buffer",
                       _mqClient_proxy_ownerName(p));
    _mqClient_proxy_free(p);
    return MQCLIENT_FAIL;
  }
  p->rxCapacity = rxCapacity;
  // The layer below gets the proxy's address, not host_p. If its open fails, the buffer and texts
  // stay in the record until close or the next parse frees them.
  return t->below->ops.open(owner_p, t->below, &p->proxyHost);
}

int _mqClient_proxy_close(_mqClient_transport_t *t) {
  _mqClient_proxy_t *p = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_%s_close on '%s'", t->name[0] == 'S' ? "socks5" : "httpc",
               _mqClient_proxy_ownerName(p));
  p->state = _MQCLIENT_PROXY_CLOSED;
  _mqClient_proxy_free(p);
  return _mqClient_transport_passClose(t);
}

int _mqClient_proxy_send(_mqClient_transport_t *t, const void *bytes, uint32_t len) {
  struct iovec v = {const_cast<void *>(bytes), len};
  // Starts at the full length; the layer below lowers it by what it took, so a successful call can
  // still leave bytes unsent.
  uint32_t left = len;
  int rc = t->below->ops.writeVector(t->below, &v, 1, &left);
  if (rc != MQCLIENT_OK || left != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Unable to send proxy session establishment message");
    // A handshake message is a few hundred bytes on a fresh socket; one
    // that does not go out whole is as good as lost.
    if (rc == MQCLIENT_OK)
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                         "Unable to send proxy session establishment message");
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

int _mqClient_proxy_readMore(_mqClient_transport_t *t, uint32_t *got_p) {
  _mqClient_proxy_t *p = rec(t);
  // Limited by both the goal and the free room: with expected 10, received 4 and capacity 8, 6
  // bytes are missing but 4 are asked for. The subtraction relies on received never exceeding
  // rxCapacity.
  uint32_t want = p->expected > p->received ? p->expected - p->received : 0;
  if (want > p->rxCapacity - p->received) want = p->rxCapacity - p->received;
  *got_p = want;
  // Nothing wanted is a success with *got_p at 0, and the layer below is not called.
  if (want == 0) return MQCLIENT_OK;
  // got_p carries the limit in and the count read out. On failure received stays as it was.
  int rc = t->below->ops.read(t->below, p->rxBuf + p->received, got_p);
  if (rc != MQCLIENT_OK) return rc;
  p->received += *got_p;
  p->rxBuf[p->received] = '\0';
  return MQCLIENT_OK;
}

void _mqClient_proxy_fail(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd) {
  _mqClient_proxy_t *p = rec(t);
  // Unregistered before the upcall, so the layers above handle the error with no read or write
  // interest left below. The record is not freed here; close does that.
  t->below->ops.unregisterForFdEvents(p->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_ERROR);
}

void _mqClient_proxy_connected(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd) {
  _mqClient_proxy_t *p = rec(t);
  // Set before the upcall, so whatever runs inside it already finds the target connected.
  p->state = _MQCLIENT_PROXY_TARGET_CONNECTED;
  _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_WRITE);
}

int _mqClient_transport_passWriteVector(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  return t->below->ops.writeVector(t->below, vec, count, toWrite_p);
}

int _mqClient_transport_passRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  return t->below->ops.read(t->below, buf, len_p);
}

// The owner comes from the caller instead of a proxy record, so t needs nothing but a layer below.
int _mqClient_transport_passRegister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events) {
  return t->below->ops.registerForFdEvents(o, t->below, events);
}

int _mqClient_transport_passUnregister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events) {
  return t->below->ops.unregisterForFdEvents(o, t->below, events);
}
