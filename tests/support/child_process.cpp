/*
 * Starts a program for a test with posix_spawn, optionally with its standard output tied to a
 * pipe, then reads that output line by line and collects the exit status. start builds the
 * environment and argument arrays, spawns, and hands the pid and the pipe's read end to a
 * ChildProcess. read_line and wait poll these against deadlines, and the destructor kills and
 * reaps a child whose status was never collected. build_path finds the build folder from the
 * running program's own path.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace arv::test {

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const Env& env,
                                         bool capture_stdout) {
  // A std::map keeps one entry per name and gives the child its variables sorted by name; env
  // entries then override inherited ones.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) {
    // An empty value removes the variable, so a variable cannot be passed set but empty.
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn takes arrays of char*, so mutable copies are made; these copies and env_text must
  // stay alive until the spawn call returns.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture_stdout) {
    // O_CLOEXEC keeps both pipe ends out of the child after exec, while the dup2 action still
    // installs the write end as its standard output.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  pid_t pid = -1;
  // args[0] is used as the program's path, because posix_spawn, unlike posix_spawnp, does not
  // search PATH.
  int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end at once, so a read sees end of file once the
  // child's output closes.
  if (capture_stdout) close(pipe_fds[1]);
  if (err != 0) {
    if (capture_stdout) close(pipe_fds[0]);
    return failf("cannot start {}: {}", argv[0], std::strerror(err));
  }
  // Without capture the read end is -1, which read_line treats as having no output.
  return ChildProcess(pid, capture_stdout ? pipe_fds[0] : -1);
}

// The source is left with pid and descriptor -1, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffer_(std::move(other.buffer_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  // A child whose status was never collected is killed and reaped so that it does not stay a
  // zombie; the wait is bounded.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered complete lines are returned before any new read, so one read holding several lines
    // serves several calls.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or failed poll loops back, and the deadline check on the next pass ends the loop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    // Zero or an error means the output has ended, so the descriptor is closed and marked -1;
    // after this only complete buffered lines are returned.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A process killed by a signal reports 128 plus the signal number; SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // EINTR is retried; any other waitpid failure returns none.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling with WNOHANG every 10 ms lets the deadline apply instead of blocking inside waitpid.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int sig) {
  // Only a child whose status has not been collected is signalled, so once wait has reaped it the
  // pid is not signalled again.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string build_path(const std::string& relative) {
  // The build folder is the nearest folder above the test program with a CMake cache.
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The walk stops at the root; if no cache file is found there, relative is taken from the root.
  while (dir.has_parent_path() && dir != dir.root_path() &&
         !std::filesystem::exists(dir / "CMakeCache.txt"))
    dir = dir.parent_path();
  return (dir / relative).string();
}

}  // namespace arv::test
