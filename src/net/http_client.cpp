/*
 * Turns requests into detail::Transfer objects, runs them on an engine and maps each finished
 * transfer into the caller's result. make_transfer checks the address and moves the request's
 * parts in. run_transfer attaches the awaiting executor, its TransferHome and a cancellation hook,
 * then submits. stream, head_of and send differ only in how the response body is consumed. Opening
 * file bodies with their type checks, the address checks and the URL helpers used by the engines
 * are here too.
 */
#include "net/http_client.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/engine.h"
#include "support/ascii.h"
#include "support/encoding.h"

namespace arv::net {
namespace {

namespace asio = boost::asio;

// Removes every header of that name, in any case, then appends one, so "content-type: a" followed
// by set_header("Content-Type", "b") leaves only "Content-Type: b", at the end.
void set_header(Headers& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return ascii_iequals(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

// The curl codes that outcome reports as HttpErrorKind::Tls; any other code there stays Other
// unless it is a connect or time-out code.
bool is_tls_error(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The transfer's outcome as the caller sees it.
Result<void, HttpError> outcome(const detail::Transfer& t) {
  // A transfer marked skip_body counts as success whatever code it ended with, so this test must
  // come before the code test.
  if (t.skip_body) return {};
  if (t.code == CURLE_OK) return {};
  // The engine's own reasons come before curl's code, and cancellation comes first, because an
  // abort by any of them leaves curl with an unhelpful code.
  if (t.cancelled.load()) return fail(HttpError{HttpErrorKind::Aborted, "request cancelled"});
  if (t.consumer_aborted)
    return fail(HttpError{HttpErrorKind::Aborted, "transfer stopped by the response consumer"});
  if (!t.body_error.empty()) return fail(HttpError{HttpErrorKind::Other, t.body_error});
  if (!t.refusal.empty()) return fail(HttpError{HttpErrorKind::Other, t.refusal});

  // curl's detailed error buffer is preferred; the generic text for the code is used only when the
  // buffer stayed empty.
  std::string message =
      t.error_buffer[0] ? std::string(t.error_buffer) : curl_easy_strerror(t.code);
  HttpErrorKind kind = HttpErrorKind::Other;
  switch (t.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = HttpErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before the connection (TLS included) was ready is a failure to connect.
      kind = t.request_started ? HttpErrorKind::Timeout : HttpErrorKind::Connect;
      break;
    default:
      if (is_tls_error(t.code)) kind = HttpErrorKind::Tls;
  }
  return fail(HttpError{kind, std::move(message)});
}

// Hands the transfer to an engine and suspends until it completes; resumes on the awaiting
// coroutine's executor.
asio::awaitable<void> run_transfer(std::shared_ptr<detail::Transfer> transfer) {
  // A cancellation that came before this request (seen here when the caller turned off asio's
  // throw-if-cancelled) would never reach the transfer's hook: abort without any I/O.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    transfer->cancelled.store(true);
    // A non-OK code is needed, or outcome would report success at its CURLE_OK test instead of the
    // cancellation.
    transfer->code = CURLE_ABORTED_BY_CALLBACK;
    co_return;
  }
  // engine lives in this coroutine frame for the whole co_await below, so the initiating lambda
  // can capture it by reference.
  std::shared_ptr<detail::Engine> engine = detail::pick_engine();
  auto initiate = [&engine](auto handler, std::shared_ptr<detail::Transfer> t) {
    auto executor = asio::get_associated_executor(handler);
    // The home belongs to the execution context behind the handler's executor, so a context torn
    // down mid-request can drop the handler instead of posting into it.
    t->home = detail::TransferHome::of(asio::query(executor, asio::execution::context));
    t->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    // The type-erased handler installs its own cancellation state in the handler's slot, so the
    // transfer's cancel hook goes into the slot it exposes.
    t->handler.emplace(std::move(handler));
    t->slot = asio::get_associated_cancellation_slot(*t->handler);
    if (t->slot.is_connected()) {
      // The hook may outlive the transfer's completion until the slot is cleared, so it holds
      // the transfer itself.
      t->slot.assign([t, engine](asio::cancellation_type) {
        t->cancelled.store(true);
        engine->wakeup();
      });
    }
    // Registered only after handler and work are set and before the engine sees the transfer, as
    // TransferHome::adopt requires.
    t->home->adopt(*t);
    engine->submit(std::move(t));
  };
  // The completion carries no value; the caller reads the outcome from the transfer after
  // resuming.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      initiate, asio::use_awaitable, std::move(transfer));
}

Result<std::shared_ptr<detail::Transfer>, HttpError> make_transfer(
    Request&& request, const std::shared_ptr<const ClientOptions>& options) {
  // parse_url also refuses non-https addresses other than loopback http, so no transfer is ever
  // built for a refused address.
  auto url = detail::parse_url(request.url);
  if (!url) return fail(std::move(url.error()));
  auto t = std::make_shared<detail::Transfer>();
  t->method = std::move(request.method);
  t->url = std::move(*url);
  t->headers = std::move(request.headers);
  t->options = options;
  if (auto* bytes = std::get_if<std::string>(&request.body)) {
    t->bytes_body = std::move(*bytes);
    t->has_bytes_body = true;
  } else if (auto* file = std::get_if<FileBody>(&request.body)) {
    // A FileBody without a stream is refused here, on the caller's thread; a body holding neither
    // a string nor a file means no body at all.
    if (!file->file) return fail(HttpError{HttpErrorKind::Other, "request body file is not open"});
    t->file_body = std::move(*file);
  }
  return t;
}

}  // namespace

// Other breaks to the final return, so any value outside the listed cases also gives "other".
std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Connect:
      return "connect";
    case HttpErrorKind::Timeout:
      return "timeout";
    case HttpErrorKind::Tls:
      return "tls";
    case HttpErrorKind::Aborted:
      return "aborted";
    case HttpErrorKind::Other:
      break;
  }
  return "other";
}

// The first header whose name matches in any case wins; later duplicates are ignored.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Only a value made wholly of decimal digits that fits in 64 bits counts: "12abc", " 12", "-1" and
// an overflowing number all give nullopt.
std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// A function-local static: one instance, initialised once even under concurrent first calls.
const std::error_category& file_body_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "file body"; }
    std::string message(int value) const override {
      // Values with no case fall through to the generic message.
      switch (static_cast<FileBodyError>(value)) {
        case FileBodyError::NotRegularFile:
          return "not a regular file";
      }
      return "file body error";
    }
  };
  static const Category category;  // stateless
  return category;
}

std::error_code make_error_code(FileBodyError error) {
  return {static_cast<int>(error), file_body_category()};
}

namespace {
// The modification time in nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
FileStamp stamp_from(const struct stat& st) {
  return FileStamp{
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
}  // namespace

// Stamps a stream that is already open; a failing fstat is returned as its errno in the generic
// category.
Result<FileStamp, std::error_code> stamp_of(std::FILE* file) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return stamp_from(st);
}

Result<FileBody, std::error_code> FileBody::open(const std::filesystem::path& path) {
  // Looked at first, so that a device or FIFO put there is not even opened (opening some devices
  // does something).
  struct stat st {};
  // A failing lstat, such as for a missing path, is not answered here; the open below then reports
  // its errno. A symbolic link is already refused here, since lstat sees the link itself.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(make_error_code(FileBodyError::NotRegularFile));
  // The same holds for whatever is swapped in after that look: O_NOFOLLOW refuses a link (ELOOP),
  // O_NONBLOCK keeps a FIFO without a writer from holding the open, O_NOCTTY keeps a terminal from
  // becoming the process's own, and the descriptor's type is checked below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP from O_NOFOLLOW means the last path component is a link, reported like any other
    // non-regular file.
    if (errno == ELOOP) return std::unexpected(make_error_code(FileBodyError::NotRegularFile));
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  std::FILE* f = fdopen(fd, "rb");
  if (!f) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  // From here the shared_ptr owns the stream and through it the descriptor, so each later early
  // return closes it.
  std::shared_ptr<std::FILE> file(f, &std::fclose);
  // fstat on the open descriptor checks the very file that was opened, whatever the path names by
  // now.
  if (fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileBodyError::NotRegularFile));
  // Reads of a regular file ignore the flag; cleared so that nothing later depends on that.
  if (const int flags = fcntl(fd, F_GETFL); flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const FileStamp stamp = stamp_from(st);
  // Size and stamp both come from the same fstat of the open descriptor.
  return FileBody{std::move(file), stamp.size, nullptr, stamp};
}

// Sets the flag, then calls the wake callback, if one is installed, under the mutex that guards
// it.
void BodyValve::resume() {
  resume_requested_.store(true);
  std::lock_guard lock(mutex_);
  if (wake_) wake_();
}

// Appends without replacing, so repeated names are all sent; the body setters instead replace
// Content-Type.
Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Request& Request::bytes_body(std::string data, std::string content_type) {
  body = std::move(data);
  // Replaces any Content-Type the caller set earlier.
  set_header(headers, "Content-Type", std::move(content_type));
  return *this;
}

Request& Request::json_body(std::string json_text) {
  return bytes_body(std::move(json_text), "application/json");
}

Request& Request::form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  return bytes_body(form_urlencode(fields), "application/x-www-form-urlencoded");
}

Request& Request::file_body(FileBody file, std::string content_type) {
  body = std::move(file);
  // An empty content type leaves the headers untouched.
  if (!content_type.empty()) set_header(headers, "Content-Type", std::move(content_type));
  return *this;
}

// The options are frozen and shared read-only with every transfer this client makes.
HttpClient::HttpClient(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

asio::awaitable<Result<ResponseHead, HttpError>> HttpClient::stream(Request request,
                                                                    BodyConsumer consumer) const {
  auto transfer = make_transfer(std::move(request), options_);
  if (!transfer) co_return fail(std::move(transfer.error()));
  auto t = std::move(*transfer);
  t->consumer = std::move(consumer);
  // The consumer's callbacks run on the engine thread while this coroutine is suspended.
  co_await run_transfer(t);
  t->consumer = {};  // drop what the consumer captured while we are on the caller's thread
  if (auto r = outcome(*t); !r) co_return fail(std::move(r.error()));
  co_return std::move(t->head);
}

asio::awaitable<Result<ResponseHead, HttpError>> HttpClient::head_of(Request request,
                                                                     BodyDrain drain) const {
  auto transfer = make_transfer(std::move(request), options_);
  if (!transfer) co_return fail(std::move(transfer.error()));
  auto t = std::move(*transfer);
  t->head_only = true;
  // No consumer is set; the engine answers this caller once the final head arrives and then drains
  // the body as drain allows.
  t->drain = drain;
  co_await run_transfer(t);
  if (auto r = outcome(*t); !r) co_return fail(std::move(r.error()));
  // Once answered the engine never touches the head again, also while it drains the body.
  co_return std::move(t->head);
}

asio::awaitable<Result<Response, HttpError>> HttpClient::send(Request request) const {
  auto transfer = make_transfer(std::move(request), options_);
  if (!transfer) co_return fail(std::move(transfer.error()));
  auto t = std::move(*transfer);
  // The buffer is shared between the engine-thread callback and this coroutine; returning true
  // keeps the transfer going.
  auto body = std::make_shared<std::string>();
  t->consumer.on_data = [body](std::span<const char> chunk) {
    body->append(chunk.data(), chunk.size());
    return true;
  };
  co_await run_transfer(t);
  t->consumer = {};
  if (auto r = outcome(*t); !r) co_return fail(std::move(r.error()));
  Response response;
  // Assigns only the ResponseHead base of the response; the body is filled separately.
  static_cast<ResponseHead&>(response) = std::move(t->head);
  response.body = std::move(*body);
  co_return response;
}

// Every running transfer then completes as aborted; the next request starts new engines.
void stop_transfers() {
  detail::shutdown_engines();
}

// The same check the transfers make, with the parsed address discarded.
Result<void, HttpError> check_url(std::string_view url) {
  auto parsed = detail::parse_url(url);
  if (!parsed) return fail(std::move(parsed.error()));
  return {};
}

// Only syntax and a scheme are checked; unlike check_url any scheme and plain http to any host
// pass, and CURLU_NON_SUPPORT_SCHEME lets through schemes curl cannot fetch.
Status check_absolute_url(std::string_view url) {
  detail::CurlUrl u(curl_url());
  if (!u) return fail("out of memory");
  // No default scheme: a relative address or one without a scheme is refused.
  if (CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return failf("Invalid URL: {}", curl_url_strerror(rc));
  }
  return ok();
}

namespace detail {

Result<CurlUrl, HttpError> parse_url(std::string_view url) {
  CurlUrl u(curl_url());
  if (!u) return fail(HttpError{HttpErrorKind::Other, "out of memory"});
  // With no flags, an address lacking a scheme, or with one curl does not support, fails here.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0);
      rc != CURLUE_OK) {
    return fail(
        HttpError{HttpErrorKind::Other, fmt::format("Invalid URL: {}", curl_url_strerror(rc))});
  }
  // url_part gives empty strings for missing parts, which then fall to the refusals below.
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  if (ascii_iequals(scheme, "https")) return u;
  if (ascii_iequals(scheme, "http") && is_loopback_host(host)) return u;
  if (ascii_iequals(scheme, "http")) {
    return fail(HttpError{HttpErrorKind::Other,
                          fmt::format("Refusing unencrypted address http://{}: plain http is "
                                      "allowed only to 127.0.0.1 and localhost",
                                      host)});
  }
  return fail(
      HttpError{HttpErrorKind::Other,
                fmt::format("Refusing address with scheme \"{}\": only https is allowed", scheme)});
}

// flags go to curl_url_get as given; on failure value stays null, which curl_free accepts, and the
// result is empty.
std::string url_part(CURLU* url, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(url, which, &value, flags) == CURLUE_OK && value) out = value;
  curl_free(value);
  return out;
}

std::string origin_of(CURLU* url) {
  return ascii_lowercase(url_part(url, CURLUPART_SCHEME)) + "://" +
         ascii_lowercase(url_part(url, CURLUPART_HOST)) + ":" +
         url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || ascii_iequals(host, "localhost");
}

}  // namespace detail
}  // namespace arv::net
