#include "server.h"

#include <future>

#include <malloc.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/assets.h"
#include "config/page_delivery.h"
#include "platform/page_api.h"
#include "support/ascii.h"
#include "support/json.h"

namespace arv::harness {
namespace {

using nlohmann::json;

constexpr char kCookie[] = "arvelune_harness_token";

// The largest request body read: far above any call's arguments (a start with ten thousand paths
// is about 2 MB). A larger one is refused with 413 before its body is read.
constexpr std::size_t kMaxRequestBody = 8 << 20;
// A body above this hands the memory its call used back to the system once answered.
constexpr std::size_t kTrimAfterBody = 1 << 20;
constexpr char kBridgePath[] = "/__arvelune/bridge.js";

// The page API over HTTP: calls are POSTed to /invoke, events arrive on one EventSource. Both
// are same-origin requests carrying the session cookie, which `connect-src 'self'` allows.
constexpr std::string_view kTransport = R"js(function (receive) {
  const source = new EventSource("/events");
  const subscribed = new Set();
  return {
    send: function (message) {
      fetch("/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd: message.cmd, args: message.args }),
      })
        .then(function (response) { return response.json(); })
        .then(
          function (answer) {
            receive({ id: message.id, ok: answer.ok, value: answer.value, error: answer.error });
          },
          function (error) { receive({ id: message.id, ok: false, error: String(error) }); }
        );
    },
    subscribe: function (event) {
      if (subscribed.has(event)) return;
      subscribed.add(event);
      source.addEventListener(event, function (e) {
        receive({ event: event, payload: JSON.parse(e.data) });
      });
    },
  };
})js";

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string cookies = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string_view part(cookies.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

void send_json(httplib::Response& res, const json& value, int status = 200) {
  res.status = status;
  res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The page API script goes first in the head, so it exists before any script of the page runs.
std::string with_bridge_script(const std::string& html) {
  const std::string tag = std::string("<script src=\"") + kBridgePath + "\"></script>";
  const std::string lower = ascii_lowercase(html);
  size_t head = lower.find("<head>");
  if (head == std::string::npos) return tag + html;
  std::string out = html;
  return out.insert(head + 6, tag);
}

}  // namespace

Server::Server(HarnessShell& shell, app::Bridge& bridge, std::string token, std::string policy)
    : shell_(shell),
      bridge_(bridge),
      token_(std::move(token)),
      policy_(std::move(policy)),
      http_(std::make_unique<httplib::Server>()) {
  // Event streams hold a worker each for their whole life.
  http_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  http_->set_payload_max_length(kMaxRequestBody);
  http_->set_read_timeout(30, 0);
  http_->set_write_timeout(30, 0);
  routes();
}

Server::~Server() = default;

Result<int> Server::bind(int port) {
  if (port == 0)
    port_ = http_->bind_to_any_port("127.0.0.1");
  else
    port_ = http_->bind_to_port("127.0.0.1", port) ? port : -1;
  if (port_ <= 0) return failf("cannot listen on 127.0.0.1:{}", port);
  return port_;
}

void Server::listen() {
  http_->listen_after_bind();
}

void Server::stop() {
  shell_.close_subscribers();
  http_->stop();
}

void Server::routes() {
  // Every request needs the token, in the query or in the cookie set when the page was opened
  // with it, and must name this server as its host (no rebinding of another name onto it).
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string port = std::to_string(port_);
    const bool host_ok = host == "127.0.0.1:" + port || host == "localhost:" + port;
    const bool query_ok = constant_time_equal(req.get_param_value("token"), token_);
    const bool cookie_ok = constant_time_equal(cookie_value(req, kCookie), token_);
    // A cookie alone is sent by the browser for any page of this host: writes then need a JSON
    // body, which another origin cannot send without a preflight this server never answers.
    const bool write = req.method == "POST";
    const bool json_body = req.get_header_value("Content-Type").starts_with("application/json");
    if (!host_ok || !(query_ok || (cookie_ok && (!write || json_body)))) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (query_ok)
      res.set_header("Set-Cookie",
                     std::string(kCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Post("/invoke", [this](const httplib::Request& req, httplib::Response& res) {
    // The document of a large call is many small blocks in this server thread's arena, which
    // the allocator keeps once freed: each of the many threads would hold its largest call.
    struct TrimAfterLargeCall {
      bool large;
      ~TrimAfterLargeCall() {
        if (large) malloc_trim(0);
      }
    } trim{req.body.size() > kTrimAfterBody};
    // The window's channel reads calls by the same rule (nesting bounded, no repeated keys).
    auto call = platform::read_page_call(req.body);
    if (!call)
      return send_json(res, {{"ok", false}, {"error", "expected {\"cmd\": NAME, \"args\": {...}}"}},
                       400);
    auto answer = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    auto future = answer->get_future();
    shell_.post_to_main([this, cmd = std::move(call->cmd), args = std::move(call->args),
                         answer]() mutable {
      bridge_.call(config::CallOrigin{"main", true}, cmd, std::move(args),
                   [answer](Result<nlohmann::ordered_json> r) { answer->set_value(std::move(r)); });
    });
    // Once the program ends, a command still running never answers: the request does not wait
    // for it, so the server can stop.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (shell_.exiting())
        return send_json(res, {{"ok", false}, {"error", "the program is ending"}}, 503);
    }
    Result<nlohmann::ordered_json> r = future.get();
    nlohmann::ordered_json out;
    if (r)
      out = {{"ok", true}, {"value", std::move(*r)}};
    else
      out = {{"ok", false}, {"error", r.error()}};
    res.set_content(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    "application/json");
  });

  http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto queue = shell_.subscribe();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [queue](size_t, httplib::DataSink& sink) {
          if (queue->closed()) return false;
          for (const std::string& text : queue->take(std::chrono::milliseconds(500)))
            if (!sink.write(text.data(), text.size())) return false;
          // A comment line now and then finds a closed connection.
          return sink.is_writable();
        },
        [this, queue](bool) { shell_.unsubscribe(queue); });
  });

  http_->Post("/dialog", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = arv::json::parse_strict(req.body);
    if (!body || !body->is_object() || !body->contains("answer"))
      return send_json(res, {{"ok", false}, {"error", "expected {\"answer\": V}"}}, 400);
    shell_.queue_dialog_answer(std::move((*body)["answer"]));
    send_json(res, {{"ok", true}});
  });

  http_->Get("/opened", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, shell_.opened());
  });
  http_->Get("/notifications", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, shell_.notifications());
  });

  http_->Get(kBridgePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(platform::page_api_script("", kTransport), "text/javascript");
  });

  // Everything else: the embedded page, served as the window gets it.
  http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // The raw path: the page delivery does its own percent-decoding.
    const std::string path = req.target.substr(0, req.target.find_first_of("?#"));
    auto served = config::serve_asset(config::embedded_assets(), path, policy_);
    if (!served) {
      res.status = 404;
      res.set_content(served.error(), "text/plain");
      return;
    }
    std::string body = std::move(served->body);
    if (served->content_security_policy) {
      res.set_header("Content-Security-Policy", *served->content_security_policy);
      body = with_bridge_script(body);
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(body, served->content_type);
  });
}

}  // namespace arv::harness
