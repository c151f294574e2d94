#include <gtest/gtest.h>

#include "app_update/gate.h"
#include "commands/download.h"
#include "db/history.h"
#include "db/settings.h"
#include "download/registries.h"
#include "fixtures/command_harness.h"
#include "fixtures/download_run.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

using nlohmann::json;

class DownloadCommands : public testing::Test {
 protected:
  DownloadCommands() {
    auto settings = db::load_settings();
    settings->download_folder = downloads.path().string();
    EXPECT_TRUE(db::write_settings(*settings));
  }

  test::TestDatabase database;
  test::TempDir downloads;
  test::CommandHarness h;
};

TEST_F(DownloadCommands, AnswerThroughTheDispatcherWithTheirPrefixes) {
  // Nobody is signed in: the run asks the token gate and ends before any request.
  EXPECT_EQ(h.error_text(h.call("start_download", {{"batchId", "B-1"}})),
            "Download failed: AUTH_NOT_AUTHENTICATED");
  EXPECT_EQ(h.error_text(h.call("retry_download", {{"batchId", "B-1"}})),
            "Retry failed: AUTH_NOT_AUTHENTICATED");
  EXPECT_TRUE(db::query_download_history(10, 0)->empty());
  EXPECT_FALSE(download::has_active_transfers());
  EXPECT_FALSE(app_update::is_update_blocked());

  // cancel_download answers null, running or not.
  EXPECT_EQ(h.ok_value(h.call("cancel_download", {{"batchId", "B-1"}})), nullptr);

  for (const char* name : {"start_download", "retry_download", "cancel_download"}) {
    EXPECT_EQ(h.error_text(h.call(name, json::object())),
              std::string("invalid args `batchId` for command `") + name + "`: command " + name +
                  " missing required key batchId");
    EXPECT_EQ(h.error_text(h.call(name, {{"batchId", 7}})),
              std::string("invalid args `batchId` for command `") + name +
                  "`: invalid type: integer `7`, expected a string");
  }
}

TEST_F(DownloadCommands, AreRefusedWhileAnUpdateInstalls) {
  ASSERT_TRUE(app_update::try_enter_installing());
  for (const char* name : {"start_download", "retry_download"})
    EXPECT_EQ(h.error_text(h.call(name, {{"batchId", "B-1"}})), "UPDATE_INSTALLING");
  // Nothing was registered or counted.
  EXPECT_FALSE(download::has_active_transfers());
  EXPECT_FALSE(app_update::is_update_blocked());
  EXPECT_EQ(h.ok_value(h.call("cancel_download", {{"batchId", "B-1"}})), nullptr);
  app_update::clear_install_gate();
}

}  // namespace
}  // namespace arv

namespace arv::download::test {
namespace {

// The command bodies with the environment pointed at the fake service: what a run through the
// command adds to the run itself.
class DownloadCommandBodies : public RunFixture {
 protected:
  std::future<Status> start_command(std::string batch_id, bool retry = false) {
    auto body = retry ? commands::retry_download(app, std::move(batch_id), environment())
                      : commands::start_download(app, std::move(batch_id), environment());
    return boost::asio::co_spawn(rt.executor(), std::move(body), boost::asio::use_future);
  }
};

TEST_F(DownloadCommandBodies, HoldTheBusyGuardForTheWholeRunAndRefuseASecondRunOfTheBatch) {
  batches.add(batch_of("B-1", 3));
  arv::test::Fault slow;
  slow.delay = std::chrono::milliseconds(150);
  service.add_fault("GET", "/files/.*", slow);

  auto first = start_command("B-1");
  ASSERT_TRUE(service.wait_for_requests(2, std::chrono::seconds(20)));
  // An update waits for the run.
  EXPECT_TRUE(app_update::is_update_blocked());
  EXPECT_FALSE(app_update::try_enter_installing());

  auto again = start_command("B-1").get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Download failed: Le téléchargement du lot B-1 est déjà en cours.");
  auto retried = start_command("B-1", true).get();
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "Retry failed: Le téléchargement du lot B-1 est déjà en cours.");

  EXPECT_TRUE(first.get());
  EXPECT_EQ(history().size(), 1u);
  // Answered: the registration and then the busy guard are gone.
  EXPECT_FALSE(has_active_transfers());
  EXPECT_FALSE(app_update::is_update_blocked());

  // A retry is a new run with its own history row; a failed one carries its prefix.
  batches.add(batch_of("B-2", 1));
  service.clear_faults();
  service.add_fault("GET", batches.file_path("B-2", "f0.jpg"), arv::test::Fault{.status = 404});
  auto failed = start_command("B-2", true).get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Retry failed: Échec du téléchargement : 1 / 1 fichier(s) en échec");
  EXPECT_TRUE(start_command("B-1", true).get());
  EXPECT_EQ(history().size(), 3u);
}

}  // namespace
}  // namespace arv::download::test
