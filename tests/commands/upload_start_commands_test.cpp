// The commands that start a run (start_upload, resume_upload, retry_failed_uploads,
// restart_in_new_session): their refusals in order, the slot free again after every refusal that
// came after the claim, nothing written by a refused start, and the verification of a closed
// session against the fake service. Runs that do start are driven end to end in tests/e2e.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_update/gate.h"
#include "commands/upload.h"
#include "commands/upload_client.h"
#include "db/uploads.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/upload_commands_fixture.h"
#include "upload/api_client.h"
#include "upload/registry.h"
#include "upload/watch_registry.h"

namespace arv {
namespace {

using nlohmann::json;
using test::UploadCall;
using test::UploadFault;
namespace fs = std::filesystem;

class UploadStartCommands : public test::UploadCommandsTest {
 protected:
  void set_status(const std::string& id, const std::string& status) {
    auto raw = database.raw();
    ASSERT_TRUE(raw.execute("UPDATE upload_sessions SET status = ?1 WHERE id = ?2", status, id));
  }

  // Gives every file of session `id` a real asset at the fake, whose status is then `status`.
  void give_assets(const std::string& id, const std::string& status) {
    auto files = files_of(id);
    std::vector<upload::PresignFile> presign;
    for (const auto& f : files) presign.push_back(upload::new_upload_file(f.filename, 100));
    auto reply =
        test::run_on(h.runtime, upload::request_credentials(commands::make_upload_client(), "job-1",
                                                            std::move(presign), std::nullopt));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->credentials.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& c = reply->credentials[i];
      ASSERT_TRUE(db::set_file_credential(files[i].id, c.asset_id, c.upload_url, c.expires_at));
      upload.set_asset_status(c.asset_id, status);
    }
  }

  std::string photo() {
    const fs::path file = photos.path() / "a.jpg";
    std::ofstream(file) << "12345";
    return file.string();
  }

  test::TempDir photos;
};

TEST_F(UploadStartCommands, RefusalsBeforeAnythingIsWritten) {
  sign_in();
  make_session("paused", {"a.jpg"});
  set_status("paused", "paused");
  make_session("done", {"a.jpg"});
  set_status("done", "completed");
  make_session("closed", {"a.jpg"});
  set_status("closed", "closed");
  make_session("other", {"a.jpg"}, "org-2");
  set_status("other", "closed");
  make_session("orphan", {"a.jpg"});  // "uploading", no run owns it
  make_session("nothing-failed", {"a.jpg"});
  set_status("nothing-failed", "paused");

  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // No reconcile in a retry: a session no run owns stays "uploading" for it. resume_upload
  // reconciles first, so the same session becomes "interrupted" and can be resumed.
  EXPECT_EQ(h.error_text(h.call("retry_failed_uploads", {{"sessionId", "orphan"}})),
            "UPLOAD_NOT_RETRYABLE:uploading");
  EXPECT_EQ(session_status("orphan"), "uploading");
  auto taken = upload::begin_active_upload("someone-else");
  ASSERT_TRUE(taken);
  EXPECT_EQ(h.error_text(h.call("resume_upload", {{"sessionId", "orphan"}})),
            "UPLOAD_ALREADY_RUNNING");
  EXPECT_EQ(session_status("orphan"), "interrupted");
  upload::end_active_upload("someone-else");

  const std::vector<Case> cases = {
      {"start_upload",
       {{"jobId", " \t\xE3\x80\x80"}, {"jobName", "x"}, {"paths", {photo()}}},
       "UPLOAD_NO_JOB"},
      {"resume_upload", {{"sessionId", "nope"}}, "UPLOAD_NOT_FOUND"},
      {"resume_upload", {{"sessionId", "done"}}, "UPLOAD_NOT_RESUMABLE:completed"},
      {"resume_upload", {{"sessionId", "other"}}, "UPLOAD_OTHER_ORG"},
      {"retry_failed_uploads", {{"sessionId", "nope"}}, "UPLOAD_NOT_FOUND"},
      {"retry_failed_uploads", {{"sessionId", "closed"}}, "UPLOAD_NOT_RETRYABLE:closed"},
      {"retry_failed_uploads", {{"sessionId", "other"}}, "UPLOAD_OTHER_ORG"},
      {"retry_failed_uploads", {{"sessionId", "nothing-failed"}}, "UPLOAD_NOTHING_TO_RETRY"},
      {"restart_in_new_session", {{"sessionId", "nope"}}, "UPLOAD_NOT_FOUND"},
      {"restart_in_new_session", {{"sessionId", "paused"}}, "UPLOAD_NOT_CLOSED:paused"},
      {"restart_in_new_session", {{"sessionId", "other"}}, "UPLOAD_OTHER_ORG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.error_text(h.call(c.command, c.args)), c.error) << c.command << " " << c.args;
    EXPECT_EQ(upload::active_upload_session_id(), std::nullopt) << c.command << " freed the slot";
  }
  EXPECT_EQ(session_count(), 6u);
  EXPECT_EQ(session_status("nothing-failed"), "paused");

  // While a session runs, every other start is refused before it writes anything.
  ASSERT_TRUE(upload::begin_active_upload("someone-else"));
  EXPECT_EQ(h.error_text(h.call("start_upload",
                                {{"jobId", "job-1"}, {"jobName", "Spring"}, {"paths", {photo()}}})),
            "UPLOAD_ALREADY_RUNNING");
  EXPECT_EQ(h.error_text(h.call("retry_failed_uploads", {{"sessionId", "paused"}})),
            "UPLOAD_ALREADY_RUNNING");
  EXPECT_EQ(session_count(), 6u);
  EXPECT_EQ(upload::active_upload_session_id(), "someone-else");
}

TEST_F(UploadStartCommands, SignInAndUpdateGateComeFirst) {
  make_session("paused", {"a.jpg"});
  set_status("paused", "paused");
  // Nothing accepted needs no sign-in; a file to send does.
  auto none =
      h.call("start_upload", {{"jobId", "job-1"}, {"jobName", "x"}, {"paths", json::array()}});
  EXPECT_EQ(h.ok_value(none)["sessionId"], nullptr);
  EXPECT_EQ(h.error_text(h.call("start_upload",
                                {{"jobId", "job-1"}, {"jobName", "x"}, {"paths", {photo()}}})),
            "AUTH_NOT_AUTHENTICATED");
  for (const char* command : {"resume_upload", "retry_failed_uploads", "restart_in_new_session"})
    EXPECT_EQ(h.error_text(h.call(command, {{"sessionId", "paused"}})), "AUTH_NOT_AUTHENTICATED")
        << command;

  sign_in();
  ASSERT_TRUE(app_update::try_enter_installing());
  EXPECT_EQ(h.error_text(h.call("start_upload",
                                {{"jobId", "job-1"}, {"jobName", "x"}, {"paths", {photo()}}})),
            "UPDATE_INSTALLING");
  for (const char* command : {"resume_upload", "retry_failed_uploads", "restart_in_new_session"})
    EXPECT_EQ(h.error_text(h.call(command, {{"sessionId", "paused"}})), "UPDATE_INSTALLING")
        << command;
  app_update::clear_install_gate();
  EXPECT_FALSE(app_update::is_update_blocked());
  EXPECT_EQ(session_count(), 1u);
}

// A job id or name is at most 1024 bytes: a longer one is refused before anything runs, with a
// text that names the length, not the value.
TEST_F(UploadStartCommands, AJobIdOrNameOverTheLimitIsRefusedFirst) {
  sign_in();
  const std::string at_limit(1024, 'n');
  const std::string over(10 << 20, 'n');
  struct Case {
    json args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"jobId", at_limit}, {"jobName", at_limit}, {"paths", json::array()}}, ""},
      {{{"jobId", at_limit + "j"}, {"jobName", "x"}, {"paths", {photo()}}},
       "invalid args `jobId` for command `start_upload`: invalid length 1025, expected a string "
       "of at most 1024 bytes"},
      {{{"jobId", "job-1"}, {"jobName", over}, {"paths", {photo()}}},
       "invalid args `jobName` for command `start_upload`: invalid length 10485760, expected a "
       "string of at most 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto result = h.call("start_upload", c.args);
    if (c.error.empty()) {
      EXPECT_EQ(h.ok_value(result)["sessionId"], nullptr);
    } else {
      EXPECT_EQ(h.error_text(result), c.error);
    }
  }
  EXPECT_EQ(session_count(), 0u);
  EXPECT_EQ(upload::active_upload_session_id(), std::nullopt);
}

TEST_F(UploadStartCommands, AFailedSessionWriteFreesTheSlotWritesNothingAndGivesTheFilesBack) {
  sign_in();
  const std::string old_file = photo();  // present when the watch starts
  // No pass runs during the test: what the failed start gives back is read from the memory.
  ASSERT_TRUE(test::run_on(h.runtime, commands::start_watch_folder(h.app, photos.path().string(),
                                                                   std::chrono::hours(1))));
  const fs::path new_file = photos.path() / "b.jpg";  // arrives later, not listed yet
  std::ofstream(new_file) << "123";
  upload::SharedWatchSeen seen = (*upload::watch_folder_registry().lock())->seen;
  const upload::WatchSeen before = *seen->lock();
  ASSERT_TRUE(before.known.contains(old_file));

  ASSERT_TRUE(database.raw().execute("DROP TABLE upload_files"));
  const std::string error = h.error_text(
      h.call("start_upload",
             {{"jobId", "job-1"}, {"jobName", "x"}, {"paths", {old_file, new_file.string()}}}));
  EXPECT_TRUE(error.starts_with("UPLOAD_STORE_ERROR:")) << error;
  EXPECT_EQ(upload::active_upload_session_id(), std::nullopt);
  EXPECT_EQ(session_count(), 0u);

  // Each file is back where the start found it: the old one known (never offered again), the
  // new one not yet seen, so the watch offers it once it settles; nothing stays taken.
  const upload::WatchSeen after = *seen->lock();
  EXPECT_EQ(after.known, before.known);
  EXPECT_EQ(after.pending, before.pending);
  EXPECT_TRUE(after.taken.empty());
  EXPECT_TRUE(upload::clear_watch_folder());
}

TEST_F(UploadStartCommands, SpellingsOfOneFileAreStoredOnceAndRelativePathsAreRefused) {
  sign_in();
  const std::string file = photo();
  const std::string dir = photos.path().string();
  const std::string back = dir + "/../" + photos.path().filename().string() + "/a.jpg";
  const json paths = {file, dir + "/./a.jpg", dir + "//a.jpg", back, "a.jpg", "."};
  auto answer =
      h.ok_value(h.call("start_upload", {{"jobId", "job-1"}, {"jobName", "x"}, {"paths", paths}}));
  ASSERT_TRUE(answer["sessionId"].is_string()) << answer.dump();
  EXPECT_EQ(answer["accepted"], 1);
  // Relative paths are refused with their reason, never looked up in the working directory.
  EXPECT_EQ(answer["refused"]["unreadable"], json({".", "a.jpg"}));
  EXPECT_EQ(answer["refused"]["unreadableReasons"],
            json::parse(R"([{"path":".","reason":"PATH_NOT_ABSOLUTE"},
                            {"path":"a.jpg","reason":"PATH_NOT_ABSOLUTE"}])"));
  EXPECT_EQ(answer["missing"], json::array());  // every spelling is listed under its normal form

  // The run goes on against the fake service; the stored file is the one absolute path.
  // A generous limit guards against a hang; it is no timing assertion.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (upload::active_upload_session_id() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(upload::active_upload_session_id(), std::nullopt);
  auto raw = database.raw();
  auto stmt = raw.query("SELECT local_path FROM upload_files");
  ASSERT_TRUE(stmt);
  std::vector<std::string> stored;
  while (stmt->step().value_or(false)) stored.push_back(stmt->text(0).value_or(""));
  EXPECT_EQ(stored, std::vector<std::string>{file});
}

TEST_F(UploadStartCommands, ARestartAsksTheServiceFirstAndStopsOnItsAnswer) {
  sign_in();
  struct Case {
    UploadFault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {UploadFault::error_code(404, "SESSION_NOT_FOUND"), "UPLOAD_UNVERIFIED"},
      {UploadFault{.status = 400, .body = json{{"errorCode", "WHATEVER"}}}, "UPLOAD_UNVERIFIED"},
      {UploadFault{.status = 200, .body = json{{"nothing", 1}}}, "UPLOAD_UNVERIFIED"},
      {UploadFault{.status = 401}, "AUTH_SESSION_EXPIRED"},
      {UploadFault::rate_limited("30"), "RATE_LIMITED:30"},
      {UploadFault{.status = 503}, "SERVER_ERROR:503"},
  };
  make_session("closed", {"a.jpg", "b.jpg"});
  give_assets("closed", "UPLOADING");
  set_status("closed", "closed");
  for (const auto& c : cases) {
    upload.inject(UploadCall::AssetStatuses, c.fault);
    EXPECT_EQ(h.error_text(h.call("restart_in_new_session", {{"sessionId", "closed"}})), c.error);
    EXPECT_EQ(upload::active_upload_session_id(), std::nullopt);
    EXPECT_EQ(session_count(), 1u);
    EXPECT_EQ(session_status("closed"), "closed");
  }

  // Everything arrived: each file is marked completed and nothing is left to move.
  for (const auto& asset : upload.assets()) upload.set_asset_status(asset.id, "SCANNED");
  EXPECT_EQ(h.error_text(h.call("restart_in_new_session", {{"sessionId", "closed"}})),
            "UPLOAD_NOTHING_LEFT");
  EXPECT_EQ(upload::active_upload_session_id(), std::nullopt);
  EXPECT_EQ(session_status("closed"), "closed");
  EXPECT_TRUE(files_of("closed").empty());  // every file completed
  EXPECT_EQ(upload.ingest_calls("asset-statuses").size(), cases.size() + 1);
}

}  // namespace
}  // namespace arv
