// The upload tables `upload_sessions` and `upload_files`: the records read from their rows, the
// reads the runner and the commands make, the single-statement writes, and the transactions that
// span several statements (new session, credentials, end of a run, retry, supersede, repair).
//
// Threads: synchronous; any thread. Every public operation follows the data-access rule of
// db/database.h: "Database not initialized" before the connection exists, "DB lock poisoned: {}"
// when its mutex is broken, otherwise it holds the one connection for its statements (one
// statement, one group of reads or one transaction) and answers a database failure as the
// engine's text. Statements are prepared at every call with all values bound; none is cached.
// Transactions run "BEGIN DEFERRED" ... "COMMIT" and roll back whole on the first failure.
//
// Reads are strict: a stored value whose type does not fit its field (NULL in a required column,
// a number in a text column, a non-integer in an integer column) fails the whole read, also of a
// list. The one exception is `url_expires_at`: a text that is no RFC 3339 date-time reads as no
// expiry. An unknown session is no failure: none, empty lists, zero counts.
//
// No row of either table is ever deleted. Writes do not look at the number of changed rows: an id
// that matches no row is a success that changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace arv::db {

class Connection;

// Every file that is not completed, spliced unchanged into the statements that select them.
inline constexpr std::string_view kLiveFileStatuses =
    "('pending', 'uploading', 'uploaded', 'failed')";

using UtcTime = std::chrono::system_clock::time_point;

// One `upload_sessions` row. Time stamps are the stored texts, unchanged.
struct UploadSession {
  std::string id;
  std::string job_id;
  std::string job_name;
  std::string org_id;
  std::optional<std::string> server_session_id;
  std::string status;
  std::int64_t total_files = 0;
  std::int64_t total_bytes = 0;
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;

  bool operator==(const UploadSession&) const = default;
};

// One `upload_files` row.
struct UploadFile {
  std::string id;
  std::string session_id;
  std::int64_t seq = 0;
  std::string local_path;
  std::string filename;
  std::int64_t size_bytes = 0;
  std::string status;
  std::optional<std::string> asset_id;
  std::optional<std::string> upload_url;
  std::optional<UtcTime> url_expires_at;
  std::int64_t attempts = 0;
  std::optional<std::string> error_message;

  bool operator==(const UploadFile&) const = default;
};

// File counts of one session; all 0 for a session without files. `pending` counts the open files
// ("pending", "uploading", "uploaded"); `completed_bytes` sums the sizes of the completed ones.
struct UploadCounts {
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t pending = 0;
  std::int64_t completed_bytes = 0;

  bool operator==(const UploadCounts&) const = default;
};

// A session row with its counts: an entry of the recoverable list, and the stored view of a
// running session.
struct RecoverableUpload {
  UploadSession session;
  UploadCounts counts;
};

// One file of a new session, in the order of its list.
struct NewUploadFile {
  std::string local_path;
  std::string filename;
  std::uint64_t size_bytes = 0;
};

// The credential the service issued for one file of a session.
struct FileCredential {
  std::string file_id;
  std::string asset_id;
  std::string upload_url;
  UtcTime expires_at;
};

// A session read together with files of it, whether or not the row exists.
struct SessionFiles {
  std::optional<UploadSession> session;
  std::vector<UploadFile> files;
};

struct SessionOpenFiles {
  std::optional<UploadSession> session;
  UploadCounts counts;
  std::vector<UploadFile> files;
};

// ---- Reads ----

Result<std::optional<UploadSession>> get_upload_session(std::string_view session_id);
Result<UploadCounts> upload_session_counts(std::string_view session_id);
// The row and its counts under one hold; none, without counting, when the row is missing.
Result<std::optional<RecoverableUpload>> get_session_with_counts(std::string_view session_id);
// The session and its live files (every status but "completed"), by `seq`.
Result<SessionFiles> list_live_files(std::string_view session_id);
// The session, its counts and its open files, by `seq`.
Result<SessionOpenFiles> list_open_files(std::string_view session_id);
// The session's "failed" files, by `seq`.
Result<std::vector<UploadFile>> list_failed_files(std::string_view session_id);
// Sessions "paused", "interrupted", "closed", "partial" or "failed" that still have an open or a
// failed file, most recently updated first. The first failing read fails the whole list.
Result<std::vector<RecoverableUpload>> list_recoverable_uploads();

// ---- Single-statement writes ----

// Records the service's id of the session; sets `updated_at`.
Status set_server_session_id(std::string_view session_id, std::string_view server_session_id);
// "uploading", error cleared: a run starts on the session.
Status mark_session_uploading(std::string_view session_id);
// "cancelled", error cleared: a stored session that no run owns is cancelled.
Status mark_session_cancelled(std::string_view session_id);
// Stores a file's asset, address and expiry; its status stays.
Status set_file_credential(std::string_view file_id, std::string_view asset_id,
                           std::string_view upload_url, UtcTime expires_at);
// Forgets a file's asset, address and expiry; an "uploaded" file goes back to "pending".
Status clear_file_credential(std::string_view file_id);

// Status moves of one file, keyed by the record's id. "completed" and "failed" store the record's
// own `attempts`; the others the count given. Only "failed" keeps an error text: every other
// move clears it. Credentials are left alone.
// Each commits without waiting for the disk (db::unflushed): a transfer moves its file's row
// three times, and a flush per move would cost more than the transfer of a small file. A crash
// of the program loses none of them; a power cut may take the last ones, never their order,
// which leaves a row at an earlier status of the same file from which the next run reaches the
// same end by asking the service (at worst it sends the file once more to its own asset). The
// next flushed commit makes them durable.
Status set_file_completed(const UploadFile& file);
Status set_file_failed(const UploadFile& file, std::string_view reason);
Status set_file_uploading(const UploadFile& file, std::int64_t attempts);
Status set_file_pending(const UploadFile& file, std::int64_t attempts);
Status set_file_uploaded(const UploadFile& file, std::int64_t attempts);
// Marks each file "completed" in list order, one statement each and without a transaction: the
// first failure is answered, the files before it stay completed and the rest are not touched.
Status set_files_completed(std::span<const UploadFile> files);

// ---- Transactions ----

// Writes a session "uploading" with its totals and one "pending" row per file (`seq` counted from
// 0 in list order, a fresh UUID each), all or nothing.
Status create_upload_session(std::string_view session_id, std::string_view job_id,
                             std::string_view job_name, std::string_view org_id,
                             std::span<const NewUploadFile> files);
// Stores one credentials reply: the reply's server session id first when none was known, then
// each file's credential. File statuses stay.
Status store_credentials(std::string_view session_id,
                         const std::optional<std::string>& known_server_session_id,
                         std::string_view reply_server_session_id,
                         std::span<const FileCredential> credentials);
// The end of a pass: "uploading" files go back to "pending" ("uploaded" ones stay), then the
// session takes `status` and `error_message` (none stores NULL).
Status finalize_upload_session(std::string_view session_id, std::string_view status,
                               const std::optional<std::string>& error_message);
// The same status write alone, files untouched.
Status set_session_outcome(std::string_view session_id, std::string_view status,
                           const std::optional<std::string>& error_message);
// Puts the session's failed files back in line: "pending", 0 attempts, no error, no address, the
// asset id kept. When any changed, the session becomes "interrupted" with no error. Answers how
// many files changed; with none the session row is not touched.
Result<std::uint64_t> reset_failed_files(std::string_view session_id);
// A "pending" file's size as found again before a later run (a retry or a resume): when it
// differs from the recorded one, the file takes it and loses its asset, address and expiry (they
// were issued for the old size), and the session's total bytes follow. Answers whether the file
// changed; a file in another status, or none with this id, is left as it is.
Result<bool> set_pending_file_size(std::string_view file_id, std::int64_t size_bytes);
// Moves the live files of `old_id` into a new "paused" session `new_id` of the same job, name and
// organisation, as "pending" without credentials, attempts or errors (id, seq, path, name and
// size kept); the old session becomes "superseded" with its totals reduced by what moved. Answers
// the number moved; 0, writing nothing, when the old session is missing or has no live file.
Result<std::uint64_t> supersede_upload_session(std::string_view old_id, std::string_view new_id);
// Repairs sessions left "uploading" by a run that no longer exists: their "uploading" files go
// back to "pending", then the sessions become "interrupted" (their error text stays). The session
// `keep_id` (the one a live run owns) is left alone. Two statements, no transaction: a failure of
// the second leaves the files repaired and the sessions for a later call. Answers the number of
// sessions changed.
Result<std::uint64_t> reconcile_orphan_uploads(std::optional<std::string> keep_id);

// ---- Connection-level forms ----
// For operations that already hold the connection (inside with_connection or a transaction):
// the same statements, the database error answered as it is.

Result<std::optional<UploadSession>> get_upload_session(Connection& conn,
                                                        std::string_view session_id);
Result<UploadCounts> upload_session_counts(Connection& conn, std::string_view session_id);
Status set_server_session_id(Connection& conn, std::string_view session_id,
                             std::string_view server_session_id);
Status set_file_credential(Connection& conn, std::string_view file_id, std::string_view asset_id,
                           std::string_view upload_url, UtcTime expires_at);
Status set_session_status(Connection& conn, std::string_view session_id, std::string_view status,
                          const std::optional<std::string>& error_message);

}  // namespace arv::db
