// Blocking waits with time-outs. A condition pairs a condition variable
// with its owner's mutex; every waiter and signaller holds that mutex.
// Destruction fails all waiters first, so nobody waits on freed memory.
// The context thread must never block here: the wait refuses it.
// Expiries are absolute times on the monotonic clock, as the condition
// variables are (see _mqClient_condInit): from _mqClient_expiryAfterUs or
// the time-out helpers below, never from the time of day.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "mqClientOS.h"

enum _mqClient_conditionKind : int32_t {
  _MQCLIENT_COND_SESSION_ESTABLISHED = 0,
  _MQCLIENT_COND_CAN_SEND = 1,
  _MQCLIENT_COND_AD_WINDOW = 2,
  _MQCLIENT_COND_SUBSCRIBE_WINDOW = 3,
  _MQCLIENT_COND_FLOW_FSM = 4,
  _MQCLIENT_COND_REQUEST_CREATE = 5,
  _MQCLIENT_COND_REQUEST_REPLY = 6,
  _MQCLIENT_COND_CACHE_REQUEST_CREATE = 7,
  _MQCLIENT_COND_CACHE_REQUEST_REPLY = 8,
  _MQCLIENT_COND_CONTEXT_CMD = 9,
  _MQCLIENT_COND_FREE_CORRELATION_TAG = 10,
  _MQCLIENT_COND_CORRELATION_TAG_RESPONSE = 11,
  _MQCLIENT_COND_MODIFY_PROP = 12,
  _MQCLIENT_COND_HTTP_DESTROY = 13,
  _MQCLIENT_COND_ZERO_SESSION = 14,
  _MQCLIENT_COND_QUEUE_NOT_EMPTY = 15,
  _MQCLIENT_COND_DISPATCHER_QUEUE_NOT_EMPTY = 16,
  _MQCLIENT_COND_TRANSACTION_REPLY = 17,
  _MQCLIENT_COND_NO_SESSION_REF = 18,
  _MQCLIENT_COND_NO_TRANSACTED_SESSION_REF = 19,
  _MQCLIENT_COND_FLOW_DESTROY = 20,
  _MQCLIENT_COND_COMPRESS_FLUSH = 21,
  _MQCLIENT_COND_TRANSACTED_FLUSH = 22,
  _MQCLIENT_COND_TRANSACTED_RETRANSMIT = 23,
  _MQCLIENT_COND_KIND_COUNT_ = 24,
};

typedef struct _mqClient_condition {
  int32_t kind;
  pthread_cond_t cond;
  int32_t waiters;
  // Counts the releases (under the mutex): a wait in slices whose slice
  // timed out learns from it whether a release came meanwhile.
  uint32_t releases;
  int32_t timeoutMs;  // -1: no limit
  int32_t timeoutLogLevel;
  bool initialised;
  volatile bool failed;
  void *owner_p;
  _mqClient_mutex_t *mutex_p;
} _mqClient_condition_t;

struct _mqClient_context;

// Owners that are not contexts (sessions, queues, transacted sessions) are
// described through these; the session code fills them in. Any may be NULL.
typedef struct _mqClient_conditionOwnerOps {
  // "session '%s'" / "transactedSession %s %u" text for log lines.
  void (*describe)(int32_t kind, void *owner_p, char *buf, size_t size);
  // The context the owner runs on, NULL when none.
  struct _mqClient_context *(*context)(int32_t kind, void *owner_p);
  // Kind 0 only: the session's state, its up-released flag, and the shared
  // error record that hands a failure to the woken connect caller.
  int32_t (*sessionState)(void *session_p);
  bool (*sessionUpReleased)(void *session_p);
  const char *(*sessionName)(void *session_p);
  mqClient_errorInfo_t *(*sessionSharedError)(void *session_p);
} _mqClient_conditionOwnerOps_t;
extern _mqClient_conditionOwnerOps_t _mqClient_conditionOwnerOps_g;

const char *_mqClient_conditionKindName(int32_t kind);

int _mqClient_condition_init(int32_t kind, _mqClient_condition_t *c, void *owner_p,
                             _mqClient_mutex_t *mutex_p, int32_t timeoutLogLevel);
void _mqClient_condition_destroy(_mqClient_condition_t *c);
uint64_t _mqClient_condition_calcAbsExpTime(const _mqClient_condition_t *c);
uint64_t _mqClient_condition_setTimeout(_mqClient_condition_t *c, int32_t timeoutMs);
// The caller holds the owner's mutex. absExpiryUs is a monotonic time, 0
// waits forever. 0 woken, 1 timed out, 3 (kind 0) not ready, -1 refused or
// failed.
int _mqClient_condition_wait(_mqClient_condition_t *c, uint64_t absExpiryUs, const char *caller);
void _mqClient_condition_releaseBlockedWaiters(_mqClient_condition_t *c, const char *caller);
void _mqClient_condition_releaseWithLock(_mqClient_condition_t *c, const char *caller);
void _mqClient_condition_failAllWaiters(_mqClient_condition_t *c, const char *caller);
