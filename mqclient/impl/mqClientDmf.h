// The DMF wire codec: the header encoder of published messages, the stream
// parser, and the builders and decoders of the control messages (login,
// subscriptions, keep-alive, responses, assured delivery, transactions).
//
// Framing: a fixed header (version 3: 12 bytes; version 2: 8 bytes), header
// parameters up to the header length, then the payload up to the message
// length. All integers are big-endian. Builders write into a buffer the
// caller supplies and report the length.
//
// The codec does not know the session record. What it reads and writes of
// a session lives in _mqClient_dmfSession, which the session embeds; the
// few services it needs from the session (sending the refusal of an
// oversized message, raising a session event, the P2P topic) are hooks.
#pragma once

#include <cstdint>
#include <string>

#include "mqClient.h"
#include "mqClientDmfParseState.h"
#include "mqClientMsg.h"

// ---- protocol numbers ----
#define _MQCLIENT_DMF_PROTO_ADCTRL 9
#define _MQCLIENT_DMF_PROTO_KEEPALIVE 11
#define _MQCLIENT_DMF_PROTO_CLIENTCTRL 12
#define _MQCLIENT_DMF_PROTO_DATA 13
#define _MQCLIENT_DMF_PROTO_SMP 15
#define _MQCLIENT_DMF_PROTO_DATA_ALT 16
#define _MQCLIENT_DMF_PROTO_TXPASSTHRU 19

#define _MQCLIENT_DMF_MAX_TOPIC 250
#define _MQCLIENT_DMF_MAX_QUEUE 241
#define _MQCLIENT_DMF_MAX_USER_DATA 36
#define _MQCLIENT_DMF_MAX_BINARY_META 0xFFFFFFu

// Receive limit when neither SESSION_MAX_MESSAGE_SIZE nor the router's
// advertised maximum message sizes say otherwise: the router's largest
// direct message (64 MiB) plus room for headers and metadata. A peer that
// announces more fails the connection instead of making us allocate it.
#define _MQCLIENT_DMF_DEFAULT_MAX_RX_MSG_SIZE (0x04000000u + 0x100000u)
#define _MQCLIENT_DMF_RX_HEADER_ALLOWANCE 0x100000u

// ---- session capability bytes ----
enum _mqClient_sessionCapability : uint32_t {
  _MQCLIENT_CAP_JNDI = 0,
  _MQCLIENT_CAP_COMPRESSION,
  _MQCLIENT_CAP_SUB_FLOW_GUARANTEED,
  _MQCLIENT_CAP_TEMP_ENDPOINT,
  _MQCLIENT_CAP_PUB_GUARANTEED,
  _MQCLIENT_CAP_BROWSER,
  _MQCLIENT_CAP_ENDPOINT_MANAGEMENT,
  _MQCLIENT_CAP_SELECTOR,
  _MQCLIENT_CAP_ENDPOINT_MESSAGE_TTL,
  _MQCLIENT_CAP_QUEUE_SUBSCRIPTIONS,
  _MQCLIENT_CAP_BIT10,
  _MQCLIENT_CAP_SUBSCRIPTION_MANAGER,
  _MQCLIENT_CAP_MESSAGE_ELIDING,
  _MQCLIENT_CAP_TRANSACTED_SESSION,
  _MQCLIENT_CAP_NO_LOCAL,
  _MQCLIENT_CAP_ACTIVE_FLOW_INDICATION,
  _MQCLIENT_CAP_PER_TOPIC_SEQUENCE_NUMBERING,
  _MQCLIENT_CAP_ENDPOINT_DISCARD_BEHAVIOR,
  _MQCLIENT_CAP_CUT_THROUGH,
  _MQCLIENT_CAP_OPENMAMA,
  _MQCLIENT_CAP_MESSAGE_REPLAY,
  _MQCLIENT_CAP_COMPRESSED_SSL,
  _MQCLIENT_CAP_LONG_SELECTORS,
  _MQCLIENT_CAP_SHARED_SUBSCRIPTIONS,
  _MQCLIENT_CAP_BIT24,
  // Not in the router's bitmap:
  _MQCLIENT_CAP_SUPPORTS_XPE_SUBSCRIPTIONS,
  _MQCLIENT_CAP_IPC,
  _MQCLIENT_CAP_IPC_SOURCE_ROUTING,
  _MQCLIENT_CAP_DMF_V3_HEADER,
  _MQCLIENT_CAP_COUNT  // 29
};

enum _mqClient_authScheme : int32_t {
  _MQCLIENT_AUTH_BASIC = 0,
  _MQCLIENT_AUTH_GSS_KRB = 1,
  _MQCLIENT_AUTH_CLIENT_CERTIFICATE = 2,
  _MQCLIENT_AUTH_TLS_PSK = 3,
  _MQCLIENT_AUTH_OAUTH2 = 4,
};

// The SESSION_* values the codec reads.
typedef struct _mqClient_dmfSessionProps {
  std::string username, password, vpnName, clientName, appDescription;
  bool overrideUserIdSet = false;
  std::string overrideUserId;
  int32_t authScheme = _MQCLIENT_AUTH_BASIC;
  std::string oauth2AccessToken, oauth2IssuerId, oidcIdToken;
  bool krbMutualAuth = false;
  bool subscriberPrioritySet = false;
  uint8_t subscriberLocalPriority = 1, subscriberNetworkPriority = 1;
  bool noLocal = false;
  bool guaranteedWithWebTransport = false;
  bool sslDowngradeToPlainText = false;
  int32_t compressionLevel = 0;
  uint32_t keepAliveIntervalMs = 3000;
  uint32_t initialReceiveBufferSize = 0;  // 0 = 268 bytes
  uint32_t maxMessageSize = 0;            // 0 = no configured limit
  bool rcvTimestamp = false;
  bool calculateMessageExpiration = false;
  bool propagateDiscInd = false;
  bool adPubRouterWindowedAck = false;
} _mqClient_dmfSessionProps_t;

// The host entry being connected.
typedef struct _mqClient_dmfHost {
  int32_t transport = 1;  // 1 TCP, 2 SHM, 3 TCP_LISTEN, 4 HTTP
  bool tls = false;
  bool compressed = false;
  bool web = false;
  std::string peerAddress;  // numeric address text of the peer
} _mqClient_dmfHost_t;

typedef struct _mqClient_dmfStats {
  uint64_t rxReads = 0;
  uint64_t rxDiscarded = 0;
  uint64_t rxDiscardIndications = 0;
  uint64_t rxReplies = 0;
  uint64_t rxCtlMsgs = 0;
  uint64_t rxCtlBytes = 0;
  uint64_t rxTooBig = 0;
} _mqClient_dmfStats_t;

struct _mqClient_dmfSession;
typedef struct _mqClient_dmfHooks {
  // Sends bytes on the session's main channel (the oversized-message
  // refusal). NULL: nothing is sent.
  int (*sendLocked)(struct _mqClient_dmfSession *s, const char *bytes, uint32_t len);
  // Raises a session event with a response code and text.
  void (*raiseEvent)(struct _mqClient_dmfSession *s, int32_t event, uint32_t responseCode,
                     const char *info);
  // The P2P topic from a login response, or the default one when none came.
  int (*setP2PTopic)(struct _mqClient_dmfSession *s, const char *topic);
  int (*setDefaultP2PTopic)(struct _mqClient_dmfSession *s);
  // Forms the session's log name (name) again with the VPN name in use.
  void (*formatName)(struct _mqClient_dmfSession *s, const char *vpnName);
  // The Kerberos token of the session (0), or -1 when it holds none.
  int (*gssGetToken)(struct _mqClient_dmfSession *s, const char **token, uint32_t *len);
  // The router's Kerberos token of a login response (null when none came),
  // and a peer's token of a login request: 0 accepted, else refused with
  // the last error set.
  int (*gssProcessResponseToken)(struct _mqClient_dmfSession *s, const char *token, uint32_t len);
  int (*gssAcceptSecContext)(struct _mqClient_dmfSession *s, const char *token, uint32_t len);
  void *user_p;
} _mqClient_dmfHooks_t;

typedef struct _mqClient_dmfSession {
  std::string name;         // session log name
  std::string description;  // session description for log texts
  const char *stateName = "IDLE";
  bool topLevel = true;
  _mqClient_dmfSessionProps_t props;
  _mqClient_dmfHost_t host;
  uint8_t capabilities[_MQCLIENT_CAP_COUNT] = {0};
  uint32_t maxDirectMsgSize = 0;
  uint32_t maxGuaranteedMsgSize = 0;
  uint32_t capItem0 = 0;
  uint8_t capItem1 = 0;
  uint8_t adCtrlVersionMin = 0, adCtrlVersionMax = 0;
  // Decided from the login response and moved by the router's control
  // answers on the context thread; application threads that build control
  // messages read it too: through the two accessors below only.
  uint8_t adCtrlVersion = 2;
  uint8_t peerSubscriberLocalPriority = 1;  // first byte of the peer's subscriber priority
  bool routerChanged = false;
  bool routerAcceptsNoLocal = false;
  std::string peerVersion, peerDate, peerPlatform, peerUserId, peerAppDescription;
  std::string peerClientName, routerName, virtualRouterName, vpnNameInUse, p2pTopic;
  bool gotP2PTopic = false;
  int32_t peerTransport = 0;  // 0 TCP, 2 SHM
  uint32_t peerShmSession = 0, peerShmSeq = 0;
  std::string peerShmBaseName;
  bool gotTransportParam = false;
  const char *peerGssToken = nullptr;
  uint32_t peerGssTokenLen = 0;
  // Shared-memory identity written into the login.
  uint32_t shmSessionNum = 0, shmSeqNum = 0;
  std::string shmBaseName;
  std::string proxyDescription;
  _mqClient_dmfStats_t stats;
  _mqClient_dmfHooks_t hooks{};
} _mqClient_dmfSession_t;

inline uint8_t _mqClient_dmf_adCtrlVersion(const _mqClient_dmfSession_t *s) {
  return __atomic_load_n(&s->adCtrlVersion, __ATOMIC_RELAXED);
}
inline void _mqClient_dmf_setAdCtrlVersion(_mqClient_dmfSession_t *s, uint8_t v) {
  __atomic_store_n(&s->adCtrlVersion, v, __ATOMIC_RELAXED);
}

void _mqClient_dmfSession_init(_mqClient_dmfSession_t *s);
// The largest message the parser accepts from this session's peer.
uint32_t _mqClient_dmf_rxMessageLimit(const _mqClient_dmfSession_t *s);

// ---- the parser record ----
struct _mqClient_dmfParser;
typedef int (*_mqClient_dmfMsgCallback)(void *channel_p, struct _mqClient_dmfParser *parser);

struct mqClient_msg;
struct mqClient_datablock;

typedef struct _mqClient_dmfParser {
  _mqClient_dmfSession_t *session_p;
  _mqClient_dmfMsgCallback callback;
  DmfParseState parseState;
  uint32_t protocol;
  uint32_t rxFlags;
  uint32_t fixedHeaderSize;
  uint32_t paramBytes;
  uint32_t payloadLen;
  uint32_t correlationTag;
  uint32_t responseCode;
  uint32_t responseTextLen;
  char responseText[250];
  uint32_t bytesInBuf;
  char *buf_p;       // first unparsed byte inside the receive buffer
  uint32_t bufRoom;  // storable from buf_p on, excluding the 256-byte reserve
  uint32_t countFlag;
  uint32_t growFlag;
  uint64_t adPrevMsgId;
  uint64_t lastMsgIdAcked;
  uint64_t lastMsgIdRcvd;
  uint32_t windowSize;
  uint32_t flowId;
  uint32_t publisherId;
  uint64_t publisherMsgId;
  uint32_t accessType;
  uint32_t secondFlowId;
  uint64_t endpointErrorId;
  uint32_t adMsgType;
  uint32_t adVersion;
  char flowName[252];
  char topicEndpointName[252];
  struct mqClient_msg *rxMsg_p;
  mqClient_opaqueMsg rxMsgHandle;
  int32_t adjRefCount;
  int32_t prevAdjRefCount;
  uint32_t taken;
  uint64_t rxTimestamp;
  const char *parserName;
  uint32_t errorLogLevel;
  const char *gssToken_p;
  uint32_t gssTokenLen;
  // The credentials of a login, base64 as sent, pointing into the message
  // that carried them (a reader checks they lie in the current header).
  const char *userName_p;
  uint32_t userNameLen;
  const char *password_p;
  uint32_t passwordLen;
  uint8_t txCtrlMsgType;
  char transactedSessionName[65];
  uint32_t transactedSessionId;
  uint32_t transactionId[2];
  uint8_t transactedSessionState;
  uint32_t txFlowDescAckFlowId;
  uint64_t txFlowDescAckMsgId;
  uint32_t txFlowDescAckCount;
  uint32_t maxDeliveredUnackedMsgs;
  uint32_t dumpLogLevel;
  uint64_t spoolerUniqueId;
  uint16_t partitionGroupId;
  uint32_t endpointBehaviour;
  // Set by the parser for the callback: the current message's bytes.
  const char *msgStart_p;
  uint32_t msgLen;
  uint32_t headerLen;
  // Set while a waiting requester reads the socket in the context thread's
  // place: a message only the context thread may handle (anything but a
  // direct data message, or what the callback refuses with
  // _MQCLIENT_DMF_PARSE_YIELD) is left in the buffer, with everything
  // after it, and the parse returns _MQCLIENT_DMF_PARSE_YIELD.
  bool byWaiter;
  // The last read filled the room it was given: more may be waiting in
  // the socket or in a layer above it.
  bool lastReadFilled;
  // The last read brought bytes.
  bool lastReadGot;
  // The message callback's own note of what holds for the messages of one
  // parse pass (the bytes of one read), until a message of the pass changes
  // it. The parser zeroes it when a pass starts and never reads it.
  uint8_t passMemo;
  // Set by the callback when the message was only looked at through a view
  // of its parsed parts (no part set, no map built, no reference taken):
  // releasing it then clears only the parts the parse pointed.
  bool viewedOnly;
} _mqClient_dmfParser_t;

// A parse (and a message callback) that stops before the current message,
// leaving it for the context thread.
#define _MQCLIENT_DMF_PARSE_YIELD 1

// Rx flags.
#define _MQCLIENT_RX_FLAG_CORRELATION_TAG 0x1u
#define _MQCLIENT_RX_FLAG_DROP 0x2u
#define _MQCLIENT_RX_FLAG_RESPONSE 0x4u
#define _MQCLIENT_RX_FLAG_AD_PREV_MSG_ID 0x20u
#define _MQCLIENT_RX_FLAG_FLOW_ID 0x40u
#define _MQCLIENT_RX_FLAG_WINDOW_SIZE 0x80u
#define _MQCLIENT_RX_FLAG_LAST_ACKED 0x100u
#define _MQCLIENT_RX_FLAG_ACCESS_TYPE 0x400u
#define _MQCLIENT_RX_FLAG_SECOND_FLOW_ID 0x800u
#define _MQCLIENT_RX_FLAG_ACTIVE_FLOW 0x1000u
#define _MQCLIENT_RX_FLAG_PUBLISHER_ID 0x2000u
#define _MQCLIENT_RX_FLAG_PUBLISHER_MSG_ID 0x4000u
#define _MQCLIENT_RX_FLAG_TX_SESSION_ID 0x8000u
#define _MQCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK 0x10000u
#define _MQCLIENT_RX_FLAG_MAX_DELIVERED_UNACKED 0x20000u
#define _MQCLIENT_RX_FLAG_ENDPOINT_ERROR_ID 0x40000u
#define _MQCLIENT_RX_FLAG_ENDPOINT_BEHAVIOUR 0x80000u
#define _MQCLIENT_RX_FLAG_RETRANSMIT 0x100000u
#define _MQCLIENT_RX_FLAG_TX_FLOW_DESC_ACK 0x200000u
#define _MQCLIENT_RX_FLAG_TX_SESSION_NAME 0x400000u
#define _MQCLIENT_RX_FLAG_LAST_RCVD 0x800000u
#define _MQCLIENT_RX_FLAG_SPOOLER_ID 0x1000000u
#define _MQCLIENT_RX_FLAG_PARTITION_GROUP 0x2000000u

#define _MQCLIENT_DMF_RX_RESERVE 256u
#define _MQCLIENT_DMF_REF_ADJUST 999999999

int _mqClient_dmf_initParser(_mqClient_dmfParser_t *p, _mqClient_dmfSession_t *s,
                             _mqClient_dmfMsgCallback cb, uint32_t countFlag, uint32_t errorLevel,
                             const char *name);
int _mqClient_dmf_initCacheParser(_mqClient_dmfParser_t *p, _mqClient_dmfSession_t *s,
                                  _mqClient_dmfMsgCallback cb, struct mqClient_msg *cacheMsg_p);
// 0, _MQCLIENT_DMF_PARSE_YIELD (byWaiter only), or -1 when the connection
// must be failed.
int _mqClient_dmfParse(void *channel_p, _mqClient_dmfParser_t *p);
// Reads from a transport read operation (buffer, in/out length; 0 = ok)
// into the parser's buffer and parses. 0, _MQCLIENT_DMF_PARSE_YIELD, or -1
// on failure (logged at the transport's error level); lastReadFilled tells
// whether the read filled its room.
typedef int (*_mqClient_dmfReadFunc)(void *transport_p, char *buf, uint32_t *len_p);
int _mqClient_dmf_readAndParseFrom(void *channel_p, _mqClient_dmfParser_t *p,
                                   _mqClient_dmfReadFunc readFn, void *transport_p,
                                   const char *transportName, int32_t transportLogLevel = MQCLIENT_LOG_NOTICE);
int _mqClient_getNewParseBuffer(_mqClient_dmfParser_t *p, char **pos_pp, uint32_t size,
                                uint32_t keep);
void _mqClient_dmf_releaseRxMsgParts(_mqClient_dmfParser_t *p, char *newPos, bool all);
void _mqClient_dmf_resetParser(_mqClient_dmfParser_t *p);
void _mqClient_cleanUpParse(_mqClient_dmfParser_t *p);
// The process-wide diagnostics printed in header-error texts.
void _mqClient_dmf_readMoreThanOneDiag(int *last, int *ever);
void _mqClient_dmf_dumpInvalidData(uint32_t level, const char *pos, uint32_t len,
                                   struct mqClient_datablock *db);

// Header parameters of the message at msg (whole message present) into
// the parser's receive message. 0 ok, -1 parameter error (message skipped).
int _mqClient_dmf_parseHeaderParams(_mqClient_dmfParser_t *p, char *msg, uint32_t hdrLen,
                                    uint32_t msgLen);
// Assured-delivery control payload. 0 ok, -1 fatal.
int _mqClient_parseAdCtlParameters(_mqClient_dmfParser_t *p, char *payload, uint32_t len);
// The frame of the long-form parameter at *q_p (type byte, length byte
// counting the whole parameter, 0 = a 32-bit length follows, 1 = invalid).
// 1: framed, *total_p and *hdr_p set; 0: it runs past end (*q_p moved past
// what it claims, so the caller's end check reports it); -1: a bad size,
// the error set at level, its text naming `from` ("from socket " or "")
// and the header size hdrSize.
int _mqClient_dmf_frameParam(_mqClient_dmfParser_t *p, char **q_p, const char *end,
                             uint32_t type, uint32_t hdrSize, mqClient_logLevel_t level,
                             const char *from, uint32_t *total_p, uint32_t *hdr_p);

// ---- encoder ----
typedef struct _mqClient_ioVector {
  const void *base_p;
  uint32_t len;
} _mqClient_ioVector_t;

// The publisher-flow values the encoder needs; NULL = no publisher flow.
typedef struct _mqClient_dmfPubFlowInfo {
  int32_t defaultPriority;  // -1 = none
  uint32_t flowId;          // router flow id, 0 = none
  int64_t publisherId;      // -1 = none
} _mqClient_dmfPubFlowInfo_t;

int _mqClient_dmf_encodeMsgHeader(_mqClient_dmfSession_t *s, _mqClient_bufInfo *parts,
                                  uint32_t numParts, uint32_t flags, uint64_t adMsgId,
                                  struct mqClient_msg *msg_p, _mqClient_ioVector_t *vectors,
                                  uint32_t *vecIndex_p, char **hdrCursor_pp, uint64_t *totalSize_p,
                                  const _mqClient_dmfPubFlowInfo_t *pubFlow_p);
int _mqClient_dmf_encodeDirectMsgHeader(_mqClient_dmfSession_t *s, _mqClient_bufInfo *parts,
                                        uint32_t numParts, uint32_t flags,
                                        struct mqClient_msg *msg_p, _mqClient_ioVector_t *vectors,
                                        uint32_t *vecIndex_p, char **hdrCursor_pp,
                                        uint64_t *totalSize_p);
// Largest header the encoder writes for one message.
#define _MQCLIENT_DMF_MAX_ENCODED_HEADER 400

// ---- client control (login) ----
char *_mqClient_dmf_buildLogin(_mqClient_dmfSession_t *s, const _mqClient_dmfHost_t *host,
                               uint32_t *size_p);
void _mqClient_dmf_buildLoginResponse(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                      bool hasCorrTag, uint32_t corrTag, const char *peerP2PTopic);
void _mqClient_dmf_buildClientCtlOk(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                    bool hasCorrTag, uint32_t corrTag);
// The client-control update that tells the router the client's new name:
// no header parameters, a payload of type 1 with the client name (at most
// 160 bytes and its NUL). buf holds _MQCLIENT_DMF_CLIENTCTL_UPDATE_MAX.
#define _MQCLIENT_DMF_CLIENTCTL_UPDATE_MAX 192
void _mqClient_dmf_buildClientCtlUpdate(char *buf, uint32_t *size_p, const char *clientName);
int _mqClient_dmf_parseClientCtlResponse(_mqClient_dmfSession_t *s, _mqClient_dmfParser_t *p,
                                         bool requestMode);

// ---- subscription, keep-alive, responses ----
int _mqClient_dmf_buildSubscriptionMsg(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                       const char *topic, uint32_t topicLen, uint32_t flags,
                                       bool add, uint32_t corrTag);
int _mqClient_dmf_buildQueueSubscriptionMsg(char *buf, uint32_t *size_p,
                                            _mqClient_dmfSession_t *s, const char *topic,
                                            uint32_t topicLen, const char *endpointName,
                                            uint32_t endpointKind, uint32_t flags, bool add,
                                            uint32_t corrTag);
void _mqClient_dmf_getKeepAliveMsg(const char **msg_pp, uint32_t *size_p,
                                   const _mqClient_dmfSession_t *s);
void _mqClient_dmf_getKeepAliveResponseMsg(const char **msg_pp, uint32_t *size_p);
void _mqClient_dmf_buildResponseMsg(char *buf, uint32_t *size_p, uint32_t protocol,
                                    bool hasCorrTag, uint32_t corrTag, uint32_t responseCode,
                                    const char *responseText, const void *payload,
                                    uint32_t payloadLen);
void _mqClient_dmf_describeSmpMsg(uint32_t responseCode, const char *responseText,
                                  char *payload, uint32_t payloadLen, char *topicOut,
                                  uint32_t *flagsOut, int *addOut, char *textOut,
                                  uint32_t textSize);
#define MQCLIENT_SUBSCRIBE_FLAGS_RECEIVE_ALL_DTO 0x04u

// ---- helpers ----
uint32_t _mqClient_base64EncodedLen(uint32_t n);
int _mqClient_base64EncodeWithAlphabet(const unsigned char *in, uint32_t inLen, char *out,
                                       uint32_t outSize, const char *alphabet);
int _mqClient_base64Encode(const unsigned char *in, uint32_t inLen, char *out, uint32_t outSize);
int _mqClient_base64Decode(const char *in, uint32_t inLen, unsigned char *out, uint32_t *size_p);
int _mqClient_generateRandomString(char *buf, uint32_t size);
uint32_t _mqClient_timeoutToTicksMs(uint32_t tickMs, uint32_t ms);
