// Cryptographically strong random bytes and version-4 UUIDs.
#pragma once

#include <cstddef>
#include <string>

#include "support/result.h"

namespace arv {

// `n` random bytes from OpenSSL's generator; fails when the generator cannot be seeded.
Result<std::string> random_bytes(std::size_t n);

// A random version-4 UUID as 36 lower-case characters, 8-4-4-4-12 groups with hyphens.
// Identifiers need uniqueness, not secrecy: should OpenSSL's generator be unavailable it falls
// back to the system's random device instead of failing.
std::string uuid_v4();

}  // namespace arv
