// A process killed at a random moment of an upload run, then the recovery of the next start (the
// orphan repair, then a new run of the session): no file that the service had already confirmed
// is sent again, none is lost, and every file ends confirmed once with its exact bytes. The run
// happens in a child process (this test program started again on the disabled case below).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "db/database.h"
#include "fixtures/child_process.h"
#include "fixtures/fake_shell.h"
#include "upload/engine_fixture.h"
#include "upload/runner.h"

namespace arv::upload {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildFilter = "UploadCrashChild.DISABLED_RunUntilKilled";
constexpr const char* kChildDatabase = "ARV_UPLOAD_CRASH_DATABASE";
constexpr const char* kChildService = "ARV_UPLOAD_CRASH_SERVICE";
constexpr const char* kChildSession = "ARV_UPLOAD_CRASH_SESSION";

RunnerOptions options_for(std::string base_url) {
  RunnerOptions options;
  options.engine = test_support::fast_engine_config();
  options.base_url = std::move(base_url);
  options.access_token = []() -> boost::asio::awaitable<Result<std::string, auth::AuthError>> {
    co_return std::string("tok");
  };
  return options;
}

// The child: opens the parent's database and runs the session until it is killed.
TEST(UploadCrashChild, DISABLED_RunUntilKilled) {
  const char* database = std::getenv(kChildDatabase);
  const char* base = std::getenv(kChildService);
  const char* session = std::getenv(kChildSession);
  if (!database || !base || !session) GTEST_SKIP() << "started by the crash test only";
  ASSERT_TRUE(db::init_database(database));
  test::FakeShell shell;
  runtime::Runtime rt{1};
  auto control = begin_active_upload(session);
  ASSERT_TRUE(control);
  ASSERT_TRUE(spawn_session_runner(AppHandle{shell, rt}, session, *control, options_for(base)));
  // Killed long before this.
  shell.run_main_until([&] { return !active_upload_session_id(); }, 60s);
}

class UploadCrash : public test_support::EngineFixture {
 protected:
  // Filenames of the assets the service has confirmed.
  std::set<std::string> confirmed() const {
    std::set<std::string> names;
    for (const auto& a : upload.assets())
      if (a.status == "UPLOADED") names.insert(a.filename);
    return names;
  }
  std::map<std::string, std::size_t> puts_by_asset() const {
    std::map<std::string, std::size_t> puts;
    for (const auto& r : service.requests())
      if (r.method == "PUT") ++puts[r.path];
    return puts;
  }
};

TEST_F(UploadCrash, AKilledRunLosesNothingAndSendsNoConfirmedFileAgain) {
  constexpr int kFiles = 16;
  constexpr std::size_t kSize = 60'000;
  std::mt19937 random{std::random_device{}()};
  auto conn = database.raw();  // two at a time: a run lasts long enough to be caught mid-way
  ASSERT_TRUE(conn.exec("UPDATE settings SET upload_concurrency = 2"));

  for (int round = 0; round < 3; ++round) {
    const std::string session = "R" + std::to_string(round);
    std::vector<std::pair<std::string, std::size_t>> files;
    for (int i = 0; i < kFiles; ++i)
      files.push_back({session + "-" + std::to_string(i) + ".jpg", kSize});
    create_session(files, session);

    // A random moment: after some files were confirmed (none to most), plus a little more.
    const std::size_t kill_after =
        std::uniform_int_distribution<std::size_t>(0, kFiles - 4)(random);
    const auto extra = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random));
    SCOPED_TRACE(testing::Message()
                 << session << " killed after " << kill_after << " + " << extra.count() << " ms");
    // The store takes a few more bodies than the kill waits for, then holds every later one
    // unread: however slow this machine is, the run cannot end before it is killed (a held body
    // only fails after the stall limit, and the run then still has every other file to try).
    service.clear_faults();
    upload.inject_store({.delay = 15ms, .times = static_cast<int>(kill_after) + 2});
    upload.inject_store({.read_stall_after = 0});
    auto child =
        test::ChildProcess::start({"/proc/self/exe", std::string("--gtest_filter=") + kChildFilter,
                                   "--gtest_also_run_disabled_tests"},
                                  {{kChildDatabase, database.file().string()},
                                   {kChildService, service.base_url()},
                                   {kChildSession, session}});
    ASSERT_TRUE(child) << child.error();
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto mine = [&] {
      std::size_t n = 0;
      for (const auto& name : confirmed()) n += name.starts_with(session + "-") ? 1 : 0;
      return n;
    };
    while (mine() < kill_after && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(extra);
    child->signal(SIGKILL);
    ASSERT_EQ(child->wait(), 128 + SIGKILL) << "the run ended before it was killed";

    EXPECT_LT(mine(), static_cast<std::size_t>(kFiles)) << "killed after the run";
    const auto confirmed_at_kill = confirmed();
    const auto puts_at_kill = puts_by_asset();

    // The next start repairs what the killed run left "uploading"; then the session runs again.
    service.clear_faults();
    ASSERT_TRUE(db::reconcile_orphan_uploads(std::nullopt));
    test::FakeShell shell;
    auto again = begin_active_upload(session);
    ASSERT_TRUE(again);
    ASSERT_TRUE(spawn_session_runner(AppHandle{shell, rt}, session, *again,
                                     options_for(service.base_url())));
    ASSERT_TRUE(shell.run_main_until([&] { return !active_upload_session_id(); }, 30s));
    ASSERT_EQ((*db::get_upload_session(session))->status, "completed");

    // No confirmed asset received another body; each file is confirmed exactly once, with its
    // bytes.
    const auto puts_after = puts_by_asset();
    std::map<std::string, int> uploaded_assets;
    for (const auto& a : upload.assets()) {
      if (!a.filename.starts_with(session + "-")) continue;
      if (confirmed_at_kill.count(a.filename) && a.status == "UPLOADED") {
        auto path = "/store/" + a.id;
        EXPECT_EQ(puts_after.count(path) ? puts_after.at(path) : 0,
                  puts_at_kill.count(path) ? puts_at_kill.at(path) : 0)
            << a.filename;
      }
      if (a.status == "UPLOADED") ++uploaded_assets[a.filename];
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = files[static_cast<std::size_t>(i)].first;
      EXPECT_EQ(uploaded_assets[name], 1) << name;
      EXPECT_EQ(stored(name).status, "completed") << name;
    }
    for (const auto& object : upload.stored()) {
      auto asset = upload.asset(object.asset_id);
      if (!asset || !asset->filename.starts_with(session + "-")) continue;
      const auto index = std::stoi(asset->filename.substr(session.size() + 1));
      EXPECT_EQ(object.bytes, test_support::bytes_of(kSize, static_cast<char>('a' + index)))
          << asset->filename;
    }
  }
}

}  // namespace
}  // namespace arv::upload
