// The default dates of the market-data queries, in the host's local time.

#include "velvona/core/marketData.h"

#include <chrono>
#include <ctime>

namespace velvona {

namespace {

std::string local_ymd(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

}  // namespace

std::string format_date_ymd(const std::optional<std::string> &date) {
  if (date) return *date;
  return local_ymd(now());
}

std::pair<std::string, std::string> kbar_dates(const std::optional<std::string> &start,
                                               const std::optional<std::string> &end) {
  const std::time_t t = now();
  return {start ? *start : local_ymd(t - 86400), end ? *end : local_ymd(t)};
}

}  // namespace velvona
