// Path questions the program asks of the file system: the canonical form (links and relative
// parts resolved) and containment by whole components.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace arv::platform {

// The path as the file system resolves it. Exists only for an existing path; otherwise answers
// the system's error text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when `path` is `base` itself or lies below it, compared component by component (so
// "/data/photos-old" is not within "/data/photos"). Both should be canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// An absolute local path: one with a root.
bool is_absolute_path(std::string_view text);

}  // namespace arv::platform
