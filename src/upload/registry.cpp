/*
 * Keeps the single ACTIVE_UPLOAD slot behind a poisonable lock: a claim fills it with a fresh
 * control, a release empties it only for the same session id, and pause and cancel set flags on
 * the stored control.
 */
#include "upload/registry.h"

#include "upload/watch_registry.h"

namespace arv::upload {

ActiveUploadRegistry& active_upload_registry() {
  // A function-local static, built once on first use.
  static ActiveUploadRegistry registry;
  return registry;
}

Result<std::shared_ptr<UploadControl>> begin_active_upload(std::string_view session_id,
                                                           ActiveUploadRegistry& registry) {
  auto guard = registry.lock();
  if (guard.poisoned()) return fail(kUploadStateLock);
  if (guard->has_value()) return fail(kUploadAlreadyRunning);
  auto control = std::make_shared<UploadControl>();
  *guard = ActiveUpload{std::string(session_id), control};
  return control;
}

void end_active_upload(std::string_view session_id, ActiveUploadRegistry& registry) {
  // Moving the entry out lets its control be destroyed after the lock is dropped.
  std::optional<ActiveUpload> released;  // dropped after the lock, like every other holder
  {
    auto guard = registry.lock();
    if (guard.poisoned() || !guard->has_value() || (*guard)->session_id != session_id) return;
    released = std::exchange(*guard, std::nullopt);
  }
}

std::optional<std::string> active_upload_session_id(ActiveUploadRegistry& registry) {
  auto id = registry.with_lock([](std::optional<ActiveUpload>& slot) -> std::optional<std::string> {
    if (!slot) return std::nullopt;
    return slot->session_id;
  });
  if (!id) return std::nullopt;  // broken lock: readers get no value
  return *id;
}

Status pause_active_upload(ActiveUploadRegistry& registry) {
  auto guard = registry.lock();
  if (guard.poisoned()) return fail(kUploadStateLock);
  // Pause goes to whatever session runs; no id is checked, and a missing control is skipped.
  if (guard->has_value() && (*guard)->control) (*guard)->control->request_pause();
  return {};
}

Result<bool> cancel_active_upload(std::string_view session_id, ActiveUploadRegistry& registry) {
  auto guard = registry.lock();
  if (guard.poisoned()) return fail(kUploadStateLock);
  if (!guard->has_value() || (*guard)->session_id != session_id) return false;
  if ((*guard)->control) (*guard)->control->request_cancel();
  return true;
}

bool upload_may_be_running(ActiveUploadRegistry& registry) {
  auto guard = registry.lock();
  // A broken lock counts as running, so callers that must not end a run stay cautious.
  return guard.poisoned() || guard->has_value();
}

}  // namespace arv::upload
