// ACTIVE_UPLOAD: the upload session running now, at most one, behind its own lock.
#pragma once

#include <optional>
#include <string>

#include "support/poisonable_mutex.h"

namespace arv::upload {

struct ActiveUpload {
  std::string session_id;
};

// The registry itself, for the code that claims and frees the slot.
PoisonableMutex<std::optional<ActiveUpload>>& active_upload_registry();

// The id of the running session, or none when no session runs or the lock is broken. Holds the
// lock for the read only.
std::optional<std::string> active_upload_session_id();

}  // namespace arv::upload
