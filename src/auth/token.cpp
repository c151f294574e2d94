#include "auth/token.h"

#include <algorithm>
#include <limits>

#include <arvelune/build_config.h>
#include <nlohmann/json.hpp>

#include "auth/base_url_override.h"
#include "support/encoding.h"
#include "support/json.h"
#include "support/log.h"

namespace arv::auth {

namespace {
constexpr std::string_view kTarget = "arvelune_desktop::auth::token";
}

const std::string_view PRODUCTION_API_URL = build::kProductionApiUrl;

std::string resolve_api_base_url(std::string_view candidate,
                                 std::span<const std::string_view> allowlist,
                                 std::string_view production) {
  if (std::ranges::find(allowlist, candidate) != allowlist.end()) return std::string(candidate);
  log::warn(kTarget, "ARVELUNE_API_URL={} not in allowlist; falling back to production", candidate);
  return std::string(production);
}

std::string api_base_url() {
  if (auto fixed = api_base_url_override()) return *fixed;  // the test harness's --api
  return resolve_api_base_url(build::kApiUrl, build::kApiAllowlist, PRODUCTION_API_URL);
}

Result<JwtClaims> decode_jwt_claims(std::string_view token) {
  // Exactly three parts, empty ones included.
  if (std::ranges::count(token, '.') != 2) return fail("Invalid JWT format");
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return fail(payload.error());
  auto value = json::parse_strict(*payload);
  if (!value) return fail(value.error());

  JwtClaims claims;
  if (!value->is_object()) return claims;
  if (auto it = value->find("userId"); it != value->end() && it->is_string())
    claims.user_id = it->get<std::string>();
  if (auto it = value->find("orgId"); it != value->end() && it->is_string())
    claims.org_id = it->get<std::string>();
  if (auto it = value->find("exp"); it != value->end()) {
    // Integers only: a fraction, an exponent, a string or a value beyond i64 give 0.
    if (auto exp = json::as_i64(*it)) claims.exp = *exp;
  }
  return claims;
}

}  // namespace arv::auth
