// Batch commands: fetch_batch_list, fetch_batch_detail and update_batch_status over the build's
// service address and the token gate, and the batch service a download run uses. The commands
// run on the runtime; failures are "Network error: {}", "Server error: {}", "Parse error: {}" or
// an authentication code.
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command.h"
#include "download/batch_api.h"
#include "net/service.h"
#include "support/result.h"

namespace arv::commands {

std::span<const Command> batch_commands();

// An access token from the token gate; a failure is the page's authentication code
// ("AUTH_NOT_AUTHENTICATED", "AUTH_SESSION_EXPIRED", "AUTH_RATE_LIMITED:{}",
// "AUTH_REFRESH_FAILED").
boost::asio::awaitable<Result<std::string>> batch_api_access_token();

// The service as this build reaches it for the batch API: api_base_url() and the token gate.
net::ServiceEndpoint batch_service();

}  // namespace arv::commands
