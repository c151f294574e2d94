// One entry of the command table. Each commands file lists its subsystem's entries in one group
// (a span of Command, static for the life of the process) that the application joins into the
// table. A synchronous entry runs in place on the main thread; an asynchronous one runs as a
// coroutine on the runtime and decodes its arguments there. Every failure, argument decoding
// included, is the error text the page gets.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "support/result.h"

namespace arv::commands {

// Runs in place on the main thread.
using SyncHandler = Result<nlohmann::ordered_json> (*)(AppHandle& app, const nlohmann::json& args,
                                                       std::string_view name);
// Runs as a coroutine on the runtime; takes its handle and arguments by value.
using AsyncHandler = boost::asio::awaitable<Result<nlohmann::ordered_json>> (*)(
    AppHandle app, nlohmann::json args, std::string_view name);

// Exactly one of the two handlers is set. `name` is static text.
struct Command {
  std::string_view name;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

// A body that answers nothing reaches the page as null.
Result<nlohmann::ordered_json> null_answer(const Status& status);

}  // namespace arv::commands
