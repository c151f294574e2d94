// WATCH_FOLDER: the registered watch folder, at most one, behind its own lock, and the operations
// on it. start_watch_folder registers (replacing), stop_watch_folder clears; releasing a
// registration releases its stop signal, which ends its task. The update gate reads it before an
// install, so that an install never ends a watch in progress; an upload hands its files over
// through mark_watch_files_taken so that the watch does not offer them again.
//
// Threads: any; each operation holds the lock for a short section that does no file-system work
// and never waits. Lock order: the WatchSeen lock and the update gate's lock come before this
// one; nothing here takes the WatchSeen lock while holding it. A lock left broken by a failure
// counts as a registered watch folder for the gate (the safe side: no install while it is unknown
// whether a folder is watched); writers then answer "UPLOAD_STATE_LOCK" and change nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "upload/records.h"
#include "upload/watch.h"
#include "upload/watch_stop.h"

namespace arv::upload {

inline constexpr const char* kUploadStateLock = "UPLOAD_STATE_LOCK";

struct WatchFolderRegistration {
  std::string path;  // the watched folder, exactly as the page gave it
  SharedWatchSeen seen;
  WatchStopSender stop;
};

using WatchFolderRegistry = PoisonableMutex<std::optional<WatchFolderRegistration>>;

// The process's registration.
WatchFolderRegistry& watch_folder_registry();

// True when a watch folder is registered, and whenever the lock is broken.
bool is_watch_folder_active(WatchFolderRegistry& registry = watch_folder_registry());

// Replaces any registration (ending its task) with `registration`. On a broken lock answers
// "UPLOAD_STATE_LOCK"; `registration` is then released and the registered watch stays.
Status register_watch_folder(WatchFolderRegistration registration,
                             WatchFolderRegistry& registry = watch_folder_registry());

// Clears the registration (ending its task); with none, does nothing. "UPLOAD_STATE_LOCK" on a
// broken lock.
Status clear_watch_folder(WatchFolderRegistry& registry = watch_folder_registry());

// The registered folder as given; none when nothing is registered or the lock is broken.
std::optional<std::string> registered_watch_folder(
    WatchFolderRegistry& registry = watch_folder_registry());

// True when `seen` is the memory of the current registration (the same object). False also on a
// broken lock. `registry` stays locked while `then` runs when it answers true, so a task can
// emit while its registration is certain to stand.
bool while_registered(const SharedWatchSeen& seen, const std::function<void()>& then,
                      WatchFolderRegistry& registry = watch_folder_registry());

// What one hand-over marked, so that it can be undone; empty when it marked nothing.
struct WatchHandOver {
  SharedWatchSeen seen;
  std::uint64_t generation = 0;
  std::vector<TakenMark> marks;
};

// Marks the accepted files that lie directly in the watch folder as handed to an upload (one
// generation for all of them). Does nothing without a registration, on a broken lock, or when no
// such file is among them.
WatchHandOver mark_watch_files_taken(const std::vector<ScannedFile>& accepted,
                                     WatchFolderRegistry& registry = watch_folder_registry());

// Undoes a hand-over whose upload did not start, so the watch offers its files again. Takes only
// the memory's lock (the registration may have changed since; the memory is then unused).
void undo_watch_hand_over(const WatchHandOver& hand_over);

}  // namespace arv::upload
