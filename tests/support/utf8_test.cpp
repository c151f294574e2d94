#include "support/utf8.h"

#include <gtest/gtest.h>

namespace arv::utf8 {
namespace {

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    std::string lossy;
    std::string error;  // empty: valid
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", "", ""},
      {"plain ascii", "plain ascii", ""},
      {"r\xC3\xA9ussie \xF0\x9F\x93\xB7", "r\xC3\xA9ussie \xF0\x9F\x93\xB7", ""},
      {"a\xFF"
       "b",
       "a" + R + "b", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xC3", R, "incomplete utf-8 byte sequence from index 0"},
      {"x\xE2\x82", "x" + R, "incomplete utf-8 byte sequence from index 1"},
      // A valid prefix followed by a bad byte is one replacement; the bad byte starts anew.
      {"\xE2\x82"
       "A",
       R + "A", "invalid utf-8 sequence of 2 bytes from index 0"},
      // Overlong forms, surrogates and anything above U+10FFFF are refused at their first or
      // second byte.
      {"\xE0\x80\x80", R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", R + R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x8F\xBF\xBF", R + R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xBF\xBF", R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC1\xBF", R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", R + R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\x80", R, "invalid utf-8 sequence of 1 bytes from index 0"},
      // The first and last code points of each length and around the surrogates are accepted.
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF",
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.lossy) << c.in;
    auto v = validate(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.in;
    } else {
      ASSERT_FALSE(v) << c.in;
      EXPECT_EQ(v.error(), c.error);
    }
  }
}

TEST(Utf8, BlankIsOnlyUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" \t\n\r\v\f", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xAF", true},  // no-break, ideographic, narrow no-break
      {"\xC2\x85\xE2\x80\xA8", true},              // next line, line separator
      {" job ", false},
      {"\xE2\x80\x8B", false},  // zero width space is not white space
      {"\xC2", false},          // truncated
      {" \xFF ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(Utf8, EchoCutsLongInputToAShortPrefixWithoutSplittingACharacter) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string text;
    std::size_t max;
    std::string echoed;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + ellipsis},
      {"ab" + e_acute + "x", 3, "ab" + ellipsis},  // the cut falls inside the two-byte é
      {"ab" + e_acute + "x", 4, "ab" + e_acute + ellipsis},
      {"a\xF0\x9F\x93\xB7"
       "b",
       3, "a" + ellipsis},                         // inside a four-byte character
      {"\xFF\xFE\xFD", 2, "\xFF\xFE" + ellipsis},  // not UTF-8: cut where asked
  };
  for (const auto& c : cases) EXPECT_EQ(echo(c.text, c.max), c.echoed) << c.text;

  const std::string huge(10 << 20, 'x');
  EXPECT_EQ(echo(huge), std::string(kEchoBytes, 'x') + ellipsis);
}

}  // namespace
}  // namespace arv::utf8
