#pragma once

namespace velvona::pkisign::detail {

// Makes the default and the legacy provider available in OpenSSL's default
// library context, once per process; any thread.
void ensure_providers();

}  // namespace velvona::pkisign::detail
