// The upload records that go to the page, and their JSON writers: the path scan's result
// (`ScanResult`, `ScannedFile`), the stored sessions that can be taken up again
// (`UploadSession`, `UploadCounts`, `RecoverableUpload`, read by db/uploads.h) and the failed
// files of a session (`FailedUploadFile`). Keys are written
// in their fixed order with exactly the record's own keys.
//
// Threads: plain values and pure functions, any thread; writing cannot fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/uploads.h"

namespace arv::upload {

// One file the scan accepted. `modified` (the last-write time of the same metadata read) never
// goes to the page.
struct ScannedFile {
  std::string path;
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::optional<std::chrono::system_clock::time_point> modified;

  bool operator==(const ScannedFile&) const = default;
};

// The outcome of one scan: accepted files and four lists of refused paths, each in path order.
// `hold_seq` is the activity lease handed to the page with the result; a scan itself never sets
// it.
// Why an entry of "unreadable" was refused when no read failed: the path text as listed there and
// a code (kPathNotAbsolute, kNameNotUtf8).
struct UnreadableReason {
  std::string path;
  std::string reason;

  bool operator==(const UnreadableReason&) const = default;
};

// A given path that is not absolute: it is never resolved against the working directory.
inline constexpr const char* kPathNotAbsolute = "PATH_NOT_ABSOLUTE";
// A name that cannot be carried as UTF-8: its text would be a look-alike of another name.
inline constexpr const char* kNameNotUtf8 = "NAME_NOT_UTF8";

struct ScanResult {
  std::vector<ScannedFile> accepted;
  std::vector<std::string> raw;
  std::vector<std::string> too_large;
  std::vector<std::string> unsupported;
  std::vector<std::string> unreadable;
  // The entries of `unreadable` refused for a reason of their own, in the same order.
  std::vector<UnreadableReason> unreadable_reasons;
  std::optional<std::uint64_t> hold_seq;

  bool operator==(const ScanResult&) const = default;
};

// Every path `result` lists: the accepted files' paths and the four refusal lists. Views into
// `result`, valid while it lives unchanged.
std::unordered_set<std::string_view> listed_paths(const ScanResult& result);

// "path", "filename", "sizeBytes".
nlohmann::ordered_json to_json(const ScannedFile& file);
// "accepted", "raw", "tooLarge", "unsupported", "unreadable", then "unreadableReasons" (a list of
// {"path", "reason"}) only when there are any, and "holdSeq" only when a lease is held: the page
// tests for the key's absence, so it is never written as null.
nlohmann::ordered_json to_json(const ScanResult& result);
// The same, moving the result's texts into the JSON (and freeing its file list on the way): for
// large scans, without a second copy of every path.
nlohmann::ordered_json to_json(ScanResult&& result);

// One failed file of a session as the page lists it: its recorded name and error text.
struct FailedUploadFile {
  std::string filename;
  std::optional<std::string> error;  // none when no error was recorded

  bool operator==(const FailedUploadFile&) const = default;
};

// The entries for the stored files `files`, in their order.
std::vector<FailedUploadFile> failed_upload_files(const std::vector<db::UploadFile>& files);

// Every key always present; absent optional values as null.
nlohmann::ordered_json to_json(const db::UploadSession& session);
nlohmann::ordered_json to_json(const db::UploadCounts& counts);
// "session", "counts".
nlohmann::ordered_json to_json(const db::RecoverableUpload& upload);
// "filename", "error" (null when none).
nlohmann::ordered_json to_json(const FailedUploadFile& file);

// A JSON array of the records, in their order (empty when there are none); for RecoverableUpload
// and FailedUploadFile.
template <class T>
nlohmann::ordered_json to_json_array(const std::vector<T>& records);

}  // namespace arv::upload
