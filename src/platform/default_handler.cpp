/*
 * Starts xdg-open with posix_spawnp and follows the child. launch_default_handler checks the
 * target and spawns it, and the returned LaunchedHandler owns the pid. wait polls with a
 * non-blocking waitpid until the child exits or the settle time passes, and stores the outcome. A
 * child no longer waited for is handed to a detached thread that blocks in waitpid. A pid_ of -1
 * means no child is owned.
 */
#include "platform/default_handler.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace arv::platform {

namespace {

constexpr const char* kProgram = "xdg-open";
// How often wait() looks at a handler that has not exited yet.
constexpr std::chrono::milliseconds kPollInterval{10};

// Maps a waitpid status to a Status: only exit code 0 succeeds, and exit code 3, for example,
// gives "xdg-open exited with status 3".
Status describe_exit(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return ok();
    return failf("{} exited with status {}", kProgram, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return failf("{} ended on signal {}", kProgram, WTERMSIG(status));
  return failf("{} ended abnormally", kProgram);
}

}  // namespace

LaunchedHandler::LaunchedHandler(LaunchedHandler&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), outcome_(std::move(other.outcome_)) {}

LaunchedHandler& LaunchedHandler::operator=(LaunchedHandler&& other) noexcept {
  if (this != &other) {
    // The child this object held is handed off for reaping before the other's is taken over, so it
    // is never left unreaped.
    reap_in_background();
    pid_ = std::exchange(other.pid_, -1);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

LaunchedHandler::~LaunchedHandler() {
  reap_in_background();
}

void LaunchedHandler::reap_in_background() {
  if (pid_ <= 0) return;
  // The pid is captured by value because the thread outlives the object; the loop repeats only on
  // EINTR.
  std::thread([pid = pid_] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  pid_ = -1;
}

Status LaunchedHandler::wait(std::chrono::milliseconds settle) {
  if (pid_ <= 0) return outcome_;
  const auto until = std::chrono::steady_clock::now() + settle;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      outcome_ = describe_exit(status);
      return outcome_;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      outcome_ = failf("waiting for {} failed: {}", kProgram, std::strerror(errno));
      return outcome_;
    }
    if (std::chrono::steady_clock::now() >= until) {
      // Still running: it started what it opens and stays with it.
      reap_in_background();
      return ok();
    }
    // Polls every 10 ms, so the default settle of 5000 ms makes at most about 500 checks.
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<LaunchedHandler> launch_default_handler(const std::string& target) {
  if (target.empty()) return fail("nothing to open");
  // xdg-open reads a leading "-" as an option; absolute paths and addresses never start with it.
  if (target.front() == '-') return failf("refusing to open {}", target);
  if (target.find('\0') != std::string::npos) return fail("target contains a NUL byte");

  std::string program = kProgram;
  // argv[0] is a mutable copy of the program name because posix_spawnp takes char* const[]; the
  // array must end in nullptr.
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and answers an error number instead of setting errno.
  if (int err = posix_spawnp(&pid, kProgram, nullptr, nullptr, argv, environ); err != 0)
    return fail(std::strerror(err));
  return LaunchedHandler(pid);
}

}  // namespace arv::platform
