#include "auth/auth_error.h"

#include <fmt/format.h>

#include "support/log.h"

namespace arv::auth {

namespace {

constexpr std::string_view kSessionTarget = "arvelune_desktop::auth::session";

// A double-quoted string with backslash escapes, as log records show texts.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string auth_error_code(AuthError error) {
  switch (error.kind) {
    case AuthError::Kind::NotAuthenticated:
      return "AUTH_NOT_AUTHENTICATED";
    case AuthError::Kind::SessionExpired:
      return "AUTH_SESSION_EXPIRED";
    case AuthError::Kind::RateLimited:
      return fmt::format("AUTH_RATE_LIMITED:{}", error.retry_after_secs);
    case AuthError::Kind::Transient:
      log::warn(kSessionTarget, "[auth] token refresh failed: {}", error.message);
      return "AUTH_REFRESH_FAILED";
  }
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
      return "Transient(" + quoted(error.message) + ")";
  }
  return {};
}

}  // namespace arv::auth
