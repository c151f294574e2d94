// Text encodings used on the wire: percent-encoding of query and path parts, unpadded base64url
// (PKCE values, token payloads) and lower-case hexadecimal (digests).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace arv {

// ASCII letters, digits and "-._~" pass unchanged; every other byte becomes "%" and two
// upper-case hexadecimal digits (a blank becomes "%20").
std::string percent_encode(std::string_view text);

// The WHATWG application/x-www-form-urlencoded serialisation of `fields`, pairs in the given
// order: ASCII letters, digits and "*-._" pass, a blank becomes "+", every other byte "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// Value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// How percent_decode treats "+": literally (paths, most URL parts) or as a blank (form fields,
// application/x-www-form-urlencoded). An escaped "%2B" is a "+" either way.
enum class PlusSign { literal, space };

// Each "%" and two hexadecimal digits becomes its byte; a "%" without two hex digits after it
// stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::literal);

// Base64url without padding.
std::string base64url_encode(std::string_view bytes);

// Strict inverse of base64url_encode: refuses padding, characters outside the URL-safe alphabet
// ('+' and '/' included), a length that leaves one lone character, and unused trailing bits that
// are not zero (so every byte string has exactly one accepted text).
Result<std::string> base64url_decode(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace arv
