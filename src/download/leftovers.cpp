/*
 * Walks a folder depth-first, using an explicit stack of pending folders, and deletes the regular
 * files that carry temporary transfer names. Busy folders are skipped, and so is everything below
 * them.
 */
#include "download/leftovers.h"

#include <algorithm>
#include <system_error>

#include "platform/paths.h"

namespace arv::download {

namespace fs = std::filesystem;

std::size_t remove_leftover_partials(const fs::path& folder, bool recursive,
                                     const std::vector<fs::path>& busy) {
  auto in_busy = [&busy](const fs::path& path) {
    return std::any_of(busy.begin(), busy.end(),
                       [&path](const fs::path& b) { return platform::path_within(path, b); });
  };
  // If `folder` lies inside a busy folder, its partial files may still be in use, so nothing is
  // touched.
  if (in_busy(folder)) return 0;

  std::size_t removed = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      std::error_code kind_ec;
      // The symlink status keeps links from being followed. A link is neither a folder nor a
      // regular file, so it is skipped.
      const auto status = it->symlink_status(kind_ec);
      if (kind_ec) continue;
      if (fs::is_directory(status)) {
        if (recursive && !in_busy(path)) pending.push_back(path);
        continue;
      }
      if (!fs::is_regular_file(status) || !platform::is_partial_name(path.filename().string()))
        continue;
      std::error_code remove_ec;
      if (fs::remove(path, remove_ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace arv::download
