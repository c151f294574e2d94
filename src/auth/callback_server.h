// The loopback listener that takes the browser's redirect at the end of a sign-in: one connection
// on 127.0.0.1, one request line read, one page answered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/result.h"

namespace arv::auth {

// The authorization code and state the redirect brought back.
struct CallbackPair {
  std::string code;
  std::string state;
  bool operator==(const CallbackPair&) const = default;
};

// Decodes an application/x-www-form-urlencoded query ("+" is a space, %XX decoded, bytes that are
// not UTF-8 replaced by U+FFFD); a key that repeats keeps its last value.
std::map<std::string, std::string> parse_form_query(std::string_view query);

// The code and state carried by the request's first line, or none when either is missing. The
// method and path are not looked at; the query ends at a second "?".
std::optional<CallbackPair> parse_callback_request_line(std::string_view line);

// A TCP listener bound to 127.0.0.1 on a port the system chose, serving exactly one connection.
// Copies share one listener.
class CallbackListener {
 public:
  // Fails with the system's error text.
  static Result<CallbackListener> bind(boost::asio::any_io_executor executor);

  std::uint16_t port() const;

  // Accepts one connection, reads the first line of its request and, when the line carries a
  // code and a state, hands them to `deliver` before it answers the page. Ends (delivering
  // nothing) when accepting fails or close() was called. Closes the listener: no second
  // connection is accepted.
  boost::asio::awaitable<void> serve_one(std::function<void(CallbackPair)> deliver);

  // Stops listening and drops a connection being served: at once on the executor's thread, else
  // soon after. Safe from any thread, more than once.
  void close();

  struct State;

 private:
  explicit CallbackListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The page shown in the browser tab, and the whole HTTP response that carries it.
const std::string& callback_page();
std::string callback_response();

}  // namespace arv::auth
