// The attempts file, update-attempts.json in the per-user data folder: for which version the
// update task last started an installer and how many times, across launches, so that a version
// whose installer was already started twice is not tried again. Written whole, through a
// temporary file beside it that a rename moves over it: a reader never sees half a record.
//
// Stored form: {"version":"...","count":N}, compact, nothing else. Accepted on reading: blanks
// around the value; an object with both keys in either order, each once, other keys skipped; or
// an array [version, count]; `count` a JSON integer from 0 to 4294967295 written without sign,
// fraction or exponent; nothing after the value.
//
// The temporary file has one fixed name, update-attempts.json.tmp, replaced at each write: a crash
// leaves at most that one behind.
//
// Plain blocking calls on the caller's thread, no lock: only the update task calls them, one at a
// time. Failures are texts "{path}: {message}" naming the path that failed (the temporary one for
// a failed write, the final one for a failed rename, read or delete); nothing here logs, except
// load_update_attempts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.h"

namespace arv::platform {
class Shell;
}

namespace arv::app_update {

inline constexpr const char* kAttemptsFileName = "update-attempts.json";

// The temporary file of a write: the path with its extension replaced by "json.tmp".
std::filesystem::path attempts_temp_path(const std::filesystem::path& path);

struct Attempts {
  std::string version;      // the version whose installer was last started; empty: none
  std::uint32_t count = 0;  // how many times it was started

  // The empty record stands for "no record": a missing file reads as it.
  bool empty() const { return version.empty() && count == 0; }
  friend bool operator==(const Attempts&, const Attempts&) = default;
};

// The full path of update-attempts.json in the per-user data folder.
Result<std::filesystem::path> attempts_file_path(platform::Shell& shell);

// The record in the file; the empty record when the file does not exist. Any other failure to
// read, and content not in the accepted form, fail.
Result<Attempts> read_update_attempts(const std::filesystem::path& path);

// What the update task goes by, before anything is downloaded: the record in the file; the empty
// record when the content is damaged (logged at warn with the reason: a damaged file must not end
// updates for good, and the next recorded attempt replaces it). Fails when the file cannot be
// read at all (a folder at its name, no access) or the temporary file of a write cannot be made:
// an update that could never be recorded is not downloaded.
Result<Attempts> load_update_attempts(const std::filesystem::path& path);

// Writes the record in its stored form to the temporary file (replacing one left there), flushed,
// then renames it over `path`. A failure leaves the current file as it was.
Status write_update_attempts(const std::filesystem::path& path, const Attempts& attempts);

// Records a start of `version`'s installer: count + 1 when `previous` is of the same version
// (byte for byte), else 1.
Status record_update_attempt(const std::filesystem::path& path, const Attempts& previous,
                             const std::string& version);

// Puts `previous` back after an installer that did not start: writes it, or deletes the file when
// `previous` is the empty record (a file already gone counts as deleted).
Status restore_update_attempts(const std::filesystem::path& path, const Attempts& previous);

}  // namespace arv::app_update
