#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/token.h"
#include "auth_fixture.h"
#include "db/database.h"
#include "fixtures/log_capture.h"

namespace arv::auth {
namespace {

using Kind = AuthError::Kind;

using TokenGate = AuthFixture;
using TokenResult = Result<std::string, AuthError>;

TokenResult failure(AuthError error) {
  return std::unexpected(std::move(error));
}

// A well-formed access token that expired long ago.
std::string expired_access_token() {
  return test::FakeAuth::make_access_token("user-1", "org-1", 1);
}

TEST_F(TokenGate, AFreshTokenIsAnsweredWithoutRequestOrLock) {
  auto pair = sign_in_with_ttl(121);
  // The gate is held elsewhere (a refresh in progress): a fresh token does not wait for it.
  auto held = hold_gate();
  EXPECT_EQ(token(), pair.access_token);
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(TokenGate, NothingStoredIsNotAuthenticatedWithoutRequest) {
  EXPECT_EQ(token(), failure(AuthError::not_authenticated()));
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(TokenGate, AStaleTokenIsRefreshedAndTheNewPairStored) {
  auto old = sign_in_with_ttl(120);  // exactly 120 s left: stale
  auto fresh = token();
  ASSERT_TRUE(fresh) << debug_text(fresh.error());
  EXPECT_EQ(*fresh, fake.last_access_token());
  EXPECT_NE(*fresh, old.access_token);
  EXPECT_TRUE(fake.is_dead(old.refresh_token));
  auto stored = load_tokens(ctx().key_dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, *fresh);
  EXPECT_NE(stored->refresh_token, old.refresh_token);

  // The request: compact JSON, two members in order, no Authorization, no User-Agent.
  auto requests = fake.token_requests("refresh_token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"grant_type":"refresh_token","refresh_token":")" + old.refresh_token + "\"}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);

  // An undecodable stored access token counts as stale too.
  ASSERT_TRUE(store_tokens(ctx().key_dir, {"garbage", stored->refresh_token, "Bearer", 900}));
  EXPECT_EQ(token(), fake.last_access_token());
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(TokenGate, EveryRefreshHasAConnectionOfItsOwnAndIsNeverResent) {
  sign_in_with_ttl(10);
  ASSERT_TRUE(token());
  clock += 900;  // the refreshed token is stale in turn
  ASSERT_TRUE(token());
  auto requests = fake.token_requests("refresh_token");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);

  // The connection dies before any answer: a resent request would spend the rotating refresh
  // token a second time, so the refresh fails after one request.
  service.add_fault("POST", test::regex_escape(test::kTokenPath),
                    {.reset_at_once = true, .times = 1});
  clock += 900;
  EXPECT_FALSE(token());
  EXPECT_EQ(refreshes(), 3u);
}

TEST_F(TokenGate, FiftyConcurrentCallersWithAStaleTokenCauseOneRefresh) {
  sign_in_with_ttl(60);
  fake.slow_down(std::chrono::milliseconds(200));  // the refresh is still running when all ask
  std::vector<std::future<Result<std::string, AuthError>>> callers;
  for (int i = 0; i < 50; ++i)
    callers.push_back(boost::asio::co_spawn(rt.executor(), ensure_valid_access_token(ctx()),
                                            boost::asio::use_future));
  std::vector<Result<std::string, AuthError>> answers;
  for (auto& f : callers) answers.push_back(f.get());
  EXPECT_EQ(refreshes(), 1u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << debug_text(a.error());
    EXPECT_EQ(*a, fake.last_access_token());
  }
}

TEST_F(TokenGate, ARateLimitIsRememberedForItsSecondsAndAnsweredWithoutRequest) {
  sign_in_with_ttl(10);
  fake.rate_limit("30");
  EXPECT_EQ(token(), failure(AuthError::rate_limited(30)));
  EXPECT_EQ(auth_error_code(token().error()), "AUTH_RATE_LIMITED:30");
  EXPECT_EQ(refreshes(), 1u);

  clock += 10;
  EXPECT_EQ(token(), failure(AuthError::rate_limited(20)));
  clock += 19;
  EXPECT_EQ(token(), failure(AuthError::rate_limited(1)));
  EXPECT_EQ(refreshes(), 1u);

  clock += 1;  // the wait is over: a new request, which succeeds
  auto fresh = token();
  ASSERT_TRUE(fresh) << debug_text(fresh.error());
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(TokenGate, RateLimitSecondsComeFromHeaderOrBody) {
  struct Case {
    std::optional<std::string> retry_after;
    std::string body;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {"0", R"({"retry_after":45})", 60},
      {"7200", "", 3600},
      {"Wed, 21 Oct 2015 07:28:00 GMT", R"({"retry_after":45})", 45},
      {std::nullopt, "", 60},
  };
  for (const auto& c : cases) {
    sign_in_with_ttl(10);
    forget_failure();  // nothing remembered from the previous case
    service.clear_faults();
    fake.rate_limit(c.retry_after, c.body);
    EXPECT_EQ(token(), failure(AuthError::rate_limited(c.secs)))
        << c.retry_after.value_or("-") << " " << c.body;
  }
}

TEST_F(TokenGate, OtherFailuresAreRememberedForFiveSeconds) {
  auto pair = sign_in_with_ttl(10);
  fake.fail_with(500);
  const auto http500 = failure(AuthError::transient("HTTP 500"));
  EXPECT_EQ(token(), http500);
  clock += 4;
  EXPECT_EQ(token(), http500);
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(load_tokens(ctx().key_dir)->refresh_token, pair.refresh_token);  // tokens stay

  clock += 1;
  EXPECT_TRUE(token());
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(TokenGate, RepliesThatAreNotUsableAreTransientAndKeepTheTokens) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {401, R"({"error":"invalid_grant"})", "HTTP 401 (invalid_grant)"},
      {400, R"({"error":"invalid_request"})", "HTTP 400 (invalid_request)"},
      {200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer"})",
       "response: missing field `expires_in`"},
  };
  for (const auto& c : cases) {
    auto pair = sign_in_with_ttl(10);
    clock += 10;  // past any remembered failure
    service.clear_faults();
    fake.fail_with(c.status, c.body);
    EXPECT_EQ(token(), failure(AuthError::transient(c.message)));
    EXPECT_EQ(load_tokens(ctx().key_dir)->refresh_token, pair.refresh_token);
  }

  // No reply at all.
  sign_in_with_ttl(10);
  clock += 10;
  auto unreachable = ctx();
  unreachable.base_url = closed_port_url();
  auto r = run(ensure_valid_access_token(unreachable));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Transient);
  EXPECT_TRUE(r.error().message.starts_with("network: ")) << r.error().message;
}

TEST_F(TokenGate, ADeadRefreshTokenDeletesTheTokensAndExpiresTheSession) {
  // The service no longer knows the refresh token: 400 invalid_grant.
  ASSERT_TRUE(
      store_tokens(ctx().key_dir, {expired_access_token(), "unknown-refresh", "Bearer", 900}));
  auto r = token();
  EXPECT_EQ(r, failure(AuthError::session_expired()));
  EXPECT_EQ(auth_error_code(r.error()), "AUTH_SESSION_EXPIRED");
  EXPECT_EQ(load_tokens(ctx().key_dir).error(), "access_token: Query returned no rows");
  EXPECT_EQ(token(), failure(AuthError::not_authenticated()));
  EXPECT_EQ(refreshes(), 1u);

  // A blank refresh token: the same, without a request.
  ASSERT_TRUE(store_tokens(ctx().key_dir, {expired_access_token(), " \t ", "Bearer", 900}));
  EXPECT_EQ(token(), failure(AuthError::session_expired()));
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_FALSE(load_tokens(ctx().key_dir));
}

TEST_F(TokenGate, ARefreshedPairThatCannotBeStoredDeletesTheTokens) {
  sign_in_with_ttl(10);
  auto conn = database.raw();
  ASSERT_TRUE(
      conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON tokens "
                "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  EXPECT_EQ(token(), failure(AuthError::transient("storing refreshed tokens: disk says no")));
  EXPECT_FALSE(load_tokens(ctx().key_dir));
  // Not remembered: the next call finds no tokens.
  EXPECT_EQ(token(), failure(AuthError::not_authenticated()));
}

}  // namespace
}  // namespace arv::auth
