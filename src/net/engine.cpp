#include "net/engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <malloc.h>
#include <signal.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "support/ascii.h"

namespace arv::net::detail {
namespace {

namespace asio = boost::asio;

constexpr unsigned kEngineCount = 4;
constexpr long kBufferSize = 256 * 1024;
constexpr int kMaxRedirects = 10;
// A redirect's own body is read and dropped up to this size (keeping the connection for reuse);
// beyond it the connection is given up.
constexpr std::uint64_t kMaxRedirectBody = 64 * 1024;

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Every transfer gets fresh receive and send buffers of kBufferSize from libcurl, freed when it
// ends. By default the allocator maps such blocks afresh and hands freed memory back to the
// system, so each transfer paid its buffers again in page faults: for many small files that cost
// as much as the transfers themselves. Blocks of this size now come from the heap, and freed
// memory is kept for the next transfers up to the trim threshold.
constexpr int kAllocatorMapThreshold = 1 << 20;
constexpr int kAllocatorTrimThreshold = 16 << 20;

void keep_transfer_buffers_in_heap() {
  mallopt(M_MMAP_THRESHOLD, kAllocatorMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kAllocatorTrimThreshold);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Status code of a status line such as "HTTP/1.1 200 OK" or "HTTP/2 404"; 0 if unreadable.
int parse_status_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  line.remove_prefix(space + 1);
  int status = 0;
  auto [end, ec] =
      std::from_chars(line.data(), line.data() + std::min<size_t>(line.size(), 3), status);
  return ec == std::errc() && end == line.data() + 3 ? status : 0;
}

// Whether the whole request body has gone to the connection.
bool request_body_sent(const Transfer& t) {
  curl_off_t uploaded = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK) return false;
  const std::uint64_t size = t.file_body        ? t.file_body->size
                             : t.has_bytes_body ? t.bytes_body.size()
                                                : 0;
  return uploaded >= 0 && static_cast<std::uint64_t>(uploaded) >= size;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->cancelled.load(std::memory_order_relaxed)) return 0;
  if (t->head_delivered) return length;  // trailers: not part of the head

  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {  // a new response (after 1xx ones): start over
    t->head.status = parse_status_line(line);
    t->head.headers.clear();
    return length;
  }
  std::string_view content = trim(line);
  if (content.empty()) {  // end of a header block
    if (is_followed_redirect(t->head.status)) {
      if (auto location = find_header(t->head.headers, "Location");
          location && !location->empty()) {
        // Not the final response: the caller never sees it, its body is dropped.
        t->redirect_location = std::string(*location);
        t->redirect_status = t->head.status;
        return length;
      }
    }
    if (t->head.status >= 200) {
      t->head_delivered = true;
      // Taken now, while the head is new: once libcurl has read it, it may stop sending (a
      // connection the server closes) and end the transfer in the same round, so nothing later
      // can tell what went out before the answer.
      t->head.whole_request_sent = request_body_sent(*t);
      // The engine loop answers the caller after this round of transfers (see answer_heads).
      if (t->head_only) t->head_ready = true;
      if (t->consumer.on_head && !t->consumer.on_head(t->head)) {
        t->skip_body = true;
        return 0;
      }
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
    // Obsolete line folding: continues the previous value.
    t->head.headers.back().value += ' ';
    t->head.headers.back().value += content;
    return length;
  }
  auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.push_back({std::string(trim(content.substr(0, colon))),
                               std::string(trim(content.substr(colon + 1)))});
  }
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->cancelled.load(std::memory_order_relaxed)) return CURL_WRITEFUNC_ERROR;
  if (t->redirect_location) {
    t->redirect_body_bytes += length;
    return t->redirect_body_bytes > kMaxRedirectBody ? CURL_WRITEFUNC_ERROR : length;
  }
  if (t->head_only) {  // dropped; a body beyond the cap closes the connection
    t->drained_bytes += length;
    return t->drained_bytes > t->drain.max_bytes ? CURL_WRITEFUNC_ERROR : length;
  }
  if (t->consumer.on_flow) {
    switch (t->consumer.on_flow(std::span<const char>(data, length))) {
      case BodyFlow::Taken:
        return length;
      case BodyFlow::Hold:
        t->held = true;
        return CURL_WRITEFUNC_PAUSE;
      case BodyFlow::Stop:
        t->consumer_aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->consumer.on_data && !t->consumer.on_data(std::span<const char>(data, length))) {
    t->consumer_aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled.load(std::memory_order_relaxed)) return CURL_READFUNC_ABORT;
  const FileBody& body = *t->file_body;
  const std::uint64_t remaining = body.size - t->body_position;
  if (remaining == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, size * count));
  const size_t got = std::fread(buffer, 1, want, body.file.get());
  if (got == 0) {
    t->body_error = std::ferror(body.file.get())
                        ? std::string("failed to read the request body: ") + std::strerror(errno)
                        : std::string("file shrank");
    return CURL_READFUNC_ABORT;
  }
  t->body_position += got;
  // A request resent after a rewind counts only the bytes beyond what was already handed over,
  // so the counter never exceeds the body's size.
  if (t->body_position > t->body_high_water) {
    if (body.sent) body.sent->fetch_add(t->body_position - t->body_high_water);
    t->body_high_water = t->body_position;
  }
  return got;
}

// libcurl rewinds the body when it would send a request again on the same handle (see
// on_prereq, which refuses that for a file body).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (fseeko(t->file_body->file.get(), static_cast<off_t>(t->file_start + offset), SEEK_SET) != 0)
    return CURL_SEEKFUNC_FAIL;
  std::clearerr(t->file_body->file.get());
  t->body_position = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called before each request the handle sends. A second one without a redirect of ours is
// libcurl sending the request again on a new connection because a kept-alive one broke before
// any answer. For a file body that would be a whole new transfer of the file that its caller
// never sees, counts or waits before: the request fails instead, and the caller decides.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request_started && t->file_body) {
    t->body_error = "connection lost while sending the request";
    return CURL_PREREQFUNC_ABORT;
  }
  t->request_started = true;
  return CURL_PREREQFUNC_OK;
}

bool has_header(const Headers& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

curl_slist* build_header_list(const Transfer& t, bool has_body) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const auto& h : t.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Never wait for "100 Continue": it costs a round trip, or a second on servers that never
  // send it.
  add("Expect:");
  // libcurl would otherwise label a body without a type as a form.
  if (has_body && !has_header(t.headers, "Content-Type")) add("Content-Type:");
  return list;
}

// Extra CA files replace libcurl's bundle; keeping the system folder keeps the system store.
const char* system_ca_path() {
  static const char* path = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->capath ? info->capath : static_cast<const char*>(nullptr);
  }();
  return path;
}

}  // namespace

Engine::Engine() {
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  // Transfers still running at process exit: their awaiting contexts may already be gone, so
  // their completion handlers are neither run nor destroyed.
  for (auto* list : {&active_, &held_, &pending_}) {
    for (auto& t : *list) {
      if (t->easy) {
        curl_multi_remove_handle(multi_, t->easy);
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
      }
      new std::shared_ptr<Transfer>(std::move(t));  // deliberate leak, see above
    }
    list->clear();
  }
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

void Engine::submit(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
      load_.fetch_add(1, std::memory_order_relaxed);
      pending_.push_back(std::move(transfer));
    }
  }
  if (transfer) {  // the engine has shut down
    transfer->cancelled.store(true);
    transfer->code = CURLE_ABORTED_BY_CALLBACK;
    complete(transfer);
    return;
  }
  curl_multi_wakeup(multi_);
}

void Engine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  // The thread is gone: what it held is ours now.
  for (auto* list : {&active_, &held_, &pending_}) {
    auto transfers = std::move(*list);
    list->clear();
    for (auto& t : transfers) {
      release(*t);
      if (t->answered) continue;  // its caller has its answer; only its drain ends
      t->cancelled.store(true);
      t->code = CURLE_ABORTED_BY_CALLBACK;
      load_.fetch_sub(1, std::memory_order_relaxed);
      complete(t);
    }
  }
}

void Engine::wakeup() {
  curl_multi_wakeup(multi_);
}

void Engine::run() {
  // libcurl is told not to use signals; a write to a closed socket must not kill the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::shared_ptr<Transfer>> incoming;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      incoming.swap(pending_);
    }
    for (auto& t : incoming) start(t);
    incoming.clear();
    start_held();

    // Cancelled transfers leave at once, closing their connection.
    for (size_t i = 0; i < active_.size();) {
      if (active_[i]->cancelled.load(std::memory_order_relaxed)) {
        auto t = active_[i];
        finish(t, CURLE_ABORTED_BY_CALLBACK);
      } else {
        ++i;
      }
    }

    // Held bodies whose consumer has room again. Resuming may deliver the held bytes at once.
    for (size_t i = 0; i < active_.size(); ++i) {
      Transfer& t = *active_[i];
      if (t.held && t.easy && t.consumer.valve &&
          t.consumer.valve->resume_requested_.exchange(false)) {
        t.held = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode code = msg->data.result;
      auto it = std::find_if(active_.begin(), active_.end(),
                             [raw](const auto& p) { return p.get() == raw; });
      if (it != active_.end()) {
        auto t = *it;
        // A redirect whose head arrived is followed even when its body broke off.
        if (t->redirect_location && !t->cancelled.load())
          follow(t);
        else
          finish(t, code);
      }
    }
    answer_heads();
    curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(1000), nullptr);
  }
}

bool Engine::may_start(const Transfer& t) const {
  if (t.cancelled.load()) return true;
  std::string origin;
  for (const auto& a : active_) {
    if (!a->answered) continue;
    if (origin.empty()) origin = origin_of(t.url.get());
    if (a->drain_origin == origin) return false;
  }
  return true;
}

void Engine::start(const std::shared_ptr<Transfer>& t) {
  if (may_start(*t))
    begin(t);
  else
    held_.push_back(t);
}

void Engine::start_held() {
  for (size_t i = 0; i < held_.size();) {
    if (may_start(*held_[i])) {
      auto t = std::move(held_[i]);
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      begin(t);
    } else {
      ++i;
    }
  }
}

void Engine::answer_heads() {
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < active_.size();) {
    auto t = active_[i];
    if (t->head_ready && !t->answered && !t->cancelled.load()) {
      // The head is the answer. The engine keeps the rest of the transfer, and from here on
      // writes nothing the caller reads.
      long connects = 0;
      if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
        t->head.new_connections = connects;
      t->skip_body = true;
      t->code = CURLE_OK;
      t->answered = true;
      // Read before the caller resumes: the head is the caller's from then on.
      const bool body_cut = !t->head.whole_request_sent;
      load_.fetch_sub(1, std::memory_order_relaxed);
      complete(t);
      // A request body still going out belongs to a request that is over: stop it.
      if (body_cut) {
        finish(t, CURLE_OK);
        continue;
      }
      t->drain_until = now + t->drain.grace;
      t->drain_origin = origin_of(t->url.get());
    } else if (t->answered && now >= t->drain_until) {
      finish(t, CURLE_OK);  // removing an unfinished transfer closes its connection
      continue;
    }
    ++i;
  }
}

int Engine::poll_timeout_ms(int limit) const {
  for (const auto& t : held_)
    if (may_start(*t)) return 0;  // its drain has ended: start it at once
  auto wait = std::chrono::milliseconds(limit);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& t : active_) {
    if (!t->answered) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t->drain_until - now);
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

void Engine::begin(const std::shared_ptr<Transfer>& t) {
  active_.push_back(t);
  if (t->cancelled.load()) return finish(t, CURLE_ABORTED_BY_CALLBACK);

  CURL* e = curl_easy_init();
  if (!e) return finish(t, CURLE_OUT_OF_MEMORY);
  t->easy = e;
  const ClientOptions& o = *t->options;
  const bool has_body = t->has_bytes_body || t->file_body.has_value();

  if (t->consumer.valve) {
    std::lock_guard lock(t->consumer.valve->mutex_);
    t->consumer.valve->wake_ = [this] { wakeup(); };
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_CURLU, t->url.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that every hop passes the same checks.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (t->origin.empty()) t->origin = origin_of(t->url.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Loopback traffic never goes through a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // HTTP/1.1: one connection per transfer, which is what the engines were measured with.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (!o.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.string().c_str());
    if (const char* path = system_ca_path()) curl_easy_setopt(e, CURLOPT_CAPATH, path);
  }
  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.low_speed_bytes > 0 && o.low_speed_time.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o.low_speed_bytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }
  if (o.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent->c_str());
  if (o.fresh_connection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  const std::string& method = t->method;
  if (t->file_body) {
    t->file_start = ftello(t->file_body->file.get());
    if (t->file_start < 0) t->file_start = 0;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->file_body->size));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (t->has_bytes_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->bytes_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->bytes_body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  t->header_list = build_header_list(*t, has_body);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
    std::snprintf(t->error_buffer, sizeof t->error_buffer, "%s", curl_multi_strerror(rc));
    finish(t, CURLE_FAILED_INIT);
  }
}

void Engine::release(Transfer& t) {
  if (t.easy) {
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
  }
  if (t.header_list) {
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }
}

void Engine::follow(const std::shared_ptr<Transfer>& t) {
  const std::string location = std::move(*t->redirect_location);
  const int status = t->redirect_status;
  t->redirect_location.reset();
  release(*t);
  std::erase(active_, t);

  auto refuse = [&](std::string why) {
    t->refusal = std::move(why);
    t->head = {};
    t->head.status = status;
    finish(t, CURLE_TOO_MANY_REDIRECTS);
  };
  if (++t->redirects > kMaxRedirects)
    return refuse(fmt::format("Too many redirects: more than {}", kMaxRedirects));

  // A relative Location is resolved against the address that answered it.
  CurlUrl next(curl_url_dup(t->url.get()));
  if (!next) return refuse("out of memory");
  if (CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, location.c_str(), 0);
      rc != CURLUE_OK) {
    return refuse(fmt::format("Redirect to an invalid address: {}", curl_url_strerror(rc)));
  }
  const std::string scheme = ascii_lowercase(url_part(next.get(), CURLUPART_SCHEME));
  const std::string host = url_part(next.get(), CURLUPART_HOST);
  // Plain http from loopback to loopback stays on this machine and downgrades nothing (a local
  // service, the harness); from https it would give up the encryption the first hop had.
  const bool from_loopback_http =
      ascii_lowercase(url_part(t->url.get(), CURLUPART_SCHEME)) == "http" &&
      is_loopback_host(url_part(t->url.get(), CURLUPART_HOST));
  const bool loopback_http = scheme == "http" && is_loopback_host(host) &&
                             (from_loopback_http || t->options->loopback_http_redirects);
  if (scheme != "https" && !loopback_http)
    return refuse(
        fmt::format("Refusing a redirect to {}://{}: redirects go to https only", scheme, host));
  const std::string origin = origin_of(next.get());
  if (origin != t->origin) {
    if (t->options->same_origin_redirects)
      return refuse(fmt::format("Refusing a redirect to another origin ({})", origin));
    // The credentials were meant for the first origin only.
    std::erase_if(t->headers,
                  [](const Header& h) { return ascii_iequals(h.name, "Authorization"); });
  }

  // 303 always, and 301/302 after a POST (as browsers do), continue as a GET without the body.
  const bool to_get = (status == 303 && t->method != "HEAD") ||
                      ((status == 301 || status == 302) && t->method == "POST");
  if (to_get) {
    t->method = "GET";
    t->bytes_body.clear();
    t->has_bytes_body = false;
    t->file_body.reset();
    std::erase_if(t->headers, [](const Header& h) {
      return ascii_iequals(h.name, "Content-Type") || ascii_iequals(h.name, "Content-Length");
    });
  } else if (t->file_body) {
    if (fseeko(t->file_body->file.get(), static_cast<off_t>(t->file_start), SEEK_SET) != 0)
      return refuse("failed to rewind the request body for a redirect");
    std::clearerr(t->file_body->file.get());
    t->body_position = 0;
  }

  t->url = std::move(next);
  t->head = {};
  t->head_delivered = false;
  t->head_ready = false;
  t->drained_bytes = 0;
  t->skip_body = false;
  t->request_started = false;
  t->redirect_body_bytes = 0;
  t->error_buffer[0] = '\0';
  begin(t);
}

void Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  if (t->answered) {  // its caller has its answer (and its share of the load is gone)
    release(*t);
    std::erase(active_, t);
    return;
  }
  // A head-only caller's answer is the head, whatever became of the body after it.
  if (t->head_only && t->head_delivered && !t->cancelled.load()) {
    t->skip_body = true;
    code = CURLE_OK;
  }
  t->code = code;
  if (t->easy) {
    long connects = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
      t->head.new_connections = connects;
    if (t->head.status == 0) {
      long status = 0;
      if (curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        t->head.status = static_cast<int>(status);
    }
  }
  release(*t);
  std::erase(active_, t);
  load_.fetch_sub(1, std::memory_order_relaxed);
  complete(t);
}

void Engine::complete(const std::shared_ptr<Transfer>& t) {
  if (t->home) t->home->complete(t);
}

namespace {

// Owns one context's home and closes it when the context shuts down.
class HomeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit HomeService(asio::execution_context& context)
      : service(context), home_(std::make_shared<TransferHome>()) {}
  const std::shared_ptr<TransferHome>& home() const { return home_; }

 private:
  void shutdown() override { home_->close(); }
  std::shared_ptr<TransferHome> home_;
};

asio::execution_context::id HomeService::id;

}  // namespace

std::shared_ptr<TransferHome> TransferHome::of(asio::execution_context& context) {
  return asio::use_service<HomeService>(context).home();
}

void TransferHome::adopt(Transfer& t) {
  std::lock_guard lock(mutex_);
  out_.push_back(&t);
}

void TransferHome::forget(Transfer& t) {
  std::lock_guard lock(mutex_);
  std::erase(out_, &t);
}

void TransferHome::complete(const std::shared_ptr<Transfer>& t) {
  // Posting under the lock: close() cannot slip in between the check and the post, so the post
  // always lands in a live scheduler (a loop that has stopped destroys it unrun).
  std::lock_guard lock(mutex_);
  std::erase(out_, t.get());
  if (!open_ || !t->handler) return;
  // Resume the awaiting coroutine on its own executor. Its cancellation slot is cleared there,
  // on the thread that emits cancellation, so the two never race. The posted work owns the
  // handler (not the transfer, which the coroutine holds): when a stopped loop is destroyed
  // without running it, the coroutine goes with it instead of keeping itself alive.
  auto work = std::move(t->work);
  auto handler = std::move(*t->handler);
  t->handler.reset();
  asio::post(work, [t, handler = std::move(handler)]() mutable {
    t->slot.clear();
    std::move(handler)();
  });
}

void TransferHome::close() {
  std::vector<asio::any_completion_handler<void()>> handlers;
  std::vector<asio::any_io_executor> works;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    for (Transfer* t : out_) {
      t->cancelled.store(true);
      if (t->handler) handlers.push_back(std::move(*t->handler));
      t->handler.reset();
      works.push_back(std::move(t->work));
    }
    out_.clear();
  }
  // Outside the lock: a destroyed coroutine may drop the last hold on its transfer.
  handlers.clear();
  works.clear();
}

namespace {

struct Pool {
  Pool() {
    keep_transfer_buffers_in_heap();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  ~Pool() {
    for (auto& e : engines) e.reset();
    curl_global_cleanup();
  }
  std::mutex mutex;
  std::array<std::shared_ptr<Engine>, kEngineCount> engines;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

std::shared_ptr<Engine> pick_engine() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  std::shared_ptr<Engine> best;
  for (auto& e : p.engines) {
    if (!e) e = std::make_shared<Engine>();
    if (!best || e->load() < best->load()) best = e;
  }
  return best;
}

void shutdown_engines() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  for (auto& e : p.engines) {
    if (!e) continue;
    e->shutdown();
    e.reset();
  }
}

}  // namespace arv::net::detail
