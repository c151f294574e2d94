// One service reply read whole: the status, the headers and the body collected up to a size cap,
// with the three ways it can fail told apart.
//
// - NoResponse: nothing came back (refused, unreachable, TLS, time-out before the head, an
//   address the client refuses). The request may or may not have reached the service.
// - BrokenBody: the head arrived, then the body broke off (connection lost, time-out, cancel).
// - TooLarge: the head arrived and the body grew beyond the cap; it is not read to the end.
// After a head, the failure carries it (status and headers), so a caller can still act on an
// error status whose body was lost.
//
// Threads: the awaitable resumes on the awaiting coroutine's executor; the body is collected on
// an HTTP engine thread and handed over only once the transfer has ended. Cancelling the awaiting
// coroutine aborts the transfer (BrokenBody or NoResponse, kind Aborted).
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"

namespace arv::net {

enum class ReadBody {
  Always,   // every status
  Only2xx,  // a body of another status is skipped: the reply's body is then empty
  Never,    // the transfer ends with the head; the reply's body is empty
};

// An aggregate for designated initialisers: build it outside co_await expressions.
struct ReplyOptions {
  std::size_t max_body_bytes = 1 << 20;
  ReadBody read_body = ReadBody::Always;
};

enum class ReplyFailure { NoResponse, BrokenBody, TooLarge };

struct ReplyError {
  ReplyFailure failure = ReplyFailure::NoResponse;
  // The client's error; for TooLarge one of kind Other with kReplyTooLarge.
  HttpError error;
  // The response's status and headers, present unless the failure is NoResponse.
  std::optional<ResponseHead> head;
};

inline constexpr std::string_view kReplyTooLarge = "reply too large";

// Sends `request` with `client` and reads the reply as `options` say (see the top of this file).
// Any status is a success here: judging it is the caller's part.
boost::asio::awaitable<Result<Response, ReplyError>> fetch_reply(HttpClient client, Request request,
                                                                 ReplyOptions options = {});

}  // namespace arv::net
