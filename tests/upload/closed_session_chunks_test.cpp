// A run that the service's closed session ends, with more files than one status request may name:
// the runner asks about the files' assets 200 at a time in file order, marks each chunk's
// received files before it asks about the next, and a request that fails ends the check there
// while the files already marked stay marked and the session stays "closed", with no new
// session opened anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upload/runner_fixture.h"

namespace arv::upload {
namespace {

using nlohmann::json;
using test::UploadCall;
using test::UploadFault;

constexpr std::size_t kFiles = 450;

class ClosedSessionChunks : public test_support::RunnerFixture {
 protected:
  // The statuses of S1's files, by sequence.
  std::vector<std::string> statuses_by_seq() {
    auto conn = database.raw();
    auto q = conn.query("SELECT status FROM upload_files WHERE session_id = 'S1' ORDER BY seq");
    EXPECT_TRUE(q);
    std::vector<std::string> out;
    while (q && q->step().value_or(false)) out.push_back(q->text(0).value_or(""));
    return out;
  }

  std::size_t local_sessions() {
    auto conn = database.raw();
    auto q = conn.query("SELECT COUNT(*) FROM upload_sessions");
    EXPECT_TRUE(q && q->step().value_or(false));
    return q ? static_cast<std::size_t>(q->int64(0).value_or(-1)) : 0;
  }
};

// Odd files' assets have arrived at the service, even ones have not. The first file's address has
// expired, so the run asks for a fresh one and learns that the session is closed; one worker, so
// nothing else is sent before the check.
TEST_F(ClosedSessionChunks, TheCheckAsksInChunksOf200AndAFailureKeepsEarlierMarks) {
  struct Case {
    int failing_request;  // 1-based; 0: none fails
    UploadFault fault;
    std::size_t requests;
    std::size_t marked_through;  // files below this index may be marked
  } cases[] = {
      {0, {}, 3, kFiles},
      {2, {.status = 503}, 2, 200},
      {3, UploadFault::error_code(404, "SESSION_NOT_FOUND"), 3, 400},
  };
  auto conn = database.raw();
  ASSERT_TRUE(conn.exec("UPDATE settings SET upload_concurrency = 1"));
  for (const auto& c : cases) {
    SCOPED_TRACE("failing request " + std::to_string(c.failing_request));
    ASSERT_TRUE(conn.exec("DELETE FROM upload_files; DELETE FROM upload_sessions;"));
    shell.clear_events();
    std::vector<std::pair<std::string, std::size_t>> files;
    for (std::size_t i = 0; i < kFiles; ++i) files.push_back({"p" + std::to_string(i) + ".jpg", 5});
    create_session(files);
    const auto assets = give_assets("S1", -std::chrono::hours(1), [](std::size_t i) {
      return i % 2 == 1 ? "SCANNED" : "UPLOADING";
    });
    ASSERT_EQ(assets.size(), kFiles);
    const auto server_session = (*db::get_upload_session("S1"))->server_session_id;
    ASSERT_TRUE(server_session);
    upload.set_session_status(*server_session, "CLOSED");
    if (c.failing_request > 0) {
      UploadFault fault = c.fault;
      fault.after = c.failing_request - 1;
      upload.inject(UploadCall::AssetStatuses, fault);
    }
    const auto checks_before = calls("asset-statuses");
    const auto refreshes_before = calls("refresh-upload-url");
    const auto credentials_before = calls("get-credentials");
    const auto server_sessions_before = upload.sessions().size();

    auto done = run();
    EXPECT_EQ(
        done.dump(),
        R"({"sessionId":"S1","state":"closed","error":"UPLOAD_SESSION_CLOSED:SESSION_NOT_ACCEPTING_UPLOADS"})");

    // 200, 200 and 50 ids in file order, up to the request that failed; never retried.
    auto checks = upload.ingest_calls("asset-statuses");
    ASSERT_EQ(checks.size() - checks_before, c.requests);
    for (std::size_t r = 0; r < c.requests; ++r) {
      const auto sent = json::parse(checks[checks_before + r].form("assetIds").value_or(""));
      const std::size_t from = r * 200, to = std::min(kFiles, from + 200);
      EXPECT_EQ(sent, json(std::vector<std::string>(assets.begin() + static_cast<long>(from),
                                                    assets.begin() + static_cast<long>(to))))
          << "request " << r + 1;
    }

    // Received files of the chunks answered are completed; nothing else moved.
    const auto statuses = statuses_by_seq();
    ASSERT_EQ(statuses.size(), kFiles);
    std::size_t completed = 0;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const bool marked = i % 2 == 1 && i < c.marked_through;
      EXPECT_EQ(statuses[i], marked ? "completed" : "pending") << "file " << i;
      completed += marked ? 1 : 0;
    }
    EXPECT_EQ(session_status(), "closed");
    // The last snapshot counts the marks only when the check ran to its end.
    EXPECT_EQ(progress_events().back()["completedFiles"], c.failing_request == 0 ? completed : 0);
    EXPECT_EQ(progress_events().back()["state"], "closed");

    // Nothing opened a session, here or at the service, and no file was sent.
    EXPECT_EQ(local_sessions(), 1u);
    EXPECT_EQ(upload.sessions().size(), server_sessions_before);
    EXPECT_EQ(calls("get-credentials"), credentials_before);
    EXPECT_EQ(calls("refresh-upload-url") - refreshes_before, 1u);
    EXPECT_EQ(puts(), 0u);
    EXPECT_EQ(active_upload_session_id(), std::nullopt);
  }
}

}  // namespace
}  // namespace arv::upload
