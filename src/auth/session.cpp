#include "auth/session.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/token.h"

namespace arv::auth {
namespace {

constexpr std::int64_t kFreshnessMargin = 120;
constexpr std::uint64_t kDefaultRateLimitSecs = 60;
constexpr std::uint64_t kMaxRateLimitSecs = 3600;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// Delta-seconds of a Retry-After value: an optional "+", then digits only (an HTTP date is not
// read).
std::optional<std::uint64_t> header_seconds(std::string_view value) {
  value = trim(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

}  // namespace

TokenEndpointError classify_token_error(std::uint16_t status,
                                        std::optional<std::string_view> retry_after,
                                        std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::optional<std::string> error_code;
  if (doc.is_object()) {
    if (auto it = doc.find("error"); it != doc.end() && it->is_string())
      error_code = it->get<std::string>();
  }

  if (status == 400 && error_code == "invalid_grant")
    return {TokenEndpointError::Kind::InvalidGrant, 0, {}};

  if (status == 429) {
    std::optional<std::uint64_t> seconds;
    if (retry_after) seconds = header_seconds(*retry_after);
    if (!seconds && doc.is_object()) {
      if (auto it = doc.find("retry_after");
          it != doc.end() &&
          (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
        seconds = it->get<std::uint64_t>();
    }
    const std::uint64_t secs =
        !seconds || *seconds == 0 ? kDefaultRateLimitSecs : std::min(*seconds, kMaxRateLimitSecs);
    return {TokenEndpointError::Kind::RateLimited, secs, {}};
  }

  return {TokenEndpointError::Kind::Other, 0,
          error_code ? fmt::format("HTTP {} ({})", status, *error_code)
                     : fmt::format("HTTP {}", status)};
}

bool token_is_fresh(std::string_view access_token, std::int64_t now) {
  auto claims = decode_jwt_claims(std::string(access_token));
  if (!claims) return false;
  // Widened so that an expiry far in the past or future cannot wrap around.
  return static_cast<__int128>(claims->exp) - now > kFreshnessMargin;
}

}  // namespace arv::auth
