// One POST to the service's token endpoint ("{base}/api/desktop/auth/token"): the code exchange,
// the refresh and the revocation all go through here.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"

namespace arv::auth {

// The options of a token-endpoint client: a 10 s total time-out, no user agent.
net::ClientOptions token_client_options();

struct TokenEndpointReply {
  std::optional<net::ResponseHead> head;  // none when no reply arrived
  std::string body;                       // as received (empty when not read)
  std::optional<net::HttpError> error;    // a failure before or during the body
};

// Sends `json_body` with a fresh client built from `options`; with `bearer`, also an
// Authorization header. With `read_body` false the transfer ends once the head has arrived.
boost::asio::awaitable<TokenEndpointReply> post_token_endpoint(net::ClientOptions options,
                                                               std::string base_url,
                                                               std::string json_body,
                                                               std::optional<std::string> bearer,
                                                               bool read_body = true);

}  // namespace arv::auth
