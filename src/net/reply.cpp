/*
 * Sends the request through HttpClient::stream with a consumer that records the head and collects
 * the body in a shared Received, then turns the outcome into a Response or a ReplyError. The head
 * callback decides from ReadBody whether the body is read at all. The data callback keeps the size
 * cap by aborting the transfer. Received is read here only after the await has returned.
 */
#include "net/reply.h"

#include <memory>
#include <string>
#include <utility>

namespace arv::net {

boost::asio::awaitable<Result<Response, ReplyError>> fetch_reply(HttpClient client, Request request,
                                                                 ReplyOptions options) {
  // Filled on an engine thread; read here only once the transfer has ended.
  struct Received {
    std::optional<ResponseHead> head;
    std::string body;
    bool too_large = false;
  };
  auto received = std::make_shared<Received>();
  BodyConsumer consumer;
  consumer.on_head = [received, read = options.read_body](const ResponseHead& head) {
    received->head = head;
    switch (read) {
      case ReadBody::Always:
        return true;
      case ReadBody::Only2xx:
        return head.status >= 200 && head.status <= 299;
      case ReadBody::Never:
        break;
    }
    return false;
  };
  consumer.on_data = [received, cap = options.max_body_bytes](std::span<const char> chunk) {
    // Compares the chunk with the room left, so no sum can overflow. The body never exceeds cap,
    // so the subtraction cannot wrap. With cap 1000, a 990-byte body and a 20-byte chunk, 20 > 10
    // aborts.
    if (chunk.size() > cap - received->body.size()) {
      received->too_large = true;
      return false;
    }
    received->body.append(chunk.data(), chunk.size());
    return true;
  };

  auto streamed = co_await client.stream(std::move(request), std::move(consumer));
  // Checked before the stream's result: the abort from on_data fails the stream as Aborted, and
  // that must read as TooLarge.
  if (received->too_large) {
    ReplyError error{ReplyFailure::TooLarge,
                     HttpError{HttpErrorKind::Other, std::string(kReplyTooLarge)},
                     std::move(received->head)};
    co_return fail(std::move(error));
  }
  if (!streamed) {
    // A recorded head means the failure came after the head, so it is BrokenBody.
    ReplyError error{received->head ? ReplyFailure::BrokenBody : ReplyFailure::NoResponse,
                     std::move(streamed.error()), std::move(received->head)};
    co_return fail(std::move(error));
  }
  Response response;
  static_cast<ResponseHead&>(response) = std::move(*streamed);
  response.body = std::move(received->body);
  co_return response;
}

}  // namespace arv::net
