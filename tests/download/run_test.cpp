/*
 * Drives whole download runs through RunFixture against the fake batch service and checks what
 * each run leaves behind: files and folders, leftover temporary files, progress events sent to the
 * shell, the history row, the status mark sent back to the service, and log lines. Runs are
 * started on the fixture's runtime and awaited through futures. Cancels are sent by batch id while
 * a run stalls on a fault or waits for a lock. Settings are changed in the database before the run
 * they affect.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>

#include "fixtures/download_run.h"
#include "support/sha256.h"

namespace arv::download::test {
namespace {

using arv::test::FakeReply;
using arv::test::FakeRequest;
using arv::test::Fault;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

TEST_F(RunFixture, TwentyFilesArriveInTheirFoldersWithEveryDigestChecked) {
  FakeBatch batch;
  batch.summary = FakeBatch::make_summary("B-20");
  // orderCount and itemCount feed the history label checked below.
  batch.summary["orderCount"] = 3;
  batch.summary["itemCount"] = 12;
  for (int i = 0; i < 20; ++i) {
    FakeBatchFile f{"IMG_" + std::to_string(i) + ".jpg", file_bytes(50'000 + i * 37'000, i)};
    // i % 3 spreads the files over orders/1000, 1001 and 1002; sizes grow from 50,000 bytes by
    // 37,000 per file, so the last is 753,000.
    f.relative_path = "orders/" + std::to_string(1000 + i % 3) + "/" + f.filename;
    // File 3's digest is sent in upper case and file 4's not at all; both must still arrive, so
    // case is ignored in the comparison and a missing digest does not fail a file.
    if (i == 3) f.digest = FakeBatchFile::Digest::UpperCase;
    if (i == 4) f.digest = FakeBatchFile::Digest::Absent;
    batch.files.push_back(f);
  }
  batches.add(batch);

  // The first four file requests hold until all four are in flight (or a long guard passes):
  // the run must reach four transfers at once and never more.
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0, peak = 0, arrived = 0;
  bool four_reached = false;
  // The wait is bounded at five seconds, so a run that never reaches four in flight still finishes
  // and fails only the peak check; arrivals after the fourth pass straight through.
  service.route("GET", "/files/.*", [&](const FakeRequest& r) {
    std::unique_lock lock(mutex);
    peak = std::max(peak, ++in_flight);
    if (in_flight >= 4) four_reached = true;
    changed.notify_all();
    if (++arrived <= 4)
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return four_reached; });
    --in_flight;
    lock.unlock();
    // The lock is released before the reply is built; the request path is matched against each
    // file's fake address, and an unknown path gets a 404.
    for (const auto& f : batch.files)
      if (batches.file_path("B-20", f.filename) == r.path) return FakeReply::text(f.content);
    return FakeReply::text("unknown", 404);
  });

  auto answer = run("B-20");
  ASSERT_TRUE(answer) << answer.error();

  // Exactly four: every request is counted while in flight, so a fifth at once would raise peak
  // above four.
  EXPECT_EQ(peak, 4);
  for (const auto& f : batch.files)
    EXPECT_EQ(read_file(root / "B-20" / f.relative_path), f.content) << f.filename;
  EXPECT_THAT(partial_files(root), IsEmpty());

  auto events = progress_events();
  // One event per finished file plus the closing one: 20 + 1.
  ASSERT_EQ(events.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(events[i]["completedFiles"], i + 1);  // never decreasing
    EXPECT_EQ(events[i]["status"], "downloading");
  }
  // Every event names the run's folder, so the page can offer to open it.
  for (const auto& e : events) EXPECT_EQ(e["localPath"], (root / "B-20").string());
  EXPECT_EQ(events[20].dump(),
            R"({"batchId":"B-20","completedFiles":20,"totalFiles":20,"failedFiles":0,)"
            R"("status":"completed","localPath":)" +
                nlohmann::json((root / "B-20").string()).dump() + "}");

  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].batch_id, "B-20");
  // Built from the orderCount 3 and itemCount 12 set on the summary.
  EXPECT_EQ(rows[0].batch_label, "3 commandes · 12 articles");
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[0].total_files, 20);
  EXPECT_EQ(rows[0].completed_files, 20);
  EXPECT_EQ(rows[0].failed_files, 0);
  EXPECT_EQ(rows[0].local_path, (root / "B-20").string());
  EXPECT_FALSE(rows[0].flat_mode);
  EXPECT_EQ(rows[0].error_message, std::nullopt);
  EXPECT_TRUE(rows[0].completed_at);

  // A ready batch fully downloaded gets exactly one mark, DOWNLOADED.
  EXPECT_THAT(batches.status_updates(),
              ElementsAre(std::pair<std::string, std::string>("B-20", "DOWNLOADED")));
  // The run is over: the batch may run again.
  EXPECT_FALSE(has_active_transfers());
}

TEST_F(RunFixture, FilesAndTheirFolderAreDurableBeforeTheRunClaimsThem) {
  arv::test::TempDir hot;
  change_settings([&](db::AppSettings& s) {
    s.hot_folder_enabled = true;
    s.hot_folder_path = hot.path().string();
  });
  // steps records the run's durability steps in order; index_of gives the position of a step of
  // that kind and name, or npos.
  auto steps = std::make_shared<StepLog>();
  observer = steps;
  // Six files of 600,000 bytes with three under orders/7, so the chain orders/7, orders, the batch
  // folder and the download folder itself must each be synced.
  FakeBatch batch = batch_of("B-S", 6, 600'000);
  for (std::size_t i = 0; i < 3; ++i)
    batch.files[i].relative_path = "orders/7/" + batch.files[i].filename;
  batches.add(batch);
  ASSERT_TRUE(run("B-S"));

  const std::vector<fs::path> folders = {root / "B-S" / "orders" / "7", root / "B-S" / "orders",
                                         root / "B-S", root};
  // Only the earliest and latest folder syncs matter: every file must be renamed before the first,
  // and the hand-off steps must come after the last.
  std::size_t first_folder = StepLog::npos, last_folder = 0;
  for (const auto& folder : folders) {
    const auto at = steps->index_of(RunStep::FolderSynced, folder.string());
    ASSERT_NE(at, StepLog::npos) << folder;
    first_folder = std::min(first_folder, at);
    last_folder = std::max(last_folder, at);
  }
  for (const auto& f : batch.files) {
    SCOPED_TRACE(f.filename);
    const auto synced = steps->index_of(RunStep::FileSynced, f.filename);
    const auto moved = steps->index_of(RunStep::FileMoved, f.filename);
    ASSERT_NE(synced, StepLog::npos);
    ASSERT_NE(moved, StepLog::npos);
    EXPECT_LT(synced, moved);        // flushed, then named
    EXPECT_LT(moved, first_folder);  // named, then the folder's entries flushed
  }
  const auto copied = steps->index_of(RunStep::HotFolderCopied, "B-S");
  const auto recorded = steps->index_of(RunStep::HistoryFinished, "completed");
  const auto marked = steps->index_of(RunStep::ServiceMarked, "B-S");
  ASSERT_NE(copied, StepLog::npos);
  ASSERT_NE(recorded, StepLog::npos);
  ASSERT_NE(marked, StepLog::npos);
  // The hot folder copy, the finished history row and the service mark all wait until every
  // folder's entries are flushed, so none of them claims a file that is not yet on disk.
  EXPECT_LT(last_folder, copied);
  EXPECT_LT(last_folder, recorded);
  EXPECT_LT(last_folder, marked);
}

TEST_F(RunFixture, FailedFilesEndAsTheRunSaysAndLeaveNoPartialFile) {
  request_timeout = std::chrono::milliseconds(800);  // the stalled body ends by it
  // Five files of 300,000 bytes: f0 carries a wrong digest, f1 is cut at 100,000 bytes, f2 gets
  // HTTP 500 and f3 stalls at 100,000 bytes until the 800 ms timeout; only f4 succeeds.
  FakeBatch batch = batch_of("B-5", 5, 300'000);
  batch.files[0].digest = FakeBatchFile::Digest::Wrong;
  batches.add(batch);
  Fault truncated;
  truncated.truncate_after = 100'000;
  service.add_fault("GET", batches.file_path("B-5", "f1.jpg"), truncated);
  Fault error;
  error.status = 500;
  service.add_fault("GET", batches.file_path("B-5", "f2.jpg"), error);
  Fault stalled;
  stalled.stall_after = 100'000;
  service.add_fault("GET", batches.file_path("B-5", "f3.jpg"), stalled);

  auto answer = run("B-5");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Téléchargement partiel : 1 / 5 fichiers réussis (4 échec(s))");

  EXPECT_EQ(read_file(root / "B-5" / "f4.jpg"), batch.files[4].content);
  // A failed file leaves neither its final name nor a temporary one.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(fs::exists(root / "B-5" / ("f" + std::to_string(i) + ".jpg"))) << i;
  EXPECT_THAT(partial_files(root), IsEmpty());
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "Failed to download f2.jpg: HTTP 500 Internal Server Error"));
  // The fake's wrong digest is the digest of the content with x appended, which is why the
  // expected value differs from the one computed.
  EXPECT_TRUE(
      logs.contains(log::Level::Error, "Failed to download f0.jpg: Checksum mismatch: expected " +
                                           sha256_hex(batch.files[0].content + "x") + ", got " +
                                           sha256_hex(batch.files[0].content)));
  // The client's descriptions never carry the presigned address's signature.
  for (const auto& r : logs.records()) EXPECT_THAT(r.message, testing::Not(HasSubstr("Signature")));

  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  // Some files arrived and some failed, so the row is partial with its count in English, and no
  // status mark is sent.
  EXPECT_EQ(rows[0].status, "partial");
  EXPECT_EQ(rows[0].error_message, "4 of 5 file(s) failed");
  EXPECT_EQ(progress_events().back()["status"], "partial");
  EXPECT_THAT(batches.status_updates(), IsEmpty());
}

TEST_F(RunFixture, ARunWhereNothingArrivesFails) {
  FakeBatch batch = batch_of("B-2", 2);
  batch.files[0].line_type = "UNCLASSIFIED";  // refused before any request
  batches.add(batch);
  Fault error;
  error.status = 503;
  // f1 gets HTTP 503, so no file arrives at all and the run fails instead of ending partial.
  service.add_fault("GET", batches.file_path("B-2", "f1.jpg"), error);

  auto answer = run("B-2");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Échec du téléchargement : 2 / 2 fichier(s) en échec");
  EXPECT_EQ(history().at(0).status, "failed");
  EXPECT_EQ(history().at(0).error_message, "2 file(s) failed to download");
  // The refused item sends no event of its own.
  auto events = progress_events();
  // Two events: f1's failure and the closing one, whose failedFiles also counts the refused item.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].dump(),
            R"({"batchId":"B-2","completedFiles":0,"totalFiles":2,"failedFiles":2,)"
            R"("status":"failed","localPath":)" +
                nlohmann::json((root / "B-2").string()).dump() + "}");
  // The refused item's address is never requested.
  EXPECT_TRUE(service.requests_to(batches.file_path("B-2", "f0.jpg")).empty());
}

TEST_F(RunFixture, ACancelMidRunRemovesTemporariesAndEndsCancelled) {
  // Two at a time, and every file stalls after 50,000 bytes, so exactly two temporary files exist
  // when the cancel is sent.
  change_settings([](db::AppSettings& s) { s.max_concurrent = 2; });
  FakeBatch batch = batch_of("B-C", 6, 300'000);
  batches.add(batch);
  Fault stalled;
  stalled.stall_after = 50'000;
  for (int i = 0; i < 6; ++i)
    service.add_fault("GET", batches.file_path("B-C", "f" + std::to_string(i) + ".jpg"), stalled);

  auto answer = start("B-C");
  ASSERT_TRUE(wait_until([&] { return partial_files(root).size() == 2; }));
  cancel("B-C");
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Téléchargement annulé");

  EXPECT_THAT(partial_files(root), IsEmpty());
  // Both temporary files are removed and nothing else was written, so the batch folder is left
  // empty.
  EXPECT_TRUE(fs::is_empty(root / "B-C"));
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "cancelled");
  EXPECT_EQ(rows[0].error_message, "Download cancelled by user");
  // The two in flight failed; the four not yet started count nowhere.
  EXPECT_EQ(rows[0].failed_files, 2);
  EXPECT_EQ(rows[0].completed_files, 0);
  EXPECT_EQ(progress_events().back().dump(),
            R"({"batchId":"B-C","completedFiles":0,"totalFiles":6,"failedFiles":2,)"
            R"("status":"cancelled","localPath":)" +
                nlohmann::json((root / "B-C").string()).dump() + "}");
  // The detail and the two stalled files only; the four waiting files never sent a request.
  EXPECT_EQ(service.requests().size(), 3u);  // the detail and two files
  EXPECT_THAT(batches.status_updates(), IsEmpty());

  // Cancelling again, or a batch that is not running, changes nothing; a new run is accepted.
  cancel("B-C");
  cancel("nobody");
  // With faults cleared the same batch runs to completion, so neither the cancel nor the batch's
  // active entry outlived the cancelled run.
  service.clear_faults();
  auto again = run("B-C");
  EXPECT_TRUE(again) << again.error();
}

TEST_F(RunFixture, ACancelBeforeTheTransfersEndsTheRunCancelledWithoutFetchingAFile) {
  batches.add(batch_of("B-D", 3));
  // The detail answers late: the cancel comes while the run waits for it.
  Fault slow;
  slow.delay = std::chrono::milliseconds(300);
  service.add_fault("GET", "/api/self-fulfill/batches/B-D", slow);

  auto answer = start("B-D");
  // Waits until the detail request has reached the service, so the cancel lands while its reply is
  // still delayed.
  ASSERT_TRUE(service.wait_for_requests(1, std::chrono::seconds(20)));
  cancel("B-D");
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Téléchargement annulé");

  EXPECT_EQ(service.requests().size(), 1u);  // the detail only
  EXPECT_THAT(partial_files(root), IsEmpty());
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "cancelled");
  // Nothing was counted: the run ended before any file began.
  EXPECT_EQ(rows[0].completed_files + rows[0].failed_files, 0);
  auto events = progress_events();
  // The only event is the closing cancelled one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "cancelled");
  EXPECT_THAT(batches.status_updates(), IsEmpty());

  // The cancel was for that run only: the next one downloads everything.
  service.clear_faults();
  EXPECT_TRUE(run("B-D"));
}

TEST_F(RunFixture, AFlatRunCancelledWhileItWaitsForTheFlatLockEndsAtOnce) {
  change_settings([](db::AppSettings& s) { s.flat_download_mode = true; });
  batches.add(batch_of("B-F1", 2, 300'000));
  batches.add(batch_of("B-F2", 2));
  // The first run stalls mid-body and holds the flat lock until it is cancelled.
  Fault stalled;
  stalled.stall_after = 50'000;
  // Every file stalls after 50,000 bytes, so B-F1 never finishes on its own; the test waits until
  // two of its files are partly written.
  service.add_fault("GET", "/files/.*", stalled);
  auto first = start("B-F1");
  ASSERT_TRUE(wait_until([&] { return partial_files(root).size() == 2; }));

  auto second = start("B-F2");
  // B-F2 is in the active registry while it waits for the flat lock, so the cancel has a run to
  // reach.
  ASSERT_TRUE(
      wait_until([] { return download_registries().active_transfers.lock()->contains("B-F2"); }));
  cancel("B-F2");
  // A guard against a hang, not a timing assertion: without the cancel it would wait for B-F1.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto answer = second.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Téléchargement annulé");
  // B-F2 never fetched its detail: the cancel ended it while it was still waiting for the lock.
  EXPECT_TRUE(service.requests_to("/api/self-fulfill/batches/B-F2").empty());
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["batchId"], "B-F2");
  EXPECT_EQ(events.back()["status"], "cancelled");

  // Cancelling B-F1 ends it and frees the lock; after that no batch is active.
  cancel("B-F1");
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Téléchargement annulé");
  EXPECT_FALSE(has_active_transfers());
}

TEST_F(RunFixture, ARunRemovesTheTemporaryFilesEarlierRunsOfItsBatchLeft) {
  batches.add(batch_of("B-P", 2));
  const fs::path folder = root / "B-P";
  fs::create_directories(folder / "orders" / "7");
  // Temporary-named files at the batch folder's top and in a subfolder, as an earlier run of the
  // batch could leave them.
  const std::vector<fs::path> leftovers = {
      folder / platform::partial_name("f0.jpg"),
      folder / "orders" / "7" / platform::partial_name("old.jpg"),
  };
  for (const auto& p : leftovers) std::ofstream(p) << "half a file";
  // Not a temporary name: the user's own file stays.
  std::ofstream(folder / "notes.partial-draft") << "mine";
  // A folder of another batch's run in progress is not this run's to clean.
  const fs::path other = folder / "nested";
  fs::create_directories(other);
  const fs::path in_use = other / platform::partial_name("busy.jpg");
  std::ofstream(in_use) << "being written";
  // Registering B-P/nested marks that subfolder as another run's, so its temporary file must
  // survive; the guard is held until the test ends.
  auto other_run = register_active_transfer("B-P/nested");
  ASSERT_TRUE(other_run);

  ASSERT_TRUE(run("B-P"));
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(read_file(folder / "notes.partial-draft"), "mine");
  EXPECT_TRUE(fs::exists(in_use));
  // f0.jpg now holds the full content in place of the leftover temporary of the same name.
  EXPECT_EQ(read_file(folder / "f0.jpg"), batch_of("B-P", 2).files[0].content);
}

TEST_F(RunFixture, FlatModeRunsOneAfterTheOtherInTheDownloadFolder) {
  change_settings([](db::AppSettings& s) { s.flat_download_mode = true; });
  FakeBatch first = batch_of("B-A", 3);
  first.files[0].relative_path = "orders/1/shared.jpg";
  FakeBatch second = batch_of("B-B", 2);
  second.files[0].relative_path = "orders/2/shared.jpg";
  batches.add(first);
  batches.add(second);
  Fault slow;
  slow.delay = std::chrono::milliseconds(100);
  // Files under /files/0/ answer 100 ms late, which keeps B-A transferring while B-B starts; the
  // request loop below also takes that prefix as B-A's.
  service.add_fault("GET", "/files/0/.*", slow);

  auto a = start("B-A");
  ASSERT_TRUE(service.wait_for_requests(2, std::chrono::seconds(20)));  // A is transferring
  auto b = start("B-B");
  // B is registered while it waits for the flat lock.
  ASSERT_TRUE(
      wait_until([] { return download_registries().active_transfers.lock()->contains("B-B"); }));
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());

  // Every request of A, its status mark included, came before B fetched its detail.
  auto requests = service.requests();
  // last_a is the last request for B-A's detail, mark or files; first_b is the first for B-B's
  // detail, or the request count when there is none.
  std::size_t last_a = 0, first_b = requests.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& path = requests[i].path;
    if (path.ends_with("/B-A") || path.starts_with("/files/0/")) last_a = i;
    if (path.ends_with("/B-B") && first_b == requests.size()) first_b = i;
  }
  EXPECT_LT(last_a, first_b);

  // Flat: every file directly in the download folder, a name taken by the first run is not
  // reused by the second.
  EXPECT_EQ(read_file(root / "shared.jpg"), first.files[0].content);
  // The second shared.jpg gets _2 before its extension because the name is already taken in the
  // common folder.
  EXPECT_EQ(read_file(root / "shared_2.jpg"), second.files[0].content);
  auto rows = history();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "completed");
    EXPECT_TRUE(row.flat_mode);
    EXPECT_EQ(row.local_path, root.string());
  }
}

TEST_F(RunFixture, TheStatusMarkIsSentOnlyForAFullyDownloadedReadyBatch) {
  struct Case {
    std::string id;
    nlohmann::json status;  // of the batch; null: no member
    bool fail_a_file;
    bool marked;
  };
  // Only READY_FOR_DOWNLOAD with every file arrived is marked; a batch already DOWNLOADED, one
  // with no status, a non-text status or a run with a failed file gets no mark.
  const std::vector<Case> cases = {
      {"ready", "READY_FOR_DOWNLOAD", false, true},   {"again", "DOWNLOADED", false, false},
      {"no-status", nullptr, false, false},           {"not-text", 7, false, false},
      {"partial", "READY_FOR_DOWNLOAD", true, false},
  };
  for (const auto& c : cases) {
    FakeBatch batch = batch_of(c.id, 2);
    if (c.status.is_null())
      batch.summary.erase("status");
    else
      batch.summary["status"] = c.status;
    if (c.fail_a_file) batch.files[1].digest = FakeBatchFile::Digest::Wrong;
    batches.add(batch);
    (void)run(c.id);
  }
  EXPECT_THAT(batches.status_updates(),
              ElementsAre(std::pair<std::string, std::string>("ready", "DOWNLOADED")));
}

TEST_F(RunFixture, HotFolderHandOffAndItsFailure) {
  arv::test::TempDir hot;
  change_settings([&](db::AppSettings& s) {
    s.hot_folder_enabled = true;
    s.hot_folder_path = hot.path().string();
  });
  batches.add(batch_of("B-H", 2));
  ASSERT_TRUE(run("B-H"));
  // The copy lands in a folder named after the batch inside the hot folder.
  EXPECT_TRUE(fs::exists(hot.path() / "B-H" / "f0.jpg"));
  EXPECT_TRUE(fs::exists(hot.path() / "B-H" / "f1.jpg"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Hot folder copy succeeded for batch B-H"));

  // Two files of one name in different folders cannot be flattened: the prior copy stays.
  FakeBatch clash = batch_of("B-H", 2);
  // The same files under a new id, placed in two folders so both would flatten to same.jpg.
  clash.summary["id"] = "B-X";
  clash.files[0].relative_path = "a/same.jpg";
  clash.files[1].relative_path = "b/same.jpg";
  batches.add(clash);
  // A file already in the batch's hot folder must survive the failed copy.
  fs::create_directories(hot.path() / "B-X");
  std::ofstream(hot.path() / "B-X" / "prior.jpg") << "prior";
  auto answer = run("B-X");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(),
              StartsWith("Téléchargement réussi mais copie vers le dossier Darkroom échouée : Hot "
                         "folder collision"));
  EXPECT_EQ(read_file(hot.path() / "B-X" / "prior.jpg"), "prior");
  // The download itself succeeded (2 completed, 0 failed), yet the closing event and the row say
  // failed because the hand-off failed.
  auto last = progress_events().back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["completedFiles"], 2);
  EXPECT_EQ(last["failedFiles"], 0);
  auto row = history().at(0);
  EXPECT_EQ(row.batch_id, "B-X");
  EXPECT_EQ(row.status, "failed");
  EXPECT_THAT(*row.error_message, StartsWith("Hot folder copy failed: Hot folder collision"));
  // Only the first batch was marked.
  EXPECT_THAT(batches.status_updates(),
              ElementsAre(std::pair<std::string, std::string>("B-H", "DOWNLOADED")));
}

TEST_F(RunFixture, AHotFolderThatOverlapsTheDownloadFolderIsRefusedAtCopyTime) {
  // Stored before the save checked them (or reached through a link): the copy refuses both and
  // leaves the batch folder as downloaded.
  arv::test::TempDir elsewhere;
  fs::create_directory_symlink(root, elsewhere.path() / "downloads-link");
  // The download folder itself, a folder inside the batch folder, and a link that resolves to the
  // download folder.
  const std::vector<fs::path> hot_folders = {root, root / "B-O" / "hot",
                                             elsewhere.path() / "downloads-link"};
  batches.add(batch_of("B-O", 2));
  for (const auto& hot : hot_folders) {
    SCOPED_TRACE(hot.string());
    change_settings([&](db::AppSettings& s) {
      s.hot_folder_enabled = true;
      s.hot_folder_path = hot.string();
    });
    auto answer = run("B-O");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Téléchargement réussi mais copie vers le dossier Darkroom échouée : Hot folder must "
              "not be the download folder, lie inside it or contain it");
    EXPECT_EQ(read_file(root / "B-O" / "f0.jpg"), batch_of("B-O", 2).files[0].content);
    // The refused copies created nothing: neither the hot subfolder nor a batch folder nested in
    // itself.
    EXPECT_FALSE(fs::exists(root / "B-O" / "hot"));
    EXPECT_FALSE(fs::exists(root / "B-O" / "B-O"));
  }
  // A relative path is refused before any folder is made, so nothing appears under the working
  // directory.
  change_settings([](db::AppSettings& s) { s.hot_folder_path = "relative/hot"; });
  auto relative = run("B-O");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(),
            "Téléchargement réussi mais copie vers le dossier Darkroom échouée : Hot folder must "
            "be an absolute path");
  EXPECT_FALSE(fs::exists("relative"));
  // No run here reported success, so no mark was sent.
  EXPECT_THAT(batches.status_updates(), IsEmpty());
}

TEST_F(RunFixture, RunsRefusedBeforeTheirHistoryRowLeaveNothing) {
  // A batch with no files at all.
  FakeBatch empty;
  empty.summary = FakeBatch::make_summary("B-E");
  batches.add(empty);
  FakeBatch escape = batch_of("../escape", 1);
  batches.add(escape);
  batches.add(batch_of("B-L", 1));
  batches.add(batch_of("B-N/sub", 1));
  arv::test::TempDir outside;
  // B-L is a link out of the download folder, and B-N is a link that B-N/sub would pass through.
  fs::create_directory_symlink(outside.path(), root / "B-L");
  fs::create_directory_symlink(outside.path(), root / "B-N");

  struct Case {
    std::string batch_id;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"B-E", "Le serveur n'a retourné aucun fichier pour ce lot (B-E)."},
      {"missing", "Server error: 404 Not Found"},
      {"../escape", "Batch directory resolved outside download folder"},
      {"B-L", "Batch directory resolved outside download folder"},
      // A link on the way: nothing is created through it.
      {"B-N/sub", "Batch directory resolved outside download folder"},
  };
  for (const auto& c : cases) {
    auto answer = run(c.batch_id);
    ASSERT_FALSE(answer) << c.batch_id;
    EXPECT_EQ(answer.error(), c.answer);
  }
  // Every refusal came before the history row and the first event, and nothing was written through
  // the links.
  EXPECT_THAT(history(), IsEmpty());
  EXPECT_THAT(progress_events(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));

  // The download folder is checked before anything is made: missing, relative and empty are each
  // refused with their own message, and the missing folder is not created.
  change_settings([](db::AppSettings& s) { s.download_folder = "/nonexistent/arvelune"; });
  auto inaccessible = run("B-L");
  ASSERT_FALSE(inaccessible);
  EXPECT_EQ(inaccessible.error(), "Download folder not accessible: No such file or directory");
  EXPECT_FALSE(fs::exists("/nonexistent/arvelune"));
  change_settings([](db::AppSettings& s) { s.download_folder = "relative/downloads"; });
  EXPECT_EQ(run("B-L").error(), "Download folder not accessible: the path is not absolute");
  change_settings([](db::AppSettings& s) { s.download_folder.clear(); });
  EXPECT_EQ(run("B-L").error(), "Download folder not configured");
  // Refused runs leave no active entry behind.
  EXPECT_FALSE(has_active_transfers());
}

TEST_F(RunFixture, ASecondRunOfTheSameBatchIsRefusedWhileTheFirstGoesOn) {
  batches.add(batch_of("B-1", 2));
  Fault slow;
  slow.delay = std::chrono::milliseconds(200);
  service.add_fault("GET", "/files/.*", slow);
  auto first = start("B-1");
  // The detail and a first file have been requested, so the first run holds the batch's entry when
  // the second asks.
  ASSERT_TRUE(service.wait_for_requests(2, std::chrono::seconds(20)));
  auto second = run("B-1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Le téléchargement du lot B-1 est déjà en cours.");
  EXPECT_TRUE(first.get());
  // The refused run wrote no history row.
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(RunFixture, AStoredConcurrencyBelowOneStillDownloadsOneAtATime) {
  change_settings([](db::AppSettings& s) { s.max_concurrent = 0; });
  batches.add(batch_of("B-0", 3));
  ASSERT_TRUE(run("B-0"));
  auto events = progress_events();
  // Zero is raised to one rather than stopping the run: three file events plus the closing one,
  // with all three files completed.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["completedFiles"], 3);
}

TEST(BatchLabel, WholeNumbersOnly) {
  using nlohmann::json;
  EXPECT_EQ(format_batch_label(json{{"orderCount", 3}, {"itemCount", 12}}),
            "3 commandes · 12 articles");
  // There is no singular form: one order still reads commandes.
  EXPECT_EQ(format_batch_label(json{{"orderCount", 1}}), "1 commandes");
  EXPECT_EQ(format_batch_label(json{{"itemCount", -2}}), "-2 articles");
  // 12.0 is not a JSON integer, so itemCount is left out of the label rather than the label
  // refused.
  EXPECT_EQ(format_batch_label(json{{"orderCount", 3}, {"itemCount", 12.0}}), "3 commandes");
  // A text count, the largest unsigned 64-bit value, or a null instead of an object gives no label
  // at all.
  EXPECT_EQ(format_batch_label(json{{"orderCount", "3"}}), std::nullopt);
  EXPECT_EQ(format_batch_label(json::parse("{\"itemCount\": 18446744073709551615}")), std::nullopt);
  EXPECT_EQ(format_batch_label(json(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace arv::download::test
