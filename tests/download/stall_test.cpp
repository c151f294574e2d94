// A download folder whose writes hang (a dead network share, a failing disk) stalls only the files
// of its own run: the HTTP engine threads never write, so other runs, the service's other calls
// and a cancel of the stalled run go on. The hang is made at the run's observer, which the writing
// thread tells of each piece it has written.
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "download/batch_api.h"
#include "fixtures/download_run.h"

namespace arv::download::test {
namespace {

using testing::IsEmpty;

// Holds every thread that reports a written piece until released: the run's writes hang.
class HangingWrites : public RunObserver {
 public:
  void step(RunStep step, std::string_view subject) override {
    std::unique_lock lock(mutex_);
    if (step == RunStep::BodyReceived) received_.insert(std::string(subject));
    if (step != RunStep::PieceWritten) return;
    ++hanging_;
    released_cv_.wait(lock, [this] { return released_; });
    --hanging_;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

  std::size_t hanging() const {
    std::lock_guard lock(mutex_);
    return hanging_;
  }
  std::set<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::size_t hanging_ = 0;
  std::set<std::string> received_;
};

class StalledDownloadFolderTest : public RunFixture {
 protected:
  // As many blocking threads as the program has: a hung run below holds one per transfer.
  StalledDownloadFolderTest() : RunFixture(runtime::kProgramBlockingThreads) {}
  // Whatever a test does, the writes end before the runtime waits for its pool.
  ~StalledDownloadFolderTest() override { hang->release(); }

  // Another run, into its own folder on the same runtime, downloads everything while the hung run
  // stalls.
  void run_alongside(const FakeBatch& batch, const std::string& id) {
    observer = nullptr;
    auto other = start(id);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = other.get();
    ASSERT_TRUE(answer) << answer.error();
    for (const auto& f : batch.files) EXPECT_EQ(read_file(root / id / f.filename), f.content);
  }

  // Run "B-A" of `hung_files` started into a folder whose writes hang, and batch "B-B" of
  // `other_files` ready to run beside it; every file `size` bytes.
  struct HungRun {
    FakeBatch a;
    FakeBatch b;
    std::future<Status> run_a;
  };
  HungRun start_hung(std::size_t hung_files, std::size_t other_files, std::size_t size) {
    HungRun hung{batch_of("B-A", hung_files, size), batch_of("B-B", other_files, size), {}};
    batches.add(hung.a);
    batches.add(hung.b);
    observer = hang;
    hung.run_a = start("B-A");
    return hung;
  }

  // Run A ends as cancelled and run B as completed; answers A's history row.
  db::DownloadHistoryEntry expect_cancelled_beside_completed(std::future<Status>& run_a) {
    EXPECT_EQ(run_a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer_a = run_a.get();
    EXPECT_EQ(answer_a, fail("Téléchargement annulé"));
    auto rows = history_rows();
    EXPECT_EQ(rows["B-A"].status, "cancelled");
    EXPECT_EQ(rows["B-B"].status, "completed");
    return rows["B-A"];
  }

  std::map<std::string, db::DownloadHistoryEntry> history_rows() {
    std::map<std::string, db::DownloadHistoryEntry> rows;
    for (auto& r : history()) rows[r.batch_id] = r;
    return rows;
  }

  // Several times the bytes a transfer may queue for its writer: a body whose writes hang is held
  // long before it has arrived whole.
  static constexpr std::size_t kLarge = 4 * 1024 * 1024;
  // Set as `observer`, it makes the writes of the runs started then hang.
  std::shared_ptr<HangingWrites> hang = std::make_shared<HangingWrites>();
};

// Which threads reported which steps of which file.
class ThreadLog : public RunObserver {
 public:
  void step(RunStep step, std::string_view subject) override {
    std::lock_guard lock(mutex_);
    threads_[{step, std::string(subject)}].insert(std::this_thread::get_id());
  }

  std::set<std::thread::id> of(RunStep step, const std::string& subject) const {
    std::lock_guard lock(mutex_);
    auto it = threads_.find({step, subject});
    return it == threads_.end() ? std::set<std::thread::id>{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<RunStep, std::string>, std::set<std::thread::id>> threads_;
};

TEST_F(StalledDownloadFolderTest, BodiesArriveOnEngineThreadsAndAreWrittenOnOthers) {
  auto threads = std::make_shared<ThreadLog>();
  observer = threads;
  FakeBatch batch = batch_of("B-T", 6, kLarge);
  batches.add(batch);
  auto answer = run("B-T");
  ASSERT_TRUE(answer) << answer.error();

  // The threads that took bodies are engine threads.
  std::set<std::thread::id> engine_threads;
  for (const auto& f : batch.files) {
    auto received = threads->of(RunStep::BodyReceived, f.filename);
    ASSERT_EQ(received.size(), 1u) << f.filename;
    engine_threads.insert(received.begin(), received.end());
  }
  for (const auto& f : batch.files) {
    SCOPED_TRACE(f.filename);
    EXPECT_EQ(read_file(root / "B-T" / f.filename), f.content);
    const auto written = threads->of(RunStep::PieceWritten, f.filename);
    ASSERT_FALSE(written.empty());
    for (const auto& id : written) EXPECT_FALSE(engine_threads.contains(id));
  }
}

TEST_F(StalledDownloadFolderTest, AHungFolderStallsOnlyItsRunAndACancelStillEndsIt) {
  // Four transfers at once (the default): were the writes done on the engine threads, this run
  // would hold every one of them.
  auto [a, b, run_a] = start_hung(6, 3, kLarge);
  ASSERT_TRUE(wait_until([&] { return hang->hanging() == 4; }));

  ASSERT_NO_FATAL_FAILURE(run_alongside(b, "B-B"));
  // So does the service's listing.
  auto listing = boost::asio::co_spawn(
      rt.executor(), get_batch_list(environment().service, std::nullopt, std::nullopt),
      boost::asio::use_future);
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto listed = listing.get();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->batches.size(), 2u);

  // The stalled run took no whole body: its bodies were held, not gathered in memory. It is
  // still going.
  EXPECT_THAT(hang->received(), IsEmpty());
  EXPECT_EQ(run_a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // A cancel ends the run while its writes still hang: the transfers in flight fail, those not
  // started count nowhere.
  cancel("B-A");
  const auto row_a = expect_cancelled_beside_completed(run_a);
  EXPECT_EQ(row_a.completed_files, 0);
  EXPECT_EQ(row_a.failed_files, 4);
  EXPECT_EQ(hang->hanging(), 4u);

  // Once the writes return, nothing of the cancelled run stays: no file under a final name, no
  // temporary file.
  hang->release();
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(root / "B-A"); }));
  EXPECT_THAT(partial_files(root), IsEmpty());
}

// Small files arrive whole before their writes could hold the body: each one whose write hangs
// keeps its file work waiting (the write, and its finishing behind the write). That work takes at
// most the run's share of the pool; other runs, even their folder creation, have the rest.
TEST_F(StalledDownloadFolderTest, AHungFolderOfSmallFilesLeavesThePoolToOtherRuns) {
  constexpr std::size_t kSmall = 300 * 1024;
  auto [a, b, run_a] = start_hung(40, 6, kSmall);
  // As many whole bodies as the pool has threads: unbounded, their file work would hold them all.
  ASSERT_TRUE(wait_until([&] {
    return hang->received().size() >= runtime::kProgramBlockingThreads;
  })) << "the hung run's file work took every pool thread ("
      << hang->received().size() << " bodies arrived)";
  EXPECT_GE(hang->hanging(), 1u);
  EXPECT_LE(hang->hanging(), kRunFileWorkThreads);

  ASSERT_NO_FATAL_FAILURE(run_alongside(b, "B-B"));
  EXPECT_EQ(run_a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // A cancel starts no more transfers, but a file whose body has arrived is finished, not dropped:
  // the run waits for its writes, so it cannot end while they hang. (This wait may only pass.)
  cancel("B-A");
  EXPECT_EQ(run_a.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  hang->release();
  const auto row_a = expect_cancelled_beside_completed(run_a);
  // Every arrived body became its complete file; nothing else of the run stays.
  const auto arrived = hang->received();
  EXPECT_EQ(row_a.completed_files, static_cast<std::int64_t>(arrived.size()));
  EXPECT_LT(arrived.size(), a.files.size());
  for (const auto& f : a.files) {
    SCOPED_TRACE(f.filename);
    if (arrived.contains(f.filename))
      EXPECT_EQ(read_file(root / "B-A" / f.filename), f.content);
    else
      EXPECT_FALSE(fs::exists(root / "B-A" / f.filename));
  }
  EXPECT_THAT(partial_files(root), IsEmpty());
}

}  // namespace
}  // namespace arv::download::test
