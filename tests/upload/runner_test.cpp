// The session runner end to end against the fake service and a real database: the outcomes of a
// run, its events and their order, the session-level retries and their waits, pause and cancel,
// the verification of a closed session, and the start of a runner.
#include "upload/runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/fake_shell.h"
#include "upload/runner_fixture.h"

namespace arv::upload {
namespace {

using test::UploadCall;
using test::UploadFault;
using namespace std::chrono_literals;

// Records, with each event, whether the running-session slot was taken at that moment.
class SlotWatchingShell : public test::FakeShell {
 public:
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      slot_taken_.push_back(active_upload_session_id().has_value());
    }
    FakeShell::emit(event, payload);
  }
  std::vector<bool> slot_taken() const {
    std::lock_guard lock(mutex_);
    return slot_taken_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> slot_taken_;
};

class Runner : public test_support::RunnerFixtureWith<SlotWatchingShell> {
 protected:
  // The server session is known, and every credentials request is answered 503.
  void known_session_failing_with_503() {
    auto conn = database.raw();
    ASSERT_TRUE(conn.exec("UPDATE upload_sessions SET server_session_id = 'session-9'"));
    upload.inject(UploadCall::GetCredentials, {.status = 503, .times = -1});
  }
};

TEST_F(Runner, ASessionWhoseFilesAllArriveCompletes) {
  create_session({{"a.jpg", 2000}, {"b.jpg", 3000}});
  auto engine = fast_config();
  engine.tick = 1ms;
  upload.inject_store({.delay = 30ms});  // long enough for a few ticks
  auto done = run(engine);
  EXPECT_EQ(done.dump(), R"({"sessionId":"S1","state":"completed","error":null})");
  auto s = states();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s.front(), "uploading");
  EXPECT_EQ(s.back(), "completed");
  EXPECT_EQ(std::count(s.begin(), s.end(), "completed"), 1);
  auto last = progress_events().back();
  EXPECT_EQ(last["completedFiles"], 2);
  EXPECT_EQ(last["uploadedBytes"], 5000);
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(progress_events().front()["bytesPerSec"], 0.0);
  EXPECT_EQ(session_status(), "completed");

  // Every event but the last went out while the slot was taken; "upload-finished" after it was
  // freed.
  auto taken = shell.slot_taken();
  ASSERT_EQ(taken.size(), shell.events().size());
  EXPECT_FALSE(taken.back());
  EXPECT_TRUE(std::all_of(taken.begin(), taken.end() - 1, [](bool t) { return t; }));
  EXPECT_EQ(active_upload_session_id(), std::nullopt);
  EXPECT_EQ(last_upload_progress()->state, "completed");
}

// The store answers 200 before it has read the photo, and keeps the connection, says it closes
// it, or closes it: the store holds nothing, so that transfer failed. The photo goes again,
// whole, and only then is the session complete.
class RunnerEarlyAnswer : public Runner,
                          public ::testing::WithParamInterface<test::EarlyAnswerEnd> {};

TEST_P(RunnerEarlyAnswer, AStoreThatAnswersBeforeTheBodyGetsThePhotoAgainWhole) {
  const std::size_t size = 32'000'000;  // more than the socket buffers hold
  create_session({{"big.jpg", size}});
  upload.inject_store({.answer_after_read = 0, .early_end = GetParam(), .times = 1});
  auto done = run();
  EXPECT_EQ(done.dump(), R"({"sessionId":"S1","state":"completed","error":null})");
  EXPECT_EQ(puts(), 2u);
  ASSERT_EQ(upload.stored().size(), 1u);
  EXPECT_EQ(upload.stored()[0].bytes, test_support::bytes_of(size, 'a'));
  EXPECT_EQ(calls("confirm-upload"), 1u);
  EXPECT_EQ(stored("big.jpg").attempts, 2);
  EXPECT_EQ(session_status(), "completed");
}

INSTANTIATE_TEST_SUITE_P(StoreEnds, RunnerEarlyAnswer,
                         ::testing::Values(test::EarlyAnswerEnd::KeepOpen,
                                           test::EarlyAnswerEnd::ConnectionClose,
                                           test::EarlyAnswerEnd::Close),
                         ::testing::PrintToStringParamName());

TEST_F(Runner, ASessionWithNothingOpenEndsFromItsCounts) {
  struct Case {
    std::vector<const char*> end_states;
    const char* state;
  } cases[] = {
      {{"failed", "failed"}, "failed"},
      {{"failed", "completed"}, "partial"},
      {{"completed", "completed"}, "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto conn = database.raw();
    ASSERT_TRUE(conn.exec("DELETE FROM upload_files; DELETE FROM upload_sessions;"));
    shell.clear_events();
    create_session({{"a.jpg", 5}, {"b.jpg", 5}});
    ASSERT_TRUE(conn.execute("UPDATE upload_files SET status = ? WHERE filename = 'a.jpg'",
                             std::string(c.end_states[0])));
    ASSERT_TRUE(conn.execute("UPDATE upload_files SET status = ? WHERE filename = 'b.jpg'",
                             std::string(c.end_states[1])));
    EXPECT_EQ(run()["state"], c.state);
    EXPECT_EQ(session_status(), c.state);
    EXPECT_TRUE(service.requests().empty());
  }
}

// Passes that complete nothing wait 5, 15, 30, 60 and then 120 units; the 15th gives up without a
// waiting snapshot.
TEST_F(Runner, PassesWithoutProgressAreRetriedWithGrowingWaitsUntilTheLimit) {
  create_session({{"a.jpg", 5}});
  known_session_failing_with_503();
  auto engine = fast_config();
  engine.retry_unit = 1ms;
  auto done = run(engine);
  EXPECT_EQ(done["state"], "interrupted");
  EXPECT_EQ(done["error"], "UPLOAD_INTERRUPTED:http_503");

  std::vector<std::uint64_t> waits;
  for (const auto& p : progress_events())
    if (p["state"] == "waiting") {
      waits.push_back(p["retryInSecs"]);
      EXPECT_EQ(p["error"], "UPLOAD_INTERRUPTED:http_503");
      EXPECT_TRUE(p["active"].empty());
    }
  std::vector<std::uint64_t> expected = {5, 15, 30, 60};
  expected.resize(14, 120);
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(calls("get-credentials"), 15u * 3u);
  EXPECT_EQ(states().back(), "interrupted");
  EXPECT_EQ(session_status(), "interrupted");
}

// a.jpg arrives in the first pass, b.jpg never does: the progress resets the count (the first
// wait is the table's first entry and so is the next one), and b.jpg fails once its nine
// transfers are spent, which ends the session partial.
TEST_F(Runner, APassThatCompletesAFileResetsTheRetryCount) {
  create_session({{"a.jpg", 5}, {"b.jpg", 5}});
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec("UPDATE settings SET upload_concurrency = 1"));
  service.add_fault("PUT", "/store/asset-2", {.reset_at_once = true});
  auto engine = fast_config();
  engine.retry_unit = 1ms;
  auto done = run(engine);
  EXPECT_EQ(done["state"], "partial");
  std::vector<std::uint64_t> waits;
  for (const auto& p : progress_events())
    if (p["state"] == "waiting") waits.push_back(p["retryInSecs"]);
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{5, 5}));
  EXPECT_EQ(stored("b.jpg").attempts, 9);
  EXPECT_EQ(stored("b.jpg").status, "failed");
  EXPECT_EQ(calls("report-upload-failure"), 1u);
}

// A rate limit longer than the table's wait sets the wait; a pause during it ends the run.
TEST_F(Runner, ARateLimitSetsTheWaitAndAPauseEndsIt) {
  create_session({{"a.jpg", 5}});
  auto fault = UploadFault::rate_limited("300");
  fault.times = -1;
  upload.inject(UploadCall::GetCredentials, fault);
  auto engine = fast_config();
  engine.rate_limit_second = 0ms;  // no wait between the tries inside the pass
  engine.retry_unit = 1s;          // the session-level wait would last 300 s
  auto done = run(engine, [&] {
    ASSERT_TRUE(wait_for(
        [&] {
          auto s = states();
          return std::find(s.begin(), s.end(), "waiting") != s.end();
        },
        10s));
    control->request_pause();
  });
  EXPECT_EQ(done.dump(), R"({"sessionId":"S1","state":"paused","error":null})");
  auto events = progress_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["retryInSecs"], 300);
  EXPECT_EQ(events.back()["state"], "paused");
  EXPECT_EQ(events.back()["error"], nullptr);
  EXPECT_EQ(session_status(), "paused");
}

TEST(SessionRetryWait, TableAndRateLimit) {
  using O = UploadSessionOutcome;
  struct Case {
    std::uint32_t retry_count;
    O outcome;
    std::uint32_t wait;
  } cases[] = {
      {0, O::interrupted("network"), 5},  // after a pass that made progress
      {1, O::interrupted("network"), 5},
      {2, O::interrupted("network"), 15},
      {4, O::interrupted("network"), 60},
      {5, O::interrupted("network"), 120},
      {14, O::interrupted("network"), 120},
      {1, O::interrupted("rate_limited:300"), 300},
      {1, O::interrupted("rate_limited:+7"), 7},
      {3, O::interrupted("rate_limited:+7"), 30},
      {1, O::interrupted("rate_limited:7s"), 5},
      {1, O::interrupted("rate_limited:4294967296"), UINT32_MAX},  // held, not wrapped to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.payload + " #" + std::to_string(c.retry_count));
    EXPECT_EQ(session_retry_wait(c.retry_count, c.outcome), c.wait);
  }
}

TEST_F(Runner, CancelWinsOverPause) {
  create_session({{"a.jpg", 5}});
  auto claimed = begin_active_upload("S1");
  ASSERT_TRUE(claimed);
  (*claimed)->request_pause();
  (*claimed)->request_cancel();
  ASSERT_TRUE(spawn_session_runner(app, "S1", *claimed, options()));
  ASSERT_TRUE(wait_for([&] { return finished().has_value(); }, 10s));
  EXPECT_EQ((*finished())["state"], "cancelled");
  EXPECT_EQ(session_status(), "cancelled");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Runner, ASessionRowGoneWhileWaitingEndsTheRunAsAStoreError) {
  create_session({{"a.jpg", 5}});
  known_session_failing_with_503();
  auto engine = fast_config();
  engine.retry_unit = 100ms;  // the first wait: 500 ms
  auto done = run(engine, [&] {
    ASSERT_TRUE(
        wait_for([&] { return states().size() >= 2 && states().back() == "waiting"; }, 10s));
    auto conn = database.raw();
    ASSERT_TRUE(conn.exec("DELETE FROM upload_sessions"));
  });
  EXPECT_EQ(done.dump(),
            R"({"sessionId":"S1","state":"error","error":"UPLOAD_STORE_ERROR:session not found"})");
}

TEST_F(Runner, AClosedSessionIsCheckedForFilesTheServiceAlreadyHolds) {
  create_session({{"a.jpg", 5}, {"b.jpg", 5}, {"c.jpg", 5}});
  upload.inject(
      UploadCall::ConfirmUpload,
      UploadFault::error_code(409, "SESSION_NOT_ACCEPTING_UPLOADS", {{"sessionStatus", "CLOSED"}}));
  nlohmann::json assets =
      nlohmann::json::array({{{"assetId", "asset-1"}, {"status", "SCANNED"}},
                             {{"assetId", "asset-2"}, {"status", "PROCESSING"}}});
  upload.inject(UploadCall::AssetStatuses, {.status = 200, .body = {{"assets", assets}}});
  auto conn = database.raw();  // one file at a time: b.jpg and c.jpg stop untouched
  ASSERT_TRUE(conn.exec("UPDATE settings SET upload_concurrency = 1"));
  auto done = run();
  EXPECT_EQ(
      done.dump(),
      R"({"sessionId":"S1","state":"closed","error":"UPLOAD_SESSION_CLOSED:SESSION_NOT_ACCEPTING_UPLOADS"})");
  EXPECT_EQ(stored("a.jpg").status, "completed");
  EXPECT_EQ(stored("b.jpg").status, "completed");  // never sent here, but the service holds it
  EXPECT_EQ(stored("c.jpg").status, "pending");
  EXPECT_EQ(progress_events().back()["completedFiles"], 2);
  EXPECT_EQ(session_status(), "closed");
}

TEST_F(Runner, AClosedSessionStaysClosedWhenTheCheckFails) {
  create_session({{"a.jpg", 5}});
  upload.inject(UploadCall::ConfirmUpload, UploadFault::error_code(404, "SESSION_NOT_FOUND"));
  upload.inject(UploadCall::AssetStatuses, {.status = 503});
  auto done = run();
  EXPECT_EQ(done["error"], "UPLOAD_SESSION_CLOSED:SESSION_NOT_FOUND");
  EXPECT_EQ(stored("a.jpg").status, "uploaded");
  EXPECT_EQ(calls("asset-statuses"), 1u);
}

// The fake answers as the service does for a job it does not know (404 "JOB_NOT_FOUND"): the run
// ends with that answer at once, and the session is not left to be resumed against it forever.
TEST_F(Runner, ASessionOnAJobTheServiceDoesNotKnowEndsWithItsAnswer) {
  create_session({{"a.jpg", 5}, {"b.jpg", 5}});
  {
    auto conn = database.raw();
    ASSERT_TRUE(conn.exec("UPDATE upload_sessions SET job_id = 'no-such-job'"));
  }
  auto done = run();
  EXPECT_EQ(done.dump(),
            R"({"sessionId":"S1","state":"closed","error":"UPLOAD_SESSION_CLOSED:JOB_NOT_FOUND"})");
  EXPECT_EQ(session_status(), "closed");
  EXPECT_EQ((*db::get_upload_session("S1"))->error_message, "UPLOAD_SESSION_CLOSED:JOB_NOT_FOUND");
  EXPECT_EQ(calls("get-credentials"), 1u);
  EXPECT_EQ(stored("a.jpg").status, "pending");
}

TEST_F(Runner, AnAuthenticationFailureIsStoredInterruptedAndShownAsAnError) {
  create_session({{"a.jpg", 5}});
  upload.inject(UploadCall::GetCredentials, UploadFault::error(403, "insufficient_scope"));
  auto done = run();
  EXPECT_EQ(done.dump(),
            R"({"sessionId":"S1","state":"error","error":"AUTH_UPLOAD_SCOPE_MISSING"})");
  EXPECT_EQ(session_status(), "interrupted");
  EXPECT_EQ(calls("get-credentials"), 1u);
}

// The stored setting is clamped to 1..32 workers, whatever the row holds; seen in the files that
// the progress snapshots show in flight at once.
TEST_F(Runner, TheWorkerCountComesFromTheSettings) {
  struct Case {
    int setting, files;
    std::size_t least, most;
  } cases[] = {{0, 6, 1, 1}, {50, 36, 2, 32}};
  upload.inject_store({.delay = 40ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto conn = database.raw();
    ASSERT_TRUE(conn.exec("DELETE FROM upload_files; DELETE FROM upload_sessions;"));
    ASSERT_TRUE(conn.execute("UPDATE settings SET upload_concurrency = ?",
                             static_cast<std::int64_t>(c.setting)));
    shell.clear_events();
    std::vector<std::pair<std::string, std::size_t>> files;
    for (int i = 0; i < c.files; ++i) files.push_back({"w" + std::to_string(i) + ".jpg", 3});
    create_session(files);
    auto engine = fast_config();
    engine.tick = 1ms;
    EXPECT_EQ(run(engine)["state"], "completed");
    std::size_t widest = 0;
    for (const auto& p : progress_events()) widest = std::max(widest, p["active"].size());
    EXPECT_GE(widest, c.least);
    EXPECT_LE(widest, c.most);
  }
}

TEST_F(Runner, AStartThatFindsNoSessionFreesTheSlot) {
  auto claimed = begin_active_upload("S1");
  ASSERT_TRUE(claimed);
  auto started = spawn_session_runner(app, "S1", *claimed, options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "UPLOAD_NOT_FOUND");
  EXPECT_EQ(active_upload_session_id(), std::nullopt);
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace arv::upload
