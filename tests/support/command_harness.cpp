/*
 * Runs one command through invoke_handler and records how its reply arrived. The reply callback
 * and call() share a State on the heap, so a reply that comes after call() returns still writes
 * into live memory. A mutex guards the State because the reply may run on the runtime's thread
 * while the test thread pumps the shell.
 */
#include "support/command_harness.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace arv::test {

CommandHarness::CommandHarness() = default;
CommandHarness::~CommandHarness() = default;

CallResult CommandHarness::call(const std::string& command, nlohmann::json args) {
  struct State {
    std::mutex mutex;
    CallResult result;
    // True only while invoke_handler runs, so answered_on_caller marks just the replies given
    // synchronously inside it.
    std::atomic<bool> invoking{true};
  };
  auto state = std::make_shared<State>();
  const auto caller = std::this_thread::get_id();
  auto* rt = &runtime;
  app::Reply reply = [state, caller, rt](Result<nlohmann::ordered_json> answer) {
    std::lock_guard lock(state->mutex);
    ++state->result.replies;
    state->result.answered_on_caller =
        state->invoking.load() && std::this_thread::get_id() == caller;
    state->result.answered_on_runtime = rt->on_runtime_thread();
    state->result.answer = std::move(answer);
  };
  bool handled = app::invoke_handler(app, command, std::move(args), std::move(reply));
  state->invoking = false;
  if (handled) {
    // Only a handled command waits: the shell's main-thread queue is pumped until the reply sets
    // an answer.
    bool answered = shell.run_main_until([&] {
      std::lock_guard lock(state->mutex);
      return state->result.answer.has_value();
    });
    EXPECT_TRUE(answered) << command << " never answered";
  }
  std::lock_guard lock(state->mutex);
  // A copy is taken under the lock, so later replies cannot change what the caller gets.
  CallResult result = state->result;
  result.handled = handled;
  return result;
}

nlohmann::ordered_json CommandHarness::ok_value(const CallResult& result) {
  if (!result.answer) {
    ADD_FAILURE() << "no answer";
    // After recording the failure it returns null json, so the test can carry on.
    return nullptr;
  }
  if (!*result.answer) {
    ADD_FAILURE() << "failed: " << result.answer->error();
    return nullptr;
  }
  return **result.answer;
}

std::string CommandHarness::error_text(const CallResult& result) {
  if (!result.answer) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  if (*result.answer) {
    ADD_FAILURE() << "succeeded with " << (*result.answer)->dump();
    return {};
  }
  return result.answer->error();
}

}  // namespace arv::test
