/*
 * Writes the upload records as ordered JSON for the page, each key in the order it is added. The
 * scan result is written by moving its texts into the JSON, and the const overload copies the
 * whole result once and then takes that moving path. The stored-session records are built key by
 * key, with absent optional values written as null through or_null. to_json_array maps records
 * through their own to_json and exists only for the two record types instantiated at the end.
 */
#include "upload/records.h"

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace arv::upload {

using json::or_null;
using nlohmann::ordered_json;

namespace {

// Moves the texts into the array: a scan may list a hundred thousand paths.
ordered_json text_list(std::vector<std::string>&& paths) {
  ordered_json out = ordered_json::array();
  auto& items = out.get_ref<ordered_json::array_t&>();
  // Reserving once keeps a list of a hundred thousand paths from regrowing; each string is moved,
  // so `paths` keeps only moved-from entries.
  items.reserve(paths.size());
  for (auto& path : paths) items.emplace_back(std::move(path));
  return out;
}

// Takes rvalues so the accepted files of a moved result give up their texts; the const ScannedFile
// overload copies them first.
ordered_json scanned_file_json(std::string&& path, std::string&& filename,
                               std::uint64_t size_bytes) {
  ordered_json out = ordered_json::object();
  // Built in place with its final size: one allocation for the keys instead of three.
  auto& members = out.get_ref<ordered_json::object_t&>();
  members.reserve(3);
  // Appending to the object's underlying vector skips the duplicate-key lookup, so each key must
  // be appended only once; the append order is the key order.
  members.emplace_back("path", std::move(path));
  members.emplace_back("filename", std::move(filename));
  members.emplace_back("sizeBytes", size_bytes);
  return out;
}

}  // namespace

// The views point into `result`'s strings; a path that appears in more than one list is kept once.
std::unordered_set<std::string_view> listed_paths(const ScanResult& result) {
  std::unordered_set<std::string_view> listed;
  for (const auto& file : result.accepted) listed.insert(file.path);
  for (const auto* list : {&result.raw, &result.too_large, &result.unsupported, &result.unreadable})
    for (const auto& path : *list) listed.insert(path);
  return listed;
}

ordered_json to_json(const ScannedFile& file) {
  // `file` is const, so both texts are copied before they are moved in.
  return scanned_file_json(std::string(file.path), std::string(file.filename), file.size_bytes);
}

ordered_json to_json(const ScanResult& result) {
  // One full copy of the result, every path included, then the moving overload consumes that copy.
  return to_json(ScanResult(result));
}

ordered_json to_json(ScanResult&& result) {
  ordered_json out = ordered_json::object();
  auto& members = out.get_ref<ordered_json::object_t&>();
  // Seven is the most keys written: the five lists plus "unreadableReasons" and "holdSeq".
  members.reserve(7);
  ordered_json accepted = ordered_json::array();
  auto& files = accepted.get_ref<ordered_json::array_t&>();
  files.reserve(result.accepted.size());
  for (auto& file : result.accepted)
    files.push_back(
        scanned_file_json(std::move(file.path), std::move(file.filename), file.size_bytes));
  // Releases the moved-from file records before the other lists are converted, so their storage is
  // not held through the rest of the work.
  result.accepted = {};
  members.emplace_back("accepted", std::move(accepted));
  members.emplace_back("raw", text_list(std::move(result.raw)));
  members.emplace_back("tooLarge", text_list(std::move(result.too_large)));
  members.emplace_back("unsupported", text_list(std::move(result.unsupported)));
  members.emplace_back("unreadable", text_list(std::move(result.unreadable)));
  // Both optional keys are left out rather than written as null or empty, since the page tests for
  // their absence.
  if (!result.unreadable_reasons.empty()) {
    ordered_json reasons = ordered_json::array();
    for (auto& item : result.unreadable_reasons) {
      ordered_json entry = ordered_json::object();
      entry["path"] = std::move(item.path);
      entry["reason"] = std::move(item.reason);
      reasons.push_back(std::move(entry));
    }
    members.emplace_back("unreadableReasons", std::move(reasons));
  }
  if (result.hold_seq) members.emplace_back("holdSeq", *result.hold_seq);
  return out;
}

ordered_json to_json(const db::UploadSession& s) {
  // A default JSON value is null; the first operator[] turns it into an object, and every key is
  // written on each call.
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

// Keeps every given file in its order; it does not look at a file's status.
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

// The template is defined only here, so only these two record types link; another type needs its
// own line.
template ordered_json to_json_array(const std::vector<db::RecoverableUpload>&);
template ordered_json to_json_array(const std::vector<FailedUploadFile>&);

}  // namespace arv::upload
