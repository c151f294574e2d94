#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/schema.h"
#include "db/settings.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One row of PRAGMA table_info: name, declared type, NOT NULL, default text ("" for none), pk.
struct Column {
  std::string name;
  std::string type;
  bool not_null;
  std::string default_value;
  int pk;
  bool operator==(const Column&) const = default;
};

// Lets gtest print a Column in failure messages instead of its raw bytes.
void PrintTo(const Column& c, std::ostream* os) {
  *os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT["
      << c.default_value << "] pk=" << c.pk;
}

std::vector<Column> table_info(db::Connection& conn, const std::string& table) {
  auto stmt = conn.prepare("PRAGMA table_info(" + table + ")");
  EXPECT_TRUE(stmt) << stmt.error();
  std::vector<Column> out;
  // The loop stops on a failed prepare, at the end of the rows, or on a step error.
  while (stmt && stmt->step().value_or(false)) {
    Column c;
    c.name = stmt->text(1).value();
    c.type = stmt->text(2).value();
    c.not_null = stmt->int64(3).value() != 0;
    c.default_value = stmt->optional_text(4).value().value_or("");
    c.pk = static_cast<int>(stmt->int64(5).value());
    out.push_back(c);
  }
  return out;
}

// Every table and index that the schema owns (SQLite's automatic indexes left out).
std::set<std::string> schema_objects(db::Connection& conn) {
  // The NOT LIKE filter keeps out SQLite's internal objects such as the automatic primary-key
  // indexes.
  auto stmt = conn.prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  std::set<std::string> out;
  while (stmt && stmt->step().value_or(false)) out.insert(stmt->text(0).value());
  return out;
}

// Lists the versions in order, so a gap or a repeat shows up in the ElementsAre checks.
std::vector<std::int64_t> versions(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT version FROM schema_version ORDER BY version");
  std::vector<std::int64_t> out;
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->int64(0).value());
  return out;
}

std::int64_t count(db::Connection& conn, const std::string& table) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(stmt && stmt->step().value_or(false));
  return stmt->int64(0).value();
}

// Returns the first column of the first row as text, and marks the test failed if no row comes
// back.
std::string single_text(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  EXPECT_TRUE(stmt->step().value_or(false)) << sql;
  return stmt->text(0).value();
}

const std::vector<Column> kSettings = {
    {"id", "INTEGER", false, "", 1},
    {"download_folder", "TEXT", true, "''", 0},
    {"max_concurrent", "INTEGER", true, "4", 0},
    {"auto_sync_enabled", "INTEGER", true, "1", 0},
    {"sync_interval_minutes", "INTEGER", true, "15", 0},
    {"hot_folder_enabled", "INTEGER", true, "0", 0},
    {"hot_folder_path", "TEXT", true, "''", 0},
    {"language", "TEXT", true, "'fr'", 0},
    {"flat_download_mode", "INTEGER", true, "0", 0},
    {"upload_concurrency", "INTEGER", true, "8", 0},
};

// The default is reported without the parentheses it was declared with.
const std::vector<Column> kSchemaVersion = {
    {"version", "INTEGER", false, "", 1},
    {"applied_at", "TEXT", true, "datetime('now')", 0},
};

// value is a NOT NULL blob, so an empty token is stored as an empty blob.
const std::vector<Column> kTokens = {
    {"key", "TEXT", false, "", 1},
    {"value", "BLOB", true, "", 0},
};

// Among the NOT NULL columns only batch_id, status and started_at lack defaults, which is why the
// raw inserts in the history tests supply exactly those.
const std::vector<Column> kHistory = {
    {"id", "TEXT", false, "", 1},
    {"batch_id", "TEXT", true, "", 0},
    {"batch_label", "TEXT", false, "", 0},
    {"status", "TEXT", true, "", 0},
    {"total_files", "INTEGER", true, "0", 0},
    {"completed_files", "INTEGER", true, "0", 0},
    {"failed_files", "INTEGER", true, "0", 0},
    {"total_bytes", "INTEGER", true, "0", 0},
    {"local_path", "TEXT", false, "", 0},
    {"flat_mode", "INTEGER", true, "0", 0},
    {"error_message", "TEXT", false, "", 0},
    {"started_at", "TEXT", true, "", 0},
    {"completed_at", "TEXT", false, "", 0},
    {"duration_ms", "INTEGER", false, "", 0},
};

// Here org_id is fourth. A table left by the first version-3 release gets it appended last
// instead; see upload_sessions_with_org_id_last.
const std::vector<Column> kUploadSessions = {
    {"id", "TEXT", false, "", 1},
    {"job_id", "TEXT", true, "", 0},
    {"job_name", "TEXT", true, "", 0},
    {"org_id", "TEXT", true, "''", 0},
    {"server_session_id", "TEXT", false, "", 0},
    {"status", "TEXT", true, "", 0},
    {"total_files", "INTEGER", true, "", 0},
    {"total_bytes", "INTEGER", true, "", 0},
    {"error_message", "TEXT", false, "", 0},
    {"created_at", "TEXT", true, "", 0},
    {"updated_at", "TEXT", true, "", 0},
};

const std::vector<Column> kUploadFiles = {
    {"id", "TEXT", false, "", 1},          {"session_id", "TEXT", true, "", 0},
    {"seq", "INTEGER", true, "", 0},       {"local_path", "TEXT", true, "", 0},
    {"filename", "TEXT", true, "", 0},     {"size_bytes", "INTEGER", true, "", 0},
    {"status", "TEXT", true, "", 0},       {"asset_id", "TEXT", false, "", 0},
    {"upload_url", "TEXT", false, "", 0},  {"url_expires_at", "TEXT", false, "", 0},
    {"attempts", "INTEGER", true, "0", 0}, {"error_message", "TEXT", false, "", 0},
};

const std::vector<Column> kBatches = {
    {"id", "TEXT", false, "", 1},
    {"server_status", "TEXT", true, "", 0},
    {"local_status", "TEXT", true, "'PENDING'", 0},
    {"order_count", "INTEGER", false, "", 0},
    {"item_count", "INTEGER", false, "", 0},
    {"created_at", "TEXT", false, "", 0},
    {"synced_at", "TEXT", false, "", 0},
    {"downloaded_at", "TEXT", false, "", 0},
    {"local_path", "TEXT", false, "", 0},
    {"error_message", "TEXT", false, "", 0},
};

// file_size_bytes and downloaded_bytes have defaults but no NOT NULL, as in the version-1 script.
const std::vector<Column> kDownloadItems = {
    {"id", "TEXT", false, "", 1},
    {"batch_id", "TEXT", true, "", 0},
    {"filename", "TEXT", true, "", 0},
    {"file_size_bytes", "INTEGER", false, "0", 0},
    {"downloaded_bytes", "INTEGER", false, "0", 0},
    {"checksum_expected", "TEXT", false, "", 0},
    {"status", "TEXT", true, "'PENDING'", 0},
    {"local_path", "TEXT", false, "", 0},
    {"attempts", "INTEGER", true, "0", 0},
};

// Each entry is the type, a space and the name, as schema_objects builds them.
const std::set<std::string> kObjects = {
    "index idx_download_items_batch",
    "index idx_history_batch",
    "index idx_history_started_at",
    "index idx_upload_files_session",
    "index idx_upload_sessions_status",
    "table batches",
    "table download_history",
    "table download_items",
    "table schema_version",
    "table settings",
    "table tokens",
    "table upload_files",
    "table upload_sessions",
};

// The full version-4 schema, with `upload_sessions` as given (its org_id position differs by
// history).
void expect_full_schema(db::Connection& conn, const std::vector<Column>& upload_sessions) {
  EXPECT_EQ(schema_objects(conn), kObjects);
  EXPECT_THAT(versions(conn), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(table_info(conn, "schema_version"), ElementsAreArray(kSchemaVersion));
  EXPECT_THAT(table_info(conn, "settings"), ElementsAreArray(kSettings));
  EXPECT_THAT(table_info(conn, "tokens"), ElementsAreArray(kTokens));
  EXPECT_THAT(table_info(conn, "download_history"), ElementsAreArray(kHistory));
  EXPECT_THAT(table_info(conn, "upload_sessions"), ElementsAreArray(upload_sessions));
  EXPECT_THAT(table_info(conn, "upload_files"), ElementsAreArray(kUploadFiles));
  EXPECT_THAT(table_info(conn, "batches"), ElementsAreArray(kBatches));
  EXPECT_THAT(table_info(conn, "download_items"), ElementsAreArray(kDownloadItems));
  // Index columns and their order.
  EXPECT_EQ(
      single_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_upload_sessions_status'")
              .find("(status, updated_at DESC)") != std::string::npos,
      true);
  EXPECT_NE(
      single_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_upload_files_session'")
          .find("(session_id, status, seq)"),
      std::string::npos);
  EXPECT_NE(single_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_history_batch'")
                .find("(batch_id, started_at DESC)"),
            std::string::npos);
}

// Moves org_id from index 3 to the end, the layout that adding a column leaves on a table created
// without it.
std::vector<Column> upload_sessions_with_org_id_last() {
  auto columns = kUploadSessions;
  Column org = columns[3];
  columns.erase(columns.begin() + 3);
  columns.push_back(org);
  return columns;
}

// Files as older versions of the program left them.
constexpr const char* kVersion1File = R"sql(
CREATE TABLE schema_version (version INTEGER PRIMARY KEY,
                             applied_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE settings (id INTEGER PRIMARY KEY CHECK (id = 1),
    download_folder TEXT NOT NULL DEFAULT '', max_concurrent INTEGER NOT NULL DEFAULT 4,
    auto_sync_enabled INTEGER NOT NULL DEFAULT 1, sync_interval_minutes INTEGER NOT NULL DEFAULT 15,
    hot_folder_enabled INTEGER NOT NULL DEFAULT 0, hot_folder_path TEXT NOT NULL DEFAULT '',
    language TEXT NOT NULL DEFAULT 'fr');
INSERT INTO settings (id, download_folder, max_concurrent, language) VALUES (1, '/photos', 6, 'en');
CREATE TABLE batches (id TEXT PRIMARY KEY, server_status TEXT NOT NULL,
    local_status TEXT NOT NULL DEFAULT 'PENDING', order_count INTEGER, item_count INTEGER,
    created_at TEXT, synced_at TEXT, downloaded_at TEXT, local_path TEXT, error_message TEXT);
CREATE TABLE download_items (id TEXT PRIMARY KEY, batch_id TEXT NOT NULL REFERENCES batches(id),
    filename TEXT NOT NULL, file_size_bytes INTEGER DEFAULT 0, downloaded_bytes INTEGER DEFAULT 0,
    checksum_expected TEXT, status TEXT NOT NULL DEFAULT 'PENDING', local_path TEXT,
    attempts INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_download_items_batch ON download_items(batch_id);
CREATE TABLE tokens (key TEXT PRIMARY KEY, value BLOB NOT NULL);
INSERT INTO tokens (key, value) VALUES ('access_token', X'0102');
INSERT INTO schema_version (version) VALUES (1);
)sql";

// Sets flat_download_mode to 1, so a migrated file shows the value was kept rather than reset to
// the default 0.
constexpr const char* kVersion2Additions = R"sql(
ALTER TABLE settings ADD COLUMN flat_download_mode INTEGER NOT NULL DEFAULT 0;
UPDATE settings SET flat_download_mode = 1;
CREATE TABLE download_history (id TEXT PRIMARY KEY, batch_id TEXT NOT NULL, batch_label TEXT,
    status TEXT NOT NULL, total_files INTEGER NOT NULL DEFAULT 0,
    completed_files INTEGER NOT NULL DEFAULT 0, failed_files INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0, local_path TEXT, flat_mode INTEGER NOT NULL DEFAULT 0,
    error_message TEXT, started_at TEXT NOT NULL, completed_at TEXT, duration_ms INTEGER);
CREATE INDEX idx_history_started_at ON download_history(started_at DESC);
CREATE INDEX idx_history_batch ON download_history(batch_id, started_at DESC);
INSERT INTO download_history (id, batch_id, status, started_at)
    VALUES ('h1', 'b1', 'completed', '2024-05-01T10:00:00+00:00');
INSERT INTO schema_version (version) VALUES (2);
)sql";

// Version 3 as it first shipped: upload_sessions without org_id.
constexpr const char* kVersion3Additions = R"sql(
ALTER TABLE settings ADD COLUMN upload_concurrency INTEGER NOT NULL DEFAULT 8;
UPDATE settings SET upload_concurrency = 12;
CREATE TABLE upload_sessions (id TEXT PRIMARY KEY, job_id TEXT NOT NULL, job_name TEXT NOT NULL,
    server_session_id TEXT, status TEXT NOT NULL, total_files INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL, error_message TEXT, created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);
CREATE INDEX idx_upload_sessions_status ON upload_sessions(status, updated_at DESC);
CREATE TABLE upload_files (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL,
    local_path TEXT NOT NULL, filename TEXT NOT NULL, size_bytes INTEGER NOT NULL,
    status TEXT NOT NULL, asset_id TEXT, upload_url TEXT, url_expires_at TEXT,
    attempts INTEGER NOT NULL DEFAULT 0, error_message TEXT);
CREATE INDEX idx_upload_files_session ON upload_files(session_id, status, seq);
INSERT INTO upload_sessions (id, job_id, job_name, status, total_files, total_bytes, created_at,
    updated_at) VALUES ('s1', 'j1', 'Job', 'paused', 1, 10, 'x', 'x');
INSERT INTO schema_version (version) VALUES (3);
)sql";

// Each test starts and ends with no process-wide connection, because init_database refuses a
// second call while one exists.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { db::testing::reset_database(); }
  void TearDown() override { db::testing::reset_database(); }

  std::filesystem::path file() const { return dir_ / "arvelune.db"; }
  // Runs a hand-written old schema on the file through a raw connection, bypassing the data layer.
  void write_old_file(const std::string& script) {
    auto conn = test::open_raw(file());
    ASSERT_TRUE(conn.exec(script)) << conn.last_error();
  }

  test::TempDir dir_;
};

TEST_F(SchemaTest, NewFileGetsEveryTableIndexAndVersionWithTheDefaultSettingsRow) {
  ASSERT_TRUE(db::init_database(file()));
  auto conn = test::open_raw(file());
  expect_full_schema(conn, kUploadSessions);
  // The file is switched to write-ahead logging. That mode is stored in the file, so a fresh
  // connection sees it.
  EXPECT_EQ(single_text(conn, "PRAGMA journal_mode"), "wal");
  // quote() shows the empty-text defaults as '', so they cannot pass for NULL. The expected values
  // are the kSettings defaults.
  EXPECT_EQ(single_text(conn,
                        "SELECT quote(download_folder) || ',' || max_concurrent || ',' || "
                        "auto_sync_enabled || ',' || sync_interval_minutes || ',' || "
                        "hot_folder_enabled || ',' || quote(hot_folder_path) || ',' || language "
                        "|| ',' || flat_download_mode || ',' || upload_concurrency "
                        "FROM settings WHERE id = 1"),
            "'',4,1,15,0,'',fr,0,8");
  for (const char* table : {"download_history", "upload_sessions", "upload_files", "batches",
                            "download_items", "tokens"})
    EXPECT_EQ(count(conn, table), 0) << table;
  // applied_at is SQLite's own UTC stamp.
  EXPECT_TRUE(
      std::regex_match(single_text(conn, "SELECT applied_at FROM schema_version WHERE version = 4"),
                       std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST_F(SchemaTest, OlderFilesMigrateForwardAndKeepTheirRows) {
  struct Case {
    const char* name;
    std::string script;
    std::int64_t expected_upload_concurrency;
    bool expected_flat;
  };
  // Each case expects the values its script set (12 and 1) when that version is present, and the
  // column defaults 8 and 0 otherwise.
  const Case cases[] = {
      {"version 1", kVersion1File, 8, false},
      {"version 2", std::string(kVersion1File) + kVersion2Additions, 8, true},
      {"version 3", std::string(kVersion1File) + kVersion2Additions + kVersion3Additions, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir / "arvelune.db";
    {
      auto conn = test::open_raw(path);
      ASSERT_TRUE(conn.exec(c.script)) << conn.last_error();
    }
    // Clears the connection left by the previous case, so this init is a first init.
    db::testing::reset_database();
    auto opened = db::init_database(path);
    ASSERT_TRUE(opened) << opened.error();

    auto conn = test::open_raw(path);
    // Only the version-3 script sets 12, so this flag marks the case whose upload_sessions lacks
    // org_id.
    const bool from_v3 = c.expected_upload_concurrency == 12;
    // A table created before org_id existed gets it appended.
    expect_full_schema(conn, from_v3 ? upload_sessions_with_org_id_last() : kUploadSessions);

    auto settings = db::load_settings();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->download_folder, "/photos");
    EXPECT_EQ(settings->max_concurrent, 6);
    EXPECT_EQ(settings->language, "en");
    EXPECT_EQ(settings->flat_download_mode, c.expected_flat);
    EXPECT_EQ(settings->upload_concurrency, c.expected_upload_concurrency);
    // The bytes written in the version-1 script come back unchanged after every migration.
    EXPECT_EQ(db::get_token("access_token"), (std::vector<std::uint8_t>{1, 2}));
    if (from_v3) {
      // The appended org_id takes its default '' for the row that existed before.
      EXPECT_EQ(single_text(conn, "SELECT quote(org_id) FROM upload_sessions WHERE id = 's1'"),
                "''");
    }
  }
}

TEST_F(SchemaTest, PartlyMigratedFileSkipsColumnsItAlreadyHas) {
  // The column of version 2 is there but the version was never recorded.
  write_old_file(std::string(kVersion1File) +
                 "ALTER TABLE settings ADD COLUMN flat_download_mode INTEGER NOT NULL DEFAULT 0;"
                 "UPDATE settings SET flat_download_mode = 1;");
  auto opened = db::init_database(file());
  ASSERT_TRUE(opened) << opened.error();
  auto conn = test::open_raw(file());
  expect_full_schema(conn, kUploadSessions);
  // The 1 written by the partial step is kept; the migration neither adds the column again nor
  // resets it.
  EXPECT_TRUE(db::load_settings()->flat_download_mode);
}

TEST_F(SchemaTest, FailedMigrationRollsBackThatVersionAndLeavesNoConnection) {
  // A table squatting on the name of a version-2 index makes that step fail midway, after its
  // ALTER has run.
  write_old_file(std::string(kVersion1File) + "CREATE TABLE idx_history_batch (x);");
  auto opened = db::init_database(file());
  ASSERT_FALSE(opened);
  // The error names the object whose name is already taken.
  EXPECT_THAT(opened.error(), ::testing::HasSubstr("idx_history_batch"));
  // A failed init keeps no connection, so data access still reports not initialized.
  EXPECT_EQ(db::load_settings().error(), "Database not initialized");

  auto conn = test::open_raw(file());
  // Only version 1 stays recorded. The ALTER that ran before the failure was undone along with the
  // rest of step 2.
  EXPECT_THAT(versions(conn), ElementsAre(1));
  auto flat = db::column_exists(conn, "settings", "flat_download_mode");
  ASSERT_TRUE(flat);
  EXPECT_FALSE(*flat);
  EXPECT_FALSE(schema_objects(conn).contains("table download_history"));
  EXPECT_TRUE(conn.autocommit());

  // Once the obstacle is gone the next start resumes at version 2.
  ASSERT_TRUE(conn.exec("DROP TABLE idx_history_batch"));
  // conn was opened before this init and stays open, and it then sees the completed schema.
  ASSERT_TRUE(db::init_database(file()));
  expect_full_schema(conn, kUploadSessions);
}

TEST_F(SchemaTest, DeletedSettingsRowComesBackWithDefaultsOnTheNextStart) {
  ASSERT_TRUE(db::init_database(file()));
  db::AppSettings changed;
  changed.download_folder = "/x";
  ASSERT_TRUE(db::write_settings(changed));
  {
    auto conn = test::open_raw(file());
    ASSERT_TRUE(conn.exec("DELETE FROM settings"));
  }
  // With the row gone, load reports that no rows came back; it does not fall back to defaults.
  EXPECT_EQ(db::load_settings().error(), "Query returned no rows");
  // A write to the missing row is no error and changes nothing.
  EXPECT_TRUE(db::write_settings(changed));
  EXPECT_EQ(db::load_settings().error(), "Query returned no rows");

  db::testing::reset_database();
  ASSERT_TRUE(db::init_database(file()));
  // The next init inserts the default row again, so load returns a default AppSettings.
  EXPECT_EQ(db::load_settings().value(), db::AppSettings{});
}

TEST_F(SchemaTest, SecondInitFailsAndTheFirstConnectionStaysInUse) {
  ASSERT_TRUE(db::init_database(file()));
  db::AppSettings first;
  first.language = "first";
  ASSERT_TRUE(db::write_settings(first));

  test::TempDir other;
  // The second call fails even though it names another file.
  auto again = db::init_database(other / "arvelune.db");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Database already initialized");
  // The second file was still created and migrated.
  auto conn = test::open_raw(other / "arvelune.db");
  EXPECT_THAT(versions(conn), ElementsAre(1, 2, 3, 4));
  // Settings still come from the first file, so the first connection is the one in use.
  EXPECT_EQ(db::load_settings()->language, "first");
}

TEST_F(SchemaTest, UnopenablePathsFailAndLeaveNoConnection) {
  // A lone 0xE9 byte is not valid UTF-8. The NUL is kept inside the name by giving the string
  // length 6.
  const std::string bad_utf8 = (dir_.path() / "caf\xE9.db").string();
  const std::string with_nul = (dir_.path() / std::string("a\0b.db", 6)).string();
  // A parent folder that does not exist cannot be opened either.
  const std::filesystem::path paths[] = {dir_ / "missing-folder" / "arvelune.db", bad_utf8,
                                         with_nul};
  for (const auto& path : paths) {
    auto opened = db::init_database(path);
    EXPECT_FALSE(opened) << path;
    EXPECT_EQ(db::load_settings().error(), "Database not initialized");
  }
  // A file that is not a database.
  { std::ofstream(file()) << "this is not a database, just some text that is long enough"; }
  auto opened = db::init_database(file());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "file is not a database");
}

TEST(DataAccess, EveryFunctionFailsBeforeInit) {
  db::testing::reset_database();
  const std::string expected = "Database not initialized";
  std::vector<std::uint8_t> bytes{1};
  EXPECT_EQ(db::load_settings().error(), expected);
  // The write is checked with a default AppSettings, so the failure comes from the missing
  // connection and not the values.
  EXPECT_EQ(db::write_settings({}).error(), expected);
  EXPECT_EQ(db::get_token("access_token").error(), expected);
  EXPECT_EQ(db::set_token("access_token", bytes).error(), expected);
  EXPECT_EQ(db::clear_tokens().error(), expected);
}

TEST(DataAccess, BrokenLockRefusesEveryLaterAccess) {
  test::TestDatabase database;
  // A throw inside with_connection marks the shared lock as broken, and the exception still
  // reaches the caller.
  EXPECT_THROW(db::with_connection([](db::Connection&) -> Status {
                 throw std::runtime_error("fault while holding the connection");
               }),
               std::runtime_error);
  // Every later call fails with the poisoned-lock message instead of using the connection again.
  const std::string expected = "DB lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(db::load_settings().error(), expected);
  EXPECT_EQ(db::write_settings({}).error(), expected);
  EXPECT_EQ(db::get_token("k").error(), expected);
  EXPECT_EQ(db::clear_tokens().error(), expected);
}

TEST(Tokens, RowsByKey) {
  test::TestDatabase database;
  // A missing key is the no-rows error, not an empty value.
  EXPECT_EQ(db::get_token("access_token").error(), "Query returned no rows");
  EXPECT_TRUE(db::clear_tokens());  // an empty table is fine

  const std::vector<std::uint8_t> first{0, 1, 2, 255}, second{9, 8};
  ASSERT_TRUE(db::set_token("access_token", first));
  // A second set for the same key replaces the value; the count of 2 below shows no extra row was
  // added.
  ASSERT_TRUE(db::set_token("access_token", second));
  // An empty vector is stored as a zero-length blob, not NULL, and reads back empty.
  ASSERT_TRUE(db::set_token("refresh_token", std::vector<std::uint8_t>{}));
  EXPECT_EQ(db::get_token("access_token").value(), second);
  EXPECT_EQ(db::get_token("refresh_token").value(), std::vector<std::uint8_t>{});
  auto conn = database.raw();
  EXPECT_EQ(count(conn, "tokens"), 2);
  EXPECT_EQ(single_text(conn, "SELECT typeof(value) FROM tokens WHERE key = 'refresh_token'"),
            "blob");

  ASSERT_TRUE(db::clear_tokens());
  EXPECT_EQ(count(conn, "tokens"), 0);
}

TEST(Schema, ColumnExistsRefusesTableNamesThatAreNotPlainIdentifiers) {
  test::TestDatabase database;
  auto conn = database.raw();
  EXPECT_TRUE(db::column_exists(conn, "settings", "language").value());
  // Column names are compared by exact case.
  EXPECT_FALSE(db::column_exists(conn, "settings", "Language").value());
  // A table name that is not a plain identifier is refused with an error rather than answered
  // false.
  EXPECT_FALSE(db::column_exists(conn, "settings); DROP TABLE settings; --", "id"));
  // Version 4 is recorded and 5 is not.
  EXPECT_TRUE(db::schema_version_applied(conn, 4).value());
  EXPECT_FALSE(db::schema_version_applied(conn, 5).value());
}

}  // namespace
}  // namespace arv
