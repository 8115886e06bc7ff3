#pragma once
// The small library enums that appear inside error texts and requests,
// each with its display text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velvona {

// X(variant, display text), in variant order.
#define VN_SECURITY_TYPES(X) X(IND, "IND") X(STK, "STK") X(FUT, "FUT") X(OPT, "OPT")
#define VN_EXCHANGES(X) \
  X(TSE, "TSE") X(OTC, "OTC") X(OES, "OES") X(TAIFEX, "TAIFEX") X(TIM, "TIM")
// The display text is the variant name, not the lower-case word ("tick",
// "bid_ask", "quote") by which a caller names the kind on subscription.
#define VN_QUOTE_TYPES(X) X(Tick, "Tick") X(BidAsk, "BidAsk") X(Quote, "Quote")
// Also the last path segment of the site-configuration address.
#define VN_SITE_ENVIRONMENTS(X) X(Prod, "prod") X(Stag, "stag")
// The kind of an order or deal event; the text is the state word the
// events and the deal history carry.
#define VN_ORDER_STATES(X) \
  X(StockOrder, "SORDER") X(StockDeal, "SDEAL") X(FuturesOrder, "FORDER") X(FuturesDeal, "FDEAL")
#define VN_SCANNER_TYPES(X)                                                      \
  X(ChangePercentRank, "ChangePercentRank") X(ChangePriceRank, "ChangePriceRank") \
  X(DayRangeRank, "DayRangeRank") X(VolumeRank, "VolumeRank") X(AmountRank, "AmountRank") \
  X(TickCountRank, "TickCountRank")

#define VN_ENUM_VARIANT_(name, text) name,
enum class SecurityType : std::uint8_t { VN_SECURITY_TYPES(VN_ENUM_VARIANT_) };
enum class Exchange : std::uint8_t { VN_EXCHANGES(VN_ENUM_VARIANT_) };
enum class QuoteType : std::uint8_t { VN_QUOTE_TYPES(VN_ENUM_VARIANT_) };
enum class SiteEnvironment : std::uint8_t { VN_SITE_ENVIRONMENTS(VN_ENUM_VARIANT_) };
enum class OrderState : std::uint8_t { VN_ORDER_STATES(VN_ENUM_VARIANT_) };
enum class ScannerType : std::uint8_t { VN_SCANNER_TYPES(VN_ENUM_VARIANT_) };
#undef VN_ENUM_VARIANT_

std::string_view to_string(SecurityType v);
std::string_view to_string(Exchange v);
std::string_view to_string(QuoteType v);
std::string_view to_string(SiteEnvironment v);
std::string_view to_string(OrderState v);
std::string_view to_string(ScannerType v);

// The exchange whose text is exactly `text` (case matters), or none.
std::optional<Exchange> parse_exchange(std::string_view text);

}  // namespace velvona
