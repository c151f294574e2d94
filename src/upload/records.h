// The upload records that go to the page, and their JSON writers: the path scan's result
// (`ScanResult`, `ScannedFile`) and the stored sessions that can be taken up again
// (`UploadSession`, `UploadCounts`, `RecoverableUpload`, read by db/uploads.h). Keys are written
// in their fixed order with exactly the record's own keys.
//
// Threads: plain values and pure functions, any thread; writing cannot fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
struct ScanResult {
  std::vector<ScannedFile> accepted;
  std::vector<std::string> raw;
  std::vector<std::string> too_large;
  std::vector<std::string> unsupported;
  std::vector<std::string> unreadable;
  std::optional<std::uint64_t> hold_seq;

  bool operator==(const ScanResult&) const = default;
};

// "path", "filename", "sizeBytes".
nlohmann::ordered_json to_json(const ScannedFile& file);
// "accepted", "raw", "tooLarge", "unsupported", "unreadable", then "holdSeq" only when a lease is
// held: the page tests for the key's absence, so it is never written as null.
nlohmann::ordered_json to_json(const ScanResult& result);

// Every key always present; absent optional values as null.
nlohmann::ordered_json to_json(const db::UploadSession& session);
nlohmann::ordered_json to_json(const db::UploadCounts& counts);
// "session", "counts".
nlohmann::ordered_json to_json(const db::RecoverableUpload& upload);

}  // namespace arv::upload
