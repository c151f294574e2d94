// Time stamps: RFC 3339 texts in UTC as the program writes them, a reader for any RFC 3339
// date-time, and the Unix clock in whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv {

// "YYYY-MM-DDTHH:MM:SS", then a fraction of exactly 3, 6 or 9 digits (the fewest that show the
// sub-second part exactly; none when it is zero), then "+00:00" (never "Z"). Such texts sort
// correctly as text.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// rfc3339_utc of the system clock's current time.
std::string now_rfc3339();

// The system clock as whole Unix seconds (rounded down).
std::int64_t unix_seconds_now();

// Whole milliseconds since the Unix epoch (the fraction dropped); a moment before the epoch
// gives 0.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// Reads an RFC 3339 date-time with any number of fraction digits (beyond nanoseconds they are
// cut off) and an offset "Z", "+HH:MM" or "-HH:MM". Also accepted, as other readers of the
// service's time stamps do: "t" or a blank for "T", "z" for "Z", and "UTC" in any case as the
// offset. A leap second (":60") counts as the following second.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace arv
