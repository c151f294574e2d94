/*
 * Brings the local database file to schema version 4. migrate first asks for the write-ahead
 * journal, then runs the version-1 script, which creates only what is missing. It then walks
 * kSteps in order, applying each step in its own transaction unless schema_version already records
 * that version. A step checks its column with column_exists before adding it, may run a CREATE IF
 * NOT EXISTS script, and records its version row.
 */
#include "db/schema.h"

#include <string>

#include "support/log.h"

namespace arv::db {

namespace {

constexpr std::string_view kDatabaseLogTarget = "arvelune_desktop::db";

// Runs at every start: creates whatever of version 1 is missing, the settings row included.
// The journal pragma comes first, on its own (migrate), so that its answer is read.
constexpr const char* kVersion1 = R"sql(
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    download_folder TEXT NOT NULL DEFAULT '',
    max_concurrent INTEGER NOT NULL DEFAULT 4,
    auto_sync_enabled INTEGER NOT NULL DEFAULT 1,
    sync_interval_minutes INTEGER NOT NULL DEFAULT 15,
    hot_folder_enabled INTEGER NOT NULL DEFAULT 0,
    hot_folder_path TEXT NOT NULL DEFAULT '',
    language TEXT NOT NULL DEFAULT 'fr'
);
INSERT OR IGNORE INTO settings (id) VALUES (1);
CREATE TABLE IF NOT EXISTS batches (
    id TEXT PRIMARY KEY,
    server_status TEXT NOT NULL,
    local_status TEXT NOT NULL DEFAULT 'PENDING',
    order_count INTEGER,
    item_count INTEGER,
    created_at TEXT,
    synced_at TEXT,
    downloaded_at TEXT,
    local_path TEXT,
    error_message TEXT
);
CREATE TABLE IF NOT EXISTS download_items (
    id TEXT PRIMARY KEY,
    batch_id TEXT NOT NULL REFERENCES batches(id),
    filename TEXT NOT NULL,
    file_size_bytes INTEGER DEFAULT 0,
    downloaded_bytes INTEGER DEFAULT 0,
    checksum_expected TEXT,
    status TEXT NOT NULL DEFAULT 'PENDING',
    local_path TEXT,
    attempts INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_download_items_batch ON download_items(batch_id);
CREATE TABLE IF NOT EXISTS tokens (
    key TEXT PRIMARY KEY,
    value BLOB NOT NULL
);
INSERT OR IGNORE INTO schema_version (version) VALUES (1);
)sql";

// Created by step 2. The two indexes order runs by started_at descending, once over all runs and
// once within each batch_id.
constexpr const char* kVersion2Tables = R"sql(
CREATE TABLE IF NOT EXISTS download_history (
    id TEXT PRIMARY KEY,
    batch_id TEXT NOT NULL,
    batch_label TEXT,
    status TEXT NOT NULL,
    total_files INTEGER NOT NULL DEFAULT 0,
    completed_files INTEGER NOT NULL DEFAULT 0,
    failed_files INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    local_path TEXT,
    flat_mode INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    duration_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_history_started_at ON download_history(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_history_batch ON download_history(batch_id, started_at DESC);
)sql";

// Created by step 3. upload_sessions already has org_id here, so on a freshly created file step 4
// finds the column and only records its version. Only a file whose upload_sessions lacks org_id
// gets step 4's ALTER.
constexpr const char* kVersion3Tables = R"sql(
CREATE TABLE IF NOT EXISTS upload_sessions (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    job_name TEXT NOT NULL,
    org_id TEXT NOT NULL DEFAULT '',
    server_session_id TEXT,
    status TEXT NOT NULL,
    total_files INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL,
    error_message TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_upload_sessions_status ON upload_sessions(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS upload_files (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    local_path TEXT NOT NULL,
    filename TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    status TEXT NOT NULL,
    asset_id TEXT,
    upload_url TEXT,
    url_expires_at TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    error_message TEXT
);
CREATE INDEX IF NOT EXISTS idx_upload_files_session ON upload_files(session_id, status, seq);
)sql";

// One forward step: an optional added column (skipped when a partly migrated file already has it),
// an optional script, and the version row, all in one transaction.
struct Step {
  // version is the number written to schema_version. table and column name what column_exists
  // checks. add_column runs only when that column is missing. script runs afterwards, or is
  // nullptr for none.
  std::int64_t version;
  const char* table;
  const char* column;
  const char* add_column;
  const char* script;
};

// Array order is the order of application, and it matters: step 4 alters upload_sessions, which
// step 3's script creates.
constexpr Step kSteps[] = {
    {2, "settings", "flat_download_mode",
     "ALTER TABLE settings ADD COLUMN flat_download_mode INTEGER NOT NULL DEFAULT 0",
     kVersion2Tables},
    {3, "settings", "upload_concurrency",
     "ALTER TABLE settings ADD COLUMN upload_concurrency INTEGER NOT NULL DEFAULT 8",
     kVersion3Tables},
    {4, "upload_sessions", "org_id",
     "ALTER TABLE upload_sessions ADD COLUMN org_id TEXT NOT NULL DEFAULT ''", nullptr},
};

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

Status apply(Connection& conn, const Step& step) {
  return transaction(conn, [&]() -> Status {
    // Any failure returned inside this lambda fails the whole step through transaction, so the
    // version row is not written and migrate tries the step again at the next start.
    auto present = column_exists(conn, step.table, step.column);
    if (!present) return fail(present.error());
    if (!*present)
      if (auto added = conn.exec(step.add_column); !added) return added;
    if (step.script)
      if (auto created = conn.exec(step.script); !created) return created;
    auto recorded =
        conn.execute("INSERT OR IGNORE INTO schema_version (version) VALUES (?1)", step.version);
    if (!recorded) return fail(recorded.error());
    return ok();
  });
}

}  // namespace

Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  if (!is_identifier(table)) return failf("invalid table name: {}", table);
  // table_info answers one row per column, with the name in result column 1. A table that does not
  // exist answers no rows, so the result is false, not an error; matching is exact and
  // case-sensitive.
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto name = stmt->text(1);
    if (!name) return fail(name.error());
    if (*name == column) return true;
  }
}

Result<bool> schema_version_applied(Connection& conn, std::int64_t version) {
  // EXISTS always yields exactly one row holding 0 or 1, so single_row succeeds for a version that
  // is absent as well.
  auto stmt = conn.query("SELECT EXISTS(SELECT 1 FROM schema_version WHERE version = ?1)", version);
  if (!stmt) return fail(stmt.error());
  if (auto row = stmt->single_row(); !row) return fail(row.error());
  auto value = stmt->int64(0);
  if (!value) return fail(value.error());
  return *value != 0;
}

Status migrate(Connection& conn) {
  // The journal mode is set before any other statement. SQLite cannot change it inside a
  // transaction. A file system that refuses the write-ahead log only logs a warning.
  auto wal = conn.use_write_ahead_log();
  if (!wal) return fail(std::move(wal.error()));
  if (!*wal)
    log::warn(kDatabaseLogTarget,
              "the database stays in its rollback journal (no write-ahead log on this file "
              "system): every commit is flushed");
  if (auto base = conn.exec(kVersion1); !base) return base;
  // Each version is tested just before its own step, after the previous one has committed.
  for (const Step& step : kSteps) {
    // A failing step ends migrate at once and leaves later steps for another start. A file that
    // records versions 2 and 3 applies only step 4.
    auto applied = schema_version_applied(conn, step.version);
    if (!applied) return fail(applied.error());
    if (*applied) continue;
    if (auto done = apply(conn, step); !done) return done;
  }
  return ok();
}

}  // namespace arv::db
