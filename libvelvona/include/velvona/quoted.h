#pragma once

#include <string>
#include <string_view>

namespace velvona {

// The debug form of a text: in double quotes, with quotes, backslashes,
// \n, \r, \t and NUL escaped and other control characters as \u{hex}.
void append_quoted(std::string &out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace velvona
