#include "upload/watch_registry.h"

#include <utility>

namespace arv::upload {

namespace {

// The folder that holds `path`: the path without its final name (trailing separators ignored).
std::string_view parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

WatchFolderRegistry& watch_folder_registry() {
  static WatchFolderRegistry registry;
  return registry;
}

bool is_watch_folder_active(WatchFolderRegistry& registry) {
  auto slot = registry.lock();
  return slot.poisoned() || slot->has_value();
}

Status register_watch_folder(WatchFolderRegistration registration, WatchFolderRegistry& registry) {
  auto slot = registry.lock();
  if (slot.poisoned()) return fail(kUploadStateLock);
  // The replaced registration is released here, under the lock: its task ends.
  *slot = std::move(registration);
  return ok();
}

Status clear_watch_folder(WatchFolderRegistry& registry) {
  auto slot = registry.lock();
  if (slot.poisoned()) return fail(kUploadStateLock);
  slot->reset();
  return ok();
}

std::optional<std::string> registered_watch_folder(WatchFolderRegistry& registry) {
  auto slot = registry.lock();
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  return (*slot)->path;
}

bool while_registered(const SharedWatchSeen& seen, const std::function<void()>& then,
                      WatchFolderRegistry& registry) {
  auto slot = registry.lock();
  if (slot.poisoned() || !slot->has_value() || (*slot)->seen != seen) return false;
  then();
  return true;
}

WatchHandOver mark_watch_files_taken(const std::vector<ScannedFile>& accepted,
                                     WatchFolderRegistry& registry) {
  std::string folder;
  SharedWatchSeen seen;
  {
    // Released before the WatchSeen lock is taken: that lock always comes first.
    auto slot = registry.lock();
    if (slot.poisoned() || !slot->has_value()) return {};
    folder = (*slot)->path;
    seen = (*slot)->seen;
  }
  if (!seen) return {};
  // Accepted paths are in their normal form: so is the folder they are matched with, however the
  // page spelled it ("/w/./in/", "/w//in").
  folder = scan_path_text(folder);
  std::vector<WatchEntry> files;
  for (const auto& file : accepted) {
    if (compare_paths(parent_of(file.path), folder) == 0)
      files.push_back({file.path, {file.size_bytes, file.modified}});
  }
  if (files.empty()) return {};
  auto memory = seen->lock();
  if (memory.poisoned()) return {};
  auto marks = mark_files_taken(*memory, files);
  return {seen, memory->generation, std::move(marks)};
}

void undo_watch_hand_over(const WatchHandOver& hand_over) {
  if (!hand_over.seen || hand_over.marks.empty()) return;
  auto memory = hand_over.seen->lock();
  if (memory.poisoned()) return;
  undo_files_taken(*memory, hand_over.marks, hand_over.generation);
}

}  // namespace arv::upload
