#pragma once

#include <velvona/log.h>

namespace velvona::pkisign::detail {

// Targets of this component's events. Never log key or password material.
inline constexpr const char* kSignTarget = "pkisign";
inline constexpr const char* kCaTarget = "velvona::api::api_v1::auth::ca";

}  // namespace velvona::pkisign::detail
