// pause_upload, cancel_upload and current_upload through the dispatcher, against the running
// session slot and a real database.
#include <gtest/gtest.h>

#include <chrono>

#include "db/uploads.h"
#include "fixtures/command_harness.h"
#include "fixtures/test_database.h"
#include "upload/progress.h"
#include "upload/registry.h"

namespace arv {
namespace {

class UploadControlCommands : public ::testing::Test {
 protected:
  // The active-upload slot and the last published progress are process-wide, so both are cleared
  // after each test.
  void TearDown() override {
    upload::end_active_upload("run");
    upload::clear_last_upload_progress();
  }

  // A stored session with one file in `status`.
  void stored(const std::string& id, const std::string& status) {
    // One 5-byte file.
    std::vector<db::NewUploadFile> files{{"/x/" + id + ".jpg", id + ".jpg", 5}};
    ASSERT_TRUE(db::create_upload_session(id, "job", "Job", "", files));
    auto conn = database.raw();
    // The status is written directly, so any value can be stored. The 'e' error message lets
    // CancelOfAStoredSession check that a cancel clears it.
    ASSERT_TRUE(
        conn.execute("UPDATE upload_sessions SET status = ?, error_message = 'e' "
                     "WHERE id = ?",
                     status, id));
  }
  std::string status_of(const std::string& id) { return (*db::get_upload_session(id))->status; }

  test::TestDatabase database;
  test::CommandHarness h;
};

TEST_F(UploadControlCommands, PauseAndCancelSetOnlyTheirFlagOfTheRunningSession) {
  // With no session in the slot, pause still answers null.
  EXPECT_TRUE(h.ok_value(h.call("pause_upload")).is_null());  // nothing runs: nothing changes

  stored("run", "uploading");
  // The control's paused and cancelled flags show what each command changed.
  auto control = upload::begin_active_upload("run");
  ASSERT_TRUE(control);
  EXPECT_TRUE(h.ok_value(h.call("pause_upload")).is_null());
  EXPECT_TRUE((*control)->paused);
  EXPECT_FALSE((*control)->cancelled);

  // Cancelling sets cancelled and leaves paused as it was.
  EXPECT_TRUE(h.ok_value(h.call("cancel_upload", {{"sessionId", "run"}})).is_null());
  EXPECT_TRUE((*control)->paused);
  EXPECT_TRUE((*control)->cancelled);
  // The run records its own end; the command wrote nothing.
  EXPECT_EQ(status_of("run"), "uploading");
}

TEST_F(UploadControlCommands, CancelOfAStoredSession) {
  struct Case {
    const char* status;
    const char* after;
  } cases[] = {
      {"interrupted", "cancelled"}, {"partial", "cancelled"},
      {"paused", "cancelled"},      {"closed", "cancelled"},
      {"failed", "cancelled"},      {"completed", "completed"},
      {"cancelled", "cancelled"},   {"superseded", "superseded"},
      {"uploading", "cancelled"},  // left by no run: repaired to "interrupted" first
  };
  // Each case gets its own session id: s0, s1, and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = "s" + std::to_string(n++);
    stored(id, c.status);
    EXPECT_TRUE(h.ok_value(h.call("cancel_upload", {{"sessionId", id}})).is_null());
    // completed, cancelled and superseded keep their status. Every other status becomes cancelled,
    // including uploading with no run in the slot.
    EXPECT_EQ(status_of(id), c.after);
  }
  auto cancelled = db::get_upload_session("s0");
  // s0 was stored with error 'e'. The cancel clears the message.
  EXPECT_EQ((*cancelled)->error_message, std::nullopt);
}

TEST_F(UploadControlCommands, CancelOfAnUnknownSessionRepairsOthersFirst) {
  stored("run", "uploading");
  stored("stale", "uploading");
  ASSERT_TRUE(upload::begin_active_upload("run"));
  // An unknown id answers UPLOAD_NOT_FOUND, but only after other uploading sessions not in the
  // slot have been marked interrupted.
  EXPECT_EQ(h.error_text(h.call("cancel_upload", {{"sessionId", "nope"}})), "UPLOAD_NOT_FOUND");
  EXPECT_EQ(status_of("stale"), "interrupted");
  EXPECT_EQ(status_of("run"), "uploading");  // the running one is kept
  // A missing sessionId is refused with some error.
  EXPECT_NE(h.error_text(h.call("cancel_upload", nlohmann::json::object())), "");
}

TEST_F(UploadControlCommands, CurrentUploadAnswersOnlyTheRunningSessionsSnapshot) {
  test::FakeShell shell;
  upload::UploadProgress snapshot;
  snapshot.session_id = "run";
  snapshot.state = "uploading";
  // The snapshot goes to the last-progress registry. The separate shell only receives the
  // published event.
  upload::publish_upload_progress(shell, snapshot);
  // The snapshot is returned only while its session holds the slot.
  EXPECT_TRUE(h.ok_value(h.call("current_upload")).is_null());  // the run has ended

  ASSERT_TRUE(upload::begin_active_upload("run"));
  auto answer = h.ok_value(h.call("current_upload"));
  EXPECT_EQ(answer, upload::to_json(snapshot));

  upload::end_active_upload("run");
  ASSERT_TRUE(upload::begin_active_upload("other"));
  // A different session in the slot also returns null.
  EXPECT_TRUE(h.ok_value(h.call("current_upload")).is_null());
  upload::end_active_upload("other");
}

TEST_F(UploadControlCommands, CurrentUploadAnswersTheWaitStillLeftNotTheWholeWait) {
  test::FakeShell shell;
  upload::UploadProgress waiting;
  waiting.session_id = "run";
  waiting.state = "waiting";
  waiting.retry_in_secs = 60;
  // Published an hour ago: whatever the machine's speed, the whole wait has gone by.
  upload::publish_upload_progress(shell, waiting, upload::last_upload_progress_registry(),
                                  std::chrono::steady_clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(upload::begin_active_upload("run"));
  auto answer = h.ok_value(h.call("current_upload"));
  waiting.retry_in_secs = 0;
  EXPECT_EQ(answer, upload::to_json(waiting));
}

}  // namespace
}  // namespace arv
