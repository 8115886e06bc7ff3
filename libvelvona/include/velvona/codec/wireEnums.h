#pragma once
// The wire texts of the enumerations that request and reply records carry,
// in variant-index order. Matching is byte for byte: "buy" is not "Buy".

#include <cstdint>
#include <string_view>

#include "velvona/codec/record.h"
#include "velvona/enums.h"

namespace velvona {

inline constexpr std::string_view kSecurityTypeTexts[] = {"IND", "STK", "FUT", "OPT"};
inline constexpr std::string_view kExchangeTexts[] = {"TSE", "OTC", "OES", "TAIFEX", "TIM"};
constexpr codec::EnumDesc codec_enum(SecurityType*) { return {"SecurityType", kSecurityTypeTexts}; }
constexpr codec::EnumDesc codec_enum(Exchange*) { return {"Exchange", kExchangeTexts}; }

}  // namespace velvona

namespace velvona::codec {

// Variant names used by text forms where they differ from the wire texts.
inline constexpr std::string_view kSecurityTypeNames[] = {"Index", "Stock", "Futures", "Option"};

// One enum and its wire-text table per line; the C++ variant names follow
// the texts except where a text is not an identifier.
#define VN_WIRE_ENUM_(Name, ...)                                                     \
  inline constexpr std::string_view k##Name##Texts[] = {__VA_ARGS__};                \
  constexpr EnumDesc codec_enum(Name*) { return {#Name, k##Name##Texts}; }

// "S" stock account, "F" futures account, "H" the third kind.
enum class AccountType : std::uint8_t { Stock, Future, Intl };
VN_WIRE_ENUM_(AccountType, "S", "F", "H")
inline constexpr std::string_view kAccountTypeNames[] = {"Stock", "Future", "Intl"};

enum class Action : std::uint8_t { Buy, Sell };
VN_WIRE_ENUM_(Action, "Buy", "Sell")

enum class Status : std::uint8_t {
  Cancelled, Filled, PartFilled, Inactive, Failed, PendingSubmit, PreSubmitted, Submitted
};
VN_WIRE_ENUM_(Status, "Cancelled", "Filled", "PartFilled", "Inactive", "Failed", "PendingSubmit",
              "PreSubmitted", "Submitted")

enum class OrderType : std::uint8_t { ROD, IOC, FOK };
VN_WIRE_ENUM_(OrderType, "ROD", "IOC", "FOK")

enum class FuturesPriceType : std::uint8_t { LMT, MKT, MKP };
VN_WIRE_ENUM_(FuturesPriceType, "LMT", "MKT", "MKP")

enum class PriceType : std::uint8_t { LMT, MKT, MKP };
VN_WIRE_ENUM_(PriceType, "LMT", "MKT", "MKP")

enum class StockPriceType : std::uint8_t { LMT, MKT };
VN_WIRE_ENUM_(StockPriceType, "LMT", "MKT")

enum class OpType : std::uint8_t { New, Cancel, UpdateQty, UpdatePrice, Reject };
VN_WIRE_ENUM_(OpType, "New", "Cancel", "UpdateQty", "UpdatePrice", "Reject")

enum class CallPut : std::uint8_t { Future, OptionCall, OptionPut };
VN_WIRE_ENUM_(CallPut, "Future", "OptionCall", "OptionPut")

enum class FuturesOCType : std::uint8_t { Auto, New, Cover, DayTrade };
VN_WIRE_ENUM_(FuturesOCType, "Auto", "New", "Cover", "DayTrade")

enum class StockOrderLot : std::uint8_t { Common, BlockTrade, Fixing, Odd, IntradayOdd };
VN_WIRE_ENUM_(StockOrderLot, "Common", "BlockTrade", "Fixing", "Odd", "IntradayOdd")

enum class StockOrderCond : std::uint8_t { Cash, Netting, MarginTrading, ShortSelling, Emerging };
inline constexpr std::string_view kStockOrderCondTexts[] = {"Cash", "Netting", "MarginTrading",
                                                           "ShortSelling", "Emerging"};
// In a reply row the condition may come as bytes holding its name; the
// row's `direction` keeps the text-only rule.
constexpr EnumDesc codec_enum(StockOrderCond*) {
  return {"StockOrderCond", kStockOrderCondTexts, true};
}

enum class MarketType : std::uint8_t { Day, Night };
VN_WIRE_ENUM_(MarketType, "Day", "Night")

// Written by requests, never read from replies.
enum class Unit : std::uint8_t { Common, Share };
VN_WIRE_ENUM_(Unit, "Common", "Share")

enum class TicksQueryType : std::uint8_t { AllDay, RangeTime, LastCount };
VN_WIRE_ENUM_(TicksQueryType, "AllDay", "RangeTime", "LastCount")

#undef VN_WIRE_ENUM_

}  // namespace velvona::codec
