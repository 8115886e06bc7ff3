// Endpoint provisioning against the local router: the answers of blocking
// and event-reporting requests, an answer the request asked to ignore,
// what a session going down does to requests still outstanding, the
// bound of 32 requests in flight and the request timer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "impl/mqClientSessionInt.h"
#include "sessionLifeFixture.h"

namespace {

class ProvisionTest : public SessionLifeTest {
 protected:
  void connectUp(std::vector<std::string> extra = {}) {
    ASSERT_EQ(create(props(extra)), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  }
  nlohmann::json provisioned() { return router_->call("provision", {"provisioned"}); }

  // The provision events so far: {event, response code, info, correlation}.
  struct Seen {
    int event;
    uint32_t code;
    std::string info;
    void *correlation;
  };
  std::vector<Seen> provisionEvents() {
    std::lock_guard<std::mutex> lock(rec_.mu);
    std::vector<Seen> v;
    for (size_t i = 0; i < rec_.events.size(); ++i) {
      int e = rec_.events[i].sessionEvent;
      if (e == MQCLIENT_SESSION_EVENT_PROVISION_OK || e == MQCLIENT_SESSION_EVENT_PROVISION_ERROR)
        v.push_back({e, rec_.events[i].responseCode, rec_.infos[i], rec_.events[i].correlation_p});
    }
    return v;
  }
};

struct BlockingCase {
  const char *name;
  std::vector<std::pair<std::string, bool>> before;  // provisions (queue, add) that succeed first
  const char *queue;
  bool add;
  int32_t ignore;  // the sub-code an answer may map to and still succeed, -1 none
  int result;
  mqClient_subCode_t subCode;
  const char *text;  // the last error after a failure
};

class ProvisionBlockingTest : public ProvisionTest, public ::testing::WithParamInterface<BlockingCase> {};

TEST_P(ProvisionBlockingTest, AnswerIsTheResult) {
  const BlockingCase &c = GetParam();
  connectUp();
  for (auto &[q, add] : c.before)
    ASSERT_EQ(_mqClient_session_provisionEndpoint(session_, q.c_str(), add, true, nullptr, -1), MQCLIENT_OK)
        << lastErrorText();
  EXPECT_EQ(_mqClient_session_provisionEndpoint(session_, c.queue, c.add, true, nullptr, c.ignore), c.result);
  if (c.result != MQCLIENT_OK) {
    EXPECT_EQ(lastSubCode(), c.subCode);
    EXPECT_EQ(lastErrorText(), c.text);
  }
  // Blocking requests raise no events: their caller has the outcome.
  EXPECT_TRUE(provisionEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProvisionBlockingTest,
    ::testing::Values(
        BlockingCase{"created", {}, "q/new", true, -1, MQCLIENT_OK, MQCLIENT_SUBCODE_OK, ""},
        BlockingCase{"exists", {{"q/a", true}}, "q/a", true, -1, MQCLIENT_FAIL, MQCLIENT_SUBCODE_ENDPOINT_ALREADY_EXISTS,
                     "Already Exists"},
        BlockingCase{"exists_ignored", {{"q/a", true}}, "q/a", true, MQCLIENT_SUBCODE_ENDPOINT_ALREADY_EXISTS,
                     MQCLIENT_OK, MQCLIENT_SUBCODE_OK, ""},
        BlockingCase{"removed", {{"q/a", true}}, "q/a", false, -1, MQCLIENT_OK, MQCLIENT_SUBCODE_OK, ""},
        BlockingCase{"remove_unknown", {}, "q/none", false, -1, MQCLIENT_FAIL, MQCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME,
                     "Unknown Queue"}),
    [](const ::testing::TestParamInfo<BlockingCase> &i) { return std::string(i.param.name); });

TEST_F(ProvisionTest, EventsCarryTheAnswerAndTheRequestersPointer) {
  connectUp();
  int first = 0, second = 0;
  EXPECT_EQ(_mqClient_session_provisionEndpoint(session_, "q/e", true, false, &first, -1), MQCLIENT_IN_PROGRESS);
  EXPECT_EQ(_mqClient_session_provisionEndpoint(session_, "q/e", true, false, &second, -1), MQCLIENT_IN_PROGRESS);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_PROVISION_ERROR));
  auto seen = provisionEvents();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, MQCLIENT_SESSION_EVENT_PROVISION_OK);
  EXPECT_EQ(seen[0].code, 200u);
  EXPECT_EQ(seen[0].info, "OK");
  EXPECT_EQ(seen[0].correlation, &first);
  EXPECT_EQ(seen[1].event, MQCLIENT_SESSION_EVENT_PROVISION_ERROR);
  EXPECT_EQ(seen[1].code, 400u);
  EXPECT_EQ(seen[1].info, "Already Exists");
  EXPECT_EQ(seen[1].correlation, &second);
  EXPECT_EQ(provisioned(), nlohmann::json::array({"q/e"}));
}

// A session that goes down ends what it still waits for: the blocked
// requester with the failure, the others with an event each.
TEST_F(ProvisionTest, SessionDownEndsOutstandingRequests) {
  connectUp({"SESSION_PROVISION_TIMEOUT_MS", "20000"});
  router_->call("provision", {"set_hold", true});
  int pointer = 0;
  ASSERT_EQ(_mqClient_session_provisionEndpoint(session_, "q/held", true, false, &pointer, -1), MQCLIENT_IN_PROGRESS);
  auto blocked = std::async(std::launch::async, [&] {
    int rc = _mqClient_session_provisionEndpoint(session_, "q/blocked", true, true, nullptr, -1);
    return std::make_pair(rc, lastErrorText());
  });
  ASSERT_TRUE(router_->waitFor([&] {
    int n = 0;
    for (auto &e : router_->call("events")) n += e[0] == "provision";
    return n == 2;
  }));
  router_->call("close_session", {clientName_});
  auto [rc, text] = blocked.get();
  EXPECT_EQ(rc, MQCLIENT_FAIL);
  EXPECT_EQ(text, "Session disconnected while provision command outstanding");
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_PROVISION_ERROR));
  auto seen = provisionEvents();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].info, "Session disconnected while provision command outstanding");
  EXPECT_EQ(seen[0].correlation, &pointer);
}

// At most 32 requests are in flight: the next waits for a slot, which the
// request timer of the oldest frees; an unanswered request ends with the
// timeout.
TEST_F(ProvisionTest, ThirtyThirdRequestWaitsForASlot) {
  connectUp({"SESSION_PROVISION_TIMEOUT_MS", "300"});
  router_->call("provision", {"set_hold", true});
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(_mqClient_session_provisionEndpoint(session_, ("q/" + std::to_string(i)).c_str(), true, false, nullptr, -1),
              MQCLIENT_IN_PROGRESS);
  EXPECT_TRUE(provisionEvents().empty());
  EXPECT_EQ(_mqClient_session_provisionEndpoint(session_, "q/33", true, false, nullptr, -1), MQCLIENT_IN_PROGRESS);
  // It got a slot only once a timed-out request had left one (the router
  // answers none); that request's event is raised on the context thread and
  // may follow the slot's release.
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_PROVISION_ERROR));
  auto seen = provisionEvents();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].event, MQCLIENT_SESSION_EVENT_PROVISION_ERROR);
  EXPECT_EQ(seen[0].info.rfind("Endpoint provision response timeout (correlation tag ", 0), 0u) << seen[0].info;
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_PROVISION_ERROR, 33));
}

}  // namespace
