// A service too old to know "refresh-upload-url" answers it with "Invalid intent": the file's
// task stops with the reason "server_outdated" whichever way it came to ask for a fresh address,
// sends nothing more and keeps the file's asset, and the run ends "interrupted" with that reason
// once its passes are spent.
#include <gtest/gtest.h>

#include <string>

#include "upload/file_task.h"
#include "upload/runner_fixture.h"

namespace arv::upload {
namespace {

using test::UploadCall;
using test::UploadFault;
using namespace std::chrono_literals;

class OutdatedService : public test_support::RunnerFixture {
 protected:
  void refresh_is_unknown() {
    UploadFault fault = UploadFault::error(400, "Invalid intent");
    fault.times = -1;
    upload.inject(UploadCall::RefreshUploadUrl, fault);
  }
};

TEST_F(OutdatedService, ARefreshAnsweredInvalidIntentInterruptsTheFile) {
  struct Case {
    const char* why;
    std::chrono::seconds expires_in;
    std::int64_t attempts_before;
    bool store_refuses_first_transfer;
    std::int64_t attempts_after;
    const char* status_after;
    std::size_t puts;
  } cases[] = {
      {"the stored address expired", -1h, 0, false, 0, "pending", 0},
      {"an earlier attempt failed", 1h, 2, false, 2, "pending", 0},
      // The store refuses the address: the next attempt asks for a fresh one. The row stays
      // "uploading" with its attempt counted until the end of the pass puts it back in line.
      {"the store refused the address", 1h, 0, true, 1, "uploading", 1},
  };
  refresh_is_unknown();
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = "T" + std::to_string(n++);
    const std::string name = id + ".jpg";
    create_session({{name, 5}}, id);
    const auto assets = give_assets(id, c.expires_in, [](std::size_t) { return "UPLOADING"; });
    ASSERT_EQ(assets.size(), 1u);
    auto conn = database.raw();
    ASSERT_TRUE(conn.execute("UPDATE upload_files SET attempts = ? WHERE filename = ?",
                             c.attempts_before, name));
    if (c.store_refuses_first_transfer) upload.inject_store({.status = 403, .times = 1});
    const auto refreshes = calls("refresh-upload-url");
    const auto puts_before = puts();

    auto file = row(name, id);
    EXPECT_EQ(test::run_on(rt, upload_one_file(context(id), file, 5, nullptr)),
              FileOutcome::interrupted("server_outdated"));

    EXPECT_EQ(calls("refresh-upload-url") - refreshes, 1u);  // never asked twice
    EXPECT_EQ(puts() - puts_before, c.puts);
    EXPECT_EQ(calls("report-upload-failure"), 0u);
    EXPECT_EQ(calls("confirm-upload"), 0u);
    auto f = stored(name);
    EXPECT_EQ(f.status, c.status_after);
    EXPECT_EQ(f.attempts, c.attempts_after);
    EXPECT_EQ(f.asset_id, assets[0]);  // the asset stays the file's for a newer service
    EXPECT_EQ(f.error_message, std::nullopt);
    EXPECT_EQ(upload.asset(assets[0])->status, "UPLOADING");
  }
  EXPECT_EQ(calls("get-credentials"), std::size(cases));  // give_assets' own, one a case
}

// The interruption is retried like any other; every pass meets the same answer, so the run ends
// after its last pass with the reason in its error, the session stored "interrupted" and the file
// back in line for a later run.
TEST_F(OutdatedService, TheRunEndsInterruptedWithTheReason) {
  create_session({{"a.jpg", 5}});
  give_assets("S1", -1h, [](std::size_t) { return "UPLOADING"; });
  refresh_is_unknown();
  auto engine = fast_config();
  engine.retry_unit = 1ms;
  auto done = run(engine);
  EXPECT_EQ(
      done.dump(),
      R"({"sessionId":"S1","state":"interrupted","error":"UPLOAD_INTERRUPTED:server_outdated"})");
  EXPECT_EQ(session_status(), "interrupted");
  EXPECT_EQ(calls("refresh-upload-url"), kSessionRetryLimit);
  EXPECT_EQ(calls("get-credentials"), 1u);  // give_assets'
  EXPECT_EQ(calls("report-upload-failure"), 0u);
  EXPECT_EQ(puts(), 0u);
  auto f = stored("a.jpg");
  EXPECT_EQ(f.status, "pending");
  EXPECT_EQ(f.attempts, 0);
  EXPECT_TRUE(f.asset_id);
  auto last = progress_events().back();
  EXPECT_EQ(last["state"], "interrupted");
  EXPECT_EQ(last["error"], "UPLOAD_INTERRUPTED:server_outdated");
}

}  // namespace
}  // namespace arv::upload
