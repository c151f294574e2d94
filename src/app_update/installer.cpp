#include "app_update/installer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process_start.h"
#include "platform/shell.h"

namespace arv::app_update {
namespace {

namespace fs = std::filesystem;

// Pieces gathered before a write: bodies arrive in pieces of a TLS record or less.
constexpr std::size_t kGatherBytes = 256 * 1024;

std::string path_failure(const fs::path& path, std::string_view message) {
  return fmt::format("{}: {}", path.string(), message);
}

constexpr std::string_view kOtherUser = "belongs to another user";

// Accepts an existing entry at `folder` only when it is a real folder of `owner` (closed to
// others when it was not).
Status check_private_folder(const fs::path& folder, ::uid_t owner) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(path_failure(folder, platform::error_text(errno)));
  // Whatever another user put at the name (a folder, a link, a file) is theirs, not ours to use.
  if (st.st_uid != owner) return fail(path_failure(folder, kOtherUser));
  if (!S_ISDIR(st.st_mode)) return fail(path_failure(folder, "not a folder"));
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(path_failure(folder, platform::error_text(errno)));
  return ok();
}

// Creates `folder` (0700) or accepts it as check_private_folder does. `taken_by_other` tells a
// folder of another user from other failures.
Status make_private_folder(const fs::path& folder, ::uid_t owner, bool& taken_by_other) {
  taken_by_other = false;
  if (::mkdir(folder.c_str(), 0700) == 0) return ok();  // new, and so ours
  if (errno != EEXIST) return fail(path_failure(folder, platform::error_text(errno)));
  auto checked = check_private_folder(folder, owner);
  taken_by_other = !checked && checked.error().ends_with(kOtherUser);
  return checked;
}

// The file's size and digest, read through `fd` from its start in bounded pieces.
Result<InstallerFingerprint> fingerprint_of_fd(int fd) {
  MinisignHasher hasher;
  InstallerFingerprint out;
  std::vector<char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::error_text(errno));
    if (n == 0) break;
    hasher.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
    out.size += static_cast<std::uint64_t>(n);
  }
  out.digest = hasher.finish();
  return out;
}

}  // namespace

std::string installer_file_name(std::string_view version) {
  return fmt::format("Arvelune.Desktop_{}_x64-setup.exe", version);
}

fs::path default_installer_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / std::string(kInstallerFolderName);
}

Result<fs::path> prepare_installer_folder(const fs::path& folder, ::uid_t owner) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(path_failure(folder, ec.message()));
  }
  bool taken = false;
  auto made = make_private_folder(folder, owner, taken);
  if (made) return folder;
  if (!taken) return fail(made.error());
  // Someone else made the folder first: ours beside it, under a name of this user's ...
  const fs::path own = fmt::format("{}-{}", folder.string(), owner);
  auto own_made = make_private_folder(own, owner, taken);
  if (own_made) return own;
  if (!taken) return fail(own_made.error());
  // ... or, when that one is taken too, a fresh one that nobody can have made before.
  std::string pattern = own.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(path_failure(own, platform::error_text(errno)));
  return fs::path(pattern);
}

InstallerFingerprint fingerprint_of(std::string_view bytes) {
  MinisignHasher hasher;
  hasher.update(bytes);
  return InstallerFingerprint{bytes.size(), hasher.finish()};
}

Result<PendingInstaller> PendingInstaller::create(const fs::path& folder, std::string version) {
  const fs::path target = folder / installer_file_name(version);
  // A fixed name: one left by a crash is replaced here rather than piling up. The folder is
  // private, so what is at that name is ours.
  const std::string temp_name = "." + target.filename().string() + ".part";
  if (::unlink((folder / temp_name).c_str()) != 0 && errno != ENOENT)
    return fail(path_failure(folder / temp_name, platform::error_text(errno)));
  auto temp = platform::TempFile::create_beside(target, temp_name, 0700);
  if (!temp) return fail(path_failure(folder / temp_name, temp.error()));
  return PendingInstaller(std::move(version), std::move(*temp));
}

Status PendingInstaller::write(std::span<const char> piece) {
  hasher_.update(piece);
  size_ += piece.size();
  if (gathered_.capacity() < kGatherBytes) gathered_.reserve(kGatherBytes);
  gathered_.append(piece.data(), piece.size());
  if (gathered_.size() >= kGatherBytes) return flush_gathered();
  return ok();
}

Status PendingInstaller::flush_gathered() {
  if (gathered_.empty()) return ok();
  auto written = file_.write(gathered_);
  gathered_.clear();
  if (!written) return fail(path_failure(file_.path(), written.error()));
  return ok();
}

Status PendingInstaller::finish() {
  if (auto flushed = flush_gathered(); !flushed) return flushed;
  gathered_.shrink_to_fit();
  if (auto synced = file_.sync(); !synced) return fail(path_failure(file_.path(), synced.error()));
  fingerprint_ = InstallerFingerprint{size_, hasher_.finish()};
  return ok();
}

Status PendingInstaller::with_mapped_bytes(
    const std::function<Status(std::string_view)>& check) const {
  platform::UniqueFd fd(::open(file_.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(path_failure(file_.path(), platform::error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(path_failure(file_.path(), platform::error_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) != size_)
    return fail(path_failure(file_.path(), "changed while it was written"));
  if (size_ == 0) return check({});
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) return fail(path_failure(file_.path(), platform::error_text(errno)));
  ::madvise(mapped, size_, MADV_SEQUENTIAL);
  // Pages of the file, not of the heap: the system takes them back as it needs.
  Status checked = check(std::string_view(static_cast<const char*>(mapped), size_));
  ::munmap(mapped, size_);
  return checked;
}

Result<fs::path> PendingInstaller::save() {
  const fs::path file = file_.target();
  // The rename replaces a link at the name rather than writing through it; a file of another
  // user is left alone.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    return fail(path_failure(file, kOtherUser));
  if (auto r = file_.commit_replace(); !r) return fail(path_failure(file, r.error()));
  (void)platform::sync_dir(file.parent_path());  // in place; a lost folder flush only delays it
  return file;
}

Result<fs::path> save_installer(std::string_view version, std::string_view bytes,
                                const fs::path& folder) {
  auto prepared = prepare_installer_folder(folder);
  if (!prepared) return fail(prepared.error());
  auto pending = PendingInstaller::create(*prepared, std::string(version));
  if (!pending) return fail(pending.error());
  if (auto r = pending->write(bytes); !r) return fail(r.error());
  if (auto r = pending->finish(); !r) return fail(r.error());
  return pending->save();
}

void end_process_for_installer(platform::Shell& shell) {
  shell.prepare_for_exit();
  std::fflush(nullptr);
  // Nothing else of the program may run now: no destructors, no exit handlers, no other thread.
  std::_Exit(0);
}

Status run_installer(platform::Shell& shell, const fs::path& installer,
                     const InstallerFingerprint& verified, const AfterInstallerStart& after_start,
                     const std::function<void()>& after_check) {
  platform::UniqueFd fd(::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return failf("installer did not start: {}: {}", installer.string(),
                 platform::error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return failf("installer did not start: {}: {}", installer.string(),
                 platform::error_text(errno));
  if (!S_ISREG(st.st_mode))
    return failf("installer did not start: {}: not a regular file", installer.string());
  if (st.st_uid != ::geteuid())
    return failf("installer did not start: {}: {}", installer.string(), kOtherUser);
  auto held = fingerprint_of_fd(fd.get());
  if (!held) return failf("installer did not start: {}: {}", installer.string(), held.error());
  if (*held != verified)
    return failf("installer did not start: {} differs from the verified installer",
                 installer.string());
  if (after_check) after_check();

  // The checked file itself is started: no name is looked up between the check and the start.
  auto started = platform::start_detached_from_fd(
      fd.get(), installer.string(), std::span<const char* const>(kInstallerArguments));
  if (!started) return failf("installer did not start: {}", started.error());
  // Not waited for: the program ends now, and the installer is adopted by the system.
  fd.reset();
  after_start(shell);
  return ok();
}

}  // namespace arv::app_update
