#include "upload/records.h"

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace arv::upload {

using json::or_null;
using nlohmann::ordered_json;

namespace {

ordered_json text_list(const std::vector<std::string>& paths) {
  ordered_json out = ordered_json::array();
  for (const auto& path : paths) out.push_back(path);
  return out;
}

}  // namespace

ordered_json to_json(const ScannedFile& file) {
  ordered_json out;
  out["path"] = file.path;
  out["filename"] = file.filename;
  out["sizeBytes"] = file.size_bytes;
  return out;
}

ordered_json to_json(const ScanResult& result) {
  ordered_json out;
  ordered_json accepted = ordered_json::array();
  for (const auto& file : result.accepted) accepted.push_back(to_json(file));
  out["accepted"] = std::move(accepted);
  out["raw"] = text_list(result.raw);
  out["tooLarge"] = text_list(result.too_large);
  out["unsupported"] = text_list(result.unsupported);
  out["unreadable"] = text_list(result.unreadable);
  if (result.hold_seq) out["holdSeq"] = *result.hold_seq;
  return out;
}

ordered_json to_json(const db::UploadSession& s) {
  ordered_json out;
  out["id"] = s.id;
  out["jobId"] = s.job_id;
  out["jobName"] = s.job_name;
  out["orgId"] = s.org_id;
  out["serverSessionId"] = or_null(s.server_session_id);
  out["status"] = s.status;
  out["totalFiles"] = s.total_files;
  out["totalBytes"] = s.total_bytes;
  out["errorMessage"] = or_null(s.error_message);
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  return out;
}

ordered_json to_json(const db::UploadCounts& c) {
  ordered_json out;
  out["total"] = c.total;
  out["completed"] = c.completed;
  out["failed"] = c.failed;
  out["pending"] = c.pending;
  out["completedBytes"] = c.completed_bytes;
  return out;
}

ordered_json to_json(const db::RecoverableUpload& upload) {
  ordered_json out;
  out["session"] = to_json(upload.session);
  out["counts"] = to_json(upload.counts);
  return out;
}

std::vector<FailedUploadFile> failed_upload_files(const std::vector<db::UploadFile>& files) {
  std::vector<FailedUploadFile> out;
  out.reserve(files.size());
  for (const auto& file : files) out.push_back({file.filename, file.error_message});
  return out;
}

ordered_json to_json(const FailedUploadFile& file) {
  ordered_json out;
  out["filename"] = file.filename;
  out["error"] = or_null(file.error);
  return out;
}

template <class T>
ordered_json to_json_array(const std::vector<T>& records) {
  ordered_json out = ordered_json::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

template ordered_json to_json_array(const std::vector<db::RecoverableUpload>&);
template ordered_json to_json_array(const std::vector<FailedUploadFile>&);

}  // namespace arv::upload
