// The "download-progress" event: one per finished file of a run ("downloading") and one final
// event with the run's status. Each carries the run's batch folder, so the page can open it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace arv::platform {
class Shell;
}

namespace arv::download {

inline constexpr const char* kDownloadProgressEvent = "download-progress";

struct DownloadProgress {
  std::string batch_id;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t failed_files = 0;
  std::string status;      // "downloading", or "completed", "partial", "failed", "cancelled"
  std::string local_path;  // the run's batch folder; empty: not known
};

// The payload: `batchId`, `completedFiles`, `totalFiles`, `failedFiles`, `status`, in this order,
// then `localPath` when the folder is known.
nlohmann::ordered_json to_json(const DownloadProgress& progress);

// Sends the event to the page. Never waits for the page; a failure to deliver is ignored.
void emit_download_progress(platform::Shell& shell, const DownloadProgress& progress);

}  // namespace arv::download
