// The transfer engines behind HttpClient: K threads, each running one libcurl multi handle.
// Internal to src/net.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>

#include "net/http_client.h"

namespace arv::net::detail {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Parses and checks an address (see check_url); the parsed form is what the transfer uses, so
// the check and the connection can never disagree about the host.
Result<CurlUrl, HttpError> parse_url(std::string_view url);

// One part of a parsed address, empty when it has none.
std::string url_part(CURLU* url, CURLUPart which, unsigned flags = 0);

// "scheme://host:port" of a parsed address, the port spelled out even when it is the default.
std::string origin_of(CURLU* url);

// Whether plain http may go to `host`: 127.0.0.1 or localhost.
bool is_loopback_host(std::string_view host);

struct Transfer;

// Where the transfers awaited on one execution context come home. A context can be destroyed
// while a transfer it awaits still runs on an engine (a runtime torn down mid-request); that
// completion must then neither be posted into the dead context nor resume anything. So the
// context's shutdown closes its home: the handlers still out are destroyed there, on the
// destroying thread, while the context's scheduler still exists (as asio does with its own
// queued handlers), and their transfers are cancelled. Thread-safe.
class TransferHome {
 public:
  // The home of `context`, created on first use and closed when the context shuts down.
  static std::shared_ptr<TransferHome> of(boost::asio::execution_context& context);

  // Registers `t`, whose handler and work are set; call before the engine sees it.
  void adopt(Transfer& t);
  // Posts `t`'s handler to its executor, unless the home has closed (the handler is gone then).
  void complete(const std::shared_ptr<Transfer>& t);
  // A transfer that ends without completing leaves the home.
  void forget(Transfer& t);
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::vector<Transfer*> out_;
};

// One request from submission to completion. The submitting coroutine owns it through a
// shared_ptr and reads the outcome after it resumes; between submission and completion only
// the engine thread touches the transfer state (the cancel flag excepted).
struct Transfer {
  // What to send.
  std::string method;
  CurlUrl url;
  Headers headers;
  std::string bytes_body;
  bool has_bytes_body = false;
  std::optional<FileBody> file_body;
  std::shared_ptr<const ClientOptions> options;
  BodyConsumer consumer;
  // A caller that wants only the final head (HttpClient::head_of): it is answered when the head
  // arrives, and the body is then read and dropped up to `drain` (see there).
  bool head_only = false;
  BodyDrain drain;

  // Set from any thread to abort; checked at every chunk and by the engine loop.
  std::atomic<bool> cancelled{false};

  // Engine-thread state.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool request_started = false;  // the connection was ready and the request about to be sent
  bool head_delivered = false;
  bool skip_body = false;
  bool consumer_aborted = false;
  bool held = false;  // the consumer holds the body (BodyFlow::Hold) until its valve is resumed
  std::string body_error;  // why the request body could not be read
  std::string refusal;     // why a redirect was not followed
  // A redirect to follow once this response has ended, its status and how many came before.
  std::optional<std::string> redirect_location;
  int redirect_status = 0;
  int redirects = 0;
  std::uint64_t redirect_body_bytes = 0;
  std::string origin;  // "scheme://host:port" of the first request
  std::int64_t file_start = 0;
  std::uint64_t body_position = 0;
  std::uint64_t body_high_water = 0;
  // A head-only transfer: its final head has arrived / its caller has been answered (after which
  // only the engine thread touches it, and nothing the caller reads) / body bytes dropped and
  // the end of the grace for the rest.
  bool head_ready = false;
  bool answered = false;
  std::uint64_t drained_bytes = 0;
  std::chrono::steady_clock::time_point drain_until;
  std::string drain_origin;  // "scheme://host:port" of the connection being drained

  // Outcome, valid once the awaiting coroutine resumes.
  CURLcode code = CURLE_OK;
  ResponseHead head;

  // Completion.
  // In an optional: Boost 1.81's any_completion_handler move-assignment recurses forever.
  std::optional<boost::asio::any_completion_handler<void()>> handler;
  boost::asio::any_io_executor work;  // keeps the awaiting executor's loop running
  boost::asio::cancellation_slot slot;
  std::shared_ptr<TransferHome> home;  // the awaiting context's; guards handler and work

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (home) home->forget(*this);
  }
};

class Engine {
 public:
  Engine();
  // Stops the thread if shutdown() did not; transfers still running then are dropped without
  // completing (at process exit their awaiting contexts may be gone already).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void submit(std::shared_ptr<Transfer> transfer);
  void wakeup();
  int load() const { return load_.load(std::memory_order_relaxed); }

  // Aborts every transfer and joins the thread; each transfer completes as aborted on its
  // awaiting executor. Transfers submitted later complete at once, aborted.
  void shutdown();

 private:
  void run();
  void complete(const std::shared_ptr<Transfer>& t);
  void begin(const std::shared_ptr<Transfer>& t);
  void follow(const std::shared_ptr<Transfer>& t);
  void release(Transfer& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  // Begins `t`, or holds it back while a connection to its origin is being drained: the drain
  // ends within its grace and leaves the connection free for it.
  void start(const std::shared_ptr<Transfer>& t);
  void start_held();
  bool may_start(const Transfer& t) const;
  // Answers head-only transfers whose head has arrived, and ends those whose grace is over.
  void answer_heads();
  // How long the loop may wait for sockets before a grace ends, at most `limit`.
  int poll_timeout_ms(int limit) const;

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;  // TLS sessions and DNS, used by this thread only
  std::atomic<int> load_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> pending_;
  bool stopping_ = false;
  bool shut_down_ = false;                         // under mutex_: submissions complete at once
  std::vector<std::shared_ptr<Transfer>> active_;  // engine thread only
  std::vector<std::shared_ptr<Transfer>> held_;    // engine thread only, see start()
  std::thread thread_;
};

// The process's engines, started on first use (again after shutdown_engines). Picks the least
// busy engine, the first one on a tie, so sequential requests land on the same engine and reuse
// its kept-alive connections.
std::shared_ptr<Engine> pick_engine();

// Shuts every engine down (see Engine::shutdown); the next request starts new ones.
void shutdown_engines();

}  // namespace arv::net::detail
