// Client-name changes against the local router: the client-control update
// the router decodes and answers, the inbox that follows the new name (a
// request's reply finds it), the name every later login carries, a change
// made before any connection or while a login is out, the router refusing
// the name or the new inbox, and a session taken down under a blocked
// change.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "impl/mqClientSessionInt.h"
#include "sessionTest.h"

namespace {

class ClientNameTest : public SessionTest {
 protected:
  std::vector<std::string> reconnectingProps() {
    return baseProps(router_->compressedHost(),
                     {"SESSION_RECONNECT_RETRIES", "3", "SESSION_RECONNECT_RETRY_WAIT_MS", "50"});
  }

  int inboxSubscribes(const std::string &inbox, bool add) {
    int n = 0;
    for (auto &e : router_->call("events"))
      n += e.size() >= 4 && e[0] == (add ? "subscribe" : "unsubscribe") && e[2] == inbox && e[3] == 200;
    return n;
  }

  // The client-control updates the router decoded: {old name, new name, answer code}.
  std::vector<std::tuple<std::string, std::string, int>> updates() {
    std::vector<std::tuple<std::string, std::string, int>> v;
    for (auto &e : router_->call("events"))
      if (e.size() >= 5 && e[0] == "client_update")
        v.emplace_back(e[2].get<std::string>(), e[3].get<std::string>(), e[4].get<int>());
    return v;
  }

  // The client name of every login the router saw, in order.
  std::vector<std::string> loginNames() {
    std::vector<std::string> v;
    for (auto &e : router_->call("events"))
      if (e.size() >= 5 && e[0] == "login") v.push_back(e[4].get<std::string>());
    return v;
  }

  static std::string routerInbox(const std::string &name) { return "#P2P/localrouter/" + name; }

  void clearEvents() {
    std::lock_guard<std::mutex> lock(rec_.mu);
    rec_.events.clear();
    rec_.infos.clear();
    rec_.subCodes.clear();
  }

  // A fresh start for the next case of a table: no session, no events.
  void dropSession() {
    if (session_ != nullptr) {
      mqClient_session_disconnect(session_);
      ASSERT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    }
    clearEvents();
    router_->call("reset");
  }

  void expectEventCorrelation(mqClient_sessionEvent_t event, void *correlation, uint32_t code) {
    std::lock_guard<std::mutex> lock(rec_.mu);
    int seen = 0;
    for (auto &e : rec_.events)
      if (e.sessionEvent == event) {
        ++seen;
        EXPECT_EQ(e.correlation_p, correlation);
        EXPECT_EQ(e.responseCode, code);
      }
    EXPECT_EQ(seen, 1);
  }
};

// The new name goes to the router, which answers with the inbox under it;
// the call returns once that inbox is confirmed, and replies reach it.
TEST_F(ClientNameTest, BlockingChangeReachesTheRouterAndMovesTheInbox) {
  connectUp(baseProps(router_->compressedHost()));
  std::string oldInbox = inboxTopic() + "/>";
  ASSERT_TRUE(router_->waitFor([&] { return routerHasSubscription(oldInbox); }));
  std::string newName = clientName_ + "-renamed";
  ASSERT_EQ(_mqClient_session_changeClientName(session_, newName.c_str(), true, nullptr), MQCLIENT_OK)
      << lastErrorText();
  EXPECT_EQ(updates(), (std::vector<std::tuple<std::string, std::string, int>>{{clientName_, newName, 200}}));
  EXPECT_EQ(inboxTopic(), routerInbox(newName));
  EXPECT_EQ(inboxSubscribes(routerInbox(newName) + "/>", true), 1);
  EXPECT_EQ(inboxSubscribes(oldInbox, false), 1);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK), 0);  // a blocked changer hears it from the call
  barrier();  // a request's reply comes to the new inbox
}

// Non-blocking: event 18 with the new inbox topic and the caller's pointer;
// the same name again subscribes nothing and still completes.
TEST_F(ClientNameTest, NonBlockingChangeEndsWithEvent18) {
  connectUp(baseProps(router_->compressedHost()));
  int marker = 0;
  std::string newName = clientName_ + "-nb";
  ASSERT_EQ(_mqClient_session_changeClientName(session_, newName.c_str(), false, &marker), MQCLIENT_IN_PROGRESS)
      << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK));
  std::string inbox = inboxTopic();
  EXPECT_EQ(inbox, routerInbox(newName));
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK), inbox);
  expectEventCorrelation(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK, &marker, 200);
  EXPECT_EQ(inboxSubscribes(inbox + "/>", true), 1);
  barrier();

  ASSERT_EQ(_mqClient_session_changeClientName(session_, newName.c_str(), false, nullptr), MQCLIENT_IN_PROGRESS);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK, 2));
  EXPECT_EQ(inboxSubscribes(inbox + "/>", true), 1);
}

// The reconnection's login carries the name the router took, and the inbox
// it re-applies is the new one.
TEST_F(ClientNameTest, AReconnectionLogsInUnderTheNewName) {
  connectUp(reconnectingProps());
  std::string newName = clientName_ + "-again";
  ASSERT_EQ(_mqClient_session_changeClientName(session_, newName.c_str(), true, nullptr), MQCLIENT_OK)
      << lastErrorText();
  router_->call("close_session", {newName});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_EQ(loginNames(), (std::vector<std::string>{clientName_, newName}));
  EXPECT_EQ(inboxTopic(), routerInbox(newName));
  barrier();
}

// Before any connection the name is the session's at once: the call ends
// with Ok in both modes, no event says anything changed later, and the
// first login carries it.
TEST_F(ClientNameTest, AChangeBeforeConnectingIsTheFirstLoginsName) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    dropSession();
    ASSERT_EQ(create(baseProps(router_->compressedHost())), MQCLIENT_OK) << lastErrorText();
    std::string newName = clientName_ + (blocking ? "-early-b" : "-early-nb");
    int marker = 0;
    EXPECT_EQ(_mqClient_session_changeClientName(session_, newName.c_str(), blocking, &marker), MQCLIENT_OK)
        << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
    EXPECT_EQ(loginNames(), std::vector<std::string>{newName});
    EXPECT_EQ(inboxTopic(), routerInbox(newName));
    EXPECT_TRUE(updates().empty());
    barrier();
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK), 0);
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_MODIFYPROP_FAIL), 0);
  }
}

// A change made while the reconnection's login under the old name is out
// goes to the router once the session is up again.
TEST_F(ClientNameTest, AChangeWhileALoginIsOutFollowsOnceTheSessionIsUp) {
  connectUp(reconnectingProps());
  _mqClient_session_t *raw = _mqClient_sessionLookup(session_);
  router_->call("hold_logins", {true});
  router_->call("close_session", {clientName_});
  auto loginHeld = [&] {
    for (auto &e : router_->call("events"))
      if (e[0] == "login_held") return true;
    return false;
  };
  ASSERT_TRUE(router_->waitFor(loginHeld));
  // The context thread marks the login out once it is written, so the
  // router may hold it a moment before the mark is there.
  for (int i = 0; i < 200 && raw->channel.state.load() != _MQCLIENT_CHANNEL_STATE_LOGIN; ++i) usleep(10 * 1000);
  ASSERT_EQ(raw->channel.state.load(), _MQCLIENT_CHANNEL_STATE_LOGIN);
  int marker = 0;
  std::string newName = clientName_ + "-later";
  ASSERT_EQ(_mqClient_session_changeClientName(session_, newName.c_str(), false, &marker), MQCLIENT_IN_PROGRESS)
      << lastErrorText();
  EXPECT_TRUE(updates().empty());
  router_->call("hold_logins", {false});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK));
  expectEventCorrelation(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK, &marker, 200);
  EXPECT_EQ(loginNames(), (std::vector<std::string>{clientName_, clientName_}));
  EXPECT_EQ(updates(), (std::vector<std::tuple<std::string, std::string, int>>{{clientName_, newName, 200}}));
  EXPECT_EQ(inboxTopic(), routerInbox(newName));
  barrier();
}

// The router's refusal fails the change with its answer: the call's error
// (blocking) or event 19 (non-blocking). The connection ends with it, and
// the next login is under the old name.
TEST_F(ClientNameTest, ARefusedChangeKeepsTheOldName) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    dropSession();
    connectUp(reconnectingProps());
    router_->call("reject_client_updates", {1, 403, "Client Name Already In Use"});
    std::string newName = clientName_ + "-taken";
    int marker = 0;
    int rc = _mqClient_session_changeClientName(session_, newName.c_str(), blocking, &marker);
    if (blocking) {
      EXPECT_EQ(rc, MQCLIENT_FAIL);
      EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE);
      EXPECT_EQ(mqClient_getLastErrorInfo()->responseCode, 403);
      EXPECT_EQ(lastErrorText(), "Client Name Already In Use");
    } else {
      EXPECT_EQ(rc, MQCLIENT_IN_PROGRESS) << lastErrorText();
      ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_MODIFYPROP_FAIL));
      EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_MODIFYPROP_FAIL), "Client Name Already In Use");
      expectEventCorrelation(MQCLIENT_SESSION_EVENT_MODIFYPROP_FAIL, &marker, 403);
    }
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
    EXPECT_EQ(loginNames(), (std::vector<std::string>{clientName_, clientName_}));
    EXPECT_EQ(inboxTopic(), routerInbox(clientName_));
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK), 0);
    barrier();
  }
}

// The router took the name but refused the inbox under it: a blocked
// changer gets the router's text; a non-blocking one no event of the
// change, which is neither done nor refused by the router. The connection
// ends, as it does whenever the inbox is refused.
TEST_F(ClientNameTest, RefusedNewInboxFailsTheChange) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    dropSession();
    connectUp(baseProps(router_->compressedHost()));
    std::string newName = clientName_ + (blocking ? "-refused-b" : "-refused-nb");
    router_->call("reject_subscription", {"#P2P/>"}, {{"count", 1}});
    int rc = _mqClient_session_changeClientName(session_, newName.c_str(), blocking, nullptr);
    if (blocking) {
      EXPECT_EQ(rc, MQCLIENT_FAIL);
      EXPECT_EQ(mqClient_getLastErrorInfo()->responseCode, 403);
      EXPECT_EQ(lastErrorText().rfind("Subscription ACL Denied", 0), 0u) << lastErrorText();
    } else {
      EXPECT_EQ(rc, MQCLIENT_IN_PROGRESS);
    }
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_MODIFYPROP_OK), 0);
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_MODIFYPROP_FAIL), 0);
    router_->call("clear_subscription_refusals");
  }
}

// A blocked change whose update the router never answers ends as soon as
// the session goes: the destroy or the disconnect does not wait for the
// change's time-out, and the changer says why.
TEST_F(ClientNameTest, TakingTheSessionDownWakesABlockedChange) {
  struct Case {
    bool destroy;
    mqClient_subCode_t subCode;
    const char *ending;
  };
  for (const Case &c : {Case{true, MQCLIENT_SUBCODE_OBJECT_DESTROYED, "' ended by the session's destroy"},
                        Case{false, MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "' ended with its connection"}}) {
    SCOPED_TRACE(c.destroy ? "destroy" : "disconnect");
    dropSession();
    connectUp(baseProps(router_->compressedHost(), {"SESSION_MODIFYPROP_TIMEOUT_MS", "30000"}));
    router_->call("reject_client_updates", {1, 0});
    std::string newName = clientName_ + "-unanswered";
    mqClient_opaqueSession handle = session_;
    auto change = std::async(std::launch::async, [&] {
      int rc = _mqClient_session_changeClientName(handle, newName.c_str(), true, nullptr);
      return std::make_tuple(rc, lastSubCode(), lastErrorText());
    });
    ASSERT_TRUE(router_->waitFor([&] { return updates().size() == 1; }));
    if (c.destroy)
      EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    else
      EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
    bool woken = change.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the change waited for its time-out";
    auto [rc, subCode, text] = change.get();
    EXPECT_EQ(rc, MQCLIENT_FAIL);
    EXPECT_EQ(subCode, c.subCode);
    EXPECT_EQ(text.rfind("Client name change for session '", 0), 0u) << text;
    EXPECT_TRUE(text.size() > strlen(c.ending) && text.compare(text.size() - strlen(c.ending), std::string::npos,
                                                               c.ending) == 0)
        << text;
  }
}

// Changes on one thread while another sends requests, whose reply-to is
// made of the inbox topic each change rewrites: both stay sound (the
// sanitizer builds check the sharing), and a request after them is
// answered at the last inbox.
TEST_F(ClientNameTest, ChangesAndRequestsOnTwoThreads) {
  connectUp(baseProps(router_->compressedHost()));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 400 && !stop.load(); ++i) {
      mqClient_opaqueMsg m = makeMsg(router_->echoTopic(), "x");
      mqClient_session_sendRequest(session_, m, nullptr, 0);
      mqClient_msg_free(&m);
    }
  });
  std::string last;
  for (int i = 0; i < 8; ++i) {
    last = clientName_ + "-" + std::to_string(i);
    EXPECT_EQ(_mqClient_session_changeClientName(session_, last.c_str(), true, nullptr), MQCLIENT_OK)
        << lastErrorText();
  }
  stop = true;
  sender.join();
  EXPECT_EQ(updates().size(), 8u);
  EXPECT_EQ(inboxTopic(), routerInbox(last));
  barrier();
}

}  // namespace
