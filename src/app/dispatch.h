// The single entry from the page to the back end: a command name, its JSON arguments and a way to
// answer. Shell-agnostic: the Qt shell and the test harness call it alike.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/app_handle.h"
#include "support/result.h"

namespace arv::app {

// The answer of one call: a JSON value (records keep their key order), or the error text the page
// gets.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

// Answers through `reply` exactly once: synchronous commands on the calling (main) thread before
// returning, asynchronous ones later from the runtime thread. Returns false, without calling
// reply, when `cmd` is not a command of the program (the shell answers "Command {} not found").
bool invoke_handler(AppHandle& app, const std::string& cmd, nlohmann::json args, Reply reply);

}  // namespace arv::app
