// The user's settings: the single row (id 1) of table `settings` and its record `AppSettings`.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace arv::db {

struct AppSettings {
  std::string download_folder;
  std::int32_t max_concurrent = 4;
  bool auto_sync_enabled = true;
  std::int32_t sync_interval_minutes = 15;
  bool hot_folder_enabled = false;
  std::string hot_folder_path;
  bool flat_download_mode = false;
  std::string language = "fr";
  std::int32_t upload_concurrency = 8;

  bool operator==(const AppSettings&) const = default;
};

// The JSON form, camelCase keys in field order.
nlohmann::ordered_json settings_to_json(const AppSettings& settings);
// Reads the JSON form: every key required except `flatDownloadMode` (false when absent) and
// `uploadConcurrency` (8 when absent); unknown keys are ignored. Fails with the reader's message.
Result<AppSettings> settings_from_json(const nlohmann::json& value);

// The stored value of uploadConcurrency: 1 to 32.
std::int32_t clamp_upload_concurrency(std::int32_t value);

// Reads the row as stored, nothing clamped or tested. A missing row fails with
// "Query returned no rows".
Result<AppSettings> load_settings();
// Writes every field, `upload_concurrency` clamped first. A missing row is not an error.
Status write_settings(const AppSettings& settings);

}  // namespace arv::db
