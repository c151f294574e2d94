// A program started by a test: arguments and extra environment, its standard output readable line
// by line, its exit code. Killed when the object goes away while it still runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/result.h"

namespace arv::test {

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // `env` entries replace or add to this process's environment (an empty value unsets).
  static Result<ChildProcess> start(const std::vector<std::string>& argv, const Env& env = {},
                                    bool capture_stdout = true);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // The next line of standard output without its newline; none at its end or when `limit`
  // passes first (a guard against hangs, not a timing check).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // The exit code (128 + the signal for a killed process), or none when still running after
  // `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// A program built beside the test programs: `relative` below the build folder.
std::string build_path(const std::string& relative);

}  // namespace arv::test
