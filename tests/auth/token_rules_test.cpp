/*
 * Tests two helpers of the session code with fixed inputs only. classify_token_error turns a token
 * endpoint's status, optional Retry-After header and body into a TokenEndpointError.
 * token_is_fresh reads a JWT's exp claim against a clock value passed in.
 */
#include <gtest/gtest.h>

#include "auth/session.h"
#include "support/encoding.h"

namespace arv::auth {
namespace {

using Kind = TokenEndpointError::Kind;

// Builds an unsigned token whose signature part is empty, so only the payload differs from case to
// case.
std::string jwt_with_payload(std::string_view payload) {
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(payload) + ".";
}

TEST(ClassifyTokenError, InvalidGrantRateLimitsAndOtherStatuses) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> retry_after;
    std::string body;
    TokenEndpointError expected;
  };
  // Only 400 with error invalid_grant is InvalidGrant. Other statuses give Other with "HTTP
  // <status>", plus the body's error in parentheses when it is a string. A 429 wins over any error
  // in the body. A header that cannot be read, such as a date or an overflowing number, falls back
  // to the body's integer retry_after.
  const Case cases[] = {
      {400, std::nullopt, R"({"error":"invalid_grant"})", {Kind::InvalidGrant, 0, ""}},
      {401,
       std::nullopt,
       R"({"error":"invalid_grant"})",
       {Kind::Other, 0, "HTTP 401 (invalid_grant)"}},
      {400,
       std::nullopt,
       R"({"error":"invalid_request"})",
       {Kind::Other, 0, "HTTP 400 (invalid_request)"}},
      {400, std::nullopt, "not json", {Kind::Other, 0, "HTTP 400"}},
      {500, std::nullopt, "", {Kind::Other, 0, "HTTP 500"}},
      {503, std::nullopt, R"({"error":42})", {Kind::Other, 0, "HTTP 503"}},
      // 429: header first, else the body's retry_after; 0 or none gives 60; at most 3600.
      {429, "30", "", {Kind::RateLimited, 30, ""}},
      {429, " +12 ", R"({"retry_after":45})", {Kind::RateLimited, 12, ""}},
      {429, "0", R"({"retry_after":45})", {Kind::RateLimited, 60, ""}},
      {429, "7200", "", {Kind::RateLimited, 3600, ""}},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", R"({"retry_after":45})", {Kind::RateLimited, 45, ""}},
      {429,
       std::nullopt,
       R"({"retry_after":45,"error":"invalid_grant"})",
       {Kind::RateLimited, 45, ""}},
      {429, std::nullopt, R"({"retry_after":4.5})", {Kind::RateLimited, 60, ""}},
      {429, std::nullopt, R"({"retry_after":-3})", {Kind::RateLimited, 60, ""}},
      {429, std::nullopt, R"({"retry_after":"45"})", {Kind::RateLimited, 60, ""}},
      {429, "+", "", {Kind::RateLimited, 60, ""}},
      {429, "99999999999999999999999", R"({"retry_after":20})", {Kind::RateLimited, 20, ""}},
      {429, std::nullopt, "", {Kind::RateLimited, 60, ""}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.retry_after) header = *c.retry_after;
    EXPECT_EQ(classify_token_error(c.status, header, c.body), c.expected)
        << c.status << " " << c.retry_after.value_or("-") << " " << c.body;
  }
}

TEST(TokenIsFresh, MoreThan120SecondsLeftAndReadableClaims) {
  const std::int64_t now = 1'700'000'000;
  auto with_exp = [](std::string exp) { return jwt_with_payload(R"({"exp":)" + exp + "}"); };
  EXPECT_TRUE(token_is_fresh(with_exp(std::to_string(now + 121)), now));
  // The margin is strict: exactly 120 seconds left already counts as stale.
  EXPECT_FALSE(token_is_fresh(with_exp(std::to_string(now + 120)), now));
  EXPECT_FALSE(token_is_fresh(with_exp(std::to_string(now - 86400)), now));
  EXPECT_FALSE(token_is_fresh(with_exp("0"), now));
  EXPECT_FALSE(token_is_fresh(jwt_with_payload("{}"), now));
  EXPECT_FALSE(token_is_fresh("not-a-jwt", now));
  // Extremes do not wrap around.
  EXPECT_FALSE(token_is_fresh(with_exp("-9223372036854775808"), now));
  // A negative clock with the largest exp must still compare as fresh rather than overflow.
  EXPECT_TRUE(token_is_fresh(with_exp("9223372036854775807"), -now));
}

}  // namespace
}  // namespace arv::auth
