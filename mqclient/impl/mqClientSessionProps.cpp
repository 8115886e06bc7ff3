// The SESSION_* property block: defaults, the environment overrides, the
// parse of every key with its checks, and the texts shown in log lines.
//
// Keys are rows of one table: {name, kind, field, check}. A value is stored
// first and checked afterwards, so a failed check names the value as given.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "mqClientSessionInt.h"
#include "mqClientUtils.h"

namespace {

using Props = _mqClient_sessionProps_t;

enum class Kind { Int, Flag, Text, Alloc, Special, ReadOnly1, ReadOnly2 };

// Checks of integer values; each is one accepted range or rule.
enum class Check {
  Any, Port, RetriesMin, NonNeg, Positive, BufMin32k, SockBuf, SubConfirm, KeepAliveInterval,
  KeepAliveLimit, PubAckTimer, Byte, Priority, Compression, Limit10000, NotZero, InitialRxBuf,
  MaxMsgSize, SecurityLevel
};

struct Row {
  const char *name;
  Kind kind;
  size_t offset;  // into Props
  Check check;
  size_t size;    // text buffer size (Text)
};

#define I(name, field, check) {name, Kind::Int, offsetof(Props, field), Check::check, 0}
#define F(name, field) {name, Kind::Flag, offsetof(Props, field), Check::Any, 0}
#define T(name, field) {name, Kind::Text, offsetof(Props, field), Check::Any, sizeof(Props::field)}
#define A(name, field) {name, Kind::Alloc, offsetof(Props, field), Check::Any, 0}
#define S(name) {name, Kind::Special, 0, Check::Any, 0}

const Row kRows[] = {
    I("SESSION_PORT", port, Port),
    I("SESSION_CONNECT_RETRIES", connectRetries, RetriesMin),
    I("SESSION_CONNECT_RETRIES_PER_HOST", connectRetriesPerHost, RetriesMin),
    I("SESSION_RECONNECT_RETRIES", reconnectRetries, RetriesMin),
    I("SESSION_RECONNECT_RETRY_WAIT_MS", reconnectRetryWaitMs, NonNeg),
    I("SESSION_BUFFER_SIZE", bufferSize, BufMin32k),
    I("SESSION_RX_DECOMPRESS_BUFFER_SIZE", rxDecompressBufferSize, BufMin32k),
    I("SESSION_SOCKET_SEND_BUF_SIZE", socketSendBufSize, SockBuf),
    I("SESSION_SOCKET_RCV_BUF_SIZE", socketRcvBufSize, SockBuf),
    I("SESSION_CONNECT_TIMEOUT_MS", connectTimeoutMs, Positive),
    I("SESSION_WRITE_TIMEOUT_MS", writeTimeoutMs, Positive),
    I("SESSION_SUBCONFIRM_TIMEOUT_MS", subConfirmTimeoutMs, SubConfirm),
    I("SESSION_AD_HANDSHAKE_TIMEOUT_MS", adHandshakeTimeoutMs, Positive),
    I("SESSION_AD_HANDSHAKE_LIMIT", adHandshakeLimit, Positive),
    I("SESSION_KEEP_ALIVE_INTERVAL_MS", keepAliveIntervalMs, KeepAliveInterval),
    I("SESSION_KEEP_ALIVE_LIMIT", keepAliveLimit, KeepAliveLimit),
    I("SESSION_PUB_ACK_TIMER", pubAckTimer, PubAckTimer),
    I("SESSION_PUB_WINDOW_SIZE", pubWindowSize, Byte),
    I("SESSION_PUB_MESSAGE_PRIORITY", pubMessagePriority, Byte),
    I("SESSION_MAX_FLOWS", maxFlows, NonNeg),
    I("SESSION_SUBSCRIBER_LOCAL_PRIORITY", subscriberLocalPriority, Priority),
    I("SESSION_SUBSCRIBER_NETWORK_PRIORITY", subscriberNetworkPriority, Priority),
    I("SESSION_COMPRESSION_LEVEL", compressionLevel, Compression),
    I("SESSION_SMP_RESPONSE_LIMIT", smpResponseLimit, Limit10000),
    I("SESSION_CSMP_IN_FLIGHT_LIMIT", csmpInFlightLimit, Limit10000),
    I("SESSION_REQUEST_MSG_LIMIT", requestMsgLimit, NotZero),
    I("SESSION_SUBSCRIPTION_REAPPLY_LIMIT", subscriptionReapplyLimit, Any),
    I("SESSION_INITIAL_RECEIVE_BUFFER_SIZE", initialReceiveBufferSize, InitialRxBuf),
    I("SESSION_MAX_MESSAGE_SIZE", maxMessageSize, MaxMsgSize),
    I("SESSION_PROVISION_TIMEOUT_MS", provisionTimeoutMs, Positive),
    I("SESSION_MODIFYPROP_TIMEOUT_MS", modifyPropTimeoutMs, Positive),
    I("SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS", downgradeTimeoutMs, Positive),
    I("SESSION_HTTP_MAX_CONTENT_LEN", httpMaxContentLen, Any),
    I("SESSION_HTTP_SWITCH_CHANNELS", httpSwitchChannels, Any),
    I("SESSION_HTTP_DESTROY_TIMEOUT_MS", httpDestroyTimeoutMs, Positive),
    I("SESSION_SSL_MAX_CHAIN_DEPTH", sslMaxChainDepth, Any),
    I("SESSION_OPENSSL_SECURITY_LEVEL", opensslSecurityLevel, SecurityLevel),
    I("SESSION_LOGIN_DELAY_TIME_MS", loginDelayTimeMs, Positive),
    I("SESSION_MAX_SIMULTANEOUS_SENDREQUEST", maxSimultaneousSendRequest, Positive),
    F("SESSION_ASYNC_DNS", asyncDns),
    F("SESSION_CLIENT_MODE", clientMode),
    F("SESSION_CONNECT_BLOCKING", connectBlocking),
    F("SESSION_SEND_BLOCKING", sendBlocking),
    F("SESSION_SUBSCRIBE_BLOCKING", subscribeBlocking),
    F("SESSION_BLOCK_WHILE_CONNECTING", blockWhileConnecting),
    F("SESSION_IGNORE_DUP_SUBSCRIPTION_ERROR", ignoreDupSubscriptionError),
    F("SESSION_TCP_NODELAY", tcpNoDelay),
    F("SESSION_RCV_TIMESTAMP", rcvTimestamp),
    F("SESSION_SEND_TIMESTAMP", sendTimestamp),
    F("SESSION_SEND_SENDER_ID", sendSenderId),
    F("SESSION_SEND_SEQUENCE_NUMBER", sendSequenceNumber),
    F("SESSION_REAPPLY_SUBSCRIPTIONS", reapplySubscriptions),
    F("SESSION_TOPIC_DISPATCH", topicDispatch),
    F("SESSION_DISCARD_TX_MSGS_ON_DISCONNECT", discardTxMsgsOnDisconnect),
    F("SESSION_COPY_USERMEM_ON_GDTX", copyUsermemOnGdtx),
    F("SESSION_MULTIPOINT", multipoint),
    F("SESSION_NO_REPLY_FILTER", noReplyFilter),
    F("SESSION_CALCULATE_MESSAGE_EXPIRATION", calculateMessageExpiration),
    F("SESSION_PROPAGATE_DISC_IND", propagateDiscInd),
    F("SESSION_NO_LOCAL", noLocal),
    F("SESSION_AD_PUB_ROUTER_WINDOWED_ACK", adPubRouterWindowedAck),
    F("SESSION_HTTP_WS_MASK", httpWsMask),
    F("SESSION_SSL_VALIDATE_CERTIFICATE", sslValidateCertificate),
    F("SESSION_SSL_VALIDATE_CERTIFICATE_DATE", sslValidateCertificateDate),
    F("SESSION_SSL_VALIDATE_CERTIFICATE_HOST", sslValidateCertificateHost),
    F("SESSION_KRB_MUTUAL_AUTH", krbMutualAuth),
    F("SESSION_SUBSCRIPTION_FILTER", subscriptionFilter),
    F("SESSION_P2P_DELIVER_TO_ONE", p2pDeliverToOne),
    F("SESSION_GUARANTEED_WITH_WEB_TRANSPORT", guaranteedWithWebTransport),
    F("SESSION_ALWAYS_BUFFER_IN_CONTEXT", alwaysBufferInContext),
    F("SESSION_LEADER_FOLLOWER", leaderFollower),
    T("SESSION_USERNAME", username),
    T("SESSION_PASSWORD", password),
    T("SESSION_VPN_NAME", vpnName),
    T("SESSION_APPLICATION_DESCRIPTION", applicationDescription),
    T("SESSION_CLIENT_NAME", clientName),
    T("SESSION_BIND_IP", bindIp),
    T("SESSION_KRB_SERVICE_NAME", krbServiceName),
    A("SESSION_SSL_TRUST_STORE_DIR", sslTrustStoreDir),
    A("SESSION_SSL_CLIENT_CERTIFICATE_FILE", sslClientCertificateFile),
    A("SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", sslClientPrivateKeyFile),
    A("SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", sslClientPrivateKeyFilePassword),
    A("SESSION_HTTP_EXTRA_HEADER_CONTENT", httpExtraHeaderContent),
    A("SESSION_OVERRIDE_USER_ID", overrideUserId),
    A("SESSION_OAUTH2_ACCESS_TOKEN", oauth2AccessToken),
    A("SESSION_OIDC_ID_TOKEN", oidcIdToken),
    A("SESSION_OAUTH2_ISSUER_IDENTIFIER", oauth2IssuerIdentifier),
    A("SESSION_SSL_CLIENT_PSK", sslClientPsk),
    A("SESSION_NON_IPC_PEER_SUB_LIST", nonIpcPeerSubList),
    S("SESSION_HOST"),
    S("SESSION_VALIDATE_HOST"),
    S("SESSION_AUTHENTICATION_SCHEME"),
    S("SESSION_HTTP_VERSION"),
    S("SESSION_SSL_CONNECTION_DOWNGRADE_TO"),
    S("SESSION_ACK_EVENT_MODE"),
    S("SESSION_UNBIND_FAIL_ACTION"),
    S("SESSION_GD_RECONNECT_FAIL_ACTION"),
    S("SESSION_WEB_TRANSPORT_PROTOCOL"),
    S("SESSION_WEB_TRANSPORT_PROTOCOL_LIST"),
    S("SESSION_SSL_PROTOCOL"),
    S("SESSION_SSL_EXCLUDED_PROTOCOLS"),
    S("SESSION_SSL_CIPHER_SUITES"),
    S("SESSION_SSL_TRUSTED_COMMON_NAME_LIST"),
    {"SESSION_VPN_NAME_IN_USE", Kind::ReadOnly1, 0, Check::Any, 0},
    {"SESSION_VIRTUAL_ROUTER_NAME", Kind::ReadOnly1, 0, Check::Any, 0},
    {"SESSION_USER_ID", Kind::ReadOnly2, 0, Check::Any, 0},
    {"SESSION_REPLY_TO_DEFAULT_DEST", Kind::ReadOnly2, 0, Check::Any, 0},
    {"SESSION_WEB_TRANSPORT_PROTOCOL_IN_USE", Kind::ReadOnly2, 0, Check::Any, 0},
};

#undef I
#undef F
#undef T
#undef A
#undef S

// Secret values never appear in a log line or an error text.
const char *const kHidden[] = {"SESSION_PASSWORD", "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD",
                               "SESSION_SSL_CLIENT_PSK", "SESSION_OAUTH2_ACCESS_TOKEN",
                               "SESSION_OIDC_ID_TOKEN", "SESSION_HTTP_EXTRA_HEADER_CONTENT"};

const Row *findRow(const char *name) {
  for (const Row &r : kRows)
    if (strcasecmp(r.name, name) == 0) return &r;
  return nullptr;
}

int32_t *intField(Props *p, const Row &r) { return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(p) + r.offset); }
bool *flagField(Props *p, const Row &r) { return reinterpret_cast<bool *>(reinterpret_cast<char *>(p) + r.offset); }
char *textField(Props *p, const Row &r) { return reinterpret_cast<char *>(p) + r.offset; }
char **allocField(Props *p, const Row &r) { return reinterpret_cast<char **>(reinterpret_cast<char *>(p) + r.offset); }

std::mutex defaultHostMutex_g;
std::string *defaultHost_g = nullptr;  // owned copy of MQCLIENT_SESSION_PROP_HOST

struct Parser {
  _mqClient_session_t *s;
  Props *p;
  const char *sn() const { return s->logName; }

  int invalid(const char *name, const char *value) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Session '%s' configuration property '%s' has invalid value '%s'", sn(), name,
                       _mqClient_propValueForLog(name, value));
    return MQCLIENT_FAIL;
  }

  bool checkInt(Check c, int32_t &v, const char *name, const char *value) {
    switch (c) {
      case Check::Any: return true;
      case Check::Port: return v >= 1 && v <= 65535;
      case Check::RetriesMin: return v >= -1;
      case Check::NonNeg: return v >= 0;
      case Check::Positive: return v >= 1;
      case Check::BufMin32k:
        if (v < 1) return false;
        if (v < 32768) {
          MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s', increasing '%s' value of '%s' to minimum allowed of %d", sn(),
                       name, value, 32768);
          v = 32768;
        }
        return true;
      case Check::SockBuf: return v == 0 || v >= 1024;
      case Check::SubConfirm: return v >= 1000;
      case Check::KeepAliveInterval: return v == 0 || v >= 50;
      case Check::KeepAliveLimit: return v >= 3;
      case Check::PubAckTimer: return v >= 20 && v <= 60000;
      case Check::Byte: return v >= 0 && v <= 255;
      case Check::Priority: return v >= 1 && v <= 4;
      case Check::Compression: return v >= 0 && v <= 9;
      case Check::Limit10000: return v >= 1 && v <= 10000;
      case Check::NotZero: return v != 0;
      case Check::InitialRxBuf: return v == 0 || (v >= 1024 && v <= 67108864);
      case Check::MaxMsgSize: return (uint32_t)v >= 128;
      case Check::SecurityLevel: return v >= 0 && v <= 5;
    }
    return true;
  }

  bool number(const char *value, int32_t *out) {
    long long n = 0;
    if (!_mqClient_parseLong(value, &n)) return false;
    if (n < INT32_MIN || n > UINT32_MAX) return false;
    *out = (int32_t)n;
    return true;
  }

  int setText(const char *name, const char *value, char *field, size_t size) {
    size_t len = strlen(value);
    if (len >= size) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Session '%s' configuration property '%s' with value '%s' of string length %u exceeds maximum length of %u",
                         sn(), name, _mqClient_propValueForLog(name, value), (unsigned)len, (unsigned)(size - 1));
      return MQCLIENT_FAIL;
    }
    memcpy(field, value, len + 1);
    return MQCLIENT_OK;
  }

  int setAlloc(const char *name, const char *value, char **field) {
    size_t len = strlen(value);
    bool emptyIgnored = strcasecmp(name, "SESSION_HTTP_EXTRA_HEADER_CONTENT") == 0 ||
                        strcasecmp(name, "SESSION_OVERRIDE_USER_ID") == 0 ||
                        strcasecmp(name, "SESSION_NON_IPC_PEER_SUB_LIST") == 0;
    if (len == 0) {
      if (!emptyIgnored) return invalid(name, value);
      // An empty peer list stores nothing, and still counts as given: the
      // default list is for a session that names none.
      if (*field == nullptr && strcasecmp(name, "SESSION_NON_IPC_PEER_SUB_LIST") == 0) *field = strdup("");
      return MQCLIENT_OK;
    }
    bool token = strcasecmp(name, "SESSION_OAUTH2_ACCESS_TOKEN") == 0 || strcasecmp(name, "SESSION_OIDC_ID_TOKEN") == 0 ||
                 strcasecmp(name, "SESSION_OAUTH2_ISSUER_IDENTIFIER") == 0;
    if (token && len > 65530) return invalid(name, value);
    if (strcasecmp(name, "SESSION_SSL_CLIENT_PSK") == 0) {
      std::string decoded(len, '\0');
      uint32_t size = (uint32_t)decoded.size();
      if (_mqClient_base64Decode(value, (uint32_t)len, reinterpret_cast<unsigned char *>(&decoded[0]), &size) != 0) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                           "Session '%s' configuration property '%s' is not valid b64 encoded string '%s'", sn(), name,
                           "<hidden>");
        return MQCLIENT_FAIL;
      }
    }
    char *copy = strdup(value);
    if (copy == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                         "Could not allocate memory for session '%s' configuration property '%s'", sn(), name);
      return MQCLIENT_FAIL;
    }
    if (*field != nullptr) {
      explicit_bzero(*field, strlen(*field));
      free(*field);
    }
    *field = copy;
    return MQCLIENT_OK;
  }

  // An enumerated value: one of the texts, compared without case.
  int setEnum(const char *name, const char *value, int32_t *field,
              std::initializer_list<std::pair<const char *, int32_t>> values) {
    for (auto &v : values)
      if (strcasecmp(v.first, value) == 0) {
        *field = v.second;
        return MQCLIENT_OK;
      }
    return invalid(name, value);
  }

  int setGdAction(const char *name, const char *value) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Found session property '%s'", "MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION");
    return setEnum(name, value, &p->gdReconnectFailAction,
                   {{"GD_RECONNECT_FAIL_ACTION_DISCONNECT", 0},
                    {"MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION_DISCONNECT", 0},
                    {"GD_RECONNECT_FAIL_ACTION_AUTO_RETRY", 1},
                    {"MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION_AUTO_RETRY", 1}});
  }

  // A comma list whose every field must be accepted by fn.
  template <class Fn>
  bool forEachField(const char *value, Fn fn) {
    const char *cur = value;
    while (cur != nullptr) {
      const char *end = nullptr, *next = nullptr;
      if (_mqClient_getFieldFromList(cur, &end, &next, ',') != 0) return false;
      if (!fn(std::string(cur, (size_t)(end - cur)))) return false;
      cur = next;
    }
    return true;
  }

  int setProtocolMask(const char *name, const char *value, uint32_t *mask, bool *set) {
    bool other = strcasecmp(name, "SESSION_SSL_PROTOCOL") == 0 ? p->sslExcludedProtocolsSet : p->sslProtocolSet;
    if (other) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                         "Attempt to configure both properties 'SESSION_SSL_EXCLUDED_PROTOCOLS' and 'SESSION_SESSION_SSL_PROTOCOL' on session '%s'.",
                         sn());
      return MQCLIENT_FAIL;
    }
    if (*value == '\0') return MQCLIENT_OK;
    uint32_t m = 0;
    bool ok = forEachField(value, [&](const std::string &f) {
      static const std::pair<const char *, uint32_t> k[] = {{"SSLv3", 1}, {"TLSv1", 2}, {"TLSv1.1", 4}, {"TLSv1.2", 8}};
      for (auto &e : k)
        if (strcasecmp(e.first, f.c_str()) == 0) {
          m |= e.second;
          return true;
        }
      return false;
    });
    if (!ok) {
      *set = false;
      *mask = 0;
      return invalid(name, value);
    }
    *mask = m;
    *set = true;
    return MQCLIENT_OK;
  }

  int setWebProtocol(const char *name, const char *value) {
    if (p->protocolListGiven) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                         "Attempt to configure both properties 'SESSION_WEB_TRANSPORT_PROTOCOL' and 'SESSION_WEB_TRANSPORT_PROTOCOL_LIST' on session '%s'.",
                         sn());
      return MQCLIENT_FAIL;
    }
    int32_t v;
    if (*value == '\0') v = 0;
    else if (strcasecmp(value, "WS_BINARY") == 0) v = 1;
    else if (strcasecmp(value, "HTTP_BINARY_STREAMING") == 0) v = 2;
    else if (strcasecmp(value, "HTTP_BINARY") == 0) v = 3;
    else return invalid(name, value);
    p->webTransportProtocol = v;
    p->protocolGiven = true;
    return MQCLIENT_OK;
  }

  int setWebProtocolList(const char *name, const char *value) {
    if (p->protocolGiven) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                         "Attempt to configure both properties 'SESSION_WEB_TRANSPORT_PROTOCOL' and 'SESSION_WEB_TRANSPORT_PROTOCOL_LIST' on session '%s'.",
                         sn());
      return MQCLIENT_FAIL;
    }
    uint32_t count = 0;
    char names[3][31] = {};
    bool ok = *value != '\0' && forEachField(value, [&](const std::string &f) {
      static const char *k[] = {"WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY"};
      for (const char *e : k)
        if (strcasecmp(e, f.c_str()) == 0) {
          for (uint32_t i = 0; i < count; ++i)
            if (strcasecmp(names[i], e) == 0) return false;
          if (count >= 3) return false;
          snprintf(names[count++], 31, "%s", e);
          return true;
        }
      return false;
    });
    if (!ok) return invalid(name, value);
    memcpy(p->webProtocolNames, names, sizeof names);
    p->webProtocolNameCount = count;
    p->protocolListGiven = true;
    return MQCLIENT_OK;
  }

  int setCipherSuites(const char *name, const char *value) {
    if (*value == '\0') return MQCLIENT_OK;
    static const std::pair<const char *, const char *> k[] = {
        {"ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {"ECDHE-RSA-AES256-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
        {"ECDHE-RSA-AES256-SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
        {"AES256-GCM-SHA384", "TLS_RSA_WITH_AES_256_GCM_SHA384"},
        {"AES256-SHA256", "TLS_RSA_WITH_AES_256_CBC_SHA256"},
        {"AES256-SHA", "TLS_RSA_WITH_AES_256_CBC_SHA"},
        {"ECDHE-RSA-DES-CBC3-SHA", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
        {"DES-CBC3-SHA", "SSL_RSA_WITH_3DES_EDE_CBC_SHA"},
        {"ECDHE-RSA-AES128-GCM-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"ECDHE-RSA-AES128-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
        {"ECDHE-RSA-AES128-SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"AES128-GCM-SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
        {"AES128-SHA256", "TLS_RSA_WITH_AES_128_CBC_SHA256"},
        {"AES128-SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {"RC4-SHA", "SSL_RSA_WITH_RC4_128_SHA"},
        {"RC4-MD5", "SSL_RSA_WITH_RC4_128_MD5"},
        {"PSK-AES256-CBC-SHA", "TLS_PSK_WITH_AES_256_CBC_SHA"}};
    std::string out;
    std::vector<std::string> seen;
    bool ok = forEachField(value, [&](const std::string &f) {
      for (auto &e : k)
        if (strcasecmp(e.first, f.c_str()) == 0 || strcasecmp(e.second, f.c_str()) == 0) {
          for (auto &x : seen)
            if (x == e.first) return true;
          seen.emplace_back(e.first);
          if (!out.empty()) out += ',';
          out += e.first;
          return true;
        }
      return false;
    });
    if (!ok || out.size() > 283) return invalid(name, value);
    return setAlloc(name, out.c_str(), &p->sslCipherSuites);
  }

  int setTrustedNames(const char *name, const char *value) {
    if (*value == '\0') return MQCLIENT_OK;
    int n = 0;
    bool ok = forEachField(value, [&](const std::string &) { return ++n <= 16; });
    if (!ok) return invalid(name, value);
    return setAlloc(name, value, &p->sslTrustedCommonNameList);
  }

  int special(const char *name, const char *value, std::string *hostList_p) {
    if (strcasecmp(name, "SESSION_HOST") == 0) {
      *hostList_p = value;
      return MQCLIENT_OK;
    }
    if (strcasecmp(name, "SESSION_VALIDATE_HOST") == 0)
      return setEnum(name, value, &p->validateHost, {{"NONE", 0}, {"ANY", 1}, {"ALL", 2}});
    if (strcasecmp(name, "SESSION_AUTHENTICATION_SCHEME") == 0)
      return setEnum(name, value, &p->authenticationScheme,
                     {{"AUTHENTICATION_SCHEME_BASIC", 0}, {"AUTHENTICATION_SCHEME_GSS_KRB", 1},
                      {"AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE", 2}, {"AUTHENTICATION_SCHEME_TLS_PSK", 3},
                      {"AUTHENTICATION_SCHEME_OAUTH2", 4}});
    if (strcasecmp(name, "SESSION_HTTP_VERSION") == 0)
      return setEnum(name, value, &p->httpVersion, {{"1.0", 0}, {"1.1", 1}});
    if (strcasecmp(name, "SESSION_SSL_CONNECTION_DOWNGRADE_TO") == 0)
      return setEnum(name, value, &p->sslConnectionDowngradeTo, {{"PLAIN_TEXT", 0}, {"", -1}});
    if (strcasecmp(name, "SESSION_ACK_EVENT_MODE") == 0)
      return setEnum(name, value, &p->ackEventMode,
                     {{"SESSION_ACK_EVENT_MODE_PER_MSG", 0}, {"SESSION_ACK_EVENT_MODE_WINDOWED", 1}});
    if (strcasecmp(name, "SESSION_UNBIND_FAIL_ACTION") == 0)
      return setEnum(name, value, &p->unbindFailAction,
                     {{"UNBIND_FAIL_ACTION_RETRY", 0}, {"UNBIND_FAIL_ACTION_DISCONNECT", 1}});
    if (strcasecmp(name, "SESSION_GD_RECONNECT_FAIL_ACTION") == 0) return setGdAction(name, value);
    if (strcasecmp(name, "SESSION_WEB_TRANSPORT_PROTOCOL") == 0) return setWebProtocol(name, value);
    if (strcasecmp(name, "SESSION_WEB_TRANSPORT_PROTOCOL_LIST") == 0) return setWebProtocolList(name, value);
    if (strcasecmp(name, "SESSION_SSL_PROTOCOL") == 0)
      return setProtocolMask(name, value, &p->sslProtocolMask, &p->sslProtocolSet);
    if (strcasecmp(name, "SESSION_SSL_EXCLUDED_PROTOCOLS") == 0)
      return setProtocolMask(name, value, &p->sslExcludedProtocolsMask, &p->sslExcludedProtocolsSet);
    if (strcasecmp(name, "SESSION_SSL_CIPHER_SUITES") == 0) return setCipherSuites(name, value);
    if (strcasecmp(name, "SESSION_SSL_TRUSTED_COMMON_NAME_LIST") == 0) return setTrustedNames(name, value);
    return MQCLIENT_OK;
  }

  int apply(const Row &r, const char *name, const char *value, std::string *hostList_p) {
    switch (r.kind) {
      case Kind::Int: {
        int32_t v;
        if (!number(value, &v)) return invalid(name, value);
        if (r.check == Check::InitialRxBuf && !checkInt(r.check, v, name, value)) return invalid(name, value);
        *intField(p, r) = v;
        if (!checkInt(r.check, *intField(p, r), name, value)) return invalid(name, value);
        if (r.check == Check::Priority) p->priorityGiven = true;
        if (r.offset == offsetof(Props, pubWindowSize))
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session pubWindowSize set to %d from session property. ", p->pubWindowSize);
        return MQCLIENT_OK;
      }
      case Kind::Flag: {
        int32_t v;
        if (!number(value, &v)) return invalid(name, value);
        *flagField(p, r) = v != 0;
        return MQCLIENT_OK;
      }
      case Kind::Text: {
        // An empty client name keeps the generated one.
        if (strcasecmp(r.name, "SESSION_CLIENT_NAME") == 0 && *value == '\0') return MQCLIENT_OK;
        if (setText(name, value, textField(p, r), r.size) != MQCLIENT_OK) return MQCLIENT_FAIL;
        if (strcasecmp(r.name, "SESSION_USERNAME") == 0) p->userNameGiven = true;
        if (strcasecmp(r.name, "SESSION_PASSWORD") == 0) p->passwordGiven = true;
        return MQCLIENT_OK;
      }
      case Kind::Alloc:
        return setAlloc(name, value, allocField(p, r));
      case Kind::Special:
        return special(name, value, hostList_p);
      case Kind::ReadOnly1:
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                           "Session '%s' configuration property '%s' is a read-only property", sn(), name);
        return MQCLIENT_FAIL;
      case Kind::ReadOnly2:
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                           "Attempt to set session '%s' read-only configuration property '%s' to value '%s'", sn(),
                           name, value);
        return MQCLIENT_FAIL;
    }
    return MQCLIENT_OK;
  }

  int envOverride(const char *var, std::string *hostList_p) {
    const char *value = getenv(var);
    if (value == nullptr) return MQCLIENT_OK;
    int rc = MQCLIENT_OK;
    bool secret = strcmp(var, "MQCLIENT_SESSION_PROP_PASSWORD") == 0;
    if (secret) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Found session property '%s' in Environment", var);
      rc = setText("SESSION_PASSWORD", value, p->password, sizeof p->password);
      if (rc == MQCLIENT_OK) p->passwordGiven = true;
    } else if (strcmp(var, "MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION") == 0) {
      rc = setGdAction("SESSION_GD_RECONNECT_FAIL_ACTION", value);
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Found session property '%s' in Environment", var);
      std::lock_guard<std::mutex> lock(defaultHostMutex_g);
      delete defaultHost_g;
      defaultHost_g = new std::string(value);
      (void)hostList_p;
    }
    if (rc != MQCLIENT_OK) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Session environment variable for  property '%s' with value '%s' failed", var,
                         secret ? "<hidden>" : value);
    }
    return rc;
  }
};

}  // namespace

const char *_mqClient_propValueForLog(const char *name, const char *value) {
  if (name == nullptr) return "<NULL Property>";
  for (const char *h : kHidden)
    if (strcasecmp(h, name) == 0) return "<hidden>";
  if (value == nullptr) return "<Null Value>";
  // A key we do not know may hold anything, a secret included.
  if (findRow(name) == nullptr) return "<hidden>";
  return value;
}

std::string _mqClient_hostTextForLog(const char *hostText) {
  if (hostText == nullptr) return "";
  std::string out(hostText);
  // Proxy credentials "%scheme://user:password@host": the password goes.
  size_t from = 0;
  while ((from = out.find('%', from)) != std::string::npos) {
    size_t scheme = out.find("://", from);
    size_t at = out.find('@', from);
    size_t end = out.find_first_of(",;", from);
    if (scheme == std::string::npos || at == std::string::npos || (end != std::string::npos && at > end)) {
      ++from;
      continue;
    }
    size_t colon = out.find(':', scheme + 3);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "<hidden>");
    from = out.find('@', from) + 1;
  }
  return out;
}

void _mqClient_session_setDefaultProps(_mqClient_sessionProps_t *p) {
  _mqClient_session_freeProps(p);
  memset(p, 0, sizeof *p);
  p->port = 0;
  p->reconnectRetryWaitMs = 3000;
  p->bufferSize = 90000;
  p->rxDecompressBufferSize = 32768;
  p->socketSendBufSize = 90000;
  p->socketRcvBufSize = 150000;
  p->connectTimeoutMs = 30000;
  p->writeTimeoutMs = 100000;
  p->subConfirmTimeoutMs = 10000;
  p->adHandshakeTimeoutMs = 10000;
  p->adHandshakeLimit = 3;
  p->keepAliveIntervalMs = 3000;
  p->keepAliveLimit = 3;
  p->pubAckTimer = 2000;
  p->pubWindowSize = 50;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session pubWindowSize set to %d from default. ", p->pubWindowSize);
  p->pubMessagePriority = -1;
  p->maxFlows = 100;
  p->subscriberLocalPriority = 1;
  p->subscriberNetworkPriority = 1;
  p->smpResponseLimit = -1;
  p->csmpInFlightLimit = 20;
  p->requestMsgLimit = 1000;
  p->subscriptionReapplyLimit = 100;
  p->provisionTimeoutMs = 3000;
  p->modifyPropTimeoutMs = 10000;
  p->downgradeTimeoutMs = 3000;
  p->httpDestroyTimeoutMs = 10000;
  p->sslMaxChainDepth = 3;
  p->opensslSecurityLevel = 1;
  p->maxSimultaneousSendRequest = 64;
  p->connectBlocking = p->sendBlocking = p->subscribeBlocking = p->blockWhileConnecting = true;
  p->ignoreDupSubscriptionError = p->tcpNoDelay = p->multipoint = p->adPubRouterWindowedAck = true;
  p->httpWsMask = p->sslValidateCertificate = p->sslValidateCertificateDate = true;
  p->sslValidateCertificateHost = p->krbMutualAuth = p->subscriptionFilter = p->p2pDeliverToOne = true;
  snprintf(p->krbServiceName, sizeof p->krbServiceName, "%s", "deduro");
  p->validateHost = 1;
  p->httpVersion = 1;
  p->sslConnectionDowngradeTo = -1;
  p->gdReconnectFailAction = 1;
}

void _mqClient_session_freeProps(_mqClient_sessionProps_t *p) {
  char **owned[] = {&p->sslTrustStoreDir, &p->sslClientCertificateFile, &p->sslClientPrivateKeyFile,
                    &p->sslClientPrivateKeyFilePassword, &p->httpExtraHeaderContent, &p->overrideUserId,
                    &p->oauth2AccessToken, &p->oidcIdToken, &p->oauth2IssuerIdentifier, &p->sslClientPsk,
                    &p->nonIpcPeerSubList, &p->sslCipherSuites, &p->sslTrustedCommonNameList};
  for (char **f : owned) {
    if (*f == nullptr) continue;
    // Secrets are overwritten before the memory goes back.
    explicit_bzero(*f, strlen(*f));
    free(*f);
    *f = nullptr;
  }
  explicit_bzero(p->password, sizeof p->password);
}

namespace {

// What a non-IPC child's login later hands to the peer-subscription table,
// checked now so that a bad list fails the creation instead of every login:
// the list's syntax, each topic as the table parses it, and no flag that
// only a subscriber's own request may carry.
constexpr uint32_t kPeerSubRefusedFlags = 0x01u | MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM |
                                          MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY |
                                          MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION;

int checkPeerSub(const char *topic, uint32_t flags, void *user_p) {
  const Props *p = static_cast<const Props *>(user_p);
  if (flags & kPeerSubRefusedFlags) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Topic '%s' has invalid flags of 0x%x in %s", topic, flags, "SESSION_NON_IPC_PEER_SUB_LIST");
    return -1;
  }
  size_t len = strlen(topic);
  if (p->subscriptionFilter && len > 0 && topic[0] == '!') {
    ++topic;
    --len;
  }
  bool wildcard = false;
  return _mqClient_validateTopic(topic, len, "SESSION_NON_IPC_PEER_SUB_LIST", &wildcard) == MQCLIENT_OK ? 0 : -1;
}

int checkPeerSubList(const Props *p) {
  return mqClient_utils_parseSubscriptionList(p->nonIpcPeerSubList, checkPeerSub, const_cast<Props *>(p), 0,
                                              "SESSION_NON_IPC_PEER_SUB_LIST");
}

}  // namespace

int _mqClient_session_parseProps(_mqClient_session_t *s, mqClient_propertyArray props, std::string *hostList_p) {
  _mqClient_sessionProps_t *p = &s->shared_p->props;
  Parser ps{s, p};
  _mqClient_session_setDefaultProps(p);
  _mqClient_formatSessionName(s, nullptr);
  if (_mqClient_generateClientName(s) != 0) return MQCLIENT_FAIL;
  for (const char *var : {"MQCLIENT_SESSION_PROP_PASSWORD", "MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION",
                          "MQCLIENT_SESSION_PROP_HOST"})
    if (ps.envOverride(var, hostList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
  {
    std::lock_guard<std::mutex> lock(defaultHostMutex_g);
    *hostList_p = defaultHost_g != nullptr ? *defaultHost_g : "127.0.0.1";
  }
  int ignored = 0;
  if (props == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "No properties specified for session '%s'", s->logName);
  } else {
    for (size_t i = 0; props[i] != nullptr; i += 2) {
      const char *name = props[i];
      const char *value = props[i + 1];
      if (value == nullptr) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                           "Session '%s' configuration property: '%s' has null data value pointer", s->logName, name);
        return MQCLIENT_FAIL;
      }
      if (strncasecmp(name, "SESSION_", 8) != 0) {
        ++ignored;
        continue;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Setting session '%s' property '%s', value '%s'", s->logName, name,
                   strcasecmp(name, "SESSION_HOST") == 0 ? _mqClient_hostTextForLog(value).c_str()
                                                          : _mqClient_propValueForLog(name, value));
      const Row *r = findRow(name);
      if (r == nullptr) {
        MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Ignoring unknown configuration property '%s' for session '%s' ", name,
                     s->logName);
        continue;
      }
      if (ps.apply(*r, name, value, hostList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
    }
  }
  if (p->guaranteedWithWebTransport) {
    if (!p->protocolGiven && !p->protocolListGiven) {
      p->webTransportProtocol = 1;
    } else if ((p->protocolGiven && p->webTransportProtocol > 1) ||
               (p->protocolListGiven && p->webProtocolNameCount > 0 &&
                (p->webProtocolNameCount > 1 || strcasecmp(p->webProtocolNames[0], "WS_BINARY") != 0))) {
      const char *bad = p->protocolGiven ? (p->webTransportProtocol == 2 ? "HTTP_BINARY_STREAMING" : "HTTP_BINARY")
                                         : (strcasecmp(p->webProtocolNames[0], "WS_BINARY") != 0
                                                ? p->webProtocolNames[0]
                                                : p->webProtocolNames[1]);
      int id = strcasecmp(bad, "HTTP_BINARY_STREAMING") == 0 ? 2 : 3;
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Session '%s' configuration web transport protocol '%s'(%d) is not supported with property '%s' enabled",
                         s->logName, bad, id, "SESSION_GUARANTEED_WITH_WEB_TRANSPORT");
      return MQCLIENT_FAIL;
    }
  }
  if (p->nonIpcPeerSubList == nullptr) {
    p->nonIpcPeerSubList = strdup(">;RX_ALL_DTO,#P2P/>;RX_ALL_DTO");
  } else if (p->nonIpcPeerSubList[0] != '\0' && checkPeerSubList(p) != 0) {
    return ps.invalid("SESSION_NON_IPC_PEER_SUB_LIST", p->nonIpcPeerSubList);
  }
  _mqClient_formatSessionName(s, p->vpnName[0] ? p->vpnName : nullptr);
  p->clientDataHeader = p->sendTimestamp || p->sendSenderId || p->sendSequenceNumber;
  if (p->bindIp[0] != '\0') {
    memset(&p->localAddr, 0, sizeof p->localAddr);
    p->localAddr.entryText_p = p->bindIp;
    if (_mqClient_parseHostString(p->bindIp, &p->localAddr, true) != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Could not determine address from session '%s' configuration property of: local '%s'",
                         s->logName, p->bindIp);
      return MQCLIENT_FAIL;
    }
    p->localAddrSet = true;
  } else {
    memset(&p->localAddr, 0, sizeof p->localAddr);
    p->localAddrSet = false;
  }
  s->curPort = p->port;
  s->connectRetries = p->connectRetries;
  s->reconnectRetries = p->reconnectRetries;
  if (ignored > 0)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Ignored %d session '%s' configuration properties that did not start with '%s'",
                 ignored, s->logName, "SESSION_");
  return MQCLIENT_OK;
}
