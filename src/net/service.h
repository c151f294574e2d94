// How code below the command layer reaches the service: its base address, where access tokens
// come from, and the time limits of its requests. The command layer binds it to the build's
// address and the token gate; tests bind it to a loopback fake and a fixed token.
//
// A plain value, copied into every request's coroutine; the token source may be called from any
// coroutine of the orchestration thread. Its failure is the text a command answers (an
// authentication code).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"
#include "support/result.h"

namespace arv::net {

// Answers a valid access token, or the failure text a command answers (an authentication code).
using AccessTokenSource = std::function<boost::asio::awaitable<Result<std::string>>()>;

// An aggregate: build it in a named variable, never inside a co_await expression.
struct ServiceEndpoint {
  std::string base_url;  // e.g. "https://app.arvelune.example", no trailing slash
  AccessTokenSource access_token;
  // A hung service must not hang a command or a run.
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds request_timeout{60'000};

  // Client settings with these time limits.
  ClientOptions client_options() const {
    ClientOptions options;
    options.connect_timeout = connect_timeout;
    options.timeout = request_timeout;
    return options;
  }
};

}  // namespace arv::net
