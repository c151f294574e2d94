// Protection of secrets at rest for the current user (the stored sign-in tokens).
//
// Authenticated encryption (XSalsa20-Poly1305) under a random 32-byte key that lives in the user's
// configuration folder, outside the database, readable by the owner only. A blob that was written
// under another key, truncated or altered fails to open; nothing is ever passed through in the
// clear.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "support/result.h"

namespace arv::platform {

using Bytes = std::vector<std::uint8_t>;

// $XDG_CONFIG_HOME/<application identifier>, or ~/.config/<application identifier> when the
// variable is unset or not absolute; none when neither can be resolved.
std::optional<std::filesystem::path> default_protect_key_dir();

// Encrypts `data` under the key kept in `key_dir`, creating the folder (0700) and the key (0600)
// when they are missing. Fails with "DPAPI encrypt failed: {}".
Result<Bytes> dpapi_protect(const std::filesystem::path& key_dir,
                            std::span<const std::uint8_t> data);

// Opens a blob made by dpapi_protect under the same key. A missing key, a damaged blob or one made
// under another key fails with "DPAPI decrypt failed: {}". Never creates a key.
Result<Bytes> dpapi_unprotect(const std::filesystem::path& key_dir,
                              std::span<const std::uint8_t> blob);

}  // namespace arv::platform
