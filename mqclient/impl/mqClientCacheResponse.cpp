// What arrives for cache requests, on the context thread: the responses
// of cache instances (their embedded messages go to the application as if
// received live, then a next part, further instances or the completion
// follow) and live messages on a requested topic while the request is
// outstanding.
#include <cstdlib>
#include <cstring>

#include "mqClientCacheSession.h"
#include "mqClientHandle.h"
#include "mqClientSessionInt.h"

namespace {

// State that deliverCachedList passes through the parser to cachedDataCallback for one response;
// accepted is added to the request's delivered count when the list is done.
struct cachedDataCtx {
  _mqClient_session_t *s;
  bool suspect;
  uint32_t accepted;
};

// The embedded messages of one response, one at a time.
int cachedDataCallback(void *ctx_p, _mqClient_dmfParser_t *p) {
  auto *ctx = static_cast<cachedDataCtx *>(ctx_p);
  _mqClient_session_t *s = ctx->s;
  if (p->protocol != _MQCLIENT_DMF_PROTO_DATA && p->protocol != _MQCLIENT_DMF_PROTO_DATA_ALT) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s Cached data callback for session '%s': unexpected protocol %d",
                 p->parserName, s->logName, (int)p->protocol);
    return 0;
  }
  if (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s Cached data callback for session '%s': unexpected response %d",
                 p->parserName, s->logName, (int)p->responseCode);
    return 0;
  }
  mqClient_msg_t *m = p->rxMsg_p;
  // The marks go on before delivery because the application may ask mqClient_msg_isCacheMsg from
  // inside its receive callback; it then reads 1, or 2 when the response was suspect.
  m->msgFlags |= _MQCLIENT_MSG_FLAGS_FROM_CACHE;
  if (ctx->suspect) m->msgFlags |= _MQCLIENT_MSG_FLAGS_CACHE_SUSPECT;
  m->rxTimestamp = p->rxTimestamp;
  s->cache_p.load()->cachedMsgsRecv++;
  // Counted before delivery and whatever its result, so a message that is not kept still saves the
  // request from ending as no data.
  ctx->accepted++;
  if (_mqClient_session_deliverMsg(s, m)) p->taken = 1;
  return 0;
}

// Widens an integer field to 64 bits, signed ones with sign extension, so a later narrowing cast
// gives the value back: an INT32 of -5 becomes 0xFFFFFFFFFFFFFFFB, and the cast of the session id
// to int32_t makes it -5 again. Other types, booleans included, give false and leave *out alone.
bool fieldInt(const mqClient_field_t &f, uint64_t *out) {
  switch (f.type) {
    case MQCLIENT_UINT8: *out = f.value.uint8; return true;
    case MQCLIENT_INT8: *out = (uint64_t)(int64_t)f.value.int8; return true;
    case MQCLIENT_UINT16: *out = f.value.uint16; return true;
    case MQCLIENT_INT16: *out = (uint64_t)(int64_t)f.value.int16; return true;
    case MQCLIENT_UINT32: *out = f.value.uint32; return true;
    case MQCLIENT_INT32: *out = (uint64_t)(int64_t)f.value.int32; return true;
    case MQCLIENT_UINT64: *out = f.value.uint64; return true;
    case MQCLIENT_INT64: *out = (uint64_t)f.value.int64; return true;
    default: return false;
  }
}

// The readers below share the container's read position, so they must be called in the order of
// the fields. After a failed read the callers give up on that container.
bool nextField(mqClient_opaqueContainer c, mqClient_field_t *f) {
  return mqClient_container_getNextField(c, f, sizeof *f, nullptr) == MQCLIENT_OK;
}
bool nextInt(mqClient_opaqueContainer c, uint64_t *v) {
  mqClient_field_t f;
  return nextField(c, &f) && fieldInt(f, v);
}
bool nextBool(mqClient_opaqueContainer c, bool *v) {
  mqClient_field_t f;
  if (!nextField(c, &f) || f.type != MQCLIENT_BOOL) return false;
  *v = f.value.boolean != 0;
  return true;
}
// A null field and a null pointer both come back as "", so callers may test the first character or
// print the text without a check. The string is not copied, so the streams must stay open until
// its last use.
bool nextString(mqClient_opaqueContainer c, const char **v) {
  mqClient_field_t f;
  if (!nextField(c, &f)) return false;
  if (f.type == MQCLIENT_NULL) {
    *v = "";
    return true;
  }
  if (f.type != MQCLIENT_STRING) return false;
  *v = f.value.string != nullptr ? f.value.string : "";
  return true;
}
// A sub-stream, or NULL when the next field is none (or not a stream).
mqClient_opaqueContainer nextStream(mqClient_opaqueContainer c) {
  mqClient_field_t f;
  if (!nextField(c, &f)) return nullptr;
  if (f.type != MQCLIENT_STREAM) {
    // Reading a map field hands out an open container, which has to be closed here because the
    // caller gets nothing but the null.
    if (f.type == MQCLIENT_MAP) mqClient_container_closeMapStream(&f.value.map);
    return nullptr;
  }
  return f.value.stream;
}

void closeStream(mqClient_opaqueContainer *c_p) {
  if (*c_p != nullptr) mqClient_container_closeMapStream(c_p);
}

// Goes by the handle, not a stored pointer, since the record may be deleted while the request is
// outstanding. The destroying flag covers the time until doDestroyCmd runs, when the handle still
// resolves.
bool cacheSessionAlive(const _mqClient_cacheRequest_t *r) {
  auto *c = static_cast<_mqClient_cacheSession_t *>(
      _mqClient_handleLookup(_mqClient_handleToOpaque(r->cacheSessionHandle), _MQCLIENT_HANDLE_CACHE_SESSION));
  return c != nullptr && !c->destroying.load();
}

// The cached messages of one response into the application; false when
// the list did not end cleanly.
bool deliverCachedList(_mqClient_session_t *s, _mqClient_cacheRequest_t *r, mqClient_msg_t *response,
                       mqClient_opaqueContainer list, bool withTimestamps, bool suspect) {
  _mqClient_dmfParser_t parser;
  cachedDataCtx ctx{s, suspect, 0};
  if (_mqClient_dmf_initCacheParser(&parser, &s->dmf, cachedDataCallback, response) != 0) return false;
  bool clean = true;
  mqClient_field_t f;
  while (clean && mqClient_container_hasNextField(list)) {
    uint64_t ts = 0;
    // With timestamps the list is pairs of an integer and a DMF field, without them DMF fields
    // alone. A timestamp that cannot be read ends the list as not clean.
    if (withTimestamps) {
      clean = nextInt(list, &ts);
      if (!clean) break;
    } else if (s->shared_p->props.rcvTimestamp) {
      ts = _mqClient_getTimeInUs() / 1000;
    }
    if (!nextField(list, &f) || f.type != MQCLIENT_DMF || f.length == 0) {
      clean = false;
      break;
    }
    // The embedded message is parsed where it lies, with no copy, so the raw part of the parser's
    // message has to be pointed at the same place.
    parser.buf_p = const_cast<char *>(f.value.dmf);
    parser.bufRoom = f.length;
    parser.bytesInBuf = f.length;
    parser.rxMsg_p->parts[_MQCLIENT_PART_RAW].buf_p = parser.buf_p;
    parser.rxTimestamp = ts;
    if (_mqClient_dmfParse(&ctx, &parser) != 0 || parser.bytesInBuf != 0) clean = false;
  }
  _mqClient_cleanUpParse(&parser);
  // Reached after a broken list too, so what was handed over stays counted: with two data messages
  // and then a field that is not DMF, delivered grows by 2 and the caller still gets false.
  r->delivered += ctx.accepted;
  return clean;
}

// A request to a further cache instance on r's behalf. Cache mutex not held.
void spawnSubRequest(_mqClient_session_t *s, _mqClient_cacheRequest_t *r, const char *instance) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  _mqClient_cacheRequest_t *sub = _mqClient_cacheRequest_new();
  if (sub == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate memory for cacheRequest in mqClient_cacheSession_sendCacheRequest");
    r->rc = MQCLIENT_INCOMPLETE;
    r->subCode = MQCLIENT_SUBCODE_INTERNAL_ERROR;
    return;
  }
  sub->timeoutMs = r->timeoutMs;
  sub->param32 = r->param32;
  sub->paramA = r->paramA;
  sub->paramB = r->paramB;
  sub->flagA = r->flagA;
  sub->flagB = r->flagB;
  sub->liveDataAction = r->liveDataAction;
  sub->replyTo = r->replyTo;
  // The same topic puts the sub-request in the parent's hash bucket, and
  // _mqClient_session_delCacheRequest looks for sub-requests in that bucket alone.
  sub->topic = r->topic;
  sub->cacheSessionHandle = r->cacheSessionHandle;
  sub->requestType = r->requestType;
  sub->parent_p = r;
  sub->callback = _mqClient_cacheSession_includeComplete;
  sub->user_p = r;
  sub->heldThreshold = 10000;
  sub->session_p = s;
  char dest[_MQCLIENT_DMF_MAX_TOPIC + 1];
  snprintf(dest, sizeof dest, "#P2P/CACHEINST/%s", instance);
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  // No duplicate check, since the parent is itself outstanding on this topic and could get its own
  // sub-request refused.
  if (_mqClient_session_addCacheRequest(s, sub, false) != 0) {
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    delete sub;
    r->rc = MQCLIENT_INCOMPLETE;
    r->subCode = MQCLIENT_SUBCODE_INTERNAL_ERROR;
    return;
  }
  // Raised under the lock that made the sub-request visible; while it is above zero, the parent's
  // own last response does not complete the parent.
  r->subRequests++;
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "session '%s' generate cache Request for topic %s to cluster %s ", s->logName,
               r->topic.c_str(), instance);
  mqClient_opaqueMsg m = _mqClient_session_buildCacheRequest(s, sub, sub->requestType, dest, 0);
  if (m == nullptr || _mqClient_cacheSession_sendRequestMsg(s, m) != 0) {
    // Ends by its time-out like any unanswered request.
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "session '%s' could not send a cache request for topic %s to cluster %s",
                 s->logName, r->topic.c_str(), instance);
  }
}

}  // namespace

// Decodes the header, finds the request by number and topic, delivers the embedded messages
// without the mutex, then asks for the next part, waits for sub-requests or completes. The result
// is 0 on every path. A response dropped before its request is found is counted as discarded, and
// the request is left to its timer.
int _mqClient_cacheSession_parseCacheResponse(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  mqClient_msg_t *m = p->rxMsg_p;
  mqClient_opaqueContainer stream = nullptr, clusters = nullptr, list = nullptr;
  uint64_t type = 0, version = 0, code = 0, sessionId = 0;
  const char *text = nullptr, *topic = nullptr;
  bool suspect = false, more = false, withTimestamps = false;
  // The reads run left to right and stop at the first field that is missing or of the wrong type,
  // so this order is that of the message.
  if (mqClient_msg_getBinaryAttachmentStream(m->handle, &stream) != MQCLIENT_OK || !nextInt(stream, &type) ||
      !nextInt(stream, &version) || !nextInt(stream, &code) || !nextString(stream, &text) ||
      !nextString(stream, &topic) || !nextInt(stream, &sessionId) || !nextBool(stream, &suspect) ||
      !nextBool(stream, &more) || !nextBool(stream, &withTimestamps)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_cacheSession_parseCacheResponse Failed to find response in TRMSG");
    cs->responsesDiscarded++;
    closeStream(&stream);
    return 0;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "session '%s' cache %s received: version %u, code %u, text '%s', topic '%s', session id %u, "
               "suspect %s, more %s, timestamps %s",
               s->logName, type == _MQCLIENT_CACHE_MSGTYPE_GETRESPONSE ? "GetResponse" : "GetNextResponse",
               (unsigned)version, (unsigned)code, text, topic, (unsigned)sessionId, suspect ? "true" : "false",
               more ? "true" : "false", withTimestamps ? "true" : "false");
  if (type != _MQCLIENT_CACHE_MSGTYPE_GETRESPONSE && type != _MQCLIENT_CACHE_MSGTYPE_GETNXTRESPONSE) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Unrecognized Cache Response message (%d) on %s", (int)type, s->logName);
    cs->responsesDiscarded++;
    closeStream(&stream);
    return 0;
  }
  if (type == _MQCLIENT_CACHE_MSGTYPE_GETRESPONSE) {
    clusters = nextStream(stream);
    if (clusters == nullptr) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                   "Parse error: No Cluster List in Cache GetResponse message (response.msgId = %u) on %s",
                   (unsigned)sessionId, s->logName);
      cs->responsesDiscarded++;
      closeStream(&stream);
      return 0;
    }
  }
  // A missing message list is not rejected yet: the request has to be found first, so that it can
  // be failed at once instead of running into its time-out.
  list = nextStream(stream);
  const char *corr = nullptr;
  mqClient_msg_getCorrelationId(m->handle, &corr);
  uint32_t num = (uint32_t)strtoul(corr + 4, nullptr, 10);
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  _mqClient_cacheRequest_t *r = _mqClient_cacheSession_findRequest(cs, num, topic);
  if (r == nullptr || r->busy) {
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "session '%s' cache response %s for topic '%s' matches no request",
                 s->logName, corr, topic);
    cs->responsesDiscarded++;
    s->stats.rxDiscarded++;
    closeStream(&list);
    closeStream(&clusters);
    closeStream(&stream);
    return 0;
  }
  // A time-out must not remove and free the request while its messages are being delivered.
  if (r->timerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID)
    mqClient_context_stopTimer(_mqClient_handleToOpaque(s->context_p->handle), &r->timerId);
  // From here the record is used without the mutex. busy makes
  // _mqClient_cacheSession_failAllRequests pass over it and the session's destroy wait for it.
  r->busy = true;
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);

  int32_t state = _MQCLIENT_CACHE_STATE_FINISHED;
  if (list == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "Parse error: No Cached Msg List in Cache GetResponse message (response.msgId = %u) on %s",
                       (unsigned)sessionId, s->logName);
    r->rc = MQCLIENT_INCOMPLETE;
    r->subCode = MQCLIENT_SUBCODE_PROTOCOL_ERROR;
  } else if (code != 1) {
    r->rc = MQCLIENT_INCOMPLETE;
    r->subCode = MQCLIENT_SUBCODE_CACHE_ERROR_RESPONSE;
    // The instance's own words are used unless they are empty or begin with FAIL: "no such topic"
    // is passed on, "FAIL 3" gives way to the general text.
    bool own = text[0] != '\0' && strncmp(text, "FAIL", 4) != 0;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CACHE_ERROR_RESPONSE, MQCLIENT_LOG_NOTICE, "%s",
                       own ? text : "Error Response received from cache Cluster");
  } else if (r->parent_p != nullptr || cacheSessionAlive(r)) {
    // Suspect data is still delivered below; the request just cannot end as OK any more.
    if (suspect) {
      r->rc = MQCLIENT_INCOMPLETE;
      r->subCode = MQCLIENT_SUBCODE_CACHE_SUSPECT_DATA;
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CACHE_SUSPECT_DATA, MQCLIENT_LOG_INFO,
                         "Suspect Data received from cache Cluster");
    }
    bool clean = deliverCachedList(s, r, m, list, withTimestamps, suspect);
    if (!clean) {
      r->rc = MQCLIENT_INCOMPLETE;
      r->subCode = MQCLIENT_SUBCODE_INTERNAL_ERROR;
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Cached message list of the response for topic %s on %s did not end cleanly",
                         r->topic.c_str(), s->logName);
    } else if (more) {
      mqClient_destination_t rt{};
      uint32_t nextType = r->requestType == _MQCLIENT_CACHE_MSGTYPE_GETSEQREQUEST
                              ? _MQCLIENT_CACHE_MSGTYPE_GETNXTSEQREQUEST
                              : _MQCLIENT_CACHE_MSGTYPE_GETNXTREQUEST;
      // The next request goes to the reply-to of this response and carries its session id, so it
      // reaches the instance that answered; without a reply-to the request fails.
      mqClient_opaqueMsg next =
          mqClient_msg_getReplyTo(m->handle, &rt, sizeof rt) == MQCLIENT_OK && rt.dest != nullptr && rt.dest[0]
              ? _mqClient_session_buildCacheRequest(s, r, nextType, rt.dest, (int32_t)sessionId)
              : nullptr;
      if (next == nullptr || _mqClient_cacheSession_sendRequestMsg(s, next) != 0) {
        r->rc = MQCLIENT_INCOMPLETE;
        r->subCode = MQCLIENT_SUBCODE_INTERNAL_ERROR;
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                           "Could not ask for the next part of the cache response for topic %s on %s",
                           r->topic.c_str(), s->logName);
      } else {
        state = _MQCLIENT_CACHE_STATE_SENT;
        _MQCLIENT_MUTEX_LOCK(&cs->mutex);
        // Each part gets the full time-out anew: with 10000 ms and three parts the request may
        // stay out for nearly 30 seconds.
        if (_mqClient_cacheSession_startTimer(s, r) != 0) state = _MQCLIENT_CACHE_STATE_FINISHED;
        _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
      }
    }
  }
  // Every instance the answer names is asked, whatever this answer's code.
  // A sub-request's further instances are asked on behalf of the request
  // it serves: a request is removed with one level of sub-requests, so a
  // deeper one would outlive its parent.
  if (clusters != nullptr) {
    _mqClient_cacheRequest_t *owner = r->parent_p != nullptr ? r->parent_p : r;
    const char *name = nullptr;
    while (mqClient_container_hasNextField(clusters) && nextString(clusters, &name))
      if (name[0] != '\0') spawnSubRequest(s, owner, name);
  }
  closeStream(&list);
  closeStream(&clusters);
  closeStream(&stream);
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  // The two waiting states tell whether the request's own parts are complete. After the last
  // sub-request, includeComplete completes a DONE_WAIT_SUBS request and puts a WAIT_SUBS one back
  // to SENT. A request in DONE_WAIT_SUBS has no timer of its own; the timers of its sub-requests
  // bring the end.
  if (r->subRequests > 0) {
    if (state == _MQCLIENT_CACHE_STATE_FINISHED) state = _MQCLIENT_CACHE_STATE_DONE_WAIT_SUBS;
    else if (state == _MQCLIENT_CACHE_STATE_SENT) state = _MQCLIENT_CACHE_STATE_WAIT_SUBS;
  }
  r->state = state;
  r->busy = false;
  if (state != _MQCLIENT_CACHE_STATE_FINISHED) {
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    return 0;
  }
  _mqClient_session_delCacheRequest(s, r, true);
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  _mqClient_cacheSession_complete(s, r);
  // The response stays the receive parser's: the messages a callback kept
  // hold their own references on its buffer.
  return 0;
}

// Returns 1 when the message was put aside for a request, which then owns it, and 0 when the
// caller is to deliver it as usual.
int _mqClient_cacheSession_handleDataForCacheRequest(_mqClient_session_t *s, mqClient_opaqueMsg msg) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  mqClient_destination_t d{};
  if (mqClient_msg_getDestination(msg, &d, sizeof d) != MQCLIENT_OK || d.dest == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_cacheSession_handleDataForCacheRequest: no destination");
    return 0;
  }
  if (d.destType != MQCLIENT_TOPIC_DESTINATION) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_cacheSession_handleDataForCacheRequest: no topic");
    return 0;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_cacheSession_handleDataForCacheRequest: topic %s", d.dest);
  // Searches anew after each fulfilled request, because completing one lets go of the mutex and
  // may free the record. A later pass can still meet a queueing request, and then the message is
  // held.
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&cs->mutex);
    _mqClient_cacheRequest_t *hit = nullptr;
    _mqClient_cacheRequest_t *last = cs->table_p != nullptr ? cs->table_p[_mqClient_cacheSession_bucket(d.dest)] : nullptr;
    if (last != nullptr) {
      // The table points at the newest entry of a ring and its successor is the oldest, so the
      // oldest matching request is taken.
      _mqClient_cacheRequest_t *x = last;
      do {
        x = x->bucketNext_p;
        // Sub-requests complete into their parent, which holds or ends.
        if (x->parent_p == nullptr && x->topic == d.dest && x->liveDataAction != _MQCLIENT_CACHE_LIVEDATA_FLOWTHRU)
          hit = x;
      } while (hit == nullptr && x != last);
    }
    if (hit == nullptr) {
      _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
      return 0;
    }
    if (hit->liveDataAction == _MQCLIENT_CACHE_LIVEDATA_QUEUE) {
      hit->held.push_back(msg);
      // Logs at growing sizes, not at every message: from a threshold of 10000 the first line
      // comes at 10001 messages, the next at 20001.
      if (hit->held.size() > hit->heldThreshold) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "'%s' queued %d live messages waiting for cache response on topic %s",
                     s->logName, (int)hit->held.size(), d.dest);
        hit->heldThreshold *= 2;
      }
      _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
      return 1;
    }
    // Fulfilled by the live message, which is then delivered as usual.
    _mqClient_session_delCacheRequest(s, hit, true);
    if (hit->rc == MQCLIENT_OK) {
      hit->rc = MQCLIENT_INCOMPLETE;
      hit->subCode = MQCLIENT_SUBCODE_CACHE_LIVEDATA_FULFILL;
    }
    cs->liveFulfilled++;
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CACHE_LIVEDATA_FULFILL, MQCLIENT_LOG_DEBUG,
                       "Cache request fulfilled by live data");
    _mqClient_cacheSession_complete(s, hit);
  }
}
