// Feeds arbitrary bytes to the six stream message index builders and, for
// every payload one of them accepts, reads every element of the record:
// no read may touch a byte outside the payload, a successful read must set
// exactly its element's bit and return the cached value the next time, and
// a failed one must leave the bit clear. Two scans side by side (the
// input's halves, and the input beside itself) must give each payload the
// outcome of its own scan.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>

#include "velvona/stream/lazyRecord.h"

namespace fuzz {

using namespace velvona::stream;

template <const auto& Table, std::size_t... K>
void read_all(LazyRecord<Table>& rec, std::index_sequence<K...>) {
  auto one = [&]<std::size_t I>() {
    std::string err;
    const auto before = rec.decoded_mask();
    const auto* v = rec.template get<I>(err);
    const auto bit = decltype(before){1} << I;
    if (v) {
      if (rec.decoded_mask() != (before | bit)) std::abort();
      if (rec.template get<I>(err) != v) std::abort();
    } else if (rec.decoded_mask() != before || err.empty()) {
      std::abort();
    }
  };
  (one.template operator()<K>(), ...);
}

template <const auto& Table>
void run(std::span<const std::uint8_t> data) {
  auto built = index_message<Table>(data, velvona::Exchange::OTC);
  if (auto* err = std::get_if<MessageIndexError>(&built)) {
    if (err->text().empty()) std::abort();
    return;
  }
  auto& rec = std::get<0>(built);
  if (rec.payload().size() != data.size()) std::abort();
  read_all(rec, std::make_index_sequence<LazyRecord<Table>::kElements>{});
}

template <const auto& Table>
void run_two(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  typename LazyRecord<Table>::Offsets got_a{}, got_b{}, want_a{}, want_b{};
  MessageIndexError err_a, err_b, alone_a, alone_b;
  bool ok_a = false, ok_b = false;
  scan_two<Table>(a, b, got_a, got_b, ok_a, err_a, ok_b, err_b);
  if (ok_a != scan_message<Table>(a, want_a, alone_a)) std::abort();
  if (ok_b != scan_message<Table>(b, want_b, alone_b)) std::abort();
  if (ok_a ? got_a != want_a : err_a.text() != alone_a.text()) std::abort();
  if (ok_b ? got_b != want_b : err_b.text() != alone_b.text()) std::abort();
}

template <const auto& Table>
void run_all(std::span<const std::uint8_t> data) {
  run<Table>(data);
  run_two<Table>(data.first(data.size() / 2), data.subspan(data.size() / 2));
  run_two<Table>(data, data);
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  fuzz::run_all<velvona::stream::kinds::kTickStkV1>(in);
  fuzz::run_all<velvona::stream::kinds::kTickFopV1>(in);
  fuzz::run_all<velvona::stream::kinds::kBidAskStkV1>(in);
  fuzz::run_all<velvona::stream::kinds::kBidAskFopV1>(in);
  fuzz::run_all<velvona::stream::kinds::kQuoteStkV1>(in);
  fuzz::run_all<velvona::stream::kinds::kQuoteFopV1>(in);
  return 0;
}
