/*
 * A loopback HTTP or HTTPS server built on httplib that tests fill with routes and faults. Every
 * request passes through Impl::handle, which logs it and then picks the first fault with uses left
 * and the newest matching route under one mutex. It then applies any delay, reset or fault status.
 * Impl::send streams the chosen body in chunks and can cut it short by truncating, stalling or
 * resetting at a byte offset. The condition variable is shared: it wakes request waiters, delayed
 * requests and stalled answers, and the destructor sets stopping before it stops the server and
 * joins the listen thread.
 */
#include "support/fake_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/pem.h>

#include "support/encoding.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace arv::test {
namespace {

// A file or blob is written in pieces of at most 256 KiB, so large bodies are never held in one
// string.
constexpr std::size_t kChunk = 256 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// Both the key and the value are percent-decoded with "+" as a space, and the first matching pair
// wins. A key without "=" yields an empty string, and an absent key yields nullopt.
std::optional<std::string> form_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), PlusSign::space) == key)
      return eq == std::string_view::npos ? std::string()
                                          : percent_decode(pair.substr(eq + 1), PlusSign::space);
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Gives -1 for families other than IPv4 and IPv6, so such sockets never match a port.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// The process's connected sockets whose local port is `local_port` (and peer port
// `remote_port`, when given). The server library does not hand out its sockets; this finds them.
std::vector<int> connection_fds(int local_port, int remote_port = -1) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      // Entries whose names are not numbers are skipped. Non-sockets, such as the directory
      // listing's own descriptor, drop out at the fstat check below.
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (port_of(local) != local_port) continue;
    len = sizeof peer;
    // Listening sockets have no peer, so getpeername fails for them and only connected sockets are
    // returned.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (remote_port >= 0 && port_of(peer) != remote_port) continue;
    fds.push_back(fd);
  }
  return fds;
}

// Closes the connection with a TCP reset. The descriptor is replaced by /dev/null, so the server
// library's later writes and its close stay harmless.
void reset_connection(int local_port, int remote_port) {
  for (int fd : connection_fds(local_port, remote_port)) {
    // dup2 closes the socket under that number. With a zero linger time the kernel then resets the
    // connection instead of closing it normally.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, fd);
      ::close(devnull);
    }
  }
}

bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  // A zero timeout makes this a check that never blocks.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The bytes of a reply, read piecewise.
struct BodySource {
  // Only one of the three sources is used: file first, then shared, then owned. size is the full
  // length of that source.
  std::string owned;
  std::shared_ptr<const std::string> shared;
  std::shared_ptr<std::FILE> file;
  std::uint64_t size = 0;

  std::string read(std::uint64_t offset, std::size_t n) const {
    if (file) {
      std::string out(n, '\0');
      size_t got = ::pread(fileno(file.get()), out.data(), n, static_cast<off_t>(offset));
      // pread may return fewer bytes at end of file, and a read error becomes an empty piece,
      // which stops the send.
      out.resize(got == static_cast<size_t>(-1) ? 0 : got);
      return out;
    }
    const std::string& bytes = shared ? *shared : owned;
    return bytes.substr(offset, n);
  }
};

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> FakeRequest::param(std::string_view key) const {
  return form_value(query, key);
}

std::optional<std::string> FakeRequest::form(std::string_view key) const {
  return form_value(body, key);
}

FakeReply FakeReply::json(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::text(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Escapes regex metacharacters so a literal path matches only itself; for example, "a.b" becomes
// "a\.b".
std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

struct FakeService::Impl {
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  struct FaultEntry {
    std::string method;
    std::regex pattern;
    Fault fault;
  };

  FakeServiceOptions options;
  std::optional<TempDir> dir;
  std::filesystem::path ca_file;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set when listen_after_bind returns, so the constructor's wait also ends when listening fails.
  std::atomic<bool> listen_ended{false};
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  // Once set it is never cleared, so stalls that start after release_stalls return at once.
  bool stalls_released = false;
  std::vector<Route> routes;
  std::vector<FaultEntry> faults;
  std::vector<FakeRequest> log;
  // Counts the stalled answers whose client went away.
  std::size_t peer_closes = 0;

  void handle(const httplib::Request& req, httplib::Response& res);
  void send(const httplib::Request& req, httplib::Response& res, FakeReply reply,
            const Fault& fault);
  // Blocks a stalled answer until its client leaves, stalls are released or the server stops.
  void stall(int local_port, int remote_port);
};

void FakeService::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  FakeRequest r;
  r.method = req.method;
  r.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The library adds the peer's and its own address as pseudo-headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  r.remote_port = req.remote_port;

  Fault fault;
  Handler handler;
  {
    std::lock_guard lock(mutex);
    // A request is logged before any fault applies, so faulted and reset requests appear in
    // requests() and wake wait_for_requests.
    log.push_back(r);
    changed.notify_all();
    for (auto& f : faults) {
      // A fault with times 0 is used up. A negative count never reaches 0, so -1 applies without
      // limit. Only the first matching fault is used.
      if (f.fault.times == 0 || f.method != r.method || !std::regex_match(r.path, f.pattern))
        continue;
      fault = f.fault;
      if (f.fault.times > 0) --f.fault.times;
      break;
    }
    // Routes are searched newest first, so a later registration for the same path overrides an
    // earlier one. Capture 0 is the whole path and the groups follow from 1.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      std::smatch m;
      if (it->method == r.method && std::regex_match(r.path, m, it->pattern)) {
        for (const auto& group : m) r.captures.push_back(group.str());
        handler = it->handler;
        break;
      }
    }
  }

  if (fault.delay.count() > 0) {
    std::unique_lock lock(mutex);
    // The predicate returns true only when the service is stopping, which ends the delay early
    // with a 503 so shutdown is not held up.
    if (changed.wait_for(lock, fault.delay, [this] { return stopping; })) {
      res.status = 503;
      return;
    }
  }
  if (fault.reset_at_once) {
    reset_connection(req.local_port, req.remote_port);
    return;
  }

  FakeReply reply;
  // A fault status replaces the handler entirely, and the handler is not called. A body starting
  // with "{" or "[" is labelled as JSON.
  if (fault.status) {
    reply = FakeReply::text(fault.body, *fault.status);
    if (!fault.body.empty() && (fault.body.front() == '{' || fault.body.front() == '['))
      reply.content_type = "application/json";
  } else if (handler) {
    reply = handler(r);
  } else {
    reply = FakeReply::text("no route for " + r.method + " " + r.path, 404);
  }
  // Retry-After is added whatever produced the reply.
  if (fault.retry_after) reply.headers.emplace_back("Retry-After", *fault.retry_after);
  send(req, res, std::move(reply), fault);
}

void FakeService::Impl::send(const httplib::Request& req, httplib::Response& res, FakeReply reply,
                             const Fault& fault) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) {
    // These two are skipped because set_content and the content provider set them from the body.
    if (iequals(k, "Content-Length") || iequals(k, "Content-Type")) continue;
    res.set_header(k, v);
  }

  auto body = std::make_shared<BodySource>();
  if (!reply.file.empty()) {
    std::FILE* f = std::fopen(reply.file.c_str(), "rb");
    if (!f) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
      return;
    }
    body->file.reset(f, &std::fclose);
    struct stat st {};
    fstat(fileno(f), &st);
    body->size = static_cast<std::uint64_t>(st.st_size);
  } else if (reply.shared_body) {
    body->shared = reply.shared_body;
    body->size = reply.shared_body->size();
  } else {
    body->owned = std::move(reply.body);
    body->size = body->owned.size();
  }

  enum class Cut { None, Truncate, Stall, Reset } cut = Cut::None;
  std::uint64_t limit = body->size;
  // Each cut applies only when it is earlier than the current limit, so the earliest offset wins.
  // A tie keeps the first kind set, in the order truncate, stall, reset. Example: truncate_after
  // 100 and stall_after 50 on a 200-byte body give a stall at 50. An offset at or past the size
  // has no effect.
  auto cut_at = [&](const std::optional<std::uint64_t>& at, Cut kind) {
    if (at && *at < limit) {
      limit = *at;
      cut = kind;
    }
  };
  cut_at(fault.truncate_after, Cut::Truncate);
  cut_at(fault.stall_after, Cut::Stall);
  cut_at(fault.reset_after, Cut::Reset);

  // An empty body is sent whole, so no cut applies to it.
  if (body->size == 0) {
    res.set_content("", reply.content_type);
    return;
  }
  const int local_port = req.local_port;
  const int remote_port = req.remote_port;
  // The announced length is the full size even when the body is cut, so the client sees a
  // connection that ends before its Content-Length.
  res.set_content_provider(
      body->size, reply.content_type,
      [this, body, limit, cut, local_port, remote_port](size_t offset, size_t length,
                                                        httplib::DataSink& sink) {
        if (offset >= limit) {
          if (cut == Cut::Stall) stall(local_port, remote_port);
          if (cut == Cut::Reset) reset_connection(local_port, remote_port);
          return false;  // the library closes the connection
        }
        // Example: with a limit of 600 KiB, offset 512 KiB and a larger request from the library,
        // 88 KiB are sent.
        size_t n = static_cast<size_t>(std::min<std::uint64_t>({length, limit - offset, kChunk}));
        std::string chunk = body->read(offset, n);
        if (chunk.empty()) return false;
        return sink.write(chunk.data(), chunk.size());
      });
}

void FakeService::Impl::stall(int local_port, int remote_port) {
  // The socket is looked up before taking the lock. If it cannot be found, the stall still ends on
  // release or stop but never counts a peer close.
  auto fds = connection_fds(local_port, remote_port);
  const int fd = fds.empty() ? -1 : fds.front();
  std::unique_lock lock(mutex);
  while (!stopping && !stalls_released) {
    if (fd >= 0 && peer_closed(fd)) {
      ++peer_closes;
      changed.notify_all();
      return;
    }
    // The loop checks every 10 ms, because a client leaving does not signal the condition
    // variable.
    changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  // A TLS write to a connection the client already closed must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  Impl& s = *impl_;
  s.options = options;
  if (options.tls) {
    TestPki pki = make_test_pki();
    s.dir.emplace();
    s.ca_file = s.dir->path() / "ca.pem";
    std::ofstream(s.ca_file) << pki.ca_cert_pem;
    // The length -1 makes OpenSSL read the PEM text up to its terminating NUL.
    BIO* cert_bio = BIO_new_mem_buf(pki.server_cert_pem.data(), -1);
    BIO* key_bio = BIO_new_mem_buf(pki.server_key_pem.data(), -1);
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!cert || !key) throw std::runtime_error("fake service: cannot load the test certificate");
    s.server = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) throw std::runtime_error("fake service: server setup failed");

  // Stalls and delays hold a thread each; idle kept-alive connections too.
  s.server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.server->set_keep_alive_max_count(10000);
  s.server->set_tcp_nodelay(true);  // head and body go out in separate writes
  auto dispatch = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  // Every method and path goes to the same dispatcher, so routing, faults and 404s are all decided
  // in handle.
  s.server->Get(".*", dispatch);
  s.server->Post(".*", dispatch);
  s.server->Put(".*", dispatch);
  s.server->Patch(".*", dispatch);
  s.server->Delete(".*", dispatch);
  s.server->Options(".*", dispatch);
  // An exception from a handler becomes a 500 reply whose body is the exception's message.
  s.server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "handler failed";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(what, "text/plain");
      });

  if (options.port == 0) {
    // Port 0 asks for any free port, and -1 marks a bind that failed. Both cases end in the
    // exception below.
    s.port = s.server->bind_to_any_port("127.0.0.1");
  } else {
    s.port = s.server->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (s.port <= 0) throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  // The thread captures the Impl by reference, which stays valid because impl_ owns it until the
  // destructor has joined the thread.
  s.thread = std::thread([&s] {
    s.server->listen_after_bind();
    s.listen_ended = true;
  });
  // The library's stop() does nothing until its accept loop runs, so a service destroyed right
  // away would never stop: wait for the loop.
  while (!s.server->is_running() && !s.listen_ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    // stopping is set under the lock before notifying, so delayed requests and stalled answers see
    // it when they wake and return.
    s.stopping = true;
  }
  s.changed.notify_all();
  s.server->stop();
  // Connections idling between kept-alive requests would hold the stop for seconds.
  for (int fd : connection_fds(s.port)) ::shutdown(fd, SHUT_RDWR);
  if (s.thread.joinable()) s.thread.join();
}

int FakeService::port() const {
  return impl_->port;
}

std::string FakeService::base_url() const {
  return (impl_->options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(impl_->port);
}

const std::filesystem::path& FakeService::ca_file() const {
  return impl_->ca_file;
}

void FakeService::route(std::string method, std::string path_pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::regex(path_pattern), std::move(handler)});
}

void FakeService::serve_blob(std::string path, std::shared_ptr<const std::string> bytes) {
  // The bytes are shared with the route, not copied per request, and the escaped path matches only
  // this exact path.
  route("GET", regex_escape(path), [bytes](const FakeRequest&) {
    FakeReply r;
    r.content_type = "application/octet-stream";
    r.shared_body = bytes;
    return r;
  });
}

void FakeService::serve_file(std::string path, std::filesystem::path file) {
  // The file is opened on each request, so a file missing at that time gets a 404 from send.
  route("GET", regex_escape(path), [file](const FakeRequest&) {
    FakeReply r;
    r.content_type = "application/octet-stream";
    r.file = file;
    return r;
  });
}

void FakeService::add_fault(std::string method, std::string path_pattern, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // Faults are checked in the order they were added, so an older fault with uses left takes
  // precedence over a newer one on the same path.
  impl_->faults.push_back({std::move(method), std::regex(path_pattern), std::move(fault)});
}

void FakeService::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void FakeService::release_stalls() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stalls_released = true;
  }
  impl_->changed.notify_all();
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<FakeRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeService::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  std::set<int> ports;
  // Requests sent over one kept-alive connection share a remote port, so this counts distinct
  // connections that sent at least one request.
  for (const auto& r : impl_->log) ports.insert(r.remote_port);
  return ports.size();
}

std::size_t FakeService::peer_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peer_closes;
}

bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // handle notifies on every logged request, so this returns true as soon as n are logged and
  // false when the limit passes first.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->log.size() >= n; });
}

bool FakeService::wait_for_peer_closes(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->peer_closes >= n; });
}

}  // namespace arv::test
