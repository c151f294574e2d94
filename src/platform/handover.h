// The line a second launch hands to the running instance: its arguments and working folder as one
// JSON object ({"args": [...], "cwd": "..."}) ended by a line feed.
// Threads: any. Failures: none; bytes that are not UTF-8 (arguments and folder names come from
// the system as raw bytes) become U+FFFD, so the hand-over always goes out.
#pragma once

#include <string>
#include <vector>

namespace arv::platform {

std::string handover_line(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace arv::platform
