#pragma once

// The core library's client: one messaging client, the site configuration,
// the stream and order-event channels, and, once logged in, the session
// (token, accounts, default accounts, CA store, token-pool slot).
//
// Every operation is an Asio coroutine returning `ApiResult<T>`, a value or
// the ClientError that prevented it; none throws. They must run on a
// velvona::Runtime (the tasks the client starts go to the runtime running
// `ApiClient::create`). A blocking caller drives them with `block_on`:
//
//   velvona::Runtime rt;
//   auto made = rt.block_on(velvona::ApiClient::create(std::nullopt, std::nullopt));
//   if (!made) throw_from(made.error());
//   std::shared_ptr<velvona::ApiClient> client = made.value();
//   auto accounts = rt.block_on(client->login(key, secret, true, 30000));
//   auto usage = rt.block_on(client->usage());
//   rt.block_on(client->logout());
//
// Access: `login` and `logout` need the client to themselves (the Python
// classes hold their client lock, or the only reference, around them);
// everything else may run concurrently from any thread. A failed login
// leaves the client without a session (the messaging session torn down,
// any held slot released); the Python classes drop such a client.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mqbind/mqclient.h"
#include "pkisign/caStore.h"
#include "velvona/core/apiRecords.h"
#include "velvona/core/channel.h"
#include "velvona/errors.h"
#include "velvona/core/loginRecords.h"
#include "velvona/core/orderEventTask.h"
#include "velvona/result.h"
#include "velvona/core/siteConfig.h"
#include "velvona/core/streamChannels.h"
#include "velvona/core/tokenPool.h"
#include "velvona/types/account.h"
#include "velvona/types/contractTable.h"
#include "velvona/types/orderEvent.h"

namespace velvona {

struct PortfolioCaches;
std::shared_ptr<PortfolioCaches> make_portfolio_caches();
struct OrderCaches;
std::shared_ptr<OrderCaches> make_order_caches();

// The library failure of a certificate operation.
ClientError ca_to_client_error(const pkisign::CaError &e);

// A value or the library failure that prevented it (a SessionError is
// taken as the ClientError wrapping it).
template <class T>
using ApiResult = Result<T, ClientError>;

// The session fields a login fills in. `token` is the token the login
// ended with; requests carry the messaging client's current token, which
// the login set to the same text.
struct LoginSession {
  std::string token;
  std::string client_name;  // the messaging session's client name
  std::vector<Account> accounts;
  // The public address the broker saw: present and possibly empty after a
  // token login, absent when a cached payload carried an empty one.
  std::optional<std::string> ip_address;
  std::shared_ptr<pkisign::CaStore> ca_store = std::make_shared<pkisign::CaStore>();
  // The claimed token-pool slot with its heartbeat.
  std::shared_ptr<TokenSlotGuard> token_slot;
};

class ApiClient {
 public:
  // Creates the messaging context, fetches and opens the production site
  // configuration (through `proxy` when given), makes the eight channels,
  // routes the messaging sessions' subscribed messages into the stream
  // channels (streamRouter.h) and starts the order event task. `simulation`
  // none means false. Fails with the messaging context's error or the site
  // configuration's.
  static asio::awaitable<ApiResult<std::shared_ptr<ApiClient>>> create(
      std::optional<bool> simulation, std::optional<std::string> proxy);
  // The same with the site sources given (tests).
  static asio::awaitable<ApiResult<std::shared_ptr<ApiClient>>> create(
      std::optional<bool> simulation, std::optional<std::string> proxy, SiteSources sources);

  ApiClient(const ApiClient &) = delete;
  ApiClient &operator=(const ApiClient &) = delete;
  // Drops the messaging client first (its session and context), then the
  // rest; the heartbeat stops and the slot is released with the guard.
  ~ApiClient();

  // The longest key or secret key a login takes; longer ones, and empty
  // ones, are refused before anything is opened or sent.
  static constexpr std::uint32_t kMaxLoginTextBytes = 1024;

  // Logs in with the API key and the base58 secret key: reuses a cached
  // token the broker still accepts, else performs a signed token login and
  // caches its token. Returns the session's accounts. Starts the order
  // event task again if it ended.
  asio::awaitable<ApiResult<std::vector<Account>>> login(std::string api_key,
                                                         std::string secret_key,
                                                         bool subscribe_trade = true,
                                                         std::uint32_t receive_window = 30000);
  // "api/v1/auth/usage", always 5000 ms.
  asio::awaitable<ApiResult<UsageOut>> usage();
  // "api/v1/auth/subscribe_trade" with the flag true / false. A time-out of
  // 0 waits up to a day.
  asio::awaitable<ApiResult<SubscribeTradeOut>> subscribe_trade(Account account,
                                                                std::uint32_t timeout_ms = 5000);
  asio::awaitable<ApiResult<SubscribeTradeOut>> unsubscribe_trade(Account account,
                                                                  std::uint32_t timeout_ms = 5000);
  // "api/v1/auth/logout" (30000 ms); on success the slot's token file is
  // removed, the messaging session disconnected and the session fields
  // cleared. On failure the session is released locally all the same
  // (messaging session torn down, slot released, token file kept).
  asio::awaitable<ApiResult<std::monostate>> logout();

  // Read-only views. `session()` is none before login and after logout.
  bool simulation() const { return simulation_; }
  std::string_view version() const { return version_; }
  const std::optional<std::string> &proxy() const { return proxy_; }
  const SiteConfig &site_config() const { return site_; }
  bool logged_in() const { return session_.has_value(); }
  const std::optional<LoginSession> &session() const { return session_; }
  std::vector<Account> accounts() const;
  std::optional<std::string> ip_address() const;
  std::shared_ptr<pkisign::CaStore> ca_store() const;

  std::optional<Account> stock_account() const;
  std::optional<Account> futopt_account() const;
  void set_stock_account(std::optional<Account> account);
  void set_futopt_account(std::optional<Account> account);

  bind::MqClient &mq() { return *mq_; }
  // The last positions and profit-and-loss lists per account (portfolio.h).
  PortfolioCaches &portfolio_caches() { return *portfolio_caches_; }
  // The trades and combo trades placed or asked about (orders.h).
  OrderCaches &order_caches() { return *order_caches_; }
  // Replaces the token every later request carries.
  void set_session_token(std::optional<std::string> token) { mq_->set_session_token(std::move(token)); }

  // The merged contract table of the last complete fetch, none before one.
  // Replaced whole, never changed: holders of the old table keep it.
  ContractTableRef contracts() const {
    std::lock_guard lk(contracts_mu_);
    return contracts_;
  }
  void set_contracts(ContractTableRef table) {
    std::lock_guard lk(contracts_mu_);
    contracts_.swap(table);
  }

  // Receiving ends of the channels; copies compete for items.
  const StreamChannels &stream_channels() const { return channels_; }
  // Of the order event channel the task fills (orderEventTask.h); after the
  // task restarted on a fresh channel, ends taken before see it closed.
  Receiver<OrderEventItem> order_event_receiver() const { return order_events_->receiver(); }
  OrderEventTask &order_event_task() { return *order_events_; }

 private:
  ApiClient(bind::MqClient mq, SiteConfig site, bool simulation, std::optional<std::string> proxy);
  asio::awaitable<ApiResult<std::monostate>> login_flow(const std::string &api_key,
                                                        const std::string &secret_key,
                                                        bool subscribe_trade,
                                                        std::uint32_t receive_window);
  // Tears the messaging session down and forgets the login state.
  asio::awaitable<void> release_session();
  void adopt_session(LoginSession session);

  // Dropped first, explicitly: its session's callbacks reach the channels.
  std::optional<bind::MqClient> mq_;
  SiteConfig site_;
  bool simulation_ = false;
  std::string version_{kClientVersion};
  std::optional<std::string> proxy_;
  StreamChannels channels_;
  std::shared_ptr<OrderEventTask> order_events_;
  std::optional<LoginSession> session_;
  mutable std::mutex stock_mu_;
  std::optional<Account> stock_account_;
  mutable std::mutex futopt_mu_;
  std::optional<Account> futopt_account_;
  std::shared_ptr<PortfolioCaches> portfolio_caches_ = make_portfolio_caches();
  std::shared_ptr<OrderCaches> order_caches_ = make_order_caches();
  mutable std::mutex contracts_mu_;
  ContractTableRef contracts_;
};

}  // namespace velvona
