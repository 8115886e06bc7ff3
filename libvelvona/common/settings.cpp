/*
 * Reads a site setting from its environment variable, or else from the value compiled in.
 */
#include "velvona/settings.h"

#include <cstdlib>

#include "siteDefaults.h"

namespace velvona {

namespace {
struct Row {
  const char *env;
  const char *built_in;
};
// Rows must follow the order of SiteSetting, whose value is the index.
constexpr Row kRows[] = {
    {"VN_SITE_HOSTS", VN_DEFAULT_SITE_HOSTS},
    {"VN_SITE_SECRET_KEY", VN_DEFAULT_SITE_SECRET_KEY},
    {"VN_SITE_SENDER_PUBLIC_KEY", VN_DEFAULT_SITE_SENDER_PUBLIC_KEY},
    {"VN_SITE_FALLBACK_PROD", VN_DEFAULT_SITE_FALLBACK_PROD},
    {"VN_SITE_FALLBACK_STAG", VN_DEFAULT_SITE_FALLBACK_STAG},
};
}  // namespace

std::string_view site_setting_name(SiteSetting s) { return kRows[static_cast<int>(s)].env; }

std::string site_setting(SiteSetting s) {
  const Row &row = kRows[static_cast<int>(s)];
  // A variable that is set but empty counts as unset.
  if (const char *v = std::getenv(row.env); v && *v) return v;
  return row.built_in;
}

}  // namespace velvona
