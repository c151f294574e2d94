/*
 * Reads SemVer text strictly, orders two versions and writes the normal form back. parse_semver
 * cuts the build part at the first '+', then the pre-release part at the first '-' of what
 * remains, and reads the core as three dot-separated numbers. Every refusal goes through one
 * message that quotes the whole input. The ordering works on the stored identifier strings and
 * compares digit-only identifiers by value without converting them, so build identifiers with
 * leading zeros or beyond 64 bits still order.
 */
#include "app_update/semver.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/json.h"

namespace arv::app_update {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// An empty identifier is not numeric, so an empty part is refused elsewhere rather than compared
// as the number zero.
bool is_numeric(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, is_digit);
}

// Always yields at least one part, and empty parts are kept: "" gives [""], "1..2" gives
// ["1","","2"], "1.2." ends with "". The callers refuse those empty parts.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

Result<std::uint64_t> read_number(std::string_view part, std::string_view what) {
  if (part.empty()) return failf("empty {} number", what);
  if (!is_numeric(part)) return failf("invalid character in {} number", what);
  // Only a lone "0" may start with zero: "0" passes, "01" and "00" are refused.
  if (part.size() > 1 && part[0] == '0') return failf("leading zero in {} number", what);
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: value*10+digit fits exactly when value <= (UINT64_MAX-digit)/10,
    // so "18446744073709551615" reads and "18446744073709551616" is refused without wrapping.
    if (value > (UINT64_MAX - digit) / 10) return failf("{} number too large", what);
    value = value * 10 + digit;
  }
  return value;
}

// Pre-release identifiers are read with the leading-zero rule on; build metadata is read with it
// off, so "+001" is accepted but "-001" is refused. Words such as "0a" pass either way because
// they are not all digits.
Result<std::vector<std::string>> read_identifiers(std::string_view text, std::string_view what,
                                                  bool numbers_without_leading_zero) {
  std::vector<std::string> ids;
  for (std::string_view id : split_dots(text)) {
    if (id.empty()) return failf("empty identifier in {}", what);
    if (!std::ranges::all_of(id, is_identifier_char)) return failf("invalid character in {}", what);
    if (numbers_without_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0')
      return failf("leading zero in a numeric {} identifier", what);
    ids.emplace_back(id);
  }
  return ids;
}

// Two digit strings by value: leading zeros aside, the longer is larger, else the text decides.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  const auto trim = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  // Stripping every zero leaves an empty view, so "0" and "000" compare equal by value and fall to
  // the text comparison in compare_identifier.
  const std::string_view ta = trim(a), tb = trim(b);
  if (auto c = ta.size() <=> tb.size(); c != 0) return c;
  return ta <=> tb;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) {
    if (auto c = compare_numbers(a, b); c != 0) return c;
    return a <=> b;  // equal values written differently (build metadata may have leading zeros)
  }
  if (na) return std::strong_ordering::less;  // numbers rank below words
  if (nb) return std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When one list begins the other, the shorter ranks lower: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  // No build metadata ranks below any, the reverse of the pre-release rule above: "1.0.0" <
  // "1.0.0+b", but "1.0.0-a" < "1.0.0".
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build);
}

Result<SemVer> parse_semver(std::string_view text) {
  const auto refuse = [&](const std::string& why) -> Result<SemVer> {
    return failf("invalid semantic version {}: {}", json::quote(std::string(text)), why);
  };
  std::string_view rest = text;
  SemVer out;

  std::string_view build;
  // The '+' is looked for first so that dashes inside build metadata stay there: "1.2.3+x-y" has
  // no pre-release part.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    auto ids = read_identifiers(build, "build metadata", false);
    if (!ids) return refuse(ids.error());
    out.build = std::move(*ids);
  }
  // Searched only in the text before '+', and the core has no dashes, so the first dash starts the
  // pre-release part; later dashes belong to its identifiers ("1.0.0-rc-1" gives ["rc-1"]).
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto ids = read_identifiers(rest.substr(dash + 1), "pre-release", true);
    if (!ids) return refuse(ids.error());
    out.pre_release = std::move(*ids);
    rest = rest.substr(0, dash);
  }

  const auto core = split_dots(rest);
  // Also catches a missing or extra dot and blanks, since a part like " 1" fails read_number and
  // "1.2" splits into two parts.
  if (core.size() != 3) return refuse("expected major.minor.patch");
  const std::string_view names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = read_number(core[i], names[i]);
    if (!number) return refuse(number.error());
    *fields[i] = *number;
  }
  return out;
}

// Joins the identifiers with '.' as parse_semver split them, so the parse of this text gives the
// same fields back.
std::string to_string(const SemVer& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre_release.empty()) out += fmt::format("-{}", fmt::join(version.pre_release, "."));
  if (!version.build.empty()) out += fmt::format("+{}", fmt::join(version.build, "."));
  return out;
}

}  // namespace arv::app_update
