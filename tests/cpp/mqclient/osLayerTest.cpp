// The operating-system layer: error texts, mutex bookkeeping, semaphores,
// random bytes, sleep and names; sockets; shared-memory names and
// segments; event queues; dynamic loading.
#include <arpa/inet.h>
#include <ares.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "impl/mqClientDL.h"
#include "impl/mqClientQueue.h"
#include "impl/mqClientShm.h"
#include "impl/mqClientSocket.h"
#include "logCapture.h"
#include "substrateFixture.h"

namespace {

using mqClientOS = mqClientLibrary;

// Runs the client's operating-system wrappers against real kernel objects: locks, semaphores,
// sockets, shared memory, directories and shared libraries. In these tests a time-out or a busy
// lock comes back as 1 and a plain failure as -1, with the details in the last error. What happens
// asynchronously is polled, mostly for up to 2000 tries a millisecond apart. Tests that replace
// process-wide settings, such as the process id or the condition owner hooks, put them back before
// they end, since the tests after them share the process.
TEST_F(mqClientOS, error_texts) {
  char buf[256];
  EXPECT_STREQ(_mqClient_osErrorText(2, buf, sizeof buf), "No such file or directory (2)");
  EXPECT_STREQ(_mqClient_osErrorText(0, buf, sizeof buf), "Unexpected error 0. Caller may not be thread safe");
  EXPECT_STREQ(_mqClient_osErrorText(99999, buf, sizeof buf), "Unknown Error (99999)");
  // The %s is filled with the system's text for the given number, followed by the number in
  // brackets.
  _mqClient_logOsError(13, "Could not frob, error = %s");
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_OS_ERROR);
  EXPECT_EQ(lastErrorText(), "Could not frob, error = Permission denied (13)");
}

TEST_F(mqClientOS, mutex_records_lock_sites_and_try_lock_reports_busy) {
  _mqClient_mutex_t m;
  ASSERT_EQ(_mqClient_mutexInit(&m), 0);
  ASSERT_EQ(_mqClient_mutexLock(&m, "here.cpp", 10), 0);
  EXPECT_STREQ(m.lastLockedFile_p, "here.cpp");
  EXPECT_EQ(m.lastLockedLine, 10);
  int busy = -2;
  // The attempt is made on another thread, one that does not own the lock. The join comes before
  // busy is read, so the two threads do not race on it.
  std::thread([&] { busy = _mqClient_mutexTryLock(&m); }).join();
  EXPECT_EQ(busy, 1);
  ASSERT_EQ(_mqClient_mutexUnlock(&m, "there.cpp", 20), 0);
  EXPECT_STREQ(m.lastUnlockedFile_p, "there.cpp");
  EXPECT_EQ(_mqClient_mutexDestroy(&m), 0);
}

TEST_F(mqClientOS, local_semaphore_starts_at_one_and_try_wait_reports_empty) {
  _mqClient_semaphore_t s;
  ASSERT_EQ(_mqClient_semInitLocal(&s), 0);
  // The count starts at 1, so the first try takes it and the second finds nothing. After the post
  // below, the blocking wait returns at once.
  EXPECT_EQ(_mqClient_semTryWait(&s), 0);
  EXPECT_EQ(_mqClient_semTryWait(&s), 1);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT);
  EXPECT_EQ(lastErrorText(), "Try wait on semaphore, semaphore not available (timeout)");
  EXPECT_EQ(_mqClient_semPost(&s), 0);
  EXPECT_EQ(_mqClient_semWait(&s), 0);
  // Destroying a local semaphore as a shared one is refused and clears the pointer.
  _mqClient_semaphore_t *asShared = &s;
  // The refusal clears the pointer but leaves the semaphore itself alone, as the proper destroy
  // afterwards still succeeds.
  EXPECT_EQ(_mqClient_semDestroyShared(&asShared, "x", true), -1);
  EXPECT_EQ(asShared, nullptr);
  EXPECT_EQ(_mqClient_semDestroyLocal(&s), 0);
}

TEST_F(mqClientOS, named_semaphore_is_shared_by_name) {
  char name[64];
  // The name holds the process id and a sequence number, which keeps test programs that run side
  // by side apart.
  _mqClient_shmBaseName(name, sizeof name, 900, _mqClient_shmNextSeqNum(), 's');
  _mqClient_semaphore_t *creator = nullptr, *client = nullptr;
  ASSERT_EQ(_mqClient_semInitShared(&creator, 0, name, true), 0) << lastErrorText();
  ASSERT_EQ(_mqClient_semInitShared(&client, 0, name, false), 0) << lastErrorText();
  // The count starts at 0, so the client finds nothing until the creator posts. That the post is
  // seen through the other pointer shows that both opened the same semaphore.
  EXPECT_EQ(_mqClient_semTryWait(client), 1);
  EXPECT_EQ(_mqClient_semPostStrict(creator), 0);
  EXPECT_EQ(_mqClient_semTryWait(client), 0);
  // The client lets go first and leaves the name in place; the creator, with true, goes last.
  EXPECT_EQ(_mqClient_semDestroyShared(&client, name, false), 0);
  EXPECT_EQ(_mqClient_semDestroyShared(&creator, name, true), 0);
  EXPECT_EQ(creator, nullptr);
}

TEST_F(mqClientOS, random_fills_all_bytes_with_and_without_device) {
  unsigned char a[16], b[16];
  memset(a, 0, sizeof a);
  EXPECT_EQ(_mqClient_readRandom(a), 0);
  // With a path that cannot be opened the bytes must come from another source, and the call still
  // reports success.
  _mqClient_os_setRandomDevicePath("/nonexistent/urandom");
  memset(b, 0, sizeof b);
  EXPECT_EQ(_mqClient_readRandom(b), 0);
  unsigned char c[16];
  EXPECT_EQ(_mqClient_readRandom(c), 0);
  // Two draws in a row must differ, so the source used without the device may not repeat itself.
  EXPECT_NE(memcmp(b, c, 16), 0);
  _mqClient_os_setRandomDevicePath(nullptr);
  // randomFill writes exactly the requested bytes, aligned or not.
  unsigned char buf[32];
  // Offsets 0 to 3 cover each alignment to four bytes. With offset 3 and 7 bytes, positions 0 to 2
  // and 10 to 31 must still hold 0xEE; the widest case ends at 3 + 13 = 16, well inside the
  // buffer.
  for (int off = 0; off < 4; ++off)
    for (int n : {1, 3, 4, 7, 13}) {
      memset(buf, 0xEE, sizeof buf);
      _mqClient_randomFill(buf + off, n);
      for (int i = 0; i < off; ++i) EXPECT_EQ(buf[i], 0xEE);
      for (int i = off + n; i < 32; ++i) EXPECT_EQ(buf[i], 0xEE);
    }
}

TEST_F(mqClientOS, names_are_bounded_and_terminated) {
  char small[4];
  EXPECT_EQ(_mqClient_getUserName(small, sizeof small), 0);
  // Four bytes leave room for three characters and the terminator, so a longer user name has to be
  // cut.
  EXPECT_LE(strlen(small), 3u);
  char host[128];
  EXPECT_EQ(_mqClient_getHostName(host, sizeof host), 0);
  EXPECT_GT(strlen(host), 0u);
  char tod[80];
  _mqClient_formatTimeOfDay(tod, sizeof tod);
  // "Tue Dec 15 19:44:25.262 2026"
  EXPECT_EQ(strlen(tod), 28u) << tod;
}

TEST_F(mqClientOS, sleep_waits_at_least_its_time) {
  auto t0 = std::chrono::steady_clock::now();
  _mqClient_sleepUs(1000);
  // There is no upper bound, because the scheduler may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(1000));
}

TEST_F(mqClientOS, condition_wait_on_plain_condition_times_out_with_past_expiry) {
  _mqClient_mutex_t m;
  ASSERT_EQ(_mqClient_mutexInit(&m), 0);
  pthread_cond_t cv;
  ASSERT_EQ(_mqClient_condInit(&cv), 0);
  _MQCLIENT_MUTEX_LOCK(&m);
  // The expiry lies 1000 microseconds in the past, so the wait must end with a time-out instead of
  // sleeping. The mutex has to be held when it is called.
  EXPECT_EQ(_mqClient_condTimedWait(&cv, &m, _mqClient_getMonotonicTimeInUs() - 1000), 1);
  _MQCLIENT_MUTEX_UNLOCK(&m);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT);
  _mqClient_condDestroy(&cv);
  _mqClient_mutexDestroy(&m);
}

// Every timed wait counts on the monotonic clock, its condition variable
// and its expiry alike. Were the two on different clocks, a wait would end
// at once (a monotonic expiry is decades behind the time of day) or about
// never (the other way round), and a step of the time of day under a wait
// would stretch or cut it. A step cannot be made here, but the mismatch
// shows: each way of waiting, asked for 200 ms with nobody waking it, must
// last that long and then end by itself.
struct timedWaitObjects {
  // Guards woken and serves the three conditions; the queue has a mutex of its own.
  _mqClient_mutex_t m;
  bool woken = false;  // under m; as a caller's predicate, against spurious wake-ups
  pthread_cond_t plain;
  _mqClient_condition_t cond;   // a queue's kind: waits in one piece
  _mqClient_condition_t flush;  // a flush on a running loop: waits in slices
  _mqClient_queue_t *q = nullptr;
};

struct timedWaitCase {
  const char *name;
  int (*wait)(timedWaitObjects &w, uint32_t ms);  // 1 when timed out
  void (*wake)(timedWaitObjects &w);               // ends a wait that would not end
};

// As the callers wait: one expiry, a loop on the predicate.
int waitUntilWoken(timedWaitObjects &w, _mqClient_condition_t *c, uint32_t ms) {
  _MQCLIENT_MUTEX_LOCK(&w.m);
  // The expiry is worked out once, before the loop, so a spurious wake-up does not start the 200
  // ms over again.
  uint64_t expiry = _mqClient_condition_setTimeout(c, (int32_t)ms);
  int rc = 0;
  while (!w.woken && rc == 0) rc = _mqClient_condition_wait(c, expiry, "timedWaiter");
  _MQCLIENT_MUTEX_UNLOCK(&w.m);
  return rc;
}

void wakeUp(timedWaitObjects &w, _mqClient_condition_t *c) {
  _MQCLIENT_MUTEX_LOCK(&w.m);
  // The flag changes under the mutex. Otherwise a waiter could test it, find it false and go to
  // sleep just after the release had passed.
  w.woken = true;
  _mqClient_condition_releaseBlockedWaiters(c, "test");
  _MQCLIENT_MUTEX_UNLOCK(&w.m);
}

const timedWaitCase timedWaitCases[] = {
    {"plain condition",
     [](timedWaitObjects &w, uint32_t ms) {
       _MQCLIENT_MUTEX_LOCK(&w.m);
       // The ull suffix makes the product 64 bits wide: 200 becomes 200000 microseconds, and large
       // values do not wrap at 32 bits.
       uint64_t expiry = _mqClient_expiryAfterUs(ms * 1000ull);
       int rc = 0;
       while (!w.woken && rc == 0) rc = _mqClient_condTimedWait(&w.plain, &w.m, expiry);
       _MQCLIENT_MUTEX_UNLOCK(&w.m);
       return rc;
     },
     [](timedWaitObjects &w) {
       _MQCLIENT_MUTEX_LOCK(&w.m);
       w.woken = true;
       _mqClient_condBroadcast(&w.plain);
       _MQCLIENT_MUTEX_UNLOCK(&w.m);
     }},
    {"condition with its time-out", [](timedWaitObjects &w, uint32_t ms) { return waitUntilWoken(w, &w.cond, ms); },
     [](timedWaitObjects &w) { wakeUp(w, &w.cond); }},
    {"flush in slices", [](timedWaitObjects &w, uint32_t ms) { return waitUntilWoken(w, &w.flush, ms); },
     [](timedWaitObjects &w) { wakeUp(w, &w.flush); }},
    {"empty queue",
     [](timedWaitObjects &w, uint32_t ms) {
       _mqClient_queueEvent_t out;
       return _mqClient_queue_dequeue(w.q, &out, _mqClient_expiryAfterUs(ms * 1000ull));
     },
     [](timedWaitObjects &w) {
       // An event in the queue ends the dequeue with 0, so a wait that had to be woken also fails
       // the check for 1.
       _mqClient_queueEvent_t wake = {_MQCLIENT_QUEUE_EVENT_WAKEUP, {}};
       mqClient_queue_enqueue(w.q, &wake);
     }},
};

TEST_F(mqClientOS, timed_waits_last_their_time_on_the_monotonic_clock) {
  mqClient_opaqueContext ctx = makeContext(true);
  // The hook below is a plain function pointer, so its lambda cannot capture; a static variable
  // lets it reach the context.
  static _mqClient_context_t *loop;
  loop = _mqClient_contextLookup(ctx);
  const _mqClient_conditionOwnerOps_t saved = _mqClient_conditionOwnerOps_g;
  _mqClient_conditionOwnerOps_g.describe = nullptr;
  // The conditions are set up with a null owner, so this hook names the running loop for them
  // whatever owner is passed.
  _mqClient_conditionOwnerOps_g.context = [](int32_t, void *) -> _mqClient_context * { return loop; };
  timedWaitObjects w;
  ASSERT_EQ(_mqClient_mutexInit(&w.m), 0);
  ASSERT_EQ(_mqClient_condInit(&w.plain), 0);
  ASSERT_EQ(_mqClient_condition_init(_MQCLIENT_COND_QUEUE_NOT_EMPTY, &w.cond, nullptr, &w.m, MQCLIENT_LOG_NOTICE), 0);
  ASSERT_EQ(_mqClient_condition_init(_MQCLIENT_COND_CAN_SEND, &w.flush, nullptr, &w.m, MQCLIENT_LOG_NOTICE), 0);
  ASSERT_EQ(_mqClient_queue_create(&w.q, 9, false, nullptr, nullptr), 0);
  constexpr uint32_t askedMs = 200;
  for (const timedWaitCase &tc : timedWaitCases) {
    SCOPED_TRACE(tc.name);
    // The flag may still be true from a case that had to be woken, and the next wait would then
    // return at once.
    w.woken = false;
    // None of the waits is expected to return -2, so this value would show that no result was
    // stored.
    int rc = -2;
    std::string text;  // the waiter's own last error
    std::chrono::steady_clock::duration took{};
    std::promise<void> ended;
    std::future<void> endedFuture = ended.get_future();
    std::thread waiter([&] {
      auto start = std::chrono::steady_clock::now();
      rc = tc.wait(w, askedMs);
      took = std::chrono::steady_clock::now() - start;
      // The text is fetched on the waiting thread, which is where the wait recorded its error.
      text = lastErrorText();
      ended.set_value();
    });
    // A wait that would go on for decades is woken, to fail here rather
    // than hang the run.
    bool byItself = endedFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!byItself) tc.wake(w);
    // The join must come before rc, text and took are read, since the waiter writes them without a
    // lock.
    waiter.join();
    EXPECT_TRUE(byItself);
    EXPECT_EQ(rc, 1) << text;
    // The expiry is in whole microseconds, so it may fall up to one short.
    EXPECT_GE(took + std::chrono::microseconds(1), std::chrono::milliseconds(askedMs));
  }
  // The queue and the conditions go before the mutex that the conditions were set up with.
  EXPECT_EQ(mqClient_queue_destroy(&w.q), 0);
  _mqClient_condition_destroy(&w.flush);
  _mqClient_condition_destroy(&w.cond);
  _mqClient_condDestroy(&w.plain);
  _mqClient_mutexDestroy(&w.m);
  // The hooks are put back before the context is destroyed; otherwise they would go on handing out
  // a pointer to it.
  _mqClient_conditionOwnerOps_g = saved;
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

// ---- sockets ----

struct listener {
  // The descriptor stays -1 and the port 0 when the setup fails, which is why the tests check the
  // port before they connect.
  int fd = -1;
  uint16_t port = 0;
  listener() {
    _mqClient_hostAddr_t bindAddr;
    _mqClient_parseHostString("127.0.0.1", &bindAddr, false);
    // The parse is given the text without filling in the address, so the binary address is written
    // into the record by hand.
    inet_pton(AF_INET, "127.0.0.1", &reinterpret_cast<sockaddr_in *>(&bindAddr.addr)->sin_addr);
    fd = _mqClient_createSocket(_MQCLIENT_TRANSPORT_KIND_LISTEN, AF_INET, &bindAddr, true);
    if (fd >= 0 && _mqClient_listenSocket(fd) == 0) {
      sockaddr_in a;
      socklen_t len = sizeof a;
      // The kernel picks the port, so it has to be read back from the socket.
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
      port = ntohs(a.sin_port);
    }
  }
  ~listener() {
    if (fd >= 0) close(fd);
  }
};

TEST_F(mqClientOS, connect_accept_write_and_read_over_loopback) {
  listener l;
  ASSERT_GT(l.port, 0);
  _mqClient_hostAddr_t peer;
  std::string entry = "127.0.0.1:" + std::to_string(l.port);
  ASSERT_EQ(_mqClient_parseHostString(entry.c_str(), &peer, true), 0);
  *_mqClient_sockAddr_portPtr(&peer.addr) = htons(l.port);
  int fd = _mqClient_createSocket(_MQCLIENT_TRANSPORT_KIND_TCP, AF_INET, nullptr, false);
  ASSERT_GE(fd, 0);
  int rc = _mqClient_connectSocket(fd, &peer);
  // The socket does not block: 0 means connected already, 2 that the connection is still being
  // made.
  EXPECT_TRUE(rc == 0 || rc == 2) << rc;
  int accepted = -1;
  _mqClient_hostAddr_t who;
  for (int i = 0; i < 2000 && accepted < 0; ++i) {
    // Any result but 0 is taken as nobody waiting yet, and the loop tries again.
    if (_mqClient_acceptSocket(l.fd, &accepted, &who) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(accepted, 0);
  EXPECT_STREQ(who.entryText_p, "client - 127.0.0.1");
  // The accept allocates this text, and the caller has to free it.
  free(const_cast<char *>(who.entryText_p));
  EXPECT_EQ(_mqClient_getConnectResult(fd), 0);
  char local[128];
  _mqClient_hostAddr_t rec = peer;
  EXPECT_EQ(_mqClient_getSockNameAsIpPortString(fd, &rec, local, sizeof local), 0);
  EXPECT_EQ(std::string(local).rfind("IP 127.0.0.1:", 0), 0u) << local;

  // 2500 one-byte vectors take three calls of at most 1024 vectors.
  std::vector<char> bytes(2500, 'z');
  std::vector<iovec> vec(2500);
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = {&bytes[i], 1};
  _mqClient_socketRef_t sock = {fd, MQCLIENT_LOG_NOTICE, "TCP"};
  uint32_t toWrite = 2500;
  // The counter is process-wide, so it is reset before the one write it is meant to measure. The
  // calls carry 1024, 1024 and 452 vectors.
  _mqClient_writeVectorCalls_g = 0;
  EXPECT_EQ(_mqClient_writeVector(&sock, vec.data(), (int)vec.size(), &toWrite), 0);
  // The call counts toWrite down as it goes, so 0 means that nothing was left over.
  EXPECT_EQ(toWrite, 0u);
  EXPECT_EQ(_mqClient_writeVectorCalls_g, 3);

  _mqClient_socketRef_t in = {accepted, MQCLIENT_LOG_NOTICE, "TCP"};
  uint32_t total = 0;
  char buf[4096];
  for (int i = 0; i < 2000 && total < 2500; ++i) {
    // The length goes in as the room in the buffer and comes out as the bytes read, so it is set
    // anew for each call. A result of 0 with length 0 means that no data has arrived yet.
    uint32_t len = sizeof buf;
    ASSERT_EQ(_mqClient_readSocket(&in, buf, &len), 0);
    total += len;
    if (len == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(total, 2500u);
  close(fd);
  uint32_t len = sizeof buf;
  int readRc = 0;
  // The close takes a moment to reach the other end; until then the read reports success without
  // data.
  for (int i = 0; i < 2000; ++i) {
    len = sizeof buf;
    readRc = _mqClient_readSocket(&in, buf, &len);
    if (readRc != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(readRc, -1);
  EXPECT_EQ(lastErrorText(), "Peer closed socket, fd " + std::to_string(accepted) + ", cannot read");
  close(accepted);
}

// The owner of a connection's far end, for each way a loopback connection
// can pair the address families: the peer's socket is found in the
// kernel's table of its own family, whatever the family of ours.
TEST_F(mqClientOS, owner_of_a_loopback_peer_is_found_whatever_the_families) {
  struct Case {
    const char *name;
    int listenFamily;
    const char *listenAddr;
    int peerFamily;
    const char *peerAddr;
  };
  const Case cases[] = {{"ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
                        {"ipv6", AF_INET6, "::1", AF_INET6, "::1"},
                        {"ipv4_peer_of_ipv6_listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
                        {"ipv6_peer_of_ipv4_listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"}};
  // Fills the address for either family and returns its length for bind or connect, or 0 when the
  // text does not parse.
  auto address = [](int family, const char *text, uint16_t port, sockaddr_storage *sa) {
    memset(sa, 0, sizeof *sa);
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(sa);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      return inet_pton(AF_INET, text, &a->sin_addr) == 1 ? (socklen_t)sizeof *a : 0;
    }
    auto *a = reinterpret_cast<sockaddr_in6 *>(sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    return inet_pton(AF_INET6, text, &a->sin6_addr) == 1 ? (socklen_t)sizeof *a : 0;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int l = socket(c.listenFamily, SOCK_STREAM, 0);
    int off = 0;
    // With this option off, a listener on "::" takes IPv4 connections too, which the third case
    // needs.
    if (c.listenFamily == AF_INET6) setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_storage sa;
    socklen_t len = address(c.listenFamily, c.listenAddr, 0, &sa);
    if (bind(l, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
      close(l);
      continue;  // no IPv6 on this machine
    }
    ASSERT_EQ(listen(l, 1), 0);
    // The same storage is used three times: for the address to bind, for the one the kernel chose
    // with its port, and then for the address the peer connects to.
    len = sizeof sa;
    getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
    uint16_t port = ntohs(_mqClient_sockAddr_getPort(&sa));
    int peer = socket(c.peerFamily, SOCK_STREAM, 0);
    len = address(c.peerFamily, c.peerAddr, port, &sa);
    // A blocking connect completes as soon as the kernel has queued the connection, so one thread
    // can connect first and accept afterwards.
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&sa), len), 0) << strerror(errno);
    int accepted = accept(l, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // A marker that the lookup has to overwrite; it is set again before the second lookup, so that
    // one cannot pass on the first one's answer.
    uid_t uid = 4242;
    EXPECT_EQ(_mqClient_localPeerUid(accepted, &uid), 0);
    // Both ends belong to this process, so the owner is its own effective user.
    EXPECT_EQ(uid, geteuid());
    // The peer sees the listener's end the same way.
    uid = 4242;
    EXPECT_EQ(_mqClient_localPeerUid(peer, &uid), 0);
    EXPECT_EQ(uid, geteuid());
    for (int fd : {accepted, peer, l}) close(fd);
  }
  // No connection, no owner.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  uid_t uid = 4242;
  // A pipe is no socket, so the lookup fails and leaves the uid alone.
  EXPECT_EQ(_mqClient_localPeerUid(fds[0], &uid), -1);
  EXPECT_EQ(uid, 4242u);
  close(fds[0]);
  close(fds[1]);
}

// A peer's end that is no longer established tells no owner: a socket
// its process closed is listed under user 0 once the FIN was answered, and
// a half-closed one is on its way there. Whichever end began to close,
// and whether or not our end has seen a FIN yet (it has not when it is the
// one closing), the answer is "closing" and the uid is left alone.
TEST_F(mqClientOS, owner_of_a_peer_end_that_is_not_established_is_not_told) {
  struct Case {
    const char *name;
    bool peerCloses;  // else our end shuts its sending side
    bool wholly;      // close() rather than shutdown(SHUT_WR)
  };
  const Case cases[] = {{"peer_closed", true, true}, {"peer_half_closed", true, false}, {"our_end_closing", false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    listener l;
    ASSERT_GT(l.port, 0);
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    int accepted = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    uid_t uid = 4242;
    // While both ends are established the owner is found, so the later refusal must come from the
    // closing and not from the setup.
    ASSERT_EQ(_mqClient_localPeerUid(accepted, &uid), 0);
    int closing = c.peerCloses ? peer : accepted;
    if (c.wholly) {
      close(peer);
      // The descriptor is gone, and -1 keeps the clean-up loop from closing that number a second
      // time.
      peer = -1;
    } else {
      shutdown(closing, SHUT_WR);
    }
    // The FIN is answered by the kernel; the far end's state follows it.
    pollfd p{c.peerCloses ? accepted : peer, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    uid = 4242;
    // Closing is told apart from there being no connection at all, which gives -1.
    EXPECT_EQ(_mqClient_localPeerUid(accepted, &uid), -2);
    EXPECT_EQ(uid, 4242u);
    for (int fd : {accepted, peer})
      if (fd >= 0) close(fd);
  }
}

TEST_F(mqClientOS, refused_connect_shows_in_connect_result) {
  int port;
  {
    // The block ends the listener's life before the connect starts, so the port is known but
    // closed.
    listener l;  // bound and closed again: nobody listens there now
    port = l.port;
  }
  _mqClient_hostAddr_t peer;
  ASSERT_EQ(_mqClient_parseHostString("127.0.0.1", &peer, true), 0);
  *_mqClient_sockAddr_portPtr(&peer.addr) = htons((uint16_t)port);
  int fd = _mqClient_createSocket(_MQCLIENT_TRANSPORT_KIND_TCP, AF_INET, nullptr, false);
  int rc = _mqClient_connectSocket(fd, &peer);
  // A connect still under way reports 0 from the result call until the refusal arrives, and then
  // the error number itself. A refusal seen at once comes back as -1 from the connect.
  if (rc == 2) {
    for (int i = 0; i < 2000; ++i) {
      int r = _mqClient_getConnectResult(fd);
      if (r != 0) {
        rc = r;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rc, ECONNREFUSED);
  } else {
    EXPECT_EQ(rc, -1);
  }
  close(fd);
}

TEST_F(mqClientOS, socket_texts_for_kinds) {
  _mqClient_hostAddr_t rec;
  ASSERT_EQ(_mqClient_parseHostString("tcp://h1:7", &rec, false), 0);
  // The name h1 is not looked up here; the address is written in by hand so that the text has both
  // a host name and an IP to show.
  inet_pton(AF_INET, "10.1.2.3", &reinterpret_cast<sockaddr_in *>(&rec.addr)->sin_addr);
  char buf[256];
  size_t len = 0;
  EXPECT_EQ(_mqClient_getSockAddrAsString(&rec, buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "hostname 'h1:7' IP 10.1.2.3:7");
  EXPECT_EQ(len, strlen(buf));
  // With a kind the call does not know it fails, and it still leaves an empty string and a length
  // of 0 behind.
  rec.kind = 5;
  EXPECT_EQ(_mqClient_getSockAddrAsString(&rec, buf, sizeof buf, &len), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(_mqClient_createSocket(9, AF_INET, nullptr, false), -1);
  EXPECT_EQ(lastErrorText(), "Unknown protocol type 9");
}

TEST_F(mqClientOS, pton_and_ares_copy) {
  unsigned char b[16];
  // The result is the number of address bytes written, 4 or 16. It is 0 when the buffer is too
  // short or the text belongs to the other family.
  EXPECT_EQ(_mqClient_pton(AF_INET, "10.0.0.1", b, 4), 4);
  EXPECT_EQ(_mqClient_pton(AF_INET, "10.0.0.1", b, 3), 0);
  EXPECT_EQ(_mqClient_pton(AF_INET, "fe80::1", b, 4), 0);
  EXPECT_EQ(_mqClient_pton(AF_INET6, "fe80::1", b, 16), 16);

  sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "1.2.3.4", &v4.sin_addr);
  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::5", &v6.sin6_addr);
  ares_addrinfo_node n2 = {};
  n2.ai_family = AF_INET6;
  n2.ai_addr = reinterpret_cast<sockaddr *>(&v6);
  ares_addrinfo_node n1 = {};
  n1.ai_family = AF_INET;
  n1.ai_addr = reinterpret_cast<sockaddr *>(&v4);
  // The nodes form a chain on the stack, IPv4 first, and the copy must keep that order.
  n1.ai_next = &n2;
  ares_addrinfo answer = {};
  answer.nodes = &n1;
  _mqClient_addrList_t list = {nullptr, 0};
  _mqClient_copyAresAddrList(&list, &answer);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.addrs_p[0].ss_family, AF_INET);
  EXPECT_EQ(list.addrs_p[1].ss_family, AF_INET6);
  // An answer without nodes still gives one entry, zeroed, with family 0. The count of 1 also
  // shows that the list is replaced and not added to.
  answer.nodes = nullptr;
  _mqClient_copyAresAddrList(&list, &answer);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.addrs_p[0].ss_family, 0);
  _mqClient_addrList_free(&list);
}

TEST_F(mqClientOS, directory_scan_returns_regular_files_only) {
  std::string dir = ::testing::TempDir() + "mqclient_dirscan_" + std::to_string(getpid());
  // Leftovers under the same name are removed first, as a stray file would spoil the check that a
  // lone subdirectory yields nothing.
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir + "/sub").c_str()), 0);
  char path[512];
  snprintf(path, sizeof path, "%s", dir.c_str());
  _mqClient_dir_t *d = nullptr;
  EXPECT_EQ(_mqClient_dirFindFirst(path, 64, dir.size(), &d), nullptr);  // only a subdirectory
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(system(("touch " + dir + "/a.pem " + dir + "/b.pem").c_str()), 0);
  std::vector<std::string> found;
  // The path buffer is handed to the scan as writable memory, so it is filled with the directory
  // again before the next one.
  snprintf(path, sizeof path, "%s", dir.c_str());
  for (char *p = _mqClient_dirFindFirst(path, 64, dir.size(), &d); p; p = _mqClient_dirFindNext(path, 64, dir.size(), d))
    found.push_back(p);
  _mqClient_dirClose(d);
  // The system gives directory entries in no fixed order, so the number is checked and not the
  // sequence.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(_mqClient_fileAccess((dir + "/a.pem").c_str()), 1);
  EXPECT_EQ(_mqClient_fileAccess((dir + "/none").c_str()), 0);
  EXPECT_EQ(_mqClient_fileAccess(nullptr), 0);
  system(("rm -rf " + dir).c_str());
}

// ---- shared memory ----

TEST_F(mqClientOS, shared_memory_names_follow_their_patterns) {
  int savedPid = _mqClient_globalInfo_g.processId;
  // The process id is part of the names, so it is pinned to make the expected texts constant and
  // put back at the end.
  _mqClient_globalInfo_g.processId = 4242;
  char base[64], sem[64], fifo[64];
  _mqClient_shmBaseName(base, sizeof base, 1, 1, 0);
  EXPECT_STREQ(base, "Deduro4242_c1_1");
  _mqClient_shmBaseName(sem, sizeof sem, 1, 1, 's');
  EXPECT_STREQ(sem, "Deduro4242_c1_1_s");
  // The semaphore name derived from the base must equal the one built directly with 's', since two
  // sides may reach it by either way.
  _mqClient_shmSemName(sem, sizeof sem, base);
  EXPECT_STREQ(sem, "Deduro4242_c1_1_s");
  _mqClient_shmFifoName(fifo, sizeof fifo, base, 3, 4);
  EXPECT_STREQ(fifo, "Deduro4242_c1_1_s3_4_f");
  char osName[80];
  _mqClient_shmPlatformName(osName, sizeof osName, base);
  EXPECT_STREQ(osName, "/Deduro4242_c1_1");
  _mqClient_globalInfo_g.processId = savedPid;
}

TEST_F(mqClientOS, shared_memory_segment_create_attach_release) {
  char name[64];
  _mqClient_shmBaseName(name, sizeof name, 901, _mqClient_shmNextSeqNum(), 0);
  // The values 5 and 99 are leftovers on purpose: after the failed attach the descriptor must read
  // -1 and not keep what the caller passed.
  int clientFd = 5;
  void *clientAddr = nullptr;
  uint32_t clientSize = 99;
  EXPECT_EQ(_mqClient_initSharedMemSegment(&clientFd, name, false, &clientAddr, &clientSize), -1);
  EXPECT_EQ(clientFd, -1);
  EXPECT_NE(lastErrorText().find("Could not attach to shared memory '"), std::string::npos) << lastErrorText();
  int fd = -1;
  void *addr = nullptr;
  uint32_t size = 8192;
  ASSERT_EQ(_mqClient_initSharedMemSegment(&fd, name, true, &addr, &size), 0) << lastErrorText();
  clientSize = 1;  // the existing object's size wins
  ASSERT_EQ(_mqClient_initSharedMemSegment(&clientFd, name, false, &clientAddr, &clientSize), 0);
  EXPECT_EQ(clientSize, 8192u);
  static_cast<char *>(addr)[100] = 'q';
  // A byte written through one mapping and read through the other shows that both refer to the
  // same memory.
  EXPECT_EQ(static_cast<char *>(clientAddr)[100], 'q');
  // The client's release with false leaves the name in place; the creator's with true removes it.
  EXPECT_EQ(_mqClient_destroySharedMemSegment(clientFd, name, false, clientAddr, clientSize), 0);
  EXPECT_EQ(_mqClient_destroySharedMemSegment(fd, name, true, addr, size), 0);
  // Unlinked by the creator: attaching again fails.
  EXPECT_EQ(_mqClient_initSharedMemSegment(&clientFd, name, false, &clientAddr, &clientSize), -1);
}

// A creator that made the object but cannot map it (a size of nothing)
// fails and leaves no name behind: no one else would ever remove it.
TEST_F(mqClientOS, shared_memory_creator_that_cannot_map_removes_what_it_made) {
  char name[64], osName[80];
  _mqClient_shmBaseName(name, sizeof name, 902, _mqClient_shmNextSeqNum(), 0);
  _mqClient_shmPlatformName(osName, sizeof osName, name);
  int fd = -1;
  void *addr = nullptr;
  // Mapping a length of 0 is refused by the system with error 22, by which time the object already
  // exists under its name.
  uint32_t size = 0;
  EXPECT_EQ(_mqClient_initSharedMemSegment(&fd, name, true, &addr, &size), -1);
  EXPECT_EQ(lastErrorText(), std::string("Could not map shared memory '") + name + "', error = Invalid argument (22)");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(addr, nullptr);
  // On Linux such objects appear as files under /dev/shm, and the platform name already starts
  // with the slash.
  EXPECT_NE(access((std::string("/dev/shm") + osName).c_str(), F_OK), 0);
}

// ---- queues ----

int freedMsgs = 0;

TEST_F(mqClientOS, queue_enqueue_flush_stub_and_destroy) {
  // Messages in a queue are released through this hook. Here it merely counts, so the address of a
  // plain int can pass for a message.
  _mqClient_queue_freeMsg_g = [](void *) { ++freedMsgs; };
  freedMsgs = 0;
  _mqClient_queue_t *q = nullptr;
  ASSERT_EQ(_mqClient_queue_create(&q, 7, false, nullptr, nullptr), 0);
  int fakeMsg = 0;
  _mqClient_queueEvent_t msgEvent = {_MQCLIENT_QUEUE_EVENT_MSG, {nullptr, &fakeMsg, nullptr}};
  _mqClient_queueEvent_t wake = {_MQCLIENT_QUEUE_EVENT_WAKEUP, {}};
  EXPECT_EQ(mqClient_queue_enqueue(q, &wake), 0);
  EXPECT_EQ(mqClient_queue_enqueue(q, &msgEvent), 0);
  EXPECT_EQ(q->size, 2u);
  _mqClient_queueEvent_t out;
  EXPECT_EQ(_mqClient_queue_dequeue(q, &out, 0), 0);
  EXPECT_EQ(out.type, _MQCLIENT_QUEUE_EVENT_WAKEUP);
  // The wake-up event went in first and has already been taken out, so the flush meets just the
  // message, and the counter reaches 1.
  EXPECT_EQ(_mqClient_queue_flush(q), 0);
  EXPECT_EQ(freedMsgs, 1);
  EXPECT_EQ(q->size, 0u);
  // From here on an enqueue reports success but drops the event, so the size stays 0.
  EXPECT_EQ(_mqClient_queue_stubPlugIn(q), 0);
  EXPECT_EQ(mqClient_queue_enqueue(q, &wake), 0);
  EXPECT_EQ(q->size, 0u);
  // The expiry has already passed, so an empty queue answers with a time-out at once.
  EXPECT_EQ(_mqClient_queue_dequeue(q, &out, _mqClient_getMonotonicTimeInUs() - 1), 1);
  EXPECT_EQ(mqClient_queue_destroy(&q), 0);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(mqClient_queue_destroy(&q), 0);  // nothing left to destroy
  EXPECT_EQ(mqClient_queue_destroy(nullptr), -1);
  EXPECT_EQ(mqClient_queue_enqueue(nullptr, &wake), -1);
  EXPECT_EQ(lastErrorText(), "Null reference in mqClient_queue_enqueue");
  _mqClient_queue_freeMsg_g = nullptr;
}

TEST_F(mqClientOS, queue_destroy_releases_a_blocked_consumer) {
  _mqClient_queue_t *q = nullptr;
  ASSERT_EQ(_mqClient_queue_create(&q, 8, true, nullptr, nullptr), 0);
  int consumerRc = 99;
  std::thread consumer([&] {
    _mqClient_queueEvent_t out;
    // An expiry of 0 on an empty queue waits without a limit, so only a release from outside can
    // end this call.
    consumerRc = _mqClient_queue_dequeue(q, &out, 0);
  });
  for (;;) {
    // The waiter count is read under the queue's mutex until the consumer is known to be asleep.
    // Failing the waiters earlier could miss it and leave the join below hanging.
    _MQCLIENT_MUTEX_LOCK(&q->mutex);
    int w = q->cond.waiters;
    _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
    if (w == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  _mqClient_queue_flush(q);
  _mqClient_queue_failWaiters(q);
  // The consumer still uses the queue's mutex on its way out, so it has to be gone before the
  // queue is destroyed.
  consumer.join();
  EXPECT_EQ(consumerRc, -1);
  EXPECT_EQ(mqClient_queue_destroy(&q), 0);
}

// ---- dynamic loading ----

typedef void (*anyFunc)(void);

TEST_F(mqClientOS, loads_symbols_and_stops_at_missing_required_one) {
  // The odd start value of missing shows that the loader really writes a null for a symbol it
  // cannot find.
  anyFunc a = nullptr, b = nullptr, missing = reinterpret_cast<anyFunc>(1);
  _mqClient_dlSymbol_t table[] = {{"zlibVersion", &a, 0}, {"deflate", &b, 0}, {"no_such_symbol_xyz", &missing, 0}};
  _mqClient_dlLib_t *lib = nullptr;
  // Symbols are resolved in table order, so the two before the failing one are filled. The library
  // also stays open after the failure, and the caller has to close it.
  EXPECT_EQ(_mqClient_dlLoadSymbols(&lib, "libz.so.1", table, 3), -1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(std::string(_mqClient_dlGetName(lib)).find("libz"), std::string::npos);
  _mqClient_dlClose(lib);
  // The same table loads once the absent symbol is marked optional.
  table[2].optional = 1;
  EXPECT_EQ(_mqClient_dlLoadSymbols(&lib, "libz.so.1", table, 3), 0);
  _mqClient_dlClose(lib);
  EXPECT_EQ(_mqClient_getSymbolFromSharedLib(nullptr, "x", false), nullptr);
  {
    // The second try looks beside the client's own code, then gives up.
    LogCapture log;
    // The capture runs at DEBUG, so the messages of both attempts reach the file and can be
    // counted, one line for each text.
    EXPECT_EQ(_mqClient_dlOpen("libdoes-not-exist.so.9", true), nullptr);
    EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LIBRARY_NOT_LOADED);
    for (const char *line : {"Could not load library 'libdoes-not-exist.so.9' without tweaking the path, error: ",
                             "dazedaVodada found at '", "Could not load library 'libdoes-not-exist.so.9', error: "})
      EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
  }
  EXPECT_NE(_mqClient_getSymbolFromMain("strlen", false), nullptr);
  EXPECT_EQ(_mqClient_getSymbolFromMain("no_such_symbol_xyz", true), nullptr);
}

}  // namespace
