#pragma once
// Plain values of the messaging wrapper: results, destinations, field
// values of structured-data maps, session events and the session
// property record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velvona/bindErrors.h"
#include "velvona/result.h"

namespace velvona::bind {

using velvona::Result;
template <class T>
using MsgResult = Result<T, MqMsgError>;
template <class T>
using ClientResult = Result<T, MqClientError>;

// The messaging client's destination types, with its values.
enum class DestType : std::int32_t { Null = -1, Topic = 0, Queue = 1, TopicTemp = 2, QueueTemp = 3 };
std::string_view to_string(DestType t);

// A plain copy of a message destination.
struct Destination {
  DestType dest_type = DestType::Topic;
  std::string dest;
  // Destination { dest_type: Topic, dest: "api/v1/auth/usage" }
  std::string debug() const;
  bool operator==(const Destination &) const = default;
};

// One field read from a structured-data container.
struct MqNull {
  bool operator==(const MqNull &) const = default;
};
using MqBytes = std::vector<std::uint8_t>;
// Alternatives: null, boolean, u8, i8, u16, i16, u32, i32, u64, i64, float,
// double, text (UTF-8), bytes.
using MqFieldValue =
    std::variant<MqNull, bool, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                 std::uint32_t, std::int32_t, std::uint64_t, std::int64_t, float, double,
                 std::string, MqBytes>;
struct MqField {
  std::optional<std::string> name;
  MqFieldValue value;
  bool operator==(const MqField &) const = default;
};

// One session event of the messaging client, owned.
struct SessionEvent {
  std::string info;
  std::uint32_t event = 0;  // mqClient_sessionEvent code, 0..20
  std::int32_t response_code = 0;
};

// Why a session event's info could not be read.
enum class SessionEventError : std::uint8_t { NullEvent, NullInfo, InfoUtf8 };
// "Null event pointer", "Null info pointer", "Info UTF-8 error"
std::string_view to_string(SessionEventError e);

// A correlation id held inline: ids are "c" and a decimal counter (at most
// 21 bytes), so making, hashing and comparing one never allocates. Longer
// texts are not correlation ids of ours and are refused by `from`.
class CorrId {
 public:
  static constexpr std::size_t kCapacity = 24;
  CorrId() = default;
  static std::optional<CorrId> from(std::string_view text);
  // "c" followed by n in decimal.
  static CorrId counter(std::uint64_t n);
  std::string_view view() const { return {buf_, len_}; }
  std::string str() const { return std::string(view()); }
  // NUL-terminated, for the messaging client.
  const char *c_str() const { return buf_; }
  bool operator==(const CorrId &o) const { return view() == o.view(); }
  struct Hash {
    std::size_t operator()(const CorrId &id) const noexcept { return id.hash_; }
  };

 private:
  // Of the text, set with it: a request's id is hashed at each look-up of
  // the pending map (its shard and its bucket, at the insert and at the
  // reply's removal), which then costs a load.
  void set_hash() noexcept;

  char buf_[kCapacity + 1] = {};
  std::uint8_t len_ = 0;
  std::size_t hash_ = kEmptyHash;
  // FNV-1a's offset basis, folded as set_hash folds: the empty text's.
  static constexpr std::size_t kEmptyHash = 14695981039346656037ull ^ (14695981039346656037ull >> 32);
};

// The session properties handed to the messaging client. Values are kept as
// texts; `to_property_list` lays them out in the order the session reads.
struct SessionProps {
  std::string host;
  std::string vpn_name;
  std::string username;
  std::string password;
  std::string compression_level;
  std::string client_name;
  std::string connect_timeout_ms;
  std::string tcp_nodelay;
  std::string rcv_timestamp;
  std::string send_timestamp;
  std::string send_sender_id;
  std::string send_sequence_number;
  std::string connect_retries;
  std::string reconnect_retries;
  std::string reconnect_retry_wait_ms;
  std::string reapply_subscriptions;
  std::string keep_alive_interval_ms;
  std::string keep_alive_limit;
  // Optional values, absent unless set.
  std::optional<std::string> ssl_trust_store_dir;
  std::optional<std::string> ssl_validate_certificate;
  std::optional<std::string> ssl_validate_certificate_date;
  std::optional<std::string> ssl_validate_certificate_host;
  std::optional<std::string> ssl_cipher_suites;
  std::optional<std::string> ssl_excluded_protocols;
  std::optional<std::string> ssl_client_certificate_file;
  std::optional<std::string> ssl_client_private_key_file;
  std::optional<std::string> ssl_client_private_key_file_password;
  std::optional<std::string> ssl_trusted_common_name_list;
  std::optional<std::string> authentication_scheme;
  std::optional<std::string> oauth2_access_token;
  std::optional<std::string> oauth2_issuer_identifier;
  std::optional<std::string> oidc_id_token;

  // Every value at its default: texts empty, numbers and flags as the table
  // of defaults gives them.
  SessionProps();

  // The eighteen always-present pairs, then the present optional ones, in
  // the messaging client's order. The views point into this record.
  std::vector<std::pair<std::string_view, std::string_view>> to_property_list() const;
};

}  // namespace velvona::bind
