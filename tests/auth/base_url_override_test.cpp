/*
 * Checks that the service base address can be overridden once with a bare http or https origin,
 * and that other schemes, a missing scheme or host, and any path are refused. It also checks that
 * clearing the override restores PRODUCTION_API_URL.
 */
#include "auth/base_url_override.h"

#include <gtest/gtest.h>

#include "auth/token.h"

namespace arv::auth {
namespace {

TEST(BaseUrlOverride, SetOnceReplacesTheBuildsAddress) {
  // The override is cleared first, so one left behind by another test cannot make the first valid
  // call fail as already set.
  testing::clear_api_base_url_override();
  for (const char* bad : {"ftp://x", "127.0.0.1:1", "http://", "https://host/path", "https://h/"})
    EXPECT_FALSE(override_api_base_url(bad)) << bad;
  EXPECT_FALSE(api_base_url_override());
  ASSERT_TRUE(override_api_base_url("http://127.0.0.1:4321"));
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:4321");
  auto again = override_api_base_url("https://other.example");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the service base address is already set");
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:4321");
  testing::clear_api_base_url_override();
  EXPECT_EQ(api_base_url(), PRODUCTION_API_URL);
}

}  // namespace
}  // namespace arv::auth
