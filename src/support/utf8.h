// UTF-8 checks and lossy decoding of bytes from outside (requests, replies, file names).
#pragma once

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

}  // namespace arv::utf8
