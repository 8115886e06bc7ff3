#pragma once
// Text helpers of the messaging wrapper: property values, NUL-terminated
// copies, hexadecimal handles and the escaped debug form of texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velvona/bindErrors.h"

namespace velvona::bind {

// Property values as the messaging client reads them.
std::string i32_to_cstring(std::int32_t v);
std::string u32_to_cstring(std::uint32_t v);
std::string flag_to_cstring(bool v);  // "1" or "0"

// A copy the messaging client can take, or nullopt when the text holds a
// NUL character (the client would see it cut short).
std::optional<std::string> to_cstring(std::string_view text);

// "0x" and lower-case hexadecimal digits, without leading zeros.
std::string hex_ptr(const void *p);

// The text in double quotes with quotes, backslashes and control
// characters escaped, as debug forms show texts.
std::string quote_debug(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velvona::bind
