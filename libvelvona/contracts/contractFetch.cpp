#include "velvona/core/contractFetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "velvona/core/contractCache.h"
#include "velvona/core/contractRecords.h"
#include "velvona/core/marketData.h"
#include "velvona/core/runtime.h"
#include "velvona/freedMemory.h"
#include "velvona/log.h"
#include "velvona/version.h"
#include "blockingJob.h"

namespace velvona {

namespace contracts {

namespace fs = std::filesystem;

// A held cache lock: closing the descriptor releases it, exactly once.
class CacheLock {
 public:
  CacheLock() = default;
  explicit CacheLock(int fd) : fd_(fd) {}
  CacheLock(CacheLock &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  CacheLock &operator=(CacheLock &&o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~CacheLock() { release(); }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Past its budget a lock wait still makes its last attempt and says so
// itself; only a wait that outlasts the budget by this much is taken for
// a lock file that does not answer, and no lock is held then.
constexpr std::chrono::milliseconds kLockGrace{2000};

asio::awaitable<CacheLock> lock_contract_cache(const std::string &cache_path,
                                               std::uint32_t budget_ms) {
  const std::chrono::milliseconds budget(budget_ms);
  // The descriptor is owned from the moment the blocking thread has it: a
  // fetch cancelled or gone past the limit drops the result, and with it
  // the lock.
  auto acquire = [lock = cache_path + ".lock", budget] {
    return CacheLock(acquire_cache_lock_blocking(lock, budget));
  };
  auto job = BlockingJob<CacheLock>::start(std::move(acquire), budget + kLockGrace);
  auto got = co_await job.result();
  if (got) co_return std::move(*got);
  co_return CacheLock();
}

std::optional<CacheTime> modification_time(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return CacheTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// What the cache file of a type gave, read under its lock: the table, or
// why a fresh file could not be read, or neither (missing or stale).
struct CacheRead {
  std::optional<ContractFrame> frame;
  std::optional<std::string> error;
};

CacheRead read_cache_file(const std::string &path) {
  CacheRead out;
  const auto mtime = modification_time(path);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(CacheClock::now());
  if (!mtime || !cache_file_is_fresh(*mtime, now)) return out;
  auto r = read_contracts_parquet(path);
  if (r) {
    out.frame = std::move(r.value());
  } else {
    out.error = std::move(r.error());
  }
  return out;
}

// Reads the cache file on a thread of its own, for at most the file step
// limit.
asio::awaitable<CacheRead> read_cache(const std::string &path) {
  auto read = [path] { return read_cache_file(path); };
  auto job = BlockingJob<CacheRead>::start(std::move(read), kFileStepLimit);
  auto got = co_await job.result();
  if (got) co_return std::move(*got);
  CacheRead late;
  late.error = "not read within " + format_budget(kFileStepLimit);
  co_return late;
}

// The write-time check of the cache directory: made when missing, and
// refused when nobody may write into it.
std::optional<ClientError> cache_dir_refusal() {
  const auto dir = resolve_contracts_cache_dir();
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec || ::stat(dir->c_str(), &st) != 0) {
      return ClientError(ClientError::CachePermissionError{*dir});
    }
  }
  if ((st.st_mode & 0222) == 0) return ClientError(ClientError::CachePermissionError{*dir});
  return std::nullopt;
}

// Checks the directory and writes the file under the held lock, for at
// most the file step limit; gives why nothing was saved. A write past the
// limit goes on with the lock and releases it when it ends.
asio::awaitable<std::optional<std::string>> save_cache_file(const ContractFrame &frame,
                                                            const std::string &path,
                                                            CacheLock lock) {
  auto write = [frame, path, lock = std::move(lock)]() mutable -> std::optional<std::string> {
    std::optional<std::string> failure;
    if (auto denied = cache_dir_refusal()) {
      failure = denied->display();
    } else if (auto written = write_contracts_parquet(frame, path); !written) {
      failure = std::move(written.error());
    }
    lock.release();
    return failure;
  };
  auto job = BlockingJob<std::optional<std::string>>::start(std::move(write), kFileStepLimit);
  auto got = co_await job.result();
  if (got) co_return std::move(*got);
  co_return "not written within " + format_budget(kFileStepLimit);
}

std::optional<std::string> cache_path(std::string_view security_type, std::string_view exchange) {
  auto dir = resolve_contracts_cache_dir();
  if (!dir) return std::nullopt;
  return (fs::path(*dir) /
          contracts_cache_file_name(kVersion, security_type, contracts_region(exchange)))
      .string();
}

// The most rows a download reserves room for ahead, whatever max_page says.
constexpr std::size_t kReserveRows = 2'000'000;

// Downloads the pages into `out`, one page held at a time; gives the
// number of rows received.
asio::awaitable<ApiResult<std::size_t>> download(ApiClient &client, const std::string &type,
                                                 std::uint32_t timeout, std::int32_t &max_page,
                                                 ContractFrameBuilder &out) {
  FetchContractsIn first{type, 0, kContractsPageSize};
  auto head = co_await market_request<FetchContractsResp>(client, kContractsTopic, first, timeout);
  if (!head) co_return head.error();
  // Page 0 only tells how many pages there are; its rows are not used.
  max_page = head.value().max_page;
  head = FetchContractsResp{};
  std::size_t received = 0;
  for (std::int32_t page = 1; page <= max_page; ++page) {
    FetchContractsIn in{type, page, kContractsPageSize};
    auto r = co_await market_request<FetchContractsResp>(client, kContractsTopic, in, timeout);
    if (!r) co_return r.error();
    const std::size_t got = r.value().contracts.size();
    received += got;
    out.append(r.value().contracts);
    // The first page tells the size of the rest: room for them at once,
    // within reason whatever a broker announces.
    if (page == 1 && max_page > 1) {
      out.reserve(std::min<std::size_t>(got * static_cast<std::size_t>(max_page - 1), kReserveRows));
    }
  }
  co_return received;
}

}  // namespace contracts

void give_back_load_memory() {
  // The read buffers freed on Arrow's threads stay in those threads' heaps
  // until trimmed; what the table holds is a fraction of what its load used.
  give_back_freed_memory();
}

asio::awaitable<void> sweep_contract_cache() {
  auto sweep = [] {
    remove_stale_cache_files();
    return true;
  };
  auto job = contracts::BlockingJob<bool>::start(std::move(sweep), contracts::kFileStepLimit);
  (void)co_await job.result();
}

asio::awaitable<ApiResult<ContractFrame>> load_or_download_contracts(
    ApiClient &client, std::string security_type, std::string exchange, bool contract_download,
    std::uint32_t contracts_timeout) {
  using namespace contracts;
  const std::optional<std::string> path = cache_path(security_type, exchange);

  // One lock at a time: this type's, held from here to the end of its load
  // (or taken only for the write, below).
  CacheLock lock;
  if (!contract_download && path) {
    lock = co_await lock_contract_cache(*path, contracts_timeout);
    if (!lock.held()) {
      // Whatever kept the lock away: the wait itself has said which on the
      // cache target (all but a wait that never came back).
      VN_LOG_WARN(kContractsApiTarget, "Cache lock timeout for {}, fetching without cache",
                  security_type);
    } else {
      CacheRead cached = co_await read_cache(*path);
      if (cached.frame) {
        VN_LOG_INFO(kContractsApiTarget, "Loaded {} {} contracts from cache", cached.frame->size(),
                    security_type);
        co_return std::move(*cached.frame);
      }
      if (cached.error) {
        VN_LOG_WARN(kContractsApiTarget, "{} cache corrupted ({}), fetching from server",
                    security_type, *cached.error);
      }
    }
  }

  std::int32_t max_page = 0;
  ContractFrame frame;
  {
    ContractFrameBuilder builder;
    auto received = co_await download(client, security_type, contracts_timeout, max_page, builder);
    if (!received) co_return received.error();
    VN_LOG_INFO(kContractsApiTarget, "Fetched {} {} contracts ({} pages)", received.value(),
                security_type, max_page);
    auto built = builder.finish();
    if (!built) {
      // An empty table is no answer to keep: the next fetch downloads again.
      VN_LOG_ERROR(kCollectionTarget, "Failed to create contracts DataFrame: {}", built.error());
      co_return ContractFrame();
    }
    frame = std::move(built.value());
  }

  if (path) {
    if (!lock.held()) lock = co_await lock_contract_cache(*path, contracts_timeout);
    if (lock.held()) {
      // Not saved is not lost: the table just downloaded is kept in memory.
      auto failure = co_await save_cache_file(frame, *path, std::move(lock));
      if (failure) {
        VN_LOG_WARN(kContractsApiTarget, "Failed to save {} cache: {}", security_type, *failure);
      }
    }
  }
  co_return frame;
}

asio::awaitable<ApiResult<ContractTableRef>> fetch_contracts(ApiClient &client,
                                                             ContractProgress progress,
                                                             bool contract_download,
                                                             std::uint32_t contracts_timeout) {
  using namespace contracts;
  ContractProgress cb = std::move(progress);
  co_await sweep_contract_cache();
  ContractFrame merged;
  for (const ContractFetchStep &step : kContractFetchList) {
    auto part = co_await load_or_download_contracts(client, std::string(step.security_type),
                                                    std::string(step.exchange),
                                                    contract_download, contracts_timeout);
    if (!part) co_return part.error();
    merge_contracts_frame(merged, part.value());
    if (cb) cb(step.security_type);
  }
  cb = nullptr;
  give_back_load_memory();
  auto shared = std::make_shared<const ContractFrame>(std::move(merged));
  client.set_contracts(shared);
  co_return ContractTableRef(shared);
}

}  // namespace velvona
