// Transacted sessions against the local router's transaction side, in the
// control versions it offers: open, commit, rollback and close; a commit
// answered with an error or "In Progress"; an open nobody answers; resume
// after a reconnection with the withheld "Session reconnected"; and
// answers that match nothing, which are dropped without failing the
// channel; publishing in a transaction (held by the router until the
// commit, dropped by a rollback, a commit waiting for the publisher); and
// consuming in a transaction (acknowledged by the commit, delivered again
// after a rollback); a transacted session destroyed while a commit waits
// for its answer.
#include "impl/mqClientPubFlow.h"
#include "logCapture.h"
#include "transactedFixture.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

using json = nlohmann::json;

class TransactedPublishTest : public TransactedGdTest, public ::testing::WithParamInterface<int> {};

TEST_P(TransactedPublishTest, PublishedMessagesAreDeliveredOnCommitAndDroppedOnRollback) {
  upWithPublisher(GetParam());
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_NE(ts, nullptr);
  ASSERT_EQ(waitSeen("flow_open", 1).size(), 1u);

  ASSERT_EQ(send(ts, "a1"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(send(ts, "a2", MQCLIENT_DELIVERY_MODE_NONPERSISTENT), MQCLIENT_OK) << lastErrorText();
  waitPending(2);
  EXPECT_EQ(queued(), 0);  // held by the transaction
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"], json({"a1", "a2"}));
  EXPECT_EQ(queued(), 2);

  ASSERT_EQ(send(ts, "b1"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(send(ts, "b2"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_rollback(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["dropped"], json({"b1", "b2"}));
  EXPECT_EQ(queued(), 2);

  // After the rollback the publisher numbers on from what the router took:
  // the next transaction commits whole.
  ASSERT_EQ(send(ts, "c1"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"], json({"a1", "a2", "c1"}));
  EXPECT_EQ(queued(), 3);
  json counts = router_->call("gd_publish", {"info"})["counts"];
  EXPECT_EQ(counts.value("gaps", 0), 0) << counts.dump();
  EXPECT_EQ(counts.value("duplicates", 0), 0) << counts.dump();

  // Every commit counted the messages it carries; the rollback's count is
  // not checked by the router but still names them.
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0][7][1], 2);
  EXPECT_EQ(commits[1][7][1], 1);
  EXPECT_TRUE(seen("count_mismatch").empty());
}

TEST_P(TransactedPublishTest, ACommitWaitsUntilThePublisherHasWrittenItsMessages) {
  upWithPublisher(GetParam());
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_NE(ts, nullptr);
  // Reconnected, the transacted session is resumed but its publisher is
  // not open yet: what is sent now is queued, and the commit must wait.
  tx("set_script", json::object(), {{"hold_flow_opens", true}});
  router_->call("close_session", {clientName_});
  ASSERT_EQ(waitSeen("flow_open", 2).size(), 2u);
  ASSERT_EQ(send(ts, "q1"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(send(ts, "q2"), MQCLIENT_OK) << lastErrorText();
  std::atomic<int> rc{99};
  std::thread committer([&] { rc = mqClient_transactedSession_commit(ts); });
  for (int i = 0; i < 200 && mqClient_transactedSession_getState(ts) != 2; ++i) usleep(5 * 1000);
  EXPECT_EQ(mqClient_transactedSession_getState(ts), 2);
  EXPECT_TRUE(seen("commit").empty());
  EXPECT_EQ(tx("release_flow_opens"), 1);
  committer.join();
  EXPECT_EQ(rc.load(), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"], json({"q1", "q2"}));
  EXPECT_TRUE(seen("count_mismatch").empty());
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
}

// The router stops reading: the publisher's last message waits for room
// on the socket, and so does the commit; once the router reads again the
// message goes, then the commit, which counts it.
TEST_P(TransactedPublishTest, ACommitWaitsForTheSocketToTakeThePublishersLastMessage) {
  upWithPublisher(GetParam(), {"SESSION_SOCKET_SEND_BUF_SIZE", "1024", "SESSION_BUFFER_SIZE", "32768"});
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_NE(ts, nullptr);
  ASSERT_EQ(waitSeen("flow_open", 1).size(), 1u);
  _mqClient_pubFlow_t *f = publisherOf(ts);
  ASSERT_NE(f, nullptr);
  auto lastWritten = [f] {
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    bool written = _mqClient_pubFlow_isLastQueuedSent(f);
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return written;
  };
  router_->call("stall", {clientName_});
  // Payloads that do not compress, until one cannot be written and stays
  // so (a stalled router's socket still takes what its small receive buffer
  // and the window it had offered hold: a few messages, far below the bound).
  std::string payload(16384, '\0');
  uint32_t x = 12345;
  int sent = 0;
  for (int settled = 0; settled < 2 && sent < 40;) {
    if (lastWritten()) {
      for (auto &c : payload) c = (char)((x = x * 1103515245u + 12345u) >> 24);
      ASSERT_EQ(send(ts, payload), MQCLIENT_OK) << lastErrorText();
      ++sent;
      settled = 0;
    } else {
      usleep(50 * 1000);
      if (!lastWritten()) ++settled;
    }
  }
  ASSERT_FALSE(lastWritten()) << sent << " messages all written";
  LogCapture log;
  std::atomic<int> rc{99};
  std::thread committer([&] { rc = mqClient_transactedSession_commit(ts); });
  for (int i = 0; i < 200 && mqClient_transactedSession_getState(ts) != 2; ++i) usleep(5 * 1000);
  EXPECT_EQ(mqClient_transactedSession_getState(ts), 2);
  usleep(50 * 1000);
  EXPECT_TRUE(seen("commit").empty());
  router_->call("resume", {clientName_});
  for (int i = 0; i < 1000 && rc.load() == 99; ++i) usleep(10 * 1000);
  if (rc.load() == 99) {
    ADD_FAILURE() << "the commit was never sent";
    mqClient_transactedSession_destroy(&txs_.back());  // releases the committer
  }
  committer.join();
  ASSERT_EQ(rc.load(), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"].size(), (size_t)sent);
  EXPECT_TRUE(seen("count_mismatch").empty());
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0][7][1], sent);
  EXPECT_EQ(log.count("All messages published, initial commit was waiting for this."), 1) << log.text();
}

// The router loses the transaction's first message and asks for it again
// only when the commit, short of it, arrives: the commit's answer is
// dropped (it answers a request the client gave up), and the commit goes
// again once the retransmission ends, counting every message.
TEST_F(TransactedGdTest, ACommitInFlightWhenTheRouterAsksForAMessageAgainIsSentAgainAfterIt) {
  upWithPublisher(4);
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_NE(ts, nullptr);
  ASSERT_EQ(waitSeen("flow_open", 1).size(), 1u);
  router_->call("gd_publish", {"drop_data", 1});
  router_->call("gd_publish", {"defer_retransmit_requests", true});
  LogCapture log;
  for (const char *p : {"r1", "r2", "r3"}) ASSERT_EQ(send(ts, p), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"], json({"r1", "r2", "r3"}));
  EXPECT_EQ(queued(), 3);
  json counts = router_->call("gd_publish", {"info"})["counts"];
  EXPECT_EQ(counts.value("retransmit_requests_on_commit", 0), 1) << counts.dump();
  EXPECT_EQ(log.count("Retransmit request while waiting for commit response noted."), 1) << log.text();
  EXPECT_EQ(log.count("Retransmit complete, sending commit."), 1) << log.text();
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_NE(commits[0][2], commits[1][2]);  // a new tag
  EXPECT_EQ(commits[1][7][1], 3);
  EXPECT_EQ(seen("count_mismatch").size(), 1u);
}

// The router lost the publisher's flow while the connection was down: the
// publisher opens a new one, and the transaction whose messages went with
// the old one is rolled back, not committed short.
TEST_P(TransactedPublishTest, APublisherFlowTheRouterLostIsOpenedAnewAndItsTransactionRolledBack) {
  upWithPublisher(GetParam());
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_EQ(send(ts, "lost"), MQCLIENT_OK) << lastErrorText();
  waitPending(1);
  tx("forget_publishers");
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  auto opens = waitSeen("flow_open", 3);
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0][2], "");
  EXPECT_NE(opens[1][2], "");  // the resume by name, refused
  EXPECT_EQ(opens[2][2], "");  // and the new flow
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_ROLLBACK);
  EXPECT_EQ(txState()["dropped"], json({"lost"}));
  ASSERT_EQ(send(ts, "kept"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"], json({"kept"}));
  EXPECT_EQ(queued(), 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, TransactedPublishTest, ::testing::Values(3, 4));

// The router closes a transacted publisher's flow in the middle of a
// transaction. Under version 4 the transaction can only roll back: its
// commit goes out poisoned and is answered as a rollback. Versions 2 and 3
// leave the flow to its transaction, which commits. Neither takes the
// session's own assured delivery down.
struct CloseFlowCase {
  int version;
  mqClient_returnCode_t commit;
  bool poisoned;
};

void PrintTo(const CloseFlowCase &c, std::ostream *os) { *os << "v" << c.version; }

class TransactedCloseFlowTest : public TransactedGdTest, public ::testing::WithParamInterface<CloseFlowCase> {};

TEST_P(TransactedCloseFlowTest, AClosedFlowLeavesItsTransactionOnlyARollbackUnderVersion4) {
  const CloseFlowCase &c = GetParam();
  upWithPublisher(c.version);
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_EQ(waitSeen("flow_open", 1).size(), 1u);
  ASSERT_EQ(send(ts, "c1"), MQCLIENT_OK) << lastErrorText();
  waitPending(1);
  LogCapture log;
  router_->call("gd_publish", {"close_flow", clientName_, true});
  barrier();
  EXPECT_EQ(log.count("Marking flow rollbackOnly (flow closed.)"), c.poisoned ? 1 : 0) << log.text();
  EXPECT_EQ(mqClient_transactedSession_commit(ts), c.commit) << lastErrorText();
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0][7][0].get<uint32_t>() == 0xFFFFFFFFu, c.poisoned) << commits[0].dump();
  EXPECT_EQ(txState()[c.poisoned ? "dropped" : "published"], json({"c1"}));
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_ASSURED_DELIVERY_DOWN), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, TransactedCloseFlowTest,
                         ::testing::Values(CloseFlowCase{3, MQCLIENT_OK, false},
                                           CloseFlowCase{4, MQCLIENT_ROLLBACK, true}));

// A transacted publisher resumed under version 4 whose acknowledgements
// were lost with the connection: the open-flow answer's acknowledged id
// empties its window at once, not after an acknowledgement time-out (a
// minute here) and a retransmission.
TEST_F(TransactedGdTest, AResumedPublisherTakesTheAcknowledgementItsOpenFlowAnswerCarries) {
  upWithPublisher(4, {"SESSION_PUB_ACK_TIMER", "60000"});
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_EQ(waitSeen("flow_open", 1).size(), 1u);
  router_->call("gd_publish", {"drop_acks", 2});
  ASSERT_EQ(send(ts, "p1"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(send(ts, "p2"), MQCLIENT_OK) << lastErrorText();
  waitPending(2);
  ASSERT_EQ(router_->call("gd_publish", {"info"})["counts"].value("acks_dropped", 0), 2);
  _mqClient_pubFlow_t *f = publisherOf(ts);
  ASSERT_NE(f, nullptr);
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  ASSERT_EQ(waitSeen("flow_open", 2).size(), 2u);
  bool bound = false, empty = false;
  for (int i = 0; i < 500 && !bound; ++i) {
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    bound = _mqClient_pubFlow_isDataXfer(f);
    empty = _mqClient_pubFlow_isWindowEmpty(f);
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    if (!bound) usleep(10 * 1000);
  }
  ASSERT_TRUE(bound);
  EXPECT_TRUE(empty);
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"], json({"p1", "p2"}));
  json counts = router_->call("gd_publish", {"info"})["counts"];
  EXPECT_EQ(counts.value("duplicates", 0), 0) << counts.dump();
}

class TransactedConsumeTest : public TransactedGdTest, public ::testing::WithParamInterface<int> {};

TEST_P(TransactedConsumeTest, ConsumedMessagesAreAcknowledgedByCommitAndDeliveredAgainAfterRollback) {
  upWithPublisher(GetParam());
  gd("create_endpoint", {"inq"});
  mqClient_opaqueTransactedSession ts = open();
  consume(ts);
  gd("enqueue", {"inq", 2});
  ASSERT_TRUE(flowRec_.waitMessages(2));
  barrier();
  // Nothing is acknowledged outside the commit (an acknowledgement that
  // only announces the window names no messages).
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 0);
  for (auto &ack : gd("events_of", {"ack"})) EXPECT_TRUE(ack[3].empty()) << ack.dump();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 2);

  gd("enqueue", {"inq", 2});
  ASSERT_TRUE(flowRec_.waitMessages(4));
  ASSERT_EQ(mqClient_transactedSession_rollback(ts), MQCLIENT_OK) << lastErrorText();
  // The rolled-back two come again, and the flow takes them.
  ASSERT_TRUE(flowRec_.waitMessages(6));
  EXPECT_EQ(payloads(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m3", "m4"}));
  auto st = gd("stats", {"inq"});
  EXPECT_EQ(st["acked"], 2);
  EXPECT_EQ(st["redelivered"], 2);
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  st = gd("stats", {"inq"});
  EXPECT_EQ(st["acked"], 4);
  EXPECT_TRUE(st["unacked"].empty());
  EXPECT_TRUE(st["ack_errors"].empty());
  EXPECT_TRUE(seen("flow_ack_mismatch").empty());
}

// Consumed from one queue and published to another in one transaction:
// both happen at the commit, neither after a rollback.
TEST_P(TransactedConsumeTest, ConsumingAndPublishingCommitAndRollBackTogether) {
  upWithPublisher(GetParam());
  gd("create_endpoint", {"inq"});
  mqClient_opaqueTransactedSession ts = openPublisher();
  consume(ts);
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(flowRec_.waitMessages(1));
  ASSERT_EQ(send(ts, "out1"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_rollback(ts), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flowRec_.waitMessages(2));
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 0);
  ASSERT_EQ(send(ts, "out2"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(queued(), 1);
  EXPECT_EQ(txState()["published"], json({"out2"}));
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 1);
}

// Resumed after a reconnection, the transacted session binds its flow
// again; what it consumed before is acknowledged by the commit after.
TEST_P(TransactedConsumeTest, AFlowIsBoundAgainWhenItsTransactedSessionIsResumed) {
  upWithPublisher(GetParam());
  gd("create_endpoint", {"inq"});
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_NAME", "tx-sub"});
  consume(ts);
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(flowRec_.waitMessages(1));
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  std::vector<json> binds;
  for (int i = 0; i < 1000 && binds.size() < 2; ++i) {
    binds = gd("events_of", {"tx_bind"});
    if (binds.size() < 2) usleep(10 * 1000);
  }
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0][2], binds[1][2]);  // for the same transacted session
  barrier();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 1);
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(flowRec_.waitMessages(2));
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 2);
  EXPECT_EQ(payloads(), (std::vector<std::string>{"m1", "m2"}));
}

// A flow destroyed with messages it consumed in the transaction stays
// bound, taking nothing more, until the transaction ends: the commit
// acknowledges them (a rollback gives them back), and then it goes.
TEST_P(TransactedConsumeTest, AFlowDestroyedWithConsumedMessagesStaysBoundUntilTheTransactionEnds) {
  upWithPublisher(GetParam());
  gd("create_endpoint", {"inq"});
  mqClient_opaqueTransactedSession ts = open();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    mqClient_opaqueFlow flow = consume(ts);
    size_t before = payloads().size();
    gd("enqueue", {"inq", 1});
    ASSERT_TRUE(flowRec_.waitMessages(before + 1));
    size_t unbinds = gd("events_of", {"unbind"}).size();
    mqClient_opaqueFlow kept = flow;
    ASSERT_EQ(mqClient_flow_destroy(&flow), MQCLIENT_OK) << lastErrorText();
    EXPECT_EQ(flow, nullptr);
    barrier();
    // Its handle no longer names it, but it is still bound.
    EXPECT_EQ(mqClient_flow_destroy(&kept), MQCLIENT_FAIL);
    EXPECT_EQ(lastErrorText().rfind("Bad Flow pointer", 0), 0u) << lastErrorText();
    EXPECT_EQ(gd("events_of", {"unbind"}).size(), unbinds);
    EXPECT_EQ(commit ? mqClient_transactedSession_commit(ts) : mqClient_transactedSession_rollback(ts), MQCLIENT_OK)
        << lastErrorText();
    ASSERT_TRUE(router_->waitFor([&] { return gd("events_of", {"unbind"}).size() == unbinds + 1; }));
    auto st = gd("stats", {"inq"});
    EXPECT_EQ(st["acked"], 1) << st.dump();  // the first round's, committed
    EXPECT_EQ(st["unacked"], commit ? json::array() : json({2})) << st.dump();
    std::lock_guard<std::mutex> lock(flowRec_.mu);  // the next flow's "Flow up" is awaited afresh
    flowRec_.events.clear();
    flowRec_.codes.clear();
    flowRec_.infos.clear();
  }
  EXPECT_TRUE(seen("flow_ack_mismatch").empty());
  EXPECT_EQ(payloads(), (std::vector<std::string>{"m1", "m2"}));
}

// A message the router sends a flow destroyed while its transaction holds
// what it consumed (the router here ignores the window it closed) is
// discarded, and the log says so.
TEST_P(TransactedConsumeTest, AMessageForAFlowWaitingForTheTransactionsEndIsDiscarded) {
  upWithPublisher(GetParam());
  gd("create_endpoint", {"inq"}, {{"ignore_window", true}});
  mqClient_opaqueTransactedSession ts = open();
  mqClient_opaqueFlow flow = consume(ts);
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(flowRec_.waitMessages(1));
  int flowId = 0, num = 0;
  {
    auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(flow, _MQCLIENT_HANDLE_FLOW));
    ASSERT_NE(f, nullptr);
    flowId = (int)f->flowId;
    _mqClient_txSessionRef ref(ts);
    ASSERT_NE(ref.get(), nullptr);
    num = (int)ref.get()->transactedSessionNum;
  }
  ASSERT_EQ(mqClient_flow_destroy(&flow), MQCLIENT_OK) << lastErrorText();
  barrier();
  LogCapture log(MQCLIENT_LOG_INFO);
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(router_->waitFor([&] { return log.countSoFar("message discarded: msgId=") == 1; })) << log.text();
  EXPECT_EQ(log.count(",  flowId=" + std::to_string(flowId) +
                      ", transacted_flowState=2, transactedSessionState=1, transactedSessionNum=" + std::to_string(num) +
                      ", session " + _mqClient_sessionLookup(session_)->logName + " \n"),
            1)
      << log.text();
  EXPECT_EQ(payloads(), (std::vector<std::string>{"m1"}));
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, TransactedConsumeTest, ::testing::Values(3, 4));

// The session's destroy takes its transacted sessions with it, publisher,
// flows, and an open transaction included.
TEST_F(TransactedGdTest, DestroyingTheSessionFreesATransactedSessionInTheMiddleOfATransaction) {
  upWithPublisher(4);
  gd("create_endpoint", {"inq"});
  const int before = _mqClient_txRecordCount::alive.load();
  mqClient_opaqueTransactedSession ts = openPublisher();
  consume(ts);
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(flowRec_.waitMessages(1));
  ASSERT_EQ(send(ts, "unfinished"), MQCLIENT_OK) << lastErrorText();
  waitPending(1);
  ASSERT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK) << lastErrorText();
  txs_.clear();  // gone with its session
  // The destroy runs on the context thread once the call has returned.
  for (int i = 0; i < 400 && _mqClient_txRecordCount::alive.load() != before; ++i) usleep(5 * 1000);
  EXPECT_EQ(_mqClient_txRecordCount::alive.load(), before);
  EXPECT_EQ(mqClient_transactedSession_getState(ts), -1);
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 0);
}

// A commit whose answer was lost with the connection is sent again after
// the reconnection only once the flow is bound again: before, the commit
// could not name what the flow consumed and would fail.
TEST_F(TransactedGdTest, ACommitLostWithTheConnectionIsSentAgainOnceItsFlowIsBound) {
  upWithPublisher(4);
  gd("create_endpoint", {"inq"});
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_NAME", "tx-again"});
  consume(ts);
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(flowRec_.waitMessages(1));
  tx("set_script", json::object(), {{"drop", {{"commit", 1}}}});
  std::atomic<int> rc{99};
  std::thread committer([&] { rc = mqClient_transactedSession_commit(ts); });
  ASSERT_EQ(waitSeen("dropped", 1).size(), 1u);
  router_->call("close_session", {clientName_});
  committer.join();
  EXPECT_EQ(rc.load(), MQCLIENT_OK) << lastErrorText();
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0][2], commits[1][2]);  // the same commit
  EXPECT_TRUE(seen("flow_ack_mismatch").empty());
  EXPECT_EQ(gd("stats", {"inq"})["acked"], 1);
  EXPECT_EQ(gd("events_of", {"tx_bind"}).size(), 2u);
}

// Every application call on a transacted session raced against its destroy
// from another thread: the call ends in one of its own outcomes (never on a
// freed record: the sanitizer builds run this), the destroy waits for it,
// the calls after the destroy are refused, and the record goes, with the
// flows a racing createFlow made.
struct RacedCall {
  const char *name;
  // One call; the number of calls made before the destroy is bounded.
  mqClient_returnCode_t (*call)(mqClient_opaqueTransactedSession ts, mqClient_opaqueMsg msg,
                                std::vector<mqClient_opaqueFlow> *flows);
};

void PrintTo(const RacedCall &c, std::ostream *os) { *os << c.name; }

class TransactedDestroyRace : public TransactedGdTest, public ::testing::WithParamInterface<RacedCall> {};

TEST_P(TransactedDestroyRace, TheCallEndsCleanlyAndTheRecordGoes) {
  upWithPublisher(4);
  gd("create_endpoint", {"inq"});
  gd("enqueue", {"inq", 3});
  const int before = _mqClient_txRecordCount::alive.load();
  mqClient_opaqueMsg msg = makeMsg("gd/txq", "raced");
  ASSERT_EQ(mqClient_msg_setDeliveryMode(msg, MQCLIENT_DELIVERY_MODE_PERSISTENT), MQCLIENT_OK);
  const int rounds = 12;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    mqClient_opaqueTransactedSession ts = openPublisher();
    ASSERT_NE(ts, nullptr);
    txs_.clear();
    std::atomic<bool> go{false}, destroyDone{false};
    std::atomic<int> lastRc{99}, oks{0};
    std::vector<mqClient_opaqueFlow> flows;
    std::thread caller([&] {
      while (!go.load()) std::this_thread::yield();
      // Until a call is refused; a call that starts once the destroy has
      // returned is the last, and must be.
      for (;;) {
        bool after = destroyDone.load();
        lastRc = GetParam().call(ts, msg, &flows);
        if (lastRc.load() != MQCLIENT_OK) break;
        oks++;
        if (after) break;
      }
    });
    mqClient_opaqueTransactedSession doomed = ts;
    go = true;
    // Some rounds let the call start first, the others race it from the start.
    if (round % 3 != 0) std::this_thread::yield();
    mqClient_returnCode_t destroyed = mqClient_transactedSession_destroy(&doomed);
    destroyDone = true;
    caller.join();
    EXPECT_NE(lastRc.load(), MQCLIENT_OK);
    if (std::string(GetParam().name) == "destroy")
      EXPECT_EQ(oks.load() + (destroyed == MQCLIENT_OK), 1);  // one of the two destroys
    else
      EXPECT_EQ(destroyed, MQCLIENT_OK) << lastErrorText();
    char h[32];
    snprintf(h, sizeof h, "%p", ts);
    EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_FAIL);
    EXPECT_EQ(lastErrorText(), std::string("Bad transacted session pointer '") + h + "' in mqClient_transactedSession_commit");
  }
  mqClient_msg_free(&msg);
  // Flows that were bound hold their transacted session until their unbind
  // is answered.
  ASSERT_TRUE(router_->waitFor([&] { return _mqClient_txRecordCount::alive.load() == before; }, 10000));
  EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_ESTABLISHED);
  EXPECT_TRUE(seen("flow_ack_mismatch").empty());
  EXPECT_TRUE(seen("count_mismatch").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TransactedDestroyRace,
    ::testing::Values(
        RacedCall{"send",
                  [](mqClient_opaqueTransactedSession ts, mqClient_opaqueMsg m, std::vector<mqClient_opaqueFlow> *) {
                    return mqClient_transactedSession_sendMsg(ts, m);
                  }},
        RacedCall{"commit",
                  [](mqClient_opaqueTransactedSession ts, mqClient_opaqueMsg, std::vector<mqClient_opaqueFlow> *) {
                    return mqClient_transactedSession_commit(ts);
                  }},
        RacedCall{"rollback",
                  [](mqClient_opaqueTransactedSession ts, mqClient_opaqueMsg, std::vector<mqClient_opaqueFlow> *) {
                    return mqClient_transactedSession_rollback(ts);
                  }},
        RacedCall{"createFlow",
                  [](mqClient_opaqueTransactedSession ts, mqClient_opaqueMsg, std::vector<mqClient_opaqueFlow> *flows) {
                    const char *props[] = {"FLOW_BIND_NAME", "inq", nullptr};
                    mqClient_flowFuncInfo_t fi{[](mqClient_opaqueFlow, mqClient_opaqueMsg, void *) { return 0; },
                                               nullptr,
                                               [](mqClient_opaqueFlow, const mqClient_flow_eventInfo_t *, void *) {},
                                               nullptr};
                    mqClient_opaqueFlow flow = nullptr;
                    mqClient_returnCode_t rc = mqClient_transactedSession_createFlow(props, ts, &flow, &fi);
                    if (rc == MQCLIENT_OK) flows->push_back(flow);
                    return rc;
                  }},
        RacedCall{"destroy",
                  [](mqClient_opaqueTransactedSession ts, mqClient_opaqueMsg, std::vector<mqClient_opaqueFlow> *) {
                    return mqClient_transactedSession_destroy(&ts);
                  }}),
    [](const ::testing::TestParamInfo<RacedCall> &i) { return std::string(i.param.name); });

// A send taken back (it fails to encode) is not counted by the commit,
// which names only what the router took.
TEST_P(TransactedPublishTest, ASendTakenBackIsNotCountedByTheCommit) {
  upWithPublisher(GetParam());
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_EQ(send(ts, "a"), MQCLIENT_OK) << lastErrorText();
  mqClient_opaqueMsg m = nullptr;
  ASSERT_EQ(mqClient_msg_alloc(&m), MQCLIENT_OK);
  ASSERT_EQ(mqClient_msg_setDeliveryMode(m, MQCLIENT_DELIVERY_MODE_PERSISTENT), MQCLIENT_OK);
  EXPECT_EQ(mqClient_transactedSession_sendMsg(ts, m), MQCLIENT_FAIL);  // no destination
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TOPIC_MISSING);
  mqClient_msg_free(&m);
  ASSERT_EQ(send(ts, "b"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"], json({"a", "b"}));
  EXPECT_TRUE(seen("count_mismatch").empty());
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0][7][1], 2);
}

// A data error response naming a transacted publisher's flow is only
// logged: the transaction's commit settles its messages.
TEST_F(TransactedGdTest, ADataErrorResponseForATransactedPublisherIsOnlyLogged) {
  upWithPublisher(4);
  router_->call("gd_publish", {"reject", "gd/txq"},
                {{"code", 400}, {"text", "Queue Not Found"}, {"count", 1}, {"as_error_response", true}});
  mqClient_opaqueTransactedSession ts = openPublisher();
  LogCapture log;
  ASSERT_EQ(send(ts, "e1"), MQCLIENT_OK) << lastErrorText();
  waitPending(1);
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(router_->call("gd_publish", {"info"})["counts"].value("error_responses", 0), 1);
  EXPECT_EQ(log.count("Nothing to do with response until AdCtrlV4 comes around."), 1);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR), 0);
  EXPECT_EQ(txState()["published"], json({"e1"}));
}

// The commit and rollback correlation tag has 24 bits and never 0.
TEST_F(TransactedSessionTest, TheCommitTagWrapsFromItsLastValueToOne) {
  up(4);
  mqClient_opaqueTransactedSession ts = open();
  {
    _mqClient_txSessionRef ref(ts);
    ASSERT_NE(ref.get(), nullptr);
    _mqClient_transactedSessionInfo_t *info = _mqClient_sessionLookup(session_)->txInfo_p.load();
    _MQCLIENT_MUTEX_LOCK(&info->mutex);
    ref.get()->crCorrelationTag = 0xFFFFFE;
    _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0][2], 0xFFFFFF);
  EXPECT_EQ(commits[1][2], 1);
  EXPECT_EQ(commits[2][2], 2);
}

// Versions 2 and 3 know a commit's answer by the transaction id it names:
// one for another transaction, or one that comes while no commit waits,
// is logged and changes nothing.
TEST_F(TransactedSessionTest, CommitAnswersForAnotherTransactionAreLoggedAndChangeNothing) {
  up(3);
  mqClient_opaqueTransactedSession ts = open();
  char name[80];
  ASSERT_EQ(mqClient_transactedSession_getSessionName(ts, name, sizeof name), MQCLIENT_OK);
  LogCapture log;
  for (const char *kind : {"commit_ok_other_tid", "commit_error_other_tid", "commit_error_this_tid"})
    tx("send_stray", {kind, 3});
  barrier();
  EXPECT_EQ(log.count("Received unexpected OK Commit response (200) TID (5, 6), state 1, transacted session #"), 1)
      << log.text();
  EXPECT_EQ(log.count("commit error response ignored, respCode = 503, response string = 'Transaction Failure', TID "
                      "(5, 6), TransactedSessionNum "),
            1);
  EXPECT_EQ(log.count("Ignore unexpected response for txSessionId " + std::to_string(tx("state")[0]["id"].get<int>()) +
                      ",  respCode 503, response string 'Transaction Failure', transactedSessionNum "),
            1);
  EXPECT_EQ(mqClient_transactedSession_getState(ts), 1);
  EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_ESTABLISHED);
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
}

// A rollback's answer to a commit that waits for its own is logged (with
// the transaction it names under versions 2 and 3) and changes nothing.
class TransactedStrayRollback : public TransactedSessionTest, public ::testing::WithParamInterface<int> {};

TEST_P(TransactedStrayRollback, IsLoggedAndChangesNothing) {
  const int v = GetParam();
  up(v);
  mqClient_opaqueTransactedSession ts = open();
  int num = 0;
  {
    _mqClient_txSessionRef ref(ts);
    ASSERT_NE(ref.get(), nullptr);
    num = (int)ref.get()->transactedSessionNum;
  }
  tx("set_script", json::object(), {{"drop", {{"commit", 1}}}});
  std::atomic<int> rc{99};
  std::thread committer([&] { rc = mqClient_transactedSession_commit(ts); });
  auto dropped = waitSeen("dropped", 1);
  LogCapture log(MQCLIENT_LOG_NOTICE);
  if (dropped.size() == 1u) {
    tx("send_stray", {"rollback_ok"}, {{"version", v}, {"tag", seen("commit")[0][2]}});
    barrier();
  }
  const std::string logName = _mqClient_sessionLookup(session_)->logName;
  const std::string tid = v < 4 ? "TID (0, 1), " : "";
  EXPECT_EQ(log.count("Received unexpected OK Rollback response, " + tid + "state 2, txSessionNum " +
                      std::to_string(num) + ", session " + logName + "\n"),
            1)
      << log.text();
  EXPECT_EQ(mqClient_transactedSession_getState(ts), 2);
  EXPECT_EQ(rc.load(), 99);
  ASSERT_EQ(mqClient_transactedSession_destroy(&txs_[0]), MQCLIENT_OK);  // releases the commit
  committer.join();
  EXPECT_EQ(rc.load(), MQCLIENT_FAIL);
}

INSTANTIATE_TEST_SUITE_P(Versions, TransactedStrayRollback, ::testing::Values(3, 4),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

// Under version 4 an answer without the publisher's acknowledged id still
// settles its window; the log says it was missing.
struct MissingPubAck {
  const char *name;
  bool commit;
  json commitErrors;
  mqClient_returnCode_t rc;
  const char *line;
};

void PrintTo(const MissingPubAck &c, std::ostream *os) { *os << c.name; }

class TransactedMissingPubAck : public TransactedGdTest, public ::testing::WithParamInterface<MissingPubAck> {};

TEST_P(TransactedMissingPubAck, SettlesThePublisherAndSaysSo) {
  upWithPublisher(4);
  mqClient_opaqueTransactedSession ts = openPublisher();
  ASSERT_EQ(send(ts, "p1"), MQCLIENT_OK) << lastErrorText();
  waitPending(1);
  tx("set_script", json::object(), {{"omit_pub_ack", 1}, {"commit_errors", GetParam().commitErrors}});
  LogCapture log;
  EXPECT_EQ(GetParam().commit ? mqClient_transactedSession_commit(ts) : mqClient_transactedSession_rollback(ts),
            GetParam().rc)
      << lastErrorText();
  EXPECT_EQ(log.count(GetParam().line), 1) << GetParam().line;
  // The window is empty again: the next transaction publishes and commits.
  ASSERT_EQ(send(ts, "p2"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"].back(), "p2");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransactedMissingPubAck,
    ::testing::Values(MissingPubAck{"committed", true, json::array(), MQCLIENT_OK,
                                    "No transactedPubAck in commit response, because that would be redundant."},
                      MissingPubAck{"commitFailed", true, json::array({json::array({503, "Transaction Failure"})}),
                                    MQCLIENT_ROLLBACK, "No transactedPubAck in commit failed response!"},
                      MissingPubAck{"rolledBack", false, json::array(), MQCLIENT_OK,
                                    "PubAck missing from rollback response."}),
    [](const ::testing::TestParamInfo<MissingPubAck> &i) { return std::string(i.param.name); });

// A commit or rollback whose answer was lost with the connection: the
// resume answer says what became of it (versions 2 and 3 by transaction
// id with the committed or rolled-back state, version 4 by the pair of
// ids of a type-7 answer), or that it must be sent again.
struct ResumeCase {
  const char *name;
  int version;
  bool commit;
  json answer;  // the router's resume answer script
  mqClient_returnCode_t rc;
  const char *text;  // the last error after a rollback outcome, or ""
  size_t requests;   // commits or rollbacks the router saw
  const char *outcome;  // "published" or "dropped": where the message went
};

void PrintTo(const ResumeCase &c, std::ostream *os) { *os << c.name; }

class TransactedResume : public TransactedGdTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(TransactedResume, SettlesTheTransactionInFlightAsTheRouterSays) {
  const ResumeCase &c = GetParam();
  upWithPublisher(c.version);
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_HAS_PUBLISHER", "1", "TRANSACTEDSESSION_NAME", "tx-resume"});
  ASSERT_EQ(send(ts, "r1"), MQCLIENT_OK) << lastErrorText();
  waitPending(1);
  const char *what = c.commit ? "commit" : "rollback";
  tx("set_script", json::object(), {{"drop", {{what, 1}}}, {"resume_answers", json::array({c.answer})}});
  std::atomic<int> rc{99};
  std::string text;
  std::thread op([&] {
    rc = c.commit ? mqClient_transactedSession_commit(ts) : mqClient_transactedSession_rollback(ts);
    text = lastErrorText();
  });
  ASSERT_EQ(waitSeen("dropped", 1).size(), 1u);
  router_->call("close_session", {clientName_});
  op.join();
  EXPECT_EQ(rc.load(), c.rc) << text;
  if (c.text[0] != '\0') {
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(seen(what).size(), c.requests);
  ASSERT_EQ(seen("scripted_resume").size(), 1u);
  EXPECT_EQ(txState()[c.outcome], json({"r1"}));
  // Version 4 sends it again under a new tag.
  if (c.requests == 2 && c.version == 4) {
    EXPECT_NE(seen(what)[0][2], seen(what)[1][2]);
  }
  // The transacted session goes on from there.
  ASSERT_EQ(send(ts, "r2"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText() << tx("seen").dump();
  EXPECT_EQ(txState()["published"].back(), "r2");
  EXPECT_TRUE(seen("count_mismatch").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransactedResume,
    ::testing::Values(
        ResumeCase{"v3CommittedWhileAway", 3, true, {{"state", 1}, {"tid", "a"}, {"apply", "commit"}}, MQCLIENT_OK, "",
                   1, "published"},
        ResumeCase{"v3RolledBackWhileAway", 3, true, {{"state", 2}, {"tid", "a"}, {"apply", "rollback"}},
                   MQCLIENT_ROLLBACK, "Rollback Response Lost.", 1, "dropped"},
        ResumeCase{"v3RollbackDoneWhileAway", 3, false, {{"state", 2}, {"tid", "a"}, {"apply", "rollback"}}, MQCLIENT_OK,
                   "", 1, "dropped"},
        ResumeCase{"v3CommittedBeforeItIsResent", 3, true, {{"state", 1}, {"tid", "b"}}, MQCLIENT_OK, "", 2,
                   "published"},
        ResumeCase{"v4CommittedWhileAway", 4, true, {{"state", 1}, {"tid", {0, 1}}, {"apply", "commit"}}, MQCLIENT_OK,
                   "", 1, "published"},
        ResumeCase{"v4FailedWhileAway", 4, true, {{"state", 2}, {"tid", {0, 1}}, {"apply", "rollback"}},
                   MQCLIENT_ROLLBACK, "", 1, "dropped"},
        ResumeCase{"v4RollbackDoneWhileAway", 4, false, {{"state", 2}, {"tid", {0, 1}}, {"apply", "rollback"}},
                   MQCLIENT_OK, "", 1, "dropped"},
        ResumeCase{"v4ToBeResent", 4, true, {{"tid", {7, 0}}}, MQCLIENT_OK, "", 2, "published"}),
    [](const ::testing::TestParamInfo<ResumeCase> &i) { return std::string(i.param.name); });

// A control version with the router's answer to the next resume.
struct ResumeScript {
  const char *name;
  int version;
  json answer;  // the router's resume answer script
};

void PrintTo(const ResumeScript &c, std::ostream *os) { *os << c.name; }

std::string scriptName(const ::testing::TestParamInfo<ResumeScript> &i) { return i.param.name; }

class TransactedResumeScript : public TransactedGdTest, public ::testing::WithParamInterface<ResumeScript> {
 protected:
  // A transacted publisher in the version, whose transaction the router
  // holds "r1" in.
  mqClient_opaqueTransactedSession openWithOneMessage(int version) {
    upWithPublisher(version);
    mqClient_opaqueTransactedSession ts =
        open({"TRANSACTEDSESSION_HAS_PUBLISHER", "1", "TRANSACTEDSESSION_NAME", "tx-script"});
    EXPECT_EQ(send(ts, "r1"), MQCLIENT_OK) << lastErrorText();
    waitPending(1);
    return ts;
  }

  // Ends the transaction across a lost connection: the router drops the
  // commit (or the rollback), the connection goes, the resume is answered
  // with `answer`, and the publisher's flow open is held until
  // release_flow_opens. The ending call's return code.
  int endAcrossAResume(mqClient_opaqueTransactedSession ts, bool commit, const json &answer) {
    tx("set_script", json::object(),
       {{"drop", {{commit ? "commit" : "rollback", 1}}}, {"resume_answers", json::array({answer})},
        {"hold_flow_opens", true}});
    std::atomic<int> rc{99};
    std::thread op([&] { rc = commit ? mqClient_transactedSession_commit(ts) : mqClient_transactedSession_rollback(ts); });
    EXPECT_EQ(waitSeen("dropped", 1).size(), 1u);
    router_->call("close_session", {clientName_});
    op.join();
    return rc.load();
  }
};

// A rollback the router decided while the connection was down returns as
// soon as the resume answer says so, before the publisher is open again: a
// message sent in that gap waits in the window and must follow the ids the
// router took, not reuse one of the rolled-back transaction (which the
// router would take for a duplicate, and the next commit would fail).
class TransactedReopen : public TransactedResumeScript {};

TEST_P(TransactedReopen, AMessageSentBeforeThePublisherIsOpenAgainFollowsTheIdsTheRouterTook) {
  const ResumeScript &c = GetParam();
  mqClient_opaqueTransactedSession ts = openWithOneMessage(c.version);
  ASSERT_EQ(endAcrossAResume(ts, false, c.answer), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(waitSeen("flow_open", 2).size(), 2u);
  ASSERT_EQ(send(ts, "r2"), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(tx("release_flow_opens"), 1);
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText() << tx("seen").dump();
  EXPECT_EQ(txState()["dropped"], json({"r1"}));
  EXPECT_EQ(txState()["published"], json({"r2"}));
  EXPECT_TRUE(seen("count_mismatch").empty());
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0][7][1], 1);  // one message, with the id after r1's
  EXPECT_EQ(commits[0][7][2], 2);
  EXPECT_EQ(router_->call("gd_publish", {"info"})["counts"].value("duplicates", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransactedReopen,
    ::testing::Values(ResumeScript{"v2", 2, {{"state", 2}, {"tid", "a"}, {"apply", "rollback"}}},
                      ResumeScript{"v3", 3, {{"state", 2}, {"tid", "a"}, {"apply", "rollback"}}},
                      ResumeScript{"v4", 4, {{"state", 2}, {"tid", {0, 1}}, {"apply", "rollback"}}}),
    scriptName);

// A commit whose answer was lost with the connection, to be sent again:
// the resume answer is in before the publisher is open again, but the
// commit's is not, and a wake-up of its caller meanwhile (a spurious one,
// as a condition may have) must not end the call.
class TransactedResend : public TransactedResumeScript {};

TEST_P(TransactedResend, ACommitToBeSentAgainWaitsForItsOwnAnswer) {
  const ResumeScript &c = GetParam();
  mqClient_opaqueTransactedSession ts = openWithOneMessage(c.version);
  tx("set_script", json::object(),
     {{"drop", {{"commit", 1}}}, {"resume_answers", json::array({c.answer})}, {"hold_flow_opens", true}});
  LogCapture log;
  std::atomic<int> rc{99};
  std::thread op([&] { rc = mqClient_transactedSession_commit(ts); });
  ASSERT_EQ(waitSeen("dropped", 1).size(), 1u);
  router_->call("close_session", {clientName_});
  ASSERT_EQ(waitSeen("flow_open", 2).size(), 2u);  // the resume is answered
  EXPECT_EQ(mqClient_transactedSession_getState(ts), 2);
  const std::string waits = "blocking calling thread while a transaction reply";
  int before = log.countSoFar(waits);
  {
    _mqClient_txSessionRef ref(ts);
    ASSERT_NE(ref.get(), nullptr);
    _mqClient_transactedSessionInfo_t *info = _mqClient_sessionLookup(session_)->txInfo_p.load();
    _MQCLIENT_MUTEX_LOCK(&info->mutex);
    _mqClient_transactedSession_wake(ref.get(), "a spurious wake-up");
    _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  }
  // Woken, the caller either returns or waits again.
  for (int i = 0; i < 1000 && rc.load() == 99 && log.countSoFar(waits) == before; ++i) usleep(5 * 1000);
  EXPECT_EQ(rc.load(), 99) << "the commit returned before its answer";
  EXPECT_EQ(tx("release_flow_opens"), 1);
  op.join();
  EXPECT_EQ(rc.load(), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(seen("commit").size(), 2u);
  EXPECT_EQ(txState()["published"], json({"r1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransactedResend,
    ::testing::Values(ResumeScript{"v3", 3, {{"state", 1}, {"tid", "b"}}}, ResumeScript{"v4", 4, {{"tid", {7, 0}}}}),
    scriptName);

// The router lost the transacted session while a commit's answer was lost
// with the connection: the resume opens it anew, and the commit returns
// (its outcome unknown) instead of waiting for an answer that never comes;
// the transacted session goes on.
class TransactedRecreated : public TransactedResumeScript {};

TEST_P(TransactedRecreated, ACommitInFlightEndsWithItsOutcomeUnknown) {
  const ResumeScript &c = GetParam();
  mqClient_opaqueTransactedSession ts = openWithOneMessage(c.version);
  int num = 0;
  {
    _mqClient_txSessionRef ref(ts);
    ASSERT_NE(ref.get(), nullptr);
    num = (int)ref.get()->transactedSessionNum;
  }
  tx("set_script", json::object(),
     {{"drop", {{"commit", 1}}}, {"resume_answers", json::array({c.answer})}});
  std::atomic<int> rc{99};
  std::string text;
  mqClient_subCode_t sub = MQCLIENT_SUBCODE_OK;
  std::thread op([&] {
    int r = mqClient_transactedSession_commit(ts);
    text = lastErrorText();
    sub = lastSubCode();
    rc = r;
  });
  ASSERT_EQ(waitSeen("dropped", 1).size(), 1u);
  router_->call("close_session", {clientName_});
  for (int i = 0; i < 1000 && rc.load() == 99; ++i) usleep(10 * 1000);
  if (rc.load() == 99) {
    ADD_FAILURE() << "the commit never returned";
    mqClient_transactedSession_destroy(&txs_.back());  // releases it
  }
  op.join();
  EXPECT_EQ(rc.load(), MQCLIENT_FAIL);
  EXPECT_EQ(sub, MQCLIENT_SUBCODE_COMMIT_STATUS_UNKNOWN);
  EXPECT_EQ(text, "transacted session " + std::to_string(num) + " has been recreated new, session '" +
                      _mqClient_sessionLookup(session_)->logName + "'");
  ASSERT_EQ(seen("scripted_resume").size(), 1u);
  EXPECT_EQ(txState()["dropped"], json({"r1"}));
  ASSERT_EQ(send(ts, "r2"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText() << tx("seen").dump();
  EXPECT_EQ(txState()["published"], json({"r2"}));
}

// What is sent after the recreated session's commit returned belongs to the
// new transaction, even while the publisher's flow is still being opened:
// the next commit waits for it and publishes it.
TEST_P(TransactedRecreated, WhatIsSentAfterwardsGoesIntoTheNextCommit) {
  const ResumeScript &c = GetParam();
  mqClient_opaqueTransactedSession ts = openWithOneMessage(c.version);
  EXPECT_EQ(endAcrossAResume(ts, true, c.answer), MQCLIENT_FAIL);
  ASSERT_EQ(send(ts, "r2"), MQCLIENT_OK) << lastErrorText();
  std::atomic<int> rc2{99};
  std::thread committer([&] { rc2 = mqClient_transactedSession_commit(ts); });
  for (int i = 0; i < 200 && mqClient_transactedSession_getState(ts) != 2; ++i) usleep(5 * 1000);
  // The recreated session's open may still be on its way (the first open
  // was the original session's): the router holds it only once it is in.
  EXPECT_GE(waitSeen("flow_open", 2).size(), 2u);
  EXPECT_GE(tx("release_flow_opens").get<int>(), 1);
  committer.join();
  EXPECT_EQ(rc2.load(), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(txState()["published"], json({"r2"})) << tx("seen").dump();
  EXPECT_EQ(txState()["dropped"], json({"r1"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, TransactedRecreated,
                         ::testing::Values(ResumeScript{"v3", 3, {{"recreate", true}}},
                                           ResumeScript{"v4", 4, {{"recreate", true}}}),
                         scriptName);

// Version 4: a commit whose answer is awaited when its publisher cannot
// be opened again after a reconnection is sent again, and the transacted
// session closes once it is answered, whatever the answer. (The commit went
// out before the publisher was open: the sub flow destroyed without having
// consumed anything counts as its sync-up.)
class TransactedCloseAfterCommit : public TransactedGdTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TransactedCloseAfterCommit, ResendsTheCommitThenCloses) {
  const bool fails = GetParam();
  upWithPublisher(4);
  gd("create_endpoint", {"inq"});
  mqClient_opaqueTransactedSession ts = openPublisher();
  mqClient_opaqueFlow flow = consume(ts);
  ASSERT_EQ(send(ts, "c1"), MQCLIENT_OK) << lastErrorText();
  waitPending(1);
  tx("set_script", json::object(), {{"drop", {{"commit", 1}}}, {"hold_flow_opens", true}});
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(flowRec_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE, 2));
  ASSERT_EQ(mqClient_flow_destroy(&flow), MQCLIENT_OK) << lastErrorText();
  std::atomic<int> rc{99};
  std::string text;
  std::thread committer([&] {
    rc = mqClient_transactedSession_commit(ts);
    text = lastErrorText();
  });
  ASSERT_EQ(waitSeen("dropped", 1).size(), 1u);
  tx("set_script", json::object(),
     {{"refuse_flow_opens", json::array({json::array({400, "Flow Open Refused"})})},
      {"commit_errors", fails ? json::array({json::array({503, "Transaction Failure"})}) : json::array()}});
  EXPECT_EQ(tx("release_flow_opens"), 1);
  committer.join();
  EXPECT_EQ(rc.load(), fails ? MQCLIENT_FAIL : MQCLIENT_OK) << text;
  if (fails) {
    EXPECT_EQ(text, "Transaction Failure");
  }
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0][2], commits[1][2]);  // the same commit again
  EXPECT_EQ(seen("flow_open_refused").size(), 1u);
  EXPECT_EQ(mqClient_transactedSession_getState(ts), 4);
  ASSERT_EQ(waitSeen("close", 1).size(), 1u);
  EXPECT_TRUE(tx("state").empty());
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INVALID_TRANSACTED_SESSION_ID);
}

INSTANTIATE_TEST_SUITE_P(Answers, TransactedCloseAfterCommit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "failed" : "committed"; });

// A sub flow that lost what it consumed in the transaction: reconnected
// after the router replays its endpoint, the transaction can only be
// rolled back (version 4 poisons its commit); reconnected after another
// unbind, it commits. Unbound for good, versions 2 and 3 turn the commit
// into a rollback, and version 4's poisoned commit fails at the router.
struct LostFlowCase {
  const char *name;
  int version;
  const char *reconnectTries;
  const char *unbindText;
  mqClient_returnCode_t rc;
  int subCode;
  bool commitSent;
  bool rebinds;
};

void PrintTo(const LostFlowCase &c, std::ostream *os) { *os << c.name; }

class TransactedLostFlow : public TransactedGdTest, public ::testing::WithParamInterface<LostFlowCase> {};

TEST_P(TransactedLostFlow, DecidesWhetherTheTransactionCanCommit) {
  const LostFlowCase &c = GetParam();
  upWithPublisher(c.version);
  gd("create_endpoint", {"inq"});
  mqClient_opaqueTransactedSession ts = open();
  consume(ts, {"FLOW_RECONNECT_TRIES", c.reconnectTries, "FLOW_RECONNECT_RETRY_INTERVAL_MS", "50"});
  gd("enqueue", {"inq", 1});
  ASSERT_TRUE(flowRec_.waitMessages(1));
  gd("unbind", {"inq", 503, c.unbindText});
  ASSERT_TRUE(flowRec_.waitEvent(c.rebinds ? MQCLIENT_FLOW_EVENT_RECONNECTED : MQCLIENT_FLOW_EVENT_DOWN_ERROR));
  barrier();
  EXPECT_EQ(mqClient_transactedSession_commit(ts), c.rc) << lastErrorText();
  if (c.rc != MQCLIENT_OK) {
    EXPECT_EQ(lastSubCode(), c.subCode) << lastErrorText();
  }
  EXPECT_EQ(seen("commit").size(), c.commitSent ? 1u : 0u);
  EXPECT_EQ(gd("stats", {"inq"})["acked"], c.rc == MQCLIENT_OK ? 1 : 0);
  if (c.commitSent && c.rc != MQCLIENT_OK) {
    // The flow's descriptor in the commit was poisoned.
    auto mismatch = seen("flow_ack_mismatch");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0][2].get<std::string>().rfind("flow 4294967295 is not a flow of transacted session", 0), 0u)
        << mismatch[0].dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flows, TransactedLostFlow,
    ::testing::Values(
        LostFlowCase{"v4Replayed", 4, "-1", "Replay Started", MQCLIENT_ROLLBACK, MQCLIENT_SUBCODE_TRANSACTION_FAILURE,
                     true, true},
        LostFlowCase{"v4Unbound", 4, "-1", "Service Unavailable", MQCLIENT_OK, 0, true, true},
        LostFlowCase{"v3UnboundForGood", 3, "0", "Service Unavailable", MQCLIENT_ROLLBACK, MQCLIENT_SUBCODE_FLOW_UNBOUND,
                     false, false},
        LostFlowCase{"v4UnboundForGood", 4, "0", "Service Unavailable", MQCLIENT_ROLLBACK,
                     MQCLIENT_SUBCODE_TRANSACTION_FAILURE, true, false}),
    [](const ::testing::TestParamInfo<LostFlowCase> &i) { return std::string(i.param.name); });

TEST_F(TransactedSessionTest, OnlyATransactedPublisherSendsAndOnlyGuaranteedMessages) {
  up(4);  // no guaranteed publishing granted
  std::vector<const char *> props = {"TRANSACTEDSESSION_HAS_PUBLISHER", "1", nullptr};
  mqClient_opaqueTransactedSession ts = nullptr;
  EXPECT_EQ(mqClient_session_createTransactedSession(props.data(), session_, &ts), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_ASSURED_MESSAGING_NOT_ESTABLISHED);
  EXPECT_TRUE(tx("seen").empty());

  mqClient_opaqueTransactedSession plain = open();
  mqClient_opaqueMsg m = makeMsg("gd/txq", "x");
  ASSERT_EQ(mqClient_msg_setDeliveryMode(m, MQCLIENT_DELIVERY_MODE_PERSISTENT), MQCLIENT_OK);
  EXPECT_EQ(mqClient_transactedSession_sendMsg(plain, m), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION);
  mqClient_msg_free(&m);
}

TEST_F(TransactedSessionTest, ADirectMessageIsRefusedInATransaction) {
  router_->call("gd_publish", {"grant", true, {2, 4}});
  up(4);
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_HAS_PUBLISHER", "1"});
  mqClient_opaqueMsg m = makeMsg("gd/txq", "direct");
  EXPECT_EQ(mqClient_transactedSession_sendMsg(ts, m), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  mqClient_msg_free(&m);
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  EXPECT_TRUE(tx("state")[0]["published"].empty());
}

// A control version, and the protocol the router answers a commit or
// rollback on: the one it was passed through on (19), or assured-delivery
// control (9).
struct VersionCase {
  int version;
  int answeredOn;
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << "v" << c.version << "On" << c.answeredOn; }

class TransactedVersionTest : public TransactedSessionTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  void upAnswering() {
    up(GetParam().version);
    if (GetParam().answeredOn == 9) tx("set_script", json::object(), {{"answer_protocol", 9}});
  }
};

TEST_P(TransactedVersionTest, OpensCommitsRollsBackAndClosesInTheNegotiatedVersion) {
  const int v = GetParam().version;
  upAnswering();
  mqClient_opaqueTransactedSession ts = open();
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(mqClient_transactedSession_getState(ts), 1);
  char name[80];
  ASSERT_EQ(mqClient_transactedSession_getSessionName(ts, name, sizeof name), MQCLIENT_OK);
  EXPECT_EQ(std::string(name).rfind("#tx/", 0), 0u) << name;  // named by the router

  // An answer the client does not take would hold the call for ever.
  std::string text;
  EXPECT_EQ(decide(ts, true, {}, &text), MQCLIENT_OK) << text;
  EXPECT_EQ(decide(ts, false, {}, &text), MQCLIENT_OK) << text;
  EXPECT_EQ(decide(ts, true, {}, &text), MQCLIENT_OK) << text;
  auto opens = seen("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0][3], v);
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 2u);
  auto rollbacks = seen("rollback");
  ASSERT_EQ(rollbacks.size(), 1u);
  for (auto &c : {commits[0], rollbacks[0], commits[1]}) {
    EXPECT_EQ(c[3], v);
    EXPECT_EQ(c[5], 19);  // passed through to the router's transaction manager
    if (v < 4) {
      // Addressed, and with the id pair.
      EXPECT_EQ(c[6], "#P2P/ADCTRLPASSTHRU");
      EXPECT_FALSE(c[4].is_null());
    } else {
      EXPECT_TRUE(c[6].is_null());
      EXPECT_TRUE(c[4].is_null());
    }
  }
  if (v < 4) {
    // Each answered transaction moves the id on by one.
    EXPECT_EQ(rollbacks[0][4].get<int>(), commits[0][4].get<int>() + 1);
    EXPECT_EQ(commits[1][4].get<int>(), commits[0][4].get<int>() + 2);
  }
  // A new correlation tag for every commit or rollback.
  EXPECT_NE(commits[0][2], rollbacks[0][2]);
  EXPECT_NE(rollbacks[0][2], commits[1][2]);

  ASSERT_EQ(mqClient_transactedSession_destroy(&txs_[0]), MQCLIENT_OK);
  EXPECT_EQ(txs_[0], nullptr);
  ASSERT_EQ(waitSeen("close", 1).size(), 1u);
  EXPECT_TRUE(tx("state").empty());
}

TEST_P(TransactedVersionTest, ACommitAnsweredWithAnErrorRollsTheTransactionBack) {
  upAnswering();
  mqClient_opaqueTransactedSession ts = open();
  tx("set_script", json::object(), {{"commit_errors", json::array({json::array({503, "Transaction Failure"})})}});
  std::string text;
  mqClient_subCode_t sub = MQCLIENT_SUBCODE_OK;
  EXPECT_EQ(decide(ts, true, {}, &text, &sub), MQCLIENT_ROLLBACK);
  EXPECT_EQ(sub, MQCLIENT_SUBCODE_TRANSACTION_FAILURE);
  EXPECT_EQ(text, "Transaction Failure");
  EXPECT_EQ(mqClient_transactedSession_getState(ts), 1);
  // The next transaction starts clean.
  EXPECT_EQ(decide(ts, true, {}, &text), MQCLIENT_OK) << text;
}

INSTANTIATE_TEST_SUITE_P(Versions, TransactedVersionTest,
                         ::testing::Values(VersionCase{2, 9}, VersionCase{2, 19}, VersionCase{3, 9},
                                           VersionCase{3, 19}, VersionCase{4, 9}, VersionCase{4, 19}),
                         [](const ::testing::TestParamInfo<VersionCase> &i) {
                           return "v" + std::to_string(i.param.version) + "AnsweredOn" +
                                  std::to_string(i.param.answeredOn);
                         });

TEST_F(TransactedSessionTest, ACommitInProgressIsSentAgainOnlyWhenItsTimerExpires) {
  up(4);
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_REQUESTREPLY_TIMEOUT_MS", "300"});
  tx("set_script", json::object(), {{"in_progress", 1}});
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
  auto commits = seen("commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0][2], commits[1][2]);  // the same request again
}

TEST_F(TransactedSessionTest, AnOpenNobodyAnswersIsSentUpToItsAttemptsThenTimesOut) {
  up(4);
  tx("set_script", json::object(), {{"drop", {{"open", 100}}}});
  std::vector<const char *> props = {"TRANSACTEDSESSION_REQUESTREPLY_TIMEOUT_MS", "200",
                                     "TRANSACTEDSESSION_MAX_REQUEST_ATTEMPTS", "2", nullptr};
  mqClient_opaqueTransactedSession ts = nullptr;
  EXPECT_EQ(mqClient_session_createTransactedSession(props.data(), session_, &ts), MQCLIENT_FAIL);
  EXPECT_EQ(ts, nullptr);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT);
  EXPECT_EQ(seen("open").size(), 3u);
  EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_ESTABLISHED);
}

TEST_F(TransactedSessionTest, ReconnectedIsWithheldUntilEveryTransactedSessionIsResumed) {
  up(4);
  mqClient_opaqueTransactedSession a = open({"TRANSACTEDSESSION_NAME", "tx-a", "TRANSACTEDSESSION_REQUESTREPLY_TIMEOUT_MS",
                                             "300"});
  mqClient_opaqueTransactedSession b = open({"TRANSACTEDSESSION_NAME", "tx-b", "TRANSACTEDSESSION_REQUESTREPLY_TIMEOUT_MS",
                                             "300"});
  auto ids = tx("state");
  ASSERT_EQ(ids.size(), 2u);
  tx("set_script", json::object(), {{"drop", {{"resume", 1000}}}});
  LogCapture log(MQCLIENT_LOG_INFO);
  router_->call("close_session", {clientName_});
  // Both resumes went out and nothing answered them: the session is up
  // again, but the application is not told yet.
  ASSERT_EQ(waitSeen("dropped", 2).size(), 2u);
  // The session down left each with its request timers stopped.
  for (const char *line : {"' session down has requestTimerId = ", "' session down has commit/rollback requestTimerId = "})
    EXPECT_EQ(log.count(line), 2) << line << "\n" << log.text();
  std::set<std::string> names;
  for (auto &r : seen("resume")) names.insert(r[1].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"tx-a", "tx-b"}));
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE), 0);
  EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_ESTABLISHED);
  tx("set_script", json::object(), {{"drop", json::object()}});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  barrier();
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE), 1);
  // Resumed, not opened anew: the router still knows the same two.
  EXPECT_EQ(tx("state"), ids);
  EXPECT_TRUE(seen("open").empty());
  EXPECT_EQ(mqClient_transactedSession_commit(a), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(mqClient_transactedSession_rollback(b), MQCLIENT_OK) << lastErrorText();
}

TEST_F(TransactedSessionTest, AfterTheVirtualRouterChangedTransactedSessionsAreOpenedAnew) {
  up(4);
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_NAME", "tx-v"});
  router_->call("set_virtual_router_name", {"v:elsewhere"});
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  // Named, the first open was a resume of a name the router did not know;
  // after the change the name is forgotten and the open carries none.
  ASSERT_EQ(seen("resume").size(), 1u);
  auto opens = seen("open");
  ASSERT_EQ(opens.size(), 1u) << tx("seen").dump();
  EXPECT_EQ(opens[0][1], "");
  char name[80];
  ASSERT_EQ(mqClient_transactedSession_getSessionName(ts, name, sizeof name), MQCLIENT_OK);
  EXPECT_NE(std::string(name), "tx-v");
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
}

TEST_F(TransactedSessionTest, AnswersThatMatchNothingAreDroppedWithoutFailingTheChannel) {
  up(4);
  mqClient_opaqueTransactedSession ts = open();
  // Transaction answers on either protocol a router answers them on; the
  // publisher's open-flow answer only on assured-delivery control.
  const std::pair<const char *, int> strays[] = {{"unknown_id", 9},       {"late_commit", 9},
                                                 {"open_unknown_tag", 9}, {"flow_open_unknown", 9},
                                                 {"unknown_id", 19},      {"late_commit", 19},
                                                 {"open_unknown_tag", 19}};
  for (auto [kind, protocol] : strays) {
    SCOPED_TRACE(std::string(kind) + " on " + std::to_string(protocol));
    tx("send_stray", {kind}, {{"protocol", protocol}});
    barrier();
    EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_ESTABLISHED);
    EXPECT_EQ(mqClient_transactedSession_getState(ts), 1);
  }
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR), 0);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), 0);
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
}

// An answer without what every answer carries is not the router's to send:
// the channel fails, and the transacted session is resumed on the next.
struct MalformedAnswer {
  const char *kind;
  const char *text;  // the start of the protocol error
};

void PrintTo(const MalformedAnswer &a, std::ostream *os) { *os << a.kind; }

class TransactedMalformedAnswer : public TransactedSessionTest,
                                  public ::testing::WithParamInterface<MalformedAnswer> {};

TEST_P(TransactedMalformedAnswer, FailsTheChannelAsAProtocolError) {
  up(4);
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_NAME", "tx-malformed"});
  tx("send_stray", {GetParam().kind});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), MQCLIENT_SUBCODE_PROTOCOL_ERROR);
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE).rfind(GetParam().text, 0), 0u)
      << rec_.infoOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  // Named, it was opened by a resume, and resumed by one again.
  EXPECT_EQ(seen("resume").size(), 2u);
  EXPECT_TRUE(seen("open").empty());
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransactedMalformedAnswer,
    ::testing::Values(
        MalformedAnswer{"no_tag",
                        "_mqClient_transactionResponseReceived: No correlation tag parameter in received transaction "
                        "CTRL message"},
        MalformedAnswer{"no_id",
                        "_mqClient_transactionResponseReceived: No transacted session ID parameter in received "
                        "transaction CTRL message"},
        MalformedAnswer{"bad_type",
                        "_mqClient_transactionResponseReceived: Bad transaction CTRL message type parameter value 6"}),
    [](const ::testing::TestParamInfo<MalformedAnswer> &i) { return std::string(i.param.kind); });

// On the protocol commits and rollbacks are passed through on, only their
// answers are expected: any other answer there fails the channel.
TEST_F(TransactedSessionTest, AnOpenFlowAnswerOnThePassThroughProtocolFailsTheChannel) {
  up(4);
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_NAME", "tx-passthrough"});
  std::string logName = _mqClient_sessionLookup(session_)->logName;
  tx("send_stray", {"flow_open_unknown"}, {{"protocol", 19}});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), MQCLIENT_SUBCODE_PROTOCOL_ERROR);
  const std::string want =
      "tcp_TxRx callback for session '" + logName + "': unexpected protocol 19; response code = 200, response text = 'OK', ";
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE).rfind(want, 0), 0u)
      << rec_.infoOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_EQ(mqClient_transactedSession_commit(ts), MQCLIENT_OK) << lastErrorText();
}

TEST_F(TransactedSessionTest, DestroyingTheSessionWakesACommitWaitingForItsAnswer) {
  up(4);
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_REQUESTREPLY_TIMEOUT_MS", "30000"});
  tx("set_script", json::object(), {{"drop", {{"commit", 100}}}});
  std::atomic<int> rc{99};
  std::thread committer([&] { rc = mqClient_transactedSession_commit(ts); });
  ASSERT_EQ(waitSeen("dropped", 1).size(), 1u);
  ASSERT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK) << lastErrorText();
  committer.join();
  EXPECT_EQ(rc.load(), MQCLIENT_FAIL);
  txs_.clear();  // gone with its session
}

// Destroyed while an application thread waits for its commit's answer,
// the transacted session (with its publisher) is freed once that thread
// has left.
TEST_F(TransactedSessionTest, DestroyingATransactedSessionWhileItsCommitWaitsFreesIt) {
  router_->call("gd_publish", {"grant", true, {2, 4}});
  up(4);
  const int before = _mqClient_txRecordCount::alive.load();
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_HAS_PUBLISHER", "1",
                                              "TRANSACTEDSESSION_REQUESTREPLY_TIMEOUT_MS", "30000"});
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(_mqClient_txRecordCount::alive.load(), before + 1);
  tx("set_script", json::object(), {{"drop", {{"commit", 100}}}});
  std::atomic<int> rc{99}, subCode{-1};
  std::thread committer([&] {
    rc = mqClient_transactedSession_commit(ts);
    subCode = lastSubCode();
  });
  ASSERT_EQ(waitSeen("dropped", 1).size(), 1u);
  ASSERT_EQ(mqClient_transactedSession_destroy(&txs_[0]), MQCLIENT_OK) << lastErrorText();
  committer.join();
  EXPECT_EQ(rc.load(), MQCLIENT_FAIL);
  EXPECT_EQ(subCode.load(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(_mqClient_txRecordCount::alive.load(), before);
  ASSERT_EQ(waitSeen("close", 1).size(), 1u);
}

// A sender waiting for room in the transacted publisher's window gives up
// when the transacted session is destroyed, before the window is freed.
TEST_F(TransactedSessionTest, DestroyingATransactedSessionReleasesASenderWaitingForItsWindow) {
  router_->call("gd_publish", {"grant", true, {2, 4}});
  router_->call("gd_publish", {"hold_acks", true});
  tx("enable", {2, 4});
  connectUp(baseProps(router_->compressedHost(), {"SESSION_PUB_WINDOW_SIZE", "1"}));
  const int before = _mqClient_txRecordCount::alive.load();
  mqClient_opaqueTransactedSession ts = open({"TRANSACTEDSESSION_HAS_PUBLISHER", "1"});
  ASSERT_NE(ts, nullptr);
  auto sendOne = [&](const char *payload) {
    mqClient_opaqueMsg m = makeMsg("gd/txq", payload);
    EXPECT_EQ(mqClient_msg_setDeliveryMode(m, MQCLIENT_DELIVERY_MODE_PERSISTENT), MQCLIENT_OK);
    mqClient_returnCode_t rc = mqClient_transactedSession_sendMsg(ts, m);
    mqClient_msg_free(&m);
    return rc;
  };
  ASSERT_EQ(sendOne("fills the window"), MQCLIENT_OK) << lastErrorText();
  std::atomic<int> rc{99};
  std::thread sender([&] { rc = sendOne("waits for room"); });
  auto *f = static_cast<_mqClient_transactedSession_t *>(
                _mqClient_handleLookup(ts, _MQCLIENT_HANDLE_TRANSACTED_SESSION))
                ->pubFlow_p;
  auto waiters = [f] {
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    int n = f->cond.waiters;
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return n;
  };
  for (int i = 0; i < 1000 && waiters() == 0; ++i) usleep(5 * 1000);
  ASSERT_EQ(waiters(), 1);
  ASSERT_EQ(mqClient_transactedSession_destroy(&txs_[0]), MQCLIENT_OK) << lastErrorText();
  sender.join();
  EXPECT_EQ(rc.load(), MQCLIENT_NOT_READY);
  for (int i = 0; i < 1000 && _mqClient_txRecordCount::alive.load() != before; ++i) usleep(5 * 1000);
  EXPECT_EQ(_mqClient_txRecordCount::alive.load(), before);
}

TEST_F(TransactedSessionTest, ARouterWithoutTransactedSessionsRefusesTheOpen) {
  connectUp(baseProps(router_->compressedHost()));
  const char *props[] = {nullptr};
  mqClient_opaqueTransactedSession ts = nullptr;
  EXPECT_EQ(mqClient_session_createTransactedSession(props, session_, &ts), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_ASSURED_MESSAGING_NOT_ESTABLISHED);
  EXPECT_TRUE(tx("seen").empty());
}

}  // namespace
