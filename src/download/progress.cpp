#include "download/progress.h"

#include "platform/shell.h"

namespace arv::download {

nlohmann::ordered_json to_json(const DownloadProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["batchId"] = progress.batch_id;
  out["completedFiles"] = progress.completed_files;
  out["totalFiles"] = progress.total_files;
  out["failedFiles"] = progress.failed_files;
  out["status"] = progress.status;
  if (!progress.local_path.empty()) out["localPath"] = progress.local_path;
  return out;
}

void emit_download_progress(platform::Shell& shell, const DownloadProgress& progress) {
  try {
    shell.emit(kDownloadProgressEvent, to_json(progress));
  } catch (...) {
    // Progress is advisory: a page that cannot be reached must not disturb the run.
  }
}

}  // namespace arv::download
