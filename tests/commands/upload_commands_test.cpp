/*
 * Tests the watch-folder and scan upload commands, and the hand-over helpers they share. The
 * fixture builds paths under a temporary root and stops any watch after each test. offered()
 * collects the accepted paths from every watch-folder-files event so far. start_fast starts a
 * watch with a short polling period by running the command coroutine on the harness runtime. The
 * tests cover error codes, how the watched path is reported, scan leases, relative scan paths, and
 * new files settling. They also cover replacing and stopping a watch, files handed to an upload
 * and handed back, and refusal while an update installs.
 */
#include "commands/upload.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_update/gate.h"
#include "fixtures/command_harness.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "upload/scan.h"
#include "upload/watch_registry.h"

namespace arv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UploadCommands : public ::testing::Test {
 protected:
  // The watch is process-wide state, so it is stopped here to keep it from reaching the next test.
  void TearDown() override { ASSERT_TRUE(upload::clear_watch_folder()); }

  std::string at(const std::string& relative) const { return (root.path() / relative).string(); }

  // The watch events so far, as lists of accepted paths.
  std::vector<std::vector<std::string>> offered() {
    // One inner list per watch-folder-files event, in event order. Other events are skipped.
    std::vector<std::vector<std::string>> batches;
    for (const auto& event : h.shell.events()) {
      if (event.name != "watch-folder-files") continue;
      std::vector<std::string> paths;
      for (const auto& file : event.payload["accepted"]) paths.push_back(file["path"]);
      batches.push_back(paths);
    }
    return batches;
  }

  // Calls start_watch_folder directly with a polling period, which the dispatcher call does not
  // take. The 5 ms default lets files settle within a few milliseconds.
  Status start_fast(const std::string& folder, std::chrono::steady_clock::duration period = 5ms) {
    return test::run_on(h.runtime, commands::start_watch_folder(h.app, folder, period));
  }

  test::CommandHarness h;
  test::TempDir root;
};

TEST_F(UploadCommands, AnswersTheirCodes) {
  fs::create_directories(root / "watch");
  fs::create_directory_symlink(root / "watch", root / "named");
  std::ofstream(root / "file.jpg") << "x";
  fs::create_directories(root / "locked");
  fs::permissions(root / "locked", fs::perms::none);
  // The superuser can read a folder with no permissions, so the unreadable case is added only for
  // other users.
  const bool can_lock_out = ::geteuid() != 0;  // permissions do not stop the superuser

  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;  // empty: succeeds
  };
  // Cases run in order and share the watch. Trailing slashes and a symlink to a folder are
  // accepted, while "." is refused as not found. Stopping twice succeeds both times, so stopping
  // with no watch running is not an error.
  std::vector<Case> cases = {
      {"start_watch_folder", {{"path", at("missing")}}, "WATCH_FOLDER_NOT_FOUND"},
      {"start_watch_folder", {{"path", at("file.jpg")}}, "WATCH_FOLDER_NOT_FOUND"},
      {"start_watch_folder", {{"path", at("watch") + "/"}}, ""},
      // A link to a folder names that folder; a relative path names no folder of the user's.
      {"start_watch_folder", {{"path", at("named")}}, ""},
      {"start_watch_folder", {{"path", "."}}, "WATCH_FOLDER_NOT_FOUND"},
      {"stop_watch_folder", nlohmann::json::object(), ""},
      {"stop_watch_folder", nlohmann::json::object(), ""},
  };
  if (can_lock_out)
    cases.push_back({"start_watch_folder", {{"path", at("locked")}}, "WATCH_FOLDER_UNREADABLE"});
  for (const auto& c : cases) {
    auto result = h.call(c.command, c.args);
    if (c.error.empty())
      EXPECT_TRUE(h.ok_value(result).is_null()) << c.command;
    else
      EXPECT_EQ(h.error_text(result), c.error) << c.command << " " << c.args.dump();
  }
  // Restores permissions so the temporary folder can be removed.
  fs::permissions(root / "locked", fs::perms::owner_all);
}

TEST_F(UploadCommands, WatchFolderPathAndActivityFollowStartAndStop) {
  fs::create_directories(root / "watch");
  EXPECT_TRUE(h.ok_value(h.call("watch_folder_path")).is_null());
  const std::string given = at("watch") + "//";
  EXPECT_TRUE(h.ok_value(h.call("start_watch_folder", {{"path", given}})).is_null());
  // The path is reported exactly as given, doubled slash included.
  EXPECT_EQ(h.ok_value(h.call("watch_folder_path")), given);
  EXPECT_TRUE(upload::is_watch_folder_active());
  // A refused start leaves the running watch in place.
  EXPECT_EQ(h.error_text(h.call("start_watch_folder", {{"path", at("missing")}})),
            "WATCH_FOLDER_NOT_FOUND");
  EXPECT_EQ(h.ok_value(h.call("watch_folder_path")), given);
  EXPECT_TRUE(h.ok_value(h.call("stop_watch_folder")).is_null());
  EXPECT_TRUE(h.ok_value(h.call("watch_folder_path")).is_null());
  EXPECT_FALSE(upload::is_watch_folder_active());
}

TEST_F(UploadCommands, ScanCarriesALeaseOnlyWhenItAcceptsAFile) {
  std::ofstream(root / "a.jpg") << "12345";
  std::ofstream(root / "notes.txt") << "x";
  // A scan that accepts no file carries no holdSeq.
  auto none = h.ok_value(h.call("scan_upload_paths", {{"paths", {at("notes.txt")}}}));
  EXPECT_FALSE(none.contains("holdSeq"));
  EXPECT_EQ(none["unsupported"].size(), 1u);
  auto first = h.ok_value(h.call("scan_upload_paths", {{"paths", {at("a.jpg")}}}));
  auto second = h.ok_value(h.call("scan_upload_paths", {{"paths", {at("a.jpg")}}}));
  ASSERT_TRUE(first.contains("holdSeq"));
  // Each scan that accepts a file gets a new, larger holdSeq.
  EXPECT_GT(second["holdSeq"].get<std::uint64_t>(), first["holdSeq"].get<std::uint64_t>());
}

TEST_F(UploadCommands, ScanRefusesRelativePathsWithTheirReason) {
  // Relative paths are listed as unreadable with the reason PATH_NOT_ABSOLUTE, and every other
  // list stays empty.
  auto result = h.ok_value(h.call("scan_upload_paths", {{"paths", {".", "photos"}}}));
  EXPECT_EQ(result.dump(), nlohmann::ordered_json::parse(R"({"accepted":[],"raw":[],"tooLarge":[],
      "unsupported":[],"unreadable":[".","photos"],"unreadableReasons":[
      {"path":".","reason":"PATH_NOT_ABSOLUTE"},{"path":"photos","reason":"PATH_NOT_ABSOLUTE"}]})")
                               .dump());
}

TEST_F(UploadCommands, AHandOverFindsTheWatchFolderHoweverItWasSpelled) {
  fs::create_directories(root / "watch");
  std::ofstream(root / "watch" / "a.jpg") << "12345";
  // The one-hour period keeps the watch from polling during the test. The watch is spelled with
  // "/./" and the scanned file with "//", yet the hand-over still yields one mark.
  ASSERT_TRUE(start_fast(at("watch") + "/./", std::chrono::hours(1)));
  auto scanned = upload::classify_paths({at("watch") + "//a.jpg"});
  ASSERT_EQ(scanned.accepted.size(), 1u);
  auto hand_over = upload::mark_watch_files_taken(scanned.accepted);
  EXPECT_EQ(hand_over.marks.size(), 1u);
  EXPECT_EQ(h.ok_value(h.call("watch_folder_path")), at("watch") + "/./");  // as the page gave it
}

// Polls until `done` or a generous limit; the watch's period is milliseconds.
template <class F>
bool eventually(F done) {
  // 400 polls of 5 ms give about two seconds before the final check.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST_F(UploadCommands, WatchOffersASettledFileOnceAndNeverTheOldOnes) {
  fs::create_directories(root / "watch");
  std::ofstream(root / "watch" / "old.jpg") << "old";
  // old.jpg exists before the start and is never offered. empty.jpg has zero bytes and is not
  // offered either. Only new.jpg is offered, in a single batch.
  ASSERT_TRUE(start_fast(at("watch")));
  std::ofstream(root / "watch" / "new.jpg") << "12345";
  std::ofstream(root / "watch" / "empty.jpg");
  ASSERT_TRUE(eventually([&] { return !offered().empty(); }));
  // After the first offer, many more 5 ms polls run with nothing new offered.
  std::this_thread::sleep_for(60ms);  // many more ticks: nothing more is offered
  EXPECT_THAT(offered(), ::testing::ElementsAre(::testing::ElementsAre(at("watch") + "/new.jpg")));
  auto events = h.shell.events();
  // The watch event carries a holdSeq, like an accepting scan.
  EXPECT_TRUE(events.front().payload.contains("holdSeq"));
}

TEST_F(UploadCommands, AStoppedOrReplacedWatchOffersNothingMore) {
  fs::create_directories(root / "one");
  fs::create_directories(root / "two");
  ASSERT_TRUE(start_fast(at("one")));
  ASSERT_TRUE(start_fast(at("two")));  // replaces the first: its task ends
  std::ofstream(root / "one" / "a.jpg") << "12345";
  std::ofstream(root / "two" / "b.jpg") << "12345";
  ASSERT_TRUE(eventually([&] { return !offered().empty(); }));
  std::this_thread::sleep_for(60ms);
  EXPECT_THAT(offered(), ::testing::ElementsAre(::testing::ElementsAre(at("two") + "/b.jpg")));

  // After the stop, c.jpg is never offered, so there is still one batch.
  EXPECT_TRUE(h.ok_value(h.call("stop_watch_folder")).is_null());
  std::ofstream(root / "two" / "c.jpg") << "12345";
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(offered().size(), 1u);
}

TEST_F(UploadCommands, FilesHandedToAnUploadAreNotOffered) {
  fs::create_directories(root / "watch/sub");
  // Slow enough that the hand-over comes before a file can settle (two listings).
  ASSERT_TRUE(start_fast(at("watch"), 200ms));
  std::ofstream(root / "watch" / "a.jpg") << "12345";
  std::ofstream(root / "watch" / "b.jpg") << "12345";
  auto listing = upload::list_watch_folder(at("watch"));
  ASSERT_TRUE(listing);
  // The marked list holds one file that is absent from the listing, plus a.jpg with the size and
  // modified time from the listing, so the mark matches a.jpg as the watch sees it.
  std::vector<upload::ScannedFile> accepted{{at("watch") + "/sub/x.jpg", "x.jpg", 1, {}}};
  for (const auto& entry : *listing)
    if (entry.path.ends_with("/a.jpg"))
      accepted.push_back({entry.path, "a.jpg", entry.stamp.size_bytes, entry.stamp.modified});
  upload::mark_watch_files_taken(accepted);
  ASSERT_TRUE(eventually([&] { return !offered().empty(); }));
  // 500 ms spans more than two 200 ms periods, so a.jpg would have settled and been offered had it
  // not been taken.
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(offered(), ::testing::ElementsAre(::testing::ElementsAre(at("watch") + "/b.jpg")));
}

TEST_F(UploadCommands, AHandOverThatDidNotHappenIsOfferedAgain) {
  fs::create_directories(root / "watch");
  ASSERT_TRUE(start_fast(at("watch"), 200ms));
  std::ofstream(root / "watch" / "a.jpg") << "12345";
  auto listing = upload::list_watch_folder(at("watch"));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  const auto& entry = listing->front();
  auto hand_over = upload::mark_watch_files_taken(
      {{entry.path, "a.jpg", entry.stamp.size_bytes, entry.stamp.modified}});
  ASSERT_EQ(hand_over.marks.size(), 1u);
  // Undoing the hand-over clears the mark, so a.jpg is offered once it settles.
  upload::undo_watch_hand_over(hand_over);
  ASSERT_TRUE(eventually([&] { return !offered().empty(); }));
  EXPECT_THAT(offered(), ::testing::ElementsAre(::testing::ElementsAre(at("watch") + "/a.jpg")));
}

TEST_F(UploadCommands, AreRefusedWhileAnUpdateInstalls) {
  fs::create_directories(root / "watch");
  // Earlier scans of this process took activity leases, which hold an install back: release them.
  std::vector<std::uint64_t> leases;
  // Taking one more lease gives the latest id. Every id from 1 up to it is released in one call,
  // which also sets the hold to false.
  for (std::uint64_t id = 1, last = app_update::take_activity_lease(); id <= last; ++id)
    leases.push_back(id);
  ASSERT_TRUE(app_update::set_app_update_hold(false, leases));
  // Entering the install gate needs no hold and no open leases. From here, scan and start answer
  // UPDATE_INSTALLING and no watch starts.
  ASSERT_TRUE(app_update::try_enter_installing());
  EXPECT_EQ(h.error_text(h.call("scan_upload_paths", {{"paths", {at("watch")}}})),
            "UPDATE_INSTALLING");
  EXPECT_EQ(h.error_text(h.call("start_watch_folder", {{"path", at("watch")}})),
            "UPDATE_INSTALLING");
  EXPECT_FALSE(upload::is_watch_folder_active());
  // Stopping and reading need no guard.
  EXPECT_TRUE(h.ok_value(h.call("stop_watch_folder")).is_null());
  EXPECT_TRUE(h.ok_value(h.call("watch_folder_path")).is_null());
  // Clears the gate so later tests are not blocked.
  app_update::clear_install_gate();
  EXPECT_FALSE(app_update::is_update_blocked());
}

}  // namespace
}  // namespace arv
