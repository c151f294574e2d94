// The one failure of the token gate: every caller that needs an access token gets the token or an
// AuthError, and turns it into the code the page understands.
#pragma once

#include <cstdint>
#include <string>

namespace arv::auth {

struct AuthError {
  enum class Kind { NotAuthenticated, SessionExpired, RateLimited, Transient };

  Kind kind = Kind::NotAuthenticated;
  std::uint64_t retry_after_secs = 0;  // RateLimited only: seconds to wait, 1 to 3600
  std::string message;                 // Transient only

  static AuthError not_authenticated() { return {Kind::NotAuthenticated, 0, {}}; }
  static AuthError session_expired() { return {Kind::SessionExpired, 0, {}}; }
  static AuthError rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs, {}}; }
  static AuthError transient(std::string message) {
    return {Kind::Transient, 0, std::move(message)};
  }

  bool operator==(const AuthError&) const = default;
};

// The code a command answers: "AUTH_NOT_AUTHENTICATED", "AUTH_SESSION_EXPIRED",
// "AUTH_RATE_LIMITED:{secs}" or "AUTH_REFRESH_FAILED". A Transient's message goes only to a
// warning record.
std::string auth_error_code(AuthError error);

// Text for log records: `NotAuthenticated`, `RateLimited { retry_after_secs: 30 }`,
// `Transient("HTTP 500")`.
std::string debug_text(const AuthError& error);

}  // namespace arv::auth
