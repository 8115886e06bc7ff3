// Versions 2 and 3: a resume answer that contradicts what the transacted
// session knows of its transaction sends it back to the unbound list, with
// a notice of its own for each contradiction. It stays there, a commit
// waiting meanwhile included, until the next reconnection resumes it; the
// commit is then sent again and answered.
#include "logCapture.h"
#include "transactedFixture.h"


namespace {

using json = nlohmann::json;

struct UnboundCase {
  const char *name;
  bool committing;  // a commit waits for its answer across the reconnection
  json answer;      // the router's answer to the resume
  // The notice, around the transacted session's number and the session's
  // name. The client's id pair is (0, 1) before the resume (the first
  // transaction), (1, 2) after a COMMITTED answer that named it first.
  const char *head;
  const char *tail;
};

void PrintTo(const UnboundCase &c, std::ostream *os) { *os << c.name; }

class TransactedBackToUnbound : public TransactedSessionTest, public ::testing::WithParamInterface<UnboundCase> {
 protected:
  // The threads waiting for the transacted session's answer.
  int replyWaiters(mqClient_opaqueTransactedSession h) {
    _mqClient_txSessionRef ref(h);
    if (ref.get() == nullptr) return -1;
    _mqClient_transactedSessionInfo_t *info = _mqClient_sessionLookup(session_)->txInfo_p.load();
    _MQCLIENT_MUTEX_LOCK(&info->mutex);
    int n = ref.get()->replyCond.waiters;
    _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
    return n;
  }
};

TEST_P(TransactedBackToUnbound, WaitsForTheNextReconnection) {
  const UnboundCase &c = GetParam();
  up(3);
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_NAME", "tx-unbound"});
  int num = 0;
  {
    _mqClient_txSessionRef ref(ts);
    ASSERT_NE(ref.get(), nullptr);
    num = (int)ref.get()->transactedSessionNum;
  }
  json script = {{"resume_answers", json::array({c.answer})}};
  if (c.committing) script["drop"] = {{"commit", 1}};
  tx("set_script", json::object(), script);
  LogCapture log;
  // The resume answered as the case says, then the next one as usual.
  auto twoReconnections = [&] {
    router_->call("close_session", {clientName_});
    ASSERT_EQ(waitSeen("scripted_resume", 1).size(), 1u);
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
    barrier();  // the answer is in
    const std::string notice = std::string(c.head) + "transactedSessionNum '" + std::to_string(num) + c.tail +
                               _mqClient_sessionLookup(session_)->logName + "\n";
    EXPECT_EQ(log.countSoFar(notice), 1) << notice;
    // Unbound, it keeps its caller waiting and takes no other call.
    if (c.committing) {
      EXPECT_TRUE(router_->waitFor([&] { return replyWaiters(ts) == 1; }));
    }
    EXPECT_EQ(replyWaiters(ts), c.committing ? 1 : 0);
    EXPECT_EQ(mqClient_transactedSession_getState(ts), c.committing ? 2 : 1);
    EXPECT_EQ(seen("commit").size(), c.committing ? 1u : 0u);
    router_->call("close_session", {clientName_});
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, 2));
  };
  std::string text;
  if (c.committing) {
    auto meanwhile = [&] {
      ASSERT_EQ(waitSeen("dropped", 1).size(), 1u);
      twoReconnections();
    };
    EXPECT_EQ(decide(ts, true, meanwhile, &text), MQCLIENT_OK) << text;
    EXPECT_EQ(log.count("Resending commit/rollback after reconnect."), 1);
  } else {
    twoReconnections();
    if (HasFatalFailure()) return;
    EXPECT_EQ(decide(ts, true, {}, &text), MQCLIENT_OK) << text;
  }
  EXPECT_EQ(seen("commit").size(), c.committing ? 2u : 1u);
  EXPECT_EQ(seen("resume").size(), 2u);
  EXPECT_EQ(tx("state")[0]["commits"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransactedBackToUnbound,
    ::testing::Values(
        UnboundCase{"rolledBackTheTransactionItHasNot", false, {{"state", 2}, {"tid", "a"}},
                    "bad open response with state ROLLEDBACK, TID (0, 1), for transacted session state 1 TID (0, 1), ",
                    "', session "},
        UnboundCase{"rolledBackAnotherTransaction", true, {{"state", 2}, {"tid", "other"}},
                    "bad open response with state ROLLEDBACK, TID (7, 8), for transacted session state 2, TID (0, 1), ",
                    "', session "},
        UnboundCase{"committedTheTransactionItHasNot", false, {{"state", 1}, {"tid", "a"}},
                    "bad open response with state COMMITTED, TID (0, 1), for transacted session state 1, TID (1, 2), ",
                    "',  in session "},
        UnboundCase{"committedAnotherTransaction", true, {{"state", 1}, {"tid", "other"}},
                    "bad open response with state COMMITTED, TID (7, 8), for transacted session state 2, TID (0, 1), ",
                    "', session "}),
    [](const ::testing::TestParamInfo<UnboundCase> &i) { return std::string(i.param.name); });

}  // namespace
