#pragma once
// MqClient: the core library's one handle on the messaging client. One
// messaging context with its own thread, at most one session on it, the
// channels through which that thread hands over received messages and
// session events, and the map of requests waiting for their replies.
//
//   auto made = MqClient::create_context();          // ClientResult<MqClient>
//   MqClient &mq = made.value();
//   mq.connect_session(props);  if (!mq.connected()) ...
//   auto msg = MqMsg::create().value();
//   CorrId id = mq.next_request_id();                 // "c0", "c1", ...
//   msg.set_destination({DestType::Topic, topic}); ...; msg.set_correlation_id(id.view());
//   auto pending = mq.send_request(msg);              // ClientResult<PendingReply>
//   auto reply = co_await pending->async_recv_for(3s);   // or recv_for on a thread
//
// Threads: the callbacks run on the context thread only and never block.
// Everything else may be called from any thread except the context thread;
// create_context, connect_session, disconnect_session and the drop are
// called under the caller's exclusive access to the client.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mqClientContext.h"
#include "mqClientSession.h"
#include "mqbind/mqmsg.h"
#include "mqbind/readerSuccession.h"
#include "mqbind/streamSink.h"
#include "mqbind/types.h"
#include "mqbind/utils.h"
#include "velvona/core/channel.h"

namespace velvona::bind {

using MessageSender = Sender<MqMsg>;
using MessageReceiver = Receiver<MqMsg>;
using SessionEventSender = Sender<SessionEvent>;
using SessionEventReceiver = Receiver<SessionEvent>;

// Correlation id -> sending end of the one-slot reply channel of the
// request waiting under it. Sharded: each operation locks only the shard
// of its key, and never while calling the messaging client or sending.
class PendingRequestMap {
 public:
  static constexpr std::size_t kShards = 16;
  PendingRequestMap() = default;
  PendingRequestMap(const PendingRequestMap &) = delete;
  PendingRequestMap &operator=(const PendingRequestMap &) = delete;
  // Reply channels still registered are closed: their waiters learn that
  // no reply will come.
  ~PendingRequestMap();

  // Returns the entry it replaced; the caller drops it outside the lock.
  std::optional<MessageSender> insert(const CorrId &id, MessageSender tx);
  std::optional<MessageSender> remove(const CorrId &id);
  // Removes the entry only while it still belongs to `channel` (a later
  // request may have taken the same id). The waiter gives up on its reply:
  // the id is kept among the last kGoneKept of its shard that went so.
  std::optional<MessageSender> remove_if_channel(const CorrId &id, const void *channel);
  // Whether `id` is one of those kept, which it no longer is after: a reply
  // that comes after its waiter has gone is told once.
  bool forget_gone(const CorrId &id);
  std::size_t size() const;
  static constexpr std::size_t kGoneKept = 64;

 private:
  using Map = std::unordered_map<CorrId, MessageSender, CorrId::Hash>;
  struct Shard {
    mutable std::mutex mu;
    Map map;
    // A node taken out with its sender moved away, for the next insert.
    Map::node_type spare;
    // The ids of waiters that gave up, oldest first.
    std::deque<CorrId> gone;
  };
  // Takes the entry at `it` out of the shard, with its mutex held.
  static std::optional<MessageSender> take_locked(Shard &s, Map::iterator it);
  Shard &shard_of(const CorrId &id) { return shards_[CorrId::Hash{}(id) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// The waiting side of one request. Dropping it, whether or not a reply
// came, takes its entry out of the map, so failed, timed-out and cancelled
// requests leave nothing behind but their id among the map's last gone
// ones (a reply that still comes is then told as late).
class PendingReply {
 public:
  PendingReply(std::weak_ptr<PendingRequestMap> map, CorrId id, MessageReceiver rx)
      : map_(std::move(map)), id_(id), rx_(std::move(rx)) {}
  PendingReply(PendingReply &&) noexcept = default;
  PendingReply &operator=(PendingReply &&o) noexcept;
  PendingReply(const PendingReply &) = delete;
  PendingReply &operator=(const PendingReply &) = delete;
  ~PendingReply() { forget(); }

  const CorrId &corr_id() const { return id_; }
  const MessageReceiver &receiver() const { return rx_; }

  // Blocking wait on a thread that is not a runtime worker.
  template <class Rep, class Period>
  RecvResult<MqMsg> recv_for(std::chrono::duration<Rep, Period> d) const {
    return rx_.recv_for(d);
  }
  // Awaitable wait; Timeout when `d` passes, Cancelled when cancelled.
  template <class Rep, class Period, class Token = asio::use_awaitable_t<>>
  auto async_recv_for(std::chrono::duration<Rep, Period> d, Token &&token = Token{}) const {
    return rx_.async_recv_for(d, std::forward<Token>(token));
  }

 private:
  void forget();
  std::weak_ptr<PendingRequestMap> map_;
  CorrId id_;
  MessageReceiver rx_;
};

// A built request message and the topic it is for.
struct KeptRequest {
  std::string topic;
  MqMsg msg;
};

// The record both callbacks work on; its address is their user pointer,
// so it is allocated once and never moves while the client lives.
struct MqClientCore {
  // How many items the subscription, inbox, request and event channels each
  // keep for a reader; later ones are dropped while they are full.
  static constexpr std::size_t kChannelBound = 1024;
  // The receive buffer a session asks for: one read brings up to this many
  // bytes, hundreds of stream messages, parsed and handed on together. A read
  // takes what the socket holds, so a light feed is not held back; a feed
  // that keeps the socket full is read in fewer, larger reads, each with
  // its poll pass and consumer wake (about 280 ticks per 64 KiB).
  static constexpr std::uint32_t kReceiveBufferBytes = 256 * 1024;
  MqClientCore();
  MqClientCore(const MqClientCore &) = delete;
  MqClientCore &operator=(const MqClientCore &) = delete;

  std::optional<mqClient_sessionFuncInfo_t> func_info;
  // Takes the subscribed messages off the reading thread when set (before
  // the session is connected); otherwise they go to the subscription channel.
  std::shared_ptr<StreamSink> stream_sink;
  MessageSender subscription_tx;
  MessageReceiver subscription_rx;
  MessageSender inbox_tx;
  MessageReceiver inbox_rx;
  MessageSender request_tx;
  MessageReceiver request_rx;
  SessionEventSender event_tx;
  SessionEventReceiver event_rx;
  // Items dropped because their channel was full: nobody took the earlier
  // ones. The inbox's reader is the order event task, which never waits
  // for room, so its bound is reached only while no task runs; each drop
  // there is an ERROR line.
  std::atomic<std::uint64_t> subscription_dropped{0};
  std::atomic<std::uint64_t> inbox_dropped{0};
  std::atomic<std::uint64_t> request_dropped{0};
  std::atomic<std::uint64_t> event_dropped{0};
  // When a requester last told the session it took a reply without a wait
  // (steady-clock nanoseconds): once per interval is enough to keep the
  // socket with the requesters, and each call takes a session reference.
  std::atomic<std::int64_t> reply_taken_ns{0};
  // The requesters waiting while another one reads the socket, the next
  // reader among them (recv_reply_for).
  ReaderSuccession readers;
  std::shared_ptr<PendingRequestMap> pending = std::make_shared<PendingRequestMap>();
  mqClient_opaqueContext context = nullptr;
  std::atomic<mqClient_opaqueSession> session{nullptr};
  std::atomic<std::uint64_t> request_counter{0};
  std::atomic<bool> connected{false};
  mutable std::mutex token_mu;
  std::shared_ptr<const std::string> session_token;
  // Request messages kept for the next request to their topic, so that a
  // request changes a few fields of a built message instead of building
  // and freeing one each time. Emptied before the messaging client is
  // cleaned up.
  std::mutex spare_mu;
  std::vector<KeptRequest> spare_requests;
};

// The received-message callback: sorts each message into the waiting
// request, one of the message channels or the stream sink. Always returns
// 1 (message taken).
int on_message(mqClient_opaqueSession session, mqClient_opaqueMsg msg, void *user_p);
// The receive tap's callbacks (set on every session): a reply goes to its
// waiter as a detached copy, routed by the correlation id of its header; a
// subscribed message that is no reply, request or inbox message goes to the
// stream sink's take(), when there is a sink; 1 when it took the message.
int on_rx_view(mqClient_opaqueSession session, const mqClient_rxView_t *view, void *user_p);
void on_rx_batch_end(mqClient_opaqueSession session, void *user_p);
// The session-event callback: puts a SessionEvent on the event channel.
void on_session_event(mqClient_opaqueSession session, const mqClient_sessionEventInfo_t *info,
                      void *user_p);

// The session property array as the messaging client takes it: name, value,
// ..., nullptr. The texts are those of `props`, which must outlive it.
std::vector<const char *> session_property_array(const SessionProps &props);

class MqClient {
 public:
  // Initialises the messaging client and creates a context with its own
  // thread. ContextCreate when the context cannot be made.
  static ClientResult<MqClient> create_context();

  MqClient(MqClient &&) noexcept = default;
  MqClient &operator=(MqClient &&o) noexcept;
  MqClient(const MqClient &) = delete;
  MqClient &operator=(const MqClient &) = delete;
  // Disconnects and destroys the session, destroys the context (no callback
  // runs after that), cleans up the messaging client, then frees the core.
  ~MqClient();

  // Creates a session from `props` and connects it (blocking); connected()
  // tells whether it came up. When it did not, the reason: the messaging
  // client's last-error record of the calling thread, taken (or the
  // wrapper's own refusal of a value). A session created earlier is not
  // touched: disconnect it first. The session asks for a receive buffer of
  // kReceiveBufferBytes besides the properties of `props`.
  std::optional<ErrorInfo> connect_session(const SessionProps &props);
  // The sink of the sessions connected from now on (under the same
  // exclusive access as connect_session); none sends their subscribed
  // messages to the subscription channel.
  void set_stream_sink(std::shared_ptr<StreamSink> sink) { core_->stream_sink = std::move(sink); }
  void disconnect_session();
  bool connected() const { return core_->connected.load(); }
  // Block until the router answered; never from the context thread.
  MqReturnCode subscribe(std::string_view topic);
  MqReturnCode unsubscribe(std::string_view topic);

  // "c" and the request counter, which it advances. Any thread.
  CorrId next_request_id();
  // Registers the reply channel under the message's correlation id, then
  // sends without waiting. The message stays the caller's.
  ClientResult<PendingReply> send_request(const MqMsg &msg);
  // Waits up to `d` for the reply of `pending` on a thread that may block
  // (not the context thread, not a runtime worker, not inside a callback).
  // While no other thread reads the session's socket the caller reads it
  // itself, so that its reply needs no second thread to wake it (the
  // session asks for SESSION_LEADER_FOLLOWER). While another requester
  // reads it the caller waits on its reply channel, for its reply or for
  // its turn to read: each reader, as it leaves, calls the next waiting
  // one. While the socket is the context thread's it waits as
  // pending.recv_for does.
  RecvResult<MqMsg> recv_reply_for(const PendingReply &pending, std::chrono::nanoseconds d) const;
  // For an event loop's thread that goes back to its loop after a send:
  // while no other thread reads the session's socket, it is parked for the
  // requesters and registered in `loop_set_fd`, an epoll set the loop
  // watches (`loop_id` names it for the loop's life), which then reports
  // the bytes that arrive; the loop hands each event's data to
  // read_parked. When `grace` passes after the latest park or read with
  // nobody reading, the socket is the context thread's again. Otherwise
  // the reply comes through the context thread, as without it.
  void park_for_loop(int loop_set_fd, std::uint64_t loop_id, std::chrono::microseconds grace) const;
  // Reads what the session's parked socket holds, without waiting: its
  // replies go to their waiters and its stream messages to the sink, on
  // the calling thread. `key`: the event data of the loop's set.
  static void read_parked(std::uint64_t key);

  std::shared_ptr<const std::string> session_token() const;
  void set_session_token(std::optional<std::string> token);

  // A request message kept for `topic` by keep_spare_request, or none; the
  // caller has it alone until it keeps it again. Any thread. A kept message
  // holds what its last request set: send_request gives it the session's
  // current inbox as reply-to again when that changed.
  std::optional<KeptRequest> take_spare_request(std::string_view topic);
  // Keeps a request message for a later request to its topic (a few per
  // client; beyond that the oldest is freed).
  void keep_spare_request(KeptRequest kept);

  // Further receiving ends; each item goes to exactly one of them.
  MessageReceiver subscription_receiver() const { return core_->subscription_rx; }
  MessageReceiver inbox_receiver() const { return core_->inbox_rx; }
  MessageReceiver request_receiver() const { return core_->request_rx; }
  SessionEventReceiver session_event_receiver() const { return core_->event_rx; }

  mqClient_opaqueContext context() const { return core_->context; }
  mqClient_opaqueSession session() const { return core_->session.load(); }
  MqClientCore &core() { return *core_; }
  std::size_t pending_count() const { return core_->pending->size(); }

 private:
  explicit MqClient(std::unique_ptr<MqClientCore> core) : core_(std::move(core)) {}
  void teardown();
  std::unique_ptr<MqClientCore> core_;
};

// Copies the calling thread's last-error record and clears it.
ErrorInfo take_last_error();

}  // namespace velvona::bind
