// The stream router on the reading thread: views of received messages into
// per-kind batches that reach their channel at the end of the read, the
// legacy road for what is not a MessagePack stream message, a full channel
// keeping its newest, a refused payload's capped line, records left for
// their consumer to index and refuse, and the end of the
// dispatch when a channel has nobody left to read it.
#include "velvona/core/streamRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coreTestUtil.h"
#include "streamPayload.h"
#include "velvona/core/dispatch.h"

namespace velvona {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An encoded user-property map of string fields, as the binary metadata
// carries it: 0x2B and its length, then name and value string fields.
std::string props_map(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string body;
  auto str = [&](const std::string &s) {
    body.push_back('\x1c');
    body.push_back(static_cast<char>(s.size() + 3));  // type, length, text, NUL
    body += s;
    body.push_back('\0');
  };
  for (const auto &[name, value] : fields) {
    str(name);
    str(value);
  }
  std::string out = "\x2b";
  const std::uint32_t len = static_cast<std::uint32_t>(body.size() + 5);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  return out + body;
}

// One received message as the receive tap shows it.
struct Msg {
  std::string topic;
  Bytes payload;
  std::string props;  // encoded map, or empty for none
  mqClient_rxView_t view() const {
    mqClient_rxView_t v{};
    v.topic_p = topic.c_str();
    v.topicLen = static_cast<std::uint32_t>(topic.size());
    v.attachment_p = payload.empty() ? nullptr : reinterpret_cast<const char *>(payload.data());
    v.attachmentLen = static_cast<std::uint32_t>(payload.size());
    v.userProps_p = props.empty() ? nullptr : props.data();
    v.userPropsLen = static_cast<std::uint32_t>(props.size());
    return v;
  }
};

Msg tick(char mark, std::string topic = "TIC/v1/STK/*/OTC/2330") {
  return {std::move(topic), testing::stream_payload(stream::kinds::kTickStkV1, mark),
          props_map({{"ct", "msgpack"}})};
}

bool take(StreamRouter &r, const Msg &m) {
  const mqClient_rxView_t v = m.view();
  return r.take(bind::ReceivedView(v));
}

// The 'c' of the payload's texts tells the records apart.
std::string marks(const std::vector<stream::TickSTKv1Optimized> &recs) {
  std::string out;
  for (const auto &r : recs) out.push_back(static_cast<char>(r.payload()[4]));
  return out;
}

// A TickSTKv1 payload of `size` bytes that the index scan refuses: the
// header with the count 28, then a one-character text (5 bytes in all) or
// bytes of 'a' past the inline ones.
Msg refused_tick(std::size_t size) {
  Bytes p(size, 0x61);
  p[0] = 0xdc;
  p[1] = 0x00;
  p[2] = 0x1c;
  if (size == 5) p[3] = 0xa1, p[4] = 0x31;
  return {"TIC/v1/STK/*/TSE/1", std::move(p), props_map({{"ct", "msgpack"}})};
}

// Each record reads as the value road's record of its message does.
void expect_read_as_alone(const std::vector<stream::TickSTKv1Optimized> &got, const std::vector<Msg> &good) {
  ASSERT_EQ(got.size(), good.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto alone = stream::index_tick_stk_v1(good[i].payload, Exchange::OTC);
    ASSERT_EQ(alone.index(), 0u);
    EXPECT_EQ(got[i].offsets(), std::get<0>(alone).offsets()) << i;
    EXPECT_EQ(got[i].exchange(), Exchange::OTC) << i;
  }
}

TEST(StreamRouter, the_messages_of_a_read_reach_their_channel_together_at_its_end) {
  StreamChannels ch = StreamChannels::make(16);
  StreamRouter router(ch);
  // The exchange follows each message's topic, also when it changes
  // from one message to the next.
  EXPECT_TRUE(take(router, tick('a')));
  EXPECT_TRUE(take(router, tick('b', "TIC/v1/STK/*/TSE/2330")));
  EXPECT_TRUE(take(router, tick('c')));
  EXPECT_TRUE(take(router, {"QUO/v1/FOP/*/TFE/TXFA4",
                            testing::stream_payload(stream::kinds::kBidAskFopV1, 'z'),
                            props_map({{"x", "y"}, {"ct", "msgpack"}})}));
  EXPECT_EQ(ch.tick_stk_rx.len(), 0u);  // nothing before the read is over
  router.end_of_read();
  std::vector<stream::TickSTKv1Optimized> got;
  auto n = ch.tick_stk_rx.try_recv_batch(got, 1024);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // one batch, in arrival order
  EXPECT_EQ(marks(got), "abc");
  EXPECT_EQ(got[0].exchange(), Exchange::OTC);
  EXPECT_EQ(got[1].exchange(), Exchange::TSE);
  EXPECT_EQ(got[2].exchange(), Exchange::OTC);
  auto fop = ch.bidask_fop_rx.try_recv();
  ASSERT_TRUE(fop);
  EXPECT_EQ(fop->exchange(), Exchange::TAIFEX);
}

// The exchange kept for the last stock topic is kept for exactly that
// topic: two topics of one length that differ only in the exchange, near
// the start or the end of the topic, at lengths where the compare takes
// two, four or eight words and past the 64 bytes kept, alternate and each
// message keeps its own.
TEST(StreamRouter, the_exchange_kept_for_a_topic_is_kept_for_exactly_that_topic) {
  struct Case {
    std::size_t length;
    bool exchange_first;  // the exchange right after the kind, else at the end
  };
  const Case cases[] = {{16, true}, {17, false}, {24, true}, {32, false}, {33, true},
                        {47, false}, {64, true}, {64, false}, {65, true}, {90, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << (c.exchange_first ? " first" : " last"));
    // TIC/v1/STK/<filler>/<exchange>[/<code>]: the exchange is the fifth
    // piece, after a one-byte filler and before the code, or last.
    auto topic = [&](const std::string &exchange) {
      const std::size_t rest = c.length - std::string("TIC/v1/STK//").size() - exchange.size();
      if (!c.exchange_first) return "TIC/v1/STK/" + std::string(rest, 'x') + "/" + exchange;
      std::string t = "TIC/v1/STK/x/" + exchange;
      if (rest > 1) t += "/" + std::string(rest - 2, '2');
      return t;
    };
    const std::string otc = topic("OTC"), tse = topic("TSE");
    ASSERT_EQ(otc.size(), c.length);
    ASSERT_EQ(tse.size(), c.length);
    StreamChannels ch = StreamChannels::make(16);
    StreamRouter router(ch);
    for (const std::string *t : {&otc, &tse, &tse, &otc, &tse}) EXPECT_TRUE(take(router, tick('a', *t)));
    router.end_of_read();
    std::vector<stream::TickSTKv1Optimized> got;
    ASSERT_TRUE(ch.tick_stk_rx.try_recv_batch(got, 1024));
    ASSERT_EQ(got.size(), 5u);
    const Exchange want[] = {Exchange::OTC, Exchange::TSE, Exchange::TSE, Exchange::OTC, Exchange::TSE};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].exchange(), want[i]) << i;
  }
}

TEST(StreamRouter, what_is_no_messagepack_stream_message_is_told_apart) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make(16);
  StreamRouter router(ch);
  const Bytes payload = testing::stream_payload(stream::kinds::kTickStkV1);
  struct Case {
    Msg msg;
    bool taken;
  } cases[] = {
      {{"TIC/v1/STK/*/TSE/1", payload, props_map({{"ct", "json"}})}, false},  // the legacy road
      {{"TIC/v1/STK/*/TSE/1", payload, ""}, false},                          // no properties
      {{"I/TSE/001", payload, props_map({{"ct", "msgpack"}})}, true},        // no stream topic: dropped
      {{"TIC/v1/STK", payload, props_map({{"ct", "msgpack"}})}, true},       // the ten characters alone
      {{"TIC/v1/STK/*/TSE/1", {}, props_map({{"ct", "msgpack"}})}, true},   // no payload: a line
  };
  for (const Case &c : cases) EXPECT_EQ(take(router, c.msg), c.taken) << c.msg.topic;
  router.end_of_read();
  EXPECT_EQ(ch.tick_stk_rx.len(), 1u);  // the ten-character topic, with exchange TSE
  EXPECT_EQ(testing::events(cap),
            (std::vector<std::string>{
                "WARN velvona::api: dropped a message without payload on TIC/v1/STK/*/TSE/1"}));
}

TEST(StreamRouter, a_refused_payloads_line_shows_its_first_bytes_and_its_length) {
  Bytes big(30000, 0x61);
  big[0] = 0xdc;  // a TickSTKv1 header with the count 28
  big[1] = 0x00;
  big[2] = 0x1c;
  std::string shown = "[220, 0, 28";
  for (int k = 3; k < 256; ++k) shown += ", 97";
  shown += ", ...] (30000 bytes)";
  // The value reads as far as its header's 28 elements.
  std::string value = "[97";
  for (int k = 1; k < 28; ++k) value += ", 97";
  value += "]";
  const std::string line =
      "ERROR velvona::api: error: Invalid MessagePack format, buf: " + shown + ", v: " + value;
  // The view road and the message road say the same.
  {
    log::Capture cap;
    StreamChannels ch = StreamChannels::make(16);
    StreamRouter router(ch);
    EXPECT_TRUE(take(router, {"TIC/v1/STK/*/TSE/1", big, props_map({{"ct", "msgpack"}})}));
    router.end_of_read();
    EXPECT_EQ(testing::events(cap), std::vector<std::string>{line});
    EXPECT_EQ(ch.tick_stk_rx.len(), 0u);
  }
  {
    log::Capture cap;
    StreamChannels ch = StreamChannels::make(16);
    auto msg = bind::MqMsg::create().value();
    msg.set_destination({bind::DestType::Topic, "TIC/v1/STK/*/TSE/1"});
    msg.set_user_prop("ct", "msgpack");
    (void)msg.set_binary_attachment(big);
    EXPECT_EQ(dispatch_one(msg, ch), DispatchOutcome::Dropped);
    EXPECT_EQ(testing::events(cap), std::vector<std::string>{line});
  }
  // A short one is shown whole, as before.
  log::Capture cap;
  StreamChannels ch = StreamChannels::make(16);
  StreamRouter router(ch);
  EXPECT_TRUE(take(router, {"TIC/v1/STK/*/TSE/1", {0xdc, 0x00, 0x1c, 0xa1, 0x31},
                            props_map({{"ct", "msgpack"}})}));
  EXPECT_EQ(testing::events(cap),
            (std::vector<std::string>{
                "ERROR velvona::api: error: Invalid MessagePack format, buf: [220, 0, 28, 161, 49], "
                "v: IO error while reading marker: failed to fill whole buffer"}));
}

// A record is indexed where it stays in its batch: a payload the scan
// refuses, short or past the inline bytes, leaves nothing between the
// records around it, and each record reads as the value road's record of
// the same payload does.
TEST(StreamRouter, a_refused_payload_leaves_no_record_among_the_ones_around_it) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make(16);
  StreamRouter router(ch);
  const std::vector<Msg> good{tick('a'), tick('b'), tick('c')};
  EXPECT_TRUE(take(router, good[0]));
  EXPECT_TRUE(take(router, refused_tick(5)));
  EXPECT_TRUE(take(router, good[1]));
  EXPECT_TRUE(take(router, refused_tick(3000)));
  EXPECT_TRUE(take(router, good[2]));
  router.end_of_read();
  EXPECT_EQ(testing::events(cap).size(), 2u);
  std::vector<stream::TickSTKv1Optimized> got;
  ASSERT_TRUE(ch.tick_stk_rx.try_recv_batch(got, 1024));
  ASSERT_EQ(marks(got), "abc");
  expect_read_as_alone(got, good);
}

// Channels that leave the index scan to their consumer get every record
// unindexed, and the router logs nothing; the consumer's index_taken then
// drops what the scan refuses with the router's own line, keeps the order,
// and leaves records that read as the value road's.
TEST(StreamRouter, records_left_to_the_consumer_are_indexed_and_refused_as_it_takes_them) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make(16);
  ch.indexed_by = IndexedBy::Consumer;
  StreamRouter router(ch);
  const std::vector<Msg> good{tick('a'), tick('b'), tick('c')};
  EXPECT_TRUE(take(router, refused_tick(5)));
  EXPECT_TRUE(take(router, good[0]));
  EXPECT_TRUE(take(router, refused_tick(3000)));
  EXPECT_TRUE(take(router, good[1]));
  EXPECT_TRUE(take(router, good[2]));
  router.end_of_read();
  EXPECT_TRUE(testing::events(cap).empty());
  std::vector<stream::TickSTKv1Optimized> got;
  ASSERT_TRUE(ch.tick_stk_rx.try_recv_batch(got, 1024));
  ASSERT_EQ(got.size(), 5u);
  for (const auto &r : got) EXPECT_FALSE(r.indexed());

  index_taken(got);
  const auto lines = testing::events(cap);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ERROR velvona::api: error: Invalid MessagePack format, buf: [220, 0, 28, 161, 49], "
            "v: IO error while reading marker: failed to fill whole buffer");
  EXPECT_TRUE(lines[1].starts_with("ERROR velvona::api: error: Invalid MessagePack format, buf: [220, 0, 28, 97"))
      << lines[1];
  ASSERT_EQ(marks(got), "abc");
  for (const auto &r : got) EXPECT_TRUE(r.indexed());
  expect_read_as_alone(got, good);
  // Taken again (a batch a consumer put back), nothing changes.
  index_taken(got);
  EXPECT_EQ(marks(got), "abc");
  EXPECT_EQ(testing::events(cap).size(), 2u);
}

// A record read before anyone indexed it indexes itself; one whose payload
// the scan refuses fails every read with the scan's text, and reads
// nothing out of its payload.
TEST(StreamRouter, an_unindexed_record_read_directly_indexes_itself_or_fails_with_the_scans_text) {
  constexpr std::size_t kClose = stream::element_index(stream::kinds::kTickStkV1, "close");
  constexpr std::size_t kCode = stream::element_index(stream::kinds::kTickStkV1, "code");
  StreamChannels ch = StreamChannels::make(16);
  ch.indexed_by = IndexedBy::Consumer;
  StreamRouter router(ch);
  EXPECT_TRUE(take(router, tick('a')));
  EXPECT_TRUE(take(router, refused_tick(5)));
  router.end_of_read();
  std::vector<stream::TickSTKv1Optimized> got;
  ASSERT_TRUE(ch.tick_stk_rx.try_recv_batch(got, 1024));
  ASSERT_EQ(got.size(), 2u);

  auto alone = stream::index_tick_stk_v1(tick('a').payload, Exchange::OTC);
  ASSERT_EQ(alone.index(), 0u);
  std::string error, alone_error;
  const auto *code = got[0].get<kCode>(error);
  ASSERT_TRUE(code) << error;
  EXPECT_EQ(*code, *std::get<0>(alone).get<kCode>(alone_error));
  EXPECT_TRUE(got[0].indexed());

  got[1].prime<kCode, kClose>();
  EXPECT_EQ(got[1].decoded_mask(), 0u);
  EXPECT_FALSE(got[1].get<kClose>(error));
  EXPECT_EQ(error, "Invalid MessagePack format");
  EXPECT_FALSE(got[1].indexed());
}

// Reads that follow a full one at once keep adding to its batch; a batch
// that fills its room goes on before the read's end, and the records keep
// their order across the batches.
TEST(StreamRouter, a_long_run_of_reads_goes_on_in_order_in_bounded_batches) {
  StreamChannels ch = StreamChannels::make(4096);
  StreamRouter router(ch);
  std::string sent;
  for (int k = 0; k < 1500; ++k) {
    const char mark = static_cast<char>('a' + k % 26);
    sent.push_back(mark);
    ASSERT_TRUE(take(router, tick(mark)));
  }
  EXPECT_GT(ch.tick_stk_rx.len(), 0u);
  EXPECT_LT(ch.tick_stk_rx.len(), 1500u);
  router.end_of_read();
  EXPECT_EQ(ch.tick_stk_rx.len(), 1500u);
  std::vector<stream::TickSTKv1Optimized> got;
  while (ch.tick_stk_rx.try_recv_batch(got, 1024)) {
  }
  EXPECT_EQ(marks(got), sent);
  EXPECT_EQ(ch.overflow->total(0), 0u);
}

// A batch that goes on before the read's end wakes no consumer: the one
// waiting is woken once, by the end of the read, and takes everything in
// order. (A wake takes the waiter off the channel's list under its lock, so
// the list shows whether it came.)
TEST(StreamRouter, a_batch_sent_before_the_end_of_a_read_wakes_its_consumer_only_at_the_end) {
  StreamChannels ch = StreamChannels::make(4096);
  StreamRouter router(ch);
  std::vector<stream::TickSTKv1Optimized> got;
  std::atomic<int> returns{0};  // counted before the consumer waits again
  std::thread consumer([&] {
    while (got.size() < 1500) {
      std::vector<stream::TickSTKv1Optimized> batch;
      auto r = ch.tick_stk_rx.recv_batch_until(std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                               batch, 4096);
      returns++;
      if (!r) break;
      for (auto &rec : batch) got.push_back(std::move(rec));
    }
  });
  while (ch.tick_stk_rx.waiting() == 0) std::this_thread::yield();
  std::string sent;
  for (int k = 0; k < 1500; ++k) {
    const char mark = static_cast<char>('a' + k % 26);
    sent.push_back(mark);
    ASSERT_TRUE(take(router, tick(mark)));
  }
  EXPECT_GT(ch.tick_stk_rx.len(), 0u);  // batches went on ...
  // ... and the consumer still waits, never woken: one woken would have
  // counted its return before waiting again.
  EXPECT_EQ(ch.tick_stk_rx.waiting(), 1u);
  EXPECT_EQ(returns.load(), 0);
  router.end_of_read();
  consumer.join();
  EXPECT_EQ(marks(got), sent);
}

TEST(StreamRouter, a_full_channel_keeps_the_newest_and_tells_the_first_drop_at_once) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make(4);
  StreamRouter router(ch);
  for (char c : std::string("abcdefghij")) take(router, tick(c));
  router.end_of_read();
  std::vector<stream::TickSTKv1Optimized> got;
  ASSERT_TRUE(ch.tick_stk_rx.try_recv_batch(got, 1024));
  EXPECT_EQ(marks(got), "ghij");
  EXPECT_EQ(ch.overflow->total(0), 6u);
  // Told as if the drops came one by one: the first now, the rest with
  // the next line.
  EXPECT_EQ(testing::events(cap),
            (std::vector<std::string>{"WARN velvona::api: TickSTKv1 channel is full (4 items): "
                                      "dropped 1 oldest since the last warning"}));
  EXPECT_EQ(ch.overflow->untold(0), 5u);
}

TEST(StreamRouter, a_message_that_comes_as_a_message_follows_the_views_before_it) {
  StreamChannels ch = StreamChannels::make(16);
  StreamRouter router(ch);
  take(router, tick('a'));
  take(router, tick('b'));
  auto msg = bind::MqMsg::create().value();
  msg.set_destination({bind::DestType::Topic, "TIC/v1/STK/*/TSE/1"});
  msg.set_user_prop("ct", "msgpack");
  (void)msg.set_binary_attachment(testing::stream_payload(stream::kinds::kTickStkV1, 'c'));
  router.take_message(std::move(msg));
  take(router, tick('d'));
  router.end_of_read();
  std::vector<stream::TickSTKv1Optimized> got;
  while (ch.tick_stk_rx.try_recv_batch(got, 1024)) {
  }
  EXPECT_EQ(marks(got), "abcd");
}

TEST(StreamRouter, a_channel_nobody_reads_ends_the_dispatch_with_one_line) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make(16);
  StreamRouter router(ch);
  ch.tick_stk_rx.reset();  // the router's own copy holds senders only
  take(router, tick('a'));
  router.end_of_read();
  EXPECT_TRUE(take(router, {"QUO/v1/FOP/*/TFE/TXFA4",
                            testing::stream_payload(stream::kinds::kBidAskFopV1),
                            props_map({{"ct", "msgpack"}})}));
  router.end_of_read();
  EXPECT_EQ(ch.bidask_fop_rx.len(), 0u);  // every later message is dropped
  EXPECT_EQ(testing::events(cap),
            (std::vector<std::string>{
                "ERROR velvona::api: Failed to send tick: send to a half closed channel"}));
}

}  // namespace
}  // namespace velvona
