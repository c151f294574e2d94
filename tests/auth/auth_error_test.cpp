/*
 * Checks that every AuthError kind maps to its own code string and debug text, that only a
 * transient error logs a warning while being rendered, and how transient messages are escaped
 * inside their quotes.
 */
#include "auth/auth_error.h"

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"

namespace arv::auth {
namespace {

TEST(AuthErrorCode, EachKindGivesItsCodeAndOnlyTransientIsLogged) {
  struct Case {
    AuthError error;
    std::string code;
    std::string debug;
  };
  const Case cases[] = {
      {AuthError::not_authenticated(), "AUTH_NOT_AUTHENTICATED", "NotAuthenticated"},
      {AuthError::session_expired(), "AUTH_SESSION_EXPIRED", "SessionExpired"},
      {AuthError::rate_limited(3600), "AUTH_RATE_LIMITED:3600",
       "RateLimited { retry_after_secs: 3600 }"},
      {AuthError::rate_limited(1), "AUTH_RATE_LIMITED:1", "RateLimited { retry_after_secs: 1 }"},
      {AuthError::transient("HTTP 503"), "AUTH_REFRESH_FAILED", "Transient(\"HTTP 503\")"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's log records from counting toward the next.
    test::LogCapture capture;
    EXPECT_EQ(debug_text(c.error), c.debug);
    EXPECT_EQ(auth_error_code(c.error), c.code);
    // Records are read after both calls, so the one warning for a transient error may come from
    // either call.
    auto records = capture.records();
    if (c.error.kind == AuthError::Kind::Transient) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].target, "arvelune_desktop::auth::session");
      EXPECT_EQ(records[0].message, "[auth] token refresh failed: HTTP 503");
    } else {
      EXPECT_TRUE(records.empty()) << c.code;
    }
  }
}

TEST(AuthErrorDebug, TransientMessagesAreQuotedWithEscapes) {
  EXPECT_EQ(debug_text(AuthError::transient("say \"hi\"\\\n\tend")),
            "Transient(\"say \\\"hi\\\"\\\\\\n\\tend\")");
  EXPECT_EQ(debug_text(AuthError::transient(std::string("a\x01", 2))), "Transient(\"a\\u{1}\")");
  // An empty message still keeps its quotes.
  EXPECT_EQ(debug_text(AuthError::transient("")), "Transient(\"\")");
}

}  // namespace
}  // namespace arv::auth
