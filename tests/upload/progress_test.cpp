// Progress snapshots of a pass: files in flight, byte totals, rate and time left, the stored view
// of a session, the last published snapshot, and the events' keys.
#include "upload/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "fixtures/fake_shell.h"
#include "fixtures/test_database.h"
#include "upload/engine_context.h"

namespace arv::upload {
namespace {

using namespace std::chrono_literals;

// Wraps a starting byte count in the shared atomic counter that an in-flight entry holds for its
// sent bytes.
SentCounter counter(std::uint64_t n) {
  return std::make_shared<std::atomic<std::uint64_t>>(n);
}

// Each in-flight entry is reported with its sent bytes capped at its size: a.jpg sent 25 of 10
// shows 10, and ab.jpg with size 0 shows 0. Entries come out sorted by name byte for byte, so
// "A.jpg" precedes "a.jpg". Uploaded bytes add the capped figures to the completed bytes: 100 + 20
// + 10 + 0 = 130.
TEST(UploadProgressSnapshot, InFlightFilesAreCappedSortedAndCounted) {
  UploadRunProgress progress(db::UploadCounts{.completed = 2, .failed = 1, .completed_bytes = 100});
  {
    auto map = progress.in_flight.lock();
    (*map)["1"] = {"a.jpg", 10, counter(25)};  // sent more than its size
    (*map)["2"] = {"A.jpg", 50, counter(20)};
    (*map)["3"] = {"ab.jpg", 0, counter(7)};  // recorded with a negative size
  }
  db::UploadSession session{
      .id = "S", .job_id = "j", .job_name = "J", .total_files = 5, .total_bytes = 1000};
  // With a rate of 0.0 no time left can be given, hence etaSecs is empty.
  auto p = build_upload_progress(progress, session, "uploading", std::nullopt, 0.0);
  EXPECT_EQ(p.active, (std::vector<ActiveUploadFile>{
                          {"A.jpg", 20, 50}, {"a.jpg", 10, 10}, {"ab.jpg", 0, 0}}));
  EXPECT_EQ(p.uploaded_bytes, 130);
  EXPECT_EQ(p.completed_files, 2);
  EXPECT_EQ(p.failed_files, 1);
  EXPECT_EQ(p.eta_secs, std::nullopt);

  // The snapshot's JSON keys must come in exactly this order, and a snapshot that is not waiting
  // carries retryInSecs as null rather than leaving it out.
  auto keys = to_json(p);
  std::vector<std::string> names;
  for (auto it = keys.begin(); it != keys.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"sessionId", "jobId", "jobName", "state", "totalFiles",
                                             "completedFiles", "failedFiles", "totalBytes",
                                             "uploadedBytes", "bytesPerSec", "etaSecs", "active",
                                             "retryInSecs", "error"}));
  EXPECT_TRUE(keys["retryInSecs"].is_null());

  // Once a holder throws while holding the in-flight lock, later snapshots answer zero bytes and
  // no files rather than raising.
  try {
    auto map = progress.in_flight.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto broken = snapshot_active_files(progress);
  EXPECT_EQ(broken.first, 0u);
  EXPECT_TRUE(broken.second.empty());
}

TEST(UploadProgressSnapshot, TimeLeft) {
  // eta_secs(total, uploaded, rate) divides the bytes left by the rate: 3 bytes at 1.5 per second
  // give 2 seconds, while a rate of 1.0 gives no estimate.
  EXPECT_EQ(eta_secs(100, 97, 1.0), std::nullopt);
  EXPECT_EQ(eta_secs(100, 97, 1.5), 2);
  // More uploaded than total counts as nothing left, giving 0.
  EXPECT_EQ(eta_secs(100, 150, 2.0), 0);
  // A NaN rate gives no estimate.
  EXPECT_EQ(eta_secs(100, 0, std::nan("")), std::nullopt);
  // The bytes left exceed what a signed 64-bit subtraction can hold here; the answer saturates at
  // INT64_MAX.
  EXPECT_EQ(eta_secs(INT64_MAX, INT64_MIN, 1.5), INT64_MAX);
  UploadProgress p;
  // An infinite rate cannot be written as a JSON number, so bytesPerSec is serialised as null.
  p.bytes_per_sec = INFINITY;
  EXPECT_TRUE(to_json(p)["bytesPerSec"].is_null());
}

// Samples are taken at least half a second apart; each new sample is blended as 70% of the old
// rate plus 30% of the new, except that a rate still at 0 is replaced by the next sample outright.
TEST(UploadProgressSnapshot, RateIsSampledEveryHalfSecondAndSmoothed) {
  UploadRunProgress progress(db::UploadCounts{});
  const auto t0 = RateEstimate::Clock::now();
  RateEstimate rate(progress, t0);
  rate.tick(progress, t0);  // the first tick fires at once
  EXPECT_EQ(rate.bytes_per_sec(), 0.0);
  rate.tick(progress, t0 + 500ms);  // nothing sent: still 0, the next sample is taken whole
  EXPECT_EQ(rate.bytes_per_sec(), 0.0);
  progress.completed_bytes = 1000;
  // 1000 bytes over the second since the 500 ms tick gives 1000 B/s, taken whole because the rate
  // was still 0.
  rate.tick(progress, t0 + 1500ms);
  EXPECT_DOUBLE_EQ(rate.bytes_per_sec(), 1000.0);
  progress.completed_bytes = 1100;
  rate.tick(progress, t0 + 1800ms);  // under half a second: no sample
  EXPECT_DOUBLE_EQ(rate.bytes_per_sec(), 1000.0);
  // The skipped 1800 ms tick did not move the sample base: 100 bytes over the second since 1500 ms
  // is 100 B/s, smoothed to 0.7 * 1000 + 0.3 * 100 = 730.
  rate.tick(progress, t0 + 2500ms);
  EXPECT_DOUBLE_EQ(rate.bytes_per_sec(), 0.7 * 1000 + 0.3 * 100);
}

// Publishing keeps a copy of the snapshot for later queries and also emits it as an
// "upload-progress" event; clearing removes only the stored copy and emits nothing.
TEST(UploadProgressRegistry, PublishStoresACopyAndEmits) {
  LastUploadProgress last;
  test::FakeShell shell;
  UploadProgress p;
  p.session_id = "S";
  publish_upload_progress(shell, p, last);
  ASSERT_TRUE(last_upload_progress(last));
  EXPECT_EQ(last_upload_progress(last)->session_id, "S");
  clear_last_upload_progress(last);
  EXPECT_FALSE(last_upload_progress(last));

  // After a holder of the stored-snapshot lock throws, publishing still emits but keeps nothing,
  // and clearing does not throw.
  try {
    auto held = last.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  publish_upload_progress(shell, p, last);
  EXPECT_FALSE(last_upload_progress(last));  // nothing stored, the event still goes out
  clear_last_upload_progress(last);
  ASSERT_EQ(shell.events().size(), 2u);
  EXPECT_EQ(shell.events()[1].name, "upload-progress");

  // The finished event carries only the session id, state and error, in that order.
  emit_upload_finished(shell, {"S", "error", "UPLOAD_STORE_ERROR:x"});
  EXPECT_EQ(shell.events()[2].payload.dump(),
            R"({"sessionId":"S","state":"error","error":"UPLOAD_STORE_ERROR:x"})");
}

// retry_secs_left(wait, published, now) subtracts the elapsed time and rounds the remainder up to
// whole seconds: a 60 s wait after 40.3 s leaves 19.7, answered as 20. It never goes below 0,
// treats a now before publication as no time elapsed, and does not overflow at UINT64_MAX.
TEST(UploadProgressRegistry, AWaitingSnapshotAnswersTheSecondsStillLeft) {
  // Starting 1000 hours past the clock's zero lets the -5s case sit before t0 without going below
  // zero.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  struct Case {
    std::uint64_t wait;
    std::chrono::steady_clock::duration later;
    std::uint64_t left;
  } cases[] = {
      {60, 0s, 60},
      {60, 500ms, 60},  // rounded up
      {60, 1s, 59},
      {60, 40s, 20},
      {60, 40300ms, 20},
      {60, 59999ms, 1},
      {60, 60s, 0},
      {60, 1h, 0},    // never below 0
      {60, -5s, 60},  // a clock reading before the publication counts as none elapsed
      {UINT64_MAX, 2s, UINT64_MAX - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wait) + " after " + std::to_string(c.later.count()) + " ns");
    EXPECT_EQ(retry_secs_left(c.wait, t0, t0 + c.later), c.left);

    LastUploadProgress last;
    test::FakeShell shell;
    UploadProgress waiting;
    waiting.session_id = "S";
    waiting.state = "waiting";
    waiting.retry_in_secs = c.wait;
    waiting.error = "UPLOAD_INTERRUPTED:network";
    // Publishing with a time stamps the stored copy, so a query at t0 + later answers the same
    // snapshot with retry_in_secs counted down to the table's value.
    publish_upload_progress(shell, waiting, last, t0);
    auto answered = last_upload_progress(last, t0 + c.later);
    ASSERT_TRUE(answered);
    UploadProgress expected = waiting;
    expected.retry_in_secs = c.left;
    EXPECT_EQ(*answered, expected);
    // The live event carries the whole wait, as published.
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].payload, to_json(waiting));
  }
}

// Only a "waiting" snapshot with a wait set is counted down; an uploading one, a waiting one
// without a wait and a paused one with a wait are all answered unchanged 45 s later.
TEST(UploadProgressRegistry, OtherSnapshotsAreAnsweredAsPublished) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  UploadProgress uploading;
  uploading.session_id = "S";
  uploading.state = "uploading";
  uploading.eta_secs = 30;
  UploadProgress waiting_without_wait = uploading;
  waiting_without_wait.state = "waiting";
  UploadProgress paused = uploading;
  paused.state = "paused";
  paused.retry_in_secs = 60;  // only a "waiting" snapshot's wait is counted down
  for (const auto& snapshot : {uploading, waiting_without_wait, paused}) {
    SCOPED_TRACE(snapshot.state);
    LastUploadProgress last;
    test::FakeShell shell;
    publish_upload_progress(shell, snapshot, last, t0);
    EXPECT_EQ(last_upload_progress(last, t0 + 45s), snapshot);
  }
}

// An unknown id answers success with no session, not an error. A fresh session of two files totals
// 10 + 20 = 30 bytes, starts "uploading" with nothing uploaded, and so has no time left.
TEST(UploadProgressRegistry, StoredViewOfASession) {
  test::TestDatabase database;
  EXPECT_EQ(get_session_with_counts("nope"), (Result<std::optional<UploadProgress>>{}));
  std::vector<db::NewUploadFile> files{{"/x/a.jpg", "a.jpg", 10}, {"/x/b.jpg", "b.jpg", 20}};
  ASSERT_TRUE(db::create_upload_session("S", "j", "J", "", files));
  auto view = get_session_with_counts("S");
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->state, "uploading");
  EXPECT_EQ((*view)->total_files, 2);
  EXPECT_EQ((*view)->total_bytes, 30);
  EXPECT_EQ((*view)->uploaded_bytes, 0);
  EXPECT_EQ((*view)->eta_secs, std::nullopt);
}

// collect_asset_ids skips files without an asset id, the third one here. A file counts as received
// only when its asset's status is in the received set: a1's "SCANNED_NO_QR" counts, a2's "FAILED"
// does not, and a4's lowercase "scanned" does not, so the match is case-sensitive.
TEST(EngineFileHelpers, ReceivedAssetsAndCredentials) {
  std::vector<db::UploadFile> files(4);
  files[0].asset_id = "a1";
  files[1].asset_id = "a2";
  files[3].asset_id = "a4";
  EXPECT_EQ(collect_asset_ids(files), (std::vector<std::string>{"a1", "a2", "a4"}));
  EXPECT_TRUE(files_with_received_assets(files, {}).empty());
  auto received = files_with_received_assets(
      files, {{"a1", "SCANNED_NO_QR"}, {"a2", "FAILED"}, {"a4", "scanned"}});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].asset_id, "a1");
  for (const char* s : {"SCANNED", "UPLOADED", "ASSIGNED", "CONVERTED", "PROCESSING"})
    EXPECT_TRUE(is_asset_received(s)) << s;
  EXPECT_FALSE(is_asset_received("UPLOADING"));

  // drop_file_credential clears the asset id and sends an uploaded file back to "pending", both in
  // the passed row and in the database, as the reload below shows; a pending file keeps its
  // status.
  test::TestDatabase database;
  std::vector<db::NewUploadFile> rows{{"/x/a.jpg", "a.jpg", 10}, {"/x/b.jpg", "b.jpg", 10}};
  ASSERT_TRUE(db::create_upload_session("S", "j", "J", "", rows));
  auto live = db::list_live_files("S");
  for (auto& f : live->files)
    ASSERT_TRUE(db::set_file_credential(f.id, "x" + f.filename, "https://s/x", {}));
  ASSERT_TRUE(db::set_file_uploaded(live->files[1], 1));
  live = db::list_live_files("S");
  for (auto& f : live->files) {
    const std::string before = f.status;
    ASSERT_TRUE(drop_file_credential(f));
    EXPECT_EQ(f.asset_id, std::nullopt);
    EXPECT_EQ(f.status, before == "uploaded" ? "pending" : before);
  }
  auto after = db::list_live_files("S");
  for (auto& f : after->files) {
    EXPECT_EQ(f.asset_id, std::nullopt);
    EXPECT_EQ(f.status, "pending");
  }
}

// Storing the server session id sets it in the context and also writes it to the session's row.
TEST(EngineFileHelpers, ServerSessionIdInTheContext) {
  test::TestDatabase database;
  runtime::Runtime rt;
  ASSERT_TRUE(db::create_upload_session("S", "j", "J", "", {}));
  auto ctx = std::make_shared<EngineContext>(
      rt, EngineConfig{}, "j", "S", ApiClient{}, std::make_shared<UploadControl>(),
      std::make_shared<UploadRunProgress>(db::UploadCounts{}), std::nullopt);
  EXPECT_FALSE(server_session_known(*ctx));
  ASSERT_TRUE(store_server_session_id(*ctx, "srv-1"));
  EXPECT_TRUE(server_session_known(*ctx));
  EXPECT_EQ((*db::get_upload_session("S"))->server_session_id, "srv-1");

  // After a holder of the context's id lock throws, the id is reported as unknown even though it
  // was stored.
  try {
    auto held = ctx->server_session_id.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(server_session_known(*ctx));
}

}  // namespace
}  // namespace arv::upload
