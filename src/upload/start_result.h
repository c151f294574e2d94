// What a start of an upload answers the page: the new session (if any), how many files went into
// it, what the rescan refused, and which of the given paths the rescan never listed. Also the rule
// that finds those paths.
//
// Threads: plain values and pure functions, any thread; none of them can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "upload/records.h"

namespace arv::upload {

struct StartUploadResult {
  std::optional<std::string> session_id;  // none: nothing was accepted, no session exists
  std::uint64_t accepted = 0;             // files written to the new session
  ScanResult refused;                     // the rescan's refusals; its accepted list stays empty
  std::vector<std::string> missing;       // given paths the rescan did not list

  bool operator==(const StartUploadResult&) const = default;
};

// The answer for a rescan `scan` of the given paths: `accepted` counts the scan's accepted files,
// which leave the refusal record; a lease id the scan may carry is dropped (a start holds none).
StartUploadResult make_start_upload_result(std::optional<std::string> session_id, ScanResult scan,
                                           std::vector<std::string> missing);

// The given paths whose text as the scan lists it (scan_path_text: the lexical normal form of an
// absolute path) equals no path of `scan` (no accepted file's `path`, no entry of the four refusal
// lists), compared as exact texts, in input order, repeated as often as given. A folder given
// directly is one of them: the scan lists what lies inside it, never the folder itself.
std::vector<std::string> find_missing_paths(const std::vector<std::string>& paths,
                                            const ScanResult& scan);

// "sessionId" (null when none), "accepted", "refused" (the scan writer's object, with an empty
// "accepted" list and never a "holdSeq"), "missing".
nlohmann::ordered_json to_json(const StartUploadResult& result);

}  // namespace arv::upload
