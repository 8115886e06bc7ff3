// The stream path of the dispatch task: records of every kind reach their
// channel in order, refused payloads are logged and skipped, and a full
// channel drops its oldest records with the WARN lines that count them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coreTestUtil.h"
#include "streamPayload.h"
#include "velvona/core/dispatch.h"
#include "velvona/core/runtime.h"

namespace velvona {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

bind::MqMsg msgpack_msg(std::string_view topic, const Bytes &payload) {
  auto msg = bind::MqMsg::create().value();
  msg.set_destination({bind::DestType::Topic, std::string(topic)});
  msg.set_user_prop("ct", "msgpack");
  (void)msg.set_binary_attachment(payload);
  return msg;
}

template <class R>
Bytes bytes_of(const R &rec) {
  return Bytes(rec.payload().begin(), rec.payload().end());
}

TEST(StreamRoute, every_kind_reaches_its_own_channel_with_its_exchange) {
  StreamChannels ch = StreamChannels::make(16);
  using namespace stream::kinds;
  const Bytes tick_stk = testing::stream_payload(kTickStkV1, 'a');
  const Bytes tick_fop = testing::stream_payload(kTickFopV1, 'b');
  const Bytes bidask_stk = testing::stream_payload(kBidAskStkV1, 'c');
  const Bytes bidask_fop = testing::stream_payload(kBidAskFopV1, 'd');
  const Bytes quote_stk = testing::stream_payload(kQuoteStkV1, 'e');
  const Bytes quote_fop = testing::stream_payload(kQuoteFopV1, 'f');
  const std::pair<const char *, const Bytes *> sent[] = {
      {"TIC/v1/STK/*/OTC/2330", &tick_stk},   {"TIC/v1/FOP/*/TFE/TXFA4", &tick_fop},
      {"QUO/v1/STK/*/OES/2330", &bidask_stk}, {"QUO/v1/FOP/*/OPT/TXO1", &bidask_fop},
      {"QUO/v2/STK/*/TIM/2330", &quote_stk},  {"QUO/v2/FOP/*/TFE/TXFA4", &quote_fop},
  };
  for (const auto &[topic, payload] : sent) {
    EXPECT_EQ(dispatch_one(msgpack_msg(topic, *payload), ch), DispatchOutcome::Sent) << topic;
  }
  auto a = ch.tick_stk_rx.try_recv();
  auto b = ch.tick_fop_rx.try_recv();
  auto c = ch.bidask_stk_rx.try_recv();
  auto d = ch.bidask_fop_rx.try_recv();
  auto e = ch.quote_stk_rx.try_recv();
  auto f = ch.quote_fop_rx.try_recv();
  ASSERT_TRUE(a && b && c && d && e && f);
  EXPECT_EQ(bytes_of(*a), tick_stk);
  EXPECT_EQ(a->exchange(), Exchange::OTC);
  EXPECT_EQ(bytes_of(*b), tick_fop);
  EXPECT_EQ(b->exchange(), Exchange::TAIFEX);
  EXPECT_EQ(bytes_of(*c), bidask_stk);
  EXPECT_EQ(c->exchange(), Exchange::OES);
  EXPECT_EQ(bytes_of(*d), bidask_fop);
  EXPECT_EQ(bytes_of(*e), quote_stk);
  EXPECT_EQ(e->exchange(), Exchange::TIM);
  EXPECT_EQ(bytes_of(*f), quote_fop);
  EXPECT_EQ(f->exchange(), Exchange::TAIFEX);
}

TEST(StreamRoute, a_refused_payload_is_logged_and_the_next_one_still_goes) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make(16);
  // A TickSTKv1 header with a count of 28.
  EXPECT_EQ(dispatch_one(msgpack_msg("TIC/v1/STK/*/TSE/1", {0xdc, 0x00, 0x1c, 0xa1, 0x31}), ch),
            DispatchOutcome::Dropped);
  EXPECT_EQ(testing::events(cap),
            (std::vector<std::string>{
                "ERROR velvona::api: error: Invalid MessagePack format, buf: [220, 0, 28, 161, 49], "
                "v: IO error while reading marker: failed to fill whole buffer"}));
  EXPECT_EQ(dispatch_one(msgpack_msg("TIC/v1/STK/*/TSE/1",
                                     testing::stream_payload(stream::kinds::kTickStkV1)),
                         ch),
            DispatchOutcome::Sent);
  EXPECT_EQ(ch.tick_stk_rx.len(), 1u);
}

// The 'c' of the payload's texts tells the records apart.
std::vector<char> marks(const Receiver<stream::TickSTKv1Optimized> &rx) {
  std::vector<char> out;
  while (auto r = rx.try_recv()) out.push_back(static_cast<char>(r->payload()[4]));
  return out;
}

TEST(StreamRoute, a_full_channel_drops_its_oldest_and_counts_them_in_warn_lines) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make(3);
  ch.overflow = std::make_shared<StreamOverflow>(3, 200ms);
  auto send = [&](char c) {
    return dispatch_one(msgpack_msg("TIC/v1/STK/*/TSE/1", testing::stream_payload(stream::kinds::kTickStkV1, c)), ch);
  };
  for (char c : std::string("abcdefgh")) EXPECT_EQ(send(c), DispatchOutcome::Sent);
  EXPECT_EQ(marks(ch.tick_stk_rx), (std::vector<char>{'f', 'g', 'h'}));
  const std::string first =
      "WARN velvona::api: TickSTKv1 channel is full (3 items): dropped 1 oldest since the last warning";
  // The first drop is told at once; the next four wait for the interval.
  EXPECT_EQ(testing::events(cap), std::vector<std::string>{first});
  EXPECT_EQ(ch.overflow->untold(0), 4u);

  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(send('i'), DispatchOutcome::Sent);  // finds room: the owed line goes out
  EXPECT_EQ(testing::events(cap),
            (std::vector<std::string>{first,
                                      "WARN velvona::api: TickSTKv1 channel is full (3 items): "
                                      "dropped 4 oldest since the last warning"}));
  EXPECT_EQ(ch.overflow->untold(0), 0u);
  EXPECT_EQ(marks(ch.tick_stk_rx), std::vector<char>{'i'});
}

// Drops that no later send tells are told all the same: by the timer on
// the runtime as their line falls due, or at once by a flush (logout).
TEST(StreamRoute, drops_no_send_follows_are_told_by_the_timer_or_the_flush) {
  const std::string first =
      "WARN velvona::api: TickSTKv1 channel is full (3 items): dropped 1 oldest since the last warning";
  const std::string rest =
      "WARN velvona::api: TickSTKv1 channel is full (3 items): dropped 4 oldest since the last warning";
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flush" : "timer");
    log::Capture cap;
    Runtime rt(1);
    StreamChannels ch = StreamChannels::make(3);
    ch.overflow = std::make_shared<StreamOverflow>(3, 200ms);
    if (!flush) ch.overflow->tell_on(rt.executor());
    for (char c : std::string("abcdefgh")) {
      EXPECT_EQ(dispatch_one(msgpack_msg("TIC/v1/STK/*/TSE/1",
                                         testing::stream_payload(stream::kinds::kTickStkV1, c)),
                             ch),
                DispatchOutcome::Sent);
    }
    EXPECT_EQ(testing::events(cap), std::vector<std::string>{first});
    if (flush) {
      ch.overflow->flush();
    } else {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (testing::events(cap).size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(testing::events(cap), (std::vector<std::string>{first, rest}));
    EXPECT_EQ(ch.overflow->untold(0), 0u);
    ch.overflow->flush();  // nothing left to tell
    EXPECT_EQ(testing::events(cap).size(), 2u);
  }
}

TEST(StreamRoute, the_capacity_comes_from_the_environment_or_the_default) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, kDefaultStreamChannelCapacity}, {"5", 5}, {"0", kDefaultStreamChannelCapacity},
      {"-3", kDefaultStreamChannelCapacity},         {"7x", kDefaultStreamChannelCapacity},
      {"", kDefaultStreamChannelCapacity},
  };
  for (const auto &[value, want] : cases) {
    testing::ScopedEnv env(kStreamCapacityEnv, value);
    EXPECT_EQ(stream_channel_capacity(), want) << value.value_or("(unset)");
    EXPECT_EQ(StreamChannels::make().capacity, want);
  }
}

}  // namespace
}  // namespace velvona
