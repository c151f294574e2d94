/*
 * Moves the single settings row, id 1, between the database, AppSettings and the page's JSON.
 * load_settings and write_settings each run one statement under with_connection. settings_to_json
 * and settings_from_json use the same camelCase keys, so JSON written by one reads back through
 * the other.
 */
#include "db/settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/json.h"

namespace arv::db {

namespace {

// A key that may be absent (then `fallback`); when present it must read as T, null included.
template <class T>
Result<T> field_or(const nlohmann::json& object, std::string_view key, T fallback) {
  const nlohmann::json* member = json::find(object, key);
  if (member == nullptr) return fallback;
  return json::read<T>(*member);
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out in this order every time.
nlohmann::ordered_json settings_to_json(const AppSettings& s) {
  nlohmann::ordered_json out;
  out["downloadFolder"] = s.download_folder;
  out["maxConcurrent"] = s.max_concurrent;
  out["autoSyncEnabled"] = s.auto_sync_enabled;
  out["syncIntervalMinutes"] = s.sync_interval_minutes;
  out["hotFolderEnabled"] = s.hot_folder_enabled;
  out["hotFolderPath"] = s.hot_folder_path;
  out["flatDownloadMode"] = s.flat_download_mode;
  out["language"] = s.language;
  out["uploadConcurrency"] = s.upload_concurrency;
  return out;
}

Result<AppSettings> settings_from_json(const nlohmann::json& v) {
  if (auto object = json::expect_object(v, "struct AppSettings"); !object)
    return fail(object.error());
  AppSettings s;
  FieldReads reads;
  // flatDownloadMode and uploadConcurrency may be missing and then take false and 8, the same
  // defaults their columns get in migration steps 2 and 3. Every other key goes through
  // json::field.
  reads(s.download_folder, json::field<std::string>(v, "downloadFolder"))(
      s.max_concurrent, json::field<std::int32_t>(v, "maxConcurrent"))(
      s.auto_sync_enabled, json::field<bool>(v, "autoSyncEnabled"))(
      s.sync_interval_minutes, json::field<std::int32_t>(v, "syncIntervalMinutes"))(
      s.hot_folder_enabled, json::field<bool>(v, "hotFolderEnabled"))(
      s.hot_folder_path, json::field<std::string>(v, "hotFolderPath"))(
      s.flat_download_mode, field_or<bool>(v, "flatDownloadMode", false))(
      s.language, json::field<std::string>(v, "language"))(
      s.upload_concurrency, field_or<std::int32_t>(v, "uploadConcurrency", 8));
  // Any recorded read failure rejects the whole object, so no partly read AppSettings is ever
  // returned.
  if (reads.failure) return fail(*reads.failure);
  return s;
}

std::int32_t clamp_upload_concurrency(std::int32_t value) {
  // 0 becomes 1, 50 becomes 32, and 8 stays 8.
  return std::clamp(value, 1, 32);
}

Result<AppSettings> load_settings() {
  return with_connection([](Connection& conn) -> Result<AppSettings> {
    auto stmt = conn.prepare(
        "SELECT download_folder, max_concurrent, auto_sync_enabled, sync_interval_minutes, "
        "hot_folder_enabled, hot_folder_path, flat_download_mode, language, upload_concurrency "
        "FROM settings WHERE id = 1");
    if (!stmt) return fail(stmt.error());
    // The id 1 row is inserted by the version-1 migration script at every start, so it is present
    // on any migrated file.
    if (auto row = stmt->single_row(); !row) return fail(row.error());
    AppSettings s;
    FieldReads reads;
    reads(s.download_folder, stmt->text(0))(s.max_concurrent, stmt->int32(1))(
        s.auto_sync_enabled, stmt->boolean(2))(s.sync_interval_minutes, stmt->int32(3))(
        s.hot_folder_enabled, stmt->boolean(4))(s.hot_folder_path, stmt->text(5))(
        s.flat_download_mode, stmt->boolean(6))(s.language, stmt->text(7))(s.upload_concurrency,
                                                                           stmt->int32(8));
    // upload_concurrency is returned as stored; write_settings is where it is clamped to 1 to 32.
    if (reads.failure) return fail(*reads.failure);
    return s;
  });
}

Status write_settings(const AppSettings& s) {
  return with_connection([&](Connection& conn) -> Status {
    // Only upload_concurrency is clamped before storing; every other value is written as given.
    // WHERE id = 1 hits the single row that the schema's CHECK allows.
    auto written = conn.execute(
        "UPDATE settings SET download_folder = ?1, max_concurrent = ?2, auto_sync_enabled = ?3, "
        "sync_interval_minutes = ?4, hot_folder_enabled = ?5, hot_folder_path = ?6, "
        "flat_download_mode = ?7, language = ?8, upload_concurrency = ?9 WHERE id = 1",
        s.download_folder, s.max_concurrent, s.auto_sync_enabled, s.sync_interval_minutes,
        s.hot_folder_enabled, s.hot_folder_path, s.flat_download_mode, s.language,
        clamp_upload_concurrency(s.upload_concurrency));
    if (!written) return fail(written.error());
    return ok();
  });
}

}  // namespace arv::db
