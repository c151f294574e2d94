// Client of the service's batch API: the listing (search, filters, cursor paging), one batch's
// detail, and a batch's status. Below the command layer: the service endpoint (base address, source
// of access tokens, time limits) is a parameter, so tests point it at a loopback fake with a fixed
// token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "download/records.h"
#include "net/service.h"
#include "support/result.h"

namespace arv::download {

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
boost::asio::awaitable<Result<BatchList>> get_batch_list(net::ServiceEndpoint service,
                                                         std::optional<std::string> cursor,
                                                         std::optional<BatchListFilters> filters);
boost::asio::awaitable<Result<BatchDetail>> get_batch_detail(net::ServiceEndpoint service,
                                                             std::string batch_id);
// PATCH with {"status": status}; any 2xx succeeds and its body is not read.
boost::asio::awaitable<Status> send_batch_status(net::ServiceEndpoint service, std::string batch_id,
                                                 std::string status);

}  // namespace arv::download
