// Group commit of the upload files' status moves. The tasks of one pass each wait for their own
// move to be committed before going on, as with a write of their own; moves that arrive while a
// commit is being written wait for it to end and then go together in the next one, so N
// concurrent tasks share one flush of the journal instead of paying one each. The commits run
// on the blocking pool, never on the orchestration thread.
//
// Threads: write() is called by coroutines on the runtime's orchestration thread (the writer's
// state is not locked). Failures: each move answers its own database outcome
// (db::set_file_statuses).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/uploads.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace arv::upload {

class FileStatusWriter {
 public:
  explicit FileStatusWriter(runtime::Runtime& runtime) : runtime_(runtime) {}
  FileStatusWriter(const FileStatusWriter&) = delete;
  FileStatusWriter& operator=(const FileStatusWriter&) = delete;

  // Resumes once a commit holding `move` has ended, with the move's own outcome.
  boost::asio::awaitable<Status> write(db::FileStatusWrite move);

  // Commits written so far (read on the orchestration thread, or once the writes have ended).
  std::uint64_t commits() const { return commits_; }

 private:
  runtime::Runtime& runtime_;
  // The moves not yet taken by a commit, and where each one's answer goes.
  std::vector<db::FileStatusWrite> queued_;
  std::vector<std::shared_ptr<std::optional<Status>>> queued_answers_;
  std::uint64_t commits_ = 0;
  bool committing_ = false;
  runtime::Notify committed_;
};

}  // namespace arv::upload
