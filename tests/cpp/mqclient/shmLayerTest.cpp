// The shared-memory FIFO pair and its "SHM" layer, both ends in this
// process (creator and attacher on one segment): ring arithmetic and
// wrap, the closed mark, the segment's and semaphore's modes, and how a
// leftover of a dead process is treated.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "impl/mqClientShm.h"
#include "substrateFixture.h"
#include "transport/shmLayer.h"

namespace {

std::string devShm(const std::string &name) { return "/dev/shm/" + name; }

mode_t modeOf(const std::string &path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A pid that no process has any more: a child that has been reaped.
int deadPid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  int status = 0;
  waitpid(p, &status, 0);
  return p;
}

class ShmLayerTest : public mqClientLibrary {
 protected:
  void SetUp() override {
    mqClientLibrary::SetUp();
    _mqClient_shmBaseName(base_, sizeof base_, 77, _mqClient_shmNextSeqNum(), 0);
    _mqClient_fifo_init(&creator_);
    _mqClient_fifo_init(&attacher_);
  }
  void TearDown() override {
    _mqClient_fifo_free(nullptr, &attacher_);
    _mqClient_fifo_free(nullptr, &creator_);
    mqClientLibrary::TearDown();
  }

  // Both ends without semaphores (neither side sleeps).
  void openPair(uint32_t send, uint32_t rcv) {
    ASSERT_EQ(_mqClient_fifo_open(nullptr, base_, 1, 2, true, &creator_, send, rcv, nullptr, false), MQCLIENT_OK)
        << lastErrorText();
    ASSERT_EQ(_mqClient_fifo_open(nullptr, base_, 1, 2, false, &attacher_, 0, 0, nullptr, false), MQCLIENT_OK)
        << lastErrorText();
    layer(&creatorLayer_, &creator_);
    layer(&attacherLayer_, &attacher_);
  }

  static void layer(_mqClient_transport_t *t, _mqClient_fifo_t *f) {
    *t = {};
    t->ops = _mqClient_shmTransportOps_g;
    t->data_p = f;
    t->name = "SHM";
    t->ops.open(nullptr, t, nullptr);
  }

  static uint32_t write(_mqClient_transport_t *t, const std::string &bytes) {
    struct iovec v = {const_cast<char *>(bytes.data()), bytes.size()};
    uint32_t left = (uint32_t)bytes.size();
    EXPECT_EQ(t->ops.writeVector(t, &v, 1, &left), MQCLIENT_OK);
    return (uint32_t)bytes.size() - left;
  }

  static std::string read(_mqClient_transport_t *t, uint32_t max, int *rc_p = nullptr) {
    std::string buf(max, '\0');
    uint32_t len = max;
    int rc = t->ops.read(t, buf.data(), &len);
    if (rc_p != nullptr) *rc_p = rc;
    buf.resize(len);
    return buf;
  }

  char base_[64];
  _mqClient_fifo_t creator_, attacher_;
  _mqClient_transport_t creatorLayer_, attacherLayer_;
};

TEST_F(ShmLayerTest, AttacherSeesTheCreatorsSizesInTheOppositeRoles) {
  openPair(1000, 3000);
  // Creator → attacher through ring A (1000 bytes), the other way ring B.
  EXPECT_EQ(write(&creatorLayer_, std::string(1200, 'a')), 999u);
  EXPECT_EQ(write(&attacherLayer_, std::string(3200, 'b')), 2999u);
  EXPECT_EQ(read(&attacherLayer_, 4000), std::string(999, 'a'));
  EXPECT_EQ(read(&creatorLayer_, 4000), std::string(2999, 'b'));
}

TEST_F(ShmLayerTest, FullRingTakesNothingAndAsksToBeWoken) {
  openPair(16, 16);
  EXPECT_EQ(write(&creatorLayer_, std::string(15, 'x')), 15u);  // N - 1 bytes fit
  EXPECT_EQ(_mqClient_fifo_testAndClearWakeup(&creator_), 1);  // the open's own mark
  EXPECT_EQ(write(&creatorLayer_, "y"), 0u);
  EXPECT_EQ(_mqClient_fifo_testAndClearWakeup(&creator_), 0);
  // The reader frees room and tells the waiting writer once.
  EXPECT_EQ(read(&attacherLayer_, 4), "xxxx");
  EXPECT_EQ(_mqClient_fifo_testAndClearWakeup(&creator_), 1);
  EXPECT_EQ(_mqClient_fifo_testAndClearWakeup(&creator_), 0);
  EXPECT_EQ(write(&creatorLayer_, "yyyy"), 4u);
}

TEST_F(ShmLayerTest, WritesWrapAtTheEndOfTheDataArea) {
  openPair(32, 32);
  // Move both indexes to N - 4, then 10 bytes go 4 at the end and 6 at the start.
  EXPECT_EQ(write(&creatorLayer_, std::string(28, '-')), 28u);
  EXPECT_EQ(read(&attacherLayer_, 64), std::string(28, '-'));
  EXPECT_EQ(write(&creatorLayer_, "0123456789"), 10u);
  EXPECT_EQ(read(&attacherLayer_, 64), "0123456789");
  // Gathered items and a short read across the wrap.
  std::string a = "abcdefghijklmnopqrst", b = "UVWXYZ";
  struct iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  uint32_t left = 26;
  EXPECT_EQ(creatorLayer_.ops.writeVector(&creatorLayer_, v, 2, &left), MQCLIENT_OK);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(read(&attacherLayer_, 7), "abcdefg");
  EXPECT_EQ(read(&attacherLayer_, 64), "hijklmnopqrstUVWXYZ");
}

TEST_F(ShmLayerTest, DataBeforeTheCloseIsReadFirstThenTheReadFails) {
  openPair(64, 64);
  EXPECT_EQ(write(&creatorLayer_, "last words"), 10u);
  EXPECT_EQ(creatorLayer_.ops.control(&creatorLayer_, _MQCLIENT_TRANSPORT_CTL_FORCE_FAIL, nullptr), MQCLIENT_OK);
  EXPECT_TRUE(_mqClient_fifo_rxReady(&attacher_));
  int rc = 0;
  EXPECT_EQ(read(&attacherLayer_, 64, &rc), "last words");
  EXPECT_EQ(rc, MQCLIENT_OK);
  EXPECT_EQ(read(&attacherLayer_, 64, &rc), "");
  EXPECT_EQ(rc, MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Peer closed shared memory");
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
}

TEST_F(ShmLayerTest, RingThePeerBrokeFailsTheReadInsteadOfCopyingOutOfIt) {
  openPair(64, 64);
  EXPECT_EQ(write(&creatorLayer_, "data"), 4u);
  // The peer rewrites the header: an index past the data area, then a size.
  auto *a = static_cast<uint32_t *>(creator_.addr_p);
  a[1] = 1u << 30;
  int rc = 0;
  EXPECT_EQ(read(&attacherLayer_, 64, &rc), "");
  EXPECT_EQ(rc, MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Peer closed shared memory");
  a[1] = 4;
  a[2] = 1u << 30;
  EXPECT_EQ(read(&attacherLayer_, 64, &rc), "");
  EXPECT_EQ(rc, MQCLIENT_FAIL);
  a[2] = 64;
  EXPECT_EQ(read(&attacherLayer_, 64, &rc), "data");
}

TEST_F(ShmLayerTest, OnlyWriteEventsCanBeUnregisteredAndTheLayerHasNoDescriptor) {
  openPair(64, 64);
  EXPECT_EQ(creatorLayer_.ops.unregisterForFdEvents(nullptr, &creatorLayer_, _MQCLIENT_FD_READ), MQCLIENT_FAIL);
  EXPECT_EQ(creatorLayer_.ops.unregisterForFdEvents(nullptr, &creatorLayer_, _MQCLIENT_FD_WRITE), MQCLIENT_OK);
  int fd = 7;
  EXPECT_EQ(creatorLayer_.ops.control(&creatorLayer_, _MQCLIENT_TRANSPORT_CTL_GET_FD, &fd), MQCLIENT_FAIL);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(std::string(_mqClient_shmText()), "SHM");
}

TEST_F(ShmLayerTest, SegmentAndSemaphoreAreThisUsersAloneAndTheCreatorRemovesThem) {
  char semName[64];
  _mqClient_shmSemName(semName, sizeof semName, base_);
  _mqClient_semaphore_t *sem = nullptr;
  ASSERT_EQ(_mqClient_semInitShared(&sem, 0, semName, true), 0) << lastErrorText();
  ASSERT_EQ(_mqClient_fifo_open(nullptr, base_, 3, 4, true, &creator_, 100, 100, sem, true), MQCLIENT_OK);
  ASSERT_EQ(_mqClient_fifo_open(nullptr, base_, 3, 4, false, &attacher_, 0, 0, nullptr, false), MQCLIENT_OK)
      << lastErrorText();
  EXPECT_EQ(modeOf(devShm(creator_.name)), 0600u);
  EXPECT_EQ(modeOf(devShm(std::string("sem.") + semName)), 0600u);
  // The attacher found the creator asleep and opened its semaphore.
  EXPECT_NE(attacher_.peerSem_p, nullptr);
  _mqClient_fifo_free(nullptr, &attacher_);
  EXPECT_EQ(access(devShm(creator_.name).c_str(), F_OK), 0);  // the attacher never unlinks
  std::string segment = creator_.name;
  _mqClient_fifo_free(nullptr, &creator_);
  EXPECT_NE(access(devShm(segment).c_str(), F_OK), 0);
  _mqClient_semDestroyShared(&sem, semName, true);
  EXPECT_NE(access(devShm(std::string("sem.") + semName).c_str(), F_OK), 0);
}

TEST_F(ShmLayerTest, LeftoverOfADeadProcessWithOurIdIsReplacedNotReused) {
  // A segment under the very name this side is about to create, full of
  // another process's bytes and open to everyone.
  char name[64];
  _mqClient_shmFifoName(name, sizeof name, base_, 5, 6);
  int fd = shm_open((std::string("/") + name).c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  memset(p, 0x5A, 4096);
  munmap(p, 4096);
  close(fd);
  ASSERT_EQ(_mqClient_fifo_open(nullptr, base_, 5, 6, true, &creator_, 100, 200, nullptr, false), MQCLIENT_OK)
      << lastErrorText();
  EXPECT_EQ(modeOf(devShm(name)), 0600u);
  EXPECT_EQ(creator_.mapSize, 348u);
  ASSERT_EQ(_mqClient_fifo_open(nullptr, base_, 5, 6, false, &attacher_, 0, 0, nullptr, false), MQCLIENT_OK);
  layer(&creatorLayer_, &creator_);
  layer(&attacherLayer_, &attacher_);
  int rc = 0;
  EXPECT_EQ(read(&attacherLayer_, 64, &rc), "");  // fresh rings: empty, not closed
  EXPECT_EQ(rc, MQCLIENT_OK);
}

TEST_F(ShmLayerTest, SegmentOfACreatorThatEndedIsNeverAttached) {
  int pid = deadPid();
  char base[64], name[64];
  snprintf(base, sizeof base, "Deduro%d_c1_1", pid);
  _mqClient_shmFifoName(name, sizeof name, base, 1, 1);
  int fd = shm_open((std::string("/") + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  EXPECT_EQ(_mqClient_fifo_open(nullptr, base, 1, 1, false, &attacher_, 0, 0, nullptr, false), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), std::string("Could not attach to shared memory '") + name +
                                 "', error = No such process (3)");
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_OS_ERROR);
  EXPECT_EQ(attacher_.fd, -1);
  shm_unlink((std::string("/") + name).c_str());
}

TEST_F(ShmLayerTest, SegmentWhoseRingsDoNotFitIsRefused) {
  // This process's own name, but rings that claim more than the segment holds.
  char name[64];
  _mqClient_shmFifoName(name, sizeof name, base_, 8, 9);
  int fd = shm_open((std::string("/") + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 256), 0);
  auto *p = static_cast<uint32_t *>(mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  p[2] = 100000;  // ring A's size
  munmap(p, 256);
  close(fd);
  EXPECT_EQ(_mqClient_fifo_open(nullptr, base_, 8, 9, false, &attacher_, 0, 0, nullptr, false), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), std::string("Error initializing FIFO for bi-direction shared FIFO '") + name + "'");
  EXPECT_EQ(attacher_.addr_p, nullptr);
  shm_unlink((std::string("/") + name).c_str());
}

// A peer that rewrites a ring's size in a loop while this side attaches:
// whatever size the attach read and checked is the one it keeps, so both
// rings it ends up with lie inside its mapping, apart, where the header
// said they were. The creator sleeps, so the attach opens its semaphore
// between reading the header and being done with it.
struct HeaderFlip {
  const char *name;
  size_t sizeAt;       // byte offset of the size the peer rewrites
  uint32_t good, bad;  // the values it writes in turn
};

void PrintTo(const HeaderFlip &h, std::ostream *os) { *os << h.name; }

class ShmHeaderFlipTest : public ShmLayerTest, public ::testing::WithParamInterface<HeaderFlip> {};

TEST_P(ShmHeaderFlipTest, AttachKeepsTheSizesItChecked) {
  const HeaderFlip &h = GetParam();
  char semName[64];
  _mqClient_shmSemName(semName, sizeof semName, base_);
  _mqClient_semaphore_t *sem = nullptr;
  ASSERT_EQ(_mqClient_semInitShared(&sem, 0, semName, true), 0) << lastErrorText();
  ASSERT_EQ(_mqClient_fifo_open(nullptr, base_, 1, 2, true, &creator_, 4096, 4096, sem, true), MQCLIENT_OK);
  auto *size = reinterpret_cast<uint32_t *>(static_cast<char *>(creator_.addr_p) + h.sizeAt);
  ASSERT_EQ(*size, h.good);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      __atomic_store_n(size, h.bad, __ATOMIC_RELAXED);
      __atomic_store_n(size, h.good, __ATOMIC_RELAXED);
    }
  });
  int attached = 0, astray = 0;
  for (int i = 0; i < 3000; ++i) {
    if (_mqClient_fifo_open(nullptr, base_, 1, 2, false, &attacher_, 0, 0, nullptr, false) != MQCLIENT_OK) continue;
    ++attached;
    const char *lo = static_cast<const char *>(attacher_.addr_p), *hi = lo + attacher_.mapSize;
    auto inside = [&](const void *ring, uint32_t n) {
      const char *r = static_cast<const char *>(ring);
      return n >= 2 && r >= lo && r + 18 + n <= hi;
    };
    bool ok = inside(attacher_.rx_p, attacher_.rxSize) && inside(attacher_.tx_p, attacher_.txSize) &&
              (const char *)attacher_.rx_p == lo &&
              (const char *)attacher_.tx_p == lo + ((attacher_.rxSize + 28) & ~7u);
    astray += ok ? 0 : 1;
    _mqClient_fifo_free(nullptr, &attacher_);
  }
  stop = true;
  peer.join();
  EXPECT_GT(attached, 0);
  EXPECT_EQ(astray, 0) << "of " << attached << " attaches";
  _mqClient_fifo_free(nullptr, &creator_);
  _mqClient_semDestroyShared(&sem, semName, true);
}

INSTANTIATE_TEST_SUITE_P(Rings, ShmHeaderFlipTest,
                         ::testing::Values(HeaderFlip{"ring_b_size", 4120 + 8, 4096, 0x7FFF0000u},
                                           HeaderFlip{"ring_a_size", 8, 4096, 8}),
                         [](const ::testing::TestParamInfo<HeaderFlip> &i) { return std::string(i.param.name); });

// The peer cuts the segment short under both ends (ftruncate to nothing):
// the next touch of it, through any entry of the layer and at either end,
// fails that end's channel instead of killing the process with SIGBUS, and
// every later read fails the same way. Both ends then let go of it (the
// other end's free being its first touch since), and the creator's name
// goes.
struct CutShortUse {
  const char *name;
  std::function<bool(_mqClient_transport_t *, _mqClient_fifo_t *)> failed;  // the use saw the loss
};

void PrintTo(const CutShortUse &u, std::ostream *os) { *os << u.name; }

class ShmCutShortTest : public ShmLayerTest, public ::testing::WithParamInterface<CutShortUse> {};

TEST_P(ShmCutShortTest, FailsTheChannelNotTheProcess) {
  const CutShortUse &u = GetParam();
  for (bool creatorEnd : {true, false}) {
    SCOPED_TRACE(creatorEnd ? "creator" : "attacher");
    openPair(4000, 4000);
    ASSERT_EQ(write(&creatorLayer_, "before"), 6u);
    ASSERT_EQ(ftruncate(creator_.fd, 0), 0);
    _mqClient_transport_t *t = creatorEnd ? &creatorLayer_ : &attacherLayer_;
    _mqClient_fifo_t *f = creatorEnd ? &creator_ : &attacher_;
    EXPECT_TRUE(u.failed(t, f));
    int rc = 0;
    EXPECT_EQ(read(t, 64, &rc), "");
    EXPECT_EQ(rc, MQCLIENT_FAIL);
    EXPECT_EQ(lastErrorText(), std::string("Shared memory FIFO '") + f->name + "' was cut short by its peer");
    EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
    EXPECT_TRUE(_mqClient_fifo_rxReady(f));  // so that the read comes
    // The other end has not touched the segment since: its free does.
    std::string segment = creator_.name;
    _mqClient_fifo_free(nullptr, creatorEnd ? &attacher_ : &creator_);
    _mqClient_fifo_free(nullptr, f);
    EXPECT_NE(access(devShm(segment).c_str(), F_OK), 0);
    _mqClient_fifo_init(&creator_);
    _mqClient_fifo_init(&attacher_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Uses, ShmCutShortTest,
    ::testing::Values(
        CutShortUse{"write",
                    [](_mqClient_transport_t *t, _mqClient_fifo_t *) {
                      struct iovec v = {const_cast<char *>("after"), 5};
                      uint32_t left = 5;
                      return t->ops.writeVector(t, &v, 1, &left) == MQCLIENT_FAIL;
                    }},
        CutShortUse{"read",
                    [](_mqClient_transport_t *t, _mqClient_fifo_t *) {
                      char buf[16];
                      uint32_t len = sizeof buf;
                      return t->ops.read(t, buf, &len) == MQCLIENT_FAIL && len == 0;
                    }},
        CutShortUse{"rx_ready", [](_mqClient_transport_t *, _mqClient_fifo_t *f) { return _mqClient_fifo_rxReady(f); }},
        CutShortUse{"wakeup_test",
                    [](_mqClient_transport_t *, _mqClient_fifo_t *f) {
                      return _mqClient_fifo_testAndClearWakeup(f) == 1;
                    }},
        CutShortUse{"wake_sender",
                    [](_mqClient_transport_t *, _mqClient_fifo_t *f) {
                      return _mqClient_fifo_wakeSender(f) == MQCLIENT_FAIL;
                    }},
        CutShortUse{"register_for_write",
                    [](_mqClient_transport_t *t, _mqClient_fifo_t *) {
                      return t->ops.registerForFdEvents(nullptr, t, _MQCLIENT_FD_WRITE) == MQCLIENT_FAIL;
                    }},
        CutShortUse{"force_failure",
                    [](_mqClient_transport_t *t, _mqClient_fifo_t *) {
                      return t->ops.control(t, _MQCLIENT_TRANSPORT_CTL_FORCE_FAIL, nullptr) == MQCLIENT_OK;
                    }},
        CutShortUse{"open_peer_semaphore",
                    [](_mqClient_transport_t *, _mqClient_fifo_t *f) {
                      return _mqClient_fifo_openPeerSem(nullptr, f, "Deduro1_c1_1") == MQCLIENT_FAIL;
                    }}),
    [](const ::testing::TestParamInfo<CutShortUse> &i) { return std::string(i.param.name); });

}  // namespace
