// UTF-8 checks and lossy decoding of bytes from outside (requests, replies, file names), and the
// cut of outside text that an error text repeats.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::utf8 {

// Succeeds when `bytes` is well-formed UTF-8; else fails with
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
Status validate(std::string_view bytes);

inline bool is_valid(std::string_view bytes) {
  return validate(bytes).has_value();
}

// `bytes` with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// True when `text` is empty or holds only Unicode white space (the White_Space property: tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), that is when it is empty once trimmed at both ends. Invalid UTF-8 is not blank.
bool is_blank(std::string_view text);

// The most bytes of outside input (a command name, a value, a path, a key) an error text repeats.
inline constexpr std::size_t kEchoBytes = 128;

// `text` as an error text repeats it: whole when it has at most `max_bytes` bytes, else its first
// bytes up to that many, never splitting a UTF-8 sequence, followed by "…" (U+2026). Every error
// that repeats input goes through here, so a huge input never comes back as a huge error.
std::string echo(std::string_view text, std::size_t max_bytes = kEchoBytes);

}  // namespace arv::utf8
