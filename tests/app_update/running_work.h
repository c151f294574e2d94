// Work that other subsystems record in their registries and that keeps an install away: a
// running upload session, a watch folder, a batch download. Each case starts its work and
// answers how to end it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "download/registries.h"
#include "upload/registry.h"
#include "upload/watch_registry.h"

namespace arv::app_update {

struct RunningWork {
  const char* what;
  std::function<std::function<void()>()> start;
};

inline std::vector<RunningWork> registry_work() {
  return {
      {"an upload session",
       [] {
         upload::active_upload_registry().lock()->emplace(upload::ActiveUpload{"session-1"});
         return [] { upload::active_upload_registry().lock()->reset(); };
       }},
      {"a watch folder",
       [] {
         upload::watch_folder_registry().lock()->emplace(
             upload::WatchFolderRegistration{"/photos/incoming"});
         return [] { upload::watch_folder_registry().lock()->reset(); };
       }},
      {"a batch download",
       [] {
         auto run = std::make_shared<download::ActiveTransferGuard>(
             *download::register_active_transfer("B-1"));
         return [run]() mutable { run.reset(); };
       }},
  };
}

}  // namespace arv::app_update
