// The upload service client: the service's base address, the organisation every call must belong
// to, and two HTTP clients (API calls; file transfers to presigned object-store addresses), with
// the authorised GET, the ingest form POST and the reading of their replies.
//
// Before every authorised request the token source is asked for a token and, for a client bound
// to an organisation, the token's claims must name that same organisation byte for byte;
// otherwise no request is sent (Unauthorized when the claims cannot be read, OrgMismatch when
// they name another organisation). Nothing is cached between requests.
//
// Threads: an ApiClient is an immutable value, copied freely and used by many coroutines at once;
// the operations resume on the awaiting coroutine's executor. They retry nothing and write no log
// records. Failures: ApiError (upload/api_error.h); a successful reply's body is handed back
// unparsed, for the readers of upload/ingest_records.h.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_error.h"
#include "net/http_client.h"
#include "support/result.h"
#include "upload/api_error.h"
#include "upload/ingest_records.h"
#include "upload/ingest_requests.h"

namespace arv::upload {

// An access token from the token gate, or its failure.
using UploadTokenSource =
    std::function<boost::asio::awaitable<Result<std::string, auth::AuthError>>()>;

// The one User-Agent of both HTTP clients: "Arvelune-Windows/{version}".
std::string upload_user_agent();

// How the client is built. An aggregate: build it in a named variable, outside co_await.
struct ApiClientSettings {
  std::string base_url;  // the service origin, no trailing "/"
  UploadTokenSource access_token;
  // API calls: a hung service must not hang a run.
  std::chrono::milliseconds api_connect_timeout{20'000};
  std::chrono::milliseconds api_timeout{60'000};
  // Transfers have no overall limit of their own: the transfer's watchdog bounds them.
  std::chrono::milliseconds transfer_connect_timeout{30'000};
  std::filesystem::path ca_file;  // a CA trusted besides the system store (tests)
};

struct ApiClient {
  std::string base_url;
  std::optional<std::string> org_id;  // none: the token's organisation is not checked
  UploadTokenSource access_token;
  net::HttpClient http;      // API calls
  net::HttpClient transfer;  // presigned PUTs
};

// A client for every organisation, or bound to `org_id` (an empty id binds to none).
ApiClient new_api_client(ApiClientSettings settings);
ApiClient new_api_client_for_org(ApiClientSettings settings, std::string org_id);

// A token for the next request, after the organisation check described at the top.
boost::asio::awaitable<Result<std::string, ApiError>> upload_api_access_token(ApiClient client);

// GET base_url + `path` (which starts with "/" and may carry a query), authorised; the body of a
// 2xx reply.
boost::asio::awaitable<Result<std::string, ApiError>> send_upload_api_request(ApiClient client,
                                                                              std::string path);

// POST of an ingest intent's form to the ingest endpoint of job `job_id`, authorised; the body of
// a 2xx reply.
boost::asio::awaitable<Result<std::string, ApiError>> post_ingest_form(ApiClient client,
                                                                       std::string job_id,
                                                                       FormFields fields);

// A received reply: its body (invalid UTF-8 replaced by U+FFFD) for a 2xx status, else the
// ApiError map_upload_api_error decides from the status, a Retry-After made only of tabs and
// visible ASCII, and the body.
Result<std::string, ApiError> decode_upload_api_response(net::Response reply);

// The job list of the organisation, page after page while the service says there is more (at
// most kJobListMaxPages pages, and never twice the same cursor in a row).
boost::asio::awaitable<Result<std::vector<UploadJob>, ApiError>> list_jobs(ApiClient client);

// The service's status of one server session.
boost::asio::awaitable<Result<ServerSessionStatus, ApiError>> fetch_session_status(
    ApiClient client, std::string server_session_id);

// The ingest intents, each read with its reply reader.
// get-credentials as received, whatever the number of credentials (the engine still records the
// reply's session id when the count is wrong); request_credentials also checks the count.
boost::asio::awaitable<Result<CredentialResponse, ApiError>> request_credentials_reply(
    ApiClient client, std::string job_id, std::vector<PresignFile> files,
    std::optional<std::string> session_id);
boost::asio::awaitable<Result<CredentialResponse, ApiError>> request_credentials(
    ApiClient client, std::string job_id, std::vector<PresignFile> files,
    std::optional<std::string> session_id);
boost::asio::awaitable<Result<Credential, ApiError>> refresh_upload_url(ApiClient client,
                                                                        std::string job_id,
                                                                        std::string asset_id);
// A confirmation and a failure report answer nothing worth reading: a 2xx is success.
boost::asio::awaitable<Result<void, ApiError>> confirm_upload(ApiClient client, std::string job_id,
                                                              std::string asset_id);
boost::asio::awaitable<Result<void, ApiError>> report_upload_failure(
    ApiClient client, std::string job_id, std::string asset_id, std::string phase, ApiError error,
    std::uint32_t attempt);
// The failure report as a best effort: a failure to deliver it is logged at warning level
// ("[upload] failure report not delivered: {}" with the error's debug text) and dropped.
boost::asio::awaitable<void> send_failure_report(ApiClient client, std::string job_id,
                                                 std::string asset_id, std::string phase,
                                                 ApiError error, std::uint32_t attempt);
// Statuses of any number of assets, asked 200 ids per request, in order.
boost::asio::awaitable<Result<std::vector<Asset>, ApiError>> fetch_asset_statuses(
    ApiClient client, std::string job_id, std::vector<std::string> asset_ids);

}  // namespace arv::upload
