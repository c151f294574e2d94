// WATCH_FOLDER: the registered watch folder, at most one, behind its own lock. The watch-folder
// task registers its folder here for as long as it watches; the update gate reads it before an
// install, so that an install never ends a watch in progress.
//
// Threads: any; each accessor holds the lock for its read only and takes no other lock. A lock
// left broken by a failure counts as a registered watch folder for the gate (the safe side: no
// install while it is unknown whether a folder is watched).
#pragma once

#include <optional>
#include <string>

#include "support/poisonable_mutex.h"

namespace arv::upload {

struct WatchFolderRegistration {
  std::string path;  // the watched folder, as the page gave it
};

using WatchFolderRegistry = PoisonableMutex<std::optional<WatchFolderRegistration>>;

// The process's registration.
WatchFolderRegistry& watch_folder_registry();

// True when a watch folder is registered, and whenever the lock is broken.
bool is_watch_folder_active(WatchFolderRegistry& registry = watch_folder_registry());

}  // namespace arv::upload
