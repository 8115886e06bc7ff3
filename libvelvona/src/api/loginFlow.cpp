// The login flow: a cached token the broker still accepts, else a signed
// token login whose token is cached for the next login.

#include <utility>

#include "velvona/core/apiClient.h"
#include "velvona/log.h"
#include "velvona/core/session.h"

namespace velvona {

namespace {

constexpr std::string_view kLoginTarget = "velvona::api::api_v1::auth::token_login";
constexpr std::string_view kUsageTarget = "velvona::api::api_v1::auth::usage";
constexpr std::uint32_t kTokenCheckTimeoutMs = 5000;
constexpr std::uint32_t kTokenLoginTimeoutMs = 30000;

std::string login_request_debug(const TokenLoginIn &in) {
  return fmt::format("TokenLoginIn {{ msg: {}, sign: {} }}", codec::quoted(in.msg),
                     codec::quoted(in.sign));
}

}  // namespace

asio::awaitable<ApiResult<std::monostate>> ApiClient::login_flow(const std::string &api_key,
                                                                 const std::string &secret_key,
                                                                 bool subscribe_trade,
                                                                 std::uint32_t receive_window) {
  bind::MqClient &mq = *mq_;
  // A pool folder that is not the user's own private one is not used: the
  // login goes on, and its token is not cached (`pool` stays empty).
  std::shared_ptr<const TokenPool> pool;
  auto not_cached = [](const TokenPoolError &e) {
    VN_LOG_WARN(kTokenPoolTarget, "{}; the session token is not cached", e.text());
  };
  if (auto opened = open_token_pool(api_key, secret_key)) {
    pool = std::move(opened).value();
  } else if (opened.error().kind() == TokenPoolError::Kind::UnsafeFolder) {
    not_cached(opened.error());
  } else {
    co_return token_pool_failure("Failed to create token pool: ", opened.error());
  }

  auto cached = pool ? acquire_token_slot(*pool, api_key, secret_key, simulation_)
                     : PoolResult<ClaimedSlot>(TokenPoolError::no_available_slot());
  if (cached) {
    ClaimedSlot claim = std::move(cached).value();
    VN_LOG_INFO(kLoginTarget, "Found cached token from slot {}, verifying...", claim.slot.number());
    auto created = co_await create_messaging_session(mq, site_, api_key,
                                                     claim.record.payload.client_name);
    if (created) co_return std::move(*created);
    set_session_token(claim.record.payload.token);
    auto check = session_request<UsageOut>(mq, "api/v1/auth/usage", token_only_payload(mq), "()",
                                           kTokenCheckTimeoutMs);
    auto checked = co_await std::move(check);
    if (std::holds_alternative<codec::Response<UsageOut>>(checked)) {
      VN_LOG_INFO(kLoginTarget, "Cached token is valid, using it");
      LoginSession s;
      s.token = claim.record.payload.token;
      s.client_name = claim.record.payload.client_name;
      s.accounts = claim.record.payload.accounts;
      if (!claim.record.payload.ip_address.empty()) s.ip_address = claim.record.payload.ip_address;
      s.token_slot = std::make_shared<TokenSlotGuard>(
          start_slot_heartbeat(pool, std::move(claim.record), std::move(claim.slot)));
      adopt_session(std::move(s));
      co_return std::monostate{};
    }
    VN_LOG_WARN(kUsageTarget, "Token validation error: {}",
                std::get<SessionError>(checked).display());
    VN_LOG_WARN(kLoginTarget, "Cached token is invalid, removing it");
    (void)remove_slot_token(*pool, claim.slot.number());
    // `claim` goes out of scope here: the slot's lock is released.
  }

  VN_LOG_INFO(kLoginTarget, "No cached token available, performing new login");
  if (auto created = co_await create_messaging_session(mq, site_, api_key, std::nullopt)) {
    co_return std::move(*created);
  }
  TokenLoginInPack pack = make_login_pack(api_key, simulation_, subscribe_trade, receive_window);
  pack.version = version_;
  auto signed_in = sign_token_login(pack, secret_key);
  if (auto *e = std::get_if<ClientError>(&signed_in)) co_return std::move(*e);
  const TokenLoginIn &request = std::get<TokenLoginIn>(signed_in);

  auto exchange = session_request<LoginResp>(mq, "api/v1/auth/token_login",
                                             request_payload(mq, request),
                                             login_request_debug(request), kTokenLoginTimeoutMs,
                                             ExchangeOptions{.secret_reply = true});
  auto replied = co_await std::move(exchange);
  if (auto *e = std::get_if<SessionError>(&replied)) co_return std::move(*e);
  LoginResp resp = std::get<0>(std::move(replied)).response;

  set_session_token(resp.token);
  std::shared_ptr<TokenSlotGuard> guard;
  if (pool) {
    auto stored = store_token(*pool, api_key, secret_key, simulation_, resp.token,
                              resp.client_name, resp.accounts, resp.ip_address);
    if (stored) {
      ClaimedSlot claim = std::move(stored).value();
      VN_LOG_INFO(kLoginTarget, "Stored new token in slot {}", claim.slot.number());
      guard = std::make_shared<TokenSlotGuard>(
          start_slot_heartbeat(pool, std::move(claim.record), std::move(claim.slot)));
    } else if (stored.error().kind() == TokenPoolError::Kind::UnsafeFolder) {
      // Every slot free of others was refused: the login goes on uncached.
      not_cached(stored.error());
    } else {
      co_return token_pool_failure("Failed to store token: ", stored.error());
    }
  }

  if (auto created = co_await create_messaging_session(mq, site_, api_key, resp.client_name)) {
    co_return std::move(*created);  // the guard lets the slot go; the token file stays
  }
  LoginSession s;
  s.token = std::move(resp.token);
  s.client_name = std::move(resp.client_name);
  s.accounts = std::move(resp.accounts);
  s.ip_address = std::move(resp.ip_address);
  s.token_slot = std::move(guard);
  adopt_session(std::move(s));
  co_return std::monostate{};
}

}  // namespace velvona
