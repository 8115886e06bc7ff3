/*
 * Obtains the site configuration, which travels as a base58 text sealed with a libsodium box.
 * SiteSources::from_settings gathers hosts, fallback texts and keys; fetch_site_info then asks the
 * hosts in turn on the blocking pool and gives each answer to open_site_config, which decodes,
 * decrypts and parses it. The first text that opens is the result. When none does, the built-in
 * text for the environment goes through the same opening, so without usable keys the fetch ends
 * before any request.
 */
#include "velvona/core/siteConfig.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <sodium.h>

#include <cctype>

#include "httpsGet.h"
#include "velvona/base58.h"
#include "velvona/codec/record.h"
#include "velvona/log.h"
#include "velvona/core/runtime.h"
#include "velvona/settings.h"

namespace velvona {

// The pointer only selects this overload by type and is not read; open_site_config decodes the
// plaintext by this field list.
constexpr auto codec_record(SiteConfig *) {
  using namespace codec;
  return record<SiteConfig>("SiteConfig", field<&SiteConfig::host>("host"),
                            field<&SiteConfig::vpn>("vpn"), field<&SiteConfig::user>("user"),
                            field<&SiteConfig::password>("password"));
}

namespace {

constexpr const char *kTarget = "velvona::utils";
constexpr std::size_t kNonceLen = crypto_box_NONCEBYTES;  // 24

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string> split_hosts(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    // Needed before the next step: npos + 1 wraps to 0, so remove_prefix would drop nothing and
    // the last part would be read again forever. As a whole, "a, ,b," gives "a" and "b".
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string site_url(const std::string &host, SiteEnvironment env) {
  std::string base = host.find("://") == std::string::npos ? "https://" + host : host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/control/site/" + std::string(to_string(env));
}

ClientError site_error(std::string reason) {
  return ClientError(ClientError::Response{"site_config", std::move(reason)});
}

}  // namespace

std::string_view site_environment_debug(SiteEnvironment env) {
  return env == SiteEnvironment::Prod ? "Prod" : "Stag";
}

// Reads a 32-byte key as hex or base58. On failure the reason goes to `why`, which may be null; on
// success `why` is left untouched.
std::optional<std::array<std::uint8_t, 32>> parse_site_key(std::string_view text, std::string *why) {
  std::array<std::uint8_t, 32> key{};
  // Hex is tried only at exactly 64 characters, two per byte: "f0" gives 15 * 16 + 0 = 240. One
  // bad digit ends the loop and the text is tried as base58, whose result overwrites all 32 bytes
  // of `key`.
  if (text.size() == 64) {
    bool ok = true;
    for (std::size_t k = 0; k < 32 && ok; ++k) {
      int hi = hex_digit(text[2 * k]), lo = hex_digit(text[2 * k + 1]);
      ok = hi >= 0 && lo >= 0;
      key[k] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (ok) return key;
  }
  std::string err;
  auto bytes = base58_try_decode(text, &err);
  if (!bytes) {
    if (why) *why = "neither 64 hex digits nor base58";
    return std::nullopt;
  }
  if (bytes->size() != 32) {
    if (why) *why = "decodes to " + std::to_string(bytes->size()) + " bytes, not 32";
    sodium_memzero(bytes->data(), bytes->size());
    return std::nullopt;
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Reading stops at the first key that cannot be used, with `key_problem` naming its setting. Hosts
// and fallback texts are filled in by then, but `keys` is set only when both keys parse. The local
// copies of the secret key are wiped on each path.
SiteSources SiteSources::from_settings() {
  SiteSources s;
  s.hosts = split_hosts(site_setting(SiteSetting::Hosts));
  s.fallback_prod = site_setting(SiteSetting::FallbackProd);
  s.fallback_stag = site_setting(SiteSetting::FallbackStag);
  std::string secret = site_setting(SiteSetting::SecretKey);
  std::string sender = site_setting(SiteSetting::SenderPublicKey);
  std::string why;
  auto sk = parse_site_key(secret, &why);
  const bool secret_unset = secret.empty();
  sodium_memzero(secret.data(), secret.size());
  if (!sk) {
    s.key_problem = std::string(site_setting_name(SiteSetting::SecretKey)) + " " +
                    (secret_unset ? std::string("is not set") : why);
    return s;
  }
  auto pk = parse_site_key(sender, &why);
  if (!pk) {
    s.key_problem = std::string(site_setting_name(SiteSetting::SenderPublicKey)) + " " +
                    (sender.empty() ? std::string("is not set") : why);
    sodium_memzero(sk->data(), sk->size());
    return s;
  }
  s.keys = SiteKeys{*sk, *pk};
  sodium_memzero(sk->data(), sk->size());
  return s;
}

// The decoded bytes are a 24-byte nonce followed by the box, which is a 16-byte authentication tag
// and the ciphertext. Every failure comes back as a text, and nothing is parsed unless the tag
// matches under both keys.
std::variant<SiteConfig, SiteOpenError> open_site_config(std::string_view sealed,
                                                         const SiteKeys &keys) {
  std::string err;
  auto raw = base58_try_decode(sealed, &err);
  if (!raw) return SiteOpenError{"not base58: " + err};
  if (raw->size() < kNonceLen) {
    return SiteOpenError{"sealed text of " + std::to_string(raw->size()) + " bytes has no nonce"};
  }
  const std::size_t box_len = raw->size() - kNonceLen;
  // At least one byte must follow the tag, so the shortest text that gets past here decodes to 24
  // + 16 + 1 = 41 bytes. This also keeps the subtraction that sizes `plain` from wrapping.
  if (box_len < crypto_box_MACBYTES + 1) {
    return SiteOpenError{"box of " + std::to_string(box_len) + " bytes is too short"};
  }
  if (sodium_init() < 0) return SiteOpenError{"crypto library unavailable"};
  std::vector<std::uint8_t> plain(box_len - crypto_box_MACBYTES);
  if (crypto_box_open_easy(plain.data(), raw->data() + kNonceLen, box_len, raw->data(),
                           keys.sender_public_key.data(), keys.secret_key.data()) != 0) {
    return SiteOpenError{"box does not open under the site keys"};
  }
  auto cfg = codec::decode<SiteConfig>(plain);
  // Wiped before the result is looked at, so a failed decode leaves no password in this buffer
  // either.
  sodium_memzero(plain.data(), plain.size());
  if (!cfg) return SiteOpenError{"not a site configuration: " + cfg.error().text};
  return std::move(cfg).value();
}

asio::awaitable<std::variant<SiteConfig, ClientError>> fetch_site_info(
    SiteEnvironment env, std::optional<std::string> proxy) {
  SiteSources sources = SiteSources::from_settings();
  auto op = fetch_site_info(env, std::move(proxy), std::move(sources));
  co_return co_await std::move(op);
}

asio::awaitable<std::variant<SiteConfig, ClientError>> fetch_site_info(
    SiteEnvironment env, std::optional<std::string> proxy, SiteSources sources) {
  VN_LOG_DEBUG(kTarget, "Getting site info for: {}", site_environment_debug(env));
  if (!sources.keys) {
    // Without keys no text, fetched or built in, can be opened.
    co_return site_error("Site keys unusable: " + sources.key_problem);
  }
  // Refers into `sources`, a by-value parameter that lives in the coroutine frame and so outlasts
  // every suspension below.
  const SiteKeys &keys = *sources.keys;

  // A text no proxy can be made of is dropped without a word: the request
  // then goes out on the system's proxy settings.
  std::optional<std::string> proxy_to_use;
  if (proxy) proxy_to_use = detail::proxy_url(*proxy, nullptr);

  if (sources.hosts.empty()) {
    VN_LOG_WARN(kTarget, "No site host configured ({}), using the fallback configuration",
                site_setting_name(SiteSetting::Hosts));
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < sources.attempts && !sources.hosts.empty(); ++attempt) {
    // Attempts alternate between the first two hosts: 0, 1, 0, 1. With a single host, 1 % 1 = 0
    // stays on it.
    const std::string &host = sources.hosts[static_cast<std::size_t>(attempt % 2) % sources.hosts.size()];
    const std::string url = site_url(host, env);
    VN_LOG_DEBUG(kTarget, "Attempting to fetch site info from: {}", url);
    VN_LOG_DEBUG(kTarget, "Sending request to {}", url);
    // The call blocks for up to `timeout`, so it runs off the coroutine's thread, with its own
    // copies of what it needs.
    auto get = [url, proxy_to_use, timeout = sources.attempt_timeout] {
      return detail::https_get(url, proxy_to_use, timeout);
    };
    auto op = run_blocking(get);
    detail::HttpsOutcome got = co_await std::move(op);
    using Stage = detail::HttpsOutcome::Stage;
    if (got.stage == Stage::Sent) {
      VN_LOG_ERROR(kTarget, "get site info failed {} time, error: {}, retrying...", attempt, got.error);
    } else if (got.stage == Stage::Body) {
      VN_LOG_DEBUG(kTarget, "Got response from {}", url);
      VN_LOG_ERROR(kTarget, "get site info text failed {} time, error: {}, retrying...", attempt,
                   got.error);
    } else {
      VN_LOG_DEBUG(kTarget, "Got response from {}", url);
      // The HTTP status takes no part in the decision and appears only in the error log: an answer
      // counts when its body opens under the site keys.
      auto opened = open_site_config(got.body, keys);
      if (auto *cfg = std::get_if<SiteConfig>(&opened)) {
        VN_LOG_DEBUG(kTarget, "Successfully got site info from {}", url);
        co_return std::move(*cfg);
      }
      // An error page or a stale text is no configuration: try the next host.
      VN_LOG_ERROR(kTarget, "open site info failed {} time, error: HTTP status {}, {}, retrying...",
                   attempt, got.status, std::get<SiteOpenError>(opened).text);
    }
    // Every failed attempt is followed by this pause, the last one included, before the fallback
    // is tried.
    pause.expires_after(sources.retry_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }

  VN_LOG_DEBUG(kTarget, "Failed to fetch site info from remote URLs, using fallback configuration");
  VN_LOG_DEBUG(kTarget, "Using fallback {} configuration", site_environment_debug(env));
  const std::string &fallback =
      env == SiteEnvironment::Prod ? sources.fallback_prod : sources.fallback_stag;
  // The fallback texts must be sealed for the same key pair as the hosts' answers; if this one
  // does not open, the caller gets an error.
  auto opened = open_site_config(fallback, keys);
  if (auto *cfg = std::get_if<SiteConfig>(&opened)) co_return std::move(*cfg);
  co_return site_error("Failed to open the fallback site configuration: " +
                       std::get<SiteOpenError>(opened).text);
}

}  // namespace velvona
