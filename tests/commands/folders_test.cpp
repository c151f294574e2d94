/*
 * Tests the folder commands. open_in_explorer opens a local directory only when its resolved path
 * lies inside the configured download folder or the enabled hot folder. open_history_folder opens
 * the path recorded on a history row, and pick_folder shows a directory dialog. Each test writes
 * settings into a fresh database, builds a tree under a temporary root, and reads what the fake
 * shell opened and on which thread. Refusals must happen before the shell is asked to open
 * anything.
 */
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/history.h"
#include "db/settings.h"
#include "fixtures/command_harness.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"

namespace arv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FolderCommands : public ::testing::Test {
 protected:
  // Builds a sibling download-old whose name starts with "download", plus two links:
  // download/escape points out to outside, and outside/back-in points into download/sub.
  void SetUp() override {
    for (const char* dir : {"download/sub/deeper", "download-old", "hot/sub", "outside"})
      fs::create_directories(root / dir);
    std::ofstream(root / "download" / "file.txt") << "x";
    fs::create_directory_symlink(root / "outside", root / "download" / "escape");
    fs::create_directory_symlink(root / "download" / "sub", root / "outside" / "back-in");
  }

  // Writes a whole AppSettings with only these three fields set, replacing the previous call's
  // values, so a test can switch configuration midway.
  void configure(std::string download, bool hot_enabled, std::string hot_path) {
    db::AppSettings s;
    s.download_folder = std::move(download);
    s.hot_folder_enabled = hot_enabled;
    s.hot_folder_path = std::move(hot_path);
    ASSERT_TRUE(db::write_settings(s));
  }

  std::string at(const std::string& relative) const { return (root.path() / relative).string(); }
  // Expected values use resolved paths because the shell receives canonical paths, not the text
  // the caller sent.
  std::string canonical(const std::string& relative) const {
    return fs::canonical(root.path() / relative).string();
  }

  test::CallResult explore(const std::string& path) {
    return h.call("open_in_explorer", {{"path", path}});
  }
  test::CallResult open_history(const std::string& id) {
    return h.call("open_history_folder", {{"historyId", id}});
  }

  test::TestDatabase database;
  test::CommandHarness h;
  test::TempDir root;
};

TEST_F(FolderCommands, OpensTheDownloadFolderAndFoldersBelowItOnTheMainThread) {
  configure(at("download"), false, "");
  // The last path contains .. and still matches download/sub/deeper once resolved.
  for (const char* folder : {"download", "download/sub", "download/sub/../sub/deeper"}) {
    auto result = explore(at(folder));
    EXPECT_TRUE(h.ok_value(result).is_null()) << folder;
  }
  EXPECT_THAT(h.shell.opened(), ElementsAre(canonical("download"), canonical("download/sub"),
                                            canonical("download/sub/deeper")));
  EXPECT_EQ(h.shell.last_ui_thread(), std::this_thread::get_id());
  // A link from outside that resolves into the download folder is allowed by where it leads.
  EXPECT_TRUE(h.ok_value(explore(at("outside/back-in"))).is_null());
  EXPECT_EQ(h.shell.opened().back(), canonical("download/sub"));
}

TEST_F(FolderCommands, RefusesBeforeOpeningAnything) {
  configure(at("download"), true, at("hot"));
  struct Case {
    std::string path;
    std::string error;
  };
  // The checks run in order: text with :// first, even inside an absolute path, then absoluteness,
  // existence, directory, and containment. download-old shows containment compares whole path
  // components, not string prefixes. download/escape shows that the link's target, not its
  // location, is checked.
  const Case cases[] = {
      {"https://example.test/folder", "URLs are not allowed — only local folder paths"},
      {at("download") + "/a://b", "URLs are not allowed — only local folder paths"},
      {"download/sub", "Only absolute paths are allowed"},
      {"", "Only absolute paths are allowed"},
      {at("download/missing"), "Path not accessible: No such file or directory"},
      {at("download/file.txt"), "Path is not a directory"},
      {at("download-old"), "Path is not within a configured folder"},
      {at("outside"), "Path is not within a configured folder"},
      {at("download/escape"), "Path is not within a configured folder"},
      {"/", "Path is not within a configured folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.error_text(explore(c.path)), c.error);
  }
  EXPECT_THAT(h.shell.opened(), IsEmpty());
}

TEST_F(FolderCommands, HotFolderCountsOnlyWhileEnabled) {
  configure(at("download"), false, at("hot"));
  EXPECT_EQ(h.error_text(explore(at("hot/sub"))), "Path is not within a configured folder");
  configure(at("download"), true, at("hot"));
  EXPECT_TRUE(h.ok_value(explore(at("hot/sub"))).is_null());
  // With no download folder the enabled hot folder still allows its own tree.
  configure("", true, at("hot"));
  EXPECT_TRUE(h.ok_value(explore(at("hot"))).is_null());
  EXPECT_EQ(h.error_text(explore(at("download"))), "Path is not within a configured folder");
  EXPECT_THAT(h.shell.opened(), ElementsAre(canonical("hot/sub"), canonical("hot")));
}

TEST_F(FolderCommands, NothingConfiguredOrVanishedConfiguredFoldersAllowNothing) {
  configure("", false, "");
  EXPECT_EQ(h.error_text(explore(at("download"))), "Path is not within a configured folder");
  // Configured folders that do not exist allow nothing, not even paths that do.
  configure(at("gone"), true, at("also-gone"));
  EXPECT_EQ(h.error_text(explore(at("download"))), "Path is not within a configured folder");
  EXPECT_THAT(h.shell.opened(), IsEmpty());
}

TEST_F(FolderCommands, ReportsTheOpenersFailureAndTheSettingsFailure) {
  configure(at("download"), false, "");
  h.shell.set_open_failure("no handler for inode/directory");
  EXPECT_EQ(h.error_text(explore(at("download"))),
            "Failed to open folder: no handler for inode/directory");
  h.shell.set_open_failure(std::nullopt);
  // The opener can also start and then exit with an error; that text gets the same prefix.
  h.shell.set_handler_exit_failure("xdg-open exited with status 4");
  EXPECT_EQ(h.error_text(explore(at("download"))),
            "Failed to open folder: xdg-open exited with status 4");
  // Settings are read on each call, so after a reset the call fails with the prefixed load error.
  db::testing::reset_database();
  EXPECT_EQ(h.error_text(explore(at("download"))),
            "Failed to load settings: Database not initialized");
}

TEST_F(FolderCommands, HistoryFolderChecksTheRecordedPath) {
  ASSERT_TRUE(db::insert_download_history("ok", "B", std::nullopt, 1, at("download/sub"), false));
  ASSERT_TRUE(db::insert_download_history("relative", "B", std::nullopt, 1, "download/sub", false));
  ASSERT_TRUE(db::insert_download_history("gone", "B", std::nullopt, 1, at("deleted"), false));
  ASSERT_TRUE(
      db::insert_download_history("file", "B", std::nullopt, 1, at("download/file.txt"), false));
  // The null-path row is written with raw SQL, leaving the path column out.
  auto conn = database.raw();
  ASSERT_TRUE(
      conn.exec("INSERT INTO download_history (id, batch_id, status, started_at) "
                "VALUES ('null-path', 'B', 'failed', '2024-01-01T00:00:00+00:00')"));

  // A missing row and a row without a path share one message. After that the checks go absolute,
  // accessible, then directory.
  const std::pair<const char*, const char*> refusals[] = {
      {"unknown", "History row has no recorded local path"},
      {"null-path", "History row has no recorded local path"},
      {"relative", "History row local path is not absolute"},
      {"gone",
       "Folder no longer accessible (may have been moved or deleted): No such file or "
       "directory"},
      {"file", "History path is not a directory"},
  };
  for (const auto& [id, error] : refusals) EXPECT_EQ(h.error_text(open_history(id)), error) << id;
  EXPECT_THAT(h.shell.opened(), IsEmpty());

  // Not bounded by the configured folders: the run recorded it.
  EXPECT_TRUE(h.ok_value(open_history("ok")).is_null());
  EXPECT_THAT(h.shell.opened(), ElementsAre(canonical("download/sub")));

  h.shell.set_open_failure("spawn failed");
  EXPECT_EQ(h.error_text(open_history("ok")), "Failed to open folder: spawn failed");
  db::testing::reset_database();
  EXPECT_EQ(h.error_text(open_history("ok")),
            "Failed to load history row: Database not initialized");
}

TEST_F(FolderCommands, PickFolderAnswersTheChoiceNullOrTheCancelledText) {
  // The three queued answers are used in order: a chosen folder, a dismissed dialog, and a dialog
  // dropped without answering.
  h.shell.queue_dialog_answer(std::vector<std::string>{"/home/studio/Photos"});
  h.shell.queue_dialog_answer(std::nullopt);
  h.shell.queue_dialog_drop();

  EXPECT_EQ(h.ok_value(h.call("pick_folder")), "/home/studio/Photos");
  // Dismissing the dialog is not an error: the command answers null.
  EXPECT_TRUE(h.ok_value(h.call("pick_folder")).is_null());
  // Only a dropped dialog gives the cancelled text.
  EXPECT_EQ(h.error_text(h.call("pick_folder")), "Folder picker dialog was cancelled");

  auto dialogs = h.shell.dialogs_opened();
  ASSERT_EQ(dialogs.size(), 3u);
  // The dialog asks for one directory, with no title and no starting path.
  EXPECT_TRUE(dialogs[0].directory);
  EXPECT_FALSE(dialogs[0].multiple);
  EXPECT_EQ(dialogs[0].title, "");
  EXPECT_FALSE(dialogs[0].default_path);
  EXPECT_EQ(h.shell.last_ui_thread(), std::this_thread::get_id());
}

}  // namespace
}  // namespace arv
