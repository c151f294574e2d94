/*
 * Turns a batch detail into download items and gives each accepted item a destination below the
 * batch folder. `accept_download_items` drives the pass: for each item, `resolve_destination`
 * rejects unsafe or invalid path components and hands the cleaned path to `unique_path`, which
 * tries numbered variants until one is free. One `TakenDestinations` lives for the whole pass, so
 * every later item sees the names that earlier items already received, compared as case-folded
 * keys.
 */
#include "download/items.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/windows_names.h"
#include "support/log.h"

namespace arv::download {
namespace fs = std::filesystem;
using platform::PathComponentKind;
namespace {

constexpr std::string_view kLog = "arvelune_desktop::download::engine";
constexpr int kMaxCandidates = 999;

// Folding the whole path means "Out/A.pdf" and "out/a.PDF" give one key, so they count as the same
// destination.
std::string path_key(const fs::path& path) {
  return platform::fold_case(path.string());
}

// Splits a file name at its last dot: ".hidden" and "README" have no extension, "name." has an
// empty one.
std::pair<std::string, std::optional<std::string>> split_stem(const std::string& name) {
  // Without this, rfind would find the second dot and split ".." into stem "." and an empty
  // extension.
  if (name == "..") return {name, std::nullopt};
  auto dot = name.rfind('.');
  // A leading dot is part of the name, and only the last dot splits: "archive.tar.gz" gives stem
  // "archive.tar" and extension "gz".
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

bool TakenDestinations::contains(const fs::path& path) const {
  return folded_.contains(path_key(path));
}

void TakenDestinations::insert(const fs::path& path) {
  folded_.insert(path_key(path));
}

bool TakenDestinations::exists_on_disk(const fs::path& path) {
  std::error_code ec;
  // An error from exists counts as false, so the check falls through to the case-insensitive
  // listing below.
  if (fs::exists(path, ec)) return true;
  auto folder = path.parent_path();
  auto key = path_key(folder);
  auto it = listings_.find(key);
  // The listing is a snapshot taken on the first query for a folder; names this run hands out
  // later are caught by `folded_`, not by this cache.
  if (it == listings_.end()) {
    std::unordered_set<std::string> names;
    for (fs::directory_iterator dir(folder, ec), end; !ec && dir != end; dir.increment(ec))
      names.insert(platform::fold_case(dir->path().filename().string()));
    it = listings_.emplace(key, std::move(names)).first;
  }
  return it->second.contains(platform::fold_case(path.filename().string()));
}

std::vector<DownloadItem> items_from_files(const std::vector<BatchFile>& files) {
  std::vector<DownloadItem> items;
  items.reserve(files.size());
  for (const auto& f : files)
    items.push_back({f.filename, f.suggested_client_path, f.url, f.line_type});
  return items;
}

std::vector<DownloadItem> items_from_download_urls(
    const std::map<std::string, std::string>& download_urls) {
  std::vector<DownloadItem> items;
  items.reserve(download_urls.size());
  // The map key serves as both the file name and the relative path, so these items arrive sorted
  // by name.
  for (const auto& [name, url] : download_urls) items.push_back({name, name, url, std::nullopt});
  return items;
}

std::vector<DownloadItem> build_download_items(const BatchDetail& detail) {
  if (!detail.files.empty()) return items_from_files(detail.files);
  return items_from_download_urls(detail.download_urls);
}

Result<fs::path> unique_path(const fs::path& candidate, TakenDestinations& taken, bool disk_check) {
  if (!candidate.has_parent_path()) return fail("Path has no parent");
  auto parent = candidate.parent_path();
  auto [stem, extension] = split_stem(candidate.filename().string());
  if (stem.empty()) stem = "file";
  // With n = 1 the candidate is tried unchanged. If "out/report.pdf" is taken, the next tries are
  // "out/report_2.pdf", then "out/report_3.pdf". The "file" stem is used only in these suffixed
  // names.
  for (int n = 1; n <= kMaxCandidates; ++n) {
    fs::path path = candidate;
    if (n > 1)
      path = parent / (extension ? fmt::format("{}_{}.{}", stem, n, *extension)
                                 : fmt::format("{}_{}", stem, n));
    // The disk is checked before the run's own set, so a name is skipped when either already holds
    // it.
    if (disk_check && taken.exists_on_disk(path)) continue;
    if (taken.contains(path)) continue;
    taken.insert(path);
    return path;
  }
  return fail("Too many filename collisions (>999)");
}

Result<fs::path> resolve_destination(const fs::path& batch_folder, std::string_view relative_path,
                                     bool flat_mode, TakenDestinations& taken, bool disk_check) {
  // A trailing separator would leave no file name to write to.
  if (relative_path.empty() || relative_path.back() == '/' || relative_path.back() == '\\')
    return fail("Invalid relative path: empty or trailing separator");
  auto components = platform::split_windows_path(relative_path);
  // Drive prefixes, roots and ".." could each lead outside the batch folder, so any one of them
  // rejects the whole path.
  for (const auto& c : components) {
    if (c.kind == PathComponentKind::Prefix || c.kind == PathComponentKind::Root ||
        c.kind == PathComponentKind::ParentDir)
      return failf("Rejected malicious relative_path: {}", relative_path);
  }

  // Every component that becomes a name on disk must be one Windows accepts; in flat mode that is
  // the file name alone, since the folders are dropped.
  auto check_name = [&](std::string_view name) -> Status {
    if (auto problem = platform::windows_name_problem(name))
      return failf("Rejected invalid Windows name: {} ({})", relative_path, *problem);
    return ok();
  };

  if (!flat_mode) {
    fs::path joined = batch_folder;
    for (const auto& c : components) {
      // Components of other kinds, such as ".", add nothing to the path and are dropped.
      if (c.kind != PathComponentKind::Normal) continue;
      if (auto checked = check_name(c.text); !checked) return fail(checked.error());
      joined /= std::string(c.text);
    }
    // In nested mode, uniqueness is checked only within the run, and the disk is never consulted.
    return unique_path(joined, taken, false);
  }

  std::optional<std::string_view> basename;
  // The last normal component wins: "a/b/c.pdf" gives "c.pdf".
  for (const auto& c : components)
    if (c.kind == PathComponentKind::Normal) basename = c.text;
  if (!basename) return fail("Empty basename");
  std::string name(*basename);
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
    return failf("Invalid basename for flat mode: {}", name);
  if (auto checked = check_name(name); !checked) return fail(checked.error());
  return unique_path(batch_folder / name, taken, disk_check);
}

std::vector<ResolvedDownload> accept_download_items(const std::vector<DownloadItem>& items,
                                                    const fs::path& batch_folder, bool flat_mode,
                                                    std::atomic<std::uint64_t>& failed_files) {
  std::vector<ResolvedDownload> accepted;
  TakenDestinations taken;
  for (const auto& item : items) {
    if (item.line_type && *item.line_type == "UNCLASSIFIED") {
      log::warn(kLog,
                "Rejected UNCLASSIFIED file (counted as failure — server packaging drift): {}",
                item.filename);
      failed_files.fetch_add(1);
      continue;
    }
    // `flat_mode` doubles as the disk-check flag, so existing files are avoided only when folders
    // are flattened.
    auto destination =
        resolve_destination(batch_folder, item.relative_path, flat_mode, taken, flat_mode);
    if (!destination) {
      log::warn(kLog, "Rejected {} (counted as failure): {}", item.filename, destination.error());
      failed_files.fetch_add(1);
      continue;
    }
    accepted.push_back({item.filename, std::move(*destination), item.url});
  }
  return accepted;
}

}  // namespace arv::download
