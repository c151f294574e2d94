/*
 * Tests copy_batch_to_hot_folder and is_manifest_name. The fixture builds a batch folder under a
 * temporary downloads directory. copy() runs the copy coroutine on a one-argument runtime and
 * returns its Status. Each test then compares the hot folder's tree, via snapshot, with an
 * expected map or with a snapshot taken before the copy. The first test also checks, through
 * inotify open events, the order in which source files were read, and checks the log line captured
 * by LogCapture.
 */
#include "hotfolder/darkroom.h"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/run_coroutine.h"
#include "fixtures/temp_dir.h"
#include "platform/paths.h"
#include "runtime/runtime.h"

namespace arv::hotfolder {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

using test::read_file;
using test::write_file;

// Every entry below `root` with its content ("<dir>" for folders), by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // An absent root gives an empty map rather than an error, so a snapshot can be taken before the
  // first copy has created the hot folder.
  if (!fs::exists(root)) return out;
  // Keys are relative to root, so a hot folder holding only B-7/old.jpg snapshots as {"B-7":
  // "<dir>", "B-7/old.jpg": "old"}.
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  return out;
}

// The order in which files below the watched folders are opened (folders left out).
class OpenOrder {
 public:
  // The descriptor is non-blocking so that names() can drain whatever is queued and stop instead
  // of waiting for more events; each folder is watched on its own, since a watch does not cover
  // subfolders.
  explicit OpenOrder(const std::vector<fs::path>& folders) : fd_(inotify_init1(IN_NONBLOCK)) {
    // Maps each watch descriptor to its folder; names() reads only the event names, so a file is
    // reported by basename whatever folder it is in.
    for (const auto& f : folders) watches_[inotify_add_watch(fd_, f.c_str(), IN_OPEN)] = f;
  }
  ~OpenOrder() { ::close(fd_); }

  // Drains every queued event in arrival order and keeps only file names. Events on a folder
  // itself have len 0, and folders opened while walking the tree carry IN_ISDIR, so both are
  // dropped.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Aligned for inotify_event so that the reinterpret_cast below reads a properly aligned
    // header.
    alignas(inotify_event) char buffer[64 * 1024];
    // The loop ends when read returns -1 (nothing more is queued on the non-blocking descriptor)
    // or 0.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (!(event->mask & IN_ISDIR) && event->len > 0) out.emplace_back(event->name);
        // Each record is a fixed header followed by len bytes of padded name, so the next record
        // starts sizeof(inotify_event) + len bytes further on.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, fs::path> watches_;
};

class HotFolderTest : public testing::Test {
 protected:
  // canonical_path's result is dereferenced without a check, so constructing the fixture assumes
  // it resolves.
  HotFolderTest() : batch(*platform::canonical_path(downloads.path()) / "B-7") {
    fs::create_directories(batch);
  }

  // batch_id names the subfolder created under hot; the copy runs to completion on rt before the
  // Status comes back.
  Status copy(std::string batch_id = "B-7") {
    return test::run_on(rt, copy_batch_to_hot_folder(rt, std::move(batch_id), batch, hot.string()));
  }

  test::TempDir downloads;
  test::TempDir hot_root;
  fs::path batch;
  // hot sits two levels below hot_root and does not exist until a copy or write_file creates it.
  fs::path hot = hot_root.path() / "lab" / "hot";  // created by the copy
  runtime::Runtime rt{1};
  test::LogCapture logs;
};

TEST_F(HotFolderTest, FlattensEveryFileImagesFirstAndNeverHandsOverHalfWrittenFiles) {
  write_file(batch / "orders" / "1042" / "b.jpg", "b");
  write_file(batch / "orders" / "a.jpg", "a");
  write_file(batch / "zebra.jpg", "zebra");
  write_file(batch / "manifest.csv", "manifest");
  write_file(batch / "orders" / "FULFILLMENT_order.xml", "fulfillment");
  write_file(batch / ".hidden.png", "hidden");
  // A leftover of an interrupted transfer: half a file.
  write_file(batch / "c.jpg.partial-0a1b2c3d-0000-4000-8000-000000000000", "half");

  // The order the test expects is by path, element by element: ".hidden.png" comes before "orders"
  // because '.' sorts before 'o'; "orders/1042/b.jpg" comes before "orders/a.jpg" because '1'
  // sorts before 'a'; "zebra.jpg" comes next, and the manifests follow the images.
  OpenOrder opened({batch, batch / "orders", batch / "orders" / "1042"});
  auto copied = copy();
  ASSERT_TRUE(copied) << copied.error();

  // Every file lands directly in B-7 under its basename. The .partial leftover is absent, but the
  // hidden file is copied.
  EXPECT_EQ(snapshot(hot), (std::map<std::string, std::string>{
                               {"B-7", "<dir>"},
                               {"B-7/.hidden.png", "hidden"},
                               {"B-7/FULFILLMENT_order.xml", "fulfillment"},
                               {"B-7/a.jpg", "a"},
                               {"B-7/b.jpg", "b"},
                               {"B-7/manifest.csv", "manifest"},
                               {"B-7/zebra.jpg", "zebra"},
                           }));
  // Sorted by path element by element, images before manifests.
  EXPECT_THAT(opened.names(), ElementsAre(".hidden.png", "b.jpg", "a.jpg", "zebra.jpg",
                                          "manifest.csv", "FULFILLMENT_order.xml"));
  // The four images are .hidden.png, b.jpg, a.jpg and zebra.jpg; the two manifests are
  // manifest.csv and the FULFILLMENT file; the partial file counts as neither.
  EXPECT_TRUE(logs.contains(log::Level::Info, "Copied 4 image(s) + 2 manifest(s) to hot folder " +
                                                  (hot / "B-7").string()));
}

TEST_F(HotFolderTest, APriorCopyIsReplacedOnSuccessAndRestoredOnFailure) {
  write_file(hot / "B-7" / "old.jpg", "old");
  write_file(batch / "new.jpg", "new");
  ASSERT_TRUE(copy());
  // old.jpg is gone: a successful copy replaces B-7 as a whole instead of merging into it.
  EXPECT_EQ(snapshot(hot),
            (std::map<std::string, std::string>{{"B-7", "<dir>"}, {"B-7/new.jpg", "new"}}));

  // A source the copy cannot read (a link to a folder is handed over as a file) fails it midway.
  write_file(batch / "z" / "inner.jpg", "inner");
  // Removing inner.jpg leaves z an empty folder, so the link y.jpg is the only entry that can make
  // this copy fail.
  fs::create_directory_symlink(batch / "z", batch / "y.jpg");
  fs::remove_all(batch / "z" / "inner.jpg");
  const auto before = snapshot(hot);
  auto failed = copy();
  ASSERT_FALSE(failed);
  // The reason is the text of the system error for reading a directory as a file.
  EXPECT_EQ(failed.error(), "Failed to copy " + (batch / "y.jpg").string() + ": Is a directory");
  // Equality with the earlier snapshot means B-7 again holds new.jpg from the first copy and no
  // other entry is left in hot.
  EXPECT_EQ(snapshot(hot), before);  // the prior copy is back, nothing set aside remains
}

TEST_F(HotFolderTest, RefusalsChangeNothingInTheHotFolder) {
  write_file(hot / "B-7" / "old.jpg", "old");
  const auto before = snapshot(hot);
  struct Case {
    std::vector<std::string> files;
    std::string first, second, basename;
  };
  // In the second case, A.JPG sorts before c/a.jpg because 'A' comes before 'c' byte by byte, so
  // it is reported first. The basename in the message is taken from the second path, giving a.jpg.
  const std::vector<Case> cases = {
      {{"a/x.jpg", "b/x.jpg"}, "a/x.jpg", "b/x.jpg", "x.jpg"},
      // The target file system ignores letter case: these would overwrite each other too.
      {{"A.JPG", "c/a.jpg"}, "A.JPG", "c/a.jpg", "c/a.jpg"},
  };
  for (const auto& c : cases) {
    // The batch is emptied per case so that no file from an earlier case joins the next one; each
    // file's content is its own relative path.
    fs::remove_all(batch);
    for (const auto& f : c.files) write_file(batch / f, f);
    auto refused = copy();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Hot folder collision: two source files share the basename `" +
                                   fs::path(c.basename).filename().string() + "` (" +
                                   (batch / c.first).string() + " and " +
                                   (batch / c.second).string() +
                                   "). Refusing to flatten — would silently overwrite.");
    EXPECT_EQ(snapshot(hot), before);
  }

  // A prior copy whose details cannot be read is not taken for absent.
  fs::remove_all(batch);
  write_file(batch / "x.jpg", "x");
  // A 300-character id exceeds the 255-byte name limit of common Linux file systems, so looking up
  // hot/<id> fails with an error other than "not found", and the copy must stop there.
  const std::string long_id(300, 'b');
  auto unreadable = copy(long_id);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), testing::StartsWith("Failed to read prior hot-folder target "));
  EXPECT_EQ(snapshot(hot), before);
}

TEST_F(HotFolderTest, AnEmptyBatchStillReplacesThePriorCopy) {
  write_file(hot / "B-7" / "old.jpg", "old");
  ASSERT_TRUE(copy());
  // With no source files, B-7 is still replaced, leaving it as an empty folder.
  EXPECT_EQ(snapshot(hot), (std::map<std::string, std::string>{{"B-7", "<dir>"}}));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Copied 0 image(s) + 0 manifest(s) to hot folder " +
                                                  (hot / "B-7").string()));
}

// From these cases: the match ignores letter case; the name must start with "manifest" followed by
// "." or "_", or with "fulfillment_"; and its last extension must be txt, csv or xml.
TEST(ManifestNames, ByPrefixAndExtension) {
  for (const char* name : {"Manifest.TXT", "manifest_2.csv", "FULFILLMENT_order.xml",
                           "manifest.a.xml", "fulfillment_.txt"})
    EXPECT_TRUE(is_manifest_name(name)) << name;
  for (const char* name :
       {"manifest.txt.jpg", "manifests.txt", "manifest_txt", "orders_manifest.csv", "manifest.json",
        "fulfillment.csv", "manifest.txtx", "manifest"})
    EXPECT_FALSE(is_manifest_name(name)) << name;
}

}  // namespace
}  // namespace arv::hotfolder
