// Folder commands: open a history run's folder or a configured folder in the file manager, and let
// the user pick a folder. Opening goes through the shell's default handler, never a command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/dispatch.h"
#include "support/result.h"

namespace arv::commands {

// The checks of open_history_folder: the run's recorded folder, canonical, an existing directory.
Result<std::filesystem::path> history_folder_to_open(const std::string& history_id);
// The checks of open_in_explorer: a local absolute path to an existing directory inside the
// download folder or the enabled hot folder (canonical forms, compared by components).
Result<std::filesystem::path> explorer_folder_to_open(const std::string& path);

boost::asio::awaitable<Status> open_history_folder(app::AppHandle app, std::string history_id);
boost::asio::awaitable<Status> open_in_explorer(app::AppHandle app, std::string path);
// The chosen folder, none when the user closed the picker without choosing.
boost::asio::awaitable<Result<std::optional<std::string>>> pick_folder(app::AppHandle app);

}  // namespace arv::commands
