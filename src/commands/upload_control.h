// The commands that act on the running upload session: pause_upload, cancel_upload (a running
// session is told to stop; a stored one is marked cancelled) and current_upload (the last
// progress snapshot while it belongs to the running session).
//
// Threads: synchronous, on the main thread. The running-session slot is locked only to check and
// set a flag, never while the database or the last snapshot's lock is taken. Failures:
// "UPLOAD_STATE_LOCK", "UPLOAD_NOT_FOUND" or the database's own text.
#pragma once

#include <span>

#include "commands/command.h"

namespace arv::commands {

std::span<const Command> upload_control_commands();

}  // namespace arv::commands
