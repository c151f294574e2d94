// Upload commands that look at uploads without changing what runs: upload_server_status (the
// service's progress on a session's files), list_upload_jobs (every page of the organisation's
// jobs), open_upload_in_admin (the job's ingest page in the browser), upload_failed_files (a
// session's failed files with their errors) and recoverable_uploads (the unfinished sessions the
// signed-in organisation can take up again; it repairs sessions left "uploading" by a run that no
// longer exists first).
//
// Threads: upload_failed_files and open_upload_in_admin run in place on the main thread (the
// browser is only started there, never waited for); the others run on the runtime, their database
// reads in place. None takes the update gate's busy guard. Failures: database texts unchanged,
// "UPLOAD_NOT_FOUND", the upload client's codes (api_error_code), the sign-in codes, and
// "UPLOAD_OPEN_BROWSER:{}".
#pragma once

#include <span>

#include "commands/command.h"

namespace arv::commands {

std::span<const Command> upload_query_commands();

}  // namespace arv::commands
