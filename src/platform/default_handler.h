// Hands a folder, file or address to the desktop's default handler (`xdg-open`), started directly
// with its argument vector: never through a command interpreter, so no character of the target
// can change what runs.
// Threads: launching is quick and safe from any thread; LaunchedHandler::wait blocks (run it on
// the blocking pool, never on the orchestration or main thread).
// Failures: an empty or option-like target, a handler that cannot be started, and a handler that
// exits with a failure status or on a signal (no handler for the target, say).
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

#include "support/result.h"

namespace arv::platform {

// How long wait() waits for the handler's exit status. Some handlers stay until the program they
// started ends; one still running after this counts as launched.
inline constexpr std::chrono::milliseconds kHandlerSettleTime{5000};

// A started handler. Whatever is not waited for is reaped in the background, so no child is left
// as a zombie. Move-only.
class LaunchedHandler {
 public:
  // A handler whose outcome is already known (no process to wait for).
  explicit LaunchedHandler(Status outcome) : outcome_(std::move(outcome)) {}
  LaunchedHandler(LaunchedHandler&& other) noexcept;
  LaunchedHandler& operator=(LaunchedHandler&& other) noexcept;
  LaunchedHandler(const LaunchedHandler&) = delete;
  LaunchedHandler& operator=(const LaunchedHandler&) = delete;
  ~LaunchedHandler();

  // Blocks until the handler exits or `settle` has passed. Fails with "{program} exited with
  // status {}" or "{program} ended on signal {}".
  Status wait(std::chrono::milliseconds settle = kHandlerSettleTime);

 private:
  friend Result<LaunchedHandler> launch_default_handler(const std::string& target);
  explicit LaunchedHandler(pid_t pid) : pid_(pid) {}
  void reap_in_background();

  pid_t pid_ = -1;
  Status outcome_;
};

// Starts the handler for `target` and returns without waiting for it.
Result<LaunchedHandler> launch_default_handler(const std::string& target);

}  // namespace arv::platform
