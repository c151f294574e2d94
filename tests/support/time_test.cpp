/*
 * Tests RFC 3339 formatting and parsing, the current time, and millisecond conversion. Formatting
 * always writes UTC as +00:00 with the shortest exact fraction, and each formatted case must parse
 * back to the same instant. Parsing accepts any fraction length, Z or UTC in either case, numeric
 * offsets, and a T, t or space separator. It refuses malformed text with one shared error phrase.
 */
#include "support/time.h"

#include <gtest/gtest.h>

namespace arv {
namespace {

using namespace std::chrono;

// duration_cast truncates, so nanoseconds finer than system_clock's tick are dropped. at(-1,
// 999'999'999) is one nanosecond before the epoch.
system_clock::time_point at(std::int64_t secs, std::int64_t nanos = 0) {
  return system_clock::time_point{
      duration_cast<system_clock::duration>(seconds{secs} + nanoseconds{nanos})};
}

TEST(Rfc3339Utc, ShortestExactFractionAndNumericOffset) {
  struct Case {
    std::int64_t secs;
    std::int64_t nanos;
    const char* text;
  };
  // Fractions print in whole groups of three digits with trailing zero groups dropped: 500000000
  // ns gives .500, 120000 ns gives .000120, and 1 ns gives .000000001.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1700000000, 0, "2023-11-14T22:13:20+00:00"},
      {1700000000, 500'000'000, "2023-11-14T22:13:20.500+00:00"},
      {1700000000, 1'000'000, "2023-11-14T22:13:20.001+00:00"},
      {1700000000, 120'000, "2023-11-14T22:13:20.000120+00:00"},
      {1700000000, 123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {-1, 999'000'000, "1969-12-31T23:59:59.999+00:00"},
      {4102444799, 0, "2099-12-31T23:59:59+00:00"},
  };
  // Each expected text must also parse back to the exact instant it was made from.
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(at(c.secs, c.nanos)), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, at(c.secs, c.nanos)) << c.text;
  }
}

TEST(Rfc3339Utc, NowIsCurrentAndSortsAsText) {
  auto before = unix_seconds_now();
  auto text = now_rfc3339();
  auto after = unix_seconds_now();
  auto parsed = parse_rfc3339(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  // floor rounds down, so the parsed whole second must lie between the two clock readings.
  auto secs = floor<seconds>(parsed->time_since_epoch()).count();
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  // Text order must match time order even when only one side has a fraction.
  EXPECT_LT(rfc3339_utc(at(1700000000, 500'000'000)), rfc3339_utc(at(1700000001)));
}

TEST(UnixMillis, TruncatesAndClampsMomentsBeforeTheEpochToZero) {
  struct Case {
    std::int64_t secs;
    std::int64_t nanos;
    std::uint64_t millis;
  };
  // Millis are truncated, not rounded: 1 s plus 1999999 ns is 1001.999999 ms, which gives 1001.
  // Any instant before the epoch gives 0 instead of a negative value.
  const Case cases[] = {
      {0, 0, 0},
      {0, 999'999, 0},
      {1, 1'999'999, 1001},
      {1700000000, 123'456'789, 1'700'000'000'123},
      {-1, 999'999'999, 0},  // a nanosecond before the epoch
      {-86400, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_millis(at(c.secs, c.nanos)), c.millis) << c.secs;
}

TEST(ParseRfc3339, AcceptsAnyFractionAndOffset) {
  struct Case {
    const char* text;
    std::int64_t secs;
    std::int64_t nanos;
  };
  // Offsets are subtracted to reach UTC: 23:13:20+01:00 and 16:43:20-05:30 are both 22:13:20Z.
  // Fraction digits beyond nine are cut off, not rounded.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000, 0},
      {"2023-11-14T22:13:20z", 1700000000, 0},
      {"2023-11-14t22:13:20Z", 1700000000, 0},
      {"2023-11-14 22:13:20Z", 1700000000, 0},
      {"2023-11-14T22:13:20UTC", 1700000000, 0},
      {"2023-11-14T22:13:20utc", 1700000000, 0},
      {"2023-11-14T23:13:20+01:00", 1700000000, 0},
      {"2023-11-14T16:43:20-05:30", 1700000000, 0},
      {"2023-11-15T00:13:20.5+02:00", 1700000000, 500'000'000},
      {"2023-11-14T22:13:20.1Z", 1700000000, 100'000'000},
      {"2023-11-14T22:13:20.12345Z", 1700000000, 123'450'000},
      {"2023-11-14T22:13:20.1234567891234Z", 1700000000, 123'456'789},
      {"2023-11-14T22:13:20-00:00", 1700000000, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},  // leap second: the next second
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, at(c.secs, c.nanos)) << c.text;
  }
}

TEST(ParseRfc3339, RefusesMalformedText) {
  // Covers missing parts, out-of-range fields, an impossible date, a wrong separator, a two-digit
  // year and trailing text.
  const char* refused[] = {
      "",
      "2023-11-14",
      "2023-11-14T22:13:20",        // no offset
      "2023-11-14T22:13Z",          // no seconds
      "2023-11-14T22:13:20.Z",      // empty fraction
      "2023-11-14T22:13:20+0100",   // offset without colon
      "2023-11-14T22:13:20+01",     // short offset
      "2023-11-14T22:13:20+24:00",  // offset hours out of range
      "2023-02-29T00:00:00Z",       // no such day
      "2023-13-01T00:00:00Z",
      "2023-11-14T24:00:00Z",
      "2023-11-14T22:60:00Z",
      "2023-11-14T22:13:61Z",
      "2023-11-14T22:13:20Z ",  // trailing text
      "2023-11-14X22:13:20Z",
      "23-11-14T22:13:20Z",
      "9999-12-31T23:59:59Z",  // beyond the clock's range
      "1000-01-01T00:00:00Z",
  };
  for (const char* text : refused) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    // The message only has to contain this phrase, so detail may be added around it.
    EXPECT_NE(t.error().find("invalid RFC 3339 date-time"), std::string::npos) << t.error();
  }
}

}  // namespace
}  // namespace arv
