#include <gtest/gtest.h>

#include "app_update/gate.h"
#include "db/history.h"
#include "db/settings.h"
#include "download/registries.h"
#include "fixtures/command_harness.h"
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
