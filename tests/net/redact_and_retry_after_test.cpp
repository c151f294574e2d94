// Addresses shown without their credentials, and the delta-seconds of Retry-After.
#include <gtest/gtest.h>

#include "net/redact.h"
#include "net/retry_after.h"

namespace arv::net {
namespace {

// redact_query cuts from the first '?' or '#', so a fragment goes too and a string starting with
// '?' becomes empty; redact_query_in strips the address's query, fragment excluded, from a message
// both inside the full address and standing alone.
TEST(RedactQuery, DropsTheQueryWhereverTheAddressIsShown) {
  EXPECT_EQ(redact_query("https://s.example/o/a.jpg?X-Signature=abc&X-Expires=60"),
            "https://s.example/o/a.jpg");
  EXPECT_EQ(redact_query("https://s.example/o/a.jpg#frag?x"), "https://s.example/o/a.jpg");
  EXPECT_EQ(redact_query("https://s.example/o/a.jpg"), "https://s.example/o/a.jpg");
  EXPECT_EQ(redact_query("?only"), "");

  const std::string address = "https://s.example/o/a.jpg?sig=abc&exp=1#part";
  EXPECT_EQ(
      redact_query_in("PUT https://s.example/o/a.jpg?sig=abc&exp=1 failed; again ?sig=abc&exp=1",
                      address),
      "PUT https://s.example/o/a.jpg failed; again ");
  EXPECT_EQ(redact_query_in("Connection reset by peer", address), "Connection reset by peer");
  EXPECT_EQ(redact_query_in("no query here", "https://s.example/o"), "no query here");
}

// Spaces and tabs around the value and one leading '+' are allowed, leading zeros are read; one
// above UINT64_MAX, '-', '+-', fractions, inner spaces, a leading newline and HTTP dates give
// nullopt.
TEST(RetryAfterSeconds, DeltaSecondsOnly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {
      {"30", 30},
      {" \t+120\t ", 120},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"+-5", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"\n30", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value), c.secs) << c.value;
}

}  // namespace
}  // namespace arv::net
