// Private declarations shared by the messaging client's sources: the
// process-wide record, the last-error store and the texts of the codes.
#pragma once

#include <atomic>
#include <cstdint>

#include "mqClient.h"
#include "mqClientHandle.h"
#include "mqClientLog.h"
#include "mqClientOS.h"

struct _mqClient_context;

typedef void (*_mqClient_threadHookFunc)(void *arg_p);
typedef struct _mqClient_threadHooks {
  _mqClient_threadHookFunc threadStart;
  void *threadStartArg_p;
  _mqClient_threadHookFunc threadEnd;
  void *threadEndArg_p;
} _mqClient_threadHooks_t;

// The process-wide record. The initialisation mutex guards init and
// cleanup; globalMutex guards the context list and keeps objects alive
// across lookup and use during destruction. Lock order: initMutex, then
// globalMutex, then a context's mutex.
typedef struct _mqClient_globalInfo {
  int32_t initCount;
  std::atomic<bool> initDone;
  uint32_t nextContextNum;
  uint32_t liveContexts;
  struct _mqClient_context *contextList_p;
  _mqClient_mutex_t globalMutex;
  bool globalMutexCreated;
  _mqClient_threadHooks_t hooks;
  char sslLibName[256];
  char cryptoLibName[256];
  char gssKrbLibName[256];
  uint32_t dbQuantaSize[5];
  uint32_t maxPoolMem;
  char userName[64];
  char computerName[128];
  int32_t processId;
  // Free lists of command records and queue elements.
  _mqClient_poolStack_t freeCmdList;
  _mqClient_poolStack_t freeQueueEltList;
  // Per-thread data key; valid while threadKeyCreated.
  pthread_key_t threadKey;
  bool threadKeyCreated;
} _mqClient_globalInfo_t;

extern _mqClient_globalInfo_t _mqClient_globalInfo_g;

inline bool _mqClient_isInitialized(void) {
  return _mqClient_globalInfo_g.initDone.load(std::memory_order_acquire);
}

// Worker behind mqClient_initialize, with optional thread hooks.
mqClient_returnCode_t _mqClient_initialize(mqClient_logLevel_t initialLogLevel,
                                           mqClient_propertyArray props,
                                           const _mqClient_threadHooks_t *hooks_p);

// Message pools and object leaks belong to the message objects; they plug
// in here (set from a static initialiser) so that library life does not
// depend on them. Any field may be left NULL.
typedef struct _mqClient_msgHooks {
  int (*initPools)(void);   // 0 on success
  void (*drainPools)(void);
  // Frees an object found still allocated at the last cleanup; types 5
  // message, 6 data block, 7 container, 8 cache session. 0 when freed.
  int (*freeLeaked)(uint32_t type, void *opaque);
} _mqClient_msgHooks_t;
extern _mqClient_msgHooks_t _mqClient_msgHooks_g;

// Numbers in property values: base 0 and the whole text must be the number.
bool _mqClient_parseLong(const char *text, long long *out_p);

// ---- last-error store ----
enum _mqClient_responseClass : int32_t {
  _MQCLIENT_RESPONSE_CONTROL = 0,
  _MQCLIENT_RESPONSE_DATA = 1,
  _MQCLIENT_RESPONSE_SUBSCRIPTION = 2,
  _MQCLIENT_RESPONSE_TRANSPORT_SESSION = 3,
  _MQCLIENT_RESPONSE_FLOW = 4,
};

void _mqClient_error_setSubCode(mqClient_subCode_t subCode, const char *text);
void _mqClient_error_restore(const mqClient_errorInfo_t *saved_p);
// 1 when a record was stored, 0 when the mapped sub-code equals
// successSubCode (pass -1 to always store, 0 to store only failures).
int _mqClient_error_storeRouterResponse(int32_t responseClass, int32_t responseCode,
                                        const char *responseText, int32_t successSubCode);
// The mapping alone, without storing.
mqClient_subCode_t _mqClient_error_mapRouterResponse(int32_t responseClass, int32_t responseCode,
                                                     const char *responseText);

// ---- texts of codes; unknown values format into a per-thread buffer ----
const char *_mqClient_returnCodeText(int32_t code);
const char *_mqClient_subCodeName(int32_t subCode);
const char *_mqClient_sessionStateText(int32_t state);
const char *_mqClient_channelStateText(int32_t state);
const char *_mqClient_transportProtocolText(int32_t protocol);
const char *_mqClient_sessionEventText(int32_t event);

enum _mqClient_sessionState : int32_t {
  _MQCLIENT_SESSION_STATE_IDLE = 0,
  _MQCLIENT_SESSION_STATE_CONNECTING = 1,
  _MQCLIENT_SESSION_STATE_ESTABLISHED = 2,
  _MQCLIENT_SESSION_STATE_FAILED = 3,
  _MQCLIENT_SESSION_STATE_DISCONNECTING = 4,
  _MQCLIENT_SESSION_STATE_RECONNECTING = 5,
  _MQCLIENT_SESSION_STATE_ESTABLISHED_COMM_FAILURE = 6,
  _MQCLIENT_SESSION_STATE_FAILED_NO_RETRY = 7,
};

enum _mqClient_channelState : int32_t {
  _MQCLIENT_CHANNEL_STATE_IDLE = 0,
  _MQCLIENT_CHANNEL_STATE_CONNECTING = 1,
  _MQCLIENT_CHANNEL_STATE_ESTABLISH_HTTP = 2,
  _MQCLIENT_CHANNEL_STATE_LOGIN = 3,
  _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS = 4,
  _MQCLIENT_CHANNEL_STATE_ESTABLISHED = 5,
  _MQCLIENT_CHANNEL_STATE_FAILED = 6,
  _MQCLIENT_CHANNEL_STATE_DISCONNECTING = 7,
  _MQCLIENT_CHANNEL_STATE_AD_HANDSHAKE = 8,
  _MQCLIENT_CHANNEL_STATE_LISTENING = 9,
  _MQCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN = 10,
  _MQCLIENT_CHANNEL_STATE_SWITCHING_TRANSPORTS = 11,
};

enum _mqClient_transportProtocol : int32_t {
  _MQCLIENT_TRANSPORT_TCP = 1,
  _MQCLIENT_TRANSPORT_SHM = 2,
  _MQCLIENT_TRANSPORT_TCP_LISTEN = 3,
  _MQCLIENT_TRANSPORT_HTTP = 4,
};

// snprintf for texts that are cut to fit by design (a name the wire may
// give longer than the record keeps it): always ended, never more than
// `size` bytes; the compiler's truncation check does not apply.
void _mqClient_formatCut(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Splits one field off a separated list: fieldEnd is where it ends, next
// the text after the separator (NULL when none). -1 for an empty field or
// a trailing separator.
int _mqClient_getFieldFromList(const char *cursor, const char **fieldEnd_pp, const char **next_pp,
                               char separator);
