// Source-topic routing: a session whose peer subscribed to topics through
// the subscription protocol sends each direct message to the peers whose
// subscriptions match its topic, instead of handing it to a router that
// would do the matching. Several matching peers get one copy each, in an
// order that turns with every message so that no peer is always first.
#include <cstring>
#include <vector>

#include "mqClientOS.h"
#include "mqClientSessionInt.h"

void _mqClient_roundRobinOrder(uint32_t counter, uint32_t n, uint32_t *order_p) {
  if (n == 0) return;
  uint32_t i = counter % n;
  bool upward = (counter & 1u) == 0;
  for (uint32_t k = 0; k < n; ++k) {
    order_p[k] = i;
    if (upward)
      i = i + 1 == n ? 0 : i + 1;
    else
      i = i == 0 ? n - 1 : i - 1;
  }
}

namespace {

// The targets of one routed message: the peers of the matching
// subscriptions, or, for a message without topic, every child that is
// connected to a peer (a session without children is its own target).
struct Targets {
  _mqClient_topicMatchArray_t nested{};
  _mqClient_topicMatchArray_t *match_p = nullptr;
  std::vector<_mqClient_session_t *> sessions;
  uint32_t count = 0;

  _mqClient_session_t *at(uint32_t k) const {
    return match_p == nullptr ? sessions[k] : static_cast<_mqClient_session_t *>(match_p->matches_p[k].callback_p);
  }
  ~Targets() {
    if (match_p == nullptr) return;
    match_p->numMatches = 0;
    match_p->flags = 0;
    if (match_p == &nested) _mqClient_topicMatchArray_free(&nested);
  }
};

int routeOnce(_mqClient_session_t *s, struct iovec *iov, int count, uint32_t total, const char *topic,
              uint32_t topicLen, uint32_t msgFlags, uint32_t doSendFlags, char *seqNumPos, bool *sent_p) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  *sent_p = false;
  Targets t;
  if (topicLen > 0) {
    _mqClient_threadData_t *td = _mqClient_getThreadData();
    if (td == nullptr) return MQCLIENT_FAIL;
    // A send from inside a receive callback must not overwrite the matches
    // that the dispatch on this thread is still walking.
    t.match_p = td->topicMatch.numMatches ? &t.nested : &td->topicMatch;
    bool deliverToOne = (msgFlags & _MQCLIENT_MSG_FLAGS_DTO) != 0 ||
                        (sh->props.p2pDeliverToOne && topicLen >= 5 && memcmp(topic, "#P2P/", 5) == 0);
    if (_mqClient_subscriptionStorage_lookupTopic(&s->subs.srcTopicRouting, t.match_p, topic, topicLen,
                                                  deliverToOne) != MQCLIENT_OK)
      return MQCLIENT_FAIL;
    t.count = t.match_p->numMatches;
  } else {
    for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p)
      if (k->numHosts > 0 && (k->autoDestroy || k->hosts[0].kind != _MQCLIENT_TRANSPORT_KIND_LISTEN))
        t.sessions.push_back(k);
    if (s->firstChild_p == nullptr) t.sessions.push_back(s);
    t.count = (uint32_t)t.sessions.size();
  }
  if (t.count == 0) {
    size_t shown = topicLen && topic[topicLen - 1] == '\0' ? topicLen - 1 : topicLen;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s: No match found in srcTopicRouting table for topic %.*s", s->logName,
                 (int)(shown ? shown : 10), shown ? topic : "<no topic>");
    s->stats.routeDiscards++;
    *sent_p = true;  // discarded by design: nothing to wait for
    return MQCLIENT_OK;
  }
  std::vector<uint32_t> order(t.count);
  _mqClient_roundRobinOrder(s->routing.roundRobin++, t.count, order.data());
  auto *first = static_cast<unsigned char *>(iov[0].iov_base);
  const unsigned char encoded = first[0];
  int kept = MQCLIENT_OK;
  for (uint32_t k = 0; k < t.count; ++k) {
    _mqClient_session_t *peer = t.at(order[k]);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending message on session '%s' (session %u of %u, index %u)", peer->logName,
                 k + 1, t.count, order[k]);
    first[0] = peer->routing.discardMark ? (unsigned char)(encoded | 0x80u) : encoded;
    int rc = _mqClient_doSend(&peer->channel, total, iov, count, doSendFlags, seqNumPos);
    if (rc == MQCLIENT_OK) {
      peer->stats.directMsgsSent++;
      peer->stats.directBytesSent += total;
      peer->routing.discardMark = false;
      // Stamped once: every copy carries the same sequence number.
      seqNumPos = nullptr;
      *sent_p = true;
      continue;
    }
    if (rc == MQCLIENT_WOULD_BLOCK && peer->routing.discardMarkCapable) peer->routing.discardMark = true;
    if (kept != MQCLIENT_FAIL) kept = rc;
  }
  first[0] = encoded;
  return *sent_p ? MQCLIENT_OK : kept;
}

}  // namespace

int _mqClient_sendRoutedMsg(_mqClient_session_t *s, struct iovec *iov, int count, uint32_t total, const char *topic,
                            uint32_t topicLen, uint32_t msgFlags, uint32_t doSendFlags, char *seqNumPos) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  bool sent = false;
  int rc = routeOnce(s, iov, count, total, topic, topicLen, msgFlags, doSendFlags, seqNumPos, &sent);
  if (sent || !sh->props.sendBlocking || rc != MQCLIENT_NOT_READY) return rc;
  if (!sh->props.blockWhileConnecting || _mqClient_session_onListenEntry(s)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_DEBUG,
                       "Non-blocking session '%s' may not wait to be established", s->logName);
    return MQCLIENT_NOT_READY;
  }
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&sh->connectCond);
  if (_mqClient_condition_wait(&sh->connectCond, expiry, "_mqClient_waitForSessionEstablished") != 0)
    return MQCLIENT_NOT_READY;
  // Established again: the message has not gone anywhere yet, so it is
  // routed once more against what the peers subscribe to now.
  rc = routeOnce(s, iov, count, total, topic, topicLen, msgFlags, doSendFlags, seqNumPos, &sent);
  return sent ? MQCLIENT_OK : rc;
}
