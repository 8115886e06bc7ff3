// The stream parser: framing across any read boundaries, decoding into the
// receive message, the messages a callback keeps, and every framing and
// parameter error the router side can produce.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "dmfTestUtil.h"
#include "logCapture.h"

namespace {

// Holds copies rather than pointers, so a record stays valid after the parser reuses its message.
// A part the message lacks keeps the field's default, so an absent attachment and an empty one
// compare equal here.
struct Seen {
  uint32_t protocol = 0;
  std::string topic, attachment, correlationId, userProp;
  uint32_t msgFlags = 0, rxFlags = 0, corrTag = 0, responseCode = 0;
  std::string responseText;
  bool operator==(const Seen &o) const {
    return protocol == o.protocol && topic == o.topic && attachment == o.attachment &&
           correlationId == o.correlationId && userProp == o.userProp &&
           msgFlags == o.msgFlags && rxFlags == o.rxFlags && corrTag == o.corrTag &&
           responseCode == o.responseCode && responseText == o.responseText;
  }
};

// gtest uses this to print mismatching records. Flags are written in hex, and the stream is put
// back to decimal before the tag and response code.
std::ostream &operator<<(std::ostream &os, const Seen &s) {
  return os << "{proto " << s.protocol << " topic '" << s.topic << "' att '" << s.attachment
            << "' ci '" << s.correlationId << "' ct '" << s.userProp << "' flags " << std::hex
            << s.msgFlags << " rx " << s.rxFlags << std::dec << " tag " << s.corrTag << " resp "
            << s.responseCode << " '" << s.responseText << "'}";
}

// A data message as the encoder writes it: topic a/b, deliver-to-one,
// attachment "hello", correlation id "7" and user property ct=msgpack.
Bytes requestMsg() {
  // The lengths are nested and written by hand. The header is 12 fixed bytes + 6 for the topic + 6
  // for the contents summary + 3 = 27, and the payload is 5 attachment bytes + 61 (0x3D) of
  // metadata, giving 93. Inside the metadata, 0x38, 0x2F, 0x0E and 0x14 each count their own
  // five-byte prefix: the entry for ct is 5 + 5 + 10 = 20 = 0x14. A change to any string here
  // means correcting every length around it.
  return cat({hex("23 8D 00 FF"), be32(27), be32(93), hex("98 06"), text("a/b", true),
              hex("96 06 22 05 42 3D"), hex("03 03 04"), text("hello"),
              hex("01 00 00 00 38 2F 00 00 00 38 18 04 80 00 2B 00 00 00 2F"),
              hex("1C 04 68 00 2B 00 00 00 0E 1C 05"), text("ci", true), hex("1C 04"),
              text("7", true), hex("1C 04 70 00 2B 00 00 00 14 1C 05"), text("ct", true),
              hex("1C 0A"), text("msgpack", true)});
}
// Version-2 header: 12-byte header (3 words), 32-byte message.
Bytes v2Msg() {
  // Here the fixed part takes 8 bytes and the topic parameter 4, which makes the 3 words; with 20
  // payload bytes the message is 32 = 0x20 long.
  return cat({hex("02 0D 00 03 01 00 00 20"), hex("98 04"), text("x", true),
              text("twenty bytes payload")});
}
// A response with a correlation tag.
Bytes responseMsg() {
  // Header length and message length are both 25, so there is no payload. The response parameter's
  // length 9 covers type and length (2), the four-byte code 0x190 = 400 and the three letters of
  // the text, which has no terminator.
  return cat({hex("03 8F 00 01"), be32(25), be32(25), hex("23 00 00 09 08 09 00 00 01 90"),
              text("Bad")});
}
// Only a topic; its 5 payload bytes are the attachment.
Bytes plainMsg(const char *topic = "t", const char *payload = "12345") {
  std::string t(topic), pl(payload);
  // For topic "t" this is 12 + 2 + 1 + 1 = 16, and five payload bytes make the message 21. The
  // parameter's length byte counts type, length and terminator, hence size + 3; being one byte, it
  // limits the topic to 252 characters.
  uint32_t hdr = 12 + 2 + (uint32_t)t.size() + 1;
  return cat({hex("03 0D 00 01"), be32(hdr), be32(hdr + (uint32_t)pl.size()),
              Bytes{0x98, (uint8_t)(t.size() + 3)}, text(t, true), text(pl)});
}
// A message whose header parameters are the given bytes.
Bytes withParams(const Bytes &params, const char *payload = "") {
  std::string pl(payload);
  // The header length comes from the real number of parameter bytes. Whatever false length a test
  // puts inside a parameter, the framing stays right and the parser can still find the message
  // that follows.
  uint32_t hdr = 12 + (uint32_t)params.size();
  return cat({hex("03 0D 00 01"), be32(hdr), be32(hdr + (uint32_t)pl.size()), params, text(pl)});
}

// Runs a real parser over a session with stubbed hooks. A test builds bytes, feed() pushes them
// through the read entry, and onMsg() records each delivered message in seen_. Tests steer the
// callback through mode_, inspect_ and callbackResult_, which startParser() leaves as they are.
class dmfParse : public dmfTest {
 protected:
  // LOOK leaves the message with the parser, TAKE keeps the parser's own handle, and DUP keeps a
  // duplicate while the parser retains the original.
  enum Mode { LOOK, TAKE, DUP };

  void SetUp() override {
    dmfTest::SetUp();
    // The lambda captures nothing, so the bytes go to a static member. Each send replaces the one
    // before; only the last reply can be checked.
    session_.hooks.sendLocked = [](_mqClient_dmfSession_t *s, const char *b, uint32_t n) {
      sentBack_.assign(b, b + n);
      return 0;
    };
    sentBack_.clear();
    startParser();
  }
  void TearDown() override {
    // Frees what a test still holds, for instance after an ASSERT ended it early. Tests that free
    // their messages themselves must also clear kept_, or the handles would be freed twice here.
    for (auto &h : kept_) mqClient_msg_free(&h);
    kept_.clear();
    if (started_) _mqClient_cleanUpParse(&parser_);
    dmfTest::TearDown();
  }
  void startParser() {
    // Called again in mid-test to get a parser without leftover bytes or state. It empties seen_
    // only: kept_, the session's statistics and the session's properties carry over, so tests
    // reset those they compare.
    if (started_) _mqClient_cleanUpParse(&parser_);
    // The last argument is the name that the expected error texts begin with.
    ASSERT_EQ(_mqClient_dmf_initParser(&parser_, &session_, &dmfParse::onMsg, 1, 3,
                                       "ClientdataParser"),
              0);
    started_ = true;
    seen_.clear();
  }

  // Must run inside the callback, while the parser's handle still refers to the delivered message.
  // A getter that does not return OK simply leaves its field at the default.
  static Seen describe(_mqClient_dmfParser_t *p) {
    Seen s;
    mqClient_opaqueMsg h = p->rxMsgHandle;
    s.protocol = p->protocol;
    mqClient_destination_t d;
    if (mqClient_msg_getDestination(h, &d, sizeof d) == MQCLIENT_OK) s.topic = d.dest;
    void *att = nullptr;
    uint32_t n = 0;
    // Copied by length, not as a C string, because a payload has no terminator.
    if (mqClient_msg_getAttachmentPtr(h, &att, &n) == MQCLIENT_OK)
      s.attachment.assign((char *)att, n);
    const char *ci = nullptr;
    if (mqClient_msg_getCorrelationId(h, &ci) == MQCLIENT_OK) s.correlationId = ci;
    mqClient_opaqueContainer map = nullptr;
    if (mqClient_msg_getUserPropertyMap(h, &map) == MQCLIENT_OK) {
      const char *v = nullptr;
      // The value is copied into the record before the map it points into is closed.
      if (mqClient_container_getStringPtr(map, &v, "ct") == MQCLIENT_OK && v) s.userProp = v;
      mqClient_container_closeMapStream(&map);
    }
    s.msgFlags = p->rxMsg_p->msgFlags;
    s.rxFlags = p->rxFlags;
    // Taken without looking at its flag, so it may be left from an earlier message. Comparing the
    // same stream with itself is unaffected; a test that compares different streams has to blank
    // it first.
    s.corrTag = p->correlationTag;
    // The response fields count only under their flag; otherwise they are recorded as 0 and empty,
    // so an old response cannot show up in a later message.
    s.responseCode = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) ? p->responseCode : 0;
    s.responseText = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) ? p->responseText : "";
    return s;
  }

  static int onMsg(void *channel, _mqClient_dmfParser_t *p) {
    // The channel pointer is the fixture that feed() passes to the read entry.
    dmfParse *self = (dmfParse *)channel;
    // Runs before the record is made and before ownership changes, so a test's hook sees the
    // parser exactly as it was at delivery.
    if (self->inspect_) self->inspect_(p);
    self->seen_.push_back(describe(p));
    if (self->mode_ == TAKE) {
      self->kept_.push_back(p->rxMsgHandle);
      // Tells the parser that the callback now owns the handle. Without it both the parser and
      // kept_ would treat the message as theirs.
      p->taken = 1;
    } else if (self->mode_ == DUP) {
      mqClient_opaqueMsg d = nullptr;
      EXPECT_EQ(mqClient_msg_dup(p->rxMsgHandle, &d), MQCLIENT_OK);
      self->kept_.push_back(d);
    }
    return self->callbackResult_;
  }

  // Reads the bytes through the parser's read entry, one read per chunk
  // (a chunk larger than the buffer's room takes several reads).
  int feed(const Bytes &data, const std::vector<size_t> &cuts = {}) {
    // The source hands out bytes up to `end` only, which makes a read stop at a cut even when the
    // buffer has room for more. Cuts must be ascending and must not exceed the data size.
    struct Src {
      const Bytes *data;
      size_t pos, end;
    } src{&data, 0, 0};
    auto reader = [](void *t, char *buf, uint32_t *len) -> int {
      Src *s = (Src *)t;
      size_t n = s->end - s->pos;
      // The length is in and out: the room offered on entry, the bytes delivered on return.
      if (n > *len) n = *len;
      memcpy(buf, s->data->data() + s->pos, n);
      s->pos += n;
      *len = (uint32_t)n;
      return 0;
    };
    std::vector<size_t> ends(cuts);
    // The end of the data is the last cut, so an empty list gives the whole stream as one chunk.
    ends.push_back(data.size());
    for (size_t e : ends) {
      src.end = e;
      while (src.pos < src.end) {
        int rc = _mqClient_dmf_readAndParseFrom(this, &parser_, reader, &src, "test");
        // The first failure ends the feed and leaves the remaining bytes unread, as on a
        // connection that is closed.
        if (rc != 0) return rc;
      }
    }
    return 0;
  }

  // The format must hold exactly two %d, for the last and the ever value in that order. Call it
  // before anything else is fed, so the values are still those that the error text was built with.
  std::string diag(const char *fmt) {
    int last, ever;
    _mqClient_dmf_readMoreThanOneDiag(&last, &ever);
    char buf[512];
    snprintf(buf, sizeof buf, fmt, last, ever);
    return buf;
  }

  // Set up by startParser(); started_ tells whether there is something to clean up.
  _mqClient_dmfParser_t parser_;
  bool started_ = false;
  std::vector<Seen> seen_;
  std::vector<mqClient_opaqueMsg> kept_;
  Mode mode_ = LOOK;
  int callbackResult_ = 0;
  // Often captures a test's local variables by reference, so it must be replaced or cleared before
  // more data is fed once those variables are gone.
  std::function<void(_mqClient_dmfParser_t *)> inspect_;
  static Bytes sentBack_;
};
Bytes dmfParse::sentBack_;

TEST_F(dmfParse, decodes_what_the_encoder_writes) {
  ASSERT_EQ(feed(requestMsg()), 0);
  ASSERT_EQ(seen_.size(), 1u);
  Seen &s = seen_[0];
  EXPECT_EQ(s.protocol, 13u);
  EXPECT_EQ(s.topic, "a/b");
  EXPECT_EQ(s.attachment, "hello");
  EXPECT_EQ(s.correlationId, "7");
  EXPECT_EQ(s.userProp, "msgpack");
  EXPECT_EQ(s.msgFlags & 0x40u, 0x40u);  // deliver-to-one
  EXPECT_EQ(s.msgFlags & _MQCLIENT_MSG_FLAGS_DELIVERY_MODE_MASK, 0u);
}

// The unsplit run is checked by value first and then serves as the reference. The stream is 93 +
// 32 + 25 + 21 = 171 bytes, so cuts 1 to 170 fall at every inner position: within fixed headers,
// lengths, parameters, payloads and between messages.
TEST_F(dmfParse, every_split_of_a_stream_gives_the_same_messages) {
  Bytes stream = cat({requestMsg(), v2Msg(), responseMsg(), plainMsg()});
  ASSERT_EQ(feed(stream), 0);
  std::vector<Seen> whole = seen_;
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[1].topic, "x");
  EXPECT_EQ(whole[1].attachment, "twenty bytes payload");
  EXPECT_EQ(whole[2].responseCode, 400u);
  EXPECT_EQ(whole[2].responseText, "Bad");
  EXPECT_EQ(whole[2].corrTag, 9u);
  EXPECT_EQ(whole[3].attachment, "12345");
  for (size_t k = 1; k < stream.size(); k++) {
    // A new parser for each cut, so that a failure points to this cut and not to state left by the
    // one before.
    startParser();
    ASSERT_EQ(feed(stream, {k}), 0) << "split at " << k;
    ASSERT_EQ(seen_, whole) << "split at " << k;
  }
  startParser();
  // 170 cuts give 171 reads of one byte, so every partial state of the parser is entered in turn.
  std::vector<size_t> everyByte;
  for (size_t k = 1; k < stream.size(); k++) everyByte.push_back(k);
  ASSERT_EQ(feed(stream, everyByte), 0);
  EXPECT_EQ(seen_, whole);
}

// The receive message is reused from one message to the next: a part the
// next message lacks (user properties, correlation id, attachment) must
// read as absent, whether the message before was looked at, kept or
// duplicated. Each message is compared with itself parsed alone.
TEST_F(dmfParse, a_message_shows_no_part_of_the_message_before) {
  // The order matters: a request with all parts comes before messages that lack some. The plain
  // message has an empty payload and no metadata, and the response has neither topic nor payload,
  // so a leftover from the request would be visible in both.
  const std::vector<Bytes> msgs = {requestMsg(), plainMsg("u", ""), requestMsg(), responseMsg(),
                                   v2Msg(),      requestMsg(),      plainMsg()};
  std::vector<Seen> alone;
  // The reference records come from a new parser per message, which has no earlier message to
  // leave anything behind. mode_ is still LOOK here.
  for (const Bytes &m : msgs) {
    startParser();
    ASSERT_EQ(feed(m), 0);
    ASSERT_EQ(seen_.size(), 1u);
    alone.push_back(seen_[0]);
  }
  for (Mode mode : {LOOK, TAKE, DUP}) {
    startParser();
    mode_ = mode;
    Bytes stream;
    for (const Bytes &m : msgs) stream = cat({stream, m});
    ASSERT_EQ(feed(stream), 0);
    // The correlation tag is the parser's, read only under its flag.
    for (Seen &seen : seen_)
      if (!(seen.rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG)) seen.corrTag = 0;
    EXPECT_EQ(seen_, alone) << "mode " << mode;
    for (auto &h : kept_) mqClient_msg_free(&h);
    kept_.clear();
  }
}

TEST_F(dmfParse, kept_and_duplicated_messages_survive_later_reads) {
  // Message 0 is 31 bytes and the later ones up to 33, while reads after the first bring at most
  // 13, so each message is put together from at least three reads. Contents are compared only
  // after all 40 have been parsed, when a kept message whose bytes had been overwritten would show
  // it.
  for (Mode mode : {TAKE, DUP}) {
    startParser();
    mode_ = mode;
    Bytes stream;
    for (int i = 0; i < 40; i++) {
      std::string t = "topic/" + std::to_string(i), pl = "payload-" + std::to_string(i);
      stream = cat({stream, plainMsg(t.c_str(), pl.c_str())});
    }
    std::vector<size_t> cuts;
    for (size_t k = 7; k < stream.size(); k += 13) cuts.push_back(k);
    ASSERT_EQ(feed(stream, cuts), 0);
    ASSERT_EQ(kept_.size(), 40u);
    for (int i = 0; i < 40; i++) {
      mqClient_destination_t d;
      ASSERT_EQ(mqClient_msg_getDestination(kept_[i], &d, sizeof d), MQCLIENT_OK);
      EXPECT_STREQ(d.dest, ("topic/" + std::to_string(i)).c_str()) << mode;
      void *att;
      uint32_t n;
      ASSERT_EQ(mqClient_msg_getAttachmentPtr(kept_[i], &att, &n), MQCLIENT_OK);
      EXPECT_EQ(std::string((char *)att, n), "payload-" + std::to_string(i)) << mode;
    }
    for (auto &h : kept_) mqClient_msg_free(&h);
    kept_.clear();
  }
}

// A consumer thread frees what the parser keeps while the parser goes on:
// the records come back to the parser through the pool, and every record
// and receive buffer is given back once the consumer is done.
TEST_F(dmfParse, kept_messages_freed_by_a_consumer_thread_all_come_back) {
  // Set before the parser is started again, as the one from SetUp was created without it. The
  // rounds bring 30 * 100 * 26 = 78000 bytes, far more than the size asked for, so receive buffers
  // have to be replaced while the consumer still holds messages in older ones.
  session_.props.initialReceiveBufferSize = 4096;
  startParser();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<mqClient_opaqueMsg> handed;
  bool done = false;
  int freed = 0;
  std::thread consumer([&] {
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      // The predicate covers both wake-up reasons and also a notification sent before the wait
      // began.
      cv.wait(g, [&] { return done || !handed.empty(); });
      // An empty queue at this point means done is set. Testing the queue rather than done lets
      // the consumer drain everything handed over before it ends.
      if (handed.empty()) return;
      mqClient_opaqueMsg h = handed.front();
      handed.pop_front();
      // The message is read and freed without the lock, so frees really overlap with the parser's
      // work instead of being serialised by this mutex.
      g.unlock();
      void *att = nullptr;
      uint32_t n = 0;
      EXPECT_EQ(mqClient_msg_getAttachmentPtr(h, &att, &n), MQCLIENT_OK);
      EXPECT_EQ(std::string((char *)att, n), "0123456789");
      EXPECT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
      g.lock();
      // Counted under the lock; the main thread reads it only after the join.
      freed++;
    }
  });
  mode_ = TAKE;
  Bytes batch;
  for (int i = 0; i < 100; i++) batch = cat({batch, plainMsg("t", "0123456789")});
  for (int round = 0; round < 30; round++) {
    // Parsing happens before the lock is taken, for the same overlap. kept_ needs no lock, as only
    // this thread touches it.
    ASSERT_EQ(feed(batch), 0);
    std::lock_guard<std::mutex> g(mu);
    handed.insert(handed.end(), kept_.begin(), kept_.end());
    // Ownership has moved to the queue. If the handles stayed in kept_, they would be handed over
    // again in the next round.
    kept_.clear();
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_one();
  }
  consumer.join();
  EXPECT_EQ(freed, 3000);
  EXPECT_EQ(_mqClient_msgPoolInfo_g.msgsInUse.load(), 1);  // the parser's own
}

// Once kept messages have used up the receive buffer, the next one is as
// large as the first: a session that asked for big reads goes on getting
// them, from the same size class of the pool (the reserve on top of the
// asked size would take the next class, four times larger).
TEST_F(dmfParse, the_buffer_after_kept_messages_is_as_large_as_the_first) {
  // Zero stands for a session that asks for no size; there the first check holds trivially and the
  // comparison with the first capacity does the work.
  for (uint32_t asked : {0u, 32768u, 65536u}) {
    SCOPED_TRACE(asked);
    session_.props.initialReceiveBufferSize = asked;
    startParser();
    mode_ = TAKE;
    // Read before any data is fed, so this is the capacity given at start-up.
    const uint32_t first = parser_.rxMsg_p->partBlocks[_MQCLIENT_PART_RAW]->capacity;
    EXPECT_GE(first, asked);
    // At least twice the first capacity, so the stream cannot fit in that buffer and the parser
    // must have moved to another one by the end.
    Bytes stream;
    while (stream.size() < 2 * first) stream = cat({stream, plainMsg("t", "0123456789")});
    ASSERT_EQ(feed(stream), 0);
    mqClient_datablock_t *db = parser_.rxMsg_p->partBlocks[_MQCLIENT_PART_RAW];
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->capacity, first);
    // Shows that every delivered message was really kept, without which the buffer would not have
    // been used up.
    EXPECT_EQ(seen_.size(), kept_.size());
    for (auto &h : kept_) mqClient_msg_free(&h);
    kept_.clear();
  }
}

TEST_F(dmfParse, a_repeated_header_entry_replaces_the_first_without_leaking) {
  // Each entry is 18 bytes. Two of them with the 19 bytes in front make 55 = 0x37; the inner 0x32
  // is 55 - 5, and 0x29 = 41 is 5 + 2 * 18.
  Bytes entry = cat({hex("1C 04 68 00 2B 00 00 00 0E 1C 05"), text("ci", true), hex("1C 04"),
                     text("7", true)});
  Bytes meta = cat({hex("01 00 00 00 32 2F 00 00 00 32 18 04 80 00 2B 00 00 00 29"), entry,
                    entry});
  // Guards the lengths written by hand: they must agree with the message's 20 + 55 = 75, or the
  // test would exercise a format error instead of the repeated entry.
  ASSERT_EQ(meta.size(), 55u);
  Bytes m = cat({hex("03 0D 00 01"), be32(20), be32(75), hex("98 04"), text("t", true),
                 hex("96 04 42 37"), meta});
  ASSERT_EQ(feed(m), 0);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].correlationId, "7");
}

TEST_F(dmfParse, a_message_larger_than_the_buffer_grows_it) {
  std::string big(50000, 'q');
  // A different last byte makes a lost or shifted tail visible, which a run of equal letters would
  // hide.
  big[49999] = 'E';
  Bytes m = plainMsg("big", big.c_str());
  std::vector<size_t> cuts;
  // The first cut, at 5, comes before the message length in bytes 8 to 11 has arrived, so the
  // parser learns only in the next read how much it must hold.
  for (size_t k = 5; k < m.size(); k += 4096) cuts.push_back(k);
  ASSERT_EQ(feed(cat({m, plainMsg()}), cuts), 0);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].attachment, big);
  EXPECT_EQ(seen_[1].attachment, "12345");
}

TEST_F(dmfParse, a_message_that_cannot_be_buffered_is_skipped_with_an_event) {
  // Static because the hook lambda captures nothing; cleared so that a repeated run starts empty.
  static std::string event;
  event.clear();
  session_.hooks.raiseEvent = [](_mqClient_dmfSession_t *, int32_t ev, uint32_t code,
                                 const char *info) {
    event = std::to_string(ev) + ":" + std::to_string(code) + ":" + info;
  };
  parser_.growFlag = 0;  // as for a parser over a fixed buffer
  uint32_t room = parser_.bufRoom;
  // The header adds 12 + 2 + 3 + 1 = 18 bytes, so the message exceeds the buffer by 118.
  Bytes big = plainMsg("big", std::string(room + 100, 'x').c_str());
  std::vector<size_t> cuts;
  for (size_t k = 1000; k < big.size(); k += 3000) cuts.push_back(k);
  ASSERT_EQ(feed(cat({big, plainMsg()}), cuts), 0);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].attachment, "12345");
  // Counted once for the message, not once for each read that its bytes are spread over.
  EXPECT_EQ(session_.stats.rxTooBig, 1u);
  EXPECT_EQ(event, "5:0:Msg size: " + std::to_string(big.size()) +
                       ", buffer size: " + std::to_string(room));
}

TEST_F(dmfParse, unknown_parameters_follow_their_top_bits) {
  // The two top bits decide: 00 (0x05, 0x3F) and 11 (0xC5) keep the message, while 01 (0x45, 0x7D)
  // and 10 (0x85) drop it. Bit 0x20 marks the lightweight form.
  struct {
    uint8_t typeByte;
    bool delivered;
  } cases[] = {{0x05, true}, {0xC5, true}, {0x45, false}, {0x85, false},
               {0x3F, true}, {0x7D, false}};  // lightweight unknowns too
  for (auto &c : cases) {
    startParser();
    // startParser() does not touch the session's counters, so they are reset for each case.
    session_.stats = _mqClient_dmfStats_t();
    // A lightweight parameter carries (type & 3) value bytes; a full one
    // here 2.
    Bytes param = (c.typeByte & 0x20) ? cat({Bytes{c.typeByte}, Bytes(c.typeByte & 3u, 7)})
                                      : Bytes{c.typeByte, 4, 1, 2};
    Bytes m = withParams(cat({hex("98 04"), text("u", true), param}), "pay");
    // The plain message behind it must arrive in both outcomes: a drop concerns one message and is
    // not a failure of the stream.
    ASSERT_EQ(feed(cat({m, plainMsg()})), 0);
    ASSERT_EQ(seen_.size(), c.delivered ? 2u : 1u) << std::hex << (int)c.typeByte;
    EXPECT_EQ(seen_.back().attachment, "12345");
    EXPECT_EQ(session_.stats.rxDiscarded, c.delivered ? 0u : 1u);
  }
}

TEST_F(dmfParse, unknown_extended_sub_parameters_drop_only_when_they_ask_to) {
  // Sub-parameter bytes: bit 7 = drop when unknown, bits 4-6 the size code
  // (2: two value bytes; 7: no meaning), then the 12-bit type (0x0FF is
  // unknown, 0x02E the redelivery count).
  struct {
    // Size code 7 gives no length to step over, so the decision goes to the outer parameter: 0x1F
    // has its top bits clear and keeps the message, 0x5F has 01 and drops it. In the third case
    // the parser steps over four bytes to reach 30 2E, whose size code 3 means four value bytes; 2
    // + 4 + 6 = 12 = 0x0C.
    const char *what;
    Bytes param;
    bool delivered;
  } cases[] = {
      {"unknown, bit 7 clear", hex("1F 06 20 FF 00 01"), true},
      {"unknown, bit 7 set", hex("1F 06 A0 FF 00 01"), false},
      {"known after an unknown to keep", hex("1F 0C 20 FF 00 01 30 2E 00 00 00 04"), true},
      {"size code 7, outer parameter ignores", hex("1F 04 70 FF"), true},
      {"size code 7, outer parameter drops", hex("5F 04 70 FF"), false},
  };
  for (auto &c : cases) {
    startParser();
    session_.stats = _mqClient_dmfStats_t();
    Bytes m = withParams(cat({hex("98 04"), text("u", true), c.param}), "pay");
    ASSERT_EQ(feed(cat({m, plainMsg()})), 0) << c.what;
    ASSERT_EQ(seen_.size(), c.delivered ? 2u : 1u) << c.what;
    // The front record tells which message came first: "u" if the one under test was delivered,
    // "t" if only its successor was.
    EXPECT_EQ(seen_.front().topic, c.delivered ? "u" : "t") << c.what;
    EXPECT_EQ(session_.stats.rxDiscarded, c.delivered ? 0u : 1u) << c.what;
  }
}

TEST_F(dmfParse, priority_takes_the_first_of_its_value_bytes) {
  // Starts at a value the message does not carry, so a callback that did not run cannot pass for a
  // result. Length 4 leaves two value bytes, 7 and 9, and the first is taken.
  int32_t priority = -2;
  inspect_ = [&](_mqClient_dmfParser_t *p) { priority = p->rxMsg_p->priority; };
  ASSERT_EQ(feed(withParams(cat({hex("98 04"), text("u", true), hex("03 04 07 09")}), "x")), 0);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(priority, 7);
}

TEST_F(dmfParse, parameter_errors_skip_only_their_message) {
  struct {
    // Sizes in the texts exclude type and length bytes: 98 03 00 has length 3 and so a value of 1.
    // A length byte of 0 announces a four-byte length, here 64 in a header of only 12 + 6 = 18. In
    // the contents summary the low half of an element's first byte is its whole length, so 0x26
    // claims six bytes; 22 09 asks for nine attachment bytes where the payload has three.
    const char *what;
    Bytes params;
    std::string error;
  } cases[] = {
      {"length byte 1", hex("98 01"),
       "ClientdataParser: Bad DMF option size of 1 for option 24 from socket on session "
       "'(c1,s1)_vpn', desc"},
      {"topic too short", hex("98 03 00"),
       "ClientdataParser: Bad topic name size of 1, msg size (without header) is 3, on session "
       "'(c1,s1)_vpn', desc"},
      {"deliver mode of 2 bytes", hex("90 04 01 01"),
       "ClientdataParser: Bad Deliver Mode parameter size of 2, msg size (without header) is 3, "
       "on session '(c1,s1)_vpn', desc"},
      {"response of 3 bytes", hex("08 05 00 00 01"),
       "ClientdataParser: Bad response size of 3, msg size (without header) is 3, on session "
       "'(c1,s1)_vpn', desc"},
      {"topic offset of 1 byte", hex("25 00"),
       "ClientdataParser: Bad topic offset option length of 1, msg size (without header) is 3, "
       "on session '(c1,s1)_vpn', desc"},
      {"attachment beyond payload", hex("96 04 22 09"),
       "ClientdataParser: Binary size of 9 exceeds available msg payload, msg size is 3, on "
       "session '(c1,s1)_vpn', desc"},
      {"contents element of size 6", hex("96 08 26 00 00 00 00 03"),
       "ClientdataParser: Bad contents summary element length of 6, msg size (without header) "
       "is 3, on session '(c1,s1)_vpn', desc"},
      {"extended length past the header", hex("98 00 00 00 00 40"),
       "ClientdataParser: Bad DMF extended option size of 64 for option 24, header size of 18, "
       "on session '(c1,s1)_vpn', desc"},
      {"redelivery count of 2 bytes", hex("1F 06 20 2E 00 01"),
       "ClientdataParser: Bad size 2 for extended type parameter redelivery count, on session "
       "'(c1,s1)_vpn', desc"},
      {"priority without a value", hex("03 02"),
       "ClientdataParser: Bad Priority parameter size of 0, msg size (without header) is 3, on "
       "session '(c1,s1)_vpn', desc"},
  };
  for (auto &c : cases) {
    startParser();
    Bytes bad = withParams(c.params, "abc");
    ASSERT_EQ(feed(cat({bad, plainMsg()})), 0) << c.what;
    // The only record is the message after the bad one: parsing resumes at the next message
    // boundary, which is known from the framing header. The error stays readable although a good
    // message followed it.
    ASSERT_EQ(seen_.size(), 1u) << c.what;
    EXPECT_EQ(seen_[0].attachment, "12345") << c.what;
    EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PROTOCOL_ERROR) << c.what;
    EXPECT_EQ(lastError(), c.error) << c.what;
  }
}

TEST_F(dmfParse, parameters_running_past_the_header_end_are_a_format_error) {
  // A topic parameter claiming 10 bytes where the header has 6 left.
  Bytes bad = withParams(cat({hex("98 0A"), text("abc", true)}), "p");
  ASSERT_EQ(feed(cat({bad, plainMsg()})), 0);
  ASSERT_EQ(seen_.size(), 1u);
  std::string e = lastError();
  // The two numbers in parentheses are not fixed by the test, so the text is matched by its
  // beginning and its end.
  EXPECT_EQ(e.rfind("ClientdataParser: Bad DMF header format, (cur/start) = (", 0), 0u) << e;
  EXPECT_NE(e.find(") size of 18 from socket on session '(c1,s1)_vpn', desc"), std::string::npos)
      << e;
}

TEST_F(dmfParse, framing_errors_fail_the_connection) {
  struct {
    // Unlike parameter errors these leave no trustworthy position for the next message, so the
    // feed itself returns -1. The lengths must satisfy 12 <= header <= message: the second case
    // breaks the left part with 8, the third the right part with 16 over 12.
    const char *what;
    Bytes data;
    const char *fmt;  // %d/%d: the read-more-than-one diagnostics
  } cases[] = {
      {"version 4", hex("04 0D 00 01 00 00 00 0C 00 00 00 0C"),
       "ClientdataParser: Bad DMF version of 4 when last/everReadMoreThanOne=%d/%din session "
       "state 'IDLE': desc"},
      {"header shorter than fixed", hex("03 0D 00 01 00 00 00 08 00 00 00 0C"),
       "ClientdataParser: Bad DMF header size of 8 when last/everReadMoreThanOne=%d/%d of "
       "session '(c1,s1)_vpn', desc"},
      {"message shorter than header", hex("03 0D 00 01 00 00 00 10 00 00 00 0C"),
       "ClientdataParser: Bad DMF message size of 12, header size is 16 when "
       "last/everReadMoreThanOne=%d/%d of session '(c1,s1)_vpn', desc"},
  };
  for (auto &c : cases) {
    startParser();
    EXPECT_EQ(feed(c.data), -1) << c.what;
    EXPECT_TRUE(seen_.empty()) << c.what;
    EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PROTOCOL_ERROR) << c.what;
    // The expected text is completed with the diagnostics now, after the failure, because their
    // values depend on how the reads went.
    EXPECT_EQ(lastError(), diag(c.fmt)) << c.what;
  }
}

TEST_F(dmfParse, a_bad_next_version_fails_before_delivering) {
  // Both pieces arrive in one read, so the byte 05 after the 21-byte message is already in the
  // buffer when that message is complete. The good message is then withheld as well.
  Bytes stream = cat({plainMsg(), hex("05 00 00 00")});
  EXPECT_EQ(feed(stream), -1);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(lastError(), "ClientdataParser: Bad DMF version of 5 in next msg of session "
                         "'(c1,s1)_vpn', desc");
}

TEST_F(dmfParse, a_message_above_the_configured_limit_is_refused) {
  // Set after the parser was started and still effective, so the limit is taken from the session
  // while parsing.
  session_.props.maxMessageSize = 128;
  // The header for topic "t" is 16 bytes, so 112 payload bytes make exactly 128, which is
  // accepted; one byte more is refused. The limit is inclusive and covers header and payload
  // together.
  Bytes ok = plainMsg("t", std::string(128 - 16, 'a').c_str());
  ASSERT_EQ(ok.size(), 128u);
  Bytes big = plainMsg("t", std::string(129 - 16, 'a').c_str());
  ASSERT_EQ(feed(ok), 0);
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(feed(big), -1);
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_MESSAGE_TOO_LARGE);
  EXPECT_EQ(lastError(), "ClientdataParser: DMF message size of 129 exceeds configured limit of "
                         "128 for session '(c1,s1)_vpn', desc");
  // The refusal is also sent to the router: 12 fixed bytes + a response parameter of 2 + 4 + 21 =
  // 27 (0x1B) give 39 = 0x27, with code 0x190 = 400.
  EXPECT_EQ(dump(sentBack_),
            dump(cat({hex("03 8D 00 01 00 00 00 27 00 00 00 27 08 1B 00 00 01 90"),
                      text("Document Is Too Large")})));
}

TEST_F(dmfParse, a_huge_announced_length_fails_without_allocating_it) {
  // No configured limit and no router maximum yet: the default ceiling.
  Bytes huge = hex("03 0D 00 01 00 00 00 0C FF FF FF F0");
  // 0xFFFFFFF0 is compared as unsigned and so exceeds the ceiling of 68157440 (65 * 1024 * 1024),
  // but the error text prints it as signed, hence -16.
  EXPECT_EQ(feed(huge), -1);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_MESSAGE_TOO_LARGE);
  EXPECT_EQ(lastError(), "ClientdataParser: DMF message size of -16 exceeds configured limit of "
                         "68157440 for session '(c1,s1)_vpn', desc");
  // No block of the largest class is in use, which shows that the length is judged before memory
  // is taken for it.
  EXPECT_EQ(_mqClient_msgPoolInfo_g.blocksInUse[_MQCLIENT_DB_CLASS_HUGE].load(), 0);
  // After login the router's advertised maximum sets the ceiling.
  startParser();
  session_.maxDirectMsgSize = 1000;
  // The ceiling is the advertised size plus a margin of 0x100000 bytes: 1000 + 1048576 = 1049576.
  EXPECT_EQ(_mqClient_dmf_rxMessageLimit(&session_), 1000u + 0x100000u);
}

TEST_F(dmfParse, a_failing_callback_fails_the_parse) {
  callbackResult_ = -1;
  // The second message is complete in the same data but is not delivered once the callback has
  // failed.
  EXPECT_EQ(feed(cat({plainMsg(), plainMsg()})), -1);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(dmfParse, assured_delivery_control_payloads) {
  // Version 3 control header, type 4 (bind answer): flow id 7, window 9,
  // last acknowledged 0x22, flow name "f".
  Bytes ctl = cat({hex("03 04"), be32(6 + 6 + 3 + 10 + 4), hex("86 06 00 00 00 07"),
                   hex("83 03 09"), hex("82 0A 00 00 00 00 00 00 00 22"), hex("0A 04"),
                   text("f", true)});
  Bytes m = cat({hex("03 09 00 01"), be32(12), be32(12 + (uint32_t)ctl.size()), ctl});
  // Set lower than the message's version, to show that the session takes over the version the
  // router used.
  session_.adCtrlVersion = 2;
  inspect_ = [](_mqClient_dmfParser_t *p) {
    EXPECT_EQ(p->adMsgType, 4u);
    EXPECT_EQ(p->flowId, 7u);
    EXPECT_EQ(p->windowSize, 9u);
    EXPECT_EQ(p->lastMsgIdAcked, 0x22u);
    EXPECT_STREQ(p->flowName, "f");
    EXPECT_EQ(p->rxFlags & 0x1C0u, 0x1C0u);
  };
  ASSERT_EQ(feed(m), 0);
  // The checks inside the hook would pass unnoticed if the hook did not run; this count proves
  // that it did.
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(session_.adCtrlVersion, 3);
  inspect_ = nullptr;
  // Version 5 fails the channel.
  Bytes bad = cat({hex("03 09 00 01"), be32(12), be32(18), hex("05 04 00 00 00 06")});
  // The control length 6 is consistent with the message's 12 + 6 = 18, so the version is the only
  // thing to object to.
  startParser();
  EXPECT_EQ(feed(bad), -1);
  EXPECT_EQ(lastError(), "ClientdataParser: Unsupported AdCtl protcol version of 5header size of "
                         "6, from socket on session '(c1,s1)_vpn', desc");
}

// A transaction answer that names no transacted session state reads as
// naming none, whatever the answer before it named.
TEST_F(dmfParse, a_transacted_session_state_is_the_message_s_that_carries_it) {
  // Six control header bytes, then three-byte parameters: 6 + 3 + 3 = 12 with the state, 6 + 3 = 9
  // without. The last one, 1B 03 01, carries the state 1.
  Bytes committed = hex("03 0B 00 00 00 0C 17 03 00 1B 03 01");
  Bytes none = hex("03 0B 00 00 00 09 17 03 00");
  auto answer = [](const Bytes &ctl) {
    return cat({hex("03 89 00 01"), be32(12), be32(12 + (uint32_t)ctl.size()), ctl});
  };
  std::vector<int> states;
  inspect_ = [&](_mqClient_dmfParser_t *p) { states.push_back(p->transactedSessionState); };
  // Both answers go through one parser in one feed; a state left standing would read as {1, 1}.
  ASSERT_EQ(feed(cat({answer(committed), answer(none)})), 0);
  inspect_ = nullptr;
  EXPECT_EQ(states, (std::vector<int>{1, 0}));
}

// ---- login responses ----

Bytes ccParam(uint8_t type, const Bytes &v) {
  // The length counts the type byte and the four length bytes as well: "r1" with its terminator is
  // 3 + 5 = 8.
  return cat({Bytes{type}, be32((uint32_t)v.size() + 5), v});
}
Bytes loginResponse(uint8_t msgType, const Bytes &params) {
  // The control length includes its own six bytes. The response parameter in the header is 2 + 4 +
  // 2 = 8 bytes with code 0xC8 = 200 and text "OK", which makes the header 20.
  Bytes payload = cat({Bytes{0x81, msgType}, be32(6 + (uint32_t)params.size()), params});
  Bytes hdr = hex("08 08 00 00 00 C8 4F 4B");
  return cat({hex("03 0C 00 01"), be32(20), be32(20 + (uint32_t)payload.size()), hdr, payload});
}

TEST_F(dmfParse, login_response_sets_capabilities_and_names) {
  Bytes params = cat({ccParam(2, text("router platform", true)), ccParam(9, hex("02 40")),
                      ccParam(12, text("r1", true)), ccParam(6, text("vpnX", true)),
                      ccParam(8, text("#P2P/v:r1/abc", true))});
  // Both are set beforehand and must be 0 afterwards: the login answer replaces the whole picture,
  // so a capability it does not report is cleared rather than kept.
  session_.capabilities[_MQCLIENT_CAP_JNDI] = 1;
  session_.capabilities[_MQCLIENT_CAP_PUB_GUARANTEED] = 1;
  // The answer carries no parameter 10, the virtual router name; in that case the peer address
  // takes its place.
  session_.host.peerAddress = "10.0.0.1:55555";
  // The session's own name formatter, as the session gives it.
  session_.hooks.formatName = [](_mqClient_dmfSession_t *s, const char *vpn) { s->name = std::string("(c1,s1)_") + vpn; };
  // Neither success nor failure, so a hook that did not run is noticed. The hook does not pass its
  // result on, so feed() returns 0 even when decoding the answer fails.
  int rc = 99;
  inspect_ = [&](_mqClient_dmfParser_t *p) {
    rc = _mqClient_dmf_parseClientCtlResponse(&session_, p, false);
  };
  // Must exist before the feed, because the line is logged while the answer is decoded. The
  // expected text already names vpnX, so the session is renamed before it logs.
  LogCapture log(MQCLIENT_LOG_INFO);
  ASSERT_EQ(feed(loginResponse(0, params)), 0);
  EXPECT_EQ(rc, 0) << lastError();
  // What the router reported names the session by the VPN it put it in.
  EXPECT_EQ(log.count("Information reported by peer for session '(c1,s1)_vpnX': version = 'version not specified'; "
                      "date = 'date not specified'; platform = 'router platform'; vpn name = 'vpnX'; P2P topic = "
                      "'#P2P/v:r1/abc'; IPC peer = 0; IPC source routing peer = 0"),
            1)
      << log.text();
  EXPECT_EQ(session_.capabilities[_MQCLIENT_CAP_COMPRESSION], 1);
  EXPECT_EQ(session_.capabilities[_MQCLIENT_CAP_JNDI], 0);
  EXPECT_EQ(session_.capabilities[_MQCLIENT_CAP_PUB_GUARANTEED], 0);
  EXPECT_EQ(session_.capabilities[_MQCLIENT_CAP_DMF_V3_HEADER], 1);
  EXPECT_EQ(session_.routerName, "r1");
  EXPECT_EQ(session_.vpnNameInUse, "vpnX");
  EXPECT_EQ(session_.p2pTopic, "#P2P/v:r1/abc");
  EXPECT_EQ(session_.virtualRouterName, "10.0.0.1:55555");
  // The answer carries no parameter 19, the version range, and the session ends up with version 2.
  EXPECT_EQ(session_.adCtrlVersion, 2);
}

TEST_F(dmfParse, login_response_variants) {
  // In the second case 67 letters and the terminator give the reported size 68. The third uses
  // message type 1, where the router name in parameter 12 is passed over while the virtual router
  // name in parameter 10 is still taken.
  struct Case {
    const char *what;
    uint8_t msgType;
    Bytes params;
    int rc;
    const char *error;
  } cases[] = {
      {"highest ad version 7 is capped at 4", 0, ccParam(19, hex("00 04 00 00 00 07 01 07")), 0,
       nullptr},
      {"virtual router name of 67", 0, ccParam(10, text(std::string(67, 'v'), true)), -1,
       "Client control response message of type 0 has bad format at parameter 10, "
       "paramSize='68' for session '(c1,s1)_vpn', desc"},
      {"update changes only names", 1, cat({ccParam(12, text("ignored", true)),
                                           ccParam(10, text("vr2", true))}),
       0, nullptr},
  };
  for (auto &c : cases) {
    startParser();
    session_.routerName = "before";
    int rc = 99;
    inspect_ = [&](_mqClient_dmfParser_t *p) {
      rc = _mqClient_dmf_parseClientCtlResponse(&session_, p, false);
    };
    ASSERT_EQ(feed(loginResponse(c.msgType, c.params)), 0) << c.what;
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.error) {
      EXPECT_EQ(lastError(), c.error) << c.what;
    }
  }
  // Both names are checked after the loop and so reflect its last case, the update.
  EXPECT_EQ(session_.routerName, "before");
  EXPECT_EQ(session_.virtualRouterName, "vr2");
  startParser();
  // Replaces the loop's hook, which refers to an rc that no longer exists. The version case is run
  // again because the loop compares only return code and error; the offered 7 must end as 4.
  inspect_ = [&](_mqClient_dmfParser_t *p) {
    _mqClient_dmf_parseClientCtlResponse(&session_, p, false);
  };
  ASSERT_EQ(feed(loginResponse(0, ccParam(19, hex("00 04 00 00 00 07 01 07")))), 0);
  EXPECT_EQ(session_.adCtrlVersion, 4);
}

TEST_F(dmfParse, smp_answers_are_described_for_logs) {
  char topic[64], textOut[256];
  uint32_t flags;
  int add;
  // Its length of 7 is consistent, but only one byte is left after the flags, so the description
  // falls back to the response alone.
  char small[7] = {(char)0x80, 0, 0, 0, 7, 4, 0};
  _mqClient_dmf_describeSmpMsg(400, "Nope", small, sizeof small, topic, &flags, &add, textOut,
                               sizeof textOut);
  EXPECT_STREQ(textOut, "Response code: '400'; Response string = 'Nope'; ");
  // The low bits of 0x89 give the type 9 named in the text; no other detail is described for it.
  Bytes unknown = hex("89 00 00 00 08 04 61 00");
  _mqClient_dmf_describeSmpMsg(400, "Nope", (char *)unknown.data(), (uint32_t)unknown.size(),
                               topic, &flags, &add, textOut, sizeof textOut);
  EXPECT_STREQ(textOut, "Unknown SMP message type 9");
  // 1 + 4 + 1 flags byte + 4 for the topic with its terminator = 10 = 0x0A. The flags byte 0x14
  // comes back as 4, without the 0x10 bit, while the text shows the byte whole and in hex.
  Bytes sub = cat({hex("80 00 00 00 0A 14"), text("a/b", true)});
  _mqClient_dmf_describeSmpMsg(400, "Subscription Parse Error", (char *)sub.data(),
                               (uint32_t)sub.size(), topic, &flags, &add, textOut, sizeof textOut);
  EXPECT_STREQ(topic, "a/b");
  EXPECT_EQ(flags, 4u);
  EXPECT_EQ(add, 1);
  EXPECT_STREQ(textOut, "Subscription Parse Error - Topic 'a/b' Subscribe: Response code: '400'; "
                        "Flags: '14'; ");
}

}  // namespace
