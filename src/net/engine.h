// The transfer engines behind HttpClient: K threads, each running one libcurl multi handle.
// Internal to src/net.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "net/http_client.h"

namespace arv::net::detail {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Parses and checks an address (see check_url); the parsed form is what the transfer uses, so
// the check and the connection can never disagree about the host.
Result<CurlUrl, HttpError> parse_url(std::string_view url);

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
  std::int64_t file_start = 0;
  std::uint64_t body_position = 0;
  std::uint64_t body_high_water = 0;

  // Outcome, valid once the awaiting coroutine resumes.
  CURLcode code = CURLE_OK;
  ResponseHead head;

  // Completion.
  // In an optional: Boost 1.81's any_completion_handler move-assignment recurses forever.
  std::optional<boost::asio::any_completion_handler<void()>> handler;
  boost::asio::any_io_executor work;  // keeps the awaiting executor's context alive
  boost::asio::cancellation_slot slot;
};

class Engine {
 public:
  Engine();
  ~Engine();  // stops the thread; transfers still running are dropped without completing
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void submit(std::shared_ptr<Transfer> transfer);
  void wakeup();
  int load() const { return load_.load(std::memory_order_relaxed); }

 private:
  void run();
  void begin(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;  // TLS sessions and DNS, used by this thread only
  std::atomic<int> load_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> pending_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> active_;  // engine thread only
  std::thread thread_;
};

// The process's engines, started on first use. Picks the least busy engine, the first one on a
// tie, so sequential requests land on the same engine and reuse its kept-alive connections.
Engine& pick_engine();

}  // namespace arv::net::detail
