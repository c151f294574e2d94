// Starting a program that is held open: the new process runs exactly the file behind an open
// descriptor, so no name is looked up between a check of that file and its start (a folder
// renamed away and a file planted at the old name cannot take its place).
//
// The program is started through /proc/self/fd/N in the new process, with N inherited across the
// start (its close-on-exec flag is cleared there only), so a script's interpreter can open it too.
// The new process is detached: its own session, no signal blocked, the caller's environment and
// current folder; nothing waits for it (the caller ends soon after, or the system adopts it).
//
// Threads: any; blocks only for the start itself. Failures: the system's text of the start
// ("Permission denied" for a file that may not be run, "No such file or directory" for a missing
// interpreter), or a text naming what could not be prepared.
#pragma once

#include <span>
#include <string>

#include <sys/types.h>

#include "support/result.h"

namespace arv::platform {

// Starts the program open at `program_fd` with `argv0` as its name and `arguments` after it.
// Answers the new process's id.
Result<pid_t> start_detached_from_fd(int program_fd, const std::string& argv0,
                                     std::span<const char* const> arguments);

}  // namespace arv::platform
