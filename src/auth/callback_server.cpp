#include "auth/callback_server.h"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/encoding.h"
#include "support/utf8.h"

namespace arv::auth {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A request line longer than this is cut here: a redirect's line is far shorter, and a local peer
// must not make the listener buffer without end.
constexpr std::size_t kMaxRequestLine = 64 * 1024;
// How long the rest of a served request may take to arrive before the connection is closed.
constexpr std::chrono::milliseconds kDrainTime{1000};

// Form fields as text: bytes that are not UTF-8 become U+FFFD rather than failing the request.
std::string form_decode(std::string_view s) {
  return utf8::lossy(percent_decode(s, PlusSign::space));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The request target: the second word of the line.
std::string_view request_target(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  const std::size_t start = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  return line.substr(start, i - start);
}

}  // namespace

std::map<std::string, std::string> parse_form_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

std::optional<CallbackPair> parse_callback_request_line(std::string_view line) {
  std::string_view target = request_target(line);
  if (target.empty()) return std::nullopt;

  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));

  auto params = parse_form_query(query);
  auto code = params.find("code");
  auto state = params.find("state");
  if (code == params.end() || state == params.end()) return std::nullopt;
  return CallbackPair{std::move(code->second), std::move(state->second)};
}

struct CallbackListener::State {
  explicit State(asio::any_io_executor ex) : executor(ex), acceptor(ex), socket(ex) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  tcp::socket socket;
  std::uint16_t port = 0;
  bool closed = false;
};

Result<CallbackListener> CallbackListener::bind(asio::any_io_executor executor) {
  auto state = std::make_shared<State>(executor);
  boost::system::error_code ec;
  state->acceptor.open(tcp::v4(), ec);
  if (!ec) state->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  auto endpoint = state->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  state->port = endpoint.port();
  return CallbackListener(std::move(state));
}

std::uint16_t CallbackListener::port() const {
  return state_->port;
}

void CallbackListener::close() {
  // Runs at once when called on the listener's own thread (the sign-in that owns it), so the port
  // is closed before that call answers.
  asio::dispatch(state_->executor, [state = state_] {
    state->closed = true;
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->socket.close(ignored);
  });
}

bool is_callback_request_line(std::string_view line) {
  const std::string_view target = request_target(line);
  if (target.substr(0, target.find('?')) == "/callback") return true;
  return utf8::is_valid(line) && parse_callback_request_line(line).has_value();
}

namespace {

// Reads the first line of the request on `socket`, up to and including its line feed; a read
// failure or the time-out keeps what arrived until then. The time-out closes the socket.
asio::awaitable<std::string> read_request_line(std::shared_ptr<CallbackListener::State> state,
                                               tcp::socket& socket,
                                               std::chrono::milliseconds timeout) {
  asio::steady_timer deadline(state->executor, timeout);
  deadline.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.close(ec);
  });
  std::string received;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(received, kMaxRequestLine), '\n',
                                  asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
  if (auto lf = received.find('\n'); lf != std::string::npos) received.resize(lf + 1);
  co_return received;
}

void drop(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> CallbackListener::serve_until_callback(
    std::function<void(CallbackPair)> deliver, std::chrono::milliseconds read_timeout) {
  auto state = state_;
  // Whatever way this ends, the port and the connection are closed with it.
  struct Closer {
    State& s;
    ~Closer() {
      boost::system::error_code ignored;
      s.acceptor.close(ignored);
      drop(s.socket);
    }
  } closer{*state};

  std::string line;
  for (;;) {
    if (state->closed) co_return;
    auto [accept_error] =
        co_await state->acceptor.async_accept(state->socket, asio::as_tuple(asio::use_awaitable));
    if (accept_error || state->closed) co_return;
    line = co_await read_request_line(state, state->socket, read_timeout);
    if (state->closed) co_return;
    if (line.empty()) {
      // A speculative connection that never sent a request: make room for the next one.
      drop(state->socket);
      continue;
    }
    if (is_callback_request_line(line)) break;
    co_await asio::async_write(state->socket, asio::buffer(not_found_response()),
                               asio::as_tuple(asio::use_awaitable));
    drop(state->socket);
  }
  // Exactly one callback: no connection after this one is accepted.
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  if (!utf8::is_valid(line)) line.clear();

  // The pair goes out before the page, so the exchange may start while the page is written.
  if (auto pair = parse_callback_request_line(line)) deliver(std::move(*pair));

  const std::string response = callback_response();
  auto [write_error, written] = co_await asio::async_write(state->socket, asio::buffer(response),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error || state->closed) co_return;

  // Closing with unread request bytes would reset the connection and could cost the browser the
  // page: end our side, then discard what the browser still sends, for a short while.
  state->socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer linger(state->executor, kDrainTime);
  linger.async_wait([state](boost::system::error_code ec) {
    if (!ec) state->socket.close(ec);
  });
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < kMaxRequestLine;) {
    auto [read_error, n] = co_await state->socket.async_read_some(
        asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (read_error) break;
    drained += n;
  }
  linger.cancel();
}

const std::string& callback_page() {
  static const std::string page =
      "<!DOCTYPE html><html><body "
      "style=\"font-family:sans-serif;text-align:center;padding:60px\">\n"
      "                <h2>Connexion r\xC3\xA9ussie!</h2>\n"
      "                <p>Vous pouvez fermer cet onglet et retourner \xC3\xA0 l'application "
      "Arvelune Desktop.</p>\n"
      "                <script>setTimeout(()=>window.close(),3000)</script>\n"
      "                </body></html>";
  return page;
}

std::string callback_response() {
  const std::string& page = callback_page();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      page.size(), page);
}

const std::string& not_found_response() {
  static const std::string response =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return response;
}

}  // namespace arv::auth
