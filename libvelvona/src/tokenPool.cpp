// The token pool's slots: finding and claiming a cached token, storing a
// new one, the slot locks, the heartbeat and the release.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "poolEntry.h"
#include "velvona/core/channel.h"
#include "velvona/codec/text.h"
#include "velvona/log.h"
#include "velvona/core/runtime.h"
#include "velvona/core/tokenPool.h"

namespace velvona {

namespace {

constexpr std::string_view kTarget = kTokenPoolTarget;
// A token is reused only with at least this much life left.
constexpr double kMinRemainingHours = 5.0;
// A holder whose last beat is younger than this is taken to be alive.
constexpr std::int64_t kLiveHeartbeatSeconds = 300;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::string path_text(const std::filesystem::path &p) { return codec::utf8_lossy(p.native()); }

// A set variable that is not valid UTF-8 counts as unset.
const char *utf8_env(const char *name) {
  const char *v = std::getenv(name);
  if (!v || !codec::utf8_check(std::string_view(v))) return nullptr;
  return v;
}

// Closes a descriptor when it goes, unless it was taken over.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int take() { return std::exchange(fd, -1); }
};

// Opens the pool folder `name` of the folder `parent` (a descriptor, or
// AT_FDCWD), never through a link in its place.
PoolResult<int> open_pool_folder(int parent, const std::filesystem::path &dir,
                                 const std::string &name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  // A link in the folder's place fails as ELOOP or, with O_DIRECTORY, as
  // ENOTDIR; so does a file.
  const auto st = pool_entry::entry_at(parent, name);
  if (st && S_ISLNK(st->st_mode)) {
    return TokenPoolError::unsafe_folder("Token pool folder " + path_text(dir) +
                                         " is a symbolic link");
  }
  if (st && !S_ISDIR(st->st_mode)) {
    return TokenPoolError::unsafe_folder("Token pool folder " + path_text(dir) +
                                         " is not a folder");
  }
  // A folder by the second look that the open refused as a link or a file
  // was swapped in between: whoever may rename entries of the parent is at
  // work, and the pool is not used this time.
  if (err == ELOOP || err == ENOTDIR) {
    return TokenPoolError::unsafe_folder("Token pool folder " + path_text(dir) +
                                         " changed while it was opened");
  }
  return TokenPoolError::io(errno_text(err));
}

PoolStatus make_pool_folder_private(int fd, const std::filesystem::path &dir) {
  // Whoever else may write into the folder can plant files and links in
  // it, or swap the ones written there. The folder is judged and tightened
  // through its descriptor, so that what is judged is what is changed, and
  // what the pool then uses.
  struct stat st {};
  std::optional<TokenPoolError> refused;
  if (::fstat(fd, &st) != 0) {
    refused = TokenPoolError::io(errno_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    refused = TokenPoolError::unsafe_folder("Token pool folder " + path_text(dir) +
                                            " is not owned by the user");
  } else if ((st.st_mode & 077) != 0) {
    const mode_t tight = st.st_mode & 0700;
    if (::fchmod(fd, tight) != 0) {
      refused = TokenPoolError::unsafe_folder(
          fmt::format("Token pool folder {} is open to group or others (mode {:04o}) and cannot "
                      "be made private: {}",
                      path_text(dir), st.st_mode & 07777, errno_text(errno)));
    } else {
      VN_LOG_WARN(kTarget,
                  "Token pool folder {} was open to group or others (mode {:04o}); its mode is "
                  "now {:04o}",
                  path_text(dir), st.st_mode & 07777, tight);
    }
  }
  if (refused) return *refused;
  return std::monostate{};
}

}  // namespace

ClientError token_pool_failure(std::string_view what, const TokenPoolError &error) {
  return ClientError(SessionError(
      SessionError::RequestResp{"token_pool", 500, std::string(what) + error.text()}));
}

TokenPool::TokenPool(std::filesystem::path dir, int dir_fd, std::array<std::uint8_t, 32> key)
    : dir_(std::move(dir)), dir_fd_(dir_fd), key_(key) {
  sodium_memzero(key.data(), key.size());
}

TokenPool::~TokenPool() {
  sodium_memzero(key_.data(), key_.size());
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void TokenPool::tell_refused(const TokenPoolError &refused) const {
  {
    std::lock_guard lock(told_mu_);
    if (!told_.insert(refused.message()).second) return;
  }
  VN_LOG_WARN(kTarget, "{}", refused.text());
}

TokenSlot &TokenSlot::operator=(TokenSlot &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
    number_ = o.number_;
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TokenSlot::~TokenSlot() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);  // a failure changes nothing: close releases it too
    ::close(fd_);
  }
}

PoolResult<std::filesystem::path> token_pool_dir() {
  if (const char *v = utf8_env("VN_HOME_PATH")) return std::filesystem::path(v) / "token_pool";
  if (const char *v = utf8_env("HOME")) return std::filesystem::path(v) / ".velvona" / "token_pool";
  if (const char *v = utf8_env("USERPROFILE")) {
    return std::filesystem::path(v) / ".velvona" / "token_pool";
  }
  return TokenPoolError::io("Cannot find home directory");
}

PoolResult<std::shared_ptr<const TokenPool>> open_token_pool(std::string_view key,
                                                             std::string_view secret_key) {
  auto dir = token_pool_dir();
  if (!dir) return dir.error();
  const std::filesystem::path &d = dir.value();
  // The folder is made, checked and opened as an entry of its parent's
  // descriptor, and used through its own from then on.
  OwnedFd parent;
  if (d.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(d.parent_path(), ec);
    if (ec) return TokenPoolError::io(ec.message());
    parent.fd = ::open(d.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent.fd < 0) return TokenPoolError::io(errno_text(errno));
  }
  const int at = d.has_parent_path() ? parent.fd : AT_FDCWD;
  const std::string name = d.filename().string();
  // The pool is the user's own: nobody else may list or enter it.
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return TokenPoolError::io(errno_text(errno));
  }
  auto opened = open_pool_folder(at, d, name);
  if (!opened) return opened.error();
  OwnedFd folder{opened.value()};
  if (auto st = make_pool_folder_private(folder.fd, d); !st) return st.error();
  return std::make_shared<const TokenPool>(d, folder.take(), payload_key(key, secret_key));
}

PoolResult<TokenSlot> lock_token_slot(const TokenPool &pool, std::uint32_t slot) {
  auto path = lock_file_path(pool.dir(), slot);
  const std::string name = pool_entry::lock_name(slot);
  // Never through a link: O_NOFOLLOW refuses a symbolic one, and a file
  // with other names (a hard link to something else) is refused below.
  // O_NONBLOCK keeps the open of a FIFO from waiting for a reader.
  int fd = ::openat(pool.dir_fd(), name.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (auto st = pool_entry::entry_at(pool.dir_fd(), name)) {
      if (auto why = pool_entry::refusal(*st)) return TokenPoolError::unsafe_entry(path, *why);
    }
    return TokenPoolError::io(errno_text(err));
  }
  struct stat st {};
  std::optional<TokenPoolError> refused;
  if (::fstat(fd, &st) != 0) {
    refused = TokenPoolError::io(errno_text(errno));
  } else if (auto why = pool_entry::refusal(st)) {
    refused = TokenPoolError::unsafe_entry(path, *why);
  } else if (st.st_nlink != 1) {
    refused = TokenPoolError::unsafe_entry(path, "a file with other names (hard links)");
  }
  if (refused) {
    ::close(fd);
    return *refused;
  }
  // A lock file others could open for writing would let them hold the slot.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return TokenPoolError::lock("Cannot lock slot " + std::to_string(slot));
  }
  return TokenSlot(slot, std::move(path), fd);
}

namespace {

// Tells a refused entry (once per pool); whether the error was one.
bool tell_if_refused(const TokenPool &pool, const TokenPoolError &error) {
  if (error.kind() != TokenPoolError::Kind::UnsafeEntry) return false;
  pool.tell_refused(error);
  return true;
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  // 0 and ids beyond pid_t would make kill() address process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

PoolResult<std::int64_t> token_expiry(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return TokenPoolError::invalid_token_format();
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return TokenPoolError::invalid_token_format();
  }
  auto claims = detail::base64url_decode_nopad(token.substr(first + 1, second - first - 1), nullptr);
  if (!claims) return TokenPoolError::invalid_token_format();
  auto j = nlohmann::json::parse(claims->begin(), claims->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return TokenPoolError::invalid_token_format();
  auto it = j.find("exp");
  if (it == j.end()) return TokenPoolError::invalid_token_format();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return TokenPoolError::invalid_token_format();
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return TokenPoolError::invalid_token_format();
}

PoolResult<ClaimedSlot> acquire_token_slot(const TokenPool &pool, std::string_view key,
                                           std::string_view secret_key, bool simulation) {
  const std::string fingerprint = fingerprint_credentials(key, secret_key, simulation);
  for (std::uint32_t n = 1; n <= kTokenSlots; ++n) {
    auto slot = lock_token_slot(pool, n);
    if (!slot) {
      tell_if_refused(pool, slot.error());
      continue;
    }
    // Every `continue` below drops the slot, which releases its lock and
    // leaves its file as it was.
    auto rec = read_token_file(pool, n);
    if (!rec) {
      tell_if_refused(pool, rec.error());
      continue;
    }
    TokenRecord &r = rec.value();
    if (r.metadata.credentials_fingerprint != fingerprint) continue;
    const std::int64_t now = now_seconds();
    const std::int64_t remaining = r.metadata.expires_at - now;
    if (remaining <= 0 || static_cast<double>(remaining) / 3600.0 < kMinRemainingHours) continue;
    if (r.metadata.process_id && process_exists(*r.metadata.process_id) &&
        r.metadata.last_heartbeat && now - *r.metadata.last_heartbeat < kLiveHeartbeatSeconds) {
      continue;
    }
    r.metadata.process_id = own_pid();
    r.metadata.last_heartbeat = now;
    r.payload.lock_file = path_text(slot.value().path());
    if (auto st = write_token_file(pool, slot.value(), r); !st) return st.error();
    return ClaimedSlot{std::move(r), std::move(slot).value()};
  }
  return TokenPoolError::no_available_slot();
}

PoolResult<ClaimedSlot> store_token(const TokenPool &pool, std::string_view key,
                                    std::string_view secret_key, bool simulation,
                                    std::string token, std::string client_name,
                                    std::vector<Account> accounts, std::string ip_address) {
  const std::string fingerprint = fingerprint_credentials(key, secret_key, simulation);
  auto expires_at = token_expiry(token);
  if (!expires_at) return expires_at.error();
  TokenRecord r;
  r.metadata.credentials_fingerprint = fingerprint;
  r.metadata.simulation = simulation;
  r.metadata.expires_at = expires_at.value();
  r.metadata.process_id = own_pid();
  r.payload.token = std::move(token);
  r.payload.client_name = std::move(client_name);
  r.payload.accounts = std::move(accounts);
  r.payload.ip_address = std::move(ip_address);
  bool refused = false;
  for (std::uint32_t n = 1; n <= kTokenSlots; ++n) {
    auto slot = lock_token_slot(pool, n);
    if (!slot) {
      refused = tell_if_refused(pool, slot.error()) || refused;
      continue;
    }
    const std::int64_t now = now_seconds();
    r.metadata.slot_id = n;
    r.metadata.created_at = now;
    r.metadata.last_heartbeat = now;
    r.payload.lock_file = path_text(slot.value().path());
    if (auto st = write_token_file(pool, slot.value(), r); !st) {
      // A refused name leaves the slot unwritten: the next one is tried.
      if (!tell_if_refused(pool, st.error())) return st.error();
      refused = true;
      continue;
    }
    return ClaimedSlot{std::move(r), std::move(slot).value()};
  }
  if (refused) {
    return TokenPoolError::unsafe_folder("Token pool folder " + path_text(pool.dir()) +
                                         " has no slot that can be used safely");
  }
  return TokenPoolError::no_available_slot();
}

PoolStatus remove_slot_token(const TokenPool &pool, std::uint32_t slot) {
  const std::string name = pool_entry::token_name(slot);
  if (::unlinkat(pool.dir_fd(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return std::monostate{};
    return TokenPoolError::io(errno_text(errno));
  }
  VN_LOG_INFO(kTarget, "Removed invalid token from slot {}", slot);
  return std::monostate{};
}

PoolStatus release_token_slot(const TokenPool &pool, const TokenSlot &held) {
  auto rec = read_token_file(pool, held.number());
  if (!rec) return std::monostate{};  // gone (logout) or unreadable: nothing to rewrite
  rec.value().metadata.process_id.reset();
  rec.value().metadata.last_heartbeat.reset();
  if (auto st = write_token_file(pool, held, rec.value()); !st) return st.error();
  return std::monostate{};
}

// ---- the guard and its heartbeat ----

// What the guard, its heartbeat and its cleanup share. `mu` serialises the
// writes of the slot's file: the cleanup sets `stopped` under it, so a beat
// already writing finishes first and no beat writes after.
struct TokenSlotGuard::Shared {
  std::shared_ptr<const TokenPool> pool;
  TokenRecord record;
  std::uint32_t number = 0;
  std::chrono::milliseconds period{kHeartbeatPeriod};
  std::mutex mu;
  bool stopped = false;           // under mu
  std::optional<TokenSlot> slot;  // under mu; the cleanup takes it
  std::atomic<bool> cancelled{false};
  // The heartbeat sleeps on a receive from this channel: closing it wakes
  // the heartbeat at once, and a receive (unlike a timer) also ends when
  // the runtime shuts down.
  Sender<bool> wake_tx;
  Receiver<bool> wake_rx;

  // A cleanup task destroyed unrun (its runtime stopped first) leaves the
  // slot here; release it now rather than leave the file naming a live
  // holder for the next five minutes.
  ~Shared() {
    if (slot) (void)release_token_slot(*pool, *slot);
  }
};

namespace {

using Shared = TokenSlotGuard::Shared;

void beat(Shared &s) {
  std::lock_guard lock(s.mu);
  if (s.stopped || !s.slot) return;
  auto rec = read_token_file(*s.pool, s.number);
  if (!rec) return;  // deleted by logout, or unreadable: try again next tick
  rec.value().metadata.last_heartbeat = now_seconds();
  if (auto st = write_token_file(*s.pool, *s.slot, rec.value()); !st) {
    VN_LOG_WARN(kTarget, "Failed to update heartbeat for slot {}: {}", s.number, st.error().text());
  }
}

asio::awaitable<void> run_slot_heartbeat(std::shared_ptr<Shared> s) {
  Receiver<bool> wake = s->wake_rx;
  while (!s->cancelled.load()) {
    beat(*s);
    auto op = wake.async_recv_for(s->period);
    RecvResult<bool> got = co_await std::move(op);
    if (!got && got.status() != RecvStatus::Timeout) co_return;  // closed, or runtime shut down
  }
}

// Runs the release while holding the write lock, then gives up the slot's
// lock: the slot is dropped only after its file is rewritten.
void release_held(Shared &s, bool temporary_runtime) {
  std::optional<TokenSlot> slot;
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
    slot = std::move(s.slot);
    s.slot.reset();
    if (slot) {
      if (auto st = release_token_slot(*s.pool, *slot); !st) {
        VN_LOG_WARN(kTarget, "Failed to release token slot {}: {}", s.number, st.error().text());
      } else if (temporary_runtime) {
        VN_LOG_INFO(kTarget, "Successfully released token slot {} via temporary runtime", s.number);
      }
    }
  }
}

asio::awaitable<void> cleanup_task(std::shared_ptr<Shared> s, bool temporary_runtime) {
  release_held(*s, temporary_runtime);
  co_return;
}

}  // namespace

TokenSlotGuard &TokenSlotGuard::operator=(TokenSlotGuard &&o) noexcept {
  if (this != &o) {
    cleanup();
    shared_ = std::move(o.shared_);
  }
  return *this;
}

TokenSlotGuard::~TokenSlotGuard() { cleanup(); }

const TokenRecord &TokenSlotGuard::record() const { return shared_->record; }
std::uint32_t TokenSlotGuard::slot_number() const { return shared_->number; }
const std::shared_ptr<const TokenPool> &TokenSlotGuard::pool() const { return shared_->pool; }

PoolStatus TokenSlotGuard::remove_token() const {
  std::lock_guard lock(shared_->mu);
  return remove_slot_token(*shared_->pool, shared_->number);
}

void TokenSlotGuard::cleanup() noexcept {
  if (!shared_) return;
  std::shared_ptr<Shared> s = std::move(shared_);
  s->cancelled.store(true);
  s->wake_tx.close();
  if (Runtime *rt = Runtime::current()) {
    rt->spawn(cleanup_task(s, false));
    return;
  }
  VN_LOG_DEBUG(kTarget,
               "No async runtime available for token slot {}, creating a temporary runtime for cleanup",
               s->number);
  try {
    std::thread([s] {
      try {
        asio::io_context io(1);
        asio::co_spawn(io, cleanup_task(s, true), asio::detached);
        io.run();
      } catch (const std::exception &e) {
        VN_LOG_ERROR(kTarget, "Failed to create temporary runtime for token slot {} cleanup: {}",
                     s->number, e.what());
      }
    }).detach();
  } catch (...) {
    // No thread to be had: release here rather than leave the slot marked
    // as held by a live process.
    release_held(*s, false);
  }
}

TokenSlotGuard start_slot_heartbeat(std::shared_ptr<const TokenPool> pool, TokenRecord record,
                                    TokenSlot slot, std::chrono::milliseconds period) {
  auto s = std::make_shared<Shared>();
  s->pool = std::move(pool);
  s->number = slot.number();
  s->record = std::move(record);
  s->record.metadata.slot_id = s->number;
  s->period = period;
  std::tie(s->wake_tx, s->wake_rx) = bounded<bool>(1);
  s->slot.emplace(std::move(slot));
  if (Runtime *rt = Runtime::current()) {
    rt->spawn(run_slot_heartbeat(s));
  } else {
    VN_LOG_WARN(kTarget, "No async runtime for the heartbeat of token slot {}", s->number);
  }
  return TokenSlotGuard(std::move(s));
}

}  // namespace velvona
