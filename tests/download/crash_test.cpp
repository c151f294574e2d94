// A process killed at any moment of a run leaves no file under a final name that is not complete,
// never claims a file before it is durable, and the next start marks the run interrupted. The run
// happens in a child process (this test program started again on the disabled case below) that
// the test kills.
#include <cstdlib>
#include <random>
#include <set>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "db/database.h"
#include "fixtures/download_run.h"
#include "support/sha256.h"

extern char** environ;

namespace arv::download::test {
namespace {

constexpr const char* kChildFilter = "CrashChild.DISABLED_RunUntilKilled";
constexpr const char* kChildDir = "ARV_CRASH_CHILD_DATA";
constexpr const char* kChildService = "ARV_CRASH_CHILD_SERVICE";
constexpr const char* kChildBatch = "ARV_CRASH_CHILD_BATCH";
constexpr const char* kChildSteps = "ARV_CRASH_CHILD_STEPS";

std::string_view step_name(RunStep step) {
  switch (step) {
    case RunStep::BodyReceived:
      return "body";
    case RunStep::PieceWritten:
      return "piece";
    case RunStep::FileSynced:
      return "synced";
    case RunStep::FileMoved:
      return "moved";
    case RunStep::FolderSynced:
      return "folder";
    case RunStep::HistoryFinished:
      return "history";
    case RunStep::HotFolderCopied:
      return "hot";
    case RunStep::ServiceMarked:
      return "marked";
  }
  return "?";
}

// The child's record of its steps: one line "{step} {subject}" each, appended with one write so
// that a kill leaves whole lines (the kernel keeps what was written).
class StepFile : public RunObserver {
 public:
  explicit StepFile(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  ~StepFile() override { ::close(fd_); }
  void step(RunStep step, std::string_view subject) override {
    const std::string line = fmt::format("{} {}\n", step_name(step), subject);
    (void)!::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
};

// The child: opens the parent's database and downloads the batch until it is killed.
TEST(CrashChild, DISABLED_RunUntilKilled) {
  const char* data = std::getenv(kChildDir);
  const char* base = std::getenv(kChildService);
  const char* batch = std::getenv(kChildBatch);
  if (!data || !base || !batch) GTEST_SKIP() << "started by the crash test only";
  ASSERT_TRUE(db::init_database(fs::path(data) / "arvelune.db"));
  arv::test::FakeShell shell;
  runtime::Runtime rt{1};
  DownloadEnvironment env;
  env.service.base_url = base;
  env.service.access_token = []() -> boost::asio::awaitable<Result<std::string>> {
    co_return std::string(kToken);
  };
  if (const char* steps = std::getenv(kChildSteps))
    env.transfer.observer = std::make_shared<StepFile>(steps);
  auto done = boost::asio::co_spawn(
      rt.executor(), run_batch_download(AppHandle{shell, rt}, batch, env), boost::asio::use_future);
  (void)done.get();
}

class CrashTest : public RunFixture {
 protected:
  pid_t spawn_child(const std::string& batch_id, const fs::path& steps = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildDir) + "=" + database.dir().path().string());
    env_text.push_back(std::string(kChildService) + "=" + service.base_url());
    env_text.push_back(std::string(kChildBatch) + "=" + batch_id);
    if (!steps.empty()) env_text.push_back(std::string(kChildSteps) + "=" + steps.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string filter = std::string("--gtest_filter=") + kChildFilter;
    std::string also = "--gtest_also_run_disabled_tests";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), also.data(), nullptr};
    // The child's test output would mix with this one's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The names under final names in `folder`, each checked to be a file of `batch` with its exact
  // bytes.
  std::set<std::string> whole_final_files(const fs::path& folder, const FakeBatch& batch) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (platform::is_partial_name(name)) continue;
      names.insert(name);
      bool known = false;
      for (const auto& f : batch.files) {
        if (f.filename != name) continue;
        known = true;
        EXPECT_EQ(sha256_hex(read_file(e.path())), sha256_hex(f.content)) << name;
      }
      EXPECT_TRUE(known) << name;
    }
    return names;
  }

  std::size_t final_files(const fs::path& folder) {
    std::size_t n = 0;
    if (!fs::exists(folder)) return 0;
    for (const auto& e : fs::directory_iterator(folder))
      if (!platform::is_partial_name(e.path().filename().string())) ++n;
    return n;
  }
};

TEST_F(CrashTest, AKilledRunLeavesOnlyCompleteFilesAndIsMarkedInterruptedAtTheNextStart) {
  change_settings([](db::AppSettings& s) { s.max_concurrent = 3; });
  // Kill points: while the first bodies arrive, and after a few files have been moved into place.
  for (std::size_t kill_after : {0u, 2u, 7u}) {
    SCOPED_TRACE(testing::Message() << "killed after " << kill_after << " files");
    const std::string id = "K-" + std::to_string(kill_after);
    FakeBatch batch = batch_of(id, 12, 1'500'000);
    batches.add(batch);
    // Bodies trickle: each file's answer waits a little, so the run is caught mid-way.
    arv::test::Fault slow;
    slow.delay = std::chrono::milliseconds(40);
    service.add_fault("GET", "/files/.*", slow);

    const fs::path folder = root / id;
    const pid_t child = spawn_child(id);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_until([&] {
      if (!fs::exists(folder)) return false;
      if (kill_after == 0) return !partial_files(folder).empty();
      return final_files(folder) >= kill_after;
    }));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";

    // Every file under a final name is complete and verified; only temporary names may hold
    // partial content.
    const std::size_t complete = whole_final_files(folder, batch).size();
    EXPECT_GE(complete, kill_after);
    EXPECT_LT(complete, batch.files.size());

    // The next start: the run left open is interrupted.
    auto open = history();
    ASSERT_FALSE(open.empty());
    EXPECT_EQ(open.front().batch_id, id);
    EXPECT_EQ(open.front().status, "downloading");
    auto changed = db::interrupt_stale_downloads();
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 1);
    auto row = history().front();
    EXPECT_EQ(row.status, "interrupted");
    EXPECT_EQ(row.error_message, "App closed during download");
    EXPECT_TRUE(row.completed_at);

    // Nothing of the killed run blocks a new one in a new process: a run of the same batch now
    // completes over the leftovers.
    service.clear_faults();
    auto again = run(id);
    ASSERT_TRUE(again) << again.error();
    for (const auto& f : batch.files) EXPECT_EQ(read_file(folder / f.filename), f.content);
  }
}

// Kills at random moments of many runs (seeded, so a failure can be replayed): whatever the moment,
// every file under a final name has the right digest, no file was named before it was flushed,
// and no claim (history row, hot-folder copy, service mark) came before the folder was flushed.
TEST_F(CrashTest, KillsAtRandomMomentsNeverLeaveAWrongFileOrAClaimAheadOfTheDisk) {
  change_settings([](db::AppSettings& s) { s.max_concurrent = 4; });
  const unsigned seed = 20'261'217;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(0, 900);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  int killed = 0, finished = 0;
  for (int round = 0; round < 16; ++round) {
    const int delay = kill_after_ms(random);
    SCOPED_TRACE(testing::Message() << "round " << round << ", killed after " << delay << " ms");
    const std::string id = "R-" + std::to_string(round);
    FakeBatch batch = batch_of(id, 10, 400'000);
    batches.add(batch);
    arv::test::Fault slow;
    slow.delay = std::chrono::milliseconds(15);
    service.add_fault("GET", "/files/.*", slow);

    const fs::path steps_file = database.dir().path() / (id + ".steps");
    const pid_t child = spawn_child(id, steps_file);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(child, SIGKILL);  // may come after the run has ended: then it changes nothing
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    (WIFSIGNALED(status) ? killed : finished) += 1;

    // Files under final names are whole.
    const fs::path folder = root / id;
    const std::set<std::string> present = whole_final_files(folder, batch);

    // The recorded order: flushed before named, named before the folder is flushed, the folder
    // flushed before any claim.
    std::vector<std::pair<std::string, std::string>> steps;
    {
      std::ifstream in(steps_file);
      std::string step, subject;
      while (in >> step && std::getline(in >> std::ws, subject)) steps.emplace_back(step, subject);
    }
    auto position = [&steps](std::string_view step, std::string_view subject) {
      for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].first == step && steps[i].second == subject) return i;
      return steps.size();
    };
    const std::size_t folder_synced = position("folder", folder.string());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& [step, subject] = steps[i];
      if (step == "moved") {
        EXPECT_LT(position("synced", subject), i) << subject;
        EXPECT_LT(i, folder_synced) << subject;
      }
      if (step == "history" || step == "hot" || step == "marked") {
        EXPECT_LT(folder_synced, i) << step;
      }
    }
    // What the history claims is on the disk (a run killed early has no row yet).
    auto rows = history();
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&id](const db::DownloadHistoryEntry& r) { return r.batch_id == id; });
    if (row != rows.end() && row->status == "completed") {
      EXPECT_EQ(present.size(), batch.files.size());
      EXPECT_LT(folder_synced, position("history", "completed"));
    }
    ASSERT_TRUE(db::interrupt_stale_downloads());
    service.clear_faults();
  }
  // Both kinds of end happened: the kills fell before and after the runs' ends.
  EXPECT_GT(killed, 0);
  RecordProperty("killed", killed);
  RecordProperty("finished", finished);
}

}  // namespace
}  // namespace arv::download::test
