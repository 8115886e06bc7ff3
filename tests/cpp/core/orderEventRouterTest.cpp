// Order and deal events from the local router's broker to the library
// client's order event channel: every kind in order, a malformed event
// followed by a good one, and the task's restart after its channel closed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apiClientSuite.h"
#include "velvona/core/orderEventTask.h"

namespace velvona {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Logs a client in, has the router publish sample events addressed to it and reads them back from
// the client's order event channel. A test must set client_ before its first publish, since the
// address comes from the logged-in session. next then waits for one event at a time, so the tests
// see them in the order of delivery.
class OrderEventRouterTest : public ApiClientSuite {
 protected:
  // The broker's sample event of `kind` with `changes`, to this client.
  void publish(const std::string &kind, json changes = json::object()) {
    changes["client_name"] = client_->session()->client_name;
    router_->call("publish_sample_event", json::array({kind}), changes);
  }
  // Waits up to 5 s. An assertion that returns early needs a void function, so a timeout is
  // recorded as a failure and an empty stock order is returned. Check the kind before std::get,
  // which throws on a different alternative.
  OrderEventItem next(Receiver<OrderEventItem> &rx) {
    auto r = rx.recv_for(5s);
    if (!r) {
      ADD_FAILURE() << "no event: " << to_string(r.status());
      return {OrderState::StockOrder, StockOrderEvent{}};
    }
    return r.take();
  }
  std::shared_ptr<ApiClient> client_;
};

TEST_F(OrderEventRouterTest, events_of_every_kind_reach_the_receiver_in_order) {
  client_ = logged_in_client();
  ASSERT_TRUE(client_);
  auto rx = client_->order_event_receiver();
  publish("SORDER", {{"order", {{"id", "o1"}}}});
  publish("SDEAL", {{"trade_id", "d1"}, {"quantity", 1}});
  // Same kind as the one before, so only the trade ids can reveal a swap.
  publish("SDEAL", {{"trade_id", "d2"}, {"quantity", 1}});
  publish("FORDER", {{"operation", {{"op_type", "Cancel"}}}});
  publish("FDEAL", {{"trade_id", "d3"}, {"market_type", "Night"}});
  // Declarators are initialised from left to right, so a holds the first event received and e the
  // last.
  auto a = next(rx), b = next(rx), c = next(rx), d = next(rx), e = next(rx);
  ASSERT_EQ(a.first, OrderState::StockOrder);
  EXPECT_EQ(std::get<StockOrderEvent>(a.second).order.id, "o1");
  // The published changes set only the order's id, so this value comes from the broker's sample.
  EXPECT_EQ(std::get<StockOrderEvent>(a.second).contract.exchange, Exchange::TSE);
  ASSERT_EQ(b.first, OrderState::StockDeal);
  EXPECT_EQ(std::get<StockDealEvent>(b.second).trade_id, "d1");
  ASSERT_EQ(c.first, OrderState::StockDeal);
  EXPECT_EQ(std::get<StockDealEvent>(c.second).trade_id, "d2");
  ASSERT_EQ(d.first, OrderState::FuturesOrder);
  EXPECT_EQ(std::get<FuturesOrderEvent>(d.second).operation.op_type, codec::OpType::Cancel);
  ASSERT_EQ(e.first, OrderState::FuturesDeal);
  EXPECT_EQ(std::get<FuturesDealEvent>(e.second).market_type, codec::MarketType::Night);
  // Empty rather than Closed: nothing was delivered twice and the channel is still open.
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
}

TEST_F(OrderEventRouterTest, a_malformed_event_is_logged_and_the_next_one_delivered) {
  log::Capture cap;
  client_ = logged_in_client();
  ASSERT_TRUE(client_);
  auto rx = client_->order_event_receiver();
  router_->call("script_malformed_events", json::array({1}));
  publish("SDEAL", {{"trade_id", "good"}});
  auto ev = next(rx);
  ASSERT_EQ(ev.first, OrderState::StockDeal);
  EXPECT_EQ(std::get<StockDealEvent>(ev.second).trade_id, "good");
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
  // The complete list of ERROR lines is compared, so a second error from any step fails the test
  // too.
  EXPECT_EQ(testing::events_at(cap, "ERROR"),
            std::vector<std::string>{"ERROR velvona::api: P2P StockDeal decode error: TypeMismatch(Reserved)"});
}

TEST_F(OrderEventRouterTest, a_closed_channel_is_told_and_the_task_goes_on_with_a_fresh_one) {
  log::Capture cap;
  client_ = logged_in_client();
  ASSERT_TRUE(client_);
  auto events = client_->mq().session_event_receiver();
  // Closing alone does not end the task; it finds out when it tries to deliver the next event,
  // which is why "kept" is published right after.
  client_->order_event_receiver().close();
  publish("SDEAL", {{"trade_id", "kept"}});
  std::optional<bind::SessionEvent> told;
  // One deadline covers the whole loop, so unrelated session events are passed over without
  // extending the 5 s.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !told;) {
    auto r = events.recv_until(deadline);
    ASSERT_TRUE(r) << "no session event";
    if (r->event == kOrderEventTroubleCode) told = r.take();
  }
  EXPECT_EQ(told->info, "Order event task ended: order event channel Closed");
  // The event the closed channel refused comes first on the new one.
  auto rx = client_->order_event_receiver();
  // Published after the restart, so it must come behind "kept", which the task still held when its
  // old channel closed.
  publish("SDEAL", {{"trade_id", "next"}});
  EXPECT_EQ(std::get<StockDealEvent>(next(rx).second).trade_id, "kept");
  EXPECT_EQ(std::get<StockDealEvent>(next(rx).second).trade_id, "next");
  EXPECT_TRUE(client_->order_event_task().running());
}

}  // namespace
}  // namespace velvona
