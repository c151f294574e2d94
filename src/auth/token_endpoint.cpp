#include "auth/token_endpoint.h"

namespace arv::auth {
namespace {

// Far above any token reply; a peer that sends more is not read to the end.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

}  // namespace

net::ClientOptions token_client_options() {
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  return options;
}

boost::asio::awaitable<Result<net::Response, net::ReplyError>> post_token_endpoint(
    net::ClientOptions options, std::string base_url, std::string json_body,
    std::optional<std::string> bearer, bool read_body) {
  // A refresh token works once: a request that libcurl resent on a kept-alive connection that
  // had died could spend it twice and end the session. And the body is a secret, so a redirect
  // may not carry it to another origin.
  options.fresh_connection = true;
  options.same_origin_redirects = true;
  net::HttpClient client(std::move(options));
  net::Request request;
  request.method = "POST";
  request.url = base_url + "/api/desktop/auth/token";
  request.json_body(std::move(json_body));
  if (bearer) request.header("Authorization", "Bearer " + *bearer);
  net::ReplyOptions reply_options{
      .max_body_bytes = kMaxReplyBytes,
      .read_body = read_body ? net::ReadBody::Always : net::ReadBody::Never};
  co_return co_await net::fetch_reply(std::move(client), std::move(request), reply_options);
}

}  // namespace arv::auth
