// History commands: the download-history list of the history screen.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "db/history.h"
#include "support/result.h"

namespace arv::commands {

inline constexpr std::int64_t kDefaultHistoryPage = 100;
inline constexpr std::int64_t kMaxHistoryPage = 500;

// Page size 100 when `limit` is none, else `limit` bounded to 1..500; offset 0 when none or not
// above 0. "Failed to list history: {}" on a database failure.
Result<std::vector<db::DownloadHistoryEntry>> list_download_history(
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
// Removes every row; answers how many. "Failed to clear history: {}" on a database failure.
Result<std::int64_t> clear_download_history();

}  // namespace arv::commands
