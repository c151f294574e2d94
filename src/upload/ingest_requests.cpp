/*
 * Builds what the engine sends to the upload service: paths with percent-encoded ids, the form
 * fields for each intent, the JSON text of the files to presign, and index ranges that split long
 * lists into several calls. Presign items are written as ordered JSON. chunk_presign_requests
 * estimates the written length of each item, so that each batch stays within kCredentialsMaxBytes
 * and kCredentialsMaxFiles. next_jobs_cursor decides whether the job listing asks for another
 * page.
 */
#include "upload/ingest_requests.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ascii.h"
#include "support/encoding.h"
#include "upload/ingest_records.h"

namespace arv::upload {
namespace {

using nlohmann::ordered_json;

// The keys keep this order when written, because ordered_json preserves insertion order.
ordered_json presign_item(const PresignFile& item) {
  ordered_json out;
  out["filename"] = item.filename;
  out["contentType"] = item.content_type;
  out["fileSizeBytes"] = item.file_size_bytes;
  return out;
}

// Compact JSON, texts escaped as JSON requires and otherwise kept as UTF-8; a text that is not
// UTF-8 fails with the writer's message.
Result<std::string> write_compact(const ordered_json& value) {
  try {
    // A plain dump uses the strict error handler, so text that is not valid UTF-8 throws here and
    // becomes a failed Result.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    std::string message = e.what();
    // The library's "[json.exception.type_error.316] " tag says nothing to a reader.
    if (auto tag_end = message.find("] "); message.starts_with("[json.exception."))
      message.erase(0, tag_end + 2);
    return fail(std::move(message));
  }
}

// The size the item takes in the `files` text; an unwritable item is counted as written with
// replacement characters, since the estimate only has to be close.
std::size_t presign_item_length(const PresignFile& item) {
  // These arguments give compact output with non-ASCII kept unescaped, and the replace handler
  // means this call never throws.
  return presign_item(item).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// Every form built in this file starts with its `intent` field.
FormFields intent_form(std::string_view intent) {
  FormFields fields;
  fields.emplace_back("intent", std::string(intent));
  return fields;
}

}  // namespace

std::string_view mime_type_for_name(std::string_view name) {
  // Only the last path component is looked at, so in "a.b/photo" the dot in the directory is
  // ignored and the result is octet-stream.
  const auto slash = name.rfind('/');
  const std::string_view component =
      slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = component.rfind('.');
  // No dot, or only a leading one (".jpg" is a hidden file's name, not an extension).
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // The extension is compared in lowercase, so "IMG.JPG" gives "image/jpeg".
  const std::string ext = ascii_lowercase(component.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

PresignFile new_upload_file(std::string filename, std::uint64_t size_bytes) {
  PresignFile item;
  // The content type is worked out before `filename` is moved from; in the other order it would be
  // taken from a moved-from string.
  item.content_type = std::string(mime_type_for_name(filename));
  item.filename = std::move(filename);
  item.file_size_bytes = size_bytes;
  return item;
}

Result<std::string> serialize_presign_files(const std::vector<PresignFile>& items) {
  ordered_json array = ordered_json::array();
  for (const auto& item : items) array.push_back(presign_item(item));
  return write_compact(array);
}

std::vector<IndexRange> chunk_presign_requests(const std::vector<PresignFile>& items,
                                               std::size_t maximum) {
  // A maximum of 0 becomes 1, so that every batch still takes at least one item.
  const std::size_t limit = maximum == 0 ? 1 : std::min(maximum, kCredentialsMaxFiles);
  constexpr std::size_t kBrackets = 2;
  std::vector<IndexRange> ranges;
  std::size_t start = 0;
  std::size_t size = kBrackets;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each item is counted with a separator, so the estimate is one byte high for the last item of
    // a batch.
    const std::size_t length = presign_item_length(items[i]) + 1;  // with its separator
    // The check `i != start` keeps at least one item in every batch, even an item that alone
    // exceeds the byte limit. For example, with a limit of 2 and three small items, the ranges are
    // [0,2) and [2,3).
    if (i != start && (i - start >= limit || size + length > kCredentialsMaxBytes)) {
      ranges.push_back({start, i});
      start = i;
      size = kBrackets;
    }
    size += length;
  }
  // An empty list gives no ranges at all.
  if (start < items.size()) ranges.push_back({start, items.size()});
  return ranges;
}

std::vector<IndexRange> asset_status_ranges(std::size_t count) {
  std::vector<IndexRange> ranges;
  // For example, 2×kAssetStatusesMaxIds+1 ids give three ranges, and the last holds one id. A
  // count of 0 gives none.
  for (std::size_t start = 0; start < count; start += kAssetStatusesMaxIds)
    ranges.push_back({start, std::min(start + kAssetStatusesMaxIds, count)});
  return ranges;
}

std::string ingest_path(std::string_view job_id) {
  return fmt::format("/api/admin/ingest/{}/credentials", percent_encode(job_id));
}

std::string session_status_path(std::string_view server_session_id) {
  return fmt::format("/api/desktop/upload/sessions/{}/status", percent_encode(server_session_id));
}

std::string upload_jobs_path(const std::optional<std::string>& cursor) {
  // The page size is fixed at 100; the cursor is appended only when one is given.
  std::string path = "/api/desktop/upload/jobs?take=100";
  if (cursor) path += "&cursor=" + percent_encode(*cursor);
  return path;
}

FormFields credentials_form(std::string files_json, const std::optional<std::string>& session_id) {
  FormFields fields = intent_form("get-credentials");
  fields.emplace_back("files", std::move(files_json));
  if (session_id) fields.emplace_back("sessionId", *session_id);
  return fields;
}

FormFields refresh_upload_url_form(std::string asset_id) {
  FormFields fields = intent_form("refresh-upload-url");
  fields.emplace_back("assetId", std::move(asset_id));
  return fields;
}

FormFields confirm_upload_form(std::string asset_id) {
  FormFields fields = intent_form("confirm-upload");
  fields.emplace_back("assetId", std::move(asset_id));
  return fields;
}

FormFields failure_report_form(std::string asset_id, std::string phase, const ApiError& error,
                               std::uint32_t attempt) {
  FormFields fields = intent_form("report-upload-failure");
  fields.emplace_back("assetId", std::move(asset_id));
  fields.emplace_back("phase", std::move(phase));
  fields.emplace_back("kind", std::string(classify_upload_failure(error)));
  fields.emplace_back("attempt", std::to_string(attempt));
  // `httpStatus` is sent only when report_http_status finds a status for the error.
  if (auto status = report_http_status(error))
    fields.emplace_back("httpStatus", std::to_string(*status));
  return fields;
}

Result<FormFields> asset_statuses_form(const std::vector<std::string>& asset_ids) {
  // The ids become a JSON array. An id that is not valid UTF-8 fails the whole form with the
  // writer's message.
  auto ids = write_compact(ordered_json(asset_ids));
  if (!ids) return fail(std::move(ids.error()));
  FormFields fields = intent_form("asset-statuses");
  fields.emplace_back("assetIds", std::move(*ids));
  return fields;
}

std::optional<std::string> next_jobs_cursor(const Page& page,
                                            const std::optional<std::string>& sent_cursor,
                                            std::size_t pages_read) {
  // The page cap is checked first, so listing stops after kJobListMaxPages pages even when the
  // service reports more.
  if (pages_read >= kJobListMaxPages) return std::nullopt;
  if (!page.has_more || !page.next_cursor) return std::nullopt;
  // A service that answers the cursor it was sent would make the listing go round forever.
  if (page.next_cursor == sent_cursor) return std::nullopt;
  return page.next_cursor;
}

}  // namespace arv::upload
