// What the upload client sends: the file items of a "get-credentials" request and how a long
// list is split into requests, the form fields of the five ingest intents, the paths of the
// ingest endpoint and of the two GET endpoints, the content type of a file name, and the rule
// that decides whether the job listing asks for another page. Pure functions, any thread; only
// the JSON writers can fail (a text that is not UTF-8), with the writer's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "upload/api_error.h"

namespace arv::upload {

struct Page;

// One file as a "get-credentials" request announces it.
struct PresignFile {
  std::string filename;      // the recorded name, without folders
  std::string content_type;  // mime_type_for_name of the name
  std::uint64_t file_size_bytes = 0;

  bool operator==(const PresignFile&) const = default;
};

// Form fields in the order they are sent; the HTTP layer encodes them as
// application/x-www-form-urlencoded.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// A run of items [start, end) that goes into one request.
struct IndexRange {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const IndexRange&) const = default;
};

// Limits of one request: files per "get-credentials" whatever the caller asks, the estimated size
// of its `files` text, and ids per "asset-statuses".
inline constexpr std::size_t kCredentialsMaxFiles = 200;
inline constexpr std::size_t kCredentialsMaxBytes = 250'000;
inline constexpr std::size_t kAssetStatusesMaxIds = 200;

// Content type by the extension of the name's last component, ASCII case ignored: jpg/jpeg,
// png, tif/tiff, webp; anything else (no extension, ".jpg" alone, "photo.") is
// "application/octet-stream".
std::string_view mime_type_for_name(std::string_view name);

// The item of a file: its name unchanged, its content type, its size.
PresignFile new_upload_file(std::string filename, std::uint64_t size_bytes);

// The compact JSON array of the items: keys `filename`, `contentType`, `fileSizeBytes`.
Result<std::string> serialize_presign_files(const std::vector<PresignFile>& items);

// Splits items into "get-credentials" requests: consecutive ranges covering every item once, each
// of at most min(maximum, 200) items (1 when maximum is 0) and, when it holds two or more, an
// estimated `files` text (2 + each item's JSON length + 1) of at most 250,000 bytes. An item
// whose JSON alone is larger forms a range of its own; an empty list gives no range.
std::vector<IndexRange> chunk_presign_requests(const std::vector<PresignFile>& items,
                                               std::size_t maximum);

// Splits `count` asset ids into "asset-statuses" requests of 200, in order, the last one holding
// the rest.
std::vector<IndexRange> asset_status_ranges(std::size_t count);

// Paths below the service base address; every id and cursor is percent-encoded.
std::string ingest_path(std::string_view job_id);  // "/api/admin/ingest/{}/credentials"
std::string session_status_path(std::string_view server_session_id);
// "/api/desktop/upload/jobs?take=100", with "&cursor={}" when a cursor is given.
std::string upload_jobs_path(const std::optional<std::string>& cursor);

// Form fields of the ingest intents, in the order they are sent.
// get-credentials: `intent`, `files` (the JSON of serialize_presign_files), then `sessionId`
// only when the upload session already has a server session.
FormFields credentials_form(std::string files_json, const std::optional<std::string>& session_id);
FormFields refresh_upload_url_form(std::string asset_id);  // `intent`, `assetId`
FormFields confirm_upload_form(std::string asset_id);      // `intent`, `assetId`
// report-upload-failure: `intent`, `assetId`, `phase` ("s3-upload" or "confirm-upload"), `kind`
// (classify_upload_failure), `attempt` in decimal, then `httpStatus` only when the error stands
// for a status.
FormFields failure_report_form(std::string asset_id, std::string phase, const ApiError& error,
                               std::uint32_t attempt);
// asset-statuses: `intent`, `assetIds` (a compact JSON array of at most 200 ids; callers split
// longer lists with asset_status_ranges). Fails when an id cannot be written as JSON.
Result<FormFields> asset_statuses_form(const std::vector<std::string>& asset_ids);

// The job listing reads at most this many pages.
inline constexpr std::size_t kJobListMaxPages = 50;

// After reading `page` (the `pages_read`-th page, asked for with `sent_cursor`): the cursor of
// the next page, or none when the listing ends. It goes on only while the page says `hasMore`
// with a `nextCursor` that differs from the cursor just sent, and never past 50 pages.
std::optional<std::string> next_jobs_cursor(const Page& page,
                                            const std::optional<std::string>& sent_cursor,
                                            std::size_t pages_read);

}  // namespace arv::upload
