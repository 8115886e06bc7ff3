// The messaging client's callbacks into the wrapper, driven directly with
// locally built messages: routing into the waiting request and the three
// message channels, session events, and the pending-request map.
#include "mqbind/mqclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mqbind/lib.h"
#include "mqbind/utils.h"
#include "velvona/log.h"

namespace velvona::bind {
namespace {

using namespace std::chrono_literals;
using velvona::log::Capture;
using velvona::log::Level;

struct Shape {
  bool reply = false;
  const char *corr = nullptr;
  const char *reply_to = nullptr;
  const char *dest = nullptr;
};

// A fresh message handle for on_message, which takes it over.
mqClient_opaqueMsg build(const Shape &s) {
  ensure_initialized();
  mqClient_opaqueMsg h = nullptr;
  EXPECT_EQ(mqClient_msg_alloc(&h), MQCLIENT_OK);
  if (s.reply) {
    EXPECT_EQ(mqClient_msg_setAsReplyMsg(h, 1), MQCLIENT_OK);
  }
  if (s.corr) {
    EXPECT_EQ(mqClient_msg_setCorrelationId(h, s.corr), MQCLIENT_OK);
  }
  if (s.reply_to) {
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, s.reply_to};
    EXPECT_EQ(mqClient_msg_setReplyTo(h, &d, sizeof d), MQCLIENT_OK);
  }
  if (s.dest) {
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, s.dest};
    EXPECT_EQ(mqClient_msg_setDestination(h, &d, sizeof d), MQCLIENT_OK);
  }
  return h;
}

std::string dest_of(const MqMsg &m) {
  auto d = m.get_destination();
  return d ? d->dest : std::string("<none>");
}

bool has_line(const Capture &cap, std::string_view text) {
  for (const auto &l : cap.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class Callbacks : public ::testing::Test {
 protected:
  MqClientCore core;
};

TEST_F(Callbacks, NonRepliesAreSortedIntoTheirChannels) {
  enum Where { Subscription, Inbox, Request };
  struct Case {
    Shape shape;
    Where where;
  } cases[] = {
      {{.dest = "TIC/v1/STK/2330"}, Subscription},
      {{.dest = "#P2P/localrouter/me/order"}, Inbox},
      {{.dest = "#P"}, Subscription},        // shorter than the inbox prefix
      {{.dest = "x#P2P/a"}, Subscription},   // a prefix test, not a search
      {{}, Subscription},                    // no destination at all
      {{.reply_to = "#P2P/peer", .dest = "#P2P/localrouter/me"}, Request},
      {{.reply_to = "#P2P/peer", .dest = "svc/a"}, Request},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shape.dest ? c.shape.dest : "<none>");
    EXPECT_EQ(on_message(nullptr, build(c.shape), &core), 1);
    MessageReceiver *rx[] = {&core.subscription_rx, &core.inbox_rx, &core.request_rx};
    for (int k = 0; k < 3; ++k) {
      auto got = rx[k]->try_recv();
      EXPECT_EQ(got.has_value(), k == c.where) << "channel " << k;
      if (got && c.shape.dest) {
        EXPECT_EQ(dest_of(*got), c.shape.dest);
      }
    }
  }
}

TEST_F(Callbacks, ReplyGoesToItsWaiterOnly) {
  Capture cap({.max_level = Level::Debug});
  auto [tx7, rx7] = bounded<MqMsg>(1);
  auto [tx8, rx8] = bounded<MqMsg>(1);
  core.pending->insert(CorrId::counter(7), std::move(tx7));
  core.pending->insert(CorrId::counter(8), std::move(tx8));
  EXPECT_EQ(on_message(nullptr, build({.reply = true, .corr = "c8", .dest = "#P2P/me"}), &core), 1);
  EXPECT_EQ(rx7.try_recv().status(), RecvStatus::Empty);
  auto r = rx8.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_correlation_id().value(), "c8");
  // The reply is delivered and its sending end gone with the entry.
  EXPECT_EQ(rx8.try_recv().status(), RecvStatus::SendClosed);
  EXPECT_EQ(core.pending->size(), 1u);
  EXPECT_TRUE(has_line(cap, "mqbind::mqclient: resp msg corrid: c8"));
  EXPECT_TRUE(has_line(cap, "mqbind::mqclient: resp sended corrid: c8"));
  EXPECT_TRUE(has_line(cap, "mqbind::mqclient: user_p: " + hex_ptr(&core)));
  // Replies are never put on the message channels.
  EXPECT_EQ(core.inbox_rx.len() + core.subscription_rx.len() + core.request_rx.len(), 0u);
}

TEST_F(Callbacks, ReplyWhoseWaiterLeftIsLoggedAndFreed) {
  Capture cap({.max_level = Level::Debug});
  {
    auto [tx, rx] = bounded<MqMsg>(1);
    core.pending->insert(CorrId::counter(3), std::move(tx));
  }  // the waiter gave up
  on_message(nullptr, build({.reply = true, .corr = "c3"}), &core);
  EXPECT_TRUE(has_line(cap, "ERROR mqbind::mqclient: send msg to channel error: ReceiveClosed"));
  EXPECT_TRUE(has_line(cap, "mqmsg: "));  // freed on the spot
  EXPECT_EQ(core.pending->size(), 0u);
  cap.clear();
  // A second reply with the same id finds nobody and goes without a line
  // beyond the routine ones.
  on_message(nullptr, build({.reply = true, .corr = "c3"}), &core);
  EXPECT_FALSE(has_line(cap, "ERROR"));
}

TEST_F(Callbacks, ReplyWithoutReadableIdIsDroppedNotMatched) {
  Capture cap({.max_level = Level::Debug});
  auto [tx, rx] = bounded<MqMsg>(1);
  core.pending->insert(CorrId::counter(0), std::move(tx));
  for (const char *corr : {static_cast<const char *>(nullptr), "c0\xff"}) {
    on_message(nullptr, build({.reply = true, .corr = corr}), &core);
  }
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
  EXPECT_EQ(core.pending->size(), 1u);
  int dropped = 0;
  for (const auto &l : cap.lines())
    if (l.find("WARN mqbind::mqclient: reply without a readable correlation id dropped") !=
        std::string::npos)
      ++dropped;
  EXPECT_EQ(dropped, 2);
}

// The receive tap's view of a reply, as the parser shows it: pointers into
// one receive buffer, the correlation id NUL-ended there.
mqClient_rxView_t reply_view(const std::string &buf, std::size_t topic_len, const char *corr,
                             std::size_t att_at) {
  mqClient_rxView_t v{};
  v.topic_p = buf.data();
  v.topicLen = static_cast<std::uint32_t>(topic_len);
  v.flags = MQCLIENT_RXVIEW_FLAG_REPLY;
  if (att_at < buf.size()) {
    v.attachment_p = buf.data() + att_at;
    v.attachmentLen = static_cast<std::uint32_t>(buf.size() - att_at);
  }
  if (corr) {
    v.correlationId_p = corr;
    v.correlationIdLen = static_cast<std::uint32_t>(std::strlen(corr));
  }
  return v;
}

// A reply seen by the tap reaches its waiter without a message handle, as
// a copy that answers what the request exchange reads of it; the buffer it
// was viewed in may be reused at once.
TEST_F(Callbacks, ViewedReplyGoesToItsWaiterAsACopy) {
  Capture cap({.max_level = Level::Debug});
  auto [tx7, rx7] = bounded<MqMsg>(1);
  auto [tx8, rx8] = bounded<MqMsg>(1);
  core.pending->insert(CorrId::counter(7), std::move(tx7));
  core.pending->insert(CorrId::counter(8), std::move(tx8));
  std::string buf = std::string("#P2P/me/_") + std::string("\x81\xa1" "a\x01", 4);
  const char corr[] = "c8";
  mqClient_rxView_t v = reply_view(buf, 9, corr, 9);
  EXPECT_EQ(on_rx_view(nullptr, &v, &core), 1);
  buf.assign(buf.size(), 'x');
  EXPECT_EQ(rx7.try_recv().status(), RecvStatus::Empty);
  auto r = rx8.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handle(), nullptr);
  EXPECT_TRUE(r->is_reply());
  EXPECT_EQ(r->get_correlation_id().value(), "c8");
  EXPECT_EQ(dest_of(*r), "#P2P/me/_");
  EXPECT_EQ(r->get_destination()->dest_type, DestType::Topic);
  auto att = r->get_binary_attachment();
  ASSERT_TRUE(att);
  EXPECT_EQ(std::vector<std::uint8_t>(att->begin(), att->end()),
            (std::vector<std::uint8_t>{0x81, 0xa1, 'a', 0x01}));
  EXPECT_EQ(rx8.try_recv().status(), RecvStatus::SendClosed);
  EXPECT_EQ(core.pending->size(), 1u);
  EXPECT_TRUE(has_line(cap, "mqbind::mqclient: resp msg corrid: c8"));
  EXPECT_TRUE(has_line(cap, "mqbind::mqclient: resp sended corrid: c8"));
  // Moved, the copy goes with the new owner.
  MqMsg moved = std::move(*r);
  EXPECT_EQ(moved.get_correlation_id().value(), "c8");
  EXPECT_EQ(core.inbox_rx.len() + core.subscription_rx.len() + core.request_rx.len(), 0u);
}

TEST_F(Callbacks, ViewedReplyIsTakenOrLeftToTheOrdinaryRoad) {
  Capture cap({.max_level = Level::Debug});
  auto [tx, rx] = bounded<MqMsg>(1);
  core.pending->insert(CorrId::counter(0), std::move(tx));
  const std::string buf = "#P2P/me/_";
  struct Case {
    const char *what;
    const char *corr;
    int taken;  // the view callback's answer
  } cases[] = {
      // The ordinary road logs these and drops them (see above).
      {"no correlation id in the view", nullptr, 0},
      {"a correlation id that is no UTF-8", "c0\xff", 0},
      // Nobody waits under these: taken and freed without a line.
      {"a late reply", "c5", 1},
      {"an id longer than any of ours", "c0123456789012345678901234567890123456789", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    mqClient_rxView_t v = reply_view(buf, buf.size(), c.corr, buf.size());
    EXPECT_EQ(on_rx_view(nullptr, &v, &core), c.taken);
  }
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
  EXPECT_EQ(core.pending->size(), 1u);
  EXPECT_FALSE(has_line(cap, "ERROR"));
  EXPECT_FALSE(has_line(cap, "WARN"));
  // A reply without an attachment reaches its waiter, which finds none.
  const char corr[] = "c0";
  mqClient_rxView_t v = reply_view(buf, buf.size(), corr, buf.size());
  EXPECT_EQ(on_rx_view(nullptr, &v, &core), 1);
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_binary_attachment().error().display(), "MqMsg get binary_attachment empty Error");
  // Without a stream sink, a message that is no reply is left to the
  // ordinary road.
  mqClient_rxView_t tick = reply_view(buf, buf.size(), nullptr, buf.size());
  tick.flags = 0;
  EXPECT_EQ(on_rx_view(nullptr, &tick, &core), 0);
  on_rx_batch_end(nullptr, &core);
}

// A waiter that gives up takes its entry out of the map; a reply that
// still comes is told as late all the same, on either road it arrives by,
// and only once: a second one with its id goes without a line, as does a
// reply nobody ever waited for.
TEST_F(Callbacks, AReplyAfterItsWaiterGaveUpIsToldOnceOnEitherRoad) {
  const std::string late = "ERROR mqbind::mqclient: send msg to channel error: ReceiveClosed";
  const std::string buf = "#P2P/me/_";
  for (bool viewed : {false, true}) {
    SCOPED_TRACE(viewed ? "receive view" : "message");
    Capture cap({.max_level = Level::Debug});
    const CorrId id = CorrId::counter(viewed ? 41 : 40);
    {
      auto [tx, rx] = bounded<MqMsg>(1);
      core.pending->insert(id, std::move(tx));
      PendingReply gave_up(core.pending, id, std::move(rx));
    }
    EXPECT_EQ(core.pending->size(), 0u);
    auto deliver = [&](const char *corr) {
      if (viewed) {
        mqClient_rxView_t v = reply_view(buf, buf.size(), corr, buf.size());
        EXPECT_EQ(on_rx_view(nullptr, &v, &core), 1);
      } else {
        EXPECT_EQ(on_message(nullptr, build({.reply = true, .corr = corr}), &core), 1);
      }
    };
    const std::string corr = id.str();
    deliver(corr.c_str());
    deliver(corr.c_str());
    deliver("c999");  // never registered
    int told = 0, errors = 0;
    for (const auto &l : cap.lines()) {
      told += l.find(late) != std::string::npos;
      errors += l.find("ERROR") != std::string::npos;
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(errors, 1);
  }
}

TEST_F(Callbacks, InvalidHandleIsLoggedAndTaken) {
  Capture cap({.max_level = Level::Debug});
  mqClient_opaqueMsg h = build({});
  mqClient_opaqueMsg stale = h;
  ASSERT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
  EXPECT_EQ(on_message(nullptr, stale, &core), 1);
  EXPECT_TRUE(has_line(cap, "ERROR mqbind::mqclient: msg from ptr error: MqMsg from invalid ptr " +
                                hex_ptr(stale) + " Error"));
  mqClient_resetLastErrorInfo();
}

// While nothing reads the inbox, past its bound every further message is
// dropped and counted, so an unread inbox stays small however long the
// session runs; its messages are order events, so each drop is an ERROR.
TEST_F(Callbacks, UnreadInboxStaysWithinItsBound) {
  Capture cap({.max_level = Level::Debug});
  const std::size_t extra = 3;
  for (std::size_t k = 0; k < MqClientCore::kChannelBound + extra; ++k) {
    ASSERT_EQ(on_message(nullptr, build({.dest = "#P2P/localrouter/me/order"}), &core), 1);
  }
  EXPECT_EQ(core.inbox_rx.len(), MqClientCore::kChannelBound);
  EXPECT_EQ(core.inbox_dropped.load(), extra);
  EXPECT_TRUE(has_line(cap, "ERROR mqbind::mqclient: p2p inbox channel full, nobody takes its "
                            "items: dropped one (3 dropped)"));
  // A reader that comes later finds the oldest messages, and room again.
  ASSERT_TRUE(core.inbox_rx.try_recv());
  ASSERT_EQ(on_message(nullptr, build({.dest = "#P2P/localrouter/me/order"}), &core), 1);
  EXPECT_EQ(core.inbox_dropped.load(), extra);
}

TEST_F(Callbacks, MessagesWithoutReceiversAreLoggedAndFreed) {
  Capture cap({.max_level = Level::Debug});
  core.inbox_rx.reset();
  core.subscription_rx.close();
  on_message(nullptr, build({.dest = "#P2P/me"}), &core);
  on_message(nullptr, build({.dest = "a/b"}), &core);
  EXPECT_TRUE(has_line(cap, "ERROR mqbind::mqclient: send p2p msg to channel error: send to a half closed channel"));
  EXPECT_TRUE(has_line(cap, "ERROR mqbind::mqclient: send msg to channel error: send to a closed channel"));
}

TEST_F(Callbacks, SessionEventsReachTheirChannel) {
  Capture cap({.max_level = Level::Debug});
  mqClient_sessionEventInfo_t up{MQCLIENT_SESSION_EVENT_UP_NOTICE, 200, "host 'tcp://x' up", nullptr};
  on_session_event(nullptr, &up, &core);
  auto ev = core.event_rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->info, "host 'tcp://x' up");
  EXPECT_EQ(ev->event, 0u);
  EXPECT_EQ(ev->response_code, 200);

  struct Bad {
    const mqClient_sessionEventInfo_t *info;
    const char *text;
  };
  mqClient_sessionEventInfo_t no_text{MQCLIENT_SESSION_EVENT_DOWN_ERROR, 0, nullptr, nullptr};
  mqClient_sessionEventInfo_t bad_text{MQCLIENT_SESSION_EVENT_DOWN_ERROR, 0, "bad \xc3", nullptr};
  for (const Bad &b : {Bad{nullptr, "Null event pointer"}, Bad{&no_text, "Null info pointer"},
                       Bad{&bad_text, "Info UTF-8 error"}}) {
    on_session_event(nullptr, b.info, &core);
    EXPECT_TRUE(has_line(cap, std::string("ERROR mqbind::mqclient: event from ptr error: ") + b.text));
  }
  EXPECT_EQ(core.event_rx.try_recv().status(), RecvStatus::Empty);

  core.event_rx.close();
  on_session_event(nullptr, &up, &core);
  EXPECT_TRUE(has_line(cap, "ERROR mqbind::mqclient: send event to channel error: send to a closed channel"));
}

TEST(PendingRequestMap, ReplacedEntryIsHandedBackAndRemovalIsByChannel) {
  PendingRequestMap map;
  auto [a_tx, a_rx] = bounded<MqMsg>(1);
  auto [b_tx, b_rx] = bounded<MqMsg>(1);
  EXPECT_FALSE(map.insert(CorrId::counter(0), std::move(a_tx)));
  auto old = map.insert(CorrId::counter(0), std::move(b_tx));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->channel_id(), a_rx.channel_id());
  old.reset();
  EXPECT_EQ(a_rx.try_recv().status(), RecvStatus::SendClosed);
  // The older request's cleanup must not take the newer request's entry.
  EXPECT_FALSE(map.remove_if_channel(CorrId::counter(0), a_rx.channel_id()));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.remove_if_channel(CorrId::counter(0), b_rx.channel_id()));
  EXPECT_EQ(map.size(), 0u);
}

TEST(PendingRequestMap, DroppingTheMapClosesWaitingReplyChannels) {
  auto [tx, rx] = bounded<MqMsg>(1);
  {
    PendingRequestMap map;
    map.insert(CorrId::counter(1), std::move(tx));
  }
  EXPECT_EQ(rx.recv_for(1s).status(), RecvStatus::Closed);
}

TEST(PendingReply, DroppingItRemovesItsEntry) {
  auto map = std::make_shared<PendingRequestMap>();
  auto [tx, rx] = bounded<MqMsg>(1);
  map->insert(CorrId::counter(5), std::move(tx));
  {
    PendingReply p(map, CorrId::counter(5), std::move(rx));
    EXPECT_EQ(p.recv_for(5ms).status(), RecvStatus::Timeout);
    EXPECT_EQ(map->size(), 1u);
  }
  EXPECT_EQ(map->size(), 0u);
}

TEST(PendingRequestMap, ConcurrentInsertAndRemoveKeepEveryEntryOnce) {
  PendingRequestMap map;
  constexpr int kThreads = 4, kPer = 2000;
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < kPer; ++k) {
        auto id = CorrId::counter(t * kPer + k);
        auto [tx, rx] = bounded<MqMsg>(1);
        map.insert(id, std::move(tx));
        if (map.remove(id)) ++found;
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(found.load(), kThreads * kPer);
  EXPECT_EQ(map.size(), 0u);
}

TEST(SessionProps, DefaultsWithTheCoreLibrarysValues) {
  SessionProps p;
  p.host = "tcp://127.0.0.1:55555";
  p.vpn_name = "velvona";
  p.username = "velvona";
  p.password = "pw";
  p.client_name = "PYAPI/a/b/LOGINING";
  p.compression_level = u32_to_cstring(5);
  p.connect_timeout_ms = u32_to_cstring(3000);
  p.connect_retries = i32_to_cstring(1);
  p.reapply_subscriptions = flag_to_cstring(true);
  auto arr = session_property_array(p);
  const std::vector<std::string> expect = {
      "SESSION_HOST", "tcp://127.0.0.1:55555", "SESSION_VPN_NAME", "velvona",
      "SESSION_USERNAME", "velvona", "SESSION_PASSWORD", "pw",
      "SESSION_COMPRESSION_LEVEL", "5", "SESSION_CLIENT_NAME", "PYAPI/a/b/LOGINING",
      "SESSION_CONNECT_TIMEOUT_MS", "3000", "SESSION_TCP_NODELAY", "1",
      "SESSION_RCV_TIMESTAMP", "0", "SESSION_SEND_TIMESTAMP", "0",
      "SESSION_SEND_SENDER_ID", "0", "SESSION_SEND_SEQUENCE_NUMBER", "0",
      "SESSION_CONNECT_RETRIES", "1", "SESSION_RECONNECT_RETRIES", "0",
      "SESSION_RECONNECT_RETRY_WAIT_MS", "3000", "SESSION_REAPPLY_SUBSCRIPTIONS", "1",
      "SESSION_KEEP_ALIVE_INTERVAL_MS", "3000", "SESSION_KEEP_ALIVE_LIMIT", "3"};
  ASSERT_EQ(arr.size(), expect.size() + 1);
  for (std::size_t k = 0; k < expect.size(); ++k) EXPECT_EQ(arr[k], expect[k]) << k;
  EXPECT_EQ(arr.back(), nullptr);
}

TEST(SessionProps, OptionalValuesFollowInTheirOrder) {
  SessionProps p;
  p.oidc_id_token = "tok";
  p.ssl_validate_certificate = "0";
  auto arr = session_property_array(p);
  ASSERT_EQ(arr.size(), 36u + 4u + 1u);
  EXPECT_STREQ(arr[34], "SESSION_KEEP_ALIVE_LIMIT");
  EXPECT_STREQ(arr[36], "SESSION_SSL_VALIDATE_CERTIFICATE");
  EXPECT_STREQ(arr[37], "0");
  EXPECT_STREQ(arr[38], "SESSION_OIDC_ID_TOKEN");
  EXPECT_STREQ(arr[39], "tok");
  EXPECT_EQ(arr[40], nullptr);
  // Defaults before the core library sets anything.
  SessionProps d;
  EXPECT_EQ(d.compression_level, "0");
  EXPECT_EQ(d.connect_timeout_ms, "30000");
  EXPECT_EQ(d.host, "");
}

}  // namespace
}  // namespace velvona::bind
