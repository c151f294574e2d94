// A configurable loopback HTTP(S) server standing in for the service and the object store.
//
// It listens on 127.0.0.1 (an ephemeral port unless told otherwise), records every request,
// answers through routes that tests (or route sets of the service's endpoints) register, serves
// byte blobs and files, and injects faults per route: a status, Retry-After, a delay, a body
// cut short, stalled or reset. With `tls` it serves HTTPS under a certificate for 127.0.0.1 and
// localhost signed by a CA made for this instance; `ca_file()` is that CA for the client.
//
// Handlers run on the server's threads, several at once; they must guard their own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arv::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string path;   // decoded path, without the query
  std::string query;  // raw query text after '?', empty when none
  FakeHeaders headers;
  std::string body;
  std::vector<std::string> captures;  // groups of the matched route pattern ([0]: whole path)
  int remote_port = 0;                // the client's port: tells connections apart

  std::optional<std::string> header(std::string_view name) const;
  // Decoded query parameter / form field of an application/x-www-form-urlencoded body.
  std::optional<std::string> param(std::string_view key) const;
  std::optional<std::string> form(std::string_view key) const;
};

struct FakeReply {
  int status = 200;
  FakeHeaders headers;  // besides Content-Type and Content-Length, which the server sets
  std::string content_type = "text/plain";
  std::string body;
  // Instead of `body`: shared bytes (large blobs, no copy per request) or a file's content.
  std::shared_ptr<const std::string> shared_body;
  std::filesystem::path file;

  static FakeReply json(std::string body, int status = 200);
  static FakeReply text(std::string body, int status = 200);
};

// A fault applies to requests whose method and path match; the first matching fault with
// requests left is used.
struct Fault {
  std::optional<int> status;  // answer this status (with `body`) instead of calling the route
  std::string body;
  std::optional<std::string> retry_after;  // Retry-After header added to the answer
  std::chrono::milliseconds delay{0};      // wait before answering
  // The head announces the full Content-Length; after this many body bytes the server...
  std::optional<std::uint64_t> truncate_after;  // ...closes the connection;
  std::optional<std::uint64_t> stall_after;     // ...sends nothing more until the client leaves;
  std::optional<std::uint64_t> reset_after;     // ...resets the connection (TCP RST).
  bool reset_at_once = false;                   // reset instead of answering at all
  int times = -1;                               // requests it applies to; -1: all
};

struct FakeServiceOptions {
  bool tls = false;
  int port = 0;  // 0: an ephemeral port
};

class FakeService {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();  // stops at once: pending delays and stalls end, idle connections close
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}"
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  // PEM file of the CA behind the HTTPS certificate; empty without TLS.
  const std::filesystem::path& ca_file() const;

  // Routes: `path_pattern` is a regular expression matched against the whole path. A later
  // route for the same request wins, so tests can override a route set's defaults.
  void route(std::string method, std::string path_pattern, Handler handler);
  void serve_blob(std::string path, std::shared_ptr<const std::string> bytes);
  void serve_file(std::string path, std::filesystem::path file);

  void add_fault(std::string method, std::string path_pattern, Fault fault);
  void clear_faults();
  // Ends every current and future stall: the stalled answers close their connection.
  void release_stalls();

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;
  // Distinct client connections that sent requests.
  std::size_t connection_count() const;
  // Stalled answers that ended because their client closed the connection.
  std::size_t peer_closes() const;
  // Wait until the count reaches n or `limit` passes; true when reached.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_peer_closes(std::size_t n, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Escapes `text` for use as a literal inside a route pattern.
std::string regex_escape(std::string_view text);

}  // namespace arv::test
