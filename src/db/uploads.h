// The upload tables `upload_sessions` and `upload_files`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/result.h"

namespace arv::db {

// Repairs sessions left "uploading" by a run that no longer exists: their "uploading" files go
// back to "pending", then the sessions become "interrupted". The session `keep_id` (the one a live
// run owns) is left alone. Two statements, no transaction: a failure of the second leaves the
// files repaired and the sessions for a later call. Answers the number of sessions changed.
Result<std::uint64_t> reconcile_orphan_uploads(std::optional<std::string> keep_id);

}  // namespace arv::db
