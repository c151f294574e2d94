// How failed replies, transport and file failures become an ApiError, and what each kind tells
// the page, a failure report and the retry wait.
#include "upload/api_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "auth/auth_error.h"
#include "net/http_client.h"
#include "upload/api_error_printer.h"

namespace arv::upload {
namespace {

using Kind = ApiError::Kind;

// Each row feeds one status and body to map_upload_api_error with no retry header and compares the
// whole ApiError. The rows pin the edge cases. The "Invalid intent" match is case sensitive and
// counts only when errorCode is absent; an empty code already blocks it. Scope is read only from a
// JSON "error" string, never from raw text or an array. Every status from 500 to 599 becomes a
// server error whatever the body holds.
TEST(MapUploadApiError, StatusAndErrorCodeDecideTheKind) {
  struct Case {
    std::uint16_t status;
    std::string body;
    // Compared with ApiError's operator==; on a mismatch GoogleTest prints both sides through the
    // PrintTo in api_error_printer.h.
    ApiError expected;
  };
  // Wrongly typed fields fall back rather than fail. A numeric errorCode counts as no code, a
  // non-string assetStatus becomes "", and a null sessionStatus becomes absent. A body with text
  // after its JSON counts as unparsed, so the 422 row keeps no code.
  const Case cases[] = {
      // 400: the format code, "Invalid intent" only without an error code.
      {400, R"({"errorCode":"UNSUPPORTED_FORMAT"})", ApiError::unsupported_format()},
      {400, R"({"error":"Invalid intent"})", ApiError::intent_unsupported()},
      {400, R"({"error":"Invalid intent","errorCode":"X"})", ApiError::client(400, "X")},
      {400, R"({"error":"Invalid intent","errorCode":""})", ApiError::client(400, "")},
      {400, R"({"error":"invalid intent"})", ApiError::client(400, std::nullopt)},
      {400, "Bad Request", ApiError::client(400, std::nullopt)},
      {415, R"({"errorCode":"UNSUPPORTED_FORMAT"})", ApiError::client(415, "UNSUPPORTED_FORMAT")},
      // 401 whatever the body.
      {401, "", ApiError::unauthorized()},
      {401, R"({"errorCode":"SESSION_NOT_FOUND"})", ApiError::unauthorized()},
      // 403: the scope with or without a code.
      {403, R"({"error":"insufficient_scope"})", ApiError::scope_missing()},
      {403, R"({"error":"insufficient_scope","errorCode":"FORBIDDEN"})", ApiError::scope_missing()},
      {403, R"({"errorCode":"FORBIDDEN"})", ApiError::client(403, "FORBIDDEN")},
      {403, "<html>insufficient_scope</html>", ApiError::client(403, std::nullopt)},
      {403, R"({"error":["insufficient_scope"]})", ApiError::client(403, std::nullopt)},
      // 404.
      {404, R"({"errorCode":"ASSET_NOT_FOUND"})", ApiError::asset_not_found()},
      {404, R"({"errorCode":"SESSION_NOT_FOUND","sessionStatus":"CLOSED"})",
       ApiError::session_closed("SESSION_NOT_FOUND", std::nullopt, "CLOSED")},
      {404, R"({"errorCode":"JOB_NOT_FOUND"})", ApiError::client(404, "JOB_NOT_FOUND")},
      {404, R"({"errorCode":404})", ApiError::client(404, std::nullopt)},
      {404, "", ApiError::client(404, std::nullopt)},
      // 409.
      {409, R"({"errorCode":"SESSION_REVERT_RACE"})", ApiError::session_race()},
      {409, R"({"errorCode":"ASSET_NOT_IN_UPLOADING_STATE","assetStatus":"FAILED"})",
       ApiError::asset_not_uploading("FAILED")},
      {409, R"({"errorCode":"ASSET_NOT_IN_UPLOADING_STATE"})", ApiError::asset_not_uploading("")},
      {409, R"({"errorCode":"ASSET_NOT_IN_UPLOADING_STATE","assetStatus":7})",
       ApiError::asset_not_uploading("")},
      {409,
       R"({"errorCode":"SESSION_NOT_ACCEPTING_UPLOADS","assetStatus":"SCANNED",)"
       R"("sessionStatus":"FINALIZING"})",
       ApiError::session_closed("SESSION_NOT_ACCEPTING_UPLOADS", "SCANNED", "FINALIZING")},
      {409, R"({"errorCode":"SESSION_NOT_ACCEPTING_UPLOADS","sessionStatus":null})",
       ApiError::session_closed("SESSION_NOT_ACCEPTING_UPLOADS", std::nullopt, std::nullopt)},
      {409, R"({"errorCode":"session_revert_race"})", ApiError::client(409, "session_revert_race")},
      {409, "{}", ApiError::client(409, std::nullopt)},
      // Statuses the mapping has no row for.
      {100, "", ApiError::client(100, std::nullopt)},
      {304, R"({"errorCode":"NOT_MODIFIED"})", ApiError::client(304, "NOT_MODIFIED")},
      {422, R"({"errorCode":"X"} trailing)", ApiError::client(422, std::nullopt)},
      {500, "", ApiError::server(500)},
      {503, R"({"errorCode":"SESSION_REVERT_RACE"})", ApiError::server(503)},
      {599, "<html>", ApiError::server(599)},
  };
  for (const auto& c : cases) {
    // The status and body label the failing row, since every row shares one loop.
    EXPECT_EQ(map_upload_api_error(c.status, std::nullopt, c.body), c.expected)
        << c.status << " " << c.body;
  }
}

// The header is read first. It is trimmed of spaces and tabs and may carry one leading plus. A
// readable header wins even when it is 0, and 0 then means the 60 second default. Anything over
// 3600 is cut to 3600: "18446744073709551615" fits 64 bits and gives 3600, while one more
// overflows and falls to the body. In the body, "retry_after" is tried before "retryAfter". A
// present "retry_after" that is no positive integer ends the search at 60.
TEST(MapUploadApiError, RateLimitWaitsForTheHeaderThenTheBodyCappedWithDefaults) {
  struct Case {
    std::optional<std::string> header;
    std::string body;
    // The seconds the resulting rate_limited error is expected to carry.
    std::uint64_t secs;
  };
  const Case cases[] = {
      {std::nullopt, "", 60},
      {std::nullopt, "Too Many Requests", 60},
      {"30", "", 30},
      {" +120 ", "", 120},
      {"\t45\t", "", 45},
      {"0", R"({"retry_after":45})", 60},  // a readable 0 wins over the body, then means 60
      {"7200", "", 3600},
      {"18446744073709551615", "", 3600},
      {"18446744073709551616", R"({"retry_after":20})", 20},
      {"-5", R"({"retry_after":20})", 20},
      {"-5", "", 60},
      {"+", "", 60},
      {"++5", "", 60},
      {"", R"({"retryAfter":9})", 9},
      {"5s", "", 60},
      {"Wed, 21 Oct 2015 07:28:00 GMT", R"({"retryAfter":45})", 45},
      {"30", R"({"retry_after":90})", 30},
      {std::nullopt, R"({"retry_after":90,"retryAfter":45})", 90},
      {std::nullopt, R"({"retryAfter":45})", 45},
      // A present "retry_after" that is no usable integer hides "retryAfter".
      {std::nullopt, R"({"retry_after":"90","retryAfter":45})", 60},
      {std::nullopt, R"({"retry_after":null,"retryAfter":45})", 60},
      {std::nullopt, R"({"retry_after":12.5})", 60},
      {std::nullopt, R"({"retry_after":1e2})", 60},
      {std::nullopt, R"({"retry_after":-3})", 60},
      {std::nullopt, R"({"retry_after":0})", 60},
      {std::nullopt, R"({"retry_after":99999})", 3600},
      {std::nullopt, R"([{"retry_after":9}])", 60},
  };
  for (const auto& c : cases) {
    // An empty header, like an absent one, falls through to the body; the "" row shows this by
    // taking 9 from "retryAfter".
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(map_upload_api_error(429, header, c.body), ApiError::rate_limited(c.secs))
        << c.header.value_or("(none)") << " " << c.body;
  }
}

// For each kind, the row gives its code string, the failure word from classify_upload_failure and
// the status a failure report carries. For network errors the word comes from the message.
// Lowercase "stalled" gives "stall" even when "timed out" follows, "timed out" alone gives
// "timeout", and "Stalled" stays "network". Session, asset, format and intent kinds share the
// "SERVER_ERROR:" code with their HTTP status.
TEST(ApiErrorRules, CodesReportWordsAndStatusesOfEveryKind) {
  struct Case {
    ApiError error;
    std::string code;
    std::string_view word;
    // Absent where no HTTP status belongs in the report: the network, unreachable, org-mismatch,
    // protocol and local-file rows.
    std::optional<std::uint16_t> report_status;
  };
  const Case cases[] = {
      {ApiError::rate_limited(42), "RATE_LIMITED:42", "http", 429},
      {ApiError::server(502), "SERVER_ERROR:502", "http", 502},
      {ApiError::network("connection reset"), "NETWORK_ERROR", "network", std::nullopt},
      {ApiError::network("token refresh failed"), "NETWORK_ERROR", "network", std::nullopt},
      {ApiError::network("timed out"), "NETWORK_ERROR", "timeout", std::nullopt},
      {ApiError::network("operation timed out after 60000 ms"), "NETWORK_ERROR", "timeout",
       std::nullopt},
      {ApiError::network("stalled for 120s"), "NETWORK_ERROR", "stall", std::nullopt},
      {ApiError::network("stalled: timed out"), "NETWORK_ERROR", "stall", std::nullopt},
      {ApiError::network("Stalled"), "NETWORK_ERROR", "network", std::nullopt},
      {ApiError::unreachable("connection failed"), "NETWORK_ERROR", "network", std::nullopt},
      {ApiError::session_race(), "SERVER_ERROR:409", "http", 409},
      {ApiError::session_closed("SESSION_NOT_FOUND", std::nullopt, "CLOSED"), "SERVER_ERROR:409",
       "http", 409},
      {ApiError::scope_missing(), "AUTH_UPLOAD_SCOPE_MISSING", "http", 403},
      {ApiError::unauthorized(), "AUTH_SESSION_EXPIRED", "http", 401},
      {ApiError::org_mismatch(), "UPLOAD_OTHER_ORG", "http", std::nullopt},
      {ApiError::unsupported_format(), "SERVER_ERROR:400", "http", 400},
      {ApiError::asset_not_uploading("FAILED"), "SERVER_ERROR:409", "http", 409},
      {ApiError::asset_not_found(), "SERVER_ERROR:404", "http", 404},
      {ApiError::storage(503), "SERVER_ERROR:503", "http", 503},
      {ApiError::intent_unsupported(), "SERVER_ERROR:400", "http", 400},
      {ApiError::client(418, "TEAPOT"), "SERVER_ERROR:418", "http", 418},
      {ApiError::protocol("jobs: missing field `id`"), "SERVER_ERROR", "http", std::nullopt},
      {ApiError::local_file("not found"), "SERVER_ERROR", "abort", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_error_code(c.error), c.code) << debug_text(c.error);
    EXPECT_EQ(classify_upload_failure(c.error), c.word) << debug_text(c.error);
    EXPECT_EQ(report_http_status(c.error), c.report_status) << debug_text(c.error);
  }
}

// Debug text writes the kind name and its fields. Strings are quoted, with inner quotes and
// newlines escaped, and optional fields print as None or Some(...).
TEST(ApiErrorRules, DebugTextNamesTheKindAndItsFields) {
  EXPECT_EQ(debug_text(ApiError::rate_limited(30)), "RateLimited { retry_after_secs: 30 }");
  EXPECT_EQ(debug_text(ApiError::session_closed("SESSION_NOT_ACCEPTING_UPLOADS", std::nullopt,
                                                "FINALIZING")),
            R"(SessionClosed { code: "SESSION_NOT_ACCEPTING_UPLOADS", asset_status: None, )"
            R"(session_status: Some("FINALIZING") })");
  EXPECT_EQ(debug_text(ApiError::server(503)), "Server(503)");
  EXPECT_EQ(debug_text(ApiError::client(404, std::nullopt)), "Client(404, None)");
  EXPECT_EQ(debug_text(ApiError::client(400, "X")), R"(Client(400, Some("X")))");
  EXPECT_EQ(debug_text(ApiError::network("say \"hi\"\n")), R"(Network("say \"hi\"\n"))");
  EXPECT_EQ(debug_text(ApiError::asset_not_uploading("")), R"(AssetNotUploading(""))");
  EXPECT_EQ(debug_text(ApiError::org_mismatch()), "OrgMismatch");
}

// The plain delay is 100 ms doubled once per attempt n, with the doubling capped at 10, so the
// base never exceeds 102400 ms. Jitter is added but capped at 50 ms. For example, n=3 gives 800
// plus min(80, 50), which is 850. The largest n gives 102400 + 50, and the largest jitter at n=0
// gives 150.
TEST(RetryDelay, DoublesFromOneHundredMillisecondsWithCappedJitter) {
  using std::chrono::milliseconds;
  // A network error, like the server error in the loop below, takes the plain backoff.
  const ApiError network = ApiError::network("x");
  struct Case {
    std::uint32_t n;
    std::uint64_t jitter;
    milliseconds expected;
  };
  const Case cases[] = {
      {0, 0, milliseconds(100)},          {1, 0, milliseconds(200)},
      {3, 80, milliseconds(850)},         {3, 50, milliseconds(850)},
      {3, 49, milliseconds(849)},         {9, 0, milliseconds(51200)},
      {10, 0, milliseconds(102400)},      {11, 0, milliseconds(102400)},
      {40, 0, milliseconds(102400)},      {4294967295u, 50, milliseconds(102450)},
      {0, UINT64_MAX, milliseconds(150)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_delay(c.n, network, c.jitter), c.expected) << c.n << " " << c.jitter;

  // Any jitter the per-file task may draw (0 to 50) stays within the attempt's window.
  for (std::uint32_t n = 0; n <= 12; ++n) {
    // The base the cap implies: 100 ms shifted left by the attempt number, stopping at 10 shifts.
    const auto base = milliseconds(100LL << std::min<std::uint32_t>(n, 10));
    // Jitter goes up to 60 so that values past 50 are seen to be clipped.
    for (std::uint64_t jitter = 0; jitter <= 60; ++jitter) {
      const auto d = retry_delay(n, ApiError::server(500), jitter);
      EXPECT_GE(d, base);
      EXPECT_LE(d, base + milliseconds(50));
    }
  }
}

// With a rate limit, the delay is the larger of the service's wait and the plain backoff plus
// jitter. For example, 5 s beats 100 ms, while at n=10 the 102410 ms backoff beats a 60 s wait. A
// zero wait leaves just the plain 100 + 7 ms.
TEST(RetryDelay, RateLimitIsNeverShortenedAndZeroKeepsThePlainDelay) {
  using std::chrono::milliseconds;
  EXPECT_EQ(retry_delay(0, ApiError::rate_limited(5), 0), milliseconds(5000));
  EXPECT_EQ(retry_delay(0, ApiError::rate_limited(5), 50), milliseconds(5000));
  EXPECT_EQ(retry_delay(0, ApiError::rate_limited(0), 7), milliseconds(107));
  EXPECT_EQ(retry_delay(10, ApiError::rate_limited(60), 10), milliseconds(102410));
  EXPECT_EQ(retry_delay(10, ApiError::rate_limited(3600), 0), milliseconds(3'600'000));
  // Waits no service asks for saturate instead of wrapping round to a short delay.
  EXPECT_GT(retry_delay(0, ApiError::rate_limited(UINT64_MAX), 0), milliseconds(3'600'000));
}

// Connect and TLS failures become unreachable with a fixed message, and timeouts become
// network("timed out"). Other failures keep the client's message, but wherever the request address
// appears in it, that address loses its query string.
TEST(TransportError, ConnectFailuresTimeoutsAndOtherFailures) {
  const std::string address = "https://store.example/obj/a.jpg?X-Signature=s3cr3t&X-Expires=60";
  struct Case {
    net::HttpErrorKind kind;
    std::string message;
    ApiError expected;
  };
  const Case cases[] = {
      {net::HttpErrorKind::Connect, "Failed to connect to store.example port 443",
       ApiError::unreachable("connection failed")},
      {net::HttpErrorKind::Tls, "SSL certificate problem",
       ApiError::unreachable("connection failed")},
      {net::HttpErrorKind::Timeout, "Operation timed out after 60001 milliseconds",
       ApiError::network("timed out")},
      {net::HttpErrorKind::Other, "Recv failure: Connection reset by peer",
       ApiError::network("Recv failure: Connection reset by peer")},
      {net::HttpErrorKind::Aborted, "aborted", ApiError::network("aborted")},
      // The client's message may quote the address: its credentials are cut out.
      {net::HttpErrorKind::Other, "refused " + address + " (bad)",
       ApiError::network("refused https://store.example/obj/a.jpg (bad)")},
  };
  for (const auto& c : cases) {
    // Only the kind and message are set, so the mapping depends on nothing else in HttpError.
    net::HttpError error{c.kind, c.message};
    EXPECT_EQ(transport_error(error, address), c.expected) << c.message;
  }
}

// ENOENT maps to "not found", and EACCES and EPERM both map to "permission denied". Other known
// errno values give a CamelCase kind name, and an errno with no name gives "Uncategorized".
TEST(LocalFileError, NotFoundPermissionAndKindNames) {
  auto text = [](int code) {
    return local_file_error(std::error_code(code, std::system_category())).message;
  };
  EXPECT_EQ(text(ENOENT), "not found");
  EXPECT_EQ(text(EACCES), "permission denied");
  EXPECT_EQ(text(EPERM), "permission denied");
  EXPECT_EQ(text(EISDIR), "IsADirectory");
  EXPECT_EQ(text(EIO), "InputOutputError");
  EXPECT_EQ(text(ENOSPC), "StorageFull");
  EXPECT_EQ(text(ENAMETOOLONG), "InvalidFilename");
  EXPECT_EQ(text(EMFILE), "TooManyOpenFiles");
  EXPECT_EQ(text(ELOOP), "FilesystemLoop");
  EXPECT_EQ(text(EPROTO), "Uncategorized");
  // A generic-category code maps like the system one, so the error number is read from both
  // categories.
  EXPECT_EQ(local_file_error(std::make_error_code(std::errc::no_such_file_or_directory)),
            ApiError::local_file("not found"));
  // Not a system error number: nothing tells its kind.
  EXPECT_EQ(local_file_error(std::make_error_code(std::io_errc::stream)),
            ApiError::local_file("Other"));
}

// Both sign-in failures become unauthorized, and a rate limit keeps its seconds. A transient
// failure becomes network with the fixed text "token refresh failed" and drops its own message,
// which the rules test classifies as "network".
TEST(AuthToApiError, SignInFailuresBecomeUnauthorizedAndRefreshFailuresNetwork) {
  EXPECT_EQ(auth_to_api_error(auth::AuthError::not_authenticated()), ApiError::unauthorized());
  EXPECT_EQ(auth_to_api_error(auth::AuthError::session_expired()), ApiError::unauthorized());
  EXPECT_EQ(auth_to_api_error(auth::AuthError::rate_limited(3600)), ApiError::rate_limited(3600));
  EXPECT_EQ(auth_to_api_error(auth::AuthError::transient("HTTP 503")),
            ApiError::network("token refresh failed"));
}

}  // namespace
}  // namespace arv::upload
