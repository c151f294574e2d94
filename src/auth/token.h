// The service base address of this build and the claims of an access token.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::auth {

// The service's production origin (scheme and host, no trailing slash).
extern const std::string_view PRODUCTION_API_URL;

// The base address every request is built on: the build's ARVELUNE_API_URL when the allow-list
// holds it exactly, else PRODUCTION_API_URL with a warning (written again on every call).
std::string api_base_url();

// api_base_url's rule over explicit values.
std::string resolve_api_base_url(std::string_view candidate,
                                 std::span<const std::string_view> allowlist,
                                 std::string_view production);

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
