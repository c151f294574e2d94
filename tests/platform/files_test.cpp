/*
 * Tests the POSIX file helpers. UniqueFd owns one descriptor, and write_all writes a whole buffer
 * or answers the system's error text, such as "No space left on device". TempFile creates a file
 * under a free name in its target's folder and takes writes. It then either renames itself onto
 * the target through commit_replace or commit_no_replace, or it is removed when discarded or
 * destroyed. A caller works in this order: create_beside, write, optionally start_writeback and
 * sync, a commit, and then sync_dir on the folder.
 */
#include "platform/files.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace arv::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// Views the string's characters as the byte span that the write functions take; the view borrows
// text, so the string must outlive the call.
std::span<const char> bytes(std::string_view text) {
  return {text.data(), text.size()};
}

// F_GETFD answers -1 when fd names no open descriptor, so this shows whether a close happened
// without changing the descriptor's flags.
bool fd_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Keeps only the permission bits; a failed stat is reported as a test failure and then yields 0
// from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Counts every entry in the folder, so a test can check that no temporary file was left beside the
// target.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(UniqueFd, ClosesOnDestructionAndHandsOverOnMoveOrRelease) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd owner(raw);
    UniqueFd moved = std::move(owner);
    // A moved-from UniqueFd tests false, so its destructor has nothing to close.
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(fd_open(raw));  // the moved-from owner closed nothing
  }
  // The end of the scope closed raw exactly once, through moved.
  EXPECT_FALSE(fd_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd owner(raw);
    // release hands the number back and gives up ownership, so the end of the scope leaves the
    // descriptor open.
    EXPECT_EQ(owner.release(), raw);
  }
  EXPECT_TRUE(fd_open(raw));
  UniqueFd again(raw);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(fd_open(raw));
  // close on an owner that holds nothing still answers success.
  EXPECT_TRUE(again.close());  // nothing left to close
}

TEST(WriteAll, WritesEverythingOrAnswersTheSystemsText) {
  test::TempDir dir;
  // Large and not a round size (3 MiB plus 5 bytes), so a write_all that stopped after one partial
  // write would leave the file short.
  const std::string large(3 * 1024 * 1024 + 5, 'x');
  {
    UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), bytes(large)));
  }
  EXPECT_EQ(read_file(dir / "out"), large);

  // /dev/full opens for writing but fails every write with ENOSPC, which gives a stable error
  // text.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full) << "no /dev/full on this system";
  auto refused = write_all(full.get(), bytes("bytes"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No space left on device");

  // -1 is never an open descriptor, so the write fails with EBADF.
  auto closed = write_all(-1, bytes("bytes"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Bad file descriptor");
}

TEST(TempFile, IsCreatedOnlyUnderAFreeNameBesideItsTarget) {
  test::TempDir dir;
  const fs::path target = dir / "photo.jpg";

  std::ofstream(dir / "taken.tmp") << "someone else's";
  test::TempDir elsewhere;
  std::ofstream(elsewhere / "victim") << "untouched";
  // A link to an existing file and a dangling link: creating through either would write outside
  // dir, so create_beside must refuse an existing name rather than follow it.
  fs::create_symlink(elsewhere / "victim", dir / "link.tmp");
  fs::create_symlink(elsewhere / "missing", dir / "dangling.tmp");
  for (const char* name : {"taken.tmp", "link.tmp", "dangling.tmp"}) {
    SCOPED_TRACE(name);
    auto refused = TempFile::create_beside(target, name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "File exists");
  }
  EXPECT_EQ(read_file(dir / "taken.tmp"), "someone else's");
  EXPECT_EQ(read_file(elsewhere / "victim"), "untouched");
  // The dangling link was not followed to create its target.
  EXPECT_FALSE(fs::exists(elsewhere / "missing"));

  // Names that are empty, dot entries or contain a separator would not name a new file directly in
  // the target's folder, so they are refused with the name in the text.
  for (const char* name : {"", ".", "..", "sub/x.tmp"}) {
    auto refused = TempFile::create_beside(target, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::string("invalid temporary file name: ") + name);
  }

  // The folder is the target's parent, and a missing parent gives ENOENT rather than being
  // created.
  auto missing_folder = TempFile::create_beside(dir / "absent" / "x.jpg", "x.tmp");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory");

  auto temp = TempFile::create_beside(target, "photo.jpg.tmp");
  ASSERT_TRUE(temp) << temp.error();
  EXPECT_EQ(temp->path(), dir / "photo.jpg.tmp");
  EXPECT_EQ(temp->target(), target);
  EXPECT_TRUE(temp->pending());
  // Creating the temporary file leaves the target untouched.
  EXPECT_FALSE(fs::exists(target));
}

TEST(TempFile, CommitReplaceMovesTheWholeFileOverTheTarget) {
  test::TempDir dir;
  const fs::path target = dir / "attempts.json";
  std::ofstream(target) << "old";
  // 2 MiB of 'a' plus "end", written in two halves with start_writeback after each, so a commit
  // that lost either half or the tail fails the compare.
  std::string content(2 * 1024 * 1024, 'a');
  content += "end";

  {
    auto temp = TempFile::create_beside(target, "attempts.json.tmp");
    ASSERT_TRUE(temp) << temp.error();
    ASSERT_TRUE(temp->write(bytes(content.substr(0, 1024 * 1024))));
    temp->start_writeback();
    ASSERT_TRUE(temp->write(bytes(content.substr(1024 * 1024))));
    temp->start_writeback();
    EXPECT_EQ(read_file(target), "old");  // nothing shows before the commit
    ASSERT_TRUE(temp->sync());
    ASSERT_TRUE(temp->commit_replace());
    EXPECT_FALSE(temp->pending());
  }
  // The committed file stays when its object goes.
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(entries_in(dir.path()), 1u);
  // The default mode is 0644 masked by the umask, so no bit outside 0644 may be set.
  EXPECT_EQ(mode_of(target) & ~0644u, 0u);  // 0644 at most (less the umask)
  ASSERT_TRUE(sync_dir(dir.path()));
}

TEST(TempFile, CommitNoReplaceNeverTouchesAnExistingTarget) {
  test::TempDir dir;
  const fs::path target = dir / "key";
  {
    // An explicit mode of 0600 must survive the commit, as the mode check below confirms.
    auto first = TempFile::create_beside(target, ".key.1", 0600);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->write(bytes("first")));
    ASSERT_TRUE(first->commit_no_replace());
  }
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  {
    auto second = TempFile::create_beside(target, ".key.2", 0600);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->write(bytes("second")));
    // With the target already present, commit_no_replace fails with kAlreadyExists, and the
    // temporary file stays pending.
    auto refused = second->commit_no_replace();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kAlreadyExists);
    EXPECT_TRUE(second->pending());
    EXPECT_EQ(read_file(dir / ".key.2"), "second");  // still there until dropped
  }
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(entries_in(dir.path()), 1u);  // the refused temporary went with its object
}

TEST(TempFile, ADroppedOrDiscardedFileLeavesNothingAndMovesCarryTheDuty) {
  test::TempDir dir;
  const fs::path target = dir / "out.bin";
  {
    std::optional<TempFile> moved;
    {
      auto temp = TempFile::create_beside(target, "out.bin.partial");
      ASSERT_TRUE(temp);
      ASSERT_TRUE(temp->write(bytes("half")));
      // The move hands the duty to remove the file to moved; the source then reports nothing
      // pending.
      moved.emplace(std::move(*temp));
      EXPECT_FALSE(temp->pending());
    }
    // The moved-from object removed nothing.
    EXPECT_TRUE(fs::exists(dir / "out.bin.partial"));
    EXPECT_TRUE(moved->pending());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  auto temp = TempFile::create_beside(target, "out.bin.partial");
  ASSERT_TRUE(temp);
  const int fd = temp->fd();
  // discard closes the descriptor and removes the file at once, without waiting for destruction.
  temp->discard();
  EXPECT_FALSE(fd_open(fd));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(temp->commit_replace());  // nothing left to commit
  EXPECT_FALSE(fs::exists(target));

  // A failed commit (a folder is in the way) keeps the temporary for its owner to drop.
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";
  {
    auto blocked = TempFile::create_beside(target, "out.bin.partial");
    ASSERT_TRUE(blocked);
    // Closing first shows that a commit needs only the path, while write needs the open
    // descriptor.
    ASSERT_TRUE(blocked->close());
    EXPECT_FALSE(blocked->write(bytes("late")));
    auto over_folder = blocked->commit_replace();
    ASSERT_FALSE(over_folder);
    // A rename onto a non-empty folder fails with EISDIR, which is reported as the system's text.
    EXPECT_EQ(over_folder.error(), "Is a directory");
    EXPECT_TRUE(fs::exists(dir / "out.bin.partial"));
  }
  // Only the folder at the target is left, because the blocked temporary file was removed with its
  // object.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A missing path and a regular file are each refused with the system's own text.
TEST(SyncDir, FlushesAFolderOrAnswersWhyNot) {
  test::TempDir dir;
  EXPECT_TRUE(sync_dir(dir.path()));
  auto missing = sync_dir(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  std::ofstream(dir / "file") << "x";
  auto not_folder = sync_dir(dir / "file");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), "Not a directory");
}

}  // namespace
}  // namespace arv::platform
