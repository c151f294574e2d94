// The context one engine pass shares with its per-file tasks, and the small operations on upload
// files, asset statuses and that context which the pass, its tasks and the runner share.
//
// Threads: a context lives on the runtime's orchestration thread for one pass. Its server
// session id has its own lock, held only to copy the value out or replace it (a broken lock
// reads as no id and takes no write); `halt` only goes from false to true. The database
// operations are synchronous (db/uploads.h). Failures: the `Store` outcome with the database's
// text.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/uploads.h"
#include "runtime/runtime.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "upload/api_client.h"
#include "upload/control.h"
#include "upload/outcome.h"
#include "upload/progress.h"

namespace arv::upload {

struct EngineContext {
  EngineContext(runtime::Runtime& runtime, EngineConfig config, std::string job_id,
                std::string session_id, ApiClient client, std::shared_ptr<UploadControl> control,
                std::shared_ptr<UploadRunProgress> progress,
                std::optional<std::string> server_session_id)
      : runtime(runtime),
        config(std::move(config)),
        job_id(std::move(job_id)),
        session_id(std::move(session_id)),
        client(std::move(client)),
        control(std::move(control)),
        progress(std::move(progress)),
        server_session_id(std::move(server_session_id)) {}

  runtime::Runtime& runtime;  // its blocking pool opens the files to send
  EngineConfig config;
  std::string job_id;
  std::string session_id;
  ApiClient client;
  std::shared_ptr<UploadControl> control;
  std::shared_ptr<UploadRunProgress> progress;
  // As stored when the pass started; set at most once, by the first credentials reply.
  PoisonableMutex<std::optional<std::string>> server_session_id;
  std::atomic<bool> halt{false};  // a task ended the pass: start no further work

  // Whether the pass should start nothing more: paused, cancelled or halted.
  bool should_stop() const { return control->stop_requested() || halt.load(); }
};

// The server session id; none when it is empty or its lock is broken.
std::optional<std::string> read_server_session_id(EngineContext& context);
bool server_session_known(EngineContext& context);

// Records the server session id in the session row, then in the context (skipped on a broken
// lock). A database failure leaves the context unchanged.
Result<void, UploadSessionOutcome> store_server_session_id(EngineContext& context,
                                                           std::string server_session_id);

// Sets the context's id after the database holds it (skipped on a broken lock).
void remember_server_session_id(EngineContext& context, std::string server_session_id);

// Forgets the file's asset, address and expiry in the database and in `file`; "uploaded" goes
// back to "pending", other statuses stay.
Result<void, UploadSessionOutcome> drop_file_credential(db::UploadFile& file);

// "SCANNED", "UPLOADED", "ASSIGNED", "CONVERTED", "PROCESSING", "SCANNED_NO_QR", exactly.
bool is_asset_received(std::string_view status);

// The asset ids of the files that have one, in list order.
std::vector<std::string> collect_asset_ids(const std::vector<db::UploadFile>& files);

// The files, in list order, whose asset the map names with a received status.
std::vector<db::UploadFile> files_with_received_assets(
    const std::vector<db::UploadFile>& files, const std::map<std::string, std::string>& statuses);

}  // namespace arv::upload
