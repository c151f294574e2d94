/*
 * Stores and reads download_history rows, one per download run. insert_download_history opens a
 * row as 'downloading' and finish_download_history closes it with counts and a duration computed
 * in SQL. interrupt_stale_downloads closes every row still 'downloading'. Each function runs one
 * statement while holding the shared connection through with_connection. query_download_history
 * carries rows out in pages, and history_entry_to_json turns one row into JSON.
 */
#include "db/history.h"

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/json.h"
#include "support/time.h"

namespace arv::db {

nlohmann::ordered_json history_entry_to_json(const DownloadHistoryEntry& e) {
  using json::or_null;
  nlohmann::ordered_json out;
  out["id"] = e.id;
  out["batchId"] = e.batch_id;
  out["batchLabel"] = or_null(e.batch_label);
  out["status"] = e.status;
  out["totalFiles"] = e.total_files;
  out["completedFiles"] = e.completed_files;
  out["failedFiles"] = e.failed_files;
  out["totalBytes"] = e.total_bytes;
  out["localPath"] = or_null(e.local_path);
  out["flatMode"] = e.flat_mode;
  out["errorMessage"] = or_null(e.error_message);
  out["startedAt"] = e.started_at;
  out["completedAt"] = or_null(e.completed_at);
  out["durationMs"] = or_null(e.duration_ms);
  return out;
}

Status insert_download_history(std::string_view id, std::string_view batch_id,
                               const std::optional<std::string>& batch_label,
                               std::int64_t total_files, std::string_view local_path,
                               bool flat_mode) {
  // Columns not named in the insert take their table defaults: completed_files, failed_files and
  // total_bytes are 0, and completed_at, error_message and duration_ms are null. The literal
  // 'downloading' is what interrupt_stale_downloads later matches.
  return with_connection([&](Connection& conn) -> Status {
    // The stamp is read once the connection is held, just before the statement runs.
    return without_count(
        conn.execute("INSERT INTO download_history (id, batch_id, batch_label, status, "
                     "total_files, local_path, flat_mode, started_at) "
                     "VALUES (?1, ?2, ?3, 'downloading', ?4, ?5, ?6, ?7)",
                     id, batch_id, batch_label, total_files, local_path, flat_mode, now_rfc3339()));
  });
}

Status finish_download_history(std::string_view id, std::string_view status,
                               std::int64_t completed_files, std::int64_t failed_files,
                               const std::optional<std::string>& error_message) {
  return with_connection([&](Connection& conn) -> Status {
    // ?6 serves both as completed_at and inside julianday, so the stored duration agrees with the
    // stored stamp. julianday gives days, 86400000 turns them into milliseconds, and CAST
    // truncates: a run from 10:00:00 to 10:00:01.5 stores 1500.
    return without_count(conn.execute(
        "UPDATE download_history SET status = ?2, completed_files = ?3, failed_files = ?4, "
        "error_message = ?5, completed_at = ?6, "
        "duration_ms = CAST((julianday(?6) - julianday(started_at)) * 86400000 AS INTEGER) "
        "WHERE id = ?1",
        id, status, completed_files, failed_files, error_message, now_rfc3339()));
  });
}

Result<std::int64_t> interrupt_stale_downloads() {
  return with_connection([](Connection& conn) -> Result<std::int64_t> {
    // COALESCE keeps any error message already recorded and fills in the default only where it is
    // null. The answered count is execute's result, passed through unchanged.
    return conn.execute(
        "UPDATE download_history SET status = 'interrupted', "
        "error_message = COALESCE(error_message, 'App closed during download'), "
        "completed_at = ?1, "
        "duration_ms = CAST((julianday(?1) - julianday(started_at)) * 86400000 AS INTEGER) "
        "WHERE status = 'downloading'",
        now_rfc3339());
  });
}

Result<std::vector<DownloadHistoryEntry>> query_download_history(std::int64_t limit,
                                                                 std::int64_t offset) {
  return with_connection([&](Connection& conn) -> Result<std::vector<DownloadHistoryEntry>> {
    // In SQLite a negative LIMIT means no limit. With limit 20 and offset 40, rows 41 to 60 of the
    // started_at ordering are returned.
    auto stmt = conn.query(
        "SELECT id, batch_id, batch_label, status, total_files, completed_files, failed_files, "
        "total_bytes, local_path, flat_mode, error_message, started_at, completed_at, duration_ms "
        "FROM download_history ORDER BY started_at DESC LIMIT ?1 OFFSET ?2",
        limit, offset);
    if (!stmt) return fail(stmt.error());
    // One unreadable row fails the whole page.
    return collect_rows(*stmt, [](const Statement& row) -> Result<DownloadHistoryEntry> {
      DownloadHistoryEntry e;
      FieldReads reads;
      // Each pair hands one column read to FieldReads, which keeps a failure in reads.failure; the
      // entry is returned only when that stays empty.
      reads(e.id, row.text(0))(e.batch_id, row.text(1))(e.batch_label, row.optional_text(2))(
          e.status, row.text(3))(e.total_files, row.int64(4))(e.completed_files, row.int64(5))(
          e.failed_files, row.int64(6))(e.total_bytes, row.int64(7))(
          e.local_path, row.optional_text(8))(e.flat_mode, row.boolean(9))(
          e.error_message, row.optional_text(10))(e.started_at, row.text(11))(
          e.completed_at, row.optional_text(12))(e.duration_ms, row.optional_int64(13));
      if (reads.failure) return fail(std::move(*reads.failure));
      return e;
    });
  });
}

Result<std::int64_t> delete_download_history() {
  return with_connection([](Connection& conn) -> Result<std::int64_t> {
    return conn.execute("DELETE FROM download_history");
  });
}

Result<std::optional<std::string>> get_history_local_path(std::string_view id) {
  return with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    // A failing statement counts as "no recorded path": the caller can only say so anyway.
    auto stmt = conn.query("SELECT local_path FROM download_history WHERE id = ?1", id);
    if (!stmt) return std::optional<std::string>();
    // step answers either an error or whether a row came. An error, no row, a null local_path and
    // an unreadable local_path all become an empty optional.
    auto row = stmt->step();
    if (!row || !*row) return std::optional<std::string>();
    auto path = stmt->optional_text(0);
    if (!path) return std::optional<std::string>();
    return std::move(*path);
  });
}

}  // namespace arv::db
