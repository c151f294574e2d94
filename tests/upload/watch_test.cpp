/*
 * Tests the watch folder's memory and its listing. diff_watch_listing compares each listing with
 * WatchSeen, where known holds files offered or present at the start, pending holds files still
 * settling, and taken maps handed-over files to the generation of their hand-over. A new file is
 * offered, in path order, after two equal non-zero listings, and only once. mark_files_taken bumps
 * the generation, and a pass begun at an older generation g leaves those files alone.
 * drop_taken_accepted, return_to_pending and undo_files_taken use the same generation, and
 * list_watch_folder lists only plain image files at the folder's top level.
 */
#include "upload/watch.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace arv::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Equal arguments give equal stamps, which is what settling compares: whole seconds since the
// epoch plus the size.
FileStamp stamp(std::uint64_t size, int second) {
  return {size, std::chrono::system_clock::time_point(std::chrono::seconds(second))};
}

TEST(WatchMemory, OffersAFileOnlyAfterTwoEqualNonZeroListingsAndOnlyOnce) {
  WatchSeen seen;
  seen.known["/w/old.jpg"] = stamp(10, 1);

  // Growing, then settled; the empty file never settles; the old file is never offered.
  const std::vector<WatchEntry> growing = {
      {"/w/b.jpg", stamp(5, 2)}, {"/w/old.jpg", stamp(10, 1)}, {"/w/empty.png", stamp(0, 2)}};
  const std::vector<WatchEntry> steady = {{"/w/b.jpg", stamp(9, 3)},
                                          {"/w/old.jpg", stamp(10, 1)},
                                          {"/w/empty.png", stamp(0, 2)},
                                          {"/w/a.jpg", stamp(4, 3)}};
  // The first sight of b.jpg and empty.png puts them in pending, and old.jpg matches its known
  // stamp.
  EXPECT_THAT(diff_watch_listing(seen, growing, 0), IsEmpty());
  // b.jpg grew from 5 to 9, so its wait starts again, and a.jpg is seen for the first time.
  EXPECT_THAT(diff_watch_listing(seen, steady, 0), IsEmpty());
  // The second equal listing settles both, and they move to known, sorted by path although the
  // listing had b before a.
  EXPECT_THAT(diff_watch_listing(seen, steady, 0),
              ElementsAre("/w/a.jpg", "/w/b.jpg"));  // in path order
  // Both are now known with unchanged stamps, so they are not offered again.
  EXPECT_THAT(diff_watch_listing(seen, steady, 0), IsEmpty());
  EXPECT_TRUE(seen.known.contains("/w/a.jpg"));
  // A size of 0 keeps empty.png pending however often it repeats.
  EXPECT_TRUE(seen.pending.contains("/w/empty.png"));

  // A known file that changes is forgotten and offered again once it settles.
  EXPECT_THAT(diff_watch_listing(seen, {{"/w/old.jpg", stamp(11, 5)}}, 0), IsEmpty());
  // b.jpg is dropped from known too, and empty.png vanished, so the one pending entry is old.jpg,
  // moved out of known by its new stamp.
  EXPECT_FALSE(seen.known.contains("/w/a.jpg"));  // vanished: forgotten
  EXPECT_THAT(seen.pending, ::testing::SizeIs(1));
  EXPECT_THAT(diff_watch_listing(seen, {{"/w/old.jpg", stamp(11, 5)}}, 0),
              ElementsAre("/w/old.jpg"));
}

TEST(WatchMemory, HandOversDuringAPassAreLeftAloneByIt) {
  WatchSeen seen;
  diff_watch_listing(seen, {{"/w/a.jpg", stamp(4, 1)}, {"/w/b.jpg", stamp(4, 1)}}, 0);
  // A pass that starts now reads generation 0, and the mark below raises it to 1.
  const std::uint64_t g = seen.generation;  // a pass begins
  // a.jpg leaves pending for taken at 1, and c.jpg, never listed, is entered as known.
  mark_files_taken(seen, {{"/w/a.jpg", stamp(4, 1)}, {"/w/c.jpg", stamp(7, 1)}});
  EXPECT_EQ(seen.generation, 1u);
  EXPECT_FALSE(seen.pending.contains("/w/a.jpg"));
  EXPECT_EQ(seen.taken.at("/w/a.jpg"), 1u);

  // The pass's listing predates c.jpg: c stays known; a is not offered; b settles.
  EXPECT_THAT(diff_watch_listing(seen, {{"/w/a.jpg", stamp(4, 1)}, {"/w/b.jpg", stamp(4, 1)}}, g),
              ElementsAre("/w/b.jpg"));
  EXPECT_TRUE(seen.known.contains("/w/c.jpg"));

  ScanResult result;
  result.accepted = {{"/w/a.jpg", "a.jpg", 4, {}}, {"/w/b.jpg", "b.jpg", 4, {}}};
  // Accepted files taken after g are removed, so a pass does not hand a.jpg over a second time.
  drop_taken_accepted(result, seen, g);
  ASSERT_EQ(result.accepted.size(), 1u);
  EXPECT_EQ(result.accepted[0].path, "/w/b.jpg");

  // b.jpg goes back from known to pending, and a.jpg, taken at 1 > g, is not touched.
  return_to_pending(seen, {"/w/a.jpg", "/w/b.jpg"}, g);
  EXPECT_TRUE(seen.known.contains("/w/a.jpg"));  // taken after g: untouched
  EXPECT_TRUE(seen.pending.contains("/w/b.jpg"));
  EXPECT_FALSE(seen.known.contains("/w/b.jpg"));

  // A later pass reads the new generation: a stays known until it changes.
  EXPECT_THAT(diff_watch_listing(seen, {{"/w/a.jpg", stamp(4, 1)}}, seen.generation), IsEmpty());
  EXPECT_THAT(diff_watch_listing(seen, {{"/w/a.jpg", stamp(5, 2)}}, seen.generation), IsEmpty());
  EXPECT_THAT(diff_watch_listing(seen, {{"/w/a.jpg", stamp(5, 2)}}, seen.generation),
              ElementsAre("/w/a.jpg"));
}

TEST(WatchMemory, UnlistedReportedPathsAreThoseInNoList) {
  ScanResult result;
  result.accepted = {{"/w/a.jpg", "a.jpg", 1, {}}};
  result.too_large = {"/w/big.jpg"};
  result.unreadable = {"/w/bad.png"};
  // Paths in no list of the result come back in input order.
  EXPECT_THAT(
      unlisted_reported_paths(
          {"/w/gone.jpg", "/w/a.jpg", "/w/big.jpg", "/w/bad.png", "/w/also-gone.tif"}, result),
      ElementsAre("/w/gone.jpg", "/w/also-gone.tif"));
}

TEST(WatchListing, ListsOnlyTheFolderImagesWithTheirStamps) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  // Only a.jpg qualifies: the text and raw files are not taken, the hidden file is skipped,
  // sub.jpg is a folder, and link.jpg is a symlink.
  std::ofstream(dir / "a.jpg") << "12345";
  std::ofstream(dir / "notes.txt") << "x";
  std::ofstream(dir / "raw.cr2") << "x";
  std::ofstream(dir / ".hidden.jpg") << "x";
  fs::create_directory(dir / "sub.jpg");
  std::ofstream(dir / "sub.jpg" / "inner.jpg") << "x";
  fs::create_symlink(dir / "a.jpg", dir / "link.jpg");

  const std::string folder = dir.path().string();
  auto listing = list_watch_folder(folder);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].path, folder + "/a.jpg");
  EXPECT_EQ((*listing)[0].stamp.size_bytes, 5u);
  EXPECT_TRUE((*listing)[0].stamp.modified);

  // A snapshot puts files present at the start straight into known, so they are never offered.
  auto first = snapshot_watch_folder(folder);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->known.contains(folder + "/a.jpg"));
  EXPECT_THAT(first->pending, IsEmpty());

  // A folder that does not exist is an error for both calls, not an empty listing.
  EXPECT_FALSE(list_watch_folder(folder + "/missing"));
  EXPECT_FALSE(snapshot_watch_folder(folder + "/missing"));
}

TEST(WatchMemory, AnUndoneHandOverGivesEachFileBackTheStateItHad) {
  WatchSeen seen;
  seen.known["/w/old.jpg"] = stamp(2, 1);  // present when the watch started
  diff_watch_listing(seen, {{"/w/old.jpg", stamp(2, 1)}, {"/w/a.jpg", stamp(4, 1)}}, 0);
  diff_watch_listing(seen, {{"/w/old.jpg", stamp(2, 1)}, {"/w/a.jpg", stamp(4, 1)}}, 0);
  ASSERT_TRUE(seen.known.contains("/w/a.jpg"));  // a settled and was offered
  diff_watch_listing(
      seen, {{"/w/old.jpg", stamp(2, 1)}, {"/w/a.jpg", stamp(4, 1)}, {"/w/p.jpg", stamp(6, 1)}},
      0);                                               // p is still settling
  mark_files_taken(seen, {{"/w/t.jpg", stamp(3, 1)}});  // an earlier upload took t
  const WatchSeen before = seen;

  // The failed start took all five, n never listed, and with the stamps of its own scan.
  auto marks = mark_files_taken(seen, {{"/w/old.jpg", stamp(2, 1)},
                                       {"/w/a.jpg", stamp(4, 1)},
                                       {"/w/p.jpg", stamp(6, 2)},
                                       {"/w/t.jpg", stamp(3, 1)},
                                       {"/w/n.jpg", stamp(8, 2)}});
  // The marks remember each file's prior state, so old.jpg and a.jpg return to known, p.jpg to
  // pending with its older stamp, t.jpg to its earlier generation, and n.jpg is forgotten.
  undo_files_taken(seen, marks, seen.generation);
  EXPECT_EQ(seen.known, before.known);
  EXPECT_EQ(seen.pending, before.pending);
  EXPECT_EQ(seen.taken, before.taken);

  // So the next passes offer only what had not been offered yet, once it settles.
  const std::vector<WatchEntry> steady = {{"/w/old.jpg", stamp(2, 1)},
                                          {"/w/a.jpg", stamp(4, 1)},
                                          {"/w/p.jpg", stamp(6, 1)},
                                          {"/w/t.jpg", stamp(3, 1)},
                                          {"/w/n.jpg", stamp(8, 2)}};
  // p.jpg's restored stamp (6, 1) matches, so it settles at once, while n.jpg is first seen here
  // and settles on the next pass.
  EXPECT_THAT(diff_watch_listing(seen, steady, seen.generation), ElementsAre("/w/p.jpg"));
  EXPECT_THAT(diff_watch_listing(seen, steady, seen.generation), ElementsAre("/w/n.jpg"));
  EXPECT_THAT(diff_watch_listing(seen, steady, seen.generation), IsEmpty());

  // A file taken again by a later hand-over is left to that one.
  auto first = mark_files_taken(seen, {{"/w/b.jpg", stamp(3, 1)}});
  const std::uint64_t g1 = seen.generation;
  // The second mark raises the generation past g1, and undoing `first` at g1 leaves b.jpg to that
  // mark.
  mark_files_taken(seen, {{"/w/b.jpg", stamp(3, 1)}});
  undo_files_taken(seen, first, g1);
  EXPECT_EQ(seen.taken.at("/w/b.jpg"), seen.generation);
  EXPECT_TRUE(seen.known.contains("/w/b.jpg"));
  EXPECT_FALSE(seen.pending.contains("/w/b.jpg"));
}

TEST(WatchListing, AFolderNamedThroughALinkIsListedButLinksInsideItAreNot) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directory(dir / "real");
  std::ofstream(dir / "real" / "a.jpg") << "12345";
  std::ofstream(dir / "elsewhere.jpg") << "12345";
  fs::create_symlink(dir / "elsewhere.jpg", dir / "real" / "link.jpg");
  fs::create_directory_symlink(dir / "real", dir / "named");

  // The folder is named through a directory symlink, which is followed, while the symlink inside
  // it is skipped.
  const std::string folder = (dir / "named").string();
  auto listing = list_watch_folder(folder);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  // The listed path keeps the folder as it was named, not its target.
  EXPECT_EQ((*listing)[0].path, folder + "/a.jpg");
  ASSERT_TRUE(snapshot_watch_folder(folder));
}

TEST(WatchListing, ANameThatIsNotUtf8IsReportedAsUnreadableNotHidden) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  // This file's name bytes are not valid UTF-8.
  std::ofstream(folder + "/\xfe\xfe.jpg") << "12345";
  auto listing = list_watch_folder(folder);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  const std::string path = (*listing)[0].path;
  // The listing keeps the raw bytes of the name in the path.
  EXPECT_EQ(path, folder + "/\xfe\xfe.jpg");

  // Once settled, its classification reports it, and the pass does not take it back to pending.
  ScanResult result = classify_paths({path});
  const std::string shown = folder + "/\xef\xbf\xbd\xef\xbf\xbd.jpg";
  // The reported path differs from the raw one that was classified.
  EXPECT_THAT(result.unreadable, ElementsAre(shown));
  EXPECT_THAT(result.accepted, IsEmpty());
  // The raw path still matches the result, so it is not counted as unlisted.
  EXPECT_THAT(unlisted_reported_paths({path}, result), IsEmpty());
}

}  // namespace
}  // namespace arv::upload
