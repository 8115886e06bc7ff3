// The order event task: inbox messages to order events.

#include "velvona/core/orderEventTask.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include "velvona/core/orderEventCodec.h"
#include "velvona/core/streamBound.h"
#include "velvona/log.h"

namespace velvona {

namespace {

constexpr std::string_view kTarget = "velvona::api";

}  // namespace

std::size_t order_event_channel_capacity() {
  return channel_capacity_from_env(kOrderEventCapacityEnv, kDefaultOrderEventChannelCapacity);
}

InboxOutcome send_order_event(const Sender<OrderEventItem> &tx, OrderEventItem item,
                              std::optional<OrderEventItem> &unsent, std::string &send_error,
                              OrderEventDrops &drops) {
  auto err = tx.try_send(item);
  if (!err) {
    drops.queued();
    return InboxOutcome::Sent;
  }
  if (*err == SendError::Full) {
    drops.full(item.second);
    return InboxOutcome::Full;
  }
  send_error = name_of(*err);
  VN_LOG_ERROR(kTarget, "Order event channel send error: {}", send_error);
  unsent.emplace(std::move(item));
  return InboxOutcome::ChannelGone;
}

InboxOutcome handle_inbox_message(const bind::MqMsg &msg, const Sender<OrderEventItem> &tx,
                                  std::optional<OrderEventItem> &unsent,
                                  std::string &send_error, OrderEventDrops &drops) {
  // A destination that cannot be read (or is not UTF-8) is an empty topic,
  // which names no kind.
  std::string topic;
  if (auto dest = msg.get_destination()) topic = std::move(dest.value().dest);
  std::optional<OrderState> state = order_state_of_topic(topic);
  if (!state) {
    VN_LOG_WARN(kTarget, "Unknown P2P topic: {}", topic);
    return InboxOutcome::Skipped;
  }
  auto bytes = msg.get_binary_attachment();
  if (!bytes) {
    VN_LOG_ERROR(kTarget, "P2P msg missing binary attachment: {}", bytes.error().debug());
    return InboxOutcome::Skipped;
  }
  auto event = decode_order_event(*state, bytes.value());
  if (!event) {
    VN_LOG_ERROR(kTarget, "P2P {} decode error: {}", order_state_name(*state), event.error().debug());
    return InboxOutcome::Skipped;
  }
  // Queued whether or not a consumer holds the channel yet: an order
  // callback or receiver registered a moment after login takes what came
  // before it, up to the bound.
  return send_order_event(tx, OrderEventItem{*state, std::move(event).value()}, unsent, send_error,
                          drops);
}

// One run of the task, shared by its coroutine and its completion.
struct OrderEventTask::Run {
  Sender<OrderEventItem> tx;
  bind::MessageReceiver inbox;
  bind::SessionEventSender events;
  std::shared_ptr<OrderEventDrops> drops;
  std::optional<OrderEventItem> unsent;  // first to send; then what a failed send left
  std::uint64_t handled = 0;             // messages taken from the inbox
  bool channel_gone = false;
  bool for_good = false;  // the inbox is gone
};

namespace {

void raise_event(const bind::SessionEventSender &events, std::string info) {
  bind::SessionEvent ev{std::move(info), kOrderEventTroubleCode, 0};
  if (auto err = events.send(std::move(ev))) {
    VN_LOG_ERROR(kTarget, "send event to channel error: {}", to_string(*err));
  }
}

// What an outcome means to the run: the reason it ends, when it does. A
// full channel raises one session event per run of drops.
std::optional<std::string> settle(OrderEventTask::Run &run, InboxOutcome out,
                                  const std::string &send_error, bool &overflowing) {
  switch (out) {
    case InboxOutcome::Sent: overflowing = false; break;
    case InboxOutcome::Skipped: break;
    case InboxOutcome::Full:
      if (!overflowing) raise_event(run.events, "Order event channel full: order events dropped");
      overflowing = true;
      break;
    case InboxOutcome::ChannelGone:
      run.channel_gone = true;
      return "order event channel " + send_error;
  }
  return std::nullopt;
}

// Ends with the reason of an end that is not for good, none otherwise.
asio::awaitable<std::optional<std::string>> run_order_events(std::shared_ptr<OrderEventTask::Run> run) {
  bool overflowing = false;
  if (run->unsent) {
    OrderEventItem first = std::move(*run->unsent);
    run->unsent.reset();
    std::string send_error;
    InboxOutcome out =
        send_order_event(run->tx, std::move(first), run->unsent, send_error, *run->drops);
    if (auto end = settle(*run, out, send_error, overflowing)) co_return end;
  }
  for (;;) {
    auto r = co_await run->inbox.async_recv(asio::use_awaitable);
    if (!r) {
      // A cancelled receive is the runtime shutting down: nothing to say,
      // and a later start (on another runtime) may run the task again.
      if (r.status() == RecvStatus::Cancelled) co_return std::nullopt;
      run->for_good = true;
      VN_LOG_INFO(kTarget, "P2P receiver closed: {}",
                  r.status() == RecvStatus::Closed ? "Closed" : "SendClosed");
      co_return std::nullopt;
    }
    ++run->handled;
    // Released at the end of the step, after the decode and the send: the
    // attachment is read in place.
    bind::MqMsg msg = r.take();
    std::string send_error;
    InboxOutcome out = handle_inbox_message(msg, run->tx, run->unsent, send_error, *run->drops);
    if (auto end = settle(*run, out, send_error, overflowing)) co_return end;
  }
}

}  // namespace

OrderEventTask::OrderEventTask(bind::MessageReceiver inbox, bind::SessionEventSender events,
                               std::size_t capacity, OrderEventDropIntervals intervals)
    : capacity_(capacity),
      inbox_(std::move(inbox)),
      events_(std::move(events)),
      drops_(std::make_shared<OrderEventDrops>(capacity, intervals)) {
  std::tie(tx_, rx_) = bounded<OrderEventItem>(capacity_);
}

std::shared_ptr<OrderEventTask> OrderEventTask::create(bind::MessageReceiver inbox,
                                                       bind::SessionEventSender events,
                                                       std::size_t capacity,
                                                       OrderEventDropIntervals intervals) {
  return std::shared_ptr<OrderEventTask>(
      new OrderEventTask(std::move(inbox), std::move(events), capacity, intervals));
}

Receiver<OrderEventItem> OrderEventTask::receiver() const {
  std::lock_guard lk(mu_);
  return rx_;
}

Sender<OrderEventItem> OrderEventTask::sender() const {
  std::lock_guard lk(mu_);
  return tx_;
}

bool OrderEventTask::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::uint64_t OrderEventTask::runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

void OrderEventTask::start(const asio::any_io_executor &ex) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    if (running_ || finished_) return;
    run = prepare_locked(std::move(pending_));
    pending_.reset();
  }
  spawn(ex, run);
}

std::shared_ptr<OrderEventTask::Run> OrderEventTask::prepare_locked(
    std::optional<OrderEventItem> first) {
  auto run = std::make_shared<Run>();
  run->tx = tx_;
  run->inbox = inbox_;
  run->events = events_;
  run->drops = drops_;
  run->unsent = std::move(first);
  running_ = true;
  ++runs_;
  return run;
}

// Outside the mutex: a run may complete before co_spawn returns, and its
// completion takes the mutex.
void OrderEventTask::spawn(const asio::any_io_executor &ex, const std::shared_ptr<Run> &run) {
  // The run holds only a weak reference: a client dropped meanwhile ends
  // it through its inbox, and its completion then finds nobody to restart.
  std::weak_ptr<OrderEventTask> weak = weak_from_this();
  asio::co_spawn(ex, run_order_events(run),
                 [weak, ex, run](std::exception_ptr e, std::optional<std::string> reason) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception &x) {
                       reason = x.what();
                     } catch (...) {
                       reason = "unknown exception";
                     }
                     run->for_good = false;
                   }
                   if (auto self = weak.lock()) self->on_end(ex, run, std::move(reason));
                 });
}

void OrderEventTask::on_end(const asio::any_io_executor &ex, const std::shared_ptr<Run> &run,
                            std::optional<std::string> reason) {
  std::shared_ptr<Run> next;
  {
    std::lock_guard lk(mu_);
    running_ = false;
    if (run->for_good) {
      finished_ = true;
      return;
    }
    if (!reason) return;  // its runtime shut down
    if (run->channel_gone) {
      // Receivers of the closed channel see it closed; new ones, and the
      // next run, get a fresh channel, in place before anyone is told.
      std::tie(tx_, rx_) = bounded<OrderEventItem>(capacity_);
    }
    VN_LOG_ERROR(kTarget, "Order event task ended: {}", *reason);
    raise("Order event task ended: " + *reason);
    if (run->handled == 0) {
      // Nothing came through since the last start: wait for the next
      // login rather than spin.
      pending_ = std::move(run->unsent);
      return;
    }
    VN_LOG_INFO(kTarget, "Order event task restarted");
    next = prepare_locked(std::move(run->unsent));
  }
  spawn(ex, next);
}

void OrderEventTask::raise(std::string info) const { raise_event(events_, std::move(info)); }

}  // namespace velvona
