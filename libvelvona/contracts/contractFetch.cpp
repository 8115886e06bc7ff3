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
#include "velvona/log.h"
#include "velvona/version.h"

namespace velvona {

namespace {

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

asio::awaitable<CacheLock> lock_contract_cache(const std::string &cache_path,
                                               std::uint32_t budget_ms) {
  // The descriptor is owned from the moment the blocking thread has it: a
  // fetch cancelled while it waits drops the result, and with it the lock.
  auto acquire = [lock = cache_path + ".lock", budget = std::chrono::milliseconds(budget_ms)] {
    return CacheLock(acquire_cache_lock_blocking(lock, budget));
  };
  CacheLock held;
  try {
    held = co_await run_blocking(acquire);
  } catch (const std::exception &) {
    // the blocking work failed: no lock
  }
  co_return held;
}

std::optional<CacheTime> modification_time(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return CacheTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The write-time check of the cache directory: made when missing, and
// refused when nobody may write into it.
std::optional<ClientError> check_cache_dir() {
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

asio::awaitable<ApiResult<std::vector<ContractWireRow>>> download(ApiClient &client,
                                                                  const std::string &type,
                                                                  std::uint32_t timeout,
                                                                  std::int32_t &max_page) {
  FetchContractsIn first{type, 0, kContractsPageSize};
  auto head = co_await market_request<FetchContractsResp>(client, kContractsTopic, first, timeout);
  if (!head) co_return head.error();
  // Page 0 only tells how many pages there are; its rows are not used.
  max_page = head.value().max_page;
  std::vector<ContractWireRow> rows;
  for (std::int32_t page = 1; page <= max_page; ++page) {
    FetchContractsIn in{type, page, kContractsPageSize};
    auto r = co_await market_request<FetchContractsResp>(client, kContractsTopic, in, timeout);
    if (!r) co_return r.error();
    auto &got = r.value().contracts;
    rows.insert(rows.end(), std::make_move_iterator(got.begin()),
                std::make_move_iterator(got.end()));
  }
  co_return rows;
}

}  // namespace

asio::awaitable<ApiResult<ContractFrame>> load_or_download_contracts(
    ApiClient &client, std::string security_type, std::string exchange, bool contract_download,
    std::uint32_t contracts_timeout) {
  const std::string_view region = contracts_region(exchange);
  std::optional<std::string> path;
  if (auto dir = resolve_contracts_cache_dir()) {
    path = (fs::path(*dir) / contracts_cache_file_name(kVersion, security_type, region)).string();
  }

  CacheLock lock;
  if (!contract_download && path) {
    lock = co_await lock_contract_cache(*path, contracts_timeout);
    if (!lock.held()) {
      VN_LOG_WARN(kContractsApiTarget, "Cache lock timeout for {}, fetching without cache",
                  security_type);
    } else if (auto mtime = modification_time(*path);
               mtime && cache_file_is_fresh(*mtime, std::chrono::time_point_cast<std::chrono::nanoseconds>(CacheClock::now()))) {
      auto cached = read_contracts_parquet(*path);
      if (cached) {
        VN_LOG_INFO(kContractsApiTarget, "Loaded {} {} contracts from cache", cached->size(),
                    security_type);
        co_return std::move(cached.value());
      }
      VN_LOG_WARN(kContractsApiTarget, "{} cache corrupted ({}), fetching from server",
                  security_type, cached.error());
    }
  }

  std::int32_t max_page = 0;
  auto rows = co_await download(client, security_type, contracts_timeout, max_page);
  if (!rows) co_return rows.error();
  VN_LOG_INFO(kContractsApiTarget, "Fetched {} {} contracts ({} pages)", rows.value().size(),
              security_type, max_page);
  auto built = build_contracts_frame(rows.value());
  rows = std::vector<ContractWireRow>{};
  if (!built) {
    // An empty table is no answer to keep: the next fetch downloads again.
    VN_LOG_ERROR(kCollectionTarget, "Failed to create contracts DataFrame: {}", built.error());
    co_return ContractFrame();
  }
  ContractFrame frame = std::move(built.value());

  if (path) {
    if (!lock.held()) lock = co_await lock_contract_cache(*path, contracts_timeout);
    if (lock.held()) {
      if (auto denied = check_cache_dir()) co_return std::move(*denied);
      auto written = write_contracts_parquet(frame, *path);
      if (!written) {
        VN_LOG_WARN(kContractsApiTarget, "Failed to save {} cache: {}", security_type,
                    written.error());
      }
    }
  }
  co_return frame;
}

asio::awaitable<ApiResult<ContractTableRef>> fetch_contracts(ApiClient &client,
                                                             ContractProgress progress,
                                                             bool contract_download,
                                                             std::uint32_t contracts_timeout) {
  ContractProgress cb = std::move(progress);
  remove_stale_cache_files();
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
  auto shared = std::make_shared<const ContractFrame>(std::move(merged));
  client.set_contracts(shared);
  co_return ContractTableRef(shared);
}

}  // namespace velvona
