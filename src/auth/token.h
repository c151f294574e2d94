// The claims of an access token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::auth {

// Claims read from a token's payload. The signature and expiry are not verified here.
struct JwtClaims {
  std::string user_id;   // `userId` when a string, else empty
  std::string org_id;    // `orgId` when a string, else empty
  std::int64_t exp = 0;  // `exp` when an integer within signed 64 bits, else 0

  bool operator==(const JwtClaims&) const = default;
};

// Fails with "Invalid JWT format" unless the token has exactly three dot-separated parts, with the
// decoder's text when the payload is not unpadded base64url, and with the JSON reader's text when
// it is not one JSON value. A payload of another shape gives the fallbacks.
Result<JwtClaims> decode_jwt_claims(std::string_view token);

}  // namespace arv::auth
