/*
 * Tests decode_jwt_claims. It splits a token into dot-separated parts, base64url-decodes only the
 * middle one and reads userId, orgId and exp from that JSON. The checks cover fallbacks for absent
 * or mistyped claims. They also fix the order failures are reported in: part count, then
 * base64url, then JSON.
 */
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/token.h"
#include "support/encoding.h"

namespace arv {
namespace {

using auth::JwtClaims;

// The header and signature are fixed text and the header is never decoded, so the tests vary only
// the payload.
std::string token_with_payload(std::string_view payload_json) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(payload_json) + ".c2lnbmF0dXJl";
}

TEST(JwtClaims, ReadsClaimsAndFallsBackForMissingOrMistypedOnes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* payload;
    JwtClaims expected;
  };
  // A mistyped claim becomes an empty string or 0 instead of failing. exp must be a JSON integer
  // within int64, so 1.0, 1e3, true and 9223372036854775808 all give 0. A payload that is not an
  // object yields all defaults, and white space after the object is accepted.
  const Case cases[] = {
      {R"({"userId":"u1","orgId":"o1","exp":1700000000,"scope":"x"})", {"u1", "o1", 1700000000}},
      {"{}", {"", "", 0}},
      {R"({"userId":42,"orgId":"o1","exp":5})", {"", "o1", 5}},
      {R"({"userId":"u1","orgId":null,"exp":"1700000000"})", {"u1", "", 0}},
      {R"({"exp":1.5})", {"", "", 0}},
      {R"({"exp":1.0})", {"", "", 0}},
      {R"({"exp":1e3})", {"", "", 0}},
      {R"({"exp":-5})", {"", "", -5}},
      {R"({"exp":true})", {"", "", 0}},
      {R"({"exp":9223372036854775807})", {"", "", kMax}},
      {R"({"exp":-9223372036854775808})", {"", "", kMin}},
      {R"({"exp":9223372036854775808})", {"", "", 0}},
      {R"([{"userId":"u1"}])", {"", "", 0}},
      {"17", {"", "", 0}},
      {R"("text")", {"", "", 0}},
      {"{\"userId\":\"u1\"} \n", {"u1", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto claims = auth::decode_jwt_claims(token_with_payload(c.payload));
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(*claims, c.expected);
  }
}

TEST(JwtClaims, OnlyThePayloadIsRead) {
  auto claims =
      auth::decode_jwt_claims("not base64!." + base64url_encode(R"({"orgId":"o"})") + ".");
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->org_id, "o");
}

TEST(JwtClaims, FailsOnPartCountThenBase64ThenJson) {
  const std::string payload = base64url_encode(R"({"userId":"u"})");
  // Empty, one, two and four parts, including a trailing empty fourth part, all fail with the same
  // text before any decoding.
  for (const std::string& token : {std::string(), std::string("abc"), "a." + payload,
                                   "a." + payload + ".c.d", "a." + payload + ".."}) {
    SCOPED_TRACE(token);
    auto claims = auth::decode_jwt_claims(token);
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error(), "Invalid JWT format");
  }

  // Not unpadded base64url: the decoder's failure, not the part-count text.
  const std::string bad_base64[] = {
      "e30=",                     // {} padded
      "eyJvcmdJZCI6In5+fiJ9",     // '-' written as '+'
      "eyJ1c2VySWQiOiJhYj4/In0",  // '_' written as '/'
      "e30 ",                     // white space
      "e",                        // one lone character
      "e31",                      // leftover bits not zero
  };
  for (const std::string& part : bad_base64) {
    SCOPED_TRACE(part);
    auto claims = auth::decode_jwt_claims("h." + part + ".s");
    ASSERT_FALSE(claims);
    // The decoder's own message is passed on; the test only requires it to be non-empty and differ
    // from the format text.
    EXPECT_NE(claims.error(), "Invalid JWT format");
    EXPECT_FALSE(claims.error().empty());
  }
  // The same payloads in the right alphabet decode.
  EXPECT_EQ(auth::decode_jwt_claims("h.eyJvcmdJZCI6In5-fiJ9.s")->org_id, "~~~");
  EXPECT_EQ(auth::decode_jwt_claims("h.eyJ1c2VySWQiOiJhYj4_In0.s")->user_id, "ab>?");

  // Valid base64url that is not one JSON value: the reader's failure.
  // Claims stay strict, unlike service replies: a key given twice anywhere fails the token.
  for (const char* payload : {"", "not json", "{} {}", "{\"a\":1", R"({"orgId":"o","orgId":"p"})",
                              R"({"userId":"u","iat":1,"iat":2})", R"({"x":{"k":1,"k":1}})"}) {
    SCOPED_TRACE(payload);
    auto claims = auth::decode_jwt_claims(token_with_payload(payload));
    ASSERT_FALSE(claims);
    EXPECT_NE(claims.error(), "Invalid JWT format");
  }
}

}  // namespace
}  // namespace arv
