// The upload query commands through the dispatcher, against the fake upload service and a real
// database file, signed in with a stored token that needs no refresh.
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "commands/upload_client.h"
#include "config/base_url.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "db/uploads.h"
#include "fixtures/command_harness.h"
#include "fixtures/fake_auth.h"
#include "fixtures/fake_upload.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "fixtures/upload_commands_fixture.h"
#include "platform/protect.h"
#include "upload/api_client.h"
#include "upload/registry.h"

namespace arv {
namespace {

using nlohmann::json;
using test::FakeUpload;
using test::UploadCall;
using test::UploadFault;

// Signed in against the fake service, with a real server session when a test needs one.
class UploadQueryCommands : public test::UploadCommandsTest {
 protected:
  // Asks the fake service for credentials for one 100-byte JPEG and returns the server session id.
  // On failure it fails the expectation and returns an empty string.
  std::string open_server_session() {
    std::vector<upload::PresignFile> files(1);
    files[0].filename = "a.jpg";
    files[0].content_type = "image/jpeg";
    files[0].file_size_bytes = 100;
    auto reply =
        test::run_on(h.runtime, upload::request_credentials(commands::make_upload_client(), "job-1",
                                                            std::move(files), std::nullopt));
    EXPECT_TRUE(reply);
    return reply ? reply->session_id : std::string();
  }
};

TEST_F(UploadQueryCommands, ServerStatusAnswersTheServicesViewOrTheCode) {
  sign_in();
  // This local session has no server session id.
  make_session("no-server", {"a.jpg"});
  const std::string srv = open_server_session();
  ASSERT_FALSE(srv.empty());
  upload.set_session_status(srv, "FINALIZING");
  make_session("running", {"a.jpg"});
  ASSERT_TRUE(db::set_server_session_id("running", srv));
  make_session("gone", {"a.jpg"});
  // Per the expected answers, this id gets SERVER_ERROR:409 from the fake service.
  ASSERT_TRUE(db::set_server_session_id("gone", "session-404"));
  make_session("odd", {"a.jpg"});
  // The id includes a space, a slash, a non-ASCII letter, "+" and "?", to test path encoding.
  ASSERT_TRUE(db::set_server_session_id("odd", "srv 1/é+?"));

  const json odd_status = {{"session",
                            {{"id", "srv 1/é+?"},
                             {"status", "OPEN"},
                             {"totalAssets", 1},
                             {"processedAssets", 0},
                             {"failedAssets", 0}}}};
  struct Case {
    std::string session;
    std::optional<UploadFault> fault;
    std::string expected;  // the answer's JSON, or "!" and the error text
  };
  // An unknown local session answers UPLOAD_NOT_FOUND. An HTTP status becomes SERVER_ERROR with
  // that code. A rate limit with a retry value of 30 becomes RATE_LIMITED:30. A 403 with
  // insufficient_scope becomes AUTH_UPLOAD_SCOPE_MISSING. A 200 whose session id is a number
  // cannot be read and becomes a bare SERVER_ERROR.
  const Case cases[] = {
      {"unknown", std::nullopt, "!UPLOAD_NOT_FOUND"},
      {"running", std::nullopt,
       R"({"id":")" + srv +
           R"(","status":"FINALIZING","totalAssets":1,"processedAssets":0,"failedAssets":0})"},
      {"gone", std::nullopt, "!SERVER_ERROR:409"},  // a closed session's code
      {"running", UploadFault{.status = 404}, "!SERVER_ERROR:404"},
      {"running", UploadFault::rate_limited("30"), "!RATE_LIMITED:30"},
      {"running", UploadFault{.status = 503}, "!SERVER_ERROR:503"},
      {"running", UploadFault::error(403, "insufficient_scope"), "!AUTH_UPLOAD_SCOPE_MISSING"},
      {"running", UploadFault{.status = 200, .body = {{"session", {{"id", 5}}}}},
       "!SERVER_ERROR"},  // unreadable reply
      {"odd", UploadFault{.status = 200, .body = odd_status},
       R"({"id":"srv 1/é+?","status":"OPEN","totalAssets":1,"processedAssets":0,"failedAssets":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + " -> " + c.expected);
    if (c.fault) upload.inject(UploadCall::SessionStatus, *c.fault);
    auto result = h.call("upload_server_status", {{"sessionId", c.session}});
    // The command answers on the runtime, not on the caller.
    EXPECT_TRUE(result.answered_on_runtime);
    if (c.expected.starts_with("!")) {
      EXPECT_EQ(h.error_text(result), c.expected.substr(1));
    } else {
      EXPECT_EQ(h.ok_value(result).dump(), c.expected);
    }
  }
  // The odd id travelled percent-encoded and arrived whole.
  auto calls = service.requests_to("/api/desktop/upload/sessions/srv 1/é+?/status");
  EXPECT_EQ(calls.size(), 1u);

  // Before its first credentials request a session has no server session: null, no request.
  const auto before = service.requests().size();
  // A session without a server id returns null and sends nothing.
  EXPECT_EQ(h.ok_value(h.call("upload_server_status", {{"sessionId", "no-server"}})), nullptr);
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(UploadQueryCommands, ServerStatusFailuresBeforeAnyRequest) {
  make_session("s", {"a.jpg"});
  ASSERT_TRUE(db::set_server_session_id("s", "session-1"));
  // Nobody signed in: the client's code for a missing sign-in, and nothing sent.
  EXPECT_EQ(h.error_text(h.call("upload_server_status", {{"sessionId", "s"}})),
            "AUTH_SESSION_EXPIRED");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(h.error_text(h.call("upload_server_status", json::object())),
            "invalid args `sessionId` for command `upload_server_status`: command "
            "upload_server_status missing required key sessionId");
  // After the reset, the error has no command prefix, unlike the history and settings commands.
  db::testing::reset_database();
  EXPECT_EQ(h.error_text(h.call("upload_server_status", {{"sessionId", "s"}})),
            "Database not initialized");
}

TEST_F(UploadQueryCommands, JobListGathersEveryPageOrAnswersTheFirstFailure) {
  sign_in();
  test::FakeService paged_service;
  // Pages of two: cursors with "+", "/" and "=" must travel encoded or the fake refuses them.
  FakeUpload paged(paged_service, {.jobs_page_size = 2});
  for (int i = 1; i <= 5; ++i) paged.add_job(FakeUpload::make_job("j" + std::to_string(i), "J"));
  // Clears any earlier override before pointing the client at the paged service.
  config::testing::clear_api_base_url_override();
  ASSERT_TRUE(config::override_api_base_url(paged_service.base_url()));

  auto listed = h.call("list_upload_jobs");
  EXPECT_TRUE(listed.answered_on_runtime);
  auto jobs = h.ok_value(listed);
  ASSERT_EQ(jobs.size(), 5u);
  // The first job's full entry, keys in order.
  EXPECT_EQ(jobs[0].dump(),
            R"({"id":"j1","name":"J","status":"ACTIVE","photoCount":0,"subjectCount":0,)"
            R"("createdAt":null})");
  EXPECT_EQ(jobs[4]["id"], "j5");
  EXPECT_EQ(paged_service.requests_to(FakeUpload::kJobsPath).size(), 3u);

  // A failure on the third page drops the jobs of the first two.
  int served = 0;
  // This route replaces the paged fake. Pages 1 and 2 succeed and page 3 answers 502, so the
  // command returns only the error, not the jobs gathered so far.
  paged_service.route(
      "GET", test::regex_escape(FakeUpload::kJobsPath), [&served](const test::FakeRequest&) {
        if (++served == 3) return test::FakeReply::json("{}", 502);
        return test::FakeReply::json(
            json({{"jobs", {FakeUpload::make_job("x" + std::to_string(served), "X")}},
                  {"hasMore", true},
                  {"nextCursor", "c" + std::to_string(served)}})
                .dump());
      });
  EXPECT_EQ(h.error_text(h.call("list_upload_jobs")), "SERVER_ERROR:502");
  // No request is sent after the failing page.
  EXPECT_EQ(served, 3);
}

TEST_F(UploadQueryCommands, JobListStopsAfterFiftyRequestsWithoutError) {
  sign_in();
  int served = 0;
  // Every page claims there is more. The command stops after 50 requests and returns the 50 jobs
  // gathered, with no error.
  service.route("GET", test::regex_escape(FakeUpload::kJobsPath),
                [&served](const test::FakeRequest&) {
                  ++served;
                  return test::FakeReply::json(
                      json({{"jobs", {FakeUpload::make_job(std::to_string(served), "J")}},
                            {"hasMore", true},
                            {"nextCursor", "next " + std::to_string(served)}})
                          .dump());
                });
  auto jobs = h.ok_value(h.call("list_upload_jobs"));
  EXPECT_EQ(served, 50);
  ASSERT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs.front()["id"], "1");
  EXPECT_EQ(jobs.back()["id"], "50");
}

TEST_F(UploadQueryCommands, JobListCodes) {
  struct Case {
    bool signed_in;
    std::optional<UploadFault> fault;
    std::string expected;
  };
  // A missing sign-in answers AUTH_SESSION_EXPIRED. A rate limit with no header value takes 45
  // from the body's retryAfter. A "jobs" value that is not a list becomes a bare SERVER_ERROR.
  const Case cases[] = {
      {false, std::nullopt, "AUTH_SESSION_EXPIRED"},
      {true, UploadFault::rate_limited(std::nullopt, {{"retryAfter", 45}}), "RATE_LIMITED:45"},
      {true, UploadFault{.status = 500}, "SERVER_ERROR:500"},
      {true, UploadFault{.status = 200, .body = {{"jobs", "none"}}}, "SERVER_ERROR"},
      {true, UploadFault::error(403, "insufficient_scope"), "AUTH_UPLOAD_SCOPE_MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.signed_in) sign_in();
    if (c.fault) upload.inject(UploadCall::Jobs, *c.fault);
    EXPECT_EQ(h.error_text(h.call("list_upload_jobs")), c.expected);
  }
  // And a plain success with the seeded job, every key in order.
  EXPECT_EQ(h.ok_value(h.call("list_upload_jobs")).dump(),
            R"([{"id":"job-1","name":"Spring","status":"ACTIVE","photoCount":12,)"
            R"("subjectCount":3,"createdAt":"2024-03-01T10:00:00.000Z"}])");
}

TEST_F(UploadQueryCommands, OpenInAdminHandsTheEncodedAddressToTheBrowser) {
  const std::string base = service.base_url();
  // The job id is percent-encoded as one path segment: "/" becomes %2F, space %20, "?" %3F, "#"
  // %23, and "é" its UTF-8 bytes %C3%A9. An empty id leaves a double slash.
  const std::pair<std::string, std::string> cases[] = {
      {"job-1", base + "/admin/jobs/job-1/ingest"},
      {"a/b c?#é", base + "/admin/jobs/a%2Fb%20c%3F%23%C3%A9/ingest"},
      {"", base + "/admin/jobs//ingest"},
  };
  for (const auto& [job, address] : cases) {
    auto result = h.call("open_upload_in_admin", {{"jobId", job}});
    EXPECT_TRUE(result.answered_on_caller) << job;
    EXPECT_EQ(h.ok_value(result), nullptr) << job;
    ASSERT_FALSE(h.shell.opened().empty());
    EXPECT_EQ(h.shell.opened().back(), address);
  }
  // The browser's failure text is appended after UPLOAD_OPEN_BROWSER:.
  h.shell.set_open_failure("no handler for https");
  EXPECT_EQ(h.error_text(h.call("open_upload_in_admin", {{"jobId", "job-1"}})),
            "UPLOAD_OPEN_BROWSER:no handler for https");
  EXPECT_EQ(h.error_text(h.call("open_upload_in_admin", {{"jobId", 7}})),
            "invalid args `jobId` for command `open_upload_in_admin`: invalid type: integer `7`, "
            "expected a string");
  // A job id far beyond any real one is refused before anything is opened.
  h.shell.set_open_failure(std::nullopt);
  const auto opened = h.shell.opened().size();
  // 1025 bytes is one over the 1024-byte limit. The count of opened addresses stays the same.
  EXPECT_EQ(h.error_text(h.call("open_upload_in_admin", {{"jobId", std::string(1025, 'j')}})),
            "invalid args `jobId` for command `open_upload_in_admin`: invalid length 1025, "
            "expected a string of at most 1024 bytes");
  EXPECT_EQ(h.shell.opened().size(), opened);
}

TEST_F(UploadQueryCommands, FailedFilesInOrderWithTheirErrors) {
  make_session("s", {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
  auto files = files_of("s");
  ASSERT_EQ(files.size(), 4u);
  // Files are marked in a different order from their creation. The answer below lists the failed
  // ones in file order (b, c, d) and leaves out the completed a.jpg.
  ASSERT_TRUE(db::set_file_failed(files[3], "HTTP 403"));
  ASSERT_TRUE(db::set_file_failed(files[1], "network: reset"));
  ASSERT_TRUE(db::set_file_completed(files[0]));
  ASSERT_TRUE(db::set_file_failed(files[2], "x"));
  // A failed file stored without an error text (as older rows may be).
  auto raw = database.raw();
  // A stored NULL error comes back as "error": null.
  ASSERT_TRUE(raw.execute("UPDATE upload_files SET error_message = NULL WHERE filename = 'c.jpg'"));
  make_session("clean", {"a.jpg"});

  const std::pair<std::string, std::string> cases[] = {
      {"s", R"([{"filename":"b.jpg","error":"network: reset"},{"filename":"c.jpg","error":null},)"
            R"({"filename":"d.jpg","error":"HTTP 403"}])"},
      {"clean", "[]"},
      {"unknown", "[]"},
  };
  // An unknown session answers an empty list, not an error. The command answers on the caller.
  for (const auto& [session, expected] : cases) {
    auto result = h.call("upload_failed_files", {{"sessionId", session}});
    EXPECT_TRUE(result.answered_on_caller);
    EXPECT_EQ(h.ok_value(result).dump(), expected) << session;
  }
  db::testing::reset_database();
  // After the reset, the database error comes back without a prefix.
  EXPECT_EQ(h.error_text(h.call("upload_failed_files", {{"sessionId", "s"}})),
            "Database not initialized");
}

TEST_F(UploadQueryCommands, RecoverableListsTheOrganisationsUnfinishedSessions) {
  // mine is interrupted and legacy has an empty organisation. theirs belongs to org-2. done is
  // partial, but its only file is completed. orphan is uploading with no run in the slot, and
  // running holds the slot.
  make_session("mine", {"a.jpg"});
  ASSERT_TRUE(db::set_session_outcome("mine", "interrupted", "network"));
  make_session("legacy", {"a.jpg"}, "");
  ASSERT_TRUE(db::set_session_outcome("legacy", "paused", std::nullopt));
  make_session("theirs", {"a.jpg"}, "org-2");
  ASSERT_TRUE(db::set_session_outcome("theirs", "failed", std::nullopt));
  make_session("done", {"a.jpg"});
  ASSERT_TRUE(db::set_file_completed(files_of("done")[0]));
  ASSERT_TRUE(db::set_session_outcome("done", "partial", std::nullopt));
  make_session("orphan", {"a.jpg"});  // "uploading", but no run owns it
  make_session("running", {"a.jpg"});
  *upload::active_upload_registry().lock() = upload::ActiveUpload{"running"};

  const auto listed_ids = [&] {
    std::set<std::string> ids;
    for (const auto& entry : h.ok_value(h.call("recoverable_uploads")))
      ids.insert(entry["session"]["id"].get<std::string>());
    return ids;
  };

  // Signed out: the answer is the sign-in code, yet the orphan was repaired first.
  EXPECT_EQ(h.error_text(h.call("recoverable_uploads")), "AUTH_NOT_AUTHENTICATED");
  EXPECT_EQ(db::get_upload_session("orphan").value()->status, "interrupted");
  EXPECT_EQ(db::get_upload_session("running").value()->status, "uploading");

  // Signed in as org-1, the list holds mine, legacy and orphan. It leaves out theirs (another
  // organisation), done, and the session in the slot.
  sign_in("org-1");
  auto result = h.call("recoverable_uploads");
  EXPECT_TRUE(result.answered_on_runtime);
  const auto list = h.ok_value(result);
  std::set<std::string> ids;
  for (const auto& entry : list) {
    ids.insert(entry["session"]["id"].get<std::string>());
    if (entry["session"]["id"] != "mine") continue;
    EXPECT_EQ(entry["session"]["status"], "interrupted");
    EXPECT_EQ(entry["session"]["errorMessage"], "network");
    // Counts for one file that is still pending.
    EXPECT_EQ(entry["counts"].dump(),
              R"({"total":1,"completed":0,"failed":0,"pending":1,"completedBytes":0})");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"mine", "legacy", "orphan"}));

  // The run ended "paused" but still holds the slot: left out until it lets go.
  ASSERT_TRUE(db::set_session_outcome("running", "paused", std::nullopt));
  EXPECT_EQ(listed_ids(), (std::set<std::string>{"mine", "legacy", "orphan"}));
  upload::active_upload_registry().lock()->reset();
  EXPECT_EQ(listed_ids(), (std::set<std::string>{"mine", "legacy", "orphan", "running"}));

  // Signed in as org-2, only legacy and theirs are listed. The sessions made without an
  // organisation argument are left out.
  sign_in("org-2");
  EXPECT_EQ(listed_ids(), (std::set<std::string>{"legacy", "theirs"}));

  db::testing::reset_database();
  EXPECT_EQ(h.error_text(h.call("recoverable_uploads")), "Database not initialized");
}

}  // namespace
}  // namespace arv
