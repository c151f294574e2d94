// The start of an upload session's runner as the commands use it: the build's service address
// and the sign-in's token gate for whatever the options leave empty (tests and the loopback
// harness name their own), then upload::spawn_session_runner.
//
// Threads: any; the runner itself runs on the runtime. Failures: as spawn_session_runner
// ("UPLOAD_NOT_FOUND" or the database's text); the slot is free again after any failure.
#pragma once

#include <memory>
#include <string>

#include "platform/app_handle.h"
#include "support/result.h"
#include "upload/runner.h"

namespace arv::upload {

Status start_session_runner(AppHandle app, std::string session_id,
                            std::shared_ptr<UploadControl> control, RunnerOptions options = {});

}  // namespace arv::upload
