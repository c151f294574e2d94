// Download items and destination naming: a batch's file list becomes download items, and every
// accepted item gets one destination inside the batch folder, unique within the run.
//
// Names from the service are untrusted. Every component that becomes a name on disk passes the
// Windows rules (platform/windows_names.h), and uniqueness ignores letter case, because the target
// file system does: two names differing only in case would overwrite each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "download/records.h"
#include "support/result.h"

namespace arv::download {

// One file that the batch detail names, before any check.
struct DownloadItem {
  std::string filename;       // the service's name; key into `checksums`, name in log texts
  std::string relative_path;  // where the file goes below the batch folder
  std::string url;
  std::optional<std::string> line_type;  // absent for items built from `downloadUrls`
};

// One accepted file of a run.
struct ResolvedDownload {
  std::string filename;
  std::filesystem::path destination;  // inside the batch folder, unique within the run
  std::string url;
};

// The destinations handed out so far in one run, compared without regard to letter case. Owned by
// the run and used by one task only.
class TakenDestinations {
 public:
  bool contains(const std::filesystem::path& path) const;
  void insert(const std::filesystem::path& path);

  // Whether something already exists at `path` on disk as Windows would see it: the entry itself
  // (links followed), or an entry of its folder whose name differs only in letter case. A folder
  // is listed once per run; a query that fails counts as nothing there.
  bool exists_on_disk(const std::filesystem::path& path);

 private:
  std::unordered_set<std::string> folded_;
  std::unordered_map<std::string, std::unordered_set<std::string>> listings_;
};

std::vector<DownloadItem> items_from_files(const std::vector<BatchFile>& files);
std::vector<DownloadItem> items_from_download_urls(
    const std::map<std::string, std::string>& download_urls);

// The run's item list: from `files` when it has an entry, else from `downloadUrls`; never mixed.
std::vector<DownloadItem> build_download_items(const BatchDetail& detail);

// The destination of `relative_path` below `batch_folder`, or the reason it is refused. In flat
// mode only the file name is kept. The disk check applies in flat mode only.
Result<std::filesystem::path> resolve_destination(const std::filesystem::path& batch_folder,
                                                  std::string_view relative_path, bool flat_mode,
                                                  TakenDestinations& taken, bool disk_check);

// The first free one of `candidate`, then "{stem}_{n}.{ext}" for n = 2..999; it is added to
// `taken`. Fails with "Too many filename collisions (>999)".
Result<std::filesystem::path> unique_path(const std::filesystem::path& candidate,
                                          TakenDestinations& taken, bool disk_check);

// The acceptance pass over `items`, in order: refuses unclassified items and items whose path is
// refused (each logged as a warning and counted in `failed_files`), and answers the accepted ones
// with their destinations, in item order.
std::vector<ResolvedDownload> accept_download_items(const std::vector<DownloadItem>& items,
                                                    const std::filesystem::path& batch_folder,
                                                    bool flat_mode,
                                                    std::atomic<std::uint64_t>& failed_files);

}  // namespace arv::download
