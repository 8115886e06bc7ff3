// The wrapper's client against localrouter over real TCP: session connect,
// correlated requests and their replies, time-outs, subscriptions, inbox
// and request messages, session events and teardown.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>


#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "routerClient.h"
#include "routerFixture.h"
#include "threadCount.h"
#include "impl/mqClientSessionInt.h"
#include "mqbind/mqclient.h"
#include "velvona/log.h"

namespace velvona::bind {
namespace {

using namespace std::chrono_literals;
using velvona::log::Capture;
using velvona::log::Level;

int thread_count() { return vntest::threadCount(); }

using routertest::attachment_text;
using routertest::kPayload;
using routertest::props_for;
using routertest::request_to;

class RouterTest : public vntest::RouterSuite<> {
 protected:

  // A connected client on the compressed listener, as the library uses it.
  // `plain`: the uncompressed listener with compression off.
  std::unique_ptr<MqClient> connected_client(const std::string &name, bool plain = false) {
    auto made = MqClient::create_context();
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return nullptr;
    auto mq = std::make_unique<MqClient>(std::move(made).value());
    SessionProps p = props_for(router_->host(plain ? "plain_port" : "compressed_port"), name);
    if (plain) p.compression_level = u32_to_cstring(0);
    mq->connect_session(p);
    EXPECT_TRUE(mq->connected());
    return mq;
  }

  // Sends a plain message (no request) from `mq`'s session.
  static void publish(MqClient &mq, const std::string &topic, const char *reply_to = nullptr) {
    MqMsg m = MqMsg::create().value();
    m.set_destination({DestType::Topic, topic});
    ASSERT_EQ(m.set_binary_attachment(kPayload), MqReturnCode::Ok);
    m.set_user_prop("ct", "msgpack");
    if (reply_to) {
      mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, reply_to};
      ASSERT_EQ(mqClient_msg_setReplyTo(m.handle(), &d, sizeof d), MQCLIENT_OK);
    }
    ASSERT_EQ(mqClient_session_sendMsg(mq.session(), m.handle()), MQCLIENT_OK);
  }
};

TEST_F(RouterTest, CorrelationIdsCountFromZeroPerClient) {
  for (int round = 0; round < 2; ++round) {
    auto made = MqClient::create_context();
    ASSERT_TRUE(made.ok());
    MqClient &mq = made.value();
    EXPECT_FALSE(mq.connected());
    EXPECT_EQ(mq.next_request_id().view(), "c0");
    EXPECT_EQ(mq.next_request_id().view(), "c1");
    EXPECT_EQ(mq.next_request_id().view(), "c2");
  }
}

TEST_F(RouterTest, RequestGetsItsCorrelatedReply) {
  for (bool plain : {false, true}) {
  SCOPED_TRACE(plain ? "plain" : "compressed");
  auto mq = connected_client("mqbind/reply", plain);
  ASSERT_TRUE(mq);
  MqMsg req = request_to(*mq, "api/v1/test/unknown");
  auto pending = mq->send_request(req);
  ASSERT_TRUE(pending.ok()) << pending.error().display();
  EXPECT_EQ(pending->corr_id().view(), "c0");
  auto reply = pending->recv_for(5s);
  ASSERT_TRUE(reply) << velvona::to_string(reply.status());
  EXPECT_TRUE(reply->is_reply());
  EXPECT_EQ(reply->get_correlation_id().value(), "c0");
  EXPECT_NE(attachment_text(*reply).find("Unknown topic api/v1/test/unknown"), std::string::npos);
  EXPECT_EQ(mq->pending_count(), 0u);
  }
}

TEST_F(RouterTest, ConcurrentRequestsEachGetTheirOwnReply) {
  auto mq = connected_client("mqbind/concurrent");
  ASSERT_TRUE(mq);
  constexpr int kThreads = 8, kPer = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < kPer; ++k) {
        std::string topic = "api/v1/test/t" + std::to_string(t) + "k" + std::to_string(k);
        MqMsg req = request_to(*mq, topic);
        std::string id = req.get_correlation_id().value();
        auto pending = mq->send_request(req);
        ASSERT_TRUE(pending.ok()) << pending.error().display();
        auto reply = pending->recv_for(10s);
        ASSERT_TRUE(reply) << topic << ": " << velvona::to_string(reply.status());
        EXPECT_EQ(reply->get_correlation_id().value(), id);
        // The reply names the request's own topic: no reply went astray.
        if (attachment_text(*reply).find("Unknown topic " + topic) != std::string::npos) ++good;
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads * kPer);
  EXPECT_EQ(mq->pending_count(), 0u);
}

TEST_F(RouterTest, CoroutineAwaitsTheReply) {
  auto mq = connected_client("mqbind/coro");
  ASSERT_TRUE(mq);
  asio::io_context io;
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        MqMsg req = request_to(*mq, "api/v1/test/coro");
        auto pending = mq->send_request(req);
        EXPECT_TRUE(pending.ok());
        if (!pending.ok()) co_return;
        auto reply = co_await pending->async_recv_for(5s);
        if (reply) got = reply->get_correlation_id().value();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(got, "c0");
}

TEST_F(RouterTest, TimedOutRequestLeavesNoPendingEntry) {
  auto mq = connected_client("mqbind/timeout");
  ASSERT_TRUE(mq);
  {
    // Nobody serves or subscribes to this topic: no reply ever comes.
    MqMsg req = request_to(*mq, "nobody/listens");
    auto pending = mq->send_request(req);
    ASSERT_TRUE(pending.ok()) << pending.error().display();
    EXPECT_EQ(mq->pending_count(), 1u);
    EXPECT_EQ(pending->recv_for(200ms).status(), RecvStatus::Timeout);
  }
  EXPECT_EQ(mq->pending_count(), 0u);
  {
    asio::io_context io;
    MqMsg req = request_to(*mq, "nobody/listens");
    auto pending = mq->send_request(req);
    ASSERT_TRUE(pending.ok());
    RecvStatus status = RecvStatus::Empty;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pending->async_recv_for(100ms);
          status = r.status();
        },
        [](std::exception_ptr) {});
    io.run();
    EXPECT_EQ(status, RecvStatus::Timeout);
  }
  EXPECT_EQ(mq->pending_count(), 0u);
}

// A thread's requests one after another may share their reply channel;
// a reply that the reading thread took for an earlier request and hands
// over only after that request gave up must reach nobody else.
TEST_F(RouterTest, LateReplyOfAnEarlierRequestNeverReachesALaterOne) {
  auto mq = connected_client("mqbind/late", true);
  ASSERT_TRUE(mq);
  std::optional<MessageSender> late;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      MqMsg req = request_to(*mq, "nobody/listens");
      auto pending = mq->send_request(req);
      ASSERT_TRUE(pending.ok()) << pending.error().display();
      // What the reading thread does with a reply: takes the entry, then
      // sends. Here the send comes after the waiter has left.
      late = mq->core().pending->remove(pending->corr_id());
      ASSERT_TRUE(late);
      EXPECT_EQ(pending->recv_for(20ms).status(), RecvStatus::Timeout);
    }
    // Answered requests, each with its own reply, while the late sender
    // is still held.
    for (int i = 0; i < 3; ++i) {
      MqMsg req = request_to(*mq, "api/v1/test/unknown");
      auto pending = mq->send_request(req);
      ASSERT_TRUE(pending.ok()) << pending.error().display();
      EXPECT_NE(pending->receiver().channel_id(), late->channel_id());
      auto reply = mq->recv_reply_for(*pending, 5s);
      ASSERT_TRUE(reply) << velvona::to_string(reply.status());
      EXPECT_EQ(reply->get_correlation_id().value(), pending->corr_id().str());
    }
    MqMsg req = request_to(*mq, "nobody/listens");
    auto next = mq->send_request(req);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(late->send(MqMsg::detached_reply("t", "stale", {})), SendError::ReceiveClosed);
    EXPECT_EQ(next->receiver().try_recv().status(), RecvStatus::Empty);
    late.reset();
    EXPECT_EQ(next->recv_for(20ms).status(), RecvStatus::Timeout);
  }
  EXPECT_EQ(mq->pending_count(), 0u);
}

// One message sent again and again, its id set now as the client's own
// and now as text: each request waits under the id the message carries
// when it goes, and gets the reply to that id.
TEST_F(RouterTest, ReusedRequestWaitsUnderTheIdItLastCarried) {
  auto mq = connected_client("mqbind/reuse", true);
  ASSERT_TRUE(mq);
  MqMsg req = request_to(*mq, "api/v1/test/unknown");
  struct Step {
    bool own;         // set_correlation_id(CorrId), else from its text
    const char *text; // the id as text, or nullptr for the next counter
  };
  const Step steps[] = {
      {true, nullptr}, {false, "x-text-1"}, {true, nullptr}, {true, nullptr},
      {false, nullptr}, {true, "own-text-2"}, {false, "x-text-3"},
  };
  for (const Step &step : steps) {
    const CorrId id = step.text ? *CorrId::from(step.text) : mq->next_request_id();
    SCOPED_TRACE(std::string(step.own ? "own " : "text ") + id.str());
    if (step.own) {
      req.set_correlation_id(id);
    } else {
      req.set_correlation_id(id.view());
    }
    EXPECT_EQ(req.get_correlation_id().value(), id.str());
    auto pending = mq->send_request(req);
    ASSERT_TRUE(pending.ok()) << pending.error().display();
    EXPECT_EQ(pending->corr_id(), id);
    auto reply = mq->recv_reply_for(*pending, 5s);
    ASSERT_TRUE(reply) << velvona::to_string(reply.status());
    EXPECT_EQ(reply->get_correlation_id().value(), id.str());
  }
  EXPECT_EQ(mq->pending_count(), 0u);
}

// A message sent again after the session's inbox moved (a new client name)
// gets the new inbox as its reply-to and is answered there; a reply-to the
// caller set stays through both sends. Kept request messages rely on it.
TEST_F(RouterTest, ResentRequestFollowsTheSessionsInbox) {
  for (bool own_reply_to : {false, true}) {
    SCOPED_TRACE(own_reply_to ? "reply-to set by the caller" : "reply-to from the session");
    const std::string name = own_reply_to ? "mqbind/inbox-own" : "mqbind/inbox";
    auto mq = connected_client(name);
    ASSERT_TRUE(mq);
    const std::string old_inbox = "#P2P/localrouter/" + name;
    const std::string own = old_inbox + "/mine";
    MqMsg req = request_to(*mq, "api/v1/test/unknown");
    if (own_reply_to) {
      mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, own.c_str()};
      ASSERT_EQ(mqClient_msg_setReplyTo(req.handle(), &d, sizeof d), MQCLIENT_OK);
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::string inbox = old_inbox;
      if (round > 0) {
        inbox = "#P2P/localrouter/" + name + "-" + std::to_string(round);
        ASSERT_EQ(_mqClient_session_changeClientName(mq->session(), (name + "-" + std::to_string(round)).c_str(),
                                                     true, nullptr),
                  MQCLIENT_OK);
      }
      for (int again = 0; again < 2; ++again) {  // once after the move, once more
        req.set_correlation_id(mq->next_request_id());
        auto pending = mq->send_request(req);
        ASSERT_TRUE(pending.ok()) << pending.error().display();
        EXPECT_EQ(req.get_reply_to().value().dest, own_reply_to ? own : inbox + "/_");
        // A caller's reply-to under the old inbox is no longer subscribed
        // after the move: only the session's own gets an answer then.
        if (own_reply_to && round > 0) continue;
        auto reply = mq->recv_reply_for(*pending, 5s);
        ASSERT_TRUE(reply) << velvona::to_string(reply.status());
        EXPECT_EQ(reply->get_correlation_id().value(), pending->corr_id().str());
      }
    }
  }
}

// One message sent by two sessions in turn takes each one's inbox as its
// reply-to, and each gets its answer: what a session gave is not taken as
// current by another.
TEST_F(RouterTest, RequestSentByAnotherSessionTakesItsInbox) {
  auto first = connected_client("mqbind/inbox-a");
  auto second = connected_client("mqbind/inbox-b");
  ASSERT_TRUE(first && second);
  MqMsg req = request_to(*first, "api/v1/test/unknown");
  for (int round = 0; round < 2; ++round) {
    for (MqClient *mq : {first.get(), second.get()}) {
      const std::string inbox =
          "#P2P/localrouter/" + std::string(mq == first.get() ? "mqbind/inbox-a" : "mqbind/inbox-b") + "/_";
      SCOPED_TRACE(inbox);
      req.set_correlation_id(mq->next_request_id());
      auto pending = mq->send_request(req);
      ASSERT_TRUE(pending.ok()) << pending.error().display();
      EXPECT_EQ(req.get_reply_to().value().dest, inbox);
      auto reply = mq->recv_reply_for(*pending, 5s);
      ASSERT_TRUE(reply) << velvona::to_string(reply.status());
      EXPECT_EQ(reply->get_correlation_id().value(), pending->corr_id().str());
    }
  }
}

// Many threads share the kept request messages of a few topics: each
// request has a message to itself, each reply reaches its own caller and
// names its request's topic, and the client keeps no more than a few.
TEST_F(RouterTest, KeptRequestsServeManyThreadsEachItsOwnReply) {
  auto mq = connected_client("mqbind/kept");
  ASSERT_TRUE(mq);
  constexpr int kThreads = 8, kPer = 40, kTopics = 3;
  std::atomic<int> good{0}, reused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < kPer; ++k) {
        const std::string topic = "api/v1/test/kept" + std::to_string((t + k) % kTopics);
        std::optional<KeptRequest> kept = mq->take_spare_request(topic);
        if (kept) ++reused;
        KeptRequest req = kept ? std::move(*kept) : KeptRequest{topic, request_to(*mq, topic)};
        ASSERT_EQ(req.topic, topic);
        ASSERT_EQ(req.msg.get_destination().value().dest, topic);
        req.msg.set_correlation_id(mq->next_request_id());
        auto pending = mq->send_request(req.msg);
        ASSERT_TRUE(pending.ok()) << pending.error().display();
        auto reply = mq->recv_reply_for(*pending, 10s);
        ASSERT_TRUE(reply) << topic << ": " << velvona::to_string(reply.status());
        EXPECT_EQ(reply->get_correlation_id().value(), pending->corr_id().str());
        if (attachment_text(*reply).find("Unknown topic " + topic) != std::string::npos) ++good;
        mq->keep_spare_request(std::move(req));
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads * kPer);
  EXPECT_GT(reused.load(), kThreads * kPer / 2);
  EXPECT_EQ(mq->pending_count(), 0u);
  int left = 0;
  for (int i = 0; i < kTopics; ++i)
    while (mq->take_spare_request("api/v1/test/kept" + std::to_string(i))) ++left;
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 16);
}

// Threads sending on one session at once: while one writes, the others
// hand their messages to it instead of waiting their turn. Every message
// arrives once, and each thread's in the order it sent them, on the
// compressed and the plain listener.
TEST_F(RouterTest, ThreadsSendingOnOneSessionArriveOnceEachInTheirOrder) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "compressed");
    const std::string tag = plain ? "plain" : "compressed";
    auto from = connected_client("mqbind/shared/" + tag + "/from", plain);
    auto to = connected_client("mqbind/shared/" + tag + "/to", plain);
    ASSERT_TRUE(from && to);
    const std::string topic = "mqbind/shared/" + tag;
    ASSERT_EQ(to->subscribe(topic), MqReturnCode::Ok);
    constexpr int kThreads = 12, kPer = 300;
    auto subs = to->subscription_receiver();
    std::vector<std::string> got;
    std::thread taker([&] {
      while (got.size() < (std::size_t)kThreads * kPer) {
        auto m = subs.recv_for(10s);
        if (!m) return;
        got.push_back(attachment_text(*m));
      }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        MqMsg m = MqMsg::create().value();
        m.set_destination({DestType::Topic, topic});
        for (int k = 0; k < kPer; ++k) {
          const std::string body = std::to_string(t) + ":" + std::to_string(k);
          ASSERT_EQ(m.set_binary_attachment({reinterpret_cast<const std::uint8_t *>(body.data()), body.size()}),
                    MqReturnCode::Ok);
          ASSERT_EQ(mqClient_session_sendMsg(from->session(), m.handle()), MQCLIENT_OK);
        }
      });
    }
    for (auto &t : senders) t.join();
    taker.join();
    ASSERT_EQ(got.size(), (std::size_t)kThreads * kPer);
    std::vector<int> next(kThreads, 0);
    for (const std::string &g : got) {
      const auto colon = g.find(':');
      ASSERT_NE(colon, std::string::npos) << g;
      const int t = std::stoi(g.substr(0, colon)), k = std::stoi(g.substr(colon + 1));
      ASSERT_EQ(k, next[t]) << "thread " << t;
      ++next[t];
    }
  }
}

TEST_F(RouterTest, FailedSendIsReportedAndLeavesNoEntry) {
  auto mq = connected_client("mqbind/failsend");
  ASSERT_TRUE(mq);
  mq->disconnect_session();
  EXPECT_FALSE(mq->connected());
  MqMsg req = request_to(*mq, "api/v1/test/after");
  auto pending = mq->send_request(req);
  ASSERT_FALSE(pending.ok());
  const auto *e = pending.error().get_if<MqClientError::SendRequest>();
  ASSERT_NE(e, nullptr) << pending.error().display();
  EXPECT_EQ(e->topic, "api/v1/test/after");
  EXPECT_NE(e->code, MqReturnCode::InProgress);
  EXPECT_EQ(pending.error().display().rfind("MqClient send request api/v1/test/after, code: ", 0), 0u);
  EXPECT_EQ(mq->pending_count(), 0u);
  // The detail was taken and the thread's record cleared.
  EXPECT_EQ(mqClient_getLastErrorInfo()->subCode, 0);
}

TEST_F(RouterTest, MessagesAndEventsReachTheirChannels) {
  auto mq = connected_client("mqbind/channels");
  ASSERT_TRUE(mq);
  // The session came up: its event is queued whether or not anyone read.
  bool up = false;
  auto events = mq->session_event_receiver();
  for (auto ev = events.recv_for(2s); ev; ev = events.recv_for(200ms)) {
    if (ev->event == MQCLIENT_SESSION_EVENT_UP_NOTICE) up = true;
  }
  EXPECT_TRUE(up);

  ASSERT_EQ(mq->subscribe("mqbind/sub/a"), MqReturnCode::Ok);
  auto subs = mq->subscription_receiver();
  publish(*mq, "mqbind/sub/a");
  auto s = subs.recv_for(5s);
  ASSERT_TRUE(s) << velvona::to_string(s.status());
  auto sd = s->get_destination();
  ASSERT_TRUE(sd.ok()) << sd.error().display();
  EXPECT_EQ(sd->dest, "mqbind/sub/a");
  auto ct = s->get_user_prop("ct");
  ASSERT_TRUE(ct.ok()) << ct.error().display();
  EXPECT_EQ(ct.value(), "msgpack");
  // Reading header fields the message lacks makes the messaging client
  // re-open its maps; the property stays readable.
  EXPECT_FALSE(s->get_correlation_id().ok());
  EXPECT_FALSE(s->get_reply_to().ok());
  auto ct2 = s->get_user_prop("ct");
  ASSERT_TRUE(ct2.ok()) << ct2.error().display();
  EXPECT_EQ(ct2.value(), "msgpack");
  mqClient_resetLastErrorInfo();
  EXPECT_EQ(attachment_text(*s), std::string(kPayload.begin(), kPayload.end()));

  char p2p[256] = {};
  ASSERT_EQ(mqClient_session_getP2PTopic(mq->session(), p2p, sizeof p2p), MQCLIENT_OK);
  ASSERT_EQ(std::string(p2p).rfind("#P2P/", 0), 0u) << p2p;
  publish(*mq, std::string(p2p) + "/order");
  auto in = mq->inbox_receiver().recv_for(5s);
  ASSERT_TRUE(in) << velvona::to_string(in.status());
  auto ind = in->get_destination();
  ASSERT_TRUE(ind.ok()) << ind.error().display();
  EXPECT_EQ(ind->dest, std::string(p2p) + "/order");

  publish(*mq, "mqbind/sub/a", "mqbind/reply/here");
  auto rq = mq->request_receiver().recv_for(5s);
  ASSERT_TRUE(rq) << velvona::to_string(rq.status());
  auto rt = rq->get_reply_to();
  ASSERT_TRUE(rt.ok()) << rt.error().display();
  EXPECT_EQ(rt->dest, "mqbind/reply/here");

  ASSERT_EQ(mq->unsubscribe("mqbind/sub/a"), MqReturnCode::Ok);
  publish(*mq, "mqbind/sub/a");
  EXPECT_EQ(subs.recv_for(300ms).status(), RecvStatus::Timeout);
  EXPECT_EQ(mq->inbox_receiver().try_recv().status(), RecvStatus::Empty);
}

TEST_F(RouterTest, UnreachableHostLeavesClientDisconnected) {
  auto made = MqClient::create_context();
  ASSERT_TRUE(made.ok());
  MqClient &mq = made.value();
  SessionProps p = props_for("tcp://127.0.0.1:1", "mqbind/unreachable");
  p.connect_retries = i32_to_cstring(0);
  p.connect_timeout_ms = u32_to_cstring(500);
  mq.connect_session(p);
  EXPECT_FALSE(mq.connected());
  mqClient_resetLastErrorInfo();
}

TEST_F(RouterTest, DisconnectWithoutSessionOnlyLogs) {
  Capture cap({.max_level = Level::Debug});
  auto made = MqClient::create_context();
  ASSERT_TRUE(made.ok());
  MqClient &mq = made.value();
  cap.clear();
  mq.disconnect_session();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mqbind::mqclient: disconnect const user_p: " + hex_ptr(&mq.core())),
            std::string::npos);
}

TEST_F(RouterTest, DroppingTheClientLeavesNoThreadAndEndsItsChannels) {
  const int before = thread_count();
  MessageReceiver subs;
  SessionEventReceiver events;
  {
    Capture cap({.max_level = Level::Debug});
    auto mq = connected_client("mqbind/drop");
    ASSERT_TRUE(mq);
    EXPECT_GT(thread_count(), before);
    subs = mq->subscription_receiver();
    events = mq->session_event_receiver();
    // A request still waiting when the client goes sees its channel end.
    MqMsg req = request_to(*mq, "nobody/listens");
    auto pending = mq->send_request(req);
    ASSERT_TRUE(pending.ok());
    mq.reset();
    EXPECT_EQ(pending->recv_for(1s).status(), RecvStatus::Closed);
    auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    bool dropped = false;
    for (const auto &l : lines)
      if (l.find("mqbind::mqclient: deduro client dropped") != std::string::npos) dropped = true;
    EXPECT_TRUE(dropped);
  }
  EXPECT_EQ(thread_count(), before);
  // Queued events can still be read; then the channel reports its end.
  RecvResult<SessionEvent> ev;
  do {
    ev = events.try_recv();
  } while (ev);
  EXPECT_EQ(ev.status(), RecvStatus::SendClosed);
  EXPECT_EQ(subs.try_recv().status(), RecvStatus::SendClosed);
}

}  // namespace
}  // namespace velvona::bind
