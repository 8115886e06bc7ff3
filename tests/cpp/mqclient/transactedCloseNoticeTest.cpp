// A transacted session that closes under its consumer flows (its resume
// refused, its publisher refused, a rollback of a transacted session the
// router no longer has) or that the router opened anew during a commit
// sends each of its flows a close notice: an empty event on the queue its
// messages reach the application through, behind what was queued before.
#include "impl/mqClientMessageDispatcher.h"
#include "transactedFixture.h"

#include <atomic>
#include <functional>

namespace {

using json = nlohmann::json;

// Counts the empty events put on a transacted session's dispatch queue;
// everything is queued as before.
struct NoticeCounter {
  std::atomic<int> notices{0};

  static int32_t plugIn(const _mqClient_queueEvent_t *e, void *user) {
    if (e->type == _MQCLIENT_QUEUE_EVENT_WAKEUP) static_cast<NoticeCounter *>(user)->notices++;
    return 0;
  }

  void watch(mqClient_opaqueTransactedSession h) {
    _mqClient_txSessionRef ref(h);
    ASSERT_NE(ref.get(), nullptr);
    _mqClient_queue_t *q = ref.get()->dispatcher_p->queue_p;
    _MQCLIENT_MUTEX_LOCK(&q->mutex);
    q->plugInUser_p = this;
    q->plugIn = plugIn;
    _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
  }
};

class TransactedCloseNotice;

struct CloseCase {
  const char *name;
  int version;
  bool publisher;
  // Brings the transacted session, with one consumer flow, to the close
  // (or the recreation); returns its state then.
  int (*drive)(TransactedCloseNotice *t, mqClient_opaqueTransactedSession ts);
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class TransactedCloseNotice : public TransactedGdTest, public ::testing::WithParamInterface<CloseCase> {
 public:
  // Ends a commit or rollback whose request the router drops: `answer`
  // makes the router's move once it is dropped; the call's return code.
  int endDropped(mqClient_opaqueTransactedSession ts, bool commit, const std::function<void()> &answer) {
    tx("set_script", json::object(), {{"drop", {{commit ? "commit" : "rollback", 1}}}});
    return decide(ts, commit, [&] {
      EXPECT_EQ(waitSeen("dropped", 1).size(), 1u);
      answer();
    });
  }

  void reconnectWith(const json &script) {
    tx("set_script", json::object(), script);
    router_->call("close_session", {clientName_});
  }

  bool waitState(mqClient_opaqueTransactedSession ts, int state) {
    return router_->waitFor([&] { return mqClient_transactedSession_getState(ts) == state; }, 10000);
  }

  std::vector<json> seenOf(const std::string &kind) { return seen(kind); }
  json call(const std::string &method, json args, json kwargs = json::object()) { return tx(method, args, kwargs); }

  // Outlives the transacted sessions, whose queues call it until they go.
  NoticeCounter counter_;
};

TEST_P(TransactedCloseNotice, EveryFlowGetsOne) {
  const CloseCase &c = GetParam();
  upWithPublisher(c.version);
  gd("create_endpoint", {"inq"});
  mqClient_opaqueTransactedSession ts =
      open(c.publisher ? std::vector<std::string>{"TRANSACTEDSESSION_HAS_PUBLISHER", "1", "TRANSACTEDSESSION_NAME",
                                                  "tx-notice"}
                       : std::vector<std::string>{"TRANSACTEDSESSION_NAME", "tx-notice"});
  consume(ts);
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(flowRec_.waitMessages(1));
  counter_.watch(ts);
  if (HasFatalFailure()) return;
  const int state = c.drive(this, ts);
  EXPECT_EQ(mqClient_transactedSession_getState(ts), state);
  EXPECT_EQ(counter_.notices.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Closes, TransactedCloseNotice,
    ::testing::Values(
        // Open, its resume refused: closed.
        CloseCase{"resumeRefused", 4, false,
                  [](TransactedCloseNotice *t, mqClient_opaqueTransactedSession ts) {
                    t->reconnectWith({{"resume_answers", json::array({{{"error", {503, "Service Unavailable"}}}})}});
                    EXPECT_TRUE(t->waitState(ts, 4));
                    return 4;
                  }},
        // Open, its publisher refused after the resume: closed.
        CloseCase{"publisherRefused", 4, true,
                  [](TransactedCloseNotice *t, mqClient_opaqueTransactedSession ts) {
                    t->reconnectWith(
                        {{"refuse_flow_opens", json::array({json::array({400, "Flow Open Refused"})})}});
                    EXPECT_TRUE(t->waitState(ts, 4));
                    return 4;
                  }},
        // Committing (version 3), its publisher refused after the resume:
        // closed, the commit answered with a failure.
        CloseCase{"publisherRefusedWhileCommitting", 3, true,
                  [](TransactedCloseNotice *t, mqClient_opaqueTransactedSession ts) {
                    int rc = t->endDropped(ts, true, [t] {
                      t->reconnectWith(
                          {{"refuse_flow_opens", json::array({json::array({400, "Flow Open Refused"})})}});
                    });
                    EXPECT_EQ(rc, MQCLIENT_FAIL);
                    return 4;
                  }},
        // Rolling back, answered that the transacted session is gone.
        CloseCase{"rollbackOfAGoneSession", 3, false,
                  [](TransactedCloseNotice *t, mqClient_opaqueTransactedSession ts) {
                    int rc = t->endDropped(ts, false, [t] {
                      int tag = t->seenOf("rollback")[0][2].get<int>();
                      t->call("send_stray", {"rollback_error_no_tid"}, {{"version", 3}, {"tag", tag}});
                    });
                    EXPECT_EQ(rc, MQCLIENT_FAIL);
                    return 4;
                  }},
        // Committing, the router opened it anew: the commit's outcome is
        // unknown, and it goes on.
        CloseCase{"recreatedWhileCommitting", 4, false,
                  [](TransactedCloseNotice *t, mqClient_opaqueTransactedSession ts) {
                    int rc = t->endDropped(ts, true, [t] {
                      t->reconnectWith({{"resume_answers", json::array({{{"recreate", true}}})}});
                    });
                    EXPECT_EQ(rc, MQCLIENT_FAIL);
                    return 1;
                  }}),
    [](const ::testing::TestParamInfo<CloseCase> &i) { return std::string(i.param.name); });

}  // namespace
