#include "support/utf8.h"

#include <cstdint>

namespace arv::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or the length of its longest valid prefix
// negated (at least -1) when it is ill-formed; `truncated` is set when the input ended early.
int sequence_at(std::string_view s, std::size_t i, bool& truncated) {
  truncated = false;
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      truncated = true;
      return -k;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

}  // namespace

Status validate(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    bool truncated = false;
    int n = sequence_at(bytes, i, truncated);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    if (truncated) return failf("incomplete utf-8 byte sequence from index {}", i);
    return failf("invalid utf-8 sequence of {} bytes from index {}", -n, i);
  }
  return ok();
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool truncated = false;
    int n = sequence_at(bytes, i, truncated);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    bool truncated = false;
    int n = sequence_at(text, i, truncated);
    if (n <= 0) return false;
    char32_t c = static_cast<unsigned char>(text[i]);
    if (n == 2) c = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
    if (n == 3) c = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    if (n == 4) return false;  // no white space beyond the basic plane
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                       c == 0x202F || c == 0x205F || c == 0x3000;
    if (!space) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string echo(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back to the start of the sequence the cut falls in (at most three continuation bytes).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80; ++k)
    --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

}  // namespace arv::utf8
