#include "auth/token.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "support/encoding.h"
#include "support/json.h"

namespace arv::auth {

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
