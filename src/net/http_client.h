// HTTP(S) client: requests run on a small set of shared engine threads (libcurl multi
// interface) and complete as awaitables that resume on the awaiting coroutine's executor.
//
// - Only https:// addresses are accepted, plus plain http:// to 127.0.0.1 or localhost; any other
//   address is refused before any I/O.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most 10 in a row, and
//   only to https:// addresses; plain http to 127.0.0.1 or localhost too when the request that was
//   redirected was itself plain http to one of them (or the client's options allow it). The
//   Authorization header is dropped as soon as a redirect leaves the first request's origin
//   (scheme, host and port). 303, and 301/302 after a POST, continue as a GET without the body;
//   307 and 308 resend the request as it was. Only the final response reaches the caller.
// - Connections are kept alive and reused by later requests (of any client) to the same origin,
//   unless the client asks for a fresh connection per request. A request with a file body is
//   never sent again on another connection when its kept-alive one breaks: it fails ("connection
//   lost while sending the request"), so each transfer of a file is one its caller made.
// - Cancelling the awaiting coroutine (its cancellation slot) aborts the transfer at once and
//   frees its connection; the result is then an error of kind `Aborted`.
// - Every request carries an empty `Expect:` header (no waiting for "100 Continue"), and uses
//   HTTP/1.1, so parallel transfers run on separate connections.
// - A streamed body can be held by its consumer and resumed later (back-pressure, BodyValve).
//
// The engines: four threads per process, each driving one libcurl multi handle with its own
// connection pool, started on first use. A request goes to the least busy engine (the first on a
// tie), so sequential requests find their kept-alive connection and parallel ones spread over
// the threads. Body callbacks (hashing, writing) run there, never on the runtime's thread. A
// program that ends calls stop_transfers() before its runtime goes; transfers still running at
// process exit without it are dropped without completing. Starting the engines sets the
// process's allocator to serve blocks below 1 MiB from its heap and to keep up to 16 MiB of freed
// memory, so transfers reuse their buffers' pages instead of faulting them in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"

namespace arv::net {

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

enum class HttpErrorKind {
  Connect,  // the connection was not established: refused, unresolvable, connect time-out
  Timeout,  // the total time-out or the low-speed limit fired after connecting
  Tls,      // TLS handshake or certificate verification failed
  Aborted,  // cancelled by the caller or stopped by the body consumer
  Other,    // anything else: broken connection, truncated body, refused address, body read error
};

std::string_view to_string(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;  // libcurl's description, or our own for refusals and body failures
};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Why FileBody::open refused a path that the system could open: its message is the text shown.
enum class FileBodyError {
  NotRegularFile = 1,  // "not a regular file": a link, folder, FIFO, socket or device
};
const std::error_category& file_body_category();
std::error_code make_error_code(FileBodyError error);

// A file's length and last-write time at one moment, read through its open descriptor.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch

  bool operator==(const FileStamp&) const = default;
};

// The stamp of an open file now. Blocking (fstat): run it off the runtime thread.
Result<FileStamp, std::error_code> stamp_of(std::FILE* file);

// A request body streamed from an open file: exactly `size` bytes are sent from the file's
// current position, announced as Content-Length (never chunked). A file that ends early fails
// the request with "file shrank"; bytes beyond `size` are never read. `sent`, when given, is
// raised by the number of bytes handed to the connection after each read. The file is read on
// an engine thread while the request runs.
struct FileBody {
  std::shared_ptr<std::FILE> file;
  std::uint64_t size = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  FileStamp opened;  // the file as open() found it

  // Opens `path` for reading and takes its current size and last-write time. Only a regular file
  // is opened, and only the entry at `path` itself: a link there is not followed, and the open
  // never waits (a FIFO without a writer, a device); anything else fails NotRegularFile, so what
  // is read is the file that was looked at, or nothing. Blocking (a slow disk): run it off the
  // runtime thread. Fails with the system's error otherwise (callers tell "not found" from
  // "permission denied").
  static Result<FileBody, std::error_code> open(const std::filesystem::path& path);
};

// Not an aggregate on purpose: g++ 12 destroys a braced aggregate temporary with string members
// twice when it sits inside a co_await expression (`co_await f(Agg{...})`). Constructors keep
// `co_await client.send(Request(url))` safe. The same holds for any aggregate of ours: build it
// in a named variable before co_await.
struct Request {
  Request() = default;
  explicit Request(std::string url) : url(std::move(url)) {}
  Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}

  std::string method = "GET";
  std::string url;
  Headers headers;
  std::variant<std::monostate, std::string, FileBody> body;

  Request& header(std::string name, std::string value);
  // Body helpers: each sets the body and its Content-Type.
  Request& bytes_body(std::string data, std::string content_type = "application/octet-stream");
  Request& json_body(std::string json_text);
  // application/x-www-form-urlencoded, pairs in the given order.
  Request& form_body(const std::vector<std::pair<std::string, std::string>>& fields);
  Request& file_body(FileBody file, std::string content_type = {});
};

struct ResponseHead {
  int status = 0;
  Headers headers;  // of the final response, in the order received
  // Connections this request had to open (0 when it reused a kept-alive one).
  long new_connections = 0;
  // Whether the whole request body (none counts as whole) had gone to the connection when the
  // final head arrived; false until a final head was read. head_of sends nothing more after an
  // early head. A 2xx answer to a body the server did not get cannot mean it took the body; the
  // caller decides what an early answer means.
  bool whole_request_sent = false;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // The announced Content-Length; none when there is none or it is not a whole decimal number.
  std::optional<std::uint64_t> content_length() const;
};

struct Response : ResponseHead {
  std::string body;
};

// What a consumer with back-pressure does with a chunk (see BodyConsumer::on_flow).
enum class BodyFlow {
  Taken,  // consumed
  Hold,   // not consumed: the body pauses until the valve's resume(); the same bytes come again
  Stop,   // abort the transfer, as on_data returning false
};

// Lets a body held by its consumer flow again. Shared by the consumer and the transfer; resume()
// may be called from any thread, also before the hold has taken effect (it is then kept for it).
// A held transfer still ends by its time-outs and by cancellation.
class BodyValve {
 public:
  void resume();

 private:
  friend struct detail::Transfer;
  friend class detail::Engine;
  std::atomic<bool> resume_requested_{false};
  std::mutex mutex_;
  std::function<void()> wake_;  // set by the engine that runs the transfer
};

// Receives a streamed response. Both functions run ON AN ENGINE THREAD, not on the awaiting
// coroutine's executor: keep them short, never throw, and do not touch state that the
// coroutine's thread changes meanwhile. They are never called after the awaitable has completed.
struct BodyConsumer {
  using HeadFn = std::function<bool(const ResponseHead&)>;
  using DataFn = std::function<bool(std::span<const char>)>;

  BodyConsumer() = default;  // not an aggregate: see Request
  explicit BodyConsumer(DataFn on_data, HeadFn on_head = {})
      : on_head(std::move(on_head)), on_data(std::move(on_data)) {}

  // Called once with the final response's status and headers, before any body byte. Return
  // false to skip the body: the transfer ends and `stream` answers the head as a success.
  HeadFn on_head;
  // Called for each chunk of the body in order. Return false to abort the transfer: `stream`
  // then answers an error of kind `Aborted`.
  DataFn on_data;
  // Instead of on_data, for a consumer that cannot always take a chunk at once (a writer that
  // is behind): Hold pauses the body without consuming the chunk until `valve` is resumed, so the
  // consumer's buffering stays bounded. Needs `valve`.
  std::function<BodyFlow(std::span<const char>)> on_flow;
  std::shared_ptr<BodyValve> valve;
};

// An aggregate for designated initialisers: build it outside co_await expressions (see Request).
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default (300 s)
  std::chrono::milliseconds timeout{0};          // whole request, body included; 0: none
  // Stall limit: abort when fewer than `low_speed_bytes` per second move for `low_speed_time`.
  // libcurl measures the speed over the last few seconds, so a stall right after a burst of data
  // is noticed up to about five seconds later than `low_speed_time`.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  std::optional<std::string> user_agent;  // none: no User-Agent header is sent
  // A CA certificate file trusted in addition to the system store (tests and benchmarks).
  std::filesystem::path ca_file;
  // Each request on a new connection, closed after it; libcurl then never resends a request
  // (it does so only on a kept-alive connection that turned out dead). For requests that must
  // not be replayed, such as the use of a one-time refresh token.
  bool fresh_connection = false;
  // Redirects may not leave the first request's origin: for requests whose body is a secret,
  // which a 307 or 308 would resend to wherever it points.
  bool same_origin_redirects = false;
  // Tests: redirects may also go to plain http on 127.0.0.1 or localhost from https.
  bool loopback_http_redirects = false;
};

// What becomes of the body of a reply whose caller wants only its head (HttpClient::head_of).
// An aggregate for designated initialisers: build it outside co_await expressions.
struct BodyDrain {
  std::size_t max_bytes = 64 << 10;
  std::chrono::milliseconds grace{500};
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  const ClientOptions& options() const { return *options_; }

  // Sends the request and reads the whole response body into memory.
  boost::asio::awaitable<Result<Response, HttpError>> send(Request request) const;

  // Sends the request and hands the response to `consumer` as it arrives (see BodyConsumer).
  boost::asio::awaitable<Result<ResponseHead, HttpError>> stream(Request request,
                                                                 BodyConsumer consumer) const;

  // Sends the request and completes as soon as the final response's head has arrived (its
  // answer then, whatever follows), or with the request's failure before it. The body never
  // reaches the caller: what of it arrives within `drain.grace` of the head, up to
  // `drain.max_bytes`, is read and dropped on the engine thread so that the connection can carry
  // the next request; a longer body, one still incomplete when the grace ends, or a request body
  // not wholly sent when the head came closes the connection instead. Cancelling before the head
  // aborts the transfer; after it, the caller has its answer and the drain goes on alone.
  boost::asio::awaitable<Result<ResponseHead, HttpError>> head_of(Request request,
                                                                  BodyDrain drain) const;

 private:
  std::shared_ptr<const ClientOptions> options_;
};

// Ends every transfer in flight and joins the engine threads, so that nothing touches the
// runtime any more: each transfer completes as `Aborted` on its awaiting executor. Where that
// loop has stopped, the completion waits there and is destroyed with it, and with it the
// suspended coroutine, whose cleanup then runs. A later request starts the engines anew. Any
// thread but an engine's; blocks until the engine threads have ended.
void stop_transfers();

// Checks that `url` is an address this client may talk to (see the top of this file).
Result<void, HttpError> check_url(std::string_view url);

// Checks that `url` is an absolute address ("scheme://host/path"), whatever its scheme; answers
// the parser's text otherwise. Whether this client may fetch it is check_url's question.
Status check_absolute_url(std::string_view url);

}  // namespace arv::net

template <>
struct std::is_error_code_enum<arv::net::FileBodyError> : std::true_type {};
