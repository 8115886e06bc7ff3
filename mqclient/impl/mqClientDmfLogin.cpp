// Client control (protocol 12): the login request, the answers a listening
// session sends, and decoding a login response or a peer's login request.
//
// Client-control payload: 0x81 (version 1), message type (0 login, 1
// update), a 32-bit length including this 6-byte header, then parameters
// of {type byte (bit 7 set on some types), 32-bit length including the 5
// header bytes, value}. String values carry their NUL.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientDmfClientCtlParam.h"
#include "mqClientDmfParam.h"
#include "mqClientInt.h"
#include "mqClientMsg.h"

namespace {

// A growing heap buffer for the login; a field that does not fit enlarges
// it by the field plus 8192 bytes.
struct LoginBuf {
  // The memory comes from realloc and the struct has no destructor: loginFail frees it, a finished
  // login hands it to the caller, and the answer builders point it at a buffer they do not own.
  char *buf = nullptr;
  // len is the write position and cap the room available. The put helpers do not compare the two,
  // so a reserve that covers them has to come first.
  uint32_t len = 0, cap = 0;
  // The sum is taken in 64 bits so that a large n cannot wrap and seem to fit. On failure buf, len
  // and cap stay as they were; on success buf may have moved, so no pointer into it may be kept
  // across a call.
  bool reserve(uint32_t n) {
    if ((uint64_t)len + n <= cap) return true;
    uint64_t ncap = (uint64_t)len + n + 8192;
    if (ncap > 0x7FFFFFFF) return false;
    // Kept in a separate pointer because realloc leaves the old block allocated when it returns
    // null; assigning straight to buf would lose that block.
    char *nb = (char *)realloc(buf, (size_t)ncap);
    if (!nb) return false;
    buf = nb;
    cap = (uint32_t)ncap;
    return true;
  }
  void put(const void *p, uint32_t n) {
    memcpy(buf + len, p, n);
    len += n;
  }
  void put8(uint8_t v) { buf[len++] = (char)v; }
  void put16(uint32_t v) {
    _mqClient_put16(buf + len, v);
    len += 2;
  }
  void put32(uint32_t v) {
    _mqClient_put32(buf + len, v);
    len += 4;
  }
  // Client-control parameter with a value.
  bool ccParam(CcParam type, const void *v, uint32_t n) {
    // The length sent counts the 5 header bytes, so a 2-byte value is sent with length 7. With n
    // of 0 the parameter is the bare header.
    if (!reserve(5 + n)) return false;
    put8(_mqClient_dmf_ccParamByte(type));
    put32(5 + n);
    if (n) put(v, n);
    return true;
  }
  // maxLen does not count the NUL, and longer text is cut, not refused. "abc" takes 9 bytes: the
  // type, a 4-byte length of 9, three characters and the NUL.
  bool ccString(CcParam type, const char *s, uint32_t maxLen) {
    uint32_t n = (uint32_t)strlen(s);
    if (n > maxLen) n = maxLen;
    if (!reserve(6 + n)) return false;
    put8(_mqClient_dmf_ccParamByte(type));
    put32(6 + n);
    put(s, n);
    put8(0);
    return true;
  }
};

}  // namespace

// Base64 header parameter (user name, password): a length byte when it
// fits, else the extended 4-byte length.
static bool putB64Param(LoginBuf &b, DmfParam type, const std::string &text) {
  uint32_t enc = _mqClient_base64EncodedLen((uint32_t)text.size());
  if (!b.reserve(enc + 7)) return false;
  b.put8(_mqClient_dmf_paramByte(type));
  // The length counts its own header. 252 encoded characters plus 2 give 254, which fits the byte;
  // 256 do not fit, so a zero byte announces the 32-bit form with its 6-byte header and a length
  // of 262.
  if (enc + 2 <= 255) {
    b.put8((uint8_t)(enc + 2));
  } else {
    b.put8(0);
    b.put32(enc + 6);
  }
  // Encodes straight into the reserved space behind len, which moves on only once the encoder has
  // succeeded.
  if (_mqClient_base64Encode((const unsigned char *)text.data(), (uint32_t)text.size(),
                             b.buf + b.len, enc) != 0)
    return false;
  b.len += enc;
  return true;
}

// Releases the half-built message, so b must not be used afterwards. The null it returns is passed
// on as buildLogin's own failure result, and fmt takes the session name as its one argument.
static char *loginFail(LoginBuf &b, const char *fmt, const char *sessionName) {
  free(b.buf);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR, fmt, sessionName);
  return nullptr;
}

// The GSS token parameter in its long form (32-bit length); the caller has
// made room for it.
static void putGssToken(LoginBuf &b, const char *tok, uint32_t tokLen) {
  // Two lengths are nested here: a 100-byte token gives 110 outside (6 header bytes, 4 inner
  // header bytes, the token) and 104 inside. The outer figure is also the room buildLogin
  // reserves.
  b.put8(_mqClient_dmf_paramByte(DmfParam::Extended));
  b.put8(0);
  b.put32(6 + 4 + tokLen);
  b.put8(dmfExtByte0(DmfExtParam::GssToken, DmfExtSize::Length16, false));
  b.put8(dmfExtByte1(DmfExtParam::GssToken));
  b.put16(tokLen + 4);
  b.put(tok, tokLen);
}

// When the version information cannot be had, the three parameters are still written, each as an
// empty string of 6 bytes.
static bool putVersionTexts(LoginBuf &b) {
  mqClient_versionInfo_t *vi = nullptr;
  const char *ver = "", *date = "", *plat = "";
  if (mqClient_version_get(&vi) == MQCLIENT_OK && vi) {
    ver = vi->version_p;
    date = vi->dateTime_p;
    plat = vi->variant_p;
  }
  return b.ccString(CcParam::Version, ver, 255) && b.ccString(CcParam::Date, date, 255) &&
         b.ccString(CcParam::Platform, plat, 255);
}

static std::string userIdText(const _mqClient_dmfSession_t *s) {
  // An override replaces the whole generated text. The cut at 254 leaves room for the NUL within
  // 255 bytes, the largest user id value the decoder's rule accepts.
  if (s->props.overrideUserIdSet) return s->props.overrideUserId.substr(0, 254);
  char text[512];
  // snprintf stops at 511 characters and terminates the text, so long names shorten it instead of
  // overrunning the array.
  snprintf(text, sizeof(text), "'%s'  Computer: '%s' %s Process ID: %d",
           _mqClient_globalInfo_g.userName, _mqClient_globalInfo_g.computerName,
           s->proxyDescription.c_str(), (int)_mqClient_globalInfo_g.processId);
  std::string t(text);
  return t.substr(0, 254);
}

static bool putShmTransport(LoginBuf &b, const _mqClient_dmfSession_t *s) {
  std::string base = s->shmBaseName.substr(0, 50);
  // Counts the transport kind, two 32-bit numbers, the name and its NUL: a base name "abc" gives
  // 13, and 18 with the parameter header. The decoder reads the numbers at offsets 1 and 5 and the
  // name from 9, and takes at most 50 characters of it.
  uint32_t n = 1 + 4 + 4 + (uint32_t)base.size() + 1;
  if (!b.reserve(5 + n)) return false;
  b.put8(_mqClient_dmf_ccParamByte(CcParam::Transport));
  b.put32(5 + n);
  b.put8((uint8_t)CcTransport::SharedMemory);
  b.put32(s->shmSessionNum);
  b.put32(s->shmSeqNum);
  b.put(base.data(), (uint32_t)base.size());
  b.put8(0);
  return true;
}

// Writes the message header, then the client-control payload, and fills in the three length fields
// last, when the sizes are known. The result is a heap block the caller must free, or null with
// the error set; size_p is written only on success.
char *_mqClient_dmf_buildLogin(_mqClient_dmfSession_t *s, const _mqClient_dmfHost_t *host,
                               uint32_t *size_p) {
  const char *sn = s->name.c_str();
  const _mqClient_dmfSessionProps_t &pr = s->props;
  // With a pre-shared key over TLS neither the user name nor the VPN name is sent. The same scheme
  // on a host without TLS still sends both when they are set.
  bool tlsPsk = host->tls && pr.authScheme == _MQCLIENT_AUTH_TLS_PSK;
  LoginBuf b;
  if (!b.reserve(10240)) return loginFail(b, "Failed to create client control login on session '%s', not enough space", sn);
  // Only four bytes are spelled out; the language zeroes the other eight, which hold the place of
  // the header length (offset 4) and the total length (offset 8).
  static const char kFixed[12] = {0x03, (char)(_MQCLIENT_DMF_PROTO_CLIENTCTRL | 0x80), 0x00, 0x01};
  b.put(kFixed, 12);
  if (!pr.username.empty() && !tlsPsk && !putB64Param(b, DmfParam::UserName, pr.username))
    return loginFail(b, "Failed to set username on session '%s', not enough space", sn);
  if (pr.authScheme == _MQCLIENT_AUTH_OAUTH2) {
    struct {
      DmfExtParam type;
      bool dropWhenUnknown;
      const std::string *v;
    } subs[] = {{DmfExtParam::OAuth2IssuerId, true, &pr.oauth2IssuerId},
                {DmfExtParam::OAuth2AccessToken, false, &pr.oauth2AccessToken},
                {DmfExtParam::OidcIdToken, false, &pr.oidcIdToken}};
    // Starts with the 6 header bytes of the group; each non-empty text adds 4 header bytes, its
    // characters and a NUL. With just a 10-byte access token the group is 21 long and its one
    // entry 15. A sum still at 6 means there is nothing to send.
    uint32_t groupLen = 6;
    for (auto &sp : subs)
      if (!sp.v->empty()) groupLen += 4 + (uint32_t)sp.v->size() + 1;
    if (groupLen > 6) {
      if (!b.reserve(groupLen))
        return loginFail(b, "Failed to set OAUTH 2.0 Token on session '%s', not enough space", sn);
      b.put8(_mqClient_dmf_paramByte(DmfParam::Extended));
      b.put8(0);
      b.put32(groupLen);
      // Has to skip the same entries as the sizing loop, or the group length already written would
      // not match the bytes that follow.
      for (auto &sp : subs) {
        if (sp.v->empty()) continue;
        b.put8(dmfExtByte0(sp.type, DmfExtSize::Length16, sp.dropWhenUnknown));
        b.put8(dmfExtByte1(sp.type));
        b.put16((uint32_t)sp.v->size() + 1 + 4);
        b.put(sp.v->data(), (uint32_t)sp.v->size());
        b.put8(0);
      }
    }
  } else if (pr.authScheme == _MQCLIENT_AUTH_GSS_KRB) {
    const char *tok = nullptr;
    uint32_t tokLen = 0;
    // A missing hook or a failed token request is only logged: the login goes on without the
    // token, and the payload still names the Kerberos scheme.
    if (!s->hooks.gssGetToken || s->hooks.gssGetToken(s, &tok, &tokLen) != 0) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Failed to get GSS Kerberos token on session '%s'", sn);
    } else {
      if (!b.reserve(tokLen + 10))
        return loginFail(b, "Failed to set GSS Token on session '%s', not enough space", sn);
      putGssToken(b, tok, tokLen);
    }
  } else if (pr.authScheme == _MQCLIENT_AUTH_BASIC && !pr.password.empty()) {
    if (!putB64Param(b, DmfParam::Password, pr.password))
      return loginFail(b, "Failed to set password on session '%s', not enough space", sn);
  }
  // The header ends here. This offset is needed again at the end, to fill in the header length and
  // to find the payload's length field.
  uint32_t hdrLen = b.len;
  if (!b.reserve(6)) return loginFail(b, "Failed to create client control login on session '%s', not enough space", sn);
  b.put8(kCcPayloadVersion);
  b.put8((uint8_t)CcMsgType::Login);
  b.put32(0);
  std::string uid = userIdText(s);
  if (!putVersionTexts(b) || !b.ccString(CcParam::UserId, uid.c_str(), 254) ||
      !b.ccString(CcParam::AppDescription, pr.appDescription.c_str(), 255) ||
      !b.ccString(CcParam::ClientName, pr.clientName.c_str(), 160))
    return loginFail(b, "Failed to create client control login on session '%s', not enough space", sn);
  if (!pr.vpnName.empty() && !tlsPsk && !b.ccString(CcParam::VpnName, pr.vpnName.c_str(), 32))
    return loginFail(b, "Failed to set VPN on session on session '%s', not enough space", sn);
  if (pr.subscriberPrioritySet) {
    uint8_t prio[2] = {pr.subscriberLocalPriority, pr.subscriberNetworkPriority};
    if (!b.ccParam(CcParam::SubscriberPriority, prio, 2))
      return loginFail(b, "Failed to set Subscriber Priority on session on session '%s', not enough space", sn);
  }
  if (host->transport == 2 && !putShmTransport(b, s))
    return loginFail(b, "Failed to set transport protccol on session on session '%s', not enough space", sn);
  if (pr.noLocal) {
    uint8_t one = 1;
    if (!b.ccParam(CcParam::NoLocal, &one, 1))
      return loginFail(b, "Failed to set No Local on session on session '%s', not enough space", sn);
  }
  // Basic authentication is not announced, nor is the pre-shared key scheme on a host without TLS.
  // A scheme the choice below does not name goes out as OAuth2, so a new scheme needs its own
  // branch there.
  if (pr.authScheme != _MQCLIENT_AUTH_BASIC &&
      (pr.authScheme != _MQCLIENT_AUTH_TLS_PSK || host->tls)) {
    CcAuthScheme v = pr.authScheme == _MQCLIENT_AUTH_GSS_KRB              ? CcAuthScheme::GssKrb
                     : pr.authScheme == _MQCLIENT_AUTH_CLIENT_CERTIFICATE ? CcAuthScheme::ClientCertificate
                     : pr.authScheme == _MQCLIENT_AUTH_TLS_PSK            ? CcAuthScheme::TlsPsk
                                                                          : CcAuthScheme::OAuth2;
    if (!b.ccParam(CcParam::AuthScheme, &v, 1) ||
        (pr.authScheme == _MQCLIENT_AUTH_GSS_KRB && !b.ccParam(CcParam::GssKrbFollows, nullptr, 0)))
      return loginFail(b, "Failed to set Authentication Scheme on session on session '%s', not enough space", sn);
  }
  static const uint8_t kCaps[2] = {0x03, 0xE0};
  if (!b.ccParam(CcParam::ClientCapabilities, kCaps, 2))
    return loginFail(b, "Failed to set Client Capabilities on session on session '%s', not enough space", sn);
  // Sent only over TLS, and only if plain text or compression is wanted. Compression alone keeps
  // the encryption, both together give compressed plain text, and plain text alone drops
  // compression too.
  if (host->tls && (pr.sslDowngradeToPlainText || host->compressed)) {
    CcSslDowngrade v;
    if (!host->compressed) {
      v = CcSslDowngrade::PlainText;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Login requesting SSL downgrade to plain text, no compression.");
    } else if (!pr.sslDowngradeToPlainText) {
      v = CcSslDowngrade::EncryptedCompression;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Login requesting SSL downgrade to encrypted compression.");
    } else {
      v = CcSslDowngrade::CompressedPlainText;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Login requesting SSL downgrade to plain text compression.");
    }
    if (!b.ccParam(CcParam::SslDowngrade, &v, 1))
      return loginFail(b, "Failed to create client control login on session '%s', not enough space", sn);
  }
  char ka[4];
  // Whole seconds, rounded down: 3500 ms is sent as 3, and less than 1000 ms as 0.
  _mqClient_put32(ka, pr.keepAliveIntervalMs / 1000);
  if (!b.ccParam(CcParam::KeepAliveSeconds, ka, 4))
    return loginFail(b, "Failed to create client control login on session '%s', not enough space", sn);
  // Written through b.buf because an earlier reserve may have moved the block. With a 40-byte
  // header and a 100-byte payload the three fields become 40, 140 and 100.
  _mqClient_put32(b.buf + 4, hdrLen);
  _mqClient_put32(b.buf + 8, b.len);
  _mqClient_put32(b.buf + hdrLen + 2, b.len - hdrLen);
  *size_p = b.len;
  return b.buf;
}

// Header of an answer: 03 8C 00 01, lengths, [tag], response 200 "OK".
static char *okHeader(char *buf, bool hasCorrTag, uint32_t corrTag) {
  static const char kFixed[4] = {0x03, (char)(_MQCLIENT_DMF_PROTO_CLIENTCTRL | 0x80), 0x00, 0x01};
  memcpy(buf, kFixed, 4);
  // Skips the two length fields, which the caller fills in. The pointer returned is the end of the
  // header: offset 20, or 24 with a correlation tag.
  char *p = buf + 12;
  if (hasCorrTag) {
    *p++ = (char)dmfLightByte(DmfLightParam::CorrelationTag, 3);
    _mqClient_put24(p, corrTag);
    p += 3;
  }
  static const char kOk[8] = {0x08, 0x08, 0x00, 0x00, 0x00, (char)0xC8, 'O', 'K'};
  memcpy(p, kOk, 8);
  return p + 8;
}

void _mqClient_dmf_buildClientCtlOk(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                    bool hasCorrTag, uint32_t corrTag) {
  char *p = okHeader(buf, hasCorrTag, corrTag);
  uint32_t hdrLen = (uint32_t)(p - buf);
  // The length of 6 counts just this payload header; no parameters follow. The whole answer is
  // thus 26 bytes, or 30 with a tag.
  static const char kPayload[6] = {(char)0x81, 0x01, 0x00, 0x00, 0x00, 0x06};
  memcpy(p, kPayload, 6);
  _mqClient_put32(buf + 4, hdrLen);
  _mqClient_put32(buf + 8, hdrLen + 6);
  *size_p = hdrLen + 6;
}

void _mqClient_dmf_buildClientCtlUpdate(char *buf, uint32_t *size_p, const char *clientName) {
  static const char kFixed[4] = {0x03, (char)(_MQCLIENT_DMF_PROTO_CLIENTCTRL | 0x80), 0x00, 0x01};
  memcpy(buf, kFixed, 4);
  LoginBuf b;
  b.buf = buf;
  b.len = 12;
  // The caller's buffer must be this large. The longest update takes 12 + 6 + 166 = 184 bytes, and
  // cap must cover that, since otherwise ccString would call realloc on memory that LoginBuf does
  // not own.
  b.cap = _MQCLIENT_DMF_CLIENTCTL_UPDATE_MAX;
  uint32_t hdrLen = b.len;
  b.put8(kCcPayloadVersion);
  b.put8((uint8_t)CcMsgType::Update);
  b.put32(0);
  b.ccString(CcParam::ClientName, clientName, 160);
  _mqClient_put32(buf + 4, hdrLen);
  _mqClient_put32(buf + 8, b.len);
  _mqClient_put32(buf + hdrLen + 2, b.len - hdrLen);
  *size_p = b.len;
}

// Depends on what the peer's login request left in the session, so that request has to be decoded
// first.
void _mqClient_dmf_buildLoginResponse(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                      bool hasCorrTag, uint32_t corrTag, const char *peerP2PTopic) {
  char *p = okHeader(buf, hasCorrTag, corrTag);
  LoginBuf b;
  b.buf = buf;
  b.len = (uint32_t)(p - buf);
  b.cap = 0x7FFFFFFF;  // the caller's buffer is sized for the answer
  if (s->props.authScheme == _MQCLIENT_AUTH_GSS_KRB && s->hooks.gssGetToken) {
    const char *tok = nullptr;
    uint32_t tokLen = 0;
    if (s->hooks.gssGetToken(s, &tok, &tokLen) == 0) {
      putGssToken(b, tok, tokLen);
    }
  }
  uint32_t hdrLen = b.len;
  b.put8(kCcPayloadVersion);
  b.put8((uint8_t)CcMsgType::Login);
  b.put32(0);
  putVersionTexts(b);
  // Set by the decoder's platform rule. Such a peer gets no P2P topic, but is told this session's
  // priority, user id, description and client name, much as in a login.
  bool cPeer = s->capabilities[_MQCLIENT_CAP_IPC_SOURCE_ROUTING] != 0;
  if (!cPeer) b.ccString(CcParam::P2PTopic, peerP2PTopic ? peerP2PTopic : "", 249);
  static const uint8_t kCaps[12] = {0x0B, 0x40, 0x00, 0x03, 0x00, 0x00,
                                    0x00, 0x09, 0x04, 0x00, 0x00, 0x00};
  b.ccParam(CcParam::Capabilities, kCaps, sizeof(kCaps));
  if (s->host.transport == 2) putShmTransport(b, s);
  if (cPeer) {
    if (s->props.subscriberPrioritySet) {
      uint8_t prio[2] = {s->props.subscriberLocalPriority, s->props.subscriberNetworkPriority};
      b.ccParam(CcParam::SubscriberPriority, prio, 2);
    }
    std::string uid = userIdText(s);
    b.ccString(CcParam::UserId, uid.c_str(), 254);
    b.ccString(CcParam::AppDescription, s->props.appDescription.c_str(), 255);
    b.ccString(CcParam::ClientName, s->props.clientName.c_str(), 160);
  }
  // Same three lengths as in buildLogin: header, whole message, and payload alone.
  _mqClient_put32(buf + 4, hdrLen);
  _mqClient_put32(buf + 8, b.len);
  _mqClient_put32(buf + hdrLen + 2, b.len - hdrLen);
  *size_p = b.len;
}
