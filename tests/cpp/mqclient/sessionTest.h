// The base of the session tests against the local router: one router per
// suite (routerFixture.h), a context with its own thread per test, the
// login properties of the router, session creation with a SessionRecorder
// as its callbacks, and what the router knows of the test's session.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mqClient.h"
#include "mqClientSession.h"
#include "routerFixture.h"
#include "sessionRecorder.h"
#include "substrateFixture.h"

class SessionTest : public vntest::RouterSuite<mqClientLibrary, false> {
  using Suite = vntest::RouterSuite<mqClientLibrary, false>;

 protected:
  void SetUp() override {
    Suite::SetUp();
    if (HasFatalFailure()) return;
    beforeContext();
    ctx_ = makeContext(true);
    ASSERT_NE(ctx_, nullptr);
  }

  void TearDown() override {
    if (session_ != nullptr) {
      mqClient_session_disconnect(session_);
      EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    }
    if (ctx_ != nullptr) {
      EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
    }
    Suite::TearDown();
  }

  // Runs after the library is initialised, before the context is made.
  virtual void beforeContext() {}

  // The router's login on host, plus the test's own properties. The
  // positions of the first seven pairs are fixed (props[7] is the password,
  // props[11] the connect time-out).
  std::vector<std::string> baseProps(const std::string &host, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> p = {"SESSION_HOST", host, "SESSION_VPN_NAME", "velvona", "SESSION_USERNAME", "velvona",
                                  "SESSION_PASSWORD", router_->password(), "SESSION_COMPRESSION_LEVEL", "5",
                                  "SESSION_CONNECT_TIMEOUT_MS", "3000", "SESSION_CLIENT_NAME", clientName_};
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }

  // The property array of props (NULL-terminated; props must outlive it).
  static std::vector<const char *> propArray(const std::vector<std::string> &props) {
    std::vector<const char *> arr;
    for (auto &p : props) arr.push_back(p.c_str());
    arr.push_back(nullptr);
    return arr;
  }

  // rec as the event and message callbacks.
  static mqClient_sessionFuncInfo_t recordedFuncs(SessionRecorder &rec) {
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = SessionRecorder::onEvent;
    fi.eventInfo.user_p = &rec;
    fi.rxMsgInfo.callback_p = SessionRecorder::onMessage;
    fi.rxMsgInfo.user_p = &rec;
    return fi;
  }

  // Creates a session in ctx_ with the callbacks of fi.
  mqClient_returnCode_t createWith(const std::vector<std::string> &props, mqClient_sessionFuncInfo_t fi,
                                   mqClient_opaqueSession *session_p) {
    std::vector<const char *> arr = propArray(props);
    return mqClient_session_create(arr.data(), ctx_, session_p, &fi, sizeof fi);
  }

  // Creates a session in ctx_ with rec as its event and message callbacks.
  mqClient_returnCode_t createRecorded(const std::vector<std::string> &props, SessionRecorder &rec,
                                       mqClient_opaqueSession *session_p) {
    return createWith(props, recordedFuncs(rec), session_p);
  }

  // Creates session_ with rec_ as its event and message callbacks.
  mqClient_returnCode_t create(const std::vector<std::string> &props) { return createRecorded(props, rec_, &session_); }

  // Creates session_ with props; its connect must fail with subCode and a
  // text holding `text`, and the session must report the failure.
  void expectConnectFails(const std::vector<std::string> &props, mqClient_subCode_t subCode, const std::string &text) {
    ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
    EXPECT_NE(mqClient_session_connect(session_), MQCLIENT_OK);
    EXPECT_EQ(lastSubCode(), subCode) << lastErrorText();
    EXPECT_NE(lastErrorText().find(text), std::string::npos) << lastErrorText();
    EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
  }

  void connectUp(const std::vector<std::string> &props) {
    ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  }

  // The router's view of the test's logged-in session, or null.
  nlohmann::json routerSession() {
    for (auto &s : router_->call("sessions"))
      if (s.value("client_name", "") == clientName_ && s.value("logged_in", false)) return s;
    return nullptr;
  }

  bool routerHasSubscription(const std::string &topic) {
    auto s = routerSession();
    if (s.is_null()) return false;
    for (auto &t : s["subscriptions"])
      if (t.get<std::string>() == topic) return true;
    return false;
  }

  std::string inboxTopic() {
    char buf[256];
    EXPECT_EQ(mqClient_session_getP2PTopic(session_, buf, sizeof buf), MQCLIENT_OK);
    return buf;
  }

  // A request through the router's echo topic: what the router sent the
  // session before has been handled once it returns.
  void barrier() {
    mqClient_opaqueMsg m = makeMsg(router_->echoTopic(), "ping");
    mqClient_opaqueMsg reply = nullptr;
    ASSERT_EQ(mqClient_session_sendRequest(session_, m, &reply, 5000), MQCLIENT_OK) << lastErrorText();
    mqClient_msg_free(&m);
    mqClient_msg_free(&reply);
  }

  mqClient_opaqueMsg makeMsg(const std::string &topic, const std::string &payload) {
    mqClient_opaqueMsg m = nullptr;
    EXPECT_EQ(mqClient_msg_alloc(&m), MQCLIENT_OK);
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, topic.c_str()};
    EXPECT_EQ(mqClient_msg_setDestination(m, &d, sizeof d), MQCLIENT_OK);
    EXPECT_EQ(mqClient_msg_setBinaryAttachment(m, payload.data(), (uint32_t)payload.size()), MQCLIENT_OK);
    return m;
  }

  mqClient_opaqueContext ctx_ = nullptr;
  mqClient_opaqueSession session_ = nullptr;
  SessionRecorder rec_;
  std::string clientName_ = "sessiontest/" + std::to_string(getpid()) + "/" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
};
