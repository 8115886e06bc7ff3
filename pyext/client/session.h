#pragma once
// The login session as the client classes hold it: the core library client
// in its logged-in state, behind one shared pointer. Every call still
// running holds a further reference, which is how logout tells that
// someone else still uses the session (use_count() > 1).
//
// The client classes reach the library only through this interface, so a
// stand-in session (the tests' private hooks, probe/clientProbe.cpp) exercises
// the same method bodies, threads and awaitables as the real one.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkisign/certInfo.h"
#include "velvona/core/apiClient.h"
#include "velvona/core/apiRecords.h"
#include "velvona/types/account.h"

namespace velvona::py {

class ContractsView;
std::shared_ptr<ContractsView> make_contracts_view();

class ClientSession {
 public:
  virtual ~ClientSession() = default;

  virtual asio::awaitable<ApiResult<UsageOut>> usage() = 0;
  virtual asio::awaitable<ApiResult<SubscribeTradeOut>> subscribe_trade(
      Account account, std::uint32_t timeout_ms) = 0;
  virtual asio::awaitable<ApiResult<SubscribeTradeOut>> unsubscribe_trade(
      Account account, std::uint32_t timeout_ms) = 0;
  virtual asio::awaitable<ApiResult<std::monostate>> logout() = 0;

  virtual std::vector<Account> accounts() const = 0;
  virtual std::optional<Account> stock_account() const = 0;
  virtual std::optional<Account> futopt_account() const = 0;
  // Stock replaces the default stock account, Future the futures one, Intl
  // changes nothing.
  virtual void store_default_account(const Account &account) = 0;

  virtual ApiResult<bool> activate_ca(std::string_view path, std::string_view passwd) = 0;
  virtual ApiResult<pkisign::UtcDateTime> get_ca_expire_time(std::string_view person_id) = 0;

  // The contract table of the last complete fetch; none before one.
  virtual ContractTableRef contracts() const { return nullptr; }
  // The Contracts object handed out for that table (contractViews.h); it
  // goes with the session. Lock held to use it.
  const std::shared_ptr<ContractsView> contracts_view = make_contracts_view();

  // The library client, for the other areas' method bodies; null for a
  // stand-in session.
  virtual std::shared_ptr<ApiClient> api_client() const { return nullptr; }
};
using SessionPtr = std::shared_ptr<ClientSession>;

// A new library client (fetches the site configuration).
asio::awaitable<ApiResult<std::shared_ptr<ApiClient>>> create_api_client(
    std::optional<bool> simulation, std::optional<std::string> proxy);

// Runs the library's login on `client` (taken over) and wraps the logged-in
// client as a session. The accounts are the session's.
asio::awaitable<ApiResult<SessionPtr>> login_session(std::shared_ptr<ApiClient> client,
                                                     std::string key, std::string secret_key,
                                                     bool subscribe_trade,
                                                     std::uint32_t receive_window);


}  // namespace velvona::py
