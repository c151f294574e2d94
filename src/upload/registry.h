// ACTIVE_UPLOAD: the upload session running now, at most one, with its stop signal, behind its
// own lock; the claim and release of that slot and the guard that releases it.
//
// Threads: any. The lock is held only for a check and a change: never across a wait, a database
// call or another lock (the update gate takes its own lock first, then this one). A lock left
// broken by a failure is never repaired: claims answer "UPLOAD_STATE_LOCK", releases do nothing,
// and readers of the id get none; only upload_may_be_running counts it as a running upload.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "upload/control.h"

namespace arv::upload {

inline constexpr const char* kUploadAlreadyRunning = "UPLOAD_ALREADY_RUNNING";

struct ActiveUpload {
  std::string session_id;
  std::shared_ptr<UploadControl> control;
};

using ActiveUploadRegistry = PoisonableMutex<std::optional<ActiveUpload>>;

// The process's slot.
ActiveUploadRegistry& active_upload_registry();

// Claims the slot for `session_id` with a fresh control (both flags false) and answers that
// control; "UPLOAD_STATE_LOCK" on a broken lock, "UPLOAD_ALREADY_RUNNING" while any session holds
// it (the same one included), the slot unchanged.
Result<std::shared_ptr<UploadControl>> begin_active_upload(
    std::string_view session_id, ActiveUploadRegistry& registry = active_upload_registry());

// Empties the slot when it holds exactly `session_id`; otherwise (another id, empty, broken lock)
// does nothing.
void end_active_upload(std::string_view session_id,
                       ActiveUploadRegistry& registry = active_upload_registry());

// The id of the running session, or none when no session runs or the lock is broken.
std::optional<std::string> active_upload_session_id(
    ActiveUploadRegistry& registry = active_upload_registry());

// Sets the running session's paused flag and wakes its waiters, both under the lock; nothing when
// no session runs. "UPLOAD_STATE_LOCK" on a broken lock.
Status pause_active_upload(ActiveUploadRegistry& registry = active_upload_registry());

// Sets the cancelled flag of the running session when it is exactly `session_id` (and wakes its
// waiters, under the lock): true; false when none or another session runs. "UPLOAD_STATE_LOCK" on
// a broken lock.
Result<bool> cancel_active_upload(std::string_view session_id,
                                  ActiveUploadRegistry& registry = active_upload_registry());

// Whether an upload may be running: a registered session, and also a broken lock, since it can
// no longer be told. For the window-close rule and the update gate, which must not end a run.
bool upload_may_be_running(ActiveUploadRegistry& registry = active_upload_registry());

// Releases the slot of one session once, when dropped (every path, unwinding included), unless
// released already. Move-only.
class ActiveUploadGuard {
 public:
  explicit ActiveUploadGuard(std::string session_id,
                             ActiveUploadRegistry& registry = active_upload_registry())
      : session_id_(std::move(session_id)), registry_(&registry) {}
  ActiveUploadGuard(ActiveUploadGuard&& other) noexcept
      : session_id_(std::move(other.session_id_)),
        registry_(std::exchange(other.registry_, nullptr)) {}
  ActiveUploadGuard& operator=(ActiveUploadGuard&&) = delete;
  ActiveUploadGuard(const ActiveUploadGuard&) = delete;
  ActiveUploadGuard& operator=(const ActiveUploadGuard&) = delete;
  ~ActiveUploadGuard() { release(); }

  void release() {
    if (registry_ == nullptr) return;
    end_active_upload(session_id_, *std::exchange(registry_, nullptr));
  }

 private:
  std::string session_id_;
  ActiveUploadRegistry* registry_;
};

}  // namespace arv::upload
