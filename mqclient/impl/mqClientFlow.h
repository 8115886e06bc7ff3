// Consumer flows: a session bound to one guaranteed-delivery endpoint of
// the router (a queue or a topic endpoint), receiving its numbered messages
// in order and acknowledging them. The flow record, the session's flow
// bookkeeping, and the entry points the session, the receive path and
// transacted sessions use.
//
// A flow is driven by the machine FLOW_FSM (mqClientFlowFsm.cpp) on the
// hierarchical engine (mqClientHsm.h); its receive path and
// acknowledgements are in mqClientFlowRx.cpp, cut-through delivery in
// mqClientFlowCtp.cpp, the session side in mqClientFlowSession.cpp.
//
// Threads: everything runs on the session's context thread except
// mqClient_session_createFlow, mqClient_flow_destroy and the disconnect
// wait, which hand their work to it. Lock order: the flow-list mutex, the
// flows-by-id mutex, then a flow's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mqClient.h"
#include "mqClientCondition.h"
#include "mqClientContext.h"
#include "mqClientHsm.h"
#include "mqClientOS.h"
#include "mqClientSubscription.h"

struct _mqClient_session;
struct _mqClient_dmfParser;
struct mqClient_msg;

// ---- the application's view ----

enum mqClient_flowEvent : int32_t {
  MQCLIENT_FLOW_EVENT_UP_NOTICE = 0,
  MQCLIENT_FLOW_EVENT_DOWN_ERROR = 1,
  MQCLIENT_FLOW_EVENT_BIND_FAILED_ERROR = 2,
  MQCLIENT_FLOW_EVENT_REJECTED_MSG_ERROR = 3,
  MQCLIENT_FLOW_EVENT_SESSION_DOWN = 4,
  MQCLIENT_FLOW_EVENT_ACTIVE = 5,
  MQCLIENT_FLOW_EVENT_INACTIVE = 6,
  MQCLIENT_FLOW_EVENT_RECONNECTING = 7,
  MQCLIENT_FLOW_EVENT_RECONNECTED = 8,
};

typedef struct mqClient_flow_eventInfo {
  int32_t flowEvent;
  uint32_t responseCode;
  const char *info_p;  // never NULL
} mqClient_flow_eventInfo_t;

// 1 keeps the message (the application frees it), 0 lets the library free it.
typedef int (*mqClient_flow_rxMsgCallbackFunc)(mqClient_opaqueFlow flow, mqClient_opaqueMsg msg, void *user_p);
typedef void (*mqClient_flow_eventCallbackFunc)(mqClient_opaqueFlow flow, const mqClient_flow_eventInfo_t *info,
                                                void *user_p);

typedef struct mqClient_flowFuncInfo {
  mqClient_flow_rxMsgCallbackFunc rxMsgCallback;
  void *rxUser_p;
  mqClient_flow_eventCallbackFunc eventCallback;
  void *eventUser_p;
} mqClient_flowFuncInfo_t;

// Creates a consumer flow on a session and starts binding it (at once when
// the session is up, else when it comes up); the outcome arrives as flow
// events ("Flow up", "Flow bind failed"). Properties, {name, value} pairs
// ended by a NULL name, names compared without regard to case:
//   FLOW_BIND_NAME               endpoint name (required)
//   FLOW_BIND_ENTITY             "QUEUE" (default) or "TOPIC_ENDPOINT"
//   FLOW_BIND_ENTITY_DURABLE     "1" (default) or "0"
//   FLOW_TOPIC                   topic of a topic endpoint
//   FLOW_SELECTOR                selector text
//   FLOW_WINDOW_SIZE             1..255 (default 255)
//   FLOW_ACKMODE                 "AUTO" (default) or "CLIENT"
//   FLOW_ACK_TIMER_MS            20..1500 (default 1000)
//   FLOW_ACK_THRESHOLD           1..75 percent of the window (default 60)
//   FLOW_MAX_UNACKED_MESSAGES    -1 (default, unlimited) or more
//   FLOW_BIND_TIMEOUT_MS         default 10000
//   FLOW_MAX_BIND_RETRIES        default 3 (re-sends after a bind timeout)
//   FLOW_RECONNECT_TRIES         -1 (default, unlimited), 0 none, or a count
//   FLOW_RECONNECT_RETRY_INTERVAL_MS  default 3000
//   FLOW_ACTIVE_FLOW_IND         "1" asks for active/inactive indications
//   FLOW_BROWSER                 "1" for a browser flow
//   FLOW_FORWARDING_MODE         "STORE_AND_FORWARD" (default) or "CUT_THROUGH"
//   FLOW_BIND_BLOCKING           "1": the call returns once the router has
//                                answered the bind; Fail (no flow is left)
//                                with its answer, or a timeout after
//                                FLOW_BIND_TIMEOUT_MS; not on the context thread
//   FLOW_REPLAY_START_LOCATION   where the endpoint's replay starts, in the
//                                first bind only: "BEGINNING", "DATE:<seconds
//                                since the epoch>" or "RGMID:<32 hex digits>"
//                                (the router must offer message replay)
// Ok, or Fail with the last error set. Any thread but the context thread
// may call it; the context thread too (it does not wait).
extern "C" mqClient_returnCode_t mqClient_session_createFlow(mqClient_propertyArray props,
                                                             mqClient_opaqueSession session,
                                                             mqClient_opaqueFlow *flow_p,
                                                             const mqClient_flowFuncInfo_t *funcInfo_p);
// mqClient_session_createFlow for a sub flow of a transacted session (ts_p), or NULL.
struct _mqClient_transactedSession;
mqClient_returnCode_t _mqClient_session_createFlowFor(mqClient_propertyArray props, mqClient_opaqueSession session,
                                                      mqClient_opaqueFlow *flow_p,
                                                      const mqClient_flowFuncInfo_t *funcInfo_p,
                                                      struct _mqClient_transactedSession *ts_p);
// Unbinds and destroys a flow; the handle is cleared. Ok (the destroy is
// posted to the context thread) or Fail with the last error set.
extern "C" mqClient_returnCode_t mqClient_flow_destroy(mqClient_opaqueFlow *flow_p);
// Stops a bound flow taking messages (its window is closed at the router,
// what was acknowledged is sent), and starts it again (the window it was
// created with). Posted to the context thread; Ok, or Fail with the last
// error set for a bad handle.
extern "C" mqClient_returnCode_t mqClient_flow_stop(mqClient_opaqueFlow flow);
extern "C" mqClient_returnCode_t mqClient_flow_start(mqClient_opaqueFlow flow);

// ---- acknowledgement state ----

#define _MQCLIENT_FLOW_RING_SIZE 512u
#define _MQCLIENT_FLOW_ACK_MAX_BYTES 1400u
#define _MQCLIENT_FLOW_ACK_MAX_RANGES 64u
#define _MQCLIENT_FLOW_ACK_RANGE_BYTES 22u

#define _MQCLIENT_UNACKED_APP_ACKED 0x1u
#define _MQCLIENT_UNACKED_ACK_SENT 0x2u

typedef struct _mqClient_flowUnacked {
  uint64_t msgId;
  int32_t publisherId;  // -1 for store-and-forward messages
  uint16_t ackRefCount;
  uint16_t flags;
  uint64_t sdkMsgId;
} _mqClient_flowUnacked_t;

typedef struct _mqClient_flowHistory {
  uint64_t sdkMsgId;
  uint64_t msgId;
  int32_t publisherId;
  uint16_t ackRefCount;
} _mqClient_flowHistory_t;

typedef struct _mqClient_flowAckState {
  uint32_t numUnAcked = 0;
  uint32_t pendingAppAcks = 0;
  uint32_t msgRxIndex = 0;
  uint64_t sdkMsgId = 1;
  _mqClient_flowUnacked_t ring[_MQCLIENT_FLOW_RING_SIZE];
  // The history of entries the ring overwrote before the application
  // acknowledged them: by sdkMsgId (which only grows, so the order is the
  // insertion order) and by {msgId, publisherId}.
  std::map<uint64_t, _mqClient_flowHistory_t *> oldMsgList;
  std::map<std::pair<uint64_t, int32_t>, _mqClient_flowHistory_t *> oldMsgListByPubId;
} _mqClient_flowAckState_t;

// ---- cut-through ----

enum { CTP_SYNCHRONIZING = 0, CTP_XFER = 1, CTP_STOPPED = 2, CTP_SYNC_TIME_WAIT = 3 };
enum { CTPP_UNKNOWN = 0, CTPP_SYNC_TIME_WAIT = 1, CTPP_SYNCHRONIZING = 2, CTPP_XFER = 3 };
#define _MQCLIENT_CTP_BUFFER_SLOTS 20u
#define _MQCLIENT_CTP_SYNC_WAIT_MS 10000u
#define _MQCLIENT_CTPP_SYNC_WAIT_MS 2000u
extern std::atomic<uint32_t> _mqClient_ctp_syncWaitMs_g;

struct _mqClient_flow;
typedef struct _mqClient_ctpPublisher {
  int32_t ctppState;
  mqClient_context_timerId_t timerId;
  struct _mqClient_flow *flow_p;
  uint16_t readIndex, writeIndex, count;
  uint64_t lastMsgIdRx;
  struct {
    uint64_t msgId;
    struct mqClient_msg *msg_p;
  } buffer[_MQCLIENT_CTP_BUFFER_SLOTS];
  int32_t publisherId;
  mqClient_opaqueFlow flowHandle;  // the timer's way back to the flow
} _mqClient_ctpPublisher_t;

typedef struct _mqClient_ctpState {
  int32_t ctpState = CTP_SYNCHRONIZING;
  mqClient_context_timerId_t syncTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  uint16_t numKnownPublishers = 0;
  uint16_t numSyncPublishers = 0;
  std::unordered_map<int32_t, _mqClient_ctpPublisher_t *> perPublisherFsm_ja;
} _mqClient_ctpState_t;

// ---- the flow ----

typedef struct _mqClient_flowStats {
  uint64_t ctlMsgsRx = 0, ctlBytesRx = 0, acksSent = 0;
  uint64_t persistentMsgsRx = 0, persistentBytesRx = 0, nonPersistentMsgsRx = 0, nonPersistentBytesRx = 0;
  uint64_t duplicates = 0, outOfOrder = 0, rolledBackDiscards = 0;
  uint64_t ctpExits = 0, ctpSyncTimeWaits = 0, ctpRestarts = 0, ctpLosses = 0, ctpOverflows = 0;
  uint64_t ctpAckedWithoutDelivery = 0, ctpDirectDiscards = 0;
} _mqClient_flowStats_t;

typedef struct _mqClient_flow {
  struct _mqClient_flow *next = nullptr;
  struct _mqClient_session *session_p = nullptr;
  mqClient_opaqueFlow handle = nullptr;
  std::atomic<bool> destroying{false};
  bool destroyed = false;  // on the free list (a destroy may be reached twice)
  _mqClient_fsm_t fsm;
  // endpoint
  char endpointName[251] = {0};
  bool queue = true;  // else a topic endpoint
  bool durable = true;
  char flowName[251] = {0};
  char *selector_p = nullptr;
  char *topic_p = nullptr;
  bool browser = false;
  bool activeFlowIndication = false;
  int32_t forwardingMode = 1;  // 2 cut-through
  bool clientAck = false;
  int32_t replayKind = 0;  // 0 none, 1 a date, 2 the beginning, 3 a message id
  uint64_t replayValue = 0;  // seconds since the epoch
  uint8_t replayMsgId[16] = {0};
  bool bindBlocking = false;
  // limits
  uint32_t bindTimeoutMs = 10000;
  uint32_t maxBindRetries = 3;
  int32_t reconnectTries = -1;
  uint32_t reconnectRetryIntervalMs = 3000;
  uint32_t windowSize = 255;
  uint32_t window = 255;
  int32_t maxUnacked = -1;
  int32_t unackedWindow = -1;
  uint32_t ackTimerMs = 1000;
  uint32_t ackThresholdPct = 60;
  uint32_t AckThreshold = 153;
  // runtime
  int32_t flowId = -1;
  uint32_t correlationTag = 0;
  uint32_t bindAttempts = 0;
  uint32_t reconnectAttempts = 0;
  mqClient_context_timerId_t bindTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  mqClient_context_timerId_t ackTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  mqClient_context_timerId_t reconnectTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  uint64_t lastMsgIdRx = 0;
  bool boundOnce = false;
  bool hasEndpointErrorId = false;
  uint64_t endpointErrorId = 0;
  bool hasPartitionGroupId = false;
  uint16_t partitionGroupId = 0;
  uint32_t maxDeliveredUnackedMsgs = 0;
  uint32_t accessType = 1;
  uint32_t param21 = 15;
  bool endpointBehaviour = false;
  bool hasSpoolerId = false;
  uint64_t spoolerUniqueId = 0;
  int32_t syncBindResult = 0;
  mqClient_errorInfo_t syncBindError{};
  // The transacted side of a sub flow of a transacted session, or NULL.
  // Its messages are not acknowledged one by one: the commit acknowledges
  // what the transaction consumed, a rollback has the router send it again;
  // they reach the application on the transacted session's dispatcher
  // thread. Cleared under the flow mutex when the transacted side goes.
  struct _mqClient_transactedFlow *txFlow_p = nullptr;
  mqClient_flow_rxMsgCallbackFunc rxMsgCallback = nullptr;
  void *rxUser_p = nullptr;
  mqClient_flow_eventCallbackFunc eventCallback = nullptr;
  void *eventUser_p = nullptr;
  _mqClient_flowAckState_t ack;
  _mqClient_ctpState_t ctp;
  // The flow's own topic callbacks (the session's storage mutex guards it):
  // a message none of them matches goes to rxMsgCallback.
  _mqClient_topicDispatchTable_t dispatchTable;
  _mqClient_mutex_t mutex;
  _mqClient_flowStats_t stats;
} _mqClient_flow_t;

// ---- the session's bookkeeping ----

enum { _MQCLIENT_FLOWINFO_DOWN = 0, _MQCLIENT_FLOWINFO_UP = 2, _MQCLIENT_FLOWINFO_DISCONNECTING = 4 };

typedef struct _mqClient_flowInfo {
  std::atomic<uint32_t> numFlows{0};  // read without the lock by the receive path
  _mqClient_flow_t *inUse = nullptr;
  _mqClient_flow_t *freeList = nullptr;
  std::unordered_map<int32_t, _mqClient_flow_t *> byId;
  _mqClient_flow_t *cutThroughFlow = nullptr;
  std::atomic<int32_t> state{_MQCLIENT_FLOWINFO_DOWN};  // read by the flows' guards
  std::atomic<int32_t> pendingUnbinds{0};
  _mqClient_mutex_t listMutex;
  _mqClient_mutex_t idMutex;
  _mqClient_condition_t destroyCond;  // kind 20, on listMutex
  uint64_t rxDiscards = 0, duplicates = 0, acksSent = 0, ctpExits = 0, ctpDiscards = 0;
} _mqClient_flowInfo_t;

// The events of FLOW_FSM.
enum _mqClient_flowFsmEvent : int32_t {
  FlowConnect = 0,
  FlowConnectSync,
  SessionUp,
  SessionDown,
  FlowBindTimeout,
  FlowBindOk,
  FlowBindFailed,
  FlowActiveIndication,
  FlowInActiveIndication,
  FlowUnbindRespRx,
  FlowUnbindTimeout,
  FlowStop,
  FlowStart,
  FlowClose,
  FlowReconnectTimerTimeout,
  _MQCLIENT_FLOW_FSM_NUM_EVENTS
};

// What bind, unbind, flow-change and active-indication events carry.
typedef struct _mqClient_flowEventData {
  struct _mqClient_dmfParser *msg_p;
  uint32_t responseCode;
} _mqClient_flowEventData_t;

// ---- machine (mqClientFlowFsm.cpp) ----
extern const _mqClient_fsmState_t FLOW_FSM;
// Delivers one event and drains the queued actions; 0 or -1.
int _mqClient_flow_deliverEvent(_mqClient_flow_t *flow, int32_t event, void *data_p);
// Delivers without draining (the caller drains later, outside its lock).
int _mqClient_flow_deliverEventNoDrain(_mqClient_flow_t *flow, int32_t event, void *data_p);
int _mqClient_flow_drain(_mqClient_flow_t *flow);
bool _mqClient_flow_isInXferState(const _mqClient_flow_t *flow);
const _mqClient_fsmState_t *_mqClient_flow_getState(const _mqClient_flow_t *flow);
bool _mqClient_flow_inState(const _mqClient_flow_t *flow, const char *stateName);
void _mqClient_flow_raiseEvent(_mqClient_flow_t *flow, int32_t event, uint32_t responseCode, const char *info);
const char *_mqClient_flow_eventText(int32_t event);
void _mqClient_flow_startAckTimer(_mqClient_flow_t *flow, const char *caller);
void _mqClient_flow_stopAckTimer(_mqClient_flow_t *flow);
void _mqClient_flow_stopTimer(_mqClient_flow_t *flow, mqClient_context_timerId_t *id_p);
void _mqClient_flow_resetAckState(_mqClient_flow_t *flow);
// Set by the fan-outs that deliver with the flow-list mutex held.
void _mqClient_flow_setListMutexHeld(bool held);

// ---- receive path and acknowledgements (mqClientFlowRx.cpp) ----
int _mqClient_flow_rxAdMsg(struct _mqClient_session *s, struct _mqClient_dmfParser *p);
int _mqClient_flow_dispatchGdMsg(_mqClient_flow_t *flow, struct _mqClient_dmfParser *p, int32_t publisherId,
                                 bool *delivered_p);
int _mqClient_AddUnacked(_mqClient_flow_t *flow, uint64_t msgId, int32_t publisherId, uint16_t **refCount_pp,
                         bool *thresholdReached_p, uint64_t *appId_p);
int _mqClient_flow_findInOldUnackedList(const _mqClient_flowAckState_t *st, uint64_t msgId, int32_t publisherId,
                                        bool browser);
int _mqClient_flow_sendSingleAck(_mqClient_flow_t *flow, uint64_t msgId, int32_t publisherId);
void _mqClient_flow_sendAcks(_mqClient_flow_t *flow, const char *reason, bool final);
void _mqClient_flow_freeHistory(_mqClient_flowAckState_t *st);
void _mqClient_flow_resetUnackedMsgLists(_mqClient_flow_t *flow);
// A duplicate's bookkeeping (flow mutex held): counted, single-acked unless
// it still awaits acknowledgement, threshold checked.
void _mqClient_flow_onDuplicateLocked(_mqClient_flow_t *flow, uint64_t msgId, int32_t publisherId);
// The "full unacked list" check, then the entry (flow mutex held).
int _mqClient_flow_recordLocked(_mqClient_flow_t *flow, uint64_t msgId, int32_t publisherId, uint16_t **refCount_pp,
                                bool *thresholdReached_p, uint64_t *appId_p);
// Records one message (flow mutex taken here), sends the acknowledgements
// a crossed threshold asks for, gives the message the application's id and
// hands it over; 0 with *kept_p, or the recording's failure. A guaranteed
// message gives its id as newLastMsgIdRx, which lastMsgIdRx becomes, and is
// acknowledged after the hand-over; a direct one (0) before it.
int _mqClient_flow_recordAndDeliver(_mqClient_flow_t *flow, struct mqClient_msg *m, uint64_t msgId, int32_t publisherId,
                                    uint64_t newLastMsgIdRx, bool *kept_p);
// A sub flow at the end of its transacted session's transaction (flow
// mutex taken here): a commit starts the next one from what was consumed,
// a rollback from where the transaction began, so that the router's
// redelivery is taken.
void _mqClient_flow_onCommitDoneLocked(_mqClient_flow_t *flow);
void _mqClient_flow_onRollbackDoneLocked(_mqClient_flow_t *flow);
// Gives a message to the application; true when kept. A sub flow's go to
// its transacted session's dispatcher thread (kept there until handed
// over), the others to the flow's callbacks at once.
bool _mqClient_flow_deliverToApp(_mqClient_flow_t *flow, struct mqClient_msg *m);
// The flow's callbacks (read under its mutex, as a destroy clears them
// from another thread); true when kept. flowHandle: what the callbacks
// are given.
bool _mqClient_flow_deliverToCallbacks(_mqClient_flow_t *flow, mqClient_opaqueFlow flowHandle, mqClient_opaqueMsg msg);
uint32_t _mqClient_flow_windowValue(const _mqClient_flow_t *flow);
void _mqClient_flow_recomputeThreshold(_mqClient_flow_t *flow);

// ---- cut-through (mqClientFlowCtp.cpp) ----
int _mqClient_flow_ctpDispatch(_mqClient_flow_t *flow, struct _mqClient_dmfParser *p);
void _mqClient_ctpFlow_startSynchronize(_mqClient_flow_t *flow);
void _mqClient_ctpFlow_freePublishers(_mqClient_flow_t *flow);
void _mqClient_ctpFlow_onDiscardIndication(struct _mqClient_session *s);
int _mqClient_ctpFlow_stop(_mqClient_flow_t *flow);
int _mqClient_ctpFlow_start(_mqClient_flow_t *flow);

// ---- session side (mqClientFlowSession.cpp) ----
int _mqClient_flowInfo_init(struct _mqClient_session *s);
void _mqClient_flow_sessionUp(struct _mqClient_session *s);
void _mqClient_flow_sessionDown(struct _mqClient_session *s);
// Binds again the sub flows of a transacted session the router has opened
// or resumed (those not bound), as _mqClient_flow_sessionUp does the others.
void _mqClient_flow_transactedSessionUp(struct _mqClient_session *s, const std::vector<mqClient_opaqueFlow> &flows);
void _mqClient_flow_sessionDisconnect(struct _mqClient_session *s);
void _mqClient_flow_waitUnbindsOnDisconnect(struct _mqClient_session *s);
void _mqClient_flow_reset(struct _mqClient_session *s);
void _mqClient_destroyFlows(struct _mqClient_session *s);
void _mqClient_deallocateFlows(struct _mqClient_session *s);
void _mqClient_flow_disableCallbacks(struct _mqClient_session *s);
void _mqClient_flow_clearCallbacks(_mqClient_flow_t *flow);
int mqClient_flow_rxMsg(struct _mqClient_session *s, struct _mqClient_dmfParser *p);
int _mqClient_internal_flow_destroy(void *flowHandle);
// Flow-list mutex held.
int _mqClient_doFlowDestroy(_mqClient_flow_t *flow);
// True when the session has consumer flows (the receive path routes
// assured and cut-through messages here only then).
bool _mqClient_session_hasFlows(struct _mqClient_session *s);
// Writes an assured-delivery control message on the session's channel.
int _mqClient_flow_sendCtrl(_mqClient_flow_t *flow, const char *buf, uint32_t len, uint32_t flags);
