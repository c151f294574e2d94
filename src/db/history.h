// Download history: one row of `download_history` per download run of a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace arv::db {

struct DownloadHistoryEntry {
  std::string id;
  std::string batch_id;
  std::optional<std::string> batch_label;
  std::string status;
  std::int64_t total_files = 0;
  std::int64_t completed_files = 0;
  std::int64_t failed_files = 0;
  std::int64_t total_bytes = 0;
  std::optional<std::string> local_path;
  bool flat_mode = false;
  std::optional<std::string> error_message;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<std::int64_t> duration_ms;
};

// The JSON form: camelCase keys in field order, absent values as null.
nlohmann::ordered_json history_entry_to_json(const DownloadHistoryEntry& entry);

// A new run: status "downloading", started now. A duplicate id fails with SQLite's message.
Status insert_download_history(std::string_view id, std::string_view batch_id,
                               const std::optional<std::string>& batch_label,
                               std::int64_t total_files, std::string_view local_path,
                               bool flat_mode);
// The end of a run: final status, counts, error, completed now and the duration. An unknown id
// changes nothing and is no error.
Status finish_download_history(std::string_view id, std::string_view status,
                               std::int64_t completed_files, std::int64_t failed_files,
                               const std::optional<std::string>& error_message);
// Marks every row still "downloading" as "interrupted" (a previous process ended mid-run);
// answers how many rows changed.
Result<std::int64_t> interrupt_stale_downloads();
// One page, newest start first.
Result<std::vector<DownloadHistoryEntry>> query_download_history(std::int64_t limit,
                                                                 std::int64_t offset);
// Removes every row; answers how many.
Result<std::int64_t> delete_download_history();
// The recorded folder of a run. None when there is no such row, its path is null, or the query
// itself fails; only a missing or broken connection is an error.
Result<std::optional<std::string>> get_history_local_path(std::string_view id);

}  // namespace arv::db
