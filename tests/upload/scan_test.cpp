#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "runtime/runtime.h"
#include "upload/records.h"
#include "upload/scan.h"

namespace arv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using upload::EntryKind;
using upload::ScanResult;

void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& path, std::uintmax_t size) {
  write_file(path, 0);
  fs::resize_file(path, size);
}

// The scan's file system with faults the disk cannot be made to produce for a root user: reads
// of chosen paths fail, and listings can hide the entry types.
class FaultyFs final : public upload::ScanFileSystem {
 public:
  std::set<std::string> unreadable_entries;  // entry_kind fails
  std::set<std::string> unlistable;          // list_folder cannot open
  std::set<std::string> failing_entries;     // the listing reports two failed entries
  std::set<std::string> no_facts;            // file_facts fails
  bool hide_types = false;                   // listings answer Unknown for every entry
  std::string throw_on;                      // entry_kind of this path throws
  std::atomic<int> facts_reads{0};

  EntryKind entry_kind(const std::string& path) override {
    if (!throw_on.empty() && path == throw_on) throw std::runtime_error("disk gone");
    if (unreadable_entries.count(path)) return EntryKind::Unreadable;
    return real().entry_kind(path);
  }

  bool list_folder(const std::string& path, upload::ListingSink& sink,
                   upload::FolderLink link) override {
    if (unlistable.count(path)) return false;
    struct Filter final : upload::ListingSink {
      upload::ListingSink& to;
      bool hide;
      bool fail;
      Filter(upload::ListingSink& t, bool h, bool f) : to(t), hide(h), fail(f) {}
      void entry(std::string_view name, EntryKind kind) override {
        if (fail) to.entry_failed();
        to.entry(name, hide ? EntryKind::Unknown : kind);
      }
      void entry_failed() override { to.entry_failed(); }
    } filter(sink, hide_types, failing_entries.count(path) > 0);
    return real().list_folder(path, filter, link);
  }

  std::optional<upload::FileFacts> file_facts(const std::string& path) override {
    ++facts_reads;
    if (no_facts.count(path)) return std::nullopt;
    return real().file_facts(path);
  }

 private:
  static upload::ScanFileSystem& real() { return upload::system_scan_fs(); }
};

ordered_json accepted(const std::string& path, std::uint64_t size) {
  ordered_json f;
  f["path"] = path;
  f["filename"] = fs::path(path).filename().string();
  f["sizeBytes"] = size;
  return f;
}

ordered_json result_json(std::vector<ordered_json> ok, std::vector<std::string> raw,
                         std::vector<std::string> too_large, std::vector<std::string> unsupported,
                         std::vector<std::string> unreadable) {
  ordered_json out;
  out["accepted"] = ordered_json(ok);
  out["raw"] = raw;
  out["tooLarge"] = too_large;
  out["unsupported"] = unsupported;
  out["unreadable"] = unreadable;
  return out;
}

// ---- A prepared tree with every kind of candidate ----

class ScanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(at("shoot/B.jpg"), 1);
    write_file(at("shoot/a.Jpeg"), 5);
    write_file(at("shoot/b.TIF"), 3);
    write_file(at("shoot/c.tar.webp"), 7);
    write_file(at("shoot/IMG_1.CR2"), 0);             // raw, even when empty
    sparse_file(at("shoot/big.NEF"), 300'000'000);    // raw, even when too large
    sparse_file(at("shoot/limit.jpg"), 209'715'200);  // exactly the limit: accepted
    sparse_file(at("shoot/over.png"), 209'715'201);   // one byte over
    write_file(at("shoot/empty.jpg"), 0);
    write_file(at("shoot/notes.txt"), 4);
    write_file(at("shoot/photo"), 1);
    write_file(at("shoot/photo."), 1);
    write_file(at("shoot/photo.jpe"), 1);
    write_file(at("shoot/.hidden.jpg"), 1);
    write_file(at("shoot/.jpg"), 1);
    write_file(at("shoot/Thumbs.db"), 1);
    write_file(at("shoot/DESKTOP.INI"), 1);
    write_file(at("shoot/.hiddendir/x.jpg"), 1);
    write_file(at("shoot/nested/deeper/z.jpg"), 2);
    write_file(at("shoot/p/a/z.jpg"), 4);
    write_file(at("shoot/p/a.b.jpg"), 6);
    write_file(at("shoot/locked/inside.jpg"), 1);
    write_file(at("shoot/partial/ok.jpg"), 8);
    write_file(at("shoot/gone.jpg"), 9);
    fs::create_symlink(at("shoot/a.Jpeg"), at("shoot/link.jpg"));
    fs::create_directory_symlink(at("shoot/nested"), at("shoot/linkdir"));
    write_file(at("given/unstat.jpg"), 1);
    write_file(at(".given-hidden.jpg"), 1);

    faults.unlistable.insert(p("shoot/locked"));
    faults.failing_entries.insert(p("shoot/partial"));
    faults.no_facts.insert(p("shoot/gone.jpg"));
    faults.unreadable_entries.insert(p("given/unstat.jpg"));
  }

  fs::path at(const std::string& rel) const { return dir.path() / rel; }
  std::string p(const std::string& rel) const { return at(rel).string(); }

  std::vector<std::string> given() const {
    return {p("shoot"),
            p("shoot/a.Jpeg"),       // also inside the folder
            p("shoot"),              // the same folder twice
            p("missing.jpg"),        // does not exist
            p("shoot/link.jpg"),     // a link to a file, given
            p("shoot/linkdir"),      // a link to a folder, given
            p(".given-hidden.jpg"),  // hidden, given
            p("given/unstat.jpg")};  // its metadata read fails
  }

  ordered_json expected() const {
    return result_json(
        {accepted(p("shoot/B.jpg"), 1), accepted(p("shoot/a.Jpeg"), 5),
         accepted(p("shoot/b.TIF"), 3), accepted(p("shoot/c.tar.webp"), 7),
         accepted(p("shoot/limit.jpg"), 209'715'200), accepted(p("shoot/nested/deeper/z.jpg"), 2),
         accepted(p("shoot/p/a/z.jpg"), 4), accepted(p("shoot/p/a.b.jpg"), 6),
         accepted(p("shoot/partial/ok.jpg"), 8)},
        {p("shoot/IMG_1.CR2"), p("shoot/big.NEF")}, {p("shoot/over.png")},
        {p("shoot/empty.jpg"), p("shoot/notes.txt"), p("shoot/photo"), p("shoot/photo."),
         p("shoot/photo.jpe")},
        // The walk's entries in path order, then the classification's.
        {p("given/unstat.jpg"), p("shoot/locked"), p("shoot/partial"), p("shoot/gone.jpg")});
  }

  test::TempDir dir;
  FaultyFs faults;
};

TEST_F(ScanTree, SortsEveryKindOfCandidate) {
  ScanResult result = upload::classify_paths(given(), faults);
  EXPECT_EQ(upload::to_json(result).dump(2), expected().dump(2));
  EXPECT_FALSE(result.hold_seq);
  // Metadata is read once per supported image that reached the classification (a.Jpeg, reached
  // twice, once), and for no other file.
  EXPECT_EQ(faults.facts_reads.load(), 12);
}

TEST_F(ScanTree, ListingsThatDoNotTellTheEntryTypeGiveTheSameResult) {
  faults.hide_types = true;
  EXPECT_EQ(upload::to_json(upload::classify_paths(given(), faults)).dump(2), expected().dump(2));
}

TEST_F(ScanTree, OrderOfTheGivenPathsDoesNotMatter) {
  auto paths = given();
  std::reverse(paths.begin(), paths.end());
  EXPECT_EQ(upload::to_json(upload::classify_paths(paths, faults)).dump(2), expected().dump(2));
}

TEST_F(ScanTree, AcceptedFilesCarryTheirLastWriteTime) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1'715'000'000, 123'456'789}};
  ASSERT_EQ(utimensat(AT_FDCWD, p("shoot/a.Jpeg").c_str(), times, 0), 0);
  auto result = upload::classify_paths({p("shoot/a.Jpeg")});
  ASSERT_EQ(result.accepted.size(), 1u);
  const auto& file = result.accepted[0];
  EXPECT_EQ(file.filename, "a.Jpeg");
  ASSERT_TRUE(file.modified);
  EXPECT_EQ(file.modified->time_since_epoch(),
            std::chrono::seconds(1'715'000'000) + std::chrono::nanoseconds(123'456'789));
}

TEST_F(ScanTree, LinksAndHiddenEntriesAreNeverEntered) {
  // Alone, each of these gives an empty result: not even "unreadable".
  for (const char* rel :
       {"shoot/link.jpg", "shoot/linkdir", "shoot/.hiddendir", ".given-hidden.jpg", "missing.jpg",
        "missing/deeper.jpg", "shoot/a.Jpeg/below.jpg",
        // A trailing separator makes the system follow a link: the link itself is still seen.
        "shoot/linkdir/", "shoot/linkdir//.", "shoot/link.jpg/"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(upload::classify_paths({p(rel)}), ScanResult{});
  }
}

TEST(ScanPaths, UnreadableFolderCountsOnceAndItsReadableEntriesAreStillSorted) {
  test::TempDir dir;
  write_file(dir / "f/one.jpg", 1);
  write_file(dir / "f/two.raw", 1);
  FaultyFs faults;
  faults.failing_entries.insert((dir / "f").string());
  auto result = upload::classify_paths({(dir / "f").string()}, faults);
  EXPECT_THAT(result.unreadable, ::testing::ElementsAre((dir / "f").string()));
  ASSERT_EQ(result.accepted.size(), 1u);
  EXPECT_EQ(result.accepted[0].path, (dir / "f/one.jpg").string());
  EXPECT_THAT(result.unsupported, ::testing::ElementsAre((dir / "f/two.raw").string()));
}

TEST(ScanPaths, SpellingsOfOneFileAreOneFileUnderItsNormalPath) {
  test::TempDir dir;
  write_file(dir / "ph/A.jpg", 3);
  write_file(dir / "ph/B.jpg", 4);
  const std::string ph = (dir / "ph").string();
  struct Case {
    std::vector<std::string> given;
    std::size_t accepted;  // a given folder also brings B.jpg
  };
  const std::vector<Case> cases = {
      {{ph + "/A.jpg", ph + "/./A.jpg", ph + "//A.jpg", ph + "/../ph/A.jpg"}, 1},
      {{ph + "/../ph/A.jpg", ph + "/./A.jpg"}, 1},
      {{ph + "/./", ph + "/A.jpg"}, 2},
      {{ph + "//.", ph + "/../ph"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.front());
    auto result = upload::classify_paths(c.given);
    ASSERT_EQ(result.accepted.size(), c.accepted);
    EXPECT_EQ(result.accepted[0].path, ph + "/A.jpg");
    EXPECT_TRUE(result.unreadable.empty());
  }
}

TEST(ScanPaths, RelativePathsAreRefusedAndNeverResolved) {
  test::TempDir dir;
  write_file(dir / "ph/A.jpg", 3);
  // "." would be the working directory, "ph" whatever of that name lies there.
  auto result = upload::classify_paths({"ph", ".", "./ph/A.jpg", (dir / "ph/A.jpg").string()});
  ASSERT_EQ(result.accepted.size(), 1u);
  EXPECT_EQ(result.accepted[0].path, (dir / "ph/A.jpg").string());
  EXPECT_THAT(result.unreadable, ::testing::ElementsAre(".", "./ph/A.jpg", "ph"));
  EXPECT_THAT(result.unreadable_reasons,
              ::testing::ElementsAre(upload::UnreadableReason{".", "PATH_NOT_ABSOLUTE"},
                                     upload::UnreadableReason{"./ph/A.jpg", "PATH_NOT_ABSOLUTE"},
                                     upload::UnreadableReason{"ph", "PATH_NOT_ABSOLUTE"}));
  EXPECT_TRUE(result.raw.empty());
  EXPECT_TRUE(result.unsupported.empty());
  EXPECT_EQ(upload::to_json(result)["unreadableReasons"][2].dump(),
            R"({"path":"ph","reason":"PATH_NOT_ABSOLUTE"})");
  // Without such a refusal the key is not written at all.
  EXPECT_FALSE(upload::to_json(upload::classify_paths({(dir / "ph").string()}))
                   .contains("unreadableReasons"));
}

TEST(ScanPaths, NamesThatAreNotUtf8AreRefusedNeverSentAsALookAlike) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
  // A folder whose name is not UTF-8, and a real folder named like its replaced text.
  write_file(root + "/bad\xff/x.jpg", 2);
  write_file(root + "/bad" + replacement + "/x.jpg", 3);
  write_file(root + "/ok/\xfe\xfe.jpg", 2);
  write_file(root + "/ok/fine.jpg", 2);
  auto result = upload::classify_paths({root});
  // The look-alike's file is accepted once, under its own name; nothing of "bad\xff" is.
  ASSERT_EQ(result.accepted.size(), 2u);
  EXPECT_EQ(result.accepted[0].path, root + "/bad" + replacement + "/x.jpg");
  EXPECT_EQ(result.accepted[0].size_bytes, 3u);
  EXPECT_EQ(result.accepted[1].path, root + "/ok/fine.jpg");
  // Both refused with their reason, shown with U+FFFD; the folder is not entered.
  const std::string bad_folder = root + "/bad" + replacement;
  const std::string bad_file = root + "/ok/" + replacement + replacement + ".jpg";
  EXPECT_THAT(result.unreadable, ::testing::ElementsAre(bad_folder, bad_file));
  EXPECT_THAT(result.unreadable_reasons,
              ::testing::ElementsAre(upload::UnreadableReason{bad_folder, "NAME_NOT_UTF8"},
                                     upload::UnreadableReason{bad_file, "NAME_NOT_UTF8"}));
  EXPECT_TRUE(result.unsupported.empty());

  // The same when the listing does not tell the entry types, and for a file given directly.
  FaultyFs faults;
  faults.hide_types = true;
  EXPECT_EQ(upload::classify_paths({root}, faults), result);
  auto given = upload::classify_paths({root + "/ok/\xfe\xfe.jpg"});
  EXPECT_THAT(given.unreadable, ::testing::ElementsAre(bad_file));
  EXPECT_TRUE(given.accepted.empty());

  // A text with a NUL byte names no file here.
  std::string with_nul = (dir / "ok/fine.jpg").string();
  with_nul.insert(with_nul.size() - 4, 1, '\0');
  result = upload::classify_paths({with_nul});
  EXPECT_THAT(result.unreadable, ::testing::ElementsAre(with_nul));
}

// ---- Names and paths ----

TEST(ScanNames, ExtensionsDecideTheKind) {
  struct Case {
    const char* name;
    bool image;
    bool raw;
  } cases[] = {
      {"a.Jpeg", true, false},      {"b.TIF", true, false},      {"c.tar.webp", true, false},
      {"x.JPG", true, false},       {"x.png", true, false},      {"x.tiff", true, false},
      {"dir/x.jpg", true, false},   {"IMG_1.CR2", false, true},  {"x.cr3", false, true},
      {"x.NeF", false, true},       {"x.arw", false, true},      {"x.DNG", false, true},
      {"x.orf", false, true},       {"x.rw2", false, true},      {"photo", false, false},
      {"photo.", false, false},     {"photo.jpe", false, false}, {".jpg", false, false},
      {"x.jpg/file", false, false}, {"x.jpg.txt", false, false}, {"..", false, false},
      {"x.j\xffg", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload::is_supported_image(c.name), c.image);
    EXPECT_EQ(upload::is_raw_image(c.name), c.raw);
  }
  EXPECT_EQ(upload::name_extension("photo."), "");
  EXPECT_EQ(upload::name_extension("a.b.JPG"), "JPG");
  EXPECT_EQ(upload::name_extension(".jpg"), std::nullopt);
  EXPECT_EQ(upload::name_extension("photo"), std::nullopt);
  EXPECT_EQ(upload::name_extension(".."), std::nullopt);
}

TEST(ScanNames, HiddenEntriesAndFinalNames) {
  struct Case {
    const char* path;
    std::optional<std::string_view> name;
    bool hidden;
  } cases[] = {
      {"/p/.x", ".x", true},
      {"/p/.hidden/", ".hidden", true},
      {".ds_store", ".ds_store", true},
      {"/p/x", "x", false},
      {"/p/x//", "x", false},
      {"/p/..", std::nullopt, false},
      {"/p/.", std::nullopt, false},
      {"/", std::nullopt, false},
      {"", std::nullopt, false},
      {"/p/.\xff", ".\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(upload::final_name(c.path), c.name);
    EXPECT_EQ(upload::is_hidden_entry(c.path), c.hidden);
  }
  EXPECT_EQ(upload::join_entry_path("/p", "x.jpg"), "/p/x.jpg");
  EXPECT_EQ(upload::join_entry_path("/p/", "x.jpg"), "/p/x.jpg");
  EXPECT_EQ(upload::join_entry_path("/", "x.jpg"), "/x.jpg");
}

TEST(ScanNames, PathOrderGoesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // -1: a first, 0: the same path
  } cases[] = {
      {"/p/B.jpg", "/p/a.jpg", -1},      // case matters: bytes decide
      {"/p/a/z.jpg", "/p/a.b.jpg", -1},  // "a" before "a.b"
      {"/p/a", "/p/a.b", -1},
      {"/p/a", "/p/a/b", -1},       // the path that runs out first
      {"/p/z", "/p/\xc3\xa9", -1},  // UTF-8 bytes, unsigned
      {"/", "/a", -1},
      {"/a", "a", -1},       // a root sorts before a name
      {"/p//a", "/p/a", 0},  // repeated separators count once
      {"/p/a/", "/p/a", 0},
      {"//p", "/p", 0},
      {"/p/a", "/p/a", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(upload::compare_paths(c.a, c.b) < 0, c.order < 0);
    EXPECT_EQ(upload::compare_paths(c.a, c.b) == 0, c.order == 0);
    EXPECT_EQ(upload::compare_paths(c.b, c.a) > 0, c.order < 0);
  }
}

// ---- On the blocking pool ----

TEST(ScanPathsBlocking, RunsOnThePoolAndHoldsALeaseOnlyWhenSomethingWasAccepted) {
  test::TempDir dir;
  write_file(dir / "x.jpg", 3);
  write_file(dir / "y.txt", 3);
  runtime::Runtime rt;
  int leases = 0;
  upload::LeaseTaker take = [&] { return static_cast<std::uint64_t>(41 + ++leases); };

  auto with_image = test::run_on(rt, upload::scan_paths_blocking(rt, {dir.path().string()}, take));
  ASSERT_TRUE(with_image) << with_image.error();
  EXPECT_EQ(with_image->accepted.size(), 1u);
  EXPECT_EQ(with_image->hold_seq, 42u);
  EXPECT_EQ(upload::to_json(*with_image)["holdSeq"], 42);

  auto nothing =
      test::run_on(rt, upload::scan_paths_blocking(rt, {(dir / "y.txt").string()}, take));
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(nothing->hold_seq);
  EXPECT_EQ(leases, 1);

  // Without a lease taker there is no lease at all.
  auto plain = test::run_on(rt, upload::scan_paths_blocking(rt, {dir.path().string()}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->hold_seq);
}

TEST(ScanPathsBlocking, FailedJobAnswersUploadScan) {
  test::TempDir dir;
  runtime::Runtime rt;
  FaultyFs faults;
  faults.throw_on = (dir / "x").string();
  auto result =
      test::run_on(rt, upload::scan_paths_blocking(rt, {faults.throw_on}, nullptr, &faults));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "UPLOAD_SCAN:disk gone");
}

}  // namespace
}  // namespace arv
