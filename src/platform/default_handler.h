// Hands a folder, file or address to the desktop's default handler (`xdg-open`), started directly
// with its argument vector: never through a command interpreter, so no character of the target
// can change what runs.
#pragma once

#include <string>

#include "support/result.h"

namespace arv::platform {

// Starts the handler and returns without waiting for it; the child is reaped in the background.
// Fails when the target is empty or looks like an option, or when the handler cannot be started.
Status open_with_default_handler(const std::string& target);

}  // namespace arv::platform
