#include "platform/default_handler.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace arv::platform {

Status open_with_default_handler(const std::string& target) {
  if (target.empty()) return fail("nothing to open");
  // xdg-open reads a leading "-" as an option; absolute paths and addresses never start with it.
  if (target.front() == '-') return failf("refusing to open {}", target);
  if (target.find('\0') != std::string::npos) return fail("target contains a NUL byte");

  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (int err = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); err != 0)
    return fail(std::strerror(err));
  // The handler may outlive this call (some stay until the opened program ends): reap it
  // off-thread so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

}  // namespace arv::platform
