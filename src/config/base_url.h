// The service base address of this build: the build setting ARVELUNE_API_URL when the allow-list
// holds it, else the production origin; or, in the loopback test harness only, an address set once
// at start. Read by the command layer and start-up, which hand it to the code that talks to the
// service.
//
// Threads: any; the override is set before anything reads the address. Failures: an address that
// is not allow-listed falls back to production with a warning; override_api_base_url answers why
// it refused.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::config {

// The service's production origin (scheme and host, no trailing slash).
extern const std::string_view PRODUCTION_API_URL;

// The base address every request is built on: the override when one is set, else the build's
// ARVELUNE_API_URL when the allow-list holds it exactly, else PRODUCTION_API_URL with a warning
// (written again on every call).
std::string api_base_url();

// api_base_url's rule over explicit values.
std::string resolve_api_base_url(std::string_view candidate,
                                 std::span<const std::string_view> allowlist,
                                 std::string_view production);

// An explicit base address for the whole process, replacing the build's setting and its
// allow-list. Only the loopback test harness sets it (its --api option), once, before anything
// reads the base address; the desktop program never does. Fails when an address was already set,
// or when `url` is not an http(s) origin without a trailing slash.
Status override_api_base_url(std::string url);

// The address set by override_api_base_url, if any.
std::optional<std::string> api_base_url_override();

namespace testing {
// Forgets the address, for tests between cases while nothing reads it.
void clear_api_base_url_override();
}  // namespace testing

}  // namespace arv::config
