#include "mqbind/mqclient.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mqbind/lib.h"
#include "mqbind/utils.h"
#include "velvona/log.h"

namespace velvona::bind {

namespace {

constexpr const char *kTarget = "mqbind::mqclient";
constexpr std::string_view kInboxPrefix = "#P2P";

// Set while a callback runs, which is on the context thread: a client
// dropped there (its last owner released from inside a callback) cannot
// destroy its own context, which would have to join the calling thread.
thread_local bool t_in_callback = false;
// The flag's address is taken once: in a shared module each access of a
// thread-local is a call, and this runs for every stream message.
struct InCallback {
  bool *flag = &t_in_callback;
  bool was = std::exchange(*flag, true);
  ~InCallback() { *flag = was; }
};

// The reply channel of this thread's last finished request, with a new
// sending end, kept for its next one: a request then makes no channel
// (an allocation of its state and queue, freed again at its end). Kept
// only when nobody else holds an end and nothing is queued, so that a
// late reply can never reach the request that uses it next.
thread_local std::pair<MessageSender, MessageReceiver> t_spare_reply;

std::pair<MessageSender, MessageReceiver> reply_channel() {
  if (t_spare_reply.second) return std::exchange(t_spare_reply, {});
  return bounded<MqMsg>(1);
}

void keep_reply_channel(MessageReceiver &rx) {
  if (t_spare_reply.second) return;
  if (MessageSender tx = rx.reopen_sender()) t_spare_reply = {std::move(tx), std::move(rx)};
}

}  // namespace

// ---- PendingRequestMap ----

PendingRequestMap::~PendingRequestMap() {
  for (auto &s : shards_) {
    for (auto &[id, tx] : s.map) tx.close();
  }
}

std::optional<MessageSender> PendingRequestMap::insert(const CorrId &id, MessageSender tx) {
  auto &s = shard_of(id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) {
    if (s.spare.empty()) {
      s.map.emplace(id, std::move(tx));
    } else {
      s.spare.key() = id;
      s.spare.mapped() = std::move(tx);
      s.map.insert(std::move(s.spare));
    }
    return std::nullopt;
  }
  // The key was taken: the entry it replaces goes back to the caller.
  std::optional<MessageSender> old(std::move(it->second));
  it->second = std::move(tx);
  return old;
}

std::optional<MessageSender> PendingRequestMap::take_locked(Shard &s, Map::iterator it) {
  auto node = s.map.extract(it);
  std::optional<MessageSender> out(std::move(node.mapped()));
  // The emptied node serves the next insert of the shard, which then
  // allocates none.
  if (s.spare.empty()) s.spare = std::move(node);
  return out;
}

std::optional<MessageSender> PendingRequestMap::remove(const CorrId &id) {
  auto &s = shard_of(id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) return std::nullopt;
  return take_locked(s, it);
}

std::optional<MessageSender> PendingRequestMap::remove_if_channel(const CorrId &id,
                                                                  const void *channel) {
  auto &s = shard_of(id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end() || it->second.channel_id() != channel) return std::nullopt;
  if (s.gone.size() == kGoneKept) s.gone.pop_front();
  s.gone.push_back(id);
  return take_locked(s, it);
}

bool PendingRequestMap::forget_gone(const CorrId &id) {
  auto &s = shard_of(id);
  std::lock_guard lk(s.mu);
  auto it = std::find(s.gone.begin(), s.gone.end(), id);
  if (it == s.gone.end()) return false;
  s.gone.erase(it);
  return true;
}

std::size_t PendingRequestMap::size() const {
  std::size_t n = 0;
  for (const auto &s : shards_) {
    std::lock_guard lk(s.mu);
    n += s.map.size();
  }
  return n;
}

// ---- PendingReply ----

PendingReply &PendingReply::operator=(PendingReply &&o) noexcept {
  if (this != &o) {
    forget();
    map_ = std::move(o.map_);
    id_ = o.id_;
    rx_ = std::move(o.rx_);
  }
  return *this;
}

void PendingReply::forget() {
  if (!rx_) return;
  // The usual end, after the reply: whoever routed it took the map's entry
  // with its sending end, so a channel with no sending end left has no
  // entry to remove, and is kept for this thread's next request as it is.
  if (!t_spare_reply.second) {
    if (MessageSender tx = rx_.reopen_sender()) {
      t_spare_reply = {std::move(tx), std::move(rx_)};
      return;
    }
  }
  if (auto map = map_.lock()) {
    // The removed sending end is dropped here, outside the shard lock.
    auto dropped = map->remove_if_channel(id_, rx_.channel_id());
  }
  keep_reply_channel(rx_);
  rx_.reset();
}

// ---- core and callbacks ----

MqClientCore::MqClientCore() {
  std::tie(subscription_tx, subscription_rx) = bounded<MqMsg>(kChannelBound);
  std::tie(inbox_tx, inbox_rx) = bounded<MqMsg>(kChannelBound);
  std::tie(request_tx, request_rx) = bounded<MqMsg>(kChannelBound);
  std::tie(event_tx, event_rx) = bounded<SessionEvent>(kChannelBound);
}

namespace {

// Sends to a bounded channel. A full one means nobody takes its items: the
// new item is dropped, counted and noted, at DEBUG, or at ERROR for a
// channel whose items must not vanish unseen (the inbox: order events); any
// other failure is returned for the caller's own line.
template <class T>
std::optional<SendError> offer(const Sender<T> &tx, T item, std::atomic<std::uint64_t> &dropped,
                               std::string_view what, bool loud = false) {
  auto err = tx.send(std::move(item));
  if (err != SendError::Full) return err;
  std::uint64_t n = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  if (loud) {
    VN_LOG_ERROR(kTarget, "{} channel full, nobody takes its items: dropped one ({} dropped)", what, n);
  } else {
    VN_LOG_DEBUG(kTarget, "{} channel full, nobody takes its items: dropped one ({} dropped)", what, n);
  }
  return std::nullopt;
}

// A reply that found no waiter's entry: told when its waiter gave up on it
// lately (the entry went with the waiter), else dropped without a line.
void drop_unclaimed_reply(MqClientCore &core, const CorrId &id) {
  if (core.pending->forget_gone(id))
    VN_LOG_ERROR(kTarget, "send msg to channel error: {}", name_of(SendError::ReceiveClosed));
}

void route_reply(MqClientCore &core, MqMsg msg) {
  const char *raw = nullptr;
  std::optional<CorrId> id;
  bool readable = mqClient_msg_getCorrelationId(msg.handle(), &raw) == MQCLIENT_OK && raw &&
                  !validate_utf8(raw);
  if (!readable) {
    // Matching it to "c0" or any other waiter would hand a stranger's
    // reply to a request: it is dropped instead.
    VN_LOG_WARN(kTarget, "reply without a readable correlation id dropped: {}",
                hex_ptr(msg.handle()));
    return;
  }
  VN_LOG_DEBUG(kTarget, "resp msg corrid: {}", raw);
  id = CorrId::from(raw);
  if (!id) return;  // longer than any id of ours: nobody waits for it
  auto tx = core.pending->remove(*id);
  if (!tx) return drop_unclaimed_reply(core, *id);
  if (auto err = tx->send(std::move(msg))) {
    VN_LOG_ERROR(kTarget, "send msg to channel error: {}", name_of(*err));
    return;
  }
  VN_LOG_DEBUG(kTarget, "resp sended corrid: {}", id->view());
}

// What the reading requester checks after each read: its reply, or the
// end of its channel.
struct ReplyWait {
  const MessageReceiver *rx;
  std::optional<RecvResult<MqMsg>> got;
};

// The wait of the requester that reads the socket on this thread (inside
// readWhileWaiting), or null: a reply to it is handed over in place,
// without a trip through its channel.
thread_local ReplyWait *t_reading_wait = nullptr;

// A reply seen in the receive view: routed by the correlation id read from
// its header, handed to its waiter as a detached copy. False sends it the
// ordinary road (no correlation id in the view: that road logs and drops
// it); true when it was taken, delivered or dropped.
bool route_reply_view(MqClientCore &core, const mqClient_rxView_t &view) {
  if (view.correlationId_p == nullptr) return false;
  std::string_view raw(view.correlationId_p, view.correlationIdLen);
  if (validate_utf8(raw)) return false;
  VN_LOG_DEBUG(kTarget, "resp msg corrid: {}", raw);
  auto id = CorrId::from(raw);
  if (!id) return true;  // longer than any id of ours: nobody waits for it
  auto tx = core.pending->remove(*id);
  if (!tx) {
    drop_unclaimed_reply(core, *id);
    return true;
  }
  const auto *att = reinterpret_cast<const std::uint8_t *>(view.attachment_p);
  MqMsg reply = MqMsg::detached_reply(std::string_view(view.topic_p, view.topicLen), raw,
                                      {att, att ? view.attachmentLen : 0u});
  // The reading thread's own reply: the entry taken above makes it the
  // only one, as a channel send would.
  if (ReplyWait *w = t_reading_wait; w && !w->got && tx->channel_id() == w->rx->channel_id()) {
    w->got.emplace(std::move(reply));
    VN_LOG_DEBUG(kTarget, "resp taken in place corrid: {}", id->view());
    return true;
  }
  if (auto err = tx->send(std::move(reply))) {
    VN_LOG_ERROR(kTarget, "send msg to channel error: {}", name_of(*err));
    return true;
  }
  VN_LOG_DEBUG(kTarget, "resp sended corrid: {}", id->view());
  return true;
}

}  // namespace

int on_message(mqClient_opaqueSession, mqClient_opaqueMsg handle, void *user_p) {
  InCallback in_callback;
  auto wrapped = MqMsg::wrap_received(handle);
  if (!wrapped) {
    VN_LOG_ERROR(kTarget, "msg from ptr error: {}", wrapped.error().display());
    return 1;
  }
  auto &core = *static_cast<MqClientCore *>(user_p);
  MqMsg msg = std::move(wrapped).value();
  VN_LOG_DEBUG(kTarget, "user_p: {}", hex_ptr(user_p));

  if (msg.is_reply()) {
    route_reply(core, std::move(msg));
    return 1;
  }
  auto reply_to = msg.get_reply_to();
  // The reads above may have closed the map taken at wrap time.
  msg.refresh_user_prop_map();
  if (reply_to) {
    VN_LOG_DEBUG(kTarget, "msg reply to: {}", reply_to->debug());
    if (auto err = offer(core.request_tx, std::move(msg), core.request_dropped, "request")) {
      VN_LOG_ERROR(kTarget, "send request msg to channel error: {}", to_string(*err));
    }
    return 1;
  }
  auto dest = msg.get_destination();
  if (dest && dest->dest.starts_with(kInboxPrefix)) {
    if (auto err = offer(core.inbox_tx, std::move(msg), core.inbox_dropped, "p2p inbox", true)) {
      VN_LOG_ERROR(kTarget, "send p2p msg to channel error: {}", to_string(*err));
    }
    return 1;
  }
  if (core.stream_sink) {
    core.stream_sink->take_message(std::move(msg));
    return 1;
  }
  if (auto err = offer(core.subscription_tx, std::move(msg), core.subscription_dropped, "subscription")) {
    VN_LOG_ERROR(kTarget, "send msg to channel error: {}", to_string(*err));
  }
  return 1;
}

int on_rx_view(mqClient_opaqueSession, const mqClient_rxView_t *view, void *user_p) {
  auto &core = *static_cast<MqClientCore *>(user_p);
  if (view->flags & MQCLIENT_RXVIEW_FLAG_REPLY) {
    InCallback in_callback;
    return route_reply_view(core, *view) ? 1 : 0;
  }
  // Requests and inbox messages take the ordinary road above, which sorts
  // them exactly as before.
  if ((view->flags & MQCLIENT_RXVIEW_FLAG_REPLY_TO) || !core.stream_sink) return 0;
  ReceivedView msg(*view);
  if (msg.topic().starts_with(kInboxPrefix)) return 0;
  InCallback in_callback;
  return core.stream_sink->take(msg) ? 1 : 0;
}

void on_rx_batch_end(mqClient_opaqueSession, void *user_p) {
  auto &core = *static_cast<MqClientCore *>(user_p);
  if (!core.stream_sink) return;
  InCallback in_callback;
  core.stream_sink->end_of_read();
}

std::optional<std::string_view> ReceivedView::user_prop(const char *name) const {
  const char *value = nullptr;
  std::uint32_t len = 0;
  if (mqClient_rxView_getUserPropString(&v_, name, &value, &len) != MQCLIENT_OK) {
    mqClient_resetLastErrorInfo();
    return std::nullopt;
  }
  return std::string_view(value, len);
}

bool ReceivedView::user_prop_is_walked(std::string_view name, std::string_view value) const {
  auto got = user_prop(std::string(name).c_str());
  return got && *got == value;
}

void on_session_event(mqClient_opaqueSession, const mqClient_sessionEventInfo_t *info,
                      void *user_p) {
  InCallback in_callback;
  std::optional<SessionEventError> bad;
  if (!info) {
    bad = SessionEventError::NullEvent;
  } else if (!info->info_p) {
    bad = SessionEventError::NullInfo;
  } else if (validate_utf8(info->info_p)) {
    bad = SessionEventError::InfoUtf8;
  }
  if (bad) {
    VN_LOG_ERROR(kTarget, "event from ptr error: {}", to_string(*bad));
    return;
  }
  auto &core = *static_cast<MqClientCore *>(user_p);
  SessionEvent ev{std::string(info->info_p), static_cast<std::uint32_t>(info->sessionEvent),
                  static_cast<std::int32_t>(info->responseCode)};
  if (auto err = offer(core.event_tx, std::move(ev), core.event_dropped, "session event")) {
    VN_LOG_ERROR(kTarget, "send event to channel error: {}", to_string(*err));
  }
}

std::vector<const char *> session_property_array(const SessionProps &props) {
  std::vector<const char *> out;
  for (const auto &[name, value] : props.to_property_list()) {
    // Both are whole std::string or literal texts, so data() ends in NUL.
    out.push_back(name.data());
    out.push_back(value.data());
  }
  out.push_back(nullptr);
  return out;
}

ErrorInfo take_last_error() {
  const mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
  ErrorInfo info;
  if (e) {
    info.sub_code = MqSubCode{static_cast<std::uint32_t>(e->subCode)};
    info.error_str = utf8_lossy(std::string_view(e->errorStr, strnlen(e->errorStr, sizeof e->errorStr)));
  }
  mqClient_resetLastErrorInfo();
  return info;
}

// ---- MqClient ----

ClientResult<MqClient> MqClient::create_context() {
  // Keeps the library's count above zero after this client's cleanup, so
  // received messages still queued elsewhere stay valid until dropped.
  ensure_initialized();
  (void)mqClient_initialize(MQCLIENT_LOG_NOTICE, nullptr);
  const char *props[] = {MQCLIENT_CONTEXT_PROP_CREATE_THREAD, "1", nullptr};
  mqClient_context_createFuncInfo_t fi;
  std::memset(&fi, 0, sizeof fi);
  mqClient_opaqueContext ctx = nullptr;
  VN_LOG_DEBUG(kTarget, "context_p: {}", hex_ptr(ctx));
  int rc = mqClient_context_create(props, &ctx, &fi, sizeof fi);
  VN_LOG_DEBUG(kTarget, "context_p: {}", hex_ptr(ctx));
  if (rc != MQCLIENT_OK) {
    (void)mqClient_cleanup();
    return MqClientError(MqClientError::ContextCreate{});
  }
  auto core = std::make_unique<MqClientCore>();
  core->context = ctx;
  return MqClient(std::move(core));
}

MqClient &MqClient::operator=(MqClient &&o) noexcept {
  if (this != &o) {
    teardown();
    core_ = std::move(o.core_);
  }
  return *this;
}

MqClient::~MqClient() { teardown(); }

void MqClient::teardown() {
  if (!core_) return;
  if (t_in_callback) {
    // Finished on a thread of its own once the callback has returned.
    try {
      std::thread([core = std::move(core_)]() mutable { MqClient(std::move(core)).teardown(); })
          .detach();
      return;
    } catch (const std::system_error &) {
      // No thread to be had: the teardown below is refused by the context
      // and leaks it, which beats a crash.
    }
  }
  if (mqClient_opaqueSession s = core_->session.exchange(nullptr)) {
    (void)mqClient_session_disconnect(s);
    (void)mqClient_session_destroy(&s);
  }
  {
    // Messages are freed while the messaging client is still there.
    std::lock_guard lk(core_->spare_mu);
    core_->spare_requests.clear();
  }
  if (core_->context) (void)mqClient_context_destroy(&core_->context);
  (void)mqClient_cleanup();
  VN_LOG_DEBUG(kTarget, "deduro client dropped");
  core_.reset();
}

std::optional<ErrorInfo> MqClient::connect_session(const SessionProps &props) {
  MqClientCore &core = *core_;
  VN_LOG_DEBUG(kTarget, "connect user_p: {}", hex_ptr(&core));
  for (const auto &[name, value] : props.to_property_list()) {
    if (value.find('\0') != std::string_view::npos) {
      VN_LOG_ERROR(kTarget, "session property {} holds a NUL character", name);
      core.connected = false;
      return ErrorInfo{MqSubCode{MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
                       "session property " + std::string(name) + " holds a NUL character"};
    }
  }
  auto array = session_property_array(props);
  // Appended here, not in the property list: the buffer is the wrapper's
  // own choice, whatever the caller's properties say.
  const std::string rx_buffer = std::to_string(MqClientCore::kReceiveBufferBytes);
  array.insert(array.end() - 1, {"SESSION_INITIAL_RECEIVE_BUFFER_SIZE", rx_buffer.c_str()});
  // A waiting requester reads its own reply (recv_reply_for); the tap's
  // callbacks are written for any thread.
  array.insert(array.end() - 1, {"SESSION_LEADER_FOLLOWER", "1"});
  mqClient_sessionFuncInfo_t fi;
  std::memset(&fi, 0, sizeof fi);
  fi.rxInfo = {nullptr, &core};
  fi.eventInfo = {&on_session_event, &core};
  fi.rxMsgInfo = {&on_message, &core};
  core.func_info = fi;
  mqClient_sessionFuncInfo_t copy = fi;
  mqClient_opaqueSession session = nullptr;
  // What the record holds after this is this connect's own reason.
  mqClient_resetLastErrorInfo();
  // A failed create leaves no handle; the connect below then fails and the
  // thread's last error keeps the reason.
  (void)mqClient_session_create(array.data(), core.context, &session, &copy, sizeof copy);
  if (session) {
    // Replies are routed from the tap's view whether or not a stream sink
    // takes the subscribed messages.
    const mqClient_session_rxTapInfo_t tap{&on_rx_view, &on_rx_batch_end, &core};
    // Refused only for a session already connecting, which this one is not.
    (void)mqClient_session_setRxTap(session, &tap, sizeof tap);
  }
  core.session = session;
  core.connected = mqClient_session_connect(session) == MQCLIENT_OK;
  if (core.connected) return std::nullopt;
  return take_last_error();
}

void MqClient::disconnect_session() {
  VN_LOG_DEBUG(kTarget, "disconnect const user_p: {}", hex_ptr(core_.get()));
  if (mqClient_opaqueSession s = core_->session.load()) (void)mqClient_session_disconnect(s);
  core_->connected = false;
}

MqReturnCode MqClient::subscribe(std::string_view topic) {
  VN_LOG_DEBUG(kTarget, "subscribe const user_p: {}", hex_ptr(core_.get()));
  auto t = to_cstring(topic);
  if (!t) return MqReturnCode::Fail;
  return return_code_from_int(mqClient_session_topicSubscribeExt(
      core_->session.load(), MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, t->c_str()));
}

MqReturnCode MqClient::unsubscribe(std::string_view topic) {
  auto t = to_cstring(topic);
  if (!t) return MqReturnCode::Fail;
  return return_code_from_int(mqClient_session_topicUnsubscribeExt(
      core_->session.load(), MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, t->c_str()));
}

CorrId MqClient::next_request_id() {
  return CorrId::counter(core_->request_counter.fetch_add(1, std::memory_order_relaxed));
}

namespace {

int reply_arrived(void *user_p) {
  auto &w = *static_cast<ReplyWait *>(user_p);
  if (w.got) return 1;  // handed over in place by route_reply_view
  RecvResult<MqMsg> r = w.rx->try_recv();
  if (!r && r.status() == RecvStatus::Empty) return 0;
  w.got.emplace(std::move(r));
  return 1;
}

}  // namespace

namespace {
// A fraction of the messaging client's grace for a parked socket.
constexpr std::int64_t kReplyTakenEveryNs = 50'000;
}  // namespace

RecvResult<MqMsg> MqClient::recv_reply_for(const PendingReply &pending, std::chrono::nanoseconds d) const {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  const auto deadline = now + d;
  ReplyWait w{&pending.receiver(), std::nullopt};
  mqClient_opaqueSession session = core_->session.load();
  // A reply read by an earlier wait (requests in flight) needs no socket;
  // the socket that wait parked stays with the requesters.
  if (reply_arrived(&w) != 0) {
    const std::int64_t ns = now.time_since_epoch() / std::chrono::nanoseconds(1);
    if (session && ns - core_->reply_taken_ns.load(std::memory_order_relaxed) >= kReplyTakenEveryNs) {
      core_->reply_taken_ns.store(ns, std::memory_order_relaxed);
      (void)mqClient_session_replyTaken(session);
    }
    return std::move(*w.got);
  }
  if (session) {
    ReaderSuccession &readers = core_->readers;
    ReaderSuccession::Waiter me{&pending.receiver()};
    // Off the list however the wait ends; one called to read that does
    // not read (its reply came, its time is up) calls the next.
    struct Leave {
      ReaderSuccession &readers;
      ReaderSuccession::Waiter &me;
      ~Leave() {
        if (readers.delist(me)) readers.call_next();
      }
    } leave{readers, me};
    // Whether this thread listed itself since it last left the list: its
    // own, where `me.listed` is the list's (a reader leaving takes it off
    // under the list's mutex).
    bool enlisted = false;
    // The first turn uses the time read above; a turn that comes back
    // without the reply reads it again.
    for (bool first = true;; first = false) {
      if (!first) now = Clock::now();
      if (now >= deadline) break;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      t_reading_wait = &w;
      const auto rc = mqClient_session_readWhileWaiting(
          session, static_cast<std::uint32_t>(std::min<std::int64_t>(ms, INT32_MAX)), &reply_arrived, &w);
      t_reading_wait = nullptr;
      if (rc != MQCLIENT_IN_PROGRESS) {
        // The socket was this caller's to read (or the context thread's):
        // a waiting requester reads next.
        (void)readers.delist(me);
        enlisted = false;
        readers.call_next();
      }
      if (w.got) return std::move(*w.got);
      // Incomplete: the time is up. Would block: the socket is not the
      // requesters' now, and the context thread hands the reply over.
      if (rc == MQCLIENT_INCOMPLETE) continue;
      if (rc != MQCLIENT_IN_PROGRESS) break;
      // Another requester reads: listed, then one more look, so that one
      // that left meanwhile is not missed; then the wait for the reply or
      // the call to read.
      if (!enlisted) {
        readers.enlist(me);
        enlisted = true;
        continue;
      }
      RecvResult<MqMsg> got = pending.receiver().recv_until(deadline);
      if (got || got.status() != RecvStatus::Empty) return got;
      // Called to read (Empty): off the list already.
      (void)readers.delist(me);
      enlisted = false;
    }
  }
  const auto left = deadline - Clock::now();
  const auto wait = left > Clock::duration::zero() ? left : Clock::duration::zero();
  if (!session) return pending.recv_for(wait);
  // Counted while it waits, so that a requester reading the socket does not
  // leave it parked, unread, when it goes.
  (void)mqClient_session_waitsElsewhere(session, 1);
  auto got = pending.recv_for(wait);
  // Empty is a call to read that came after this wait stopped reading (a
  // reader leaving called it while it looked at the socket): it left the
  // list, which passed the call on, and the socket is not the requesters'
  // now. The reply is still to come.
  while (!got && got.status() == RecvStatus::Empty) got = pending.receiver().recv_until(deadline);
  (void)mqClient_session_waitsElsewhere(session, 0);
  return got;
}

void MqClient::park_for_loop(int loop_set_fd, std::uint64_t loop_id, std::chrono::microseconds grace) const {
  mqClient_opaqueSession session = core_->session.load();
  const auto us = static_cast<std::uint32_t>(std::clamp<std::int64_t>(grace.count(), 0, UINT32_MAX));
  if (session && mqClient_session_parkForLoop(session, loop_set_fd, loop_id, us) == MQCLIENT_FAIL)
    mqClient_resetLastErrorInfo();
}

void MqClient::read_parked(std::uint64_t key) {
  // A handle is looked up, never used as a pointer: a session gone since
  // the event was queued is refused.
  if (mqClient_session_readParked(reinterpret_cast<mqClient_opaqueSession>(key)) == MQCLIENT_FAIL)
    mqClient_resetLastErrorInfo();
}

ClientResult<PendingReply> MqClient::send_request(const MqMsg &msg) {
  MqClientCore &core = *core_;
  auto [tx, rx] = reply_channel();
  CorrId key = CorrId::counter(0);
  if (const auto &own = msg.own_correlation_id()) {
    key = *own;
  } else if (auto id = msg.get_correlation_id()) {
    if (auto c = CorrId::from(id.value())) key = *c;
  }
  const void *channel = rx.channel_id();
  // Registered before the send: a reply may arrive before the call returns.
  {
    auto replaced = core.pending->insert(key, std::move(tx));
  }
  mqClient_opaqueMsg reply = nullptr;
  int rc = mqClient_session_sendRequest(core.session.load(), msg.handle(), &reply, 0);
  MqReturnCode code = return_code_from_int(rc);
  if (code == MqReturnCode::InProgress) return PendingReply(core.pending, key, std::move(rx));

  // No reply will come for a request that did not leave.
  {
    auto dropped = core.pending->remove_if_channel(key, channel);
  }
  keep_reply_channel(rx);
  auto dest = msg.get_destination();
  if (!dest) return MqClientError(MqClientError::MqMsg{dest.error()});
  return MqClientError(MqClientError::SendRequest{dest->dest, code, take_last_error()});
}

std::shared_ptr<const std::string> MqClient::session_token() const {
  std::lock_guard lk(core_->token_mu);
  return core_->session_token;
}

namespace {
// Enough for the blocking callers of a client at once; more are rare and
// build their message.
constexpr std::size_t kSpareRequestsKept = 16;
}  // namespace

std::optional<KeptRequest> MqClient::take_spare_request(std::string_view topic) {
  std::lock_guard lk(core_->spare_mu);
  auto &spare = core_->spare_requests;
  // The latest kept first: its blocks are the likeliest in cache.
  for (auto it = spare.rbegin(); it != spare.rend(); ++it) {
    if (it->topic != topic) continue;
    KeptRequest kept = std::move(*it);
    spare.erase(std::next(it).base());
    return kept;
  }
  return std::nullopt;
}

void MqClient::keep_spare_request(KeptRequest kept) {
  std::optional<KeptRequest> dropped;  // freed outside the lock
  std::lock_guard lk(core_->spare_mu);
  auto &spare = core_->spare_requests;
  if (spare.size() >= kSpareRequestsKept) {
    dropped.emplace(std::move(spare.front()));
    spare.erase(spare.begin());
  }
  spare.push_back(std::move(kept));
}

void MqClient::set_session_token(std::optional<std::string> token) {
  std::shared_ptr<const std::string> next;
  if (token) next = std::make_shared<const std::string>(std::move(*token));
  std::lock_guard lk(core_->token_mu);
  core_->session_token.swap(next);
}

}  // namespace velvona::bind
