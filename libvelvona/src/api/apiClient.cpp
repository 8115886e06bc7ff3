// The library client: construction, the session's own requests and logout.

#include "velvona/core/apiClient.h"

#include <asio/this_coro.hpp>

#include <utility>

#include "velvona/core/streamRouter.h"
#include "velvona/log.h"
#include "velvona/core/runtime.h"
#include "velvona/core/session.h"
#include "velvona/types/debugText.h"

namespace velvona {

namespace {

constexpr std::string_view kLogoutTarget = "velvona::api::api_v1::auth::logout";
constexpr std::uint32_t kUsageTimeoutMs = 5000;
constexpr std::uint32_t kLogoutTimeoutMs = 30000;

}  // namespace

ApiClient::ApiClient(bind::MqClient mq, SiteConfig site, bool simulation,
                     std::optional<std::string> proxy)
    : mq_(std::move(mq)),
      site_(std::move(site)),
      simulation_(simulation),
      proxy_(std::move(proxy)),
      channels_(StreamChannels::make()),
      order_events_(OrderEventTask::create(mq_->inbox_receiver(), mq_->core().event_tx,
                                           order_event_channel_capacity())) {
  // Its channels' consumers (the handler threads and the receivers)
  // index what they take, off the reading thread.
  channels_.indexed_by = IndexedBy::Consumer;
  // Before any session exists: the sessions of every login route their
  // subscribed messages into the stream channels on their reading thread.
  mq_->set_stream_sink(std::make_shared<StreamRouter>(channels_));
}

ApiClient::~ApiClient() {
  // The messaging client goes first: no callback may run into the rest.
  mq_.reset();
  // Nothing sends any more: the drops not told yet are told now.
  channels_.overflow->flush();
}

asio::awaitable<ApiResult<std::shared_ptr<ApiClient>>> ApiClient::create(
    std::optional<bool> simulation, std::optional<std::string> proxy) {
  co_return co_await create(simulation, std::move(proxy), SiteSources::from_settings());
}

asio::awaitable<ApiResult<std::shared_ptr<ApiClient>>> ApiClient::create(
    std::optional<bool> simulation, std::optional<std::string> proxy, SiteSources sources) {
  auto made = bind::MqClient::create_context();
  if (!made) co_return ClientError(SessionError(SessionError::MqClient{made.error()}));
  auto fetch = fetch_site_info(SiteEnvironment::Prod, proxy, std::move(sources));
  auto site = co_await std::move(fetch);
  if (auto *e = std::get_if<ClientError>(&site)) co_return std::move(*e);

  std::shared_ptr<ApiClient> client(new ApiClient(std::move(made).value(),
                                                  std::get<SiteConfig>(std::move(site)),
                                                  simulation.value_or(false), std::move(proxy)));
  auto ex = co_await detached_task_executor();
  client->order_events_->start(ex);
  client->channels_.overflow->tell_on(ex);
  co_return client;
}

std::vector<Account> ApiClient::accounts() const {
  return session_ ? session_->accounts : std::vector<Account>{};
}

std::optional<std::string> ApiClient::ip_address() const {
  return session_ ? session_->ip_address : std::nullopt;
}

std::shared_ptr<pkisign::CaStore> ApiClient::ca_store() const {
  return session_ ? session_->ca_store : nullptr;
}

std::optional<Account> ApiClient::stock_account() const {
  std::lock_guard lk(stock_mu_);
  return stock_account_;
}

std::optional<Account> ApiClient::futopt_account() const {
  std::lock_guard lk(futopt_mu_);
  return futopt_account_;
}

void ApiClient::set_stock_account(std::optional<Account> account) {
  std::lock_guard lk(stock_mu_);
  stock_account_ = std::move(account);
}

void ApiClient::set_futopt_account(std::optional<Account> account) {
  std::lock_guard lk(futopt_mu_);
  futopt_account_ = std::move(account);
}

void ApiClient::adopt_session(LoginSession session) {
  DefaultAccounts d = choose_default_accounts(session.accounts);
  set_stock_account(std::move(d.stock));
  set_futopt_account(std::move(d.futures));
  session_ = std::move(session);
  // The trades belong to the login that placed them: a new login (maybe
  // of another user) starts with none. Login holds the client alone, so no
  // operation still uses the caches replaced here.
  order_caches_ = make_order_caches();
}

asio::awaitable<void> ApiClient::release_session() {
  bind::MqClient &mq = *mq_;
  auto drop = [&mq] { drop_messaging_session(mq); };
  co_await run_blocking(drop);
  channels_.overflow->flush();  // the session's stream has ended
  mq.set_session_token(std::nullopt);
  session_.reset();  // the slot guard releases the slot, its token file stays
}

namespace {

// The texts a login takes from its caller, by the names the Python API
// gives them. An empty key would name the session after nothing and be
// refused by the router only after the connect time-out; an unbounded one
// makes the signed record as long as the caller likes. A secret key that is
// no seed is the caller's to mend, told before a router is looked for.
std::optional<ClientError> check_login_texts(std::string_view api_key, std::string_view secret_key) {
  const std::pair<std::string_view, std::string_view> texts[] = {{"key", api_key},
                                                                 {"secret_key", secret_key}};
  for (const auto &[name, text] : texts) {
    if (text.empty()) return ClientError(ClientError::EmptyArgument{std::string(name)});
    if (text.size() > ApiClient::kMaxLoginTextBytes) {
      return ClientError(ClientError::ArgumentTooLong{std::string(name), ApiClient::kMaxLoginTextBytes});
    }
  }
  return check_secret_key(secret_key);
}

}  // namespace

asio::awaitable<ApiResult<std::vector<Account>>> ApiClient::login(std::string api_key,
                                                                  std::string secret_key,
                                                                  bool subscribe_trade,
                                                                  std::uint32_t receive_window) {
  // Refused before the session is touched: a client already logged in
  // stays so.
  if (auto bad = check_login_texts(api_key, secret_key)) co_return std::move(*bad);
  auto flow = login_flow(api_key, secret_key, subscribe_trade, receive_window);
  auto done = co_await std::move(flow);
  if (!done) {
    co_await release_session();
    co_return done.error();
  }
  order_events_->start(co_await detached_task_executor());
  co_return session_->accounts;
}

asio::awaitable<ApiResult<UsageOut>> ApiClient::usage() {
  auto op = session_request<UsageOut>(*mq_, "api/v1/auth/usage", token_only_payload(*mq_), "()",
                                      kUsageTimeoutMs);
  auto r = co_await std::move(op);
  if (auto *e = std::get_if<SessionError>(&r)) co_return std::move(*e);
  co_return std::get<0>(std::move(r)).response;
}

namespace {

asio::awaitable<ApiResult<SubscribeTradeOut>> subscribe_trade_request(bind::MqClient &mq,
                                                                      std::string_view version,
                                                                      Account account,
                                                                      std::uint32_t timeout_ms,
                                                                      bool subscribe) {
  SubscribeTradeIn rec{std::move(account), subscribe, std::string(version)};
  std::string debug = fmt::format("SubscribeTradeIn {{ account: {}, subscribe_trade: {}, version: {} }}",
                                  debug_text_of(rec.account), rec.subscribe_trade,
                                  codec::quoted(rec.version));
  auto op = session_request<SubscribeTradeOut>(mq, "api/v1/auth/subscribe_trade",
                                               request_payload(mq, rec), std::move(debug),
                                               timeout_ms);
  auto r = co_await std::move(op);
  if (auto *e = std::get_if<SessionError>(&r)) co_return std::move(*e);
  co_return std::get<0>(std::move(r)).response;
}

}  // namespace

asio::awaitable<ApiResult<SubscribeTradeOut>> ApiClient::subscribe_trade(Account account,
                                                                         std::uint32_t timeout_ms) {
  co_return co_await subscribe_trade_request(*mq_, version_, std::move(account), timeout_ms, true);
}

asio::awaitable<ApiResult<SubscribeTradeOut>> ApiClient::unsubscribe_trade(
    Account account, std::uint32_t timeout_ms) {
  co_return co_await subscribe_trade_request(*mq_, version_, std::move(account), timeout_ms, false);
}

asio::awaitable<ApiResult<std::monostate>> ApiClient::logout() {
  bind::MqClient &mq = *mq_;
  auto op = session_request<LogoutResp>(mq, "api/v1/auth/logout", token_only_payload(mq), "()",
                                        kLogoutTimeoutMs);
  auto r = co_await std::move(op);
  if (auto *e = std::get_if<SessionError>(&r)) {
    SessionError err = std::move(*e);
    co_await release_session();
    co_return err;
  }
  mq.set_session_token(std::nullopt);
  if (session_ && session_->token_slot) {
    PoolStatus removed = session_->token_slot->remove_token();
    if (!removed) {
      VN_LOG_WARN(kLogoutTarget, "Failed to invalidate token in pool: {}", removed.error().text());
    }
  }
  auto disconnect = [&mq] { mq.disconnect_session(); };
  co_await run_blocking(disconnect);
  channels_.overflow->flush();  // the session's stream has ended
  session_.reset();
  co_return std::monostate{};
}

}  // namespace velvona
