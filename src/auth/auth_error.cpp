/*
 * Turns an AuthError into the code a command answers and into a text for log records. A
 * Transient's message is logged as a warning under the session target each time its code is made.
 */
#include "auth/auth_error.h"

#include <fmt/format.h>

#include "support/json.h"
#include "support/log.h"

namespace arv::auth {

namespace {

constexpr std::string_view kSessionTarget = "arvelune_desktop::auth::session";

}  // namespace

std::string auth_error_code(AuthError error) {
  switch (error.kind) {
    case AuthError::Kind::NotAuthenticated:
      return "AUTH_NOT_AUTHENTICATED";
    case AuthError::Kind::SessionExpired:
      return "AUTH_SESSION_EXPIRED";
    case AuthError::Kind::RateLimited:
      // For example, retry_after_secs 30 gives "AUTH_RATE_LIMITED:30".
      return fmt::format("AUTH_RATE_LIMITED:{}", error.retry_after_secs);
    case AuthError::Kind::Transient:
      log::warn(kSessionTarget, "[auth] token refresh failed: {}", error.message);
      return "AUTH_REFRESH_FAILED";
  }
  // Reached only for a kind value outside the enumerators, which is treated like a failed refresh.
  return "AUTH_REFRESH_FAILED";
}

std::string debug_text(const AuthError& error) {
  switch (error.kind) {
    case AuthError::Kind::NotAuthenticated:
      return "NotAuthenticated";
    case AuthError::Kind::SessionExpired:
      return "SessionExpired";
    case AuthError::Kind::RateLimited:
      return fmt::format("RateLimited {{ retry_after_secs: {} }}", error.retry_after_secs);
    case AuthError::Kind::Transient:
      return "Transient(" + json::quote(error.message) + ")";
  }
  return {};
}

}  // namespace arv::auth
