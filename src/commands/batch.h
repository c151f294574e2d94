// The batch commands of the page (fetch_batch_list, fetch_batch_detail, update_batch_status) over
// the build's service address and the token gate, and the batch service a download run uses.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "download/batch_api.h"
#include "download/records.h"
#include "net/service.h"
#include "support/result.h"

namespace arv::commands {

// An access token from the token gate; a failure is the page's authentication code
// ("AUTH_NOT_AUTHENTICATED", "AUTH_SESSION_EXPIRED", "AUTH_RATE_LIMITED:{}",
// "AUTH_REFRESH_FAILED").
boost::asio::awaitable<Result<std::string>> batch_api_access_token();

// The service as this build reaches it for the batch API: api_base_url() and the token gate.
net::ServiceEndpoint batch_service();

boost::asio::awaitable<Result<download::BatchList>> fetch_batch_list(
    std::optional<std::string> cursor, std::optional<download::BatchListFilters> filters);
boost::asio::awaitable<Result<download::BatchDetail>> fetch_batch_detail(std::string batch_id);
// Forwards any status text unchanged.
boost::asio::awaitable<Status> update_batch_status(std::string batch_id, std::string status);

}  // namespace arv::commands
