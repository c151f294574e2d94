/*
 * Drives the whole browser sign-in through start_login against the fake service. A fake shell
 * records the authorize address instead of opening a browser. Test helpers then follow that
 * address through the authorize page to the local callback port. The checks cover the returned
 * AuthState, the single token exchange request, the stored tokens, the gate's remembered failure
 * and whether the callback port is still open. The fixture spawns each login as a future and polls
 * the shell for the addresses it was given.
 */
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/callback_server.h"
#include "auth/pkce.h"
#include "auth_fixture.h"
#include "commands/auth.h"
#include "fixtures/fake_shell.h"

namespace arv::auth {
namespace {

namespace asio = boost::asio;

class SignIn : public AuthFixture {
 protected:
  // Inline main makes the shell run its work directly, so an open is recorded without a separate
  // main loop.
  SignIn() { shell.set_inline_main(true); }

  test::FakeShell shell;

  // Every call builds fresh options from the fixture context, with the fake shell as the browser
  // opener.
  SignInOptions options() {
    SignInOptions o;
    o.auth = ctx();
    o.open_browser = commands::browser_opener(shell, rt);
    return o;
  }

  // Runs the login on the runtime's executor, so the test thread can act as the browser while it
  // waits.
  std::future<Result<AuthState>> begin(SignInOptions o) {
    return asio::co_spawn(rt.executor(), start_login(std::move(o)), asio::use_future);
  }
  std::future<Result<AuthState>> begin() { return begin(options()); }

  // The n-th address handed to the browser (1-based), once it has been.
  std::string opened(std::size_t n) {
    // Polls every millisecond for about twenty seconds until the shell has recorded at least n
    // addresses.
    for (int i = 0; i < 20000 && shell.opened().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto all = shell.opened();
    if (all.size() < n) {
      ADD_FAILURE() << "the browser was not opened";
      return {};
    }
    return all[n - 1];
  }

  bool has_remembered() { return run(remembered_now(&gate)); }
  // Takes the gate's lock so the remembered failure is read without racing a refresh in progress.
  static asio::awaitable<bool> remembered_now(AuthGate* gate) {
    auto held = co_await gate->lock();
    co_return held.remembered().has_value();
  }

  // Makes the gate remember a rate limit, through a refused refresh.
  void remember_a_rate_limit() {
    sign_in_with_ttl(10);
    fake.rate_limit("600");
    ASSERT_EQ(token().error(), AuthError::rate_limited(600));
    ASSERT_TRUE(has_remembered());
  }
};

int redirect_port(const std::string& address) {
  std::smatch m;
  // The trailing "&" anchors the match to the redirect_uri parameter, so the port digits cannot
  // run into the next parameter; -1 means no match.
  if (!std::regex_search(
          address, m, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A(\\d+)%2Fcallback&")))
    return -1;
  return std::stoi(m[1]);
}

bool port_open(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
  return !ec;
}

// The browser's first step: the authorize page's redirect target.
std::string redirect_target(const std::string& address) {
  return test::open_authorize_page(address).location;
}

TEST_F(SignIn, TheBrowserSignsInAndThePairIsStored) {
  // Remembers a failure first, so the test can show that a successful sign-in clears it.
  remember_a_rate_limit();
  auto old = load_tokens(ctx().key_dir).value();
  auto login = begin();
  const std::string address = opened(1);
  EXPECT_TRUE(address.starts_with(service.base_url() +
                                  "/api/desktop/auth/authorize?response_type=code&redirect_uri="
                                  "http%3A%2F%2F127.0.0.1%3A"))
      << address;
  EXPECT_NE(address.find("&code_challenge_method=S256&state="), std::string::npos);
  EXPECT_TRUE(address.ends_with("&scope=desktop%3Afulfillment%20desktop%3Aupload")) << address;
  const int port = redirect_port(address);
  ASSERT_GT(port, 0);

  auto visit = test::follow_in_browser(address);
  EXPECT_EQ(visit.authorize_status, 302);
  EXPECT_EQ(visit.callback_status, 200);
  EXPECT_EQ(visit.callback_body, callback_page());
  EXPECT_EQ(login.get(), Result<AuthState>(AuthState::signed_in("user-1", "org-1")));

  // The exchange: compact JSON, keys in order, the verifier behind the challenge, no extras.
  auto exchanges = fake.token_requests("authorization_code");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto body = nlohmann::ordered_json::parse(exchanges[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"code", "code_verifier", "grant_type", "redirect_uri"}));
  // Re-serialising the parsed body gives the same text, so the request was compact JSON with its
  // keys in this order.
  EXPECT_EQ(exchanges[0].body, body.dump());
  EXPECT_EQ(body["redirect_uri"], "http://127.0.0.1:" + std::to_string(port) + "/callback");
  EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(exchanges[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(exchanges[0].header("User-Agent"), std::nullopt);

  // Both tokens replaced; the earlier pair was not revoked; the remembered failure is gone.
  auto stored = load_tokens(ctx().key_dir).value();
  EXPECT_EQ(stored.access_token, fake.last_access_token());
  // A new refresh token was stored, not just a new access token.
  EXPECT_NE(stored.refresh_token, old.refresh_token);
  EXPECT_TRUE(fake.token_requests("revoke").empty());
  EXPECT_FALSE(has_remembered());
  // The callback port is closed once the login finishes.
  EXPECT_FALSE(port_open(port));
}

TEST_F(SignIn, ACallbackWithAnotherStateIsRefusedBeforeAnyExchange) {
  auto login = begin();
  // The redirect target is the callback address with the code and the state, before the browser
  // visits it.
  std::string target = redirect_target(opened(1));
  ASSERT_FALSE(target.empty());
  // One character of the state changed.
  const auto at = target.find("&state=") + 7;
  // Swapping between 'A' and 'B' always changes the character, whatever it was.
  target[at] = target[at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(test::visit_callback(target).callback_status, 200);
  // The browser still gets a 200 page, but the login fails before any code is exchanged and
  // nothing is stored.
  EXPECT_EQ(login.get(), Result<AuthState>(fail("State mismatch \u2014 possible CSRF attack")));
  EXPECT_TRUE(fake.token_requests("authorization_code").empty());
  EXPECT_FALSE(load_tokens(ctx().key_dir));
}

TEST_F(SignIn, ACallbackWithoutCodeAndStateEndsTheWait) {
  // Each query lacks a code or a state, so the listener ends without a pair; the empty query is
  // the bare callback path.
  for (std::string query : {"?code=abc", "?state=xyz", "?error=access_denied", ""}) {
    const auto earlier = shell.opened().size();
    auto login = begin();
    // Counting earlier opens lets each loop pass pick the address its own login produced.
    const int port = redirect_port(opened(earlier + 1));
    auto visit =
        test::visit_callback("http://127.0.0.1:" + std::to_string(port) + "/callback" + query);
    EXPECT_EQ(visit.callback_status, 200);
    EXPECT_EQ(visit.callback_body, callback_page());
    // The callback ends the login even without a pair, instead of leaving it waiting for the
    // timeout.
    EXPECT_EQ(login.get(), Result<AuthState>(fail("Callback error: channel closed"))) << query;
  }
  EXPECT_TRUE(service.requests_to(test::kTokenPath).empty());
}

TEST_F(SignIn, AFailedExchangeStoresNothing) {
  remember_a_rate_limit();
  auto before = load_tokens(ctx().key_dir).value();
  struct Case {
    int status;
    std::string body;
    std::string answer;
  };
  // An error reply keeps the service's body after the prefix, an empty 500 leaves nothing after
  // it, and a 200 missing refresh_token fails while parsing.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", R"(Token exchange failed: {"error":"invalid_grant"})"},
      {500, "", "Token exchange failed: "},
      {200, R"({"access_token":"a","token_type":"Bearer","expires_in":900})",
       "Token exchange failed: missing field `refresh_token`"},
  };
  for (const auto& c : cases) {
    service.clear_faults();
    fake.fail_with(c.status, c.body);
    const auto earlier = shell.opened().size();
    auto login = begin();
    test::follow_in_browser(opened(earlier + 1));
    EXPECT_EQ(login.get(), Result<AuthState>(fail(c.answer)));
    // The refresh token stored before the sign-in survives every failed exchange.
    EXPECT_EQ(load_tokens(ctx().key_dir).value().refresh_token, before.refresh_token);
    EXPECT_TRUE(has_remembered());  // untouched by a failed sign-in
  }
}

TEST_F(SignIn, ATokenWhoseClaimsCannotBeReadIsStoredButFailsTheCall) {
  // Replaces the token route, so the exchange succeeds with an access token whose claims cannot be
  // read.
  service.route("POST", std::string(test::kTokenPath), [](const test::FakeRequest&) {
    return test::FakeReply::json(
        R"({"access_token":"not-a-jwt","refresh_token":"r-1","token_type":"Bearer","expires_in":900})");
  });
  auto login = begin();
  test::follow_in_browser(opened(1));
  EXPECT_EQ(login.get(), Result<AuthState>(fail("Failed to decode token: Invalid JWT format")));
  // The pair was stored before the claims were read, so it stays even though the call failed.
  EXPECT_EQ(load_tokens(ctx().key_dir).value().access_token, "not-a-jwt");
}

TEST_F(SignIn, ABrowserThatCannotBeOpenedEndsTheCall) {
  // The opener's error text is added after the "Failed to open browser: " prefix.
  shell.set_open_failure("no default browser");
  EXPECT_EQ(begin().get(), Result<AuthState>(fail("Failed to open browser: no default browser")));
  // A handler that started but found nothing to open the address with.
  shell.set_open_failure(std::nullopt);
  // The open itself succeeds, but the handler's failing exit is still reported with the same
  // prefix.
  shell.set_handler_exit_failure("xdg-open exited with status 3");
  EXPECT_EQ(begin().get(),
            Result<AuthState>(fail("Failed to open browser: xdg-open exited with status 3")));
}

TEST_F(SignIn, AnAbandonedSignInTimesOutAndClosesItsPort) {
  auto o = options();
  // A 50 ms wait limit lets the login time out without any visit to the callback.
  o.wait_limit = std::chrono::milliseconds(50);
  auto login = begin(std::move(o));
  const int port = redirect_port(opened(1));
  EXPECT_EQ(login.get(), Result<AuthState>(fail(std::string(kSignInTimedOut))));
  EXPECT_FALSE(port_open(port));
}

TEST_F(SignIn, ANewSignInEndsThePendingOne) {
  auto first = begin();
  const int first_port = redirect_port(opened(1));
  auto second = begin();
  const std::string address = opened(2);
  // Starting a second login ends the first with kSignInReplaced and frees its port; the second can
  // still finish.
  EXPECT_EQ(first.get(), Result<AuthState>(fail(std::string(kSignInReplaced))));
  EXPECT_FALSE(port_open(first_port));

  test::follow_in_browser(address);
  EXPECT_EQ(second.get(), Result<AuthState>(AuthState::signed_in("user-1", "org-1")));
}

}  // namespace
}  // namespace arv::auth
