// The compression layer over an in-process socket pair: a small bottom
// layer writes to one end (taking at most `limit` bytes per call, to make
// partial writes), and the test plays the peer on the other end with its
// own raw deflate streams.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "substrateFixture.h"
#include "transport/mqClientTransport.h"

namespace {

// The bottom layer's state, which the tests read and set directly. `registered` is the mask in
// force now, while `registrations` keeps the argument of each register call in order.
struct PipeLayer {
  int fd = -1;
  uint32_t limit = 1u << 30;  // bytes taken per writeVector
  uint32_t registered = 0;
  std::vector<uint32_t> registrations;
  int closes = 0;
};

// Works only on a transport set up with a PipeLayer as its user data. On the compression layer's
// transport the cast would give the wrong type.
PipeLayer *pipeOf(_mqClient_transport_t *t) { return static_cast<PipeLayer *>(t->data_p); }

int pipeOpen(_mqClient_transportOwner_t *, _mqClient_transport_t *, _mqClient_hostAddr_t *) { return MQCLIENT_OK; }
int pipeFlush(_mqClient_transport_t *) { return MQCLIENT_OK; }
int pipeClose(_mqClient_transport_t *t) {
  pipeOf(t)->closes++;
  return MQCLIENT_OK;
}
// On entry `*left` holds the bytes offered, and it is counted down by what the socket took. A
// partial write still returns MQCLIENT_OK, so the caller must look at `*left`. With limit 7 and
// vectors of 3 and 10 bytes, 3 and then 4 bytes go out and `*left` drops from 13 to 6.
int pipeWrite(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *left) {
  PipeLayer *p = pipeOf(t);
  uint32_t budget = p->limit;
  for (int i = 0; i < count && budget > 0; ++i) {
    uint32_t n = (uint32_t)vec[i].iov_len < budget ? (uint32_t)vec[i].iov_len : budget;
    ssize_t w = write(p->fd, vec[i].iov_base, n);
    // A full socket (EAGAIN) counts as a failure here, unlike in pipeRead, so the tests drain the
    // peer's end between writes.
    if (w < 0) return MQCLIENT_FAIL;
    *left -= (uint32_t)w;
    budget -= (uint32_t)w;
    // After a vector that went out only in part, the next one must not be written, or its bytes
    // would come ahead of the missing ones.
    if ((uint32_t)w < vec[i].iov_len) break;
  }
  return MQCLIENT_OK;
}
int pipeRead(_mqClient_transport_t *t, char *buf, uint32_t *len) {
  ssize_t n = read(pipeOf(t)->fd, buf, *len);
  // An empty non-blocking socket becomes a successful read of 0 bytes. The end of the stream gives
  // the same result.
  if (n < 0 && errno == EAGAIN) n = 0;
  if (n < 0) return MQCLIENT_FAIL;
  *len = (uint32_t)n;
  return MQCLIENT_OK;
}
int pipeRegister(_mqClient_transportOwner_t *, _mqClient_transport_t *t, uint32_t e) {
  pipeOf(t)->registered |= e;
  pipeOf(t)->registrations.push_back(e);
  return MQCLIENT_OK;
}
int pipeUnregister(_mqClient_transportOwner_t *, _mqClient_transport_t *t, uint32_t e) {
  pipeOf(t)->registered &= ~e;
  return MQCLIENT_OK;
}
// Failing every control call shows that the compression layer handles its start request itself:
// start() expects 0, which could not come from here.
int pipeControl(_mqClient_transport_t *, uint64_t, void *) { return MQCLIENT_FAIL; }
void pipeFd(mqClient_opaqueContext, int, uint32_t, void *) {}

const _mqClient_transportOps_t kPipeOps = {pipeOpen, pipeFlush, pipeClose, pipeWrite, pipeRead,
                                           pipeRegister, pipeUnregister, pipeControl, pipeFd};

// The peer's ends of the two raw deflate streams.
struct Peer {
  // Named from the peer's side: `in` decodes what the layer sends, `out` encodes what the layer
  // will read. Both keep their history between messages, so every wire string must be fed in order
  // and exactly once.
  z_stream in{}, out{};
  Peer() {
    // Negative window bits select raw deflate, without zlib header or checksum. The largest
    // window, 15 bits, also decodes streams made with a smaller one.
    inflateInit2(&in, -15);
    deflateInit2(&out, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  }
  ~Peer() {
    inflateEnd(&in);
    deflateEnd(&out);
  }
  // A full output buffer may mean that more is pending, so the loop goes round again. If the text
  // ended exactly at 65536 bytes, that extra call has nothing to do and returns Z_BUF_ERROR, which
  // is therefore accepted. Even Z_STREAM_END counts as an error, because the layer's stream is not
  // expected to end between messages.
  std::string inflateAll(const std::string &wire) {
    std::string plain;
    in.next_in = (Bytef *)wire.data();
    in.avail_in = (uInt)wire.size();
    char buf[65536];
    do {
      in.next_out = (Bytef *)buf;
      in.avail_out = sizeof buf;
      int rc = inflate(&in, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return "<inflate error>";
      plain.append(buf, sizeof buf - in.avail_out);
    } while (in.avail_out == 0);
    return plain;
  }
  std::string deflateMsg(const std::string &plain) {
    // A single deflate call has to deliver everything, so the buffer has 1024 spare bytes for
    // block overhead and the flush marker. Output that did not fit would stay inside the stream.
    std::string wire(plain.size() + 1024, '\0');
    out.next_in = (Bytef *)plain.data();
    out.avail_in = (uInt)plain.size();
    out.next_out = (Bytef *)&wire[0];
    out.avail_out = (uInt)wire.size();
    // The sync flush ends the message on a byte boundary, so the layer can decode all of it
    // without later input, and the history is kept.
    deflate(&out, Z_SYNC_FLUSH);
    wire.resize(wire.size() - out.avail_out);
    return wire;
  }
};

// Global because recordUpcall is registered with a null user pointer. SetUp clears it for each
// test.
std::vector<uint32_t> upcalls_g;
void recordUpcall(mqClient_opaqueContext, int, uint32_t events, void *) { upcalls_g.push_back(events); }

class CompressionLayerTest : public mqClientLibrary {
 protected:
  // The pipe goes in first as the lowest layer, then compression is put on top, so `head_` is the
  // compression layer and `head_->below` the pipe. Opening the head comes last, once the chain is
  // complete.
  void SetUp() override {
    mqClientLibrary::SetUp();
    upcalls_g.clear();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // Both ends are non-blocking: peerReads relies on it to stop when nothing is left, and a layer
    // read on an empty socket returns instead of hanging.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    pipe_.fd = fds_[0];
    owner_.name_p = "(c0,s0)";
    // Must equal the level of the reference stream in the byte-for-byte test.
    owner_.compressionLevel = 5;
    ASSERT_EQ(_mqClient_compression_init(&zip_, &owner_, "tcp_TxRx", 32768), 0);
    ASSERT_EQ(_mqClient_channel_setTransport(&head_, &kPipeOps, recordUpcall, nullptr, &pipe_, "TCP", 5), 0);
    ASSERT_EQ(_mqClient_channel_addTransport(&head_, &_mqClient_compressionTransportOps_g, &zip_, "compression"), 0);
    _mqClient_hostAddr_t host{};
    ASSERT_EQ(head_->ops.open(&owner_, head_, &host), MQCLIENT_OK);
  }
  void TearDown() override {
    head_->ops.close(head_);
    // The chain is freed before the compression state, which its top layer still refers to.
    _mqClient_channel_freeTransports(head_);
    _mqClient_compression_free(&zip_);
    close(fds_[0]);
    // A test that has closed this end itself sets it to -1, so this call just fails and cannot
    // close a reused descriptor number.
    close(fds_[1]);
    mqClientLibrary::TearDown();
  }

  void start() { ASSERT_EQ(head_->ops.control(head_, _MQCLIENT_TRANSPORT_CTL_START_COMPRESSION, nullptr), 0); }

  // Sends the parts as one vector each, empty ones included. `left_p` receives the number of plain
  // bytes the layer did not take.
  int write(std::vector<std::string> parts, uint32_t *left_p = nullptr) {
    std::vector<iovec> v;
    uint32_t total = 0;
    for (auto &p : parts) {
      v.push_back({&p[0], p.size()});
      total += (uint32_t)p.size();
    }
    int rc = head_->ops.writeVector(head_, v.data(), (int)v.size(), &total);
    if (left_p) *left_p = total;
    return rc;
  }

  std::string peerReads() {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[1], buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
  }

  // The `::` is needed because the fixture's own write() hides the system call.
  void peerWrites(const std::string &wire) { ASSERT_EQ(::write(fds_[1], wire.data(), wire.size()), (ssize_t)wire.size()); }

  // `len` goes in as the capacity and comes back as the bytes delivered, so an empty result means
  // nothing was available. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  std::string layerReads(uint32_t bufSize = 65536) {
    std::string s(bufSize, '\0');
    uint32_t len = bufSize;
    EXPECT_EQ(head_->ops.read(head_, &s[0], &len), MQCLIENT_OK) << lastErrorText();
    s.resize(len);
    return s;
  }

  int fds_[2] = {-1, -1};
  PipeLayer pipe_;
  _mqClient_transportOwner_t owner_{};
  _mqClient_compression_t zip_{};
  _mqClient_transport_t *head_ = nullptr;
  Peer peer_;
};

TEST_F(CompressionLayerTest, PassesBytesThroughUntilStarted) {
  uint32_t left = 99;
  ASSERT_EQ(write({"plain ", "login"}, &left), MQCLIENT_OK);
  // `left` starts from the total of the parts, here 6 + 5 = 11, so 0 means the layer counted all
  // of them down.
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(peerReads(), "plain login");
  peerWrites("answer");
  EXPECT_EQ(layerReads(), "answer");
}

TEST_F(CompressionLayerTest, EveryWriteIsCompleteOnTheWireAndReadsInflate) {
  start();
  std::string big(2000, 'b');
  for (int i = 0; i < 3; ++i) {
    uint32_t left = 99;
    ASSERT_EQ(write({"hdr", big, "tail" + std::to_string(i)}, &left), MQCLIENT_OK);
    EXPECT_EQ(left, 0u);
    std::string wire = peerReads();
    EXPECT_LT(wire.size(), big.size());
    // Nothing later is needed to decode this message: the write ended in a sync flush.
    EXPECT_EQ(peer_.inflateAll(wire), "hdr" + big + "tail" + std::to_string(i));
  }
  EXPECT_GT(owner_.compressedBytesSent.load(), 0u);
  peerWrites(peer_.deflateMsg("from the router"));
  EXPECT_EQ(layerReads(), "from the router");
}

// Each write's bytes are exactly those of its vectors deflated one by one
// on a stream of the layer's parameters, without a flush except after the
// last vector and after any over 512 bytes, whether the layer gathers the
// short ones or not: a table of vector shapes, then random writes on the
// same stream, whose window carries from one write to the next.
TEST_F(CompressionLayerTest, AWriteCompressesToTheBytesOfItsVectorsDeflatedOneByOne) {
  start();
  z_stream ref{};
  // Another level, window size or memory level could change matches and block borders, and the
  // comparison would fail even though the data still decoded.
  ASSERT_EQ(deflateInit2(&ref, 5, Z_DEFLATED, -13, 6, Z_DEFAULT_STRATEGY), Z_OK);
  auto refWire = [&](const std::vector<std::string> &parts) {
    std::string wire;
    for (size_t i = 0; i < parts.size(); ++i) {
      // For sizes 513, 20, 513 the modes are flush, none, flush; for 512, 512, 100 only the last
      // part flushes.
      const int mode = i + 1 == parts.size() || parts[i].size() > 512 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
      ref.next_in = (Bytef *)parts[i].data();
      ref.avail_in = (uInt)parts[i].size();
      do {
        char buf[8192];
        ref.next_out = (Bytef *)buf;
        ref.avail_out = sizeof buf;
        // Z_BUF_ERROR is allowed: it comes back for an empty part without a flush, or when the
        // previous call filled the buffer exactly.
        EXPECT_NE(deflate(&ref, mode), Z_STREAM_ERROR);
        wire.append(buf, sizeof buf - ref.avail_out);
      } while (ref.avail_out == 0);
    }
    return wire;
  };
  auto text = [](size_t n, unsigned seed) {
    std::string t(n, '\0');
    // Seeds divisible by 5 give scattered bytes that compress badly; the others cycle through the
    // 23 letters 'a' to 'w', starting at 'e' for seed 4.
    for (size_t i = 0; i < n; ++i) t[i] = (char)(seed % 5 == 0 ? (i * 2654435761u + seed) >> 7 : 'a' + (i + seed) % 23);
    return t;
  };
  const std::vector<std::vector<size_t>> shapes = {
      {40},                     // one vector
      {12, 30, 9, 3, 13},       // a message's header parts and its record
      {0, 5, 0},                // empty ones among them
      {512, 512, 100},          // at the limit: no flush
      {513, 20, 513},           // over it: a flush after each long one
      {300, 1900},              // a run too long to gather with its end
      {500, 500, 500, 500, 10}, // a run of short ones past the gathering size
      {3000},
  };
  std::vector<std::vector<std::string>> writes;
  for (size_t k = 0; k < shapes.size(); ++k) {
    std::vector<std::string> parts;
    for (size_t n : shapes[k]) parts.push_back(text(n, (unsigned)(k * 31 + parts.size())));
    writes.push_back(parts);
  }
  const unsigned seed = 20261219;
  SCOPED_TRACE("seed " + std::to_string(seed));
  srand(seed);
  for (int w = 0; w < 300; ++w) {
    std::vector<std::string> parts(1 + rand() % 6);
    // About a third of the parts may reach 1199 bytes and so cross the 512 limit; the rest stay
    // below 60 and can be empty.
    for (auto &p : parts) p = text(rand() % 3 == 0 ? (size_t)(rand() % 1200) : (size_t)(rand() % 60), (unsigned)rand());
    writes.push_back(parts);
  }
  for (size_t k = 0; k < writes.size(); ++k) {
    uint32_t left = 99;
    ASSERT_EQ(write(writes[k], &left), MQCLIENT_OK);
    EXPECT_EQ(left, 0u);
    // Stops at the first difference, since later writes depend on the same history. Indexes 0 to 7
    // are the table's shapes, higher ones the random writes.
    ASSERT_EQ(peerReads(), refWire(writes[k])) << "write " << k;
  }
  deflateEnd(&ref);
}

TEST_F(CompressionLayerTest, PartialWriteIsQueuedAndDrainedOnWriteEvents) {
  start();
  pipe_.limit = 7;
  std::string msg(3000, 'q');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = (char)('a' + (i * 7919) % 26);
  uint32_t left = 99;
  ASSERT_EQ(write({msg}, &left), MQCLIENT_OK);
  EXPECT_EQ(left, 0u) << "all plain text is taken";
  EXPECT_TRUE(pipe_.registered & _MQCLIENT_FD_WRITE);
  // While output is queued, nothing more is taken, and WRITE stays wanted.
  ASSERT_EQ(write({"next"}, &left), MQCLIENT_OK);
  // The refusal shows only in `left`, which keeps all 4 bytes; the call itself succeeds.
  EXPECT_EQ(left, 4u);
  // The layer must hold back the WRITE part of this request, or no event would come to drain its
  // queue.
  ASSERT_EQ(head_->ops.unregisterForFdEvents(&owner_, head_, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE), MQCLIENT_OK);
  EXPECT_TRUE(pipe_.registered & _MQCLIENT_FD_WRITE);
  std::string wire = peerReads();
  int events = 0;
  // The cap turns a queue that never shrinks into a failure instead of an endless loop.
  while (zip_.txData.total > 0 && events < 10000) {
    // Plays the event loop: the pipe's upcall leads into the compression layer, which writes more
    // of its queue and passes the event on to recordUpcall.
    head_->below->upcall(nullptr, fds_[0], _MQCLIENT_FD_WRITE, head_->below->upcallUser_p);
    wire += peerReads();
    ++events;
  }
  EXPECT_EQ(zip_.txData.total, 0u);
  // Every WRITE event was also passed up to the session.
  ASSERT_EQ(upcalls_g.size(), (size_t)events);
  EXPECT_EQ(upcalls_g.back(), _MQCLIENT_FD_WRITE);
  EXPECT_EQ(peer_.inflateAll(wire), msg);
  ASSERT_EQ(write({"next"}, &left), MQCLIENT_OK);
  EXPECT_EQ(left, 0u);
}

TEST_F(CompressionLayerTest, SmallReadBufferKeepsTheRestForResumeRead) {
  start();
  std::string msg(1000, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = (char)(i % 251);
  peerWrites(peer_.deflateMsg(msg));
  std::string got = layerReads(100);
  EXPECT_EQ(got.size(), 100u);
  // The 900 bytes left over are already off the socket, so READ alone would bring no event for
  // them.
  EXPECT_EQ(pipe_.registrations.back(), _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  close(fds_[1]);  // the rest must come without reading the socket again
  fds_[1] = -1;
  while (got.size() < msg.size()) {
    std::string more = layerReads(100);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(got, msg);
}

TEST_F(CompressionLayerTest, CorruptInputFailsTheReadWithTheZlibText) {
  start();
  // The low three bits of 0xff announce a last block of type 3, which deflate reserves, so inflate
  // reports a data error, -3, at once.
  peerWrites(std::string("\xff\xff\xff\xff garbage", 12));
  char buf[256];
  uint32_t len = sizeof buf;
  EXPECT_EQ(head_->ops.read(head_, buf, &len), MQCLIENT_FAIL);
  EXPECT_NE(lastErrorText().find("Error in ingress decompression stream for conn 'tcp_TxRx' on session '(c0,s0)', error: "),
            std::string::npos)
      << lastErrorText();
  EXPECT_NE(lastErrorText().find("error (-3)"), std::string::npos) << lastErrorText();
  // The failure sticks.
  len = sizeof buf;
  EXPECT_EQ(head_->ops.read(head_, buf, &len), MQCLIENT_FAIL);
}

TEST_F(CompressionLayerTest, ClosedLayerReadsAndFlushesNotReady) {
  start();
  ASSERT_EQ(head_->ops.close(head_), MQCLIENT_OK);
  EXPECT_EQ(pipe_.closes, 1);
  char buf[16];
  uint32_t len = sizeof buf;
  EXPECT_EQ(head_->ops.read(head_, buf, &len), MQCLIENT_NOT_READY);
  EXPECT_EQ(head_->ops.flush(head_), MQCLIENT_NOT_READY);
  // A new open starts over in pass-through with fresh streams.
  _mqClient_hostAddr_t host{};
  ASSERT_EQ(head_->ops.open(&owner_, head_, &host), MQCLIENT_OK);
  uint32_t left = 0;
  ASSERT_EQ(write({"again"}, &left), MQCLIENT_OK);
  EXPECT_EQ(peerReads(), "again");
}

TEST(TransportStackTest, DroppingAMiddleLayerReconnectsTheEventPath) {
  PipeLayer low, mid;
  _mqClient_transport_t *head = nullptr;
  ASSERT_EQ(_mqClient_channel_setTransport(&head, &kPipeOps, recordUpcall, nullptr, &low, "TCP", 5), 0);
  EXPECT_EQ(_mqClient_channel_dropTransport(head), MQCLIENT_FAIL);  // the lowest stays
  ASSERT_EQ(_mqClient_channel_addTransport(&head, &kPipeOps, &mid, "middle"), 0);
  _mqClient_transport_t *bottom = head->below;
  EXPECT_EQ(bottom->upcallUser_p, head);
  EXPECT_EQ(head->upcall, recordUpcall);
  // Dropping the top layer also rewrites the caller's `head` variable, through the link the layer
  // keeps to the pointer that holds it.
  ASSERT_EQ(_mqClient_channel_dropTransport(head), MQCLIENT_OK);
  EXPECT_EQ(head, bottom);
  EXPECT_EQ(bottom->upcall, recordUpcall);
  EXPECT_EQ(bottom->aboveLink_pp, &head);
  _mqClient_channel_freeTransports(head);
}

}  // namespace
