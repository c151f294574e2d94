#include "upload/registry.h"

namespace arv::upload {

PoisonableMutex<std::optional<ActiveUpload>>& active_upload_registry() {
  static PoisonableMutex<std::optional<ActiveUpload>> registry;
  return registry;
}

std::optional<std::string> active_upload_session_id() {
  auto id = active_upload_registry().with_lock(
      [](std::optional<ActiveUpload>& slot) -> std::optional<std::string> {
        if (!slot) return std::nullopt;
        return slot->session_id;
      });
  if (!id) return std::nullopt;  // broken lock: readers get no value
  return *id;
}

}  // namespace arv::upload
