// The loopback listener that takes the browser's redirect at the end of a sign-in: one connection
// on 127.0.0.1, one request line read, one page answered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// The page shown in the browser tab, and the whole HTTP response that carries it.
const std::string& callback_page();
std::string callback_response();

}  // namespace arv::auth
