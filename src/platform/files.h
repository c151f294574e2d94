// Files that appear whole or not at all: an owner of a file descriptor, a complete write, and a
// temporary file created beside its target that becomes the target by one rename.
//
// A reader of the target sees either nothing (or the earlier file) or the complete new one: the
// bytes go to a temporary name chosen by the caller in the target's folder, and only a commit
// renames it into place. A temporary file dropped without a commit is removed.
//
// Threads: every call here may block on the file system (a slow disk, a hung network share): run
// them on the blocking pool, never on the orchestration thread. One object is used by one thread
// at a time; it may move between threads in between.
// Failures: the system's error text ("No space left on device", "File exists"); a no-replace
// commit onto an existing entry fails with kAlreadyExists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "support/result.h"

namespace arv::platform {

// The failure text of commit_no_replace when something already exists at the target.
inline constexpr std::string_view kAlreadyExists = "already exists";

// The system's description of an errno value, e.g. "No such file or directory".
std::string error_text(int error);

// Owns one open file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the answer.
  int release();
  // Closes the current descriptor (its failure ignored) and owns `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports the failure: some file systems report a lost write only here.
  Status close();

 private:
  int fd_ = -1;
};

// Writes every byte of `data` to `fd`, going on after interruptions and short writes.
Status write_all(int fd, std::span<const char> data);

// Reads from `fd` until its end, or until `max_bytes` are read, going on after interruptions and
// short reads. Fails with the system's text.
Result<std::string> read_at_most(int fd, std::size_t max_bytes);

// Flushes a folder's entries, so that a rename or a new name inside it survives a crash.
Status sync_dir(const std::filesystem::path& dir);

class TempFile {
 public:
  // Creates `temp_name` (one plain name, no separator) new in the folder of `target`, for writing,
  // with `mode` (less the process's umask). Anything already at that name, a dangling link
  // included, makes it fail: a temporary file is never one that something else planted.
  static Result<TempFile> create_beside(const std::filesystem::path& target,
                                        std::string_view temp_name, ::mode_t mode = 0644);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~TempFile() { discard(); }

  // The open descriptor, for callers that write by other means (copy_file_range); -1 once closed.
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }
  // The temporary file is still there: neither committed nor discarded.
  bool pending() const { return pending_; }

  Status write(std::span<const char> data);
  // Starts writing back what has been written so far without waiting for it, so that a later
  // sync() waits only for the tail. Does nothing where the system cannot.
  void start_writeback();
  // Waits until the written data is on the disk (fdatasync).
  Status sync();
  // Closes the descriptor; a commit closes it too when it is still open.
  Status close();

  // Renames the temporary file to the target, replacing what is there.
  Status commit_replace();
  // Renames the temporary file to the target only when nothing exists there (see
  // platform/rename.h); fails with kAlreadyExists otherwise, leaving both in place.
  Status commit_no_replace();

  // Closes and removes the temporary file now unless it was committed; failures are ignored.
  void discard();

 private:
  TempFile(std::filesystem::path path, std::filesystem::path target, UniqueFd fd)
      : path_(std::move(path)), target_(std::move(target)), fd_(std::move(fd)), pending_(true) {}

  std::filesystem::path path_;
  std::filesystem::path target_;
  UniqueFd fd_;
  bool pending_ = false;
  std::uint64_t written_back_ = 0;  // the offset start_writeback has reached
};

}  // namespace arv::platform
