// One POST to the service's token endpoint ("{base}/api/desktop/auth/token"): the code exchange,
// the refresh and the revocation all go through here.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"
#include "net/reply.h"

namespace arv::auth {

// The options of a token-endpoint client: a 10 s total time-out, no user agent.
net::ClientOptions token_client_options();

// Sends `json_body` with a fresh client built from `options`, on a new connection of its own that
// is never reused, so the request is never resent; a redirect may not leave the origin. With
// `bearer`, also an Authorization header. With `read_body` false the transfer ends once the head
// has arrived. The reply's body is read up to 1 MiB, far above any token reply (see net/reply.h for
// the failures).
boost::asio::awaitable<Result<net::Response, net::ReplyError>> post_token_endpoint(
    net::ClientOptions options, std::string base_url, std::string json_body,
    std::optional<std::string> bearer, bool read_body = true);

}  // namespace arv::auth
