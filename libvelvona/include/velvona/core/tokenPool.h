#pragma once

// The token pool: up to ten cached session tokens shared by the processes
// of one user, so that a login with the same credentials and mode can reuse
// a token instead of performing a new token login.
//
// The pool is a directory (mode 0700) of slot files, slots 1 to 10:
//   token_<n>.json  the slot's token file (mode 0600): JSON
//                   {"metadata": {...in clear...}, "encrypted_payload": "<base64>"}
//   token_<n>.tmp   a write in progress, renamed onto token_<n>.json when whole
//   .lock_<n>       the slot's lock file (mode 0600, no data)
// A slot belongs to whoever holds the exclusive flock on its lock file and
// to nobody else; the "process_id" and "last_heartbeat" of a token file are
// advisory, they let a search skip a token that a live session still uses.
// A slot's token file is written only by the holder of that slot's lock.
//
// The payload (token, client name, accounts, lock file, IP address) is
// MessagePack sealed with ChaCha20-Poly1305 under a key derived from the
// credentials; every write draws a fresh 12-byte nonce. No secret (the
// credentials, the payload key, a token) is ever logged.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velvona/result.h"
#include "velvona/core/accountCodec.h"
#include "velvona/errors.h"

namespace velvona {

inline constexpr std::uint32_t kTokenSlots = 10;
// The target of every log event of the pool.
inline constexpr std::string_view kTokenPoolTarget = "velvona::api::token_pool";

class TokenPoolError;
// How a login reports a pool failure: Session / RequestResp {topic
// "token_pool", code 500, detail `what` + the pool error's text}, where
// `what` is "Failed to create token pool: " or "Failed to store token: ".
ClientError token_pool_failure(std::string_view what, const TokenPoolError &error);

class TokenPoolError {
 public:
  // UnsafeFolder: the pool folder is not the user's own private folder
  // (another's, a link, not a folder), or none of its slots can be used
  // safely, so nothing is cached in it. UnsafeEntry: what stands under one
  // of a slot's names cannot be used safely (a link, a folder, a FIFO...);
  // that slot is passed over.
  enum class Kind {
    Io,
    Serialization,
    Encryption,
    Lock,
    NoAvailableSlot,
    InvalidTokenFormat,
    UnsafeFolder,
    UnsafeEntry
  };

  static TokenPoolError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static TokenPoolError serialization(std::string message) {
    return {Kind::Serialization, std::move(message)};
  }
  static TokenPoolError encryption(std::string message) {
    return {Kind::Encryption, std::move(message)};
  }
  static TokenPoolError lock(std::string message) { return {Kind::Lock, std::move(message)}; }
  static TokenPoolError no_available_slot() { return {Kind::NoAvailableSlot, {}}; }
  static TokenPoolError invalid_token_format() { return {Kind::InvalidTokenFormat, {}}; }
  static TokenPoolError unsafe_folder(std::string message) {
    return {Kind::UnsafeFolder, std::move(message)};
  }
  // "Token pool entry <path> is refused: it is <why>".
  static TokenPoolError unsafe_entry(const std::filesystem::path &entry, std::string_view why);

  Kind kind() const { return kind_; }
  const std::string &message() const { return message_; }
  // "IO error: ...", "Serialization error: ...", "Encryption error: ...",
  // "Lock error: ...", "No available token slot", "Invalid token format";
  // an UnsafeFolder or UnsafeEntry error's text is its message.
  std::string text() const;

 private:
  TokenPoolError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// A value or the pool error that prevented it.
template <class T>
using PoolResult = Result<T, TokenPoolError>;
using PoolStatus = PoolResult<std::monostate>;

struct TokenMetadata {
  std::uint8_t version = 1;             // written as 1; read and ignored
  std::string credentials_fingerprint;  // 16 lowercase hex digits
  bool simulation = false;
  std::uint32_t slot_id = 0;            // the slot the record was last written to
  std::int64_t expires_at = 0;          // Unix seconds
  std::int64_t created_at = 0;          // Unix seconds
  std::optional<std::uint32_t> process_id;    // the holder; none after a release
  std::optional<std::int64_t> last_heartbeat;  // Unix seconds; none after a release
};

struct TokenPayload {
  std::string token;
  std::string client_name;
  std::vector<Account> accounts;
  std::optional<std::string> lock_file;  // informational: the holder's lock-file path
  std::string ip_address;
};

struct TokenRecord {
  TokenMetadata metadata;
  TokenPayload payload;
};

// BLAKE3 of "<key>:<true|false>:<secret>", first 8 bytes as 16 lowercase
// hex digits.
std::string fingerprint_credentials(std::string_view key, std::string_view secret_key,
                                    bool simulation);
// BLAKE3 of "<key>:<secret>", the whole 32-byte digest.
std::array<std::uint8_t, 32> payload_key(std::string_view key, std::string_view secret_key);

// nonce (12) || ciphertext || tag (16). The key must be at least 32 bytes;
// its first 32 are used. Fails when the random source fails (the write is
// then not made) or the plaintext is beyond the cipher's limit.
PoolResult<std::vector<std::uint8_t>> encrypt_payload(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> plaintext);
// The random source of the nonces (getentropy semantics: 0 on success, -1
// with errno set). Tests swap in a failing one; returns the previous one.
using EntropySource = int (*)(void *buf, std::size_t len);
EntropySource set_entropy_source(EntropySource source);

PoolResult<std::vector<std::uint8_t>> decrypt_payload(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> sealed);

// The pool directory and the payload key of one set of credentials. Shared,
// immutable; the key is wiped when the last holder lets go.
//
// The pool's files are opened relative to `dir_fd`, the folder that was
// checked when the pool was opened: whoever may rename entries of its
// parent cannot swap the folder for a link between the check and the
// opens. `dir` is the folder's name, for texts.
class TokenPool {
 public:
  // Takes `dir_fd` over; it is closed with the pool.
  TokenPool(std::filesystem::path dir, int dir_fd, std::array<std::uint8_t, 32> key);
  ~TokenPool();
  TokenPool(const TokenPool &) = delete;
  TokenPool &operator=(const TokenPool &) = delete;

  const std::filesystem::path &dir() const { return dir_; }
  int dir_fd() const { return dir_fd_; }
  std::span<const std::uint8_t, 32> key() const { return key_; }

  // Logs an UnsafeEntry error at WARN, once per entry for this pool (a
  // login's search and its store pass over the same entries).
  void tell_refused(const TokenPoolError &refused) const;

 private:
  std::filesystem::path dir_;
  int dir_fd_;
  std::array<std::uint8_t, 32> key_;
  mutable std::mutex told_mu_;
  mutable std::set<std::string> told_;  // under told_mu_
};

// The pool directory: $VN_HOME_PATH/token_pool, else $HOME/.velvona/token_pool,
// else $USERPROFILE/.velvona/token_pool (a variable that is not valid UTF-8
// counts as unset); IO error "Cannot find home directory" without any.
PoolResult<std::filesystem::path> token_pool_dir();
// Resolves and creates the directory (missing parents with default modes,
// the pool directory itself 0700) and derives the payload key. An existing
// pool directory of the user's that group or others may enter is made
// 0700 (a WARN says so); one that belongs to someone else, a symbolic
// link or anything else but a folder in its place, is refused with
// UnsafeFolder ("Token pool folder <dir> is not owned by the user", "...
// is a symbolic link", "... is not a folder"): a login then caches nothing
// and goes on.
PoolResult<std::shared_ptr<const TokenPool>> open_token_pool(std::string_view key,
                                                             std::string_view secret_key);

std::filesystem::path lock_file_path(const std::filesystem::path &dir, std::uint32_t slot);
std::filesystem::path token_file_path(const std::filesystem::path &dir, std::uint32_t slot);

// A held slot: the open lock file with this process's exclusive flock on
// it. Dropping it unlocks and closes the file. Move-only.
class TokenSlot {
 public:
  TokenSlot(std::uint32_t number, std::filesystem::path path, int fd)
      : number_(number), path_(std::move(path)), fd_(fd) {}
  TokenSlot(TokenSlot &&o) noexcept : number_(o.number_), path_(std::move(o.path_)), fd_(o.fd_) {
    o.fd_ = -1;
  }
  TokenSlot &operator=(TokenSlot &&o) noexcept;
  ~TokenSlot();

  std::uint32_t number() const { return number_; }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::uint32_t number_;
  std::filesystem::path path_;
  int fd_;
};

// Takes slot n's lock without waiting: Lock "Cannot lock slot <n>" when any
// other open file (in this process or another) holds it. The lock file is
// never reached through a link: a symbolic link, a file with other names
// (hard links) or anything but a regular file under its name is refused
// (UnsafeEntry), and the slot is skipped.
PoolResult<TokenSlot> lock_token_slot(const TokenPool &pool, std::uint32_t slot);

// Writes `record` to the token file of the slot `held` names (never to the
// slot its own slot_id names, which may be stale) and sets its slot_id to
// that slot. Through token_<n>.tmp and a rename, so readers see the old or
// the new file whole; whatever stands under the temporary name is removed
// first (a link, not what it points to) and the file made anew, so the
// write never lands anywhere but in the pool. A folder under the token
// file's or the temporary file's name is refused (UnsafeEntry) before
// anything is written.
PoolStatus write_token_file(const TokenPool &pool, const TokenSlot &held, TokenRecord &record);
// Reads and opens slot n's token file; judges nothing about the token. A
// symbolic link or anything but a regular file under its name is refused
// (UnsafeEntry).
PoolResult<TokenRecord> read_token_file(const TokenPool &pool, std::uint32_t slot);

// The "exp" claim of a three-part token (base64url middle part without
// padding, a JSON object); InvalidTokenFormat otherwise.
PoolResult<std::int64_t> token_expiry(std::string_view token);

// Whether a process with that id exists now.
bool process_exists(std::uint32_t pid);

struct ClaimedSlot {
  TokenRecord record;
  TokenSlot slot;
};

// The first slot, in order 1 to 10, that can be locked and holds a token of
// these credentials and mode with at least five hours left that no live
// session uses (a holder process that exists and beat less than 300 s ago);
// claimed at once by writing this process's id and the time into it.
// NoAvailableSlot when there is none. Refused entries are told (WARN) and
// their slots passed over.
PoolResult<ClaimedSlot> acquire_token_slot(const TokenPool &pool, std::string_view key,
                                           std::string_view secret_key, bool simulation);

// Stores a new token in the first slot whose lock can be taken and whose
// names can be written safely, replacing whatever token that slot held.
// InvalidTokenFormat before any slot is touched when the token carries no
// usable "exp". A slot with a refused entry is told (WARN) and passed over;
// when no slot was usable and some were refused, UnsafeFolder ("Token pool
// folder <dir> has no slot that can be used safely"), else NoAvailableSlot.
PoolResult<ClaimedSlot> store_token(const TokenPool &pool, std::string_view key,
                                    std::string_view secret_key, bool simulation,
                                    std::string token, std::string client_name,
                                    std::vector<Account> accounts, std::string ip_address);

// Deletes slot n's token file; a missing file is no error. Logs INFO
// "Removed invalid token from slot <n>" on a removal.
PoolStatus remove_slot_token(const TokenPool &pool, std::uint32_t slot);

// Marks the held slot's token as no longer in use (process_id and
// last_heartbeat null), keeping the token for a later login. Nothing to do
// when the file is gone.
PoolStatus release_token_slot(const TokenPool &pool, const TokenSlot &held);

// A logged-in session's hold on its slot: the record, the locked slot, the
// pool and the heartbeat that rewrites the slot's last_heartbeat every
// period (the first beat at once). Dropping it stops the heartbeat, waits
// for a beat already writing, releases the slot's token and only then gives
// up the lock: on the current runtime when dropped on one of its workers,
// else on a short-lived thread of its own.
class TokenSlotGuard {
 public:
  struct Shared;
  explicit TokenSlotGuard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  TokenSlotGuard(TokenSlotGuard &&) noexcept = default;
  TokenSlotGuard &operator=(TokenSlotGuard &&) noexcept;
  ~TokenSlotGuard();

  const TokenRecord &record() const;
  std::uint32_t slot_number() const;
  const std::shared_ptr<const TokenPool> &pool() const;

  // `remove_slot_token` for the guard's slot, between two heartbeats: a
  // beat that has read the file and not yet written it back would bring
  // the removed token back.
  PoolStatus remove_token() const;

 private:
  void cleanup() noexcept;
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{30000};

// Starts the heartbeat on the current runtime (call from one of its
// workers; elsewhere the guard holds the slot without a heartbeat and a
// WARN line says so). Cannot fail.
TokenSlotGuard start_slot_heartbeat(std::shared_ptr<const TokenPool> pool, TokenRecord record,
                                    TokenSlot slot,
                                    std::chrono::milliseconds period = kHeartbeatPeriod);

}  // namespace velvona
