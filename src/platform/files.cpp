/*
 * Implements descriptor ownership, complete reads and writes, and the write-then-rename sequence.
 * A TempFile comes from create_beside and is filled through write, with start_writeback and sync
 * as optional steps. It then either goes through one of the commits, which close the descriptor
 * before renaming, or is discarded. pending_ records that the temporary name still exists; discard
 * and the destructor unlink only then. The commits sync neither the data nor the folder: sync and
 * sync_dir are separate calls.
 */
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/rename.h"

namespace arv::platform {

namespace fs = std::filesystem;

std::string error_text(int error) {
  return std::generic_category().message(error);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // A self-move is skipped because reset would close the very descriptor it then keeps.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) {
  // The result of close is dropped here; close() is the call that reports it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return ok();
  // The descriptor is gone whatever close answers: retrying could close another one.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(error_text(errno));
  return ok();
}

Status write_all(int fd, std::span<const char> data) {
  const char* at = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    // EINTR retries without advancing; after a short write, say 10 of 25 bytes, 15 are left for
    // the next call.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_text(errno));
    // A write that answers 0 would otherwise loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

Result<std::string> read_at_most(int fd, std::size_t max_bytes) {
  std::string bytes;
  char buffer[1 << 14];
  while (bytes.size() < max_bytes) {
    // Each read asks for at most 16384 bytes and no more than remains below max_bytes; with a max
    // of 20000, for example, it reads 16384 and then at most 3616.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_text(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status sync_dir(const fs::path& dir) {
  // O_DIRECTORY opens the folder itself, so fsync flushes its entries.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(error_text(errno));
  if (::fsync(fd.get()) != 0) return fail(error_text(errno));
  return fd.close();
}

Result<TempFile> TempFile::create_beside(const fs::path& target, std::string_view temp_name,
                                         ::mode_t mode) {
  // The name must stay a single entry of the target's folder: a separator, "." or ".." would place
  // the file elsewhere or name a folder.
  if (temp_name.empty() || temp_name == "." || temp_name == ".." ||
      temp_name.find('/') != std::string_view::npos)
    return failf("invalid temporary file name: {}", temp_name);
  // A target with no folder part has an empty parent, so the temporary file is then created
  // relative to the working folder.
  fs::path path = target.parent_path() / std::string(temp_name);
  // O_EXCL refuses any existing entry, a link included; O_NOFOLLOW says so once more.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(error_text(errno));
  return TempFile(std::move(path), target, std::move(fd));
}

// pending_ of the source becomes false, so its destructor does not unlink the file now owned here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      fd_(std::move(other.fd_)),
      pending_(std::exchange(other.pending_, false)),
      written_back_(other.written_back_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The temporary file this object held is removed first.
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    fd_ = std::move(other.fd_);
    pending_ = std::exchange(other.pending_, false);
    written_back_ = other.written_back_;
  }
  return *this;
}

Status TempFile::write(std::span<const char> data) {
  if (!fd_) return fail(error_text(EBADF));
  return write_all(fd_.get(), data);
}

void TempFile::start_writeback() {
  if (!fd_) return;
  // The current offset is taken as the end of the written data, which holds while writes go
  // through this descriptor in sequence.
  const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
  // lseek failed or nothing was written since the last call: there is no range to start.
  if (end < 0 || static_cast<std::uint64_t>(end) <= written_back_) return;
  const auto from = static_cast<off_t>(written_back_);
  // Only starts the writing; ENOSYS or EINVAL (file systems without it) leave it to the kernel.
  if (::sync_file_range(fd_.get(), from, end - from, SYNC_FILE_RANGE_WRITE) == 0)
    written_back_ = static_cast<std::uint64_t>(end);
}

Status TempFile::sync() {
  if (!fd_) return fail(error_text(EBADF));
  if (::fdatasync(fd_.get()) != 0) return fail(error_text(errno));
  return ok();
}

Status TempFile::close() {
  return fd_.close();
}

Status TempFile::commit_replace() {
  // A committed or discarded file answers ENOENT's text.
  if (!pending_) return fail(error_text(ENOENT));
  // Closing first lets an error that only close reports stop the commit before the target is
  // touched.
  if (auto closed = close(); !closed) return closed;
  if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(error_text(errno));
  // A failed rename leaves pending_ true, so the temporary file is still removed later.
  pending_ = false;
  return ok();
}

Status TempFile::commit_no_replace() {
  if (!pending_) return fail(error_text(ENOENT));
  if (auto closed = close(); !closed) return closed;
  if (auto error = rename_no_replace(path_, target_)) {
    // Mapped to kAlreadyExists so callers can compare the text; any other error keeps the system's
    // message.
    if (error == std::errc::file_exists) return fail(std::string(kAlreadyExists));
    return fail(error.message());
  }
  pending_ = false;
  return ok();
}

void TempFile::discard() {
  fd_.reset();
  // pending_ is cleared as it is tested, so a committed file, now at the target's name, is never
  // unlinked, and a second discard does nothing.
  if (std::exchange(pending_, false)) ::unlink(path_.c_str());
}

}  // namespace arv::platform
