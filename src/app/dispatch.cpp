/*
 * Finds a command by name and runs it so that the page gets exactly one answer. A table joined
 * once from every command group is searched by exact name. A synchronous handler runs on the
 * caller's thread and any exception it throws becomes an error answer. An asynchronous handler is
 * spawned on the runtime executor, where the completion handler turns an escaped exception into an
 * error answer in the same way. Both failure paths log the text under kTarget before answering.
 */
#include "app/dispatch.h"

#include <exception>
#include <string_view>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "commands/auth.h"
#include "commands/batch.h"
#include "commands/command.h"
#include "commands/download.h"
#include "commands/folders.h"
#include "commands/history.h"
#include "commands/settings.h"
#include "commands/update.h"
#include "commands/upload.h"
#include "commands/upload_control.h"
#include "commands/upload_queries.h"
#include "commands/upload_start.h"
#include "runtime/runtime.h"
#include "support/log.h"

namespace arv::app {

namespace {

using commands::Command;

constexpr std::string_view kTarget = "arvelune_desktop";

const std::unordered_map<std::string_view, const Command*>& table() {
  // A function-local static is initialised once even when first calls race. The map is
  // heap-allocated and never deleted, so it is still usable during shutdown.
  static const auto* map = [] {
    // Every command group of the program, one per commands file.
    const std::span<const Command> groups[] = {
        commands::settings_commands(),       commands::history_commands(),
        commands::folder_commands(),         commands::auth_commands(),
        commands::batch_commands(),          commands::download_commands(),
        commands::update_commands(),         commands::upload_commands(),
        commands::upload_control_commands(), commands::upload_query_commands(),
        commands::upload_start_commands(),
    };
    auto* m = new std::unordered_map<std::string_view, const Command*>;
    for (auto group : groups)
      for (const Command& command : group) m->emplace(command.name, &command);
    return m;
  }();
  return *map;
}

// The exception is rethrown only to read its message. A non-std exception gives just "command X
// failed".
std::string failure_text(std::string_view name, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("command {} failed: {}", name, e.what());
  } catch (...) {
    return fmt::format("command {} failed", name);
  }
}

}  // namespace

bool invoke_handler(AppHandle& app, const std::string& cmd, nlohmann::json args, Reply reply) {
  auto found = table().find(cmd);  // exact, case-sensitive
  // An unknown name returns false without touching `reply`, leaving the not-found answer to the
  // caller.
  if (found == table().end()) return false;
  const Command& command = *found->second;

  if (command.sync) {
    Result<nlohmann::ordered_json> result;
    try {
      // The sync handler gets args by const reference, and command.name as static text.
      result = command.sync(app, args, command.name);
    } catch (...) {
      // The page still gets its one answer; a lock held by the body is broken by now.
      result = fail(failure_text(command.name, std::current_exception()));
      log::error(kTarget, "{}", result.error());
    }
    reply(std::move(result));
    return true;
  }

  // args is moved into the coroutine, and the name is captured as a view of static text. The
  // completion handler runs on the runtime thread, so `reply` is called there and not on the main
  // thread.
  boost::asio::co_spawn(app.runtime.executor(), command.async(app, std::move(args), command.name),
                        [reply = std::move(reply), name = command.name](
                            std::exception_ptr error, Result<nlohmann::ordered_json> result) {
                          // When the coroutine throws, the result passed in carries no value and
                          // is replaced by the failure text.
                          if (error) {
                            result = fail(failure_text(name, error));
                            log::error(kTarget, "{}", result.error());
                          }
                          reply(std::move(result));
                        });
  return true;
}

}  // namespace arv::app
