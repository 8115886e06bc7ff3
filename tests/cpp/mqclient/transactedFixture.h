// The base of the transacted-session tests against the local router's
// transaction side: the router's transaction calls, a session that
// reconnects quickly, transacted sessions opened and destroyed with the
// test, what the router saw; and, with guaranteed publishing and
// consuming, a transacted publisher into the router's queue "txq" and
// consumer flows on its queue "inq".
#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flowRecorder.h"
#include "impl/mqClientHandle.h"
#include "impl/mqClientSessionInt.h"
#include "impl/mqClientTransactedSession.h"
#include "mqClientTransacted.h"
#include "sessionTest.h"

class TransactedSessionTest : public SessionTest {
 protected:
  using json = nlohmann::json;

  void TearDown() override {
    for (auto &ts : txs_)
      if (ts != nullptr) mqClient_transactedSession_destroy(&ts);
    SessionTest::TearDown();
  }

  json tx(const std::string &method, json args = json::array(), json kwargs = json::object()) {
    json a = json::array({method});
    for (auto &x : args) a.push_back(x);
    return router_->call("transactions", a, kwargs);
  }

  void up(int maxVersion, const std::vector<std::string> &extra = {}) {
    tx("enable", {2, maxVersion});
    std::vector<std::string> more = {"SESSION_RECONNECT_RETRIES", "20", "SESSION_RECONNECT_RETRY_WAIT_MS", "50"};
    more.insert(more.end(), extra.begin(), extra.end());
    connectUp(baseProps(router_->compressedHost(), more));
  }

  mqClient_opaqueTransactedSession open(const std::vector<std::string> &extra = {}) {
    std::vector<const char *> arr;
    for (auto &p : extra) arr.push_back(p.c_str());
    arr.push_back(nullptr);
    mqClient_opaqueTransactedSession ts = nullptr;
    EXPECT_EQ(mqClient_session_createTransactedSession(arr.data(), session_, &ts), MQCLIENT_OK) << lastErrorText();
    txs_.push_back(ts);
    return ts;
  }

  // The router's log entries of one kind.
  std::vector<json> seen(const std::string &kind) {
    std::vector<json> out;
    for (auto &e : tx("seen"))
      if (e[0] == kind) out.push_back(e);
    return out;
  }

  std::vector<json> waitSeen(const std::string &kind, size_t n) {
    std::vector<json> got;
    for (int i = 0; i < 1000 && got.size() < n; ++i) {
      got = seen(kind);
      if (got.size() < n) usleep(10 * 1000);
    }
    return got;
  }

  // A commit (or rollback) on a thread of its own, `meanwhile` run on this
  // one while it waits: its return code, and the last error's text and
  // sub-code it left. A call still waiting 30 s after `meanwhile` fails
  // the test and is released by destroying the transacted session.
  int decide(mqClient_opaqueTransactedSession ts, bool commit, const std::function<void()> &meanwhile = {},
             std::string *text = nullptr, mqClient_subCode_t *subCode = nullptr) {
    std::atomic<int> rc{99};
    std::string err;
    mqClient_subCode_t sub = MQCLIENT_SUBCODE_OK;
    std::thread op([&] {
      int r = commit ? mqClient_transactedSession_commit(ts) : mqClient_transactedSession_rollback(ts);
      err = lastErrorText();
      sub = lastSubCode();
      rc = r;
    });
    if (meanwhile) meanwhile();
    for (int i = 0; i < 3000 && rc.load() == 99; ++i) usleep(10 * 1000);
    if (rc.load() == 99) {
      ADD_FAILURE() << (commit ? "the commit" : "the rollback") << " never returned";
      for (auto &t : txs_)
        if (t == ts) mqClient_transactedSession_destroy(&t);
    }
    op.join();
    if (text != nullptr) *text = err;
    if (subCode != nullptr) *subCode = sub;
    return rc.load();
  }

  std::vector<mqClient_opaqueTransactedSession> txs_;
};

// A transacted session that publishes, over guaranteed publishing in the
// same control versions, into the router's queue "txq", and consumes from
// its queue "inq".
class TransactedGdTest : public TransactedSessionTest {
 protected:
  void upWithPublisher(int maxVersion, const std::vector<std::string> &extra = {}) {
    router_->call("gd_publish", {"grant", true, {2, maxVersion}});
    router_->call("gd", {"create_endpoint", "txq"});
    up(maxVersion, extra);
  }

  _mqClient_pubFlow_t *publisherOf(mqClient_opaqueTransactedSession ts) {
    auto *t = static_cast<_mqClient_transactedSession_t *>(_mqClient_handleLookup(ts, _MQCLIENT_HANDLE_TRANSACTED_SESSION));
    return t != nullptr ? t->pubFlow_p : nullptr;
  }

  mqClient_opaqueTransactedSession openPublisher() {
    return open({"TRANSACTEDSESSION_HAS_PUBLISHER", "1", "TRANSACTEDSESSION_NAME", "tx-pub"});
  }

  mqClient_returnCode_t send(mqClient_opaqueTransactedSession ts, const std::string &payload,
                             int32_t mode = MQCLIENT_DELIVERY_MODE_PERSISTENT) {
    mqClient_opaqueMsg m = makeMsg("gd/txq", payload);
    EXPECT_EQ(mqClient_msg_setDeliveryMode(m, mode), MQCLIENT_OK);
    mqClient_returnCode_t rc = mqClient_transactedSession_sendMsg(ts, m);
    mqClient_msg_free(&m);
    return rc;
  }

  json txState() {
    json all = tx("state");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json::object() : all[0];
  }

  // Until the router holds n messages in the transaction in progress.
  void waitPending(size_t n) {
    for (int i = 0; i < 1000 && txState()["pending"].size() < n; ++i) usleep(10 * 1000);
    ASSERT_EQ(txState()["pending"].size(), n);
  }

  int queued() { return router_->call("gd", {"stats", "txq"})["count"].get<int>(); }

  json gd(const std::string &method, json args = json::array(), json kwargs = json::object()) {
    json a = json::array({method});
    for (auto &x : args) a.push_back(x);
    return router_->call("gd", a, kwargs);
  }

  mqClient_opaqueFlow consume(mqClient_opaqueTransactedSession ts, const std::vector<std::string> &extra = {}) {
    std::vector<const char *> props = {"FLOW_BIND_NAME", "inq"};
    for (auto &p : extra) props.push_back(p.c_str());
    props.push_back(nullptr);
    mqClient_flowFuncInfo_t fi{FlowRecorder::onMsg, &flowRec_, FlowRecorder::onEvent, &flowRec_};
    mqClient_opaqueFlow flow = nullptr;
    EXPECT_EQ(mqClient_transactedSession_createFlow(props.data(), ts, &flow, &fi), MQCLIENT_OK) << lastErrorText();
    EXPECT_TRUE(flowRec_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
    return flow;
  }

  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> lock(flowRec_.mu);
    return flowRec_.payloads;
  }

  FlowRecorder flowRec_;
};
