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
#include "support/result.h"

namespace arv::commands {

std::span<const Command> batch_commands();

// An access token from the token gate; a failure is the page's authentication code
// ("AUTH_NOT_AUTHENTICATED", "AUTH_SESSION_EXPIRED", "AUTH_RATE_LIMITED:{}",
// "AUTH_REFRESH_FAILED").
boost::asio::awaitable<Result<std::string>> batch_api_access_token();

// The service's batch API as this build reaches it: api_base_url() and the token gate.
download::BatchService batch_service();

}  // namespace arv::commands
