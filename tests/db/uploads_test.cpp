#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/uploads.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

constexpr const char* kRows = R"sql(
INSERT INTO upload_sessions (id, job_id, job_name, status, total_files, total_bytes, error_message,
                             created_at, updated_at) VALUES
  ('A', 'j', 'Job', 'uploading', 2, 20, 'earlier', 't0', 't0'),
  ('B', 'j', 'Job', 'uploading', 1, 10, NULL, 't0', 't0'),
  ('C', 'j', 'Job', 'paused', 1, 10, NULL, 't0', 't0');
INSERT INTO upload_files (id, session_id, seq, local_path, filename, size_bytes, status) VALUES
  ('a1', 'A', 0, '/p/a1', 'a1', 10, 'uploading'),
  ('a2', 'A', 1, '/p/a2', 'a2', 10, 'uploaded'),
  ('b1', 'B', 0, '/p/b1', 'b1', 10, 'uploading'),
  ('c1', 'C', 0, '/p/c1', 'c1', 10, 'uploading');
)sql";

std::map<std::string, std::string> statuses(db::Connection& conn, const std::string& table) {
  auto stmt = conn.prepare("SELECT id, status FROM " + table);
  std::map<std::string, std::string> out;
  while (stmt && stmt->step().value_or(false)) out[stmt->text(0).value()] = stmt->text(1).value();
  return out;
}

TEST(ReconcileOrphanUploads, InterruptsEveryUploadingSessionWhenNoneIsKept) {
  test::TestDatabase database;
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec(kRows));

  auto changed = db::reconcile_orphan_uploads(std::nullopt);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 2u);
  EXPECT_EQ(statuses(conn, "upload_sessions"),
            (std::map<std::string, std::string>{
                {"A", "interrupted"}, {"B", "interrupted"}, {"C", "paused"}}));
  // Uploaded files stay uploaded; files of sessions that were not running are not touched.
  EXPECT_EQ(statuses(conn, "upload_files"),
            (std::map<std::string, std::string>{
                {"a1", "pending"}, {"a2", "uploaded"}, {"b1", "pending"}, {"c1", "uploading"}}));

  auto stmt = conn.prepare("SELECT updated_at, error_message FROM upload_sessions WHERE id = 'A'");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_THAT(stmt->text(0).value(), ::testing::EndsWith("+00:00"));
  EXPECT_EQ(stmt->text(1).value(), "earlier");

  EXPECT_EQ(db::reconcile_orphan_uploads(std::nullopt).value(), 0u);
}

TEST(ReconcileOrphanUploads, LeavesTheKeptSessionAndItsFilesAlone) {
  test::TestDatabase database;
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec(kRows));
  EXPECT_EQ(db::reconcile_orphan_uploads(std::string("B")).value(), 1u);
  auto sessions = statuses(conn, "upload_sessions");
  EXPECT_EQ(sessions["A"], "interrupted");
  EXPECT_EQ(sessions["B"], "uploading");
  auto files = statuses(conn, "upload_files");
  EXPECT_EQ(files["a1"], "pending");
  EXPECT_EQ(files["b1"], "uploading");
}

TEST(ReconcileOrphanUploads, AnswersTheConnectionsFailures) {
  db::testing::reset_database();
  EXPECT_EQ(db::reconcile_orphan_uploads(std::nullopt).error(), "Database not initialized");

  test::TestDatabase database;
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec("DROP TABLE upload_files"));
  EXPECT_EQ(db::reconcile_orphan_uploads(std::nullopt).error(), "no such table: upload_files");
}

}  // namespace
}  // namespace arv
