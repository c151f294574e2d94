// One engine pass over the open files of an upload session: chunk by chunk (at most 50 files and
// about 250,000 bytes of file list), ask "get-credentials" for the files of the chunk that hold no
// asset yet (one file alone while the server session is unknown: that request opens it), then
// run the chunk's per-file tasks in a pool of at most min(concurrency, 32) and let all of them
// finish before the next chunk.
//
// Threads: runs inside the runner's coroutine on the orchestration thread; the per-file tasks
// are child operations of it, interleaved, never parallel. Failures: none thrown. The pass ends
// with no outcome (out of work, or stopped: the runner reads the flags) or with the outcome that
// ended it early: Paused, Cancelled, Interrupted, Closed, Auth or Store.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/uploads.h"
#include "upload/engine_context.h"
#include "upload/file_task.h"
#include "upload/outcome.h"

namespace arv::upload {

// The widest pool whatever the setting.
inline constexpr std::uint32_t kMaxUploadWorkers = 32;

boost::asio::awaitable<std::optional<UploadSessionOutcome>> run_session_step(
    std::vector<db::UploadFile> files, std::shared_ptr<EngineContext> context);

// The pool of one chunk: every row is started (in order, rows after a halt stop at once), each
// result handled as it arrives; answers the merged session-level outcome of the tasks, if any.
boost::asio::awaitable<std::optional<UploadSessionOutcome>> run_worker_pool(
    std::vector<db::UploadFile> rows, std::shared_ptr<EngineContext> context);

}  // namespace arv::upload
