/*
 * Implements the wire encodings with fixed digit tables and one reverse table for base64url. The
 * encoders never fail. base64url_decode returns a Result and refuses any text that
 * base64url_encode could not have produced, while percent_decode accepts any input and keeps
 * malformed escapes as written.
 */
#include "support/encoding.h"

#include <array>
#include <cstdint>

namespace arv {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Every byte maps to -1 except the 64 alphabet characters, which map to their index; this makes
// '+', '/' and '=' invalid in the decoder.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kBase64Url[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (unsigned char c : text) {
      // Unlike percent_encode, '*' passes unchanged, '~' is escaped and a blank becomes '+'.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // For byte 0xE9 the high nibble 14 and low nibble 9 give "%E9".
        out += kUpperHex[c >> 4];
        out += kUpperHex[c & 0xF];
      }
    }
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '&';
    encode(fields[i].first);
    out += '=';
    encode(fields[i].second);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0x0F]);
    }
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == PlusSign::space) {
      out.push_back(' ');
      continue;
    }
    // Both hex digits must lie inside the text: "%4" at the end stays literal, while "%41" becomes
    // one byte and skips two more.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Reserves ceil(4n/3) characters: 5 bytes give 22 / 3 = 7, four for the full group and three for
  // the two leftover bytes.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64Url[(n >> 18) & 63]);
    out.push_back(kBase64Url[(n >> 12) & 63]);
    out.push_back(kBase64Url[(n >> 6) & 63]);
    out.push_back(kBase64Url[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte holds 8 bits and needs two characters (12 bits, the last 4 zero); two bytes
  // need three.
  if (rest == 1) {
    std::uint32_t n = at(i) << 16;
    out.push_back(kBase64Url[(n >> 18) & 63]);
    out.push_back(kBase64Url[(n >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64Url[(n >> 18) & 63]);
    out.push_back(kBase64Url[(n >> 12) & 63]);
    out.push_back(kBase64Url[(n >> 6) & 63]);
  }
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  // A remainder of one character holds only 6 bits, less than a byte, so no encoded text has it.
  if (text.size() % 4 == 1) return fail("invalid base64url: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    std::int8_t v = kDecode[c];
    if (v < 0) {
      if (c == '=') return fail("invalid base64url: padding is not allowed");
      return fail("invalid base64url: unexpected character");
    }
    // Each character adds 6 bits; once 8 or more are pending, the top 8 of them form a byte. Older
    // bits shifting out of the 32-bit accumulator do no harm, since fewer than 14 pending bits are
    // ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits (2 or 4) belong to no byte; an encoder always leaves them zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Two characters give 12 bits: one byte and 4 leftover bits, which must all be zero.
    return fail("invalid base64url: non-zero trailing bits");
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so byte 0xA5 becomes "a5".
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 0x0F]);
  }
  return out;
}

}  // namespace arv
