/*
 * Builds the pieces of a browser sign-in with PKCE and runs it. The verifier, challenge, state and
 * the two addresses come from plain functions, and start_login strings them together. start_login
 * registers in a process-wide slot that ends any earlier pending attempt, and binds a loopback
 * listener. A spawned coroutine serves the redirect and passes its code and state through a
 * one-shot channel. After opening the browser, start_login waits for the first of the redirect, a
 * deadline or a newer attempt; it exchanges the code only once the state matches, then stores the
 * pair under the auth gate.
 */
#include "auth/pkce.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/callback_server.h"
#include "auth/token.h"
#include "auth/token_endpoint.h"
#include "runtime/channel.h"
#include "support/encoding.h"
#include "support/random.h"
#include "support/sha256.h"
#include "support/utf8.h"

namespace arv::auth {

Result<std::string> generate_code_verifier(std::size_t length, const RandomSource& random) {
  static_assert(kVerifierAlphabet.size() == 66);
  // The largest multiple of 66 that fits a byte: bytes at or above it are drawn again.
  constexpr unsigned kLimit = 256 / 66 * 66;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // Asks only for as many bytes as characters are still missing, so rejected bytes cause another
    // request; with a length of 0 the loop never runs and the result is empty.
    auto bytes = random(length - out.size());
    // A failing source ends the call, and the characters gathered so far are discarded.
    if (!bytes) return fail(bytes.error());
    for (unsigned char b : *bytes) {
      // With kLimit at 198, each of the 66 characters is reached by exactly three byte values (0,
      // 66 and 132 all give 'A'). The 58 bytes from 198 to 255 are skipped so that they cannot
      // favour the first 58 characters.
      if (b >= kLimit) continue;
      out += kVerifierAlphabet[b % kVerifierAlphabet.size()];
      // Stops even if the source handed back more bytes than were asked for.
      if (out.size() == length) break;
    }
  }
  return out;
}

Result<std::string> generate_code_verifier(std::size_t length) {
  return generate_code_verifier(length, [](std::size_t n) { return random_bytes(n); });
}

std::string code_challenge(std::string_view verifier) {
  Sha256 digest;
  digest.update(verifier);
  const auto sum = digest.finish();
  // SHA-256 gives 32 bytes, which become the 43-character challenge that PkcePair describes.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

Result<PkcePair> generate_pkce_pair() {
  auto verifier = generate_code_verifier(43);
  if (!verifier) return fail(verifier.error());
  PkcePair pair;
  pair.challenge = code_challenge(*verifier);
  // The challenge is computed before the move; moving first would hash a moved-from string.
  pair.verifier = std::move(*verifier);
  return pair;
}

std::string redirect_address(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/callback", port);
}

std::string authorize_address(std::string_view base_url, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state) {
  // Every value that comes from the caller is percent-encoded except base_url, which is inserted
  // as given and so must not end in "/".
  return fmt::format(
      "{}/api/desktop/auth/authorize?response_type=code&redirect_uri={}&code_challenge={}"
      "&code_challenge_method=S256&state={}&scope={}",
      base_url, percent_encode(redirect_uri), percent_encode(challenge), percent_encode(state),
      percent_encode(kSignInScope));
}

bool state_matches(std::string_view received, std::string_view expected) {
  // The length check comes first because CRYPTO_memcmp compares a fixed count of bytes; only the
  // length can end the comparison early.
  return received.size() == expected.size() &&
         CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

}  // namespace arv::auth

// g++ 12 pairs Asio's coroutine-frame operator new and delete wrongly once both are inlined here
// and warns about a mismatch that does not exist.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace arv::auth {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The sign-in that waits for its browser, if any: a newer start_login ends it through this
// channel.
struct PendingSignIn {
  std::mutex mutex;
  // Counts registrations; ids start at 1, so the default id_ of 0 never matches a live attempt.
  std::uint64_t next_id = 0;
  // The id of the attempt that owns `replace`.
  std::uint64_t current_id = 0;
  std::optional<runtime::OneShot<bool>::Sender> replace;
};

PendingSignIn& pending_sign_in() {
  static PendingSignIn pending;
  return pending;
}

// Registers a new attempt, ending the previous one; unregisters it when it ends.
class PendingRegistration {
 public:
  PendingRegistration() {
    auto [sender, receiver] = runtime::OneShot<bool>::make();
    receiver_.emplace(std::move(receiver));
    auto& p = pending_sign_in();
    std::lock_guard lock(p.mutex);
    // Wakes the previous attempt's replaced() so that it returns kSignInReplaced.
    if (p.replace) p.replace->send(true);
    p.replace.emplace(std::move(sender));
    id_ = p.current_id = ++p.next_id;
  }
  ~PendingRegistration() {
    auto& p = pending_sign_in();
    std::lock_guard lock(p.mutex);
    // Clears the slot only if no newer attempt has taken it; otherwise this would drop the newer
    // attempt's sender.
    if (p.current_id == id_) p.replace.reset();
  }
  PendingRegistration(const PendingRegistration&) = delete;
  PendingRegistration& operator=(const PendingRegistration&) = delete;

  // Completes when a newer attempt starts.
  asio::awaitable<Result<bool>> replaced() { return receiver_->receive(); }

 private:
  std::optional<runtime::OneShot<bool>::Receiver> receiver_;
  std::uint64_t id_ = 0;
};

// Serves the one redirect and hands its pair over; dropping the sender without a value tells the
// waiting call that nothing usable came.
asio::awaitable<void> run_login_callback_server(CallbackListener listener,
                                                runtime::OneShot<CallbackPair>::Sender sender) {
  // Made in its own statement: g++ 12 mishandles a lambda written inside a co_await expression.
  auto serving =
      listener.serve_until_callback([&sender](CallbackPair pair) { sender.send(std::move(pair)); });
  // The lambda captures `sender` by reference, which stays valid because this frame lives until
  // serving completes.
  co_await std::move(serving);
}

}  // namespace

asio::awaitable<Result<TokenPair>> exchange_code(net::ClientOptions http, std::string base_url,
                                                 std::string code, std::string verifier,
                                                 std::string redirect_uri) {
  // ordered_json keeps the keys in the order set here.
  nlohmann::ordered_json body;
  body["code"] = std::move(code);
  body["code_verifier"] = std::move(verifier);
  body["grant_type"] = "authorization_code";
  body["redirect_uri"] = std::move(redirect_uri);
  // The dump uses `replace`, so invalid UTF-8 in a value is substituted instead of throwing.
  auto reply = co_await post_token_endpoint(
      std::move(http), std::move(base_url),
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt);
  // An error without a head means no status ever arrived, such as a network failure.
  if (!reply && !reply.error().head) co_return fail(reply.error().error.message);
  const int status = reply ? reply->status : reply.error().head->status;
  if (status < 200 || status > 299) {
    // The service's own words are the error; a body that could not be read is empty.
    co_return fail(reply ? utf8::lossy(reply->body) : std::string());
  }
  // A 2xx status whose body could not be read.
  if (!reply) co_return fail(reply.error().error.message);
  auto pair = read_token_pair(reply->body);
  if (!pair) co_return fail(pair.error());
  co_return std::move(*pair);
}

asio::awaitable<Result<AuthState>> start_login(SignInOptions options) {
  // Constructed first so that any earlier attempt ends at once; its destructor frees the slot on
  // every co_return.
  PendingRegistration registration;
  auto executor = co_await asio::this_coro::executor;

  auto pkce = generate_pkce_pair();
  if (!pkce) co_return failf("Failed to generate sign-in values: {}", pkce.error());
  // The state uses the same uniform alphabet, at 32 characters.
  auto state = generate_code_verifier(32);
  if (!state) co_return failf("Failed to generate sign-in values: {}", state.error());

  auto listener = CallbackListener::bind(executor);
  if (!listener) co_return failf("Failed to start callback server: {}", listener.error());
  // The port closes whichever way this call ends.
  struct CloseListener {
    CallbackListener& l;
    ~CloseListener() { l.close(); }
  } close_listener{*listener};
  // No structured binding: g++ 12 mishandles them in coroutine frames.
  auto channel = runtime::OneShot<CallbackPair>::make();
  runtime::OneShot<CallbackPair>::Receiver receiver = std::move(channel.second);
  // Detached; the empty handler drops any exception from the server coroutine.
  asio::co_spawn(executor, run_login_callback_server(*listener, std::move(channel.first)),
                 [](std::exception_ptr) {});

  // The same redirect_uri goes to the authorize page and to the code exchange.
  const std::string redirect_uri = redirect_address(listener->port());
  const std::string address =
      authorize_address(options.auth.base_url, redirect_uri, pkce->challenge, *state);
  auto opened = co_await options.open_browser(address);
  if (!opened) co_return failf("Failed to open browser: {}", opened.error());

  asio::steady_timer deadline(executor, options.wait_limit);
  // The || operator finishes with the first operation to complete, cancels the other two and
  // yields a variant whose index tells which one won.
  auto waited =
      co_await (receiver.receive() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                registration.replaced());
  // Any completion of the timer counts as a timeout; its error code is not examined.
  if (waited.index() == 1) co_return fail(kSignInTimedOut);
  if (waited.index() == 2) co_return fail(kSignInReplaced);
  auto& callback = std::get<0>(waited);
  if (!callback) co_return failf("Callback error: {}", callback.error());

  if (!state_matches(callback->state, *state))
    co_return fail("State mismatch \u2014 possible CSRF attack");

  auto pair = co_await exchange_code(options.auth.http, options.auth.base_url,
                                     std::move(callback->code), pkce->verifier, redirect_uri);
  if (!pair) co_return failf("Token exchange failed: {}", pair.error());

  {
    // The remembered refresh failure is reset under the gate, so that a failure recorded for the
    // old pair does not answer for the new one.
    auto held = co_await options.auth.gate->lock();
    held.remembered().reset();
    if (auto stored = store_tokens(options.auth.key_dir, *pair); !stored)
      co_return failf("Failed to store credentials: {}", stored.error());
  }

  // A claims failure is reported after the tokens are already stored.
  auto claims = decode_jwt_claims(pair->access_token);
  if (!claims) co_return failf("Failed to decode token: {}", claims.error());
  co_return AuthState::signed_in(claims->user_id, claims->org_id);
}

}  // namespace arv::auth
