/*
 * Checks parse_semver, to_string and the ordering of SemVer against the semantic versioning rules.
 * Accepted texts split into numeric core parts, pre-release identifiers and build identifiers, and
 * print back unchanged. Every other text is refused with one message, the comparison operators are
 * checked over all pairs of a ranked list, and the version compiled into this build must parse.
 */
#include "app_update/semver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "arvelune/build_config.h"

namespace arv::app_update {
namespace {

using ::testing::HasSubstr;

TEST(SemVer, ReadsSemanticVersionsAndWritesThemBackUnchanged) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // The largest core number here is 2^64-1, and the refused list holds the next value up. So
  // numeric parts are read as 64-bit unsigned values, and overflow is refused rather than wrapped.
  const Case cases[] = {
      {"0.7.1", 0, 7, 1, {}, {}},
      {"0.8.0-beta.1", 0, 8, 0, {"beta", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-alpha+001", 1, 0, 0, {"alpha"}, {"001"}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
      {"1.2.3-00a.0", 1, 2, 3, {"00a", "0"}, {}},  // leading zeros are fine in words
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(SemVer, RefusesEverythingElseSoOnlySafeCharactersPass) {
  const char* refused[] = {
      "",         "1",          "1.2",         "1.2.3.4",    "01.2.3",
      "1.02.3",   "1.2.03",     "1.2.3-",      "1.2.3+",     "1.2.3-a..b",
      "1.2.3-01", "1.2.3+a..b", "v1.2.3",      " 1.2.3",     "1.2.3 ",
      "1.2.3\n",  "1.2.3-a_b",  "1.2.3+a/b",   "1.2.3/../x", "1.2.3-é",
      "-1.2.3",   "1.-2.3",     "1.2.3-a+b+c", "a.b.c",      "18446744073709551616.0.0",
  };
  for (const char* text : refused) {
    auto v = parse_semver(text);
    // to_string(*v) is evaluated only when the assertion fails, which is when v unexpectedly holds
    // a value.
    ASSERT_FALSE(v) << text << " read as " << to_string(*v);
    EXPECT_THAT(v.error(), HasSubstr("invalid semantic version")) << text;
  }
}

// Build metadata, which semantic versioning leaves out of precedence, still breaks ties here after
// the pre-release rules. Numeric identifiers compare by value (2 before 10), a shorter list comes
// before a longer one with the same start (10 before 10.a), and numeric identifiers come before
// alphanumeric ones (10.a before a).
TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
  // Each ranks strictly below the next.
  const char* ascending[] = {
      "0.7.0",      "0.7.1-alpha",  "0.7.1-alpha.1", "0.7.1-alpha.beta",
      "0.7.1-beta", "0.7.1-beta.2", "0.7.1-beta.11", "0.7.1-rc.1",
      "0.7.1",      "0.7.1+1",      "0.7.1+2",       "0.7.1+10",
      "0.7.1+10.a", "0.7.1+a",      "0.7.2",         "0.9.0",
      "0.10.0",     "0.11.0",       "1.0.0-0",       "1.0.0",
      "2.0.0",      "10.0.0",
  };
  std::vector<SemVer> versions;
  for (const char* text : ascending) {
    auto v = parse_semver(text);
    ASSERT_TRUE(v) << text;
    versions.push_back(*v);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // The index order is the expected order: comparing i with j as integers gives the strong
      // ordering each pair of versions must match, and equality holds only where i equals j.
      const auto expected = i <=> j;
      EXPECT_EQ(versions[i] <=> versions[j], expected)
          << ascending[i] << " against " << ascending[j];
      EXPECT_EQ(versions[i] == versions[j], i == j);
    }
  }
}

TEST(SemVer, TheRunningVersionOfThisBuildReads) {
  auto running = parse_semver(build::kVersion);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(to_string(*running), build::kVersion);
}

}  // namespace
}  // namespace arv::app_update
