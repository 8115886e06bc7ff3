// Decoding a login response (response mode) or a peer's login request
// (request mode) into the session's capability bytes, limits and names.
//
// Router capabilities (parameter 9): a count N of capability bits, then
// ceil(N / 8) bytes of bits, most significant first, then items of {type,
// 32-bit total length including these 5 bytes, value}.
#include <cstdio>
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientDmfClientCtlParam.h"
#include "mqClientDmfRuleIndex.h"
#include "mqClientInt.h"
#include "mqClientMsg.h"

// Always returns -1, so that a decoding step can report the parameter and leave in one statement.
static int badFormat(_mqClient_dmfSession_t *s, uint32_t msgType, uint32_t type, uint32_t size) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                     "Client control response message of type %u has bad format at parameter "
                     "%u, paramSize='%u' for session '%s', %s",
                     msgType, type, size, s->name.c_str(), s->description.c_str());
  return -1;
}

// A text value: size must be within [minLen, maxLen] counting a NUL the
// peer may or may not have sent.
static bool takeText(const char *v, uint32_t n, uint32_t minLen, uint32_t maxLen,
                     std::string &out) {
  // strnlen stops at the first NUL or after n bytes, so the value is not read past its end when
  // the peer sent no NUL. "abc", a NUL and further bytes give "abc".
  uint32_t len = (uint32_t)strnlen(v, n);
  if (len < minLen || len > maxLen) return false;
  out.assign(v, len);
  return true;
}

// Returns false on a malformed value, which the caller turns into a bad-format error. What was
// read before the fault stays in the session.
static bool parseCapabilities(_mqClient_dmfSession_t *s, const unsigned char *v, uint32_t n) {
  if (n < 1) return false;
  uint32_t count = v[0];
  // Rounds up to whole bytes: 11 capabilities take 2 bytes, so the items start at offset 3.
  uint32_t bytes = (count + 7) / 8;
  if (1 + bytes > n) return false;
  // A peer may announce more bits than are known here. The second limit ignores those above
  // _MQCLIENT_CAP_BIT24, while entries at or beyond count keep the value they had.
  for (uint32_t i = 0; i < count && i <= _MQCLIENT_CAP_BIT24; i++) {
    // Bit 0 is the top bit of the first byte. Capability 10 is in v[2], shifted right by 5.
    bool on = (v[1 + i / 8] >> (7 - i % 8)) & 1;
    s->capabilities[i] = on ? 1 : 0;
  }
  uint32_t at = 1 + bytes;
  while (at < n) {
    if (n - at < 5) return false;
    uint32_t type = v[at];
    uint32_t total = _mqClient_get32(v + at + 1);
    // A total below 5 could not even cover the item's header, and 0 would keep the loop on the
    // same item forever. Comparing with n - at, not adding total to at, keeps a huge length from
    // wrapping.
    if (total < 5 || total > n - at) return false;
    const unsigned char *iv = v + at + 5;
    switch ((CcCapItem)type) {
      // The total includes the 5 header bytes, so 9 means a 4-byte value and 6 a single byte. An
      // item of another size is passed over without failing the login, and the field keeps its
      // value.
      case CcCapItem::Item0: if (total == 9) s->capItem0 = _mqClient_get32(iv); break;
      case CcCapItem::Item1: if (total == 6) s->capItem1 = iv[0]; break;
      case CcCapItem::MaxGuaranteedMsgSize:
        if (total == 9) s->maxGuaranteedMsgSize = _mqClient_get32(iv);
        break;
      case CcCapItem::MaxDirectMsgSize:
        if (total == 9) s->maxDirectMsgSize = _mqClient_get32(iv);
        break;
      default: break;
    }
    at += total;
  }
  return true;
}

// Same layout as the regular capabilities, but the bits are only stepped over; just the items are
// examined.
static bool parseExtCapabilities(_mqClient_dmfSession_t *s, const unsigned char *v, uint32_t n) {
  if (n < 1) return false;
  uint32_t bytes = (v[0] + 7u) / 8;
  if (1 + bytes > n) return false;
  uint32_t at = 1 + bytes;
  while (at < n) {
    if (n - at < 5) return false;
    uint32_t type = v[at];
    uint32_t total = _mqClient_get32(v + at + 1);
    if (total < 5 || total > n - at) return false;
    // 7 is the 5 header bytes plus one byte each for the lowest and highest version. With any
    // other size the item is logged as skipped.
    if (type == (uint32_t)CcExtCapItem::AdCtrlVersions && total == 7) {
      s->adCtrlVersionMin = v[at + 5];
      s->adCtrlVersionMax = v[at + 6];
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Parsed the supported AdCtrl versions from the extended capability parameter. "
                   "Min: %u Max: %u",
                   s->adCtrlVersionMin, s->adCtrlVersionMax);
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Skipping capability %u", type);
    }
    at += total;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Parsed extended capabilities.");
  return true;
}

namespace {

// What the setters of one decode share.
struct CcCtx {
  _mqClient_dmfSession_t *s;
  // Start out false for each decode and record what this message carried, so that the checks after
  // the loop can fill in defaults or refuse the login.
  bool gotVrid = false, gotP2P = false, gotNoLocal = false, gotAdVersions = false, gotTransport = false;
};

// 0 stored; 1 a bad value (the caller's bad-format error); -1 failed with
// the error set.
typedef int (*CcSetter)(CcCtx &c, const char *v, uint32_t n, const std::string &text);

// As an upper limit this lets any value size through; such a rule relies on textMax or on its
// setter to judge the value.
constexpr uint32_t kAny = 0xFFFFFFFFu;

// A client-control parameter. A text parameter (textMax > 0) is accepted
// when its value size lies in [min, max] and the text up to the first NUL
// has at most textMax bytes; the setter gets that text. Only parameters
// with `update` are decoded in an update; a type without a setter is
// written by this system and unknown to the decoder.
struct CcRule {
  CcParam type;
  bool mark;  // written with bit 7
  const char *name;
  // Sizes count the NUL if one was sent: with a max of 127 a peer can send 126 characters and a
  // NUL, or 127 without one. A textMax of 0 means no text is extracted and the setter reads the
  // raw value.
  uint32_t min, max, textMax;
  bool update;
  CcSetter set;
};

// Returns the setters' "stored" code, so that a plain text rule can end in a single call.
int storeText(std::string &to, const std::string &text) {
  to = text;
  return 0;
}

// One row for each parameter type, used in both directions: _mqClient_dmf_ccParamByte takes the
// byte to write from it, and the decoder its limits and setter. The setters capture nothing, which
// lets them convert to plain function pointers.
constexpr CcRule kCcParams[] = {
    {CcParam::Version, false, "version", 1, 127, 127, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       return storeText(c.s->peerVersion, t);
     }},
    {CcParam::Date, false, "date", 1, 127, 127, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       return storeText(c.s->peerDate, t);
     }},
    // A peer naming an SDK or an API is an IPC peer, and a C SDK one a
    // source-routing peer.
    {CcParam::Platform, false, "platform", 1, 127, 127, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       _mqClient_dmfSession_t *s = c.s;
       s->peerPlatform = t;
       bool ipc = t.find("SDK") != std::string::npos || t.find("API") != std::string::npos;
       // Both entries are written either way, so a login that names its platform replaces what an
       // earlier one left. A "C SDK" text also contains "SDK" and therefore sets both.
       s->capabilities[_MQCLIENT_CAP_IPC] = ipc ? 1 : 0;
       s->capabilities[_MQCLIENT_CAP_IPC_SOURCE_ROUTING] =
           ipc && t.find("C SDK") != std::string::npos ? 1 : 0;
       return 0;
     }},
    {CcParam::UserId, false, "user id", 1, 255, 255, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       return storeText(c.s->peerUserId, t);
     }},
    {CcParam::AppDescription, false, "application description", 1, 255, 255, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       return storeText(c.s->peerAppDescription, t);
     }},
    {CcParam::ClientName, false, "client name", 0, kAny, 159, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       c.s->peerClientName = t;
       MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Set (peer) clientName '%s' for session '%s(%p)'",
                    t.c_str(), c.s->name.c_str(), (void *)c.s);
       return 0;
     }},
    {CcParam::VpnName, true, "VPN name", 0, kAny, 32, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       return storeText(c.s->vpnNameInUse, t);
     }},
    {CcParam::SubscriberPriority, false, "subscriber priority", 2, kAny, 0, false,
     [](CcCtx &c, const char *v, uint32_t, const std::string &) {
       // The rule demands two bytes, local then network priority as buildLogin writes them; only
       // the local one is kept.
       c.s->peerSubscriberLocalPriority = (uint8_t)v[0];
       return 0;
     }},
    {CcParam::P2PTopic, false, "P2P topic", 0, kAny, 249, true,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       _mqClient_dmfSession_t *s = c.s;
       c.gotP2P = true;
       // Only a top-level session takes over the topic. A failing hook ends the decode at once
       // with -1 and must have set the error itself.
       if (s->topLevel) {
         s->p2pTopic = t;
         s->gotP2PTopic = true;
         if (s->hooks.setP2PTopic && s->hooks.setP2PTopic(s, t.c_str()) != 0) return -1;
       }
       return 0;
     }},
    {CcParam::Capabilities, false, "capabilities", 0, kAny, 0, false,
     [](CcCtx &c, const char *v, uint32_t n, const std::string &) {
       if (!parseCapabilities(c.s, (const unsigned char *)v, n)) return 1;
       MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Parsed regular capabilities.");
       return 0;
     }},
    {CcParam::VirtualRouterName, false, "virtual router name", 0, kAny, 66, true,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       _mqClient_dmfSession_t *s = c.s;
       // A first name is not a change; only a different name replacing a known one marks the
       // router as changed, and then just on a top-level session.
       if (!s->virtualRouterName.empty() && s->virtualRouterName != t) {
         MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                      "ClientCtl Peer Virtual Router Name Changed from %s to %s, session %s",
                      s->virtualRouterName.c_str(), t.c_str(), s->name.c_str());
         if (s->topLevel) s->routerChanged = true;
       }
       s->virtualRouterName = t;
       // Keeps the decoder from making up a name from the peer's address after the loop.
       c.gotVrid = true;
       return 0;
     }},
    {CcParam::Transport, false, "transport", 1, kAny, 0, false,
     [](CcCtx &c, const char *v, uint32_t n, const std::string &) {
       _mqClient_dmfSession_t *s = c.s;
       CcTransport kind = (CcTransport)v[0];
       if (kind == CcTransport::Tcp) {
         s->peerTransport = 0;
       } else if (kind == CcTransport::SharedMemory && n > 10) {
         s->peerTransport = 2;
         s->peerShmSession = _mqClient_get32(v + 1);
         s->peerShmSeq = _mqClient_get32(v + 5);
         if (!takeText(v + 9, n - 9, 0, 50, s->peerShmBaseName)) return 1;
       } else {
         return 1;
       }
       s->gotTransportParam = true;
       c.gotTransport = true;
       return 0;
     }},
    {CcParam::RouterName, false, "router name", 1, 127, 127, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &t) {
       return storeText(c.s->routerName, t);
     }},
    {CcParam::NoLocal, false, "no local", 1, 1, 0, false,
     [](CcCtx &c, const char *, uint32_t, const std::string &) {
       // The presence of the parameter is the answer; its one byte is not looked at.
       c.gotNoLocal = true;
       c.s->routerAcceptsNoLocal = true;
       return 0;
     }},
    {CcParam::AuthScheme, true, "authentication scheme", 1, 1, 0, false, nullptr},
    {CcParam::ExtCapabilities, false, "extended capabilities", 0, kAny, 0, false,
     [](CcCtx &c, const char *v, uint32_t n, const std::string &) {
       if (!parseExtCapabilities(c.s, (const unsigned char *)v, n)) return 1;
       // A login sets the maximum to 0 before the loop, so a nonzero value here shows that the
       // peer named its versions.
       c.gotAdVersions = c.s->adCtrlVersionMax != 0;
       return 0;
     }},
    {CcParam::GssKrbFollows, true, "GSS follows", 0, kAny, 0, false,
     [](CcCtx &, const char *, uint32_t, const std::string &) { return 0; }},
    {CcParam::SslDowngrade, true, "SSL downgrade", 1, 1, 0, false,
     [](CcCtx &c, const char *v, uint32_t, const std::string &) {
       _mqClient_dmfSession_t *s = c.s;
       // The choice has a meaning only on a TLS connection; otherwise the parameter is ignored.
       if (!s->host.tls) return 0;
       switch ((CcSslDowngrade)v[0]) {
         case CcSslDowngrade::EncryptedCompression:
           // Encrypted compression keeps the encryption, so the wish for plain text is dropped. If
           // no compression is configured, that is logged and decoding goes on.
           s->props.sslDowngradeToPlainText = false;
           if (s->props.compressionLevel == 0)
             MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                          "Downgrade to encrypted compression requested, but compression was "
                          "not configured.");
           break;
         case CcSslDowngrade::CompressedPlainText:
           if (s->props.compressionLevel == 0)
             MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                          "Downgrade to compressed plain text requested, but compression was not "
                          "configured.");
           break;
         case CcSslDowngrade::PlainText:
           // Plain text here means uncompressed as well, so compression is turned off to match.
           s->props.compressionLevel = 0;
           break;
         default:
           // An unknown value is logged, but neither fails the login nor changes a setting.
           MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                        "Invalid SslDowngrade value in incoming login request: %x",
                        (unsigned)(unsigned char)v[0]);
           break;
       }
       return 0;
     }},
    {CcParam::ClientCapabilities, false, "client capabilities", 2, 2, 0, false, nullptr},
    {CcParam::KeepAliveSeconds, false, "keep-alive interval", 4, 4, 0, false, nullptr},
};

// Client-control types are 7 bits.
constexpr _mqClient_dmfRuleIndex<CcRule, 128> kCcIndex(kCcParams);

}  // namespace

// Using the decoder's own table keeps the byte a builder writes and the type the decoder looks up
// in step.
uint8_t _mqClient_dmf_ccParamByte(CcParam t) { return kCcIndex.wireByte(t); }

// Checks the payload header, runs the setter of each parameter, then applies defaults and the
// checks that need the whole message. Returns 0 on success, -1 on failure, 5 when a listening
// session refuses a Kerberos peer, or the code of a failing default-topic hook. Values are stored
// as they are read, so a failed decode can leave the session partly updated.
int _mqClient_dmf_parseClientCtlResponse(_mqClient_dmfSession_t *s, _mqClient_dmfParser_t *p,
                                         bool requestMode) {
  const char *sn = s->name.c_str();
  const char *sd = s->description.c_str();
  mqClient_msg_t *m = p->rxMsg_p;
  const unsigned char *pl = (const unsigned char *)m->parts[_MQCLIENT_PART_ATTACHMENT].buf_p;
  uint32_t n = m->parts[_MQCLIENT_PART_ATTACHMENT].size;
  // The version, type and length fields take 6 bytes; with fewer, the reads below would run past
  // the payload.
  if (n < 6) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "Client control response payload has invalid length of %d for session "
                       "'%s', %s",
                       (int)n, sn, sd);
    return -1;
  }
  // Only the low three bits are the version: the 0x81 the builders write gives 1.
  if ((pl[0] & 7) != 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "Client control response payload has invalid version of %u for session "
                       "'%s', %s",
                       (unsigned)(pl[0] & 7), sn, sd);
    return -1;
  }
  uint32_t msgType = pl[1];
  if (msgType > 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "Client control response payload has invalid message type of %u for "
                       "session '%s', %s",
                       msgType, sn, sd);
    return -1;
  }
  bool login = msgType == (uint32_t)CcMsgType::Login;
  if (login) {
    // The two peer-kind entries survive the reset below, so a login without a platform parameter
    // keeps what was known about the peer. All other entries start from zero.
    uint8_t ipc = s->capabilities[_MQCLIENT_CAP_IPC];
    uint8_t srcRouting = s->capabilities[_MQCLIENT_CAP_IPC_SOURCE_ROUTING];
    memset(s->capabilities, 0, sizeof(s->capabilities));
    s->capabilities[_MQCLIENT_CAP_IPC] = ipc;
    s->capabilities[_MQCLIENT_CAP_IPC_SOURCE_ROUTING] = srcRouting;
    // These two are assumed present. They stand unless the peer's capability bits reach their
    // indexes and say otherwise.
    s->capabilities[_MQCLIENT_CAP_COMPRESSION] = 1;
    s->capabilities[_MQCLIENT_CAP_DMF_V3_HEADER] = 1;
    s->adCtrlVersionMin = s->adCtrlVersionMax = 0;
    // The local priority used when the peer sends none.
    s->peerSubscriberLocalPriority = 1;
    // The starting limit for a peer's login request; a maximum direct message size among the
    // peer's capability items replaces it.
    if (requestMode) s->maxDirectMsgSize = 0x04000000;
    s->peerTransport = 0;
  }
  uint32_t declared = _mqClient_get32(pl + 2);
  // The sizes must match exactly: a payload with bytes left over is refused like one cut short.
  if (declared != n) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "Client control response payload has invalid size of %u (expected %u) "
                       "for session '%s', %s",
                       declared, n, sn, sd);
    return -1;
  }
  CcCtx c{s};
  uint32_t at = 6;
  while (at < n) {
    // Fewer bytes remain than a parameter header needs. The type byte can still be read for the
    // message, since at is below n.
    if (n - at < 5) return badFormat(s, msgType, pl[at], n - at);
    // Drops the marker bit, so a type is found whether or not the peer set bit 7.
    uint32_t type = pl[at] & kCcParamTypeMask;
    uint32_t total = _mqClient_get32(pl + at + 1);
    if (total < 5 || total > n - at) return badFormat(s, msgType, type, total);
    const char *v = (const char *)pl + at + 5;
    uint32_t vs = total - 5;
    // Moves on before the rule is looked up, so that the continue statements below cannot leave
    // the loop on the same parameter.
    at += total;
    const CcRule *r = kCcIndex.find(type);
    // In an update just the P2P topic and the virtual router name have rules marked for it; the
    // rest is passed over without checking its value.
    if (!login && !(r && r->update)) continue;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Parsing login response. ParamType:%u", type);
    // Types without a rule or setter are skipped, not refused, so a peer can send parameters this
    // decoder does not know.
    if (!r || !r->set) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Unknown paramType in ClientCtrl login: %u", type);
      continue;
    }
    std::string text;
    // The size is checked before the text is extracted. A user id value of 255 bytes passes and
    // one of 256 is refused; a VPN name may have a value of any size, but at most 32 characters
    // before its NUL.
    if (vs < r->min || vs > r->max || (r->textMax && !takeText(v, vs, 0, r->textMax, text)))
      return badFormat(s, msgType, type, vs);
    int rc = r->set(c, v, vs, text);
    // A negative result means the setter has already set the error; reporting a bad format on top
    // would hide it.
    if (rc < 0) return -1;
    if (rc > 0) return badFormat(s, msgType, type, vs);
  }
  if (login) {
    if (s->props.authScheme == _MQCLIENT_AUTH_GSS_KRB) {
      // The Kerberos layer checks the router's answer (mutual
      // authentication) or a peer's login token. Without one, a login that
      // asks the router to prove itself cannot be checked and fails.
      int rc = 0;
      if (requestMode) {
        // A listening session admits only the peers its credentials accept:
        // a login without a token is refused like a bad one.
        if (p->gssToken_p == nullptr) {
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_WARNING,
                             "empty token rejected by API on session '%s'", sn);
          return 5;
        }
        // Without an accept hook no token can be verified, so the peer is refused just as for a
        // rejected token.
        if (s->hooks.gssAcceptSecContext == nullptr ||
            s->hooks.gssAcceptSecContext(s, p->gssToken_p, p->gssTokenLen) != 0)
          return 5;
      } else if (s->hooks.gssProcessResponseToken) {
        // The token pointer is handed over even when the answer carried none, so this hook has to
        // cope with null.
        rc = s->hooks.gssProcessResponseToken(s, p->gssToken_p, p->gssTokenLen);
      } else if (s->props.krbMutualAuth) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_WARNING,
                           "empty token rejected by API on session '%s'", sn);
        rc = -1;
      }
      if (rc != 0) return -1;
    }
    // Has to come after the loop, because the capability bits sent by the peer would otherwise
    // switch these entries back on.
    if (s->host.web && !s->props.guaranteedWithWebTransport) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "Guaranteed messaging is not supported due to web transport protocol for "
                   "session '%s'",
                   sn);
      static const uint32_t kGd[] = {
          _MQCLIENT_CAP_PUB_GUARANTEED,      _MQCLIENT_CAP_SUB_FLOW_GUARANTEED,
          _MQCLIENT_CAP_TEMP_ENDPOINT,       _MQCLIENT_CAP_SELECTOR,
          _MQCLIENT_CAP_ENDPOINT_MANAGEMENT, _MQCLIENT_CAP_BROWSER,
          _MQCLIENT_CAP_ENDPOINT_MESSAGE_TTL, _MQCLIENT_CAP_QUEUE_SUBSCRIPTIONS,
          _MQCLIENT_CAP_BIT10,               _MQCLIENT_CAP_TRANSACTED_SESSION,
          _MQCLIENT_CAP_ACTIVE_FLOW_INDICATION, _MQCLIENT_CAP_PER_TOPIC_SEQUENCE_NUMBERING,
          _MQCLIENT_CAP_ENDPOINT_DISCARD_BEHAVIOR, _MQCLIENT_CAP_CUT_THROUGH,
          _MQCLIENT_CAP_MESSAGE_REPLAY,      _MQCLIENT_CAP_LONG_SELECTORS,
          _MQCLIENT_CAP_SHARED_SUBSCRIPTIONS, _MQCLIENT_CAP_BIT24};
      // This c hides the decode context of the same name, but only inside the loop.
      for (uint32_t c : kGd) s->capabilities[c] = 0;
      s->maxGuaranteedMsgSize = 0;
    }
    // The lines below name the session by the VPN the router put it in.
    if (s->hooks.formatName != nullptr && !s->vpnNameInUse.empty()) {
      s->hooks.formatName(s, s->vpnNameInUse.c_str());
      // The hook may have changed the session name, and with it the storage sn pointed to, so the
      // pointer is fetched again before the lines below use it.
      sn = s->name.c_str();
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Information reported by peer for session '%s': version = '%s'; date = '%s'; "
                 "platform = '%s'; vpn name = '%s'; P2P topic = '%s'; IPC peer = %d; IPC source "
                 "routing peer = %d",
                 sn, s->peerVersion.empty() ? "version not specified" : s->peerVersion.c_str(),
                 s->peerDate.empty() ? "date not specified" : s->peerDate.c_str(),
                 s->peerPlatform.empty() ? "platform not specified" : s->peerPlatform.c_str(),
                 s->vpnNameInUse.c_str(),
                 s->p2pTopic.empty() ? "P2P topic not specified" : s->p2pTopic.c_str(),
                 (int)s->capabilities[_MQCLIENT_CAP_IPC],
                 (int)s->capabilities[_MQCLIENT_CAP_IPC_SOURCE_ROUTING]);
    // Logged only if this message carried the parameter; otherwise the stored kind is merely the
    // default set above.
    if (c.gotTransport) {
      // Stored as on the wire (0 TCP); told in the host entries' numbering.
      int32_t kind = s->peerTransport == 0 ? _MQCLIENT_TRANSPORT_TCP : s->peerTransport;
      char shm[128] = "";
      if (kind == _MQCLIENT_TRANSPORT_SHM)
        snprintf(shm, sizeof shm, ", base name '%s', session %u, seq %u", s->peerShmBaseName.c_str(),
                 s->peerShmSession, s->peerShmSeq);
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Peer transport information for session '%s': type %s (%d)%s", sn,
                   _mqClient_transportProtocolText(kind), (int)kind, shm);
    }
    if (!c.gotVrid) {
      std::string addr = s->host.peerAddress;
      // Keeps the last 66 characters, the same limit as for a name sent by the peer. An address of
      // 70 characters loses its first 4.
      if (addr.size() > 66) addr = addr.substr(addr.size() - 66);
      // Same test as for a name sent by the peer, so a changed address also counts as a changed
      // router.
      if (!s->virtualRouterName.empty() && s->virtualRouterName != addr) {
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Synthesized Peer Vrid Name Changed from %s to %s, session %s",
                     s->virtualRouterName.c_str(), addr.c_str(), sn);
        if (s->topLevel) s->routerChanged = true;
      }
      s->virtualRouterName = addr;
    }
    // Without versions from the peer 2 is used, and above 4 the value is capped: a peer maximum of
    // 3 gives 3, and one of 6 gives 4.
    uint32_t ver = c.gotAdVersions ? s->adCtrlVersionMax : 2;
    _mqClient_dmf_setAdCtrlVersion(s, (uint8_t)(ver > 4 ? 4 : ver));
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Decided on adCtrlVersion %u", s->adCtrlVersion);
  }
  // Runs for updates too: when no topic came with the message, a top-level session asks the hook
  // for a default. The hook's failure code is returned unchanged.
  if (s->topLevel && !c.gotP2P && s->hooks.setDefaultP2PTopic) {
    int rc = s->hooks.setDefaultP2PTopic(s);
    if (rc != 0) return rc;
  }
  // An update's answer names only the router and the inbox.
  if (login && s->props.noLocal && !c.gotNoLocal) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_NO_LOCAL_NOT_SUPPORTED, MQCLIENT_LOG_WARNING,
                       "Client control login router responds No Local not supported for session "
                       "'%s', %s",
                       sn, sd);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "checking for compressed tls incompatibility.");
  // Also checked after an update, which does not reset the capabilities, so the answer then rests
  // on the last login. In a login the entry starts at zero and has to be switched on by the peer.
  if (s->host.tls && s->host.compressed && !s->capabilities[_MQCLIENT_CAP_COMPRESSED_SSL]) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "compressed tls capability flag missing!");
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMPRESSED_SSL_NOT_SUPPORTED, MQCLIENT_LOG_WARNING,
                       "Client control login router responds compressed SSL not supported for "
                       "session '%s', %s",
                       sn, sd);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "compressed tls capability flag present.");
  return 0;
}
