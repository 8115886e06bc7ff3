// A listener facing peers that are not sessions of ours: bad ones (silent,
// stalled, garbage, refused logins, broken or oversized upgrade requests),
// each ending in one clean error while the listener goes on, and
// independent clients (a WebSocket client on the websockets package, plain
// HTTP, openssl s_client, a Kerberos login) that show the server side
// speaks the protocols and not only to itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "impl/mqClientShm.h"
#include "kerberosRealm.h"
#include "listenPeerFixture.h"
#include "transport/shmLayer.h"

namespace {

using tlstest::cert;
using vntest::run;

std::string peerScript(const std::string &args) { return vntest::peerScript("listen_peer.py", args); }

// Everything a raw peer reads until the listener closes the connection
// (bounded: the listener's connect timer is short).
std::string readToClose(int fd) {
  std::string got;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

struct BadPeer {
  const char *name;
  const char *listen, *good;  // the listener's scheme and a good peer's
  std::string bytes;          // what the bad peer sends, then it stalls (or closes)
  bool closeAtOnce;
  const char *answer;  // what the listener answers before it closes ("" nothing)
  const char *logged;  // the one error the listener logs for it
  // Its level: a framing error at the parser's level (ERROR), an accepted
  // connection's read failures and malformed requests at that
  // connection's level (INFO).
  const char *level = "NOTICE";
};

std::string oversized() {
  std::string head = "GET / HTTP/1.1\r\nUpgrade: websocket\r\n";
  while (head.size() < 17000) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  return head;
}

const BadPeer kBadPeers[] = {
    {"silent", "listen", "tcp", "", false, "", "timed out"},
    {"half_header", "listen", "tcp", std::string("\x03\x8c\x00\x01\x00\x00", 6), false, "", "timed out"},
    {"garbage", "listen", "tcp", std::string(64, '\xff'), false, "", "Bad DMF version of 7", "ERROR"},
    {"closes_at_once", "listen", "tcp", "", true, "", "Read failed from transport 'TCP' of session '", "INFO"},
    {"upgrade_without_key", "wslisten", "ws",
     "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: dmf.velvona.local\r\n\r\n",
     false, "HTTP/1.1 400 Bad Request", "Missing HTTP WebSocket response header elements (flags 9)", "INFO"},
    {"upgrade_short_key", "wslisten", "ws",
     "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n", false,
     "HTTP/1.1 400 Bad Request", "Unexpected received HTTP WebSocket key length of 8", "INFO"},
    {"upgrade_wrong_protocol", "wslisten", "ws",
     "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
     "Sec-WebSocket-Protocol: chat\r\n\r\n",
     false, "HTTP/1.1 400 Bad Request", "Unexpected received HTTP WebSocket protocol string (chat)", "INFO"},
    {"oversized_request", "wslisten", "ws", oversized(), false, "HTTP/1.1 400 Bad Request",
     "Read into HTTP failed due to no space (state 6, parse state 0, sub-state 1, offset 0, bytes 16384)", "INFO"},
    {"request_never_ends", "wslisten", "ws", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n", false, "", "timed out"},
};

class BadPeerTest : public ListenPeerTest, public ::testing::WithParamInterface<BadPeer> {};

TEST_P(BadPeerTest, EndsInOneCleanErrorAndTheListenerGoesOn) {
  const BadPeer &b = GetParam();
  startServer(b.listen, {"SESSION_CONNECT_TIMEOUT_MS", "300"});
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_INFO);
  int fd = vntest::connectLoopback(port_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 1; }));
  if (!b.bytes.empty()) {
    ASSERT_EQ(::write(fd, b.bytes.data(), b.bytes.size()), (ssize_t)b.bytes.size());
  }
  if (b.closeAtOnce) ::shutdown(fd, SHUT_WR);
  std::string got = readToClose(fd);
  ::close(fd);
  EXPECT_EQ(got.substr(0, strlen(b.answer)), b.answer);
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  EXPECT_EQ(logLines(b.logged, b.level), 1) << b.logged;
  EXPECT_TRUE(srv_.eventCodes().empty());
  expectGoodPeerServed(b.good);
}

INSTANTIATE_TEST_SUITE_P(Peers, BadPeerTest, ::testing::ValuesIn(kBadPeers),
                         [](const ::testing::TestParamInfo<BadPeer> &i) { return std::string(i.param.name); });

// A peer that does not know the listener's credentials is refused, told
// why, and its child goes.
TEST_F(ListenPeerTest, PeerWithTheWrongPasswordIsRefused) {
  startServer();
  Client &c = addClient("tcp", {"SESSION_PASSWORD", "wrong"});
  EXPECT_NE(mqClient_session_connect(c.session), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE) << lastErrorText();
  EXPECT_EQ(lastErrorText(), "Unauthorized");
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  EXPECT_EQ(logLines("Login of peer 'client-1' refused: user name or password do not match for session '"), 1);
  EXPECT_TRUE(srv_.eventCodes().empty());
  expectGoodPeerServed("tcp");
}

// ---- peers that ask for shared memory ----

// The segment a peer's login names: made here as a session of ours makes
// one (this process is its creator), made some other way, or not at all.
struct NamedSegment {
  char base[64];
  uint32_t first = 3, second = 4;
  _mqClient_fifo_t fifo;
  std::string other;  // a segment made by hand, removed at the end
  NamedSegment() {
    _mqClient_fifo_init(&fifo);
    _mqClient_shmBaseName(base, sizeof base, 77, _mqClient_shmNextSeqNum(), 0);
  }
  ~NamedSegment() {
    _mqClient_fifo_free(nullptr, &fifo);
    if (!other.empty()) shm_unlink(("/" + other).c_str());
  }
  std::string name() const {
    char n[64];
    _mqClient_shmFifoName(n, sizeof n, base, first, second);
    return n;
  }
  void make() { EXPECT_EQ(_mqClient_fifo_open(nullptr, base, first, second, true, &fifo, 4000, 4000, nullptr, false), 0); }
  bool exists() const { return access(("/dev/shm/" + name()).c_str(), F_OK) == 0; }
};

// A pid that no process has any more: a child that has been reaped.
int deadPid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

struct ShmAsk {
  const char *name;
  void (*arrange)(NamedSegment &s);
  bool otherUser;  // the peer's connection is another user's
  // Why the listener leaves the peer on TCP; nullptr: it attaches.
  std::string (*refusal)(const NamedSegment &s);
};

void PrintTo(const ShmAsk &a, std::ostream *os) { *os << a.name; }

const ShmAsk kShmAsks[] = {
    {"segment_of_this_users_peer", [](NamedSegment &s) { s.make(); }, false, nullptr},
    {"name_that_is_a_path",
     [](NamedSegment &s) { snprintf(s.base, sizeof s.base, "Deduro%d_c1_1/../../x", (int)getpid()); }, false,
     [](const NamedSegment &) -> std::string { return "its login names no shared memory of ours"; }},
    {"no_such_segment", [](NamedSegment &) {}, false,
     [](const NamedSegment &s) {
       return "Could not attach to shared memory '" + s.name() + "', error = No such file or directory (2)";
     }},
    {"segment_open_to_others",
     [](NamedSegment &s) {
       s.make();
       fchmod(s.fifo.fd, 0644);
     },
     false,
     [](const NamedSegment &s) {
       return "Could not attach to shared memory '" + s.name() + "', error = Operation not permitted (1)";
     }},
    {"creator_ended",
     [](NamedSegment &s) {
       snprintf(s.base, sizeof s.base, "Deduro%d_c1_1", deadPid());
       s.other = s.name();
       int fd = shm_open(("/" + s.other).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
       EXPECT_GE(fd, 0);
       EXPECT_EQ(ftruncate(fd, 8048), 0);
       close(fd);
     },
     false,
     [](const NamedSegment &s) {
       return "Could not attach to shared memory '" + s.name() + "', error = No such process (3)";
     }},
    // The segment is this user's and its creator runs: only the
    // connection tells that the peer is someone else.
    {"connection_of_another_user", [](NamedSegment &s) { s.make(); }, true,
     [](const NamedSegment &) -> std::string { return "its connection belongs to another user"; }},
};

class ShmAskTest : public ListenPeerTest, public ::testing::WithParamInterface<ShmAsk> {};

TEST_P(ShmAskTest, ListenerAttachesOnlyToTheSegmentOfAPeerOfThisUser) {
  const ShmAsk &a = GetParam();
  if (a.otherUser && geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  startServer();
  NamedSegment seg;
  a.arrange(seg);
  std::string out = run(peerScript("shm " + std::to_string(port_.port()) + " peer secret '" + seg.base + "' " +
                                   std::to_string(seg.first) + " " + std::to_string(seg.second) +
                                   (a.otherUser ? " 65534" : "")));
  if (a.refusal == nullptr) {
    // The answer names the listener's side; the child runs on the rings
    // until the peer closes them.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\{\"step\": \"login\", \"code\": 200, \"transport\": "
                                                      "\\{\"kind\": 2, \"session\": [1-9][0-9]*, \"seq\": [1-9][0-9]*, "
                                                      "\"base\": \"(Deduro" + std::to_string(getpid()) +
                                                      "_c[0-9]+_[0-9]+)\"\\}\\}\n")))
        << out;
    const std::string sem = "/dev/shm/sem." + m[1].str() + "_s";
    struct stat st {};
    ASSERT_EQ(stat(sem.c_str(), &st), 0) << sem;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(waitFor([&] { return childStack() == "SHM"; })) << childStack();
    // The peer wakes the listener's side when it closes its rings.
    ASSERT_EQ(_mqClient_fifo_openPeerSem(nullptr, &seg.fifo, m[1].str().c_str()), MQCLIENT_OK) << lastErrorText();
    _mqClient_fifo_free(nullptr, &seg.fifo);
    ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
    EXPECT_EQ(srv_.subCodeOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
    EXPECT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
    return;
  }
  EXPECT_EQ(out, "{\"step\": \"login\", \"code\": 200, \"transport\": null}\n");
  EXPECT_EQ(logLines("does not share memory with peer 'py-shm': " + a.refusal(seg) + "; it stays on TCP"), 1)
      << a.refusal(seg);
  EXPECT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  // A segment the listener would not use is left as it was.
  if (seg.fifo.addr_p != nullptr || !seg.other.empty()) {
    EXPECT_TRUE(seg.exists());
  }
  expectGoodPeerServed("tcp");
}

INSTANTIATE_TEST_SUITE_P(Segments, ShmAskTest, ::testing::ValuesIn(kShmAsks),
                         [](const ::testing::TestParamInfo<ShmAsk> &i) { return std::string(i.param.name); });

// The kernel lists a socket its owner closed under user 0 once the peer's
// FIN was answered: to a listener running as root, a peer of another user
// that names a segment of root's and closes right behind its login looked
// like root. The listener's context thread is held until the peer has
// closed and ended, so that the listener reads the login only then.
std::atomic<bool> contextHeld{false}, releaseContext{false};
int holdContextThread(void *) {
  contextHeld = true;
  while (!releaseContext) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST_F(ListenPeerTest, PeerOfAnotherUserThatClosedAtOnceIsNeverAttached) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  startServer();
  NamedSegment seg;
  seg.make();
  contextHeld = releaseContext = false;
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.u.func.func_p = (void *)holdContextThread;
  ASSERT_EQ(_mqClient_sendInterThreadCmd(_mqClient_contextLookup(srvCtx_), &cmd, sizeof cmd.u.func, false, "test"), 0);
  ASSERT_TRUE(waitFor([&] { return contextHeld.load(); }));
  std::string out = run(peerScript("shm " + std::to_string(port_.port()) + " peer secret '" + seg.base + "' " +
                                   std::to_string(seg.first) + " " + std::to_string(seg.second) + " 65534 close"));
  releaseContext = true;
  EXPECT_EQ(out, "{\"step\": \"closed\"}\n");
  EXPECT_TRUE(waitFor([&] { return logLines("does not share memory with peer 'py-shm': its connection is closing; "
                                            "it stays on TCP") == 1; }));
  EXPECT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  // An attacher that let go would have marked the segment's rings closed.
  EXPECT_FALSE(_mqClient_fifo_rxReady(&seg.fifo));
  EXPECT_TRUE(seg.exists());
  expectGoodPeerServed("tcp");
}

// ---- independent peers ----

TEST_F(ListenPeerTest, WebSocketClientOfTheWebsocketsPackageLogsIn) {
  startServer("wslisten");
  auto peer = std::async(std::launch::async, [&] { return run(peerScript("ws " + std::to_string(port_.port()) + " peer secret")); });
  ASSERT_TRUE(srv_.waitMessages(1)) << peer.get();
  EXPECT_EQ(srv_.message(0).topic, "from/python");
  EXPECT_EQ(srv_.message(0).payload, "hello");
  ASSERT_EQ(publish(server_, "py/1", "to python"), MQCLIENT_OK) << lastErrorText();
  std::string out = peer.get();
  char host[256];
  gethostname(host, sizeof host);
  EXPECT_NE(out.find("{\"step\": \"open\", \"subprotocol\": \"dmf.velvona.local\"}"), std::string::npos) << out;
  // A peer that is not an SDK gets its inbox topic, the one capability and
  // the largest direct message from the answer.
  EXPECT_NE(out.find("{\"step\": \"login\", \"code\": 200, \"text\": \"OK\", \"p2p\": \"#P2P/" + std::string(host) +
                     "/py-peer\", \"caps\": [1], \"max_direct\": 67108864}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("{\"step\": \"subscribe\", \"code\": 200, \"tag\": 7}"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"step\": \"message\", \"topic\": \"py/1\", \"payload\": \"to python\"}"), std::string::npos)
      << out;
}

// A peer that names an SDK platform is an IPC peer: its keep-alives are
// answered; any other peer's are only traffic.
TEST_F(ListenPeerTest, KeepAlivesOfAnIpcPeerAreAnswered) {
  startServer("listen", {"SESSION_KEEP_ALIVE_INTERVAL_MS", "2000"});
  const std::string port = std::to_string(port_.port());
  EXPECT_EQ(run(peerScript("keepalive " + port + " peer secret 'Linux-x86_64 - C SDK'")),
            "{\"step\": \"login\", \"code\": 200}\n"
            "{\"step\": \"keepalive\", \"answered\": true, \"code\": 200, \"text\": \"OK\"}\n");
  EXPECT_EQ(run(peerScript("keepalive " + port + " peer secret 'Linux-x86_64 (python)'")),
            "{\"step\": \"login\", \"code\": 200}\n{\"step\": \"keepalive\", \"answered\": false}\n");
}

// The web listener speaks WebSocket only: a plain HTTP request is answered
// 400 and goes, whatever its method.
TEST_F(ListenPeerTest, PlainHttpRequestsAreAnsweredBadRequest) {
  startServer("wslisten", {"SESSION_CONNECT_TIMEOUT_MS", "300"});
  // A malformed request is told at the accepted connection's level.
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_INFO);
  for (const char *method : {"GET", "POST"}) {
    std::string out = run(peerScript("http " + std::to_string(port_.port()) + " " + method));
    EXPECT_EQ(out, "{\"step\": \"answer\", \"status\": 400, \"reason\": \"Bad Request\"}\n") << method;
  }
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  EXPECT_EQ(logLines("Missing HTTP WebSocket response header elements (flags 0)", "INFO"), 2);
}

TEST_F(ListenPeerTest, OpensslClientCompletesTheHandshakeWithTheServerCertificate) {
  startServer("listens", {"SESSION_SSL_CLIENT_CERTIFICATE_FILE", cert("server.pem"),
                          "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", cert("server.key"), "SESSION_CONNECT_TIMEOUT_MS",
                          "500"});
  std::string out = run("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port_.port()) +
                        " -CAfile '" + cert("ca.pem") + "' -verify_return_error -verify_ip 127.0.0.1 </dev/null 2>&1");
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=CN = localhost"), std::string::npos) << out;
  // The client logs in with nothing: the connect timer ends its child.
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
}

// ---- Kerberos ----

class ListenKerberosTest : public ListenPeerTest {
 protected:
  static void SetUpTestSuite() {
    realm_ = new vntest::KerberosRealm();
    realmError_ = realm_->create();
  }
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(realmError_.empty()) << realmError_;
    ListenPeerTest::SetUp();
    // The listener accepts with the service key of deduro/127.0.0.1.
    setenv("KRB5_KTNAME", ("FILE:" + realm_->routerKeytab()).c_str(), 1);
  }
  void TearDown() override {
    ListenPeerTest::TearDown();
    unsetenv("KRB5_KTNAME");
  }
  static std::vector<std::string> krb() {
    return {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_GSS_KRB", "SESSION_KRB_MUTUAL_AUTH", "1"};
  }

  static inline vntest::KerberosRealm *realm_ = nullptr;
  static inline std::string realmError_;
};

// The client proves itself with its ticket and the listener with its
// answer token (mutual authentication); no password is needed on either.
TEST_F(ListenKerberosTest, TicketHolderLogsInAndTheListenerProvesItself) {
  ASSERT_EQ(realm_->login(), "");
  startServer("listen", krb());
  Client &c = addClient("tcp", {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_GSS_KRB",
                                "SESSION_KRB_MUTUAL_AUTH", "1", "SESSION_PASSWORD", ""});
  ASSERT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(request(c.session, "svc", "krb"), "re:krb");
  EXPECT_EQ(logLines("gss_accept_sec_context"), 0);
}

// A login without a token, or with the password only, is refused.
TEST_F(ListenKerberosTest, LoginWithoutATicketIsRefused) {
  startServer("listen", krb());
  Client &c = addClient("tcp");
  EXPECT_NE(mqClient_session_connect(c.session), MQCLIENT_OK);
  EXPECT_EQ(lastErrorText(), "Unauthorized");
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  EXPECT_EQ(logLines("empty token rejected by API on session '"), 1);
}

}  // namespace
