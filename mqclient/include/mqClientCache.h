// Cache sessions: ask a cache instance for the messages it holds for a
// topic. The cached messages reach the session's receive callback (or the
// topic's callback with topic dispatch) as if they had been received live,
// marked as cached (mqClient_msg_isCacheMsg); the request completes once,
// through its callback or, for a blocking request, as the call's result.
#pragma once

#include "mqClient.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a request's callback receives. The event is always 0 (the request
// completed); rc is Ok, or Incomplete with the reason in subCode (no data,
// suspect data, an error answer, time-out, the session went away).
typedef struct mqClient_cacheSession_eventInfo {
  uint32_t cacheEvent;
  const char *topic;
  mqClient_returnCode_t rc;
  mqClient_subCode_t subCode;
  uint64_t cacheRequestId;
} mqClient_cacheSession_eventInfo_t;

// Runs on the context thread; the thread's last error holds the outcome's text.
typedef void (*mqClient_cacheSession_eventCallbackFunc)(mqClient_opaqueSession session,
                                                        mqClient_cacheSession_eventInfo_t *eventInfo,
                                                        void *user_p);

// Live messages on the topic while a request is outstanding:
// FULFILL: the first one completes the request and is delivered;
// QUEUE: they are held and delivered after the cached ones, in order;
// FLOWTHRU: they are delivered at once (two such requests may share a topic).
#define MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FULFILL 0x02u
#define MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_QUEUE 0x04u
#define MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FLOWTHRU 0x08u
// Return only when the request completed (not on the context thread).
#define MQCLIENT_CACHEREQUEST_FLAGS_BLOCKING 0x10u

// Properties (all optional except the cache name):
//   CACHESESSION_CACHE_NAME              the cache cluster's name (a topic)
//   CACHESESSION_MAX_MSGS                messages per topic to ask for, 0 = all (default 1)
//   CACHESESSION_MAX_AGE                 seconds, 0 = any age (default 0)
//   CACHESESSION_REQUESTREPLY_TIMEOUT_MS time for the whole request (default 10000)
//   CACHESESSION_INCLUDE_OTHER_CLUSTERS  "1": the instance may name further instances to ask (default "1")
//   CACHESESSION_REPLY_TO                a topic for the answers (default: the session's P2P inbox)
// Any thread; Fail with the last error set.
mqClient_returnCode_t mqClient_session_createCacheSession(mqClient_propertyArray props,
                                                          mqClient_opaqueSession session,
                                                          mqClient_opaqueCacheSession *cacheSession_p);

// Completes every outstanding request of the cache session with Incomplete
// (its callback is not called) and frees it; clears *cacheSession_p.
mqClient_returnCode_t mqClient_cacheSession_destroy(mqClient_opaqueCacheSession *cacheSession_p);

// Sends a request for topic. Non-blocking: In progress once sent (or queued
// for the socket), Would block at the outstanding-request limit ("Ready to
// send" follows), Fail. Blocking: Ok or Incomplete when done, Fail.
mqClient_returnCode_t mqClient_cacheSession_sendCacheRequest(mqClient_opaqueCacheSession cacheSession,
                                                             const char *topic, uint64_t cacheRequestId,
                                                             mqClient_cacheSession_eventCallbackFunc callback_p,
                                                             void *user_p, uint32_t flags);

// The same for the messages with sequence numbers startSeq to endSeq.
mqClient_returnCode_t mqClient_cacheSession_sendCacheRequestSequence(
    mqClient_opaqueCacheSession cacheSession, const char *topic, uint64_t cacheRequestId,
    mqClient_cacheSession_eventCallbackFunc callback_p, void *user_p, uint32_t flags, int64_t startSeq,
    int64_t endSeq);

// 1 when the message came from a cache, 2 when from a cache that marked it
// suspect, 0 otherwise (or a bad handle).
int32_t mqClient_msg_isCacheMsg(mqClient_opaqueMsg msg);

#ifdef __cplusplus
}
#endif
