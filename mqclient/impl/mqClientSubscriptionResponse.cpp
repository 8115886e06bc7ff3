// Response records of subscription requests that want the router's
// answer: correlation tags, the response list and the list of records
// that wait for the P2P inbox confirmation of a re-apply.
#include <cstdlib>
#include <cstring>

#include "mqClientInt.h"
#include "mqClientLog.h"
#include "mqClientSubscription.h"

// Keeps a record for a subscription request until its answer has been handled. A record sits on a
// doubly linked session list in order of creation and, if it has a subscription, also on that
// subscription's singly linked list. Answers are matched by correlation tag, and unlinking takes a
// record off both lists and lowers awaitingCount, but leaves the memory to the caller. A re-apply
// moves the whole session list to awaitingResponseBeforeP2PSent_p, where its records still count
// in awaitingCount.
mqClient_returnCode_t _mqClient_subscriptionStorage_newResponse(
    _mqClient_subscriptionStorage_t *s, uint32_t responseFlags, _mqClient_subscription_t *sub_p,
    _mqClient_subscriptionDoneFunc done, void *doneUser_p, uint32_t expiry, uint32_t *tag_p,
    const char *funcName) {
  *tag_p = 0;
  // The zeroed block matters: next_p is not set below, yet must be null because the record becomes
  // the list tail.
  auto *r = (_mqClient_subscriptionResponse_t *)calloc(1, sizeof(_mqClient_subscriptionResponse_t));
  if (!r) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "%s could not allocate %u bytes for subscription response entry for session "
                       "'%s'",
                       funcName, (unsigned)sizeof(_mqClient_subscriptionResponse_t),
                       _mqClient_subscriptionStorage_sessionName(s));
    return MQCLIENT_FAIL;
  }
  // Tags run 1..0xFFFFFF and wrap to 1; 0 means "no tag" on the wire.
  uint32_t tag = s->nextCorrelationTag ? s->nextCorrelationTag : 1;
  s->nextCorrelationTag = tag + 1 > _MQCLIENT_MAX_CORRELATION_TAG ? 1 : tag + 1;
  r->correlationTag = tag;
  r->responseFlags = responseFlags;
  r->subscription_p = sub_p;
  r->doneCallback = done;
  r->doneUser_p = doneUser_p;
  r->expiry = expiry;
  if (sub_p) {
    // New records go to the front, so a subscription's own list runs newest first while the
    // session list runs oldest first.
    r->nextOfSubscription_p = sub_p->responseList_p;
    sub_p->responseList_p = r;
    sub_p->responseCount++;
  }
  r->prev_p = s->responseListTail_p;
  if (s->responseListTail_p)
    s->responseListTail_p->next_p = r;
  else
    s->responseListHead_p = r;
  s->responseListTail_p = r;
  s->awaitingCount++;
  *tag_p = tag;
  return MQCLIENT_OK;
}

_mqClient_subscriptionResponse_t *_mqClient_subscriptionStorage_findResponse(
    _mqClient_subscriptionStorage_t *s, uint32_t tag, bool includeAnswered) {
  // Answers mostly come in order, so recent tags are searched from the tail.
  int64_t fromTail = (int64_t)s->nextCorrelationTag - (int64_t)(s->awaitingCount / 2);
  if ((int64_t)tag >= fromTail) {
    for (auto *r = s->responseListTail_p; r; r = r->prev_p)
      if (r->correlationTag == tag) return r;
  } else {
    for (auto *r = s->responseListHead_p; r; r = r->next_p)
      if (r->correlationTag == tag) return r;
  }
  // The includeAnswered filter applies to this list only.
  for (auto *r = s->awaitingResponseBeforeP2PSent_p; r; r = r->next_p)
    if (r->correlationTag == tag && (includeAnswered || !(r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)))
      return r;
  return nullptr;
}

void _mqClient_subscriptionStorage_detachResponse(_mqClient_subscriptionResponse_t *r,
                                                  const char *funcName) {
  _mqClient_subscription_t *sub = r->subscription_p;
  if (!sub) return;
  // Walking the address of each link lets the first record and a later one be removed by the same
  // assignment.
  _mqClient_subscriptionResponse_t **link = &sub->responseList_p;
  while (*link && *link != r) link = &(*link)->nextOfSubscription_p;
  if (*link) {
    *link = r->nextOfSubscription_p;
    if (sub->responseCount) sub->responseCount--;
  } else {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "%s, subscription (%s) was referenced from response for correlation tag %u, "
                       "flags 0x%x, but was not found in reponseList, response count (%d)",
                       funcName, sub->topic, r->correlationTag, r->responseFlags,
                       (int)sub->responseCount);
    sub->responseCount = 0;
  }
  r->nextOfSubscription_p = nullptr;
  r->subscription_p = nullptr;
}

void _mqClient_subscriptionStorage_unlinkResponse(_mqClient_subscriptionStorage_t *s,
                                                  _mqClient_subscriptionResponse_t *r,
                                                  const char *funcName) {
  // No predecessor means that the record heads one of the two lists, so both heads are compared.
  // The P2P list has no tail pointer, hence its last record passes the tail test below without
  // effect.
  if (r->prev_p) {
    r->prev_p->next_p = r->next_p;
  } else if (s->responseListHead_p == r) {
    s->responseListHead_p = r->next_p;
  } else if (s->awaitingResponseBeforeP2PSent_p == r) {
    s->awaitingResponseBeforeP2PSent_p = r->next_p;
  }
  if (r->next_p)
    r->next_p->prev_p = r->prev_p;
  else if (s->responseListTail_p == r)
    s->responseListTail_p = r->prev_p;
  r->prev_p = r->next_p = nullptr;
  _mqClient_subscriptionStorage_detachResponse(r, funcName);
  // The record is already off its list here, so a recount needs no further decrement.
  if (s->awaitingCount == 0) {
    uint32_t n = 0;
    for (auto *p = s->responseListHead_p; p; p = p->next_p) n++;
    s->awaitingCount = n;
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s, invalid awaiting response count, corrected value is %u for session '%s'",
                 funcName, n, _mqClient_subscriptionStorage_sessionName(s));
  } else {
    s->awaitingCount--;
  }
}

// Moves by relinking, without touching awaitingCount. Records still on the P2P list are put behind
// the current ones, and the joined list then becomes the P2P list.
void _mqClient_subscriptionStorage_moveResponsesToAwaitingP2P(_mqClient_subscriptionStorage_t *s) {
  _mqClient_subscriptionResponse_t *older = s->awaitingResponseBeforeP2PSent_p;
  if (older) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "_mqClient_subscriptionStorage_reapplyNextSubscriptions: Found non-empty "
                 "awaitingResponseBeforeP2PSent_p, appending it to awaitingResponse list");
    if (s->responseListTail_p) {
      s->responseListTail_p->next_p = older;
      // Without this back link, unlinking the record would take it for a list head.
      older->prev_p = s->responseListTail_p;
    } else {
      s->responseListHead_p = older;
    }
  }
  s->awaitingResponseBeforeP2PSent_p = s->responseListHead_p;
  s->responseListHead_p = s->responseListTail_p = nullptr;
}
