// Folder commands: open_history_folder and open_in_explorer open a history run's folder or a
// configured folder in the file manager, pick_folder lets the user pick a folder. All three run
// on the runtime; the shell's work (default handler, dialog) happens on the main thread. Opening
// goes through the shell's default handler, never a command line, and only after the folder
// passed its checks; every refusal is the page's text.
#pragma once

#include <span>

#include "commands/command.h"

namespace arv::commands {

std::span<const Command> folder_commands();

}  // namespace arv::commands
