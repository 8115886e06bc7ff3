#pragma once

// The site configuration: where the message router is and how to log in to
// it. It is fetched over HTTPS as a sealed text and opened with the site
// keys; when no site host gives a text that opens, the built-in fallback
// text of the environment is used.
//
// A sealed text is base58 of `nonce (24 bytes) || box`, where the box is the
// public-key authenticated box (Curve25519, XSalsa20, Poly1305) in combined
// form: the 16-byte tag, then the enciphered message. The opened message is
// MessagePack: a map with the text fields "host", "vpn", "user" and
// "password" (other keys skipped), or an array of those four texts in that
// order.

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velvona/enums.h"
#include "velvona/errors.h"

namespace velvona {

struct SiteConfig {
  std::string host;      // the message router's address
  std::string vpn;       // the message VPN
  std::string user;      // the messaging client's user name
  std::string password;  // never logged
  friend bool operator==(const SiteConfig &, const SiteConfig &) = default;
};

// "Prod" / "Stag", the environment's name in log lines.
std::string_view site_environment_debug(SiteEnvironment env);

// The two 32-byte keys a sealed text is opened with. Held only in memory and
// never logged.
struct SiteKeys {
  std::array<std::uint8_t, 32> secret_key{};         // the client's (recipient's) secret key
  std::array<std::uint8_t, 32> sender_public_key{};  // the site's (sender's) public key
};

// Everything the fetch needs besides the environment and the proxy: the site
// hosts, the keys, the fallback texts and the timing. `from_settings` reads
// VN_SITE_HOSTS, VN_SITE_SECRET_KEY, VN_SITE_SENDER_PUBLIC_KEY,
// VN_SITE_FALLBACK_PROD and VN_SITE_FALLBACK_STAG (keys as 64 hex digits, or
// base58); tests build one by hand.
struct SiteSources {
  std::vector<std::string> hosts;  // attempt k uses hosts[k % 2] (one host serves all)
  std::optional<SiteKeys> keys;    // none when a key setting is missing or malformed
  std::string key_problem;         // why `keys` is none, for the error text
  std::string fallback_prod;
  std::string fallback_stag;
  std::chrono::milliseconds attempt_timeout{5000};
  std::chrono::milliseconds retry_pause{100};
  int attempts = 6;

  static SiteSources from_settings();
};

// Opening failure: a text naming the step that failed.
struct SiteOpenError {
  std::string text;
};

// Opens a sealed text: base58, nonce and box, the box under the two keys,
// the MessagePack SiteConfig inside.
std::variant<SiteConfig, SiteOpenError> open_site_config(std::string_view sealed,
                                                         const SiteKeys &keys);

// Decodes a 32-byte key setting given as 64 hex digits or as base58.
std::optional<std::array<std::uint8_t, 32>> parse_site_key(std::string_view text,
                                                           std::string *why = nullptr);

// Fetches and opens the site configuration of `env`: up to `attempts` HTTPS
// GETs of "https://<host>/control/site/<env>" alternating the two hosts, a
// response that does not open as a sealed configuration counting as a failed
// attempt, then the environment's fallback text. Fails (ClientError Response
// with api "site_config") only when the fallback text does not open either.
// Must run on a Runtime; the HTTPS calls go to its blocking pool.
asio::awaitable<std::variant<SiteConfig, ClientError>> fetch_site_info(
    SiteEnvironment env, std::optional<std::string> proxy, SiteSources sources);
asio::awaitable<std::variant<SiteConfig, ClientError>> fetch_site_info(
    SiteEnvironment env, std::optional<std::string> proxy);

}  // namespace velvona
