#include "app_update/installer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/shell.h"
#include "support/random.h"

extern char** environ;

namespace arv::app_update {
namespace {

namespace fs = std::filesystem;

std::string path_failure(const fs::path& path, std::string_view message) {
  return fmt::format("{}: {}", path.string(), message);
}

// Creates the folder (and its parents) or accepts an existing one only when it is a real folder
// of this user that nobody else can write to: the temporary folder is shared.
Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(path_failure(folder, ec.message()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(path_failure(folder, platform::error_text(errno)));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(path_failure(folder, platform::error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(path_failure(folder, "not a folder"));
  if (st.st_uid != ::geteuid()) return fail(path_failure(folder, "belongs to another user"));
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(path_failure(folder, platform::error_text(errno)));
  return ok();
}

// The file's bytes, read without following a link, only from a regular file of this user.
Result<std::string> read_own_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(platform::error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(platform::error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("belongs to another user");
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::error_text(errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// posix_spawn attributes freed on every way out.
struct SpawnAttributes {
  posix_spawnattr_t attr{};
  bool ready = false;
  SpawnAttributes() { ready = ::posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttributes() {
    if (ready) ::posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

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

Result<fs::path> save_installer(std::string_view version, std::string_view bytes,
                                const fs::path& folder) {
  if (auto made = make_private_folder(folder); !made) return fail(made.error());
  const fs::path file = folder / installer_file_name(version);
  const std::string temp_name = fmt::format(".{}.{}.tmp", file.filename().string(), uuid_v4());
  auto temp = platform::TempFile::create_beside(file, temp_name, 0700);
  if (!temp) return fail(path_failure(file, temp.error()));
  if (auto r = temp->write(bytes); !r) return fail(path_failure(file, r.error()));
  if (auto r = temp->sync(); !r) return fail(path_failure(file, r.error()));
  // The rename replaces a link at the name rather than writing through it; a file of another
  // user is left alone.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    return fail(path_failure(file, "belongs to another user"));
  if (auto r = temp->commit_replace(); !r) return fail(path_failure(file, r.error()));
  (void)platform::sync_dir(folder);  // the file is in place; a lost folder flush only delays it
  return file;
}

void end_process_for_installer(platform::Shell& shell) {
  shell.prepare_for_exit();
  std::fflush(nullptr);
  // Nothing else of the program may run now: no destructors, no exit handlers, no other thread.
  std::_Exit(0);
}

Status run_installer(platform::Shell& shell, const fs::path& installer,
                     std::string_view verified_bytes, const AfterInstallerStart& after_start) {
  auto saved = read_own_file(installer);
  if (!saved) return failf("installer did not start: {}: {}", installer.string(), saved.error());
  if (*saved != verified_bytes)
    return failf("installer did not start: {} differs from the verified installer",
                 installer.string());

  SpawnAttributes attributes;
  if (!attributes.ready) return fail("installer did not start: cannot prepare the process");
  // Its own session, so that it outlives this program; no signal blocked or ignored on our
  // account.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes.attr, &none);
  ::posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

  const std::string program = installer.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const char* argument : kInstallerArguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);

  pid_t child = 0;
  const int error =
      ::posix_spawn(&child, program.c_str(), nullptr, &attributes.attr, argv.data(), environ);
  if (error != 0) return failf("installer did not start: {}", platform::error_text(error));
  // Not waited for: the program ends now, and the installer is adopted by the system.
  after_start(shell);
  return ok();
}

}  // namespace arv::app_update
