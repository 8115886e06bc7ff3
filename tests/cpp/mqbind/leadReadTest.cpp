// A requester that waits for its reply reads the session's socket itself
// (MqClient::recv_reply_for): its own reply, other requesters' replies and
// stream messages, in the order they arrive; the socket goes back to the
// context thread when the reply has come or the time is up, and keep-alive
// losses and reconnections end or outlive the waits without a hang.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "impl/mqClientSessionInt.h"
#include "routerClient.h"
#include "routerFixture.h"
#include "mqbind/mqclient.h"

namespace velvona::bind {
namespace {

using namespace std::chrono_literals;

using routertest::attachment_text;
using routertest::request_to;

// Every subscribed message the session hands over, with the thread that
// read it.
class RecordingSink : public StreamSink {
 public:
  struct Seen {
    std::string topic;
    std::string payload;
    std::thread::id reader;
  };
  bool take(const ReceivedView &msg) override {
    auto p = msg.payload();
    record({std::string(msg.topic()), std::string(p.begin(), p.end()), std::this_thread::get_id()});
    return true;
  }
  void take_message(MqMsg msg) override {
    auto a = msg.get_binary_attachment();
    std::string topic = msg.get_destination() ? msg.get_destination()->dest : std::string();
    record({topic, a ? std::string(a->begin(), a->end()) : std::string(), std::this_thread::get_id()});
  }
  void end_of_read() override {}

  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Whether every message from the `from`th on was read by `reader`.
  bool all_read_by(std::size_t from, std::thread::id reader) const {
    auto all = seen();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].reader != reader) return false;
    return true;
  }
  // Exactly `n` messages came, the ith with payload i + `suffix`.
  void expect_counted(int n, const std::string &suffix = "") const {
    auto all = seen();
    ASSERT_EQ(all.size(), (std::size_t)n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(all[i].payload, std::to_string(i) + suffix) << "message " << i;
  }
  // Waits until `n` messages came, up to `limit`.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (seen().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return seen().size() >= n;
  }

 private:
  void record(Seen s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class LeadRead : public vntest::RouterSuite<> {
 protected:
  SessionProps props(const std::string &name, bool plain) {
    SessionProps p = routertest::props_for(router_->host(plain ? "plain_port" : "compressed_port"), name);
    if (plain) p.compression_level = u32_to_cstring(0);
    return p;
  }

  std::unique_ptr<MqClient> client(const SessionProps &p, std::shared_ptr<StreamSink> sink = nullptr) {
    auto made = MqClient::create_context();
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return nullptr;
    auto mq = std::make_unique<MqClient>(std::move(made).value());
    if (sink) mq->set_stream_sink(std::move(sink));
    mq->connect_session(p);
    EXPECT_TRUE(mq->connected()) << p.client_name;
    return mq;
  }

  // The scene most tests share: client `tag`/a (`plain`: on the plain
  // listener, else the compressed one) reads `tag`/stream into a sink,
  // and client `tag`/b beside it publishes or answers. a or b is null
  // when it could not be made or a's subscribe failed (reported).
  struct Scene {
    std::shared_ptr<RecordingSink> sink;
    std::unique_ptr<MqClient> a, b;
  };
  Scene reader_and_peer(const std::string &tag, bool plain = true) {
    Scene sc{std::make_shared<RecordingSink>(), nullptr, nullptr};
    sc.a = client(props(tag + "/a", plain), sc.sink);
    sc.b = client(props(tag + "/b", true));
    if (sc.a && sc.b && sc.a->subscribe(tag + "/stream") != MqReturnCode::Ok) {
      ADD_FAILURE() << tag << "/a could not subscribe to " << tag << "/stream";
      sc.a.reset();
    }
    return sc;
  }

  static void publish(MqClient &from, const std::string &topic, const std::string &body) {
    MqMsg m = MqMsg::create().value();
    m.set_destination({DestType::Topic, topic});
    ASSERT_EQ(m.set_binary_attachment({reinterpret_cast<const std::uint8_t *>(body.data()), body.size()}),
              MqReturnCode::Ok);
    m.set_user_prop("ct", "msgpack");
    ASSERT_EQ(mqClient_session_sendMsg(from.session(), m.handle()), MQCLIENT_OK);
  }

  // `from` answers `request` with `body`, as a broker would.
  static void reply(MqClient &from, const MqMsg &request, const std::string &body) {
    MqMsg r = MqMsg::create().value();
    auto to = request.get_reply_to();
    ASSERT_TRUE(to.ok()) << to.error().display();
    r.set_destination({DestType::Topic, to->dest});
    ASSERT_EQ(mqClient_msg_setAsReplyMsg(r.handle(), 1), MQCLIENT_OK);
    r.set_correlation_id(request.get_correlation_id().value());
    ASSERT_EQ(r.set_binary_attachment({reinterpret_cast<const std::uint8_t *>(body.data()), body.size()}),
              MqReturnCode::Ok);
    ASSERT_EQ(mqClient_session_sendMsg(from.session(), r.handle()), MQCLIENT_OK);
  }

  // `rounds` rounds of `depth` requests sent together and then taken in
  // order, then ticks from another client: the context thread reads them.
  void socketGoesBackAfterRequestsInFlight(int depth, int rounds);

  // One request to the local broker's unknown-topic answer, waited for with
  // the reading wait; true when its own reply came.
  static bool round_trip(MqClient &mq, const std::string &topic, std::chrono::milliseconds limit = 10s) {
    MqMsg req = request_to(mq, topic);
    std::string id = req.get_correlation_id().value();
    auto pending = mq.send_request(req);
    if (!pending.ok()) return false;
    auto got = mq.recv_reply_for(*pending, limit);
    return got && got->get_correlation_id().value() == id &&
           attachment_text(*got).find("Unknown topic " + topic) != std::string::npos;
  }
};

// The waiting requester reads, on its own thread, what its responder sends
// before the reply (stream messages), and the replies of the requests it
// sent before, in order.
TEST_F(LeadRead, TheWaitingRequesterReadsOtherRepliesAndStreamDataInOrder) {
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "compressed");
    auto [sink, a, b] = reader_and_peer("lead/order", plain);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->subscribe("lead/order/req"), MqReturnCode::Ok);
    constexpr int kRounds = 20, kEarlier = 6, kTicks = 40;
    int ticks = 0, roundsReadHere = 0;
    for (int r = 0; r < kRounds; ++r) {
      // Requests the broker answers, then one that b answers after its ticks.
      std::vector<PendingReply> earlier;
      std::vector<std::string> topics;
      for (int k = 0; k < kEarlier; ++k) {
        topics.push_back("api/v1/test/lead" + std::to_string(r) + "_" + std::to_string(k));
        auto p = a->send_request(request_to(*a, topics.back()));
        ASSERT_TRUE(p.ok());
        earlier.push_back(std::move(p).value());
      }
      MqMsg last = request_to(*a, "lead/order/req");
      auto pending = a->send_request(last);
      ASSERT_TRUE(pending.ok());
      // The ticks leave once the requester is about to wait: sent earlier,
      // they may reach the context thread before the wait begins.
      std::atomic<bool> waiting{false};
      std::thread responder([&] {
        auto req = b->request_receiver().recv_for(5s);
        while (!waiting.load()) std::this_thread::yield();
        ASSERT_TRUE(req) << to_string(req.status());
        for (int t = 0; t < kTicks; ++t) publish(*b, "lead/order/stream", std::to_string(ticks + t));
        reply(*b, *req, "done " + std::to_string(r));
      });
      std::size_t before = sink->seen().size();
      waiting = true;
      auto got = a->recv_reply_for(*pending, 10s);
      responder.join();
      ASSERT_TRUE(got) << to_string(got.status());
      EXPECT_EQ(attachment_text(*got), "done " + std::to_string(r));
      // The router answers in order: the earlier replies are in already.
      for (int k = 0; k < kEarlier; ++k) {
        auto e = earlier[k].receiver().try_recv();
        ASSERT_TRUE(e) << topics[k] << ": " << to_string(e.status());
        EXPECT_NE(attachment_text(*e).find("Unknown topic " + topics[k]), std::string::npos);
      }
      ticks += kTicks;
      ASSERT_TRUE(sink->wait_for((std::size_t)ticks, 5s));
      roundsReadHere += sink->all_read_by(before, std::this_thread::get_id()) ? 1 : 0;
    }
    sink->expect_counted(ticks);
    // Rounds where a keep-alive or the first pass handed the socket back
    // read some ticks elsewhere; most read them all on the waiting thread.
    EXPECT_GE(roundsReadHere, kRounds / 2);
    EXPECT_EQ(a->pending_count(), 0u);
  }
}

// A requester whose time runs out while it reads gives the socket back:
// a second requester's reply arrives meanwhile, stream messages reach the
// sink afterwards through the context thread, and the next request works.
TEST_F(LeadRead, ARequesterWhoseTimeRunsOutHandsTheSocketBack) {
  auto [sink, a, b] = reader_and_peer("lead/timeout");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->subscribe("lead/timeout/silent"), MqReturnCode::Ok);  // b never answers
  ASSERT_TRUE(round_trip(*a, "api/v1/test/warmup"));
  for (int round = 0; round < 3; ++round) {
    auto silent = a->send_request(request_to(*a, "lead/timeout/silent"));
    ASSERT_TRUE(silent.ok());
    std::atomic<bool> otherOk{false};
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);
      otherOk = round_trip(*a, "api/v1/test/other" + std::to_string(round));
    });
    auto start = std::chrono::steady_clock::now();
    auto got = a->recv_reply_for(*silent, 400ms);
    auto waited = std::chrono::steady_clock::now() - start;
    other.join();
    EXPECT_EQ(got.status(), RecvStatus::Timeout);
    EXPECT_GE(waited, 390ms);
    EXPECT_TRUE(otherOk.load());
  }
  // Nobody waits now: the context thread reads.
  std::size_t before = sink->seen().size();
  publish(*b, "lead/timeout/stream", "after");
  ASSERT_TRUE(sink->wait_for(before + 1, 5s));
  EXPECT_EQ(sink->seen().back().payload, "after");
  EXPECT_NE(sink->seen().back().reader, std::this_thread::get_id());
  EXPECT_TRUE(round_trip(*a, "api/v1/test/next"));
  EXPECT_EQ(a->pending_count(), 0u);  // the timed-out requests left nothing behind
}

// Requests in flight whose replies an earlier wait read are taken without
// a wait, and the socket then stays with the requesters (the context
// thread stops reading it); once they stop, it goes back to the context
// thread, which reads what comes next. One request at a time keeps the
// socket the same way (each wait parks it, and the grace moves on while
// requests keep coming), and gives it back the same way.
TEST_F(LeadRead, ASocketKeptByRequestersInFlightGoesBackWhenTheyStop) {
  for (int depth : {16, 1}) {
    SCOPED_TRACE(std::to_string(depth) + " in flight");
    socketGoesBackAfterRequestsInFlight(depth, depth == 16 ? 10 : 160);
  }
}

void LeadRead::socketGoesBackAfterRequestsInFlight(int depth, int rounds) {
  const std::string tag = "lead/flight" + std::to_string(depth);
  auto [sink, a, b] = reader_and_peer(tag);
  ASSERT_TRUE(a && b);
  for (int round = 0; round < rounds; ++round) {
    std::vector<PendingReply> inFlight;
    std::vector<std::string> topics;
    for (int k = 0; k < depth; ++k) {
      topics.push_back("api/v1/test/flight" + std::to_string(round) + "_" + std::to_string(k));
      auto p = a->send_request(request_to(*a, topics.back()));
      ASSERT_TRUE(p.ok());
      inFlight.push_back(std::move(p).value());
    }
    for (int k = 0; k < depth; ++k) {
      auto got = a->recv_reply_for(inFlight[k], 10s);
      ASSERT_TRUE(got) << topics[k] << ": " << to_string(got.status());
      EXPECT_NE(attachment_text(*got).find("Unknown topic " + topics[k]), std::string::npos);
    }
  }
  for (int t = 0; t < 50; ++t) publish(*b, tag + "/stream", std::to_string(t));
  ASSERT_TRUE(sink->wait_for(50, 5s)) << sink->seen().size() << " of 50 ticks read";
  auto seen = sink->seen();
  for (int t = 0; t < 50; ++t) {
    EXPECT_EQ(seen[t].payload, std::to_string(t));
    EXPECT_NE(seen[t].reader, std::this_thread::get_id());
  }
  EXPECT_TRUE(round_trip(*a, "api/v1/test/flight_after"));
  EXPECT_EQ(a->pending_count(), 0u);
}

// However long requests keep the socket, it goes back to the context
// thread soon after the last one: the grace timer that returns it is set
// for longer while they keep coming, but only up to a bound, so a tick
// published after a long run of requests is not held for anything like
// the run's length.
TEST_F(LeadRead, ASocketKeptForLongGoesBackSoonAfterTheLastRequest) {
  auto [sink, a, b] = reader_and_peer("lead/long");
  ASSERT_TRUE(a && b);
  int requests = 0;
  for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;)
    ASSERT_TRUE(round_trip(*a, "api/v1/test/long" + std::to_string(requests++ % 4)));
  const auto published = std::chrono::steady_clock::now();
  publish(*b, "lead/long/stream", "after");
  ASSERT_TRUE(sink->wait_for(1, 5s)) << "after " << requests << " requests";
  // Bounded, it is a few ms here; unbounded, the run's doubled periods
  // held it for 140-165 ms.
  const std::chrono::duration<double, std::milli> held = std::chrono::steady_clock::now() - published;
  EXPECT_LT(held.count(), 100.0) << "after " << requests << " requests";
  EXPECT_NE(sink->seen()[0].reader, std::this_thread::get_id());
}

// The session goes down under waiting requesters (keep-alives unanswered,
// then the router dropping the connection): every wait ends within its own
// time, and once the session is back every request gets its reply.
TEST_F(LeadRead, WaitsOutliveAKeepAliveLossAndAReconnection) {
  SessionProps p = props("lead/down/a", true);
  p.keep_alive_interval_ms = u32_to_cstring(100);
  p.keep_alive_limit = u32_to_cstring(3);
  p.reconnect_retries = i32_to_cstring(20);
  p.reconnect_retry_wait_ms = u32_to_cstring(50);
  auto a = client(p);
  auto b = client(props("lead/down/b", true));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->subscribe("lead/down/held"), MqReturnCode::Ok);  // b never answers
  ASSERT_TRUE(round_trip(*a, "api/v1/test/before"));
  auto events = a->session_event_receiver();
  while (events.try_recv()) {
  }
  for (int cause = 0; cause < 2; ++cause) {
    SCOPED_TRACE(cause == 0 ? "keep-alive loss" : "connection closed");
    constexpr int kWaiters = 4;
    std::vector<std::thread> waiters;
    std::atomic<int> ended{0};
    for (int w = 0; w < kWaiters; ++w) {
      waiters.emplace_back([&] {
        auto pending = a->send_request(request_to(*a, "lead/down/held"));
        if (!pending.ok()) {
          ++ended;  // refused while the session is down: also an end
          return;
        }
        auto start = std::chrono::steady_clock::now();
        auto got = a->recv_reply_for(*pending, 3s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
        EXPECT_FALSE(got);
        ++ended;
      });
    }
    std::this_thread::sleep_for(100ms);
    if (cause == 0) {
      router_->call("keepalive_answers", nlohmann::json::array({false}));
    } else {
      router_->call("close_session", nlohmann::json::array({"lead/down/a"}));
    }
    bool down = false;
    for (auto ev = events.recv_for(5s); ev; ev = events.recv_for(5s)) {
      if (ev->event == MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE || ev->event == MQCLIENT_SESSION_EVENT_DOWN_ERROR) {
        down = true;
        if (cause == 0) router_->call("keepalive_answers", nlohmann::json::array({true}));
      }
      if (down && ev->event == MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE) break;
    }
    EXPECT_TRUE(down);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(ended.load(), kWaiters);
    EXPECT_TRUE(round_trip(*a, "api/v1/test/after" + std::to_string(cause)));
  }
}

// The peer closes the connection while a requester waits inside its read
// of the socket: the requester's read sees the close, the context thread
// reads the socket after it or finds the channel failed, and either way
// the session's down event carries the read's reason, as it does when the
// context thread reads alone. On both listeners (a compressed connection
// keeps its failure in its layer), closed again and again, as the race
// goes either way.
TEST_F(LeadRead, EveryCloseUnderAWaitingRequesterTellsItsReason) {
  const auto reason_ok = [](const std::string &info) {
    // The close as the read sees it: an end of file, or a reset.
    return info.starts_with("Peer closed socket, fd ") ||
           info.find("Could not read from socket") != std::string::npos;
  };
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "compressed");
    const std::string name = std::string("lead/close/") + (plain ? "plain" : "zip");
    SessionProps p = props(name, plain);
    p.reconnect_retries = i32_to_cstring(-1);
    p.reconnect_retry_wait_ms = u32_to_cstring(20);
    auto a = client(p);
    auto b = client(props(name + "/b", true));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->subscribe(name + "/held"), MqReturnCode::Ok);  // b never answers
    auto events = a->session_event_receiver();
    // The waits outlive their close (nothing answers them) and end on
    // their own time, long enough to be in their read whatever the load.
    std::vector<std::thread> waiters;
    struct Joined {
      std::vector<std::thread> &threads;
      ~Joined() {
        for (auto &t : threads) t.join();
      }
    } joined{waiters};
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(round_trip(*a, "api/v1/test/close" + std::to_string(round)));
      while (events.try_recv()) {
      }
      auto pending = std::make_shared<ClientResult<PendingReply>>(a->send_request(request_to(*a, name + "/held")));
      ASSERT_TRUE(pending->ok()) << pending->error().display();
      auto waited = std::make_shared<std::atomic<bool>>(false);
      waiters.emplace_back([&a, pending, waited] {
        (void)a->recv_reply_for(pending->value(), 3s);
        *waited = true;
      });
      _mqClient_session_t *s = _mqClient_sessionLookup(a->session());
      ASSERT_NE(s, nullptr);
      while (!s->leadInRead.load() && !waited->load()) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(s->leadInRead.load()) << "the requester never waited in its read";
      router_->call("close_session", nlohmann::json::array({name}));
      std::optional<SessionEvent> down;
      bool back = false;
      for (auto ev = events.recv_for(10s); ev; ev = events.recv_for(10s)) {
        if (!down && (ev->event == MQCLIENT_SESSION_EVENT_DOWN_ERROR ||
                      ev->event == MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE)) {
          down = *ev;
        }
        if (ev->event == MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE) {
          back = true;
          break;
        }
      }
      ASSERT_TRUE(down) << "no down event";
      EXPECT_TRUE(reason_ok(down->info)) << "event " << down->event << " info '" << down->info << "'";
      ASSERT_TRUE(back) << "not reconnected";
    }
  }
}

// A requester waiting inside its read for a reply that never comes does
// not hold the connection's end: a disconnect meanwhile returns at once
// (it shuts the socket's read side under the wait), and the wait still
// ends with its own time.
TEST_F(LeadRead, ADisconnectIsNotHeldByAWaitInsideTheRead) {
  auto [sink, a, b] = reader_and_peer("lead/gone");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->subscribe("lead/gone/silent"), MqReturnCode::Ok);  // b never answers
  ASSERT_TRUE(round_trip(*a, "api/v1/test/warmup"));
  auto silent = a->send_request(request_to(*a, "lead/gone/silent"));
  ASSERT_TRUE(silent.ok());
  std::atomic<bool> ended{false};
  bool replied = true;
  RecvStatus status = RecvStatus::Closed;
  std::thread waiter([&] {
    auto got = a->recv_reply_for(*silent, 3s);
    replied = static_cast<bool>(got);
    if (!replied) status = got.status();
    ended = true;
  });
  std::this_thread::sleep_for(200ms);  // in its read by now, with nothing to read
  ASSERT_FALSE(ended.load());
  const auto start = std::chrono::steady_clock::now();
  a->disconnect_session();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_FALSE(replied);
  EXPECT_EQ(status, RecvStatus::Timeout);
}

// A requester that waits for its reply the ordinary way (sent away while
// the context thread keeps the socket): the reader, when its own reply has
// come, gives the socket back to the context thread instead of parking it,
// so that the other reply is read when it comes rather than when a park's
// grace ends.
TEST_F(LeadRead, AReaderThatLeavesWhileAnotherWaitsGivesTheSocketBack) {
  auto [sink, a, b] = reader_and_peer("lead/follow");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->subscribe("lead/follow/req"), MqReturnCode::Ok);
  ASSERT_TRUE(round_trip(*a, "api/v1/test/warmup"));
  MqMsg first = request_to(*a, "lead/follow/req");
  MqMsg second = request_to(*a, "lead/follow/req");
  auto pendingFirst = a->send_request(first);
  auto pendingSecond = a->send_request(second);
  ASSERT_TRUE(pendingFirst.ok() && pendingSecond.ok());
  auto reqFirst = b->request_receiver().recv_for(5s);
  auto reqSecond = b->request_receiver().recv_for(5s);
  ASSERT_TRUE(reqFirst && reqSecond);
  std::string firstGot, secondGot;
  std::thread reader([&] {
    auto got = a->recv_reply_for(*pendingFirst, 5s);
    if (got) firstGot = attachment_text(*got);
  });
  std::this_thread::sleep_for(100ms);  // the reader is in its read
  std::thread other([&] {
    // Waits the ordinary way, as a requester the socket was refused to.
    (void)mqClient_session_waitsElsewhere(a->session(), 1);
    auto got = pendingSecond->recv_for(5s);
    (void)mqClient_session_waitsElsewhere(a->session(), 0);
    if (got) secondGot = attachment_text(*got);
  });
  std::this_thread::sleep_for(100ms);  // waiting the ordinary way
  reply(*b, *reqFirst, "first");
  reader.join();
  EXPECT_EQ(firstGot, "first");
  {
    _mqClient_session_t *s = _mqClient_sessionLookup(a->session());
    ASSERT_NE(s, nullptr);
    std::lock_guard<std::mutex> gate(s->leadGate);
    EXPECT_FALSE(s->leadParked);
  }
  reply(*b, *reqSecond, "second");
  other.join();
  EXPECT_EQ(secondGot, "second");
  EXPECT_EQ(a->pending_count(), 0u);
}

// Waits up to `limit` for `cond`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// A requester that comes while another reads the socket waits behind it
// for its reply or its turn: the reader, when its own reply has come,
// calls it, and it reads the socket next itself (the stream message that
// comes before its reply reaches the sink on its thread), instead of the
// socket going back to the context thread.
TEST_F(LeadRead, ARequesterWaitingBehindAReaderIsCalledToReadNext) {
  auto [sink, a, b] = reader_and_peer("lead/next");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->subscribe("lead/next/req"), MqReturnCode::Ok);
  ASSERT_TRUE(round_trip(*a, "api/v1/test/warmup"));
  _mqClient_session_t *s = _mqClient_sessionLookup(a->session());
  ASSERT_NE(s, nullptr);
  auto pendingFirst = a->send_request(request_to(*a, "lead/next/req"));
  auto pendingSecond = a->send_request(request_to(*a, "lead/next/req"));
  ASSERT_TRUE(pendingFirst.ok() && pendingSecond.ok());
  auto reqFirst = b->request_receiver().recv_for(5s);
  auto reqSecond = b->request_receiver().recv_for(5s);
  ASSERT_TRUE(reqFirst && reqSecond);
  std::string firstGot, secondGot;
  std::thread reader([&] {
    auto got = a->recv_reply_for(*pendingFirst, 10s);
    if (got) firstGot = attachment_text(*got);
  });
  ASSERT_TRUE(eventually([&] { return s->leadByRequester.load(); })) << "the first never read the socket";
  std::thread::id otherId;
  std::thread other([&] {
    otherId = std::this_thread::get_id();
    auto got = a->recv_reply_for(*pendingSecond, 10s);
    if (got) secondGot = attachment_text(*got);
  });
  ASSERT_TRUE(eventually([&] { return a->core().readers.listed() == 1; })) << "the second did not wait behind";
  std::size_t ticks = sink->seen().size();
  reply(*b, *reqFirst, "first");
  reader.join();
  EXPECT_EQ(firstGot, "first");
  // Called: off the list, and reading the socket itself.
  EXPECT_TRUE(eventually([&] { return a->core().readers.listed() == 0 && s->leadByRequester.load(); }));
  publish(*b, "lead/next/stream", "between");
  reply(*b, *reqSecond, "second");
  other.join();
  EXPECT_EQ(secondGot, "second");
  ASSERT_TRUE(sink->wait_for(ticks + 1, 5s));
  EXPECT_EQ(sink->seen().back().payload, "between");
  EXPECT_EQ(sink->seen().back().reader, otherId);
  EXPECT_EQ(a->pending_count(), 0u);
}

// Many threads each wait for many replies on one session while a stream
// flows on it: each reply reaches its own caller once, no tick is lost and
// they stay in order.
TEST_F(LeadRead, ManyRequestersEachGetTheirOwnReplyOnceWhileAStreamFlows) {
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "compressed");
    auto [sink, a, b] = reader_and_peer("lead/many", plain);
    ASSERT_TRUE(a && b);
    constexpr int kThreads = 8, kPer = 60, kTicks = 3000;
    std::thread streamer([&] {
      for (int t = 0; t < kTicks; ++t) publish(*b, "lead/many/stream", std::to_string(t));
    });
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int k = 0; k < kPer; ++k)
          if (round_trip(*a, "api/v1/test/m" + std::to_string(t) + "_" + std::to_string(k))) ++good;
      });
    }
    for (auto &t : ts) t.join();
    streamer.join();
    EXPECT_EQ(good.load(), kThreads * kPer);
    EXPECT_EQ(a->pending_count(), 0u);
    ASSERT_TRUE(sink->wait_for(kTicks, 10s));
    auto seen = sink->seen();
    ASSERT_EQ(seen.size(), (std::size_t)kTicks);
    for (int i = 0; i < kTicks; ++i) ASSERT_EQ(seen[i].payload, std::to_string(i)) << "tick " << i;
  }
}

// Long enough for the local router's round trips: a socket the loop does
// not read within it goes back to the context thread.
constexpr std::chrono::microseconds kLoopGrace = 3s;

// An event loop's thread that sends and goes back to its loop: the socket
// is parked in the loop's own epoll set, which reports the bytes that come.
class LoopSet {
 public:
  LoopSet() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~LoopSet() {
    if (fd_ >= 0) close(fd_);
  }
  LoopSet(const LoopSet &) = delete;
  LoopSet &operator=(const LoopSet &) = delete;
  int fd() const { return fd_; }
  // One turn of the loop: waits up to `ms` for the set, and reads every
  // session it reports; the number of sessions read.
  int turn(int ms) const {
    epoll_event evs[4];
    int n = epoll_wait(fd_, evs, 4, ms);
    for (int i = 0; i < n; ++i) MqClient::read_parked(evs[i].data.u64);
    return n < 0 ? 0 : n;
  }
  // Turns until `pending`'s reply came or `limit` passed.
  RecvResult<MqMsg> until_reply(const PendingReply &pending, std::chrono::milliseconds limit) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      turn(2);
      if (auto got = pending.receiver().try_recv()) return got;
    }
    return pending.receiver().try_recv();
  }

 private:
  int fd_;
};

// The loop reads, on its own thread, the stream messages before its reply,
// its reply, and the reply of a request whose caller sleeps in a plain wait
// on another thread: all in order, each once.
TEST_F(LeadRead, ALoopReadsTheParkedSocketForItsOwnAndOtherWaitersReplies) {
  auto [sink, a, b] = reader_and_peer("lead/loop");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->subscribe("lead/loop/req"), MqReturnCode::Ok);
  LoopSet loop;
  ASSERT_GE(loop.fd(), 0);
  constexpr int kRounds = 20, kTicks = 30;
  int ticks = 0, roundsReadHere = 0;
  for (int r = 0; r < kRounds; ++r) {
    // Another thread's request, waited for without reading the socket.
    const std::string otherTopic = "api/v1/test/loopother" + std::to_string(r);
    auto other = a->send_request(request_to(*a, otherTopic));
    ASSERT_TRUE(other.ok());
    RecvResult<MqMsg> otherGot = RecvStatus::Timeout;
    std::thread waiter([&] { otherGot = other->recv_for(10s); });
    auto pending = a->send_request(request_to(*a, "lead/loop/req"));
    ASSERT_TRUE(pending.ok());
    a->park_for_loop(loop.fd(), 7, kLoopGrace);
    std::thread responder([&] {
      auto req = b->request_receiver().recv_for(5s);
      ASSERT_TRUE(req) << to_string(req.status());
      for (int t = 0; t < kTicks; ++t) publish(*b, "lead/loop/stream", std::to_string(ticks + t));
      reply(*b, *req, "loop " + std::to_string(r));
    });
    std::size_t before = sink->seen().size();
    auto got = loop.until_reply(*pending, 10s);
    responder.join();
    waiter.join();
    ASSERT_TRUE(got) << to_string(got.status());
    EXPECT_EQ(attachment_text(*got), "loop " + std::to_string(r));
    ASSERT_TRUE(otherGot) << to_string(otherGot.status());
    EXPECT_NE(attachment_text(*otherGot).find("Unknown topic " + otherTopic), std::string::npos);
    ticks += kTicks;
    ASSERT_TRUE(sink->wait_for((std::size_t)ticks, 5s));
    roundsReadHere += sink->all_read_by(before, std::this_thread::get_id()) ? 1 : 0;
  }
  sink->expect_counted(ticks);
  // A grace that ran out before the responder's bytes came gives a round
  // to the context thread; most are read by the loop.
  EXPECT_GE(roundsReadHere, kRounds / 2);
  EXPECT_EQ(a->pending_count(), 0u);
}

// A stream that keeps coming while the loop reads the parked socket: the
// loop's reads are bounded (the socket goes back to the context thread when
// they stay full), and every tick still arrives once, in order, beside the
// loop's replies.
TEST_F(LeadRead, AFloodReadByALoopArrivesWholeAndInOrder) {
  auto [sink, a, b] = reader_and_peer("lead/flood");
  ASSERT_TRUE(a && b);
  LoopSet loop;
  constexpr int kTicks = 4000;
  const std::string pad(900, 'x');
  std::thread streamer([&] {
    for (int t = 0; t < kTicks; ++t) publish(*b, "lead/flood/stream", std::to_string(t) + ":" + pad);
  });
  int replies = 0;
  for (int r = 0; r < 40; ++r) {
    const std::string topic = "api/v1/test/flood" + std::to_string(r);
    auto pending = a->send_request(request_to(*a, topic));
    ASSERT_TRUE(pending.ok());
    a->park_for_loop(loop.fd(), 13, kLoopGrace);
    auto got = loop.until_reply(*pending, 10s);
    ASSERT_TRUE(got) << topic << ": " << to_string(got.status());
    EXPECT_NE(attachment_text(*got).find("Unknown topic " + topic), std::string::npos);
    ++replies;
  }
  streamer.join();
  EXPECT_EQ(replies, 40);
  ASSERT_TRUE(sink->wait_for(kTicks, 20s)) << sink->seen().size() << " of " << kTicks;
  sink->expect_counted(kTicks, ":" + pad);
  EXPECT_EQ(a->pending_count(), 0u);
}

// A loop that parks the socket and then does not come back to read it: the
// grace gives the socket to the context thread, which brings the reply and
// what follows; a later park and read work again.
TEST_F(LeadRead, ASocketParkedForABusyLoopGoesBackToTheContextThread) {
  auto [sink, a, b] = reader_and_peer("lead/busy");
  ASSERT_TRUE(a && b);
  LoopSet loop;
  for (int round = 0; round < 3; ++round) {
    const std::string topic = "api/v1/test/busy" + std::to_string(round);
    auto pending = a->send_request(request_to(*a, topic));
    ASSERT_TRUE(pending.ok());
    a->park_for_loop(loop.fd(), 9, std::chrono::microseconds(200));
    // The loop is busy: nobody reads its set.
    auto got = pending->recv_for(5s);
    ASSERT_TRUE(got) << to_string(got.status());
    EXPECT_NE(attachment_text(*got).find("Unknown topic " + topic), std::string::npos);
  }
  std::size_t before = sink->seen().size();
  publish(*b, "lead/busy/stream", "later");
  ASSERT_TRUE(sink->wait_for(before + 1, 5s));
  EXPECT_NE(sink->seen().back().reader, std::this_thread::get_id());
  // What the set reported meanwhile is a socket the context thread has
  // back: reading it now takes nothing from it.
  while (loop.turn(0) > 0) {
  }
  EXPECT_TRUE(round_trip(*a, "api/v1/test/busy_after"));
  EXPECT_EQ(a->pending_count(), 0u);
}

// The session goes while its socket is parked in the loop's set, and the
// loop then reads the event it reported: the stale handle is refused, and
// a second client parked in the same set still gets its reply.
TEST_F(LeadRead, ALoopReadingASessionThatWentIsRefusedWithoutHarm) {
  LoopSet loop;
  auto gone = client(props("lead/gone/a", true));
  auto kept = client(props("lead/gone/b", true));
  ASSERT_TRUE(gone && kept);
  auto left = gone->send_request(request_to(*gone, "api/v1/test/gone"));
  ASSERT_TRUE(left.ok());
  gone->park_for_loop(loop.fd(), 11, kLoopGrace);
  std::this_thread::sleep_for(20ms);  // its reply is in the socket, reported
  const auto key = reinterpret_cast<std::uint64_t>(gone->session());
  gone->disconnect_session();
  gone.reset();
  MqClient::read_parked(key);
  const std::string topic = "api/v1/test/kept";
  auto pending = kept->send_request(request_to(*kept, topic));
  ASSERT_TRUE(pending.ok());
  kept->park_for_loop(loop.fd(), 11, kLoopGrace);
  auto got = loop.until_reply(*pending, 5s);
  ASSERT_TRUE(got) << to_string(got.status());
  EXPECT_NE(attachment_text(*got).find("Unknown topic " + topic), std::string::npos);
  MqClient::read_parked(0);  // no session at all
}

}  // namespace
}  // namespace velvona::bind
