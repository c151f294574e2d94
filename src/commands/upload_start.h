// The commands that start a run of an upload session: start_upload (a new session from dropped or
// picked paths), resume_upload (a paused or interrupted one), retry_failed_uploads (its failed
// files back in the queue) and restart_in_new_session (the open files of a closed session moved
// into a new one).
//
// Each takes the update gate's busy guard for its whole duration, checks the session, the sign-in
// and the organisation, then claims the one running-session slot, and frees the slot again before
// answering on every later failure; once the runner is spawned, the slot is the runner's.
//
// Threads: run on the runtime as tasks; scans on the blocking pool; database calls are short and
// synchronous. Failures: the page's error texts ("UPLOAD_NO_JOB", "UPLOAD_ALREADY_RUNNING",
// "UPLOAD_STORE_ERROR:{}", ...); database texts pass through unchanged.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/command.h"
#include "upload/runner.h"

namespace arv::commands {

std::span<const Command> upload_start_commands();

// The body of start_upload with the runner's options as a parameter, so a session's transfers
// can be pointed elsewhere than the build's service (a store under a CA of its own). Fields left
// empty are filled as start_session_runner fills them; the sign-in check is always the process's
// token gate. The command itself passes none.
boost::asio::awaitable<Result<nlohmann::ordered_json>> start_upload(AppHandle app,
                                                                    nlohmann::json args,
                                                                    std::string_view name,
                                                                    upload::RunnerOptions options);

}  // namespace arv::commands
