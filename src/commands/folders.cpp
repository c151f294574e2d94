#include "commands/folders.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands/args.h"
#include "db/history.h"
#include "db/settings.h"
#include "platform/main_thread.h"
#include "platform/open_target.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "runtime/blocking.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// A configured folder allows `canonical` when it is set, still resolves, and contains it. A folder
// that no longer resolves allows nothing.
bool folder_allows(const std::string& folder, const std::filesystem::path& canonical) {
  if (folder.empty()) return false;
  auto base = platform::canonical_path(folder);
  return base && platform::path_within(canonical, *base);
}

// Hands the folder to the shell on the main thread; the native path bytes go unchanged, so the
// folder opened is exactly the one checked.
boost::asio::awaitable<Status> open_folder(AppHandle app, std::filesystem::path folder) {
  auto opened = co_await platform::open_target(app.shell, app.runtime, folder.native());
  if (!opened) co_return failf("Failed to open folder: {}", opened.error());
  co_return ok();
}

// The checks of open_history_folder: the run's recorded folder, canonical, an existing directory.
Result<std::filesystem::path> history_folder_to_open(const std::string& history_id) {
  auto recorded = db::get_history_local_path(history_id);
  if (!recorded) return failf("Failed to load history row: {}", recorded.error());
  if (!*recorded) return fail("History row has no recorded local path");
  if (!platform::is_absolute_path(**recorded))
    return fail("History row local path is not absolute");
  auto canonical = platform::canonical_path(**recorded);
  if (!canonical)
    return failf("Folder no longer accessible (may have been moved or deleted): {}",
                 canonical.error());
  if (!is_folder(*canonical)) return fail("History path is not a directory");
  return canonical;
}

// The checks of open_in_explorer: a local absolute path to an existing directory inside the
// download folder or the enabled hot folder (canonical forms, compared by components).
Result<std::filesystem::path> explorer_folder_to_open(const std::string& path) {
  if (path.find("://") != std::string::npos)
    return fail("URLs are not allowed — only local folder paths");
  if (!platform::is_absolute_path(path)) return fail("Only absolute paths are allowed");
  auto canonical = platform::canonical_path(path);
  if (!canonical) return failf("Path not accessible: {}", canonical.error());
  if (!is_folder(*canonical)) return fail("Path is not a directory");
  auto settings = db::load_settings();
  if (!settings) return failf("Failed to load settings: {}", settings.error());
  const bool allowed =
      folder_allows(settings->download_folder, *canonical) ||
      (settings->hot_folder_enabled && folder_allows(settings->hot_folder_path, *canonical));
  if (!allowed) return fail("Path is not within a configured folder");
  return canonical;
}

boost::asio::awaitable<Result<ordered_json>> open_history_folder(AppHandle app, json args,
                                                                 std::string_view name) {
  auto id = arg<std::string>(args, name, "historyId");
  if (!id) co_return fail(id.error());
  // Resolving a folder may hang on an unreachable share: never on the orchestration thread.
  auto check = [id = std::move(*id)] { return history_folder_to_open(id); };
  auto folder = co_await runtime::run_blocking(app.runtime, std::move(check));
  if (!folder) co_return fail(folder.error());
  co_return null_answer(co_await open_folder(app, std::move(*folder)));
}

boost::asio::awaitable<Result<ordered_json>> open_in_explorer(AppHandle app, json args,
                                                              std::string_view name) {
  auto path = arg<std::string>(args, name, "path");
  if (!path) co_return fail(path.error());
  auto check = [path = std::move(*path)] { return explorer_folder_to_open(path); };
  auto folder = co_await runtime::run_blocking(app.runtime, std::move(check));
  if (!folder) co_return fail(folder.error());
  co_return null_answer(co_await open_folder(app, std::move(*folder)));
}

// The chosen folder, null when the user closed the picker without choosing.
boost::asio::awaitable<Result<ordered_json>> pick_folder(AppHandle app, json, std::string_view) {
  using Choice = std::optional<std::vector<std::string>>;
  platform::Shell& shell = app.shell;
  // The dialog opens on the main thread; this task waits for its report without blocking the
  // runtime.
  auto picking =
      platform::await_on_main<Choice>(shell, [&shell](std::function<void(Choice)> answer) {
        platform::OpenDialogOptions options;
        options.directory = true;
        shell.open_dialog(std::move(options), std::move(answer));
      });
  auto reported = co_await std::move(picking);
  if (!reported) co_return fail("Folder picker dialog was cancelled");
  if (!*reported || (*reported)->empty()) co_return ordered_json(nullptr);
  co_return ordered_json((*reported)->front());
}

constexpr Command kCommands[] = {
    {"open_history_folder", nullptr, open_history_folder},
    {"open_in_explorer", nullptr, open_in_explorer},
    {"pick_folder", nullptr, pick_folder},
};

}  // namespace

std::span<const Command> folder_commands() {
  return kCommands;
}

}  // namespace arv::commands
