/*
 * Keeps the on-disk side of the contract cache: where the files live, what they are called, how
 * long they stay usable and who may touch them. A fetch first sweeps out old files of other
 * versions, then for each type builds a file name, takes the lock beside that file and asks
 * whether its modification time is still fresh. The sweep recognises files by the same prefix that
 * the naming code writes, so the two must change together. No state is kept between calls; the
 * directory is worked out anew each time.
 */
#include "velvona/core/contractCache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "velvona/codec/text.h"
#include "velvona/log.h"
#include "velvona/version.h"

namespace velvona {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr seconds kFreshBoundary{6 * 3600 + 45 * 60};  // 06:45:00 UTC
constexpr seconds kSweepAge{3 * 86400};
constexpr milliseconds kLockRetry{50};
constexpr std::string_view kPrefix = "contracts-";
constexpr std::array<std::string_view, 3> kEndings = {".parquet", ".parquet.lock",
                                                      ".parquet.tmp"};

bool valid_utf8(std::string_view s) { return codec::utf8_check(s); }

std::optional<std::string> env_text(const char *name) {
  const char *v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// An empty HOME counts as unset. The password lookup can succeed without finding an entry, hence
// the separate check of the pointer; its strings lie in the local buffer and are copied out before
// returning.
std::optional<std::string> home_dir() {
  if (const char *h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd *found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

CacheTime mtime_of(const struct stat &st) {
  return CacheTime(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::optional<std::string> resolve_contracts_cache_dir() {
  if (auto v = env_text("VN_CONTRACTS_PATH")) return v;
  if (auto v = env_text("VN_HOME_PATH")) return v;
  if (auto h = home_dir()) return (fs::path(*h) / ".velvona").string();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string();
}

// Four exchanges share one region, so TSE and OTC give the same file name for a given security
// type; any other exchange is its own region.
std::string_view contracts_region(std::string_view exchange) {
  if (exchange == "TSE" || exchange == "OTC" || exchange == "OES" || exchange == "TAIFEX") {
    return "TW";
  }
  return exchange;
}

std::string contracts_cache_file_name(std::string_view version, std::string_view security_type,
                                      std::string_view region) {
  std::string n(kPrefix);
  n.append(version).append("-").append(security_type).append("-").append(region);
  return n + ".parquet";
}

// A file must be from the current UTC day and, once 06:45 has passed, from 06:45 or later. One
// written at 05:00 serves until 06:45 and is then stale; one written at 23:59 is stale at
// midnight. A time in the future is refused.
bool cache_file_is_fresh(CacheTime mtime, CacheTime now) {
  const auto today = floor<days>(now);
  if (mtime > now) return false;
  if (floor<days>(mtime) < today) return false;
  const auto boundary = today + kFreshBoundary;
  if (now >= boundary && mtime < boundary) return false;
  return true;
}

bool is_other_version_cache_name(std::string_view name, std::string_view version) {
  if (!name.starts_with(kPrefix)) return false;
  bool ended = false;
  for (auto e : kEndings) ended = ended || name.ends_with(e);
  if (!ended) return false;
  // The running version's files stay, however old: it locks and writes
  // them.
  std::string own(kPrefix);
  // The closing dash keeps version 1.2 from claiming the files of 1.20.
  own.append(version).append("-");
  return !name.starts_with(own);
}

void remove_stale_cache_files(CacheTime now) {
  const auto dir = resolve_contracts_cache_dir();
  if (!dir) return;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;
  const CacheTime cutoff = now - kSweepAge;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!valid_utf8(name) || !is_other_version_cache_name(name, kVersion)) continue;
    struct stat st {};
    // The entry itself is judged, not what a link points to, just as unlink removes only the link.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (mtime_of(st) >= cutoff) continue;
    VN_LOG_INFO(kCacheTarget, "Removing old cache file: {}", it->path().string());
    ::unlink(it->path().c_str());
  }
}

void remove_stale_cache_files() {
  remove_stale_cache_files(time_point_cast<nanoseconds>(CacheClock::now()));
}

std::string format_budget(nanoseconds d) {
  struct Unit {
    std::int64_t ns;
    const char *name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}};
  const std::int64_t n = d.count();
  for (const Unit &u : kUnits) {
    if (n < u.ns) continue;
    std::string out = std::to_string(n / u.ns);
    std::int64_t frac = n % u.ns;
    if (frac) {
      std::string digits = std::to_string(frac);
      // Restores the leading zeros lost in the remainder: 1,050,000,000 ns leaves 50000000, padded
      // to 050000000 and trimmed to give 1.05s.
      digits.insert(0, std::to_string(u.ns).size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + u.name;
  }
  return std::to_string(n) + "ns";
}

// Returns a descriptor that holds the lock until the caller closes it, or -1 with the reason in
// why, which may be null.
int acquire_cache_lock_blocking(const std::string &lock_path, nanoseconds budget,
                                CacheLockFailure *why) {
  auto failed = [why](bool timed_out, std::string reason) {
    if (why) *why = {timed_out, std::move(reason)};
    return -1;
  };
  const fs::path p(lock_path);
  if (p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      VN_LOG_WARN(kCacheTarget, "Cache lock: failed to create dir {}: {}",
                  p.parent_path().string(), ec.message());
      return failed(false, "cannot create " + p.parent_path().string() + ": " + ec.message());
    }
  }
  // O_NONBLOCK: the open of a FIFO would otherwise wait for a reader. With
  // none it fails with ENXIO, as a device without its driver does: neither
  // is a regular file.
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0666);
  std::string error = fd < 0 ? (errno == ENXIO ? "not a regular file" : std::strerror(errno)) : "";
  struct stat st {};
  if (fd >= 0) {
    // Checks the opened descriptor rather than the path, so the file examined is the one locked.
    if (::fstat(fd, &st) != 0) {
      error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      error = "not a regular file";
    }
    if (!error.empty()) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    VN_LOG_WARN(kCacheTarget, "Cache lock: failed to open {}: {}", lock_path, error);
    return failed(false, "cannot open " + lock_path + ": " + error);
  }
  const auto start = steady_clock::now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // Saved at once, since logging and close may change errno.
    const int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      VN_LOG_WARN(kCacheTarget, "Cache lock error for {}: {}", lock_path, std::strerror(e));
      ::close(fd);
      return failed(false, "cannot lock " + lock_path + ": " + std::strerror(e));
    }
    // Tested after an attempt, so even a zero budget tries once. With 120 ms the tries fall at
    // about 0, 50, 100 and 150 ms, and the last one gives up.
    if (steady_clock::now() - start >= budget) {
      VN_LOG_WARN(kCacheTarget, "Cache lock timeout after {} for {}", format_budget(budget),
                  lock_path);
      ::close(fd);
      return failed(true, "timed out after " + format_budget(budget));
    }
    std::this_thread::sleep_for(kLockRetry);  // resumes by itself when interrupted
  }
}

}  // namespace velvona
