#pragma once

namespace velvona {

// The library's release; also the version part of the contract cache's
// file names.
inline constexpr const char kVersion[] = "1.5.0-beta.3";

}  // namespace velvona
