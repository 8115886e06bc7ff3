#pragma once

#include <string>
#include <string_view>

namespace velvona {

// The site settings: hosts, keys and fallback texts of the site
// configuration. Each is read from the environment variable of the same name
// and falls back to the value the build was configured with (empty unless
// the builder supplied one). None of them is ever logged.
enum class SiteSetting {
  Hosts,              // VN_SITE_HOSTS, comma-separated
  SecretKey,          // VN_SITE_SECRET_KEY
  SenderPublicKey,    // VN_SITE_SENDER_PUBLIC_KEY
  FallbackProd,       // VN_SITE_FALLBACK_PROD
  FallbackStag,       // VN_SITE_FALLBACK_STAG
};

std::string_view site_setting_name(SiteSetting s);
std::string site_setting(SiteSetting s);

}  // namespace velvona
