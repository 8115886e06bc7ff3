// The login session over the core library client.
#include "client/session.h"

#include "pkisign/caError.h"

namespace velvona::py {

namespace {

// The session made by `login_session`. Its methods forward to the client without a null check, so
// it must be constructed with a non-null pointer.
class ApiSession final : public ClientSession {
 public:
  explicit ApiSession(std::shared_ptr<ApiClient> c) : c_(std::move(c)) {}

  // The client's own operations, handed on without a frame of their own:
  // the caller holds this session, and so the client, while it awaits.
  asio::awaitable<ApiResult<UsageOut>> usage() override { return c_->usage(); }
  asio::awaitable<ApiResult<SubscribeTradeOut>> subscribe_trade(Account a,
                                                                std::uint32_t t) override {
    return c_->subscribe_trade(std::move(a), t);
  }
  asio::awaitable<ApiResult<SubscribeTradeOut>> unsubscribe_trade(Account a,
                                                                  std::uint32_t t) override {
    return c_->unsubscribe_trade(std::move(a), t);
  }
  asio::awaitable<ApiResult<std::monostate>> logout() override { return c_->logout(); }
  std::vector<Account> accounts() const override { return c_->accounts(); }
  std::optional<Account> stock_account() const override { return c_->stock_account(); }
  std::optional<Account> futopt_account() const override { return c_->futopt_account(); }
  void store_default_account(const Account &a) override {
    switch (a.account_type) {
      case codec::AccountType::Stock:
        c_->set_stock_account(a);
        break;
      case codec::AccountType::Future:
        c_->set_futopt_account(a);
        break;
      // Other account types are dropped without an error, so `set_default_account` returns None
      // for them too.
      default:
        break;
    }
  }
  ApiResult<bool> activate_ca(std::string_view path, std::string_view passwd) override {
    // Kept in a named local because `ip_view` only refers to its text and has to stay valid
    // through `activate_ca`. Without an address the view stays empty and the activation is still
    // tried.
    auto ip = c_->ip_address();
    std::optional<std::string_view> ip_view;
    if (ip) ip_view = *ip;
    auto r = c_->ca_store()->activate_ca(path, passwd, ip_view);
    // The CA store has its own error type, which must be converted before it fits the client's
    // ApiResult.
    if (!r) return ca_to_client_error(r.error());
    return r.value();
  }
  ApiResult<pkisign::UtcDateTime> get_ca_expire_time(std::string_view person_id) override {
    auto r = c_->ca_store()->get_ca_expire_time(person_id);
    if (!r) return ca_to_client_error(r.error());
    return r.value();
  }
  ContractTableRef contracts() const override { return c_->contracts(); }
  // Hands out shared ownership, so a running request can keep the client alive after this session
  // is gone.
  std::shared_ptr<ApiClient> api_client() const override { return c_; }

 private:
  std::shared_ptr<ApiClient> c_;
};

}  // namespace

// A coroutine, so creation starts only once the result is awaited; the proxy text is held in its
// frame until then.
asio::awaitable<ApiResult<std::shared_ptr<ApiClient>>> create_api_client(
    std::optional<bool> simulation, std::optional<std::string> proxy) {
  co_return co_await ApiClient::create(simulation, std::move(proxy));
}

asio::awaitable<ApiResult<SessionPtr>> login_session(std::shared_ptr<ApiClient> client,
                                                     std::string key, std::string secret_key,
                                                     bool subscribe_trade,
                                                     std::uint32_t receive_window) {
  // `client` stays in this frame during the login and is moved into a session only after success.
  // On failure no session is made and this reference is released with the frame.
  auto r = co_await client->login(std::move(key), std::move(secret_key), subscribe_trade,
                                  receive_window);
  if (!r) co_return r.error();
  co_return SessionPtr(std::make_shared<ApiSession>(std::move(client)));
}

}  // namespace velvona::py
