// The default dates of the market-data queries, in the host's local time,
// and the request records' debug texts.

#include "velvona/core/marketData.h"

#include <chrono>
#include <ctime>

#include "velvona/types/debugText.h"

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

void append_debug(std::string &out, const TimeRange &r) {
  out += debug_record("TimeRange").field("start", r.start).field("end", r.end).done();
}

std::string debug_text(const EmptyPayload &) { return debug_record("EmptyPayload").done(); }

std::string debug_text(const DailyQuotesIn &rec) {
  // On the wire "exclude_warrant"; the record's own field is `exclude`.
  return debug_record("DailyQuotesIn").field("date", rec.date).field("exclude", rec.exclude).done();
}

std::string debug_text(const ContractsIn &rec) {
  return debug_record(rec.record).field("contracts", rec.contracts).done();
}

std::string debug_text(const ScannerIn &rec) {
  return debug_record("ScannerIn")
      .field("scanner_type", rec.scanner_type)
      .field("date", rec.date)
      .field("ascending", rec.ascending)
      .field("count", rec.count)
      .done();
}

std::string debug_text(const KBarsIn &rec) {
  return debug_record("KBarsIn")
      .field("contract", rec.contract)
      .field("start", rec.start)
      .field("end", rec.end)
      .done();
}

std::string debug_text(const TicksIn &rec) {
  return debug_record("TicksIn")
      .field("contract", rec.contract)
      .field("date", rec.date)
      .field("query_type", rec.query_type)
      .field("time_range", rec.time_range)
      .field("last_cnt", rec.last_cnt)
      .done();
}

std::string debug_text(const FetchContractsIn &rec) {
  return debug_record("FetchContractsIn")
      .field("security_type", rec.security_type)
      .field("page", rec.page)
      .field("page_size", rec.page_size)
      .done();
}

}  // namespace velvona
