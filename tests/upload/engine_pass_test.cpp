// One engine pass against the fake service: chunking and the request that opens the server
// session, files that already hold an asset, credentials failures, pauses, the pool's width and
// a task that ends the pass for every other.
#include "upload/engine_pass.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "upload/engine_fixture.h"

namespace arv::upload {
namespace {

using test::UploadCall;
using test::UploadFault;
using namespace std::chrono_literals;

class EnginePass : public test_support::EngineFixture {
 protected:
  // Runs one session step over S1's open files on the runtime and waits for it. nullopt is what a
  // pass returns when it finishes its files, or has none, without a stopping outcome.
  std::optional<UploadSessionOutcome> pass(EngineConfig config = fast_config()) {
    return test::run_on(rt, run_session_step(open_files(), context("S1", config)));
  }
  std::vector<std::pair<std::string, std::size_t>> files(int n, std::size_t size = 3) {
    std::vector<std::pair<std::string, std::size_t>> list;
    // Names start at f100, so the first file is "f100.jpg" and the second "f101.jpg"; the tests
    // below look these names up.
    for (int i = 0; i < n; ++i) list.push_back({"f" + std::to_string(100 + i) + ".jpg", size});
    return list;
  }
  // Opens a server session at the fake and records it, as an earlier pass would have.
  void known_session() {
    // Asks for credentials for a throwaway x.jpg with no session id, so the fake opens
    // "session-1". Storing that id on S1 makes the pass send it instead of opening a session. This
    // request is itself one get-credentials call, which is the leading 1 in the last test's batch
    // sizes.
    auto reply = test::run_on(
        rt, request_credentials(client(), "job-1", {new_upload_file("x.jpg", 1)}, std::nullopt));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(db::set_server_session_id("S1", reply->session_id));
  }
  std::vector<std::size_t> batch_sizes() const {
    // Counts the entries of the JSON "files" field of each credentials request. A request without
    // that field counts as an empty list, size 0.
    std::vector<std::size_t> sizes;
    for (const auto& r : upload.ingest_calls("get-credentials"))
      sizes.push_back(nlohmann::json::parse(r.form("files").value_or("[]")).size());
    return sizes;
  }
  std::size_t done_count(const std::string& status) {
    auto conn = database.raw();
    auto q = conn.query("SELECT COUNT(*) FROM upload_files WHERE status = ?", status);
    // A failed query reads as zero rows.
    return q && q->step().value_or(false) ? static_cast<std::size_t>(q->int64(0).value_or(0)) : 0;
  }
};

TEST_F(EnginePass, NothingToDoOrStoppedSendsNothing) {
  // An empty session, and then a paused one, both end the pass with nullopt. The empty request log
  // shows that neither one reached the service.
  create_session({});
  EXPECT_EQ(pass(), std::nullopt);
  create_session({{"a.jpg", 3}}, "S2");
  control->request_pause();
  EXPECT_EQ(test::run_on(rt, run_session_step(open_files("S2"), context("S2"))), std::nullopt);
  EXPECT_TRUE(service.requests().empty());
}

// 52 new files: a chunk of 50 (one file opens the session, 49 follow with its id), then 2.
TEST_F(EnginePass, TheFirstRequestOpensTheSessionAndChunksFollow) {
  create_session(files(52));
  // A width of 8 does not affect chunking: 52 files are asked for as 1 + 49 + 2.
  EXPECT_EQ(pass(fast_config(8)), std::nullopt);
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{1, 49, 2}));
  auto requests = upload.ingest_calls("get-credentials");
  EXPECT_EQ(requests[0].form("sessionId"), std::nullopt);
  EXPECT_EQ(requests[1].form("sessionId"), "session-1");
  EXPECT_EQ(requests[2].form("sessionId"), "session-1");
  EXPECT_EQ(done_count("completed"), 52u);
  EXPECT_EQ(progress->completed_files.load(), 52);
  // Progress counts bytes as well as files: 52 files of 3 bytes make 156.
  EXPECT_EQ(progress->completed_bytes.load(), 52 * 3);
}

TEST_F(EnginePass, FilesWithAnAssetGoStraightToThePool) {
  create_session(files(3));
  known_session();
  auto first = test::run_on(rt, run_session_step(open_files(), context()));
  ASSERT_EQ(first, std::nullopt);
  // The first pass gave each file its asset. Once the rows are put back to pending, the second
  // pass uploads against those assets and asks for no credentials.
  const auto asked = calls("get-credentials");
  // Back in line with their assets (an earlier run stopped after the credentials).
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec("UPDATE upload_files SET status = 'pending'"));
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(calls("get-credentials"), asked);
}

TEST_F(EnginePass, AReplyMissingCredentialsFailsItsFilesAndThePassGoesOn) {
  create_session(files(3));
  known_session();
  // A 200 reply that carries no credentials for the three files fails every one of them. The error
  // message quotes both counts.
  upload.inject(UploadCall::GetCredentials,
                {.status = 200,
                 .body = {{"sessionId", "session-1"}, {"credentials", nlohmann::json::array()}}});
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(done_count("failed"), 3u);
  EXPECT_EQ(stored("f100.jpg").error_message, "0 credentials for 3 files");
  EXPECT_EQ(progress->failed_files.load(), 3);
}

TEST_F(EnginePass, CredentialsFailures) {
  // `requests` is how many credentials calls the single pass is expected to make. A 503 with no
  // known session is tried once and ends as session_unconfirmed. With a known session, a 503 or a
  // rate limit is tried three times. Session and job refusals end the pass at once.
  struct Case {
    bool session_known;
    UploadFault fault;
    std::size_t requests;
    UploadSessionOutcome outcome;
  } cases[] = {
      {false, {.status = 503}, 1, UploadSessionOutcome::interrupted("session_unconfirmed")},
      {true, {.status = 503}, 3, UploadSessionOutcome::interrupted("http_503")},
      {true, UploadFault::rate_limited("2"), 3,
       UploadSessionOutcome::interrupted("rate_limited:2")},
      {true, UploadFault::error_code(409, "SESSION_REVERT_RACE"), 1,
       UploadSessionOutcome::interrupted("session_race")},
      {true,
       UploadFault::error_code(409, "SESSION_NOT_ACCEPTING_UPLOADS",
                               {{"sessionStatus", "FINALIZING"}}),
       1, UploadSessionOutcome::interrupted("session_finalizing")},
      {true, UploadFault::error_code(404, "SESSION_NOT_FOUND"), 1,
       UploadSessionOutcome::closed("SESSION_NOT_FOUND")},
      {true, UploadFault::error(403, "insufficient_scope"), 1,
       UploadSessionOutcome::auth("AUTH_UPLOAD_SCOPE_MISSING")},
      // A job the service does not know: no session exists or ever will, so the run ends.
      {false, UploadFault::error_code(404, "JOB_NOT_FOUND"), 1,
       UploadSessionOutcome::closed("JOB_NOT_FOUND")},
      {true, UploadFault::error_code(404, "JOB_NOT_FOUND"), 1,
       UploadSessionOutcome::closed("JOB_NOT_FOUND")},
  };
  create_session(files(1));
  for (auto& c : cases) {
    SCOPED_TRACE(debug_text(c.outcome));
    auto conn = database.raw();
    // Every case reuses S1; only its server session id is set or cleared. The file stays pending
    // after each case, so the next case starts from the same state.
    ASSERT_TRUE(conn.execute(
        "UPDATE upload_sessions SET server_session_id = ?",
        c.session_known ? std::optional<std::string>("session-1") : std::optional<std::string>()));
    // As many refusals as requests are expected: one more would be answered normally.
    for (std::size_t i = 0; i < c.requests; ++i) upload.inject(UploadCall::GetCredentials, c.fault);
    const auto before = calls("get-credentials");
    EXPECT_EQ(pass(), c.outcome);
    EXPECT_EQ(calls("get-credentials") - before, c.requests);
    // No outcome in the table marks the file; it is still pending, ready for the next case.
    EXPECT_EQ(stored("f100.jpg").status, "pending");
  }
}

TEST_F(EnginePass, APauseDuringARetryWaitEndsThePassAtOnce) {
  create_session(files(1));
  known_session();
  // A Retry-After of 100000 seconds keeps the pass waiting far longer than the 10 s below. Only
  // the pause can make the future ready in time.
  upload.inject(UploadCall::GetCredentials, UploadFault::rate_limited("100000"));
  auto running = boost::asio::co_spawn(rt.executor(), run_session_step(open_files(), context()),
                                       boost::asio::use_future);
  // known_session already made one call, so a count of 2 means the pass's own request arrived and
  // got the rate limit. The loop gives up after about 2000 sleeps of 1 ms.
  for (int i = 0; i < 2000 && calls("get-credentials") < 2; ++i) std::this_thread::sleep_for(1ms);
  control->request_pause();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get(), UploadSessionOutcome::paused());
}

TEST_F(EnginePass, ThePoolWidth) {
  struct Case {
    std::uint32_t concurrency;
    std::size_t files, least, most;
  } cases[] = {{0, 4, 1, 1}, {40, 36, 2, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    auto conn = database.raw();
    // Clearing both tables lets each case create S1 again.
    ASSERT_TRUE(conn.exec("DELETE FROM upload_files; DELETE FROM upload_sessions;"));
    create_session(files(static_cast<int>(c.files)));
    known_session();
    // A 100 ms store delay keeps each body in flight long enough for the 1 ms sampling below to
    // see it. clear_faults removes the delay before the next case.
    upload.inject_store({.delay = 100ms});
    auto running = boost::asio::co_spawn(
        rt.executor(), run_session_step(open_files(), context("S1", fast_config(c.concurrency))),
        boost::asio::use_future);
    std::size_t widest = 0;
    // The progress pointer of this case is held, because `progress` is replaced the next time
    // context() runs.
    auto seen = progress;
    while (running.wait_for(1ms) != std::future_status::ready)
      widest = std::max(widest, seen->in_flight.lock()->size());
    EXPECT_EQ(running.get(), std::nullopt);
    EXPECT_GE(widest, c.least);
    EXPECT_LE(widest, c.most);
    service.clear_faults();
  }
}

// The first file's confirmation finds the session closed: the pass halts; files not yet started
// stop untouched, and no further chunk is asked for.
TEST_F(EnginePass, ATaskThatClosesTheSessionHaltsThePass) {
  // With the session known and width 1, the first chunk asks for 50 of the 53 files. The first
  // confirmation gets the CLOSED refusal, and the last 3 files are never asked for.
  create_session(files(53));
  known_session();
  upload.inject(
      UploadCall::ConfirmUpload,
      UploadFault::error_code(409, "SESSION_NOT_ACCEPTING_UPLOADS", {{"sessionStatus", "CLOSED"}}));
  EXPECT_EQ(pass(fast_config(1)), UploadSessionOutcome::closed("SESSION_NOT_ACCEPTING_UPLOADS"));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{1, 50}));  // x.jpg, then the first chunk
  EXPECT_EQ(calls("confirm-upload"), 1u);
  EXPECT_EQ(stored("f101.jpg").status, "pending");
  // The second file was never started, so its attempts stay at 0.
  EXPECT_EQ(stored("f101.jpg").attempts, 0);
}

}  // namespace
}  // namespace arv::upload
