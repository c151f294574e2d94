/*
 * Tests the list_download_history and clear_download_history commands through the command harness
 * against a test database. add_rows writes rows straight into the table, with start times rising
 * by one second per row, so the order of returned entries can be checked. The list helper calls
 * the command and returns its success value as ordered JSON, which keeps key order. The tests
 * cover paging rules, the keys of one entry, the count that clear returns, and the error prefix on
 * a dropped table or a reset database.
 */
#include <gtest/gtest.h>

#include "db/database.h"
#include "fixtures/command_harness.h"
#include "fixtures/test_database.h"
#include "support/time.h"

namespace arv {
namespace {

using nlohmann::json;

// Rows run-0 (oldest) to run-{n-1} (newest), one second apart.
void add_rows(test::TestDatabase& database, int n) {
  // The raw connection skips the commands. All inserts are committed together in one transaction.
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec("BEGIN"));
  for (int i = 0; i < n; ++i) {
    // Row i is stamped with the base second plus i, so run-i starts one second after run-(i-1).
    // The ordering check further down compares these stamps as strings.
    auto stamp =
        rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + i)));
    // started_at and completed_at both take ?2. Columns left out of the insert keep their table
    // defaults, and EntriesCarryEveryKeyInOrder checks those defaults come back as null, false and
    // 0.
    ASSERT_TRUE(
        conn.execute("INSERT INTO download_history (id, batch_id, status, total_files, "
                     "completed_files, local_path, started_at, completed_at, duration_ms) "
                     "VALUES (?1, 'B', 'completed', 2, 2, '/p', ?2, ?2, 0)",
                     "run-" + std::to_string(i), stamp));
  }
  ASSERT_TRUE(conn.exec("COMMIT"));
}

class HistoryCommands : public ::testing::Test {
 protected:
  nlohmann::ordered_json list(json args) {
    return h.ok_value(h.call("list_download_history", std::move(args)));
  }

  // Built before h, because members are constructed in declaration order.
  test::TestDatabase database;
  test::CommandHarness h;
};

TEST_F(HistoryCommands, EmptyTableListsNothing) {
  EXPECT_EQ(list(json::object()).dump(), "[]");
  // An offset past the end of an empty table still returns an empty array, not an error.
  EXPECT_EQ(list({{"limit", 5}, {"offset", 10}}).dump(), "[]");
}

TEST_F(HistoryCommands, PageSizeAndOffsetRules) {
  add_rows(database, 600);
  struct Case {
    json args;
    std::size_t size;
    const char* first_id;
  };
  // With 600 rows the default page is 100. A null limit or offset counts as absent. A limit of 0
  // or below becomes 1, and a limit above 500 becomes 500. A negative offset counts as 0. Offset
  // 250 skips the newest 250 rows, so the page starts at run-349 (599 - 250). Limit 500 at offset
  // 550 leaves 600 - 550 = 50 rows, starting at run-49. Offset 600 leaves none.
  const Case cases[] = {
      {json::object(), 100, "run-599"},
      {{{"limit", nullptr}, {"offset", nullptr}}, 100, "run-599"},
      {{{"limit", 100}, {"offset", 0}}, 100, "run-599"},
      {{{"limit", 0}}, 1, "run-599"},
      {{{"limit", -5}}, 1, "run-599"},
      {{{"limit", 500}}, 500, "run-599"},
      {{{"limit", 501}}, 500, "run-599"},
      {{{"limit", 10000}}, 500, "run-599"},
      {{{"offset", -3}}, 100, "run-599"},
      {{{"offset", 250}}, 100, "run-349"},
      {{{"limit", 500}, {"offset", 550}}, 50, "run-49"},
      {{{"offset", 600}}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto page = list(c.args);
    ASSERT_EQ(page.size(), c.size);
    // A null first_id marks the empty page, where page[0] does not exist.
    if (c.first_id) {
      EXPECT_EQ(page[0]["id"], c.first_id);
    }
    // Newest start first throughout.
    for (std::size_t i = 1; i < page.size(); ++i)
      EXPECT_GT(page[i - 1]["startedAt"].get<std::string>(),
                page[i]["startedAt"].get<std::string>());
  }
}

TEST_F(HistoryCommands, EntriesCarryEveryKeyInOrder) {
  add_rows(database, 1);
  auto entry = list(json::object())[0];
  std::vector<std::string> keys;
  // items() on ordered_json walks keys in stored order, so this checks the order and not just the
  // set of keys.
  for (auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "batchId", "batchLabel", "status", "totalFiles",
                                            "completedFiles", "failedFiles", "totalBytes",
                                            "localPath", "flatMode", "errorMessage", "startedAt",
                                            "completedAt", "durationMs"}));
  // These columns were left to their defaults by add_rows.
  EXPECT_EQ(entry["batchLabel"], nullptr);
  EXPECT_EQ(entry["flatMode"], false);
  EXPECT_EQ(entry["totalBytes"], 0);
}

TEST_F(HistoryCommands, ClearAnswersTheNumberOfRowsRemoved) {
  // Clearing an empty table returns 0, not an error.
  EXPECT_EQ(h.ok_value(h.call("clear_download_history")), 0);
  add_rows(database, 7);
  EXPECT_EQ(h.ok_value(h.call("clear_download_history")), 7);
  EXPECT_EQ(list(json::object()).dump(), "[]");
}

TEST_F(HistoryCommands, DatabaseFailuresCarryTheCommandsPrefix) {
  auto conn = database.raw();
  // With the table gone, each command's prefix is followed by the SQLite message.
  ASSERT_TRUE(conn.exec("DROP TABLE download_history"));
  EXPECT_EQ(h.error_text(h.call("list_download_history")),
            "Failed to list history: no such table: download_history");
  EXPECT_EQ(h.error_text(h.call("clear_download_history")),
            "Failed to clear history: no such table: download_history");
  // After the reset there is no open database, and both commands report that with the same
  // prefixes.
  db::testing::reset_database();
  EXPECT_EQ(h.error_text(h.call("list_download_history")),
            "Failed to list history: Database not initialized");
  EXPECT_EQ(h.error_text(h.call("clear_download_history")),
            "Failed to clear history: Database not initialized");
}

}  // namespace
}  // namespace arv
