/*
 * Reads the upload service's reply bodies into typed records, and writes upload jobs and session
 * statuses back out as ordered JSON. Each public reader passes a body, its operation's prefix and
 * a record reader to read_reply, which parses the body and then runs the reader. A failure at
 * either step becomes a `Protocol` ApiError with the prefix in front. Each record reader first
 * checks for a JSON object, then fills its fields in declaration order. The session status,
 * refreshed credential and asset status replies come wrapped in one named member, which
 * read_envelope takes out first.
 */
#include "upload/ingest_records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json.h"
#include "support/time.h"

namespace arv::upload {
namespace {

using arv::json::json;
using nlohmann::ordered_json;

// Every record reader calls this first, so a reply that is not an object fails with a message that
// names the expected record, such as "struct UploadJob".
Status expect_record(const json& value, std::string_view record) {
  return arv::json::expect_object(value, fmt::format("struct {}", record));
}

Result<UploadJob> read_upload_job(const json& v) {
  if (auto object = expect_record(v, "UploadJob"); !object) return fail(object.error());
  UploadJob job;
  ARV_READ(job.id, arv::json::field<std::string>(v, "id"));
  ARV_READ(job.name, arv::json::field<std::string>(v, "name"));
  ARV_READ(job.status, arv::json::field<std::string>(v, "status"));
  ARV_READ(job.photo_count, arv::json::defaulted_field<std::int64_t>(v, "photoCount", 0));
  ARV_READ(job.subject_count, arv::json::defaulted_field<std::int64_t>(v, "subjectCount", 0));
  ARV_READ(job.created_at, arv::json::optional_field<std::string>(v, "createdAt"));
  return job;
}

Result<Page> read_page(const json& v) {
  if (auto object = expect_record(v, "Page"); !object) return fail(object.error());
  Page page;
  // One bad element in `jobs` fails the whole page, because list_with runs read_upload_job on each
  // element.
  ARV_READ(page.jobs, arv::json::field_with(v, "jobs", [](const json& list) {
             return arv::json::list_with(list, read_upload_job);
           }));
  ARV_READ(page.next_cursor, arv::json::optional_field<std::string>(v, "nextCursor"));
  // A page without `hasMore` reads as false, which makes next_jobs_cursor end the listing after
  // this page.
  ARV_READ(page.has_more, arv::json::defaulted_field<bool>(v, "hasMore", false));
  return page;
}

// Only `id` and `status` are required; the three counts read as 0 when they are absent.
Result<ServerSessionStatus> read_server_session_status(const json& v) {
  if (auto object = expect_record(v, "ServerSessionStatus"); !object) return fail(object.error());
  ServerSessionStatus s;
  ARV_READ(s.id, arv::json::field<std::string>(v, "id"));
  ARV_READ(s.status, arv::json::field<std::string>(v, "status"));
  ARV_READ(s.total_assets, arv::json::defaulted_field<std::int64_t>(v, "totalAssets", 0));
  ARV_READ(s.processed_assets, arv::json::defaulted_field<std::int64_t>(v, "processedAssets", 0));
  ARV_READ(s.failed_assets, arv::json::defaulted_field<std::int64_t>(v, "failedAssets", 0));
  return s;
}

// Both fields are required; an asset without a status fails the reply.
Result<Asset> read_asset(const json& v) {
  if (auto object = expect_record(v, "Asset"); !object) return fail(object.error());
  Asset asset;
  ARV_READ(asset.asset_id, arv::json::field<std::string>(v, "assetId"));
  ARV_READ(asset.status, arv::json::field<std::string>(v, "status"));
  return asset;
}

// An RFC 3339 date-time with any offset, held as its UTC instant.
Result<std::chrono::system_clock::time_point> read_timestamp(const json& v) {
  // The value must be a JSON string before the text goes to parse_rfc3339, so a number given for
  // `expiresAt` fails here.
  std::string text;
  ARV_READ(text, arv::json::as_string(v));
  return parse_rfc3339(text);
}

Result<Credential> read_credential(const json& v) {
  if (auto object = expect_record(v, "Credential"); !object) return fail(object.error());
  Credential c;
  ARV_READ(c.asset_id, arv::json::field<std::string>(v, "assetId"));
  ARV_READ(c.upload_url, arv::json::field<std::string>(v, "uploadUrl"));
  // `expiresAt` is required and goes through read_timestamp, so the stored instant is UTC whatever
  // offset the text carried.
  ARV_READ(c.expires_at, arv::json::field_with(v, "expiresAt", read_timestamp));
  return c;
}

Result<CredentialResponse> read_credentials(const json& v) {
  if (auto object = expect_record(v, "CredentialResponse"); !object) return fail(object.error());
  CredentialResponse r;
  ARV_READ(r.session_id, arv::json::field<std::string>(v, "sessionId"));
  // The credentials keep the order of the list; check_credential_count tests their number
  // separately.
  ARV_READ(r.credentials, arv::json::field_with(v, "credentials", [](const json& list) {
             return arv::json::list_with(list, read_credential);
           }));
  return r;
}

// An envelope holds one meaningful, required member; everything else in it is skipped.
template <class Reader>
auto read_envelope(const json& v, std::string_view key, Reader reader)
    -> std::invoke_result_t<Reader, const json&> {
  // Only `key` is read, so any other member of the envelope is skipped.
  if (auto object = expect_record(v, "Envelope"); !object) return fail(object.error());
  return arv::json::field_with(v, key, reader);
}

// Parses `body` (a repeated key is refused only where a record reads it) and reads it with
// `reader`; any failure becomes `Protocol` with `prefix` in front of the reader's message.
template <class Reader>
auto read_reply(std::string_view body, std::string_view prefix, Reader reader)
    -> Result<typename std::invoke_result_t<Reader, const json&>::value_type, ApiError> {
  // Repeated keys are marked rather than refused while parsing, so the reply fails only if a
  // record reader later reads one of them.
  auto doc = arv::json::parse_strict(body, arv::json::RepeatedKeys::mark);
  // For example, an unparsable jobs body gives `Protocol` "jobs: " followed by the parser's
  // message.
  if (!doc) return fail(ApiError::protocol(fmt::format("{}{}", prefix, doc.error())));
  auto value = reader(*doc);
  // The same prefixing applies to reader errors, for example "credentials: " followed by the
  // message that names the missing field.
  if (!value) return fail(ApiError::protocol(fmt::format("{}{}", prefix, value.error())));
  return std::move(*value);
}

}  // namespace

Result<Page, ApiError> read_jobs_page(std::string_view body) {
  return read_reply(body, "jobs: ", read_page);
}

Result<ServerSessionStatus, ApiError> read_session_status(std::string_view body) {
  return read_reply(body, "session status: ", [](const json& v) {
    return read_envelope(v, "session", read_server_session_status);
  });
}

Result<CredentialResponse, ApiError> read_credential_response(std::string_view body) {
  return read_reply(body, "credentials: ", read_credentials);
}

Result<Credential, ApiError> read_refreshed_credential(std::string_view body) {
  return read_reply(body, "refresh-upload-url: ", [](const json& v) {
    return read_envelope(v, "credential", read_credential);
  });
}

Result<std::vector<Asset>, ApiError> read_asset_statuses(std::string_view body) {
  return read_reply(body, "asset-statuses: ", [](const json& v) {
    return read_envelope(v, "assets",
                         [](const json& list) { return arv::json::list_with(list, read_asset); });
  });
}

// For example, 3 credentials returned for 4 files give "3 credentials for 4 files". Equal counts,
// zero included, pass.
Result<void, ApiError> check_credential_count(const CredentialResponse& reply, std::size_t files) {
  if (reply.credentials.size() == files) return {};
  return fail(ApiError::protocol(
      fmt::format("{} credentials for {} files", reply.credentials.size(), files)));
}

// ordered_json keeps insertion order, so the keys come out in the order they are assigned here.
// or_null writes `createdAt` as null when there is none.
ordered_json serialize_upload_job(const UploadJob& job) {
  ordered_json out;
  out["id"] = job.id;
  out["name"] = job.name;
  out["status"] = job.status;
  out["photoCount"] = job.photo_count;
  out["subjectCount"] = job.subject_count;
  out["createdAt"] = arv::json::or_null(job.created_at);
  return out;
}

// The keys are written in this fixed order; all three counts are written even when they are 0.
ordered_json serialize_server_session_status(const ServerSessionStatus& status) {
  ordered_json out;
  out["id"] = status.id;
  out["status"] = status.status;
  out["totalAssets"] = status.total_assets;
  out["processedAssets"] = status.processed_assets;
  out["failedAssets"] = status.failed_assets;
  return out;
}

}  // namespace arv::upload
