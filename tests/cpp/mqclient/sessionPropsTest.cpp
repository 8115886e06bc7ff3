// Session creation from properties: the checks of every kind of key, the
// environment overrides, host lists and the derived connect-time limits,
// the function-information record, and secrets kept out of the log.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "impl/mqClientLog.h"
#include "impl/mqClientSessionInt.h"
#include "logCapture.h"
#include "substrateFixture.h"

namespace {

// create() passes these two do-nothing callbacks because session creation refuses a null event or
// receive callback; the tests here look at the outcome of creation and not at traffic.
void noEvent(mqClient_opaqueSession, const mqClient_sessionEventInfo_t *, void *) {}
int noRx(mqClient_opaqueSession, mqClient_opaqueMsg, void *) { return 0; }

// Holds one context and at most one session per test. create() replaces the session, and rec() and
// props() read the library's internal record of it, so the tests can compare stored values as well
// as return codes.
class SessionPropsTest : public mqClientLibrary {
 protected:
  void SetUp() override {
    mqClientLibrary::SetUp();
    ctx_ = makeContext(true);
  }
  // The session goes before the context it was created in, and both are guarded because a refused
  // creation can leave no session. The variables are unset here so that a test that stops early
  // does not pass its overrides on; a test that sets another variable must add it to this list.
  void TearDown() override {
    if (session_ != nullptr) mqClient_session_destroy(&session_);
    if (ctx_ != nullptr) mqClient_context_destroy(&ctx_);
    unsetenv("MQCLIENT_SESSION_PROP_HOST");
    unsetenv("MQCLIENT_SESSION_PROP_PASSWORD");
    unsetenv("MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION");
    mqClientLibrary::TearDown();
  }

  // Takes the list by value, so adding the terminating null leaves the caller's vector alone. Only
  // pointers are copied: the strings must live until the call returns. infoSize can be given a
  // wrong or shorter size while the record itself stays fully filled.
  mqClient_returnCode_t create(std::vector<const char *> props, size_t infoSize = sizeof(mqClient_sessionFuncInfo_t)) {
    props.push_back(nullptr);
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = noEvent;
    fi.rxMsgInfo.callback_p = noRx;
    // Destroying the earlier session first lets a test call create() repeatedly while TearDown has
    // just one session to end.
    if (session_ != nullptr) mqClient_session_destroy(&session_);
    return mqClient_session_create(props.data(), ctx_, &session_, &fi, infoSize);
  }

  // The lookup is done afresh on each call, so use it only after a successful create(). A pointer
  // or reference kept from before the next create() belongs to the session that call destroys.
  _mqClient_session_t *rec() { return _mqClient_sessionLookup(session_); }
  _mqClient_sessionProps_t &props() { return rec()->shared_p->props; }

  // "Session '(c1,s2)' rest" -> "rest", so that texts compare verbatim
  // without knowing the numbers.
  static std::string afterName(const std::string &text) {
    // With "Session '(c1,s2)' rest" the first "' " is at index 16, so the result starts at index
    // 18. Text without the "Session '(c" prefix comes back whole, which makes a mismatch show the
    // full message.
    size_t q = text.find("' ");
    return text.rfind("Session '(c", 0) == 0 && q != std::string::npos ? text.substr(q + 2) : text;
  }

  mqClient_opaqueContext ctx_ = nullptr;
  // Null means there is no session to destroy; both create() and TearDown rely on that.
  mqClient_opaqueSession session_ = nullptr;
};

// One property with its value and the expected outcome. The record keeps bare pointers, so the
// strings must outlive the test run: literals, or an object at namespace scope.
struct PropCase {
  const char *name;
  const char *value;
  const char *error;  // nullptr: accepted; else the text after "Session '<name>' "
};

class SessionPropCheckTest : public SessionPropsTest, public ::testing::WithParamInterface<PropCase> {};

// The host comes first and is well formed, so a refusal can be put down to the property under
// test.
TEST_P(SessionPropCheckTest, AcceptsOrRefusesWithItsText) {
  const PropCase &c = GetParam();
  mqClient_returnCode_t rc = create({"SESSION_HOST", "tcp://127.0.0.1:1", c.name, c.value});
  if (c.error == nullptr) {
    EXPECT_EQ(rc, MQCLIENT_OK) << lastErrorText();
  } else {
    EXPECT_EQ(rc, MQCLIENT_FAIL);
    // A refused creation must leave the handle null, or TearDown would try to destroy a session
    // that was never made.
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(afterName(lastErrorText()), c.error);
  }
}

// One character over the limit of 128. It sits at namespace scope because the table keeps its
// c_str() pointer.
const std::string kLongPassword(129, 'p');

// Several rows sit on both sides of a limit: for SESSION_PUB_ACK_TIMER 19 and 60001 are refused,
// 20 and 60000 accepted. Zero can be a special case, as with the keep-alive interval, where 0
// passes and 49 does not. A null error says only that creation succeeded, and unknown names
// succeed too; what gets stored is checked in the tests further down.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionPropCheckTest,
    ::testing::Values(
        PropCase{"SESSION_TCP_NODELAY", "true", "configuration property 'SESSION_TCP_NODELAY' has invalid value 'true'"},
        PropCase{"SESSION_TCP_NODELAY", "0x1", nullptr},
        PropCase{"session_port", "55555", nullptr},
        PropCase{"SESSION_PORT", "0", "configuration property 'SESSION_PORT' has invalid value '0'"},
        PropCase{"SESSION_PORT", "12ab", "configuration property 'SESSION_PORT' has invalid value '12ab'"},
        PropCase{"SESSION_BUFFER_SIZE", "0", "configuration property 'SESSION_BUFFER_SIZE' has invalid value '0'"},
        PropCase{"SESSION_KEEP_ALIVE_INTERVAL_MS", "0", nullptr},
        PropCase{"SESSION_KEEP_ALIVE_INTERVAL_MS", "49",
                 "configuration property 'SESSION_KEEP_ALIVE_INTERVAL_MS' has invalid value '49'"},
        PropCase{"SESSION_KEEP_ALIVE_LIMIT", "2", "configuration property 'SESSION_KEEP_ALIVE_LIMIT' has invalid value '2'"},
        PropCase{"SESSION_SOCKET_RCV_BUF_SIZE", "0", nullptr},
        PropCase{"SESSION_SOCKET_RCV_BUF_SIZE", "1023",
                 "configuration property 'SESSION_SOCKET_RCV_BUF_SIZE' has invalid value '1023'"},
        PropCase{"SESSION_PUB_ACK_TIMER", "19", "configuration property 'SESSION_PUB_ACK_TIMER' has invalid value '19'"},
        PropCase{"SESSION_PUB_ACK_TIMER", "60001",
                 "configuration property 'SESSION_PUB_ACK_TIMER' has invalid value '60001'"},
        PropCase{"SESSION_PUB_ACK_TIMER", "20", nullptr},
        PropCase{"SESSION_PUB_ACK_TIMER", "60000", nullptr},
        PropCase{"SESSION_SUBCONFIRM_TIMEOUT_MS", "999",
                 "configuration property 'SESSION_SUBCONFIRM_TIMEOUT_MS' has invalid value '999'"},
        PropCase{"SESSION_COMPRESSION_LEVEL", "10",
                 "configuration property 'SESSION_COMPRESSION_LEVEL' has invalid value '10'"},
        PropCase{"SESSION_CONNECT_RETRIES", "-2", "configuration property 'SESSION_CONNECT_RETRIES' has invalid value '-2'"},
        PropCase{"SESSION_SSL_CIPHER_SUITES", "AES128-SHA, AES128-SHA256",
                 "configuration property 'SESSION_SSL_CIPHER_SUITES' has invalid value 'AES128-SHA, AES128-SHA256'"},
        PropCase{"SESSION_SSL_PROTOCOL", "TLSv1.3", "configuration property 'SESSION_SSL_PROTOCOL' has invalid value 'TLSv1.3'"},
        PropCase{"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "WS_BINARY,WS_BINARY",
                 "configuration property 'SESSION_WEB_TRANSPORT_PROTOCOL_LIST' has invalid value 'WS_BINARY,WS_BINARY'"},
        PropCase{"SESSION_AUTHENTICATION_SCHEME", "authentication_scheme_basic", nullptr},
        PropCase{"SESSION_VALIDATE_HOST", "SOME", "configuration property 'SESSION_VALIDATE_HOST' has invalid value 'SOME'"},
        PropCase{"SESSION_PASSWORD", kLongPassword.c_str(),
                 "configuration property 'SESSION_PASSWORD' with value '<hidden>' of string length 129 exceeds maximum length of 128"},
        PropCase{"SESSION_SSL_CLIENT_PSK", "not base64!",
                 "configuration property 'SESSION_SSL_CLIENT_PSK' is not valid b64 encoded string '<hidden>'"},
        PropCase{"SESSION_VPN_NAME_IN_USE", "x", "configuration property 'SESSION_VPN_NAME_IN_USE' is a read-only property"},
        PropCase{"SESSION_NON_IPC_PEER_SUB_LIST", "a/>;RX_ALL_DTO,!b/c,#P2P/>;0x4", nullptr},
        PropCase{"SESSION_NON_IPC_PEER_SUB_LIST", "a/b;0x2",
                 "configuration property 'SESSION_NON_IPC_PEER_SUB_LIST' has invalid value 'a/b;0x2'"},
        PropCase{"SESSION_NON_IPC_PEER_SUB_LIST", "a/b,,c",
                 "configuration property 'SESSION_NON_IPC_PEER_SUB_LIST' has invalid value 'a/b,,c'"},
        PropCase{"SESSION_NON_IPC_PEER_SUB_LIST", "a//b",
                 "configuration property 'SESSION_NON_IPC_PEER_SUB_LIST' has invalid value 'a//b'"},
        PropCase{"SESSION_WHATEVER_NEW", "x", nullptr},
        PropCase{"SESSION-PORT", "x", nullptr}),
    [](const ::testing::TestParamInfo<PropCase> &info) {
      // The index keeps names unique, since one property fills several rows. Test names may hold
      // only letters, digits and underscores, so the hyphen of SESSION-PORT becomes an underscore:
      // the first row is "0_SESSION_TCP_NODELAY".
      std::string n = std::to_string(info.index) + "_";
      // The cast matters because isalnum is undefined for negative values, which a plain char can
      // have.
      for (const char *c = info.param.name; *c; ++c) n += isalnum((unsigned char)*c) ? *c : '_';
      return n;
    });

TEST_F(SessionPropsTest, StoredValuesFollowTheirRules) {
  ASSERT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1", "SESSION_BUFFER_SIZE", "1000", "SESSION_SSL_CIPHER_SUITES",
                    "AES128-SHA,TLS_RSA_WITH_AES_128_CBC_SHA,AES128-SHA256", "SESSION_SSL_PROTOCOL", "TLSv1,TLSv1.2",
                    "SESSION_SEND_TIMESTAMP", "1", "SESSION_KEEP_ALIVE_INTERVAL_MS", "0100"}),
            MQCLIENT_OK)
      << lastErrorText();
  // The 1000 asked for is accepted but raised to 32768, whereas the table above shows 0 refused
  // outright.
  EXPECT_EQ(props().bufferSize, 32768);
  // TLS_RSA_WITH_AES_128_CBC_SHA is the standard's name for the suite OpenSSL calls AES128-SHA, so
  // the second entry repeats the first and is dropped; the order of the rest is kept.
  EXPECT_STREQ(props().sslCipherSuites, "AES128-SHA,AES128-SHA256");
  // Two protocol names give two bits: 0x02 and 0x08 make 0x0A.
  EXPECT_EQ(props().sslProtocolMask, 0x0Au);
  EXPECT_TRUE(props().clientDataHeader);
  EXPECT_EQ(props().keepAliveIntervalMs, 64);  // a leading 0 is octal
}

// A flag only a subscriber's own request may carry is refused when the
// session is created, naming the topic and its flags; RX_ALL_DTO is not.
TEST_F(SessionPropsTest, PeerSubscriptionListFlagsAreRefusedAtCreation) {
  // 0x16 is 0x10, 0x04 and 0x02 together: the permitted 0x04 does not excuse the others. Alone,
  // 0x04 is the one accepted value, and it takes the first branch below.
  for (uint32_t flags : {0x01u, 0x02u, 0x08u, 0x10u, 0x16u, 0x04u}) {
    SCOPED_TRACE(flags);
    // The flags go in as decimal and the warning prints them as hex: 0x10 is passed as
    // "x/y,a/b;16" and reported as 0x10. The plain x/y in front makes sure the warning names the
    // topic at fault and not simply the first.
    std::string list = "x/y,a/b;" + std::to_string(flags);
    // A new capture in each round starts the counts at zero, and it has to exist before create()
    // for the warning to be caught.
    LogCapture log(MQCLIENT_LOG_WARNING);
    mqClient_returnCode_t rc = create({"SESSION_HOST", "tcp://127.0.0.1:1", "SESSION_NON_IPC_PEER_SUB_LIST", list.c_str()});
    char text[96];
    snprintf(text, sizeof text, "Topic 'a/b' has invalid flags of 0x%x in SESSION_NON_IPC_PEER_SUB_LIST", flags);
    if (flags == 0x04u) {
      EXPECT_EQ(rc, MQCLIENT_OK) << lastErrorText();
      EXPECT_STREQ(props().nonIpcPeerSubList, list.c_str());
      EXPECT_EQ(log.count("has invalid flags"), 0);
    } else {
      EXPECT_EQ(rc, MQCLIENT_FAIL);
      EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
      // The error quotes the whole list, while the logged warning singles out the topic and its
      // flags.
      EXPECT_EQ(afterName(lastErrorText()),
                "configuration property 'SESSION_NON_IPC_PEER_SUB_LIST' has invalid value '" + list + "'");
      EXPECT_EQ(log.count(text), 1) << log.text();
    }
  }
}

// A session that names no peer list gets the default one; one that names
// an empty list gets none.
TEST_F(SessionPropsTest, AnEmptyPeerSubscriptionListIsNoListAndNoneGivenIsTheDefault) {
  ASSERT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1"}), MQCLIENT_OK) << lastErrorText();
  EXPECT_STREQ(props().nonIpcPeerSubList, ">;RX_ALL_DTO,#P2P/>;RX_ALL_DTO");
  // This ends the first session, so props() below reads the new session's record.
  ASSERT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1", "SESSION_NON_IPC_PEER_SUB_LIST", ""}), MQCLIENT_OK)
      << lastErrorText();
  EXPECT_STREQ(props().nonIpcPeerSubList, "");
}

TEST_F(SessionPropsTest, ThePublisherWindowSaysWhereItsSizeCameFrom) {
  // Debug level is needed to see both lines: the default of 50 is set and logged even though the
  // property then replaces it with 7.
  LogCapture log(MQCLIENT_LOG_DEBUG);
  ASSERT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1", "SESSION_PUB_WINDOW_SIZE", "7"}), MQCLIENT_OK)
      << lastErrorText();
  EXPECT_EQ(log.count("Session pubWindowSize set to 50 from default. "), 1);
  EXPECT_EQ(log.count("Session pubWindowSize set to 7 from session property. "), 1);
}

TEST_F(SessionPropsTest, DefaultsAndGeneratedClientName) {
  ASSERT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1"}), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(props().connectTimeoutMs, 30000);
  EXPECT_EQ(props().keepAliveIntervalMs, 3000);
  EXPECT_EQ(props().keepAliveLimit, 3);
  EXPECT_EQ(props().maxSimultaneousSendRequest, 64);
  EXPECT_TRUE(props().connectBlocking);
  EXPECT_STREQ(props().nonIpcPeerSubList, ">;RX_ALL_DTO,#P2P/>;RX_ALL_DTO");
  std::string name = props().clientName;
  char host[256];
  gethostname(host, sizeof host);
  // Cuts the host name to the 32 characters the client name uses. It also ends the string, as
  // gethostname need not do so when it truncates; for a shorter name it changes nothing.
  host[32] = '\0';
  EXPECT_EQ(name.rfind(std::string(host) + "/" + std::to_string(getpid()) + "/", 0), 0u) << name;
  // Host, process id, 8 characters and 10 characters, joined by slashes or other single
  // separators. For host "box" and process 1234 that is 3 + 1 + 4 + 1 + 8 + 1 + 10 = 28.
  EXPECT_EQ(name.size(), strlen(host) + 1 + std::to_string(getpid()).size() + 1 + 8 + 1 + 10) << name;
  // Defaults, one host: 2 x 1 x 30000 x 1 + 1 x 3000.
  EXPECT_EQ(rec()->connectWaitLimitMs, 63000);
}

TEST_F(SessionPropsTest, ConnectTimeLimitsFollowTheRetries) {
  ASSERT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1", "SESSION_CONNECT_RETRIES", "1", "SESSION_CONNECT_TIMEOUT_MS",
                    "3000", "SESSION_RECONNECT_RETRY_WAIT_MS", "3000", "SESSION_RECONNECT_RETRIES", "-1"}),
            MQCLIENT_OK);
  // One retry means two attempts, which doubles the timeout part but not the wait: 2 x 1 x 3000 x
  // 2 + 1 x 3000 = 15000.
  EXPECT_EQ(rec()->connectWaitLimitMs, 15000);
  // Endless reconnect retries have no finite limit, so -1 is carried through instead of a computed
  // time.
  EXPECT_EQ(rec()->reconnectWaitLimitMs, -1);
}

TEST_F(SessionPropsTest, HostListsAreCheckedAsAWhole) {
  std::string sixteen, seventeen;
  // Ports 1000 to 1015, with a comma before each entry but the first. Sixteen is the largest count
  // accepted, and the seventeenth entry is the one too many.
  for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + std::string("tcp://127.0.0.1:") + std::to_string(1000 + i);
  seventeen = sixteen + ",tcp://127.0.0.1:2000";
  EXPECT_EQ(create({"SESSION_HOST", sixteen.c_str()}), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(rec()->numHosts, 16u);
  EXPECT_EQ(create({"SESSION_HOST", seventeen.c_str()}), MQCLIENT_FAIL);
  EXPECT_EQ(afterName(lastErrorText()), "configuration property 'SESSION_HOST' has too many hosts specified (max 16)");
  EXPECT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1,,tcp://127.0.0.1:2"}), MQCLIENT_FAIL);
  EXPECT_EQ(afterName(lastErrorText()),
            "configuration property 'SESSION_HOST' has invalid part 'tcp://127.0.0.1:1,,tcp://127.0.0.1:2'");
  // A trailing comma counts as an empty last entry and is refused like the empty one in the
  // middle.
  EXPECT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1,"}), MQCLIENT_FAIL);
  // A comma separates hosts within a list and a semicolon separates lists. With multipoint off a
  // session may have just one list.
  EXPECT_EQ(create({"SESSION_HOST", "tcp://a;tcp://b", "SESSION_MULTIPOINT", "0"}), MQCLIENT_FAIL);
  // This message has the session name at its end, so afterName() would not help; the test compares
  // the fixed start instead.
  EXPECT_EQ(lastErrorText().find("Cannot specify multiple lists in property 'SESSION_HOST' when 'SESSION_MULTIPOINT' has been disabled for session '"),
            0u)
      << lastErrorText();
}

// How host lists are shared out: the lists a session keeps, the child
// sessions it makes (each with its list), and what the listening lists
// change.
struct ListShape {
  // Becomes the test's name, so it must be unique and hold only letters, digits and underscores.
  const char *name;
  std::vector<const char *> props;
  // Zero when the lists went to child sessions, as the parent then keeps no hosts itself.
  uint32_t ownHosts;
  std::vector<uint32_t> childHosts;  // in list order
  // The value the session ends up with, which a multipoint listener changes from 0 to 1 without
  // the property being given.
  int32_t reconnectRetries;
};

class HostListShapeTest : public SessionPropsTest, public ::testing::WithParamInterface<ListShape> {};

TEST_P(HostListShapeTest, ListsGoToTheSessionOrToChildren) {
  const ListShape &c = GetParam();
  // create() works on a copy of the list, so the shared test parameter does not gain a null entry.
  ASSERT_EQ(create(c.props), MQCLIENT_OK) << lastErrorText();
  _mqClient_session_t *s = rec();
  EXPECT_EQ(s->numHosts, c.ownHosts);
  std::vector<uint32_t> children;
  // For "two_lists" the walk meets the one-host child first, giving {1}, then puts the two-host
  // child in front, giving {2, 1}, the order of the lists in the property.
  for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p) {
    children.insert(children.begin(), k->numHosts);  // the list is newest first
    // Parent and children use one shared record, so a property changed through one of them is
    // changed for all.
    EXPECT_EQ(k->shared_p, s->shared_p);
    EXPECT_EQ(k->parent_p, s);
    // "(c<n>,s<m>), parent (c<n>,s<p>)" before a login names the VPN.
    std::string name = k->logName;
    // The parent's part must begin right after the child's own name. In "(c1,s3), parent (c1,s2)"
    // the first ')' is at index 6 and the match at 7.
    EXPECT_EQ(name.find(", parent (c"), name.find(')') + 1) << name;
  }
  EXPECT_EQ(children, c.childHosts);
  EXPECT_EQ(s->reconnectRetries, c.reconnectRetries);
}

// One list stays with the session; two lists, or a listener with multipoint on, go to children.
// With multipoint off the listener stays with the session and its retries remain 0.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HostListShapeTest,
    ::testing::Values(
        ListShape{"one_list", {"SESSION_HOST", "tcp://127.0.0.1:1,tcp://127.0.0.1:2"}, 2, {}, 0},
        ListShape{"two_lists", {"SESSION_HOST", "tcp://127.0.0.1:1,tcp://127.0.0.1:2;tcp://127.0.0.1:3"}, 0, {2, 1}, 0},
        // A multipoint listener makes a child that accepts, and takes the
        // loss of its last peer as a reconnection.
        ListShape{"multipoint_listener", {"SESSION_HOST", "listen:127.0.0.1:1"}, 0, {1}, 1},
        ListShape{"single_listener", {"SESSION_HOST", "listen:*:1", "SESSION_MULTIPOINT", "0"}, 1, {}, 0},
        ListShape{"listener_and_router", {"SESSION_HOST", "listen:127.0.0.1:1;tcp://127.0.0.1:2"}, 0, {1, 1}, 1}),
    [](const ::testing::TestParamInfo<ListShape> &i) { return std::string(i.param.name); });

TEST_F(SessionPropsTest, ListeningAndConnectingEntriesDoNotShareAList) {
  // The comma puts both entries in one list, which is what gets refused; joined by a semicolon, as
  // in "listener_and_router" above, the same kinds are accepted.
  EXPECT_EQ(create({"SESSION_HOST", "listen:127.0.0.1:1,tcp://127.0.0.1:2"}), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(afterName(lastErrorText()),
            "configuration property 'SESSION_HOST' part 'listen:127.0.0.1:1,tcp://127.0.0.1:2' has a mix of 'listen' "
            "and non-listen within one entry");
  // Each list is checked on its own: the second list's fault is reported.
  EXPECT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1;tcp://127.0.0.1:2,,tcp://127.0.0.1:3"}), MQCLIENT_FAIL);
  EXPECT_EQ(afterName(lastErrorText()),
            "configuration property 'SESSION_HOST' has invalid part 'tcp://127.0.0.1:2,,tcp://127.0.0.1:3'");
}

TEST_F(SessionPropsTest, FunctionInformationIsChecked) {
  // The record itself is complete here, so the size of 40 is the only thing wrong.
  EXPECT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1"}, 40), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Function information data is not correct (received 40, expected 48) in mqClient_session_create");
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  // The 32-byte form has no received-message pair, and nothing else receives.
  EXPECT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:1"}, 32), MQCLIENT_FAIL);
  // noRx is set in the record, yet it counts as null: the size given decides which fields are
  // read.
  EXPECT_EQ(lastErrorText(), "Null rx callback pointer in mqClient_session_create");
  // From here the library is called directly, because create() would fill in the callbacks this
  // part leaves out. Each of these calls is expected to fail, so the local handle needs no
  // destroy.
  const char *props[] = {"SESSION_HOST", "x", nullptr};
  mqClient_opaqueSession s = nullptr;
  EXPECT_EQ(mqClient_session_create(props, ctx_, &s, nullptr, 48), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Null function information pointer in mqClient_session_create");
  mqClient_sessionFuncInfo_t fi{};
  fi.rxMsgInfo.callback_p = noRx;
  EXPECT_EQ(mqClient_session_create(props, ctx_, &s, &fi, sizeof fi), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Null event callback pointer in mqClient_session_create");
  // The first null stands where the value belongs and the second ends the array; a null ends the
  // list only in the place of a name.
  const char *nullValue[] = {"SESSION_PORT", nullptr, nullptr};
  // With both callbacks now set, the check of the properties is reached.
  fi.eventInfo.callback_p = noEvent;
  EXPECT_EQ(mqClient_session_create(nullValue, ctx_, &s, &fi, sizeof fi), MQCLIENT_FAIL);
  EXPECT_NE(lastErrorText().find("' configuration property: 'SESSION_PORT' has null data value pointer"), std::string::npos)
      << lastErrorText();
}

TEST_F(SessionPropsTest, EnvironmentOverridesComeBeforeTheArray) {
  // The variables go at the end, and the process-wide default host that
  // the host variable leaves behind is made "127.0.0.1" again (the host
  // list of a session that names none when nothing was set), so that the
  // tests after this one, and this one run again, start as before it.
  using Self = std::remove_pointer_t<decltype(this)>;
  // A destructor does the restoring so that it also runs when an ASSERT leaves the test early, and
  // it runs before TearDown, while the context still exists.
  struct Restore {
    Self *t;
    ~Restore() {
      // These must go before the create() below: the test ends with a 129-character password in
      // the environment, which would make that call fail.
      for (const char *v : {"MQCLIENT_SESSION_PROP_PASSWORD", "MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION"})
        unsetenv(v);
      setenv("MQCLIENT_SESSION_PROP_HOST", "127.0.0.1", 1);
      // Creating a session without a host while the variable is set is what puts the default back,
      // so the variable can be unset only afterwards. EXPECT is used because a fatal assertion
      // cannot be used in a destructor.
      EXPECT_EQ(t->create({}), MQCLIENT_OK);
      unsetenv("MQCLIENT_SESSION_PROP_HOST");
    }
  } restore{this};
  ASSERT_EQ(create({}), MQCLIENT_OK) << lastErrorText();
  EXPECT_STREQ(rec()->hostTexts[0], "127.0.0.1");
  setenv("MQCLIENT_SESSION_PROP_HOST", "tcp://127.0.0.1:4242", 1);
  setenv("MQCLIENT_SESSION_PROP_PASSWORD", "from-env", 1);
  ASSERT_EQ(create({}), MQCLIENT_OK) << lastErrorText();
  EXPECT_STREQ(rec()->hostTexts[0], "tcp://127.0.0.1:4242");
  EXPECT_STREQ(props().password, "from-env");
  EXPECT_TRUE(props().passwordGiven);
  // Both variables are still set, so this shows that the array, applied later, wins over the
  // environment.
  ASSERT_EQ(create({"SESSION_HOST", "tcp://127.0.0.1:7", "SESSION_PASSWORD", "from-array"}), MQCLIENT_OK);
  EXPECT_STREQ(rec()->hostTexts[0], "tcp://127.0.0.1:7");
  EXPECT_STREQ(props().password, "from-array");
  setenv("MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION", "GD_RECONNECT_FAIL_ACTION_DISCONNECT", 1);
  ASSERT_EQ(create({}), MQCLIENT_OK);
  EXPECT_EQ(props().gdReconnectFailAction, 0);
  setenv("MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION", "bogus", 1);
  EXPECT_EQ(create({}), MQCLIENT_FAIL);
  // These messages carry no session name, so the text is compared whole, double space included.
  EXPECT_EQ(lastErrorText(),
            "Session environment variable for  property 'MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION' with value 'bogus' failed");
  // Without this the bogus value could still be the cause of the next failure, and the password
  // would go untested.
  unsetenv("MQCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION");
  setenv("MQCLIENT_SESSION_PROP_PASSWORD", std::string(129, 's').c_str(), 1);
  EXPECT_EQ(create({}), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(),
            "Session environment variable for  property 'MQCLIENT_SESSION_PROP_PASSWORD' with value '<hidden>' failed");
}

TEST_F(SessionPropsTest, SecretsNeverReachTheLog) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/vn-session-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(_mqClient_log_setFile(path), 0);
  // At a higher level the property lines might not be written, and finding no secret would prove
  // nothing.
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_DEBUG);
  // Names and values alternate, as in a property array. The plain values carry the marker SECRET
  // that the search below looks for; the PSK has to be valid base64 or creation would be refused.
  const char *secrets[] = {"SESSION_PASSWORD", "pw-SECRET-1",
                           "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", "pw-SECRET-2",
                           "SESSION_SSL_CLIENT_PSK", "cHNrLVNFQ1JFVC0z",
                           "SESSION_OAUTH2_ACCESS_TOKEN", "tok-SECRET-4",
                           "SESSION_OIDC_ID_TOKEN", "tok-SECRET-5",
                           "SESSION_HTTP_EXTRA_HEADER_CONTENT", "hdr-SECRET-6",
                           "SESSION_NOT_A_KNOWN_KEY", "unknown-SECRET-7"};
  std::vector<const char *> props = {"SESSION_HOST", "tcp://127.0.0.1:1"};
  props.insert(props.end(), std::begin(secrets), std::end(secrets));
  ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
  // Destroyed while the log still goes to the file at debug level, so that what the teardown logs
  // is searched as well.
  mqClient_session_destroy(&session_);
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_CRITICAL);
  // The log leaves the file before it is read, so nothing is added during the reading.
  _mqClient_log_setFile(nullptr);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  unlink(path);
  std::string log = all.str();
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  // These two checks show that the property lines were logged at all; an empty log would pass the
  // search above. The second shows that a value under an unknown name is hidden too.
  EXPECT_NE(log.find("property 'SESSION_PASSWORD', value '<hidden>'"), std::string::npos) << log;
  EXPECT_NE(log.find("property 'SESSION_NOT_A_KNOWN_KEY', value '<hidden>'"), std::string::npos) << log;
}

}  // namespace
