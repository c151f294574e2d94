/*
 * Table-driven tests of the encoding helpers, each case pairing an input with its one expected
 * output. Round trips over all 256 byte values check that decoding undoes encoding. The base64url
 * tests check both the exact text the encoder writes and the non-canonical forms the decoder
 * refuses.
 */
#include "support/encoding.h"

#include <gtest/gtest.h>

namespace arv {
namespace {

TEST(PercentEncode, OnlyUnreservedBytesPass) {
  struct Case {
    std::string_view in;
    const char* out;
  };
  // Letters, digits and -._~ pass unchanged, and every other byte becomes % followed by two
  // upper-case hex digits. The string_view with an explicit length keeps its NUL byte, which a C
  // string would stop at.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"http://127.0.0.1:53682/callback", "http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"},
      {"openid offline:access", "openid%20offline%3Aaccess"},
      {"+&=?#%/", "%2B%26%3D%3F%23%25%2F"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(FormUrlencode, FollowsTheUrlStandard) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string encoded;
  };
  // Unlike percent_encode, the form encoding keeps * and escapes ~. A blank becomes +, so a
  // literal + must be escaped as %2B.
  const Case cases[] = {
      {{}, ""},
      {{{"a", "b"}}, "a=b"},
      {{{"k", "*-._"}}, "k=*-._"},
      {{{"space", "a b"}}, "space=a+b"},
      {{{"plus", "1+1=2"}, {"amp", "x&y"}}, "plus=1%2B1%3D2&amp=x%26y"},
      {{{"tilde", "~/"}}, "tilde=%7E%2F"},
      {{{"utf8", "\xC3\xA9"}}, "utf8=%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.fields), c.encoded);
}

TEST(PercentDecode, DecodesEscapesAndKeepsBrokenOnesLiterally) {
  struct Case {
    std::string_view in;
    std::string_view literal_plus;   // PlusSign::literal
    std::string_view plus_as_space;  // PlusSign::space
  };
  using namespace std::string_view_literals;
  // Each case gives the result with + kept literal and with + read as a blank. %2541 shows a
  // single decoding pass: %25 becomes % and the 41 after it is left alone. In %%41 the first %
  // lacks hex digits and stays, and scanning resumes at the next %, which starts a valid escape.
  const Case cases[] = {
      {"", "", ""},
      {"a%20b", "a b", "a b"},
      {"%41%6a%6A", "Ajj", "Ajj"},  // either case of hex digit
      {"a+b", "a+b", "a b"},
      {"%2B%2b+", "+++", "++ "},  // an escaped plus is never a blank
      {"%2541", "%41", "%41"},    // decoded once, not again
      {"%C3%A9", "\xc3\xa9", "\xc3\xa9"},
      {"%C3", "\xc3", "\xc3"},  // bytes: not checked as UTF-8
      {"%00%ff"sv, "\0\xff"sv, "\0\xff"sv},
      // A "%" without two hex digits after it stays, and what follows is read normally.
      {"%", "%", "%"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%4g", "%4g", "%4g"},
      {"%%41", "%A", "%A"},
      {"%zz%41+", "%zzA+", "%zzA "},
      {"%+41", "%+41", "% 41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.literal_plus) << c.in;
    EXPECT_EQ(percent_decode(c.in, PlusSign::space), c.plus_as_space) << c.in;
  }

  // Every byte value survives encoding and then decoding in both modes, because the encoder
  // escapes + and leaves no bare blanks.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
  EXPECT_EQ(percent_decode(percent_encode(all), PlusSign::space), all);
}

TEST(PercentDecode, HexDigitValues) {
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'A', 10}, {'f', 15}, {'F', 15}, {'g', -1},
      {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1},
  };
  // Non-digits return -1, including the ASCII neighbours of the digit and letter ranges.
  for (auto [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << int(c);
}

TEST(Base64Url, EncodesUnpaddedAndRoundTripsEveryLength) {
  // RFC 4648 test vectors, URL-safe and unpadded.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64url_encode(plain), encoded);
    EXPECT_EQ(*base64url_decode(encoded), plain);
  }
  // These bytes make the output use the two alphabet positions that URL-safe base64 writes as -
  // and _.
  EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Stepping by 7 over 0 to 252 reaches all three remainders mod 3, so every tail shape is tested:
  // no extra characters, two, or three.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    auto part = all.substr(0, n);
    auto decoded = base64url_decode(base64url_encode(part));
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, part);
  }
}

TEST(Base64Url, DecodeRefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg==",     // padding
      "Zm9v=",    // padding
      "+/+/",     // standard alphabet
      "Zm9 v",    // blank
      "Z",        // lone character
      "Zm9vY",    // lone character after a full group
      "Zh",       // trailing bits not zero ("f" is "Zg")
      "Zm9",      // trailing bits not zero ("fo" is "Zm8")
      "Zm\x80v",  // byte outside ASCII
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
  // The error text gives the reason; for padding it contains "padding".
  EXPECT_NE(base64url_decode("Zg==").error().find("padding"), std::string::npos);
}

TEST(HexLower, TwoDigitsPerByte) {
  EXPECT_EQ(hex_lower(""), "");
  // Lower-case letters, and a leading zero for byte values under 16.
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
}  // namespace arv
