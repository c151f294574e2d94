/*
 * Client side of the upload service's HTTP API. new_api_client builds two HTTP clients from one
 * settings value. Both get the same user agent and CA file, but only the first gets an overall
 * timeout. Every authorised call first goes through upload_api_access_token, which obtains a token
 * and, when the client is bound to an organisation, checks the token's organisation claim.
 * exchange then sends the request, and decode_upload_api_response turns any non-2xx reply into an
 * ApiError. Higher-level calls build a path or form fields, send them, and pass the body to a
 * reader, stopping at the first error.
 */
#include "upload/api_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "arvelune/build_config.h"
#include "auth/token.h"
#include "net/reply.h"
#include "net/retry_after.h"
#include "support/log.h"
#include "support/utf8.h"

namespace arv::upload {
namespace {

constexpr std::string_view kUploadApiLogTarget = "arvelune_desktop::upload::api";

// Replies of the API are small JSON texts; a peer sending more than this is not read to the end.
constexpr std::size_t kMaxReplyBytes = 16 << 20;

// Sends `request` on the API client and decodes its reply. A failure before the head or while
// the body arrives is a transport failure, whatever the status was.
boost::asio::awaitable<Result<std::string, ApiError>> exchange(const ApiClient& client,
                                                               net::Request request) {
  // The URL is copied before the request is moved into fetch_reply, so that a transport error can
  // still name it.
  const std::string address = request.url;
  net::ReplyOptions options{.max_body_bytes = kMaxReplyBytes};
  auto reply = co_await net::fetch_reply(client.http, std::move(request), options);
  // A reply that never arrives whole becomes a transport error. A reply that arrives, whatever its
  // status, goes on to decoding.
  if (!reply) co_return fail(transport_error(reply.error().error, address));
  co_return decode_upload_api_response(std::move(*reply));
}

template <class T>
Result<void, ApiError> discard(Result<T, ApiError> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

std::string upload_user_agent() {
  return fmt::format("Arvelune-Windows/{}", build::kVersion);
}

ApiClient new_api_client(ApiClientSettings settings) {
  // The API client gets both a connect timeout and an overall timeout; the second client below
  // gets only a connect timeout.
  net::ClientOptions api;
  api.user_agent = upload_user_agent();
  api.connect_timeout = settings.api_connect_timeout;
  api.timeout = settings.api_timeout;
  api.ca_file = settings.ca_file;
  net::ClientOptions transfer;
  transfer.user_agent = upload_user_agent();
  transfer.connect_timeout = settings.transfer_connect_timeout;
  transfer.ca_file = settings.ca_file;
  return ApiClient{std::move(settings.base_url), std::nullopt, std::move(settings.access_token),
                   net::HttpClient(std::move(api)), net::HttpClient(std::move(transfer))};
}

ApiClient new_api_client_for_org(ApiClientSettings settings, std::string org_id) {
  ApiClient client = new_api_client(std::move(settings));
  // An empty org_id leaves the client unbound, so the organisation check on tokens is skipped.
  if (!org_id.empty()) client.org_id = std::move(org_id);
  return client;
}

boost::asio::awaitable<Result<std::string, ApiError>> upload_api_access_token(ApiClient client) {
  auto token = co_await client.access_token();
  if (!token) co_return fail(auth_to_api_error(std::move(token.error())));
  if (!client.org_id) co_return std::move(*token);
  auto claims = auth::decode_jwt_claims(*token);
  // Claims that cannot be decoded count as unauthorized. A token for another organisation gives
  // org_mismatch, and in both cases no request is sent.
  if (!claims) co_return fail(ApiError::unauthorized());
  if (claims->org_id != *client.org_id) co_return fail(ApiError::org_mismatch());
  co_return std::move(*token);
}

boost::asio::awaitable<Result<std::string, ApiError>> send_upload_api_request(ApiClient client,
                                                                              std::string path) {
  auto token = co_await upload_api_access_token(client);
  if (!token) co_return fail(std::move(token.error()));
  net::Request request(client.base_url + path);
  // Every request built here carries the token as a Bearer Authorization header.
  request.header("Authorization", "Bearer " + *token);
  co_return co_await exchange(client, std::move(request));
}

boost::asio::awaitable<Result<std::string, ApiError>> post_ingest_form(ApiClient client,
                                                                       std::string job_id,
                                                                       FormFields fields) {
  auto token = co_await upload_api_access_token(client);
  if (!token) co_return fail(std::move(token.error()));
  // All ingest calls post a form to the same job-specific ingest path; only the fields differ.
  net::Request request("POST", client.base_url + ingest_path(job_id));
  request.header("Authorization", "Bearer " + *token);
  request.form_body(fields);
  co_return co_await exchange(client, std::move(request));
}

Result<std::string, ApiError> decode_upload_api_response(net::Response reply) {
  // The body is decoded lossily before the status is checked, so the success value and the error
  // mapping both receive valid UTF-8 text.
  std::string body = utf8::lossy(reply.body);
  if (reply.status >= 200 && reply.status <= 299) return body;
  std::optional<std::string_view> retry_after = reply.header("Retry-After");
  // A Retry-After value that fails is_header_text is dropped rather than passed to the error
  // mapping.
  if (retry_after && !net::is_header_text(*retry_after)) retry_after.reset();
  // A status outside 0..65535 cannot come from a parsed status line; clamp rather than wrap.
  const auto status = static_cast<std::uint16_t>(std::clamp(reply.status, 0, 65535));
  return fail(map_upload_api_error(status, retry_after, body));
}

boost::asio::awaitable<Result<std::vector<UploadJob>, ApiError>> list_jobs(ApiClient client) {
  std::vector<UploadJob> jobs;
  std::optional<std::string> cursor;
  // pages counts the pages fetched so far, starting at 1. The first request carries no cursor.
  // next_jobs_cursor sees the page, the previous cursor and the count, and an empty answer ends
  // the loop. The jobs from every page are appended in order, and any failing page discards them
  // all.
  for (std::size_t pages = 1;; ++pages) {
    auto body = co_await send_upload_api_request(client, upload_jobs_path(cursor));
    if (!body) co_return fail(std::move(body.error()));
    auto page = read_jobs_page(*body);
    if (!page) co_return fail(std::move(page.error()));
    for (auto& job : page->jobs) jobs.push_back(std::move(job));
    auto next = next_jobs_cursor(*page, cursor, pages);
    if (!next) break;
    cursor = std::move(next);
  }
  co_return jobs;
}

boost::asio::awaitable<Result<ServerSessionStatus, ApiError>> fetch_session_status(
    ApiClient client, std::string server_session_id) {
  auto body = co_await send_upload_api_request(client, session_status_path(server_session_id));
  if (!body) co_return fail(std::move(body.error()));
  co_return read_session_status(*body);
}

boost::asio::awaitable<Result<CredentialResponse, ApiError>> request_credentials_reply(
    ApiClient client, std::string job_id, std::vector<PresignFile> files,
    std::optional<std::string> session_id) {
  auto files_json = serialize_presign_files(files);
  // A serialisation failure becomes a protocol error prefixed "credentials: " before any request
  // is sent.
  if (!files_json) co_return fail(ApiError::protocol("credentials: " + files_json.error()));
  auto fields = credentials_form(std::move(*files_json), session_id);
  auto body = co_await post_ingest_form(client, std::move(job_id), std::move(fields));
  if (!body) co_return fail(std::move(body.error()));
  co_return read_credential_response(*body);
}

boost::asio::awaitable<Result<CredentialResponse, ApiError>> request_credentials(
    ApiClient client, std::string job_id, std::vector<PresignFile> files,
    std::optional<std::string> session_id) {
  // The count is taken before files is moved away; check_credential_count compares the reply
  // against it.
  const std::size_t count = files.size();
  auto reply = co_await request_credentials_reply(std::move(client), std::move(job_id),
                                                  std::move(files), std::move(session_id));
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto counted = check_credential_count(*reply, count); !counted)
    co_return fail(std::move(counted.error()));
  co_return std::move(*reply);
}

boost::asio::awaitable<Result<Credential, ApiError>> refresh_upload_url(ApiClient client,
                                                                        std::string job_id,
                                                                        std::string asset_id) {
  auto fields = refresh_upload_url_form(std::move(asset_id));
  auto body = co_await post_ingest_form(client, std::move(job_id), std::move(fields));
  if (!body) co_return fail(std::move(body.error()));
  co_return read_refreshed_credential(*body);
}

boost::asio::awaitable<Result<void, ApiError>> confirm_upload(ApiClient client, std::string job_id,
                                                              std::string asset_id) {
  auto fields = confirm_upload_form(std::move(asset_id));
  auto body = co_await post_ingest_form(client, std::move(job_id), std::move(fields));
  // Only success or the error is returned; the body of the confirmation is ignored.
  co_return discard(std::move(body));
}

boost::asio::awaitable<Result<void, ApiError>> report_upload_failure(
    ApiClient client, std::string job_id, std::string asset_id, std::string phase, ApiError error,
    std::uint32_t attempt) {
  auto fields = failure_report_form(std::move(asset_id), std::move(phase), error, attempt);
  auto body = co_await post_ingest_form(client, std::move(job_id), std::move(fields));
  co_return discard(std::move(body));
}

boost::asio::awaitable<void> send_failure_report(ApiClient client, std::string job_id,
                                                 std::string asset_id, std::string phase,
                                                 ApiError error, std::uint32_t attempt) {
  // Delivery failures are not returned to the caller: they are only logged as a warning with
  // debug_text of the error.
  auto sent =
      co_await report_upload_failure(std::move(client), std::move(job_id), std::move(asset_id),
                                     std::move(phase), std::move(error), attempt);
  if (!sent)
    log::warn(kUploadApiLogTarget, "[upload] failure report not delivered: {}",
              debug_text(sent.error()));
}

boost::asio::awaitable<Result<std::vector<Asset>, ApiError>> fetch_asset_statuses(
    ApiClient client, std::string job_id, std::vector<std::string> asset_ids) {
  std::vector<Asset> assets;
  // Each index range from asset_status_ranges becomes one request holding a copy of that slice of
  // ids. job_id is passed by copy because every iteration needs it. The first failing batch ends
  // the call and discards the assets already gathered.
  for (const IndexRange& range : asset_status_ranges(asset_ids.size())) {
    std::vector<std::string> ids(asset_ids.begin() + static_cast<std::ptrdiff_t>(range.start),
                                 asset_ids.begin() + static_cast<std::ptrdiff_t>(range.end));
    auto fields = asset_statuses_form(ids);
    // A form that cannot be built becomes a protocol error prefixed "asset-statuses: ", and that
    // batch is never sent.
    if (!fields) co_return fail(ApiError::protocol("asset-statuses: " + fields.error()));
    auto body = co_await post_ingest_form(client, job_id, std::move(*fields));
    if (!body) co_return fail(std::move(body.error()));
    auto page = read_asset_statuses(*body);
    if (!page) co_return fail(std::move(page.error()));
    for (auto& asset : *page) assets.push_back(std::move(asset));
  }
  co_return assets;
}

}  // namespace arv::upload
