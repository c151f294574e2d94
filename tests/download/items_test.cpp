/*
 * Tests how a batch download names its destinations and builds its items. resolve_destination maps
 * a server relative_path to a path under the batch folder, keeping its folders or, in flat mode,
 * only its file name. It refuses traversal, rooted, drive and device paths as well as names
 * Windows cannot hold. A shared TakenDestinations keeps results unique without regard to letter
 * case, and can optionally also avoid names already on disk. build_download_items and
 * accept_download_items turn a batch detail into items and count and log each refusal.
 */
#include "download/items.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace arv::download {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This batch folder is used where the disk check is off; the tests never create it.
const fs::path kBatch = "/downloads/B-1";

// One refusal case: the input path, and the full text or the expected start of the error.
struct Refusal {
  std::string relative_path;
  std::string text;  // the whole refusal, or its beginning for Windows name rules
};

TEST(DestinationNaming, HostileRelativePathsAreRefusedInBothModes) {
  const std::string malicious = "Rejected malicious relative_path: ";
  const std::string windows = "Rejected invalid Windows name: ";
  const std::string empty = "Invalid relative path: empty or trailing separator";
  // The cases fall into three groups. The first covers traversal, rooted, drive and UNC-style
  // paths. The second covers Windows name rules: reserved device names judged by the part before
  // the first dot even with a space before it, trailing dots or spaces, control characters
  // including NUL, and the characters : * ? | " < >. The third covers paths that are empty or end
  // in a separator. The reserved-name message quotes the name in the case it was given.
  const std::vector<Refusal> cases = {
      {"../x", malicious + "../x"},
      {"..\\x", malicious + "..\\x"},
      {"a/../x.jpg", malicious + "a/../x.jpg"},
      {"a\\b\\..\\..\\..\\x.jpg", malicious + "a\\b\\..\\..\\..\\x.jpg"},
      {"C:\\x", malicious + "C:\\x"},
      {"C:x.jpg", malicious + "C:x.jpg"},
      {"c:/x.jpg", malicious + "c:/x.jpg"},
      {"\\\\server\\share\\x", malicious + "\\\\server\\share\\x"},
      {"//server/share/x", malicious + "//server/share/x"},
      {"\\\\?\\C:\\x.jpg", malicious + "\\\\?\\C:\\x.jpg"},
      {"\\\\.\\COM1", malicious + "\\\\.\\COM1"},
      {"/etc/x.jpg", malicious + "/etc/x.jpg"},
      {"\\x.jpg", malicious + "\\x.jpg"},
      {"CON.jpg", windows + "CON.jpg (reserved device name `CON`)"},
      {"con", windows + "con (reserved device name `con`)"},
      {"Nul.tar.gz", windows + "Nul.tar.gz (reserved device name `Nul`)"},
      {"COM1.jpg", windows + "COM1.jpg"},
      {"lpt9", windows + "lpt9"},
      {"COM0.jpg", windows + "COM0.jpg"},
      {"CON .jpg", windows + "CON .jpg (reserved device name `CON`)"},
      {"COM\xC2\xB9.jpg", windows + "COM\xC2\xB9.jpg"},
      {"conout$.txt", windows + "conout$.txt"},
      {"a.jpg.", windows + "a.jpg. (trailing dot or space)"},
      {"a.jpg ", windows + "a.jpg  (trailing dot or space)"},
      {"x/...", windows + "x/... (trailing dot or space)"},
      {std::string("a\x01"
                   "b.jpg"),
       windows + "a\x01"
                 "b.jpg (control character 0x01)"},
      {std::string("a\0b.jpg", 7), windows + std::string("a\0b.jpg", 7)},
      {"a\tb.jpg", windows + "a\tb.jpg (control character 0x09)"},
      {"photo.jpg:hidden", windows + "photo.jpg:hidden (character `:` not allowed)"},
      {"a*b.jpg", windows + "a*b.jpg"},
      {"a?b.jpg", windows + "a?b.jpg"},
      {"a|b.jpg", windows + "a|b.jpg"},
      {"a\"b.jpg", windows + "a\"b.jpg"},
      {"a<b>.jpg", windows + "a<b>.jpg"},
      {"", empty},
      {"a/", empty},
      {"a\\", empty},
  };
  // Every case is refused in flat mode too, so dropping the folders never lets a bad part such as
  // .. or a rooted prefix through.
  for (bool flat : {false, true}) {
    for (const auto& c : cases) {
      TakenDestinations taken;
      auto result = resolve_destination(kBatch, c.relative_path, flat, taken, false);
      // The message runs only when the assertion fails, which means a path was accepted, so
      // *result is valid there.
      ASSERT_FALSE(result) << c.relative_path << " flat=" << flat << " gave " << *result;
      EXPECT_THAT(result.error(), StartsWith(c.text)) << "flat=" << flat;
    }
  }
}

TEST(DestinationNaming, FolderComponentsFollowWindowsRulesOnlyWhereTheyReachTheDisk) {
  // Folder mode creates every folder, so each must be a valid name; flat mode drops the folders.
  TakenDestinations taken;
  auto folder = resolve_destination(kBatch, "AUX/x.jpg", false, taken, false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(),
            "Rejected invalid Windows name: AUX/x.jpg (reserved device name `AUX`)");
  auto dotted = resolve_destination(kBatch, "dir./x.jpg", false, taken, false);
  ASSERT_FALSE(dotted);
  EXPECT_THAT(dotted.error(), HasSubstr("trailing dot or space"));

  // Flat mode keeps only x.jpg, so the reserved folder AUX never reaches the disk and the path is
  // accepted.
  auto flat = resolve_destination(kBatch, "AUX/x.jpg", true, taken, false);
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(*flat, kBatch / "x.jpg");
}

TEST(DestinationNaming, OrdinaryNamesAreAccepted) {
  struct Case {
    std::string relative_path;
    fs::path folder_mode;
    fs::path flat_mode;
  };
  // Both separators split folders, and "." or empty parts vanish. Names that only begin like a
  // reserved name (COM10, CONSOLE, con_1) are valid, and a leading space or dot is allowed where a
  // trailing one is not.
  const std::vector<Case> cases = {
      {"orders/1042/IMG_1.jpg", kBatch / "orders" / "1042" / "IMG_1.jpg", kBatch / "IMG_1.jpg"},
      {"orders\\1042\\IMG_2.jpg", kBatch / "orders" / "1042" / "IMG_2.jpg", kBatch / "IMG_2.jpg"},
      {"./a.jpg", kBatch / "a.jpg", kBatch / "a.jpg"},
      {"a//b.jpg", kBatch / "a" / "b.jpg", kBatch / "b.jpg"},
      {"a/./b.jpg", kBatch / "a" / "b.jpg", kBatch / "b.jpg"},
      {"COM10.jpg", kBatch / "COM10.jpg", kBatch / "COM10.jpg"},
      {"CONSOLE.jpg", kBatch / "CONSOLE.jpg", kBatch / "CONSOLE.jpg"},
      {"con_1.jpg", kBatch / "con_1.jpg", kBatch / "con_1.jpg"},
      {" lead.jpg", kBatch / " lead.jpg", kBatch / " lead.jpg"},
      {".hidden", kBatch / ".hidden", kBatch / ".hidden"},
      {"Élodie été.jpg", kBatch / "Élodie été.jpg", kBatch / "Élodie été.jpg"},
  };
  for (const auto& c : cases) {
    TakenDestinations folder_taken, flat_taken;
    auto folder = resolve_destination(kBatch, c.relative_path, false, folder_taken, false);
    ASSERT_TRUE(folder) << c.relative_path << ": " << folder.error();
    EXPECT_EQ(*folder, c.folder_mode);
    auto flat = resolve_destination(kBatch, c.relative_path, true, flat_taken, false);
    ASSERT_TRUE(flat) << c.relative_path << ": " << flat.error();
    EXPECT_EQ(*flat, c.flat_mode);
  }
}

TEST(DestinationNaming, FlatModeNeedsAFileName) {
  TakenDestinations taken;
  // In flat mode, "." leaves no file name to keep.
  auto dot = resolve_destination(kBatch, ".", true, taken, false);
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error(), "Empty basename");
  // Folder mode never gives that text: "." names the batch folder itself, which stays unique.
  auto folder = resolve_destination(kBatch, ".", false, taken, false);
  ASSERT_TRUE(folder) << folder.error();
}

// Resolves the paths in order through one shared TakenDestinations, so each path sees the ones
// before it. A refused path records a test failure and leaves an empty path in its slot.
std::vector<fs::path> resolve_all(const std::vector<std::string>& paths, bool flat, bool disk_check,
                                  const fs::path& folder = kBatch) {
  TakenDestinations taken;
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    auto r = resolve_destination(folder, p, flat, taken, disk_check);
    EXPECT_TRUE(r) << p << ": " << r.error();
    out.push_back(r ? *r : fs::path());
  }
  return out;
}

TEST(DestinationNaming, DestinationsAreUniqueWithoutRegardToLetterCase) {
  // Repeats get _2, _3 and so on before the extension. Each result keeps its own spelling of the
  // letters, because case is folded only for comparison.
  EXPECT_THAT(resolve_all({"x.jpg", "x.jpg", "x.jpg"}, false, false),
              ElementsAre(kBatch / "x.jpg", kBatch / "x_2.jpg", kBatch / "x_3.jpg"));
  EXPECT_THAT(resolve_all({"a.jpg", "A.JPG", "a.JPG"}, false, false),
              ElementsAre(kBatch / "a.jpg", kBatch / "A_2.JPG", kBatch / "a_3.JPG"));
  EXPECT_THAT(
      resolve_all({"a/b.jpg", "a\\b.jpg", "./a/b.jpg"}, false, false),
      ElementsAre(kBatch / "a" / "b.jpg", kBatch / "a" / "b_2.jpg", kBatch / "a" / "b_3.jpg"));
  // Folders that differ only in case are one folder on Windows.
  EXPECT_THAT(resolve_all({"Orders/x.jpg", "orders/X.jpg"}, false, false),
              ElementsAre(kBatch / "Orders" / "x.jpg", kBatch / "orders" / "X_2.jpg"));
  // Letters beyond ASCII fold too.
  EXPECT_THAT(resolve_all({"Élodie.jpg", "élodie.jpg", "ÉLODIE.JPG"}, false, false),
              ElementsAre(kBatch / "Élodie.jpg", kBatch / "élodie_2.jpg", kBatch / "ÉLODIE_3.JPG"));
  // Flat mode drops the folders a and b, so x.jpg and X.jpg clash.
  EXPECT_THAT(resolve_all({"a/x.jpg", "b/X.jpg"}, true, false),
              ElementsAre(kBatch / "x.jpg", kBatch / "X_2.jpg"));
  // A suffixed name already taken by an earlier item moves on to the next number.
  EXPECT_THAT(resolve_all({"x_2.jpg", "x.jpg", "X.jpg"}, false, false),
              ElementsAre(kBatch / "x_2.jpg", kBatch / "x.jpg", kBatch / "X_3.jpg"));
}

// Writes a small file so that the disk check finds the name taken.
void touch(const fs::path& path) {
  std::ofstream(path) << "old";
}

TEST(DestinationNaming, FlatModeNeverPicksANameAlreadyOnDisk) {
  test::TempDir dir;
  touch(dir / "x.jpg");
  touch(dir / "X_2.JPG");  // another case of x_2.jpg: the same file on Windows
  touch(dir / "Photo.PNG");
  // The disk check also ignores case. x.jpg exists and X_2.JPG matches x_2, so the first item gets
  // x_3.jpg, and photo.png meets Photo.PNG. The third item finds x_3.jpg already taken in
  // TakenDestinations and moves on to x_4.jpg.
  EXPECT_THAT(resolve_all({"a/x.jpg", "photo.png", "b/x.jpg"}, true, true, dir.path()),
              ElementsAre(dir / "x_3.jpg", dir / "photo_2.png", dir / "x_4.jpg"));
  // Folder mode replaces a file already at its destination (the run writes the batch again).
  EXPECT_THAT(resolve_all({"x.jpg"}, false, false, dir.path()), ElementsAre(dir / "x.jpg"));
}

TEST(DestinationNaming, SecondCandidatesKeepTheExtension) {
  // The suffix goes before the last dot. A name whose only dot is its first character keeps the
  // whole name as the stem, and a trailing dot leaves an empty extension after _2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.tar.gz", "archive.tar_2.gz"},
      {"README", "README_2"},
      {".hidden", ".hidden_2"},
      {"name.", "name_2."},
      {".hidden.jpg", ".hidden_2.jpg"},
  };
  for (const auto& [name, second] : cases) {
    TakenDestinations taken;
    // The first call only records the plain name; the second call returns the first suffixed
    // candidate.
    ASSERT_TRUE(unique_path(kBatch / name, taken, false));
    auto next = unique_path(kBatch / name, taken, false);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->filename().string(), second);
  }
  TakenDestinations taken;
  // A bare file name has no parent folder to hold candidates, so unique_path refuses it.
  auto no_parent = unique_path("x.jpg", taken, false);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "Path has no parent");
}

TEST(DestinationNaming, TheThousandthCollisionIsRefused) {
  TakenDestinations taken;
  fs::path last;
  // The 999 successes are the plain name followed by _2 through _999.
  for (int i = 1; i <= 999; ++i) {
    auto r = resolve_destination(kBatch, "x.jpg", false, taken, false);
    ASSERT_TRUE(r) << i << ": " << r.error();
    last = *r;
  }
  EXPECT_EQ(last, kBatch / "x_999.jpg");
  // X.JPG clashes with all 999 taken names and has no number left, so it is refused.
  auto refused = resolve_destination(kBatch, "X.JPG", false, taken, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many filename collisions (>999)");
}

// The url is derived from the filename, so an accepted item can be matched back to the file it
// came from.
BatchFile file(std::string name, std::string path, std::string line_type = "PRINT") {
  BatchFile f;
  f.filename = std::move(name);
  f.suggested_client_path = std::move(path);
  f.url = "https://store.example/" + f.filename;
  f.line_type = std::move(line_type);
  return f;
}

TEST(DownloadItems, ComeFromFilesOrElseFromDownloadUrls) {
  BatchDetail detail;
  detail.download_urls = {{"b.jpg", "https://store.example/b"},
                          {"a.jpg", "https://store.example/a"}};
  // With no files, each downloadUrls entry becomes an item whose filename also serves as its
  // relative_path, with no line_type.
  auto from_urls = build_download_items(detail);
  ASSERT_EQ(from_urls.size(), 2u);
  for (const auto& item : from_urls) {
    EXPECT_EQ(item.filename, item.relative_path);
    EXPECT_EQ(item.url, detail.download_urls.at(item.filename));
    EXPECT_FALSE(item.line_type);
  }

  // Filling files switches the source, so the same detail now yields the file's own path, url and
  // line_type.
  detail.files = {file("IMG_1.jpg", "orders/1/IMG_1.jpg", "COLLAGE")};
  auto from_files = build_download_items(detail);
  ASSERT_EQ(from_files.size(), 1u);  // never mixed with downloadUrls
  EXPECT_EQ(from_files[0].filename, "IMG_1.jpg");
  EXPECT_EQ(from_files[0].relative_path, "orders/1/IMG_1.jpg");
  EXPECT_EQ(from_files[0].url, "https://store.example/IMG_1.jpg");
  EXPECT_EQ(from_files[0].line_type, "COLLAGE");
}

TEST(DownloadItems, AcceptancePassCountsAndLogsEveryRefusal) {
  test::LogCapture logs;
  // Three refusals are expected: the exact UNCLASSIFIED line type, the traversal path and the
  // reserved name con. The lower-case and padded line types are kept, because the comparison is
  // exact.
  std::vector<BatchFile> files = {
      file("u.jpg", "u.jpg", "UNCLASSIFIED"),
      file("lower.jpg", "lower.jpg", "unclassified"),   // other case: not refused
      file("blank.jpg", "blank.jpg", " UNCLASSIFIED"),  // blank around it: not refused
      file("evil.jpg", "../evil.jpg"),
      file("dup.jpg", "d/dup.jpg"),
      file("DUP.jpg", "d/DUP.jpg"),
      file("con.jpg", "con.jpg"),
  };
  // Refusals are added to this counter, which is passed in, instead of being returned; the result
  // holds only accepted items, in input order.
  std::atomic<std::uint64_t> failed{0};
  auto accepted = accept_download_items(items_from_files(files), kBatch, false, failed);

  EXPECT_EQ(failed.load(), 3u);
  ASSERT_EQ(accepted.size(), 4u);
  EXPECT_EQ(accepted[0].filename, "lower.jpg");
  EXPECT_EQ(accepted[1].filename, "blank.jpg");
  // dup.jpg and DUP.jpg sit in the same folder d and clash without regard to case, so the later
  // item gets DUP_2.jpg and keeps its own url.
  EXPECT_EQ(accepted[2].destination, kBatch / "d" / "dup.jpg");
  EXPECT_EQ(accepted[3].filename, "DUP.jpg");
  EXPECT_EQ(accepted[3].destination, kBatch / "d" / "DUP_2.jpg");
  EXPECT_EQ(accepted[3].url, "https://store.example/DUP.jpg");

  using log::Level;
  EXPECT_TRUE(logs.contains(
      Level::Warn,
      "Rejected UNCLASSIFIED file (counted as failure — server packaging drift): u.jpg"));
  EXPECT_TRUE(logs.contains(
      Level::Warn,
      "Rejected evil.jpg (counted as failure): Rejected malicious relative_path: ../evil.jpg"));
  EXPECT_TRUE(logs.contains(Level::Warn,
                            "Rejected con.jpg (counted as failure): Rejected invalid Windows name: "
                            "con.jpg (reserved device name `con`)"));
  // Every record goes to the download engine's log target.
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, "arvelune_desktop::download::engine");
}

}  // namespace
}  // namespace arv::download
