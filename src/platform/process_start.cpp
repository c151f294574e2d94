#include "platform/process_start.h"

#include <csignal>
#include <vector>

#include <spawn.h>

#include <fmt/format.h>

#include "platform/files.h"

extern char** environ;

namespace arv::platform {
namespace {

// posix_spawn's attributes and file actions, freed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ready = false;
  bool actions_ready = false;
  SpawnSetup() {
    attr_ready = ::posix_spawnattr_init(&attr) == 0;
    actions_ready = ::posix_spawn_file_actions_init(&actions) == 0;
  }
  ~SpawnSetup() {
    if (attr_ready) ::posix_spawnattr_destroy(&attr);
    if (actions_ready) ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<pid_t> start_detached_from_fd(int program_fd, const std::string& argv0,
                                     std::span<const char* const> arguments) {
  if (program_fd < 0) return fail(error_text(EBADF));
  SpawnSetup setup;
  if (!setup.attr_ready || !setup.actions_ready) return fail("cannot prepare the process");
  // Its own session, so that it outlives this program; no signal blocked on our account.
  sigset_t none;
  sigemptyset(&none);
  if (::posix_spawnattr_setsigmask(&setup.attr, &none) != 0 ||
      ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK) != 0)
    return fail("cannot prepare the process");
  // A dup2 onto itself clears close-on-exec in the new process only: the descriptor is still open
  // after the start, where a script's interpreter opens /proc/self/fd/N, while no other child
  // started meanwhile by another thread inherits it.
  if (int error = ::posix_spawn_file_actions_adddup2(&setup.actions, program_fd, program_fd);
      error != 0)
    return fail(error_text(error));

  // /proc/self is the new process here: the name resolves to the descriptor it inherited.
  const std::string program = fmt::format("/proc/self/fd/{}", program_fd);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);

  pid_t child = 0;
  const int error =
      ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (error != 0) return fail(error_text(error));
  return child;
}

}  // namespace arv::platform
