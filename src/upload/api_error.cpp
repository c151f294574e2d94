/*
 * Turns refused service replies, HTTP client failures, token gate failures and local file errors
 * into ApiError values, and turns those back into page codes, report words, report statuses and
 * retry delays. map_upload_api_error is the only place a reply body is read: it parses it once and
 * passes the parsed value to the private helpers json_str_field and rate_limit_wait. Every other
 * function here switches on ApiError::Kind, sometimes also using the status, code or message the
 * factories filled in, so a new kind needs a case in each switch. No state is shared and every
 * function is pure.
 */
#include "upload/api_error.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth_error.h"
#include "net/http_client.h"
#include "net/redact.h"
#include "net/retry_after.h"
#include "support/json.h"

namespace arv::upload {
namespace {

using Kind = ApiError::Kind;
using nlohmann::json;

// Used when the service names no wait or names 0 seconds, so a rate limit never turns into an
// immediate retry.
constexpr std::uint64_t kDefaultWaitSecs = 60;
// Upper bound on any wait taken from a header or body; for example a Retry-After of 7200 becomes
// 3600.
constexpr std::uint64_t kMaxWaitSecs = 3600;

// The member `key` of `value` when `value` is an object holding it as a JSON string.
std::optional<std::string> json_str_field(const json* value, std::string_view key) {
  // `value` is null when the reply body did not parse as JSON, so an unreadable body gives no
  // field rather than failing.
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto it = value->find(key);
  // A member that exists but is not a string, such as a numeric "errorCode", counts as absent.
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The wait the service asks for with a 429: the header's delta-seconds first, else the body's
// "retry_after" (or, only when that key is absent, "retryAfter") as a non-negative integer;
// none or 0 waits 60 s, anything else at most 3600 s.
std::uint64_t rate_limit_wait(std::optional<std::string_view> header, const json* body) {
  std::optional<std::uint64_t> secs;
  // The header wins whenever it yields seconds; the body is consulted only when there is no header
  // or it gives no seconds.
  if (header) secs = net::retry_after_seconds(*header);
  if (!secs && body != nullptr && body->is_object()) {
    auto it = body->find("retry_after");
    // The fallback applies only when "retry_after" is missing, not when it is present but
    // unusable: for {"retry_after":"5","retryAfter":30} the string is rejected and 30 is never
    // read, so the wait is 60.
    if (it == body->end()) it = body->find("retryAfter");
    // Negative, fractional and string values are not unsigned, so they leave `secs` empty.
    if (it != body->end() && it->is_number_unsigned()) secs = it->get<std::uint64_t>();
  }
  // Example: a header of 0, or no header and a body of {"retry_after":0}, both give 60 s.
  if (!secs || *secs == 0) return kDefaultWaitSecs;
  return std::min(*secs, kMaxWaitSecs);
}

// Name of the I/O error kind that an errno value stands for; kinds that no errno value produces
// (InvalidData, WriteZero, UnexpectedEof, Other) come only from other sources.
std::string_view io_kind_name(int code) {
  // Only the errno values listed here get a named kind; any other value is "Uncategorized".
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "QuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EINPROGRESS:
      return "InProgress";
    case EMFILE:
    case ENFILE:
      return "TooManyOpenFiles";
    case EIO:
      return "InputOutputError";
    default:
      return "Uncategorized";
  }
}

// Produces `Some("x")` for a value and `None` for an empty optional, matching the forms shown in
// the debug_text examples.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + arv::json::quote(*value) + ")" : std::string("None");
}

}  // namespace

// Each factory fills only the fields its kind uses and leaves the rest at their defaults, so the
// defaulted operator== treats two errors built with the same arguments as equal.
ApiError ApiError::rate_limited(std::uint64_t secs) {
  return {.kind = Kind::RateLimited, .retry_after_secs = secs};
}
ApiError ApiError::server(std::uint16_t status) {
  return {.kind = Kind::Server, .status = status};
}
ApiError ApiError::network(std::string message) {
  return {.kind = Kind::Network, .message = std::move(message)};
}
ApiError ApiError::unreachable(std::string message) {
  return {.kind = Kind::Unreachable, .message = std::move(message)};
}
ApiError ApiError::session_race() {
  return {.kind = Kind::SessionRace};
}
ApiError ApiError::session_closed(std::string code, std::optional<std::string> asset_status,
                                  std::optional<std::string> session_status) {
  return {.kind = Kind::SessionClosed,
          .code = std::move(code),
          .asset_status = std::move(asset_status),
          .session_status = std::move(session_status)};
}
ApiError ApiError::scope_missing() {
  return {.kind = Kind::ScopeMissing};
}
ApiError ApiError::unauthorized() {
  return {.kind = Kind::Unauthorized};
}
ApiError ApiError::org_mismatch() {
  return {.kind = Kind::OrgMismatch};
}
ApiError ApiError::unsupported_format() {
  return {.kind = Kind::UnsupportedFormat};
}
ApiError ApiError::asset_not_uploading(std::string asset_status) {
  return {.kind = Kind::AssetNotUploading, .asset_status = std::move(asset_status)};
}
ApiError ApiError::asset_not_found() {
  return {.kind = Kind::AssetNotFound};
}
ApiError ApiError::storage(std::uint16_t status) {
  return {.kind = Kind::Storage, .status = status};
}
ApiError ApiError::intent_unsupported() {
  return {.kind = Kind::IntentUnsupported};
}
ApiError ApiError::client(std::uint16_t status, std::optional<std::string> code) {
  return {.kind = Kind::Client, .status = status, .code = std::move(code)};
}
ApiError ApiError::protocol(std::string message) {
  return {.kind = Kind::Protocol, .message = std::move(message)};
}
ApiError ApiError::local_file(std::string message) {
  return {.kind = Kind::LocalFile, .message = std::move(message)};
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::RateLimited:
      return "RateLimited";
    case Kind::Server:
      return "Server";
    case Kind::Network:
      return "Network";
    case Kind::Unreachable:
      return "Unreachable";
    case Kind::SessionRace:
      return "SessionRace";
    case Kind::SessionClosed:
      return "SessionClosed";
    case Kind::ScopeMissing:
      return "ScopeMissing";
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::OrgMismatch:
      return "OrgMismatch";
    case Kind::UnsupportedFormat:
      return "UnsupportedFormat";
    case Kind::AssetNotUploading:
      return "AssetNotUploading";
    case Kind::AssetNotFound:
      return "AssetNotFound";
    case Kind::Storage:
      return "Storage";
    case Kind::IntentUnsupported:
      return "IntentUnsupported";
    case Kind::Client:
      return "Client";
    case Kind::Protocol:
      return "Protocol";
    case Kind::LocalFile:
      return "LocalFile";
  }
  // Reached only for a Kind value outside the enumerators, for example one cast from a bad
  // integer.
  return "Unknown";
}

std::string debug_text(const ApiError& e) {
  const std::string_view name = kind_name(e.kind);
  switch (e.kind) {
    case Kind::RateLimited:
      return fmt::format("{} {{ retry_after_secs: {} }}", name, e.retry_after_secs);
    case Kind::SessionClosed:
      return fmt::format("{} {{ code: {}, asset_status: {}, session_status: {} }}", name,
                         arv::json::quote(e.code.value_or("")), optional_debug(e.asset_status),
                         optional_debug(e.session_status));
    case Kind::Server:
    case Kind::Storage:
      return fmt::format("{}({})", name, e.status);
    case Kind::Client:
      return fmt::format("{}({}, {})", name, e.status, optional_debug(e.code));
    case Kind::Network:
    case Kind::Unreachable:
    case Kind::Protocol:
    case Kind::LocalFile:
      return fmt::format("{}({})", name, arv::json::quote(e.message));
    case Kind::AssetNotUploading:
      return fmt::format("{}({})", name, arv::json::quote(e.asset_status.value_or("")));
    // Covers the kinds with no payload: SessionRace, ScopeMissing, Unauthorized, OrgMismatch,
    // UnsupportedFormat, AssetNotFound and IntentUnsupported, which print as their bare name.
    default:
      return std::string(name);
  }
}

ApiError map_upload_api_error(std::uint16_t status, std::optional<std::string_view> retry_after,
                              std::string_view body) {
  // Any JSON value, trailing blanks allowed; a repeated key keeps its last value.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions disabled, a body that fails to parse (including an empty one) becomes a
  // discarded value, so every code and error comparison below sees an empty optional.
  const json* value = doc.is_discarded() ? nullptr : &doc;
  const std::optional<std::string> code = json_str_field(value, "errorCode");
  const std::optional<std::string> error = json_str_field(value, "error");

  // 429 is checked before anything else, so a rate limit ignores any errorCode in the body.
  if (status == 429) return ApiError::rate_limited(rate_limit_wait(retry_after, value));
  // Any status of 500 or above is Server, whatever the body says.
  if (status >= 500) return ApiError::server(status);
  switch (status) {
    case 400:
      // Comparing an empty optional with a literal is false, so a body with no errorCode never
      // matches these rows and drops through to Client.
      if (code == "UNSUPPORTED_FORMAT") return ApiError::unsupported_format();
      // "Invalid intent" counts only when there is no errorCode: a 400 with errorCode "X" and that
      // error text becomes Client(400, "X").
      if (!code && error == "Invalid intent") return ApiError::intent_unsupported();
      break;
    case 401:
      return ApiError::unauthorized();
    case 403:
      if (error == "insufficient_scope") return ApiError::scope_missing();
      break;
    case 404:
      if (code == "ASSET_NOT_FOUND") return ApiError::asset_not_found();
      // The code passed on is the received "SESSION_NOT_FOUND"; the asset and session statuses are
      // optional and stay empty when missing or not strings.
      if (code == "SESSION_NOT_FOUND")
        return ApiError::session_closed(*code, json_str_field(value, "assetStatus"),
                                        json_str_field(value, "sessionStatus"));
      break;
    case 409:
      if (code == "SESSION_REVERT_RACE") return ApiError::session_race();
      if (code == "ASSET_NOT_IN_UPLOADING_STATE")
        return ApiError::asset_not_uploading(json_str_field(value, "assetStatus").value_or(""));
      if (code == "SESSION_NOT_ACCEPTING_UPLOADS")
        return ApiError::session_closed(*code, json_str_field(value, "assetStatus"),
                                        json_str_field(value, "sessionStatus"));
      break;
    default:
      break;
  }
  // Every other status, for example 404 with errorCode "JOB_NOT_FOUND", ends here with its code
  // kept, and is_unknown_job relies on that.
  return ApiError::client(status, code);
}

ApiError transport_error(const net::HttpError& error, std::string_view address) {
  switch (error.kind) {
    case net::HttpErrorKind::Connect:
    case net::HttpErrorKind::Tls:
      // A TLS failure counts as no connection at all, so it is reported as Unreachable rather than
      // Network.
      return ApiError::unreachable("connection failed");
    case net::HttpErrorKind::Timeout:
      return ApiError::network("timed out");
    case net::HttpErrorKind::Aborted:
    case net::HttpErrorKind::Other:
      break;
  }
  // Aborted and Other keep the client's message, because only they carry text beyond the kind; the
  // query of `address` is stripped from it first.
  return ApiError::network(net::redact_query_in(error.message, address));
}

ApiError local_file_error(std::error_code error) {
  // std::errc comparisons go through error conditions, so a matching value from either the system
  // or the generic category is caught here.
  if (error == std::errc::no_such_file_or_directory) return ApiError::local_file("not found");
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return ApiError::local_file("permission denied");
  // The file body's own refusals say what they are ("not a regular file").
  if (error.category() == net::file_body_category()) return ApiError::local_file(error.message());
  // Only system error numbers tell a kind; a failure from elsewhere is "Other".
  if (error.category() != std::system_category() && error.category() != std::generic_category())
    return ApiError::local_file("Other");
  // The value is looked up as an errno number; for example EISDIR gives "IsADirectory".
  return ApiError::local_file(std::string(io_kind_name(error.value())));
}

bool is_unknown_job(const ApiError& e) {
  // All three parts must match: a 404 whose code is anything other than "JOB_NOT_FOUND", or one
  // that had no code, is a different failure.
  return e.kind == ApiError::Kind::Client && e.status == 404 && e.code == kJobNotFound;
}

std::optional<std::string> fatal_auth_code(const ApiError& e) {
  switch (e.kind) {
    case Kind::ScopeMissing:
      return "AUTH_UPLOAD_SCOPE_MISSING";
    case Kind::Unauthorized:
      return "AUTH_SESSION_EXPIRED";
    case Kind::OrgMismatch:
      return "UPLOAD_OTHER_ORG";
    default:
      return std::nullopt;
  }
}

std::string api_error_code(const ApiError& e) {
  // The three authentication kinds are answered first, so their cases in the switch below only
  // break.
  if (auto code = fatal_auth_code(e)) return *code;
  switch (e.kind) {
    case Kind::RateLimited:
      return fmt::format("RATE_LIMITED:{}", e.retry_after_secs);
    case Kind::Server:
    case Kind::Storage:
    case Kind::Client:
      // Storage and Client share the server prefix with the real status, for example Client(404,
      // ...) gives "SERVER_ERROR:404".
      return fmt::format("SERVER_ERROR:{}", e.status);
    case Kind::Network:
    case Kind::Unreachable:
      return "NETWORK_ERROR";
    case Kind::ScopeMissing:
    case Kind::Unauthorized:
    case Kind::OrgMismatch:
      break;  // answered above
    case Kind::UnsupportedFormat:
    case Kind::IntentUnsupported:
      return "SERVER_ERROR:400";
    case Kind::AssetNotFound:
      return "SERVER_ERROR:404";
    // A session closed by a 404 is still a conflict to the page.
    case Kind::SessionRace:
    case Kind::SessionClosed:
    case Kind::AssetNotUploading:
      return "SERVER_ERROR:409";
    case Kind::Protocol:
    case Kind::LocalFile:
      return "SERVER_ERROR";
  }
  // Reached only for a Kind value outside the enumerators.
  return "SERVER_ERROR";
}

std::string_view classify_upload_failure(const ApiError& e) {
  switch (e.kind) {
    case Kind::LocalFile:
      return "abort";
    case Kind::Unreachable:
      return "network";
    case Kind::Network:
      // The message prefix decides: "stalled…" is a stall; a message containing "timed out", such
      // as the one transport_error builds, is a timeout; "token refresh failed" is network.
      if (e.message.starts_with("stalled")) return "stall";
      if (e.message.find("timed out") != std::string::npos) return "timeout";
      return "network";
    default:
      // Every kind not listed, including RateLimited, Protocol and OrgMismatch, is reported as
      // "http".
      return "http";
  }
}

std::optional<std::uint16_t> report_http_status(const ApiError& e) {
  switch (e.kind) {
    case Kind::RateLimited:
      return 429;
    case Kind::Server:
    case Kind::Storage:
    case Kind::Client:
      // This is the status the reply actually carried, not a fixed one.
      return e.status;
    case Kind::SessionRace:
    case Kind::SessionClosed:
    case Kind::AssetNotUploading:
      // A session closed by a 404 still reports 409, matching api_error_code.
      return 409;
    case Kind::ScopeMissing:
      return 403;
    case Kind::Unauthorized:
      return 401;
    case Kind::UnsupportedFormat:
    case Kind::IntentUnsupported:
      return 400;
    case Kind::AssetNotFound:
      return 404;
    case Kind::Network:
    case Kind::Unreachable:
    case Kind::OrgMismatch:
    case Kind::Protocol:
    case Kind::LocalFile:
      return std::nullopt;
  }
  return std::nullopt;
}

std::chrono::milliseconds retry_delay(std::uint32_t n, const ApiError& error,
                                      std::uint64_t jitter_ms, std::chrono::milliseconds base,
                                      std::chrono::milliseconds second) {
  // The shift is capped at 10, so the base doubles at most ten times: with a 100 ms base, n = 3
  // gives 800 ms and n = 20 gives 102400 ms.
  const std::int64_t scaled = base.count() << std::min<std::uint32_t>(n, 10);
  const auto delay = std::chrono::milliseconds(
      scaled + static_cast<std::int64_t>(std::min<std::uint64_t>(jitter_ms, 50)));
  if (error.kind != Kind::RateLimited) return delay;
  // Saturates instead of wrapping for waits no service would ask for.
  const std::uint64_t max_secs = static_cast<std::uint64_t>(
      std::numeric_limits<std::int64_t>::max() / std::max<std::int64_t>(second.count(), 1));
  const auto wait = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(error.retry_after_secs, max_secs)) * second.count());
  // The backoff still applies if it is longer: n = 3 with a 2 s RateLimited wait gives 2000 ms,
  // and with a 0 s wait gives 850 ms.
  return std::max(delay, wait);
}

ApiError auth_to_api_error(auth::AuthError error) {
  switch (error.kind) {
    case auth::AuthError::Kind::NotAuthenticated:
    case auth::AuthError::Kind::SessionExpired:
      return ApiError::unauthorized();
    case auth::AuthError::Kind::RateLimited:
      // The token endpoint's seconds are kept as they are; rate_limit_wait's 60 s default and 3600
      // s cap are not applied here.
      return ApiError::rate_limited(error.retry_after_secs);
    case auth::AuthError::Kind::Transient:
      break;
  }
  // A Transient failure breaks out of the switch to reach this line, and its own message is
  // dropped.
  return ApiError::network("token refresh failed");
}

}  // namespace arv::upload
