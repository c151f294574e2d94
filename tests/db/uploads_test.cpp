/*
 * Exercises the upload store: sessions in upload_sessions with their files in upload_files, read
 * back, moved one statement at a time, or changed in transactions. Every operation passes through
 * with_connection's access rule. The UploadTables fixture inserts rows directly with the stamp
 * 't0', and row_of, statuses and count_rows read them back on a raw Connection, so stored values
 * are checked without the functions under test. BEFORE triggers that RAISE(ABORT) on one row force
 * a failure partway through, and the test then checks which writes survived. Statement tracing and
 * a VFS without shared memory show that status moves lower the flush level only under write-ahead
 * logging.
 */
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.h"
#include "db/uploads.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "support/time.h"

namespace arv {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// RFC 3339 UTC with 0, 3, 6 or 9 fraction digits and the +00:00 offset.
bool is_stamp(const std::string& text) {
  // The fraction must have exactly 3, 6 or 9 digits if present, and a trailing Z is not accepted,
  // so only the +00:00 form matches.
  static const std::regex stamp(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  // regex_match requires the whole string to match, not a substring.
  return std::regex_match(text, stamp);
}

// The first row of `sql` read behind the program's back, every column as text: "NULL" for NULL,
// integers in decimal, "real:" and "blob:" marking the other types.
std::vector<std::string> row_of(db::Connection& conn, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  std::vector<std::string> out;
  // On a failed prepare the failure is recorded and an empty vector comes back, so the caller's
  // own checks fail as well.
  if (sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(conn.handle()) << " in " << sql;
    return out;
  }
  // Only the first row is stepped; a query with no rows yields an empty vector.
  if (sqlite3_step(raw) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_NULL:
          out.push_back("NULL");
          break;
        case SQLITE_INTEGER:
          out.push_back(std::to_string(sqlite3_column_int64(raw, i)));
          break;
        case SQLITE_FLOAT:
          // std::to_string prints six decimals, so 1.5 reads as "real:1.500000".
          out.push_back("real:" + std::to_string(sqlite3_column_double(raw, i)));
          break;
        case SQLITE_BLOB:
          // The blob's bytes are not shown, only its type.
          out.push_back("blob:");
          break;
        default:
          // The remaining type is text, copied as it is stored.
          out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)));
      }
    }
  }
  // The statement is finalized whether or not a row came back.
  sqlite3_finalize(raw);
  return out;
}

std::map<std::string, std::string> statuses(db::Connection& conn, const std::string& table) {
  // Keyed by id, so the result ignores row order; the loop ends on the last row, on a failed
  // prepare, or on a step error, because value_or(false) treats an error as the end.
  auto stmt = conn.prepare("SELECT id, status FROM " + table);
  std::map<std::string, std::string> out;
  while (stmt && stmt->step().value_or(false)) out[stmt->text(0).value()] = stmt->text(1).value();
  return out;
}

std::int64_t count_rows(db::Connection& conn, const std::string& table) {
  // COUNT(*) always returns one integer row; at(0) throws if row_of returned nothing after a
  // failed prepare.
  return std::stoll(row_of(conn, "SELECT COUNT(*) FROM " + table).at(0));
}

// Keeps the order the list function returned, which ElementsAre then checks.
std::vector<std::string> ids_of(const std::vector<db::UploadFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.id);
  return out;
}

// Rows are written by hand with old time stamps, so that a change of `updated_at` shows.
class UploadTables : public ::testing::Test {
 protected:
  // error and server are inserted as SQL fragments: pass a quoted literal such as "'srv-9'" or the
  // bare word NULL. created_at is always 't0'.
  void session(const std::string& id, const std::string& status, std::int64_t files = 0,
               std::int64_t bytes = 0, const std::string& error = "NULL",
               const std::string& server = "NULL", const std::string& updated = "t0") {
    exec(fmt::format(
        "INSERT INTO upload_sessions (id, job_id, job_name, org_id, server_session_id, status, "
        "total_files, total_bytes, error_message, created_at, updated_at) VALUES "
        "('{}', 'job-1', 'Spring shoot', 'org-1', {}, '{}', {}, {}, {}, 't0', '{}')",
        id, server, status, files, bytes, error, updated));
  }

  // asset is a SQL fragment too. When it is given, upload_url and url_expires_at get fixed values;
  // otherwise all three stay NULL. local_path and filename are derived from the id, as in
  // /photos/a.jpg.
  void file(const std::string& id, const std::string& session_id, std::int64_t seq,
            const std::string& status, std::int64_t size = 10, const std::string& asset = "NULL",
            std::int64_t attempts = 0, const std::string& error = "NULL") {
    exec(fmt::format(
        "INSERT INTO upload_files (id, session_id, seq, local_path, filename, size_bytes, status, "
        "asset_id, upload_url, url_expires_at, attempts, error_message) VALUES "
        "('{0}', '{1}', {2}, '/photos/{0}.jpg', '{0}.jpg', {3}, '{4}', {5}, {6}, {7}, {8}, {9})",
        id, session_id, seq, size, status, asset,
        asset == "NULL" ? "NULL" : "'https://store.example/put'",
        asset == "NULL" ? "NULL" : "'2030-01-02T03:04:05+00:00'", attempts, error));
  }

  // ASSERT_TRUE inside a helper returns only from the helper; the test goes on after a failed
  // statement.
  void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql)) << sql; }

  // Columns by index: 0 status, 1 error_message, 2 server_session_id, 3 total_files, 4
  // total_bytes, 5 updated_at.
  std::vector<std::string> session_row(const std::string& id) {
    return row_of(conn,
                  "SELECT status, error_message, server_session_id, total_files, total_bytes, "
                  "updated_at FROM upload_sessions WHERE id = '" +
                      id + "'");
  }

  // Columns by index: 0 session_id, 1 status, 2 attempts, 3 error_message, 4 asset_id, 5
  // upload_url, 6 url_expires_at.
  std::vector<std::string> file_row(const std::string& id) {
    return row_of(conn,
                  "SELECT session_id, status, attempts, error_message, asset_id, upload_url, "
                  "url_expires_at FROM upload_files WHERE id = '" +
                      id + "'");
  }

  // Reads through list_live_files, so a completed file is never found; when the id is absent a
  // failure is recorded and a default UploadFile is returned.
  db::UploadFile read_file(const std::string& session_id, const std::string& id) {
    auto live = db::list_live_files(session_id);
    EXPECT_TRUE(live) << live.error();
    for (auto& f : live->files)
      if (f.id == id) return f;
    ADD_FAILURE() << "no live file " << id;
    return {};
  }

  test::TestDatabase database;
  // Members are initialized in declaration order, so the database exists before raw() is called on
  // it.
  db::Connection conn = database.raw();
};

// ---- Access rule ----

// Every operation, with arguments that would succeed on a healthy database; each answers its
// failure text, or "" when it succeeded.
std::vector<std::pair<std::string, std::function<std::string()>>> every_operation() {
  // Turns any result into "" on success or its error text otherwise.
  auto text = [](const auto& result) { return result ? std::string() : result.error(); };
  db::UploadFile f;
  f.id = "f";
  const auto when = std::chrono::system_clock::now();
  std::vector<db::NewUploadFile> files{{"/p/a.jpg", "a.jpg", 1}};
  std::vector<db::FileCredential> creds{{"f", "asset", "https://u", when}};
  // The lambdas capture by copy, so f, files and creds outlive this function inside them. The list
  // covers 25 operations.
  return {
      {"get_upload_session", [=] { return text(db::get_upload_session("s")); }},
      {"upload_session_counts", [=] { return text(db::upload_session_counts("s")); }},
      {"get_session_with_counts", [=] { return text(db::get_session_with_counts("s")); }},
      {"list_live_files", [=] { return text(db::list_live_files("s")); }},
      {"list_open_files", [=] { return text(db::list_open_files("s")); }},
      {"list_failed_files", [=] { return text(db::list_failed_files("s")); }},
      {"list_recoverable_uploads", [=] { return text(db::list_recoverable_uploads()); }},
      {"set_server_session_id", [=] { return text(db::set_server_session_id("s", "srv")); }},
      {"mark_session_uploading", [=] { return text(db::mark_session_uploading("s")); }},
      {"mark_session_cancelled", [=] { return text(db::mark_session_cancelled("s")); }},
      {"set_file_credential", [=] { return text(db::set_file_credential("f", "a", "u", when)); }},
      {"clear_file_credential", [=] { return text(db::clear_file_credential("f")); }},
      {"set_file_completed", [=] { return text(db::set_file_completed(f)); }},
      {"set_file_failed", [=] { return text(db::set_file_failed(f, "why")); }},
      {"set_file_uploading", [=] { return text(db::set_file_uploading(f, 1)); }},
      {"set_file_pending", [=] { return text(db::set_file_pending(f, 1)); }},
      {"set_file_uploaded", [=] { return text(db::set_file_uploaded(f, 1)); }},
      {"set_files_completed", [=] { return text(db::set_files_completed(std::span(&f, 1))); }},
      {"create_upload_session",
       [=] { return text(db::create_upload_session("n", "j", "J", "o", files)); }},
      {"store_credentials",
       [=] { return text(db::store_credentials("s", std::nullopt, "srv", creds)); }},
      {"finalize_upload_session",
       [=] { return text(db::finalize_upload_session("s", "paused", std::nullopt)); }},
      {"set_session_outcome",
       [=] { return text(db::set_session_outcome("s", "paused", std::nullopt)); }},
      {"reset_failed_files", [=] { return text(db::reset_failed_files("s")); }},
      {"supersede_upload_session", [=] { return text(db::supersede_upload_session("s", "n")); }},
      {"reconcile_orphan_uploads", [=] { return text(db::reconcile_orphan_uploads("s")); }},
  };
}

// Three states of the connection: before init every operation answers "Database not initialized";
// with a TestDatabase every operation succeeds; after a body throws inside with_connection the
// lock stays poisoned and every operation answers the same fixed text.
TEST(UploadAccessRule, EveryOperationAnswersTheConnectionsState) {
  db::testing::reset_database();
  for (auto& [name, op] : every_operation()) EXPECT_EQ(op(), "Database not initialized") << name;

  test::TestDatabase database;
  for (auto& [name, op] : every_operation()) EXPECT_EQ(op(), "") << name;

  // The exception propagates out of with_connection rather than being turned into a failure
  // result.
  EXPECT_THROW(db::with_connection([](db::Connection&) -> Status {
                 throw std::runtime_error("fault while holding the connection");
               }),
               std::runtime_error);
  for (auto& [name, op] : every_operation())
    EXPECT_EQ(op(), "DB lock poisoned: poisoned lock: another task failed inside") << name;
}

// ---- Reads ----

TEST_F(UploadTables, SessionRowReadsIntoItsRecord) {
  session("S", "partial", 3, 30, "'UPLOAD_INTERRUPTED:network'", "'srv-9'");
  auto read = db::get_upload_session("S");
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  // Field order: id, job_id, job_name, org_id, server_session_id, status, total_files,
  // total_bytes, error_message, created_at, updated_at.
  db::UploadSession expected{"S",     "job-1", "Spring shoot",
                             "org-1", "srv-9", "partial",
                             3,       30,      "UPLOAD_INTERRUPTED:network",
                             "t0",    "t0"};
  EXPECT_EQ(**read, expected);

  // Sessions stored before organisations were recorded read with an empty one.
  exec(
      "INSERT INTO upload_sessions (id, job_id, job_name, status, total_files, total_bytes, "
      "created_at, updated_at) VALUES ('old', 'j', 'J', 'paused', 0, 0, 'c', 'u')");
  auto old = db::get_upload_session("old").value();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->org_id, "");
  EXPECT_FALSE(old->server_session_id);
  EXPECT_FALSE(old->error_message);

  // An unknown id is a success holding nullopt, not a failure.
  EXPECT_EQ(db::get_upload_session("unknown").value(), std::nullopt);
}

TEST_F(UploadTables, CountsAndFileListsFollowTheStatusSets) {
  session("S", "paused", 6, 321);
  // Inserted out of order: every list comes back by seq.
  file("done", "S", 4, "completed", 100);
  file("fail", "S", 0, "failed", 1, "NULL", 3, "'HTTP 500'");
  file("send", "S", 2, "uploading", 20);
  file("wait", "S", 1, "pending", 200);
  file("sent", "S", 5, "uploaded", 0);
  file("done2", "S", 3, "completed", 0);
  file("other", "T", 0, "failed", 5);

  // The fields, as this example shows, are total, completed, failed, pending and completed bytes.
  // S has 6 files: 2 completed, 1 failed, and 3 pending because uploading and uploaded count as
  // pending; completed bytes are 100 + 0 = 100. T is counted from its file alone, with no session
  // row.
  EXPECT_EQ(db::upload_session_counts("S").value(), (db::UploadCounts{6, 2, 1, 3, 100}));
  EXPECT_EQ(db::upload_session_counts("T").value(), (db::UploadCounts{1, 0, 1, 0, 0}));
  EXPECT_EQ(db::upload_session_counts("none").value(), (db::UploadCounts{0, 0, 0, 0, 0}));

  auto live = db::list_live_files("S").value();
  ASSERT_TRUE(live.session);
  // Live means everything except completed, ordered by seq 0, 1, 2, 5.
  EXPECT_THAT(ids_of(live.files), ElementsAre("fail", "wait", "send", "sent"));

  auto open = db::list_open_files("S").value();
  ASSERT_TRUE(open.session);
  EXPECT_EQ(open.counts.total, 6);
  // Open excludes failed files as well, while counts.total still covers all 6.
  EXPECT_THAT(ids_of(open.files), ElementsAre("wait", "send", "sent"));

  auto failed = db::list_failed_files("S").value();
  ASSERT_EQ(failed.size(), 1u);
  // Field order: id, session_id, seq, local_path, filename, size_bytes, status, asset_id,
  // upload_url, url_expires_at, attempts, error_message.
  db::UploadFile expected{"fail", "S", 0, "/photos/fail.jpg", "fail.jpg", 1, "failed", {},
                          {},     {},  3, "HTTP 500"};
  EXPECT_EQ(failed[0], expected);

  auto both = db::get_session_with_counts("S").value();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->session.id, "S");
  EXPECT_EQ(both->counts, (db::UploadCounts{6, 2, 1, 3, 100}));

  // A session without a row: no failure, nothing found. The files of an unknown session are
  // still listed: they are read whether or not the row exists.
  auto orphan = db::list_live_files("T").value();
  EXPECT_FALSE(orphan.session);
  EXPECT_THAT(ids_of(orphan.files), ElementsAre("other"));
  auto unknown = db::list_open_files("none").value();
  EXPECT_FALSE(unknown.session);
  EXPECT_EQ(unknown.counts, db::UploadCounts{});
  EXPECT_TRUE(unknown.files.empty());
  EXPECT_TRUE(db::list_failed_files("none").value().empty());
  EXPECT_EQ(db::get_session_with_counts("none").value(), std::nullopt);
}

TEST_F(UploadTables, MissingRowIsAnsweredWithoutCountingItsFiles) {
  exec("DROP TABLE upload_files");
  // With upload_files gone, get_session_with_counts still succeeds for an unknown id, so the
  // session is looked up before any count is read; upload_session_counts reads the files directly
  // and fails.
  EXPECT_EQ(db::get_session_with_counts("none").value(), std::nullopt);
  EXPECT_EQ(db::upload_session_counts("none").error(), "no such table: upload_files");
}

TEST_F(UploadTables, CredentialColumnsReadBack) {
  session("S", "uploading");
  file("f", "S", 0, "pending", 10, "'asset-1'");
  auto f = read_file("S", "f");
  EXPECT_EQ(f.asset_id, "asset-1");
  EXPECT_EQ(f.upload_url, "https://store.example/put");
  ASSERT_TRUE(f.url_expires_at);
  // The stored text parses back to the same instant.
  EXPECT_EQ(rfc3339_utc(*f.url_expires_at), "2030-01-02T03:04:05+00:00");

  // An expiry that is not a date-time reads as none; the row itself still reads.
  exec("UPDATE upload_files SET url_expires_at = 'next tuesday'");
  f = read_file("S", "f");
  EXPECT_EQ(f.asset_id, "asset-1");
  EXPECT_FALSE(f.url_expires_at);
}

TEST_F(UploadTables, ValueOfTheWrongTypeFailsTheWholeRead) {
  session("S", "paused");
  // Each change puts a value of the wrong storage class into row b. Under SQLite's type affinity,
  // 'large' and 1.5 cannot become integers and are kept as text and real. The index in each
  // message is the field's position in the record.
  struct Case {
    const char* change;
    const char* error_part;
  } cases[] = {
      {"UPDATE upload_files SET size_bytes = 'large' WHERE id = 'b'",
       "Invalid column type Text at index: 5, name: size_bytes"},
      {"UPDATE upload_files SET attempts = 1.5 WHERE id = 'b'",
       "Invalid column type Real at index: 10, name: attempts"},
      {"UPDATE upload_files SET asset_id = X'00' WHERE id = 'b'",
       "Invalid column type Blob at index: 7, name: asset_id"},
      // NOT NULL cannot hold a NULL: the table is rebuilt without its constraints first.
      {"CREATE TABLE loose AS SELECT * FROM upload_files; DROP TABLE upload_files; "
       "ALTER TABLE loose RENAME TO upload_files; "
       "UPDATE upload_files SET seq = NULL WHERE id = 'b'",
       "Invalid column type Null at index: 2, name: seq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Rows are rebuilt for every case. The rebuild case comes last, so the constraint-free table
    // it leaves is seen by no other case.
    exec("DELETE FROM upload_files");
    file("a", "S", 0, "pending");
    file("b", "S", 1, "pending");
    exec(c.change);
    // One broken row fails the list; the good row is not answered alone.
    EXPECT_THAT(db::list_live_files("S").error(), HasSubstr(c.error_part));
    EXPECT_THAT(db::list_open_files("S").error(), HasSubstr(c.error_part));
  }

  // One bad session row fails both the single read and the whole recoverable list with the same
  // text.
  exec("UPDATE upload_sessions SET total_bytes = 'lots'");
  EXPECT_EQ(db::get_upload_session("S").error(),
            "Invalid column type Text at index: 6, name: total_bytes");
  EXPECT_EQ(db::list_recoverable_uploads().error(),
            "Invalid column type Text at index: 6, name: total_bytes");
}

TEST_F(UploadTables, RecoverableSessionsStillHaveWorkAndComeNewestFirst) {
  // Only sessions with open or failed files and status partial, paused, interrupted or failed come
  // back: closed-done has nothing left and no-files has no files. The rest come newest updated_at
  // first: 01-04, 01-03, 01-02, 01-01.
  session("closed-done", "closed", 1, 10, "NULL", "NULL", "2024-01-05");
  file("c1", "closed-done", 0, "completed");
  session("partial-one-failed", "partial", 2, 20, "NULL", "NULL", "2024-01-02");
  file("p1", "partial-one-failed", 0, "completed");
  file("p2", "partial-one-failed", 1, "failed");
  session("paused-open", "paused", 1, 10, "NULL", "NULL", "2024-01-04");
  file("q1", "paused-open", 0, "uploaded");
  session("interrupted", "interrupted", 1, 10, "NULL", "NULL", "2024-01-03");
  file("i1", "interrupted", 0, "pending");
  session("failed", "failed", 1, 10, "NULL", "NULL", "2024-01-01");
  file("x1", "failed", 0, "failed");
  // Open files, but a status that is not taken up again.
  for (const char* status : {"uploading", "completed", "cancelled", "superseded"}) {
    session(status, status, 1, 10, "NULL", "NULL", "2024-02-01");
    file(std::string(status) + "-f", status, 0, "pending");
  }
  session("no-files", "paused", 0, 0, "NULL", "NULL", "2024-03-01");

  auto list = db::list_recoverable_uploads();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.session.id);
  EXPECT_THAT(ids, ElementsAre("paused-open", "interrupted", "partial-one-failed", "failed"));
  // partial-one-failed: 2 files, 1 completed, 1 failed, 0 pending, and 10 completed bytes from the
  // default size.
  EXPECT_EQ((*list)[2].counts, (db::UploadCounts{2, 1, 1, 0, 10}));
  EXPECT_EQ((*list)[0].counts.pending, 1);
}

// ---- Single-statement writes ----

TEST_F(UploadTables, SessionWritesStampTheirChange) {
  // Each session write sets updated_at to a fresh RFC 3339 stamp. set_server_session_id keeps
  // status and error; mark_session_uploading clears the error.
  session("S", "interrupted", 1, 10, "'UPLOAD_INTERRUPTED:network'");

  ASSERT_TRUE(db::set_server_session_id("S", "srv-1"));
  auto row = session_row("S");
  EXPECT_EQ(row[0], "interrupted");
  EXPECT_EQ(row[1], "UPLOAD_INTERRUPTED:network");
  EXPECT_EQ(row[2], "srv-1");
  EXPECT_TRUE(is_stamp(row[5])) << row[5];

  // The stamp is put back to 't0' so the next check sees a change made by the next call only.
  exec("UPDATE upload_sessions SET updated_at = 't0'");
  ASSERT_TRUE(db::mark_session_uploading("S"));
  row = session_row("S");
  EXPECT_EQ(row[0], "uploading");
  EXPECT_EQ(row[1], "NULL");
  EXPECT_TRUE(is_stamp(row[5])) << row[5];

  exec("UPDATE upload_sessions SET error_message = 'x'");
  // Cancelling clears the error but keeps the server id and the totals.
  ASSERT_TRUE(db::mark_session_cancelled("S"));
  row = session_row("S");
  EXPECT_EQ(row[0], "cancelled");
  EXPECT_EQ(row[1], "NULL");
  EXPECT_EQ(row[2], "srv-1");
  EXPECT_EQ(row[3], "1");

  // An unknown id changes nothing and is no failure.
  EXPECT_TRUE(db::mark_session_uploading("unknown"));
  EXPECT_EQ(count_rows(conn, "upload_sessions"), 1);
}

TEST_F(UploadTables, FileCredentialIsStoredAndForgotten) {
  session("S", "uploading");
  file("up", "S", 0, "uploading");
  file("sent", "S", 1, "uploaded", 10, "'old-asset'");

  // A fraction of .5 is stored with three digits as .500 and reads back as the same instant.
  const auto expiry = parse_rfc3339("2031-05-06T07:08:09.5+00:00").value();
  ASSERT_TRUE(db::set_file_credential("up", "asset-9", "https://store.example/a9", expiry));
  EXPECT_THAT(file_row("up"),
              ElementsAre("S", "uploading", "0", "NULL", "asset-9", "https://store.example/a9",
                          "2031-05-06T07:08:09.500+00:00"));
  EXPECT_EQ(read_file("S", "up").url_expires_at, expiry);

  // Clearing leaves an "uploading" file uploading and sends an "uploaded" one back in line.
  ASSERT_TRUE(db::clear_file_credential("up"));
  ASSERT_TRUE(db::clear_file_credential("sent"));
  EXPECT_THAT(file_row("up"), ElementsAre("S", "uploading", "0", "NULL", "NULL", "NULL", "NULL"));
  EXPECT_THAT(file_row("sent"), ElementsAre("S", "pending", "0", "NULL", "NULL", "NULL", "NULL"));
}

TEST_F(UploadTables, FileStatusMovesKeepCredentialsAndOnlyFailureKeepsAReason) {
  session("S", "uploading");
  file("f", "S", 0, "pending", 10, "'asset-1'", 0, "'earlier'");
  auto f = read_file("S", "f");
  // uploading, uploaded and pending store the attempt count given to the call.
  f.attempts = 4;  // the caller's count, stored by "completed" and "failed"

  struct Case {
    const char* name;
    std::function<Status()> move;
    std::vector<std::string> status_attempts_error;
  } cases[] = {
      {"uploading", [&] { return db::set_file_uploading(f, 2); }, {"uploading", "2", "NULL"}},
      {"failed",
       [&] { return db::set_file_failed(f, "network: reset"); },
       {"failed", "4", "network: reset"}},
      {"uploaded", [&] { return db::set_file_uploaded(f, 3); }, {"uploaded", "3", "NULL"}},
      {"failed again",
       [&] { return db::set_file_failed(f, "HTTP 503"); },
       {"failed", "4", "HTTP 503"}},
      {"pending", [&] { return db::set_file_pending(f, 1); }, {"pending", "1", "NULL"}},
      {"completed", [&] { return db::set_file_completed(f); }, {"completed", "4", "NULL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.move());
    auto row = file_row("f");
    EXPECT_EQ(std::vector<std::string>(row.begin() + 1, row.begin() + 4), c.status_attempts_error);
    EXPECT_EQ(row[4], "asset-1");
    EXPECT_EQ(row[5], "https://store.example/put");
  }
}

TEST_F(UploadTables, MarkingAListCompletedStopsAtTheFirstFailure) {
  session("S", "closed");
  // Files are marked one at a time with no surrounding transaction: f1 and f2 stay completed after
  // f3 is refused, and f4 and f5 are not reached. An empty list succeeds without writing.
  for (int i = 1; i <= 5; ++i) file("f" + std::to_string(i), "S", i, "uploaded");
  std::vector<db::UploadFile> files;
  for (int i = 1; i <= 5; ++i) files.push_back(read_file("S", "f" + std::to_string(i)));

  exec(
      "CREATE TRIGGER refuse_f3 BEFORE UPDATE ON upload_files WHEN OLD.id = 'f3' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  EXPECT_EQ(db::set_files_completed(files).error(), "disk I/O error");
  EXPECT_EQ(statuses(conn, "upload_files"),
            (std::map<std::string, std::string>{{"f1", "completed"},
                                                {"f2", "completed"},
                                                {"f3", "uploaded"},
                                                {"f4", "uploaded"},
                                                {"f5", "uploaded"}}));
  EXPECT_TRUE(db::set_files_completed({}));
}

// The process connection's flush level, read or set under the data-access rule.
std::int64_t flush_level() {
  // Answers -1 when the level cannot be read, after recording the failure.
  auto level = db::with_connection([](db::Connection& c) { return c.synchronous_level(); });
  EXPECT_TRUE(level) << level.error();
  return level.value_or(-1);
}

TEST_F(UploadTables, AStatusMoveCommitsUnflushedAndTheConnectionKeepsItsOwnLevel) {
  session("S", "uploading");
  file("f1", "S", 0, "pending");
  file("f2", "S", 1, "pending");
  // Whatever the connection's level, it is the one left after each move.
  ASSERT_TRUE(db::with_connection([](db::Connection& c) { return c.set_synchronous(2); }));
  ASSERT_TRUE(db::set_file_uploading(read_file("S", "f1"), 2));
  EXPECT_THAT(file_row("f1"), ElementsAre("S", "uploading", "2", "NULL", "NULL", "NULL", "NULL"));
  EXPECT_EQ(flush_level(), 2);

  ASSERT_TRUE(db::with_connection([](db::Connection& c) { return c.set_synchronous(3); }));
  // read_file gives attempts 2 from the previous move, and set_file_failed stores the record's
  // count, so the row keeps 2.
  ASSERT_TRUE(db::set_file_failed(read_file("S", "f1"), "HTTP 503"));
  EXPECT_THAT(file_row("f1"), ElementsAre("S", "failed", "2", "HTTP 503", "NULL", "NULL", "NULL"));
  EXPECT_EQ(flush_level(), 3);

  // A move the database refuses answers its text and leaves the level as it was.
  exec(
      "CREATE TRIGGER refuse_f2 BEFORE UPDATE ON upload_files WHEN OLD.id = 'f2' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  const auto refused = db::set_file_uploading(read_file("S", "f2"), 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk I/O error");
  EXPECT_EQ(flush_level(), 3);
  EXPECT_EQ(statuses(conn, "upload_files"),
            (std::map<std::string, std::string>{{"f1", "failed"}, {"f2", "pending"}}));
}

TEST(Unflushed, CommitsRunAtNormalAndTheLevelComesBackWhateverTheBodyDoes) {
  test::TempDir dir;
  auto opened = db::Connection::open((dir.path() / "t.db").string(),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
  ASSERT_TRUE(opened) << opened.error();
  db::Connection& c = *opened;
  // On the default VFS the write-ahead log is accepted, which unflushed relies on.
  ASSERT_EQ(c.use_write_ahead_log(), true);
  ASSERT_TRUE(c.write_ahead_log());
  ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)"));
  auto level = [&] { return c.synchronous_level().value_or(-1); };
  ASSERT_EQ(level(), 2);  // SQLite's default, which the program never changes

  // The body returns the level it sees, showing what unflushed set while it ran.
  auto inside = db::unflushed(c, [&]() -> Result<std::int64_t> {
    if (auto inserted = c.execute("INSERT INTO t VALUES (1)"); !inserted)
      return fail(inserted.error());
    return c.synchronous_level();
  });
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, db::kSynchronousNormal);
  EXPECT_EQ(level(), 2);

  // A failing body: its failure is answered and the level is back.
  auto failed = db::unflushed(c, []() -> Status { return fail("refused"); });
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(level(), 2);

  // A throwing body: the level is back as well.
  EXPECT_THROW((void)db::unflushed(c, []() -> Status { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_EQ(level(), 2);

  // Inside a transaction SQLite refuses the change: the body is not run.
  bool ran = false;
  // SQLite will not change the synchronous level inside an open transaction, so unflushed fails
  // before calling its body.
  auto refused = db::transaction(c, [&]() -> Status {
    return db::unflushed(c, [&]() -> Status {
      ran = true;
      return ok();
    });
  });
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("inside a transaction"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(level(), 2);
}

// The statements the process's connection prepares while `action` runs, traced on the
// connection itself.
std::vector<std::string> statements_during(const std::function<void()>& action) {
  std::vector<std::string> seen;
  // The lambda captures nothing, so it converts to the plain function pointer sqlite3_trace_v2
  // needs; the vector comes in through ctx.
  auto trace = [](unsigned, void* ctx, void* p, void*) -> int {
    static_cast<std::vector<std::string>*>(ctx)->push_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
    return 0;
  };
  auto set_trace = [&](bool on) {
    // The connection is reached only through with_connection, so tracing is switched there.
    // Turning it off before returning keeps the callback from writing into seen after it is gone.
    EXPECT_TRUE(db::with_connection([&](db::Connection& c) -> Status {
      if (on)
        sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, trace, &seen);
      else
        sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
      return ok();
    }));
  };
  set_trace(true);
  action();
  set_trace(false);
  return seen;
}

// SQLite's VFS without locking has no shared memory, as some network file systems: the
// write-ahead journal is refused there and the file keeps its rollback journal, where an
// unflushed commit cut by a power loss can corrupt the file. Status moves then flush.
TEST(RollbackJournal, WhereTheWriteAheadLogIsRefusedStatusMovesKeepTheFullFlush) {
  // The capture spans both passes, so the single warning counted at the end must come from the
  // unix-none pass.
  test::LogCapture logs;
  for (bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory);
    test::TempDir dir;
    std::string path = (dir.path() / "arvelune.db").string();
    // The URI form selects SQLite's unix-none VFS for this pass.
    if (!shared_memory) path = "file:" + path + "?vfs=unix-none";
    db::testing::reset_database();
    ASSERT_TRUE(db::init_database(path));

    auto mode = db::with_connection([](db::Connection& c) -> Result<std::string> {
      auto stmt = c.prepare("PRAGMA journal_mode");
      if (!stmt) return fail(stmt.error());
      if (auto row = stmt->single_row(); !row) return fail(row.error());
      return stmt->text(0);
    });
    ASSERT_TRUE(mode) << mode.error();
    EXPECT_EQ(*mode, shared_memory ? "wal" : "delete");

    const std::vector<db::NewUploadFile> files{{"/p/a.jpg", "a.jpg", 1}};
    ASSERT_TRUE(db::create_upload_session("S", "job-1", "Shoot", "org-1", files));
    auto live = db::list_live_files("S");
    ASSERT_TRUE(live && live->files.size() == 1u);
    const auto seen =
        statements_during([&] { EXPECT_TRUE(db::set_file_uploading(live->files[0], 1)); });
    // A statement containing "synchronous=1" (NORMAL) shows the move lowered the level; it must
    // appear with shared memory and not without.
    const bool lowered = std::any_of(seen.begin(), seen.end(), [](const std::string& sql) {
      return sql.find("synchronous=1") != std::string::npos;
    });
    EXPECT_EQ(lowered, shared_memory) << testing::PrintToString(seen);
    auto after = db::list_live_files("S");
    ASSERT_TRUE(after && after->files.size() == 1u);
    EXPECT_EQ(after->files[0].status, "uploading");
    EXPECT_EQ(logs.records().size(), shared_memory ? 0u : 1u);
  }
  db::testing::reset_database();
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
  EXPECT_THAT(logs.records()[0].message, HasSubstr("rollback journal"));
}

// ---- Transactions ----

TEST_F(UploadTables, NewSessionIsStoredWithItsFilesInListOrder) {
  std::vector<db::NewUploadFile> files{
      {"/shoot/b.jpg", "b.jpg", 300}, {"/shoot/a.jpg", "a.jpg", 20}, {"/shoot/c.png", "c.png", 1}};
  ASSERT_TRUE(db::create_upload_session("S", "job-7", "Graduation", "org-2", files));

  auto s = db::get_upload_session("S").value();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "uploading");
  EXPECT_EQ(s->job_id, "job-7");
  EXPECT_EQ(s->job_name, "Graduation");
  EXPECT_EQ(s->org_id, "org-2");
  EXPECT_EQ(s->total_files, 3);
  // 300 + 20 + 1 = 321 bytes.
  EXPECT_EQ(s->total_bytes, 321);
  EXPECT_FALSE(s->server_session_id);
  EXPECT_FALSE(s->error_message);
  EXPECT_TRUE(is_stamp(s->created_at)) << s->created_at;
  EXPECT_EQ(s->created_at, s->updated_at);

  auto stored = db::list_live_files("S").value().files;
  ASSERT_EQ(stored.size(), 3u);
  std::set<std::string> ids;
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& f = stored[i];
    // seq follows list position 0, 1, 2; each file starts pending with no attempts, credential or
    // error.
    EXPECT_EQ(f.seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(f.local_path, files[i].local_path);
    EXPECT_EQ(f.filename, files[i].filename);
    EXPECT_EQ(f.size_bytes, static_cast<std::int64_t>(files[i].size_bytes));
    EXPECT_EQ(f.status, "pending");
    EXPECT_EQ(f.attempts, 0);
    EXPECT_FALSE(f.asset_id || f.upload_url || f.url_expires_at || f.error_message);
    // Ids have the random version-4 UUID form, and the set below checks all three differ.
    EXPECT_TRUE(std::regex_match(f.id, uuid)) << f.id;
    ids.insert(f.id);
  }
  EXPECT_EQ(ids.size(), 3u);

  // The same id again is refused by the table, and nothing more is written.
  EXPECT_THAT(db::create_upload_session("S", "j", "J", "o", files).error(),
              HasSubstr("UNIQUE constraint failed: upload_sessions.id"));
  // The refused second call leaves no extra file rows.
  EXPECT_EQ(count_rows(conn, "upload_files"), 3);
}

TEST_F(UploadTables, NewSessionIsAllOrNothing) {
  std::vector<db::NewUploadFile> files{
      {"/p/1.jpg", "1.jpg", 1}, {"/p/2.jpg", "2.jpg", 2}, {"/p/3.jpg", "3.jpg", 3}};
  // The trigger refuses the second file, after the session row and the first file are written;
  // neither remains.
  exec(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON upload_files WHEN NEW.seq = 1 "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_EQ(db::create_upload_session("S", "j", "J", "o", files).error(),
            "database or disk is full");
  EXPECT_EQ(count_rows(conn, "upload_sessions"), 0);
  EXPECT_EQ(count_rows(conn, "upload_files"), 0);
  exec("DROP TRIGGER refuse_second");

  // A size the table cannot hold is refused, not wrapped into a negative number.
  std::vector<db::NewUploadFile> huge{{"/p/1.jpg", "1.jpg", 1},
                                      {"/p/h.jpg", "h.jpg", std::uint64_t{1} << 63}};
  EXPECT_EQ(db::create_upload_session("S", "j", "J", "o", huge).error(),
            "file size 9223372036854775808 is too large to store");
  // Each size fits, but the first two already sum to 2^63 + 1, beyond 64-bit signed, so the total
  // is refused before anything is stored.
  std::vector<db::NewUploadFile> sum{{"/p/1.jpg", "1.jpg", (std::uint64_t{1} << 62) + 1},
                                     {"/p/2.jpg", "2.jpg", std::uint64_t{1} << 62},
                                     {"/p/3.jpg", "3.jpg", std::uint64_t{1} << 62}};
  EXPECT_EQ(db::create_upload_session("S", "j", "J", "o", sum).error(),
            "total size of the files is too large to store");
  EXPECT_EQ(count_rows(conn, "upload_sessions"), 0);

  // The database works on after every refusal.
  EXPECT_TRUE(db::create_upload_session("S", "j", "J", "o", files));
  EXPECT_EQ(count_rows(conn, "upload_files"), 3);
}

TEST_F(UploadTables, CredentialsReplyIsStoredInOneTransaction) {
  // Parsed from Z, the expiry is stored with the +00:00 offset.
  const auto expiry = parse_rfc3339("2030-01-01T00:00:00Z").value();
  session("S", "uploading");
  file("a", "S", 0, "pending");
  file("b", "S", 1, "uploading");
  std::vector<db::FileCredential> creds{{"a", "asset-a", "https://u/a", expiry},
                                        {"b", "asset-b", "https://u/b", expiry}};

  // The first reply names the server session.
  ASSERT_TRUE(db::store_credentials("S", std::nullopt, "srv-1", creds));
  auto row = session_row("S");
  EXPECT_EQ(row[2], "srv-1");
  EXPECT_TRUE(is_stamp(row[5]));
  EXPECT_THAT(file_row("a"), ElementsAre("S", "pending", "0", "NULL", "asset-a", "https://u/a",
                                         "2030-01-01T00:00:00+00:00"));
  EXPECT_EQ(file_row("b")[1], "uploading");

  // With the id known, the session row is left exactly as it was.
  exec("UPDATE upload_sessions SET updated_at = 't1'");
  creds[0].asset_id = "asset-a2";
  // When the second argument holds an id, the session row is not written at all, even with a
  // different id in the reply; the files are still updated.
  ASSERT_TRUE(db::store_credentials("S", std::string("srv-1"), "srv-other", creds));
  row = session_row("S");
  EXPECT_EQ(row[2], "srv-1");
  EXPECT_EQ(row[5], "t1");
  EXPECT_EQ(file_row("a")[4], "asset-a2");

  // A failure on the second file undoes the server id and the first file's credential.
  exec("UPDATE upload_sessions SET server_session_id = NULL");
  exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE ON upload_files WHEN OLD.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  creds[0].asset_id = "asset-a3";
  // Refused at file b: the server id and a's new asset are both rolled back.
  EXPECT_EQ(db::store_credentials("S", std::nullopt, "srv-2", creds).error(), "disk I/O error");
  EXPECT_EQ(session_row("S")[2], "NULL");
  EXPECT_EQ(file_row("a")[4], "asset-a2");
  // The connection is usable again: the transaction did not stay open.
  EXPECT_TRUE(db::set_server_session_id("S", "srv-3"));
}

TEST_F(UploadTables, EndOfAPassSendsUnfinishedTransfersBackInLine) {
  session("S", "uploading", 4, 40);
  file("up", "S", 0, "uploading");
  file("sent", "S", 1, "uploaded");
  file("done", "S", 2, "completed");
  file("bad", "S", 3, "failed", 10, "NULL", 3, "'HTTP 500'");
  session("T", "uploading", 1, 10);
  file("t", "T", 0, "uploading");

  // Only this session's uploading files go back to pending. Uploaded, completed and failed files
  // keep their status, and the failed one keeps its error. Session T is untouched.
  ASSERT_TRUE(
      db::finalize_upload_session("S", "interrupted", std::string("UPLOAD_INTERRUPTED:network")));
  EXPECT_EQ(statuses(conn, "upload_files"),
            (std::map<std::string, std::string>{{"up", "pending"},
                                                {"sent", "uploaded"},
                                                {"done", "completed"},
                                                {"bad", "failed"},
                                                {"t", "uploading"}}));
  auto row = session_row("S");
  EXPECT_EQ(row[0], "interrupted");
  EXPECT_EQ(row[1], "UPLOAD_INTERRUPTED:network");
  EXPECT_TRUE(is_stamp(row[5]));
  EXPECT_EQ(file_row("bad")[3], "HTTP 500");

  // The outcome alone: files untouched.
  ASSERT_TRUE(db::set_session_outcome("T", "paused", std::nullopt));
  EXPECT_EQ(session_row("T")[0], "paused");
  EXPECT_EQ(file_row("t")[1], "uploading");

  // Both steps or neither.
  exec(
      "CREATE TRIGGER refuse_status BEFORE UPDATE ON upload_sessions "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  // up is made uploading again by hand, so the rolled-back reset below shows as it staying
  // uploading.
  exec("UPDATE upload_files SET status = 'uploading' WHERE id = 'up'");
  EXPECT_EQ(db::finalize_upload_session("S", "completed", std::nullopt).error(),
            "database is locked");
  EXPECT_EQ(file_row("up")[1], "uploading");
}

TEST_F(UploadTables, FailedFilesGoBackInLineKeepingTheirAssets) {
  session("S", "partial", 4, 40, "'earlier'");
  file("x", "S", 0, "failed", 10, "'asset-x'", 3, "'HTTP 500'");
  file("y", "S", 1, "failed", 10, "NULL", 9, "'network: reset'");
  file("done", "S", 2, "completed", 10, "'asset-d'", 1);
  file("sent", "S", 3, "uploaded", 10, "'asset-s'", 2);

  // Returns how many files were reset. Failed files become pending with 0 attempts and no error;
  // the asset is kept but URL and expiry are cleared. The session becomes interrupted with its
  // error cleared.
  EXPECT_EQ(db::reset_failed_files("S").value(), 2u);
  EXPECT_THAT(file_row("x"), ElementsAre("S", "pending", "0", "NULL", "asset-x", "NULL", "NULL"));
  EXPECT_THAT(file_row("y"), ElementsAre("S", "pending", "0", "NULL", "NULL", "NULL", "NULL"));
  EXPECT_THAT(file_row("done"),
              ElementsAre("S", "completed", "1", "NULL", "asset-d", "https://store.example/put",
                          "2030-01-02T03:04:05+00:00"));
  EXPECT_EQ(file_row("sent")[1], "uploaded");
  auto row = session_row("S");
  EXPECT_EQ(row[0], "interrupted");
  EXPECT_EQ(row[1], "NULL");
  EXPECT_TRUE(is_stamp(row[5]));

  // Nothing failed: 0, and the session keeps its status and stamp.
  exec("UPDATE upload_sessions SET status = 'paused', updated_at = 't5'");
  // With nothing to reset, the session's status and stamp stay as set by hand.
  EXPECT_EQ(db::reset_failed_files("S").value(), 0u);
  EXPECT_THAT(session_row("S"), ElementsAre("paused", "NULL", "NULL", "4", "40", "t5"));
}

TEST_F(UploadTables, SupersedeMovesTheLiveFilesIntoANewPausedSession) {
  session("old", "closed", 5, 1111, "'UPLOAD_SESSION_CLOSED:SESSION_CLOSED'", "'srv-old'");
  file("c1", "old", 0, "completed", 1, "'asset-c1'", 1);
  file("p1", "old", 1, "pending", 10);
  file("c2", "old", 2, "completed", 100, "'asset-c2'", 1);
  file("u1", "old", 3, "uploaded", 1000 - 0, "'asset-u1'", 2);
  file("f1", "old", 4, "failed", 0, "'asset-f1'", 9, "'HTTP 500'");

  // Moves the 3 files that are not completed: pending, uploaded and failed.
  EXPECT_EQ(db::supersede_upload_session("old", "new").value(), 3u);

  auto fresh = db::get_upload_session("new").value();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "paused");
  EXPECT_EQ(fresh->job_id, "job-1");
  EXPECT_EQ(fresh->job_name, "Spring shoot");
  EXPECT_EQ(fresh->org_id, "org-1");
  EXPECT_FALSE(fresh->server_session_id);
  EXPECT_FALSE(fresh->error_message);
  EXPECT_EQ(fresh->total_files, 3);
  // Total bytes of the moved files: 10 + 1000 + 0 = 1010.
  EXPECT_EQ(fresh->total_bytes, 1010);
  EXPECT_EQ(fresh->created_at, fresh->updated_at);

  // The old session keeps exactly its completed files and its error text.
  auto old_row = session_row("old");
  EXPECT_EQ(old_row[0], "superseded");
  EXPECT_EQ(old_row[1], "UPLOAD_SESSION_CLOSED:SESSION_CLOSED");
  EXPECT_EQ(old_row[2], "srv-old");
  EXPECT_EQ(old_row[3], "2");
  // The old totals shrink to the completed files: 2 files, 1 + 100 = 101 bytes. Its stamp equals
  // the new session's creation stamp.
  EXPECT_EQ(old_row[4], "101");
  EXPECT_EQ(old_row[5], fresh->created_at);
  EXPECT_EQ(db::upload_session_counts("old").value(), (db::UploadCounts{2, 2, 0, 0, 101}));

  auto moved = db::list_live_files("new").value().files;
  EXPECT_THAT(ids_of(moved), ElementsAre("p1", "u1", "f1"));
  for (const auto& f : moved) {
    // Moved files start over: pending, 0 attempts, no credential and no error.
    EXPECT_EQ(f.status, "pending");
    EXPECT_EQ(f.attempts, 0);
    EXPECT_FALSE(f.asset_id || f.upload_url || f.url_expires_at || f.error_message);
  }
  // Sequence numbers travel with the files, gaps included.
  EXPECT_EQ(moved[0].seq, 1);
  EXPECT_EQ(moved[1].seq, 3);
  EXPECT_EQ(moved[2].local_path, "/photos/f1.jpg");
  EXPECT_EQ(file_row("c1")[4], "asset-c1");
  // The rows only moved: none was added or removed.
  EXPECT_EQ(count_rows(conn, "upload_files"), 5);
}

TEST_F(UploadTables, SupersedeWithNothingToMoveWritesNothing) {
  session("done", "closed", 1, 10);
  file("c", "done", 0, "completed");
  // With nothing to move, or no such session, the answer is 0 and no session is created.
  EXPECT_EQ(db::supersede_upload_session("done", "n1").value(), 0u);
  EXPECT_EQ(db::supersede_upload_session("missing", "n2").value(), 0u);
  EXPECT_EQ(count_rows(conn, "upload_sessions"), 1);
  EXPECT_EQ(session_row("done")[0], "closed");

  // A new id that is taken fails the whole move.
  session("taken", "paused");
  session("old", "closed", 1, 10);
  file("p", "old", 0, "pending");
  // The duplicate new id rolls everything back: the old session stays closed and its file still
  // belongs to it.
  EXPECT_THAT(db::supersede_upload_session("old", "taken").error(),
              HasSubstr("UNIQUE constraint failed"));
  EXPECT_EQ(session_row("old")[0], "closed");
  EXPECT_EQ(file_row("p")[0], "old");
}

// A and B are uploading, with A holding an earlier error; C is paused with a file still marked
// uploading.
constexpr const char* kOrphans = R"sql(
INSERT INTO upload_sessions (id, job_id, job_name, status, total_files, total_bytes, error_message,
                             created_at, updated_at) VALUES
  ('A', 'j', 'Job', 'uploading', 2, 20, 'earlier', 't0', 't0'),
  ('B', 'j', 'Job', 'uploading', 1, 10, NULL, 't0', 't0'),
  ('C', 'j', 'Job', 'paused', 1, 10, NULL, 't0', 't0');
INSERT INTO upload_files (id, session_id, seq, local_path, filename, size_bytes, status) VALUES
  ('a1', 'A', 0, '/p/a1', 'a1', 10, 'uploading'),
  ('a2', 'A', 1, '/p/a2', 'a2', 10, 'uploaded'),
  ('a3', 'A', 2, '/p/a3', 'a3', 10, 'completed'),
  ('b1', 'B', 0, '/p/b1', 'b1', 10, 'uploading'),
  ('c1', 'C', 0, '/p/c1', 'c1', 10, 'uploading');
)sql";

TEST_F(UploadTables, ReconcileInterruptsEveryUploadingSessionWhenNoneIsKept) {
  exec(kOrphans);
  auto changed = db::reconcile_orphan_uploads(std::nullopt);
  ASSERT_TRUE(changed) << changed.error();
  // Both uploading sessions become interrupted and their uploading files pending. C and its file
  // are left alone, A keeps its error text, and only changed sessions get a new stamp.
  EXPECT_EQ(*changed, 2u);
  EXPECT_EQ(statuses(conn, "upload_sessions"),
            (std::map<std::string, std::string>{
                {"A", "interrupted"}, {"B", "interrupted"}, {"C", "paused"}}));
  // Uploaded and completed files stay; files of sessions that were not running are not touched.
  EXPECT_EQ(statuses(conn, "upload_files"),
            (std::map<std::string, std::string>{{"a1", "pending"},
                                                {"a2", "uploaded"},
                                                {"a3", "completed"},
                                                {"b1", "pending"},
                                                {"c1", "uploading"}}));
  auto row = session_row("A");
  EXPECT_THAT(row[5], EndsWith("+00:00"));
  EXPECT_EQ(row[1], "earlier");
  EXPECT_EQ(session_row("C")[5], "t0");

  // A second run finds no uploading session and answers 0.
  EXPECT_EQ(db::reconcile_orphan_uploads(std::nullopt).value(), 0u);
}

TEST_F(UploadTables, ReconcileLeavesTheKeptSessionAndItsFilesAlone) {
  exec(kOrphans);
  // The kept session B and its file stay uploading; only A is counted.
  EXPECT_EQ(db::reconcile_orphan_uploads(std::string("B")).value(), 1u);
  auto sessions = statuses(conn, "upload_sessions");
  EXPECT_EQ(sessions["A"], "interrupted");
  EXPECT_EQ(sessions["B"], "uploading");
  auto files = statuses(conn, "upload_files");
  EXPECT_EQ(files["a1"], "pending");
  EXPECT_EQ(files["b1"], "uploading");
}

TEST_F(UploadTables, ReconcileLeftHalfDoneIsCompletedByTheNextCall) {
  exec(kOrphans);
  // Refusing every session update shows the file reset is not undone with it: files and sessions
  // are written separately, files first.
  exec(
      "CREATE TRIGGER refuse_sessions BEFORE UPDATE ON upload_sessions "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  EXPECT_EQ(db::reconcile_orphan_uploads(std::nullopt).error(), "database is locked");
  // The files are already repaired; the sessions still say "uploading".
  EXPECT_EQ(statuses(conn, "upload_files")["a1"], "pending");
  EXPECT_EQ(statuses(conn, "upload_sessions")["A"], "uploading");

  exec("DROP TRIGGER refuse_sessions");
  // The next call finds both sessions still uploading and finishes the job, answering 2.
  EXPECT_EQ(db::reconcile_orphan_uploads(std::nullopt).value(), 2u);
  EXPECT_EQ(statuses(conn, "upload_sessions")["A"], "interrupted");
  EXPECT_EQ(statuses(conn, "upload_files")["b1"], "pending");

  exec("DROP TABLE upload_files");
  // With upload_files gone the call fails with the database's own text.
  EXPECT_EQ(db::reconcile_orphan_uploads(std::nullopt).error(), "no such table: upload_files");
}

}  // namespace
}  // namespace arv
