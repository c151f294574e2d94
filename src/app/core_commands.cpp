// The application core's commands: settings, download history and folders.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/command.h"
#include "commands/folders.h"
#include "commands/history.h"
#include "commands/settings.h"

namespace arv::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A body that answers nothing reaches the page as null.
Result<ordered_json> answer(const Status& status) {
  // Only the error or success of the status matters; its error text passes through unchanged.
  if (!status) return fail(status.error());
  return ordered_json(nullptr);
}

// Takes no arguments. The settings are read and then serialised with db::settings_to_json.
Result<ordered_json> get_settings(AppHandle&, const json&, std::string_view) {
  auto settings = commands::get_settings();
  if (!settings) return fail(settings.error());
  return db::settings_to_json(*settings);
}

Result<ordered_json> save_settings(AppHandle&, const json& args, std::string_view name) {
  // "settings" is required and decoded by db::settings_from_json. A decode error is answered
  // before anything is saved.
  auto settings = arg_with(args, name, "settings", db::settings_from_json);
  if (!settings) return fail(settings.error());
  return answer(commands::save_settings(*settings));
}

Result<ordered_json> list_download_history(AppHandle&, const json& args, std::string_view name) {
  // limit and offset may each be absent. They are passed on as empty optionals; a present value
  // must fit the std::int64_t target.
  auto limit = arg<std::optional<std::int64_t>>(args, name, "limit");
  if (!limit) return fail(limit.error());
  auto offset = arg<std::optional<std::int64_t>>(args, name, "offset");
  if (!offset) return fail(offset.error());
  auto entries = commands::list_download_history(*limit, *offset);
  if (!entries) return fail(entries.error());
  // Starting from an empty array means zero entries answer [] instead of null.
  ordered_json out = ordered_json::array();
  for (const auto& entry : *entries) out.push_back(db::history_entry_to_json(entry));
  return out;
}

Result<ordered_json> clear_download_history(AppHandle&, const json&, std::string_view) {
  auto removed = commands::clear_download_history();
  if (!removed) return fail(removed.error());
  // Answers the value clear_download_history returned as a JSON value.
  return ordered_json(*removed);
}

boost::asio::awaitable<Result<ordered_json>> open_history_folder(AppHandle app, json args,
                                                                 std::string_view name) {
  // "historyId" is a required string. The awaited status becomes null or the error text through
  // answer.
  auto id = arg<std::string>(args, name, "historyId");
  if (!id) co_return fail(id.error());
  // app is passed by value into the coroutine, so the handle copy outlives the dispatcher's call
  // frame.
  co_return answer(co_await commands::open_history_folder(app, std::move(*id)));
}

boost::asio::awaitable<Result<ordered_json>> open_in_explorer(AppHandle app, json args,
                                                              std::string_view name) {
  auto path = arg<std::string>(args, name, "path");
  if (!path) co_return fail(path.error());
  co_return answer(co_await commands::open_in_explorer(app, std::move(*path)));
}

boost::asio::awaitable<Result<ordered_json>> pick_folder(AppHandle app, json, std::string_view) {
  // chosen holds two layers. An outer failure becomes the error text, an empty inner optional (no
  // folder chosen) becomes null, and otherwise the chosen value is answered.
  auto chosen = co_await commands::pick_folder(app);
  if (!chosen) co_return fail(chosen.error());
  co_return *chosen ? ordered_json(**chosen) : ordered_json(nullptr);
}

// The four entries with a sync handler run on the main thread inside invoke_handler. The three
// with an async handler run as coroutines on the runtime.
constexpr Command kCommands[] = {
    {"get_settings", get_settings, nullptr},
    {"save_settings", save_settings, nullptr},
    {"list_download_history", list_download_history, nullptr},
    {"clear_download_history", clear_download_history, nullptr},
    {"open_history_folder", nullptr, open_history_folder},
    {"open_in_explorer", nullptr, open_in_explorer},
    {"pick_folder", nullptr, pick_folder},
};

}  // namespace

std::span<const Command> core_commands() {
  return kCommands;
}

}  // namespace arv::app
