// Moving a file into place without ever replacing what is already there.
#pragma once

#include <filesystem>
#include <system_error>

namespace arv::platform {

// Renames `from` to `to` only when nothing exists at `to`; an existing entry stays untouched and
// the answer is std::errc::file_exists. Both paths should be in one folder or at least on one file
// system (no copy across volumes). Uses renameat2(RENAME_NOREPLACE); where the file system does
// not support it, a hard link to `to` (which also refuses an existing entry) and the removal of
// `from`. Blocking: run it on the blocking pool.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

namespace detail {
// The fallback on its own: link `to` to `from`, then remove `from`.
std::error_code move_by_link(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace detail

}  // namespace arv::platform
