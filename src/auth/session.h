// The token gate: every call to the service with the user's authority gets its access token here.
// The stored token serves while it has more than 120 s to live; otherwise one caller at a time
// refreshes the pair under AuthGate, and later callers re-check after taking the gate. A failed
// refresh is remembered (a rate limit for its wait, anything else for 5 s) and answered without a
// request; a dead refresh token deletes the stored tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_error.h"

namespace arv::auth {

// A failed refresh request, classified.
struct TokenEndpointError {
  enum class Kind { InvalidGrant, RateLimited, Other };
  Kind kind = Kind::Other;
  std::uint64_t retry_after_secs = 0;  // RateLimited
  std::string message;                 // Other

  bool operator==(const TokenEndpointError&) const = default;
};

// Classifies a non-2xx reply of the token endpoint: 400 "invalid_grant" kills the refresh token;
// 429 waits for Retry-After (else the body's `retry_after`; 0 or none gives 60; at most 3600);
// anything else is "HTTP {status}" or "HTTP {status} ({error code})".
TokenEndpointError classify_token_error(std::uint16_t status,
                                        std::optional<std::string_view> retry_after,
                                        std::string_view body);

// Whether the token's expiry (its `exp` claim) is more than 120 s after `now` (Unix seconds). A
// token whose claims cannot be read is never fresh.
bool token_is_fresh(std::string_view access_token, std::int64_t now);

}  // namespace arv::auth
