/*
 * Rechecks the on-disk size of a session's pending files before a later run and records the new
 * sizes. The listing comes from the database. The files are looked at in one blocking job, off the
 * orchestration thread. Only changed sizes are written back, one at a time, and the answer counts
 * the writes the database reports as effective.
 */
#include "upload/file_sizes.h"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "db/uploads.h"
#include "runtime/blocking.h"
#include "upload/scan.h"

namespace arv::upload {
namespace {

// The size a file would be accepted with now, as the scan would judge it; none otherwise.
std::optional<std::int64_t> current_size(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a symlink is never accepted even when its target is a regular
  // file.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size > kScanMaxFileBytes) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

struct Found {
  std::string file_id;
  std::int64_t size_bytes = 0;
};

}  // namespace

boost::asio::awaitable<Result<std::uint64_t>> refresh_pending_file_sizes(runtime::Runtime& runtime,
                                                                         std::string session_id) {
  auto live = db::list_live_files(session_id);
  if (!live) co_return fail(std::move(live.error()));
  std::vector<db::UploadFile> pending;
  for (auto& file : live->files)
    if (file.status == "pending") pending.push_back(std::move(file));
  if (pending.empty()) co_return std::uint64_t{0};

  auto look = [files = std::move(pending)] {
    std::vector<Found> changed;
    for (const auto& file : files) {
      auto size = current_size(file.local_path);
      if (size && *size != file.size_bytes) changed.push_back({file.id, *size});
    }
    return changed;
  };
  const std::vector<Found> changed = co_await runtime::run_blocking(runtime, std::move(look));

  std::uint64_t count = 0;
  for (const auto& found : changed) {
    auto set = db::set_pending_file_size(found.file_id, found.size_bytes);
    // The first failed write ends the loop; rows written before it stay updated and no count is
    // returned.
    if (!set) co_return fail(std::move(set.error()));
    // A write that answers false is not counted.
    if (*set) ++count;
  }
  co_return count;
}

}  // namespace arv::upload
