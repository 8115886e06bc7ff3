// Sessions over the HTTP web transport protocols: login and requests with
// their replies through the local router's transport sessions (long
// polling and streaming, HTTP/1.1 and 1.0, also with the reopened sockets
// on other descriptor numbers), the protocol list walked in
// order when the router does not serve a protocol, the bodies a
// content-length limit cuts a write into, the property naming the
// protocol in use, connections that trade their sockets, the disconnect
// that waits for the router's answer to its destroy, a message waiting
// to be read when a send fails (delivered before the session goes down),
// and scripted routers that answer the create request badly or are cut
// off at each step, each ending in one failure with its text.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contextHold.h"
#include "impl/mqClientSessionInt.h"
#include "logCapture.h"
#include "scriptedPeer.h"
#include "sessionTest.h"

namespace {

using vntest::PeerStep;
using vntest::ScriptedPeer;

std::string be32(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back((char)(v >> (8 * i)));
  return s;
}

// A router-to-client transport-session message.
std::string dmf(uint8_t type, uint64_t id, const std::string &extra = "", uint32_t payload = 0,
                uint32_t version = 3) {
  std::string body;
  body.push_back((char)type);
  body.push_back((char)(10 + extra.size()));
  for (int i = 7; i >= 0; --i) body.push_back((char)(id >> (8 * i)));
  body += extra;
  std::string m;
  m.push_back((char)version);
  m.push_back((char)0x14);
  m.push_back(0);
  m.push_back(1);
  return m + be32(12) + be32((uint32_t)(12 + body.size() + payload)) + body;
}

std::string created(uint64_t id, const std::string &tag) {
  return dmf(1, id, std::string(1, (char)tag.size()) + tag);
}

std::string ok(const std::string &body, const std::string &headers = "") {
  return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpTransport : public SessionTest {
 protected:
  HttpTransport() { clientName_ = "http-transport-test"; }
  std::vector<std::string> webProps(const std::string &host, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> p = baseProps(host, {"SESSION_COMPRESSION_LEVEL", "0", "SESSION_CONNECT_RETRIES", "0"});
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }
  std::string httpHost(const nlohmann::json &kwargs = nlohmann::json::object()) {
    int port = router_->call("add_http_listener", nlohmann::json::array(), kwargs).get<int>();
    return "http://127.0.0.1:" + std::to_string(port) + "/dmf";
  }
  void requestReply(std::initializer_list<size_t> sizes = {1u, 125u, 20000u, 70000u}) {
    for (size_t size : sizes) {
      mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80" + std::string(size, 'h'));
      mqClient_opaqueMsg reply = nullptr;
      ASSERT_EQ(mqClient_session_sendRequest(session_, req, &reply, 5000), MQCLIENT_OK) << lastErrorText();
      EXPECT_TRUE(mqClient_msg_isReplyMsg(reply));
      mqClient_msg_free(&reply);
      mqClient_msg_free(&req);
    }
  }
  std::string inUse() {
    char buf[64] = {};
    EXPECT_EQ(mqClient_session_getProperty(session_, "SESSION_WEB_TRANSPORT_PROTOCOL_IN_USE", buf, sizeof buf),
              MQCLIENT_OK);
    return buf;
  }
  // The router's events from index `from` on with the given name.
  std::vector<nlohmann::json> events(size_t from, const std::string &name) {
    std::vector<nlohmann::json> out;
    auto all = router_->call("events");
    for (size_t i = from; i < all.size(); ++i)
      if (all[i][0] == name) out.push_back(all[i]);
    return out;
  }
  size_t eventCount() { return router_->call("events").size(); }
  // Ends the session and waits until the router has let it go (its
  // events of this session are then all recorded).
  void end() {
    mqClient_session_disconnect(session_);
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    EXPECT_TRUE(router_->waitFor([&] { return routerSession().is_null(); }));
  }
};

struct ProtocolCase {
  const char *name;
  std::vector<std::string> props;
  const char *inUse;
};

std::ostream &operator<<(std::ostream &os, const ProtocolCase &c) { return os << c.name; }

const ProtocolCase kProtocolCases[] = {
    {"long_polling", {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY"}, "HTTP_BINARY"},
    {"streaming", {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "HTTP_BINARY_STREAMING"}, "HTTP_BINARY_STREAMING"},
    {"long_polling_http_1_0", {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY", "SESSION_HTTP_VERSION", "1.0"},
     "HTTP_BINARY"},
    {"streaming_http_1_0",
     {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY_STREAMING", "SESSION_HTTP_VERSION", "1.0"},
     "HTTP_BINARY_STREAMING"},
    {"streaming_masked_extra_header",
     {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "HTTP_BINARY_STREAMING,WS_BINARY", "SESSION_HTTP_EXTRA_HEADER_CONTENT",
      "X-Test: 1\r\n"},
     "HTTP_BINARY_STREAMING"},
};

class HttpProtocol : public HttpTransport, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(HttpProtocol, LoginRequestsAndTheRoutersTransportSession) {
  const ProtocolCase &tc = GetParam();
  size_t mark = eventCount();
  LogCapture log(MQCLIENT_LOG_INFO);
  // A descriptor held while the session connects and freed once it is up:
  // a connection that reopens its socket (HTTP/1.0, after every response)
  // then gets another number than the one it closed.
  int spare = open("/dev/null", O_RDONLY);
  ASSERT_GE(spare, 0);
  connectUp(webProps(httpHost(), tc.props));
  close(spare);
  // The state updates name both connections, as the session's two channels.
  std::string names = tc.inUse;
  for (char &ch : names) ch = (char)tolower((unsigned char)ch);
  const std::string up = "current session state = CONNECTING, " + names + "_Tx state = ESTABLISHED, " + names +
                         "_Rx state = ESTABLISHED";
  EXPECT_EQ(log.count(up), 1) << log.text();
  EXPECT_EQ(inUse(), tc.inUse);
  auto s = routerSession();
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s.value("web", ""), tc.inUse);
  requestReply();
  // Every later request goes to the path with the router's tag.
  auto posts = events(mark, "http_post");
  ASSERT_GE(posts.size(), 3u);
  EXPECT_EQ(posts[0][2], 0) << posts[0].dump();  // create
  EXPECT_EQ(posts[0][4], "/dmf");
  for (size_t i = 1; i < posts.size(); ++i)
    EXPECT_EQ(posts[i][4].get<std::string>().rfind("/dmf?ts=", 0), 0u) << posts[i].dump();
  end();
  // The destroy reached the router.
  EXPECT_TRUE(router_->waitFor([&] { return !events(mark, "http_destroy").empty(); }));
}

// The TCP state of a socket, or -1.
int tcpState(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? ti.tcpi_state : -1;
}

// A forced failure shuts both connections of the session, the receive
// one too (the router would go on answering it). The context thread is
// held meanwhile, so that it closes neither before they are looked at.
// An HTTP/1.0 router closes a connection after each answer, and the
// session opens another: the failure is forced at a moment when both are
// open (the context thread is let go to reopen them until they are).
TEST_P(HttpProtocol, AForcedFailureShutsBothConnections) {
  connectUp(webProps(httpHost(), GetParam().props));
  _mqClient_session_t *s = _mqClient_sessionLookup(session_);
  ASSERT_NE(s, nullptr);
  bool forced = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!forced && std::chrono::steady_clock::now() < until) {
    {
      vntest::ContextThreadHold hold(ctx_);
      ASSERT_TRUE(hold.held());
      const int fds[2] = {s->channel.socket.ref.fd, s->channel.http.rxSocket.ref.fd};
      if (tcpState(fds[0]) == TCP_ESTABLISHED && tcpState(fds[1]) == TCP_ESTABLISHED) {
        forced = true;
        EXPECT_EQ(_mqClient_session_forceFailure(session_, nullptr), MQCLIENT_OK) << lastErrorText();
        for (int fd : fds) EXPECT_NE(tcpState(fd), TCP_ESTABLISHED) << "connection " << (fd == fds[0] ? "Tx" : "Rx");
      }
    }
    if (!forced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(forced) << "the two connections were never open together";
}

// Frames obey the same limit: a masked and an unmasked WebSocket session
// with small frames still carries every request whole.
TEST_F(HttpTransport, TheContentLengthLimitAlsoCutsFrames) {
  for (const char *mask : {"1", "0"}) {
    SCOPED_TRACE(mask);
    connectUp(webProps("ws://127.0.0.1:" + std::to_string(router_->port("ws_port")),
                       {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "WS_BINARY", "SESSION_HTTP_MAX_CONTENT_LEN", "7",
                        "SESSION_HTTP_WS_MASK", mask}));
    EXPECT_EQ(inUse(), "WS_BINARY");
    requestReply({1u, 300u});
    end();
  }
}

INSTANTIATE_TEST_SUITE_P(Router, HttpProtocol, ::testing::ValuesIn(kProtocolCases),
                         [](const ::testing::TestParamInfo<ProtocolCase> &i) { return std::string(i.param.name); });

// The default list is tried in its order: a refused upgrade, then a
// refused stream, leave long polling; a stalled upgrade moves on at the
// downgrade time.
TEST_F(HttpTransport, TheProtocolListIsWalkedInOrder) {
  struct Row {
    nlohmann::json listener;
    std::vector<std::string> props;
    const char *inUse;
    std::vector<std::string> seen;  // router events in order
  } rows[] = {
      {{{"refuse", {"WS_BINARY"}}}, {}, "HTTP_BINARY_STREAMING", {"http_websocket", "http_post"}},
      {{{"refuse", {"WS_BINARY", "HTTP_BINARY_STREAMING"}}},
       {},
       "HTTP_BINARY",
       {"http_websocket", "http_post", "http_refused", "http_post"}},
      {{{"stall", {"WS_BINARY"}}},
       {"SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS", "300"},
       "HTTP_BINARY_STREAMING",
       {"http_websocket", "http_post"}},
      {{{"refuse", {"HTTP_BINARY_STREAMING"}}},
       {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "HTTP_BINARY_STREAMING,HTTP_BINARY"},
       "HTTP_BINARY",
       {"http_post", "http_refused", "http_post"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.listener.dump());
    size_t mark = eventCount();
    ASSERT_EQ(create(webProps(httpHost(r.listener), r.props)), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
    EXPECT_EQ(inUse(), r.inUse);
    requestReply({10u});
    std::vector<std::string> seen;
    auto all = router_->call("events");
    for (size_t i = mark; i < all.size(); ++i) {
      std::string name = all[i][0];
      if (name.rfind("http_", 0) == 0 && (seen.empty() || seen.back() != name)) seen.push_back(name);
    }
    seen.resize(std::min(seen.size(), r.seen.size()));
    EXPECT_EQ(seen, r.seen);
    end();
  }
}

TEST_F(HttpTransport, NoProtocolLeftFailsTheConnect) {
  std::string host = httpHost({{"refuse", {"WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY"}}});
  size_t mark = eventCount();
  ASSERT_EQ(create(webProps(host)), MQCLIENT_OK) << lastErrorText();
  EXPECT_NE(mqClient_session_connect(session_), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_CONTROL_OTHER) << lastErrorText();
  EXPECT_EQ(lastErrorText(), "Not Implemented");
  EXPECT_EQ(inUse(), "HTTP_BINARY");
  EXPECT_EQ(events(mark, "http_refused").size(), 2u);
  EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
}

// The next host of the list starts again from the first web protocol,
// whatever the host before made the session move down to.
TEST_F(HttpTransport, TheNextHostStartsFromTheFirstProtocol) {
  std::string refusing = httpHost({{"refuse", {"WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY"}}});
  std::string serving = httpHost();
  size_t mark = eventCount();
  ASSERT_EQ(create(webProps(refusing + "," + serving)), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(inUse(), "WS_BINARY");
  EXPECT_EQ(events(mark, "http_refused").size(), 2u);
  requestReply({10u});
  end();
}

// SESSION_HTTP_MAX_CONTENT_LEN cuts each write into bodies of the limit,
// one POST each; -1 grows the limit by one with every body.
TEST_F(HttpTransport, TheContentLengthLimitSplitsWrites) {
  for (const char *limit : {"100", "-1", "-50"}) {
    SCOPED_TRACE(limit);
    size_t mark = eventCount();
    connectUp(webProps(httpHost(), {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY", "SESSION_HTTP_MAX_CONTENT_LEN",
                                    limit, "SESSION_KEEP_ALIVE_INTERVAL_MS", "0"}));
    requestReply({250u});
    std::vector<int> sizes;
    for (auto &e : events(mark, "http_post"))
      if (e[2] == 4) sizes.push_back(e[3].get<int>());
    ASSERT_GT(sizes.size(), 3u);
    if (std::string(limit) == "100") {
      for (int n : sizes) EXPECT_LE(n, 100);
      // The request of 250 bytes and more: full bodies, then the rest.
      EXPECT_GE(std::count(sizes.begin(), sizes.end(), 100), 3);
    } else if (std::string(limit) == "-1") {
      for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_LE(sizes[i], (int)i + 1) << i;
      EXPECT_EQ(sizes[0], 1);
      EXPECT_EQ(sizes[1], 2);
      EXPECT_EQ(sizes[2], 3);
    } else {
      for (int n : sizes) EXPECT_TRUE(n >= 1 && n <= 50) << n;
    }
    end();
  }
}

// A two-connection web session is kept alive even with the keep-alive
// interval off (at 3 s): the router hears from an idle session.
TEST_F(HttpTransport, TwoConnectionProtocolsAreKeptAliveWithTheIntervalOff) {
  for (const char *protocol : {"HTTP_BINARY", "HTTP_BINARY_STREAMING"}) {
    SCOPED_TRACE(protocol);
    connectUp(webProps(httpHost(), {"SESSION_WEB_TRANSPORT_PROTOCOL", protocol, "SESSION_KEEP_ALIVE_INTERVAL_MS", "0"}));
    EXPECT_TRUE(router_->waitFor(
        [&] {
          auto r = routerSession();
          return !r.is_null() && r["keepalives"].get<int>() > 0;
        },
        10000));
    end();
  }
}

// Which sides of which transport sessions each router connection carried
// ("rx" tokens, "tx" data POSTs), from the router's events.
std::map<int, std::set<std::string>> sidesByConnection(const std::vector<nlohmann::json> &posts) {
  std::map<int, std::set<std::string>> out;
  for (auto &e : posts) {
    int kind = e[2];
    if (kind != 4 && kind != 5 && kind != 6) continue;
    out[e[5].get<int>()].insert(std::to_string(e[1].get<uint64_t>()) + (kind == 4 ? "/tx" : "/rx"));
  }
  return out;
}

// SESSION_HTTP_SWITCH_CHANNELS: after its count of requests an idle
// connection trades its socket, within the session (receive with transmit
// side) or with another session's transmit connection to the same router
// in the same context. The router then sees a connection carry more than
// one side; every request still gets its own reply. A TLS stream belongs
// to its socket: those connections keep theirs.
TEST_F(HttpTransport, IdleConnectionsTradeTheirSockets) {
  struct Row {
    const char *name, *count;
    bool tls, two, moved;
  } rows[] = {
      {"within_a_session", "1", false, false, true},
      {"between_sessions", "1", false, true, true},
      {"random_counts", "-2", false, false, true},
      {"tls_stays_put", "1", true, true, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const bool two = r.two;
    size_t mark = eventCount();
    std::string host = httpHost({{"tls", r.tls}});
    if (r.tls) host.replace(0, 4, "https");
    std::vector<std::string> extra = {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY", "SESSION_HTTP_SWITCH_CHANNELS",
                                      r.count, "SESSION_SSL_VALIDATE_CERTIFICATE", "0"};
    connectUp(webProps(host, extra));
    mqClient_opaqueSession other = nullptr;
    SessionRecorder otherRec;
    if (two) {
      std::vector<std::string> p = webProps(host, extra);
      p[13] = clientName_ + "-b";
      mqClient_sessionFuncInfo_t fi{};
      fi.eventInfo.callback_p = SessionRecorder::onEvent;
      fi.eventInfo.user_p = &otherRec;
      fi.rxMsgInfo.callback_p = SessionRecorder::onMessage;
      fi.rxMsgInfo.user_p = &otherRec;
      ASSERT_EQ(createWith(p, fi, &other), MQCLIENT_OK) << lastErrorText();
      ASSERT_EQ(mqClient_session_connect(other), MQCLIENT_OK) << lastErrorText();
    }
    for (int i = 0; i < 8; ++i) {
      requestReply({(size_t)(1 + 300 * i)});
      if (!two) continue;
      mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80" + std::string((size_t)(7 + i), 'b'));
      mqClient_opaqueMsg reply = nullptr;
      ASSERT_EQ(mqClient_session_sendRequest(other, req, &reply, 5000), MQCLIENT_OK) << lastErrorText();
      mqClient_msg_free(&reply);
      mqClient_msg_free(&req);
    }
    auto sides = sidesByConnection(events(mark, "http_post"));
    size_t mixed = 0;
    for (auto &[conn, set] : sides) mixed += set.size() > 1 ? 1 : 0;
    if (r.moved)
      EXPECT_GT(mixed, 0u) << "no connection changed hands";
    else
      EXPECT_EQ(mixed, 0u);
    if (two) {
      mqClient_session_disconnect(other);
      EXPECT_EQ(mqClient_session_destroy(&other), MQCLIENT_OK);
    }
    end();
  }
}

// A disconnect returns once the router has answered its destroy: also
// when the router takes its time over the answer, and when a POST still
// waits for its acknowledgement (the destroy then follows it). A router
// that never answers holds the disconnect for the destroy time-out only.
TEST_F(HttpTransport, TheDisconnectWaitsForTheAnswerToItsDestroy) {
  struct Row {
    const char *name;
    nlohmann::json listener;
    const char *timeoutMs;
    bool postInFlight, answered;
  } rows[] = {
      {"slow_answer", {{"destroy_delay", 0.4}}, "10000", false, true},
      {"after_the_acknowledgement", {{"ack_delay", 0.4}}, "10000", true, true},
      {"never_answered", {{"destroy_delay", nullptr}}, "300", false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    size_t mark = eventCount();
    connectUp(webProps(httpHost(r.listener), {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY",
                                              "SESSION_HTTP_DESTROY_TIMEOUT_MS", r.timeoutMs}));
    requestReply({10u});
    size_t sent = eventCount();
    if (r.postInFlight) {
      mqClient_opaqueMsg m = makeMsg(router_->echoTopic(), "last");
      ASSERT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK) << lastErrorText();
      mqClient_msg_free(&m);
    }
    ASSERT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK) << lastErrorText();
    auto all = router_->call("events");
    std::vector<std::string> seen;
    for (size_t i = sent; i < all.size(); ++i) {
      std::string name = all[i][0];
      if (name == "http_post" && all[i][2] == 4) seen.push_back("data");
      if (name == "http_destroy" || name == "http_destroyed") seen.push_back(name);
    }
    std::vector<std::string> want;
    if (r.postInFlight) want.push_back("data");
    want.push_back("http_destroy");
    if (r.answered) want.push_back("http_destroyed");
    EXPECT_EQ(seen, want);
    EXPECT_EQ(events(mark, "http_destroy").size(), 1u);
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    EXPECT_TRUE(router_->waitFor([&] { return routerSession().is_null(); }));
  }
}

struct HttpCase {
  const char *name;
  std::string answer;  // to the create request; empty: no answer, the peer holds
  bool cut;            // the peer closes after the answer
  mqClient_subCode_t subCode;
  const char *text;
  // The level of the line that first tells the failure: a malformed
  // answer at the connection's level (INFO), a refusal or an unclean close
  // at NOTICE.
  const char *level;
};

std::ostream &operator<<(std::ostream &os, const HttpCase &c) { return os << c.name; }

const std::string kCreated = created(0x0102030405060708ull, "?t=1");

const HttpCase kHttpCases[] = {
    {"status_503", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false,
     MQCLIENT_SUBCODE_CONTROL_OTHER, "Service Unavailable", "NOTICE"},
    {"session_not_found", "HTTP/1.1 400 Transport session not found\r\nContent-Length: 0\r\n\r\n", false,
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "HTTP Transport Session disconnected by peer for session '", "NOTICE"},
    {"too_many_sessions", "HTTP/1.1 400 Max Num Transport Sessions Exceeded\r\n\r\n", false,
     MQCLIENT_SUBCODE_TOO_MANY_CLIENTS, "Max Num Transport Sessions Exceeded", "NOTICE"},
    {"bad_version", "HTTP/2 200 OK\r\n\r\n", false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP version (HTTP/2 200 OK) for session '", "INFO"},
    {"missing_code", "HTTP/1.1 OK\r\n\r\n", false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Missing HTTP response code for session '", "INFO"},
    {"bare_line_feed", "HTTP/1.1 200 OK\n\n", false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP end of line character (10) for session '", "INFO"},
    {"length_then_chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false,
     MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP chunked transfer encoding with non-zero content length (5) for session '", "INFO"},
    {"other_encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP transfer encoding string (gzip) for session '", "INFO"},
    {"no_length", "HTTP/1.1 200 OK\r\n\r\n", false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "HTTP content length value of zero for session '", "INFO"},
    {"bad_length", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n", false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP content length character (120) for session '", "INFO"},
    {"bad_dmf_version", ok(dmf(1, 7, std::string(1, '\0'), 0, 2)), false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP Transport Session DMF version (2) for session '", "INFO"},
    {"session_id_zero", ok(created(0, "")), false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Received HTTP DMF Transport Session session id of zero in message type 1 for session '", "INFO"},
    {"bad_tag_length", ok(dmf(1, 7, std::string(1, '\x05') + "ab")), false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad HTTP DMF Transport Session router tag length 5  for message type 1, message length 13 for session '", "INFO"},
    {"ack_before_create", ok(dmf(5, 7)), false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Unexpected HTTP DMF Transport Session message type 5 in state 1 for session '", "INFO"},
    {"destroyed_at_once", ok(dmf(3, 0)), false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Received HTTP DMF Transport Session session id of zero in message type 3 for session '", "INFO"},
    {"head_never_ends", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'x'), false, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Read into HTTP failed due to no space (state 1, parse state 0, sub-state 1", "INFO"},
    {"cut_in_status_line", "HTTP/1.1 20", true, MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
     "Cannot re-connect transport for HTTP due to non-clean close for session '", "NOTICE"},
    {"cut_in_headers", "HTTP/1.1 200 OK\r\nContent-Len", true, MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
     "Cannot re-connect transport for HTTP due to non-clean close for session '", "NOTICE"},
    {"cut_in_body", ok(kCreated).substr(0, ok(kCreated).size() - 4), true, MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
     "Cannot re-connect transport for HTTP due to non-clean close for session '", "NOTICE"},
    {"cut_before_answer", "", true, MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
     "Cannot re-connect transport for HTTP due to non-clean close for session '", "NOTICE"},
    {"stalled", "", false, MQCLIENT_SUBCODE_TIMEOUT, "Session connect timeout", "DEBUG"},
};

class HttpPeerFault : public HttpTransport, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(HttpPeerFault, ConnectFailsWithTheReason) {
  const HttpCase &tc = GetParam();
  std::vector<PeerStep> script = {PeerStep::readHead(), PeerStep::read(22)};
  if (!tc.answer.empty()) script.push_back(PeerStep::send(tc.answer));
  script.push_back(tc.cut ? PeerStep::close() : PeerStep::hold());
  ScriptedPeer peer(script);
  LogCapture log(MQCLIENT_LOG_DEBUG);
  expectConnectFails(webProps("http://127.0.0.1:" + std::to_string(peer.port()),
                              {"SESSION_CONNECT_TIMEOUT_MS", "1500", "SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY"}),
                     tc.subCode, tc.text);
  EXPECT_EQ(log.levelOf(tc.text), tc.level) << log.text();
  // The create request: its head and its 22-byte body.
  std::string req = peer.received();
  EXPECT_EQ(req.rfind("POST / HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nCache-Control: no-cache\r\nContent-Type: application/octet-stream\r\nContent-Length: 22\r\n\r\n"),
            std::string::npos)
      << req;
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, std::string("\x03\x94\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x16\x80\x0a", 14) + std::string(8, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Scripted, HttpPeerFault, ::testing::ValuesIn(kHttpCases),
                         [](const ::testing::TestParamInfo<HttpCase> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The session's messages and session events, in the order the application
// got them (and on to the test's SessionRecorder).
struct ArrivalOrder {
  SessionRecorder *rec;
  std::mutex mu;
  std::vector<std::string> seen;
  static void onEvent(mqClient_opaqueSession s, const mqClient_sessionEventInfo_t *info, void *user) {
    auto *o = static_cast<ArrivalOrder *>(user);
    {
      std::lock_guard<std::mutex> lock(o->mu);
      o->seen.push_back(std::string("event ") + _mqClient_sessionEventText(info->sessionEvent));
    }
    SessionRecorder::onEvent(s, info, o->rec);
  }
  static int onMessage(mqClient_opaqueSession s, mqClient_opaqueMsg msg, void *user) {
    auto *o = static_cast<ArrivalOrder *>(user);
    mqClient_destination_t d{};
    mqClient_msg_getDestination(msg, &d, sizeof d);
    {
      std::lock_guard<std::mutex> lock(o->mu);
      o->seen.push_back(std::string("message ") + (d.dest ? d.dest : ""));
    }
    return SessionRecorder::onMessage(s, msg, o->rec);
  }
  std::vector<std::string> after(const std::string &first) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = std::find(seen.begin(), seen.end(), first);
    return it == seen.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, seen.end());
  }
};

// Bytes waiting to be read on fd, or -1.
int waitingBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

struct LeftOverCase {
  const char *name, *protocol;
  bool twoConnections;
  bool message;  // else the router, seeing the transmit side end, closes
  // The line of the read that meets the router's close, up to the
  // session's name, and from the connection's name on; "" when none.
  const char *readFailed, *readFailedConn;
};

std::ostream &operator<<(std::ostream &os, const LeftOverCase &c) { return os << c.name; }

const LeftOverCase kLeftOverCases[] = {
    {"long_polling", "HTTP_BINARY", true, true, "", ""},
    {"streaming", "HTTP_BINARY_STREAMING", true, true, "", ""},
    {"websocket", "WS_BINARY", false, true, "", ""},
    // The read before the state update meets the router's close: the
    // session still goes down with the failed send's reason.
    {"websocket_closed_by_router", "WS_BINARY", false, false, "Read failed for HTTP from transport 'TCP' of session '",
     "', connection 'ws_binary_TxRx' due to '"},
};

class HttpSendFailure : public HttpTransport, public ::testing::WithParamInterface<LeftOverCase> {};

// A message the router sent before a send of the session failed is not
// lost: it waits on the receive side (its own connection over HTTP, the
// one socket over WebSocket) and reaches the application before the
// session's down event, which keeps the failed send's reason. The context
// thread is held from before the message comes until the send has failed,
// so the failure is handled with the message still unread.
TEST_P(HttpSendFailure, AMessageWaitingToBeReadComesBeforeTheDownEvent) {
  const LeftOverCase &tc = GetParam();
  LogCapture log(MQCLIENT_LOG_DEBUG);
  ArrivalOrder order{&rec_};
  mqClient_sessionFuncInfo_t fi{};
  fi.eventInfo.callback_p = ArrivalOrder::onEvent;
  fi.eventInfo.user_p = &order;
  fi.rxMsgInfo.callback_p = ArrivalOrder::onMessage;
  fi.rxMsgInfo.user_p = &order;
  ASSERT_EQ(createWith(webProps(httpHost(), {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", tc.protocol,
                                             "SESSION_RECONNECT_RETRIES", "0", "SESSION_KEEP_ALIVE_INTERVAL_MS",
                                             "60000", "SESSION_SEND_BLOCKING", "0"}),
                       fi, &session_),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_EQ(inUse(), tc.protocol);
  // Over long polling the receive connection asks for the next answer
  // before a reply is delivered: after this the router can answer at once.
  barrier();
  _mqClient_session_t *s = _mqClient_sessionLookup(session_);
  ASSERT_NE(s, nullptr);
  const std::string inbox = router_->call("inbox_topic", {"left-over", clientName_}).get<std::string>();
  bool failed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!failed && std::chrono::steady_clock::now() < until) {
    vntest::ContextThreadHold hold(ctx_);
    ASSERT_TRUE(hold.held());
    const int txFd = s->channel.socket.ref.fd;
    const int rxFd = tc.twoConnections ? s->channel.http.rxSocket.ref.fd : txFd;
    // The send must reach the socket: no earlier POST still waits for its
    // acknowledgement (the context thread reads those), nothing buffered;
    // and nothing else waits to be read.
    if (_mqClient_hasBufferedTx(&s->channel) || waitingBytes(rxFd) != 0 ||
        (tc.twoConnections && s->channel.http.txConn.state.load() != _MQCLIENT_HTTP_READY)) {
      hold.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (tc.message) {
      router_->call("publish_inbox", {"left-over", "sent before the failure", clientName_});
      // The router writes the message in one piece: once any of it is
      // there, all of it is.
      for (int i = 0; i < 5000 && waitingBytes(rxFd) == 0; ++i) usleep(1000);
      ASSERT_GT(waitingBytes(rxFd), 0) << "the message never reached the receive side";
    }
    // The transmit side is cut: the next write fails at once (and the send,
    // not blocking, does not wait for the held context thread).
    ASSERT_EQ(shutdown(txFd, SHUT_WR), 0);
    if (!tc.message) {
      pollfd p{rxFd, POLLRDHUP, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << "the router did not close";
    }
    mqClient_opaqueMsg m = makeMsg(router_->echoTopic(), "fails");
    EXPECT_NE(mqClient_session_sendMsg(session_, m), MQCLIENT_OK);
    mqClient_msg_free(&m);
    failed = true;
  }
  ASSERT_TRUE(failed) << "the transmit connection was never idle";
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  std::vector<std::string> want = {"event Session down"};
  if (tc.message) want.insert(want.begin(), "message " + inbox);
  EXPECT_EQ(order.after("event Session up"), want);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), 0);
  const std::string reason = rec_.infoOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR);
  EXPECT_NE(reason.find(tc.twoConnections ? "Could not write HTTP message to '" : "Broken pipe"), std::string::npos)
      << reason;
  // Every line of the connection's layers names it.
  EXPECT_EQ(log.count("connection '(null)'"), 0) << log.text();
  if (*tc.readFailed != '\0') {
    // At the connection's error level, which is INFO once it is open.
    const std::string line = tc.readFailed + std::string(s->logName) + tc.readFailedConn;
    EXPECT_EQ(log.levelOf(line), "INFO") << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Router, HttpSendFailure, ::testing::ValuesIn(kLeftOverCases),
                         [](const ::testing::TestParamInfo<LeftOverCase> &i) { return std::string(i.param.name); });

}  // namespace
