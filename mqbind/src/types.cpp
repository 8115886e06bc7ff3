/*
 * Gives binding types their text forms and builds correlation ids. A CorrId carries its text,
 * length and hash: from() and counter() fill the buffer and the length and then call set_hash,
 * which reads both. SessionProps starts with text defaults for numeric and flag settings, and
 * to_property_list flattens the object into pairs of name and value.
 */
#include "mqbind/types.h"

#include <charconv>
#include <cstring>
#include <functional>

#include "mqbind/utils.h"

namespace velvona::bind {

// A value outside the enumerators, possible because read_destination casts a client number to
// DestType, falls out of the switch and reads as "Null".
std::string_view to_string(DestType t) {
  switch (t) {
    case DestType::Null: return "Null";
    case DestType::Topic: return "Topic";
    case DestType::Queue: return "Queue";
    case DestType::TopicTemp: return "TopicTemp";
    case DestType::QueueTemp: return "QueueTemp";
  }
  return "Null";
}

std::string Destination::debug() const {
  return "Destination { dest_type: " + std::string(to_string(dest_type)) +
         ", dest: " + quote_debug(dest) + " }";
}

std::string_view to_string(SessionEventError e) {
  switch (e) {
    case SessionEventError::NullEvent: return "Null event pointer";
    case SessionEventError::NullInfo: return "Null info pointer";
    case SessionEventError::InfoUtf8: return "Info UTF-8 error";
  }
  return "Null event pointer";
}

// Text of exactly kCapacity characters still fits: the terminator then goes to index kCapacity, so
// buf_ must hold one byte more than that. Text with a NUL is refused because the id is also handed
// on as a C string, which would end there.
std::optional<CorrId> CorrId::from(std::string_view text) {
  if (text.size() > kCapacity || text.find('\0') != std::string_view::npos) return std::nullopt;
  CorrId id;
  std::memcpy(id.buf_, text.data(), text.size());
  id.buf_[text.size()] = '\0';
  id.len_ = static_cast<std::uint8_t>(text.size());
  id.set_hash();
  return id;
}

// Builds "c42" with length 3 from 42. The largest 64-bit number has 20 digits, so the text takes
// up to 21 characters.
CorrId CorrId::counter(std::uint64_t n) {
  CorrId id;
  id.buf_[0] = 'c';
  // The end given to to_chars leaves index kCapacity free for the terminator, which to_chars does
  // not write.
  auto res = std::to_chars(id.buf_ + 1, id.buf_ + kCapacity, n);
  *res.ptr = '\0';
  id.len_ = static_cast<std::uint8_t>(res.ptr - id.buf_);
  id.set_hash();
  return id;
}

void CorrId::set_hash() noexcept {
  // FNV-1a over the few bytes of an id, where the general string hash
  // costs ten times as much. Ids differ in their last digits, which the
  // final multiply spreads to the low bits the shards are picked by.
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t i = 0; i < len_; ++i) {
    // The cast keeps a byte such as 0xE9 at 233; a signed char would spread its sign over the
    // upper bits.
    h ^= static_cast<unsigned char>(buf_[i]);
    h *= 1099511628211ull;
  }
  // Mixes the upper 32 bits into the lower ones, so they still count where size_t is narrower.
  hash_ = static_cast<std::size_t>(h ^ (h >> 32));
}

SessionProps::SessionProps()
    : compression_level(i32_to_cstring(0)),
      connect_timeout_ms(i32_to_cstring(30000)),
      tcp_nodelay(flag_to_cstring(true)),
      rcv_timestamp(flag_to_cstring(false)),
      send_timestamp(flag_to_cstring(false)),
      send_sender_id(flag_to_cstring(false)),
      send_sequence_number(flag_to_cstring(false)),
      connect_retries(i32_to_cstring(0)),
      reconnect_retries(i32_to_cstring(0)),
      reconnect_retry_wait_ms(i32_to_cstring(3000)),
      reapply_subscriptions(flag_to_cstring(false)),
      keep_alive_interval_ms(i32_to_cstring(3000)),
      keep_alive_limit(i32_to_cstring(3)) {}

// The views point into this object's strings, so it must outlive the list and stay unchanged while
// the list is in use. Settings that are not optional are listed even when empty.
std::vector<std::pair<std::string_view, std::string_view>> SessionProps::to_property_list() const {
  std::vector<std::pair<std::string_view, std::string_view>> out = {
      {"SESSION_HOST", host},
      {"SESSION_VPN_NAME", vpn_name},
      {"SESSION_USERNAME", username},
      {"SESSION_PASSWORD", password},
      {"SESSION_COMPRESSION_LEVEL", compression_level},
      {"SESSION_CLIENT_NAME", client_name},
      {"SESSION_CONNECT_TIMEOUT_MS", connect_timeout_ms},
      {"SESSION_TCP_NODELAY", tcp_nodelay},
      {"SESSION_RCV_TIMESTAMP", rcv_timestamp},
      {"SESSION_SEND_TIMESTAMP", send_timestamp},
      {"SESSION_SEND_SENDER_ID", send_sender_id},
      {"SESSION_SEND_SEQUENCE_NUMBER", send_sequence_number},
      {"SESSION_CONNECT_RETRIES", connect_retries},
      {"SESSION_RECONNECT_RETRIES", reconnect_retries},
      {"SESSION_RECONNECT_RETRY_WAIT_MS", reconnect_retry_wait_ms},
      {"SESSION_REAPPLY_SUBSCRIPTIONS", reapply_subscriptions},
      {"SESSION_KEEP_ALIVE_INTERVAL_MS", keep_alive_interval_ms},
      {"SESSION_KEEP_ALIVE_LIMIT", keep_alive_limit},
  };
  const std::pair<std::string_view, const std::optional<std::string> *> optional[] = {
      {"SESSION_SSL_TRUST_STORE_DIR", &ssl_trust_store_dir},
      {"SESSION_SSL_VALIDATE_CERTIFICATE", &ssl_validate_certificate},
      {"SESSION_SSL_VALIDATE_CERTIFICATE_DATE", &ssl_validate_certificate_date},
      {"SESSION_SSL_VALIDATE_CERTIFICATE_HOST", &ssl_validate_certificate_host},
      {"SESSION_SSL_CIPHER_SUITES", &ssl_cipher_suites},
      {"SESSION_SSL_EXCLUDED_PROTOCOLS", &ssl_excluded_protocols},
      {"SESSION_SSL_CLIENT_CERTIFICATE_FILE", &ssl_client_certificate_file},
      {"SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", &ssl_client_private_key_file},
      {"SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", &ssl_client_private_key_file_password},
      {"SESSION_SSL_TRUSTED_COMMON_NAME_LIST", &ssl_trusted_common_name_list},
      {"SESSION_AUTHENTICATION_SCHEME", &authentication_scheme},
      {"SESSION_OAUTH2_ACCESS_TOKEN", &oauth2_access_token},
      {"SESSION_OAUTH2_ISSUER_IDENTIFIER", &oauth2_issuer_identifier},
      {"SESSION_OIDC_ID_TOKEN", &oidc_id_token},
  };
  for (const auto &[name, value] : optional) {
    // An unset option is left out altogether, while one set to empty text is still listed.
    if (*value) out.emplace_back(name, **value);
  }
  return out;
}

}  // namespace velvona::bind
