#include "upload/status_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "fixtures/held_connection.h"
#include "fixtures/test_database.h"

namespace arv::upload {
namespace {

namespace asio = boost::asio;

// A session of `files` pending files f1..fN, and a writer on the program's runtime.
class FileStatusWriterTest : public ::testing::Test {
 protected:
  void create_files(int files) {
    ASSERT_TRUE(conn.exec(fmt::format(
        "INSERT INTO upload_sessions (id, job_id, job_name, org_id, status, total_files, "
        "total_bytes, created_at, updated_at) VALUES ('S', 'j', 'J', 'o', 'uploading', {0}, "
        "{1}, 't0', 't0')",
        files, files * 10)));
    for (int i = 1; i <= files; ++i)
      ASSERT_TRUE(conn.exec(fmt::format(
          "INSERT INTO upload_files (id, session_id, seq, local_path, filename, size_bytes, "
          "status, attempts) VALUES ('f{0}', 'S', {0}, '/p/f{0}.jpg', 'f{0}.jpg', 10, 'pending', "
          "0)",
          i)));
  }

  static db::FileStatusWrite move_of(std::string id, std::string status) {
    db::FileStatusWrite move;
    move.file_id = std::move(id);
    move.status = std::move(status);
    move.attempts = 1;
    return move;
  }

  std::map<std::string, std::string> file_statuses() {
    auto stmt = conn.prepare("SELECT id, status FROM upload_files");
    std::map<std::string, std::string> out;
    while (stmt && stmt->step().value_or(false)) out[stmt->text(0).value()] = stmt->text(1).value();
    return out;
  }

  // Waits until the loop has run everything posted before this call.
  void settle() {
    std::promise<void> reached;
    asio::post(rt.executor(), [&] { reached.set_value(); });
    reached.get_future().wait();
  }

  test::TestDatabase database;
  db::Connection conn = database.raw();
  runtime::Runtime rt;
  FileStatusWriter writer{rt};
};

// Moves that arrive while a commit is being written wait for it and then share the next one;
// each task still resumes only once its own move is committed.
TEST_F(FileStatusWriterTest, MovesArrivingDuringACommitShareTheNextOne) {
  create_files(5);
  std::vector<std::promise<Status>> answers(5);
  {
    test::HeldConnection held;  // the first commit cannot end yet
    for (int i = 0; i < 5; ++i)
      asio::co_spawn(rt.executor(), writer.write(move_of("f" + std::to_string(i + 1), "uploading")),
                     [&answers, i](std::exception_ptr e, Status status) {
                       if (e) status = fail("exception");
                       answers[static_cast<std::size_t>(i)].set_value(std::move(status));
                     });
    settle();  // every task has queued its move: the first waits on its commit
    EXPECT_EQ(file_statuses()["f1"], "pending");
  }
  for (auto& a : answers) {
    auto status = a.get_future().get();
    EXPECT_TRUE(status) << status.error();
  }
  EXPECT_EQ(writer.commits(), 2u);  // the first move alone, then the four that waited
  EXPECT_EQ(file_statuses(), (std::map<std::string, std::string>{{"f1", "uploading"},
                                                                 {"f2", "uploading"},
                                                                 {"f3", "uploading"},
                                                                 {"f4", "uploading"},
                                                                 {"f5", "uploading"}}));

  // Alone, a move is a commit of its own, answered with the database's outcome.
  ASSERT_TRUE(
      conn.exec("CREATE TRIGGER refuse BEFORE UPDATE ON upload_files WHEN OLD.id = 'f3' "
                "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  std::promise<Status> last;
  asio::co_spawn(rt.executor(), writer.write(move_of("f3", "uploaded")),
                 [&last](std::exception_ptr, Status status) { last.set_value(std::move(status)); });
  auto status = last.get_future().get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "disk I/O error");
  EXPECT_EQ(writer.commits(), 3u);
}

// A task that stops waiting (a pause mid-transfer) leaves its move in line: it is still written,
// before any later move of the same file, and the other tasks' answers are untouched.
TEST_F(FileStatusWriterTest, AMoveWhoseTaskStopsWaitingStaysInLine) {
  create_files(2);
  std::promise<Status> first;
  std::promise<bool> stopped;
  std::promise<Status> after;
  {
    test::HeldConnection held;
    asio::cancellation_signal stop;
    asio::co_spawn(rt.executor(), writer.write(move_of("f1", "uploading")),
                   [&first](std::exception_ptr, Status s) { first.set_value(std::move(s)); });
    asio::co_spawn(
        rt.executor(), writer.write(move_of("f2", "uploading")),
        asio::bind_cancellation_slot(stop.slot(), [&stopped](std::exception_ptr e, Status) {
          stopped.set_value(e != nullptr);
        }));
    settle();
    asio::post(rt.executor(), [&] { stop.emit(asio::cancellation_type::all); });
    EXPECT_TRUE(stopped.get_future().get());
    // The stopped task's next move goes in line behind the one it left.
    asio::co_spawn(rt.executor(), writer.write(move_of("f2", "pending")),
                   [&after](std::exception_ptr, Status s) { after.set_value(std::move(s)); });
  }
  EXPECT_TRUE(first.get_future().get());
  EXPECT_TRUE(after.get_future().get());
  EXPECT_EQ(file_statuses(),
            (std::map<std::string, std::string>{{"f1", "uploading"}, {"f2", "pending"}}));
}

}  // namespace
}  // namespace arv::upload
