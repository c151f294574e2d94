#include "upload/watch_registry.h"

namespace arv::upload {

WatchFolderRegistry& watch_folder_registry() {
  static WatchFolderRegistry registry;
  return registry;
}

bool is_watch_folder_active(WatchFolderRegistry& registry) {
  auto slot = registry.lock();
  return slot.poisoned() || slot->has_value();
}

}  // namespace arv::upload
