// Sign-in through the system browser: the authorization-code flow with PKCE (S256) and a
// loopback redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/session.h"
#include "auth/token_store.h"
#include "support/result.h"

namespace arv::auth {

// Random bytes on demand (the default is the program's cryptographic generator).
using RandomSource = std::function<Result<std::string>(std::size_t)>;

// The unreserved characters of an address, the alphabet of verifiers and states.
inline constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

inline constexpr std::string_view kSignInScope = "desktop:fulfillment desktop:upload";

struct PkcePair {
  std::string verifier;   // 43 characters of the alphabet
  std::string challenge;  // base64url of the verifier's SHA-256, unpadded: 43 characters
};

// `length` characters drawn uniformly from the alphabet (bytes that would favour some characters
// are drawn again). Fails only when the random source does.
Result<std::string> generate_code_verifier(std::size_t length, const RandomSource& random);
Result<std::string> generate_code_verifier(std::size_t length);

// The S256 challenge of a verifier.
std::string code_challenge(std::string_view verifier);

Result<PkcePair> generate_pkce_pair();

// "http://127.0.0.1:{port}/callback".
std::string redirect_address(std::uint16_t port);

// The service's authorize page with the redirect, challenge, state and scope percent-encoded.
std::string authorize_address(std::string_view base_url, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state);

// Equal length and bytes, compared in time that does not depend on where they differ.
bool state_matches(std::string_view received, std::string_view expected);

// The code exchange at the token endpoint. Fails with the client's text, the reply's body when
// its status is not 2xx, or the reader's text when a 2xx reply is no token pair.
boost::asio::awaitable<Result<TokenPair>> exchange_code(net::ClientOptions http,
                                                        std::string base_url, std::string code,
                                                        std::string verifier,
                                                        std::string redirect_uri);

struct SignInOptions {
  AuthContext auth;
  // Hands an address to the system's default handler (the browser); completes once launched.
  std::function<boost::asio::awaitable<Status>(std::string address)> open_browser;
  // How long the browser may take to come back; then the attempt ends and its port closes.
  std::chrono::milliseconds wait_limit = std::chrono::minutes(5);
};

// Signs a user in: PKCE pair and state, a loopback listener, the authorize page in the browser,
// the redirect's code exchanged for a pair, stored under the gate. A newer call ends a pending
// one. Must run on the runtime.
boost::asio::awaitable<Result<AuthState>> start_login(SignInOptions options);

inline constexpr std::string_view kSignInTimedOut =
    "Callback error: timed out waiting for the browser";
inline constexpr std::string_view kSignInReplaced = "Callback error: replaced by a new sign-in";

}  // namespace arv::auth
