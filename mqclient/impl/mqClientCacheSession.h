// Cache sessions and their requests inside a session. The session keeps a
// list of outstanding requests and a lookup table by topic; responses, live
// data and time-outs run on the context thread; the cache mutex guards all
// request state and is never held while a callback or the parser runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "mqClientCache.h"
#include "mqClientCondition.h"
#include "mqClientContext.h"
#include "mqClientOS.h"

struct _mqClient_session;
struct _mqClient_dmfParser;

#define _MQCLIENT_CACHE_MSGTYPE_GETREQUEST 16u
#define _MQCLIENT_CACHE_MSGTYPE_GETRESPONSE 17u
#define _MQCLIENT_CACHE_MSGTYPE_GETNXTREQUEST 18u
#define _MQCLIENT_CACHE_MSGTYPE_GETNXTRESPONSE 19u
#define _MQCLIENT_CACHE_MSGTYPE_GETSEQREQUEST 25u
#define _MQCLIENT_CACHE_MSGTYPE_GETNXTSEQREQUEST 26u

#define _MQCLIENT_CACHE_LIVEDATA_FULFILL 2u
#define _MQCLIENT_CACHE_LIVEDATA_QUEUE 4u
#define _MQCLIENT_CACHE_LIVEDATA_FLOWTHRU 8u

#define _MQCLIENT_CACHE_TABLE_SIZE 1024u
#define _MQCLIENT_CACHE_MAX_OUTSTANDING 1000u

// Request states.
enum : int32_t {
  _MQCLIENT_CACHE_STATE_SENT = 1,
  _MQCLIENT_CACHE_STATE_BLOCKED_DONE = 2,
  _MQCLIENT_CACHE_STATE_WAIT_SUBS = 3,
  _MQCLIENT_CACHE_STATE_DONE_WAIT_SUBS = 4,
  _MQCLIENT_CACHE_STATE_FINISHED = 5,
};

typedef struct _mqClient_cacheSession {
  mqClient_opaqueSession session;
  uint32_t handle;
  std::atomic<bool> destroying{false};
  std::string cacheName, replyTo;
  uint32_t maxMsgs = 1;
  int32_t maxAge = 0;
  uint32_t timeoutMs = 10000;
  bool includeOtherClusters = true;
} _mqClient_cacheSession_t;

typedef struct _mqClient_cacheRequest {
  struct _mqClient_cacheRequest *prev_p = nullptr, *next_p = nullptr;  // session list
  struct _mqClient_cacheRequest *bucketNext_p = nullptr;               // circular
  int32_t state = _MQCLIENT_CACHE_STATE_SENT;
  std::string topic, replyTo;  // replyTo empty: the P2P inbox
  uint32_t param32 = 0;
  int64_t paramA = 0, paramB = 0;
  bool flagA = false, flagB = false;
  uint32_t timeoutMs = 0;
  mqClient_context_timerId_t timerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  uint32_t requestNum = 0;
  uint32_t requestType = _MQCLIENT_CACHE_MSGTYPE_GETREQUEST;
  uint32_t liveDataAction = _MQCLIENT_CACHE_LIVEDATA_FLOWTHRU;
  std::deque<mqClient_opaqueMsg> held;
  uint32_t heldThreshold = 1000;
  uint32_t delivered = 0;
  uint32_t subRequests = 0;
  struct _mqClient_cacheRequest *parent_p = nullptr;
  mqClient_cacheSession_eventCallbackFunc callback = nullptr;
  void *user_p = nullptr;
  uint32_t cacheSessionHandle = 0;
  uint64_t requestId = 0;
  mqClient_returnCode_t rc = MQCLIENT_OK;
  mqClient_subCode_t subCode = MQCLIENT_SUBCODE_OK;
  mqClient_errorInfo_t error{};
  bool busy = false;
  bool blocking = false;
  bool condInit = false;
  _mqClient_condition_t cond{};  // "cache request reply", cache mutex
  mqClient_cacheSession_eventInfo_t event{};
  void *session_p = nullptr;  // the owning _mqClient_session, for the timer
} _mqClient_cacheRequest_t;

typedef struct _mqClient_cacheState {
  _mqClient_mutex_t mutex;
  _mqClient_cacheRequest_t *head_p = nullptr, *tail_p = nullptr;
  _mqClient_cacheRequest_t **table_p = nullptr;  // created on first use
  std::deque<mqClient_opaqueMsg> queued;          // request messages waiting for the socket
  uint32_t outstanding = 0;
  uint32_t limit = _MQCLIENT_CACHE_MAX_OUTSTANDING;
  bool waitingForLimit = false;
  uint32_t requestCounter = 0;
  // statistics
  std::atomic<uint64_t> responsesDiscarded{0}, liveFulfilled{0}, timeouts{0}, cachedMsgsRecv{0};
} _mqClient_cacheState_t;

// The session's cache state, created on first use (session mutex); NULL
// when none could be allocated. Any thread.
_mqClient_cacheState_t *_mqClient_cacheState_get(struct _mqClient_session *s);
// At session free.
void _mqClient_cacheState_free(struct _mqClient_session *s);
// Outstanding requests of the session (0 without cache state).
uint32_t _mqClient_cacheSession_numRequests(struct _mqClient_session *s);

// Session-side entry points, context thread.
void _mqClient_cacheSession_failAllRequests(struct _mqClient_session *s, mqClient_subCode_t subCode);
void _mqClient_cacheSession_disableCallbacks(struct _mqClient_session *s);
void _mqClient_cacheSession_cancelForSessionDestroy(struct _mqClient_session *s);
void _mqClient_cacheSession_sendQueuedRequests(struct _mqClient_session *s);
int _mqClient_cacheSession_handleDataForCacheRequest(struct _mqClient_session *s, mqClient_opaqueMsg msg);
int _mqClient_cacheSession_parseCacheResponse(struct _mqClient_session *s, struct _mqClient_dmfParser *p);

// Inside the cache code (mqClientCacheSession.cpp, mqClientCacheResponse.cpp).
_mqClient_cacheRequest_t *_mqClient_cacheRequest_new(void);
mqClient_opaqueMsg _mqClient_session_buildCacheRequest(struct _mqClient_session *s, _mqClient_cacheRequest_t *r,
                                                       uint32_t type, const char *destination, int32_t sessionId);
// Cache mutex held. 0, or -1 with the last error set.
int _mqClient_session_addCacheRequest(struct _mqClient_session *s, _mqClient_cacheRequest_t *r, bool checkDups);
void _mqClient_session_delCacheRequest(struct _mqClient_session *s, _mqClient_cacheRequest_t *r, bool withSubs);
// Sends (context thread, cache mutex not held): 0 sent or queued, -1 failed.
int _mqClient_cacheSession_sendRequestMsg(struct _mqClient_session *s, mqClient_opaqueMsg msg);
// Starts (or restarts) the request's timer; cache mutex held.
int _mqClient_cacheSession_startTimer(struct _mqClient_session *s, _mqClient_cacheRequest_t *r);
// Completes a request already removed from the table; cache mutex not held.
void _mqClient_cacheSession_complete(struct _mqClient_session *s, _mqClient_cacheRequest_t *r);
void _mqClient_cacheSession_includeComplete(mqClient_opaqueSession session, mqClient_cacheSession_eventInfo_t *event,
                                            void *parent_p);
void _mqClient_cacheSession_destroyRequestFsm(struct _mqClient_session *s, _mqClient_cacheRequest_t *r);
// The requests with this topic, in the table's bucket order (cache mutex held).
_mqClient_cacheRequest_t *_mqClient_cacheSession_findRequest(_mqClient_cacheState_t *cs, uint32_t requestNum,
                                                             const char *topic);
uint32_t _mqClient_cacheSession_bucket(const char *topic);
void _mqClient_cacheRequestTimeoutCallback(mqClient_opaqueContext context, void *user_p);
