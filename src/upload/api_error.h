// ApiError: the one failure of the upload service client, and the pure rules around it: how a
// refused reply, a transport failure or a local file failure becomes one, the code the page is
// answered, the word a failure report carries, the status a report names, and the delay before
// a file is tried again. Plain data and pure functions: any thread, no locks, no log records;
// none of these operations can fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace arv::auth {
struct AuthError;
}
namespace arv::net {
struct HttpError;
}

namespace arv::upload {

struct ApiError {
  // In this order; the order is part of the type (diagnostics and tests name kinds by it).
  enum class Kind : std::uint8_t {
    RateLimited,        // the service, the store or the token endpoint asks to wait
    Server,             // the API answered 500 or above
    Network,            // transport failure after connecting, time-out, stall, failed refresh
    Unreachable,        // no connection could be established
    SessionRace,        // the service reverted the upload session concurrently
    SessionClosed,      // the server session is gone or no longer accepts uploads
    ScopeMissing,       // the token lacks the upload scope
    Unauthorized,       // token refused, no valid sign-in, or claims unreadable
    OrgMismatch,        // the signed-in organisation is not the session's
    UnsupportedFormat,  // the service refuses the file's format
    AssetNotUploading,  // the asset is not in the uploading state
    AssetNotFound,      // the service does not know the asset
    Storage,            // the object store refused a presigned transfer
    IntentUnsupported,  // the service does not know the ingest intent
    Client,             // any other refusal below 500
    Protocol,           // a successful reply whose body cannot be understood
    LocalFile,          // the local file cannot be read as recorded
  };

  Kind kind = Kind::Network;
  std::uint64_t retry_after_secs = 0;  // RateLimited
  std::uint16_t status = 0;            // Server, Storage, Client
  std::string message;                 // Network, Unreachable, Protocol, LocalFile
  // SessionClosed: the error code as received. Client: the error code, when the reply had one.
  std::optional<std::string> code;
  // SessionClosed: optional. AssetNotUploading: always set, possibly empty.
  std::optional<std::string> asset_status;
  std::optional<std::string> session_status;  // SessionClosed

  static ApiError rate_limited(std::uint64_t secs);
  static ApiError server(std::uint16_t status);
  static ApiError network(std::string message);
  static ApiError unreachable(std::string message);
  static ApiError session_race();
  static ApiError session_closed(std::string code, std::optional<std::string> asset_status,
                                 std::optional<std::string> session_status);
  static ApiError scope_missing();
  static ApiError unauthorized();
  static ApiError org_mismatch();
  static ApiError unsupported_format();
  static ApiError asset_not_uploading(std::string asset_status);
  static ApiError asset_not_found();
  static ApiError storage(std::uint16_t status);
  static ApiError intent_unsupported();
  static ApiError client(std::uint16_t status, std::optional<std::string> code);
  static ApiError protocol(std::string message);
  static ApiError local_file(std::string message);

  bool operator==(const ApiError&) const = default;
};

// "RateLimited", "Server", ...: the kind's name.
std::string_view kind_name(ApiError::Kind kind);

// Diagnostic text for log records: the kind's name; RateLimited and SessionClosed with their
// fields in braces (`SessionClosed { code: "X", asset_status: None, session_status:
// Some("FINALIZING") }`), the other kinds with a payload with its values in parentheses
// (`Server(503)`, `Network("timed out")`, `Client(404, None)`).
std::string debug_text(const ApiError& error);

// A refused reply (status outside 200..299) of the upload API: the status, the Retry-After header
// value as received (or none) and the body text decide the kind. A body that is not JSON only
// leads to the rows without an error code.
ApiError map_upload_api_error(std::uint16_t status, std::optional<std::string_view> retry_after,
                              std::string_view body);

// A failure of the HTTP client for a request to `address`: a failed connection (TLS handshake and
// connect time-out included) is Unreachable "connection failed", any other time-out Network
// "timed out", anything else Network with the client's message, from which the query of
// `address` is removed (a presigned address carries its credentials there).
ApiError transport_error(const net::HttpError& error, std::string_view address);

// A failure to open or read the local file: LocalFile "not found", "permission denied", or the
// name of the I/O error kind ("IsADirectory", "InputOutputError", "Other", ...).
ApiError local_file_error(std::error_code error);

// "AUTH_UPLOAD_SCOPE_MISSING", "AUTH_SESSION_EXPIRED" or "UPLOAD_OTHER_ORG" for the three
// authentication kinds (ScopeMissing, Unauthorized, OrgMismatch), which no retry can mend; none
// for the others.
std::optional<std::string> fatal_auth_code(const ApiError& error);

// The service's error code "JOB_NOT_FOUND" (a 404): the job the request names does not exist.
inline constexpr std::string_view kJobNotFound = "JOB_NOT_FOUND";

// Whether the service answered that the job does not exist. No session was opened for it and
// none ever will be: a run on that job can only end.
bool is_unknown_job(const ApiError& error);

// The code a command answers the page: "RATE_LIMITED:{secs}", "SERVER_ERROR:{status}",
// "NETWORK_ERROR", "AUTH_UPLOAD_SCOPE_MISSING", "AUTH_SESSION_EXPIRED", "UPLOAD_OTHER_ORG" or
// "SERVER_ERROR".
std::string api_error_code(const ApiError& error);

// The word of a failure report's `kind`: "abort", "network", "stall", "timeout" or "http".
std::string_view classify_upload_failure(const ApiError& error);

// The HTTP status a failure report names for the error (`httpStatus`), or none for the kinds
// that stand for no status (Network, Unreachable, OrgMismatch, Protocol, LocalFile).
std::optional<std::uint16_t> report_http_status(const ApiError& error);

// Delay before attempt `n` is tried again: 100 ms × 2^min(n, 10) plus min(jitter_ms, 50) ms;
// for RateLimited never less than the wait the service asked for. Tests shorten the 100 ms base
// and the length of the service's seconds.
std::chrono::milliseconds retry_delay(
    std::uint32_t n, const ApiError& error, std::uint64_t jitter_ms,
    std::chrono::milliseconds base = std::chrono::milliseconds(100),
    std::chrono::milliseconds second = std::chrono::seconds(1));

// A failure of the token gate as the upload client reports it: no sign-in or an expired one is
// Unauthorized, a rate limit keeps its seconds, any other failed refresh is Network
// "token refresh failed" (its own message is dropped).
ApiError auth_to_api_error(auth::AuthError error);

}  // namespace arv::upload
