/*
 * Checks that site settings are read from environment variables, with a fallback when a variable
 * is empty; the tests that set a variable unset it afterwards, since the environment is shared by
 * the process.
 */
#include "velvona/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velvona {
namespace {

TEST(SiteSettings, EnvironmentWinsOverBuiltInDefault) {
  ::setenv("VN_SITE_HOSTS", "a.example,b.example", 1);
  EXPECT_EQ(site_setting(SiteSetting::Hosts), "a.example,b.example");
  ::unsetenv("VN_SITE_HOSTS");
}

// A variable that is set but empty counts as absent.
TEST(SiteSettings, EmptyEnvironmentValueFallsBack) {
  ::setenv("VN_SITE_FALLBACK_PROD", "", 1);
  // The repository builds with empty defaults, so the fallback is empty too.
  EXPECT_EQ(site_setting(SiteSetting::FallbackProd), "");
  ::unsetenv("VN_SITE_FALLBACK_PROD");
}

TEST(SiteSettings, NamesAreTheEnvironmentVariables) {
  EXPECT_EQ(site_setting_name(SiteSetting::SecretKey), "VN_SITE_SECRET_KEY");
  EXPECT_EQ(site_setting_name(SiteSetting::FallbackStag), "VN_SITE_FALLBACK_STAG");
}

}  // namespace
}  // namespace velvona
