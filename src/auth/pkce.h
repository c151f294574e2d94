// Sign-in through the system browser: the authorization-code flow with PKCE (S256) and a
// loopback redirect.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::auth {

// Random bytes on demand (the default is the program's cryptographic generator).
using RandomSource = std::function<Result<std::string>(std::size_t)>;

// The unreserved characters of an address, the alphabet of verifiers and states.
inline constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

inline constexpr std::string_view kSignInScope = "desktop:fulfillment desktop:upload";

struct PkcePair {
  std::string verifier;   // 43 characters of the alphabet
  std::string challenge;  // base64url of the verifier's SHA-256, unpadded: 43 characters
};

// `length` characters drawn uniformly from the alphabet (bytes that would favour some characters
// are drawn again). Fails only when the random source does.
Result<std::string> generate_code_verifier(std::size_t length, const RandomSource& random);
Result<std::string> generate_code_verifier(std::size_t length);

// The S256 challenge of a verifier.
std::string code_challenge(std::string_view verifier);

Result<PkcePair> generate_pkce_pair();

// "http://127.0.0.1:{port}/callback".
std::string redirect_address(std::uint16_t port);

// The service's authorize page with the redirect, challenge, state and scope percent-encoded.
std::string authorize_address(std::string_view base_url, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state);

// Equal length and bytes, compared in time that does not depend on where they differ.
bool state_matches(std::string_view received, std::string_view expected);

}  // namespace arv::auth
