/*
 * Builds, encodes and signs the token login request, and makes two choices around it: the default
 * client name and the default accounts. A pack from make_login_pack goes to sign_token_login,
 * which signs its encoded bytes with the key pair derived from the caller's base58 seed and
 * returns message and signature as base58. The seed is held for one call and wiped after it;
 * check_secret_key applies the same test without signing.
 */
#include "velvona/core/loginRecords.h"

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <vector>

#include "velvona/base58.h"
#include "velvona/log.h"
#include "velvona/quoted.h"

namespace velvona {

namespace {

constexpr const char *kTarget = "velvona::api::api_v1::auth::token_login";

// The seed, wiped when it goes; empty unless the text is a 32-byte seed.
struct Seed {
  std::vector<std::uint8_t> bytes;
  explicit Seed(std::string_view secret_key) {
    if (auto decoded = base58_try_decode(secret_key)) bytes = std::move(*decoded);
    // A wrong length is wiped at once, so non-empty `bytes` means exactly 32 bytes; a text that
    // decodes to 64 bytes counts as malformed.
    if (bytes.size() != crypto_sign_SEEDBYTES) wipe();
  }
  ~Seed() { wipe(); }
  // Without copies, or the implicit moves this also rules out, one buffer holds the seed and one
  // destructor clears it.
  Seed(const Seed &) = delete;
  Seed &operator=(const Seed &) = delete;
  bool valid() const { return !bytes.empty(); }

 private:
  void wipe() {
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
  }
};

}  // namespace

std::optional<ClientError> check_secret_key(std::string_view secret_key) {
  if (Seed(secret_key).valid()) return std::nullopt;
  return ClientError(ClientError::MalformedSecretKey{});
}

TokenLoginInPack make_login_pack(std::string key, bool simulation, bool subscribe_trade,
                                 std::uint32_t receive_window) {
  TokenLoginInPack p;
  p.key = std::move(key);
  p.simulation = simulation;
  p.subscribe_trade = subscribe_trade;
  p.receive_window = receive_window;
  p.ts = std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  return p;
}

std::string encode_login_request(const TokenLoginInPack &pack) {
  codec::Writer w;  // by name whatever the caller's writers do
  codec::RecordCodec::write(w, pack);
  return w.take();
}

std::string debug_text(const TokenLoginInPack &p) {
  std::string out = "TokenLoginInPack { key: ";
  append_quoted(out, p.key);
  out += p.simulation ? ", simulation: true" : ", simulation: false";
  out += ", version: ";
  append_quoted(out, p.version);
  out += ", source: ";
  append_quoted(out, p.source);
  out += p.subscribe_trade ? ", subscribe_trade: true" : ", subscribe_trade: false";
  out += fmt::format(", receive_window: {}, ts: {} }}", p.receive_window, p.ts);
  return out;
}

std::variant<TokenLoginIn, ClientError> sign_token_login(const TokenLoginInPack &pack,
                                                         std::string_view secret_key) {
  Seed seed(secret_key);
  if (!seed.valid()) return ClientError(ClientError::MalformedSecretKey{});
  if (sodium_init() < 0) {
    return ClientError(ClientError::Response{"token_login", "crypto library unavailable"});
  }

  VN_LOG_DEBUG(kTarget, "payload: {}", debug_text(pack));
  // Encoded a single time, so that the signature covers exactly the bytes that go out as `msg`.
  const std::string bytes = encode_login_request(pack);

  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // libsodium's secret key contains the seed itself, so `sk` has to be wiped as well once the
  // signature is made.
  crypto_sign_seed_keypair(pk, sk, seed.bytes.data());
  std::uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size(), sk);
  sodium_memzero(sk, sizeof sk);
  sodium_memzero(pk, sizeof pk);

  VN_LOG_DEBUG(kTarget, "sign: [{}]", fmt::join(std::begin(sig), std::end(sig), ", "));
  TokenLoginIn in;
  in.msg = base58_encode(codec::as_bytes(bytes));
  in.sign = base58_encode(std::span<const std::uint8_t>(sig, sizeof sig));
  return in;
}

std::string default_client_name(std::string_view api_key,
                                std::chrono::system_clock::time_point now) {
  // Ten characters, not bytes: a multi-byte character is never cut.
  std::size_t end = 0;
  // Each round takes a lead byte and its continuation bytes (10xxxxxx): ten two-byte characters
  // give end = 20, and a shorter key is taken whole.
  for (int chars = 0; chars < 10 && end < api_key.size(); ++chars) {
    ++end;
    while (end < api_key.size() && (static_cast<unsigned char>(api_key[end]) & 0xc0) == 0x80) ++end;
  }
  using namespace std::chrono;
  // Unlike a cast, floor also rounds down before the epoch, which keeps `nanos` between 0 and
  // 999999999.
  const auto secs = floor<seconds>(now);
  const auto nanos = duration_cast<nanoseconds>(now - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(secs - day);
  // The time is UTC and zero-padded: 07:08:09 and 42 ns become 070809/000000042.
  return fmt::format("PYAPI/{}/{:02}{:02}/{:02}{:02}{:02}/{:09}/LOGINING", api_key.substr(0, end),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), nanos);
}

// The first account of each type in list order wins; a type without an account stays empty, so
// callers must check both.
DefaultAccounts choose_default_accounts(const std::vector<Account> &accounts) {
  DefaultAccounts d;
  for (const Account &a : accounts) {
    if (!d.stock && a.account_type == codec::AccountType::Stock) d.stock = a;
    if (!d.futures && a.account_type == codec::AccountType::Future) d.futures = a;
    if (d.stock && d.futures) break;
  }
  return d;
}

}  // namespace velvona
