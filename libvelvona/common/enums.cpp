/*
 * Keeps one text table per enum, expanded from the list macros, and reads it by the enum's numeric
 * value. The lookups do no range check, so the value passed in must be a listed enumerator. An
 * exchange can also be read back from its text through the same table, which keeps both directions
 * in agreement.
 */
#include "velvona/enums.h"

#include <iterator>

namespace velvona {

#define VN_ENUM_TEXT_(name, text) text,
namespace {
// A text's position is its enumerator's numeric value, so enumerators must count up from zero
// without gaps.
constexpr std::string_view kSecurityTypes[] = {VN_SECURITY_TYPES(VN_ENUM_TEXT_)};
constexpr std::string_view kExchanges[] = {VN_EXCHANGES(VN_ENUM_TEXT_)};
constexpr std::string_view kQuoteTypes[] = {VN_QUOTE_TYPES(VN_ENUM_TEXT_)};
constexpr std::string_view kSiteEnvironments[] = {VN_SITE_ENVIRONMENTS(VN_ENUM_TEXT_)};
constexpr std::string_view kOrderStates[] = {VN_ORDER_STATES(VN_ENUM_TEXT_)};
constexpr std::string_view kScannerTypes[] = {VN_SCANNER_TYPES(VN_ENUM_TEXT_)};
}  // namespace
#undef VN_ENUM_TEXT_

std::string_view to_string(SecurityType v) { return kSecurityTypes[static_cast<int>(v)]; }
std::string_view to_string(Exchange v) { return kExchanges[static_cast<int>(v)]; }
std::string_view to_string(QuoteType v) { return kQuoteTypes[static_cast<int>(v)]; }
std::string_view to_string(SiteEnvironment v) { return kSiteEnvironments[static_cast<int>(v)]; }
std::string_view to_string(OrderState v) { return kOrderStates[static_cast<int>(v)]; }
std::string_view to_string(ScannerType v) { return kScannerTypes[static_cast<int>(v)]; }

std::optional<Exchange> parse_exchange(std::string_view text) {
  // The match is exact, including case, and the index of the hit becomes the enum value.
  for (std::size_t i = 0; i < std::size(kExchanges); ++i) {
    if (kExchanges[i] == text) return static_cast<Exchange>(i);
  }
  return std::nullopt;
}

}  // namespace velvona
