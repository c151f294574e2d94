/*
 * Tests setup_app against a fake shell and a one-thread runtime, with the app data folder placed
 * inside a temporary directory. A first start should create the folder, a database at schema
 * version 4 and the tray menu, and it should log the initialized message. Download and upload rows
 * left running by an earlier process should be marked interrupted and logged both to the capture
 * and to arvelune.log. A data folder or database that cannot be created stops setup before the
 * tray, an unresolvable folder ends the program with 101, and a non-production base URL goes into
 * the title and turns automatic updates off.
 */
#include "app/setup.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app_update/auto_update.h"
#include "config/base_url.h"
#include "db/database.h"
#include "db/history.h"
#include "fixtures/fake_shell.h"
#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "runtime/runtime.h"

namespace arv::app {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeShell shell;
  runtime::Runtime runtime{1};
  // Members initialise in declaration order, so shell and runtime must stay declared above app,
  // which is built from them.
  AppHandle app{shell, runtime};
  test::LogCapture logs;
  // It sits under "share" so that a test can block its creation by putting a file at that path.
  std::filesystem::path data = dir / "share" / "com.arvelune.desktop";

  // Each test starts with no open database, and the shell answers this path as the app data
  // folder.
  SetupTest() {
    db::testing::reset_database();
    shell.set_app_data_dir(data);
  }
  // Clearing the file sink ends the log writer that setup started in the data folder.
  ~SetupTest() override {
    db::testing::reset_database();
    log::set_file_sink({});
  }

  // Opens a separate raw connection to the app's database file and expects exactly one row. It
  // returns the first column, or -1 when that column does not read as an int64.
  std::int64_t scalar(const std::string& sql) {
    auto conn = test::open_raw(data / "arvelune.db");
    auto stmt = conn.query(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->single_row());
    return stmt->int64(0).value_or(-1);
  }
};

TEST_F(SetupTest, FirstStartCreatesTheFolderTheDatabaseAndTheTrayMenu) {
  auto r = setup_app(app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_EQ(scalar("SELECT MAX(version) FROM schema_version"), 4);

  auto tray = shell.tray_menu();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Arvelune Desktop");
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : tray->items) items.emplace_back(i.id, i.text);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"open", "Ouvrir Arvelune"},
                                                                     {"sync", "Synchroniser"},
                                                                     {"settings", "Paramètres"},
                                                                     {"quit", "Quitter"}}));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Arvelune Desktop initialized"));
  // A fresh database has nothing to mark, so no "interrupted" message may appear.
  for (const auto& record : logs.records())
    EXPECT_EQ(record.message.find("as interrupted"), std::string::npos) << record.message;
  EXPECT_FALSE(shell.exit_code());
}

TEST_F(SetupTest, WorkLeftRunningByAnEarlierProcessIsMarkedInterrupted) {
  {
    ASSERT_TRUE(std::filesystem::create_directories(data));
    ASSERT_TRUE(db::init_database(data / "arvelune.db"));
    ASSERT_TRUE(db::insert_download_history("h1", "b1", std::nullopt, 3, "/tmp/b1", false));
    ASSERT_TRUE(db::insert_download_history("h2", "b2", std::nullopt, 3, "/tmp/b2", false));
    auto conn = test::open_raw(data / "arvelune.db");
    ASSERT_TRUE(conn.execute(
        "INSERT INTO upload_sessions (id, job_id, job_name, status, total_files, total_bytes, "
        "created_at, updated_at) VALUES ('s1', 'j', 'Job', 'uploading', 1, 1, 'x', 'x')"));
    db::testing::reset_database();
  }
  ASSERT_TRUE(setup_app(app));
  // The counts in the messages match the two downloads and one session inserted above.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Marked 2 stale download(s) as interrupted"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Marked 1 unfinished upload(s) as interrupted"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM download_history WHERE status = 'interrupted'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_sessions WHERE status = 'interrupted'"), 1);

  // The records also went to the log file in the data folder.
  log::set_file_sink({});  // ends its writer once what was logged is written
  const std::string text = test::read_file(data / "arvelune.log");
  // In the file, each message follows its level and the target arvelune_desktop after a leading
  // field, and each line ends with a newline.
  EXPECT_NE(text.find(" WARN arvelune_desktop: Marked 2 stale download(s) as interrupted\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO arvelune_desktop: Arvelune Desktop initialized\n"), std::string::npos)
      << text;
}

TEST_F(SetupTest, ADatabaseThatCannotOpenStopsBeforeTheTray) {
  // A directory at the database path makes opening fail. The error keeps the "Failed to initialize
  // database: " prefix.
  ASSERT_TRUE(std::filesystem::create_directories(data / "arvelune.db"));  // a folder in the way
  auto r = setup_app(app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to initialize database: ")) << r.error();
  EXPECT_FALSE(shell.tray_menu());
  EXPECT_FALSE(logs.contains(log::Level::Info, "Arvelune Desktop initialized"));
}

TEST_F(SetupTest, AFolderThatCannotBeCreatedAnswersTheSystemsText) {
  // A file at "share" makes folder creation fail with not_a_directory, and the answer is the bare
  // system message with no prefix.
  std::ofstream(dir / "share") << "a file where the folder goes";
  auto r = setup_app(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_FALSE(shell.tray_menu());
}

TEST_F(SetupTest, AnUnresolvableDataFolderStopsTheProgramAt101) {
  shell.set_app_data_dir(std::nullopt);
  // setup_app still answers success. The stop shows only as exit code 101 recorded by the shell.
  EXPECT_TRUE(setup_app(app));  // not an error answer: the program is stopped directly
  EXPECT_EQ(shell.exit_code(), 101);
  EXPECT_FALSE(shell.tray_menu());
}

TEST_F(SetupTest, ProductionBuildsKeepTheTitleAndStartTheUpdateTask) {
  // Runs only when the build's base URL is the production one.
  if (config::api_base_url() != config::PRODUCTION_API_URL)
    GTEST_SKIP() << "not a production build";
  ASSERT_TRUE(setup_app(app));
  for (const auto& call : shell.window_calls()) EXPECT_FALSE(call.starts_with("title")) << call;
  EXPECT_FALSE(logs.contains(
      log::Level::Info, "Automatic updates off for this build (" + config::api_base_url() + ")"));
}

TEST_F(SetupTest, OtherBaseAddressesShowInTheTitleAndTurnUpdatesOff) {
  // The override is cleared both before and right after setup_app, ahead of the assertions, so a
  // failing ASSERT cannot leave it set for later tests.
  config::testing::clear_api_base_url_override();
  ASSERT_TRUE(config::override_api_base_url("http://127.0.0.1:8787"));
  const std::string base = "http://127.0.0.1:8787";
  auto r = setup_app(app);
  config::testing::clear_api_base_url_override();
  ASSERT_TRUE(r) << r.error();
  auto calls = shell.window_calls();
  // The title appends the base URL after an em dash to the product name.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "title main: Arvelune Desktop — " + base),
            calls.end())
      << ::testing::PrintToString(calls);
  auto records = logs.records();
  // The record must carry the app_update target as well as the level and the text.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const log::Record& r) {
    return r.level == log::Level::Info && r.target == "arvelune_desktop::app_update" &&
           r.message == "Automatic updates off for this build (" + base + ")";
  }));
}

}  // namespace
}  // namespace arv::app
