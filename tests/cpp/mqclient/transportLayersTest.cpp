// Sessions through the proxy and WebSocket layers: scripted proxies that
// relay to the local router once their handshake is done (login and a
// request with its reply through each), the bytes each layer sends, every
// way a proxy or a WebSocket peer can refuse, and the peer cut off or
// stalled at each handshake step, each ending in one failure with its text.
#include <string>
#include <vector>

#include "logCapture.h"
#include "scriptedPeer.h"
#include "sessionTest.h"
#include "transport/webSocketLayer.h"

namespace {

using vntest::PeerStep;
using vntest::ScriptedPeer;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back((char)x);
  return s;
}

std::string port16(int p) { return bytes({(p >> 8) & 0xFF, p & 0xFF}); }

// The pieces a script is made of, for a target on the router's port.
std::string socksIPv4Reply(int p) { return bytes({5, 0, 0, 1, 127, 0, 0, 1}) + port16(p); }
std::string socksIPv6Reply(int p) { return bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1}) + port16(p); }
std::string socksNameReply(int p) { return bytes({5, 0, 0, 3, 9}) + "localhost" + port16(p); }

const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

struct Case {
  const char *name;
  const char *proxy;  // proxy part after the target, "%" included; "" for none
  // The script, given the router port the peer relays to.
  std::vector<PeerStep> (*script)(int routerPort);
  mqClient_subCode_t subCode;  // OK: the session comes up
  const char *text;            // part of the failure text
  const char *sent;            // bytes the peer must have read first ("" for no check)
};

std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.name; }

#define STEPS(...) [](int rp) -> std::vector<PeerStep> { (void)rp; return {__VA_ARGS__}; }

const Case kProxyCases[] = {
    {"socks5_no_auth", "%socks5://127.0.0.1:{port}",
     STEPS(PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10), PeerStep::send(socksIPv4Reply(rp)),
           PeerStep::relay(rp)),
     MQCLIENT_SUBCODE_OK, "", "\x05\x01\x00"},
    {"socks5_user_password_ipv6_bound", "%socks5://ab:c@127.0.0.1:{port}",
     STEPS(PeerStep::read(4), PeerStep::send(bytes({5, 2})), PeerStep::read(6), PeerStep::send(bytes({1, 0})),
           PeerStep::read(10), PeerStep::send(socksIPv6Reply(rp)), PeerStep::relay(rp)),
     MQCLIENT_SUBCODE_OK, "", "\x05\x02\x00\x02\x01\x02" "ab\x01" "c"},
    {"socks5_named_bound_address", "%socks5://127.0.0.1:{port}",
     STEPS(PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10), PeerStep::send(socksNameReply(rp)),
           PeerStep::relay(rp)),
     MQCLIENT_SUBCODE_OK, "", ""},
    {"socks5_no_acceptable_method", "%socks5://127.0.0.1:{port}",
     STEPS(PeerStep::read(3), PeerStep::send(bytes({5, 0xFF})), PeerStep::hold()), MQCLIENT_SUBCODE_PROXY_AUTH_REQUIRED,
     "SOCKS5 server returned invalid method '0xff' in method selection response in session ", ""},
    {"socks5_password_wanted_but_none_given", "%socks5://127.0.0.1:{port}",
     STEPS(PeerStep::read(3), PeerStep::send(bytes({5, 2})), PeerStep::hold()), MQCLIENT_SUBCODE_PROXY_AUTH_REQUIRED,
     "SOCKS5 server returned invalid method '0x2' in method selection response in session ", ""},
    {"socks5_authentication_rejected", "%socks5://ab:c@127.0.0.1:{port}",
     STEPS(PeerStep::read(4), PeerStep::send(bytes({5, 2})), PeerStep::read(6), PeerStep::send(bytes({1, 1})),
           PeerStep::hold()),
     MQCLIENT_SUBCODE_PROXY_AUTH_FAILURE,
     "SOCKS5 server rejected authentication '0x1' in authenticationresponse in session ", ""},
    {"socks5_target_refused", "%socks5://127.0.0.1:{port}",
     STEPS(PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10),
           PeerStep::send(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})), PeerStep::hold()),
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "SOCKS5 server rejected connection '0x5' in connection response", ""},
    {"socks5_bad_reply_version", "%socks5://127.0.0.1:{port}",
     STEPS(PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10),
           PeerStep::send(bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})), PeerStep::hold()),
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
     "Invalid SOCKS5 version '0x4' (expected '0x05') seen in connection response", ""},
    {"socks5_unknown_address_type", "%socks5://127.0.0.1:{port}",
     STEPS(PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10),
           PeerStep::send(bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0})), PeerStep::hold()),
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "SOCKS5 server returned unknown address type '0x9' in connection response", ""},
    {"socks5_cut_before_method_reply", "%socks5://127.0.0.1:{port}", STEPS(PeerStep::read(3), PeerStep::close()),
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "Peer closed socket, fd ", ""},
    {"socks5_cut_before_auth_reply", "%socks5://ab:c@127.0.0.1:{port}",
     STEPS(PeerStep::read(4), PeerStep::send(bytes({5, 2})), PeerStep::read(6), PeerStep::close()),
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "Peer closed socket, fd ", ""},
    {"socks5_cut_inside_connect_reply", "%socks5://127.0.0.1:{port}",
     STEPS(PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10), PeerStep::send(bytes({5, 0, 0, 4, 1})),
           PeerStep::close()),
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "Peer closed socket, fd ", ""},
    {"socks5_stalled", "%socks5://127.0.0.1:{port}", STEPS(PeerStep::read(3), PeerStep::hold()),
     MQCLIENT_SUBCODE_TIMEOUT, "Session connect timeout", ""},
    {"httpc_established", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send(kEstablished), PeerStep::relay(rp)), MQCLIENT_SUBCODE_OK, "",
     "CONNECT 127.0.0.1:{target} HTTP/1.1\r\nHOST: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n"},
    {"httpc_basic_credentials", "%httpc://user:pass@127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send(kEstablished), PeerStep::relay(rp)), MQCLIENT_SUBCODE_OK, "",
     ""},
    {"httpc_body_drained", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n" + std::string(12000, 'b')),
           PeerStep::relay(rp)),
     MQCLIENT_SUBCODE_OK, "", ""},
    // A length past 32 bits is refused, never cut to its low bits (here 20,
    // which the 20 body bytes would have drained) and the tunnel reported up.
    {"httpc_body_length_above_32_bits", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 4294967316\r\n\r\n"),
           PeerStep::send(std::string(20, 'b')), PeerStep::relay(rp)),
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "HTTPC: Connection Response Content-Length '4294967316' exceeds 4294967295 bytes on '",
     ""},
    {"httpc_body_length_above_64_bits", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(),
           PeerStep::send("HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516160020\r\n\r\n" + std::string(20, 'b')),
           PeerStep::relay(rp)),
     MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "HTTPC: Connection Response Content-Length '184467440737095516160020' exceeds 4294967295 bytes on '", ""},
    {"httpc_short_body_read_whole", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"), PeerStep::send("hello"),
           PeerStep::relay(rp)),
     MQCLIENT_SUBCODE_OK, "", ""},
    {"httpc_auth_required", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"), PeerStep::hold()),
     MQCLIENT_SUBCODE_PROXY_AUTH_REQUIRED,
     "HTTPC: Connection Request Failed 'HTTP/1.1 407 Proxy Authentication Required' on '", ""},
    {"httpc_auth_refused", "%httpc://user:pass@127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"), PeerStep::hold()),
     MQCLIENT_SUBCODE_PROXY_AUTH_FAILURE,
     "HTTPC: Connection Request Failed 'HTTP/1.1 407 Proxy Authentication Required' on '", ""},
    {"httpc_bad_gateway", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad"),
           PeerStep::hold()),
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "HTTPC: Connection Request Failed 'HTTP/1.1 502 Bad Gateway' on '", ""},
    // A refusing proxy's page after a head without a length: the refusal
    // is reported, not the page as unexpected data.
    {"httpc_refusal_with_an_unannounced_page", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(),
           PeerStep::send("HTTP/1.0 403 Access violation\r\nContent-Type: text/html\r\n\r\n<html>no</html>"),
           PeerStep::hold()),
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "HTTPC: Connection Request Failed 'HTTP/1.0 403 Access violation' on '", ""},
    {"httpc_no_reason_text", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 200\r\n\r\n"), PeerStep::hold()), MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "HTTPC: Bad received HTTP version (1) in 'HTTP/1.1 200' for session '", ""},
    {"httpc_data_after_response", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send(std::string(kEstablished) + "junk"), PeerStep::hold()),
     MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "HTTPC: Connection Response with Content-Length = 0, followed by unexpected data on '", ""},
    {"httpc_head_never_ends", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 200 OK\r\nX: " + std::string(12000, 'x')), PeerStep::hold()),
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "HTTPC: Connection Response head exceeds 9998 bytes on '", ""},
    {"httpc_cut_before_answer", "%httpc://127.0.0.1:{port}", STEPS(PeerStep::readHead(), PeerStep::close()),
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "Peer closed socket, fd ", ""},
    {"httpc_cut_inside_headers", "%httpc://127.0.0.1:{port}",
     STEPS(PeerStep::readHead(), PeerStep::send("HTTP/1.1 200 OK\r\nVia: x"), PeerStep::close()),
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "Peer closed socket, fd ", ""},
    {"httpc_stalled", "%httpc://127.0.0.1:{port}", STEPS(PeerStep::readHead(), PeerStep::hold()),
     MQCLIENT_SUBCODE_TIMEOUT, "Session connect timeout", ""},
};

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class ProxyLayer : public SessionTest, public ::testing::WithParamInterface<Case> {
 protected:
  ProxyLayer() { clientName_ = "transport-layers-test"; }
};

TEST_P(ProxyLayer, SessionThroughTheScriptedProxy) {
  const Case &tc = GetParam();
  int target = router_->compressedPort();
  ScriptedPeer peer(tc.script(target));
  std::string proxy = replaceAll(tc.proxy, "{port}", std::to_string(peer.port()));
  std::string host = "tcp://127.0.0.1:" + std::to_string(target) + proxy;
  ASSERT_EQ(create(baseProps(host, {"SESSION_CONNECT_RETRIES", "0", "SESSION_CONNECT_TIMEOUT_MS", "1500"})),
            MQCLIENT_OK)
      << lastErrorText();
  mqClient_returnCode_t rc = mqClient_session_connect(session_);
  if (tc.subCode == MQCLIENT_SUBCODE_OK) {
    ASSERT_EQ(rc, MQCLIENT_OK) << lastErrorText();
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
    mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
    mqClient_opaqueMsg reply = nullptr;
    ASSERT_EQ(mqClient_session_sendRequest(session_, req, &reply, 5000), MQCLIENT_OK) << lastErrorText();
    EXPECT_TRUE(mqClient_msg_isReplyMsg(reply));
    mqClient_msg_free(&reply);
    mqClient_msg_free(&req);
    EXPECT_FALSE(routerSession().is_null());
  } else {
    EXPECT_NE(rc, MQCLIENT_OK);
    EXPECT_EQ(lastSubCode(), tc.subCode) << lastErrorText();
    EXPECT_NE(lastErrorText().find(tc.text), std::string::npos) << lastErrorText();
    EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
    EXPECT_TRUE(routerSession().is_null());
  }
  std::string sent = replaceAll(tc.sent, "{target}", std::to_string(target));
  if (!sent.empty()) {
    EXPECT_EQ(peer.received().substr(0, sent.size()), sent);
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, ProxyLayer, ::testing::ValuesIn(kProxyCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST_F(SessionTest, HttpConnectCarriesBasicCredentialsAndHidesThePassword) {
  ScriptedPeer peer({PeerStep::readHead(), PeerStep::send(kEstablished), PeerStep::relay(router_->compressedPort())});
  std::string host = "tcp://127.0.0.1:" + std::to_string(router_->compressedPort()) + "%httpc://user:s3cret@127.0.0.1:" +
                     std::to_string(peer.port());
  connectUp(baseProps(host));
  std::string head = peer.received();
  // base64 of "user:s3cret"
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpzM2NyZXQ=\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST_F(SessionTest, ProxyPartErrorsFailTheConnect) {
  struct Row {
    std::string proxy;
    mqClient_subCode_t subCode;
    std::string text;
  } rows[] = {
      {"%socks5://" + std::string(255, 'u') + ":p@127.0.0.1:1", MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
       "Username '" + std::string(20, 'u')},
      {"%socks5://user:" + std::string(255, 'p') + "@127.0.0.1:1", MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
       "Password '<hidden>' in proxy server authentication in host string"},
      {"%httpc://nopassword@127.0.0.1:1", MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
       "No password found in proxy server authentication in host string"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    std::string host = "tcp://127.0.0.1:" + std::to_string(router_->compressedPort()) + r.proxy;
    ASSERT_EQ(create(baseProps(host, {"SESSION_CONNECT_RETRIES", "0"})), MQCLIENT_OK) << lastErrorText();
    EXPECT_NE(mqClient_session_connect(session_), MQCLIENT_OK);
    EXPECT_EQ(lastSubCode(), r.subCode) << lastErrorText();
    EXPECT_NE(lastErrorText().find(r.text), std::string::npos) << lastErrorText();
    EXPECT_EQ(lastErrorText().find(std::string(20, 'p')), std::string::npos) << lastErrorText();
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
  }
}

// ---- WebSocket ----

class WebSocketLayer : public SessionTest {
 protected:
  WebSocketLayer() { clientName_ = "websocket-layer-test"; }
  std::vector<std::string> wsProps(const std::string &host, const std::vector<std::string> &extra = {}) {
    // WebSocket alone: a failed upgrade must not move on to the HTTP protocols.
    std::vector<std::string> p = baseProps(host, {"SESSION_COMPRESSION_LEVEL", "0", "SESSION_CONNECT_RETRIES", "0",
                                                  "SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "WS_BINARY"});
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }
  void requestReply(std::initializer_list<size_t> sizes = {1u, 125u, 126u, 70000u}) {
    for (size_t size : sizes) {
      mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80" + std::string(size, 'w'));
      mqClient_opaqueMsg reply = nullptr;
      ASSERT_EQ(mqClient_session_sendRequest(session_, req, &reply, 5000), MQCLIENT_OK) << lastErrorText();
      EXPECT_TRUE(mqClient_msg_isReplyMsg(reply));
      mqClient_msg_free(&reply);
      mqClient_msg_free(&req);
    }
  }
};

TEST_F(WebSocketLayer, LoginAndRequestsMaskedAndUnmasked) {
  size_t closes = 0;
  for (const char *mask : {"1", "0"}) {
    SCOPED_TRACE(mask);
    ++closes;
    std::string host = "ws://127.0.0.1:" + std::to_string(router_->port("ws_port")) + "/dmf";
    connectUp(wsProps(host, {"SESSION_HTTP_WS_MASK", mask}));
    auto s = routerSession();
    ASSERT_FALSE(s.is_null());
    EXPECT_TRUE(s.value("ws", false));
    requestReply();
    mqClient_session_disconnect(session_);
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    // The router saw our close frame, not a dropped connection.
    EXPECT_TRUE(router_->waitFor([&] {
      size_t n = 0;
      for (auto &e : router_->call("events")) n += e[0] == "ws_close";
      return n >= closes;
    }));
  }
}

// The router sends every frame as a message of fragments (masked or not)
// and writes the wire bytes in pieces, so frame headers, masking keys and
// payloads arrive split at any byte.
TEST_F(WebSocketLayer, FragmentedMaskedAndSplitFramesFromTheRouter) {
  struct Row {
    int piece;
    bool mask;
  } rows[] = {{2, true}, {3, false}, {7, true}, {200, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.piece) + (r.mask ? " masked" : ""));
    router_->call("fault_next_sessions", {{{"split_at", r.piece}, {"ws_fragments", true}, {"ws_mask", r.mask}}});
    // Two-byte pieces make the upgrade slow on a loaded machine: the
    // upgrade's own time (the downgrade time) is as long as the connect's.
    connectUp(wsProps("ws://127.0.0.1:" + std::to_string(router_->port("ws_port")),
                      {"SESSION_CONNECT_TIMEOUT_MS", "20000", "SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS", "20000"}));
    requestReply({1u, 300u});
    for (auto &e : router_->call("events")) EXPECT_NE(e[0], "protocol_error") << e.dump();
    mqClient_session_disconnect(session_);
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
  }
}

// A stalled upgrade would move the session to the next web protocol after
// the downgrade time; with none left the attempt fails there, before the
// longer connect time.
TEST_F(WebSocketLayer, AStalledUpgradeEndsAtTheDowngradeTime) {
  ScriptedPeer peer({PeerStep::readHead(), PeerStep::hold()});
  ASSERT_EQ(create(wsProps("http://127.0.0.1:" + std::to_string(peer.port()),
                           {"SESSION_CONNECT_TIMEOUT_MS", "30000", "SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS",
                            "300"})),
            MQCLIENT_OK)
      << lastErrorText();
  LogCapture log(MQCLIENT_LOG_NOTICE);
  EXPECT_NE(mqClient_session_connect(session_), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT);
  EXPECT_EQ(lastErrorText(), "Session transport protocol downgrade timeout");
  EXPECT_EQ(log.count("Transport protocol downgrade for session '"), 1) << log.text();
  EXPECT_EQ(log.count("' timed out (no more downgrades possible), client name '"), 1) << log.text();
  EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
}

std::string acceptFor(const std::string &request) {
  size_t at = request.find("Sec-WebSocket-Key: ");
  std::string key = request.substr(at + 19, 24);
  return _mqClient_webSocket_acceptValue(key);
}

std::string upgradeAnswer(const std::string &request, const std::string &extra = "",
                          const std::string &protocol = _MQCLIENT_WS_SUBPROTOCOL) {
  std::string a = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                  acceptFor(request) + "\r\n";
  if (!protocol.empty()) a += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  return a + extra + "\r\n";
}

const std::string kClose("\x88\x00", 2);

struct WsCase {
  const char *name;
  std::function<std::string(const std::string &)> answer;  // empty: no answer, the peer holds
  mqClient_subCode_t subCode;
  const char *text;
  // The level of the line that first tells the failure: a malformed
  // answer, a failed read or the session's "disconnected by peer" at the
  // connection's level (INFO), a peer's refusal at NOTICE.
  const char *level;
};

std::ostream &operator<<(std::ostream &os, const WsCase &c) { return os << c.name; }

const WsCase kWsCases[] = {
    {"status_403", [](const std::string &) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); },
     MQCLIENT_SUBCODE_CONTROL_OTHER, "Forbidden", "NOTICE"},
    {"bad_version", [](const std::string &) { return std::string("HTTP/2 101 Switching\r\n\r\n"); },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Bad received HTTP version (HTTP/2 101 Switching) for session '", "INFO"},
    {"missing_protocol", [](const std::string &r) { return upgradeAnswer(r, "", ""); },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Missing HTTP WebSocket response header elements (flags 3) for session '", "INFO"},
    {"other_protocol", [](const std::string &r) { return upgradeAnswer(r, "", "a.b, c.d"); },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Unexpected received HTTP WebSocket protocol string (a.b, c.d) for session '", "INFO"},
    {"protocol_in_a_list", [](const std::string &r) {
       return upgradeAnswer(r, "", std::string("x.y, ") + _MQCLIENT_WS_SUBPROTOCOL) + kClose; },
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "WebSocket transport disconnected by peer for session '", "INFO"},
    {"wrong_accept",
     [](const std::string &) {
       return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: ") +
              _mqClient_webSocket_acceptValue(std::string(24, 'k')) + "\r\n\r\n";
     },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Unexpected received HTTP WebSocket accept string for session '", "INFO"},
    {"bad_upgrade",
     [](const std::string &r) {
       std::string a = upgradeAnswer(r);
       return a.replace(a.find("Upgrade: websocket"), 18, "Upgrade: h2c");
     },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Bad received HTTP upgrade string (h2c) for session '", "INFO"},
    {"ping_frame", [](const std::string &r) { return upgradeAnswer(r) + std::string("\x89\x00", 2); },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Received unsupported WebSocket opcode (9) for session '", "INFO"},
    {"text_frame", [](const std::string &r) { return upgradeAnswer(r) + "\x81\x01x"; },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Received unsupported WebSocket opcode (1) for session '", "INFO"},
    {"stray_continuation", [](const std::string &r) { return upgradeAnswer(r) + std::string("\x00\x01x", 3); },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Received unexpected WebSocket continuation frame for session '", "INFO"},
    {"binary_inside_fragmented_message", [](const std::string &r) { return upgradeAnswer(r) + "\x02\x01x\x82\x01y"; },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Received WebSocket data frame with opcode 2 when a continuation frame was expected for session '", "INFO"},
    {"length_past_32_bits",
     [](const std::string &r) { return upgradeAnswer(r) + std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10); },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Bad first four bytes of WebSocket length (1), expected zero for session '", "INFO"},
    {"close_frame", [](const std::string &r) { return upgradeAnswer(r) + kClose; },
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "WebSocket transport disconnected by peer for session '", "INFO"},
    {"head_never_ends", [](const std::string &) { return "HTTP/1.1 101 OK\r\nX: " + std::string(20000, 'x'); },
     MQCLIENT_SUBCODE_PROTOCOL_ERROR, "Read into HTTP failed due to no space (state 7, parse state 0, sub-state 1", "INFO"},
    {"cut_inside_head", [](const std::string &r) { return upgradeAnswer(r).substr(0, 30); },
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "Read failed for HTTP from transport 'TCP' of session '", "INFO"},
    {"stalled", nullptr, MQCLIENT_SUBCODE_TIMEOUT, "Session connect timeout", "DEBUG"},
};

class WebSocketPeerFault : public WebSocketLayer, public ::testing::WithParamInterface<WsCase> {};

TEST_P(WebSocketPeerFault, ConnectFailsWithTheReason) {
  const WsCase &tc = GetParam();
  std::vector<PeerStep> script = {PeerStep::readHead()};
  if (tc.answer) {
    script.push_back(PeerStep::sendFn(tc.answer));
    // A cut-off peer closes; the others keep the connection open so that
    // only their answer can fail it.
    script.push_back(std::string(tc.name).rfind("cut_", 0) == 0 ? PeerStep::close() : PeerStep::hold());
  } else {
    script.push_back(PeerStep::hold());
  }
  ScriptedPeer peer(script);
  LogCapture log(MQCLIENT_LOG_DEBUG);
  expectConnectFails(wsProps("ws://127.0.0.1:" + std::to_string(peer.port()), {"SESSION_CONNECT_TIMEOUT_MS", "1500"}),
                     tc.subCode, tc.text);
  EXPECT_EQ(log.levelOf(tc.text), tc.level) << log.text();
  std::string head = peer.received();
  EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: " _MQCLIENT_WS_SUBPROTOCOL "\r\nSec-WebSocket-Version: 13\r\n"),
            std::string::npos)
      << head;
}

INSTANTIATE_TEST_SUITE_P(Scripted, WebSocketPeerFault, ::testing::ValuesIn(kWsCases),
                         [](const ::testing::TestParamInfo<WsCase> &i) { return std::string(i.param.name); });

}  // namespace
