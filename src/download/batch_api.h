// Client of the service's batch API: the listing (search, filters, cursor paging), one batch's
// detail, and a batch's status. Below the command layer: the base address and the source of
// access tokens are parameters, so tests point it at a loopback fake with a fixed token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "download/records.h"
#include "support/result.h"

namespace arv::download {

// Answers a valid access token, or the failure text a command answers (an authentication code).
using AccessTokenSource = std::function<boost::asio::awaitable<Result<std::string>>()>;

struct BatchService {
  std::string base_url;  // e.g. "https://app.arvelune.example", no trailing slash
  AccessTokenSource access_token;
  // A hung service must not hang the command or a download run: the same bounds as the upload
  // API client.
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds request_timeout{60'000};
};

// "{base}/api/self-fulfill/batches", then the non-blank trimmed values of q, dateFrom, dateTo,
// jobId, status, delivery and cursor, in that order, percent-encoded.
std::string build_batch_list_url(std::string_view base_url,
                                 const std::optional<std::string>& cursor,
                                 const std::optional<BatchListFilters>& filters);

// "{base}/api/self-fulfill/batches/{id}", the id percent-encoded as one path segment.
std::string build_batch_url(std::string_view base_url, std::string_view batch_id);

// Each asks for its token first, so a user who is not signed in gets the code and nothing is
// sent. Failures: the token's code, "Network error: {}", "Server error: {} {}" or "Parse error:
// {}".
boost::asio::awaitable<Result<BatchList>> get_batch_list(BatchService service,
                                                         std::optional<std::string> cursor,
                                                         std::optional<BatchListFilters> filters);
boost::asio::awaitable<Result<BatchDetail>> get_batch_detail(BatchService service,
                                                             std::string batch_id);
// PATCH with {"status": status}; any 2xx succeeds and its body is not read.
boost::asio::awaitable<Status> send_batch_status(BatchService service, std::string batch_id,
                                                 std::string status);

}  // namespace arv::download
