#include "upload/watch.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "support/utf8.h"

namespace arv::upload {
namespace {

// Collects a listing's candidate names; a failed entry spoils the whole listing.
class WatchListingSink final : public ListingSink {
 public:
  void entry(std::string_view name, EntryKind kind) override {
    names.emplace_back(std::string(name), kind);
  }
  void entry_failed() override { failed = true; }

  std::vector<std::pair<std::string, EntryKind>> names;
  bool failed = false;
};

}  // namespace

std::optional<std::vector<WatchEntry>> list_watch_folder(const std::string& folder,
                                                         ScanFileSystem& fs) {
  WatchListingSink sink;
  // The folder the user named is watched also when it is a link; links inside it are not.
  if (!fs.list_folder(folder, sink, FolderLink::Follow) || sink.failed) return std::nullopt;
  std::vector<WatchEntry> listing;
  for (auto& [name, listed_kind] : sink.names) {
    // The extension test comes first: files of other kinds cost no metadata read. A name that is
    // not UTF-8 is kept: its classification reports it as unreadable instead of hiding it.
    if (!is_supported_image(name)) continue;
    std::string path = join_entry_path(folder, name);
    if (is_hidden_entry(path)) continue;
    EntryKind kind = listed_kind == EntryKind::Unknown ? fs.entry_kind(path) : listed_kind;
    if (kind == EntryKind::Folder || kind == EntryKind::Link) continue;
    // Gone or unreadable since the listing: this listing cannot be trusted, the pass skips.
    if (kind != EntryKind::Other) return std::nullopt;
    auto facts = fs.file_facts(path);
    if (!facts) return std::nullopt;
    listing.push_back({std::move(path), {facts->size_bytes, facts->modified}});
  }
  return listing;
}

std::optional<WatchSeen> snapshot_watch_folder(const std::string& folder, ScanFileSystem& fs) {
  auto listing = list_watch_folder(folder, fs);
  if (!listing) return std::nullopt;
  WatchSeen seen;
  for (auto& entry : *listing) seen.known.insert_or_assign(std::move(entry.path), entry.stamp);
  return seen;
}

bool is_taken_after(const WatchSeen& seen, const std::string& path, std::uint64_t g) {
  auto found = seen.taken.find(path);
  return found != seen.taken.end() && found->second > g;
}

std::vector<std::string> diff_watch_listing(WatchSeen& seen, const std::vector<WatchEntry>& listing,
                                            std::uint64_t g) {
  std::map<std::string_view, const FileStamp*, PathLess> listed;
  for (const auto& entry : listing) listed.insert_or_assign(entry.path, &entry.stamp);

  // A known file that vanished or changed is forgotten, so it can settle and be offered again;
  // one handed over during this pass keeps its place against a listing older than the hand-over.
  std::erase_if(seen.known, [&](const auto& item) {
    if (is_taken_after(seen, item.first, g)) return false;
    auto now = listed.find(item.first);
    return now == listed.end() || !(*now->second == item.second);
  });
  std::erase_if(seen.pending,
                [&](const auto& item) { return listed.find(item.first) == listed.end(); });

  std::vector<std::string> settled;
  for (const auto& entry : listing) {
    if (seen.known.contains(entry.path) || is_taken_after(seen, entry.path, g)) continue;
    auto [slot, inserted] = seen.pending.try_emplace(entry.path, entry.stamp);
    const bool unchanged = !inserted && slot->second == entry.stamp;
    slot->second = entry.stamp;
    if (unchanged && entry.stamp.size_bytes != 0) {
      seen.pending.erase(slot);
      seen.known.insert_or_assign(entry.path, entry.stamp);
      settled.push_back(entry.path);
    }
  }
  std::sort(settled.begin(), settled.end(), PathLess{});
  return settled;
}

std::vector<TakenMark> mark_files_taken(WatchSeen& seen, const std::vector<WatchEntry>& files) {
  ++seen.generation;
  std::vector<TakenMark> marks;
  marks.reserve(files.size());
  for (const auto& file : files) {
    TakenMark mark{file.path};
    if (auto earlier = seen.taken.find(file.path); earlier != seen.taken.end())
      mark.before = earlier->second;
    if (auto known = seen.known.find(file.path); known != seen.known.end())
      mark.known_before = known->second;
    if (auto pending = seen.pending.find(file.path); pending != seen.pending.end())
      mark.pending_before = pending->second;
    marks.push_back(std::move(mark));
    seen.pending.erase(file.path);
    seen.known.insert_or_assign(file.path, file.stamp);
    seen.taken.insert_or_assign(file.path, seen.generation);
  }
  return marks;
}

void undo_files_taken(WatchSeen& seen, const std::vector<TakenMark>& marks,
                      std::uint64_t generation) {
  for (const auto& mark : marks) {
    auto taken = seen.taken.find(mark.path);
    if (taken == seen.taken.end() || taken->second != generation) continue;
    if (mark.before)
      taken->second = *mark.before;
    else
      seen.taken.erase(taken);
    // Back to where the hand-over found it: a file present at the start or already offered stays
    // known (the page has it), one still settling is pending again, one never listed is neither.
    seen.known.erase(mark.path);
    seen.pending.erase(mark.path);
    if (mark.known_before) seen.known.insert_or_assign(mark.path, *mark.known_before);
    if (mark.pending_before) seen.pending.insert_or_assign(mark.path, *mark.pending_before);
  }
}

void return_to_pending(WatchSeen& seen, const std::vector<std::string>& paths, std::uint64_t g) {
  for (const auto& path : paths) {
    if (is_taken_after(seen, path, g)) continue;
    auto known = seen.known.find(path);
    if (known == seen.known.end()) continue;
    seen.pending.insert_or_assign(known->first, known->second);
    seen.known.erase(known);
  }
}

void drop_taken_accepted(ScanResult& result, const WatchSeen& seen, std::uint64_t g) {
  std::erase_if(result.accepted,
                [&](const ScannedFile& file) { return is_taken_after(seen, file.path, g); });
}

std::vector<std::string> unlisted_reported_paths(const std::vector<std::string>& reported,
                                                 const ScanResult& result) {
  const auto listed = listed_paths(result);
  std::vector<std::string> unlisted;
  for (const auto& path : reported) {
    const std::string text = utf8::is_valid(path) ? path : utf8::lossy(path);
    if (!listed.contains(text)) unlisted.push_back(path);
  }
  return unlisted;
}

}  // namespace arv::upload
