// History commands: list_download_history and clear_download_history, the download-history list
// of the history screen. Both run on the main thread; a database failure answers "Failed to list
// history: {}" or "Failed to clear history: {}".
#pragma once

#include <span>

#include "commands/command.h"

namespace arv::commands {

std::span<const Command> history_commands();

}  // namespace arv::commands
