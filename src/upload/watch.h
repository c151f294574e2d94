// The watch folder's memory and listing: which files of one folder are accounted for, which were
// seen once and may still be changing, and which were handed to an upload. A file is offered when
// two successful listings in a row show it with the same non-zero size and last-write time and
// it is not already accounted for; a file that changes afterwards is forgotten and can settle
// again. Subfolders are not looked at.
//
// Generations: every hand-over to an upload raises `generation` and stamps the handed files in
// `taken`. A pass reads the generation once at its start; files taken after that are left alone
// by the pass (its listing or classification may predate the hand-over).
//
// Threads: the pure functions here touch only the WatchSeen given; callers hold the WatchSeen's
// lock around them and never hold it across a wait or a job. list_watch_folder and
// snapshot_watch_folder block on the file system: run them on the blocking pool. Failures: a
// listing that cannot be trusted as a whole is absent; nothing else fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/poisonable_mutex.h"
#include "upload/records.h"
#include "upload/scan.h"

namespace arv::upload {

struct FileStamp {
  std::uint64_t size_bytes = 0;
  std::optional<std::chrono::system_clock::time_point> modified;

  bool operator==(const FileStamp&) const = default;
};

struct WatchEntry {
  std::string path;
  FileStamp stamp;

  bool operator==(const WatchEntry&) const = default;
};

struct WatchSeen {
  // Accounted for: present at the start, already offered, or handed to an upload.
  std::map<std::string, FileStamp, PathLess> known;
  // Seen in the last listing, not yet known, with that listing's stamp. Never also in `known`.
  std::map<std::string, FileStamp, PathLess> pending;
  // Handed to an upload, with the generation of the hand-over; kept for the watch's life.
  std::map<std::string, std::uint64_t, PathLess> taken;
  std::uint64_t generation = 0;
};

// The memory shared by the watch task and the hand-over from an upload, behind its own lock.
using SharedWatchSeen = std::shared_ptr<PoisonableMutex<WatchSeen>>;

// The folder's image files (not hidden, not links or folders), in listing order; `folder` itself
// may be a link to the folder. None when the folder cannot be listed, the listing reports a failed
// entry, or a candidate's metadata read fails.
std::optional<std::vector<WatchEntry>> list_watch_folder(const std::string& folder,
                                                         ScanFileSystem& fs = system_scan_fs());

// The first memory of a watch: every listed file known, nothing pending or taken, generation 0.
std::optional<WatchSeen> snapshot_watch_folder(const std::string& folder,
                                               ScanFileSystem& fs = system_scan_fs());

// Applies one listing made in a pass that began at generation `g`; answers the newly settled
// paths in path order (they move from `pending` to `known`).
std::vector<std::string> diff_watch_listing(WatchSeen& seen, const std::vector<WatchEntry>& listing,
                                            std::uint64_t g);

// True when `path` was handed over at a generation later than `g`.
bool is_taken_after(const WatchSeen& seen, const std::string& path, std::uint64_t g);

// One file of a hand-over and what the memory held of it before: the generation it was taken at
// (none: never taken) and its stamp in `known` or in `pending` (none: not there).
struct TakenMark {
  std::string path;
  std::optional<std::uint64_t> before;
  std::optional<FileStamp> known_before;
  std::optional<FileStamp> pending_before;
};

// A hand-over: raises the generation once, then each file becomes known with its stamp, leaves
// `pending`, and is recorded as taken at the new generation. Answers what undo_files_taken needs.
std::vector<TakenMark> mark_files_taken(WatchSeen& seen, const std::vector<WatchEntry>& files);

// Undoes a hand-over at `generation` that did not happen (the upload failed to start): each file
// gets back the state the hand-over found it in (its earlier taken mark, its place in `known` or
// `pending` with its stamp), so a file still settling is offered once it settles and one present at
// the start or already offered is not offered again. A file taken again by a later hand-over is
// left to that one.
void undo_files_taken(WatchSeen& seen, const std::vector<TakenMark>& marks,
                      std::uint64_t generation);

// Undoes the marking of files whose hand-over did not happen: known files not taken after `g`
// go back to `pending` with their stamps, so they are offered again once they settle.
void return_to_pending(WatchSeen& seen, const std::vector<std::string>& paths, std::uint64_t g);

// Removes from "accepted" the files taken after `g`, keeping the others in order.
void drop_taken_accepted(ScanResult& result, const WatchSeen& seen, std::uint64_t g);

// The reported paths whose text is in none of the result's five lists, in reported order.
std::vector<std::string> unlisted_reported_paths(const std::vector<std::string>& reported,
                                                 const ScanResult& result);

}  // namespace arv::upload
