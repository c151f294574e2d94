// The shape of one entry of the command table. Each subsystem lists its commands in a group
// (a span of Command) that dispatch.cpp joins into the table.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch.h"

namespace arv::app {

// Runs in place on the main thread.
using SyncHandler = Result<nlohmann::ordered_json> (*)(AppHandle& app, const nlohmann::json& args,
                                                       std::string_view name);
// Runs as a coroutine on the runtime; decodes its arguments there.
using AsyncHandler = boost::asio::awaitable<Result<nlohmann::ordered_json>> (*)(
    AppHandle app, nlohmann::json args, std::string_view name);

// Exactly one of the two handlers is set. `name` is static text.
struct Command {
  std::string_view name;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

// Settings, history and folder commands.
std::span<const Command> core_commands();
// start_login, get_auth_state, logout.
std::span<const Command> auth_commands();
// fetch_batch_list, fetch_batch_detail, update_batch_status.
std::span<const Command> batch_commands();
// start_download, retry_download, cancel_download.
std::span<const Command> download_commands();

}  // namespace arv::app
