// Path questions and path rules: the canonical form (links and relative parts resolved),
// containment by whole components, folders made only inside a base folder, the folder named by an
// id inside a root, and the temporary names of files being written. Pure functions except
// canonical_path and create_folders_within, which ask the file system (they may block on a slow
// disk: run them on the blocking pool); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::platform {

// The path as the file system resolves it. Exists only for an existing path; otherwise answers
// the system's error text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when `path` is `base` itself or lies below it, compared component by component (so
// "/data/photos-old" is not within "/data/photos"). Both should be canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Why create_folders_within stopped.
struct FolderRefusal {
  enum class Kind {
    Outside,  // a level resolves outside the base folder (a link leading out, "..")
    Create,   // a missing level could not be created
    Resolve,  // a level could not be resolved (not a folder, access denied, ...)
  };
  Kind kind;
  std::string error;  // the system's error text; empty for Outside
};

// Makes the folder `path` below `base` (canonical) exist, creating its missing levels one at a
// time, and answers its canonical form. Every existing level is resolved and checked to lie inside
// `base` before the next level is looked at, so nothing is ever created through a link that leads
// out of `base`.
Result<std::filesystem::path, FolderRefusal> create_folders_within(
    const std::filesystem::path& base, const std::filesystem::path& path);

// An absolute local path: one with a root.
bool is_absolute_path(std::string_view text);

// `text` as one absolute local path in its lexical normal form: repeated separators count once,
// "." names are dropped, ".." takes back the name before it (never above the root), and no
// separator trails (the root alone stays "/"). Different spellings of one path thus become one
// text. Nothing is resolved: a link stays the link itself, also when `text` ends in "/", which
// would make the system follow it. None when `text` is not absolute: a relative path would name
// whatever the working directory holds.
std::optional<std::string> normal_absolute_path(std::string_view text);

// The folder named by `id` inside `root`: `root` joined with the components of `id` as Windows
// reads them ("/" and "\" both separate, "." parts dropped). None when a component would lead
// elsewhere (a drive, a root, ".."); `root` itself when `id` names no component. Nothing is
// resolved: a link on the way is for the caller's containment check.
std::optional<std::filesystem::path> folder_for_id(const std::filesystem::path& root,
                                                   std::string_view id);

// The temporary name of a file being written as `file_name`: "{file_name}.partial-{uuid}" ("file"
// for an empty name), so a leftover of an interrupted write is recognisable.
std::string partial_name(std::string_view file_name);

// partial_name of `destination`'s file name, in the same folder.
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Whether `name` ends the way partial_name makes names end (a leftover of an interrupted write).
bool is_partial_name(std::string_view name);

}  // namespace arv::platform
