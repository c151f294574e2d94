/*
 * Tests the download history store. insert_download_history opens a run as downloading, and
 * finish_download_history records its outcome with a completion stamp and a duration.
 * interrupt_stale_downloads closes runs left open, and the query, delete, local-path and JSON
 * functions read the rows back. Each test owns a TestDatabase and edits rows through its raw
 * connection to reach states the API cannot set, such as old start times or wrong column types.
 * Stamps are RFC 3339 UTC text, so the helpers compare them in milliseconds.
 */
#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/history.h"
#include "fixtures/test_database.h"
#include "support/time.h"

namespace arv {
namespace {

// RFC 3339 UTC with 0, 3, 6 or 9 fraction digits and the +00:00 offset.
bool is_stamp(const std::string& text) {
  static const std::regex stamp(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  return std::regex_match(text, stamp);
}

// Parses both stamps and returns to minus from in whole milliseconds. A stamp that fails to parse
// makes value() throw and ends the test.
std::int64_t millis_between(const std::string& from, const std::string& to) {
  auto a = parse_rfc3339(from).value();
  auto b = parse_rfc3339(to).value();
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Expects exactly one row. With none it returns a default entry, so the caller's checks fail
// instead of reading past the end.
db::DownloadHistoryEntry only_row() {
  auto rows = db::query_download_history(10, 0);
  EXPECT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 1u);
  return rows->empty() ? db::DownloadHistoryEntry{} : rows->front();
}

TEST(History, RunStartsDownloadingAndEndsWithItsOutcome) {
  test::TestDatabase database;
  // The arguments are id, batch, optional label, total file count, local path and flat mode.
  ASSERT_TRUE(db::insert_download_history("run-1", "B-1", std::string("3 commandes · 9 articles"),
                                          9, "/photos/B-1", false));
  auto open = only_row();
  EXPECT_EQ(open.status, "downloading");
  EXPECT_EQ(open.total_files, 9);
  EXPECT_EQ(open.completed_files, 0);
  EXPECT_EQ(open.local_path, "/photos/B-1");
  EXPECT_FALSE(open.completed_at);
  EXPECT_FALSE(open.duration_ms);
  EXPECT_TRUE(is_stamp(open.started_at)) << open.started_at;

  // Put the start well in the past so the duration is not a rounding artefact.
  auto conn = database.raw();
  ASSERT_TRUE(
      conn.exec("UPDATE download_history SET started_at = '2024-03-01T08:00:00.125+00:00'"));
  // The arguments are status, completed count, failed count and optional error. total_bytes is not
  // among them and stays 0.
  ASSERT_TRUE(db::finish_download_history("run-1", "partial", 7, 2, std::string("2 failed")));
  auto done = only_row();
  EXPECT_EQ(done.status, "partial");
  EXPECT_EQ(done.completed_files, 7);
  EXPECT_EQ(done.failed_files, 2);
  EXPECT_EQ(done.error_message, "2 failed");
  ASSERT_TRUE(done.completed_at);
  EXPECT_TRUE(is_stamp(*done.completed_at)) << *done.completed_at;
  ASSERT_TRUE(done.duration_ms);
  // SQLite's julianday arithmetic may land one millisecond off the exact difference.
  EXPECT_NEAR(static_cast<double>(*done.duration_ms),
              static_cast<double>(millis_between(done.started_at, *done.completed_at)), 1.0);
  EXPECT_EQ(done.total_bytes, 0);

  // An unknown id is no error and changes nothing; a duplicate insert is SQLite's refusal.
  EXPECT_TRUE(db::finish_download_history("nope", "completed", 1, 0, std::nullopt));
  EXPECT_EQ(only_row().status, "partial");
  auto duplicate = db::insert_download_history("run-1", "B-1", std::nullopt, 1, "/x", false);
  ASSERT_FALSE(duplicate);
  // The text is SQLite's own message for the repeated primary key.
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: download_history.id");
}

TEST(History, StaleRunsBecomeInterruptedKeepingAnEarlierError) {
  test::TestDatabase database;
  ASSERT_TRUE(db::insert_download_history("a", "B-1", std::nullopt, 1, "/p/a", false));
  ASSERT_TRUE(db::insert_download_history("b", "B-2", std::nullopt, 1, "/p/b", true));
  ASSERT_TRUE(db::insert_download_history("c", "B-3", std::nullopt, 1, "/p/c", false));
  ASSERT_TRUE(db::finish_download_history("c", "completed", 1, 0, std::nullopt));
  auto conn = database.raw();
  ASSERT_TRUE(
      conn.exec("UPDATE download_history SET error_message = 'disk full' WHERE id = 'b';"
                "UPDATE download_history SET started_at = '2024-01-01T00:00:00+00:00' "
                "WHERE id IN ('a', 'b')"));

  // a and b are still downloading and have old starts, so both become interrupted, while c is
  // already completed. A second call finds nothing left.
  EXPECT_EQ(db::interrupt_stale_downloads().value(), 2);
  EXPECT_EQ(db::interrupt_stale_downloads().value(), 0);

  auto rows = db::query_download_history(10, 0).value();
  std::map<std::string, db::DownloadHistoryEntry> by_id;
  for (auto& r : rows) by_id[r.id] = r;
  EXPECT_EQ(by_id["a"].status, "interrupted");
  // Only a run with no error gets the default message; b keeps 'disk full'.
  EXPECT_EQ(by_id["a"].error_message, "App closed during download");
  EXPECT_EQ(by_id["b"].error_message, "disk full");
  // Interrupting a run leaves its other columns alone; b still has flat mode set.
  EXPECT_TRUE(by_id["b"].flat_mode);
  ASSERT_TRUE(by_id["a"].completed_at && by_id["a"].duration_ms);
  EXPECT_NEAR(static_cast<double>(*by_id["a"].duration_ms),
              static_cast<double>(millis_between(by_id["a"].started_at, *by_id["a"].completed_at)),
              1.0);
  EXPECT_EQ(by_id["c"].status, "completed");
  EXPECT_FALSE(by_id["c"].error_message);
}

TEST(History, PagesNewestFirstAndDeletesEverything) {
  test::TestDatabase database;
  EXPECT_TRUE(db::query_download_history(100, 0).value().empty());
  auto conn = database.raw();
  // Starts are one second apart, so run-4 is the newest.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(conn.execute(
        "INSERT INTO download_history (id, batch_id, status, started_at) "
        "VALUES (?1, 'b', 'completed', ?2)",
        "run-" + std::to_string(i),
        rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + i)))));
  // Limit 2 with offset 1 skips run-4 and returns the next two, newest first: run-3 then run-2.
  auto page = db::query_download_history(2, 1).value();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, "run-3");
  EXPECT_EQ(page[1].id, "run-2");
  // An offset equal to the row count gives an empty page, not an error.
  EXPECT_TRUE(db::query_download_history(10, 5).value().empty());

  // The result is the number of rows removed, so a second delete reports 0.
  EXPECT_EQ(db::delete_download_history().value(), 5);
  EXPECT_EQ(db::delete_download_history().value(), 0);
}

TEST(History, UnreadableRowFailsTheWholePage) {
  test::TestDatabase database;
  ASSERT_TRUE(db::insert_download_history("a", "B-1", std::nullopt, 1, "/p", false));
  auto conn = database.raw();
  // SQLite keeps 'many' as text in the INTEGER column. Reading total_files (index 4) then fails,
  // and the whole query reports that error rather than skipping the row.
  ASSERT_TRUE(conn.exec("UPDATE download_history SET total_files = 'many'"));
  EXPECT_EQ(db::query_download_history(10, 0).error(),
            "Invalid column type Text at index: 4, name: total_files");
}

TEST(History, LocalPathIsNoneForUnknownIdsAndNullPaths) {
  test::TestDatabase database;
  ASSERT_TRUE(db::insert_download_history("a", "B-1", std::nullopt, 1, "/photos/B-1", false));
  auto conn = database.raw();
  ASSERT_TRUE(
      conn.exec("INSERT INTO download_history (id, batch_id, status, started_at) "
                "VALUES ('no-path', 'b', 'failed', '2024-01-01T00:00:00+00:00')"));
  EXPECT_EQ(db::get_history_local_path("a").value(), "/photos/B-1");
  // A row with a NULL path and an id with no row both give an empty optional.
  EXPECT_EQ(db::get_history_local_path("no-path").value(), std::nullopt);
  EXPECT_EQ(db::get_history_local_path("unknown").value(), std::nullopt);
  // A failing statement is "no path" too; only the connection's own failures are errors.
  ASSERT_TRUE(conn.exec("DROP TABLE download_history"));
  EXPECT_EQ(db::get_history_local_path("a").value(), std::nullopt);
  // Once the connection is reset, the lookup reports the uninitialized error.
  db::testing::reset_database();
  EXPECT_EQ(db::get_history_local_path("a").error(), "Database not initialized");
}

TEST(History, EntryJsonHasEveryKeyInOrderWithNulls) {
  // Fields left unset keep their defaults: counts are 0 and optional text is null. Keys are
  // camelCase and come out in declaration order.
  db::DownloadHistoryEntry e;
  e.id = "r";
  e.batch_id = "B";
  e.status = "downloading";
  e.total_files = 3;
  e.flat_mode = true;
  e.started_at = "2024-01-01T00:00:00+00:00";
  EXPECT_EQ(db::history_entry_to_json(e).dump(),
            R"({"id":"r","batchId":"B","batchLabel":null,"status":"downloading","totalFiles":3,)"
            R"("completedFiles":0,"failedFiles":0,"totalBytes":0,"localPath":null,"flatMode":true,)"
            R"("errorMessage":null,"startedAt":"2024-01-01T00:00:00+00:00","completedAt":null,)"
            R"("durationMs":null})");
}

TEST(History, EveryFunctionFailsBeforeInit) {
  // No connection exists before any call, so each function must report the same error.
  db::testing::reset_database();
  const std::string expected = "Database not initialized";
  EXPECT_EQ(db::insert_download_history("a", "b", std::nullopt, 1, "/p", false).error(), expected);
  EXPECT_EQ(db::finish_download_history("a", "completed", 1, 0, std::nullopt).error(), expected);
  EXPECT_EQ(db::interrupt_stale_downloads().error(), expected);
  EXPECT_EQ(db::query_download_history(1, 0).error(), expected);
  EXPECT_EQ(db::delete_download_history().error(), expected);
}

}  // namespace
}  // namespace arv
