/*
 * Tests the AuthState JSON shape, get_auth_state and logout against the fake service and the token
 * database. get_auth_state answers from the stored access token's claims when they can be read.
 * Otherwise it goes through the refresh gate, and how the refresh ends decides between signed in,
 * expired and signed out. Logout revokes the stored pair when one exists and clears the rows,
 * whatever the revocation meets. It fails only when the database refuses the delete.
 */
#include <nlohmann/json.hpp>

#include "auth_fixture.h"
#include "db/database.h"
#include "fixtures/log_capture.h"

namespace arv::auth {
namespace {

using AuthStateTest = AuthFixture;
using Logout = AuthFixture;

// Every state has all five keys in one fixed order; user and org ids appear only when signed in,
// and orgName is null in every case here.
TEST(AuthStateJson, FiveKeysInOrderWithNullsForAbsentTexts) {
  EXPECT_EQ(
      auth_state_to_json(AuthState::signed_in("u-1", "o-1")).dump(),
      R"({"isAuthenticated":true,"userId":"u-1","orgId":"o-1","orgName":null,"sessionExpired":false})");
  EXPECT_EQ(
      auth_state_to_json(AuthState::signed_out()).dump(),
      R"({"isAuthenticated":false,"userId":null,"orgId":null,"orgName":null,"sessionExpired":false})");
  EXPECT_EQ(
      auth_state_to_json(AuthState::expired()).dump(),
      R"({"isAuthenticated":false,"userId":null,"orgId":null,"orgName":null,"sessionExpired":true})");
}

TEST_F(AuthStateTest, ReadableClaimsAnswerWithoutRequestEvenWhenExpired) {
  EXPECT_EQ(run(get_auth_state(ctx())), AuthState::signed_out());

  // The pair's expiry is a day before the fixture clock, so its access token is expired but still
  // readable.
  auto pair = fake.issue_pair(clock - 86400);  // expired a day ago
  ASSERT_TRUE(store_tokens(ctx().key_dir, {pair.access_token, pair.refresh_token, "Bearer", 900}));
  // Readable claims are enough: the expiry is not checked and no request is made, as the next line
  // confirms.
  EXPECT_EQ(run(get_auth_state(ctx())), AuthState::signed_in("user-1", "org-1"));
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(AuthStateTest, AnUnreadableAccessTokenGoesThroughTheGate) {
  // The refresh succeeds: signed in with the new token's claims.
  auto live = fake.issue_pair(clock + 900);
  // "garbage" cannot be decoded, so the state has to come from a refresh with the live refresh
  // token.
  ASSERT_TRUE(store_tokens(ctx().key_dir, {"garbage", live.refresh_token, "Bearer", 900}));
  EXPECT_EQ(run(get_auth_state(ctx())), AuthState::signed_in("user-1", "org-1"));
  EXPECT_EQ(fake.token_requests("refresh_token").size(), 1u);

  // The service reports the refresh token dead: expired, and the tokens are gone.
  ASSERT_TRUE(store_tokens(ctx().key_dir, {"garbage", "unknown-refresh", "Bearer", 900}));
  // "unknown-refresh" is rejected by the service, so the state becomes expired and the tokens are
  // deleted.
  EXPECT_EQ(run(get_auth_state(ctx())), AuthState::expired());
  EXPECT_FALSE(load_tokens(ctx().key_dir));

  // The service cannot be reached: signed out, one warning, the tokens kept.
  ASSERT_TRUE(store_tokens(ctx().key_dir, {"garbage", live.refresh_token, "Bearer", 900}));
  auto unreachable = ctx();
  unreachable.base_url = closed_port_url();
  test::LogCapture logs;
  EXPECT_EQ(run(get_auth_state(unreachable)), AuthState::signed_out());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  // The log target uses "::" module paths, not this program's namespace.
  EXPECT_EQ(records[0].target, "arvelune_desktop::commands::auth");
  EXPECT_TRUE(
      records[0].message.starts_with("[auth] startup refresh failed: Transient(\"network: "))
      << records[0].message;
  EXPECT_TRUE(load_tokens(ctx().key_dir));
}

TEST_F(Logout, RevokesTheStoredPairThenDeletesIt) {
  auto pair = sign_in_with_ttl(900);
  EXPECT_TRUE(run(logout(ctx())));
  auto revokes = fake.token_requests("revoke");
  ASSERT_EQ(revokes.size(), 1u);
  // The revocation body holds just grant_type and the refresh token, as compact JSON in that
  // order.
  EXPECT_EQ(revokes[0].body,
            R"({"grant_type":"revoke","refresh_token":")" + pair.refresh_token + "\"}");
  // The access token goes as a bearer header for revocation, unlike the refresh request, which
  // sends no Authorization.
  EXPECT_EQ(revokes[0].header("Authorization"), "Bearer " + pair.access_token);
  EXPECT_EQ(revokes[0].header("User-Agent"), std::nullopt);
  EXPECT_TRUE(fake.is_dead(pair.refresh_token));
  // The error text comes from reading the empty access_token row.
  EXPECT_EQ(load_tokens(ctx().key_dir).error(), "access_token: Query returned no rows");
  EXPECT_EQ(run(get_auth_state(ctx())), AuthState::signed_out());

  // Nothing stored: no request, still fine.
  EXPECT_TRUE(run(logout(ctx())));
  EXPECT_EQ(fake.token_requests("revoke").size(), 1u);
}

TEST_F(Logout, ClearsTheRowsWhateverTheRevocationMeets) {
  struct Case {
    const char* what;
    std::function<void(AuthContext&)> arrange;
  };
  // Server errors, an unreachable address and a client time-out all still leave logout successful
  // and the rows gone.
  const Case cases[] = {
      {"status 500", [this](AuthContext&) { fake.fail_with(500, "boom"); }},
      {"status 401", [this](AuthContext&) { fake.fail_with(401); }},
      {"unreachable", [](AuthContext& c) { c.base_url = closed_port_url(); }},
      {"slower than the client's time-out",
       [this](AuthContext& c) {
         // One reply is delayed by 2000 ms against a 100 ms client time-out, so the revocation
         // times out.
         fake.slow_down(std::chrono::milliseconds(2000), 1);
         c.http.timeout = std::chrono::milliseconds(100);
       }},
  };
  for (const auto& c : cases) {
    service.clear_faults();
    sign_in_with_ttl(900);
    auto context = ctx();
    c.arrange(context);
    EXPECT_TRUE(run(logout(context))) << c.what;
    EXPECT_FALSE(load_tokens(ctx().key_dir)) << c.what;
  }
}

TEST_F(Logout, ClearsARememberedFailureAndStillRevokes) {
  sign_in_with_ttl(10);
  // The refresh of the 10-second token is rate-limited for 600 seconds, and the gate remembers it.
  fake.rate_limit("600");
  EXPECT_EQ(token().error(), AuthError::rate_limited(600));
  EXPECT_TRUE(run(logout(ctx())));
  EXPECT_EQ(fake.token_requests("revoke").size(), 1u);

  // Signed in again: the gate refreshes at once instead of answering the old rate limit.
  sign_in_with_ttl(10);
  EXPECT_TRUE(token());
  // Two refresh requests: the earlier rate-limited one and a new one, which shows logout cleared
  // the remembered limit.
  EXPECT_EQ(fake.token_requests("refresh_token").size(), 2u);
}

TEST_F(Logout, FailsOnlyWhenTheRowsCannotBeDeleted) {
  sign_in_with_ttl(900);
  // The trigger aborts every delete on tokens, which is the one failure logout reports.
  auto conn = database.raw();
  ASSERT_TRUE(
      conn.exec("CREATE TRIGGER keep BEFORE DELETE ON tokens "
                "BEGIN SELECT RAISE(ABORT, 'locked rows'); END"));
  EXPECT_EQ(run(logout(ctx())), Status(fail("Failed to clear credentials: locked rows")));
}

}  // namespace
}  // namespace arv::auth
