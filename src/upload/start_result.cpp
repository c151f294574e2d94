#include "upload/start_result.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "support/json.h"
#include "upload/scan.h"

namespace arv::upload {

StartUploadResult make_start_upload_result(std::optional<std::string> session_id, ScanResult scan,
                                           std::vector<std::string> missing) {
  StartUploadResult result;
  result.session_id = std::move(session_id);
  result.accepted = scan.accepted.size();
  scan.accepted.clear();
  scan.hold_seq.reset();
  result.refused = std::move(scan);
  result.missing = std::move(missing);
  return result;
}

std::vector<std::string> find_missing_paths(const std::vector<std::string>& paths,
                                            const ScanResult& scan) {
  const auto listed = listed_paths(scan);
  std::vector<std::string> missing;
  // A given path is listed under its normal form ("/p/./a.jpg" as "/p/a.jpg").
  for (const auto& path : paths)
    if (!listed.contains(scan_path_text(path))) missing.push_back(path);
  return missing;
}

nlohmann::ordered_json to_json(const StartUploadResult& result) {
  nlohmann::ordered_json refused = to_json(result.refused);
  // The refusal record never carries accepted files or a lease, whatever it was built from.
  refused["accepted"] = nlohmann::ordered_json::array();
  refused.erase("holdSeq");
  nlohmann::ordered_json out;
  out["sessionId"] = json::or_null(result.session_id);
  out["accepted"] = result.accepted;
  out["refused"] = std::move(refused);
  out["missing"] = result.missing;
  return out;
}

}  // namespace arv::upload
