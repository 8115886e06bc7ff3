// Feeds arbitrary bytes to the record reader through every rule set: the
// reply envelope passes, a payload that uses each field kind, the two-form
// list, and the value text form. A record that reads must write and read
// back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velvona/codec/envelope.h"
#include "velvona/codec/record.h"
#include "velvona/codec/valueReaders.h"
#include "velvona/codec/value.h"
#include "velvona/codec/wireEnums.h"

namespace fuzz {

using namespace velvona::codec;

// The defaulted comparison is what the round-trip check in the entry point relies on. A member
// added here joins it by itself, but one left out of codec_record keeps its default on both sides,
// so the check would pass without testing it.
struct Contract {
  velvona::SecurityType security_type = velvona::SecurityType::IND;
  velvona::Exchange exchange = velvona::Exchange::TSE;
  std::string code;
  std::optional<std::string> target_code;
  bool operator==(const Contract&) const = default;
};
// The unnamed pointer is never read; its type alone selects the overload, so no Contract has to
// exist to get the description.
constexpr auto codec_record(Contract*) {
  return record<Contract>("BaseContract", field<&Contract::security_type>("security_type"),
                          field<&Contract::exchange>("exchange"), field<&Contract::code>("code"),
                          field<&Contract::target_code>("target_code", kOptional, kSkipIfAbsent));
}

// The name member is a view and owns no bytes, so a Row must not outlive the buffer that its name
// points into.
struct Row {
  std::int32_t id = 0;
  std::uint64_t seq = 0;
  double price = 0;
  bool flag = false;
  std::string_view name;
  Action action = Action::Buy;
  std::optional<Status> status;
  std::vector<Contract> contracts;
  Decimal amount;
  std::optional<Decimal> ratio;
  Date date;
  TimeOfDay time;
  TickType tick = TickType::None;
  ChangeType change = ChangeType::Unchanged;
  std::array<Decimal, 5> ladder;
  std::array<std::int64_t, 5> volumes{};
};
// Only id is listed with no option. Both status and ratio are std::optional, but status takes
// kOptional while ratio goes through OptionalDecimalText with kDefaulted, so the two run different
// rules for a missing value.
constexpr auto codec_record(Row*) {
  return record<Row>("Row", field<&Row::id>("id"), field<&Row::seq>("seq", kDefaulted),
                     field<&Row::price>("price", kDefaulted), field<&Row::flag>("flag", kDefaulted),
                     field<&Row::name>("name", kDefaulted), field<&Row::action>("action", kDefaulted),
                     field<&Row::status>("status", kOptional), field<&Row::contracts>("contracts", kDefaulted),
                     field<&Row::amount>("amount", kDefaulted),
                     field<&Row::ratio, OptionalDecimalText>("ratio", kDefaulted),
                     field<&Row::date>("date", kDefaulted), field<&Row::time>("time", kDefaulted),
                     field<&Row::tick>("tick", kDefaulted), field<&Row::change>("change", kDefaulted),
                     field<&Row::ladder, DecimalArray5>("ladder", kDefaulted),
                     field<&Row::volumes>("volumes", kDefaulted));
}

// Shares id and code with Future; yd_quantity and cond are what set it apart as an alternative of
// Position.
struct Stock {
  std::int32_t id = 0;
  std::string code;
  std::int32_t yd_quantity = 0;
  StockOrderCond cond = StockOrderCond::Cash;
};
constexpr auto codec_record(Stock*) {
  return record<Stock>("StockPosition", field<&Stock::id>("id"), field<&Stock::code>("code"),
                       field<&Stock::yd_quantity>("yd_quantity"), field<&Stock::cond>("cond", kDefaulted));
}
struct Future {
  std::int32_t id = 0;
  std::string code;
  double pnl = 0;
};
constexpr auto codec_record(Future*) {
  return record<Future>("FuturePosition", field<&Future::id>("id"), field<&Future::code>("code"),
                        field<&Future::pnl>("pnl"));
}
using Position = std::variant<Stock, Future>;
// Neither alternative has a field that names its type, so a reader has only the differing fields
// to go by: yd_quantity and cond against pnl.
constexpr std::string_view codec_untagged(Position*) { return "Position"; }

// Root type for the reply read: through rows it reaches Row and the Contract list nested in it,
// through positions the two-form list.
struct Payload {
  std::vector<Row> rows;
  std::vector<Position> positions;
};
constexpr auto codec_record(Payload*) {
  return record<Payload>("Payload", field<&Payload::rows>("rows", kDefaulted),
                         field<&Payload::positions>("positions", kDefaulted));
}

}  // namespace fuzz

// Each reader gets the same whole input and none depends on another's result. Rejected input is an
// ordinary outcome; only a broken check aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velvona::codec;
  std::span<const std::uint8_t> in(data, size);

  // A reply that reads successfully is dropped unchecked; only the failure alternative is looked
  // into.
  auto reply = read_reply<fuzz::Payload>(in);
  if (auto* e = std::get_if<ReplyDecodeFailure>(&reply)) {
    if (e->error.text.empty()) std::abort();  // every failure has a text
    (void)e->error.debug();
  }
  (void)render_value_text(in);
  (void)decode<std::vector<fuzz::Position>>(in);

  // Whatever reads must write and read back unchanged.
  auto c = decode<fuzz::Contract>(in);
  if (c) {
    for (bool positional : {false, true}) {
      Writer w;
      // Has to come before encode, since it chooses between the array and the map form being
      // written.
      w.set_positional(positional);
      encode(w, c.value());
      std::string bytes = w.take();
      // The short positional array is still decoded, so the reader runs on it too; only its result
      // goes unchecked.
      auto back = decode<fuzz::Contract>(as_bytes(bytes));
      // Positionally an absent target code is left out, so the array is one
      // short and no longer reads; the map form always reads back.
      if (!positional || c.value().target_code) {
        if (!back || !(back.value() == c.value())) std::abort();
      }
    }
  }
  return 0;
}
