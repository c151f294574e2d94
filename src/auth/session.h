// The token gate: every call to the service with the user's authority gets its access token here.
// The stored token serves while it has more than 120 s to live; otherwise one caller at a time
// refreshes the pair under AuthGate, and later callers re-check after taking the gate. A failed
// refresh is remembered (a rate limit for its wait, anything else for 5 s) and answered without a
// request; a dead refresh token deletes the stored tokens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/auth_error.h"
#include "auth/token_store.h"
#include "net/http_client.h"
#include "runtime/async_mutex.h"
#include "support/result.h"

namespace arv::auth {

// The lock every change of the stored tokens takes (refresh, sign-in, sign-out), with the refresh
// failure it remembers. The program has one (auth_gate()); tests make their own.
class AuthGate {
 public:
  struct Remembered {
    AuthError error;     // RateLimited or Transient
    std::int64_t until;  // Unix second from which it no longer stands
  };

  // The lock held; the remembered failure may be read and replaced through it.
  class Held {
   public:
    std::optional<Remembered>& remembered() { return gate_->remembered_; }

   private:
    friend class AuthGate;
    Held(AuthGate* gate, runtime::AsyncMutex::Guard guard)
        : gate_(gate), guard_(std::move(guard)) {}
    AuthGate* gate_;
    runtime::AsyncMutex::Guard guard_;
  };

  // Waits (suspending, never blocking a thread) until the gate is free.
  boost::asio::awaitable<Held> lock();

 private:
  runtime::AsyncMutex mutex_;
  std::optional<Remembered> remembered_;
};

// The process's AuthGate.
AuthGate& auth_gate();

// What the session needs from outside. The command layer fills it with the build's base address,
// the user's key folder, the system clock and the process's gate; tests point it elsewhere.
struct AuthContext {
  std::string base_url;                                 // service origin, no trailing "/"
  std::filesystem::path key_dir;                        // folder of the token protection key
  std::function<std::int64_t()> now = default_clock();  // Unix seconds
  AuthGate* gate = &auth_gate();
  net::ClientOptions http = default_http_options();  // token-endpoint client: 10 s, no user agent

  static std::function<std::int64_t()> default_clock();
  static net::ClientOptions default_http_options();
};

// The access token to send, fresh for more than 120 s, refreshed under the gate when needed.
// Callers that need the user or organisation read them with decode_jwt_claims (auth/token.h).
boost::asio::awaitable<Result<std::string, AuthError>> ensure_valid_access_token(AuthContext ctx);

// Deletes the stored tokens; a failure is only logged.
void clear_dead_tokens();

// Whether someone is signed in, as the page sees it.
struct AuthState {
  bool is_authenticated = false;
  std::optional<std::string> user_id;
  std::optional<std::string> org_id;
  bool session_expired = false;

  static AuthState signed_in(std::string user_id, std::string org_id) {
    return {true, std::move(user_id), std::move(org_id), false};
  }
  static AuthState signed_out() { return {}; }
  static AuthState expired() { return {false, std::nullopt, std::nullopt, true}; }
  bool operator==(const AuthState&) const = default;
};

// {"isAuthenticated","userId","orgId","orgName" (always null),"sessionExpired"} in this order.
nlohmann::ordered_json auth_state_to_json(const AuthState& state);

// The state of the stored sign-in. Reads the stored access token's claims without a request; only
// a token that cannot be read goes through the gate. Never fails: every failure reads as signed
// out (or expired, when the refresh token turned out dead).
boost::asio::awaitable<AuthState> get_auth_state(AuthContext ctx);

// Asks the service to revoke the pair (Authorization with the access token as stored). Best effort:
// the reply and every failure are ignored.
boost::asio::awaitable<void> revoke_tokens(AuthContext ctx, TokenPair pair);

// Ends the sign-in under the gate: clears the remembered failure, revokes the stored pair at the
// service (best effort, the reply ignored) and deletes it. Fails only when the delete fails:
// "Failed to clear credentials: {}".
boost::asio::awaitable<Status> logout(AuthContext ctx);

// A failed refresh request, classified.
struct TokenEndpointError {
  enum class Kind { InvalidGrant, RateLimited, Other };
  Kind kind = Kind::Other;
  std::uint64_t retry_after_secs = 0;  // RateLimited
  std::string message;                 // Other

  bool operator==(const TokenEndpointError&) const = default;
};

// Classifies a non-2xx reply of the token endpoint: 400 "invalid_grant" kills the refresh token;
// 429 waits for Retry-After (else the body's `retry_after`; 0 or none gives 60; at most 3600);
// anything else is "HTTP {status}" or "HTTP {status} ({error code})".
TokenEndpointError classify_token_error(std::uint16_t status,
                                        std::optional<std::string_view> retry_after,
                                        std::string_view body);

// Whether the token's expiry (its `exp` claim) is more than 120 s after `now` (Unix seconds). A
// token whose claims cannot be read is never fresh.
bool token_is_fresh(std::string_view access_token, std::int64_t now);

}  // namespace arv::auth
