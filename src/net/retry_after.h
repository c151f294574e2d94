// The delta-seconds form of a Retry-After header value, as every client of the program reads it.
// A pure function, any thread; an unreadable value is none, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace arv::net {

// Blanks and tabs around the value are ignored; then at most one "+" and one or more decimal
// digits, nothing else. An HTTP date, a "-", an empty value or a number beyond the unsigned 64-bit
// range gives none. What the caller does with 0 or a large value is its own rule.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// True when every byte of a header value is a tab or visible ASCII (32..126). Clients keep a
// Retry-After value only then; any other value counts as absent.
bool is_header_text(std::string_view value);

}  // namespace arv::net
