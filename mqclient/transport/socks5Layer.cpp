// The SOCKS5 proxy layer: method selection, the optional user name and
// password sub-negotiation, and the CONNECT request for the target. Every
// answer of the proxy has a size the protocol fixes (at most 7 + 255 bytes
// for a named bound address), so the receive buffer bounds it; a proxy
// that stops answering is ended by the session's connect timer.
#include <arpa/inet.h>

#include <cstring>

#include "proxyLayer.h"

namespace {

// Runs the handshake as a state machine: socks5FdCallback takes an event, sends or reads, and the
// state stored in the shared record picks the handler of the next answer. The first WRITE event
// from below triggers the method offer; methodReply then leads to authReply or straight to the
// CONNECT request, as the proxy chooses, and connectReply finishes. Whoever sends a request sets
// state, expected and received together, and a handler runs once received has reached expected. A
// failed step ends in _mqClient_proxy_fail; once the target is connected, events go straight up.
_mqClient_proxy_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_proxy_t *>(t->data_p); }

// Wire numbers of the exchange.
enum : uint8_t {
  kVersion = 0x05,
  // The password sub-negotiation carries its own version number, so authReply compares with this
  // one and not with kVersion.
  kAuthVersion = 0x01,
  kMethodNone = 0x00,
  kMethodUserPassword = 0x02,
  kCmdConnect = 0x01,
  kAddrIPv4 = 0x01,
  kAddrName = 0x03,
  kAddrIPv6 = 0x04,
};

constexpr uint32_t kRxCapacity = 600;
// Four fixed bytes, the address and a two-byte port: 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22
// for IPv6. A name adds its length byte, 4 + 1 + 2 = 7, plus the name itself. The head of 5
// reaches just far enough to include that length byte.
constexpr uint32_t kReplyHead = 5, kReplyIPv4 = 10, kReplyIPv6 = 22, kReplyNameBase = 7;
// The length of a name travels in one byte.
constexpr size_t kMaxTargetName = 255;
constexpr int32_t kDefaultPort = 1080;

int socks5Open(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  return _mqClient_proxy_open(owner_p, t, host_p, "socks5://", kDefaultPort, kRxCapacity);
}

// Encodes the target as IPv6, IPv4 or name, whichever fits first, and then waits for the head of
// the reply. Called from methodReply when no login is needed, otherwise from authReply.
int sendConnectRequest(_mqClient_transport_t *t) {
  _mqClient_proxy_t *p = rec(t);
  // Sized for the longest form, a name: 4 fixed bytes, the length byte, 255 characters and the
  // port make 262. The third byte is the reserved zero, so writing goes on at index 3.
  uint8_t req[4 + 1 + kMaxTargetName + 2] = {kVersion, kCmdConnect, 0x00};
  uint32_t n = 3;
  const std::string &host = p->targetHost;
  in_addr v4;
  in6_addr v6;
  std::string inner;
  // An IPv6 literal is recognised by its brackets. The scope is cut off because the request has
  // room for the 16 address bytes alone: "[fe80::1%eth0]" becomes "fe80::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    inner = host.substr(1, host.size() - 2);
    size_t scope = inner.find('%');
    if (scope != std::string::npos) inner.resize(scope);
  }
  // Text in brackets that does not parse as IPv6 is not an error here; it falls through and is
  // finally sent as a name, brackets included.
  if (!inner.empty() && inner.size() <= 64 && inet_pton(AF_INET6, inner.c_str(), &v6) == 1) {
    MQCLIENT_LOG_APP(MQCLIENT_LOG_DEBUG,
                     "_mqClient_socks5_sendConnectionRequest writting IPV6 '%x' target host '%s' connection request, "
                     "Address len '%d'",
                     kAddrIPv6, host.c_str(), 16);
    req[n++] = kAddrIPv6;
    memcpy(req + n, &v6, 16);
    n += 16;
  } else if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    MQCLIENT_LOG_APP(MQCLIENT_LOG_DEBUG,
                     "_mqClient_socks5_sendConnectionRequest writting IPV4 '%x' target host '%s' connection request, "
                     "Address len '%d'",
                     kAddrIPv4, host.c_str(), 4);
    req[n++] = kAddrIPv4;
    memcpy(req + n, &v4, 4);
    n += 4;
  } else {
    // Checked before the copy: a longer name would overrun req, and its length would be cut when
    // stored in one byte.
    if (host.size() > kMaxTargetName) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "SOCKS5: Target host name '%s' exceeds maximum length of %d ", host.c_str(),
                         (int)kMaxTargetName);
      return MQCLIENT_FAIL;
    }
    MQCLIENT_LOG_APP(MQCLIENT_LOG_DEBUG,
                     "_mqClient_socks5_sendConnectionRequest writting FQDN '%x' target host '%s' connection request, "
                     "Address len '%d'",
                     kAddrName, host.c_str(), (int)host.size());
    req[n++] = kAddrName;
    req[n++] = (uint8_t)host.size();
    memcpy(req + n, host.data(), host.size());
    n += (uint32_t)host.size();
  }
  // The port travels high byte first: 443 is 0x01BB and goes out as 01 BB.
  req[n++] = (uint8_t)(p->targetPort >> 8);
  req[n++] = (uint8_t)(p->targetPort & 0xFF);
  if (_mqClient_proxy_send(t, req, n) != MQCLIENT_OK) return MQCLIENT_FAIL;
  // The state moves on after the send has succeeded. Resetting received makes the coming reply
  // count from zero instead of adding to the two bytes of the previous answer.
  p->state = _MQCLIENT_PROXY_CONNECTION_REQUEST;
  p->expected = kReplyHead;
  p->received = 0;
  return MQCLIENT_OK;
}

int sendAuthentication(_mqClient_transport_t *t) {
  _mqClient_proxy_t *p = rec(t);
  // 01, ULEN, user, PLEN, password: both lengths fit a byte (at most 254).
  uint8_t req[3 + 2 * _MQCLIENT_PROXY_MAX_CREDENTIAL];
  uint32_t n = 0;
  req[n++] = kAuthVersion;
  req[n++] = (uint8_t)p->user.size();
  memcpy(req + n, p->user.data(), p->user.size());
  n += (uint32_t)p->user.size();
  req[n++] = (uint8_t)p->password.size();
  memcpy(req + n, p->password.data(), p->password.size());
  n += (uint32_t)p->password.size();
  int rc = _mqClient_proxy_send(t, req, n);
  // Wiped before rc is looked at, so the copy of the password leaves the stack on the failure path
  // too.
  explicit_bzero(req, sizeof req);
  if (rc != MQCLIENT_OK) return rc;
  p->state = _MQCLIENT_PROXY_AUTHENTICATION;
  p->expected = 2;
  p->received = 0;
  return MQCLIENT_OK;
}

// A step that has read all it waited for; FAIL ends the handshake.
int methodReply(_mqClient_transport_t *t) {
  _mqClient_proxy_t *p = rec(t);
  uint8_t version = (uint8_t)p->rxBuf[0], method = (uint8_t)p->rxBuf[1];
  if (version != kVersion)
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Invalid SOCKS5 version '0x%x' (expected '0x05') seen in method selection response", version);
  // The password method is accepted only if it was offered, which the callback does only when
  // credentials are set.
  if (method == kMethodUserPassword && p->credentials) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SOCKS5: Server returned Username/Password required");
    return sendAuthentication(t);
  }
  if (method == kMethodNone) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SOCKS5: Server returned NO AUTHENTICATION REQUIRED");
    return sendConnectRequest(t);
  }
  // Reached by 0xFF, the protocol's answer for "no acceptable method", and also by a password
  // request when there are no credentials to send.
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROXY_AUTH_REQUIRED, MQCLIENT_LOG_NOTICE,
                     "SOCKS5 server returned invalid method '0x%x' in method selection response in session %s", method,
                     _mqClient_proxy_ownerName(p));
  return MQCLIENT_FAIL;
}

int authReply(_mqClient_transport_t *t) {
  _mqClient_proxy_t *p = rec(t);
  uint8_t version = (uint8_t)p->rxBuf[0], status = (uint8_t)p->rxBuf[1];
  if (version != kAuthVersion)
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Invalid SOCKS5 Authentication version '0x%x' (expected '0x01') seen in method selection response",
                 version);
  // Zero is the one status that means success; with any other value the CONNECT request is not
  // sent.
  if (status != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROXY_AUTH_FAILURE, MQCLIENT_LOG_NOTICE,
                       "SOCKS5 server rejected authentication '0x%x' in authenticationresponse in session %s", status,
                       _mqClient_proxy_ownerName(p));
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SOCKS5: Server accepted authentication");
  return sendConnectRequest(t);
}

// The reply is read in two steps: its first five bytes say how long the
// bound address is, so nothing past the reply is ever read from the
// stream that follows. 1: connected; 0: more bytes wanted; FAIL.
int connectReply(_mqClient_transport_t *t) {
  _mqClient_proxy_t *p = rec(t);
  // Read as unsigned bytes: with a signed char, a name length above 127 would turn negative and
  // spoil the total.
  const auto *b = reinterpret_cast<const uint8_t *>(p->rxBuf);
  if (b[0] != kVersion) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                       "Invalid SOCKS5 version '0x%x' (expected '0x05') seen in connection response", b[0]);
    return MQCLIENT_FAIL;
  }
  if (b[1] != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                       "SOCKS5 server rejected connection '0x%x' in connection response", b[1]);
    return MQCLIENT_FAIL;
  }
  uint32_t total;
  switch (b[3]) {
    case kAddrIPv4: total = kReplyIPv4; break;
    case kAddrIPv6: total = kReplyIPv6; break;
    // b[4] is the name length, so a name of 11 characters gives 7 + 11 = 18 bytes. The largest
    // total, 7 + 255 = 262, fits the receive buffer.
    case kAddrName: total = kReplyNameBase + b[4]; break;
    default:
      // No other address type exists; its length is unknown, so nothing
      // after it can be trusted.
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                         "SOCKS5 server returned unknown address type '0x%x' in connection response", b[3]);
      return MQCLIENT_FAIL;
  }
  // True on the first call, as the shortest total (7, an empty name) exceeds the 5 bytes of the
  // head. Raising expected without clearing received keeps the head, and the next call parses the
  // same bytes again with the rest behind them.
  if (p->received < total) {
    p->expected = total;
    return 0;
  }
  // The port is the last two bytes whatever the address type: 1F 90 gives 8080.
  uint32_t port = ((uint32_t)b[total - 2] << 8) | b[total - 1];
  if (b[3] == kAddrIPv4) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SOCKS5: Target connected, Server bind address '%d.%d.%d.%d:%d", b[4], b[5], b[6],
                 b[7], (int)port);
  } else if (b[3] == kAddrIPv6) {
    // Fifteen groups of two digits and a colon take 45 characters; the last two digits and the
    // terminator fill the 48 exactly.
    char text[16 * 3];
    for (int i = 0; i < 16; ++i) snprintf(text + 3 * i, 4, i == 15 ? "%02x" : "%02x:", b[4 + i]);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SOCKS5: Target connected, Server bind address '%s:%d'", text, (int)port);
  } else {
    // Built with an explicit length because the name on the wire has no terminator; the port
    // follows it directly.
    std::string name(reinterpret_cast<const char *>(b + 5), b[4]);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SOCKS5: Target connected, Server bind address '%s:%d'", name.c_str(), (int)port);
  }
  return 1;
}

// Entry point for the events of the layer below. Until the target is connected they are consumed
// here, apart from errors, so the layer above does not see the proxy's traffic.
void socks5FdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *t = static_cast<_mqClient_transport_t *>(user_p);
  _mqClient_proxy_t *p = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in SOCKS5 state %s", fd, events,
               _mqClient_proxy_stateName(p->state));
  // Tested before the state, so a broken connection is reported upwards at whatever step it
  // happens.
  if (events & _MQCLIENT_FD_ERROR) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Socks5: error attempting transport connection");
    _mqClient_transport_upcall(t, context, fd, events);
    return;
  }
  switch (p->state) {
    case _MQCLIENT_PROXY_TRANSPORT_OPEN: {
      if (!(events & _MQCLIENT_FD_WRITE)) return;
      // WRITE has served its purpose by telling that the connection below is up. A connected
      // socket is writable nearly all the time, so leaving it registered would keep waking the
      // loop.
      t->below->ops.unregisterForFdEvents(p->owner_p, t->below, _MQCLIENT_FD_WRITE);
      // Version, number of methods, then the methods: 05 01 00 offers no login, 05 02 00 02 adds
      // user name and password.
      static const uint8_t plain[] = {kVersion, 1, kMethodNone};
      static const uint8_t withCredentials[] = {kVersion, 2, kMethodNone, kMethodUserPassword};
      int rc = p->credentials ? _mqClient_proxy_send(t, withCredentials, sizeof withCredentials)
                              : _mqClient_proxy_send(t, plain, sizeof plain);
      if (rc != MQCLIENT_OK) return _mqClient_proxy_fail(t, context, fd);
      p->state = _MQCLIENT_PROXY_ID_METHODS_SELECTION;
      p->expected = 2;
      p->received = 0;
      // READ is asked for after the greeting is out and the state has moved on, so an answer finds
      // the state that can handle it.
      t->below->ops.registerForFdEvents(p->owner_p, t->below, _MQCLIENT_FD_READ);
      return;
    }
    case _MQCLIENT_PROXY_ID_METHODS_SELECTION:
    case _MQCLIENT_PROXY_AUTHENTICATION:
    case _MQCLIENT_PROXY_CONNECTION_REQUEST: {
      if (!(events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD))) return;
      uint32_t got = 0;
      if (_mqClient_proxy_readMore(t, &got) != MQCLIENT_OK) return _mqClient_proxy_fail(t, context, fd);
      if (p->state == _MQCLIENT_PROXY_CONNECTION_REQUEST)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SOCKS5: Connect Request read %d bytes", (int)got);
      // An answer may arrive in pieces. The state and the count stay as they are, and a later
      // event continues from there.
      if (p->received < p->expected) return;
      int rc;
      if (p->state == _MQCLIENT_PROXY_ID_METHODS_SELECTION)
        rc = methodReply(t);
      else if (p->state == _MQCLIENT_PROXY_AUTHENTICATION)
        rc = authReply(t);
      else
        rc = connectReply(t);
      if (rc == MQCLIENT_FAIL) return _mqClient_proxy_fail(t, context, fd);
      // 1 comes from connectReply alone. Other results that are not a failure mean that a request
      // went out or that more of the reply is needed, so the callback just waits for the next
      // event.
      if (rc == 1) return _mqClient_proxy_connected(t, context, fd);
      return;
    }
    // The handshake is over; events go through unchanged and the bytes are left for the layer
    // above to read.
    case _MQCLIENT_PROXY_TARGET_CONNECTED:
      _mqClient_transport_upcall(t, context, fd, events);
      return;
    case _MQCLIENT_PROXY_CLOSED:
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "socks5FdCallback() while closed, return MQCLIENT_FAIL");
      _mqClient_transport_upcall(t, context, fd, events);
      return;
    default:
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "socks5FdCallback() found module state '%d' invalid", p->state);
      _mqClient_transport_upcall(t, context, fd, events);
  }
}

}  // namespace

const _mqClient_transportOps_t _mqClient_socks5TransportOps_g = _mqClient_proxy_ops(socks5Open, socks5FdCallback);
