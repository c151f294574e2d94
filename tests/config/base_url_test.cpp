/*
 * Covers how the service base address is chosen. A one-time override accepts only a bare http or
 * https origin and then holds for the whole process. resolve_api_base_url passes allow-listed
 * candidates and replaces any other with production, logging a warning each time. A default build
 * answers production and logs nothing. The override is process-wide state, so the first test
 * clears it at start and end.
 */
#include "config/base_url.h"

#include <string>

#include <arvelune/build_config.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"

namespace arv::config {
namespace {

TEST(BaseUrlOverride, SetOnceReplacesTheBuildsAddress) {
  // This clears any override left by another test, so the first valid call below cannot fail with
  // 'already set'.
  testing::clear_api_base_url_override();
  // These are refused: a non-http scheme, a missing scheme, an empty host, and any path, even a
  // lone trailing slash.
  for (const char* bad : {"ftp://x", "127.0.0.1:1", "http://", "https://host/path", "https://h/"})
    EXPECT_FALSE(override_api_base_url(bad)) << bad;
  EXPECT_FALSE(api_base_url_override());
  ASSERT_TRUE(override_api_base_url("http://127.0.0.1:4321"));
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:4321");
  // A second override is refused even when the address is valid, and the first one stays in force.
  auto again = override_api_base_url("https://other.example");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the service base address is already set");
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:4321");
  testing::clear_api_base_url_override();
  EXPECT_EQ(api_base_url(), PRODUCTION_API_URL);
}

TEST(ApiBaseUrl, AllowListedCandidatesPassAndOthersFallBackWithAWarningEachCall) {
  constexpr std::string_view prod = "https://app.example.test";
  const std::string_view allowlist[] = {prod, "http://127.0.0.1:8787"};
  test::LogCapture logs;
  EXPECT_EQ(resolve_api_base_url(prod, allowlist, prod), prod);
  EXPECT_EQ(resolve_api_base_url("http://127.0.0.1:8787", allowlist, prod),
            "http://127.0.0.1:8787");
  EXPECT_TRUE(logs.records().empty());

  // The allow-list match is exact text, so a trailing slash, an uppercase scheme or another port
  // all miss.
  for (std::string_view candidate :
       {"https://app.example.test/", "HTTPS://app.example.test", "http://127.0.0.1:8788"}) {
    SCOPED_TRACE(candidate);
    auto before = logs.records().size();
    EXPECT_EQ(resolve_api_base_url(candidate, allowlist, prod), prod);
    // The same candidate is resolved twice to show that the warning is logged on every call, not
    // only the first; hence before + 2.
    EXPECT_EQ(resolve_api_base_url(candidate, allowlist, prod), prod);
    auto records = logs.records();
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(records.back().level, log::Level::Warn);
    EXPECT_EQ(records.back().target, "arvelune_desktop::auth::token");
    EXPECT_EQ(
        records.back().message,
        fmt::format("ARVELUNE_API_URL={} not in allowlist; falling back to production", candidate));
  }
}

TEST(ApiBaseUrl, DefaultBuildAnswersProductionSilently) {
  // The check below holds only when the build's address is the production one, so other builds
  // skip it.
  if (build::kApiUrl != build::kProductionApiUrl)
    GTEST_SKIP() << "this build names another address";
  test::LogCapture logs;
  EXPECT_EQ(api_base_url(), PRODUCTION_API_URL);
  EXPECT_TRUE(logs.records().empty());
  // An origin without a path or trailing slash, so callers can append "/api/...".
  EXPECT_THAT(std::string(PRODUCTION_API_URL), ::testing::MatchesRegex("https://[^/]+"));
}

}  // namespace
}  // namespace arv::config
