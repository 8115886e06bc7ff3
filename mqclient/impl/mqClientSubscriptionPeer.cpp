// Subscriptions that peer sessions make through the subscription protocol,
// kept in the source-topic routing table: their requests, and their removal
// when a peer goes away.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqClientInt.h"
#include "mqClientLog.h"
#include "mqClientSubscription.h"

// Adds or removes one peer subscription in the source routing table, where the peer's session
// pointer takes the callback's place and the flags take the user pointer's. The answer for the
// peer goes into the response code and text, apart from the return value: adding a duplicate
// returns OK but answers 400.
mqClient_returnCode_t _mqClient_subscriptionStorage_handlePeerTopicSub(
    _mqClient_subscriptionStorage_t *s, void *peerSession_p, const char *topic, size_t topicLen,
    bool add, uint32_t flags, bool subscriptionFilter, uint32_t *responseCode_p,
    const char **responseText_p, bool *forward_p, bool *routingMark_p) {
  static const char fn[] = "_mqClient_subscriptionStorage_handlePeerTopicSub";
  *responseCode_p = 200;
  *responseText_p = "OK";
  *forward_p = false;
  *routingMark_p = false;
  // Kept aside, since it makes an accepted add count as one to forward even when the table did not
  // ask for it.
  bool askedForward = (flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) != 0;
  // The flag concerns this request alone. Left in, it would become part of the stored user
  // pointer, and entries that differ only in it would no longer compare equal.
  flags &= ~MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM;
  if (subscriptionFilter && topicLen > 0 && topic[0] == '!') {
    // With a filter, "!a/b" is stored as the topic "a/b" with the exclusion flag set; without one,
    // the "!" stays part of the topic.
    topic++;
    topicLen--;
    flags |= _MQCLIENT_PEER_FLAG_EXCLUSION;
  }
  bool wildcard = false;
  char buf[_MQCLIENT_TOPIC_BUF_SIZE];
  if (_mqClient_validateTopic(topic, topicLen, fn, &wildcard) != MQCLIENT_OK) {
    *responseCode_p = 400;
    *responseText_p = "Topic Parse Error";
    return MQCLIENT_FAIL;
  }
  // The copy has no length check of its own and relies on the validation above to refuse topics
  // that do not fit buf. It is needed because topic comes with a length and the table functions
  // take a terminated string.
  memcpy(buf, topic, topicLen);
  buf[topicLen] = '\0';
  _mqClient_topicDispatchTable_t *table = &s->srcTopicRouting;
  // The flags travel inside the pointer value itself. It points at nothing and must not be
  // dereferenced or freed.
  void *user = (void *)(uintptr_t)flags;
  bool needed = false;
  int32_t code = 0;
  mqClient_returnCode_t rc;
  if (add) {
    rc = wildcard ? _mqClient_subscriptionStorage_addWildcardTopicDispatch(table, buf, topicLen, peerSession_p,
                                                                          user, &needed, &code)
                  : _mqClient_subscriptionStorage_addExactTopicDispatch(table, buf, peerSession_p, user,
                                                                       &needed, &code);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 wildcard ? "%s add wildCard %s, flags 0x%x to src topic routing, rc = %s"
                          : "%s add exact %s, flags 0x%x to src topic routing, rc = %s",
                 fn, buf, flags, _mqClient_returnCodeText(rc));
    if (rc != MQCLIENT_OK) {
      *responseCode_p = 400;
      if (code == MQCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT) {
        *responseText_p = "Subscription Attributes Conflict With Existing Subscription";
        code = MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT;
      } else {
        *responseText_p = "Not Enough Space";
      }
      return MQCLIENT_FAIL;
    }
    *routingMark_p = true;
    if (code == MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT) {
      *responseCode_p = 400;
      *responseText_p = "Subscription Already Exists";
    }
  } else {
    rc = wildcard ? _mqClient_subscriptionStorage_removeWildcardTopicDispatch(table, buf, topicLen, peerSession_p,
                                                                             user, &needed, &code)
                  : _mqClient_subscriptionStorage_removeExactTopicDispatch(table, buf, peerSession_p, user,
                                                                          &needed, &code);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 wildcard ? "%s remove wild %s from src topic routing, rc = %s"
                          : "%s remove exact %s from src topic routing, rc = %s",
                 fn, buf, _mqClient_returnCodeText(rc));
    // Removing something the peer does not hold is answered with 400, yet the call succeeds and
    // nothing is forwarded.
    if (code == MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND) {
      *responseCode_p = 400;
      *responseText_p = "Subscription Not Found";
      code = MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT;
    }
    rc = MQCLIENT_OK;
  }
  *forward_p = s->subEventCallback && code == 0 && (add ? (needed || askedForward) : needed);
  return rc;
}

namespace {

// The state of one removal run, passed down the recursion so that the exact and the wildcard walk
// add to the same counters.
struct RemoveAll {
  _mqClient_subscriptionStorage_t *s;
  _mqClient_topicDispatchTable_t *table;
  // Compared with callback_p of each node, which in this table holds a peer session.
  void *peer;
  // Only handed on as the first argument of the event callback.
  void *routingSession;
  uint32_t callbacks = 0;
  uint32_t subscriptions = 0;
};

// Removes the peer's node from one list. The unsubscribe is reported only
// when no neighbouring node of another peer carries the same flags: those
// peers still hold the same subscription.
uint32_t removeSessionFromList(RemoveAll &ra, _mqClient_topicCallback_t **head_pp, const char *topic) {
  uint32_t removed = 0;
  // The last node that was kept. Nodes already removed do not count as neighbours, so prev stays
  // put on a removal.
  _mqClient_topicCallback_t *prev = nullptr;
  // Points at the link leading to the current node, so removing the head needs no special case:
  // *head_pp is then updated directly.
  _mqClient_topicCallback_t **link = head_pp;
  while (*link) {
    _mqClient_topicCallback_t *cur = *link;
    if (cur->callback_p != ra.peer) {
      prev = cur;
      link = &cur->next_p;
      continue;
    }
    uint32_t flags = (uint32_t)(uintptr_t)cur->user_p;
    // Only the two adjacent nodes are looked at, so this relies on nodes with equal flags standing
    // side by side. For a list of peer A with flags 1, then B with 1 and B with 2, removing B
    // reports only the node with flags 2.
    bool shared = (prev && prev->user_p == cur->user_p) || (cur->next_p && cur->next_p->user_p == cur->user_p);
    if (ra.s->subEventCallback && !shared) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Invoking unsubcribe event callback, topic %s, flags 0x%x, user ptr '%p' for session '%s'",
                   topic, flags, ra.s->subEventUser_p, _mqClient_subscriptionStorage_sessionName(ra.s));
      ra.s->subEventCallback(ra.routingSession, 0, topic, flags, 0, 0, 0, ra.s->subEventUser_p);
    }
    *link = cur->next_p;
    // Freed only after the link has passed over it and the event, which uses its flags, has been
    // sent.
    free(cur);
    ra.table->callbacksFreed++;
    removed++;
  }
  return removed;
}

// Visits each exact topic and removes the peer from its list, dropping topics whose list becomes
// empty and finally the tree itself.
void removeExactForSession(RemoveAll &ra) {
  rax *tree = ra.table->exactDispatch_p;
  if (!tree) return;
  uint32_t before = ra.callbacks;
  raxCursor it;
  raxIteratorInit(&it, tree);
  raxSeek(&it, "^", nullptr, 0);
  char key[_MQCLIENT_TOPIC_BUF_SIZE + 1];
  while (raxIteratorNext(&it)) {
    size_t klen = it.key_len < sizeof key ? it.key_len : sizeof key - 1;
    // The copy gives the event callback a terminated topic and outlives the iterator's own key,
    // which changes with the next seek.
    memcpy(key, it.key, klen);
    key[klen] = '\0';
    auto *head = (_mqClient_topicCallback_t *)it.data;
    auto *oldHead = head;
    uint32_t removed = removeSessionFromList(ra, &head, key);
    // Nothing changed for this topic, so the iterator is still valid and can simply go on.
    if (!removed) continue;
    ra.callbacks += removed;
    // head is a local copy of the stored pointer, so a change must be written back. From A, B,
    // removing A stores B as the new head, removing B needs no write, and removing the only node
    // drops the key.
    if (!head) {
      raxRemove(tree, (const unsigned char *)key, klen, nullptr);
    } else if (head != oldHead &&
               !raxInsertOrReplace(tree, (const unsigned char *)key, klen, head, nullptr) && errno == ENOMEM) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Rax OOM while replacing an exactDispatch entry. Should not happen.");
    }
    // The tree may have changed under the cursor: continue after this key.
    raxSeek(&it, ">", (const unsigned char *)key, klen);
  }
  raxIteratorRelease(&it);
  // An empty tree is not kept; a null pointer stands for no exact topics.
  if (raxElementCount(tree) == 0) {
    raxFreeWithCallback(tree);
    ra.table->exactDispatch_p = nullptr;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_subscriptionStorage_removeExactForSession removed %u callbacks and %u subscriptions "
               "for session '%s'",
               ra.callbacks - before, 0u, _mqClient_subscriptionStorage_sessionName(ra.s));
}

// Declared ahead because the two functions call each other, one for a node and one for the
// children of that node.
uint32_t checkTopicDescForCallback(RemoveAll &ra, _mqClient_topicTreeDesc_t *d, const char *text);

// The children of one level or prefix tree; emptied children are freed and
// unlinked. Returns the callbacks removed below.
uint32_t checkWildcardTopicTreeForCallback(RemoveAll &ra, rax **tree_pp, const char *text, bool prefix) {
  uint32_t removed = 0;
  raxCursor it;
  raxIteratorInit(&it, *tree_pp);
  raxSeek(&it, "^", nullptr, 0);
  char key[_MQCLIENT_TOPIC_BUF_SIZE + 1];
  char child[2 * _MQCLIENT_TOPIC_BUF_SIZE + 4];
  while (raxIteratorNext(&it)) {
    size_t klen = it.key_len < sizeof key ? it.key_len : sizeof key - 1;
    memcpy(key, it.key, klen);
    key[klen] = '\0';  // the stored key already ends in NUL
    auto *d = (_mqClient_topicTreeDesc_t *)it.data;
    // Rebuilds the topic text for events and logs: below "a", the key "b" gives "a/b" in the level
    // tree and "a/b*" in the prefix tree. The tree itself is searched with key, so this text does
    // not affect what is removed.
    snprintf(child, sizeof child, "%s%s%s%s", text, text[0] ? "/" : "", key, prefix ? "*" : "");
    if (!d) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                   "NULL tree data for wildcard substring %s in "
                   "_mqClient_subscriptionStorage_checkWildcardTopicTreeForCallback",
                   child);
      continue;
    }
    uint32_t n = checkTopicDescForCallback(ra, d, child);
    // Without a removal below, neither this tree nor the child's count has changed.
    if (!n) continue;
    removed += n;
    // A count of 0 means no callback is left at this child or below it, so it can be freed whole.
    // The seek afterwards is needed because the removal invalidates the iterator; a child that is
    // still in use leaves the tree as it was.
    if (d->usageCount == 0) {
      raxRemove(*tree_pp, (const unsigned char *)key, klen, nullptr);
      free(d);
      ra.table->descsFreed++;
      ra.subscriptions++;
      raxSeek(&it, ">", (const unsigned char *)key, klen);
    }
  }
  raxIteratorRelease(&it);
  if (raxElementCount(*tree_pp) == 0) {
    raxFreeWithCallback(*tree_pp);
    *tree_pp = nullptr;
  }
  return removed;
}

// Removes the peer below d (d included), lowering usage counts by the
// callbacks removed; the caller frees d when its count reaches 0.
uint32_t checkTopicDescForCallback(RemoveAll &ra, _mqClient_topicTreeDesc_t *d, const char *text) {
  if (!d) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "NULL descriptor pointer in _mqClient_subscriptionStorage_checkTopicDescForCallback");
    return 0;
  }
  char sub[2 * _MQCLIENT_TOPIC_BUF_SIZE + 4];
  // Callbacks for the topic that ends at this node; the list after it holds those whose last level
  // is ">".
  uint32_t removed = removeSessionFromList(ra, &d->endList_p, text);
  snprintf(sub, sizeof sub, "%s%s", text, text[0] ? "/>" : ">");
  removed += removeSessionFromList(ra, &d->gtList_p, sub);
  if (d->starTreeDesc_p) {
    snprintf(sub, sizeof sub, "%s%s", text, text[0] ? "/*" : "*");
    uint32_t n = checkTopicDescForCallback(ra, d->starTreeDesc_p, sub);
    // The star child hangs directly off d and not in a tree, so it is freed here by the same rule
    // as the tree children.
    if (n && d->starTreeDesc_p->usageCount == 0) {
      free(d->starTreeDesc_p);
      d->starTreeDesc_p = nullptr;
      ra.table->descsFreed++;
      ra.subscriptions++;
    }
    removed += n;
  }
  if (d->levelTree_p) removed += checkWildcardTopicTreeForCallback(ra, &d->levelTree_p, text, false);
  if (d->prefixTree_p) removed += checkWildcardTopicTreeForCallback(ra, &d->prefixTree_p, text, true);
  // The count covers d and all that lies below it: with 5 and the peer removed once here and twice
  // further down, 2 remain. It is held at 0 so that the unsigned value cannot wrap round.
  d->usageCount = d->usageCount > removed ? d->usageCount - removed : 0;
  return removed;
}

}  // namespace

// Drops what one peer subscribed to, the exact topics first and then the wildcards from the root
// down. The event callback is called along the way for subscriptions that no neighbouring entry
// shares.
mqClient_returnCode_t _mqClient_subscriptionStorage_removeAllForSession(
    _mqClient_subscriptionStorage_t *s, void *peerSession_p, bool lastSession, void *opaqueRoutingSession) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Removing source routing subscriptions for session '%s', last session = %d",
               _mqClient_subscriptionStorage_sessionName(s), lastSession ? 1 : 0);
  // With no other peer to keep entries for and nobody to report them to, the whole table can go at
  // once.
  if (lastSession && !s->subEventCallback) {
    _mqClient_subscriptionStorage_freeDispatchTable(&s->srcTopicRouting);
    return MQCLIENT_OK;
  }
  RemoveAll ra{s, &s->srcTopicRouting, peerSession_p, opaqueRoutingSession};
  removeExactForSession(ra);
  uint32_t before = ra.callbacks;
  // The root is a member of the table, so it is not freed even when its count reaches 0. The empty
  // text makes its children's topics start without a slash.
  ra.callbacks += checkTopicDescForCallback(ra, &ra.table->root, "");
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_subscriptionStorage_removeWildcardForSession removed %u callbacks and %u subscriptions "
               "for session '%s'",
               ra.callbacks - before, ra.subscriptions, _mqClient_subscriptionStorage_sessionName(s));
  return MQCLIENT_OK;
}
