// The upload service's reply records (upload jobs and their pages, server session status,
// assets, credentials), read field by field from a 2xx reply body, and the two of them that the
// page receives, written back with their own keys in table order.
//
// Reading: the body is one JSON object of the record's shape. Keys a record does not list are
// skipped whatever they hold (a repeated one included); a listed key given twice, a required key
// missing or a value of the wrong JSON type (null included, except where a field takes null)
// fails the whole reply as ApiError `Protocol` whose text is the operation's prefix ("jobs: ",
// "session status: ", "credentials: ", "refresh-upload-url: ", "asset-statuses: ") followed by the
// reader's message, which names the field or the expected record ("struct Page", ...).
// Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"
#include "upload/api_error.h"

namespace arv::upload {

// One upload job of the organisation.
struct UploadJob {
  std::string id;
  std::string name;
  std::string status;
  std::int64_t photo_count = 0;           // `photoCount`, 0 when absent
  std::int64_t subject_count = 0;         // `subjectCount`, 0 when absent
  std::optional<std::string> created_at;  // `createdAt`, none when absent or null

  bool operator==(const UploadJob&) const = default;
};

// One page of the job list.
struct Page {
  std::vector<UploadJob> jobs;
  std::optional<std::string> next_cursor;  // `nextCursor`, none when absent or null
  bool has_more = false;                   // `hasMore`, false when absent

  bool operator==(const Page&) const = default;
};

// The service's view of one server-side upload session.
struct ServerSessionStatus {
  std::string id;
  std::string status;
  std::int64_t total_assets = 0;
  std::int64_t processed_assets = 0;
  std::int64_t failed_assets = 0;

  bool operator==(const ServerSessionStatus&) const = default;
};

// The service's status of one asset.
struct Asset {
  std::string asset_id;
  std::string status;

  bool operator==(const Asset&) const = default;
};

// What the service issues for one file: the presigned address to PUT it to, until `expires_at`.
struct Credential {
  std::string asset_id;
  std::string upload_url;
  std::chrono::system_clock::time_point expires_at;  // UTC instant

  bool operator==(const Credential&) const = default;
};

// The reply to "get-credentials": the server session the files joined, and one credential per
// requested file, in the order of the request.
struct CredentialResponse {
  std::string session_id;
  std::vector<Credential> credentials;

  bool operator==(const CredentialResponse&) const = default;
};

// Reply readers, one per operation; each error is `Protocol` with the operation's prefix:
// "jobs: ", "session status: " (the `session` envelope), "credentials: ", "refresh-upload-url: "
// (the `credential` envelope) and "asset-statuses: " (the `assets` envelope).
Result<Page, ApiError> read_jobs_page(std::string_view body);
Result<ServerSessionStatus, ApiError> read_session_status(std::string_view body);
Result<CredentialResponse, ApiError> read_credential_response(std::string_view body);
Result<Credential, ApiError> read_refreshed_credential(std::string_view body);
Result<std::vector<Asset>, ApiError> read_asset_statuses(std::string_view body);

// "get-credentials" answers exactly one credential per file sent; any other count is `Protocol`
// "{received} credentials for {sent} files", and none of the credentials may be used.
Result<void, ApiError> check_credential_count(const CredentialResponse& reply, std::size_t files);

// Writers toward the page: `id`, `name`, `status`, `photoCount`, `subjectCount`, `createdAt`
// (null when none); and `id`, `status`, `totalAssets`, `processedAssets`, `failedAssets`.
nlohmann::ordered_json serialize_upload_job(const UploadJob& job);
nlohmann::ordered_json serialize_server_session_status(const ServerSessionStatus& status);

}  // namespace arv::upload
