/*
 * Stores the upload queue: sessions in upload_sessions and their files in upload_files, each file
 * with an order number seq, a status and a credential (asset id, upload URL, expiry). Public
 * functions get a connection from with_connection and call the Connection& forms or run statements
 * inline. Writes that touch several rows or both tables run inside transaction(), so they commit
 * or roll back as a whole. Single file-status writes go through unflushed(), which skips the flush
 * to disk on each commit. The list functions read a session, its counts and its files in separate
 * statements outside any transaction.
 */
#include "db/uploads.h"

#include <limits>

#include <fmt/format.h>

#include "db/database.h"
#include "support/random.h"
#include "support/time.h"

namespace arv::db {

namespace {

// The column order here is the index order that get_upload_session reads, so the two must change
// together.
constexpr std::string_view kSelectSession =
    "SELECT id, job_id, job_name, server_session_id, status, total_files, total_bytes,\n"
    "    error_message, created_at, updated_at, org_id\n"
    "FROM upload_sessions WHERE id = ?1";

// A SQLite comparison yields 0 or 1, so each SUM counts the matching rows; COALESCE turns the NULL
// that SUM gives for a session without files into 0. For example, one completed 100-byte file, one
// failed file and one uploaded file give 3, 1, 1, 1 and 100.
constexpr std::string_view kCountFiles =
    "SELECT COUNT(*),\n"
    "    COALESCE(SUM(status = 'completed'), 0),\n"
    "    COALESCE(SUM(status = 'failed'), 0),\n"
    "    COALESCE(SUM(status IN ('pending', 'uploading', 'uploaded')), 0),\n"
    "    COALESCE(SUM(CASE WHEN status = 'completed' THEN size_bytes ELSE 0 END), 0)\n"
    "FROM upload_files WHERE session_id = ?1";

// The column list shared by the file queries below; its order matches the indexes read_file_row
// reads.
#define ARV_FILE_COLUMNS                                                              \
  "SELECT id, session_id, seq, local_path, filename, size_bytes, status, asset_id,\n" \
  "    upload_url, url_expires_at, attempts, error_message\n"

// Splices the status list kLiveFileStatuses into the SQL text once, on the first call, and keeps
// the result in a function-local static.
const std::string& live_files_statement() {
  static const std::string sql = fmt::format(ARV_FILE_COLUMNS
                                             "FROM upload_files\n"
                                             "WHERE session_id = ?1 AND status IN {}\n"
                                             "ORDER BY seq",
                                             kLiveFileStatuses);
  return sql;
}

// Open files are those not yet completed or failed, the same three statuses that the pending count
// in kCountFiles adds up.
constexpr std::string_view kOpenFiles = ARV_FILE_COLUMNS
    "FROM upload_files\n"
    "WHERE session_id = ?1 AND status IN ('pending', 'uploading', 'uploaded')\n"
    "ORDER BY seq";

constexpr std::string_view kFailedFiles =
    ARV_FILE_COLUMNS "FROM upload_files WHERE session_id = ?1 AND status = 'failed' ORDER BY seq";

#undef ARV_FILE_COLUMNS

// Finds the row by file id alone; attempts and error_message are overwritten every time, so a NULL
// error clears the old one.
constexpr std::string_view kSetFileStatus =
    "UPDATE upload_files SET status = ?2, attempts = ?3, error_message = ?4 WHERE id = ?1";

Result<UploadFile> read_file_row(const Statement& stmt) {
  UploadFile f;
  std::optional<std::string> expires;
  FieldReads reads;
  // FieldReads keeps the first failing column; asset_id, upload_url, url_expires_at and
  // error_message may be NULL, and every other column must hold its exact type.
  reads(f.id, stmt.text(0))(f.session_id, stmt.text(1))(f.seq, stmt.int64(2))(
      f.local_path, stmt.text(3))(f.filename, stmt.text(4))(f.size_bytes, stmt.int64(5))(
      f.status, stmt.text(6))(f.asset_id, stmt.optional_text(7))(
      f.upload_url, stmt.optional_text(8))(expires, stmt.optional_text(9))(
      f.attempts, stmt.int64(10))(f.error_message, stmt.optional_text(11));
  if (reads.failure) return fail(std::move(*reads.failure));
  // An expiry that does not read as a date-time is treated as none: the file then simply asks
  // for a fresh address.
  if (expires)
    if (auto parsed = parse_rfc3339(*expires)) f.url_expires_at = *parsed;
  return f;
}

// Each statement passed here must take the session id as ?1, its only parameter.
Result<std::vector<UploadFile>> read_files(Connection& conn, std::string_view sql,
                                           std::string_view session_id) {
  auto stmt = conn.query(sql, session_id);
  if (!stmt) return fail(stmt.error());
  return collect_rows(*stmt, read_file_row);
}

// For example, 9223372036854775807 is stored as it is, while any larger value fails instead of
// turning negative in the signed column.
Result<std::int64_t> to_stored_size(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return failf("file size {} is too large to store", size);
  return static_cast<std::int64_t>(size);
}

Status set_file_status(const UploadFile& file, std::string_view status, std::int64_t attempts,
                       const std::optional<std::string>& error) {
  // Each call takes its own connection and commits the one UPDATE at once; nothing groups it with
  // other writes.
  return with_connection([&](Connection& conn) -> Status {
    return unflushed(conn, [&]() -> Status {
      return without_count(conn.execute(kSetFileStatus, file.id, status, attempts, error));
    });
  });
}

Status write_session_status(std::string_view session_id, std::string_view status,
                            const std::optional<std::string>& error_message) {
  // Writes the status, error and updated_at stamp in one UPDATE outside any transaction; a session
  // id that matches no row is not an error.
  return with_connection([&](Connection& conn) -> Status {
    return set_session_status(conn, session_id, status, error_message);
  });
}

}  // namespace

// ---- Connection-level forms ----

Result<std::optional<UploadSession>> get_upload_session(Connection& conn,
                                                        std::string_view session_id) {
  auto stmt = conn.query(kSelectSession, session_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // An unknown session id answers an empty optional, not a failure; a second matching row would
  // not be read.
  if (!*row) return std::optional<UploadSession>();
  UploadSession s;
  FieldReads reads;
  reads(s.id, stmt->text(0))(s.job_id, stmt->text(1))(s.job_name, stmt->text(2))(
      s.server_session_id, stmt->optional_text(3))(s.status, stmt->text(4))(
      s.total_files, stmt->int64(5))(s.total_bytes, stmt->int64(6))(
      s.error_message, stmt->optional_text(7))(s.created_at, stmt->text(8))(
      s.updated_at, stmt->text(9))(s.org_id, stmt->text(10));
  if (reads.failure) return fail(std::move(*reads.failure));
  return std::optional<UploadSession>(std::move(s));
}

// COUNT with no GROUP BY always yields one row, so an unknown session answers all zeros rather
// than the no-rows failure.
Result<UploadCounts> upload_session_counts(Connection& conn, std::string_view session_id) {
  auto stmt = conn.query(kCountFiles, session_id);
  if (!stmt) return fail(stmt.error());
  if (auto row = stmt->single_row(); !row) return fail(row.error());
  UploadCounts c;
  FieldReads reads;
  reads(c.total, stmt->int64(0))(c.completed, stmt->int64(1))(c.failed, stmt->int64(2))(
      c.pending, stmt->int64(3))(c.completed_bytes, stmt->int64(4));
  if (reads.failure) return fail(std::move(*reads.failure));
  return c;
}

Status set_server_session_id(Connection& conn, std::string_view session_id,
                             std::string_view server_session_id) {
  return without_count(conn.execute(
      "UPDATE upload_sessions SET server_session_id = ?2, updated_at = ?3 WHERE id = ?1",
      session_id, server_session_id, now_rfc3339()));
}

Status set_file_credential(Connection& conn, std::string_view file_id, std::string_view asset_id,
                           std::string_view upload_url, UtcTime expires_at) {
  // The expiry is stored as RFC 3339 UTC text, the form read_file_row parses back; a value it
  // cannot parse is read back as no expiry.
  return without_count(conn.execute(
      "UPDATE upload_files SET asset_id = ?2, upload_url = ?3, url_expires_at = ?4 WHERE id = ?1",
      file_id, asset_id, upload_url, rfc3339_utc(expires_at)));
}

Status set_session_status(Connection& conn, std::string_view session_id, std::string_view status,
                          const std::optional<std::string>& error_message) {
  return without_count(conn.execute(
      "UPDATE upload_sessions SET status = ?2, error_message = ?3, updated_at = ?4 WHERE id = ?1",
      session_id, status, error_message, now_rfc3339()));
}

// ---- Reads ----

Result<std::optional<UploadSession>> get_upload_session(std::string_view session_id) {
  return with_connection([&](Connection& conn) { return get_upload_session(conn, session_id); });
}

Result<UploadCounts> upload_session_counts(std::string_view session_id) {
  return with_connection([&](Connection& conn) { return upload_session_counts(conn, session_id); });
}

Result<std::optional<RecoverableUpload>> get_session_with_counts(std::string_view session_id) {
  return with_connection([&](Connection& conn) -> Result<std::optional<RecoverableUpload>> {
    auto session = get_upload_session(conn, session_id);
    if (!session) return fail(session.error());
    // When the session is missing, the counts query is never run.
    if (!*session) return std::optional<RecoverableUpload>();
    auto counts = upload_session_counts(conn, session_id);
    if (!counts) return fail(counts.error());
    return std::optional<RecoverableUpload>(RecoverableUpload{std::move(**session), *counts});
  });
}

// The files are read even when the session is missing; the caller receives the empty optional
// together with whatever rows match the id.
Result<SessionFiles> list_live_files(std::string_view session_id) {
  return with_connection([&](Connection& conn) -> Result<SessionFiles> {
    auto session = get_upload_session(conn, session_id);
    if (!session) return fail(session.error());
    auto files = read_files(conn, live_files_statement(), session_id);
    if (!files) return fail(files.error());
    return SessionFiles{std::move(*session), std::move(*files)};
  });
}

// The counts cover every file of the session, while the file list holds only the open ones
// (pending, uploading, uploaded).
Result<SessionOpenFiles> list_open_files(std::string_view session_id) {
  return with_connection([&](Connection& conn) -> Result<SessionOpenFiles> {
    auto session = get_upload_session(conn, session_id);
    if (!session) return fail(session.error());
    auto counts = upload_session_counts(conn, session_id);
    if (!counts) return fail(counts.error());
    auto files = read_files(conn, kOpenFiles, session_id);
    if (!files) return fail(files.error());
    return SessionOpenFiles{std::move(*session), *counts, std::move(*files)};
  });
}

Result<std::vector<UploadFile>> list_failed_files(std::string_view session_id) {
  return with_connection(
      [&](Connection& conn) { return read_files(conn, kFailedFiles, session_id); });
}

// Collects the candidate ids first, newest update first, then reads each session and its counts on
// the same connection; an id whose session is no longer found is skipped.
Result<std::vector<RecoverableUpload>> list_recoverable_uploads() {
  return with_connection([](Connection& conn) -> Result<std::vector<RecoverableUpload>> {
    auto stmt = conn.prepare(
        "SELECT id FROM upload_sessions\n"
        "WHERE status IN ('paused', 'interrupted', 'closed', 'partial', 'failed')\n"
        "ORDER BY updated_at DESC");
    if (!stmt) return fail(stmt.error());
    auto ids = collect_rows(*stmt, [](const Statement& row) { return row.text(0); });
    if (!ids) return fail(ids.error());
    std::vector<RecoverableUpload> out;
    for (const auto& id : *ids) {
      auto session = get_upload_session(conn, id);
      if (!session) return fail(session.error());
      if (!*session) continue;
      auto counts = upload_session_counts(conn, id);
      if (!counts) return fail(counts.error());
      // Nothing left to send or retry: not recoverable, whatever the status says.
      if (counts->pending <= 0 && counts->failed <= 0) continue;
      out.push_back(RecoverableUpload{std::move(**session), *counts});
    }
    return out;
  });
}

// ---- Single-statement writes ----

Status set_server_session_id(std::string_view session_id, std::string_view server_session_id) {
  return with_connection(
      [&](Connection& conn) { return set_server_session_id(conn, session_id, server_session_id); });
}

// Passing nullopt clears any earlier error message of the session.
Status mark_session_uploading(std::string_view session_id) {
  return write_session_status(session_id, "uploading", std::nullopt);
}

Status mark_session_cancelled(std::string_view session_id) {
  return write_session_status(session_id, "cancelled", std::nullopt);
}

Status set_file_credential(std::string_view file_id, std::string_view asset_id,
                           std::string_view upload_url, UtcTime expires_at) {
  return with_connection([&](Connection& conn) {
    return set_file_credential(conn, file_id, asset_id, upload_url, expires_at);
  });
}

// Clears the credential; a file already marked uploaded goes back to pending because it no longer
// has an address to finish with, while every other status stays. For example, uploaded becomes
// pending and failed stays failed.
Status clear_file_credential(std::string_view file_id) {
  return with_connection([&](Connection& conn) -> Status {
    return without_count(
        conn.execute("UPDATE upload_files\n"
                     "SET asset_id = NULL, upload_url = NULL, url_expires_at = NULL,\n"
                     "    status = CASE WHEN status = 'uploaded' THEN 'pending' ELSE status END\n"
                     "WHERE id = ?1",
                     file_id));
  });
}

// Keeps the attempt count from the row as the caller read it and clears the error.
Status set_file_completed(const UploadFile& file) {
  return set_file_status(file, "completed", file.attempts, std::nullopt);
}

// Keeps the attempt count as read and stores the reason as error_message.
Status set_file_failed(const UploadFile& file, std::string_view reason) {
  return set_file_status(file, "failed", file.attempts, std::string(reason));
}

Status set_file_uploading(const UploadFile& file, std::int64_t attempts) {
  return set_file_status(file, "uploading", attempts, std::nullopt);
}

Status set_file_pending(const UploadFile& file, std::int64_t attempts) {
  return set_file_status(file, "pending", attempts, std::nullopt);
}

Status set_file_uploaded(const UploadFile& file, std::int64_t attempts) {
  return set_file_status(file, "uploaded", attempts, std::nullopt);
}

// Each file is written in its own commit, and the loop stops at the first failure; files before it
// stay completed.
Status set_files_completed(std::span<const UploadFile> files) {
  for (const auto& file : files)
    if (auto marked = set_file_completed(file); !marked) return marked;
  return ok();
}

// ---- Transactions ----

Status create_upload_session(std::string_view session_id, std::string_view job_id,
                             std::string_view job_name, std::string_view org_id,
                             std::span<const NewUploadFile> files) {
  return with_connection([&](Connection& conn) -> Status {
    return transaction(conn, [&]() -> Status {
      // Every size and the running total are checked before any insert. For example, with the
      // total at max minus 10, a size of 11 fails because 11 exceeds the remaining 10.
      std::int64_t total_bytes = 0;
      for (const auto& file : files) {
        auto size = to_stored_size(file.size_bytes);
        if (!size) return fail(size.error());
        if (*size > std::numeric_limits<std::int64_t>::max() - total_bytes)
          return fail("total size of the files is too large to store");
        total_bytes += *size;
      }
      // One stamp is used for both created_at and updated_at, since ?7 appears twice in the VALUES
      // list.
      const std::string stamp = now_rfc3339();
      auto session = conn.execute(
          "INSERT INTO upload_sessions\n"
          "    (id, job_id, job_name, org_id, status, total_files, total_bytes, created_at, "
          "updated_at)\n"
          "VALUES (?1, ?2, ?3, ?4, 'uploading', ?5, ?6, ?7, ?7)",
          session_id, job_id, job_name, org_id, static_cast<std::int64_t>(files.size()),
          total_bytes, stamp);
      if (!session) return fail(session.error());

      // One statement for every file: a session of thousands of files costs one prepare and one
      // commit.
      auto insert = conn.prepare(
          "INSERT INTO upload_files (id, session_id, seq, local_path, filename, size_bytes, "
          "status)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')");
      if (!insert) return fail(insert.error());
      // seq numbers the files from 0 in span order, which is the order the file queries sort by;
      // each file gets a fresh uuid_v4 id.
      for (std::size_t seq = 0; seq < files.size(); ++seq) {
        const NewUploadFile& file = files[seq];
        if (auto bound = insert->bind_all(uuid_v4(), session_id, static_cast<std::int64_t>(seq),
                                          file.local_path, file.filename,
                                          static_cast<std::int64_t>(file.size_bytes));
            !bound)
          return bound;
        // Sizes already passed to_stored_size above, so the signed cast cannot go negative; reset
        // clears the bindings before the next file is bound.
        if (auto ran = insert->run(); !ran) return fail(ran.error());
        (void)insert->reset();
      }
      return ok();
    });
  });
}

// Stores the server's session id only when none is known yet, then every file credential, all in
// one transaction, so a failure keeps none of them.
Status store_credentials(std::string_view session_id,
                         const std::optional<std::string>& known_server_session_id,
                         std::string_view reply_server_session_id,
                         std::span<const FileCredential> credentials) {
  return with_connection([&](Connection& conn) -> Status {
    return transaction(conn, [&]() -> Status {
      if (!known_server_session_id)
        if (auto set = set_server_session_id(conn, session_id, reply_server_session_id); !set)
          return set;
      for (const auto& c : credentials)
        if (auto set = set_file_credential(conn, c.file_id, c.asset_id, c.upload_url, c.expires_at);
            !set)
          return set;
      return ok();
    });
  });
}

Status finalize_upload_session(std::string_view session_id, std::string_view status,
                               const std::optional<std::string>& error_message) {
  return with_connection([&](Connection& conn) -> Status {
    return transaction(conn, [&]() -> Status {
      // Files left in uploading go back to pending in the same transaction as the session's final
      // status, so neither change is kept without the other.
      auto files = conn.execute(
          "UPDATE upload_files SET status = 'pending' WHERE session_id = ?1 AND status = "
          "'uploading'",
          session_id);
      if (!files) return fail(files.error());
      return set_session_status(conn, session_id, status, error_message);
    });
  });
}

Status set_session_outcome(std::string_view session_id, std::string_view status,
                           const std::optional<std::string>& error_message) {
  return write_session_status(session_id, status, error_message);
}

// Puts every failed file of the session back to pending with a fresh attempt count and no
// credential. The session becomes interrupted only when at least one file changed, and the answer
// is the number of files reset.
Result<std::uint64_t> reset_failed_files(std::string_view session_id) {
  return with_connection([&](Connection& conn) -> Result<std::uint64_t> {
    return transaction(conn, [&]() -> Result<std::uint64_t> {
      auto reset = conn.execute(
          "UPDATE upload_files\n"
          "SET status = 'pending', attempts = 0, error_message = NULL,\n"
          "    upload_url = NULL, url_expires_at = NULL\n"
          "WHERE session_id = ?1 AND status = 'failed'",
          session_id);
      if (!reset) return fail(reset.error());
      if (*reset > 0)
        if (auto set = set_session_status(conn, session_id, "interrupted", std::nullopt); !set)
          return fail(set.error());
      return static_cast<std::uint64_t>(*reset);
    });
  });
}

// Answers false when no pending file has this id or its size already matches, and then writes
// nothing. Otherwise it stores the new size, drops the credential obtained for the old one and
// adjusts the session total by the difference. For example, a recorded 100 and a new 150 add 50;
// MAX keeps the total at 0 or above.
Result<bool> set_pending_file_size(std::string_view file_id, std::int64_t size_bytes) {
  return with_connection([&](Connection& conn) -> Result<bool> {
    return transaction(conn, [&]() -> Result<bool> {
      std::string session_id;
      std::int64_t recorded = 0;
      {
        auto stmt = conn.query(
            "SELECT session_id, size_bytes FROM upload_files WHERE id = ?1 AND status = 'pending'",
            file_id);
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return false;
        FieldReads reads;
        reads(session_id, stmt->text(0))(recorded, stmt->int64(1));
        if (reads.failure) return fail(*reads.failure);
      }
      if (recorded == size_bytes) return false;
      auto file = conn.execute(
          "UPDATE upload_files\n"
          "SET size_bytes = ?2, asset_id = NULL, upload_url = NULL, url_expires_at = NULL\n"
          "WHERE id = ?1",
          file_id, size_bytes);
      if (!file) return fail(file.error());
      auto total = conn.execute(
          "UPDATE upload_sessions SET total_bytes = MAX(total_bytes + ?2, 0) WHERE id = ?1",
          session_id, size_bytes - recorded);
      if (!total) return fail(total.error());
      return true;
    });
  });
}

// Moves the live files of old_id to a new paused session named new_id, resets each of them to
// pending without a credential, and marks the old session superseded. The answer is the number of
// files moved; 0 comes back without creating anything when the old session is missing or has no
// live files.
Result<std::uint64_t> supersede_upload_session(std::string_view old_id, std::string_view new_id) {
  static const std::string count_live = fmt::format(
      "SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM upload_files\n"
      "WHERE session_id = ?1 AND status IN {}",
      kLiveFileStatuses);
  static const std::string move_live = fmt::format(
      "UPDATE upload_files\n"
      "SET session_id = ?2, status = 'pending', attempts = 0, error_message = NULL,\n"
      "    asset_id = NULL, upload_url = NULL, url_expires_at = NULL\n"
      "WHERE session_id = ?1 AND status IN {}",
      kLiveFileStatuses);

  return with_connection([&](Connection& conn) -> Result<std::uint64_t> {
    return transaction(conn, [&]() -> Result<std::uint64_t> {
      auto old = get_upload_session(conn, old_id);
      if (!old) return fail(old.error());
      if (!*old) return 0;

      std::int64_t count = 0;
      std::int64_t bytes = 0;
      {
        auto stmt = conn.query(count_live, old_id);
        if (!stmt) return fail(stmt.error());
        if (auto row = stmt->single_row(); !row) return fail(row.error());
        FieldReads reads;
        reads(count, stmt->int64(0))(bytes, stmt->int64(1));
        if (reads.failure) return fail(std::move(*reads.failure));
      }
      if (count == 0) return 0;

      const std::string stamp = now_rfc3339();
      // The new session copies the old session's job and org and takes the live files' count and
      // bytes as its totals.
      auto created = conn.execute(
          "INSERT INTO upload_sessions\n"
          "    (id, job_id, job_name, org_id, status, total_files, total_bytes, created_at, "
          "updated_at)\n"
          "VALUES (?1, ?2, ?3, ?4, 'paused', ?5, ?6, ?7, ?7)",
          new_id, (*old)->job_id, (*old)->job_name, (*old)->org_id, count, bytes, stamp);
      if (!created) return fail(created.error());
      auto moved = conn.execute(move_live, old_id, new_id);
      if (!moved) return fail(moved.error());
      // The moved files' count and bytes leave the old totals. For example, 10 files with 4 live
      // leave total_files at 6.
      auto closed = conn.execute(
          "UPDATE upload_sessions\n"
          "SET status = 'superseded', total_files = total_files - ?2,\n"
          "    total_bytes = total_bytes - ?3, updated_at = ?4\n"
          "WHERE id = ?1",
          old_id, count, bytes, stamp);
      if (!closed) return fail(closed.error());
      return static_cast<std::uint64_t>(count);
    });
  });
}

// Runs as two separate statements with no transaction. The files go first because their UPDATE
// selects sessions still in uploading, and once the second statement marks those sessions
// interrupted, no row would match. The answer is the number of sessions marked interrupted.
Result<std::uint64_t> reconcile_orphan_uploads(std::optional<std::string> keep_id) {
  // No session id is empty, so binding "" keeps nothing.
  const std::string keep = keep_id.value_or(std::string());
  return with_connection([&](Connection& conn) -> Result<std::uint64_t> {
    auto files = conn.execute(
        "UPDATE upload_files SET status = 'pending'\n"
        "WHERE status = 'uploading'\n"
        "AND session_id IN (SELECT id FROM upload_sessions WHERE status = 'uploading' AND id <> "
        "?1)",
        keep);
    if (!files) return fail(files.error());
    auto sessions = conn.execute(
        "UPDATE upload_sessions SET status = 'interrupted', updated_at = ?2\n"
        "WHERE status = 'uploading' AND id <> ?1",
        keep, now_rfc3339());
    if (!sessions) return fail(sessions.error());
    return static_cast<std::uint64_t>(*sessions);
  });
}

}  // namespace arv::db
