// The session record, its shared record and property block, and its
// channel. Everything that changes a session's state runs on the context
// thread; application threads read the state and wait on the session's
// conditions, and the session mutex (in the shared record) guards the
// state, the transmit buffer and the request slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqClientContextInt.h"
#include "mqClientDmf.h"
#include "mqClientGssKrb.h"
#include "mqClientInt.h"
#include "mqClientMsg.h"
#include "mqClientPubFlowEvent.h"
#include "mqClientSessionShm.h"
#include "mqClientSession.h"
#include "mqClientSocket.h"
#include "mqClientSubscription.h"
#include "transport/httpLayer.h"
#include "transport/mqClientTransport.h"
#include "transport/proxyLayer.h"
#include "transport/tlsLayer.h"
#include "transport/webSocketLayer.h"

#define _MQCLIENT_SESSION_MAX_HOSTS 16
#define _MQCLIENT_SESSION_LOG_NAME_SIZE 64

// The SESSION_* values. One block per top-level session.
typedef struct _mqClient_sessionProps {
  // integers
  int32_t port, connectRetries, connectRetriesPerHost, reconnectRetries, reconnectRetryWaitMs;
  int32_t bufferSize, rxDecompressBufferSize, socketSendBufSize, socketRcvBufSize;
  int32_t connectTimeoutMs, writeTimeoutMs, subConfirmTimeoutMs, adHandshakeTimeoutMs, adHandshakeLimit;
  int32_t keepAliveIntervalMs, keepAliveLimit, pubAckTimer, pubWindowSize, pubMessagePriority, maxFlows;
  int32_t subscriberLocalPriority, subscriberNetworkPriority, compressionLevel, smpResponseLimit;
  int32_t csmpInFlightLimit, requestMsgLimit, subscriptionReapplyLimit, initialReceiveBufferSize;
  int32_t maxMessageSize, provisionTimeoutMs, modifyPropTimeoutMs, downgradeTimeoutMs;
  int32_t httpMaxContentLen, httpSwitchChannels, httpDestroyTimeoutMs, sslMaxChainDepth;
  int32_t opensslSecurityLevel, loginDelayTimeMs, maxSimultaneousSendRequest;
  // flags
  bool asyncDns, clientMode, connectBlocking, sendBlocking, subscribeBlocking, blockWhileConnecting;
  bool ignoreDupSubscriptionError, tcpNoDelay, rcvTimestamp, sendTimestamp, sendSenderId;
  bool sendSequenceNumber, reapplySubscriptions, topicDispatch, discardTxMsgsOnDisconnect;
  bool copyUsermemOnGdtx, multipoint, noReplyFilter, calculateMessageExpiration, propagateDiscInd;
  bool noLocal, adPubRouterWindowedAck, httpWsMask, sslValidateCertificate, sslValidateCertificateDate;
  bool sslValidateCertificateHost, krbMutualAuth, subscriptionFilter, p2pDeliverToOne;
  bool guaranteedWithWebTransport, alwaysBufferInContext;
  // A requester waiting for its reply may read the socket itself
  // (mqClient_session_readWhileWaiting); the session's callbacks may then
  // run on that requester's thread.
  bool leaderFollower;
  // fixed texts
  char username[190], password[129], vpnName[33], applicationDescription[256], clientName[161];
  char bindIp[65], krbServiceName[255];
  // allocated texts (owned)
  char *sslTrustStoreDir, *sslClientCertificateFile, *sslClientPrivateKeyFile;
  char *sslClientPrivateKeyFilePassword, *httpExtraHeaderContent, *overrideUserId;
  char *oauth2AccessToken, *oidcIdToken, *oauth2IssuerIdentifier, *sslClientPsk;
  char *nonIpcPeerSubList, *sslCipherSuites, *sslTrustedCommonNameList;
  // {mask, text} records of the two protocol lists
  uint32_t sslProtocolMask, sslExcludedProtocolsMask;
  bool sslProtocolSet, sslExcludedProtocolsSet;
  // enumerations
  int32_t validateHost, authenticationScheme, httpVersion, sslConnectionDowngradeTo;
  int32_t ackEventMode, unbindFailAction, gdReconnectFailAction, webTransportProtocol;
  char webProtocolNames[3][31];
  uint32_t webProtocolNameCount;
  // marks
  bool userNameGiven, passwordGiven, priorityGiven, protocolGiven, protocolListGiven;
  bool clientDataHeader, tlsEntry, plainEntry;
  _mqClient_hostAddr_t localAddr;
  bool localAddrSet;
} _mqClient_sessionProps_t;

// One host list of SESSION_HOST: its entries with their owned texts.
typedef struct _mqClient_hostList {
  _mqClient_hostAddr_t hosts[_MQCLIENT_SESSION_MAX_HOSTS];
  char *texts[_MQCLIENT_SESSION_MAX_HOSTS];
  uint32_t count;
  bool listening;
} _mqClient_hostList_t;

typedef struct _mqClient_requestSlot {
  char correlation[16];  // "#SOL<n>", first byte 0 when free
  mqClient_msg_t *reply_p;
  uint8_t inUse;
  uint8_t waiting;
  int32_t result;
  mqClient_subCode_t failSubCode;
  _mqClient_condition_t cond;  // "request reply wait"
} _mqClient_requestSlot_t;

// One blocking subscription confirmation in flight.
typedef struct _mqClient_subWaiter {
  uint32_t tag;
  bool done;
  mqClient_errorInfo_t error;
  int32_t result;
} _mqClient_subWaiter_t;

// Shared by a session and its child sessions (a multipoint family): one
// mutex, the established condition of the top-level session, the request
// slots and the property values. Allocated and freed by the top-level
// session.
typedef struct _mqClient_sessionShared {
  _mqClient_mutex_t mutex;
  _mqClient_condition_t connectCond;   // kind 0, established
  _mqClient_condition_t refCond;       // kind 18
  _mqClient_condition_t slotFreeCond;  // kind 5
  _mqClient_condition_t subCond;       // kind 11, subscription responses
  uint32_t requestCounter;
  uint32_t slotsInUse;
  _mqClient_requestSlot_t *slots_p;
  uint32_t numSlots;
  mqClient_errorInfo_t sharedError;  // the failure a woken connect caller reports
  _mqClient_sessionProps_t props;
} _mqClient_sessionShared_t;

typedef struct _mqClient_channel {
  struct _mqClient_session *session_p;
  // Written by a failed send under the session mutex, read by the context
  // thread's event handling without it.
  std::atomic<int32_t> state;
  const char *name;
  _mqClient_transport_t *transport_p;  // top layer
  _mqClient_socket_t socket;
  _mqClient_compression_t zip;
  _mqClient_sslLayer_t ssl;
  _mqClient_proxy_t proxy;
  _mqClient_webSocket_t ws;
  _mqClient_http_t http;
  // transmit buffer: a chain of data blocks (Session mutex)
  uint32_t bufferedBytes;
  mqClient_datablock_t *head_p, *tail_p;
  uint32_t headOffset, tailFill;
  _mqClient_condition_t sendCond;  // "can send to socket"
  // Direct messages handed over by senders that came while another sender
  // wrote (mqClientSessionCombine.cpp): their encoded bytes back to back
  // (combineCount of them), written by that sender before it lets the
  // session mutex go, or before any other write of the channel; dropped
  // with the connection. combineMu guards the bytes and combineWriter (a
  // sender is at work and writes what comes); it is taken alone or inside
  // the session mutex, never the other way round. combineOpen (set under
  // the session mutex) tells senders whether they may hand over: the
  // connection is up, nothing waits in the transmit buffer, no peer
  // routing.
  std::mutex combineMu;
  std::vector<char> combineBytes;
  std::atomic<uint32_t> combineCount{0};
  bool combineWriter = false;
  std::atomic<bool> combineOpen{false};
  // Reset by whichever thread reads the socket, counted by the keep-alive timer.
  std::atomic<int32_t> keepAliveCount;
  _mqClient_dmfParser_t parser;
  bool parserInit;
  _mqClient_sessionShm_t shm;  // shared-memory host entries
  // Why the connection failed, kept by the first that failed it off the
  // context thread's own handling (a send, a requester's read, a timer),
  // for whichever road the context thread then takes to the session's
  // down event: its own last error is not that reason. Session mutex;
  // cleared as the next connection begins.
  mqClient_errorInfo_t failure;
  bool failureKept;
} _mqClient_channel_t;

typedef struct _mqClient_sessionStats {
  std::atomic<uint64_t> directMsgsSent, directBytesSent, directMsgsRecv, directBytesRecv;
  std::atomic<uint64_t> ctlMsgsSent, ctlBytesSent, wouldBlock, notReady, refusedNotEstablished;
  std::atomic<uint64_t> waitsForRoom, rxDiscarded, lateCacheResponses, connectAttempts;
  std::atomic<uint64_t> routeDiscards;  // routed sends no peer subscription matched
  std::atomic<uint64_t> publishBlocked;  // guaranteed messages the transmit path refused with Would block
} _mqClient_sessionStats_t;

// Sends routed by peer subscriptions instead of the router: `active` is set
// once a peer subscribed through the session and cleared with the
// connection; a peer whose write was refused marks its next message.
typedef struct _mqClient_sessionRouting {
  bool active;
  uint32_t roundRobin;
  bool discardMark;         // the next message to this peer carries the discard mark
  bool discardMarkCapable;  // the peer understands the mark (decided by session setup)
} _mqClient_sessionRouting_t;

// A client-name change. On an established connection the new name goes to
// the router in a client-control update; the name is the session's once the
// router took it, and the change ends when the router confirmed the inbox
// subscription under it. Without a connection the name is the session's at
// once and the next login carries it; while a login under the old name is
// out, the update waits until the session is up.
enum _mqClient_nameChangePhase : int32_t {
  _MQCLIENT_NAMECHANGE_NONE = 0,
  _MQCLIENT_NAMECHANGE_REQUESTED = 1,  // posted to the context thread
  _MQCLIENT_NAMECHANGE_DEFERRED = 2,   // the update follows once the session is up
  _MQCLIENT_NAMECHANGE_UPDATE = 3,     // the update is out, its answer awaited
  _MQCLIENT_NAMECHANGE_INBOX = 4,      // the router took the name; the inbox under it awaited
};

// Its own mutex, a leaf lock: it also guards the session's client name
// (props.clientName) and P2P inbox topic (p2pTopic), which the context
// thread changes and application threads read. A blocked changer waits on
// cond.
typedef struct _mqClient_clientNameChange {
  _mqClient_mutex_t mutex;
  _mqClient_condition_t cond;  // kind 12
  bool ready;                  // mutex and condition made
  int32_t phase;               // _mqClient_nameChangePhase
  bool blocking;
  bool viaRouter;  // the outcome waits for the router (an event tells a non-blocking changer)
  bool done;
  int32_t result;
  mqClient_errorInfo_t error;  // what a blocked changer reports
  void *correlation_p;
  char newName[161];
} _mqClient_clientNameChange_t;

typedef struct _mqClient_session {
  _mqClient_transportOwner_t owner;  // first: layers see the session as their owner
  _mqClient_sessionLink_t link;
  // Swapped for an internal one when a destroy is claimed (reference lock).
  std::atomic<mqClient_opaqueSession> handle;
  _mqClient_context_t *context_p;
  uint32_t sessionNum;
  std::atomic<int32_t> state;
  uint32_t flags;  // bit 0: raise "Ready to send" once room is back; bit 1: cache requests wait for room
  std::atomic<bool> destroying;
  // Threads inside a call on this session (see _mqClient_sessionRef), and
  // one for the record itself until the destroy's claim: taken under the
  // reference lock; the last one, and every one of a child, dropped under
  // the shared mutex.
  std::atomic<int32_t> refCount{1};
  // A destroy found references on the context thread and left; the last
  // reference to go posts it again (shared mutex).
  bool destroyDeferred;
  std::atomic<bool> upReleased;
  bool stateChanged;
  // Set while the channel's parser runs. Events raised meanwhile are
  // queued: an application callback that disconnects must not free the
  // parser's buffers under it.
  bool inRx;
  // Reading by a waiting requester (SESSION_LEADER_FOLLOWER,
  // mqClientSessionLead.cpp): whoever reads the socket holds the gate (the
  // context thread only tries it); requesters may take the socket while
  // leadOpen is set, on an established plain TCP connection; the context
  // thread writes leadWakeFd (an eventfd) to get the socket back at once.
  std::mutex leadGate;
  std::atomic<bool> leadOpen{false};
  // Set while the context thread holds the gate for one read step, which
  // is short: a requester then waits for the gate, not for its reply.
  std::atomic<bool> leadContextReads{false};
  // Set while a requester holds the gate to wait for its reply there
  // (mqClient_session_readWhileWaiting): another requester is then told
  // In progress, and the reader's caller calls one of those on when it
  // leaves. Every other hold of the gate is short.
  std::atomic<bool> leadByRequester{false};
  std::atomic<int> leadWakeFd{-1};
  // The socket's file is blocking while requesters may read it (set on the
  // context thread at the lead's open, for that connection): a requester
  // then waits in its read, woken by the socket itself, with the socket's
  // receive time-out as its slice; every other read and write of the
  // socket passes MSG_DONTWAIT. leadInRead is set while a requester may be
  // in such a read, so that a close, which cannot wake it through
  // leadWakeFd, shuts the socket's read side instead.
  bool leadBlocking = false;
  std::atomic<bool> leadInRead{false};
  // A requester whose reply came leaves the socket out of the wait set for
  // a moment (parked, under the gate), since the next requester usually
  // follows at once; the grace timer (a timerfd the context thread
  // watches) gives it back to the context thread when none came. The
  // timer is armed when a park finds it idle, and moved by a later wait or
  // park only when it is due within a grace (setting a short timer costs
  // more than the read it saves, on virtual machines most of all): at expiry
  // the context thread gives the socket back if no park came within the
  // last grace (leadParkedUs), else arms it again. leadParked and
  // leadGraceArmed are guarded by the gate; a requester that takes a reply
  // read before moves leadParkedUs on without it. While requests keep
  // coming, each new setting is for twice the last period
  // (leadGracePeriodNs), up to a bound, so that neither setting the timer
  // nor its expiry is paid once per request.
  std::atomic<int> leadGraceFd{-1};
  bool leadParked = false;
  bool leadGraceArmed = false;
  // Requesters waiting for their replies the ordinary way, sent away by a
  // reader (mqClient_session_waitsElsewhere): while any does, the socket is
  // not parked, since nobody would read their replies.
  std::atomic<int> leadElsewhere{0};
  std::atomic<uint64_t> leadParkedUs{0};
  std::atomic<long> leadGracePeriodNs{0};
  // When the timer set last is due (monotonic µs).
  std::atomic<uint64_t> leadGraceDueUs{0};
  // An event loop's epoll set that also watches the socket while it is
  // out of the context thread's set (parked or read by a requester), so
  // that the loop reads what comes then (mqClient_session_parkForLoop,
  // readParked): a duplicate of the loop's descriptor, kept until the
  // session goes or another loop asks, the loop's id, the socket
  // registered in it (-1: none) and whether its interest is on. Under the
  // gate.
  int leadLoopFd = -1;
  uint64_t leadLoopId = 0;
  // The grace of the latest park (set under the gate, read by the grace
  // timer's expiry without it), and of the loop's (under the gate).
  std::atomic<long> leadGraceNs{200 * 1000};
  long leadLoopGraceNs = 200 * 1000;
  int leadLoopSock = -1;
  bool leadLoopOn = false;
  // callbacks
  mqClient_session_rxMsgCallbackFunc rxMsgCallback;
  void *rxUser_p;
  mqClient_session_rxCallbackFunc legacyRxCallback;
  // The receive tap (mqClientRxView.cpp): set before the first connect,
  // read by whichever thread parses; rxTapOffered is set once the tap saw a
  // message of the read being parsed, and the messages and bytes it
  // consumed in that read are counted here, added to the statistics once
  // per read.
  mqClient_session_rxTapInfo_t rxTap;
  bool rxTapOffered;
  uint64_t rxTapMsgs, rxTapBytes;
  mqClient_sessionEventCallback eventCallback;
  void *eventUser_p;
  _mqClient_sessionShared_t *shared_p;
  // The multipoint family (mqClientSessionFamily.cpp). A child points at
  // the top-level session it was made for and shares its shared record;
  // the top-level session lists its children (shared mutex). A child made
  // for an accepted connection is destroyed once that connection ends. The
  // top-level session counts the children that connect or listen and the
  // ones that are up: its events report the first child up and the last
  // one down; a child's marks say what the counters hold of it.
  struct _mqClient_session *parent_p;
  struct _mqClient_session *firstChild_p, *nextChild_p;
  bool autoDestroy;
  bool accepted;  // the channel serves a connection this session accepted
  bool countedConnected, countedEstablished;
  std::atomic<int32_t> childrenConnected{0}, childrenEstablished{0};
  // The largest messages a family's top may count on are the smallest its
  // children's logins agreed on (dmf's maximum direct and guaranteed sizes,
  // set at the first login; shared mutex).
  bool familyLimitsSet;
  // The context's timer tick when the session (a family's top: its first
  // child) came up (shared mutex).
  uint32_t establishedTick;
  // Host lists parsed for child sessions, built once the session is
  // (creation only).
  std::vector<struct _mqClient_hostList> *pendingLists_p;
  // Endpoint provision slots (mqClientSessionProvision.cpp); made on first use.
  struct _mqClient_provisionTable *provision_p;
  _mqClient_dmfSession_t dmf;
  _mqClient_gssKrb_t gss;  // Kerberos state (mqClientGssKrb.cpp)
  char logName[_MQCLIENT_SESSION_LOG_NAME_SIZE];
  // host table
  _mqClient_hostAddr_t hosts[_MQCLIENT_SESSION_MAX_HOSTS];
  char *hostTexts[_MQCLIENT_SESSION_MAX_HOSTS];
  uint32_t numHosts;
  int32_t curHost;
  int32_t curPort;
  int32_t connectRetries, reconnectRetries;
  int32_t connectWaitLimitMs, reconnectWaitLimitMs;
  int32_t connectCountdown, perHostCountdown, retryWaitToggle, hostAttempt, passAttempt;
  bool reconnecting;  // the walk serves a reconnection
  mqClient_context_timerId_t connectTimerId, keepAliveTimerId, loginDelayTimerId;
  _mqClient_channel_t channel;
  _mqClient_webProtocols_t web;  // the web protocols to try (context thread)
  _mqClient_sslConfig_t sslConfig;
  _mqClient_ssl_memCredentials_t sslMem;
  _mqClient_subscriptionStorage_t subs;
  // Subscriptions kept for re-application (SESSION_REAPPLY_SUBSCRIPTIONS),
  // and the confirmations the connection still waits for.
  std::vector<std::pair<std::string, uint32_t>> *reapplyList_p;
  uint32_t reapplyPending;
  uint32_t reapplyTagBase, reapplyTagEnd;  // tags of the current re-apply
  uint32_t reappliedCount;
  uint32_t nextCorrelationTag;
  std::vector<_mqClient_subWaiter_t *> *subWaiters_p;
  char p2pTopic[256];
  // Changes whenever p2pTopic is set (under the name change's mutex, and
  // published after it), unique across sessions: a message whose reply-to
  // a request of this session gave at this stamp needs no look at either.
  std::atomic<uint64_t> p2pTopicStamp{0};
  struct _mqClient_pubFlow *pubFlow_p;
  struct _mqClient_flowInfo *flowInfo_p;  // consumer flows (mqClientFlow.h)
  // Guaranteed publishing (context thread): the mark that an assured
  // message was written (the next handshake then resumes the flow by
  // name), the handshake's attempts and timer, the publisher flows by the
  // router's flow id, and the failure a disconnect for an unknown flow
  // name reports.
  bool adMsgWritten;
  int32_t adHandshakeAttempts;
  mqClient_context_timerId_t adHandshakeTimerId;
  std::unordered_map<uint32_t, struct _mqClient_pubFlow *> pubFlowsById;
  mqClient_errorInfo_t gdDisconnectError;
  uint64_t sendSeq;
  mqClient_errorInfo_t lastFailure;
  _mqClient_sessionStats_t stats;
  // A subscribe refused with Would block at the outstanding-response
  // limit: the next subscription response raises "Ready to send".
  std::atomic<bool> subWouldBlock{false};
  // Source-topic routing (mqClientSessionRouting.cpp), shared mutex.
  _mqClient_sessionRouting_t routing;
  // A client-name change waiting for its inbox confirmation.
  _mqClient_clientNameChange_t nameChange;
  // Cache requests (mqClientCacheSession.h); created on first use.
  std::atomic<struct _mqClient_cacheState *> cache_p{nullptr};
  // Transacted sessions (mqClientTransactedSession.h); created on first use.
  std::atomic<struct _mqClient_transactedSessionInfo *> txInfo_p{nullptr};
} _mqClient_session_t;

inline _mqClient_session_t *_mqClient_sessionLookup(const void *opaque) {
  return static_cast<_mqClient_session_t *>(_mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_SESSION));
}

// A reference on a session for the length of one call from an application
// thread. A destroy frees the record on the context thread, possibly from a
// callback, at any moment after the application's handle is freed; a plain
// lookup could hand out a record that goes while the caller still uses it.
// The lookup and the count run under one lock with the destroy's claim
// (_mqClient_session_claimDestroy), so a reference is either taken before
// the claim, and the destroy waits for it, or not at all. Any thread.
class _mqClient_sessionRef {
 public:
  explicit _mqClient_sessionRef(const void *opaque);
  ~_mqClient_sessionRef();
  _mqClient_sessionRef(const _mqClient_sessionRef &) = delete;
  _mqClient_sessionRef &operator=(const _mqClient_sessionRef &) = delete;
  // NULL when the handle is not a live session, or it is being destroyed.
  _mqClient_session_t *get() const { return s_; }

 private:
  _mqClient_session_t *s_;
};

// Marks the session as being destroyed and frees the application's handle
// (the context thread finds it through a fresh internal one), under the
// reference lock. _mqClient_session_claimDestroy takes a record known to be
// live (on its context's list, context mutex held); false when another
// destroy was first, and the caller must not touch the session again.
// _mqClient_session_claimHandle looks the handle up in the same step: NULL
// when it names no session (*bad_p) or another destroy was first. Any thread.
bool _mqClient_session_claimDestroy(_mqClient_session_t *s);
_mqClient_session_t *_mqClient_session_claimHandle(const void *opaque, bool *bad_p);
// Drops one reference (shared mutex taken); the last one wakes a destroy
// that waits, or posts one that was put off.
void _mqClient_session_dropRef(_mqClient_session_t *s, const char *caller);
// The lock that orders references against destroys, for objects of a
// session (transacted sessions, flows) that take a session reference with
// their own in one step: under it, a live handle names a live object, and
// the session's reference is taken unless the session is being destroyed
// (false). Such objects free their handles under it too.
std::mutex &_mqClient_session_refLock();
bool _mqClient_session_takeRefLocked(_mqClient_session_t *s);

// ---- receive tap (mqClientRxView.cpp) ----
// Offers a direct message about to be delivered to the session's tap; true
// when the tap consumed it (counted as delivered, no handle made).
bool _mqClient_session_offerRxView(_mqClient_session_t *s, _mqClient_dmfParser_t *p);
// The same in two steps, for a caller that reads the view before it
// offers it: whether the tap is to be shown the message at all, and the
// offer of a view built from the parser's message.
bool _mqClient_session_rxTapWanted(const _mqClient_session_t *s);
bool _mqClient_session_offerBuiltRxView(_mqClient_session_t *s, _mqClient_dmfParser_t *p,
                                        const mqClient_rxView_t &view);
// The offer itself, for a caller that knows the tap is wanted: a consumed
// message is counted and marked as only viewed (p->viewedOnly).
bool _mqClient_session_showRxView(_mqClient_session_t *s, _mqClient_dmfParser_t *p,
                                  const mqClient_rxView_t &view);
// Reading by a waiting requester (mqClientSessionLead.cpp). The session the
// calling thread reads the socket of as a requester, or NULL.
extern thread_local _mqClient_session_t *_mqClient_leadingSession_t;
// Context thread, once the session is up: requesters may read the socket
// from now on, when the session asks for it and its connection allows it.
void _mqClient_session_openLead(_mqClient_session_t *s);
// Context thread, before the connection or its transport changes: no
// requester reads the socket any more once this returns (the one that
// does is woken and waited for).
void _mqClient_session_closeLead(_mqClient_session_t *s);
// Any thread, without waiting: a requester reading the socket stops soon
// and no other starts (a destroy was claimed).
void _mqClient_session_wakeLead(_mqClient_session_t *s);
// With the session record: its wake-up descriptor.
void _mqClient_session_freeLead(_mqClient_session_t *s);
// A channel failing outside the context thread's handling of its own
// reads (a send, a requester's read, a keep-alive timer): the state says
// so at once and the context thread is told, with the calling thread's
// last error as the reason, which the channel keeps. Session mutex held.
void _mqClient_channel_failLocked(_mqClient_channel_t *ch, const char *caller);
// Context thread: the kept reason becomes the thread's last error, for a
// failure it handles now. Takes the session mutex.
void _mqClient_channel_restoreFailure(_mqClient_channel_t *ch);
// The channel's read, through its top transport layer (any byte read
// resets the keep-alive count).
int _mqClient_channel_read(void *channel_p, char *buf, uint32_t *len_p);
// The level the channel's transport reports its connection's errors at
// (an accepted connection's are quieter); NOTICE without a transport.
inline mqClient_logLevel_t _mqClient_channel_errorLogLevel(const _mqClient_channel_t *ch) {
  return ch->transport_p != nullptr ? (mqClient_logLevel_t)ch->transport_p->connErrorLogLevel : MQCLIENT_LOG_NOTICE;
}
// One read of the channel's transport into its parser, and the parse.
inline int _mqClient_channel_readAndParse(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  return _mqClient_dmf_readAndParseFrom(ch, p, _mqClient_channel_read, ch,
                                        ch->transport_p != nullptr ? ch->transport_p->name : "",
                                        _mqClient_channel_errorLogLevel(ch));
}
// After a read's messages are parsed: the tap's batch end, when it saw any.
void _mqClient_session_endRxBatch(_mqClient_session_t *s);

// ---- properties (mqClientSessionProps.cpp) ----
void _mqClient_session_setDefaultProps(_mqClient_sessionProps_t *p);
int _mqClient_session_parseProps(_mqClient_session_t *s, mqClient_propertyArray props, std::string *hostList_p);
const char *_mqClient_propValueForLog(const char *name, const char *value);
// The text shown for a host list in log lines: proxy passwords hidden.
std::string _mqClient_hostTextForLog(const char *hostText);
void _mqClient_session_freeProps(_mqClient_sessionProps_t *p);

// ---- creation (mqClientSessionCreate.cpp) ----
int _mqClient_handleHostProperty(_mqClient_session_t *s, const char *hostText);
void _mqClient_formatSessionName(_mqClient_session_t *s, const char *name);
int _mqClient_generateClientName(_mqClient_session_t *s);
int _mqClient_setDefaultP2PTopic(_mqClient_session_t *s);
void _mqClient_session_syncDmfProps(_mqClient_session_t *s);
void _mqClient_session_free(_mqClient_session_t *s);

// Builds one session: a top-level one from the application's properties
// and callbacks (parent NULL, full setup), or a child of parent that takes
// over the host list l (its callbacks and property values are the
// parent's). OK with *out_pp, or FAIL with the last error set and nothing
// left behind. given_p (top-level only, borrowed): in-memory credentials
// the session copies for its TLS connections.
int _mqClient_session_createInternal(mqClient_propertyArray props, _mqClient_context_t *c,
                                     mqClient_opaqueContext context, const mqClient_sessionFuncInfo_t *info_p,
                                     _mqClient_session_t *parent, _mqClient_hostList_t *l, const char *caller,
                                     bool fullSetup, _mqClient_session_t **out_pp,
                                     const _mqClient_ssl_memCredentials_t *given_p = nullptr);
// mqClient_session_create with in-memory credentials instead of files: the
// client's certificate and key (client_p, NULL or key type 0: none), the
// trust-store certificates and the client's chain certificates (DER each).
// All are copied; the caller keeps its own.
mqClient_returnCode_t _mqClient_session_create(mqClient_propertyArray props, mqClient_opaqueContext context,
                                               mqClient_opaqueSession *session_p,
                                               mqClient_sessionFuncInfo_t *funcInfo_p, size_t funcInfoSize,
                                               const _mqClient_ssl_clientCredentials_t *client_p,
                                               const _mqClient_ssl_ASN1Data_t *trust_p, uint32_t numTrust,
                                               const _mqClient_ssl_ASN1Data_t *chain_p, uint32_t numChain);
// The entries of l become the session's host table (l keeps none).
void _mqClient_session_takeHostList(_mqClient_session_t *s, _mqClient_hostList_t *l);
void _mqClient_session_freePendingLists(_mqClient_session_t *s);

// ---- multipoint families (mqClientSessionFamily.cpp) ----
// The session whose subscription storage holds what the peers of s
// subscribed to, and whose sends are routed to them.
inline _mqClient_session_t *_mqClient_session_routingSession(_mqClient_session_t *s) {
  return s->parent_p != nullptr ? s->parent_p : s;
}
int _mqClient_session_createChildren(_mqClient_session_t *top);
void _mqClient_session_linkChild(_mqClient_session_t *parent, _mqClient_session_t *child);
// Takes the child out of its parent's list and the parent's routing table
// (shared mutex taken).
void _mqClient_session_unlinkChild(_mqClient_session_t *child);
void _mqClient_destroyChildSessions(_mqClient_session_t *top);
// Claims the session and posts its destroy to the context thread.
void _mqClient_delayedSessionDestroy(_mqClient_session_t *s);
// The child's connection has started (or it listens): its parent counts it.
void _mqClient_session_countConnected(_mqClient_session_t *child);
void _mqClient_session_resetChildCounts(_mqClient_session_t *top);
// The top of a family takes the smaller of its own and the child's
// negotiated message sizes (the child's when it has none yet); shared
// mutex held.
void _mqClient_session_takeFamilyLimits(_mqClient_session_t *top, const _mqClient_session_t *child);
// Control bytes for the session's peer: a multipoint parent sends them on
// every child whose current host is not a listen entry (Ok when one took
// them, else Not ready); any other session on its own channel. Counts the
// control messages of each session that took them. Takes the shared mutex.
int _mqClient_sendOnSessionOrChildren(_mqClient_session_t *s, _mqClient_channel_t *ch, uint32_t total,
                                      struct iovec *vec, int count, uint32_t flags);
// The session whose subscription storage s uses: its parent's for a child
// (stored subscriptions, response records, mutex and dispatch tables);
// the storage state, P2P re-apply tag and re-apply cursor stay its own.
inline _mqClient_session_t *_mqClient_session_storageSession(_mqClient_session_t *s) {
  return _mqClient_session_routingSession(s);
}
// A child's session event, folded into its family's.
int _mqClient_session_familyEvent(_mqClient_session_t *child, mqClient_sessionEvent_t event, uint32_t responseCode,
                                  const char *info, void *correlation, bool queued);

// ---- listening sessions (mqClientSessionListen.cpp) ----
// Opens the listening layer for the current (listen) host entry.
int _mqClient_session_listen(_mqClient_session_t *s);
void _mqClient_listenChannelFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p);
int _mqClient_listenFdCallback(_mqClient_session_t *s, int listenFd);
// A login from the peer of an accepted connection (channel in
// WAIT_FOR_LOGIN); -1 when the channel failed.
int _mqClient_session_peerLogin(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p);
// A message of a peer that has not logged in yet: 0 when it is the login
// or a keep-alive, which go on to the dispatch; anything else is answered
// 400 when it is a request and the channel fails (-1).
int _mqClient_session_screenBeforeLogin(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p);
// The end of a peer's accepted login on ch (after any switch of
// transports): the channel moves on and the session state follows.
int _mqClient_session_peerLoginComplete(_mqClient_session_t *s, _mqClient_channel_t *ch, int changedTrans);
int _mqClient_createP2PTopicForPeer(_mqClient_session_t *s, char *buf, size_t size);

// ---- endpoint provisioning (mqClientSessionProvision.cpp) ----
void _mqClient_provision_init(_mqClient_session_t *s);
void _mqClient_provision_free(_mqClient_session_t *s);
// Types 8 and 9 of the assured-delivery control protocol: a provision
// response for the slot its correlation tag names.
int _mqClient_provision_response(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p);
// The session went down: every provision still outstanding ends.
void _mqClient_provision_failAll(_mqClient_session_t *s);
// Asks the peer to provision (add) or remove a durable queue. Blocking:
// OK once it answered 200 (or an answer mapping to ignoreSubCode, -1 for
// none), else FAIL with its answer as the last error; non-blocking: In
// progress, then "Endpoint provision ok" or "Endpoint provision error"
// with correlation_p. Both end within SESSION_PROVISION_TIMEOUT_MS, or when
// the session goes down. Any thread but the context thread for blocking.
int _mqClient_session_provisionEndpoint(mqClient_opaqueSession session, const char *queueName, bool add,
                                        bool blocking, void *correlation_p, int32_t ignoreSubCode);

// ---- state and events (mqClientSessionEvent.cpp) ----
// Hands an event to the session's own callback: at once on the context
// thread, else (or when queued) through the command pipe.
int _mqClient_session_deliverEvent(_mqClient_session_t *s, mqClient_sessionEvent_t event, uint32_t responseCode,
                                   const char *info, void *correlation, bool queued);
int _mqClient_sendSessionEvent(_mqClient_session_t *s, mqClient_sessionEvent_t event, uint32_t responseCode,
                               const char *info, void *correlation, bool queued);
int _mqClient_updateSessionState(_mqClient_session_t *s);
// The session FAILED, with s->lastFailure as the shared error that a
// blocked connect reports: both under one lock, so that a connect which
// looks after the state changed never finds the error not yet there.
void _mqClient_session_setFailed(_mqClient_session_t *s);
int _mqClient_sessionFailCmd(void *session_p);
const char *_mqClient_getSessionDescription(_mqClient_session_t *s);
void _mqClient_formatSessionUpInfo(_mqClient_session_t *s, char *buf, int32_t previousState);
void _mqClient_failAllRequests(_mqClient_session_t *s, const char *caller);
void _mqClient_failSubscriptionWaiters(_mqClient_session_t *s, const char *caller);
void _mqClient_session_postFail(_mqClient_session_t *s, const char *caller);

// ---- connect (mqClientSessionConnect.cpp) ----
int _mqClient_doSessionConnect(_mqClient_session_t *s);
int _mqClient_tryConnectingToNextHost(_mqClient_session_t *s);
// Web sessions (mqClientSessionWeb.cpp): the try list from the properties,
// and the move to the next protocol of a connection still establishing
// its transport (true: reconnect with it).
void _mqClient_session_initWebProtocols(_mqClient_session_t *s);
bool _mqClient_session_downgradeWeb(_mqClient_session_t *s, const char *reason);
// Before a disconnect or destroy leaves for the context thread: ends the
// router's HTTP transport session and waits for its answer (bounded by
// SESSION_HTTP_DESTROY_TIMEOUT_MS). Nothing on the context thread or
// without an HTTP transport session.
void _mqClient_session_stopWeb(_mqClient_session_t *s);
// Connects to the current host again (after a move to the next web protocol).
int _mqClient_reconnectSameHost(_mqClient_session_t *s);
// The connect timer of an accepted connection: its login must come within
// SESSION_CONNECT_TIMEOUT_MS. 0 or -1.
int _mqClient_session_startAcceptTimer(_mqClient_session_t *s);

// ---- channel (mqClientSessionChannel.cpp) ----
void _mqClient_sessionFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p);
int _mqClient_handleChannelFailure(_mqClient_session_t *s);
// Context thread, before a failure posted by another thread is applied:
// a web router sends on a connection of its own (or on a socket the
// failed write left readable), so what it sent before the failure is
// still there; it is read and delivered like any received message. The
// thread's last error is kept across the read.
void _mqClient_session_readLeftOver(_mqClient_session_t *s);
// The end of a successful login on ch (after any switch of transports).
int _mqClient_session_loginComplete(_mqClient_session_t *s, _mqClient_channel_t *ch, int changedTrans);
void _mqClient_cleanUpConnection(_mqClient_session_t *s, int32_t newState, bool stopConnectTimer);
int _mqClient_startKeepAliveTimer(_mqClient_session_t *s);
void _mqClient_stopTimer(_mqClient_session_t *s, mqClient_context_timerId_t *id_p);
int _mqClient_channel_connect(_mqClient_channel_t *ch);
// What the login exchange knows of the host entry being connected (or the
// accepted peer's): its transport, TLS and compression, and the peer's
// numeric address.
void _mqClient_session_setLoginHost(_mqClient_session_t *s, const _mqClient_hostAddr_t &h);
void _mqClient_channel_destroy(_mqClient_channel_t *ch);
int _mqClient_startSubscriptions(_mqClient_session_t *s);
// Re-applies the next subscriptions, telling whether it waits for the
// socket or for the last confirmation. 0, or -1 when the channel must fail.
int _mqClient_reapplySubscriptionsStep(_mqClient_session_t *s, _mqClient_channel_t *ch);
// Names the channel after the transport of the current host entry (the
// first one before any connect).
void _mqClient_transportProtocolName(_mqClient_session_t *s);
// The current host speaks a web protocol of two connections (a transmit
// and a receive one): HTTP_BINARY or HTTP_BINARY_STREAMING.
bool _mqClient_session_twoChannelWeb(const _mqClient_session_t *s);
// Makes the socket of the session's connection fail (arg: the transport's
// force-fail argument, a uint32_t drain mark or NULL); the transport's result.
int _mqClient_session_forceFailure(void *sessionHandle, void *arg_p);
// The same with the session mutex held (a sender's own failure).
int _mqClient_session_forceFailureLocked(_mqClient_session_t *s, void *arg_p);

// ---- transmit (mqClientSessionTransmit.cpp) ----
// The session's current host entry is a listening one.
inline bool _mqClient_session_onListenEntry(const _mqClient_session_t *s) {
  return s->curHost >= 0 && (uint32_t)s->curHost < s->numHosts &&
         s->hosts[s->curHost].kind == _MQCLIENT_TRANSPORT_KIND_LISTEN;
}
#define _MQCLIENT_DOSEND_READY_TO_SEND 1u
#define _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK 2u
#define _MQCLIENT_DOSEND_APPEND_IF_BUFFERED 4u
#define _MQCLIENT_DOSEND_OK_IF_NOT_ESTABLISHED 8u
#define _MQCLIENT_DOSEND_WAIT_FOR_CONNECT 16u
#define _MQCLIENT_DOSEND_BLOCKING 32u
// Session mutex held.
int _mqClient_doSend(_mqClient_channel_t *ch, uint32_t total, struct iovec *vec, int count, uint32_t flags,
                     char *seqNumSlot);
// The same without writing first what senders handed over (their writer's
// own write).
int _mqClient_doSendOne(_mqClient_channel_t *ch, uint32_t total, struct iovec *vec, int count, uint32_t flags,
                        char *seqNumSlot);
// _mqClient_doSend for the guaranteed publisher: a Would block counts as a
// blocked publish of the session.
int _mqClient_doSendCountBlocked(_mqClient_channel_t *ch, uint32_t total, struct iovec *vec, int count, uint32_t flags,
                                 char *seqNumSlot);
int _mqClient_sendControlMsg(_mqClient_channel_t *ch, const char *buf, uint32_t len);
int _mqClient_sendAdAssuredCtrl(_mqClient_channel_t *ch, const char *buf, uint32_t len, uint32_t flags);
int _mqClient_sendBufferedDataNonBlocking(_mqClient_session_t *s, _mqClient_channel_t *ch);
void _mqClient_freeTxBuffer(_mqClient_channel_t *ch);
bool _mqClient_hasBufferedTx(const _mqClient_channel_t *ch);

// ---- senders combined (mqClientSessionCombine.cpp) ----
// A direct message (no sequence number to stamp) about to be sent. While
// another sender writes, its bytes are copied to the channel's handed-over
// messages and true is returned: it counts as sent, and that sender writes
// it. Otherwise false, and the caller sends it the ordinary way; *writer
// is then set when the caller became the one who writes what senders hand
// over meanwhile, which it does with _mqClient_combineWrite(ch, true)
// after its own send. False also while the connection is not open for it
// (see combineOpen) or too much waits already.
bool _mqClient_combineHandOver(_mqClient_channel_t *ch, const struct iovec *vec, int count, uint32_t total,
                               bool *writer);
// Session mutex held: writes what senders handed over, in the order they
// did; `done`: the caller's duty to write ends once nothing is left.
void _mqClient_combineWrite(_mqClient_channel_t *ch, bool done);
// Session mutex held, after a direct send: whether senders may hand over.
void _mqClient_combineUpdateOpen(_mqClient_channel_t *ch);
// Session mutex held: the connection goes, and what was handed over with it.
void _mqClient_combineDrop(_mqClient_channel_t *ch);

// ---- receive (mqClientSessionReceive.cpp) ----
void _mqClient_session_installDmfHooks(_mqClient_session_t *s);
int _mqClient_clientRxCallback(void *channel_p, _mqClient_dmfParser_t *p);
// The router's response text (at most 255 characters) with " - Topic '%s'"
// when there is a topic and room; buf holds 256 bytes.
void _mqClient_routerResponseText(_mqClient_dmfParser_t *p, char *buf, const char *topic);
// The topic of a received message, or NULL.
const char *_mqClient_msgTopic(mqClient_msg_t *m);
// Hands a received message to the session's callbacks (topic dispatch or
// the receive callback); true when a callback kept it. Context thread.
bool _mqClient_session_deliverMsg(_mqClient_session_t *s, mqClient_msg_t *m);
// Stamps an application message for sending with the session's send
// properties; *seqNumPos_p is where its sequence number went (NULL: none).
mqClient_returnCode_t _mqClient_session_prepareMsgForSend(_mqClient_session_t *s, mqClient_msg_t *m,
                                                          char **seqNumPos_p);

// ---- subscriptions (mqClientSessionSubscribe*.cpp) ----
#define _MQCLIENT_SUBSCRIBE_MSG_BUF 8192
inline bool _mqClient_session_sharedSubscriptionsCapable(const _mqClient_session_t *s) {
  return s->dmf.capabilities[_MQCLIENT_CAP_SHARED_SUBSCRIPTIONS] != 0;
}
// The name of the topmost transport layer, for log lines.
inline const char *_mqClient_session_topLayerName(const _mqClient_session_t *s) {
  return s->channel.transport_p != nullptr && s->channel.transport_p->name != nullptr ? s->channel.transport_p->name
                                                                                     : s->channel.name;
}
int _mqClient_handleSubscriptionResponse(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p);
int _mqClient_session_topicSubscribeImpl(mqClient_opaqueSession session, const char *topic, uint32_t flags,
                                         void *callback_p, void *user_p, const char *fn);
int _mqClient_session_topicUnsubscribeImpl(mqClient_opaqueSession session, const char *topic, uint32_t flags,
                                           void *callback_p, void *user_p, const char *fn);
// Subscribe with a callback of the topic's own (topic dispatch on): the
// callback gets the messages of that subscription instead of the session
// receive callback.
int _mqClient_session_topicSubscribeWithCallback(mqClient_opaqueSession session, uint32_t flags, const char *topic,
                                                 _mqClient_topicRxCallbackFunc callback, void *user_p);
int _mqClient_session_topicUnsubscribeWithCallback(mqClient_opaqueSession session, uint32_t flags, const char *topic,
                                                   _mqClient_topicRxCallbackFunc callback, void *user_p);
// Response slots (storage mutex held) and their completion.
int _mqClient_subscriptionStorage_allocResponseSlot(_mqClient_session_t *s, bool reapplyMode, uint32_t responseFlags,
                                                    _mqClient_subscription_t *sub_p, uint32_t *tag_p,
                                                    _mqClient_subscriptionDoneFunc done, void *user_p,
                                                    const char *fn);
void _mqClient_subscriptionStorage_freeResponseSlot(_mqClient_session_t *s, uint32_t tag, const char *fn);
int _mqClient_subscriptionStorage_responseReceived(_mqClient_session_t *s, uint32_t tag, const char *topic,
                                                   int32_t subCode, bool *isP2P_p, const char *text, const char *fn);
int _mqClient_subscriptionStorage_okOrErrorResponse(_mqClient_session_t *s, int32_t subCode, uint32_t tag,
                                                    const char *topic, uint32_t responseFlags);
void _mqClient_subscriptionStorage_failResponses(_mqClient_session_t *s, int32_t subCode, bool awaitingList);
void _mqClient_subscriptionDone_unblock(void *opaqueSession, mqClient_errorInfo_t *info_p, const char *text,
                                        void *user_p);
void _mqClient_subscriptionDone_event(void *opaqueSession, mqClient_errorInfo_t *info_p, const char *text,
                                      void *user_p);
// The P2P inbox subscription and the re-apply of stored subscriptions.
int _mqClient_subscriptionStorage_setP2PTopic(_mqClient_session_t *s, const char *base, size_t len);
int _mqClient_subscriptionStorage_applyP2PTopic(_mqClient_session_t *s, bool add);
int _mqClient_subscriptionStorage_reapplyNextSubscriptions(_mqClient_session_t *s);
int _mqClient_subscriptionStorage_reapplySubscription(_mqClient_session_t *s, const char *topic, size_t topicLen,
                                                      uint32_t flags, bool p2p);

// ---- disconnect and destroy (mqClientSessionDisconnect.cpp) ----
int _mqClient_doSessionDisconnect(_mqClient_session_t *s);
int _mqClient_doSessionDestroy(void *sessionHandle);
// The rest of a destroy once claimed: flush, then the destroy posted to the
// context thread. Any thread; the post's result.
int _mqClient_session_destroyClaimed(_mqClient_session_t *s);

// ---- guaranteed delivery and transactions (mqClientSessionGdHooks.cpp) ----
// Publisher-flow events: 0 resume sending, 2 login complete, 3 session up,
// 4 session down, 5 reconnecting, 6 disconnected.
struct _mqClient_pubFlow;
int _mqClient_pubFlow_handleEvent(struct _mqClient_pubFlow *flow_p, int32_t event);  // _mqClient_pubEvent
int _mqClient_pubFlow_sendAssuredMsg(struct _mqClient_pubFlow *flow_p, _mqClient_bufInfo_t *parts, uint32_t numParts,
                                     uint32_t flags, char *seqNumPos, mqClient_msg_t *msg_p);
void _mqClient_pubFlow_destroy(struct _mqClient_pubFlow *flow_p);
void _mqClient_flow_sessionUp(_mqClient_session_t *s);
void _mqClient_flow_sessionDown(_mqClient_session_t *s);
void _mqClient_flow_sessionDisconnect(_mqClient_session_t *s);
void _mqClient_flow_disableCallbacks(_mqClient_session_t *s);
void _mqClient_destroyFlows(_mqClient_session_t *s);
// Consumer flows (mqClientFlow.h): the bookkeeping's life, the reset after
// a virtual router change, the disconnect wait for unbinding flows, and the
// receive path's entries.
int _mqClient_flowInfo_init(_mqClient_session_t *s);
void _mqClient_deallocateFlows(_mqClient_session_t *s);
void _mqClient_flow_reset(_mqClient_session_t *s);
void _mqClient_flow_waitUnbindsOnDisconnect(_mqClient_session_t *s);
bool _mqClient_session_hasFlows(_mqClient_session_t *s);
int mqClient_flow_rxMsg(_mqClient_session_t *s, _mqClient_dmfParser_t *p);
int _mqClient_flow_rxAdMsg(_mqClient_session_t *s, _mqClient_dmfParser_t *p);
void _mqClient_ctpFlow_onDiscardIndication(_mqClient_session_t *s);
void _mqClient_transactedSession_sessionUp(_mqClient_session_t *s);
void _mqClient_transactedSession_sessionDown(_mqClient_session_t *s, int32_t newState);
void _mqClient_transactedSession_destroyAll(_mqClient_session_t *s);

// Posts fn(session handle) to the context thread; confirm waits for it.
// On the context thread it runs at once unless forceQueue.
int _mqClient_session_postFunc(_mqClient_session_t *s, _mqClient_cmdFunc fn, bool confirm, const char *caller,
                               bool forceQueue = false);

// ---- source-topic routing and peer requests (mqClientSessionRouting.cpp,
// mqClientSessionPeerRequest.cpp) ----
// The order in which n targets get a routed message for a round-robin
// counter: from counter % n upward for an even counter, downward for an odd.
void _mqClient_roundRobinOrder(uint32_t counter, uint32_t n, uint32_t *order_p);
// Writes one encoded message to every peer whose subscription matches the
// topic (session mutex held); Ok when a copy went out or nothing matched.
int _mqClient_sendRoutedMsg(_mqClient_session_t *s, struct iovec *iov, int count, uint32_t total, const char *topic,
                            uint32_t topicLen, uint32_t msgFlags, uint32_t doSendFlags, char *seqNumPos);
// A client-control or subscription request from the peer (context thread);
// -1 when the channel failed.
int _mqClient_handleSubscriptionOrControlRequest(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p);
// A multipoint child logged in to a peer that is no IPC peer (a router):
// SESSION_NON_IPC_PEER_SUB_LIST stands for what that peer subscribes to,
// so the family routes those topics to it. 0 or -1.
int _mqClient_session_applyNonIpcPeerSubs(_mqClient_session_t *s);

// ---- the template session (mqClientSessionTemplate.cpp) ----
// Built by the first initialisation and freed by the last cleanup
// (initialisation mutex held); NULL while the library is not initialised.
int _mqClient_templateSession_build(void);
void _mqClient_templateSession_free(void);
const _mqClient_session_t *_mqClient_templateSession(void);

// ---- client-name change (mqClientSessionClientName.cpp) ----
int _mqClient_clientNameChange_init(_mqClient_session_t *s);
void _mqClient_clientNameChange_destroy(_mqClient_session_t *s);
// Changes the session's client name. Blocking: Ok once the router took the
// name and confirmed the inbox under it (or at once without a connection),
// else Fail or Incomplete (time-out). Non-blocking: Ok when nothing waits
// for the router, else In progress and then event 18 with correlation_p,
// or event 19 when the router refused the change. Any thread but the
// context thread.
int _mqClient_session_changeClientName(mqClient_opaqueSession session, const char *name, bool blocking,
                                       void *correlation_p);
// The steps the rest of the session drives (context thread):
// the inbox under the new name is confirmed (ok) or refused (the last
// error says why; the connection ends with it);
void _mqClient_clientNameChange_complete(_mqClient_session_t *s, bool ok);
// the router took the update (before its answer is decoded, which names
// the new inbox), and the answer is decoded: the inbox follows;
void _mqClient_clientNameChange_takeName(_mqClient_session_t *s);
void _mqClient_clientNameChange_followInbox(_mqClient_session_t *s);
// the router refused a client-control request (the last error holds its
// answer): a pending change fails with it;
void _mqClient_clientNameChange_refused(_mqClient_session_t *s);
// the session is up: a deferred update goes out;
void _mqClient_clientNameChange_sessionUp(_mqClient_session_t *s);
// the connection is gone: a reconnection carries the change on, anything
// else ends it; a destroy ends it whatever the state.
void _mqClient_clientNameChange_connectionLost(_mqClient_session_t *s);
void _mqClient_clientNameChange_destroying(_mqClient_session_t *s);
// The names that change, for any thread: copies taken under the change's
// mutex, and the inbox topic set under it.
std::string _mqClient_session_p2pTopic(_mqClient_session_t *s);
// Whether `dest` is the topic under the session's inbox that its requests'
// replies come to (the inbox and "/_"), without a copy of either.
bool _mqClient_session_isReplyInbox(_mqClient_session_t *s, const char *dest);
// The stamp of the inbox topic now (p2pTopicStamp): read before the topic,
// so that a stamp taken with a topic is never newer than the topic.
inline uint64_t _mqClient_session_p2pTopicStamp(const _mqClient_session_t *s) {
  return s->p2pTopicStamp.load(std::memory_order_acquire);
}
void _mqClient_session_clientName(_mqClient_session_t *s, char *buf, size_t size);
void _mqClient_session_setP2PTopicText(_mqClient_session_t *s, const char *topic);

// ---- endpoint descriptions (mqClientSessionEndpoint.cpp) ----
// What a subscription request that names an endpoint says about it. The
// *Set marks tell which of the optional fields the property list gave.
typedef struct _mqClient_endpointProps {
  char name[251];
  int32_t endpointId;  // 1..4; 2 is a queue
  uint8_t durable;
  uint8_t respectsMsgTtl;
  int32_t permission;  // "n" 0, "r" 1, "c" 3, "m" 7, "d" 15
  int32_t accessType;  // 1 or 2
  int32_t quotaMb;
  int32_t maxMsgSize;
  int32_t discardBehavior;  // 1 or 2
  int32_t maxMsgRedelivery;  // 0..255
  uint8_t respectsMsgTtlSet, permissionSet, accessTypeSet, quotaMbSet, maxMsgSizeSet, discardBehaviorSet,
      maxMsgRedeliverySet;
} _mqClient_endpointProps_t;

// Fills *e from the ENDPOINT_* pairs of props (other names are skipped);
// 0, or Fail (-1) with the error set. Any thread.
int _mqClient_session_endpointProvision(_mqClient_endpointProps_t *e, mqClient_propertyArray props,
                                        int32_t defaultEndpointId);
