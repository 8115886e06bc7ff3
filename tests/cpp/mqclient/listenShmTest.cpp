// A listening session and a session of ours in another process that
// connects from a shared-memory entry: the login over TCP moves the
// accepted connection onto the peer's rings, requests and streams go both
// ways on them, and whichever end goes (the peer quitting, killed, frozen
// until the keep-alives give up, or the listener destroyed) the other one
// learns it, the channel is released, and no segment, semaphore, thread or
// descriptor is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "listenFixture.h"
#include "peerProcess.h"
#include "shmNames.h"
#include "streamPayload.h"
#include "threadCount.h"

namespace {

// The names a process of that id makes.
std::string namesOf(pid_t pid) { return "Deduro" + std::to_string(pid) + "_"; }

int openFds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory's own
}

class ListenShmTest : public ListenTest {
 protected:
  void SetUp() override {
    ListenTest::SetUp();
    if (HasFatalFailure()) return;
    startServer();
    baseFds_ = openFds();
    baseThreads_ = vntest::threadCount();
  }

  // The peer's session: rings of 4000 and 6000 bytes, far smaller than
  // the largest stream messages.
  std::vector<std::string> peerProps() {
    return common(peerHost("shm"), {"SESSION_CLIENT_NAME", "shm-peer", "SESSION_SOCKET_SEND_BUF_SIZE", "4000",
                                    "SESSION_SOCKET_RCV_BUF_SIZE", "6000"});
  }

  // Up on the rings, both ends.
  void expectUpOnShm(vntest::PeerProcess &peer, int upEvents = 1) {
    ASSERT_EQ(peer.answer(), "up");
    ASSERT_TRUE(srv_.waitEvent(upEvents == 1 ? MQCLIENT_SESSION_EVENT_UP_NOTICE
                                             : MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
    EXPECT_TRUE(waitFor([&] { return childStack() == "SHM"; })) << childStack();
    // The peer's segment and semaphore, and the semaphore of the
    // listener's shared-memory thread.
    auto names = shmNames(namesOf(peer.pid()));
    EXPECT_EQ(names.size(), 2u);
    for (auto &n : names) EXPECT_TRUE(n.find("_f") != std::string::npos || n.rfind("sem.", 0) == 0) << n;
    EXPECT_EQ(shmNames(namesOf(getpid())).size(), 1u);
  }

  // Everything the peer's connection held is gone from this process.
  void expectReleased(pid_t peer) {
    EXPECT_TRUE(waitFor([&] { return acceptedChildren() == 0; }, 20000));
    EXPECT_TRUE(waitFor([&] { return shmNames(namesOf(peer)).empty(); })) << shmNames(namesOf(peer)).size();
    EXPECT_TRUE(waitFor([&] { return vntest::threadCount() == baseThreads_; })) << vntest::threadCount();
    EXPECT_EQ(openFds(), baseFds_ + 2);  // the pipes to the peer
  }

  // The names of this process and its peers, against what was there first.
  std::vector<std::string> shmNames(const std::string &prefix) const { return shm_.starting(prefix); }

  vntest::ShmNames shm_;  // taken before the listener starts
  int baseFds_ = 0, baseThreads_ = 0;
};

TEST_F(ListenShmTest, RequestsAndStreamsFlowBothWaysOnThePeersRings) {
  vntest::PeerProcess peer(peerProps());
  ASSERT_NO_FATAL_FAILURE(expectUpOnShm(peer));
  EXPECT_EQ(peer.ask("req svc/echo ping"), "reply re:ping");
  EXPECT_EQ(peer.ask("sub news/>"), "ok");
  EXPECT_EQ(request(server_, "news/svc", "pong"), "re:pong");
  // Streams of messages up to fifty times the rings, each way.
  const size_t n = 70;
  EXPECT_EQ(peer.ask("pub orders/stream " + std::to_string(n)), "ok " + std::to_string(n));
  ASSERT_TRUE(srv_.waitMessages(1 + n, 60000)) << srv_.messages.size();
  {
    std::lock_guard<std::mutex> lock(srv_.mu);
    size_t i = 0;
    for (auto &m : srv_.messages) {
      if (m.topic != "orders/stream") continue;
      EXPECT_TRUE(m.payload == vntest::streamPayload(i)) << "message " << i << " of " << m.payload.size() << " bytes";
      ++i;
    }
    EXPECT_EQ(i, n);
  }
  for (size_t i = 0; i < n; ++i) {
    mqClient_opaqueMsg m = makeMsg("news/stream", vntest::streamPayload(i));
    mqClient_returnCode_t rc;
    for (int k = 0; k < 20000 && (rc = mqClient_session_sendMsg(server_, m)) == MQCLIENT_WOULD_BLOCK; ++k)
      usleep(1000);
    mqClient_msg_free(&m);
    ASSERT_EQ(rc, MQCLIENT_OK) << "message " << i << ": " << lastErrorText();
  }
  EXPECT_EQ(peer.ask("count news/stream " + std::to_string(n)), "count " + std::to_string(n) + " ok");
  // A peer that quits removes its names; the listener lets go of the rest.
  EXPECT_EQ(peer.ask("quit"), "bye");
  EXPECT_EQ(peer.wait(), 0);
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  expectReleased(peer.pid());
}

// A peer whose login is refused (a wrong password, another message VPN)
// hears why on TCP and goes: the listener never attaches to the rings its
// login names nor makes any of its own, and the peer's names stay its own
// until it removes them.
TEST_F(ListenShmTest, RefusedLoginNeverReachesTheRings) {
  const std::vector<std::pair<std::string, std::string>> refusals = {{"SESSION_PASSWORD", "wrong"},
                                                                     {"SESSION_VPN_NAME", "elsewhere"}};
  for (auto &[name, value] : refusals) {
    SCOPED_TRACE(name);
    std::vector<std::string> props = peerProps();
    for (size_t i = 0; i + 1 < props.size(); i += 2)
      if (props[i] == name) props[i + 1] = value;
    vntest::PeerProcess peer(props);
    EXPECT_EQ(peer.answer(), "failed Unauthorized");
    EXPECT_EQ(peer.wait(), 1);
    EXPECT_EQ(shmNames(namesOf(getpid())), std::vector<std::string>{});
    EXPECT_EQ(shmNames(namesOf(peer.pid())), std::vector<std::string>{});
    EXPECT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
    EXPECT_TRUE(srv_.eventCodes().empty());
  }
  // A peer that knows the login is still served on its rings.
  vntest::PeerProcess peer(peerProps());
  ASSERT_NO_FATAL_FAILURE(expectUpOnShm(peer));
  EXPECT_EQ(peer.ask("req svc/echo after"), "reply re:after");
}

// A peer that ends without a word, or hangs: the listener's keep-alives
// find out, and it releases the channel. What the peer made is removed by
// the listener only once the peer is gone.
struct PeerEnd {
  const char *name;
  int signal;
  bool streaming;  // in the middle of a stream to the listener
};

void PrintTo(const PeerEnd &e, std::ostream *os) { *os << e.name; }

class ListenShmPeerEnd : public ListenShmTest, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(ListenShmPeerEnd, IsFoundByTheKeepAlivesAndLeavesNothingBehind) {
  const PeerEnd &e = GetParam();
  {
    vntest::PeerProcess peer(peerProps());
    ASSERT_NO_FATAL_FAILURE(expectUpOnShm(peer));
    if (e.streaming) {
      // The stream runs on while the test goes on; its answer never comes.
      ASSERT_TRUE(peer.send("pub orders/stream 100000"));
      ASSERT_TRUE(srv_.waitMessages(20, 30000));
    }
    peer.signal(e.signal);
    ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE, 1, 30000));
    EXPECT_EQ(srv_.subCodeOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), MQCLIENT_SUBCODE_KEEP_ALIVE_FAILURE);
    EXPECT_TRUE(waitFor([&] { return acceptedChildren() == 0; }, 20000));
    if (e.signal == SIGSTOP) {
      // Still there: its names are its own. Woken, it finds the rings closed.
      EXPECT_EQ(shmNames(namesOf(peer.pid())).size(), 2u);
      peer.signal(SIGCONT);
      EXPECT_EQ(peer.event(MQCLIENT_SESSION_EVENT_DOWN_ERROR), "Peer closed shared memory");
      EXPECT_EQ(peer.ask("quit"), "bye");
      EXPECT_EQ(peer.wait(), 0);
    } else {
      EXPECT_EQ(peer.wait(), 128 + e.signal);
    }
    expectReleased(peer.pid());
  }
  // The listener serves the next peer on the rings as the first.
  vntest::PeerProcess next(peerProps());
  ASSERT_NO_FATAL_FAILURE(expectUpOnShm(next, 2));
  EXPECT_EQ(next.ask("req svc/echo again"), "reply re:again");
}

INSTANTIATE_TEST_SUITE_P(Ends, ListenShmPeerEnd,
                         ::testing::Values(PeerEnd{"killed", SIGKILL, false},
                                           PeerEnd{"killed_mid_stream", SIGKILL, true},
                                           PeerEnd{"frozen", SIGSTOP, false}),
                         [](const ::testing::TestParamInfo<PeerEnd> &i) { return std::string(i.param.name); });

TEST_F(ListenShmTest, ListenerThatGoesClosesThePeersRings) {
  vntest::PeerProcess peer(peerProps());
  ASSERT_NO_FATAL_FAILURE(expectUpOnShm(peer));
  ASSERT_EQ(mqClient_session_destroy(&server_), MQCLIENT_OK);
  EXPECT_EQ(peer.event(MQCLIENT_SESSION_EVENT_DOWN_ERROR), "Peer closed shared memory");
  // The peer removes its segment as its connection ends, its semaphore
  // with its context.
  EXPECT_TRUE(waitFor([&] {
    auto names = shmNames(namesOf(peer.pid()));
    return names.size() == 1 && names[0].rfind("sem.", 0) == 0;
  }));
  EXPECT_EQ(peer.ask("quit"), "bye");
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(shmNames(namesOf(peer.pid())), std::vector<std::string>{});
  // The semaphore of the listener's shared-memory thread goes with its context.
  EXPECT_EQ(mqClient_context_destroy(&srvCtx_), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(shmNames(namesOf(getpid())), std::vector<std::string>{});
}

// A peer (of this user) that cuts its segment short once the listener is
// on it: the listener's next touch of the rings would have raised SIGBUS
// and killed it, leaving its context's semaphore behind. Its channel fails
// instead, and it lets go of everything; the peer, which touches the same
// segment, goes down the same way; the listener serves the next peer, and
// once its context goes nothing of either is left.
TEST_F(ListenShmTest, PeerThatCutsItsSegmentShortFailsOnlyItsChannel) {
  {
    vntest::PeerProcess peer(peerProps());
    ASSERT_NO_FATAL_FAILURE(expectUpOnShm(peer));
    std::string segment;
    for (auto &n : shmNames(namesOf(peer.pid())))
      if (n.rfind("sem.", 0) != 0) segment = n;
    ASSERT_FALSE(segment.empty());
    int fd = shm_open(("/" + segment).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ::close(fd);
    ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE, 1, 30000));
    EXPECT_EQ(srv_.subCodeOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
    EXPECT_NE(peer.event(MQCLIENT_SESSION_EVENT_DOWN_ERROR), "");
    EXPECT_EQ(peer.ask("quit"), "bye");
    EXPECT_EQ(peer.wait(), 0);
    expectReleased(peer.pid());
  }
  vntest::PeerProcess next(peerProps());
  ASSERT_NO_FATAL_FAILURE(expectUpOnShm(next, 2));
  EXPECT_EQ(next.ask("req svc/echo again"), "reply re:again");
  EXPECT_EQ(next.ask("quit"), "bye");
  EXPECT_EQ(next.wait(), 0);
  ASSERT_EQ(mqClient_session_destroy(&server_), MQCLIENT_OK);
  EXPECT_EQ(mqClient_context_destroy(&srvCtx_), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(shmNames(namesOf(getpid())), std::vector<std::string>{});
}

}  // namespace
