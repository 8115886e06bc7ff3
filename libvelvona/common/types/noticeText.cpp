/*
 * Describes notices and punish lists by size, without their contents. Both hold their data as
 * columns, and count gives the number of entries in one of them. The short form takes its length
 * from the code column alone, while the repr form gives a length for each column it names.
 */
#include "velvona/types/notice.h"

namespace velvona {

namespace {

template <class V>
std::string count(const V &column) {
  return std::to_string(column.size());
}

}  // namespace

std::string format_notice_str(const Notice &n) { return "Notice(len=" + count(n.code) + ")"; }

// With three entries in code this starts "Notice(code=[..3]". Columns of unequal length show up
// here but not in the short form.
std::string format_notice_repr(const Notice &n) {
  return "Notice(code=[.." + count(n.code) + "], updated_at=[.." + count(n.updated_at) +
         "], close=[.." + count(n.close) + "], reason=[.." + count(n.reason) +
         "], announced_date=[.." + count(n.announced_date) + "])";
}

std::string format_punish_str(const Punish &p) { return "Punish(len=" + count(p.code) + ")"; }

std::string format_punish_repr(const Punish &p) {
  return "Punish(code=[.." + count(p.code) + "], start_date=[.." + count(p.start_date) +
         "], end_date=[.." + count(p.end_date) + "], updated_at=[.." + count(p.updated_at) +
         "], interval=[.." + count(p.interval) + "], unit_limit=[.." + count(p.unit_limit) +
         "], total_limit=[.." + count(p.total_limit) + "], description=[.." + count(p.description) +
         "], announced_date=[.." + count(p.announced_date) + "])";
}

}  // namespace velvona
