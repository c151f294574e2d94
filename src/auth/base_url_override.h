// An explicit service base address for the whole process, replacing the build's setting and its
// allow-list. Only the loopback test harness sets it (its --api option), once, before anything
// reads the base address; the desktop program never does.
#pragma once

#include <optional>
#include <string>

#include "support/result.h"

namespace arv::auth {

// Fails when an address was already set, or when `url` is not an http(s) origin without a
// trailing slash.
Status override_api_base_url(std::string url);

// The address set by override_api_base_url, if any.
std::optional<std::string> api_base_url_override();

namespace testing {
// Forgets the address, for tests between cases while nothing reads it.
void clear_api_base_url_override();
}  // namespace testing

}  // namespace arv::auth
