#include "commands/history.h"

#include <algorithm>

namespace arv::commands {

Result<std::vector<db::DownloadHistoryEntry>> list_download_history(
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  const std::int64_t page =
      limit ? std::clamp<std::int64_t>(*limit, 1, kMaxHistoryPage) : kDefaultHistoryPage;
  const std::int64_t skip = offset && *offset > 0 ? *offset : 0;
  auto rows = db::query_download_history(page, skip);
  if (!rows) return failf("Failed to list history: {}", rows.error());
  return rows;
}

Result<std::int64_t> clear_download_history() {
  auto removed = db::delete_download_history();
  if (!removed) return failf("Failed to clear history: {}", removed.error());
  return removed;
}

}  // namespace arv::commands
