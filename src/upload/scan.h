// The path scan: turns the files and folders a user dropped or picked into the image files an
// upload may contain and four lists of refused files (raw, too large, unsupported, unreadable).
// It is the one place that decides which files an upload may hold. It reads metadata only: no
// file is opened for reading, nothing is changed on disk.
//
// Walk: the given paths and everything below their folders, depth first, without a depth limit.
// A given path that is not absolute is "unreadable" (reason kPathNotAbsolute) and never resolved
// against the working directory. Hidden entries (a name starting with ".") are dropped and never
// entered; links are dropped and never followed, also when given; a path that does not exist is
// dropped; an entry whose metadata or listing fails is "unreadable"; a folder or file whose name is
// not UTF-8 is "unreadable" (reason kNameNotUtf8) and never entered or sent. Classification, in
// path order, first rule that applies: ignored names are dropped, raw extensions go to "raw",
// other non-images to "unsupported", images whose metadata read fails to "unreadable", larger than
// `kScanMaxFileBytes` to "tooLarge", empty ones to "unsupported", the rest are accepted. A path
// reached twice is classified once.
//
// Paths: a given path is taken in its lexical normal form (platform::normal_absolute_path: ".",
// "..", repeated and trailing separators), so spellings of one file are one path and a link
// given with a trailing "/" is still seen as the link; scan_path_text says which text that is.
// An entry of a folder is the folder's path joined with its name by "/" (none added when the
// folder's path already ends in one). Paths compare component by component ("/" separates,
// repeated separators count once), names by their bytes; a path whose components run out first
// sorts first, and paths with equal components are the same path. Path texts in the result are
// UTF-8: an accepted path is the file's exact name; a refused one whose name is not UTF-8 is
// shown with U+FFFD for the invalid sequences.
//
// Threads: classify_paths blocks on the file system and touches no shared state: run it on the
// blocking pool, as scan_paths_blocking does, any number at once. Failures: none of its own;
// every problem with a path becomes a list entry or a silent skip.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"
#include "upload/records.h"

namespace arv::runtime {
class Runtime;
}

namespace arv::upload {

// The largest file that is still accepted: 200 MiB.
inline constexpr std::uint64_t kScanMaxFileBytes = 209'715'200;

// ---- Names and paths ----

// The final name of a path (trailing separators ignored); none for a root, an empty path, "."
// and "..".
std::optional<std::string_view> final_name(std::string_view path);

// The part of a name after its last dot; none when there is no dot, when the only dot is the
// first character (".jpg") and for "..". "photo." has the empty extension.
std::optional<std::string_view> name_extension(std::string_view name);

// True when the extension of `name`'s final component, ASCII lower-cased, is jpg, jpeg, png, tif,
// tiff or webp.
bool is_supported_image(std::string_view name);

// True when the extension, ASCII lower-cased, is a camera raw one (cr2, cr3, nef, arw, dng, orf,
// rw2).
bool is_raw_image(std::string_view name);

// True when the path's final name is valid UTF-8 and starts with ".". (The file system here
// keeps no hidden or system attribute: the name alone decides.)
bool is_hidden_entry(std::string_view path);

// The path of entry `name` of folder `folder`.
std::string join_entry_path(std::string_view folder, std::string_view name);

// The text under which the scan lists a given path: its lexical normal form when it is absolute,
// else the text as given (refused as not absolute).
std::string scan_path_text(std::string_view given);

// The path order and identity described above.
std::strong_ordering compare_paths(std::string_view a, std::string_view b);
struct PathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare_paths(a, b) < 0; }
};

// ---- File-system access ----

// What the walk learns of an entry without following a link.
enum class EntryKind : std::uint8_t {
  Unknown,  // a listing that does not tell: read it with entry_kind
  Missing,
  Unreadable,
  Folder,
  Link,
  Other,  // a file, or anything else that is neither a folder nor a link
};

struct FileFacts {
  std::uint64_t size_bytes = 0;
  std::chrono::system_clock::time_point modified;
};

// Whether a folder's listing may go through a link at the folder's own path.
enum class FolderLink : std::uint8_t {
  Refuse,  // the walk: a folder swapped for a link since it was read is not followed
  Follow,  // a folder the user named, which may be a link to the folder meant
};

// Receives a folder's entries in the order the system lists them.
class ListingSink {
 public:
  virtual void entry(std::string_view name, EntryKind kind) = 0;
  // The listing reported an entry it could not read; it goes on with the next one, if it can.
  virtual void entry_failed() = 0;

 protected:
  ~ListingSink() = default;
};

// The scan's reads of the file system; the one implementation that touches the disk is
// `system_scan_fs()`. Tests substitute failures the disk cannot be made to produce.
class ScanFileSystem {
 public:
  virtual ~ScanFileSystem() = default;
  // The entry itself, not following a link: Missing, Unreadable, Folder, Link or Other.
  virtual EntryKind entry_kind(const std::string& path) = 0;
  // Lists a folder ("." and ".." left out). False when it cannot be opened (also when it is a
  // link and `link` refuses one).
  virtual bool list_folder(const std::string& path, ListingSink& sink, FolderLink link) = 0;
  // Size and last-write time, following links; none on any failure.
  virtual std::optional<FileFacts> file_facts(const std::string& path) = 0;
};

ScanFileSystem& system_scan_fs();

// ---- The scan ----

ScanResult classify_paths(const std::vector<std::string>& paths,
                          ScanFileSystem& fs = system_scan_fs());

// Takes an activity lease and answers its id.
using LeaseTaker = std::function<std::uint64_t()>;

// Runs classify_paths as one job on the runtime's blocking pool and resumes the caller on the
// runtime. When the scan accepted a file and `take_lease` is given, it is called once, on the
// runtime thread, and its id becomes "holdSeq"; otherwise the result holds no lease. A job that
// fails as a whole (an exception inside it, or the caller's cancellation) answers
// "UPLOAD_SCAN:{}" with its description.
boost::asio::awaitable<Result<ScanResult>> scan_paths_blocking(runtime::Runtime& runtime,
                                                               std::vector<std::string> paths,
                                                               LeaseTaker take_lease = nullptr,
                                                               ScanFileSystem* fs = nullptr);

}  // namespace arv::upload
