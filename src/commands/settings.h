// Settings commands: get_settings and save_settings, the user's settings row as the page reads
// and saves it. Both run on the main thread; failures are the page's texts ("Failed to load
// settings: {}", "Failed to save settings: {}", the flat-mode and hot-folder refusal).
#pragma once

#include <span>

#include "commands/command.h"

namespace arv::commands {

std::span<const Command> settings_commands();

}  // namespace arv::commands
