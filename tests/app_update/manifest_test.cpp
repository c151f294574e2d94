/*
 * Tests two functions. offered_update parses an update manifest, resolves the installer entry for
 * the Windows x86_64 target, and offers it only when its version ranks above the running version.
 * parse_update_manifest keeps the parsed fields as the manifest gives them. manifest wraps a
 * version fragment and the remaining keys in braces, with_platforms adds a platforms object, and
 * joined puts two fragments side by side with a comma. kNsis, kPlain and kMac are platform entries
 * with distinct signatures, so the chosen entry can be told apart.
 */
#include "app_update/manifest.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace arv::app_update {
namespace {

using ::testing::HasSubstr;

// The running version that every case compares against; the parse is expected to succeed, so its
// result is dereferenced directly.
SemVer running() {
  return *parse_semver("0.7.1");
}

constexpr const char* kNsis =
    R"("windows-x86_64-nsis":{"url":"https://updates.arvelune.example/a/setup-nsis.exe","signature":"SIG-NSIS"})";
constexpr const char* kPlain =
    R"("windows-x86_64":{"url":"https://updates.arvelune.example/a/setup.exe","signature":"SIG-PLAIN"})";
constexpr const char* kMac =
    R"("darwin-aarch64":{"url":"https://updates.arvelune.example/a/app.tar.gz","signature":"SIG-MAC"})";

// With an empty rest no comma is written, so a lone version fragment becomes a one-key object.
std::string manifest(std::string_view version_part, std::string_view rest) {
  return rest.empty() ? fmt::format("{{{}}}", version_part)
                      : fmt::format("{{{},{}}}", version_part, rest);
}

std::string with_platforms(std::string_view version_part, std::string_view entries) {
  return manifest(version_part, fmt::format(R"("platforms":{{{}}})", entries));
}

std::string joined(std::string_view a, std::string_view b) {
  return fmt::format("{},{}", a, b);
}

// The nsis entry is chosen over the plain windows-x86_64 entry whatever their order, and the plain
// entry is used when nsis is absent. The key "name" is accepted in place of "version". Each
// leading lowercase v is dropped, so "vv1.0.0-rc.1+b7" is offered as "1.0.0-rc.1+b7".
TEST(UpdateManifest, OffersANewerVersionWithTheFirstPlatformEntryItHolds) {
  struct Case {
    std::string body;
    std::string version;  // offered
    std::string url;
    std::string signature;
  };
  // The order is mac, then plain, then nsis: nsis is still chosen although it comes last.
  const std::string both = joined(joined(kMac, kPlain), kNsis);
  const Case cases[] = {
      {with_platforms(R"("version":"0.8.0")", kNsis), "0.8.0",
       "https://updates.arvelune.example/a/setup-nsis.exe", "SIG-NSIS"},
      {with_platforms(R"("version":"0.8.0")", both), "0.8.0",
       "https://updates.arvelune.example/a/setup-nsis.exe", "SIG-NSIS"},
      {with_platforms(R"("version":"0.8.0")", joined(kMac, kPlain)), "0.8.0",
       "https://updates.arvelune.example/a/setup.exe", "SIG-PLAIN"},
      // The letter v before the version is dropped everywhere the version goes.
      {with_platforms(R"("version":"v0.8.0")", kPlain), "0.8.0",
       "https://updates.arvelune.example/a/setup.exe", "SIG-PLAIN"},
      {with_platforms(R"("name":"vv1.0.0-rc.1+b7")", kPlain), "1.0.0-rc.1+b7",
       "https://updates.arvelune.example/a/setup.exe", "SIG-PLAIN"},
      // Without platforms, the top-level entry serves every platform.
      {manifest(R"("version":"0.7.2")",
                R"("url":"https://updates.arvelune.example/s.exe","signature":"SIG-TOP")"),
       "0.7.2", "https://updates.arvelune.example/s.exe", "SIG-TOP"},
      // With platforms, the top-level entry is not used.
      {with_platforms(R"("version":"0.8.0","url":"https://elsewhere.example/x","signature":"T")",
                      kPlain),
       "0.8.0", "https://updates.arvelune.example/a/setup.exe", "SIG-PLAIN"},
      // Optional keys, and keys nobody reads.
      {manifest(
           R"("version":"0.8.0")",
           R"("notes":"Fixes","pub_date":"2025-03-01T10:20:30.5+01:00","extra":[1,{"a":null}],)"
           R"("url":"https://u.example/s.exe","signature":"S")"),
       "0.8.0", "https://u.example/s.exe", "S"},
      {manifest(R"("version":"0.8.0")",
                R"("notes":null,"pub_date":null,"url":"https://u.example/s.exe","signature":"S")"),
       "0.8.0", "https://u.example/s.exe", "S"},
  };
  for (const auto& c : cases) {
    auto offered = offered_update(c.body, running());
    ASSERT_TRUE(offered) << c.body << ": " << offered.error();
    ASSERT_TRUE(offered->has_value()) << c.body;
    EXPECT_EQ((*offered)->version, c.version) << c.body;
    // current_version carries the running version as text.
    EXPECT_EQ((*offered)->current_version, "0.7.1");
    EXPECT_EQ((*offered)->url, c.url) << c.body;
    EXPECT_EQ((*offered)->signature, c.signature) << c.body;
  }
}

// Equal versions, older versions, and a pre-release of the running version (0.7.1-rc.9 ranks below
// 0.7.1) all parse and yield no offer, not an error.
TEST(UpdateManifest, OffersNothingThatDoesNotRankAboveTheRunningVersion) {
  for (const char* version : {"0.7.1", "v0.7.1", "0.7.0", "0.7.1-rc.9", "0.6.99", "0.0.1"}) {
    const std::string body = with_platforms(fmt::format(R"("version":"{}")", version), kNsis);
    auto offered = offered_update(body, running());
    ASSERT_TRUE(offered) << version << ": " << offered.error();
    EXPECT_FALSE(offered->has_value()) << version;
  }
}

// The installer entry is resolved before any version comparison, so a malformed manifest is
// refused even when its version is older. "name" and "version" together count as a duplicate
// version field. Only a lowercase leading v is stripped, so "V0.9.0", a leading space, slashes or
// a backslash make the version invalid.
TEST(UpdateManifest, RefusesManifestsNotInTheFormEvenForAnOlderVersion) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      // The entry is resolved before the versions are compared.
      {with_platforms(R"("version":"0.1.0")", kMac), "no installer for windows-x86_64-nsis"},
      {with_platforms(R"("version":"0.9.0")", ""), "no installer for windows-x86_64-nsis"},
      {manifest(R"("version":"0.1.0")", R"("url":"https://u.example/s.exe")"),
       "missing field `signature`"},
      {manifest(R"("version":"0.9.0")", R"("signature":"S")"), "missing field `url`"},
      {manifest(R"("version":"0.9.0")", ""), "missing field `url`"},
      // The version.
      {with_platforms(R"("notes":"x")", kNsis), "missing field `version`"},
      {with_platforms(R"("version":"0.9.0","name":"0.9.0")", kNsis), "duplicate field `version`"},
      {with_platforms(R"("version":"0.9.0","version":"1.0.0")", kNsis),
       "duplicate field `version`"},
      {with_platforms(R"("version":9)", kNsis), "invalid type: integer `9`, expected a string"},
      {with_platforms(R"("version":"0.9")", kNsis), "invalid semantic version"},
      {with_platforms(R"("version":"V0.9.0")", kNsis), "invalid semantic version"},
      {with_platforms(R"("version":" 0.9.0")", kNsis), "invalid semantic version"},
      {with_platforms(R"("version":"0.9.0/../../evil")", kNsis), "invalid semantic version"},
      {with_platforms(R"("version":"0.9.0-a\\b")", kNsis), "invalid semantic version"},
      // Other keys.
      {with_platforms(R"("version":"0.9.0","pub_date":"yesterday")", kNsis), "pub_date"},
      {with_platforms(R"("version":"0.9.0","pub_date":5)", kNsis), "pub_date"},
      {with_platforms(R"("version":"0.9.0","notes":["a"])", kNsis), "notes"},
      {manifest(R"("version":"0.9.0")", R"("url":"/relative/s.exe","signature":"S")"),
       "Invalid URL"},
      {manifest(R"("version":"0.9.0")", R"("url":"https://u.example/s.exe","signature":7)"),
       "signature"},
      {manifest(R"("version":"0.9.0","platforms":[])", ""), "platforms"},
      // Every entry must be complete, also one for another platform.
      {with_platforms(R"("version":"0.9.0")",
                      joined(kNsis, R"("darwin-aarch64":{"url":"https://u.example/a"})")),
       "missing field `signature`"},
      {with_platforms(R"("version":"0.9.0")", R"("windows-x86_64-nsis":{"signature":"S"})"),
       "missing field `url`"},
      {with_platforms(R"("version":"0.9.0")",
                      R"("windows-x86_64-nsis":{"url":"setup.exe","signature":"S"})"),
       "Invalid URL"},
      {with_platforms(R"("version":"0.9.0")", R"("windows-x86_64-nsis":"https://u.example/a")"),
       "windows-x86_64-nsis"},
      // Not a manifest at all.
      {"", "unexpected end of input"},
      {"<html>Not found</html>", "syntax error"},
      {R"(["0.9.0"])", "expected struct UpdateManifest"},
      {fmt::format("{} {{}}", with_platforms(R"("version":"0.9.0")", kNsis)), "syntax error"},
  };
  for (const auto& c : cases) {
    auto offered = offered_update(c.body, running());
    ASSERT_FALSE(offered) << c.body;
    // Only a substring of the message is checked: the field name or the parser's wording.
    EXPECT_THAT(offered.error(), HasSubstr(c.message)) << c.body;
  }
}

// The leading v is dropped from name, while notes and pub_date are kept. With platforms present,
// the top-level url and signature stay empty.
TEST(UpdateManifest, KeepsWhatTheManifestSays) {
  auto read = parse_update_manifest(
      R"({"name":"v0.8.0","notes":"Fixes","pub_date":"2025-03-01T00:00:00Z",)"
      R"("platforms":{"windows-x86_64":{"url":"https://u.example/s.exe","signature":"S"}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(to_string(read->version), "0.8.0");
  EXPECT_EQ(read->notes, "Fixes");
  ASSERT_TRUE(read->pub_date);
  // pub_date is parsed into a time point, and its whole seconds since the epoch are compared
  // exactly.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(read->pub_date->time_since_epoch()).count(),
      1740787200);
  ASSERT_TRUE(read->platforms);
  EXPECT_EQ(read->platforms->size(), 1u);
  EXPECT_FALSE(read->url);
  EXPECT_FALSE(read->signature);
}

}  // namespace
}  // namespace arv::app_update
