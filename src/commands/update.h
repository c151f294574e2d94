// Self-update commands: get_app_update_state (the update state as the page reads it),
// postpone_app_update (automatic updates off until the next launch; false once the install is
// committed) and set_app_update_hold (the page's hold and the leases it took; "UPDATE_INSTALLING"
// when it asks to hold while an install is under way). All three run in place on the main thread
// over the process's update state and gate; argument errors are the dispatcher's texts.
#pragma once

#include <span>

#include "commands/command.h"

namespace arv::commands {

std::span<const Command> update_commands();

}  // namespace arv::commands
