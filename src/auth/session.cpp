/*
 * Keeps the stored token pair usable and reports the sign-in state. ensure_valid_access_token
 * returns a fresh stored token without locking. Otherwise it takes the AuthGate, re-reads,
 * consults the remembered failure and sends one refresh through request_refresh.
 * classify_token_error sorts the non-2xx replies into dead, rate-limited or other. Refresh,
 * sign-out and the sign-in store all lock the same gate, so changes to the stored pair are
 * serialised. get_auth_state answers from the stored token's claims and goes through the gate only
 * when they cannot be read.
 */
#include "auth/session.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/token.h"
#include "auth/token_endpoint.h"
#include "net/retry_after.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"

// g++ 12 pairs Asio's coroutine-frame operator new and delete wrongly once both are inlined here
// and warns about a mismatch that does not exist.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace arv::auth {
namespace {

constexpr std::int64_t kFreshnessMargin = 120;
constexpr std::uint64_t kDefaultRateLimitSecs = 60;
constexpr std::uint64_t kMaxRateLimitSecs = 3600;
// How long a refresh failure other than a rate limit is answered without a new request.
constexpr std::int64_t kTransientCooldown = 5;

constexpr std::string_view kSessionTarget = "arvelune_desktop::auth::session";
constexpr std::string_view kCommandsTarget = "arvelune_desktop::commands::auth";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  // An empty or all-blank input gives an empty view. Example: "  ab \n" has first 2 and last 3, so
  // it yields substr(2, 2) == "ab".
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// A Retry-After value is used only when made of visible ASCII and tabs.
std::optional<std::string> usable_retry_after(const net::ResponseHead& head) {
  auto value = head.header("Retry-After");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return std::string(*value);
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One refresh request: the new pair, or the classified failure.
boost::asio::awaitable<Result<TokenPair, TokenEndpointError>> request_refresh(
    AuthContext ctx, std::string refresh_token) {
  nlohmann::ordered_json body;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = std::move(refresh_token);
  auto reply = co_await post_token_endpoint(ctx.http, ctx.base_url, json_text(body), std::nullopt);
  auto other = [](std::string message) {
    return std::unexpected(
        TokenEndpointError{TokenEndpointError::Kind::Other, 0, std::move(message)});
  };
  // No head means no status came back; such a failure is classed Other with a wait of 0.
  if (!reply && !reply.error().head)
    co_return other(fmt::format("network: {}", reply.error().error.message));
  const net::ResponseHead& head = reply ? *reply : *reply.error().head;
  const int status = head.status;
  if (status >= 200 && status <= 299) {
    // The status was 2xx but the body could not be read.
    if (!reply) co_return other(fmt::format("response: {}", reply.error().error.message));
    auto pair = read_token_pair(reply->body);
    if (!pair) co_return other(fmt::format("response: {}", pair.error()));
    co_return std::move(*pair);
  }
  // An error reply whose body could not be read counts as an empty body.
  const std::string text = reply ? utf8::lossy(reply->body) : std::string();
  auto retry_after = usable_retry_after(head);
  co_return std::unexpected(classify_token_error(
      static_cast<std::uint16_t>(status),
      retry_after ? std::optional<std::string_view>(*retry_after) : std::nullopt, text));
}

// The stored pair is dead for good: forget it and tell the caller to sign in again.
std::unexpected<AuthError> session_expired() {
  clear_dead_tokens();
  return std::unexpected(AuthError::session_expired());
}

}  // namespace

boost::asio::awaitable<AuthGate::Held> AuthGate::lock() {
  // The guard moves into Held, so the gate stays locked until that Held is destroyed.
  auto guard = co_await mutex_.lock();
  co_return Held(this, std::move(guard));
}

AuthGate& auth_gate() {
  static AuthGate gate;
  return gate;
}

std::function<std::int64_t()> AuthContext::default_clock() {
  return [] { return unix_seconds_now(); };
}

net::ClientOptions AuthContext::default_http_options() {
  return token_client_options();
}

void clear_dead_tokens() {
  if (auto deleted = delete_stored_tokens(); !deleted)
    log::warn(kSessionTarget, "[auth] clearing dead tokens failed: {}", deleted.error());
}

boost::asio::awaitable<Result<std::string, AuthError>> ensure_valid_access_token(AuthContext ctx) {
  auto stored = load_tokens(ctx.key_dir);
  // Missing tokens end the call without taking the gate.
  if (!stored) co_return std::unexpected(AuthError::not_authenticated());
  // The common path: no lock, no request, the remembered failure not looked at.
  if (token_is_fresh(stored->access_token, ctx.now())) co_return std::move(stored->access_token);

  auto held = co_await ctx.gate->lock();
  // Another caller may have refreshed, signed in or signed out while this one waited.
  stored = load_tokens(ctx.key_dir);
  if (!stored) co_return std::unexpected(AuthError::not_authenticated());
  if (token_is_fresh(stored->access_token, ctx.now())) co_return std::move(stored->access_token);

  auto& remembered = held.remembered();
  if (remembered) {
    // The wait reported shrinks with time: with until 1000 and now 970, a rate limit answers with
    // 30 s.
    const std::int64_t remaining = remembered->until - ctx.now();
    if (remaining > 0) {
      if (remembered->error.kind == AuthError::Kind::RateLimited)
        co_return std::unexpected(AuthError::rate_limited(static_cast<std::uint64_t>(remaining)));
      co_return std::unexpected(remembered->error);
    }
    // A memory that has run out is dropped, and a new request is allowed.
    remembered.reset();
  }

  // A blank refresh token cannot be refreshed, so the pair is deleted as dead.
  if (trim(stored->refresh_token).empty()) co_return session_expired();

  auto outcome = co_await request_refresh(ctx, stored->refresh_token);
  if (outcome) {
    // If storing fails, the pair is deleted and a transient error is returned; when the delete
    // succeeds, the next call reads not-authenticated.
    if (auto saved = store_tokens(ctx.key_dir, *outcome); !saved) {
      clear_dead_tokens();
      co_return std::unexpected(
          AuthError::transient(fmt::format("storing refreshed tokens: {}", saved.error())));
    }
    co_return std::move(outcome->access_token);
  }
  const TokenEndpointError& failure = outcome.error();
  switch (failure.kind) {
    case TokenEndpointError::Kind::InvalidGrant:
      co_return session_expired();
    case TokenEndpointError::Kind::RateLimited: {
      AuthError error = AuthError::rate_limited(failure.retry_after_secs);
      // The same wait is remembered, so callers inside it get no new request.
      remembered = AuthGate::Remembered{
          error, ctx.now() + static_cast<std::int64_t>(failure.retry_after_secs)};
      co_return std::unexpected(std::move(error));
    }
    case TokenEndpointError::Kind::Other:
      break;
  }
  AuthError error = AuthError::transient(failure.message);
  // Any other failure blocks new requests for kTransientCooldown, which is 5 s.
  remembered = AuthGate::Remembered{error, ctx.now() + kTransientCooldown};
  co_return std::unexpected(std::move(error));
}

nlohmann::ordered_json auth_state_to_json(const AuthState& state) {
  nlohmann::ordered_json out;
  out["isAuthenticated"] = state.is_authenticated;
  out["userId"] = state.user_id ? nlohmann::ordered_json(*state.user_id) : nullptr;
  out["orgId"] = state.org_id ? nlohmann::ordered_json(*state.org_id) : nullptr;
  out["orgName"] = nullptr;
  out["sessionExpired"] = state.session_expired;
  return out;
}

boost::asio::awaitable<AuthState> get_auth_state(AuthContext ctx) {
  auto stored = load_tokens(ctx.key_dir);
  if (!stored) co_return AuthState::signed_out();
  // Readable claims answer at once, expired or not: the next service call renews the token.
  if (auto claims = decode_jwt_claims(stored->access_token))
    co_return AuthState::signed_in(claims->user_id, claims->org_id);

  auto token = co_await ensure_valid_access_token(ctx);
  if (token) {
    auto claims = decode_jwt_claims(*token);
    // A refreshed token with unreadable claims reads as signed out.
    if (!claims) co_return AuthState::signed_out();
    co_return AuthState::signed_in(claims->user_id, claims->org_id);
  }
  if (token.error().kind == AuthError::Kind::SessionExpired) co_return AuthState::expired();
  log::warn(kCommandsTarget, "[auth] startup refresh failed: {}", debug_text(token.error()));
  co_return AuthState::signed_out();
}

boost::asio::awaitable<void> revoke_tokens(AuthContext ctx, TokenPair pair) {
  nlohmann::ordered_json body;
  body["grant_type"] = "revoke";
  body["refresh_token"] = std::move(pair.refresh_token);
  // Only the head is waited for; the reply and any failure are dropped.
  co_await post_token_endpoint(ctx.http, ctx.base_url, json_text(body),
                               std::move(pair.access_token),
                               /*read_body=*/false);
}

boost::asio::awaitable<Status> logout(AuthContext ctx) {
  auto held = co_await ctx.gate->lock();
  held.remembered().reset();
  // Revocation comes before the delete, and its outcome never stops the delete.
  if (auto stored = load_tokens(ctx.key_dir)) co_await revoke_tokens(ctx, std::move(*stored));
  if (auto deleted = delete_stored_tokens(); !deleted)
    co_return failf("Failed to clear credentials: {}", deleted.error());
  co_return ok();
}

TokenEndpointError classify_token_error(std::uint16_t status,
                                        std::optional<std::string_view> retry_after,
                                        std::string_view body) {
  // Parsing without exceptions turns an invalid body into a discarded value, which is not an
  // object, so error_code stays empty.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::optional<std::string> error_code;
  if (doc.is_object()) {
    if (auto it = doc.find("error"); it != doc.end() && it->is_string())
      error_code = it->get<std::string>();
  }

  // Both are required; a 400 with any other code falls through to Other.
  if (status == 400 && error_code == "invalid_grant")
    return {TokenEndpointError::Kind::InvalidGrant, 0, {}};

  if (status == 429) {
    std::optional<std::uint64_t> seconds;
    // A usable Retry-After header wins over the body's field.
    if (retry_after) seconds = net::retry_after_seconds(*retry_after);
    if (!seconds && doc.is_object()) {
      if (auto it = doc.find("retry_after");
          it != doc.end() &&
          (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
        seconds = it->get<std::uint64_t>();
    }
    const std::uint64_t secs =
        !seconds || *seconds == 0 ? kDefaultRateLimitSecs : std::min(*seconds, kMaxRateLimitSecs);
    return {TokenEndpointError::Kind::RateLimited, secs, {}};
  }

  // For example, 503 with {"error":"busy"} gives "HTTP 503 (busy)".
  return {TokenEndpointError::Kind::Other, 0,
          error_code ? fmt::format("HTTP {} ({})", status, *error_code)
                     : fmt::format("HTTP {}", status)};
}

// exp = now + 121 is fresh, but now + 120 is not, since the margin must be exceeded. An unreadable
// token is never fresh, and one whose exp defaulted to 0 is not fresh for any positive now.
bool token_is_fresh(std::string_view access_token, std::int64_t now) {
  auto claims = decode_jwt_claims(std::string(access_token));
  if (!claims) return false;
  // Widened so that an expiry far in the past or future cannot wrap around.
  return static_cast<__int128>(claims->exp) - now > kFreshnessMargin;
}

}  // namespace arv::auth
