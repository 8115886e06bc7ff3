#pragma once

// Where the contract cache lives and which of its files count: the cache
// directory, the file names, the freshness rule, the sweep of other
// versions' files, and the cross-process lock on one cache file.
//
// Files, per version, security type and region:
//   contracts-<version>-<TYPE>-<REGION>.parquet        the table
//   contracts-<version>-<TYPE>-<REGION>.parquet.lock   its lock (flock, never written)
//   contracts-<version>-<TYPE>-<REGION>.parquet.tmp    a write in progress

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velvona {

inline constexpr char kCacheTarget[] = "velvona::api::api_v1::contracts::cache";

using CacheClock = std::chrono::system_clock;
using CacheTime = std::chrono::time_point<CacheClock, std::chrono::nanoseconds>;

// VN_CONTRACTS_PATH, else VN_HOME_PATH (each when set and valid UTF-8,
// unchanged), else $HOME/.velvona (or the password database's home), else
// the working directory; none when even that is unknown. Creates nothing.
std::optional<std::string> resolve_contracts_cache_dir();

// "TW" for the Taiwan exchanges, else the exchange itself.
std::string_view contracts_region(std::string_view exchange);
// "contracts-<version>-<TYPE>-<REGION>.parquet".
std::string contracts_cache_file_name(std::string_view version, std::string_view security_type,
                                      std::string_view region);

// A file written today (UTC) is fresh until 06:45:00 UTC when written before
// that moment, and for the rest of the day when written at or after it. A
// file from an earlier day is stale, and so is one stamped in the future
// (a clock set back, or a planted file, must not pin an old table).
bool cache_file_is_fresh(CacheTime mtime, CacheTime now);

// True for a name of the cache's family that is not `version`'s own:
// "contracts-" at the start, a cache, lock or temporary file's ending
// (".parquet", ".parquet.lock", ".parquet.tmp"), and not
// "contracts-<version>-" at the start.
bool is_other_version_cache_name(std::string_view name, std::string_view version);
// Deletes the directory's entries of that family last modified more than
// three days before `now` (a link itself, never what it points to);
// nothing else in the directory.
void remove_stale_cache_files(CacheTime now);
void remove_stale_cache_files();

// "30s", "1.5s", "500ms", "0ns": a duration with its unit.
std::string format_budget(std::chrono::nanoseconds d);

// Why no cache lock was taken: the budget was spent while another holder
// kept it, or something failed ("cannot open <path>: Permission denied").
struct CacheLockFailure {
  bool timed_out = false;
  std::string reason;
};

// Opens (creating when missing, never truncating) the lock file and takes
// an exclusive flock on it, retrying every 50 ms until `budget` is spent;
// the first attempt is made at once. Anything but a regular file at the
// lock path is refused (a FIFO would block the open). Gives the descriptor
// holding the lock, or -1 (logged, and told in `why` when given).
// Blocking: run it on the blocking pool.
int acquire_cache_lock_blocking(const std::string &lock_path, std::chrono::nanoseconds budget,
                                CacheLockFailure *why = nullptr);

}  // namespace velvona
