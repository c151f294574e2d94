// A download folder whose writes hang (a dead network share, a failing disk) stalls only the files
// of its own run: the HTTP engine threads never write.
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "fixtures/download_run.h"

namespace arv::download::test {
namespace {

class StalledDownloadFolderTest : public RunFixture {
 protected:
  // The program's pool: a folder that hangs may hold some of its threads, never all.
  StalledDownloadFolderTest() : RunFixture(runtime::kProgramBlockingThreads) {}

  // Several times the bytes a transfer may queue for its writer: a body whose writes hang is held
  // long before it has arrived whole.
  static constexpr std::size_t kLarge = 4 * 1024 * 1024;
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

}  // namespace
}  // namespace arv::download::test
