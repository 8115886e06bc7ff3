// The receive tap's view of a parsed message: messages built with the
// message calls, encoded as the send path writes them and parsed back; the
// view must carry what the message accessors would report (topic,
// attachment, a user property, the reply and reply-to marks, a reply's
// correlation id) without a
// handle or a map of its own.
#include <functional>
#include <utility>
#include <vector>

#include "dmfTestUtil.h"
#include "mqClientSession.h"

namespace {

// Builds messages with the client calls, encodes them to wire bytes, parses those bytes back and
// checks the view each parsed message gives. A test passes its message through encoded and then
// parse, which stores the test's check in look_; the parser calls onMsg, which takes the view and
// runs that check. Since parser_ and started_ are shared across a test's rows, a table test cleans
// the parser up after each row before parse initialises it again. The closing check on calls_
// matters because expectations inside a callback that never ran would fail nothing.
struct Built {
  const char *what;
  std::function<void(mqClient_opaqueMsg)> add;  // after destination and attachment
  uint32_t flags;
  const char *ct;    // expected "ct", or nullptr when absent
  const char *corr;  // expected correlation id, or nullptr when the view has none
};

class rxView : public dmfTest {
 protected:
  // parser_ has no initialiser, so it is cleaned up only when parse got past its initialisation.
  // The table tests clean up themselves and clear started_, which keeps this from doing it a
  // second time.
  void TearDown() override {
    if (started_) _mqClient_cleanUpParse(&parser_);
    dmfTest::TearDown();
  }

  // The bytes a message of `topic` and `payload`, changed by `add`, goes
  // out as.
  Bytes encoded(const char *topic, const std::string &payload,
                const std::function<void(mqClient_opaqueMsg)> &add) {
    mqClient_opaqueMsg h = nullptr;
    EXPECT_EQ(mqClient_msg_alloc(&h), MQCLIENT_OK);
    mqClient_destination_t d = {MQCLIENT_TOPIC_DESTINATION, topic};
    EXPECT_EQ(mqClient_msg_setDestination(h, &d, sizeof d), MQCLIENT_OK);
    EXPECT_EQ(mqClient_msg_setBinaryAttachment(h, payload.data(), (uint32_t)payload.size()),
              MQCLIENT_OK);
    // Runs after the destination is set, so add can replace it, as the queue test does with "t/1".
    // A row with nullptr gives an empty function, which must not be called.
    if (add) add(h);
    mqClient_msg_t *m = _mqClient_msg_lookup(h);
    _mqClient_msgSendProps_t props = {};
    EXPECT_EQ(_mqClient_msg_prepareForSend(m, &props, 1000, nullptr), MQCLIENT_OK);
    char hdr[_MQCLIENT_DMF_MAX_ENCODED_HEADER];
    char *cursor = hdr;
    _mqClient_ioVector_t vec[8];
    uint32_t vi = 0;
    uint64_t total = 0;
    EXPECT_EQ(_mqClient_dmf_encodeDirectMsgHeader(&session_, m->parts, 12, m->msgFlags, m, vec, &vi,
                                                  &cursor, &total),
              0);
    Bytes out;
    // The vectors hold only pointers and lengths, so the pieces are joined in order into out while
    // hdr and the message still exist; the message is freed only after this copy.
    for (uint32_t i = 0; i < vi; i++)
      out.insert(out.end(), (const uint8_t *)vec[i].base_p,
                 (const uint8_t *)vec[i].base_p + vec[i].len);
    mqClient_msg_free(&h);
    return out;
  }

  // Parses `bytes` and runs `look` on each message's view, inside the
  // parser's callback (where the view is valid).
  void parse(const Bytes &bytes, std::function<void(bool, const mqClient_rxView_t &)> look) {
    // Stored before any reading, because onMsg fires from inside the read calls below.
    look_ = std::move(look);
    ASSERT_EQ(_mqClient_dmf_initParser(&parser_, &session_, &rxView::onMsg, 1, 3, "ClientdataParser"),
              0);
    started_ = true;
    struct Src {
      const Bytes *data;
      size_t pos;
    } src{&bytes, 0};
    // Captures nothing so that it can be passed as a plain function; its position travels through
    // t instead. len carries the room in buf on the way in and the bytes delivered on the way out:
    // with 10 bytes left and room for 4, it copies 4 and moves pos on by 4.
    auto reader = [](void *t, char *buf, uint32_t *len) -> int {
      Src *s = (Src *)t;
      size_t n = s->data->size() - s->pos;
      if (n > *len) n = *len;
      memcpy(buf, s->data->data() + s->pos, n);
      s->pos += n;
      *len = (uint32_t)n;
      return 0;
    };
    // One call need not take all the bytes, so it repeats until the reader has handed out the last
    // one. The first argument comes back to onMsg as channel.
    while (src.pos < bytes.size())
      ASSERT_EQ(_mqClient_dmf_readAndParseFrom(this, &parser_, reader, &src, "test"), 0);
  }

  static int onMsg(void *channel, _mqClient_dmfParser_t *p) {
    auto *self = (rxView *)channel;
    mqClient_rxView_t v{};
    bool ok = _mqClient_msg_rxView(p->rxMsg_p, &v);
    self->look_(ok, v);
    // Counted even when a fatal assertion ended look_ early, since that returns only from the
    // check itself. The count therefore tells how many messages were delivered, not how many
    // passed.
    self->calls_++;
    return 0;
  }

  _mqClient_dmfParser_t parser_;
  bool started_ = false;
  int calls_ = 0;
  std::function<void(bool, const mqClient_rxView_t &)> look_;
};

// The container call takes the value before the name, so the first field is "other" with the value
// "bench". It goes in ahead of the requested property, so a lookup has to get past a field that
// does not match.
void addProp(mqClient_opaqueMsg h, const char *name, const char *value) {
  mqClient_opaqueContainer props = nullptr;
  ASSERT_EQ(mqClient_msg_createUserPropertyMap(h, &props, 64), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(props, "bench", "other"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(props, value, name), MQCLIENT_OK);
}

TEST_F(rxView, carries_what_the_accessors_would_report) {
  const Built cases[] = {
      {"topic and attachment only", nullptr, 0, nullptr, nullptr},
      {"a user property behind another", [](mqClient_opaqueMsg h) { addProp(h, "ct", "msgpack"); },
       0, "msgpack", nullptr},
      {"a correlation id and the property",
       [](mqClient_opaqueMsg h) {
         ASSERT_EQ(mqClient_msg_setCorrelationId(h, "c7"), MQCLIENT_OK);
         addProp(h, "ct", "json");
       },
       0, "json", nullptr},  // no reply: its id is not looked for
      {"a reply", [](mqClient_opaqueMsg h) { ASSERT_EQ(mqClient_msg_setAsReplyMsg(h, 1), MQCLIENT_OK); },
       MQCLIENT_RXVIEW_FLAG_REPLY, nullptr, nullptr},
      {"a reply with its correlation id behind a reply-to",
       [](mqClient_opaqueMsg h) {
         mqClient_destination_t rt = {MQCLIENT_TOPIC_DESTINATION, "#P2P/peer/_"};
         ASSERT_EQ(mqClient_msg_setReplyTo(h, &rt, sizeof rt), MQCLIENT_OK);
         ASSERT_EQ(mqClient_msg_setCorrelationId(h, "c12345"), MQCLIENT_OK);
         ASSERT_EQ(mqClient_msg_setAsReplyMsg(h, 1), MQCLIENT_OK);
         addProp(h, "ct", "msgpack");
       },
       MQCLIENT_RXVIEW_FLAG_REPLY | MQCLIENT_RXVIEW_FLAG_REPLY_TO, "msgpack", "c12345"},
      {"a reply with its correlation id and no reply-to",
       [](mqClient_opaqueMsg h) {
         ASSERT_EQ(mqClient_msg_setCorrelationId(h, "c9"), MQCLIENT_OK);
         ASSERT_EQ(mqClient_msg_setAsReplyMsg(h, 1), MQCLIENT_OK);
       },
       MQCLIENT_RXVIEW_FLAG_REPLY, nullptr, "c9"},
      {"a reply with its correlation id ahead of a reply-to",
       [](mqClient_opaqueMsg h) {
         // The setters run in the opposite order to the earlier row with a reply-to; the view must
         // find the id either way.
         ASSERT_EQ(mqClient_msg_setCorrelationId(h, "c10"), MQCLIENT_OK);
         mqClient_destination_t rt = {MQCLIENT_TOPIC_DESTINATION, "#P2P/peer/_"};
         ASSERT_EQ(mqClient_msg_setReplyTo(h, &rt, sizeof rt), MQCLIENT_OK);
         ASSERT_EQ(mqClient_msg_setAsReplyMsg(h, 1), MQCLIENT_OK);
       },
       MQCLIENT_RXVIEW_FLAG_REPLY | MQCLIENT_RXVIEW_FLAG_REPLY_TO, nullptr, "c10"},
      {"a reply-to",
       [](mqClient_opaqueMsg h) {
         mqClient_destination_t rt = {MQCLIENT_TOPIC_DESTINATION, "#P2P/peer/_"};
         ASSERT_EQ(mqClient_msg_setReplyTo(h, &rt, sizeof rt), MQCLIENT_OK);
         addProp(h, "ct", "msgpack");
       },
       MQCLIENT_RXVIEW_FLAG_REPLY_TO, "msgpack", nullptr},
  };
  for (const Built &c : cases) {
    SCOPED_TRACE(c.what);
    parse(encoded("TIC/v1/STK/x/TSE/2330", "payload", c.add), [&](bool ok, const mqClient_rxView_t &v) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(std::string(v.topic_p, v.topicLen), "TIC/v1/STK/x/TSE/2330");
      EXPECT_EQ(std::string(v.attachment_p, v.attachmentLen), "payload");
      EXPECT_EQ(v.flags, c.flags);
      if (c.corr) {
        // Fatal, so that no string is built from a null pointer below.
        ASSERT_NE(v.correlationId_p, nullptr);
        EXPECT_EQ(std::string(v.correlationId_p, v.correlationIdLen), c.corr);
        // The id must also be usable as a C string: for "c9" the length is 2 and index 2 holds the
        // terminator, which the length leaves out.
        EXPECT_EQ(v.correlationId_p[v.correlationIdLen], '\0');
      } else {
        EXPECT_EQ(v.correlationId_p, nullptr);
        EXPECT_EQ(v.correlationIdLen, 0u);
      }
      const char *ct = nullptr;
      uint32_t n = 0;
      mqClient_returnCode_t rc = mqClient_rxView_getUserPropString(&v, "ct", &ct, &n);
      if (c.ct) {
        ASSERT_EQ(rc, MQCLIENT_OK) << lastError();
        EXPECT_EQ(std::string(ct, n), c.ct);
      } else {
        EXPECT_EQ(rc, MQCLIENT_NOT_FOUND);
      }
    });
    _mqClient_cleanUpParse(&parser_);
    started_ = false;
  }
  // Eight rows of one message each; the fixture object lasts for the whole test, so the count adds
  // up across rows.
  EXPECT_EQ(calls_, 8);
}

TEST_F(rxView, a_property_that_is_not_a_string_or_absent_is_told_apart) {
  auto add = [](mqClient_opaqueMsg h) {
    mqClient_opaqueContainer props = nullptr;
    ASSERT_EQ(mqClient_msg_createUserPropertyMap(h, &props, 64), MQCLIENT_OK);
    // Value first, then name: an integer 5 stored under "ct".
    ASSERT_EQ(mqClient_container_addInt32(props, 5, "ct"), MQCLIENT_OK);
  };
  parse(encoded("t/1", "p", add), [](bool ok, const mqClient_rxView_t &v) {
    ASSERT_TRUE(ok);
    const char *value = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mqClient_rxView_getUserPropString(&v, "ct", &value, &n), MQCLIENT_FAIL);
    // Read before the next lookups, which may set an error text of their own.
    EXPECT_EQ(lastError(), "Field Type Signed Int (32 bit) could not be converted to string");
    EXPECT_EQ(mqClient_rxView_getUserPropString(&v, "cx", &value, &n), MQCLIENT_NOT_FOUND);
    // An empty name is an error, not a property that happens to be missing.
    EXPECT_EQ(mqClient_rxView_getUserPropString(&v, "", &value, &n), MQCLIENT_FAIL);
  });
  EXPECT_EQ(calls_, 1);
}

// The first field of the map is read in one pass, any other by the walk:
// both must find the first field of exactly the name asked for.
TEST_F(rxView, a_property_is_the_first_field_of_its_exact_name) {
  struct Case {
    const char *what;
    // A vector of pairs keeps the order of the fields and allows the same name twice, which the
    // "twice" row needs.
    std::vector<std::pair<const char *, const char *>> props;  // name, value, in map order
    const char *name;
    mqClient_returnCode_t rc;
    const char *value;
  };
  const Case cases[] = {
      {"the only property", {{"ct", "msgpack"}}, "ct", MQCLIENT_OK, "msgpack"},
      {"an empty string", {{"ct", ""}}, "ct", MQCLIENT_OK, ""},
      {"behind a longer name", {{"ctx", "a"}, {"ct", "b"}}, "ct", MQCLIENT_OK, "b"},
      {"behind a shorter name", {{"c", "a"}, {"ct", "b"}}, "ct", MQCLIENT_OK, "b"},
      {"twice: the first", {{"ct", "a"}, {"ct", "b"}}, "ct", MQCLIENT_OK, "a"},
      {"a longer name only", {{"ct", "a"}}, "c", MQCLIENT_NOT_FOUND, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Adds the fields directly, as addProp would put "other" first and the first-field path would
    // never see a match.
    auto add = [&](mqClient_opaqueMsg h) {
      mqClient_opaqueContainer props = nullptr;
      ASSERT_EQ(mqClient_msg_createUserPropertyMap(h, &props, 64), MQCLIENT_OK);
      for (auto [name, value] : c.props)
        ASSERT_EQ(mqClient_container_addString(props, value, name), MQCLIENT_OK);
    };
    parse(encoded("t/1", "p", add), [&](bool ok, const mqClient_rxView_t &v) {
      ASSERT_TRUE(ok);
      const char *value = nullptr;
      uint32_t n = 0;
      ASSERT_EQ(mqClient_rxView_getUserPropString(&v, c.name, &value, &n), c.rc) << lastError();
      // Only the not-found row has a null value. The empty-string row still gets here and requires
      // a length of 0.
      if (c.value) {
        EXPECT_EQ(std::string(value, n), c.value);
      }
    });
    _mqClient_cleanUpParse(&parser_);
    started_ = false;
  }
  EXPECT_EQ(calls_, 6);
}

// A queue travels as a topic with the queue prefix: the view shows the
// topic as it came, where the accessor reports a queue of the bare name.
TEST_F(rxView, a_queue_message_shows_its_wire_topic) {
  // Replaces the topic "t/1" that encoded set first, so only the queue destination is left to be
  // encoded.
  auto queue = [](mqClient_opaqueMsg h) {
    mqClient_destination_t q = {MQCLIENT_QUEUE_DESTINATION, "q1"};
    ASSERT_EQ(mqClient_msg_setDestination(h, &q, sizeof q), MQCLIENT_OK);
  };
  parse(encoded("t/1", "p", queue), [](bool ok, const mqClient_rxView_t &v) {
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(v.topic_p, v.topicLen), "#P2P/QUE/q1");
  });
  EXPECT_EQ(calls_, 1);
}

}  // namespace
