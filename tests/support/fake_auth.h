// The service's sign-in endpoints as a route set on the fake service:
// - GET /api/desktop/auth/authorize signs the configured user in at once (no password, as after a
//   completed sign-in in the browser) and redirects to the loopback callback with a code and the
//   state;
// - POST /api/desktop/auth/token with the grants "authorization_code" (PKCE S256 checked, codes
//   single-use), "refresh_token" (rotating: the old refresh token dies) and "revoke".
// Access tokens are unsigned JWTs with userId, orgId and exp claims. Faults (429, 500, slow
// answers) come from the fake service's fault injection, through the helpers below.
//
// Thread-safe: handlers run on the server's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/fake_service.h"

namespace arv::test {

inline constexpr std::string_view kAuthorizePath = "/api/desktop/auth/authorize";
inline constexpr std::string_view kTokenPath = "/api/desktop/auth/token";

struct FakeAuthOptions {
  std::string user_id = "user-1";
  std::string org_id = "org-1";
  std::int64_t access_lifetime = 900;  // seconds from now, the `exp` of issued access tokens
  std::function<std::int64_t()> now;   // Unix seconds; default: the system clock
};

class FakeAuth {
 public:
  using Options = FakeAuthOptions;

  struct IssuedPair {
    std::string access_token;
    std::string refresh_token;
  };

  explicit FakeAuth(FakeService& service, Options options = {});
  FakeAuth(const FakeAuth&) = delete;
  FakeAuth& operator=(const FakeAuth&) = delete;

  // An unsigned JWT carrying these claims.
  static std::string make_access_token(std::string_view user_id, std::string_view org_id,
                                       std::int64_t exp);

  // A pair the service knows, as if the user had signed in; its access token expires at `exp`.
  IssuedPair issue_pair(std::int64_t exp);

  // Requests to the token endpoint with this `grant_type`, in order.
  std::vector<FakeRequest> token_requests(std::string_view grant_type) const;
  // Whether `refresh_token` was revoked (or used up by a refresh).
  bool is_dead(const std::string& refresh_token) const;
  // The access token issued last (empty before any).
  std::string last_access_token() const;

  // Faults of the token endpoint, for the next `times` requests (-1: all).
  void rate_limit(std::optional<std::string> retry_after, std::string body = {}, int times = 1);
  void fail_with(int status, std::string body = {}, int times = 1);
  void slow_down(std::chrono::milliseconds delay, int times = -1);

 private:
  struct Code {
    std::string challenge;
    std::string redirect_uri;
  };

  FakeReply authorize(const FakeRequest& request);
  FakeReply token(const FakeRequest& request);
  FakeReply grant_pair();  // needs mutex_ held

  FakeService& service_;
  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, Code> codes_;  // issued, not yet used
  std::set<std::string> live_refresh_;
  std::set<std::string> dead_refresh_;
  std::string last_access_;
  std::uint64_t serial_ = 0;
};

// What a browser sees when it follows the authorize address: the authorize page's answer, then
// (on a redirect) the loopback callback's answer.
struct BrowserVisit {
  int authorize_status = 0;
  std::string location;  // the redirect target, empty without one
  int callback_status = 0;
  std::string callback_body;
  std::string error;  // a request that failed
};

// Plays the browser: GETs `address`, then follows one redirect.
BrowserVisit follow_in_browser(const std::string& address);

// Only the first step: GETs `address` and reports its status and redirect target.
BrowserVisit open_authorize_page(const std::string& address);

// GETs a loopback address as a browser would (for hand-made callbacks); the status and the body.
BrowserVisit visit_callback(const std::string& address);

}  // namespace arv::test
