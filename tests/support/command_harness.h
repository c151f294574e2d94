// Calls commands through the real dispatcher, with a fake shell and a real runtime. The test
// thread plays the main thread: synchronous commands answer on it at once; for asynchronous ones
// call() pumps the fake shell's main-thread queue until the answer arrives from the runtime.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "runtime/runtime.h"
#include "support/fake_shell.h"

namespace arv::test {

struct CallResult {
  bool handled = false;
  std::optional<Result<nlohmann::ordered_json>> answer;  // empty when not handled
  int replies = 0;                                       // how often reply was called
  bool answered_on_caller = false;   // reply ran on the calling thread before invoke returned
  bool answered_on_runtime = false;  // reply ran on the runtime's thread
};

class CommandHarness {
 public:
  CommandHarness();
  ~CommandHarness();

  CallResult call(const std::string& command, nlohmann::json args = nlohmann::json::object());

  // The answer's value, or a test failure naming the error.
  nlohmann::ordered_json ok_value(const CallResult& result);
  // The answer's error text, or a test failure when it succeeded.
  std::string error_text(const CallResult& result);

  FakeShell shell;
  runtime::Runtime runtime{1};
  app::AppHandle app{shell, runtime};
};

}  // namespace arv::test
