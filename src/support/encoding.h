// Text encodings used on the wire: percent-encoding of query and path parts, unpadded base64url
// (PKCE values, token payloads) and lower-case hexadecimal (digests).
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace arv {

// ASCII letters, digits and "-._~" pass unchanged; every other byte becomes "%" and two
// upper-case hexadecimal digits (a blank becomes "%20").
std::string percent_encode(std::string_view text);

// Base64url without padding.
std::string base64url_encode(std::string_view bytes);

// Strict inverse of base64url_encode: refuses padding, characters outside the URL-safe alphabet
// ('+' and '/' included), a length that leaves one lone character, and unused trailing bits that
// are not zero (so every byte string has exactly one accepted text).
Result<std::string> base64url_decode(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace arv
