/*
 * Tests exchange_code against the fake service. A code is obtained by visiting the authorize page
 * with a challenge and pulling the code from its redirect. The exchange is then tried with a wrong
 * verifier, a wrong redirect and the right pair, and finally against a closed port.
 */
#include <regex>

#include "auth/pkce.h"
#include "auth_fixture.h"

namespace arv::auth {
namespace {

using Exchange = AuthFixture;

// A code the fake service issued for `challenge`, as the authorize page's redirect carries it.
std::string issue_code(test::FakeService& service, const std::string& challenge,
                       const std::string& redirect) {
  // The state is fixed because only the code from the redirect matters here.
  auto visit = test::open_authorize_page(
      authorize_address(service.base_url(), redirect, challenge, "state-1"));
  std::smatch m;
  std::regex_search(visit.location, m, std::regex("[?&]code=([^&]+)"));
  // Gives an empty string when the redirect has no code parameter; the caller asserts against
  // that.
  return m.size() > 1 ? std::string(m[1]) : std::string();
}

TEST_F(Exchange, TheCodeIsBoundToItsVerifierAndRedirectAndUsableOnce) {
  const std::string verifier = generate_code_verifier(43).value();
  const std::string redirect = redirect_address(40001);
  auto exchange = [&](std::string code, std::string v, std::string r) {
    return run(
        exchange_code(ctx().http, service.base_url(), std::move(code), std::move(v), std::move(r)));
  };

  std::string code = issue_code(service, code_challenge(verifier), redirect);
  ASSERT_FALSE(code.empty());
  // A fresh verifier whose challenge does not match the one the code was issued for.
  auto wrong = exchange(code, generate_code_verifier(43).value(), redirect);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), R"({"error":"invalid_grant"})");
  // Used up by the failed attempt.
  EXPECT_FALSE(exchange(code, verifier, redirect));

  code = issue_code(service, code_challenge(verifier), redirect);
  // A different port makes the redirect differ from the one the code was bound to, so the exchange
  // is refused.
  EXPECT_FALSE(exchange(code, verifier, redirect_address(40002)));

  code = issue_code(service, code_challenge(verifier), redirect);
  auto pair = exchange(code, verifier, redirect);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->access_token, fake.last_access_token());
  EXPECT_EQ(pair->token_type, "Bearer");
  EXPECT_EQ(pair->expires_in, 900);

  // No reply at all: the client's text.
  auto unreachable = run(exchange_code(ctx().http, closed_port_url(), "c", verifier, redirect));
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().empty());
}

}  // namespace
}  // namespace arv::auth
