// The loopback listener that takes the browser's redirect at the end of a sign-in on 127.0.0.1.
// Browsers open speculative connections before they navigate, so connections are served one after
// another until one brings the callback: a connection that sends no line in time is closed, a
// request to another path is answered 404, and exactly one callback gets the page.
// Threads: the listener runs on its executor's one thread; close() is safe from any thread.
// Failures: none reported; an accept failure or close() ends serving without a callback.
#pragma once

#include <chrono>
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

// Whether the request line asks for the callback: its path is "/callback", or its query carries a
// code and a state (the method and the path are then not looked at).
bool is_callback_request_line(std::string_view line);

// How long an accepted connection may take to send its first line before it is dropped.
inline constexpr std::chrono::milliseconds kCallbackReadTimeout{2000};

// A TCP listener bound to 127.0.0.1 on a port the system chose, answering exactly one callback.
// Copies share one listener.
class CallbackListener {
 public:
  // Fails with the system's error text.
  static Result<CallbackListener> bind(boost::asio::any_io_executor executor);

  std::uint16_t port() const;

  // Accepts connections one at a time and reads the first line of each request. A connection
  // that sends nothing within `read_timeout` is closed; a request that is not the callback is
  // answered 404. The callback request hands its code and state (when it carries both) to
  // `deliver` before the page is answered, and ends serving. Ends (delivering nothing) when
  // accepting fails or close() was called. Closes the listener whichever way it ends.
  boost::asio::awaitable<void> serve_until_callback(
      std::function<void(CallbackPair)> deliver,
      std::chrono::milliseconds read_timeout = kCallbackReadTimeout);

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
// The answer to a request that is not the callback.
const std::string& not_found_response();

}  // namespace arv::auth
