// Semantic versions (Semantic Versioning 2.0.0): the strict reader, the normal text form and the
// order in which an offered version is compared with the running one. A version that reads here
// consists only of ASCII letters, digits and ".+-", so its text is safe inside a file name.
//
// Order: major, minor and patch by value; then the pre-release part by the SemVer precedence
// rules (a version without one ranks above the same version with one); then the build metadata,
// which SemVer precedence ignores, as a last tie-break so that the order is total: no build
// metadata ranks below any, and identifiers compare as pre-release ones do (numbers by value,
// below words; words as ASCII text; a shorter list below a longer one it begins).
//
// Pure functions; no failure other than the reader's text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace arv::app_update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  friend bool operator==(const SemVer&, const SemVer&) = default;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// Reads exactly one SemVer 2.0.0 text: "1.2.3", "1.2.3-beta.1", "1.2.3+build.5". Refuses
// leading zeros in numbers, empty identifiers, characters outside [0-9A-Za-z-] in identifiers,
// numbers beyond 64 bits and anything around the version (blanks included).
Result<SemVer> parse_semver(std::string_view text);

// The normal text form: "major.minor.patch", then "-" and the pre-release part, then "+" and the
// build metadata, each when present. parse_semver(to_string(v)) == v.
std::string to_string(const SemVer& version);

}  // namespace arv::app_update
