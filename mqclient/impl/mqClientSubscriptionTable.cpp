// The topic dispatch tables: callback lists for exact topics, the tree of
// level descriptors for wildcard topics, matching a topic into the
// per-thread match array, and freeing a table. The encoding is described
// in mqClientSubscription.h.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqClientInt.h"
#include "mqClientLog.h"
#include "mqClientSubscription.h"

// Stores topic subscriptions and finds the callbacks or peer sessions that a published topic
// matches. Exact topics map straight to a callback list in a radix tree, while wildcard topics
// follow a path of level descriptors from table->root, with a usage count on each. A lookup resets
// the match array, runs the exact and then the wildcard search through table->collect, and for
// routing tables may thin out the peers at the end. The add and remove functions tell the caller
// through requestNeeded_p whether a topic gained its first or lost its last callback.
mqClient_returnCode_t _mqClient_topicMatchArray_grow(_mqClient_topicMatchArray_t *match_p) {
  if (match_p->numMatches > match_p->capacity) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Number of topic matches %d exceeds current limit of %d",
                       (int)match_p->numMatches, (int)match_p->capacity);
    return MQCLIENT_FAIL;
  }
  // Doubling keeps the number of reallocations low, and an array that was never used or has been
  // freed starts at the initial size.
  uint32_t newCap = match_p->capacity ? match_p->capacity * 2 : _MQCLIENT_TOPIC_MATCH_INITIAL;
  // The result goes into a separate variable because a failed realloc leaves the old block
  // allocated; matches_p and capacity then still describe it.
  void *grown = realloc(match_p->matches_p, sizeof(_mqClient_topicMatch_t) * newCap);
  if (!grown) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory to change topic match array size from %d to %d "
                       "entries",
                       (int)match_p->capacity, (int)newCap);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Changed topic match array size from %d to %d entries",
               (int)match_p->capacity, (int)newCap);
  match_p->matches_p = (_mqClient_topicMatch_t *)grown;
  match_p->capacity = newCap;
  return MQCLIENT_OK;
}

void _mqClient_topicMatchArray_free(_mqClient_topicMatchArray_t *match_p) {
  free(match_p->matches_p);
  match_p->matches_p = nullptr;
  match_p->capacity = 0;
  match_p->numMatches = 0;
  match_p->flags = 0;
}

// Appends one match and grows the array first when it is full. On failure the earlier entries stay
// in place and numMatches is unchanged.
static mqClient_returnCode_t matchAppend(_mqClient_topicMatchArray_t *match_p, void *cb, void *user) {
  if (match_p->numMatches >= match_p->capacity &&
      _mqClient_topicMatchArray_grow(match_p) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  match_p->matches_p[match_p->numMatches].callback_p = cb;
  match_p->matches_p[match_p->numMatches].user_p = user;
  match_p->numMatches++;
  return MQCLIENT_OK;
}

// The collect function of a non-routing table. A node without a callback adds no entry and only
// raises the deliver-to-session flag. Entries are not merged, so a callback that sits under both
// an exact and a matching wildcard topic is listed twice.
mqClient_returnCode_t _mqClient_subscriptionStorage_collectCallbacks(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p,
    _mqClient_topicCallback_t *list_p) {
  for (_mqClient_topicCallback_t *n = list_p; n; n = n->next_p) {
    if (!n->callback_p) {
      match_p->flags |= _MQCLIENT_TOPICMATCH_DELIVER_TO_SESSION;
      continue;
    }
    if (matchAppend(match_p, n->callback_p, n->user_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

// The collect function of a routing table, where callback_p holds a peer session and user_p holds
// flag bits instead of a pointer. A peer ends up in the array once, however many of its
// subscriptions match.
mqClient_returnCode_t _mqClient_subscriptionStorage_collectPeerSessions(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p,
    _mqClient_topicCallback_t *list_p) {
  const _mqClient_subscriptionSessionOps_t &ops = _mqClient_subscriptionSessionOps_g;
  for (_mqClient_topicCallback_t *n = list_p; n; n = n->next_p) {
    void *peer = n->callback_p;
    if (!peer) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Null session pointer found in source routing callback list");
      continue;
    }
    // Peers that are not established are passed over before their flags are read, so they cannot
    // trigger the exclusion step either.
    if (ops.peerEstablished && !ops.peerEstablished(peer)) continue;
    uintptr_t flags = (uintptr_t)n->user_p;
    if (flags & _MQCLIENT_PEER_FLAG_EXCLUSION) match_p->flags |= _MQCLIENT_TOPICMATCH_EXCLUSION;
    bool merged = false;
    // Flags of repeated matches are combined: a peer found first with 0x1 and then with 0x2 keeps
    // one entry with 0x3. An exclusion flag on any one matching subscription therefore holds for
    // the peer as a whole.
    for (uint32_t k = 0; k < match_p->numMatches; k++) {
      if (match_p->matches_p[k].callback_p == peer) {
        match_p->matches_p[k].user_p = (void *)((uintptr_t)match_p->matches_p[k].user_p | flags);
        merged = true;
        break;
      }
    }
    if (!merged && matchAppend(match_p, peer, (void *)flags) != MQCLIENT_OK) return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

// Overwrites the table without freeing anything, so it must not be run on one that still holds
// subscriptions. The collect function chosen here fixes how the lookups read callback_p and user_p
// for the life of the table.
void _mqClient_topicDispatchTable_init(_mqClient_topicDispatchTable_t *table, bool routing) {
  memset(table, 0, sizeof *table);
  table->routing = routing ? 1 : 0;
  table->collect = routing ? _mqClient_subscriptionStorage_collectPeerSessions
                           : _mqClient_subscriptionStorage_collectCallbacks;
}

// Recognizes the two internal callbacks by address; nodes holding them get ownCallback 0.
static bool isFanOut(void *cb) {
  return cb == (void *)_mqClient_subscriptionStorage_sharedRxCallback ||
         cb == (void *)_mqClient_subscriptionStorage_noExportRxCallback;
}

// Inserts {cb, user} at its ascending place in *head_pp.
static mqClient_returnCode_t addCallbackToList(_mqClient_topicDispatchTable_t *table,
                                               _mqClient_topicCallback_t **head_pp,
                                               const char *topic, void *cb, void *user,
                                               int32_t *code_p) {
  // link addresses the pointer that leads to cur, so after the loop it is the place to insert, be
  // it the head, the middle or the end.
  _mqClient_topicCallback_t **link = head_pp;
  for (_mqClient_topicCallback_t *cur = *link; cur; link = &cur->next_p, cur = *link) {
    if (cur->callback_p == cb) {
      if (cur->user_p == user) {
        *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT;
        return MQCLIENT_OK;
      }
      // A routing table allows one node per peer, so the same peer with other flags is a conflict.
      // In other tables the same callback may be stored again with a different user pointer.
      if (table->routing) {
        *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT;
        return MQCLIENT_FAIL;
      }
    }
    // The test is strict, so nodes with an equal callback are passed before stopping. Adding 0x20
    // with a new user pointer to 0x10, 0x20, 0x30 puts it after the existing 0x20, once that node
    // has been checked for a duplicate.
    if ((uintptr_t)cur->callback_p > (uintptr_t)cb) break;
  }
  _mqClient_topicCallback_t *node = (_mqClient_topicCallback_t *)malloc(sizeof *node);
  if (!node) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                       "Could not allocate another callback block topic '%s' in "
                       "_mqClient_subscriptionStorage_addCallbackToList",
                       topic);
    return MQCLIENT_FAIL;
  }
  node->callback_p = cb;
  node->user_p = user;
  node->ownCallback = isFanOut(cb) ? 0 : 1;
  node->next_p = *link;
  *link = node;
  table->callbacksAdded++;
  return MQCLIENT_OK;
}

// Unlinks and frees the node of cb (and user, unless a routing table).
static bool removeCallbackFromList(_mqClient_topicDispatchTable_t *table,
                                   _mqClient_topicCallback_t **head_pp, void *cb, void *user) {
  _mqClient_topicCallback_t **link = head_pp;
  for (_mqClient_topicCallback_t *cur = *link; cur; link = &cur->next_p, cur = *link) {
    // In a routing table the peer alone identifies the node, so the stored flags need not be known
    // to remove it.
    if (cur->callback_p == cb && (table->routing || cur->user_p == user)) {
      *link = cur->next_p;
      free(cur);
      table->callbacksFreed++;
      return true;
    }
    // The ascending order shows that cb cannot follow, which ends the search early.
    if ((uintptr_t)cur->callback_p > (uintptr_t)cb) break;
  }
  return false;
}

// Returns the number of nodes freed, which the callers add to callbacksFreed.
static uint32_t freeCallbackList(_mqClient_topicCallback_t *n) {
  uint32_t count = 0;
  while (n) {
    _mqClient_topicCallback_t *next = n->next_p;
    free(n);
    n = next;
    count++;
  }
  return count;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_addExactTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, void *callback_p, void *user_p,
    bool *requestNeeded_p, int32_t *code_p) {
  *code_p = 0;
  // The terminating NUL is part of the key. Lookup and removal build their keys the same way; a
  // key without it would not be found.
  size_t keyLen = strlen(topic) + 1;
  _mqClient_topicCallback_t *head = nullptr;
  if (table->exactDispatch_p) {
    void *v = raxLookup(table->exactDispatch_p, _mqClient_raxKey(topic), keyLen);
    if (v != raxNotFound) head = (_mqClient_topicCallback_t *)v;
  }
  *requestNeeded_p = head == nullptr;
  // The tree stores only the head pointer of a list. A node placed behind the head leaves that
  // pointer valid, so the tree is written only when the head changed.
  _mqClient_topicCallback_t *oldHead = head;
  mqClient_returnCode_t rc = addCallbackToList(table, &head, topic, callback_p, user_p, code_p);
  if (rc != MQCLIENT_OK || *code_p != 0) return rc;
  if (head != oldHead) {
    if (!table->exactDispatch_p) table->exactDispatch_p = raxCreate();
    // A zero result counts as failure only together with ENOMEM, because zero is also returned
    // when an existing value was replaced.
    if (!table->exactDispatch_p ||
        (!raxInsertOrReplace(table->exactDispatch_p, _mqClient_raxKey(topic), keyLen, head, nullptr) &&
         errno == ENOMEM)) {
      // Only a new topic can fail here (a known one has its value slot);
      // take the node back so the table is as it was.
      removeCallbackFromList(table, &head, callback_p, user_p);
      // Both counters are taken back, since the add and the removal that undoes it should leave no
      // trace in the statistics.
      table->callbacksAdded--;
      table->callbacksFreed--;
      // An empty tree is dropped, so a non-null exactDispatch_p stands for at least one exact
      // topic.
      if (table->exactDispatch_p && raxElementCount(table->exactDispatch_p) == 0) {
        raxFreeWithCallback(table->exactDispatch_p);
        table->exactDispatch_p = nullptr;
      }
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not insert into topic tree in "
                         "_mqClient_subscriptionStorage_addExactTopicDispatch");
      return MQCLIENT_FAIL;
    }
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_removeExactTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, void *callback_p, void *user_p,
    bool *requestNeeded_p, int32_t *code_p) {
  *requestNeeded_p = false;
  *code_p = 0;
  size_t keyLen = strlen(topic) + 1;
  // A missing tree is treated like a missing topic, so the code below handles both as not found.
  void *v = table->exactDispatch_p ? raxLookup(table->exactDispatch_p, _mqClient_raxKey(topic), keyLen)
                                   : raxNotFound;
  if (v == raxNotFound) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Exact topic '%s' not found in tree in "
                 "_mqClient_subscriptionStorage_removeExactTopicDispatch",
                 topic);
    *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    return MQCLIENT_OK;
  }
  _mqClient_topicCallback_t *head = (_mqClient_topicCallback_t *)v;
  _mqClient_topicCallback_t *oldHead = head;
  if (!removeCallbackFromList(table, &head, callback_p, user_p)) {
    *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    return MQCLIENT_OK;
  }
  // The last callback is gone, so the topic's key must go too: its value still points to the node
  // just freed. If only the head was removed, the same stale pointer is replaced further down.
  if (!head) {
    raxRemove(table->exactDispatch_p, _mqClient_raxKey(topic), keyLen, nullptr);
    if (raxElementCount(table->exactDispatch_p) == 0) {
      raxFreeWithCallback(table->exactDispatch_p);
      table->exactDispatch_p = nullptr;
    }
    *requestNeeded_p = true;
  } else if (head != oldHead) {
    // The key exists with a value slot, so replacing cannot allocate.
    if (!raxInsertOrReplace(table->exactDispatch_p, _mqClient_raxKey(topic), keyLen, head, nullptr) &&
        errno == ENOMEM) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not insert into topic tree in "
                         "_mqClient_subscriptionStorage_addExactTopicDispatch");
      return MQCLIENT_FAIL;
    }
  }
  return MQCLIENT_OK;
}

// One step of a wildcard subscription's path: the descriptor and how its
// parent reaches it, with the level text inside the topic.
enum { kViaRoot = 0, kViaLevel = 1, kViaPrefix = 2, kViaStar = 3 };
// The text is kept as a position in the topic, not as a copy, so a path is usable only while that
// topic string lives. For a prefix level the length leaves out the star.
struct WildcardStep {
  _mqClient_topicTreeDesc_t *desc;
  int via;
  size_t textStart;
  size_t textLen;
};

// Declared ahead because freeing a descriptor and freeing a tree of descriptors call each other,
// one level deeper each time.
static void freeTopicDesc(_mqClient_topicDispatchTable_t *table, _mqClient_topicTreeDesc_t *d,
                          const char *topicText);

// Frees the descriptors first and the tree after the walk. The tree holds only pointers to them,
// so iteration does not depend on the freed memory. The keys were stored with their NUL, which
// lets them be logged as strings.
static void freeTopicDescTree(_mqClient_topicDispatchTable_t *table, rax *tree, bool prefix) {
  raxCursor it;
  raxIteratorInit(&it, tree);
  raxSeek(&it, "^", nullptr, 0);
  while (raxIteratorNext(&it)) {
    if (!it.data) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                   prefix ? "NULL tree data for wildcard substring %s" : "NULL tree data for topic %s",
                   (const char *)it.key);
      continue;
    }
    freeTopicDesc(table, (_mqClient_topicTreeDesc_t *)it.data, (const char *)it.key);
  }
  raxIteratorRelease(&it);
  raxFreeWithCallback(tree);
}

// Frees a descriptor with everything below it (not the root record).
static void freeTopicDescContents(_mqClient_topicDispatchTable_t *table,
                                  _mqClient_topicTreeDesc_t *d) {
  table->callbacksFreed += freeCallbackList(d->endList_p);
  table->callbacksFreed += freeCallbackList(d->gtList_p);
  if (d->starTreeDesc_p) freeTopicDesc(table, d->starTreeDesc_p, "*");
  if (d->levelTree_p) freeTopicDescTree(table, d->levelTree_p, false);
  if (d->prefixTree_p) freeTopicDescTree(table, d->prefixTree_p, true);
  // The pointers are cleared because the root is part of the table and outlives this call; it must
  // read as empty afterwards.
  d->endList_p = d->gtList_p = nullptr;
  d->starTreeDesc_p = nullptr;
  d->levelTree_p = d->prefixTree_p = nullptr;
}

static void freeTopicDesc(_mqClient_topicDispatchTable_t *table, _mqClient_topicTreeDesc_t *d,
                          const char *topicText) {
  freeTopicDescContents(table, d);
  free(d);
  table->descsFreed++;
}

// Key of a level text: the bytes with a NUL after them.
static size_t levelKey(char *buf, const char *text, size_t len) {
  memcpy(buf, text, len);
  buf[len] = '\0';
  return len + 1;
}

// Lowers the usage count of every descriptor on the path, deepest first,
// freeing and unlinking those no subscription uses any more. The root is
// lowered too (it counts the wildcard subscriptions) but never freed.
static mqClient_returnCode_t releaseWildcardPath(_mqClient_topicDispatchTable_t *table,
                                                 const char *topic, WildcardStep *path,
                                                 int depth) {
  mqClient_returnCode_t rc = MQCLIENT_OK;
  char key[_MQCLIENT_TOPIC_BUF_SIZE + 1];
  // Going from the deepest step up keeps the parent alive while its child is being unlinked. depth
  // covers just the steps whose counts were raised, so this also undoes a walk that stopped
  // halfway.
  for (int d = depth; d >= 1; d--) {
    _mqClient_topicTreeDesc_t *desc = path[d].desc;
    _mqClient_topicTreeDesc_t *parent = path[d - 1].desc;
    // A count that is already zero is logged and not lowered, since it would wrap around; the
    // descriptor is then unlinked and freed as if it had just reached zero.
    if (desc->usageCount == 0) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Bad usage count of %d for topic %s at level %d during remove",
                   (int)desc->usageCount, topic, d);
    } else if (--desc->usageCount != 0) {
      continue;
    }
    size_t klen = levelKey(key, topic + path[d].textStart, path[d].textLen);
    switch (path[d].via) {
      case kViaLevel:
        if (!parent->levelTree_p || !raxRemove(parent->levelTree_p, _mqClient_raxKey(key), klen, nullptr)) {
          MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                       "Tree delete did not work for topic '%s' at level %d during remove", topic, d);
        } else if (raxElementCount(parent->levelTree_p) == 0) {
          raxFreeWithCallback(parent->levelTree_p);
          parent->levelTree_p = nullptr;
        }
        break;
      case kViaPrefix:
        if (!parent->prefixTree_p || !raxRemove(parent->prefixTree_p, _mqClient_raxKey(key), klen, nullptr)) {
          MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                       "Tree prefix delete did not work for topic '%s' at level %d during remove",
                       topic, d);
        } else if (raxElementCount(parent->prefixTree_p) == 0) {
          raxFreeWithCallback(parent->prefixTree_p);
          parent->prefixTree_p = nullptr;
        }
        break;
      case kViaStar:
        parent->starTreeDesc_p = nullptr;
        break;
      default:
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Bad transition type of %d for topic %s at level %d during remove",
                     path[d].via, topic, d);
        rc = MQCLIENT_FAIL;
        // Without a known link the descriptor cannot be taken from its parent, so it is not freed;
        // the parent could otherwise keep a dangling pointer.
        continue;
    }
    freeTopicDesc(table, desc, topic);
  }
  if (table->root.usageCount) table->root.usageCount--;
  return rc;
}

// Walks a wildcard subscription from the root. With create, missing
// descriptors are made and every count on the path is raised (the path is
// recorded either way). *target_pp: the list the subscription's callbacks
// live in; NULL when (without create) a descriptor is missing.
static mqClient_returnCode_t walkWildcardPath(_mqClient_topicDispatchTable_t *table,
                                              const char *topic, size_t len, bool create,
                                              WildcardStep *path, int *depth_p,
                                              _mqClient_topicCallback_t ***target_pp) {
  static const char fn[] = "_mqClient_subscriptionStorage_addWildcardTopicDispatch";
  char key[_MQCLIENT_TOPIC_BUF_SIZE + 1];
  int depth = 0;
  // The root is step 0 and stays outside depth, so depth is the number of descriptors below it.
  path[0] = {&table->root, kViaRoot, 0, 0};
  if (create) table->root.usageCount++;
  *target_pp = nullptr;
  *depth_p = 0;
  _mqClient_topicTreeDesc_t *cur = &table->root;
  size_t levelStart = 0;
  for (size_t i = 0; i <= len; i++) {
    // ">" is special only as the sole character of the last level, and it makes no descriptor of
    // its own. For "a/>" the list is gtList_p of the descriptor for "a".
    if (i < len && topic[i] == '>' && i == len - 1 && i == levelStart) {
      *target_pp = &cur->gtList_p;
      return MQCLIENT_OK;
    }
    if (i < len && topic[i] != '/') continue;
    size_t llen = i - levelStart;
    bool star = llen > 0 && topic[i - 1] == '*';
    size_t textLen = star ? llen - 1 : llen;
    int via = star ? (textLen ? kViaPrefix : kViaStar) : kViaLevel;
    _mqClient_topicTreeDesc_t *next = nullptr;
    if (via == kViaStar) {
      next = cur->starTreeDesc_p;
      if (next == (_mqClient_topicTreeDesc_t *)raxNotFound) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                           "raxNotFound was stored in a starTreeDesc_p, this should never happen. ");
        return MQCLIENT_FAIL;
      }
    } else {
      rax *tree = via == kViaLevel ? cur->levelTree_p : cur->prefixTree_p;
      size_t klen = levelKey(key, topic + levelStart, textLen);
      if (tree) {
        void *v = raxLookup(tree, _mqClient_raxKey(key), klen);
        if (v != raxNotFound && !v) {
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                             "There was a NULL tree descriptor retrieved in %s. Absolutely should "
                             "not happen.",
                             fn);
          return MQCLIENT_FAIL;
        }
        if (v != raxNotFound) next = (_mqClient_topicTreeDesc_t *)v;
      }
    }
    if (!next) {
      // Without create, a missing step is a normal outcome: the call succeeds and *target_pp stays
      // null, which tells the caller that the topic is not stored.
      if (!create) return MQCLIENT_OK;
      next = (_mqClient_topicTreeDesc_t *)calloc(1, sizeof *next);
      if (!next) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                           "Could not allocate another tree descriptor in %s", fn);
        return MQCLIENT_FAIL;
      }
      if (via == kViaStar) {
        cur->starTreeDesc_p = next;
      } else {
        rax **tree_pp = via == kViaLevel ? &cur->levelTree_p : &cur->prefixTree_p;
        size_t klen = levelKey(key, topic + levelStart, textLen);
        if (!*tree_pp) *tree_pp = raxCreate();
        // The lookup above did not find this key, so here a zero result is a failure whatever
        // errno says.
        if (!*tree_pp || !raxInsertOrReplace(*tree_pp, _mqClient_raxKey(key), klen, next, nullptr)) {
          // The new descriptor is not yet on the path or in descsAdded, so it is freed here and
          // the caller's release never sees it. A tree created just for it goes as well.
          free(next);
          if (*tree_pp && raxElementCount(*tree_pp) == 0) {
            raxFreeWithCallback(*tree_pp);
            *tree_pp = nullptr;
          }
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                             "OOM during rax insert in %s", fn);
          return MQCLIENT_FAIL;
        }
      }
      table->descsAdded++;
    }
    // Raised for existing and new descriptors alike, so the count is the number of stored
    // callbacks whose path passes through.
    if (create) next->usageCount++;
    path[++depth] = {next, via, levelStart, textLen};
    *depth_p = depth;
    cur = next;
    levelStart = i + 1;
  }
  *target_pp = &cur->endList_p;
  return MQCLIENT_OK;
}

// Levels in a topic of at most 250 characters, plus the root.
#define _MQCLIENT_WILDCARD_MAX_PATH (_MQCLIENT_MAX_TOPIC_LEN / 2 + 3)

mqClient_returnCode_t _mqClient_subscriptionStorage_addWildcardTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, size_t topicLen, void *callback_p,
    void *user_p, bool *requestNeeded_p, int32_t *code_p) {
  *code_p = 0;
  *requestNeeded_p = false;
  // Removal caps the length in the same way, so both walk the same path for the same topic.
  if (topicLen > _MQCLIENT_MAX_TOPIC_LEN) topicLen = _MQCLIENT_MAX_TOPIC_LEN;
  WildcardStep path[_MQCLIENT_WILDCARD_MAX_PATH];
  int depth = 0;
  _mqClient_topicCallback_t **target = nullptr;
  mqClient_returnCode_t rc = walkWildcardPath(table, topic, topicLen, true, path, &depth, &target);
  if (rc == MQCLIENT_OK) {
    *requestNeeded_p = *target == nullptr;
    rc = addCallbackToList(table, target, topic, callback_p, user_p, code_p);
    // Counts stand for stored callbacks: a duplicate or refused add gives
    // back the counts the walk raised.
    if (rc == MQCLIENT_OK && *code_p == 0) return MQCLIENT_OK;
    *requestNeeded_p = false;
  }
  // Also reached when the walk itself failed. The root was raised before the first step, so it has
  // to be lowered even if depth is 0.
  releaseWildcardPath(table, topic, path, depth);
  return rc;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_removeWildcardTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, size_t topicLen, void *callback_p,
    void *user_p, bool *requestNeeded_p, int32_t *code_p) {
  *requestNeeded_p = false;
  *code_p = 0;
  if (topicLen > _MQCLIENT_MAX_TOPIC_LEN) topicLen = _MQCLIENT_MAX_TOPIC_LEN;
  WildcardStep path[_MQCLIENT_WILDCARD_MAX_PATH];
  int depth = 0;
  _mqClient_topicCallback_t **target = nullptr;
  // This walk raises no counts, so returning early on a missing topic or callback leaves nothing
  // to undo.
  if (walkWildcardPath(table, topic, topicLen, false, path, &depth, &target) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  if (!target) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Wildcard topic '%s' not found in tree during remove", topic);
    *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    return MQCLIENT_OK;
  }
  if (!removeCallbackFromList(table, target, callback_p, user_p)) {
    *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Wildcard topic '%s' callback ('%p', user pointer '%p') not found in tree during "
                 "remove",
                 topic, callback_p, user_p);
    return MQCLIENT_OK;
  }
  *requestNeeded_p = *target == nullptr;
  // This must come last: it may free the descriptor that holds the list, and target would then
  // point into freed memory.
  return releaseWildcardPath(table, topic, path, depth);
}

// A set of descriptors reached by the levels so far.
struct DescSet {
  _mqClient_topicTreeDesc_t *items[_MQCLIENT_WILDCARD_MAX_STATES];
  uint32_t count = 0;
};

static bool descSetAdd(DescSet &set, _mqClient_topicTreeDesc_t *d, const char *topic, size_t len) {
  if (set.count == _MQCLIENT_WILDCARD_MAX_STATES) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Too many states for topic '%.*s' in "
                       "_mqClient_subscriptionStorage_lookupWildcardTopic",
                       (int)len, topic);
    return false;
  }
  set.items[set.count++] = d;
  return true;
}

static _mqClient_topicTreeDesc_t *treeChild(rax *tree, const char *key, size_t klen) {
  if (!tree) return nullptr;
  void *v = raxLookup(tree, _mqClient_raxKey(key), klen);
  return v == raxNotFound ? nullptr : (_mqClient_topicTreeDesc_t *)v;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_lookupWildcardTopic(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p, const char *topic,
    size_t topicLen) {
  DescSet sets[2];
  DescSet *cur = &sets[0], *next = &sets[1];
  cur->items[cur->count++] = &table->root;
  char level[_MQCLIENT_TOPIC_BUF_SIZE + 1];
  size_t llen = 0;
  bool tooLong = false;  // no subscription level can be that long
  // A peer's root ">" must not pull in another client's P2P inbox traffic.
  bool skipRootGt = table->routing && topicLen >= 5 && memcmp(topic, "#P2P/", 5) == 0;
  // Descriptors exist for longer topics too, so a null list is normal and counts as success.
  auto collect = [&](_mqClient_topicTreeDesc_t *d, _mqClient_topicCallback_t *list) {
    if (!list || (skipRootGt && d == &table->root && list == d->gtList_p)) return MQCLIENT_OK;
    return table->collect(table, match_p, list);
  };
  for (size_t i = 0; i < topicLen; i++) {
    char c = topic[i];
    if (c != '/') {
      if (llen < _MQCLIENT_MAX_TOPIC_LEN)
        level[llen++] = c;
      else
        tooLong = true;
      if (tooLong) continue;
      level[llen] = '\0';
      // The level text so far is tried after every character: "abc" looks up "a", "ab" and "abc".
      // A prefix subscription therefore also matches a level that equals its prefix, with nothing
      // left for the star.
      for (uint32_t k = 0; k < cur->count; k++) {
        _mqClient_topicTreeDesc_t *hit = treeChild(cur->items[k]->prefixTree_p, level, llen + 1);
        if (hit && !descSetAdd(*next, hit, topic, topicLen)) return MQCLIENT_FAIL;
      }
      continue;
    }
    level[llen] = '\0';
    for (uint32_t k = 0; k < cur->count; k++) {
      _mqClient_topicTreeDesc_t *d = cur->items[k];
      // For an overlong level the buffer holds just its beginning, which could hit a shorter level
      // by mistake, so the text lookup is skipped. A star or ">" still matches such a level.
      _mqClient_topicTreeDesc_t *child = tooLong ? nullptr : treeChild(d->levelTree_p, level, llen + 1);
      if (child && !descSetAdd(*next, child, topic, topicLen)) return MQCLIENT_FAIL;
      // A slash or the end of the topic proves that one more level follows d, which is what ">"
      // requires. "a/>" therefore matches "a/b" but not "a", where the descriptor for "a" is
      // reached only as a child.
      if (collect(d, d->gtList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
      if (d->starTreeDesc_p && !descSetAdd(*next, d->starTreeDesc_p, topic, topicLen))
        return MQCLIENT_FAIL;
    }
    DescSet *t = cur;
    cur = next;
    next = t;
    // The old set has to be emptied before the next character, because prefix hits are added to it
    // while the level is still being read.
    next->count = 0;
    llen = 0;
    tooLong = false;
    // No path can match any longer. What ">" lists have contributed up to here remains a valid
    // result.
    if (cur->count == 0) return MQCLIENT_OK;
  }
  level[llen] = '\0';
  // The last level has no slash after it, so its children are not put into a set; their endList_p
  // is collected directly, since the topic ends there.
  for (uint32_t k = 0; k < cur->count; k++) {
    _mqClient_topicTreeDesc_t *d = cur->items[k];
    _mqClient_topicTreeDesc_t *child = tooLong ? nullptr : treeChild(d->levelTree_p, level, llen + 1);
    if (child && collect(child, child->endList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
    if (collect(d, d->gtList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
    if (d->starTreeDesc_p && collect(d->starTreeDesc_p, d->starTreeDesc_p->endList_p) != MQCLIENT_OK)
      return MQCLIENT_FAIL;
  }
  // next now holds the prefix hits of the last level, gathered while its characters were read.
  for (uint32_t k = 0; k < next->count; k++)
    if (collect(next->items[k], next->items[k]->endList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
  return MQCLIENT_OK;
}

// Deliver-to-one and exclusion in the routing table: excluded peers drop
// out; with deliver-to-one every peer that asked for all such messages
// stays and exactly one other is added last, the lowest priority byte
// first, then the one chosen longest ago.
static void selectPeers(_mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p,
                        bool deliverToOne) {
  const _mqClient_subscriptionSessionOps_t &ops = _mqClient_subscriptionSessionOps_g;
  // Raised on each call, so a later choice gets a higher stamp than an earlier one.
  table->selectionCounter++;
  uint32_t out = 0;
  bool haveBest = false;
  _mqClient_topicMatch_t best{};
  uint8_t bestPrio = 0;
  uint64_t bestLast = 0;
  for (uint32_t k = 0; k < match_p->numMatches; k++) {
    _mqClient_topicMatch_t e = match_p->matches_p[k];
    uintptr_t flags = (uintptr_t)e.user_p;
    if (flags & _MQCLIENT_PEER_FLAG_EXCLUSION) continue;
    if (!deliverToOne || (flags & _MQCLIENT_PEER_FLAG_RECEIVE_ALL_DTO)) {
      // Compacts in place: out never exceeds k, so no entry is overwritten before it has been
      // read.
      match_p->matches_p[out++] = e;
      continue;
    }
    uint8_t prio = ops.peerPriority ? ops.peerPriority(e.callback_p) : 1;
    uint64_t *lastp = ops.peerLastSelected ? ops.peerLastSelected(e.callback_p) : nullptr;
    uint64_t last = lastp ? *lastp : 0;
    // With priorities 2, 1, 1 and last stamps 0, 7, 4 the second peer replaces the first and the
    // third replaces the second. If the third is then stamped 9, the next call takes the second,
    // as 7 is below 9. On a full tie the earlier entry stays.
    if (!haveBest || prio < bestPrio || (prio == bestPrio && last < bestLast)) {
      haveBest = true;
      best = e;
      bestPrio = prio;
      bestLast = last;
    }
  }
  if (haveBest) {
    // There is room for this entry, because the chosen peer was left out when the others were
    // copied down.
    match_p->matches_p[out++] = best;
    uint64_t *lastp = ops.peerLastSelected ? ops.peerLastSelected(best.callback_p) : nullptr;
    if (lastp) *lastp = table->selectionCounter;
  }
  match_p->numMatches = out;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_lookupTopic(_mqClient_topicDispatchTable_t *table,
                                                                _mqClient_topicMatchArray_t *match_p,
                                                                const char *topic, size_t topicLen,
                                                                bool deliverToOne) {
  // Drops the result of the previous lookup but keeps the buffer for reuse. After a failed lookup
  // the array may hold part of the matches.
  match_p->numMatches = 0;
  match_p->flags = 0;
  // The length may include the terminating NUL: "a/b" given with length 4 is treated as 3. It has
  // to go because levelKey adds its own and the wildcard walk would take it for a character.
  if (topicLen && topic[topicLen - 1] == '\0') topicLen--;
  if (table->exactDispatch_p && topicLen <= _MQCLIENT_MAX_TOPIC_LEN) {
    char key[_MQCLIENT_TOPIC_BUF_SIZE + 1];
    size_t klen = levelKey(key, topic, topicLen);
    void *v = raxLookup(table->exactDispatch_p, _mqClient_raxKey(key), klen);
    if (v != raxNotFound && v &&
        table->collect(table, match_p, (_mqClient_topicCallback_t *)v) != MQCLIENT_OK)
      return MQCLIENT_FAIL;
  }
  // The root counts the stored wildcard callbacks, so tables with exact topics only skip the walk.
  if (table->root.usageCount != 0 &&
      _mqClient_subscriptionStorage_lookupWildcardTopic(table, match_p, topic, topicLen) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  // Selection has to wait for both searches, since a wildcard match can still add flags to a peer
  // found by its exact topic.
  if (table->routing && (deliverToOne || (match_p->flags & _MQCLIENT_TOPICMATCH_EXCLUSION)))
    selectPeers(table, match_p, deliverToOne);
  return MQCLIENT_OK;
}

// Stops at a null link, after totalCount members or on returning to newest_p, so it handles a
// chain with an end as well as a ring. A null table is allowed and only leaves the members
// uncounted.
static void freeExtendedEntry(_mqClient_extendedTopicEntry_t *e, _mqClient_topicDispatchTable_t *table) {
  _mqClient_extendedMember_t *m = e->newest_p;
  for (int32_t k = 0; m && k < e->totalCount; k++) {
    _mqClient_extendedMember_t *next = m->next_p;
    free(m);
    if (table) table->callbacksFreed++;
    m = next;
    if (m == e->newest_p) break;
  }
  free(e);
}

// Frees the contents but not the table itself. The tree pointers and the root's count are reset
// while collect, routing and the statistics stay, so subscriptions can be added again without
// another init.
void _mqClient_subscriptionStorage_freeDispatchTable(_mqClient_topicDispatchTable_t *table) {
  if (table->extendedTree_p) {
    raxCursor it;
    raxIteratorInit(&it, table->extendedTree_p);
    raxSeek(&it, "^", nullptr, 0);
    while (raxIteratorNext(&it))
      if (it.data) freeExtendedEntry((_mqClient_extendedTopicEntry_t *)it.data, table);
    raxIteratorRelease(&it);
    raxFreeWithCallback(table->extendedTree_p);
    table->extendedTree_p = nullptr;
  }
  if (table->exactDispatch_p) {
    raxCursor it;
    raxIteratorInit(&it, table->exactDispatch_p);
    raxSeek(&it, "^", nullptr, 0);
    while (raxIteratorNext(&it))
      table->callbacksFreed += freeCallbackList((_mqClient_topicCallback_t *)it.data);
    raxIteratorRelease(&it);
    raxFreeWithCallback(table->exactDispatch_p);
    table->exactDispatch_p = nullptr;
  }
  // The root is embedded in the table, so only what hangs below it is freed.
  freeTopicDescContents(table, &table->root);
  table->root.usageCount = 0;
}
