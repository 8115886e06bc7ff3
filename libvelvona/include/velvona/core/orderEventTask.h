#pragma once

// The order event task: the one reader of the messaging client's inbox
// channel. For each inbox message it takes the event's kind from the
// ending of the destination topic, decodes the binary attachment into the
// record of that kind (orderEventCodec.h) and sends the pair to the order
// event channel, from which the order callbacks and the receivers take
// them, in the order the messages came. Log lines go to "velvona::api".
//
// A message that cannot become an event (unknown topic, no attachment, a
// payload that does not decode) is logged with its reason and skipped; the
// next one is handled as usual.
//
// The order event channel is bounded (capacity below) and fed whether or
// not a consumer holds it yet: the events that come before the order
// callback or receiver is registered wait there for it. The channel is
// never displacing and the task never waits for room: an event that finds
// it full is dropped, told at ERROR with the count and the first and last
// ids dropped (at most a line a second), and one session event per run of
// drops says so, so nothing is lost without a trace and a consumer that
// stopped reading can neither stall the inbox nor flood the log
// (orderEventDrops.h has the lines).
//
// The task ends for good when its inbox can deliver nothing more (the
// messaging client is gone). When its runtime shuts down it stops without
// a word, and the next `start` runs it again. Any other end (the
// order event channel was closed, an exception) is logged at ERROR with
// its reason, raised as a session event, and the task is started again:
// at once when the ended run had handled a message (the new run waits for
// the next one, on a fresh channel when the old one was closed, and sends
// first the event the old run could not), else by the next `start`, which
// a login calls.

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mqbind/mqclient.h"
#include "velvona/core/channel.h"
#include "velvona/core/orderEventDrops.h"
#include "velvona/enums.h"
#include "velvona/types/orderEvent.h"

namespace velvona {

using OrderEventItem = std::pair<OrderState, OrderEventData>;

// The order event channel's capacity when the environment sets none, and
// the variable that sets it (a whole number from 1 up).
inline constexpr std::size_t kDefaultOrderEventChannelCapacity = 10000;
inline constexpr char kOrderEventCapacityEnv[] = "VN_ORDER_EVENT_CHANNEL_CAPACITY";
std::size_t order_event_channel_capacity();

// The session event code under which the task reports its troubles (an end,
// dropped events); above the messaging client's own codes, so the event
// callback sees it as an unknown kind with the reason in its text.
inline constexpr std::uint32_t kOrderEventTroubleCode = 64;

// What became of one inbox message.
enum class InboxOutcome : std::uint8_t { Sent, Skipped, Full, ChannelGone };

// Sends one event: on a full channel it is dropped (counted in `drops`); a
// closed channel leaves it in `unsent` and names the failure in
// `send_error`.
InboxOutcome send_order_event(const Sender<OrderEventItem> &tx, OrderEventItem item,
                              std::optional<OrderEventItem> &unsent, std::string &send_error,
                              OrderEventDrops &drops);
// Steps of one message: topic, attachment, decode, send. Logs every
// failure. The one event a closed channel
// refused is sent first by the next run whoever holds the fresh channel.
InboxOutcome handle_inbox_message(const bind::MqMsg &msg, const Sender<OrderEventItem> &tx,
                                  std::optional<OrderEventItem> &unsent,
                                  std::string &send_error, OrderEventDrops &drops);

class OrderEventTask : public std::enable_shared_from_this<OrderEventTask> {
 public:
  // `events` is where the task raises its session events; `intervals`
  // space the drop lines (shorter in tests).
  static std::shared_ptr<OrderEventTask> create(bind::MessageReceiver inbox,
                                                bind::SessionEventSender events,
                                                std::size_t capacity,
                                                OrderEventDropIntervals intervals = {});
  OrderEventTask(const OrderEventTask &) = delete;
  OrderEventTask &operator=(const OrderEventTask &) = delete;

  // Starts a run on `ex` unless one runs or the task ended for good. Any
  // thread.
  void start(const asio::any_io_executor &ex);
  // A new receiving end of the current channel. Any thread.
  Receiver<OrderEventItem> receiver() const;
  // A sending end of the current channel, for tests that put events on it
  // as the task would. Any thread.
  Sender<OrderEventItem> sender() const;
  std::size_t capacity() const { return capacity_; }
  bool running() const;
  // Runs started so far, the first included (tests).
  std::uint64_t runs() const;

  // One run's state, shared by its coroutine and its completion.
  struct Run;

 private:
  OrderEventTask(bind::MessageReceiver inbox, bind::SessionEventSender events, std::size_t capacity,
                 OrderEventDropIntervals intervals);
  std::shared_ptr<Run> prepare_locked(std::optional<OrderEventItem> first);
  void spawn(const asio::any_io_executor &ex, const std::shared_ptr<Run> &run);
  void on_end(const asio::any_io_executor &ex, const std::shared_ptr<Run> &run,
              std::optional<std::string> reason);
  void raise(std::string info) const;

  const std::size_t capacity_;
  bind::MessageReceiver inbox_;
  bind::SessionEventSender events_;
  // Shared with the runs, which may outlive the task.
  std::shared_ptr<OrderEventDrops> drops_;
  mutable std::mutex mu_;
  Sender<OrderEventItem> tx_;
  Receiver<OrderEventItem> rx_;
  bool running_ = false;
  bool finished_ = false;  // the inbox is gone: never started again
  // The event a run could not send, for the next run to send first.
  std::optional<OrderEventItem> pending_;
  std::uint64_t runs_ = 0;
};

}  // namespace velvona
