#include "auth/token_endpoint.h"

#include <memory>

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

boost::asio::awaitable<TokenEndpointReply> post_token_endpoint(net::ClientOptions options,
                                                               std::string base_url,
                                                               std::string json_body,
                                                               std::optional<std::string> bearer,
                                                               bool read_body) {
  net::HttpClient client(std::move(options));
  net::Request request;
  request.method = "POST";
  request.url = base_url + "/api/desktop/auth/token";
  request.json_body(std::move(json_body));
  if (bearer) request.header("Authorization", "Bearer " + *bearer);

  // Filled on an engine thread; read here only once the transfer has completed.
  struct Received {
    std::optional<net::ResponseHead> head;
    std::string body;
    bool too_large = false;
  };
  auto received = std::make_shared<Received>();
  net::BodyConsumer consumer;
  consumer.on_head = [received, read_body](const net::ResponseHead& head) {
    received->head = head;
    return read_body;
  };
  consumer.on_data = [received](std::span<const char> chunk) {
    if (received->body.size() + chunk.size() > kMaxReplyBytes) {
      received->too_large = true;
      return false;
    }
    received->body.append(chunk.data(), chunk.size());
    return true;
  };

  auto result = co_await client.stream(std::move(request), std::move(consumer));
  TokenEndpointReply reply;
  reply.head = std::move(received->head);
  reply.body = std::move(received->body);
  if (received->too_large) {
    reply.error = net::HttpError{net::HttpErrorKind::Other, "reply too large"};
  } else if (!result) {
    reply.error = std::move(result.error());
  }
  co_return reply;
}

}  // namespace arv::auth
