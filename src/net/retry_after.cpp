/*
 * Parses a Retry-After value given as whole seconds, and tells whether a value holds only
 * printable ASCII or tabs.
 */
#include "net/retry_after.h"

#include <charconv>

namespace arv::net {

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  constexpr std::string_view kBlank = " \t";
  const auto first = value.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  // Trims spaces and tabs at both ends: "  +30 " becomes "+30", then "30" below.
  value = value.substr(first, value.find_last_not_of(kBlank) - first + 1);
  if (value.front() == '+') value.remove_prefix(1);
  // from_chars alone would also take a leading "-" and stop at the first non-digit.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // A number too big for 64 bits fails with result_out_of_range and yields none.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace arv::net
