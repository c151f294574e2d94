// One file through one run against the fake service: the address ladder (stored, refreshed, new
// asset), the attempt budget, the confirmation with its retries, the failure report, a pause in
// the middle of a transfer, and the rows the task leaves behind.
#include "upload/file_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/log_capture.h"
#include "fixtures/non_regular_files.h"
#include "upload/engine_fixture.h"
#include "upload/file_sizes.h"

namespace arv::upload {
namespace {

using test::UploadCall;
using test::UploadFault;
using FileTask = test_support::EngineFixture;
using namespace std::chrono_literals;

// Helpers on top of the engine fixture. Each one works on a row of the session that create_session
// made, and each run hands its coroutine to test::run_on with the fixture's runtime.
class FileTaskTest : public FileTask {
 protected:
  // The row is read fresh on every call, so the task starts from the attempts, asset and address
  // that earlier runs, set_attempts or give_asset left behind. The size handed to the task is the
  // row's recorded size, not the size of the file now on disk.
  FileOutcome run(const std::string& filename) {
    auto file = row(filename);
    auto size = static_cast<std::uint64_t>(file.size_bytes);
    return test::run_on(rt, upload_one_file(context(), file, size, nullptr));
  }
  // Writes the attempt counter directly into upload_files, outside the task, to place a file at a
  // chosen point of its budget. Because this helper returns void, a failing ASSERT_TRUE ends only
  // the helper; the calling test keeps running.
  void set_attempts(const std::string& filename, std::int64_t attempts) {
    auto conn = database.raw();
    ASSERT_TRUE(conn.execute("UPDATE upload_files SET attempts = ? WHERE filename = ?", attempts,
                             filename));
  }
  // Gives the file an asset and an address of the fake, stored with `expires_in` left.
  std::string give_asset(const std::string& filename, std::chrono::milliseconds expires_in) {
    // Asks the fake for one credential as for a new 5-byte file, whatever the row's size. It then
    // records the reply's session id on S1 and the credential on the row. The stored expiry is now
    // plus expires_in, not the reply's own expiry, so each test chooses how long the stored
    // address has left.
    auto file = row(filename);
    auto reply = test::run_on(
        rt, request_credentials(client(), "job-1", {new_upload_file(filename, 5)}, std::nullopt));
    EXPECT_TRUE(reply);
    const auto& c = reply->credentials.at(0);
    EXPECT_TRUE(db::set_server_session_id("S1", reply->session_id));
    EXPECT_TRUE(
        db::set_file_credential(file.id, c.asset_id, c.upload_url,
                                std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                    std::chrono::system_clock::now() + expires_in)));
    return c.asset_id;
  }
  // Counts every PUT the fake has seen since the test began, not per run. Tests therefore compare
  // totals or before-and-after differences.
  std::size_t puts() const {
    std::size_t n = 0;
    for (const auto& r : service.requests())
      if (r.method == "PUT") ++n;
    return n;
  }
};

// A file with no asset and no server session gets exactly one credentials request, one
// confirmation and one stored object holding its 3000 bytes. The attempt counter ends at 1.
TEST_F(FileTaskTest, ANewFileOpensTheSessionIsSentAndConfirmed) {
  create_session({{"a.jpg", 3000}});
  EXPECT_EQ(run("a.jpg"), FileOutcome::completed());

  auto requests = upload.ingest_calls("get-credentials");
  ASSERT_EQ(requests.size(), 1u);
  // No sessionId is sent because S1 has no server session yet. The id in the reply is then saved
  // on S1, and the end of the test checks it.
  EXPECT_EQ(requests[0].form("sessionId"), std::nullopt);
  EXPECT_EQ(calls("confirm-upload"), 1u);
  auto f = stored("a.jpg");
  EXPECT_EQ(f.status, "completed");
  EXPECT_EQ(f.attempts, 1);
  ASSERT_EQ(upload.stored().size(), 1u);
  EXPECT_EQ(upload.stored()[0].bytes, test_support::bytes_of(3000, 'a'));
  EXPECT_EQ(progress->completed_files.load(), 1);
  auto session = db::get_upload_session("S1");
  EXPECT_EQ((*session)->server_session_id, "session-1");
}

// At 9 recorded attempts the budget is already spent, so neither file is transferred. a.jpg holds
// an asset, so its end is reported to the service. b.jpg, at 12, has none and is only marked
// failed.
TEST_F(FileTaskTest, AnExhaustedBudgetIsReportedAndFailedWithoutATransfer) {
  create_session({{"a.jpg", 5}, {"b.jpg", 5}});
  give_asset("a.jpg", 1h);
  set_attempts("a.jpg", 9);
  set_attempts("b.jpg", 12);

  EXPECT_EQ(run("a.jpg"), FileOutcome::failed());
  auto reports = upload.ingest_calls("report-upload-failure");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].form("phase"), "s3-upload");
  EXPECT_EQ(reports[0].form("kind"), "http");
  // The attempt sent is the stored count as it stands, 9, not that count plus one.
  EXPECT_EQ(reports[0].form("attempt"), "9");
  // Nothing was sent over HTTP for this file, so the report has no status to carry.
  EXPECT_EQ(reports[0].form("httpStatus"), std::nullopt);
  EXPECT_EQ(stored("a.jpg").error_message, "attempt budget exhausted");

  EXPECT_EQ(run("b.jpg"), FileOutcome::failed());  // no asset: no report
  EXPECT_EQ(calls("report-upload-failure"), 1u);
  EXPECT_EQ(stored("b.jpg").status, "failed");
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(progress->failed_files.load(), 2);  // seeded with a.jpg, then b.jpg
}

// Every transfer fails at the connection: waits between attempts, then an interruption while the
// life budget lasts, and the report once it is spent.
TEST_F(FileTaskTest, TransferFailuresSpendTheRunBudgetThenInterruptOrFail) {
  create_session({{"a.jpg", 5}, {"b.jpg", 5}});
  // Every store connection is reset at once, so each PUT fails as a network error.
  upload.inject_store({.reset_at_once = true});

  // Starting from 0 attempts, this run makes 3 transfers, which is all one run allows. The run
  // then ends as an interruption, not a failed file.
  EXPECT_EQ(run("a.jpg"), FileOutcome::interrupted("network"));
  auto a = stored("a.jpg");
  EXPECT_EQ(a.attempts, 3);
  // Each attempt is one transfer: a kept-alive connection that breaks is not sent on again.
  EXPECT_EQ(puts(), 3u);
  EXPECT_EQ(a.status, "uploading");  // the end of the pass puts it back in line
  EXPECT_EQ(calls("report-upload-failure"), 0u);

  // b.jpg starts at 7, so two more transfers reach 9, the life budget. Those two PUTs raise the
  // running total from 3 to 5, and the final count, 9, goes into the report.
  set_attempts("b.jpg", 7);
  EXPECT_EQ(run("b.jpg"), FileOutcome::failed());
  auto b = stored("b.jpg");
  EXPECT_EQ(b.attempts, 9);
  EXPECT_EQ(puts(), 5u);
  EXPECT_EQ(b.status, "failed");
  // rfind with position 0 is a starts-with test. value_or("") turns a missing message into a
  // mismatch instead of a crash.
  EXPECT_EQ(b.error_message.value_or("").rfind("network: ", 0), 0u);
  auto reports = upload.ingest_calls("report-upload-failure");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].form("attempt"), "9");
  EXPECT_EQ(reports[0].form("kind"), "network");
}

// A stored address is reused only while at least a whole minute of its life remains and no earlier
// attempt exists. The millisecond parts show that the remainder is cut down to whole seconds
// before the comparison.
TEST_F(FileTaskTest, StoredAddressesAreReusedOnlyWithAMinuteLeft) {
  struct Case {
    std::chrono::milliseconds left;
    std::int64_t attempts;
    std::size_t refreshes;
  } cases[] = {
      {60s + 900ms, 0, 0},  // 60 whole seconds
      {59s + 900ms, 0, 1},  // 59
      {-5s, 0, 1},
      {1h, 1, 1},  // an earlier attempt failed: never trust the stored address
  };
  create_session({{"f0.jpg", 5}, {"f1.jpg", 5}, {"f2.jpg", 5}, {"f3.jpg", 5}});
  int n = 0;
  // Each case uses its own file, f0 to f3, so no row carries over. Refreshes are measured as a
  // difference because the fake's counter runs across all cases.
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(n++) + ".jpg";
    SCOPED_TRACE(name);
    give_asset(name, c.left);
    set_attempts(name, c.attempts);
    const auto before = calls("refresh-upload-url");
    EXPECT_EQ(run(name), FileOutcome::completed());
    EXPECT_EQ(calls("refresh-upload-url") - before, c.refreshes);
  }
}

// The hour-long address is reused for the first transfer, which the store refuses once with 403.
// The second transfer goes to a refreshed address: one refresh and two attempts, all within one
// run.
TEST_F(FileTaskTest, ARefusedAddressIsRefreshedForTheNextAttempt) {
  create_session({{"a.jpg", 5}});
  give_asset("a.jpg", 1h);
  upload.inject_store({.status = 403, .times = 1});
  EXPECT_EQ(run("a.jpg"), FileOutcome::completed());
  EXPECT_EQ(calls("refresh-upload-url"), 1u);
  EXPECT_EQ(stored("a.jpg").attempts, 2);
}

TEST_F(FileTaskTest, ARowLeftUploadedIsConfirmedFirstWithoutATransfer) {
  create_session({{"a.jpg", 5}});
  const auto asset = give_asset("a.jpg", 1h);
  auto file = row("a.jpg");
  // The bytes reached the store in an earlier run, which ended before the confirmation.
  ASSERT_EQ(test::run_on(rt, put_presigned_file(rt, client(), *file.upload_url, file.local_path,
                                                "image/jpeg", 5, nullptr)),
            (Result<void, ApiError>{}));
  ASSERT_TRUE(db::set_file_uploaded(file, 1));
  const auto before = puts();
  // The task finishes the row by confirmation alone. The PUT total does not move, and the attempt
  // count stays at the 1 that set_file_uploaded wrote.
  EXPECT_EQ(run("a.jpg"), FileOutcome::completed());
  EXPECT_EQ(puts(), before);
  EXPECT_EQ(stored("a.jpg").attempts, 1);
  EXPECT_EQ(upload.asset(asset)->status, "UPLOADED");
}

// A refresh refused with 409 ASSET_NOT_IN_UPLOADING_STATE names the asset's status, and the task's
// next step follows that status. Every case still ends with the row completed.
TEST_F(FileTaskTest, RefreshAnswersThatTheAssetMovedOn) {
  struct Case {
    const char* asset_status;
    std::size_t confirms, puts, new_assets;
  } cases[] = {
      {"UPLOADED", 1, 0, 0},  // only the confirmation
      {"SCANNED", 0, 0, 0},   // completed at once
      {"FAILED", 1, 1, 1},    // a new asset in the same attempt
  };
  create_session({{"f0.jpg", 5}, {"f1.jpg", 5}, {"f2.jpg", 5}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset_status);
    const std::string name = "f" + std::to_string(n++) + ".jpg";
    give_asset(name, 1h);
    // One earlier attempt makes the task refresh rather than reuse the hour-long address, and the
    // refresh is what meets the injected 409.
    set_attempts(name, 1);
    upload.inject(UploadCall::RefreshUploadUrl,
                  UploadFault::error_code(409, "ASSET_NOT_IN_UPLOADING_STATE",
                                          {{"assetStatus", c.asset_status}}));
    if (std::string(c.asset_status) == "UPLOADED")  // the service holds the bytes
      upload.inject(UploadCall::ConfirmUpload,
                    {.status = 200, .body = {{"assetId", "x"}, {"status", "UPLOADED"}}});
    // All three counters are snapshots, because the fake's totals run across cases.
    const auto confirms = calls("confirm-upload"), sent = puts(), asked = calls("get-credentials");
    EXPECT_EQ(run(name), FileOutcome::completed());
    EXPECT_EQ(calls("confirm-upload") - confirms, c.confirms);
    EXPECT_EQ(puts() - sent, c.puts);
    EXPECT_EQ(calls("get-credentials") - asked, c.new_assets);
    EXPECT_EQ(stored(name).status, "completed");
  }
}

// The file is large, and the store stalls after reading 1000 bytes, so the transfer is still open
// when the pause arrives. The task runs on the runtime's executor as a future, which leaves the
// test thread free to pause it.
TEST_F(FileTaskTest, APauseDuringTheTransferPutsTheRowBackInLine) {
  create_session({{"a.jpg", 200'000}});
  upload.inject_store({.read_stall_after = 1000});
  auto file = row("a.jpg");
  auto running = boost::asio::co_spawn(
      rt.executor(), upload_one_file(context(), file, 200'000, nullptr), boost::asio::use_future);
  ASSERT_TRUE(service.wait_for_requests(2, 10s));  // credentials, then the PUT
  // Polls for at most about one second (200 × 5 ms) until the PUT is visible. This makes the pause
  // land during the transfer rather than before it.
  for (int i = 0; i < 200 && puts() == 0; ++i) std::this_thread::sleep_for(5ms);
  control->request_pause();
  // The bounded wait means a task that ignores the pause fails the test instead of hanging it.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get(), FileOutcome::stopped());
  auto f = stored("a.jpg");
  // A stopped file is back to pending with no attempt counted, as if the transfer had never
  // started.
  EXPECT_EQ(f.status, "pending");
  EXPECT_EQ(f.attempts, 0);
}

// Something put where a queued photo was (a FIFO, a link to another file of its size, a folder)
// fails that file at once, without a byte sent; nothing waits on the FIFO.
TEST_F(FileTaskTest, AnEntrySwappedInForAQueuedPhotoFailsThatFileAtOnce) {
  create_session({{"f0.jpg", 3000}, {"f1.jpg", 3000}, {"f2.jpg", 3000}});
  // other.txt has the same 3000-byte length as the photos, so the link case cannot be caught by a
  // size check.
  test::write_file(dir / "other.txt", std::string(3000, 'o'));
  // The FIFO lives in an optional so its writer stays open through the run. It is reset after each
  // case; for the other cases the reset does nothing.
  std::optional<test::FifoWithWriter> fifo;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> swap_in;
  };
  const Case cases[] = {
      {"fifo", [&](const auto& p) { ASSERT_TRUE(fifo.emplace(p).created()); }},
      {"link", [&](const auto& p) { std::filesystem::create_symlink(dir / "other.txt", p); }},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n++) + ".jpg";
    // The real photo is removed first so the replacement can take its exact path.
    std::filesystem::remove(dir / name);
    c.swap_in(dir / name);
    EXPECT_EQ(run(name), FileOutcome::failed());
    auto f = stored(name);
    EXPECT_EQ(f.status, "failed");
    EXPECT_EQ(f.error_message, "file: not a regular file");
    fifo.reset();
  }
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(calls("confirm-upload"), 0u);
}

// The second half of a photo lands while the first is sent: the store got every recorded byte,
// but the file is not confirmed. A retry then sends it as it is now, under an address for its new
// size.
TEST_F(FileTaskTest, AFileChangedWhileSendingIsNotConfirmedAndARetrySendsItWhole) {
  // The store hook rewrites the file during its transfer. The new content is the 3000 recorded
  // bytes plus 2000 more, 5000 in all.
  create_session({{"a.jpg", 3000}});
  const auto path = dir / "a.jpg";
  const std::string whole = test_support::bytes_of(3000, 'a') + std::string(2000, 'w');
  upload.on_store([&](const test::FakeRequest&) { test::write_file(path, whole); });
  EXPECT_EQ(run("a.jpg"), FileOutcome::failed());
  // The hook is cleared so the retry's transfer sees the file unchanged.
  upload.on_store(nullptr);
  EXPECT_EQ(calls("confirm-upload"), 0u);
  auto f = stored("a.jpg");
  EXPECT_EQ(f.status, "failed");
  EXPECT_EQ(f.error_message, "file: file changed while sending");
  auto reports = upload.ingest_calls("report-upload-failure");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].form("kind"), "abort");

  // Exactly one failed row is put back in line. The size refresh then finds one changed file,
  // records 5000 for it, and raises the session total to match.
  ASSERT_EQ(db::reset_failed_files("S1"), 1u);
  EXPECT_EQ(test::run_on(rt, refresh_pending_file_sizes(rt, "S1")), 1u);
  EXPECT_EQ(row("a.jpg").size_bytes, 5000);
  EXPECT_EQ(run("a.jpg"), FileOutcome::completed());
  auto asked = upload.ingest_calls("get-credentials");
  ASSERT_EQ(asked.size(), 2u);
  // The second credentials request, the retry's, asks for the new 5000-byte size.
  EXPECT_EQ(nlohmann::json::parse(asked[1].form("files").value_or("[]")).at(0)["fileSizeBytes"],
            5000);
  auto asset = stored("a.jpg").asset_id;
  ASSERT_TRUE(asset);
  bool found = false;
  // found takes the value from the last stored object under the file's asset id, so an earlier
  // partial object under that id does not decide the check.
  for (const auto& o : upload.stored())
    if (o.asset_id == *asset) found = o.bytes == whole;
  EXPECT_TRUE(found);
  EXPECT_EQ((*db::get_upload_session("S1"))->total_bytes, 5000);
}

// A resumed session whose waiting photo was finished after it was recorded: the address issued for
// the old size is given up, and the file goes whole under a new one. Files as recorded keep theirs.
TEST_F(FileTaskTest, AResumeTakesTheCurrentSizeOfAWaitingFile) {
  create_session({{"grown.jpg", 3000}, {"same.jpg", 3000}});
  // Both files get credentials issued for 3000 bytes, stored with the reply's own expiry. Only
  // grown.jpg is then rewritten, to 4500 bytes.
  auto issued = test::run_on(rt, request_credentials(client(), "job-1",
                                                     {new_upload_file("grown.jpg", 3000),
                                                      new_upload_file("same.jpg", 3000)},
                                                     std::nullopt));
  ASSERT_TRUE(issued);
  ASSERT_TRUE(db::set_server_session_id("S1", issued->session_id));
  const char* names[] = {"grown.jpg", "same.jpg"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& c = issued->credentials.at(i);
    ASSERT_TRUE(db::set_file_credential(row(names[i]).id, c.asset_id, c.upload_url, c.expires_at));
  }
  const std::string whole = test_support::bytes_of(4500, 'g');
  test::write_file(dir / "grown.jpg", whole);

  // One file changed, so the count is 1. grown.jpg loses its asset, same.jpg keeps its own, and
  // the session total becomes 4500 + 3000 = 7500.
  EXPECT_EQ(test::run_on(rt, refresh_pending_file_sizes(rt, "S1")), 1u);
  EXPECT_EQ(row("grown.jpg").asset_id, std::nullopt);
  EXPECT_EQ(row("same.jpg").asset_id, issued->credentials.at(1).asset_id);
  EXPECT_EQ((*db::get_upload_session("S1"))->total_bytes, 7500);

  EXPECT_EQ(run("grown.jpg"), FileOutcome::completed());
  EXPECT_EQ(run("same.jpg"), FileOutcome::completed());
  auto grown = stored("grown.jpg").asset_id;
  ASSERT_TRUE(grown);
  // grown.jpg is sent under a fresh asset, which the fake records with the 4500-byte size.
  EXPECT_NE(*grown, issued->credentials.at(0).asset_id);
  EXPECT_EQ(upload.asset(*grown)->size, 4500u);
}

// Each fault is queued as many times as the case expects requests. A rate limit is tried 3 times
// before the run stops, with the service's delay carried in the reason. A 503 and JOB_NOT_FOUND
// are each sent once. In every case the row stays pending.
TEST_F(FileTaskTest, NewAssetRequestsWithoutASessionAreNeverRepeatedBlindly) {
  struct Case {
    UploadFault fault;
    std::size_t requests;
    FileOutcome outcome;
  } cases[] = {
      {UploadFault::rate_limited("1", nullptr), 3, FileOutcome::interrupted("rate_limited:1")},
      {{.status = 503}, 1, FileOutcome::interrupted("session_unconfirmed")},
      // The service says the job does not exist: no session was opened, and none ever will be.
      {UploadFault::error_code(404, "JOB_NOT_FOUND"), 1, FileOutcome::closed("JOB_NOT_FOUND")},
  };
  create_session({{"f0.jpg", 5}, {"f1.jpg", 5}, {"f2.jpg", 5}});
  int n = 0;
  for (auto& c : cases) {
    const std::string name = "f" + std::to_string(n++) + ".jpg";
    SCOPED_TRACE(name);
    // As many refusals as requests are expected: one more would be answered normally.
    for (std::size_t i = 0; i < c.requests; ++i) upload.inject(UploadCall::GetCredentials, c.fault);
    const auto before = calls("get-credentials");
    EXPECT_EQ(run(name), c.outcome);
    EXPECT_EQ(calls("get-credentials") - before, c.requests);
    EXPECT_EQ(stored(name).status, "pending");
  }
}

// The reply gives two credentials for one requested file. The file fails with the count message,
// yet the session id in that same reply is still recorded on S1.
TEST_F(FileTaskTest, AReplyWithTwoCredentialsFailsTheFile) {
  create_session({{"a.jpg", 5}});
  nlohmann::json credential = {{"assetId", "x1"},
                               {"uploadUrl", service.url("/store/x1")},
                               {"expiresAt", "2099-01-01T00:00:00Z"}};
  upload.inject(
      UploadCall::GetCredentials,
      {.status = 200, .body = {{"sessionId", "srv-9"}, {"credentials", {credential, credential}}}});
  EXPECT_EQ(run("a.jpg"), FileOutcome::failed());
  EXPECT_EQ(stored("a.jpg").error_message, "2 credentials for 1 files");
  EXPECT_EQ((*db::get_upload_session("S1"))->server_session_id, "srv-9");
}

TEST_F(FileTaskTest, AConfirmationThatKeepsFailing) {
  create_session({{"a.jpg", 5}, {"b.jpg", 5}});
  // A times value of -1 keeps the 503 in place for both files in this test, not just for one
  // reply.
  upload.inject(UploadCall::ConfirmUpload, {.status = 503, .times = -1});
  // The bytes were sent, but three confirmations fail and the run ends as interrupted. The row
  // stays uploaded, so a later run can confirm it without sending the bytes again.
  EXPECT_EQ(run("a.jpg"), FileOutcome::interrupted("http_503"));
  EXPECT_EQ(calls("confirm-upload"), 3u);
  EXPECT_EQ(stored("a.jpg").status, "uploaded");

  set_attempts("b.jpg", 8);  // its transfer here is the ninth
  // The capture starts before the run so it sees the warning logged when the report is refused.
  test::LogCapture logs;
  upload.inject(UploadCall::ReportUploadFailure, {.status = 500});
  // The budget is spent, so the file fails and its report names the confirm phase with the 503.
  // The report itself gets a 500, which is only logged; the file is still failed.
  EXPECT_EQ(run("b.jpg"), FileOutcome::failed());
  auto reports = upload.ingest_calls("report-upload-failure");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].form("phase"), "confirm-upload");
  EXPECT_EQ(reports[0].form("httpStatus"), "503");
  EXPECT_EQ(stored("b.jpg").status, "failed");
  EXPECT_TRUE(
      logs.contains(log::Level::Warn, "[upload] failure report not delivered: Server(500)"));
}

// A 403 insufficient_scope on the credentials request ends the run with an auth code. No failure
// report is sent, and the row is left pending.
TEST_F(FileTaskTest, AuthenticationRefusalsEndTheRunWithoutAReport) {
  create_session({{"a.jpg", 5}});
  upload.inject(UploadCall::GetCredentials, UploadFault::error(403, "insufficient_scope"));
  EXPECT_EQ(run("a.jpg"), FileOutcome::auth("AUTH_UPLOAD_SCOPE_MISSING"));
  EXPECT_EQ(calls("report-upload-failure"), 0u);
  EXPECT_EQ(stored("a.jpg").status, "pending");
}

// Each error kind maps to three texts: the reason for an interrupted run, the message stored on a
// failed row, and a fatal auth code, which only the org, scope and 401 cases carry.
TEST(FileTaskTexts, ErrorTexts) {
  struct Case {
    ApiError error;
    const char* reason;
    const char* message;
    std::optional<std::string> auth;
  } cases[] = {
      {ApiError::rate_limited(30), "rate_limited:30", "HTTP 429", std::nullopt},
      {ApiError::network("timed out"), "network", "network: timed out", std::nullopt},
      {ApiError::unreachable("connection failed"), "network", "network: connection failed",
       std::nullopt},
      {ApiError::session_closed("X", std::nullopt, std::nullopt), "http_409", "HTTP 409",
       std::nullopt},
      {ApiError::asset_not_uploading("FAILED"), "http_409", "asset FAILED", std::nullopt},
      {ApiError::storage(403), "http_403", "HTTP 403", std::nullopt},
      {ApiError::protocol("no upload slot"), "unknown", "no upload slot", std::nullopt},
      {ApiError::local_file("not found"), "unknown", "file: not found", std::nullopt},
      {ApiError::org_mismatch(), "unknown", "OrgMismatch", "UPLOAD_OTHER_ORG"},
      {ApiError::scope_missing(), "http_403", "HTTP 403", "AUTH_UPLOAD_SCOPE_MISSING"},
      {ApiError::unauthorized(), "http_401", "HTTP 401", "AUTH_SESSION_EXPIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.error));
    EXPECT_EQ(error_reason_text(c.error), c.reason);
    EXPECT_EQ(file_error_message(c.error), c.message);
    EXPECT_EQ(fatal_auth_code(c.error), c.auth);
  }
  // 200 draws of the retry jitter all stay at or below 50 ms.
  for (int i = 0; i < 200; ++i) EXPECT_LE(retry_jitter_ms(), 50u);
}

}  // namespace
}  // namespace arv::upload
