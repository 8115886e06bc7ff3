#pragma once

// The records of the token login: the login record the client signs
// (`TokenLoginInPack`), the request that carries it with its signature
// (`TokenLoginIn`) and the broker's reply (`LoginResp`).
//
// The login record is always written by name, a map of seven entries in
// field order: key, simulation, version, source, subscribe_trade,
// receive_window, ts; integers in their smallest form. The request's `msg`
// is the base58 text of exactly those bytes and `sign` the base58 text of
// their 64-byte Ed25519 signature under the seed the secret key decodes to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velvona/core/accountCodec.h"
#include "velvona/codec/record.h"
#include "velvona/errors.h"

namespace velvona {

// The library client's version text, sent by the token login and the trade
// subscription.
inline constexpr std::string_view kClientVersion = "1.0.0";
inline constexpr std::string_view kLoginSource = "rs-velvona";

struct TokenLoginInPack {
  std::string key;
  bool simulation = false;
  std::string version{kClientVersion};
  std::string source{kLoginSource};
  bool subscribe_trade = true;
  std::uint32_t receive_window = 30000;
  std::int64_t ts = 0;  // whole seconds since the Unix epoch
};
constexpr auto codec_record(TokenLoginInPack *) {
  using namespace codec;
  return record<TokenLoginInPack>(
      "TokenLoginInPack", field<&TokenLoginInPack::key>("key"),
      field<&TokenLoginInPack::simulation>("simulation"),
      field<&TokenLoginInPack::version>("version"), field<&TokenLoginInPack::source>("source"),
      field<&TokenLoginInPack::subscribe_trade>("subscribe_trade"),
      field<&TokenLoginInPack::receive_window>("receive_window"),
      field<&TokenLoginInPack::ts>("ts"));
}

// The login record with `ts` read from the clock now.
TokenLoginInPack make_login_pack(std::string key, bool simulation, bool subscribe_trade,
                                 std::uint32_t receive_window);

// The record's MessagePack bytes (map of 7, by name). Cannot fail.
std::string encode_login_request(const TokenLoginInPack &pack);

// `TokenLoginInPack { key: "K", simulation: false, version: "1.0.0", ... }`,
// texts quoted and escaped.
std::string debug_text(const TokenLoginInPack &pack);

struct TokenLoginIn {
  std::string msg;   // base58 of the encoded login record
  std::string sign;  // base58 of the Ed25519 signature over those bytes
};
constexpr auto codec_record(TokenLoginIn *) {
  using namespace codec;
  return record<TokenLoginIn>("TokenLoginIn", field<&TokenLoginIn::msg>("msg"),
                              field<&TokenLoginIn::sign>("sign"));
}

// MalformedSecretKey unless `secret_key` is the base58 text of a 32-byte
// Ed25519 seed. The decoded seed is wiped before returning.
std::optional<ClientError> check_secret_key(std::string_view secret_key);

// Encodes and signs the login record. `secret_key` is the base58 text of the
// 32-byte Ed25519 seed; anything else fails before anything is signed, with
// MalformedSecretKey. Logs DEBUG "payload: {}" (the
// record's debug text) and "sign: {}" (the signature's byte values) under
// velvona::api::api_v1::auth::token_login; neither the secret key, the seed
// nor the key pair reaches a log line, and the seed and key pair are wiped
// from memory before returning.
std::variant<TokenLoginIn, ClientError> sign_token_login(const TokenLoginInPack &pack,
                                                         std::string_view secret_key);

struct LoginResp {
  std::string token;
  std::vector<Account> accounts;
  std::string detail;
  std::string ip_address;
  std::string client_name;
  bool contract_download = false;
  std::string web_token;
};
constexpr auto codec_record(LoginResp *) {
  using namespace codec;
  return record<LoginResp>(
      "LoginResp", field<&LoginResp::token>("token"), field<&LoginResp::accounts>("accounts"),
      field<&LoginResp::detail>("detail"), field<&LoginResp::ip_address>("ip_address"),
      field<&LoginResp::client_name>("client_name"),
      field<&LoginResp::contract_download>("contract_download"),
      field<&LoginResp::web_token>("web_token"));
}

// The messaging client name of the session that carries the token login:
// "PYAPI/<first ten characters of the key>/<MMDD>/<HHMMSS>/<nanoseconds, 9
// digits>/LOGINING" in UTC. A key shorter than ten characters is used whole.
std::string default_client_name(std::string_view api_key,
                                std::chrono::system_clock::time_point now);

// The first Stock and the first Future account of the list, in list order;
// Intl accounts and the signed flag play no part.
struct DefaultAccounts {
  std::optional<Account> stock;
  std::optional<Account> futures;
};
DefaultAccounts choose_default_accounts(const std::vector<Account> &accounts);

}  // namespace velvona
