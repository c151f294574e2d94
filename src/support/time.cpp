/*
 * Writes and reads RFC 3339 time stamps and reads the Unix clock. rfc3339_utc splits a time point
 * into a calendar date and a time of day with std::chrono's calendar types. parse_rfc3339 walks
 * the text with a small cursor that consumes fixed-width digit groups and single characters,
 * checks each field's range, and then adds the fields up as whole seconds in 64 bits before it
 * checks them against system_clock's range.
 */
#include "support/time.h"

#include <limits>

#include <fmt/format.h>

#include "support/ascii.h"

namespace arv {

using namespace std::chrono;

std::string rfc3339_utc(system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down rather than toward zero puts times before the epoch on the earlier day: for -1
  // ns the date is 1969-12-31 and in_day is one nanosecond short of a whole day.
  const auto day = floor<days>(ns);
  const year_month_day date{sys_days{day}};
  const auto in_day = ns - day;  // non-negative, below one day
  const hh_mm_ss<nanoseconds> clock{in_day};
  const auto sub = clock.subseconds().count();

  std::string fraction;
  // The shortest exact width is chosen: 250 ms gives ".250", 1500 µs gives ".001500", and 1 ns
  // gives ".000000001".
  if (sub == 0) {
    fraction = "";
  } else if (sub % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", sub / 1'000'000);
  } else if (sub % 1'000 == 0) {
    fraction = fmt::format(".{:06}", sub / 1'000);
  } else {
    fraction = fmt::format(".{:09}", sub);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     fraction);
}

std::string now_rfc3339() {
  return rfc3339_utc(system_clock::now());
}

std::int64_t unix_seconds_now() {
  return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t unix_millis(system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  // A negative count would wrap when cast to unsigned, so it is answered with 0 first.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
}

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  // Answering '\0' at the end makes every digit or literal check fail there instead of reading
  // past the view.
  char peek() const { return done() ? '\0' : s_[i_]; }
  std::string_view rest() const { return s_.substr(i_); }
  void skip(std::size_t n) { i_ += n; }

  // Exactly `n` decimal digits.
  bool digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = peek();
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++i_;
    }
    return true;
  }
  bool literal(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<system_clock::time_point> parse_rfc3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return failf("invalid RFC 3339 date-time `{}`: {}", text, why);
  };
  Cursor c(text);
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, mo) || !c.literal('-') ||
      !c.digits(2, d)) {
    return bad("expected a date YYYY-MM-DD");
  }
  // Accepts 'T', 't' or a blank between date and time.
  if (!(c.literal('T') || c.literal('t') || c.literal(' ')))
    return bad("expected 'T' after the date");
  if (!c.digits(2, h) || !c.literal(':') || !c.digits(2, mi) || !c.literal(':') ||
      !c.digits(2, s)) {
    return bad("expected a time HH:MM:SS");
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return bad("no such date");
  // A seconds value of 60 passes here and is added as 60 seconds below, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (h > 23 || mi > 59 || s > 60) return bad("time out of range");

  std::int64_t nanos = 0;
  if (c.literal('.')) {
    int count = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      // Only the first nine digits are kept; later digits are consumed and dropped. A shorter
      // fraction is then scaled up: ".5" gives 5, then 500000000 ns.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      c.skip(1);
    }
    if (count == 0) return bad("expected digits after '.'");
    for (int k = count; k < 9; ++k) nanos *= 10;
  }

  int offset_minutes = 0;
  if (c.literal('Z') || c.literal('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    const int sign = c.peek() == '-' ? -1 : 1;
    c.skip(1);
    int oh, om;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om))
      return bad("expected an offset ±HH:MM");
    if (oh > 23 || om > 59) return bad("offset out of range");
    // The offset is subtracted below to reach UTC: "-05:30" gives -330 minutes, so 12:00-05:30
    // becomes 17:30 UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else if (c.rest().size() >= 3 && ascii_iequals(c.rest().substr(0, 3), "UTC")) {
    c.skip(3);
  } else {
    return bad("expected an offset");
  }
  if (!c.done()) return bad("unexpected text after the offset");

  // Whole seconds first, in 64 bits: the clock's nanosecond count covers only about 1677-2262.
  const std::int64_t secs =
      static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 + h * 3600 +
      mi * 60 + s - offset_minutes * 60;
  // One second of margin at each end keeps seconds{secs} plus a fraction below one second inside
  // the clock's duration when it is converted.
  constexpr auto kMaxSecs = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  constexpr auto kMinSecs = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  if (secs > kMaxSecs || secs < kMinSecs) return bad("outside the clock's range");
  return system_clock::time_point{
      duration_cast<system_clock::duration>(seconds{secs} + nanoseconds{nanos})};
}

}  // namespace arv
