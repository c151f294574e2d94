/*
 * Serves the download-history screen: one command reads a page of rows and the other clears them
 * all. list_download_history turns optional `limit` and `offset` arguments into a bounded database
 * query and converts each returned row to JSON, keeping the query's order. clear_download_history
 * answers the count the delete reports. Both are plain handlers, with an empty third slot in
 * kCommands, and history_commands exposes that static table as a span.
 */
#include "commands/history.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "commands/args.h"
#include "db/history.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kDefaultHistoryPage = 100;
constexpr std::int64_t kMaxHistoryPage = 500;

// Page size 100 when `limit` is none, else `limit` bounded to 1..500; offset 0 when none or not
// above 0.
Result<ordered_json> list_download_history(AppHandle&, const json& args, std::string_view name) {
  // A wrongly typed argument fails the command with the reader's own error, before the database is
  // touched.
  auto limit = arg<std::optional<std::int64_t>>(args, name, "limit");
  if (!limit) return fail(limit.error());
  auto offset = arg<std::optional<std::int64_t>>(args, name, "offset");
  if (!offset) return fail(offset.error());
  // Worked values: a limit of 0 or -3 gives 1, 9000 gives 500, and 250 is kept as it is.
  const std::int64_t page =
      *limit ? std::clamp<std::int64_t>(**limit, 1, kMaxHistoryPage) : kDefaultHistoryPage;
  // An offset of -5 or 0 skips nothing; 40 skips 40 rows.
  const std::int64_t skip = *offset && **offset > 0 ? **offset : 0;
  auto rows = db::query_download_history(page, skip);
  if (!rows) return failf("Failed to list history: {}", rows.error());
  ordered_json out = ordered_json::array();
  for (const auto& entry : *rows) out.push_back(db::history_entry_to_json(entry));
  return out;
}

// Removes every row; answers how many.
Result<ordered_json> clear_download_history(AppHandle&, const json&, std::string_view) {
  auto removed = db::delete_download_history();
  if (!removed) return failf("Failed to clear history: {}", removed.error());
  // The removed count is answered as a bare JSON number.
  return ordered_json(*removed);
}

constexpr Command kCommands[] = {
    {"list_download_history", list_download_history, nullptr},
    {"clear_download_history", clear_download_history, nullptr},
};

}  // namespace

std::span<const Command> history_commands() {
  return kCommands;
}

}  // namespace arv::commands
