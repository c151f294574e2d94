// The sign-in the upload commands require: each failure of the token gate and of the claims
// becomes the page's code; a readable token answers its organisation as decoded.
#include "upload/upload_auth.h"

#include <gtest/gtest.h>

#include "fixtures/fake_auth.h"
#include "fixtures/run_coroutine.h"

namespace arv::upload {
namespace {

using TokenResult = Result<std::string, auth::AuthError>;

UploadTokenSource source_of(TokenResult answer) {
  return [answer]() -> boost::asio::awaitable<TokenResult> { co_return answer; };
}

TEST(RequireUploadAuth, AnswersTheOrganisationOrThePagesCode) {
  const auto token = [](std::string_view org) {
    return test::FakeAuth::make_access_token("user-1", org, 4'000'000'000);
  };
  struct Case {
    TokenResult token;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {token("org-1"), std::string("org-1")},
      {token(""), std::string("")},  // not checked here: the callers compare with the session
      {token("Org 1/é"), std::string("Org 1/é")},
      {std::unexpected(auth::AuthError::not_authenticated()), fail("AUTH_NOT_AUTHENTICATED")},
      {std::unexpected(auth::AuthError::session_expired()), fail("AUTH_SESSION_EXPIRED")},
      {std::unexpected(auth::AuthError::rate_limited(42)), fail("AUTH_RATE_LIMITED:42")},
      {std::unexpected(auth::AuthError::transient("HTTP 502")), fail("AUTH_REFRESH_FAILED")},
      {std::string("only.two"), fail("AUTH_NOT_AUTHENTICATED:Invalid JWT format")},
      {std::string("a.b.c.d"), fail("AUTH_NOT_AUTHENTICATED:Invalid JWT format")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token ? *c.token : auth::debug_text(c.token.error()));
    EXPECT_EQ(test::run_coro(require_upload_auth(source_of(c.token))), c.expected);
  }

  // A payload that is not base64url, or not JSON, is named after the prefix.
  for (const char* bad : {"x.%%%.y", "x.bm90IGpzb24.y"}) {
    auto answer = test::run_coro(require_upload_auth(source_of(std::string(bad))));
    ASSERT_FALSE(answer) << bad;
    EXPECT_TRUE(answer.error().starts_with("AUTH_NOT_AUTHENTICATED:")) << answer.error();
    EXPECT_GT(answer.error().size(), std::string_view("AUTH_NOT_AUTHENTICATED:").size());
  }
}

}  // namespace
}  // namespace arv::upload
