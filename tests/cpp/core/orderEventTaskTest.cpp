// The order event task on channels of its own: messages of every kind in
// order, the messages it skips and their lines, a full channel telling its
// drops a line an interval, events waiting for a consumer that comes
// later, and its end and restart when its channel is closed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coreTestUtil.h"
#include "velvona/core/orderEventTask.h"
#include "velvona/core/runtime.h"

namespace velvona {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

const json kDeal = {{"trade_id", "t"},   {"seqno", "s"},      {"ordno", "o"},
                    {"exchange_seq", "e"}, {"action", "Buy"},  {"code", "2330"},
                    {"order_cond", "Cash"}, {"order_lot", "Common"}, {"price", 10},
                    {"quantity", 1},     {"ts", 1.5}};

json deal(const std::string &trade_id) {
  json d = kDeal;
  d["trade_id"] = trade_id;
  return d;
}

bind::MqMsg inbox_msg(std::string_view suffix, std::optional<Bytes> payload) {
  auto msg = bind::MqMsg::create().value();
  msg.set_destination({bind::DestType::Topic, "#P2P/localrouter/me/" + std::string(suffix)});
  if (payload) (void)msg.set_binary_attachment(*payload);
  return msg;
}
bind::MqMsg deal_msg(const std::string &trade_id) {
  return inbox_msg("SDEAL", json::to_msgpack(deal(trade_id)));
}

std::string trade_id_of(const OrderEventItem &item) {
  return std::get<StockDealEvent>(item.second).trade_id;
}

// The trade ids of the next `n` deals, as they arrive; "-" for a wait
// that ended without one.
std::vector<std::string> next_trade_ids(const Receiver<OrderEventItem> &rx, int n) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    auto r = rx.recv_for(5s);
    out.push_back(r ? trade_id_of(*r) : "-");
  }
  return out;
}

// The task over an inbox channel the test fills, raising its session
// events onto a channel the test reads.
struct TaskRig {
  explicit TaskRig(std::size_t capacity = 16, OrderEventDropIntervals intervals = {}) {
    std::tie(inbox_tx, inbox_rx) = bounded<bind::MqMsg>(64);
    std::tie(events_tx, events_rx) = bounded<bind::SessionEvent>(64);
    task = OrderEventTask::create(inbox_rx, events_tx, capacity, intervals);
  }
  void send(bind::MqMsg m) { ASSERT_FALSE(inbox_tx.send(std::move(m))); }
  // Waits until `pred` holds (the task runs on the runtime's workers).
  // Waits until the task has handled every message sent so far: a message
  // of no kind, sent last, gives its WARN line once they are done.
  void handled_all(const log::Capture &cap) {
    const std::string topic = "#P2P/localrouter/me/mark" + std::to_string(++marks);
    send(inbox_msg("mark" + std::to_string(marks), std::nullopt));
    const std::string line = "WARN velvona::api: Unknown P2P topic: " + topic;
    ASSERT_TRUE(eventually([&] {
      auto w = testing::events_at(cap, "WARN");
      return std::find(w.begin(), w.end(), line) != w.end();
    }));
  }
  template <class P>
  bool eventually(P pred) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
      if (pred()) return true;
    }
    return pred();
  }

  Runtime rt{1};
  bind::MessageSender inbox_tx;
  bind::MessageReceiver inbox_rx;
  bind::SessionEventSender events_tx;
  bind::SessionEventReceiver events_rx;
  std::shared_ptr<OrderEventTask> task;
  int marks = 0;
};

TEST(OrderEventTask, each_kind_reaches_the_channel_in_arrival_order) {
  TaskRig rig;
  auto rx = rig.task->receiver();
  rig.task->start(rig.rt.executor());
  const json so = {{"operation", {{"op_type", "New"}, {"op_code", "00"}, {"op_msg", ""}}},
                   {"order",
                    {{"id", "i"}, {"seqno", "s"}, {"ordno", "o"}, {"account", json::object()},
                     {"action", "Buy"}, {"price", 1}, {"quantity", 1}, {"order_type", "ROD"},
                     {"price_type", "LMT"}, {"order_cond", "Cash"}, {"order_lot", "Common"}}},
                   {"status", {{"id", "i"}, {"exchange_ts", 1}}},
                   {"contract", {{"exchange", "TSE"}, {"code", "2330"}}}};
  json fo = so;
  fo["order"].erase("order_cond");
  fo["order"].erase("order_lot");
  fo["order"]["market_type"] = "Day";
  fo["order"]["oc_type"] = "Auto";
  fo["order"]["subaccount"] = "";
  fo["contract"] = {{"security_type", "FUT"}, {"code", "TXF"}, {"exchange", "TAIFEX"},
                    {"delivery_month", "202601"}};
  json fd = deal("f");
  fd.erase("order_cond");
  fd.erase("order_lot");
  fd["subaccount"] = "";
  fd["security_type"] = "FUT";
  fd["delivery_month"] = "202601";
  rig.send(inbox_msg("SORDER", json::to_msgpack(so)));
  rig.send(inbox_msg("FORDER", json::to_msgpack(fo)));
  rig.send(deal_msg("t1"));
  rig.send(inbox_msg("FDEAL", json::to_msgpack(fd)));
  const OrderState want[] = {OrderState::StockOrder, OrderState::FuturesOrder,
                             OrderState::StockDeal, OrderState::FuturesDeal};
  for (OrderState s : want) {
    auto r = rx.recv_for(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, s);
    EXPECT_EQ(order_state_of(r->second), s);
  }
}

// Three messages (valid, undecodable, valid) give two events in order and
// one decode line between them; the other skips are logged too and
// nothing stops the task.
TEST(OrderEventTask, messages_that_are_no_event_are_logged_and_skipped) {
  log::Capture cap;
  TaskRig rig;
  auto rx = rig.task->receiver();
  rig.task->start(rig.rt.executor());
  rig.send(deal_msg("a"));
  rig.send(inbox_msg("SDEAL", Bytes{0x81, 0xa1, 'x', 0xc1}));
  rig.send(inbox_msg("SORDER", json::to_msgpack(deal("b"))));  // a deal where an order belongs
  rig.send(inbox_msg("SDEAL", std::nullopt));                    // no attachment
  rig.send(inbox_msg("sorder", json::to_msgpack(deal("c"))));   // no kind
  rig.send(inbox_msg("FDEAL", Bytes(300, 0x90)));                // an empty array, then trailing bytes
  rig.send(deal_msg("d"));
  EXPECT_EQ(next_trade_ids(rx, 2), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
  const std::vector<std::string> want = {
      "ERROR velvona::api: P2P StockDeal decode error: TypeMismatch(Reserved)",
      "ERROR velvona::api: P2P StockOrder decode error: Syntax(\"missing field `operation`\")",
      "ERROR velvona::api: P2P msg missing binary attachment: GetAttrEmpty { attr: "
      "\"binary_attachment\" }",
      "WARN velvona::api: Unknown P2P topic: #P2P/localrouter/me/sorder",
      "ERROR velvona::api: P2P FuturesDeal decode error: Syntax(\"invalid length 0, expected "
      "struct FuturesDealEvent with 19 elements\")",
  };
  EXPECT_EQ(testing::events(cap), want);
}

// A consumer that takes nothing: past the bound the events are dropped,
// the first drop told at once with its id, the rest with the next line
// (here, once its interval has passed and an event is queued again), one
// session event per run of drops, and the task goes on.
TEST(OrderEventTask, a_full_channel_tells_its_drops_a_line_an_interval) {
  log::Capture cap;
  TaskRig rig(2, {.full = 100ms});
  auto rx = rig.task->receiver();
  rig.task->start(rig.rt.executor());
  for (const char *id : {"a", "b", "c", "d", "e", "f"}) rig.send(deal_msg(id));
  rig.handled_all(cap);
  auto ev = rig.events_rx.recv_for(5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, kOrderEventTroubleCode);
  EXPECT_EQ(ev->info, "Order event channel full: order events dropped");
  EXPECT_EQ(rig.events_rx.try_recv().status(), RecvStatus::Empty);
  EXPECT_EQ(trade_id_of(*rx.try_recv()), "a");
  EXPECT_EQ(trade_id_of(*rx.try_recv()), "b");
  std::this_thread::sleep_for(150ms);  // past the interval: the next queued event tells the rest
  rig.send(deal_msg("g"));
  auto g = rx.recv_for(5s);
  ASSERT_TRUE(g);
  EXPECT_EQ(trade_id_of(*g), "g");
  ASSERT_TRUE(rig.eventually([&] { return testing::events_at(cap, "ERROR").size() == 2; }));
  EXPECT_EQ(testing::events_at(cap, "ERROR"),
            (std::vector<std::string>{
                "ERROR velvona::api: Order event channel send error: Full (2 events waiting): "
                "dropped 1 since the last line, the first StockDeal \"c\", the last StockDeal \"c\"",
                "ERROR velvona::api: Order event channel send error: Full (2 events waiting): "
                "dropped 3 since the last line, the first StockDeal \"d\", the last StockDeal "
                "\"f\""}));
  // A later overflow is a new run of drops: one more session event.
  for (const char *id : {"h", "i", "j"}) rig.send(deal_msg(id));
  auto again = rig.events_rx.recv_for(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->info, "Order event channel full: order events dropped");
  EXPECT_TRUE(rig.task->running());
}

// Nobody holds the channel yet (the task's own end aside): the events wait
// in it, in order, for the receiver taken later; past the bound they are
// dropped and told as with a consumer, and no INFO line counts them.
TEST(OrderEventTask, with_no_consumer_yet_events_wait_in_the_channel_up_to_its_bound) {
  log::Capture cap;
  TaskRig rig(4, {.full = 100ms});
  rig.task->start(rig.rt.executor());
  for (int k = 0; k < 6; ++k) rig.send(deal_msg("n" + std::to_string(k)));
  rig.handled_all(cap);
  auto ev = rig.events_rx.recv_for(5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->info, "Order event channel full: order events dropped");
  auto rx = rig.task->receiver();
  EXPECT_EQ(next_trade_ids(rx, 4), (std::vector<std::string>{"n0", "n1", "n2", "n3"}));
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
  std::this_thread::sleep_for(150ms);  // past the interval: the next queued event tells the rest
  rig.send(deal_msg("seen"));
  EXPECT_EQ(next_trade_ids(rx, 1), (std::vector<std::string>{"seen"}));
  ASSERT_TRUE(rig.eventually([&] { return testing::events_at(cap, "ERROR").size() == 2; }));
  const std::string full = "ERROR velvona::api: Order event channel send error: Full (4 events waiting): ";
  EXPECT_EQ(testing::events_at(cap, "ERROR"),
            (std::vector<std::string>{
                full + "dropped 1 since the last line, the first StockDeal \"n4\", the last StockDeal \"n4\"",
                full + "dropped 1 since the last line, the first StockDeal \"n5\", the last StockDeal \"n5\""}));
  EXPECT_TRUE(testing::events_at(cap, "INFO").empty());
}

// A closed channel ends the run: ERROR with the reason, a session event,
// and a new run on a fresh channel that first delivers the event the old
// one could not take; the receiver taken before sees its channel closed.
TEST(OrderEventTask, an_ended_task_says_why_and_restarts_on_a_fresh_channel) {
  log::Capture cap;
  TaskRig rig;
  auto old_rx = rig.task->receiver();
  rig.task->start(rig.rt.executor());
  rig.send(deal_msg("a"));
  ASSERT_TRUE(old_rx.recv_for(5s));
  old_rx.close();
  rig.send(deal_msg("b"));
  auto ev = rig.events_rx.recv_for(5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, kOrderEventTroubleCode);
  EXPECT_EQ(ev->info, "Order event task ended: order event channel Closed");
  ASSERT_TRUE(rig.eventually([&] { return rig.task->runs() == 2 && rig.task->running(); }));
  auto rx = rig.task->receiver();
  EXPECT_NE(rx.channel_id(), old_rx.channel_id());
  rig.send(deal_msg("c"));
  EXPECT_EQ(next_trade_ids(rx, 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(old_rx.try_recv().status(), RecvStatus::Closed);
  EXPECT_EQ(testing::events_at(cap, "ERROR"),
            (std::vector<std::string>{
                "ERROR velvona::api: Order event channel send error: Closed",
                "ERROR velvona::api: Order event task ended: order event channel Closed"}));
  EXPECT_EQ(testing::events_at(cap, "INFO"),
            std::vector<std::string>{"INFO velvona::api: Order event task restarted"});
}

// The inbox's senders gone: queued messages are handled first, then the
// task ends for good with its INFO line, and no start brings it back.
TEST(OrderEventTask, the_inbox_gone_ends_the_task_for_good) {
  log::Capture cap;
  TaskRig rig;
  auto rx = rig.task->receiver();
  rig.send(deal_msg("a"));
  rig.send(deal_msg("b"));
  rig.inbox_tx.reset();
  rig.task->start(rig.rt.executor());
  ASSERT_TRUE(rig.eventually([&] { return !testing::events_at(cap, "INFO").empty(); }));
  EXPECT_EQ(testing::events_at(cap, "INFO"),
            std::vector<std::string>{"INFO velvona::api: P2P receiver closed: SendClosed"});
  EXPECT_EQ(trade_id_of(*rx.try_recv()), "a");
  EXPECT_EQ(trade_id_of(*rx.try_recv()), "b");
  ASSERT_TRUE(rig.eventually([&] { return !rig.task->running(); }));
  rig.task->start(rig.rt.executor());
  EXPECT_FALSE(rig.task->running());
  EXPECT_EQ(rig.task->runs(), 1u);
  EXPECT_EQ(rig.events_rx.try_recv().status(), RecvStatus::Empty);
}

// A runtime shutting down stops the task without a word; a start on
// another runtime (a later login) runs it again with nothing lost.
TEST(OrderEventTask, a_runtime_shut_down_stops_the_task_until_the_next_start) {
  log::Capture cap;
  TaskRig rig;
  auto rx = rig.task->receiver();
  {
    Runtime short_lived{1};
    rig.task->start(short_lived.executor());
    ASSERT_TRUE(rig.eventually([&] { return rig.task->running(); }));
  }
  ASSERT_TRUE(rig.eventually([&] { return !rig.task->running(); }));
  rig.send(deal_msg("queued"));
  rig.task->start(rig.rt.executor());
  auto r = rx.recv_for(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(trade_id_of(*r), "queued");
  EXPECT_EQ(rig.task->runs(), 2u);
  EXPECT_TRUE(testing::events(cap).empty());
  EXPECT_EQ(rig.events_rx.try_recv().status(), RecvStatus::Empty);
}

}  // namespace
}  // namespace velvona
